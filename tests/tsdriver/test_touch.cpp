// The touch driver as the graphics system drives it: capabilities and calibration targets, enable and
// disable, calibration, pen samples at the registered callback, calibration reads, the interrupt
// thread's priority. "SPI2:" is the stand-in with a fixed pen position.
#include <atomic>
#include <thread>

#include "ts_fixture.h"

namespace tstest {
namespace {

// The interrupt number that the system interrupt stored in gIntrTouch must map back to once the
// panel is enabled.
const DWORD kPenIrq = 79;
// Expected when the registry has no "Priority256". Smaller numbers are more urgent, so high mode
// shows up as 108.
const DWORD kDefaultPriority = 109;
// The first sample of a touch carries just these flags. Later pen-down samples add
// TouchSamplePreviousDownFlag, which is how a receiver tells a new touch from a held one.
const DWORD kDownCalibrated = TouchSampleValidFlag | TouchSampleDownFlag | TouchSampleIsCalibratedFlag;
const DWORD kUpCalibrated = TouchSampleValidFlag | TouchSampleIsCalibratedFlag | TouchSamplePreviousDownFlag;

// 320 x 240, raw X rising with display X, raw Y falling with display Y.
const Mapping kQvga = {320, 240, 300, 3800, 11, -14, false};

// ---- Capabilities and calibration targets -------------------------------------------------------

struct TargetCase {
    // Points 0 to 4 exist. The rows with 5 and -1 probe both sides of that range.
    INT point;
    INT width, height;
    BOOL ok;
    // Expected even when ok is FALSE: a refused point still gets the centre of the display written
    // to it.
    INT x, y;
};
// The outer targets sit two tenths in from the edges, with the tenth truncated before doubling.
// For 799 x 479 that gives 79 * 2 = 158 and 47 * 2 = 94, and the opposite side is 799 - 158 = 641
// and 479 - 94 = 385. Dividing by five directly would give 159 and 95, so these rows pin the
// rounding.
const TargetCase kTargets[] = {
    {0, 320, 240, TRUE, 160, 120}, {1, 320, 240, TRUE, 64, 48},   {2, 320, 240, TRUE, 64, 192},
    {3, 320, 240, TRUE, 256, 192}, {4, 320, 240, TRUE, 256, 48},  {5, 320, 240, FALSE, 160, 120},
    {-1, 320, 240, FALSE, 160, 120}, {1, 799, 479, TRUE, 158, 94}, {3, 799, 479, TRUE, 641, 385},
};

TEST_F(TouchTest, CalibrationTargets) {
    for (const TargetCase &c : kTargets) {
        SCOPED_TRACE("point " + std::to_string(c.point) + " of " + std::to_string(c.width));
        // The -1 coordinates cannot be mistaken for an answer, so the failing rows prove that the
        // driver wrote the centre itself.
        TPDC_CALIBRATION_POINT p = {c.point, c.width, c.height, -1, -1};
        // Clears the thread's last error so that a value left by an earlier row cannot satisfy the
        // check below.
        SetLastError(0);
        EXPECT_EQ(ts.GetDeviceCaps(TPDC_CALIBRATION_POINT_ID, &p), c.ok);
        EXPECT_EQ(p.CalibrationX, c.x);
        EXPECT_EQ(p.CalibrationY, c.y);
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }
    }
}

TEST_F(TouchTest, CapabilitiesAndModes) {
    // Starts with flags set, so the zero expected below must have been written by the driver.
    TPDC_CALIBRATION_POINT_COUNT count = {0xFF, 0};
    ASSERT_TRUE(ts.GetDeviceCaps(TPDC_CALIBRATION_POINT_COUNT_ID, &count));
    EXPECT_EQ(count.flags, 0u);
    EXPECT_EQ(count.cCalibrationPoints, 5);

    // Checks the two fixed rates on every query and returns the one field that SetMode changes: 0
    // after loading and after the high mode, 1 after the low mode.
    auto rateSetting = [&] {
        TPDC_SAMPLE_RATE rate = {};
        EXPECT_TRUE(ts.GetDeviceCaps(TPDC_SAMPLE_RATE_ID, &rate));
        EXPECT_EQ(rate.SamplesPerSecondLow, 30);
        EXPECT_EQ(rate.SamplesPerSecondHigh, 10);
        return rate.InputSampleRateSetting;
    };
    EXPECT_EQ(rateSetting(), 0);
    EXPECT_TRUE(ts.SetMode(TPSM_SAMPLERATE_LOW_ID, nullptr));
    EXPECT_EQ(rateSetting(), 1);
    EXPECT_TRUE(ts.SetMode(TPSM_SAMPLERATE_HIGH_ID, nullptr));
    EXPECT_EQ(rateSetting(), 0);
    // An unknown mode is refused, and the query after it shows that the current rate setting
    // survived the refusal.
    EXPECT_FALSE(ts.SetMode(3, nullptr));
    EXPECT_EQ(rateSetting(), 0);
    // The priority modes belong to the library.
    EXPECT_TRUE(ts.SetMode(TPSM_PRIORITY_HIGH_ID, nullptr));
    EXPECT_TRUE(ts.SetMode(TPSM_PRIORITY_NORMAL_ID, nullptr));

    // Known queries with no output buffer: the pointer is what must be refused here.
    for (INT query : {TPDC_SAMPLE_RATE_ID, TPDC_CALIBRATION_POINT_ID}) {
        SetLastError(0);
        EXPECT_FALSE(ts.GetDeviceCaps(query, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    TPDC_SAMPLE_RATE rate = {};
    SetLastError(0);
    // The reverse case: the buffer is valid, so the failure can only come from the unknown query
    // number.
    EXPECT_FALSE(ts.GetDeviceCaps(3, &rate));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(kv::LogContains("TouchPanelGetDeviceCaps: invalid parameter.\r\n"));
}

// ---- Calibration ----------------------------------------------------------------------------------

struct MappingCase {
    const char *name;
    // Between them the mappings cover a reversed axis, swapped axes and two display sizes, so a
    // solution that ignores the cross terms or the sign of an axis would fail.
    Mapping m;
};
const MappingCase kMappings[] = {
    {"Qvga", kQvga},
    {"QuarterTurnReversed", {320, 240, 3900, 250, -12, 10, true}},
    {"Wvga", {800, 480, 120, 150, 4, 7, false}},
};

// Goes round the full loop for each mapping: display point to raw point through Mapping::Raw, then
// back through the driver's calibration. In the quarter-turn case display (40, 80) becomes raw
// (3900 - 12 * 80, 250 + 10 * 40) = (2940, 650) and has to come back as (40, 80).
TEST_F(TouchTest, CalibrationMapsRawPointsToPixels) {
    for (const MappingCase &c : kMappings) {
        SCOPED_TRACE(c.name);
        Calibrate(c.m);
        // Walks a grid of 8 by 6 points. On 320 x 240 both steps are 40 pixels, so x runs from 0
        // to 280 and y from 0 to 200, inside the display where clamping cannot hide an error.
        for (INT x = 0; x < c.m.width; x += c.m.width / 8) {
            for (INT y = 0; y < c.m.height; y += c.m.height / 6) {
                INT rx, ry, cx = -1, cy = -1;
                c.m.Raw(x, y, &rx, &ry);
                ts.CalibrateAPoint(rx, ry, &cx, &cy);
                // One pixel of tolerance leaves room for rounding in the calibration arithmetic.
                EXPECT_NEAR(cx, x, 1) << "at " << x << "," << y;
                EXPECT_NEAR(cy, y, 1) << "at " << x << "," << y;
            }
        }
    }
}

TEST_F(TouchTest, CalibratedPointsAreClampedToTheDisplayOfTheLastTargetAnswer) {
    Calibrate(kQvga);
    struct {
        INT rawX, rawY, x, y;
    } const cases[] = {
        {300 + 11 * 100, 3800 - 14 * 60, 100, 60},  // inside
        {4000, 4000, 319, 0},                       // right of and above the display
        {0, 0, 0, 239},                             // left of and below it
    };
    // Without the clamp, raw 4000, 4000 would map to about x = 3700 / 11 = 336 and y = 200 / -14 =
    // -14, and raw 0, 0 to about -27 and 271. The expected values are the nearest display edges.
    for (const auto &c : cases) {
        INT x, y;
        ts.CalibrateAPoint(c.rawX, c.rawY, &x, &y);
        EXPECT_EQ(x, c.x) << c.rawX;
        EXPECT_EQ(y, c.y) << c.rawY;
    }
    // A larger display in the next answer widens the clamp.
    TPDC_CALIBRATION_POINT p = {0, 640, 480, 0, 0};
    // A target query has a side effect: it sets the display size used for clamping. The
    // calibration itself stays, so no new SetCalibration is needed.
    ASSERT_TRUE(ts.GetDeviceCaps(TPDC_CALIBRATION_POINT_ID, &p));
    INT x, y;
    // The same raw X that was held at 319 now gives (4000 - 300) / 11 = 336, and Y gives (3800 -
    // 300) / 14 = 250.
    ts.CalibrateAPoint(4000, 300, &x, &y);
    EXPECT_EQ(x, 336);
    EXPECT_EQ(y, 250);
}

TEST_F(TouchTest, UnusablePointsKeepThePreviousCalibration) {
    Calibrate(kQvga);
    INT sx[5] = {160, 64, 64, 256, 256}, sy[5] = {120, 48, 192, 192, 48};
    // Each raw Y is the raw X plus 50. Points on one line do not determine a two-dimensional
    // mapping, so there is no unique solution to store.
    INT lineX[5] = {100, 200, 300, 400, 500}, lineY[5] = {150, 250, 350, 450, 550};  // one line
    SetLastError(0);
    EXPECT_FALSE(ts.SetCalibration(5, sx, sy, lineX, lineY));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Two points are too few: each display axis has three unknowns, two factors and an offset.
    EXPECT_FALSE(ts.SetCalibration(2, sx, sy, lineX, lineY));
    EXPECT_FALSE(ts.SetCalibration(5, sx, sy, nullptr, lineY));
    INT x, y;
    // Raw (1400, 2960) still maps to (100, 60), so none of the three refused calls replaced or
    // cleared the working calibration.
    ts.CalibrateAPoint(300 + 11 * 100, 3800 - 14 * 60, &x, &y);
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 60);
}

// ---- Enable and disable ---------------------------------------------------------------------------

TEST_F(FakeSpiTest, EnableOpensSpi2AndTakesThePenInterrupt) {
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    EXPECT_EQ(OpenCount(), 1);
    DWORD access = 0, share = 0xFF;
    LastOpen(&access, &share);
    EXPECT_EQ(access, GENERIC_READ | GENERIC_WRITE);
    // A share mode of 0 asks for exclusive use of the port.
    EXPECT_EQ(share, 0u);
    EXPECT_EQ(kv::SysIntrIrq(ts.Global<DWORD>(u"gIntrTouch")), kPenIrq);
    EXPECT_TRUE(kv::LogContains("InitializeSPIDriver - Driver SPI2: loaded\r\n"));
    ts.Disable();
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(ts.Global<DWORD>(u"gIntrTouch"), SYSINTR_UNDEFINED);
    EXPECT_EQ(kv::Snapshot(), base);
}

TEST_F(FakeSpiTest, EnableAndDisableCyclesLeaveNothingBehind) {
    SetPosition(1000, 2000);
    for (int cycle = 0; cycle < 4; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // WaitCount and HasPenUp look at everything recorded so far. Samples left from the
        // previous cycle would end the waits at once.
        Recorder::Get().Clear();
        ASSERT_TRUE(ts.Enable(Recorder::Callback));
        // Every other cycle ends with the pen still down, the thread polling.
        if (cycle % 2 == 0) {
            Touch(1);
        } else {
            PenDown();
            ASSERT_TRUE(Recorder::Get().WaitCount(1));
        }
        // Comes before PenUp on purpose: in the odd cycles the disable has to stop a thread that
        // is still polling a pressed pen.
        ts.Disable();
        PenUp();
        EXPECT_EQ(OpenCount(), 0);
        EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
    }
}

TEST_F(FakeSpiTest, EveryFailingStepOfEnableLeavesNothingBehind) {
    // The first function is the step being walked and reports whether the enable succeeded. The
    // second cleans up after each attempt.
    kvtest::WalkReport walk = kvtest::WalkFailures([&] { return ts.Enable(Recorder::Callback) != FALSE; },
                                                   [&](bool enabled) {
                                                       // Only a successful enable is undone here. After a
                                                       // failed one the driver itself must have closed the
                                                       // port, which the open count checks.
                                                       if (enabled) ts.Disable();
                                                       EXPECT_EQ(OpenCount(), 0);
                                                   });
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

TEST_F(FakeSpiTest, EnableFailsWhenThePenInterruptIsRefused) {
    kv::FaultFailNth("IOCTL_HAL_REQUEST_SYSINTR", 1);
    EXPECT_FALSE(ts.Enable(Recorder::Callback));
    EXPECT_TRUE(kv::LogContains("ERROR: Failed to request the gIntrTouch sysintr, errorcode = 31 \r\n"));
    // The failed request must leave the global at its undefined value, so that a later disable has
    // no interrupt to release.
    EXPECT_EQ(ts.Global<DWORD>(u"gIntrTouch"), SYSINTR_UNDEFINED);
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(kv::Snapshot(), base);
}

TEST_F(FakeSpiTest, EnableFailsWhenTheInterruptCannotBeBound) {
    // Here the system interrupt has already been granted when the failure comes, so the enable
    // must give it back as well as close the port.
    kv::FaultFailNth("InterruptInitialize", 1);
    EXPECT_FALSE(ts.Enable(Recorder::Callback));
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(ts.Global<DWORD>(u"gIntrTouch"), SYSINTR_UNDEFINED);
    EXPECT_EQ(kv::Snapshot(), base);
}

TEST_F(TouchTest, EnableFailsWithoutSpi2) {
    kv::Resources before = kv::Snapshot();
    EXPECT_FALSE(ts.Enable(Recorder::Callback));
    EXPECT_TRUE(kv::LogContains("InitializeSPIDriver - Failed to load driver SPI2:\r\n"));
    EXPECT_TRUE(kv::LogContains("ERROR: "));
    // The error names the source file and line where it arose.
    EXPECT_TRUE(kv::LogContains("ADS7843SPI.cpp line ")) << kv::LogText();
    EXPECT_EQ(kv::Snapshot(), before) << kv::ResourceDiff(before, kv::Snapshot());
}

TEST_F(FakeSpiTest, EnableClearsAStaleLayerStateFirst) {
    // The layer left enabled by an earlier user: its interrupt and handle must not leak past the
    // library's own enable and disable.
    auto ddsiEnable = Proc<BOOL (*)(void)>(ts.module, u"DdsiTouchPanelEnable");
    // Calls the lower layer directly, bypassing the library, so the library does not know that the
    // port and interrupt are already held.
    ASSERT_TRUE(ddsiEnable());
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    // One open, not two: the enable released the earlier handle before taking its own.
    EXPECT_EQ(OpenCount(), 1);
    ts.Disable();
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

TEST_F(FakeSpiTest, EnableTwiceThenDisableOnce) {
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    // The second enable does not stack on the first. One handle is open, and a single disable is
    // enough to return to the base state.
    EXPECT_EQ(OpenCount(), 1);
    ts.Disable();
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

TEST_F(FakeSpiTest, EnableRefusesANullCallback) {
    SetLastError(0);
    EXPECT_FALSE(ts.Enable(nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The callback is refused without leaving the port open.
    EXPECT_EQ(OpenCount(), 0);
}

TEST_F(FakeSpiTest, UnloadWhileEnabledStopsEverything) {
    // The base snapshot includes the loaded driver, so it cannot serve here. Unloading first gives
    // a baseline without the driver, and Load then fetches the function pointers again.
    ts.Unload();
    kv::Resources unloaded = kv::Snapshot();
    ASSERT_TRUE(ts.Load());
    SetPosition(1000, 2000);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    PenDown();
    ASSERT_TRUE(Recorder::Get().WaitCount(1));
    // No disable comes first, and the pen is still down, so the unload itself has to end the
    // polling thread, close the port and release the interrupt.
    ts.Unload();
    EXPECT_EQ(OpenCount(), 0);
    EXPECT_EQ(kv::Snapshot(), unloaded) << kv::ResourceDiff(unloaded, kv::Snapshot());
}

// ---- Pen samples at the callback -----------------------------------------------------------------

TEST_F(FakeSpiTest, PenDownDeliversCalibratedSamplesThenOnePenUp) {
    Calibrate(kQvga);
    INT rx, ry;
    kQvga.Raw(100, 60, &rx, &ry);
    SetPosition(rx, ry);
    // Zero means that no sample has arrived yet. The hook runs on the delivering thread before the
    // sample is recorded, so it catches the count at the first delivery, not after later reads.
    DWORD commandsAtFirst = 0;
    Recorder::Get().OnSample([&](const Sample &) {
        if (commandsAtFirst == 0) commandsAtFirst = CommandCount();
    });
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    auto s = Touch(3);
    ts.Disable();
    // Three X/Y reads before the first delivery: the first two were dropped.
    EXPECT_EQ(commandsAtFirst, 6u);
    // Three pen-down samples and the pen-up. More can arrive before the pen lifts, so the checks
    // go by position from both ends.
    ASSERT_GE(s.size(), 4u);
    EXPECT_EQ(s[0], (Sample{kDownCalibrated, 100, 60}));
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        EXPECT_EQ(s[i], (Sample{kDownCalibrated | TouchSamplePreviousDownFlag, 100, 60}));
    }
    EXPECT_EQ(s.back(), (Sample{kUpCalibrated, 100, 60}));
    EXPECT_EQ(kv::Snapshot(), base);
}

TEST_F(FakeSpiTest, WithoutCalibrationRawSamplesArrive) {
    SetPosition(1234, 2345);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    auto s = Touch(2);
    ts.Disable();
    ASSERT_GE(s.size(), 3u);
    // The coordinates pass through unscaled, and the missing calibrated flag is what tells the
    // receiver so.
    EXPECT_EQ(s[0], (Sample{TouchSampleValidFlag | TouchSampleDownFlag, 1234, 2345}));
    EXPECT_EQ(s[1], (Sample{TouchSampleValidFlag | TouchSampleDownFlag | TouchSamplePreviousDownFlag, 1234, 2345}));
    EXPECT_EQ(s.back(), (Sample{TouchSampleValidFlag | TouchSamplePreviousDownFlag, 1234, 2345}));
}

// Both edges of a tap shorter than the settle time come before the first read, which sees the pen up:
// a pen-up without a pen-down is no event.
TEST_F(FakeSpiTest, TapShorterThanTheSettleTimeDeliversNothing) {
    SetPosition(1000, 2000);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    PenDown();
    PenUp();
    // These 50 real milliseconds are about 500 simulated ones at the fixture's clock rate, far
    // longer than the settle time.
    EXPECT_FALSE(Recorder::Get().WaitCount(1, 50));
    ts.Disable();
    // The pen line was found up before any conversion was requested.
    EXPECT_EQ(CommandCount(), 0u);
}

// The pen-changed interrupt of the library's interface: unused by this layer, but served when set.
TEST_F(FakeSpiTest, PenChangedInterruptWakesTheThreadWhenTheLayerNamesOne) {
    const unsigned kChangedPin = 16;
    DWORD irq = IRQ_PIO_BASE + kChangedPin, sysintr = 0;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &sysintr, sizeof(sysintr), nullptr));
    // Put in place before the enable, standing in for a layer that supplies this second interrupt.
    ts.Global<DWORD>(u"gIntrTouchChanged") = sysintr;
    SetPosition(1000, 2000);
    PenDown();  // before the enable: no pen edge will come
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    // The pen is down but no interrupt has fired, so the thread stays asleep. This shows that the
    // sample below is caused by the second line.
    EXPECT_FALSE(Recorder::Get().WaitCount(1, 50));
    board.pio().DriveLine(kChangedPin, kPenDriver, false);
    EXPECT_TRUE(Recorder::Get().WaitCount(1));
    // The panel is disabled before the line, the global and the system interrupt are given back,
    // so the thread is no longer using them. The test requested the interrupt itself and must
    // release it for the snapshot to match.
    ts.Disable();
    board.pio().ReleaseLine(kChangedPin, kPenDriver);
    ts.Global<DWORD>(u"gIntrTouchChanged") = SYSINTR_NOP;
    KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof(sysintr), nullptr, 0, nullptr);
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

// ---- Interrupt thread priority --------------------------------------------------------------------

struct PriorityCase {
    const char *name;
    DWORD registry;  // "Priority256", 0 = absent
    INT modeBefore;  // TouchPanelSetMode before the enable, -1 = none
    INT modeAfter;   // and while enabled
    int expected;
};
// High mode is one step more urgent than the base priority, wherever that came from: 109 becomes
// 108 and 120 becomes 119. Normal mode returns to the base value, not to the library's default.
const PriorityCase kPriorities[] = {
    {"Default", 0, -1, -1, (int)kDefaultPriority},
    {"FromTheRegistry", 120, -1, -1, 120},
    {"HighMode", 0, -1, TPSM_PRIORITY_HIGH_ID, (int)kDefaultPriority - 1},
    {"HighBeforeEnable", 120, TPSM_PRIORITY_HIGH_ID, -1, 119},
    {"BackToNormal", 120, TPSM_PRIORITY_HIGH_ID, TPSM_PRIORITY_NORMAL_ID, 120},
};

// Makes the test framework show the case name in failures instead of the raw bytes of the
// structure.
void PrintTo(const PriorityCase &c, std::ostream *os) { *os << c.name; }

class Priority : public FakeSpiTest, public ::testing::WithParamInterface<PriorityCase> {};

TEST_P(Priority, OfTheInterruptThread) {
    const PriorityCase &c = GetParam();
    // The fixture's image creates the key without the value, so skipping this step leaves the
    // library's default in force.
    if (c.registry) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Touch", 0, nullptr, 0, 0, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, u"Priority256", 0, REG_DWORD, (const BYTE *)&c.registry, sizeof(c.registry));
        RegCloseKey(key);
    }
    // A mode set while no interrupt thread exists has to be remembered and applied when the enable
    // starts one.
    if (c.modeBefore >= 0) {
        ASSERT_TRUE(ts.SetMode(c.modeBefore, nullptr));
    }
    SetPosition(1000, 2000);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    if (c.modeAfter >= 0) {
        ASSERT_TRUE(ts.SetMode(c.modeAfter, nullptr));
    }
    // Comes after the last mode change, so the first sample is delivered at the final priority.
    PenDown();
    ASSERT_TRUE(Recorder::Get().WaitCount(1));
    ts.Disable();
    // Recorder::Callback reads the priority of the thread that calls it, so this is the real
    // priority of the delivering thread. Sample's comparison ignores the field, hence the explicit
    // check.
    EXPECT_EQ(Recorder::Get().Samples()[0].priority, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Touch, Priority, ::testing::ValuesIn(kPriorities),
                         [](const ::testing::TestParamInfo<PriorityCase> &info) { return info.param.name; });

// ---- Calibration reads ----------------------------------------------------------------------------

class CalibrationRead : public FakeSpiTest {
protected:
    // ReadCalibrationPoint blocks until the touch ends or the read is cancelled, so it runs on its
    // own thread while the test moves the pen.
    void StartRead() {
        // The flag is set last. Once it reads true, the result and both coordinates have been
        // written.
        reader = std::thread([this] { result = ts.ReadCalibrationPoint(&x, &y); finished = true; });
        // Let the reader start waiting before the pen comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Returns whether the read ended within three seconds. The join makes the results readable
    // from the test thread.
    bool Finish() {
        bool ended = kv::WaitUntil([this] { return finished.load(); }, 3000);
        if (reader.joinable()) reader.join();
        return ended;
    }
    // A test that calls StartRead must reach Finish, because destroying a thread object that has
    // not been joined terminates the process.
    std::thread reader;
    std::atomic<bool> finished{false};
    BOOL result = FALSE;
    INT x = -1, y = -1;
};

TEST_F(CalibrationRead, ReturnsTheRawPointOfOneTouch) {
    Calibrate(kQvga);
    SetPosition(1234, 2345);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    StartRead();
    PenDown();
    // Twelve commands are six X/Y pairs, well past the first usable position. The read is still
    // waiting, which shows that it ends on the pen-up and not on a number of samples.
    ASSERT_TRUE(kv::WaitUntil([this] { return CommandCount() >= 12; }));
    EXPECT_FALSE(finished);
    PenUp();
    ASSERT_TRUE(Finish());
    EXPECT_TRUE(result);
    // Raw values come back although a calibration is set, since the caller needs them to compute a
    // new one.
    EXPECT_EQ(x, 1234);
    EXPECT_EQ(y, 2345);
    // While a read is waiting, the touch belongs to it alone and the callback sees neither the
    // pen-down nor the pen-up.
    EXPECT_TRUE(Recorder::Get().Samples().empty());
    // The next touch goes to the callback again.
    PenDown();
    EXPECT_TRUE(Recorder::Get().WaitCount(1));
    ts.Disable();
}

TEST_F(CalibrationRead, AbortEndsTheRead) {
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    StartRead();
    // The pen has not touched the panel, so only the abort can release the waiting reader, and it
    // must report failure.
    ts.ReadCalibrationAbort();
    ASSERT_TRUE(Finish());
    EXPECT_FALSE(result);
    ts.Disable();
    EXPECT_EQ(kv::Snapshot(), base);
}

TEST_F(CalibrationRead, DisableEndsTheRead) {
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    StartRead();
    // Disabling must also wake a waiting reader, or the thread would stay blocked on a panel that
    // can no longer deliver.
    ts.Disable();
    ASSERT_TRUE(Finish());
    EXPECT_FALSE(result);
    EXPECT_EQ(kv::Snapshot(), base);
}

TEST_F(CalibrationRead, RefusedWhileThePanelIsDisabled) {
    INT rx, ry;
    // Called directly on the test thread: with the panel disabled the call must return at once
    // instead of waiting for a pen.
    EXPECT_FALSE(ts.ReadCalibrationPoint(&rx, &ry));
}

}  // namespace
}  // namespace tstest
