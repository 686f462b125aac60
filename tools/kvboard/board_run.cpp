#include "board_run.h"

#include <iomanip>

#include "ce_comm.h"
#include "kv_gdi.h"
#include "kv_host.h"
#include "sim/kv7140dk.h"
#include "sim/usart/line_peer.h"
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

// The serial ports the boot brought up ("COMn:").
std::string SerialPorts() {
    std::string list;
    for (const kv::DeviceInfo &d : kv::Devices()) {
        if (d.name.rfind("COM", 0) == 0) list += (list.empty() ? "" : ", ") + d.name;
    }
    return list.empty() ? "none" : list;
}

// An application on COM1 with a loop-back plug on the line: 115200 8N1, one line out, what came back.
std::string LoopbackCom1(sim::Board &board, sim::UsartDevices &ports) {
    sim::LoopbackPlug plug(*ports.port[0], board.pio());
    HANDLE h = CreateFileW(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "COM1: cannot be opened";
    DCB dcb = {};
    GetCommState(h, &dcb);
    dcb.BaudRate = CBR_115200;
    COMMTIMEOUTS to = {0, 0, 1000, 0, 1000};
    std::string result;
    if (!SetCommState(h, &dcb) || !SetCommTimeouts(h, &to)) {
        result = "COM1: line settings refused";
    } else {
        const std::string line = "Hello from COM1 through the loop-back plug\r\n";
        DWORD put = 0, got = 0;
        char back[128] = {};
        WriteFile(h, line.data(), DWORD(line.size()), &put, nullptr);
        ReadFile(h, back, DWORD(line.size()), &got, nullptr);
        std::string echo(back, got);
        while (!echo.empty() && (echo.back() == '\n' || echo.back() == '\r')) echo.pop_back();
        result = "sent " + std::to_string(put) + " bytes, came back " + std::to_string(got) + ": \"" + echo + "\"";
    }
    CloseHandle(h);
    return result;
}

void DisableTouchPanel(TouchHost &t) {
    if (t.disable) t.disable();
    if (t.module) FreeLibrary(t.module);
    t = TouchHost();
}
}  // namespace

int Run(const Options &opt, std::ostream &out) {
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
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    out << "display: " << displayStatus << "\n";
    out << "touch panel: " << touch.status << "\n";
    out << "serial ports: " << SerialPorts() << "\n";
    if (opt.loopbackCom1) {
        out << "COM1 loop-back: " << LoopbackCom1(board, models.usart) << "\n";
    }
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    return 0;
}

}  // namespace kvboard
