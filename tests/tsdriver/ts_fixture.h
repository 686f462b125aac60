// Shared set-up of the touch driver's tests: the board (for the pen line), the registry, tsdriver.dll
// loaded as the graphics system loads it, and a recorder for the samples its callback receives.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "kv_host.h"
#include "kv_rig.h"
#include "sim/board.h"
#include "fakespi.h"
#include "touch_panel.h"

namespace tstest {

const unsigned kPenPin = 15;
const uint32_t kPenDriver = 0x7E57;  // external driver id of the test's "finger" on the pen line
const double kFastClock = 10.0;      // simulated ms per real ms: the 6 ms settle and 3 ms waits get cheap

struct Sample {
    DWORD flags;
    INT x, y;
    int priority;  // of the thread that delivered it
    bool operator==(const Sample &o) const { return flags == o.flags && x == o.x && y == o.y; }
};
inline void PrintTo(const Sample &s, std::ostream *os) {
    *os << "{0x" << std::hex << s.flags << std::dec << ", " << s.x << ", " << s.y << "}";
}

// Collects what the touch library delivers to the registered callback.
class Recorder {
public:
    static Recorder &Get() {
        static Recorder r;
        return r;
    }
    static BOOL Callback(TOUCH_PANEL_SAMPLE_FLAGS flags, INT x, INT y) {
        Recorder &r = Get();
        Sample s = {flags, x, y, CeGetThreadPriority(GetCurrentThread())};
        std::lock_guard<std::mutex> lk(r.mu_);
        if (r.onSample_) r.onSample_(s);
        r.samples_.push_back(s);
        r.cv_.notify_all();
        return TRUE;
    }
    std::vector<Sample> Samples() {
        std::lock_guard<std::mutex> lk(mu_);
        return samples_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lk(mu_);
        samples_.clear();
    }
    // Runs on the delivering thread before the sample is recorded.
    void OnSample(std::function<void(const Sample &)> fn) {
        std::lock_guard<std::mutex> lk(mu_);
        onSample_ = std::move(fn);
    }
    // Waits (real time) until pred holds for the samples so far.
    bool WaitFor(const std::function<bool(const std::vector<Sample> &)> &pred, unsigned timeoutMs = 3000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return pred(samples_); });
    }
    bool WaitCount(size_t n, unsigned timeoutMs = 3000) {
        return WaitFor([n](const std::vector<Sample> &s) { return s.size() >= n; }, timeoutMs);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Sample> samples_;
    std::function<void(const Sample &)> onSample_;
};

inline bool HasPenUp(const std::vector<Sample> &samples) {
    for (const Sample &s : samples)
        if (!(s.flags & TouchSampleDownFlag)) return true;
    return false;
}

template <class T>
T Proc(HMODULE module, const char16_t *name) {
    FARPROC p = GetProcAddressW(module, name);
    EXPECT_NE(p, nullptr) << kv::Narrow(name);
    return reinterpret_cast<T>(reinterpret_cast<void (*)(void)>(p));  // any function type, by name
}

// The exports of tsdriver.dll that the graphics system and its calibration screen use.
struct TouchDriver {
    HMODULE module = nullptr;
    PFN_TOUCH_PANEL_ENABLE Enable = nullptr;
    PFN_TOUCH_PANEL_DISABLE Disable = nullptr;
    PFN_TOUCH_PANEL_GET_DEVICE_CAPS GetDeviceCaps = nullptr;
    PFN_TOUCH_PANEL_SET_MODE SetMode = nullptr;
    PFN_TOUCH_PANEL_POWER_HANDLER PowerHandler = nullptr;
    PFN_TOUCH_PANEL_CALIBRATE_A_POINT CalibrateAPoint = nullptr;
    PFN_TOUCH_PANEL_READ_CALIBRATION_POINT ReadCalibrationPoint = nullptr;
    PFN_TOUCH_PANEL_READ_CALIBRATION_ABORT ReadCalibrationAbort = nullptr;
    PFN_TOUCH_PANEL_SET_CALIBRATION SetCalibration = nullptr;

    bool Load() {
        module = LoadLibraryW(u"tsdriver.dll");
        if (!module) return false;
        Enable = Proc<PFN_TOUCH_PANEL_ENABLE>(module, u"TouchPanelEnable");
        Disable = Proc<PFN_TOUCH_PANEL_DISABLE>(module, u"TouchPanelDisable");
        GetDeviceCaps = Proc<PFN_TOUCH_PANEL_GET_DEVICE_CAPS>(module, u"TouchPanelGetDeviceCaps");
        SetMode = Proc<PFN_TOUCH_PANEL_SET_MODE>(module, u"TouchPanelSetMode");
        PowerHandler = Proc<PFN_TOUCH_PANEL_POWER_HANDLER>(module, u"TouchPanelPowerHandler");
        CalibrateAPoint = Proc<PFN_TOUCH_PANEL_CALIBRATE_A_POINT>(module, u"TouchPanelCalibrateAPoint");
        ReadCalibrationPoint =
            Proc<PFN_TOUCH_PANEL_READ_CALIBRATION_POINT>(module, u"TouchPanelReadCalibrationPoint");
        ReadCalibrationAbort =
            Proc<PFN_TOUCH_PANEL_READ_CALIBRATION_ABORT>(module, u"TouchPanelReadCalibrationAbort");
        SetCalibration = Proc<PFN_TOUCH_PANEL_SET_CALIBRATION>(module, u"TouchPanelSetCalibration");
        return true;
    }
    void Unload() {
        if (module) FreeLibrary(module);
        module = nullptr;
    }
    // A global of the touch panel layer, for the tests that look at its state.
    template <class T>
    T &Global(const char16_t *name) {
        return *Proc<T *>(module, name);
    }
};

