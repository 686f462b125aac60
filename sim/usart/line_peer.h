// What sits on the far side of a USART's line: a loop-back plug and a scripted peer.
//
// Both follow the level convention of serial_line.h (low = asserted on the handshake and modem lines).
// The RTS line is the port's PIO output, seen through the PIO controller; CTS is driven on the PIO line
// that the USART reads; DSR and DCD are USART inputs.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "sim/usart/usart.h"

namespace sim {

// TXD to RXD, RTS to CTS, DTR to DSR and DCD.
class LoopbackPlug : public SerialPeer {
public:
    explicit LoopbackPlug(Usart &port, Pio &pio);
    ~LoopbackPlug() override;
    LoopbackPlug(const LoopbackPlug &) = delete;
    LoopbackPlug &operator=(const LoopbackPlug &) = delete;

    void OnChar(const WireChar &c) override;
    void OnBreak(bool on) override;
    void OnDtr(bool asserted) override;
    uint64_t Chars() const { return chars_; }
    // Paced: a character that ends while the USART still holds the previous one in RHR waits until RHR
    // is taken, so nothing is lost however late the receive channel is (a lossless line).
    void Paced(bool paced);
    uint64_t HeldBack() const { return heldBack_; }

private:
    void FollowRts();
    void Deliver();

    Usart &port_;
    Pio &pio_;
    unsigned observer_ = 0;
    uint64_t chars_ = 0;
    bool paced_ = false;
    bool delivering_ = false;
    std::deque<WireChar> held_;
    uint64_t heldBack_ = 0;
};

// A device with line settings of its own: it sends scripted characters with chosen gaps, breaks and
// characters with parity or framing errors, records what it receives (decoded with its own settings)
// with the simulated arrival time, stops after the current character while RTS is high (when it obeys
// RTS) and drives CTS, DSR and DCD.
class ScriptedPeer : public SerialPeer {
public:
    struct Received {
        uint8_t data;
        bool frameError;
        bool parityError;
        bool brk;
        uint64_t atUs;  // simulated time of arrival (end of the character)
    };

    ScriptedPeer(Usart &port, Pio &pio, uint32_t baud = 9600, Frame frame = Frame());
    ~ScriptedPeer() override;
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    void SetLine(uint32_t baud, Frame frame);
    void ObeyRts(bool obey);
    // Paced: no character starts while the USART still holds the previous one in RHR, so nothing is lost
    // however late the receive channel takes it (a lossless line, for tests of what lies behind it).
    void Paced(bool paced);

    // Queued characters go out in order; gapUs is line idle time before the first of them.
    void Send(const std::vector<uint8_t> &bytes, uint64_t gapUs = 0);
    void SendFaulty(uint8_t byte, CharFaults faults, uint64_t gapUs = 0);
    void SendBreak(uint64_t gapUs = 0);

    // Lines driven by the peer.
    void DriveCts(bool asserted);
    // Deasserts CTS as the given number of characters has arrived (inside the model, so no character
    // more can slip through while a test thread would look).
    void DropCtsAfter(size_t chars);
    void SetDsr(bool asserted);
    void SetDcd(bool asserted);

    bool Idle() const;             // nothing queued or on the line
    uint64_t Sent() const;         // characters (and breaks) put on the line
    size_t Pending() const;        // still queued
    bool RtsHigh() const;
    std::vector<Received> Log() const;
    std::vector<uint8_t> Bytes() const;
    void ClearLog();

    void OnChar(const WireChar &c) override;

private:
    struct Item {
        uint8_t data;
        CharFaults faults;
        bool brk;
        uint64_t gapUs;
    };
    void Queue(const Item &item);
    void StartNext();
    void Finish();

    Usart &port_;
    Pio &pio_;
    double bitNs_;
    Frame frame_;
    bool obeyRts_ = true;
    bool paced_ = false;
    unsigned observer_ = 0;
    std::deque<Item> queue_;
    bool sending_ = false;
    bool arrived_ = false;
    bool held_ = false;        // the arrived character waited for RHR: the next one starts now
    bool continuing_ = false;  // the next character follows the one that just ended  // the character on the line has ended (a paced peer may still hold it)
    double lastEndNs_ = 0;
    kv::SimEvent event_ = 0;
    uint64_t sent_ = 0;
    std::vector<Received> log_;
    size_t ctsDropAt_ = SIZE_MAX;
};

}  // namespace sim
