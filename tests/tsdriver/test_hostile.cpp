// Hostile input against the touch driver: calibration sets of nonsense (every point alike, one line,
// values at the ends of the integer range, counts that are no count), target requests for displays
// and point numbers that do not exist, raw points anywhere, and a long pen-down of converter readings
// at the edges and beyond, failed and short among them. No call may trip the sanitizers or report
// success on nonsense, a refused calibration keeps the one before, every calibrated point lies on the
// display, and afterwards a touch arrives where it was made.
//
// KV_SEED replays one seed; KV_HOSTILE_STEPS raises the number of random calls.
#include <limits.h>

#include <random>

#include "kv_hostile.h"
#include "ts_fixture.h"

namespace tstest {
namespace {

constexpr unsigned kDefaultSteps = 300;
constexpr INT kPoints = 5;
const Mapping kPanel = {320, 240, 300, 3800, 11, -14, false};
const DWORD kDownCalibrated = TouchSampleValidFlag | TouchSampleDownFlag | TouchSampleIsCalibratedFlag;

INT Extreme(std::mt19937 &rng) {
    static const INT kEdges[] = {0, 1, -1, 4095, 4096, 0xFFFF, INT_MAX, INT_MIN, INT_MAX - 1, INT_MIN + 1};
    return rng() % 2 ? kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])] : INT(rng() % 8192) - 2048;
}

class HostileTouch : public FakeSpiTest {
protected:
    // Where the panel's calibration puts a reference raw point.
    std::pair<INT, INT> Reference() {
        INT rx, ry, x = -1, y = -1;
        kPanel.Raw(100, 60, &rx, &ry);
        ts.CalibrateAPoint(rx, ry, &x, &y);
        return {x, y};
    }

    kvtest::HostileRun run_{"tsdriver hostile"};
};

TEST_F(HostileTouch, NonsenseCalibrationsAreRefusedAndKeepTheOneBefore) {
    Calibrate(kPanel);
    const auto reference = Reference();
    ASSERT_EQ(reference, (std::pair<INT, INT>{100, 60}));
    struct Row {
        const char *name;
        INT count;
        INT sx[kPoints], sy[kPoints], rx[kPoints], ry[kPoints];
    };
    const Row rows[] = {
        {"every raw point alike", 5, {160, 64, 64, 256, 256}, {120, 48, 192, 192, 48}, {7, 7, 7, 7, 7}, {9, 9, 9, 9, 9}},
        {"raw X all alike", 5, {160, 64, 64, 256, 256}, {120, 48, 192, 192, 48}, {7, 7, 7, 7, 7}, {1, 2, 3, 4, 5}},
        {"all zero", 5, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}},
        {"no points", 0, {}, {}, {}, {}},
        {"a negative count", -5, {160, 64, 64, 256, 256}, {120, 48, 192, 192, 48}, {1, 500, 9, 800, 3}, {4, 7, 900, 2, 600}},
        {"a scale beyond any panel", 5, {INT_MAX, INT_MIN, 0, INT_MAX, INT_MIN}, {0, 0, 0, 1, 1},
         {0, 1, 2, 0, 1}, {0, 0, 1, 1, 2}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        INT sx[kPoints], sy[kPoints], rx[kPoints], ry[kPoints];
        memcpy(sx, row.sx, sizeof sx);
        memcpy(sy, row.sy, sizeof sy);
        memcpy(rx, row.rx, sizeof rx);
        memcpy(ry, row.ry, sizeof ry);
        EXPECT_FALSE(ts.SetCalibration(row.count, sx, sy, rx, ry));
        EXPECT_EQ(Reference(), reference);
    }
}