// A display and a raw-to-display mapping to calibrate with: raw = origin + display * scale (per axis,
// optionally with the axes swapped as on a panel mounted a quarter turn off).
struct Mapping {
    INT width, height;
    INT rawOriginX, rawOriginY;
    INT rawPerPixelX, rawPerPixelY;  // raw counts per display pixel (negative: axis reversed)
    bool swapped;                    // raw X follows display Y
    void Raw(INT x, INT y, INT *rx, INT *ry) const {
        INT u = swapped ? y : x, v = swapped ? x : y;
        *rx = rawOriginX + u * rawPerPixelX;
        *ry = rawOriginY + v * rawPerPixelY;
    }
};

// The stand-in "SPI2:" and the touch key (no "Priority256": the library's default applies).
const char *const kFakeSpiImage = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\FakeSpi2]
"Dll"="tsfakespi.dll"
"Prefix"="SPI"
"Index"=dword:2

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Touch]
)";

// The fixture: a board for the pen line, the registry image, tsdriver.dll loaded.
class TouchTest : public kvtest::RigTest {
protected:
    TouchTest() : kvtest::RigTest(kFastClock) {}
    void SetUp() override {
        ASSERT_TRUE(rig.LoadImage(kFakeSpiImage)) << rig.Error();
        Recorder::Get().Clear();
        Recorder::Get().OnSample(nullptr);
        ASSERT_TRUE(ts.Load()) << "tsdriver.dll";
    }
    void TearDown() override {
        ts.Unload();
        Recorder::Get().OnSample(nullptr);
        kvtest::RigTest::TearDown();
    }

    // The finger on the pen line (low = pen down).
    virtual void PenDown() { board.pio().DriveLine(kPenPin, kPenDriver, false); }
    virtual void PenUp() { board.pio().ReleaseLine(kPenPin, kPenDriver); }

    // One touch with the panel enabled: the pen stays down until downSamples samples arrived, then
    // lifts until the pen-up arrived. Returns all the callback received.
    std::vector<Sample> Touch(size_t downSamples) {
        PenDown();
        EXPECT_TRUE(Recorder::Get().WaitCount(downSamples)) << "pen-down samples";
        PenUp();
        EXPECT_TRUE(Recorder::Get().WaitFor(HasPenUp)) << "pen-up sample";
        return Recorder::Get().Samples();
    }

    // Asks the driver for the five targets of a display and calibrates with the raw points the mapping
    // gives for them.
    void Calibrate(const Mapping &m) {
        INT sx[5], sy[5], rx[5], ry[5];
        for (INT i = 0; i < 5; ++i) {
            TPDC_CALIBRATION_POINT p = {i, m.width, m.height, 0, 0};
            ASSERT_TRUE(ts.GetDeviceCaps(TPDC_CALIBRATION_POINT_ID, &p));
            sx[i] = p.CalibrationX;
            sy[i] = p.CalibrationY;
            m.Raw(sx[i], sy[i], &rx[i], &ry[i]);
        }
        ASSERT_TRUE(ts.SetCalibration(5, sx, sy, rx, ry));
    }

    sim::Board &board = rig.board();
    TouchDriver ts;
};

// The touch driver with the stand-in "SPI2:" active.
class FakeSpiTest : public TouchTest {
protected:
    void SetUp() override {
        TouchTest::SetUp();
        device = rig.ActivateBuiltIn("FakeSpi2");
        ASSERT_NE(device, nullptr);
        fake = LoadLibraryW(u"tsfakespi.dll");
        ASSERT_NE(fake, nullptr);
        SetPosition = Proc<PFN_FAKESPI_SET_POSITION>(fake, u"FakeSpiSetPosition");
        Queue = Proc<PFN_FAKESPI_QUEUE>(fake, u"FakeSpiQueue");
        Commands = Proc<PFN_FAKESPI_COMMANDS>(fake, u"FakeSpiCommands");
        OpenCount = Proc<PFN_FAKESPI_OPEN_COUNT>(fake, u"FakeSpiOpenCount");
        LastOpen = Proc<PFN_FAKESPI_LAST_OPEN>(fake, u"FakeSpiLastOpen");
        base = kv::Snapshot();
    }
    void TearDown() override {
        ts.Unload();
        if (fake) FreeLibrary(fake);
        fake = nullptr;
        TouchTest::TearDown();  // the rig deactivates the stand-in
    }
    DWORD CommandCount() { return Commands(nullptr, 0); }
    std::vector<BYTE> CommandLog() {
        std::vector<BYTE> log(CommandCount());
        Commands(log.data(), (DWORD)log.size());
        return log;
    }

    HANDLE device = nullptr;
    HMODULE fake = nullptr;
    PFN_FAKESPI_SET_POSITION SetPosition = nullptr;
    PFN_FAKESPI_QUEUE Queue = nullptr;
    PFN_FAKESPI_COMMANDS Commands = nullptr;
    PFN_FAKESPI_OPEN_COUNT OpenCount = nullptr;
    PFN_FAKESPI_LAST_OPEN LastOpen = nullptr;
    kv::Resources base;  // with the driver loaded, the stand-in active, the panel not enabled
};

}  // namespace tstest
