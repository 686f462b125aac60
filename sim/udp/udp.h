// USB device port (full-speed function controller) and the USB wire as its far side sees it.
//
// Endpoint 0 has one 8-byte bank (the model's own rule); endpoints 1 to 4 have two 64-byte receive
// banks, filled bank 0 first and then alternately; UDP_FDR reads the older full bank and RXBYTECNT is its
// count. Every endpoint has one transmit bank: bytes written to UDP_FDR are sent as one packet once
// TXPKTRDY is set. In UDP_CSR, TXCOMP, RX_DATA_BK0/1, RXSETUP and ISOERROR clear on a written 0 and
// ignore a written 1; TXPKTRDY is set by a written 1 and a 0 is ignored; FORCESTALL answers STALL (and
// sets ISOERROR), but a SETUP is always taken; DTGLE is the data PID of the last packet received.
// UDP_RST_EP empties an endpoint, resets a data endpoint's toggles and restarts it at bank 0; while its
// bit is set the endpoint refuses tokens (NAK).
//
// The port answers tokens only with both clocks on (system clock 0x80, peripheral 24), the transceiver
// enabled, the pull-up on and FEN set: at address 0 until FADDEN, then at FADDR's address. A bus reset
// clears FADDR and GLB_STAT, disables and empties the endpoints and ends with ENDBUSRES; suspend sets
// RXSUSP and resume RXRSM; UDP_FRM_NUM counts simulated milliseconds while frames run.
//
// Driver errors: RXSETUP cleared before DIR is set for a device-to-host request, a transmit bank written
// beyond its packet size or while armed, a FIFO read with no full bank, offsets the block does not have.
// Simplifications: no isochronous timing, no ping-pong transmit banks, a SETUP that meets a full bank
// is refused (NAK) instead of overwriting it.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <vector>

#include "sim/model.h"
#include "sim/pmc.h"

namespace sim {

namespace udp {

constexpr uint32_t BASE = 0xFFF78000;
constexpr uint32_t WINDOW = 0x4000;
constexpr unsigned ID = 24;
constexpr unsigned ENDPOINTS = 5;

constexpr uint32_t FRM_NUM = 0x00;
constexpr uint32_t GLB_STAT = 0x04;
constexpr uint32_t FADDR = 0x08;
constexpr uint32_t IER = 0x10;
constexpr uint32_t IDR = 0x14;
constexpr uint32_t IMR = 0x18;
constexpr uint32_t ISR = 0x1C;
constexpr uint32_t ICR = 0x20;
constexpr uint32_t RST_EP = 0x28;
constexpr uint32_t CSR0 = 0x30;
constexpr uint32_t FDR0 = 0x50;
constexpr uint32_t TXVC = 0x74;

constexpr uint32_t GLB_FADDEN = 0x1;
constexpr uint32_t GLB_CONFG = 0x2;
constexpr uint32_t GLB_MASK = 0x3;
constexpr uint32_t FADDR_MASK = 0x7F;
constexpr uint32_t FADDR_FEN = 0x100;
constexpr uint32_t FADDR_WRITABLE = 0x17F;
constexpr uint32_t TXVC_TXVDIS = 0x100;
constexpr uint32_t TXVC_PUON = 0x200;
constexpr uint32_t TXVC_MASK = TXVC_TXVDIS | TXVC_PUON;

constexpr uint32_t INT_EP_MASK = 0x1F;
constexpr uint32_t INT_RXSUSP = 0x100;
constexpr uint32_t INT_RXRSM = 0x200;
constexpr uint32_t INT_EXTRSM = 0x400;
constexpr uint32_t INT_ENDBUSRES = 0x1000;
constexpr uint32_t INT_WAKEUP = 0x2000;
constexpr uint32_t INT_EVENTS = INT_RXSUSP | INT_RXRSM | INT_EXTRSM | INT_ENDBUSRES | INT_WAKEUP;
constexpr uint32_t INT_MASK = INT_EP_MASK | INT_EVENTS;

constexpr uint32_t CSR_TXCOMP = 0x1;
constexpr uint32_t CSR_RX_DATA_BK0 = 0x2;
constexpr uint32_t CSR_RXSETUP = 0x4;
constexpr uint32_t CSR_ISOERROR = 0x8;
constexpr uint32_t CSR_TXPKTRDY = 0x10;
constexpr uint32_t CSR_FORCESTALL = 0x20;
constexpr uint32_t CSR_RX_DATA_BK1 = 0x40;
constexpr uint32_t CSR_DIR = 0x80;
constexpr uint32_t CSR_EPTYPE = 0x700;
constexpr uint32_t CSR_DTGLE = 0x800;
constexpr uint32_t CSR_EPEDS = 0x8000;
constexpr uint32_t CSR_RXBYTECNT_SHIFT = 16;
constexpr uint32_t CSR_FLAGS = CSR_TXCOMP | CSR_RX_DATA_BK0 | CSR_RXSETUP | CSR_ISOERROR | CSR_RX_DATA_BK1;
constexpr uint32_t CSR_CONTROL = CSR_FORCESTALL | CSR_DIR | CSR_EPTYPE | CSR_EPEDS;

constexpr uint32_t SYSTEM_CLOCK = 0x80;

}  // namespace udp

// What a function answers to a token.
enum class UsbHandshake { Ack, Nak, Stall, None };

class Udp : public Model {
public:
    struct Endpoint {
        uint32_t control;  // FORCESTALL, DIR, EPTYPE, EPEDS
        uint32_t flags;    // TXCOMP, RX_DATA_BK0/1, RXSETUP, ISOERROR
        bool txArmed;
        std::vector<uint8_t> tx;
        std::vector<uint8_t> bank[2];
        size_t readPos;
        std::deque<unsigned> full;  // full receive banks, oldest first
        unsigned nextFill;
        bool inData1;   // PID of the next IN packet
        bool outData1;  // PID the next OUT packet must carry
        bool dtgle;
        bool setupIn;   // the setup in the bank asks for device-to-host data
    };
    struct State {
        uint32_t glbStat, faddr, imr, events, rstEp, txvc;
        Endpoint ep[udp::ENDPOINTS];
    };
    struct Stats {
        uint64_t accesses;                   // register accesses of the driver
        unsigned inPackets[udp::ENDPOINTS];  // packets the host took
        unsigned inZeroLength[udp::ENDPOINTS];
        unsigned outPackets[udp::ENDPOINTS]; // packets the port accepted into a bank
    };
    using AccessHook = std::function<void(bool write, uint32_t offset, uint32_t value)>;

