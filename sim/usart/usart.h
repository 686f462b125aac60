// USART in asynchronous mode with its peripheral DMA controller (byte transfers), on simulated time.
//
// Line: the mode register's fields give the frame (CHRL 5-8 data bits, PAR, NBSTOP); one bit lasts
// 16 x CD master-clock periods (BRGR.CD; CD 0 stops the baud clock), a character its start, data, parity
// and stop bits. Characters go to and come from the far side through a SerialPeer; the peer calls
// Receive() when a character has fully arrived.
//
// Receive: a character lands in RHR (RXRDY) and the receive PDC takes it at once while it runs with a
// counter left; a character that arrives while the previous one still waits in RHR overruns (OVRE) and
// is lost, so a receive channel left stopped shows. Parity and framing errors set PARE and FRAME, a
// break RXBRK; RSTSTA clears them and OVRE. Receiver time-out: STTTO clears TIMEOUT and arms the
// counter, which starts with the next character, restarts with every following one and sets TIMEOUT
// after RTOR bit periods of silence (RTOR 0: off).
//
// Transmit: the transmit PDC fills THR, THR feeds the shift register; in hardware-handshaking and modem
// modes no character starts while CTS is high (the current one ends). STTBRK / STPBRK hold and release a
// break on the line; DTREN / DTRDIS drive DTR.
//
// Levels (CSR bits DSR, DCD, CTS): 1 = the line is high = not asserted, 0 = low = asserted. CTS is the
// PIO line handed to the USART (its level as the PIO controller sees it); DSR and DCD are inputs driven
// by the far side. CTSIC and DCDIC latch a change of CTS and DCD and clear on a CSR read.
//
// Nothing moves without the peripheral clock (PMC) or with the receiver / transmitter disabled:
// characters that arrive then are dropped. The interrupt line is CSR & IMR.
//
// Simplifications: asynchronous mode with the master clock and 16 x oversampling only (other USCLKS,
// SYNC, OVER, CHMODE, MODE9, MSBF settings are reported as not modelled); no transmitter time guard, no
// RS485 / IrDA / ISO7816 modes, no ring indicator.
#pragma once

#include <stdint.h>

#include <functional>

#include "sim/model.h"
#include "sim/pdc.h"
#include "sim/pio.h"
#include "sim/pmc.h"
#include "sim/usart/serial_line.h"

