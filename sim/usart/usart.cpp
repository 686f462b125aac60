/*
 * Simulates a serial port's transmitter, receiver, receive time-out and interrupt line. Register
 * writes, pin changes and PDC activity end in Changed, which latches CTS changes, empties RHR into
 * the PDC, tries to send and derives the interrupt again. To send, a byte goes from THR into the
 * shift register, and a timed event hands the encoded character to the peer. To receive, the peer
 * calls Receive, which decodes into RHR for the PDC or a register read to take. The register state
 * is shared by these paths under the bus lock.
 */
#include "sim/usart/usart.h"

#include <math.h>

#include <string>

namespace sim {

namespace {

const double kNsPerUs = 1000.0;
const double kNsPerSecond = 1e9;
const unsigned kStopHalves[] = {2, 3, 4};  // NBSTOP 0, 1, 2
const unsigned kNbstopCodes = 3;

std::string PortName(unsigned index) { return "us" + std::to_string(index); }

}  // namespace

Usart::Usart(unsigned index, Pmc &pmc, Pio &pio, uint32_t masterClockHz)
    : Model(PortName(index), usart::BASE[index], usart::WINDOW, usart::ID[index]),
      index_(index),
      pmc_(pmc),
      pio_(pio),
      pdc_(*this),
      mck_(masterClockHz) {
    pdc_.SetWordSize(1);
    pdc_.SetOnChange([this] { Changed(); });
    OnWrite(usart::CR, "CR", [this](uint32_t v) { WriteControl(v); });
    OnWrite(usart::MR, "MR", [this](uint32_t v) { WriteMode(v); });
    OnRead(usart::MR, "MR", [this] { return s_.mr; });
    OnWrite(usart::IER, "IER", [this](uint32_t v) {
        // The level bits DSR, DCD and CTS are not in INT_MASK, so they can never raise an
        // interrupt.
        s_.imr |= v & usart::INT_MASK;
        Changed();
    });
    OnWrite(usart::IDR, "IDR", [this](uint32_t v) {
        s_.imr &= ~v;
        Changed();
    });
    OnRead(usart::IMR, "IMR", [this] { return s_.imr; });
    OnRead(usart::CSR, "CSR", [this] { return ReadStatus(); });
    OnRead(usart::RHR, "RHR", [this] { return ReadRhr(); });
    OnWrite(usart::THR, "THR", [this](uint32_t v) {
        // A write while THR is full replaces the waiting byte. With the transmitter off the byte
        // waits for TXEN.
        s_.thr = uint8_t(v);
        s_.thrFull = true;
        Changed();
    });
    ReadBack(usart::BRGR, "BRGR", &s_.brgr, usart::BRGR_CD_MASK);
    OnWrite(usart::RTOR, "RTOR", [this](uint32_t v) {
        s_.rtor = v & usart::RTOR_MASK;
        Changed();
    });
    OnRead(usart::RTOR, "RTOR", [this] { return s_.rtor; });
    ReadBack(usart::TTGR, "TTGR", &s_.ttgr, 0xFF);
    const usart::Pins &pins = PinsOf();
    ctsObserver_ = pio_.AddObserver([this, cts = pins.cts](unsigned pin, bool, bool) {
        if (pin != cts) {
            return;
        }
        Changed();
    });
    // Starts from the present level, so a CTS that is already low is not latched as a change.
    lastCtsHigh_ = CtsHigh();
}

Usart::~Usart() {
    pio_.RemoveObserver(ctsObserver_);
    Detach();
}

void Usart::Connect(SerialPeer *peer) {
    kv::BusGuard g;
    peer_ = peer;
}

void Usart::SetMasterClock(uint32_t hz) {
    kv::BusGuard g;
    mck_ = hz;
}

double Usart::NowNs() const { return double(kv::SimNowUs()) * kNsPerUs; }

uint32_t Usart::Divisor() const { return s_.brgr & usart::BRGR_CD_MASK; }

// With a 100 MHz clock and CD 651 a bit lasts 16 x 651 x 10 = 104160 ns, about 9600 baud. Zero
// stands for a stopped clock, which Moving() tests before this is used for timing.
double Usart::BitNs() const {
    uint32_t cd = Divisor();
    if (cd == 0 || mck_ == 0) {
        return 0;
    }
    return double(usart::OVERSAMPLING) * cd * kNsPerSecond / mck_;
}

bool Usart::Moving() const { return pmc_.PeripheralClockOn(Id()) && BitNs() > 0; }

// MR 0x8C0 has CHRL 3, PAR 4 and NBSTOP 0, which gives 8 data bits, no parity and 1 stop bit. PAR
// codes from 4 up count as no parity, and NBSTOP 3 as one stop bit.
Frame Usart::LineFrame() const {
    Frame f;
    f.dataBits = usart::MIN_DATA_BITS + ((s_.mr & usart::MR_CHRL_MASK) >> usart::MR_CHRL_SHIFT);
    unsigned par = (s_.mr & usart::MR_PAR_MASK) >> usart::MR_PAR_SHIFT;
    f.parity = par >= unsigned(Parity::None) ? Parity::None : Parity(par);
    unsigned nbstop = (s_.mr & usart::MR_NBSTOP_MASK) >> usart::MR_NBSTOP_SHIFT;
    f.stopHalves = kStopHalves[nbstop < kNbstopCodes ? nbstop : 0];
    return f;
}

void Usart::WriteMode(uint32_t v) {
    if (v & usart::MR_NOT_MODELLED) {
        NotModelled("MR: only asynchronous mode on the master clock with 16 x oversampling is modelled");
    }
    unsigned par = (v & usart::MR_PAR_MASK) >> usart::MR_PAR_SHIFT;
    if (par >= usart::PAR_MULTIDROP) {
        NotModelled("MR: multidrop parity");
    }
    uint32_t mode = v & usart::MR_MODE_MASK;
    if (mode != usart::MODE_NORMAL && mode != usart::MODE_HWHS && mode != usart::MODE_MODEM) {
        NotModelled("MR: USART_MODE " + std::to_string(mode));
    }
    s_.mr = v;
    Changed();
}

void Usart::WriteControl(uint32_t v) {
    if (v & usart::CR_NOT_MODELLED) {
        NotModelled("CR: command 0x" + std::to_string(v & usart::CR_NOT_MODELLED));
    }
    // One write can carry several commands, and their order here decides the result. Resets come
    // first, so RSTRX with RXEN leaves a clean receiver switched on; disables follow enables, so
    // RXEN with RXDIS leaves it off.
    if (v & usart::CR_RSTRX) {
        s_.rxEnabled = false;
        s_.rxrdy = false;
        s_.ovre = s_.frame = s_.pare = s_.rxbrk = false;
    }
    if (v & usart::CR_RSTTX) {
        s_.txEnabled = false;
        s_.thrFull = false;
        if (s_.shifting) {
            // A character cut off by the reset never reaches the peer.
            Cancel(txEvent_);
            txEvent_ = 0;
            s_.shifting = false;
        }
    }
    if (v & usart::CR_RXEN) s_.rxEnabled = true;
    if (v & usart::CR_RXDIS) s_.rxEnabled = false;
    if (v & usart::CR_TXEN) s_.txEnabled = true;
    if (v & usart::CR_TXDIS) s_.txEnabled = false;
    if (v & usart::CR_RSTSTA) {
        s_.ovre = s_.frame = s_.pare = s_.rxbrk = false;
    }
    // The peer hears of a break or DTR only when the state changes, so repeated commands are
    // silent.
    if ((v & usart::CR_STTBRK) && !s_.breakOn) {
        s_.breakOn = true;
        if (peer_) peer_->OnBreak(true);
    }
    if ((v & usart::CR_STPBRK) && s_.breakOn) {
        s_.breakOn = false;
        if (peer_) peer_->OnBreak(false);
    }
    if (v & usart::CR_STTTO) {
        s_.timeout = false;
        // Counting stops here and begins again in RestartTimeout, when the next character arrives.
        s_.timeoutArmed = true;
        s_.timeoutCounting = false;
        Cancel(timeoutEvent_);
        timeoutEvent_ = 0;
    }
    if ((v & usart::CR_DTREN) && !s_.dtrAsserted) {
        s_.dtrAsserted = true;
        if (peer_) peer_->OnDtr(true);
    }
    if ((v & usart::CR_DTRDIS) && s_.dtrAsserted) {
        s_.dtrAsserted = false;
        if (peer_) peer_->OnDtr(false);
    }
    Changed();
}

bool Usart::CtsHigh() const {
    const usart::Pins &pins = PinsOf();
    if (pio_.Function(pins.cts) != pins.ctsFunction) {
        return true;  // the input is not connected to the line: it reads as not asserted
    }
    return pio_.Level(pins.cts);
}

// Outside the two handshaking modes CTS is reported but does not hold the transmitter. In them, a
// pin not assigned to the USART reads high and blocks sending.
bool Usart::CtsHolds() const {
    uint32_t mode = s_.mr & usart::MR_MODE_MASK;
    return (mode == usart::MODE_HWHS || mode == usart::MODE_MODEM) && CtsHigh();
}

uint32_t Usart::ComputeStatus() const {
    uint32_t st = 0;
    if (s_.rxrdy) st |= usart::RXRDY;
    if (s_.txEnabled && !s_.thrFull) st |= usart::TXRDY;
    if (s_.rxbrk) st |= usart::RXBRK;
    if (pdc_.EndRx()) st |= usart::ENDRX;
    if (pdc_.EndTx()) st |= usart::ENDTX;
    if (s_.ovre) st |= usart::OVRE;
    if (s_.frame) st |= usart::FRAME;
    if (s_.pare) st |= usart::PARE;
    if (s_.timeout) st |= usart::TIMEOUT;
    // TXRDY needs only THR to be free; TXEMPTY also needs the shift register to be idle.
    if (s_.txEnabled && !s_.thrFull && !s_.shifting) st |= usart::TXEMPTY;
    if (pdc_.TxBufferEmpty()) st |= usart::TXBUFE;
    if (pdc_.RxBufferFull()) st |= usart::RXBUFF;
    if (s_.dcdic) st |= usart::DCDIC;
    if (s_.ctsic) st |= usart::CTSIC;
    if (!s_.dsrAsserted) st |= usart::DSR;
    if (!s_.dcdAsserted) st |= usart::DCD;
    if (CtsHigh()) st |= usart::CTS;
    return st;
}

uint32_t Usart::Status() const {
    kv::BusGuard g;
    return ComputeStatus();
}

Usart::State Usart::Regs() const {
    kv::BusGuard g;
    return s_;
}

uint32_t Usart::ReadStatus() {
    // The status is taken before the change bits clear, so this read still reports them. Update
    // then drops the interrupt if they were its only cause.
    uint32_t st = ComputeStatus();
    s_.ctsic = false;
    s_.dcdic = false;
    Update();
    return st;
}

uint32_t Usart::ReadRhr() {
    uint32_t v = s_.rhr;
    bool held = s_.rxrdy;
    // The value is copied and RXRDY cleared before the hook runs, because a paced peer may deliver
    // its next character from inside it. Otherwise that character would count as an overrun.
    // Reading an empty RHR returns the last byte and calls no hook.
    s_.rxrdy = false;
    if (held && rxTaken_) rxTaken_();
    Changed();
    return v;
}

// Every change comes here: the PDC takes a waiting character, the transmitter moves on, CTS changes are
// latched, and the status and the line are derived again.
void Usart::Changed() {
    // The PDC's callback and the RHR hook can call back in here while the steps below run; the
    // flag stops that recursion.
    if (inChange_) {
        return;
    }
    inChange_ = true;
    bool ctsHigh = CtsHigh();
    if (ctsHigh != lastCtsHigh_) {
        lastCtsHigh_ = ctsHigh;
        s_.ctsic = true;
    }
    DrainRx();
    TryTransmit();
    inChange_ = false;
    Update();
}

void Usart::DrainRx() {
    if (s_.rxrdy && pdc_.RxActive()) {
        // RHR is emptied before the PDC and the hook are called, since either can lead to code
        // that looks at RXRDY.
        uint8_t c = s_.rhr;
        s_.rxrdy = false;
        pdc_.PushRx(c);
        if (rxTaken_) rxTaken_();
    }
}

void Usart::TryTransmit() {
    if (!s_.txEnabled || !Moving() || s_.breakOn) {
        return;
    }
    uint32_t word = 0;
    // THR is filled even while CTS is high; only the move to the shift register waits for CTS.
    if (!s_.thrFull && pdc_.PopTx(word)) {
        s_.thr = uint8_t(word);
        s_.thrFull = true;
    }
    if (!s_.shifting && s_.thrFull && !CtsHolds()) {
        shiftChar_ = s_.thr;
        s_.thrFull = false;
        StartChar();
        // THR is refilled at once, so the PDC may be two characters ahead of what the peer has
        // received.
        if (pdc_.PopTx(word)) {
            s_.thr = uint8_t(word);
            s_.thrFull = true;
        }
    }
}

// The shift register starts a character: right after the previous one when the line has been busy,
// else now.
void Usart::StartChar() {
    const double now = NowNs();
    // A character that follows the previous one at once starts where that one ended in line time, even
    // when the time service ran its end late; after an idle line it starts now.
    const double start = continuing_ ? txEndNs_ : (now > txEndNs_ ? now : txEndNs_);
    const double charNs = LineFrame().CharNs(BitNs());
    txEndNs_ = start + charNs;
    txBusyNs_ += charNs;
    s_.shifting = true;
    // Rounding up delays only the event. txEndNs_ keeps the exact end, from which a following
    // character starts.
    uint64_t delayUs = txEndNs_ > now ? uint64_t(ceil((txEndNs_ - now) / kNsPerUs)) : 0;
    txEvent_ = After(delayUs, [this] { EndChar(); });
}

void Usart::EndChar() {
    txEvent_ = 0;
    s_.shifting = false;
    continuing_ = true;  // also for a start from inside the far side's handling of this character
    // If the clock stopped during the character, it is neither counted nor delivered.
    if (pmc_.PeripheralClockOn(Id()) && BitNs() > 0) {
        ++charsSent_;
        if (peer_) {
            WireChar c = EncodeChar(LineFrame(), BitNs(), shiftChar_);
            c.endNs = txEndNs_;
            peer_->OnChar(c);
        }
    }
    // Starts the next character while continuing_ is still set, so it joins this one without a
    // gap. Clearing the flag afterwards makes later starts count from an idle line.
    Changed();
    continuing_ = false;
}

void Usart::Receive(const WireChar &c) {
    kv::BusGuard g;
    if (!s_.rxEnabled || !Moving()) {
        return;  // no receiver: the character is lost on the line
    }
    // Decoded with the port's own settings, whatever the sender used.
    Decoded d = DecodeChar(LineFrame(), BitNs(), c);
    // A break leaves RHR alone and causes no overrun, even when a character is waiting.
    if (d.brk) {
        s_.rxbrk = true;
    } else if (s_.rxrdy) {
        // The older character stays in RHR and the new one is dropped.
        s_.ovre = true;
        ++overruns_;
    } else {
        ++charsReceived_;
        s_.rhr = d.data;
        s_.rxrdy = true;
        // Errors accumulate over characters until RSTSTA or RSTRX clears them.
        s_.frame = s_.frame || d.frameError;
        s_.pare = s_.pare || d.parityError;
    }
    // Breaks and overrun characters also end the silence, so they restart the count too.
    RestartTimeout();
    Changed();
}

void Usart::RestartTimeout() {
    // Without an earlier STTTO no count begins. Once the time-out has fired, both flags are false,
    // so later characters start none until the next STTTO.
    if (!(s_.timeoutArmed || s_.timeoutCounting) || s_.rtor == 0) {
        return;
    }
    s_.timeoutArmed = false;
    s_.timeoutCounting = true;
    Cancel(timeoutEvent_);
    // RTOR 40 with a bit of 104160 ns gives 4166.4 us, rounded up to 4167.
    uint64_t delayUs = uint64_t(ceil(s_.rtor * BitNs() / kNsPerUs));
    timeoutEvent_ = After(delayUs, [this] { TimeoutFired(); });
}

void Usart::TimeoutFired() {
    timeoutEvent_ = 0;
    s_.timeoutCounting = false;
    // RTOR may have been set to 0 during the count, which switches the time-out off.
    if (s_.rtor != 0) {
        s_.timeout = true;
    }
    Changed();
}

void Usart::SetDsr(bool asserted) {
    kv::BusGuard g;
    s_.dsrAsserted = asserted;
    Changed();
}

void Usart::SetDcd(bool asserted) {
    kv::BusGuard g;
    // Only a real change latches DCDIC. DSR has no such bit here.
    if (s_.dcdAsserted != asserted) {
        s_.dcdic = true;
    }
    s_.dcdAsserted = asserted;
    Changed();
}

void Usart::InjectOverrun() {
    kv::BusGuard g;
    s_.ovre = true;
    ++overruns_;
    Changed();
}

// The line follows the status level: it stays raised until every enabled bit is clear or masked.
void Usart::Update() { SetIrq((ComputeStatus() & s_.imr) != 0); }

void Usart::Reset() {
    kv::BusGuard g;
    CancelEvents();
    txEvent_ = timeoutEvent_ = 0;
    // The peer, the RHR hook and the character counters survive a reset.
    s_ = State();
    pdc_.Reset();
    txEndNs_ = 0;
    // Taking the level again keeps the reset itself from showing up as a CTS change.
    lastCtsHigh_ = CtsHigh();
    Update();
}

}  // namespace sim
