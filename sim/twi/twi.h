// Two-wire (I2C) controller in master mode and the bus behind it.
//
// The controller runs one bus phase per status read: the address, each internal-address byte, a
// repeated start with the read address, each data byte and the stop condition are one phase each. A
// status read first lets the bus advance one phase and then reports the status, so a driver that polls
// sees the transfer move exactly as fast as it looks. Error bits (overrun, underrun, not acknowledged)
// latch until the next status read, which returns and clears them.
//
// Write mode: a transfer starts with START or with the first byte written to the holding register;
// each data phase sends the held byte; a requested STOP is sent once the holding register is empty.
// Read mode: START sends the address (after a dummy write of the internal address when it has one);
// each data phase receives one byte into the receive register; a requested STOP makes the next
// received byte the last. While the receive register is unread the bus stalls, and while the holding
// register is empty without a STOP it holds the clock (the RunsAhead fault turns both off).
//
// The bus lines are the PIO lines TWD and TWCK under peripheral A. The board's pull-up resistors hold
// them high; the controller makes no progress while a line is held low (a device stuck on the data
// line keeps it off the bus) or while the lines are not handed to it. Lines that are not open-drain
// are reported as a driver error.
//
// Simplifications: no bit-level waveform (the clock word is stored and read back only), no repeated
// start in write mode, no slave mode, no arbitration.
#pragma once

#include <stdint.h>

#include <map>

#include "sim/model.h"
#include "sim/pio.h"

namespace sim {

namespace twi {

constexpr uint32_t BASE = 0xFFF88000;
constexpr uint32_t WINDOW = 0x4000;
constexpr unsigned ID = 13;  // peripheral identifier and interrupt number

// Registers.
constexpr uint32_t CR = 0x00;    // control (write only)
constexpr uint32_t MMR = 0x04;   // master mode
constexpr uint32_t IADR = 0x0C;  // internal address
constexpr uint32_t CWGR = 0x10;  // clock waveform
constexpr uint32_t SR = 0x20;    // status (error bits clear on read)
constexpr uint32_t IER = 0x24;   // interrupt enable
constexpr uint32_t IDR = 0x28;   // interrupt disable
constexpr uint32_t IMR = 0x2C;   // interrupt mask
constexpr uint32_t RHR = 0x30;   // receive holding
constexpr uint32_t THR = 0x34;   // transmit holding

// Control bits.
constexpr uint32_t CR_START = 0x01;
constexpr uint32_t CR_STOP = 0x02;
constexpr uint32_t CR_MSEN = 0x04;
constexpr uint32_t CR_MSDIS = 0x08;
constexpr uint32_t CR_SWRST = 0x80;

// Master mode fields.
constexpr uint32_t MMR_IADRSZ_SHIFT = 8;
constexpr uint32_t MMR_IADRSZ_MASK = 0x300;
constexpr uint32_t MMR_MREAD = 0x1000;
constexpr uint32_t MMR_DADR_SHIFT = 16;
constexpr uint32_t MMR_DADR_MASK = 0x7F0000;
constexpr uint32_t MMR_MASK = MMR_DADR_MASK | MMR_MREAD | MMR_IADRSZ_MASK;

constexpr uint32_t IADR_MASK = 0xFFFFFF;
constexpr uint32_t CWGR_MASK = 0x7FFFF;  // CLDIV 0-7, CHDIV 8-15, CKDIV 16-18

// Status bits.
constexpr uint32_t SR_TXCOMP = 0x001;
constexpr uint32_t SR_RXRDY = 0x002;
constexpr uint32_t SR_TXRDY = 0x004;
constexpr uint32_t SR_OVRE = 0x040;
constexpr uint32_t SR_UNRE = 0x080;
constexpr uint32_t SR_NACK = 0x100;
constexpr uint32_t SR_ERRORS = SR_OVRE | SR_UNRE | SR_NACK;
constexpr uint32_t INT_MASK = SR_TXCOMP | SR_RXRDY | SR_TXRDY | SR_ERRORS;

// Bus lines (PIO pins).
constexpr unsigned PIN_TWD = 36;
constexpr unsigned PIN_TWCK = 37;

}  // namespace twi

// A device on the two-wire bus, as the controller sees it.
class TwiDevice {
public:
    virtual ~TwiDevice() = default;
    // A start (or repeated start) with this device's address; true acknowledges it.
    virtual bool Start(bool read) = 0;
    // A byte from the master; true acknowledges it.
    virtual bool Write(uint8_t byte) = 0;
    // The next byte to the master.
    virtual uint8_t Read() = 0;
    // The stop condition that ends the transfer.
    virtual void Stop() = 0;
};

// A fault hook in front of a device: refuses address or byte acknowledges on request and counts what
// passes; everything else goes to the device behind it (none: nothing answers).
class TwiFaultHook : public TwiDevice {
public:
    static constexpr unsigned NEVER = ~0u;

