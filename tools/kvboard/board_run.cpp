#include "board_run.h"

#include <iomanip>
#include <map>
#include <string>
#include <vector>

#include "ce_process.h"
#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_input.h"
#include "sim/kv7140dk.h"
#include "touch_panel.h"

namespace kvboard {

static void PrintTable(std::ostream &out) {
    const auto boot = kv::DevMgrBootLog();
    out << "\nDevices (" << boot.size() << ")\n";
    out << std::left << std::setw(8) << "NAME" << std::setw(18) << "LIBRARY" << std::setw(36) << "KEY"
        << "STATE\n";
    for (const auto &e : boot) {
        out << std::left << std::setw(8) << (e.name.empty() ? "-" : e.name) << std::setw(18) << e.dll
            << std::setw(36) << e.deviceKey << (e.active ? "active" : "failed: " + e.why) << "\n";
    }
}

// The graphics system's use of the touch driver: it loads the library by name, enables the panel with
// its pen callback, and disables and unloads it before shutdown.
namespace {
const char16_t kTouchDriverDll[] = u"tsdriver.dll";

BOOL OnPenSample(TOUCH_PANEL_SAMPLE_FLAGS, INT, INT) { return TRUE; }

template <class T>
T TouchExport(HMODULE module, const char16_t *name) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)(void)>(GetProcAddressW(module, name)));
}

struct TouchHost {
    HMODULE module = nullptr;
    PFN_TOUCH_PANEL_DISABLE disable = nullptr;
    std::string status;
};

TouchHost EnableTouchPanel() {
    TouchHost t;
    t.module = LoadLibraryW(kTouchDriverDll);
    if (!t.module) {
        t.status = "not loaded (tsdriver.dll)";
        return t;
    }
    auto enable = TouchExport<PFN_TOUCH_PANEL_ENABLE>(t.module, u"TouchPanelEnable");
    auto disable = TouchExport<PFN_TOUCH_PANEL_DISABLE>(t.module, u"TouchPanelDisable");
    if (!enable || !disable || !enable(OnPenSample)) {
        t.status = "failed to enable (tsdriver.dll)";
        return t;
    }
    t.disable = disable;
    t.status = "enabled (tsdriver.dll)";
    return t;
}

// The graphics system's first drawing: a cleared screen, a filled band, a copied block and a framed
// rectangle. The blits and lines that the 2D engine can do run on it; the count is reported.
std::string DrawOnDisplay(kvgdi::GraphicsSystem &gdi, sim::Ge2d &engine) {
    SURFOBJ *screen = gdi.Primary();
    if (!screen) return "";
    const size_t before = engine.Executed().size();
    const LONG w = screen->sizlBitmap.cx, h = screen->sizlBitmap.cy;
    const ROP4 kBlackness = 0x0000, kPatCopy = 0xF0F0;
    const ULONG kBlue = 0x7C00, kWhite = 0x7FFF;
    gdi.Fill(screen, RECTL{0, 0, w, h}, 0, kBlackness);
    gdi.Fill(screen, RECTL{0, 0, w, h / 4}, kBlue, kPatCopy);
    gdi.Copy(screen, RECTL{w / 2, h / 2, w - 8, h - 8}, screen, POINTL{8, 8});
    kvgdi::LineRequest frame;
    frame.dst = screen;
    frame.colour = kWhite;
    frame.points = {POINTL{4, 4}, POINTL{w - 5, 4}, POINTL{w - 5, h - 5}, POINTL{4, h - 5}, POINTL{4, 4}};
    frame.clip = {RECTL{0, 0, w, h}};
    gdi.Line(frame);
    return ", drawn with " + std::to_string(engine.Executed().size() - before) + " 2D engine commands";
}

// The graphics system's use of the display driver: it enables the driver and the display's mode and
// reports the mode that was set.
std::string EnableDisplay(kvgdi::GraphicsSystem &gdi, sim::Ge2d &engine) {
    if (!gdi.Enable(u"lcdgfx.dll")) return "not enabled (lcdgfx.dll)";
    if (!gdi.SetMode(0)) return "no display mode (lcdgfx.dll)";
    const DEVINFO &info = gdi.Info();
    return "mode " + std::to_string(info.cxScreen) + " x " + std::to_string(info.cyScreen) + ", " +
           std::to_string(info.cBitsPixel) + " bpp (lcdgfx.dll)" + DrawOnDisplay(gdi, engine);
}

// The programs named by the "LaunchNN" values under HKLM "Init", in ascending NN, each waited for.
const char16_t kInitKey[] = u"Init";
const char16_t kLaunchPrefix[] = u"Launch";
const DWORD kProgramWaitMs = 10000;
const DWORD kValueNameChars = 64;
const DWORD kProgramNameChars = 260;

