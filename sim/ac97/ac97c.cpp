/*
 * Simulates the controller by tying register accesses, PDC changes and simulated time to one
 * State. Register handlers change that state and call Update where the interrupt line may be
 * affected; Update derives the line again and starts the frame ticks when the link is on. Ticks or
 * RunFrames call Frame, which moves samples between the PDC and the codec and latches underruns
 * and overruns. Codec commands bypass the frames and reach the codec directly, subject to the
 * injected fault.
 */
#include "sim/ac97/ac97c.h"

namespace sim {

Ac97c::Ac97c(Codec &codec, const Pmc &pmc)
    : Model("ac97c", ac97::BASE, ac97::WINDOW, ac97::ID), codec_(codec), pmc_(pmc), pdc_(*this) {
    pdc_.SetWordSize(2);  // channel A moves 16-bit samples
    pdc_.SetOnChange([this] { PdcChanged(); });
    OnRead(ac97::MR, "MR", [this] { return s_.mr; });
    OnWrite(ac97::MR, "MR", [this](uint32_t v) { WriteMode(v); });
    ReadBack(ac97::ICA, "ICA", &s_.ica);
    ReadBack(ac97::OCA, "OCA", &s_.oca);
    ReadBack(ac97::CAMR, "CAMR", &s_.camr);
    OnRead(ac97::CASR, "CASR", [this] { return ReadStatus(); });
    OnRead(ac97::CORHR, "CORHR", [this] { return s_.corhr; });
    OnWrite(ac97::COTHR, "COTHR", [this](uint32_t v) { WriteCommand(v); });
    OnRead(ac97::COSR, "COSR", [this] { return ReadCodecStatus(); });
    // Enabling an event that is already pending must raise the line at once, hence the Update;
    // disabling one can likewise drop it.
    OnWrite(ac97::IER, "IER", [this](uint32_t v) {
        s_.imr |= v & ac97::INT_MASK;
        Update();
    });
    OnWrite(ac97::IDR, "IDR", [this](uint32_t v) {
        s_.imr &= ~v;
        Update();
    });
    OnRead(ac97::IMR, "IMR", [this] { return s_.imr; });
}

Ac97c::~Ac97c() { Detach(); }

// The injected fault, command log, frame mode and frame count survive a reset. A scheduled tick is
// not cancelled: it ends itself when it finds MR_ENA clear.
void Ac97c::Reset() {
    s_ = State{};
    pdc_.Reset();
    dacPhase_ = adcPhase_ = 0;
    rxWasEnabled_ = false;
}

// Has no side effects, so Update and tests can look at the flags without clearing the latches;
// ReadStatus is the clearing read.
uint32_t Ac97c::Status() const {
    uint32_t st = 0;
    if (s_.unrun) st |= ac97::UNRUN;
    if (s_.ovrun) st |= ac97::OVRUN;
    if (pdc_.EndTx()) st |= ac97::ENDTX;
    if (pdc_.TxBufferEmpty()) st |= ac97::TXBUFE;
    if (pdc_.EndRx()) st |= ac97::ENDRX;
    if (pdc_.RxBufferFull()) st |= ac97::RXBUFF;
    return st;
}

void Ac97c::Update() {
    // A nested call, from whatever the line change sets off, returns here instead of recursing.
    if (inUpdate_) return;
    inUpdate_ = true;
    SetIrq((Status() & s_.camr & ac97::EVENTS) != 0 && (s_.imr & ac97::IMR_CAEVT) != 0);
    // A nonzero tick_ means ticks are already scheduled, so repeated updates do not start a second
    // series.
    if (mode_ == Frames::Timed && (s_.mr & ac97::MR_ENA) && tick_ == 0 && Attached()) StartTicks();
    inUpdate_ = false;
}

void Ac97c::WriteMode(uint32_t v) {
    if ((v & ac97::MR_ENA) && !pmc_.PeripheralClockOn(ac97::ID))
        kv::ModelError(Name() + ": MR enables the link while the peripheral clock is stopped");
    s_.mr = v;
    Update();
}

uint32_t Ac97c::ReadStatus() {
    // The value is taken before the latches clear, so the reader sees them once. The Update then
    // drops the line if only they held it up.
    uint32_t st = Status();
    s_.unrun = false;
    s_.ovrun = false;
    Update();
    return st;
}

uint32_t Ac97c::ReadCodecStatus() {
    uint32_t st = (fault_ == CodecFault::NeverTxReady ? 0 : ac97::COSR_TXRDY) | (s_.rxrdy ? ac97::COSR_RXRDY : 0);
    s_.rxrdy = false;  // a status read clears a stale answer
    return st;
}

void Ac97c::Answer(uint16_t value) {
    s_.corhr = value;
    s_.rxrdy = true;
}

void Ac97c::WriteCommand(uint32_t v) {
    // Logged before any fault applies, so commands that are refused or dropped appear too.
    commands_.push_back(v);
    if (fault_ == CodecFault::NeverTxReady) {
        kv::ModelError(Name() + ": COTHR written while TXRDY is clear");
        return;
    }
    // For example, 0x020808 writes 0x0808 to index 2, and 0x820000 reads index 2.
    uint8_t index = (uint8_t)((v >> ac97::COTHR_INDEX_SHIFT) & ac97::COTHR_INDEX_MASK);
    if (!(v & ac97::COTHR_READ)) {
        if (fault_ != CodecFault::IgnoreWrites) codec_.Write(index, (uint16_t)(v & ac97::COTHR_VALUE_MASK));
        return;
    }
    uint16_t value = codec_.Read(index);
    switch (fault_) {
    case CodecFault::NoAnswer:
        break;
    case CodecFault::LateAnswer:
        // The value is captured now, so a codec write during the delay does not change the answer.
        After(ac97::LATE_ANSWER_US, [this, value] { Answer(value); });
        break;
    default:
        Answer(value);
        break;
    }
}

// Capture starts when the receive channel is enabled: the source records where it stands.
void Ac97c::PdcChanged() {
    bool rx = pdc_.RxEnabled();
    // Only the change from off to on marks the start; other PDC changes during a capture leave the
    // mark alone.
    if (rx && !rxWasEnabled_) codec_.MarkCaptureStart();
    rxWasEnabled_ = rx;
    Update();
}

void Ac97c::SetFrameMode(Frames mode) {
    kv::BusGuard g;
    mode_ = mode;
    if (mode_ == Frames::Stepped && tick_ != 0) {
        Cancel(tick_);
        tick_ = 0;
    }
    Update();
}

// Works in both modes. In timed mode these frames come on top of the due ones, as tickFrames_ does
// not count them.
void Ac97c::RunFrames(uint64_t n) {
    kv::BusGuard g;
    for (uint64_t i = 0; i < n; ++i) Frame();
}

void Ac97c::StartTicks() {
    tickStartUs_ = kv::SimNowUs();
    tickFrames_ = 0;
    tick_ = After(ac97::TICK_US, [this] { Tick(); });
}

// tick_ stays set while the due frames run: their updates must not start the ticks again (that
// would restart the count and run the frames of the whole interval since the start in one go).
void Ac97c::Tick() {
    if (mode_ != Frames::Timed || !(s_.mr & ac97::MR_ENA)) {
        tick_ = 0;
        return;
    }
    // Counted from the start of the ticks, so rounding does not add up: with ticks at 1010, 2020
    // and 3030 us, due is 48, 96 and 145.
    uint64_t due = (kv::SimNowUs() - tickStartUs_) * ac97::FRAME_RATE / 1000000u;
    for (; tickFrames_ < due; ++tickFrames_) Frame();
    tick_ = After(ac97::TICK_US, [this] { Tick(); });
}

namespace {
// With variable rate a direction moves a sample in rate/48000 of the frames.
bool SampleDue(uint32_t &phase, uint32_t rate, bool vra) {
    if (!vra || rate >= ac97::FRAME_RATE) return true;
    // At 8000 the phase reaches 48000 on every sixth frame. At 44100 the first frame gives 44100
    // and no sample, the second 88200, which moves one and carries 40200 over.
    phase += rate;
    if (phase < ac97::FRAME_RATE) return false;
    phase -= ac97::FRAME_RATE;
    return true;
}
}  // namespace

void Ac97c::PlaybackSample(bool vra) {
    // Slots 3 and 4 must both belong to channel A, as with OCA = 0x9. SampleDue is tested last, so
    // the phase stands still while the slots are unassigned or the DAC is off.
    bool assigned = (s_.oca & ac97::SLOT_MASK) == ac97::SLOT_CHANNEL_A &&
                    ((s_.oca >> ac97::SLOT4_SHIFT) & ac97::SLOT_MASK) == ac97::SLOT_CHANNEL_A;
    if (!assigned || !codec_.DacPowered() || !SampleDue(dacPhase_, codec_.DacRate(), vra)) return;
    uint32_t left = 0, right = 0;
    if (pdc_.PopTx(left) && pdc_.PopTx(right)) {
        codec_.DacPair((int16_t)(uint16_t)left, (int16_t)(uint16_t)right);
    } else {
        s_.unrun = true;
        codec_.DacUnderrun();
    }
}

void Ac97c::CaptureSample(bool vra) {
    bool assigned = (s_.ica & ac97::SLOT_MASK) == ac97::SLOT_CHANNEL_A;
    if (!assigned || !codec_.AdcPowered() || !SampleDue(adcPhase_, codec_.AdcRate(), vra)) return;
    // The sample is taken from the codec even if the PDC then refuses it, so an overrun loses
    // samples and does not delay them.
    int16_t sample = codec_.NextAdc();
    if (!pdc_.PushRx((uint16_t)sample)) s_.ovrun = true;
}

void Ac97c::Frame() {
    // Counts frames with the link off as well, so FramesRun measures frames stepped, not samples
    // moved.
    ++frames_;
    if (!(s_.mr & ac97::MR_ENA) || !(s_.camr & ac97::CAMR_CEN)) return;
    if ((s_.camr & ac97::CAMR_SIZE_MASK) != ac97::CAMR_SIZE_16) {
        NotModelled("channel A sample size other than 16 bits");
        return;
    }
    if (!(s_.camr & ac97::CAMR_PDCEN)) {
        NotModelled("channel A without its PDC");
        return;
    }
    bool vra = (s_.mr & ac97::MR_VRA) && codec_.VariableRate();
    PlaybackSample(vra);
    CaptureSample(vra);
    Update();
}

Ac97c::State Ac97c::Regs() const {
    kv::BusGuard g;
    return s_;
}

}  // namespace sim