namespace sim {

namespace usart {

constexpr unsigned PORTS = 3;
constexpr uint32_t BASE[PORTS] = {0xFFF8C000, 0xFFF90000, 0xFFF94000};
constexpr unsigned ID[PORTS] = {7, 8, 9};
constexpr uint32_t WINDOW = 0x4000;
constexpr uint32_t DEFAULT_MCK = 100000000;

// Pins: TXD, RXD, RTS (a PIO output of the driver), CTS (the USART's input on a peripheral line).
struct Pins {
    unsigned txd, rxd, rts, cts;
    PinFunction ctsFunction;
};
constexpr Pins PINS[PORTS] = {{26, 27, 28, 29, PinFunction::PeriphA},
                              {96, 97, 103, 104, PinFunction::PeriphB},
                              {98, 99, 101, 102, PinFunction::PeriphB}};

// Registers.
constexpr uint32_t CR = 0x00;    // control (write-only)
constexpr uint32_t MR = 0x04;    // mode
constexpr uint32_t IER = 0x08;   // interrupt enable (write-only)
constexpr uint32_t IDR = 0x0C;   // interrupt disable (write-only)
constexpr uint32_t IMR = 0x10;   // interrupt mask (read-only)
constexpr uint32_t CSR = 0x14;   // channel status (read-only; change bits clear on read)
constexpr uint32_t RHR = 0x18;   // receive holding (read-only)
constexpr uint32_t THR = 0x1C;   // transmit holding (write-only)
constexpr uint32_t BRGR = 0x20;  // baud-rate generator
constexpr uint32_t RTOR = 0x24;  // receiver time-out
constexpr uint32_t TTGR = 0x28;  // transmitter time guard (stored only)

// CR commands.
constexpr uint32_t CR_RSTRX = 0x4;
constexpr uint32_t CR_RSTTX = 0x8;
constexpr uint32_t CR_RXEN = 0x10;
constexpr uint32_t CR_RXDIS = 0x20;
constexpr uint32_t CR_TXEN = 0x40;
constexpr uint32_t CR_TXDIS = 0x80;
constexpr uint32_t CR_RSTSTA = 0x100;
constexpr uint32_t CR_STTBRK = 0x200;
constexpr uint32_t CR_STPBRK = 0x400;
constexpr uint32_t CR_STTTO = 0x800;
constexpr uint32_t CR_SENDA = 0x1000;
constexpr uint32_t CR_RSTIT = 0x2000;
constexpr uint32_t CR_RSTNACK = 0x4000;
constexpr uint32_t CR_RETTO = 0x8000;
constexpr uint32_t CR_DTREN = 0x10000;
constexpr uint32_t CR_DTRDIS = 0x20000;
constexpr uint32_t CR_RTSEN = 0x40000;
constexpr uint32_t CR_RTSDIS = 0x80000;
constexpr uint32_t CR_NOT_MODELLED = CR_SENDA | CR_RSTIT | CR_RSTNACK | CR_RETTO | CR_RTSEN | CR_RTSDIS;

// MR fields.
constexpr uint32_t MR_MODE_MASK = 0xF;
constexpr uint32_t MODE_NORMAL = 0;
constexpr uint32_t MODE_HWHS = 2;
constexpr uint32_t MODE_MODEM = 3;
constexpr uint32_t MR_USCLKS_MASK = 0x30;
constexpr unsigned MR_CHRL_SHIFT = 6;
constexpr uint32_t MR_CHRL_MASK = 0xC0;
constexpr uint32_t MR_SYNC = 0x100;
constexpr unsigned MR_PAR_SHIFT = 9;
constexpr uint32_t MR_PAR_MASK = 0xE00;
constexpr unsigned MR_NBSTOP_SHIFT = 12;
constexpr uint32_t MR_NBSTOP_MASK = 0x3000;
constexpr uint32_t MR_CHMODE_MASK = 0xC000;
constexpr uint32_t MR_MSBF = 0x10000;
constexpr uint32_t MR_MODE9 = 0x20000;
constexpr uint32_t MR_OVER = 0x80000;
constexpr uint32_t MR_NOT_MODELLED = MR_USCLKS_MASK | MR_SYNC | MR_CHMODE_MASK | MR_MSBF | MR_MODE9 | MR_OVER;
constexpr unsigned MIN_DATA_BITS = 5;
constexpr unsigned PAR_MULTIDROP = 6;  // PAR codes 6 and 7

constexpr uint32_t BRGR_CD_MASK = 0xFFFF;
constexpr uint32_t RTOR_MASK = 0xFFFF;
constexpr unsigned OVERSAMPLING = 16;

// CSR / IER / IDR / IMR bits.
constexpr uint32_t RXRDY = 0x1;
constexpr uint32_t TXRDY = 0x2;
constexpr uint32_t RXBRK = 0x4;
constexpr uint32_t ENDRX = 0x8;
constexpr uint32_t ENDTX = 0x10;
constexpr uint32_t OVRE = 0x20;
constexpr uint32_t FRAME = 0x40;
constexpr uint32_t PARE = 0x80;
constexpr uint32_t TIMEOUT = 0x100;
constexpr uint32_t TXEMPTY = 0x200;
constexpr uint32_t TXBUFE = 0x800;
constexpr uint32_t RXBUFF = 0x1000;
constexpr uint32_t DCDIC = 0x40000;
constexpr uint32_t CTSIC = 0x80000;
constexpr uint32_t DSR = 0x200000;
constexpr uint32_t DCD = 0x400000;
constexpr uint32_t CTS = 0x800000;
constexpr uint32_t INT_MASK = RXRDY | TXRDY | RXBRK | ENDRX | ENDTX | OVRE | FRAME | PARE | TIMEOUT | TXEMPTY |
                              TXBUFE | RXBUFF | DCDIC | CTSIC;

}  // namespace usart

// The far side of a USART's line.
class SerialPeer {
public:
    virtual ~SerialPeer() = default;
    // A character the USART has finished sending.
    virtual void OnChar(const WireChar &c) = 0;
    // The USART starts / stops a break on its TXD line.
    virtual void OnBreak(bool on) { (void)on; }
    // The USART drives DTR (asserted = low).
    virtual void OnDtr(bool asserted) { (void)asserted; }
};

class Usart : public Model {
public:
    struct State {
        uint32_t mr = 0;
        uint32_t imr = 0;
        uint32_t brgr = 0;
        uint32_t rtor = 0;
        uint32_t ttgr = 0;
        bool rxEnabled = false;
        bool txEnabled = false;
        uint8_t rhr = 0;
        bool rxrdy = false;
        bool ovre = false, frame = false, pare = false, rxbrk = false, timeout = false;
        bool ctsic = false, dcdic = false;
        bool dsrAsserted = false, dcdAsserted = false;
        bool dtrAsserted = false;
        bool breakOn = false;
        bool thrFull = false;
        uint8_t thr = 0;
        bool shifting = false;
        bool timeoutArmed = false;     // STTTO: waiting for the first character
        bool timeoutCounting = false;  // counting silence since the last character
    };

