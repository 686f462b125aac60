// The order in which the controller core programs the LCD controller and its clocks: construction, then
// InitLCDC. The core is built here without the board class, whose 2D engine clock and engine set-up
// would interleave with the core's own writes; the driver's other tests run the board's path.
#include "LCDC4xhw.h"
#include "VideoMemory.h"
#include "lcdgfx_fixture.h"

namespace {

using namespace lcdtest;
using namespace sim::lcdc;

constexpr uint32_t kRegistryTim1 = (4u << 8) | (2u << 16) | 6u;
constexpr uint32_t kRegistryTim2 = 3u | (5u << 8) | (0x21u << 21);
constexpr uint32_t kRegistryCon1 = 9u << 12;  // 100 MHz / 5 MHz = 20, / 2 = 10

class CoreOrder : public DisplayFixture {
protected:
    void TearDown() override {
        delete core_;
        DisplayFixture::TearDown();
    }
    // The core as the board constructs and programs it.
    bool Construct() {
        VideoMemoryDescription d = ReadVideoMemoryDescription();
        core_ = new LCDC4xhw(d.dwAddress, d.dwHeightInPixel, d.dwWidthInPixel);
        if (!core_->HasRegisterPage()) return false;
        core_->InitLCDC();
        return true;
    }

    LCDC4xhw *core_ = nullptr;
};

// ---- Programming order --------------------------------------------------------------------------------
TEST_F(CoreOrder, ControllerProgrammedInOrder) {
    lcdc->LogEnable(true);
    board.pmc().ClearWrites();
    ASSERT_TRUE(Construct());
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto &a : lcdc->Log())
        if (a.write) writes.emplace_back(a.offset, a.value);
    const uint32_t frameWords = 240u * 320u * 16u / 32u;
    std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {DMABADDR1, kVramPhys}, {DMACON, DMACON_UPDATE},  // construction: frame start
        {PWRCON, 0x0C}, {DMACON, 0}, {DMACON, 2}, {LCDCON2, 0x80}, {LCDCON1, kRegistryCon1},
        {LCDCON2, 0x80008092}, {TIM1, kRegistryTim1}, {TIM2, kRegistryTim2}, {LCDFRMCFG, (239u << 21) | 319u},
        {FIFO, 499}, {MVAL, 0}, {DP_FIRST, 0xA5}, {DP_FIRST + 4, 0x05AF0FA5}, {DP_FIRST + 8, 0x000A5A5F},
        {DP_FIRST + 12, 0x00000A5F}, {DP_FIRST + 16, 0x0FAF5FA5}, {DP_FIRST + 20, 0x0000FAF5},
        {DP_FIRST + 24, 0x000FAF5F}, {DP_FIRST + 28, 0x0F5FFAFF}, {IDR, 0xFFFFFFFF}, {ITR, 0}, {IER, INT_UFLW},
        {CONTRAST_CTR, 0x0F}, {CONTRAST_VAL, 218}, {DMACON, 2}, {DMAFRMCFG, frameWords | 0x04000000u},
        {DMACON, 3}, {PWRCON, 0x1F}};
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(lcdc->ScanAddress(), kVramPhys);
    EXPECT_TRUE(lcdc->DmaEnabled());
    EXPECT_EQ(lcdc->UnclockedWrites(), 0u);

    using W = sim::Pmc::Write;
    std::vector<W> pmc = board.pmc().Writes();
    std::vector<W> expectedPmc = {{0x00, 0x20000}, {0x50, 6}, {0x00, 0x1000}, {0x10, 1u << 26}, {0x10, 1u << 26}};
    EXPECT_EQ(pmc, expectedPmc);
}

}  // namespace
