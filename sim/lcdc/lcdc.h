// The LCD controller and the board's video memory.
//
// The controller scans a frame buffer in video memory (RAM on the bus, shared with the driver and the
// framework, which draw into it). The model keeps the registers the driver programs and behaves as the
// silicon does where the driver depends on it:
// - DMA control: writing the update bit latches the frame start address into the address the DMA scans
//   (at once; the silicon waits for the next frame) and the bit reads back 0;
// - power control: after a write of 0 (power-down) bit 31 reads 1 for a settable number of reads while
//   the power-down sequence runs;
// - interrupts: status bits are set by the model (FIFO underflow injection), enabled and disabled by the
//   write-one pairs, cleared by writing ones to the clear register; the line is status AND mask;
// - palette: 256 entries of 16 bits.
// Writes while the controller's peripheral clock is off are counted (the silicon ignores them).
#pragma once

#include <stdint.h>

#include "sim/board.h"
#include "sim/model.h"

namespace sim {

namespace lcdc {

constexpr uint32_t BASE = 0x00700000;
constexpr uint32_t WINDOW = 0x1000;
constexpr unsigned IRQ = 26;
constexpr unsigned PERIPHERAL_ID = 26;

// Registers.
constexpr uint32_t DMABADDR1 = 0x000;   // frame start address
constexpr uint32_t DMAFRMCFG = 0x018;   // frame size in words | burst length
constexpr uint32_t DMACON = 0x01C;      // DMA control
constexpr uint32_t DMA2DCFG = 0x020;    // bytes skipped at the end of a displayed line
constexpr uint32_t LCDCON1 = 0x800;     // clock divider
constexpr uint32_t LCDCON2 = 0x804;     // pixel size, display mode
constexpr uint32_t TIM1 = 0x808;        // vertical timing
constexpr uint32_t TIM2 = 0x80C;        // horizontal timing
constexpr uint32_t LCDFRMCFG = 0x810;   // frame size in pixels
constexpr uint32_t FIFO = 0x814;        // FIFO threshold
constexpr uint32_t MVAL = 0x818;
constexpr uint32_t DP_FIRST = 0x81C;    // eight dithering pattern words
constexpr unsigned DP_COUNT = 8;
constexpr uint32_t PWRCON = 0x83C;      // power control
constexpr uint32_t CONTRAST_CTR = 0x840;
constexpr uint32_t CONTRAST_VAL = 0x844;
constexpr uint32_t IER = 0x848;         // interrupt enable (write one)
constexpr uint32_t IDR = 0x84C;         // interrupt disable (write one)
constexpr uint32_t IMR = 0x850;         // interrupt mask (read)
constexpr uint32_t ISR = 0x854;         // interrupt status (read)
constexpr uint32_t ICR = 0x858;         // interrupt clear (write one)
constexpr uint32_t ITR = 0x85C;
constexpr uint32_t LUT_FIRST = 0xC00;   // palette entry i at LUT_FIRST + 4 i
constexpr unsigned LUT_ENTRIES = 256;

// Bits.
constexpr uint32_t DMACON_DMAEN = 1u << 0;
constexpr uint32_t DMACON_UPDATE = 1u << 3;
constexpr uint32_t DMACON_2D = 1u << 4;
constexpr uint32_t PWRCON_BUSY = 1u << 31;
constexpr uint32_t PWRCON_ON_MASK = 0x1u;      // LCD power on
constexpr uint32_t CONTRAST_ENA = 1u << 3;
constexpr uint32_t INT_UFLW = 1u << 4;         // FIFO underflow
constexpr uint32_t LUT_MASK = 0xFFFF;

// The board's video memory.
constexpr uint32_t VRAM_BASE = 0x70000000;
constexpr uint32_t VRAM_SIZE = 4u << 20;  // covers the driver's default (1024 x 1024 at up to 32 bpp)

// Power-down reads that show the busy bit unless a test sets another count.
constexpr unsigned DEFAULT_POWER_BUSY_READS = 3;

}  // namespace lcdc

class Lcdc : public Model {
public:
    explicit Lcdc(const Pmc *pmc = nullptr);
    ~Lcdc() override;

    // ---- Test fixture ----
    // Bit 31 of power control reads 1 for n reads after each write of 0 (~0u: for ever).
    void SetPowerBusyReads(unsigned n);
    // Reads of power control that returned the busy bit since the last power-down write.
    unsigned PowerBusyReadsSeen() const;
    // Sets the FIFO-underflow status bit (and raises the line when it is enabled).
    void InjectFifoUnderflow();
    // The address the DMA scans (latched on the update bit).
    uint32_t ScanAddress() const;
    uint32_t Reg(uint32_t offset) const;
    uint32_t Palette(unsigned index) const;
    bool DmaEnabled() const;
    bool PanelOn() const;
    unsigned UnclockedWrites() const;
    unsigned UnderflowsInjected() const;

    void Update() override;
    void Reset() override;

private:
    struct State {
        uint32_t dmaBase = 0, scanAddress = 0, dmaFrameCfg = 0, dmaCon = 0, dma2dCfg = 0;
        uint32_t con1 = 0, con2 = 0, tim1 = 0, tim2 = 0, frameCfg = 0, fifo = 0, mval = 0;
        uint32_t pattern[lcdc::DP_COUNT] = {};
        uint32_t pwrCon = 0, contrastCtr = 0, contrastVal = 0;
        uint32_t imr = 0, isr = 0, itr = 0;
        uint32_t lut[lcdc::LUT_ENTRIES] = {};
        unsigned busyReadsLeft = 0;
        unsigned busyReadsSeen = 0;
        unsigned unclockedWrites = 0;
        unsigned underflows = 0;
    };

    void Plain(uint32_t offset, uint32_t State::*field);
    void Written();
    uint32_t ReadPowerControl();
    void WritePowerControl(uint32_t v);
    void WriteDmaControl(uint32_t v);

    const Pmc *pmc_;
    State s_;
    unsigned busyReads_ = lcdc::DEFAULT_POWER_BUSY_READS;
};

// The LCD controller and the video memory at its physical address, on the board.
Lcdc &AddLcdcDevices(Board &board);

}  // namespace sim
