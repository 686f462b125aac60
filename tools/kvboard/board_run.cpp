#include "board_run.h"

#include <iomanip>
#include <memory>
#include <vector>

#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_sdbus.h"
#include "kv_storage.h"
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

// The card in a socket as the options ask; null for an empty socket.
std::unique_ptr<sim::SdCard> MakeCard(const std::string &kind) {
    if (kind == "empty") return nullptr;
    if (kind == "mmc") return std::make_unique<sim::SdCard>(sim::SdCard::Kind::Mmc, sim::mciboard::CARD_CAPACITY);
    if (kind == "sd") return std::make_unique<sim::SdCard>(sim::SdCard::Kind::Sd, sim::mciboard::CARD_CAPACITY);
    return std::make_unique<sim::SdCard>(sim::SdCard::Kind::Sd, sim::mciboard::CARD_CAPACITY, kind);
}

const char *CardName(kvos::sdbus::CardType t) {
    switch (t) {
    case kvos::sdbus::CardType::Sd: return "SD";
    case kvos::sdbus::CardType::SdHighCapacity: return "SDHC";
    case kvos::sdbus::CardType::Mmc: return "MMC";
    case kvos::sdbus::CardType::Sdio: return "SDIO";
    default: return "none";
    }
}

// Waits for each registered host's enumeration and lists its card.
void PrintCards(std::ostream &out, bool anyCard) {
    namespace bus = kvos::sdbus;
    for (unsigned h = 0; h < bus::HostCount(); ++h) {
        if (anyCard) bus::WaitEnumerations(h, 0, 1);
        bus::SlotInfo s = bus::Slot(h, 0);
        out << "card interface " << h << ": ";
        if (s.state == bus::SlotState::Ready) {
            out << CardName(s.type) << ", " << s.sectors << " sectors, " << s.clock << " Hz, " << s.width << "-bit";
            if (!s.disk.empty()) {
                // The disk as a file system sees it: its information and its first sectors.
                kvos::DiskClient disk;
                DISK_INFO info = {};
                std::vector<uint8_t> first(8 * 512);
                bool served = disk.Open(kv::Widen(s.disk.c_str()).c_str()) && disk.GetInfo(&info) &&
                              disk.Read(0, 8, first.data()) == 0;
                out << ", disk " << s.disk << (served ? " (serves reads)" : " (does not answer)");
            }
            out << "\n";
        } else {
            out << (s.state == bus::SlotState::Failed ? "no card answers" : "no card") << "\n";
        }
    }
}

// The stand-alone card driver: the slot loader's key replaces the SD host keys.
const char kSlotWatchKey[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SlotWatch]\n\"Dll\"=\"slotwatch.dll\"\n\"Prefix\"=\"SML\"\n"
    "\"Order\"=dword:12\n";
const DWORD kSlotWatchSettleMs = 1500;  // the loader's first sample comes a second after it starts

bool UseSlotWatch() {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SDHC0");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\SDHC1");
    return kv::RegLoadText(kSlotWatchKey);
}

// Lists the card-driver instances the slot loader activated and reads each one's disk.
void PrintStandaloneCards(std::ostream &out) {
    Sleep(kSlotWatchSettleMs);
    for (const kv::DeviceInfo &d : kv::Devices()) {
        if (d.dll != "mcicard.dll") continue;
        kvos::DiskClient disk;
        DISK_INFO info = {};
        std::vector<uint8_t> first(8 * 512);
        bool served = disk.Open(kv::Widen(d.name.c_str()).c_str()) && disk.GetInfo(&info) &&
                      disk.Read(0, 8, first.data()) == 0;
        out << d.deviceKey << ": disk " << d.name << ", " << info.di_total_sectors << " sectors"
            << (served ? " (serves reads)" : " (does not answer)") << "\n";
    }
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
    std::unique_ptr<sim::SdCard> cards[2] = {MakeCard(opt.cards[0]), MakeCard(opt.cards[1])};
    for (unsigned i = 0; i < 2; ++i) {
        if (cards[i]) models.mci.sockets.Insert(i, cards[i].get());
    }
    std::string err;
    bool loaded = opt.regFile.empty() ? kv::RegLoadText(kDefaultRegistry, &err) : kv::RegLoadFile(opt.regFile, &err);
    if (!loaded) {
        out << "kvboard: registry image " << (opt.regFile.empty() ? "(built-in)" : opt.regFile) << ": " << err
            << "\n";
        return 2;
    }
    if (opt.standalone && !UseSlotWatch()) {
        out << "kvboard: cannot add the slot loader's key\n";
        return 2;
    }
    out << "kvboard: KV7140DK, master clock 100 MHz, booting the device manager" << std::endl;
    unsigned n = kv::DevMgrBoot();
    kvgdi::GraphicsSystem display;
    std::string displayStatus = EnableDisplay(display, models.ge2d);
    TouchHost touch = EnableTouchPanel();
    if (opt.standalone) {
        PrintStandaloneCards(out);
    } else {
        PrintCards(out, cards[0] || cards[1]);
    }
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    out << "display: " << displayStatus << "\n";
    out << "touch panel: " << touch.status << "\n";
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    for (unsigned i = 0; i < 2; ++i) models.mci.sockets.Remove(i);
    return 0;
}

}  // namespace kvboard