    // The next n address phases are not acknowledged.
    void NackAddresses(unsigned n) { nackAddresses_ = n; }
    // The byte written with this 0-based index after each start (internal-address bytes count) is not
    // acknowledged; NEVER turns it off.
    void NackWrittenByte(unsigned index) { nackByte_ = index; }

    unsigned Starts() const { return starts_; }
    unsigned BytesWritten() const { return bytesWritten_; }

    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;

private:
    friend class TwiBus;
    TwiDevice *inner_ = nullptr;
    unsigned nackAddresses_ = 0;
    unsigned nackByte_ = NEVER;
    unsigned byteIndex_ = 0;
    unsigned starts_ = 0;
    unsigned bytesWritten_ = 0;
};

// Devices by 7-bit address.
class TwiBus {
public:
    void Connect(uint8_t address, TwiDevice *device);
    void Disconnect(uint8_t address);
    // Puts a hook in front of the device at this address (or of an empty address); RemoveHook undoes it.
    void InsertHook(uint8_t address, TwiFaultHook *hook);
    void RemoveHook(uint8_t address);
    TwiDevice *Find(uint8_t address) const;

private:
    std::map<uint8_t, TwiDevice *> devices_;
    std::map<uint8_t, TwiFaultHook *> hooks_;
};

class Twi : public Model {
public:
    // Controller faults.
    enum class Fault {
        None,
        NeverComplete,  // after a start nothing on the bus moves again
        RunsAhead,      // two phases per status read, and the data phases wait for no register: an
                        // unread byte is overwritten (overrun), an empty holding register underruns
        LateStop,       // a read-mode STOP takes effect one byte later than asked
    };

    struct State {
        uint32_t mmr, iadr, cwgr, imr;
        uint32_t errors;  // latched error bits
        bool masterEnabled;
        bool busy;        // a transfer is on the bus
        bool rxFull;      // RHR holds an unread byte
        bool thrFull;     // THR holds a byte not yet sent
        uint8_t rhr, thr;
        // The running transfer.
        bool read;
        uint8_t address;
        unsigned header[5];  // phases before the data: see Header
        unsigned headerCount, headerDone;
        bool stopRequested;
        unsigned stopDelay;  // data phases still to pass before a requested stop counts (LateStop)
        TwiDevice *device;   // the device that acknowledged its address
        bool lineErrorReported;
    };

    struct Stats {
        unsigned statusReads;
        unsigned phases;          // bus phases that moved
        unsigned maskedPhases;    // of those, phases run with the processor's interrupts masked
        unsigned transfers;       // starts
        unsigned resets;          // software resets
    };

    explicit Twi(Pio &pio);
    ~Twi() override;

    TwiBus &Bus() { return bus_; }
    void SetFault(Fault f);
    Stats GetStats() const;
    void ClearStats();
    State Regs() const;

    void Update() override;
    void Reset() override;

private:
    enum Header : unsigned { ADDRESS_WRITE, ADDRESS_READ, INTERNAL_BYTE0 };

    void WriteControl(uint32_t v);
    void WriteHolding(uint32_t v);
    uint32_t ReadStatus();
    uint32_t ReadHolding();
    uint32_t Status() const;
    void BeginTransfer();
    void EndTransfer(uint32_t errors);
    void Advance();
    bool Step();
    bool LinesReady();
    void RefreshLines();
    bool HeaderPhase(unsigned kind);
    void WritePhase();
    void ReadPhase();
    bool StopDue();

    Pio &pio_;
    TwiBus bus_;
    State s_{};
    Stats stats_{};
    Fault fault_ = Fault::None;
    uint32_t pullUpId_;
    // The bus lines as the PIO observers last saw them.
    bool linesFree_ = false;      // both handed to the controller and high
    bool linesOpenDrain_ = false;
    unsigned levelObserver_ = 0;
    unsigned configObserver_ = 0;
};

}  // namespace sim
