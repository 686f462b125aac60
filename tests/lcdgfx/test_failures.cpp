// Construction that runs into failures: without video memory, without the system interrupt, without
// the register page, every later call stays safe and drawing into memory stays right; every failable
// step of enabling the display in turn leaves nothing behind once the display is let go.
#include "lcdgfx_fixture.h"

namespace {

using namespace lcdtest;
using namespace sim::lcdc;

struct FailureCase {
    const char *name;
    const char *site;
    unsigned nth;
    bool primary;        // a primary surface exists
    bool registerPage;   // the controller is programmed
    bool interrupt;      // the underflow is served
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class ConstructionFailure : public DisplayFixture, public ::testing::WithParamInterface<FailureCase> {
protected:
    // A software copy between two memory bitmaps, checked pixel by pixel.
    void ExpectSoftwareDrawing() {
        kvgdi::Bitmap *src = gdi.CreateMemoryBitmap(32, 8, BMF_16BPP);
        kvgdi::Bitmap *dst = gdi.CreateBitmap(32, 8, BMF_16BPP, 0);
        ASSERT_NE(src, nullptr);
        ASSERT_NE(dst, nullptr);
        auto px = [](kvgdi::Bitmap *b, LONG x, LONG y) -> uint16_t & {
            return reinterpret_cast<uint16_t *>(static_cast<BYTE *>(b->so.pvScan0) + y * b->so.lDelta)[x];
        };
        for (LONG y = 0; y < 8; ++y)
            for (LONG x = 0; x < 32; ++x) px(src, x, y) = (uint16_t)(x * 100 + y);
        ASSERT_TRUE(gdi.Copy(&dst->so, RECTL{0, 0, 32, 8}, &src->so, POINTL{0, 0}));
        ASSERT_TRUE(gdi.Fill(&dst->so, RECTL{4, 2, 8, 4}, 0xBEEF));
        for (LONG y = 0; y < 8; ++y)
            for (LONG x = 0; x < 32; ++x) {
                bool filled = x >= 4 && x < 8 && y >= 2 && y < 4;
                ASSERT_EQ(px(dst, x, y), filled ? 0xBEEF : x * 100 + y) << x << "," << y;
            }
    }
};

TEST_P(ConstructionFailure, LaterCallsStaySafe) {
    const FailureCase &c = GetParam();
    kv::FaultFailNth(c.site, c.nth);
    bool started = Start();
    EXPECT_TRUE(kv::FaultFired()) << c.site;
    EXPECT_EQ(started, c.primary);
    EXPECT_EQ(lcdc->Reg(PWRCON) == 0x1F, c.registerPage);

    // Power requests record the state; with the register page they also switch the display.
    ASSERT_EQ(gdi.PowerSet(D3), 1u);
    DWORD state = 0;
    ASSERT_EQ(gdi.PowerGet(&state), 1u);
    EXPECT_EQ(state, (DWORD)D3);
    EXPECT_EQ(lcdc->Reg(PWRCON), 0u);
    ASSERT_EQ(gdi.PowerSet(D0), 1u);
    EXPECT_EQ(lcdc->Reg(PWRCON) == 0x1F, c.registerPage);

    // Rotation only updates the sizes when there is no primary surface.
    ASSERT_EQ(gdi.SetRotation(DMDO_90), 0u);
    DWORD rotation = 0;
    ASSERT_EQ(gdi.GetRotation(&rotation), 0u);
    EXPECT_EQ(rotation, 0x701u);
    ASSERT_EQ(gdi.SetRotation(DMDO_0), 0u);

    // Showing a surface, the palette, the pointer: nothing to reach without their hardware or surface.
    DDDisplay()->ShowSurface(Display()->PrimarySurface());
    std::vector<PALETTEENTRY> entries(4, PALETTEENTRY{255, 255, 255, 0});
    EXPECT_TRUE(gdi.SetPalette(0, entries));
    kvgdi::Bitmap *mask = gdi.CreateMemoryBitmap(8, 16, BMF_1BPP);
    gdi.SetPointerShape(mask, nullptr, 0, 0, 10, 10);
    gdi.MovePointer(20, 20);
    gdi.MovePointer(-1, -1);
    if (c.primary) {
        ASSERT_TRUE(gdi.Fill(gdi.Primary(), RECTL{0, 0, 4, 4}, 0x5555));
        EXPECT_EQ(Px(3, 3), 0x5555);
    }
    ExpectSoftwareDrawing();

    // The underflow restart needs the interrupt; without it the status stays set.
    lcdc->InjectFifoUnderflow();
    if (c.interrupt) {
        EXPECT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(ISR) == 0; }));
    } else {
        Sleep(3000);  // simulated: three of the thread's time-outs
        EXPECT_EQ(lcdc->Reg(ISR), INT_UFLW);
    }
    StopAndExpectReleased();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ConstructionFailure,
    ::testing::Values(FailureCase{"VideoMemoryReservation", "VirtualAlloc", 1, false, false, false},
                      FailureCase{"VideoMemoryMapping", "VirtualCopy", 1, false, false, false},
                      FailureCase{"SystemInterrupt", "IOCTL_HAL_REQUEST_SYSINTR", 1, true, true, false},
                      FailureCase{"InterruptEvent", "CreateEventW", 1, true, true, false},
                      FailureCase{"InterruptThread", "CreateThread", 1, true, true, false},
                      FailureCase{"InterruptBinding", "InterruptInitialize", 1, true, true, false},
                      // The first mapping is the power management controller's, the second the page.
                      FailureCase{"RegisterPage", "MmMapIoSpace", 2, true, false, false},
                      FailureCase{"ClockWindow", "MmMapIoSpace", 1, true, true, true},
                      FailureCase{"WriteCombining", "KernelLibIoControl", 1, true, true, true}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

// Every failable call of enabling the display fails once in turn: the graphics system gets a display
// or none, and letting it go releases everything.
TEST_F(DisplayFixture, EveryStepFailsInTurn) {
    unsigned failures = 0;
    kvtest::WalkReport walk = kvtest::WalkFailures(
        [&] {
            lcdc->Reset();
            return Start();
        },
        [&](bool started) {
            failures += !started;
            if (started) {
                EXPECT_TRUE(gdi.Fill(gdi.Primary(), RECTL{0, 0, 8, 8}, 0x1111));
                EXPECT_EQ(PrimaryPx(7, 7), 0x1111);
            }
            StopAndExpectReleased();
        });
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_GT(failures, 0u);
}

}  // namespace