TEST_F(HostileTouch, RandomCalibrationsTargetsAndPoints) {
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps);
    INT width = 0, height = 0;  // the display is known from the first target answer on
    bool calibrated = false;  // uncalibrated points pass through raw
    for (unsigned i = 0; i < steps && !HasFailure(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i) + ", seed " + std::to_string(run_.seed));
        switch (run_.rng() % 3) {
        case 0: {
            INT sx[kPoints], sy[kPoints], rx[kPoints], ry[kPoints];
            for (INT k = 0; k < kPoints; ++k) {
                sx[k] = Extreme(run_.rng);
                sy[k] = Extreme(run_.rng);
                rx[k] = Extreme(run_.rng);
                ry[k] = Extreme(run_.rng);
            }
            kvtest::CallWatchdog::Guard g(run_.watchdog, "TouchPanelSetCalibration");
            if (ts.SetCalibration(INT(run_.rng() % 7) - 1, sx, sy, rx, ry)) calibrated = true;
            break;
        }
        case 1: {
            TPDC_CALIBRATION_POINT p = {INT(run_.rng() % 8) - 1, Extreme(run_.rng), Extreme(run_.rng), -7, -7};
            kvtest::CallWatchdog::Guard g(run_.watchdog, "TouchPanelGetDeviceCaps");
            const BOOL ok = ts.GetDeviceCaps(TPDC_CALIBRATION_POINT_ID, &p);
            EXPECT_EQ(ok, p.PointNumber >= 0 && p.PointNumber < kPoints) << p.PointNumber;
            if (ok) {
                width = p.cDisplayWidth;
                height = p.cDisplayHeight;
            }
            break;
        }
        default: {
            INT x = -7, y = -7;
            kvtest::CallWatchdog::Guard g(run_.watchdog, "TouchPanelCalibrateAPoint");
            ts.CalibrateAPoint(Extreme(run_.rng), Extreme(run_.rng), &x, &y);
            if (calibrated && width > 0) {
                EXPECT_TRUE(x >= 0 && x < width) << x << " on a display " << width << " wide";
            }
            if (calibrated && height > 0) {
                EXPECT_TRUE(y >= 0 && y < height) << y << " on a display " << height << " high";
            }
        }
        }
    }
}

TEST_F(HostileTouch, ConverterReadingsAtTheEdgesAndAFlood) {
    Calibrate(kPanel);
    ASSERT_TRUE(ts.Enable(Recorder::Callback));
    const unsigned readings = kvtest::HostileSteps(kDefaultSteps);
    for (unsigned i = 0; i < readings; ++i) {
        const DWORD mode = run_.rng() % 8 == 0 ? (run_.rng() % 2 ? FAKESPI_FAIL : FAKESPI_SHORT) : FAKESPI_OK;
        static const DWORD kValues[] = {0, 1, 0x0FFF, 0x1000, 0x7FFF, 0xFFFF, 0xFFFFFFFFu};
        Queue(mode, run_.rng() % 2 ? kValues[run_.rng() % (sizeof kValues / sizeof kValues[0])] : run_.rng() % 4096);
    }
    PenDown();
    // Two reads a sample: the queue runs out after readings / 2 samples at most.
    const bool drained = kv::WaitUntil([&] { return CommandCount() >= readings; }, 20000);
    PenUp();
    ASSERT_TRUE(drained) << CommandCount() << " of " << readings << " readings taken";
    ASSERT_TRUE(Recorder::Get().WaitFor(HasPenUp));
    for (const Sample &s : Recorder::Get().Samples()) {
        EXPECT_TRUE(s.x >= 0 && s.x < kPanel.width && s.y >= 0 && s.y < kPanel.height) << s.x << "," << s.y;
        EXPECT_TRUE(s.flags & TouchSampleIsCalibratedFlag);
    }
    // The next touch arrives where it is made.
    Recorder::Get().Clear();
    INT rx, ry;
    kPanel.Raw(100, 60, &rx, &ry);
    SetPosition(DWORD(rx), DWORD(ry));
    auto s = Touch(3);
    ts.Disable();
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], (Sample{kDownCalibrated, 100, 60}));
}

}  // namespace
}  // namespace tstest