    Usart(unsigned index, Pmc &pmc, Pio &pio, uint32_t masterClockHz = usart::DEFAULT_MCK);
    ~Usart() override;

    unsigned Index() const { return index_; }
    unsigned Id() const { return usart::ID[index_]; }
    const usart::Pins &PinsOf() const { return usart::PINS[index_]; }

    // The far side (not owned; null disconnects).
    void Connect(SerialPeer *peer);
    void SetMasterClock(uint32_t hz);

    // Far-side inputs (bus lock taken inside). Receive: a whole character has arrived on RXD.
    void Receive(const WireChar &c);
    void SetDsr(bool asserted);
    void SetDcd(bool asserted);
    // Fault: an overrun as if a character had been lost.
    void InjectOverrun();
    // Called (bus lock held) whenever RHR has been taken, by the PDC or by a read.
    void SetRxTakenHook(std::function<void()> fn) { rxTaken_ = std::move(fn); }
    bool RxHolding() const { return s_.rxrdy; }

    // Inspection.
    State Regs() const;
    uint32_t Status() const;  // CSR without clearing the change bits
    Frame LineFrame() const;
    double BitNs() const;     // 0 while the baud clock is stopped
    uint32_t Divisor() const;
    bool Moving() const;      // clock on and the baud clock running
    uint64_t CharsSent() const { return charsSent_; }
    uint64_t CharsReceived() const { return charsReceived_; }
    uint64_t Overruns() const { return overruns_; }
    double TxBusyNs() const { return txBusyNs_; }  // line time of every character sent
    Pdc &pdc() { return pdc_; }

    void Update() override;
    void Reset() override;

private:
    void WriteControl(uint32_t v);
    void WriteMode(uint32_t v);
    uint32_t ReadStatus();
    uint32_t ReadRhr();
    uint32_t ComputeStatus() const;
    bool CtsHigh() const;
    bool CtsHolds() const;
    void Changed();
    void DrainRx();
    void TryTransmit();
    void StartChar();
    void EndChar();
    void RestartTimeout();
    void TimeoutFired();
    double NowNs() const;

    const unsigned index_;
    Pmc &pmc_;
    Pio &pio_;
    Pdc pdc_;
    State s_;
    uint32_t mck_;
    SerialPeer *peer_ = nullptr;
    unsigned ctsObserver_ = 0;
    bool lastCtsHigh_ = true;
    bool inChange_ = false;
    uint8_t shiftChar_ = 0;
    double txEndNs_ = 0;
    bool continuing_ = false;  // inside the end of a character: the next one follows at once
    kv::SimEvent txEvent_ = 0;
    kv::SimEvent timeoutEvent_ = 0;
    uint64_t charsSent_ = 0;
    uint64_t charsReceived_ = 0;
    uint64_t overruns_ = 0;
    double txBusyNs_ = 0;
    std::function<void()> rxTaken_;
};

}  // namespace sim
