#include "board_run.h"

#include <iomanip>

#include <cstring>
#include <sstream>

#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_ndis.h"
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

// The boot loader's network settings: the board's address, 192.168.1.20/24, no DHCP.
void SetBootNetworkConfig() {
    unsigned char boot[44] = {};
    const uint16_t mac[3] = {0x1200, 0x5634, 0x9A78};  // 00-12-34-56-78-9a
    const uint32_t ip = 192u | 168u << 8 | 1u << 16 | 20u << 24, mask = 0x00FFFFFFu;
    memcpy(boot + 24, mac, sizeof mac);
    memcpy(boot + 32, &ip, sizeof ip);
    memcpy(boot + 36, &mask, sizeof mask);
    kv::BoardSetBootNetworkConfig(boot, sizeof boot);
}

// What the network stack sees of the adapter: its address and link after the first check, and one
// frame sent through the protocol-side client to the peer, which echoes it.
std::string ShowEthernet(sim::Wire &wire) {
    NDIS_HANDLE adapter = kvndis::FindAdapter("EMACB1");
    if (!adapter) return "no adapter (ethmac.dll)";
    kvndis::CheckForHang(adapter);  // NDIS's first check: the link is reported
    unsigned char mac[6] = {};
    ULONG written = 0, needed = 0, media = 1;
    kvndis::Query(adapter, 0x01010102, mac, sizeof mac, &written, &needed);  // current address
    kvndis::Query(adapter, 0x00010114, &media, sizeof media, &written, &needed);  // media connect status
    std::ostringstream o;
    o << "EMACB1 ";
    for (int i = 0; i < 6; i++) o << (i ? "-" : "") << std::hex << std::setw(2) << std::setfill('0') << int(mac[i]);
    o << std::dec << ", link " << (media == 0 ? "up" : "down");
    if (media != 0) return o.str() + " (ethmac.dll)";
    std::vector<unsigned char> frame(60, 0x5A);
    const unsigned char peer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    memcpy(frame.data(), peer, 6);
    memcpy(frame.data() + 6, mac, 6);
    PNDIS_PACKET packet = kvndis::MakePacket({frame});
    size_t before = kvndis::Receives(adapter).size();
    NDIS_STATUS st = kvndis::Send(adapter, packet);
    bool echoed = kv::WaitUntil([&] { return kvndis::Receives(adapter).size() > before; }, 2000);
    o << ", sent " << frame.size() << " bytes (" << (st == NDIS_STATUS_PENDING ? "pending" : "failed") << "), "
      << (echoed ? "echo received: " + std::to_string(kvndis::Receives(adapter).back().Frame().size()) + " bytes"
                 : "no echo")
      << ", peer saw " << wire.SentCount() << " frame(s) (ethmac.dll)";
    kv::WaitUntil([&] { return !kvndis::SendCompletions(adapter).empty(); }, 2000);
    kvndis::UnbindAdapter(adapter);  // before the packet goes
    kvndis::FreePacket(packet);
    return o.str();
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
    models.ethernet.wire.Plug(true);  // the cable to a peer that echoes every frame
    models.ethernet.wire.SetEcho(true);
    SetBootNetworkConfig();
    unsigned n = kv::DevMgrBoot();
    kvgdi::GraphicsSystem display;
    std::string displayStatus = EnableDisplay(display, models.ge2d);
    TouchHost touch = EnableTouchPanel();
    std::string ethernet = ShowEthernet(models.ethernet.wire);
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    out << "display: " << displayStatus << "\n";
    out << "touch panel: " << touch.status << "\n";
    out << "ethernet: " << ethernet << "\n";
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    return 0;
}

}  // namespace kvboard