    explicit Udp(Pmc &pmc);
    ~Udp() override;

    // The far side (each takes the bus lock).
    bool PullUpShows() const;
    bool Answers(uint8_t address) const;
    void BusReset();
    void Suspend();
    void Resume();
    void SetFramesRunning(bool on);
    UsbHandshake Setup(uint8_t address, const uint8_t packet[8]);
    UsbHandshake Out(uint8_t address, unsigned ep, bool data1, const uint8_t *data, size_t len);
    UsbHandshake In(uint8_t address, unsigned ep, std::vector<uint8_t> *data, bool *data1);

    // Called with the bus lock held when the pull-up appears or goes.
    void SetPullUpObserver(std::function<void(bool shows)> fn);
    // Called before every register access of the driver, with the bus lock held (a test delivers a
    // packet from here to land inside a read-modify-write window).
    void SetAccessHook(AccessHook hook);

    Stats GetStats() const;
    void ClearStats();
    State Regs() const;

    void Update() override;
    void Reset() override;
    uint32_t BusRead(uint32_t offset, unsigned width) override;
    void BusWrite(uint32_t offset, uint32_t value, unsigned width) override;

private:
    bool ClocksOn() const;
    uint32_t Isr() const;
    uint32_t ReadCsr(unsigned n) const;
    void WriteCsr(unsigned n, uint32_t v);
    uint32_t ReadFdr(unsigned n);
    void WriteFdr(unsigned n, uint32_t v);
    void WriteRstEp(uint32_t v);
    void WriteTxvc(uint32_t v);
    uint32_t FrameNumber() const;
    void ResetEndpoint(unsigned n);
    void ReleaseBank(unsigned n, unsigned bank);
    bool BankFull(unsigned n, unsigned bank) const;
    bool RefusesData(uint8_t address, unsigned ep, UsbHandshake *reply);
    unsigned MaxPacket(unsigned n) const;
    void NotifyPullUp(bool before);

    Pmc &pmc_;
    State s_{};
    Stats stats_{};
    uint64_t accessesBase_ = 0;  // Accesses() at the last ClearStats()
    bool framesRunning_ = false;
    uint64_t frameBaseUs_ = 0;
    uint32_t frozenFrame_ = 0;
    std::function<void(bool)> pullUpObserver_;
    AccessHook hook_;
};

}  // namespace sim
