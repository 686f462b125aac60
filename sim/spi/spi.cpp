/*
 * Turns register accesses, PDC changes and test calls into word transfers. Most handlers alter s_
 * and call Changed, which refreshes the interrupt line and then calls Kick; Kick loops Step to the
 * end or, in clocked mode, schedules one step on simulated time. Step carries words from the
 * transmit PDC through TDR and RDR to the receive PDC, and ShiftWord does the exchange with the
 * slave. Assert and Release keep activeCs in step with the slave's Select and Deselect calls.
 */
#include "sim/spi/spi.h"

#include <chrono>
#include <string>

namespace sim {

namespace {

// An instant transfer moves at most two 16-bit counters' worth of words per direction (current and
// next pair); a loop far beyond that means the model itself went wrong.
const unsigned kMaxInstantSteps = 4u << 16;
const unsigned kPlainChipSelects = 4;
const unsigned kWideWordBytes = 2;
const unsigned kNarrowWordBytes = 1;

}  // namespace

Spi::Spi(std::string name, uint32_t base, unsigned id, const Pmc *pmc)
    : Model(std::move(name), base, spi::WINDOW, id), id_(id), pmc_(pmc), pdc_(*this) {
    pdc_.SetOnChange([this] { Changed(); });
    OnWrite(spi::CR, [this](uint32_t v) { WriteControl(v); });
    OnWrite(spi::MR, [this](uint32_t v) { WriteMode(v); });
    OnRead(spi::MR, [this] { return s_.mr; });
    OnRead(spi::RDR, [this] { return ReadReceive(); });
    OnWrite(spi::TDR, [this](uint32_t v) { WriteTransmit(v); });
    OnRead(spi::SR, [this] { return ReadStatus(); });
    OnWrite(spi::IER, [this](uint32_t v) {
        s_.imr |= v & spi::SR_IRQ_BITS;
        Changed();
    });
    OnWrite(spi::IDR, [this](uint32_t v) {
        s_.imr &= ~v;
        Changed();
    });
    OnRead(spi::IMR, [this] { return s_.imr; });
    for (unsigned n = 0; n < spi::CSR_COUNT; ++n) {
        OnRead(spi::CSR(n), [this, n] { return s_.csr[n]; });
        OnWrite(spi::CSR(n), [this, n](uint32_t v) {
            s_.csr[n] = v;
            Changed();
        });
    }
}

Spi::~Spi() { Detach(); }

void Spi::Connect(unsigned cs, SpiSlave *slave) {
    kv::BusGuard g;
    if (cs >= spi::DECODED_DEVICES) {
        kv::ModelError(Name() + ": no chip select " + std::to_string(cs));
        return;
    }
    // The old slave must get its Deselect before its pointer is replaced, as Release looks it up
    // in slaves_. The next word selects the new one.
    if ((int)cs == s_.activeCs) {
        Release();
    }
    slaves_[cs] = slave;
}

void Spi::SetSharedLines(const Pio *pio, std::vector<unsigned> pins) {
    kv::BusGuard g;
    sharedPio_ = pio;
    sharedPins_ = std::move(pins);
}

unsigned Spi::LineConflicts() const {
    kv::BusGuard g;
    return lineConflicts_;
}

bool Spi::SharedLinesOk() const {
    if (sharedPio_ == nullptr) {
        return true;
    }
    for (unsigned pin : sharedPins_) {
        if (sharedPio_->Function(pin) != PinFunction::PeriphB) {
            return false;
        }
    }
    return true;
}

void Spi::SetMode(Mode mode, unsigned wordMicros) {
    kv::BusGuard g;
    // Without the zero, ScheduleWord would take the cancelled event as still pending and schedule
    // nothing more. Waiting words go on in the new mode through Kick.
    Cancel(clockEvent_);
    clockEvent_ = 0;
    mode_ = mode;
    wordMicros_ = wordMicros;
    Kick();
}

Spi::Mode Spi::GetMode() const {
    kv::BusGuard g;
    return mode_;
}

void Spi::SetStalled(bool stalled) {
    kv::BusGuard g;
    stalled_ = stalled;
    Kick();
}

Spi::State Spi::Regs() const {
    kv::BusGuard g;
    return s_;
}

bool Spi::Loopback() const {
    kv::BusGuard g;
    return (s_.mr & spi::MR_LLB) != 0;
}

int Spi::AssertedChipSelect() const {
    kv::BusGuard g;
    return s_.activeCs;
}

unsigned Spi::WordsMoved() const {
    kv::BusGuard g;
    return wordsMoved_;
}

// ---- Registers ----------------------------------------------------------------------------------

void Spi::WriteControl(uint32_t value) {
    // The order of the tests matters: a reset together with SPIEN ends up enabled, and SPIEN
    // together with SPIDIS ends up disabled.
    if (value & spi::CR_SWRST) {
        // The software reset covers the SPI's own registers; the PDC keeps its pointers and counters.
        Release();
        s_ = State();
    }
    if (value & spi::CR_SPIEN) {
        s_.enabled = true;
    }
    if (value & spi::CR_SPIDIS) {
        s_.enabled = false;
        Release();
    }
    if (value & spi::CR_LASTXFER) {
        // A word still in TDR belongs to the frame, so the release waits for ShiftWord; with TDR
        // empty the select is released now.
        if (s_.tdrFull) {
            s_.releaseAfterWord = true;
        } else {
            Release();
        }
    }
    Changed();
}

void Spi::WriteMode(uint32_t value) {
    s_.mr = value;
    Changed();
}

void Spi::WriteTransmit(uint32_t value) {
    s_.tdr = value;
    s_.tdrFull = true;
    Changed();
}

uint32_t Spi::ReadReceive() {
    uint32_t v = s_.rdr;
    s_.rdrf = false;
    Changed();
    return v;
}

uint32_t Spi::ReadStatus() {
    // Taken before the overrun flag is cleared, so the read that clears the flag still reports it.
    uint32_t v = ComputeStatus();
    s_.overrun = false;  // cleared by the read
    Update();
    return v;
}

uint32_t Spi::Status() const {
    kv::BusGuard g;
    return ComputeStatus();
}

uint32_t Spi::ComputeStatus() const {
    uint32_t sr = 0;
    if (s_.rdrf) sr |= spi::SR_RDRF;
    if (s_.enabled && !s_.tdrFull) sr |= spi::SR_TDRE | spi::SR_TXEMPTY;
    if (s_.overrun) sr |= spi::SR_OVRES;
    if (pdc_.EndRx()) sr |= spi::SR_ENDRX;
    if (pdc_.EndTx()) sr |= spi::SR_ENDTX;
    if (pdc_.RxBufferFull()) sr |= spi::SR_RXBUFF;
    if (pdc_.TxBufferEmpty()) sr |= spi::SR_TXBUFE;
    if (s_.enabled) sr |= spi::SR_SPIENS;
    return sr;
}

void Spi::Update() {
    bool up = (ComputeStatus() & s_.imr) != 0;
    if (up != IrqUp()) {
        SetIrq(up);
    }
}

void Spi::Reset() {
    kv::BusGuard g;
    // Release needs activeCs, so it precedes the new state; that state has enabled false, so no
    // word can move while the PDC is reset.
    Release();
    s_ = State();
    pdc_.Reset();
    stalled_ = false;
    wordsMoved_ = 0;
    Update();
}

// ---- Transfers ----------------------------------------------------------------------------------

void Spi::Changed() {
    Update();
    Kick();
}

void Spi::Kick() {
    if (mode_ == Mode::Clocked) {
        ScheduleWord();
        return;
    }
    // A call that comes back here from inside Step returns at once; the outer loop picks up any
    // new work on its next pass.
    if (running_) {
        return;
    }
    running_ = true;
    unsigned steps = 0;
    while (Step()) {
        if (++steps == kMaxInstantSteps) {
            kv::ModelError(Name() + ": transfer does not come to an end");
            break;
        }
    }
    running_ = false;
}

bool Spi::CanMove() const { return s_.enabled && !stalled_ && (pmc_ == nullptr || pmc_->PeripheralClockOn(id_)); }

// One word time: the receive PDC takes the word received in the last step, the word in TDR is shifted,
// and the transmit PDC refills TDR.
bool Spi::Step() {
    if (!CanMove()) {
        return false;
    }
    // Set before both PDC accesses below: an 8-bit word takes one byte, 9 to 16 bits take two.
    pdc_.SetWordSize(Bits(SelectedCs()) > spi::MIN_BITS ? kWideWordBytes : kNarrowWordBytes);
    pdc_.SetQuiet(true);  // the status is derived once, at the end of the step
    bool moved = false;
    // Emptying RDR before the shift keeps back-to-back words from setting the overrun flag. With
    // words A and B in the transmit PDC, the receive PDC active and CSAAT clear: step 1 loads A;
    // step 2 shifts A and loads B; step 3 stores A's answer, shifts B and releases the select;
    // step 4 stores B's answer; step 5 moves nothing.
    if (s_.rdrf && pdc_.RxActive()) {
        s_.rdrf = false;
        pdc_.PushRx(s_.rdr);
        moved = true;
    }
    bool shifted = false;
    if (s_.tdrFull) {
        ShiftWord();
        moved = shifted = true;
    }
    uint32_t word = 0;
    if (!s_.tdrFull && pdc_.TxActive() && pdc_.PopTx(word)) {
        s_.tdr = word;
        s_.tdrFull = true;
        moved = true;
    }
    // Without CSAAT the chip select rises as soon as no word follows.
    if (shifted && !s_.tdrFull && s_.activeCs != spi::NO_CS &&
        (s_.csr[CsrIndex(s_.activeCs)] & spi::CSR_CSAAT) == 0) {
        Release();
    }
    pdc_.SetQuiet(false);
    Update();
    return moved;
}

void Spi::ShiftWord() {
    // Cleared before the checks, so a dropped word also leaves TDR empty and the Step loop does
    // not try it again.
    s_.tdrFull = false;
    if ((s_.mr & spi::MR_MSTR) == 0 || (s_.mr & spi::MR_PS) != 0) {
        kv::ModelError(Name() + ": word sent outside fixed-select master mode (not modelled); dropped");
        return;
    }
    int cs = SelectedCs();
    unsigned bits = Bits(cs);
    uint32_t mask = (1u << bits) - 1;
    uint32_t out = s_.tdr & mask;
    if (cs != s_.activeCs) {
        Release();
        Assert(cs);
    }
    uint32_t in = mask;  // nobody drives MISO: it reads high
    SpiSlave *slave = cs == spi::NO_CS ? nullptr : slaves_[cs];
    if (!SharedLinesOk()) {
        ++lineConflicts_;
        slave = nullptr;
    }
    if (slave != nullptr) {
        in = slave->Exchange(out, bits);
    }
    // Loopback replaces only the answer; a slave on the select has still been given the word.
    if (s_.mr & spi::MR_LLB) {
        in = out;
    }
    // RDR is overwritten all the same: the unread word is lost and the newer one kept.
    if (s_.rdrf) {
        s_.overrun = true;
    }
    s_.rdr = in & mask;
    s_.rdrf = true;
    ++wordsMoved_;
    if (s_.releaseAfterWord) {
        s_.releaseAfterWord = false;
        Release();
    }
}

int Spi::SelectedCs() const {
    uint32_t pcs = (s_.mr & spi::MR_PCS_MASK) >> spi::MR_PCS_SHIFT;
    if (s_.mr & spi::MR_PCSDEC) {
        return pcs == spi::PCS_NONE ? spi::NO_CS : (int)pcs;
    }
    // The select lines are active low and the lowest zero bit wins: PCS 0xE gives 0, 0xD gives 1,
    // 0xC gives 0 and 0xF gives none.
    for (unsigned n = 0; n < kPlainChipSelects; ++n) {
        if ((pcs & (1u << n)) == 0) {
            return (int)n;
        }
    }
    return spi::NO_CS;
}

unsigned Spi::CsrIndex(int cs) const {
    if (cs == spi::NO_CS) {
        return 0;
    }
    // Decoded devices share registers: 0 to 3 use CSR 0, 6 uses CSR 1, 14 uses CSR 3.
    return (s_.mr & spi::MR_PCSDEC) ? (unsigned)cs / kPlainChipSelects : (unsigned)cs;
}

unsigned Spi::Bits(int cs) const {
    uint32_t field = (s_.csr[CsrIndex(cs)] & spi::CSR_BITS_MASK) >> spi::CSR_BITS_SHIFT;
    // Field 0 gives 8 bits and field 8 gives 16; field 9 would give 17 and falls back to 8.
    unsigned bits = spi::MIN_BITS + field;
    return bits > spi::MAX_BITS ? spi::MIN_BITS : bits;  // reserved values act as 8 bits
}

void Spi::Assert(int cs) {
    if (cs == spi::NO_CS) {
        return;
    }
    s_.activeCs = cs;
    if (slaves_[cs] != nullptr) {
        slaves_[cs]->Select();
    }
}

void Spi::Release() {
    if (s_.activeCs == spi::NO_CS) {
        return;
    }
    SpiSlave *slave = slaves_[s_.activeCs];
    // Cleared before Deselect, so a call back into the controller finds no select asserted and
    // cannot deselect twice.
    s_.activeCs = spi::NO_CS;
    if (slave != nullptr) {
        slave->Deselect();
    }
}

// ---- Clocked mode -------------------------------------------------------------------------------

// One word moves every wordMicros_ simulated microseconds while there is work.
void Spi::ScheduleWord() {
    if (clockEvent_ != 0) {
        return;
    }
    clockEvent_ = After(wordMicros_, [this] {
        // Zeroed first, or the ScheduleWord below would return without scheduling. With 20 us per
        // word and no event pending, a word written to TDR shifts after 20 us, but one from the
        // PDC after 40, since the first step only loads TDR. A step that moves nothing ends the
        // chain until the next Kick.
        clockEvent_ = 0;
        if (Step()) {
            ScheduleWord();
        }
    });
}

}  // namespace sim