std::map<unsigned long, std::u16string> InitPrograms() {
    std::map<unsigned long, std::u16string> programs;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInitKey, 0, 0, &key) != ERROR_SUCCESS) return programs;
    const std::u16string prefix = kLaunchPrefix;
    for (DWORD i = 0;; ++i) {
        WCHAR name[kValueNameChars];
        WCHAR data[kProgramNameChars];
        DWORD nameChars = kValueNameChars, type = 0, size = sizeof data;
        if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type, (LPBYTE)data, &size) != ERROR_SUCCESS) break;
        std::u16string n = name;
        if (type != REG_SZ || n.size() <= prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
        std::string digits = kv::Narrow(n.c_str() + prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        data[kProgramNameChars - 1] = 0;
        programs[std::stoul(digits)] = data;
    }
    RegCloseKey(key);
    return programs;
}

// Starts each program and waits for it; returns one status line per program.
std::vector<std::string> RunInitPrograms() {
    std::vector<std::string> lines;
    for (const auto &p : InitPrograms()) {
        std::string name = kv::Narrow(p.second.c_str());
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(p.second.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) {
            lines.push_back(name + ": not started (error " + std::to_string(GetLastError()) + ")");
            continue;
        }
        DWORD code = STILL_ACTIVE;
        if (WaitForSingleObject(pi.hProcess, kProgramWaitMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        lines.push_back(name + (code == STILL_ACTIVE ? ": still running" : ": exit code " + std::to_string(code)));
    }
    return lines;
}

// Suspends the system and has the enter key pressed a moment later (the wake-up line of the keypad).
const uint32_t kWakePressAfterMs = 100;
const uint32_t kWakePressHoldMs = 80;
const DWORD kSuspendTimeoutMs = 2000;
const DWORD kKeySettleMs = 200;  // the release and two more key scans

std::string SuspendAndWake(sim::Keys &keys) {
    keys.Hold(sim::keys::PIN_KEY_ENTER, kWakePressAfterMs, kWakePressHoldMs);
    kv::WakeResult r = kv::SystemSuspend(kSuspendTimeoutMs);
    Sleep(kKeySettleMs);
    keys.CancelScripts();
    if (!r.woke) return "not woken within " + std::to_string(kSuspendTimeoutMs) + " ms";
    return "woken by system interrupt " + std::to_string(r.sysintr) + " (interrupt " + std::to_string(r.irq) + ")";
}

void DisableTouchPanel(TouchHost &t) {
    if (t.disable) t.disable();
    if (t.module) FreeLibrary(t.module);
    t = TouchHost();
}
}  // namespace

int Run(const Options &opt, std::ostream &out) {
    // The boot log and the program's own lines go to one stream, so they come out in the order they
    // happened.
    out << std::flush;
    kv::LogSetEchoStream(stdout);
    kv::LogSetEcho(opt.echoLog);
    sim::Board board;
    sim::Kv7140dk models = sim::AddBoardDevices(board);
    std::string err;
    bool loaded = opt.regFile.empty() ? kv::RegLoadText(kDefaultRegistry, &err) : kv::RegLoadFile(opt.regFile, &err);
    if (!loaded) {
        out << "kvboard: registry image " << (opt.regFile.empty() ? "(built-in)" : opt.regFile) << ": " << err
            << "\n";
        return 2;
    }
    out << "kvboard: KV7140DK, master clock 100 MHz, booting the device manager" << std::endl;
    unsigned n = kv::DevMgrBoot();
    kvgdi::GraphicsSystem display;
    std::string displayStatus = EnableDisplay(display, models.ge2d);
    TouchHost touch = EnableTouchPanel();
    const unsigned calibrationsBefore = kv::TouchCalibrateCalls();
    std::vector<std::string> programs = RunInitPrograms();
    const bool calibrated = kv::TouchCalibrateCalls() != calibrationsBefore;
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    out << "display: " << displayStatus << "\n";
    out << "touch panel: " << touch.status << "\n";
    for (const std::string &line : programs) out << "program " << line << "\n";
    if (!programs.empty()) out << (calibrated ? "calibration: started by calstart\n" : "calibration: data present\n");
    if (opt.suspend) {
        out << std::flush;
        std::string woken = SuspendAndWake(models.keys);
        out << "suspend: " << woken << std::endl;
    }
    out << "\nkvboard: shutting down" << std::endl;
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    return 0;
}

}  // namespace kvboard
