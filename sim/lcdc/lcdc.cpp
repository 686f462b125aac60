/*
 * Models the LCD controller as register handlers over one State. Most registers simply store and
 * return their value; DMA control, power control, the interrupt registers and the palette have
 * handlers with side effects or masking. Register writes end in Written, which checks the
 * peripheral clock and then has Update derive the interrupt line. Test accessors read the same
 * State under the bus lock.
 */
#include "sim/lcdc/lcdc.h"

#include <memory>

namespace sim {

using namespace lcdc;

Lcdc::Lcdc(const Pmc *pmc) : Model("lcdc", BASE, WINDOW, IRQ), pmc_(pmc) {
    Plain(DMABADDR1, &State::dmaBase);
    Plain(DMAFRMCFG, &State::dmaFrameCfg);
    OnRead(DMACON, [this] { return s_.dmaCon; });
    OnWrite(DMACON, [this](uint32_t v) { WriteDmaControl(v); });
    Plain(DMA2DCFG, &State::dma2dCfg);
    Plain(LCDCON1, &State::con1);
    Plain(LCDCON2, &State::con2);
    Plain(TIM1, &State::tim1);
    Plain(TIM2, &State::tim2);
    Plain(LCDFRMCFG, &State::frameCfg);
    Plain(FIFO, &State::fifo);
    Plain(MVAL, &State::mval);
    for (unsigned i = 0; i < DP_COUNT; ++i) {
        OnRead(DP_FIRST + 4 * i, [this, i] { return s_.pattern[i]; });
        OnWrite(DP_FIRST + 4 * i, [this, i](uint32_t v) { s_.pattern[i] = v; Written(); });
    }
    OnRead(PWRCON, [this] { return ReadPowerControl(); });
    OnWrite(PWRCON, [this](uint32_t v) { WritePowerControl(v); });
    Plain(CONTRAST_CTR, &State::contrastCtr);
    Plain(CONTRAST_VAL, &State::contrastVal);
    // IER and IDR change only the mask bits written as 1, so writing 0x10 to IER enables the
    // underflow interrupt and leaves the others as they were.
    OnWrite(IER, [this](uint32_t v) { s_.imr |= v; Written(); });
    OnWrite(IDR, [this](uint32_t v) { s_.imr &= ~v; Written(); });
    OnRead(IMR, [this] { return s_.imr; });
    OnRead(ISR, [this] { return s_.isr; });
    OnWrite(ICR, [this](uint32_t v) { s_.isr &= ~v; Written(); });
    Plain(ITR, &State::itr);
    for (unsigned i = 0; i < LUT_ENTRIES; ++i) {
        OnRead(LUT_FIRST + 4 * i, [this, i] { return s_.lut[i]; });
        // Only the low 16 bits are kept: 0x12345678 reads back as 0x5678.
        OnWrite(LUT_FIRST + 4 * i, [this, i](uint32_t v) { s_.lut[i] = v & LUT_MASK; Written(); });
    }
}

// Detaches while s_ still exists, since the handlers capture this and use it; the base destructor
// would run after s_ is gone.
Lcdc::~Lcdc() { Detach(); }

// A register that reads back what was written.
void Lcdc::Plain(uint32_t offset, uint32_t State::*field) {
    OnRead(offset, [this, field] { return s_.*field; });
    OnWrite(offset, [this, field](uint32_t v) {
        s_.*field = v;
        Written();
    });
}

// Every write: counted when the controller has no clock, then the derived state.
void Lcdc::Written() {
    // An unclocked write is counted but still takes effect in the model. Without a Pmc nothing is
    // counted.
    if (pmc_ && !pmc_->PeripheralClockOn(PERIPHERAL_ID)) ++s_.unclockedWrites;
    Update();
}

void Lcdc::WriteDmaControl(uint32_t v) {
    s_.dmaCon = v & ~DMACON_UPDATE;
    // The frame address must be in DMABADDR1 before this write. Writing 0x9 stores 0x1 and copies
    // dmaBase to scanAddress; later changes of dmaBase leave the scan address alone until the next
    // update bit.
    if (v & DMACON_UPDATE) s_.scanAddress = s_.dmaBase;  // the silicon takes it at the next frame start
    Written();
}

void Lcdc::WritePowerControl(uint32_t v) {
    s_.pwrCon = v;
    // Each write of 0 restarts the busy count, even if the register already held 0. A nonzero
    // write leaves any remaining busy reads in place.
    if (v == 0) {
        s_.busyReadsLeft = busyReads_;
        s_.busyReadsSeen = 0;
    }
    Written();
}

uint32_t Lcdc::ReadPowerControl() {
    if (s_.busyReadsLeft == 0) return s_.pwrCon;
    // With a count of 3, three reads return bit 31 set and the fourth returns the plain value. ~0u
    // is never decremented, so the busy bit stays up.
    if (s_.busyReadsLeft != ~0u) --s_.busyReadsLeft;
    ++s_.busyReadsSeen;
    return s_.pwrCon | PWRCON_BUSY;
}

// The line is recomputed from status and mask, so setting a mask bit over a status bit already
// latched raises it at once.
void Lcdc::Update() { SetIrq((s_.isr & s_.imr) != 0); }

void Lcdc::Reset() {
    kv::BusGuard g;
    // Clears the counters along with the registers; busyReads_ lies outside State, so a test's
    // setting survives.
    s_ = State{};
    Update();
}

void Lcdc::SetPowerBusyReads(unsigned n) {
    kv::BusGuard g;
    busyReads_ = n;
}

unsigned Lcdc::PowerBusyReadsSeen() const {
    kv::BusGuard g;
    return s_.busyReadsSeen;
}

void Lcdc::InjectFifoUnderflow() {
    kv::BusGuard g;
    // The status bit latches even while masked, and stays until ICR clears it or the model is
    // reset.
    s_.isr |= INT_UFLW;
    ++s_.underflows;
    Update();
}

uint32_t Lcdc::ScanAddress() const {
    kv::BusGuard g;
    return s_.scanAddress;
}

// Reads stored values without side effects: PWRCON here neither shows the busy bit nor uses up a
// busy read. Write-only registers and palette offsets give 0; Palette() serves the latter.
uint32_t Lcdc::Reg(uint32_t offset) const {
    kv::BusGuard g;
    switch (offset) {
    case DMABADDR1: return s_.dmaBase;
    case DMAFRMCFG: return s_.dmaFrameCfg;
    case DMACON: return s_.dmaCon;
    case DMA2DCFG: return s_.dma2dCfg;
    case LCDCON1: return s_.con1;
    case LCDCON2: return s_.con2;
    case TIM1: return s_.tim1;
    case TIM2: return s_.tim2;
    case LCDFRMCFG: return s_.frameCfg;
    case FIFO: return s_.fifo;
    case MVAL: return s_.mval;
    case PWRCON: return s_.pwrCon;
    case CONTRAST_CTR: return s_.contrastCtr;
    case CONTRAST_VAL: return s_.contrastVal;
    case IMR: return s_.imr;
    case ISR: return s_.isr;
    case ITR: return s_.itr;
    default:
        // Offset 0x824 gives (0x824 - 0x81C) / 4 = 2, the third pattern word.
        if (offset >= DP_FIRST && offset < DP_FIRST + 4 * DP_COUNT) return s_.pattern[(offset - DP_FIRST) / 4];
        return 0;
    }
}

uint32_t Lcdc::Palette(unsigned index) const {
    kv::BusGuard g;
    return index < LUT_ENTRIES ? s_.lut[index] : 0;
}

bool Lcdc::DmaEnabled() const {
    kv::BusGuard g;
    return (s_.dmaCon & DMACON_DMAEN) != 0;
}

bool Lcdc::PanelOn() const {
    kv::BusGuard g;
    return (s_.pwrCon & PWRCON_ON_MASK) != 0;
}

unsigned Lcdc::UnclockedWrites() const {
    kv::BusGuard g;
    return s_.unclockedWrites;
}

unsigned Lcdc::UnderflowsInjected() const {
    kv::BusGuard g;
    return s_.underflows;
}

Lcdc &AddLcdcDevices(Board &board) {
    if (!kv::BusAddRam(VRAM_BASE, VRAM_SIZE, "vram")) kv::ModelError("lcdc: video memory could not be set up");
    // Passing the board's Pmc is what turns on the count of unclocked writes.
    return board.Add(std::unique_ptr<Lcdc>(new Lcdc(&board.pmc())));
}

}  // namespace sim
