// The touch panel layer's pen filter, called as the touch library's interrupt thread calls it (one
// DdsiTouchPanelGetPoint per wake), against the stand-in "SPI2:" with scripted conversions.
#include <vector>

#include "ts_fixture.h"

namespace tstest {
namespace {

typedef BOOL (*PFN_DDSI_ENABLE)(void);
typedef void (*PFN_DDSI_DISABLE)(void);
typedef void (*PFN_DDSI_GET_POINT)(TOUCH_PANEL_SAMPLE_FLAGS *, INT *, INT *);

const BYTE kReadX = 0xD0;
const BYTE kReadY = 0x90;
const INT kUnset = -7;  // what the caller's X and Y hold before the call
const DWORD kPenDownTimeout = 3;

const DWORD kIgnore = TouchSampleIgnore;
const DWORD kDown = TouchSampleValidFlag | TouchSampleDownFlag;
const DWORD kUp = TouchSampleValidFlag;

struct Conversion {
    DWORD mode;
    DWORD value;
};
Conversion Ok(DWORD v) { return {FAKESPI_OK, v}; }
const Conversion kFail = {FAKESPI_FAIL, 0};
const Conversion kShort = {FAKESPI_SHORT, 0x123};

// One wake of the interrupt thread: the pen line, the converter's answers, the expected result.
struct Step {
    bool down;
    Conversion x, y;
    DWORD flags;
    INT outX, outY;
};
Step Down(Conversion x, Conversion y, DWORD flags, INT outX, INT outY) { return {true, x, y, flags, outX, outY}; }
Step Down(DWORD x, DWORD y, DWORD flags) { return Down(Ok(x), Ok(y), flags, (INT)x, (INT)y); }
Step Up(INT lastX, INT lastY) { return {false, {}, {}, kUp, lastX, lastY}; }

struct FilterCase {
    const char *name;
    std::vector<Step> steps;
};

const FilterCase kFilterCases[] = {
    {"FirstTwoReadsDropped",
     {Down(100, 200, kIgnore), Down(110, 210, kIgnore), Down(2000, 3000, kDown), Up(2000, 3000)}},
    {"JumpOf40AcceptedAnd41Rejected",
     {Down(500, 500, kIgnore), Down(500, 500, kIgnore), Down(500, 500, kDown),
      Down(540, 460, kDown),    // 40 on both axes
      Down(581, 460, kIgnore),  // 41 on X
      Down(581, 460, kDown),    // held still at the new place: the rejected sample became the previous one
      Down(581, 501, kIgnore),  // 41 on Y
      Down(541, 461, kDown),    // 40 back on both axes from the rejected sample
      Up(541, 461)}},
    {"FailedConversionIgnoredAndNotCounted",
     {Down(kFail, {}, kIgnore, kUnset, kUnset), Down(kShort, {}, kIgnore, kUnset, kUnset),
      Down(Ok(300), kFail, kIgnore, 300, kUnset), Down(Ok(300), kShort, kIgnore, 300, kUnset),
      Down(300, 300, kIgnore), Down(300, 300, kIgnore), Down(300, 300, kDown),
      Down(kFail, {}, kIgnore, kUnset, kUnset),  // while tracking: the previous sample stays
      Down(340, 340, kDown), Up(340, 340)}},
    {"PenUpReportsLastAcceptedAndRestartsTheFilter",
     {Up(0, 0),  // nothing accepted since the driver was loaded
      Down(1000, 1000, kIgnore), Down(1000, 1000, kIgnore), Down(1000, 1000, kDown), Up(1000, 1000),
      Down(3000, 3000, kIgnore), Down(3000, 3000, kIgnore),
      Down(3000, 3000, kDown),  // no jump test: pen-up cleared the previous sample
      Up(3000, 3000), Up(3000, 3000)}},
    {"ZeroPreviousCoordinateSkipsTheJumpTest",
     {Down(0, 100, kIgnore), Down(0, 100, kIgnore), Down(0, 100, kDown),
      Down(300, 100, kDown),    // previous X is 0
      Down(300, 500, kIgnore),  // both previous coordinates set: 400 on Y is a jump
      Up(300, 100)}},
};

void PrintTo(const FilterCase &c, std::ostream *os) { *os << c.name; }

class Filter : public FakeSpiTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(Filter, SampleSequence) {
    auto enable = Proc<PFN_DDSI_ENABLE>(ts.module, u"DdsiTouchPanelEnable");
    auto disable = Proc<PFN_DDSI_DISABLE>(ts.module, u"DdsiTouchPanelDisable");
    auto getPoint = Proc<PFN_DDSI_GET_POINT>(ts.module, u"DdsiTouchPanelGetPoint");
    DWORD &timeout = ts.Global<DWORD>(u"gTouchIstTimeout");
    ASSERT_TRUE(enable());

    std::vector<BYTE> expectedCommands;
    const auto &steps = GetParam().steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.down) {
            PenDown();
            Queue(s.x.mode, s.x.value);
            expectedCommands.push_back(kReadX);
            if (s.x.mode == FAKESPI_OK) {
                Queue(s.y.mode, s.y.value);
                expectedCommands.push_back(kReadY);
            }
        } else {
            PenUp();
        }
        TOUCH_PANEL_SAMPLE_FLAGS flags = 0xFF;
        INT x = kUnset, y = kUnset;
        getPoint(&flags, &x, &y);
        EXPECT_EQ(flags, s.flags);
        EXPECT_EQ(x, s.outX);
        EXPECT_EQ(y, s.outY);
        EXPECT_EQ(timeout, s.down ? kPenDownTimeout : INFINITE);
    }
    // X before Y for every read, and no Y after a failed X.
    EXPECT_EQ(CommandLog(), expectedCommands);
    disable();
    EXPECT_EQ(kv::Snapshot(), base);
}

INSTANTIATE_TEST_SUITE_P(Touch, Filter, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase> &info) { return info.param.name; });

// Without an open "SPI2:" no conversion counts: the sample is ignored and the pen state stays.
TEST_F(FakeSpiTest, ReadWithoutTheSpiHandleIsIgnored) {
    auto getPoint = Proc<PFN_DDSI_GET_POINT>(ts.module, u"DdsiTouchPanelGetPoint");
    PenDown();
    TOUCH_PANEL_SAMPLE_FLAGS flags = 0;
    INT x = kUnset, y = kUnset;
    getPoint(&flags, &x, &y);
    EXPECT_EQ(flags, TouchSampleIgnore);
    EXPECT_EQ(ts.Global<DWORD>(u"gPenDownSamples"), 0u);
    EXPECT_EQ(CommandCount(), 0u);
}

// A release the kernel refuses is reported, and the layer forgets the system interrupt all the same.
TEST_F(FakeSpiTest, FailedInterruptReleaseIsReportedAndForgotten) {
    auto disable = Proc<PFN_DDSI_DISABLE>(ts.module, u"DdsiTouchPanelDisable");
    DWORD &sysintr = ts.Global<DWORD>(u"gIntrTouch");
    sysintr = SYSINTR_FIRMWARE + 1;  // never requested
    disable();
    EXPECT_TRUE(kv::LogContains("ERROR: Failed to release the gIntrTouch sysintr (PIO_ADS7843_PENIRQ)\r\n"));
    EXPECT_TRUE(kv::LogContains("ADS7843Touch.cpp line ")) << kv::LogText();
    EXPECT_EQ(sysintr, SYSINTR_UNDEFINED);
}

}  // namespace
}  // namespace tstest
