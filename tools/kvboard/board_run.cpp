#include "board_run.h"

#include <iomanip>
#include <string>
#include <vector>

#include "kv_gdi.h"
#include "kv_host.h"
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

void DisableTouchPanel(TouchHost &t) {
    if (t.disable) t.disable();
    if (t.module) FreeLibrary(t.module);
    t = TouchHost();
}
}  // namespace

// Plugs the scripted host into the device port, enumerates and runs a short loop-back.
std::string RunUsbHost(sim::UdpDevices &usb) {
    const uint8_t kAddress = 5;
    const size_t kEchoBytes = 1000;
    const unsigned kBulkIn = 1, kBulkOut = 2;
    bool loaded = false;
    for (const kv::DeviceInfo &d : kv::Devices()) {
        loaded = loaded || d.name == "UFN1:";
    }
    if (!loaded) {
        return "no UFN1:";
    }
    usb.host.Plug();
    if (!usb.host.WaitConnected() || !usb.host.Enumerate(kAddress)) {
        return "enumeration failed";
    }
    sim::UsbResult cfg = usb.host.Control(0x80, 8, 0, 0, 1);  // GET_CONFIGURATION
    std::vector<uint8_t> data(kEchoBytes);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = (uint8_t)(i * 13);
    }
    size_t echoed = 0;
    if (kv::WaitUntil([&] { return usb.host.BulkOut(kBulkOut, data).ok(); }, 2000)) {
        sim::UsbResult in = usb.host.BulkIn(kBulkIn, data.size());
        echoed = in.ok() && in.data == data ? in.data.size() : 0;
    }
    unsigned address = usb.host.Address();
    usb.host.Unplug();
    return "address " + std::to_string(address) + ", configuration " +
           std::to_string(cfg.ok() && !cfg.data.empty() ? cfg.data[0] : 0) + ", " + std::to_string(echoed) +
           " bytes echoed";
}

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
    out << "usb device: " << RunUsbHost(models.udp) << "\n";
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    return 0;
}

}  // namespace kvboard
