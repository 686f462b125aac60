#include "board_run.h"

#include <iomanip>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cstring>
#include <sstream>

#include "ce_comm.h"
#include "ce_input.h"
#include "ce_process.h"
#include "kv_audio.h"
#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_input.h"
#include "kv_ndis.h"
#include "kv_sdbus.h"
#include "kv_storage.h"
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
            << std::setw(36) << e.deviceKey
            << (e.active ? "active" : e.notLoaded ? "not loaded (Flags)" : "failed: " + e.why) << "\n";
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

// The storage client's view of each active disk: its name and size.
void PrintDisks(std::ostream &out) {
    for (const std::string &name : kvos::ActiveDisks()) {
        kvos::DiskClient disk;
        DISK_INFO info = {};
        if (!disk.Open(kv::Widen(name.c_str()).c_str()) || !disk.GetInfo(&info)) {
            out << "disk " << name << " no information\n";
            continue;
        }
        const uint64_t bytes = uint64_t(info.di_total_sectors) * info.di_bytes_per_sect;
        out << "disk " << name << " " << info.di_total_sectors << " sectors of " << info.di_bytes_per_sect
            << " bytes (" << (bytes >> 20) << " MiB)\n";
    }
}

// Pin 21 is port B's enable of the USB host port and the card detect of both SD slots: whichever
// driver sets it up last owns it, so the image loads only one side. --usb-host clears "Flags" on the
// host port's key and sets DEVFLAGS_NOLOAD on the SD drivers' keys.
const char16_t kBuiltIn[] = u"Drivers\\BuiltIn";

bool DllIs(HKEY key, const char *const *names) {
    WCHAR dll[MAX_PATH] = {};
    DWORD type = 0, size = sizeof dll - sizeof(WCHAR);  // the last character stays the terminator
    if (RegQueryValueExW(key, u"Dll", nullptr, &type, (LPBYTE)dll, &size) != ERROR_SUCCESS || type != REG_SZ) {
        return false;
    }
    const std::string narrow = kv::Narrow(dll);
    for (const char *const *n = names; *n; ++n) {
        if (narrow == *n) return true;
    }
    return false;
}

void GiveLine21ToUsbHost() {
    static const char *const kHost[] = {"ohcihost.dll", nullptr};
    static const char *const kSd[] = {"mcihost.dll", "slotwatch.dll", nullptr};
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBuiltIn, 0, 0, &root) != ERROR_SUCCESS) return;
    WCHAR name[MAX_PATH];
    for (DWORD i = 0;; ++i) {
        DWORD cch = MAX_PATH;
        if (RegEnumKeyExW(root, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, name, 0, 0, &k) != ERROR_SUCCESS) continue;
        DWORD flags = 0, type = 0, size = sizeof flags;
        if (RegQueryValueExW(k, u"Flags", nullptr, &type, (LPBYTE)&flags, &size) != ERROR_SUCCESS) flags = 0;
        if (DllIs(k, kHost)) {
            flags &= ~DEVFLAGS_NOLOAD;
            RegSetValueExW(k, u"Flags", 0, REG_DWORD, (const BYTE *)&flags, sizeof flags);
        } else if (DllIs(k, kSd)) {
            flags |= DEVFLAGS_NOLOAD;
            RegSetValueExW(k, u"Flags", 0, REG_DWORD, (const BYTE *)&flags, sizeof flags);
        }
        RegCloseKey(k);
    }
    RegCloseKey(root);
}

std::string Line21Owner() {
    std::string owner;
    for (const auto &e : kv::DevMgrBootLog()) {
        if (!e.active) continue;
        if (e.dll == "ohcihost.dll") owner += (owner.empty() ? "" : ", ") + std::string("USB host port B enable (ohcihost)");
        if (e.dll == "mcihost.dll" || e.dll == "slotwatch.dll") {
            owner += (owner.empty() ? "" : ", ") + std::string("SD card detect (") + e.dll.substr(0, e.dll.size() - 4) + ")";
        }
    }
    return owner.empty() ? "unused" : owner;
}

// The USB host port's first device: one on port 2 asking 100 mA.
std::string AttachUsbDevice(sim::Ohci &ohci) {
    const unsigned kPort2 = 1;
    const char kAccepted[] = "device on port 2 accepted, 100 mA";
    ohci.AttachDevice(kPort2, 100);
    return kv::WaitUntil([&] { return kv::LogContains(kAccepted); }) ? kAccepted : "no device accepted on port 2";
}

// The audio client's start tone on "WAV1:": a short 1 kHz tone, 16-bit stereo at 48 kHz; reports the
// frames the codec's DAC received and whether they match the tone.
std::string PlayStartTone(sim::Codec &codec) {
    const DWORD kRate = 48000, kFrames = 4800, kPeriod = 48, kTimeoutMs = 3000;
    const int16_t kAmplitude = 8000;
    kvos::WaveClient client;
    if (!client.Open(u"WAV1:")) return "no WAV1:";
    if (client.OpenStream(true, kvos::PcmFormat(kRate, 16, 2)) != MMSYSERR_NOERROR) return "WAV1: refused the tone";
    std::vector<int16_t> tone(2 * kFrames);
    for (DWORD i = 0; i < kFrames; ++i) {
        int16_t s = (i % kPeriod) < kPeriod / 2 ? kAmplitude : (int16_t)-kAmplitude;
        tone[2 * i] = tone[2 * i + 1] = s;
    }
    WAVEHDR h = {};
    h.lpData = (LPSTR)tone.data();
    h.dwBufferLength = (DWORD)(tone.size() * sizeof(int16_t));
    WAVEHDR *headers[] = {&h};
    const size_t before = codec.Received().size();
    bool done = client.Play(headers, 1) == MMSYSERR_NOERROR && client.WaitDone(&h, kTimeoutMs);
    client.Message(WODM_CLOSE);
    client.Close();
    const auto &got = codec.Received();
    size_t frames = got.size() - before;
    bool intact = frames == kFrames;
    for (size_t i = 0; intact && i < frames; ++i)
        intact = got[before + i].left == tone[2 * i] && got[before + i].right == tone[2 * i + 1];
    return std::string(done ? "start tone played, " : "start tone not completed, ") + std::to_string(frames) +
           " frames received by the DAC" + (intact ? " (intact)" : " (differs from the tone)");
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

// Suspends the system and has the enter key pressed a moment later (the wake-up line of the keypad). The
// key stays down until the keypad, powered on again, has reported it and is released then, so the press
// is seen however long the resume takes on a loaded host.
const uint32_t kWakePressAfterMs = 100;
const DWORD kSuspendTimeoutMs = 2000;
const unsigned kKeyReportRealMs = 5000;

// Waits until the input system has received a key-down (or key-up) of the enter key after 'from' events.
bool EnterKeyReported(size_t from, bool up) {
    return kv::WaitUntil(
        [from, up] {
            std::vector<kv::KeyEvent> ev = kv::KeyEvents();
            for (size_t i = from; i < ev.size(); ++i)
                if (ev[i].vk == VK_RETURN && ((ev[i].flags & KEYEVENTF_KEYUP) != 0) == up) return true;
            return false;
        },
        kKeyReportRealMs);
}

std::string SuspendAndWake(sim::Keys &keys) {
    const size_t before = kv::KeyEvents().size();
    keys.PressAfter(sim::keys::PIN_KEY_ENTER, kWakePressAfterMs);
    kv::WakeResult r = kv::SystemSuspend(kSuspendTimeoutMs);
    const bool pressed = r.woke && EnterKeyReported(before, false);
    keys.CancelScripts();
    keys.Release(sim::keys::PIN_KEY_ENTER);
    const bool released = pressed && EnterKeyReported(before, true);
    if (!r.woke) return "not woken within " + std::to_string(kSuspendTimeoutMs) + " ms";
    std::string woken = "woken by system interrupt " + std::to_string(r.sysintr) + " (interrupt " + std::to_string(r.irq) + ")";
    if (!released) woken += ", but the enter key was not reported";
    return woken;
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
    // The boot log and the program's own lines go to one stream, so they come out in the order they
    // happened.
    out << std::flush;
    kv::LogSetEchoStream(stdout);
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
    if (opt.usbHost) GiveLine21ToUsbHost();
    if (opt.standalone && !UseSlotWatch()) {
        out << "kvboard: cannot add the slot loader's key\n";
        return 2;
    }
    out << "kvboard: KV7140DK, master clock 100 MHz, booting the device manager" << std::endl;
    models.ethernet.wire.Plug(true);  // the cable to a peer that echoes every frame
    models.ethernet.wire.SetEcho(true);
    SetBootNetworkConfig();
    unsigned n = kv::DevMgrBoot();
    kv::LogAppend("kvboard: pin 21 owned by " + Line21Owner() + "\r\n");
    std::string usb = opt.usbHost ? AttachUsbDevice(models.ohci) : "";
    kvgdi::GraphicsSystem display;
    std::string displayStatus = EnableDisplay(display, models.ge2d);
    TouchHost touch = EnableTouchPanel();
    std::string audioStatus = PlayStartTone(models.audio.codec);
    const unsigned calibrationsBefore = kv::TouchCalibrateCalls();
    std::vector<std::string> programs = RunInitPrograms();
    const bool calibrated = kv::TouchCalibrateCalls() != calibrationsBefore;
    if (opt.standalone) {
        PrintStandaloneCards(out);
    } else {
        PrintCards(out, cards[0] || cards[1]);
    }
    std::string ethernet = ShowEthernet(models.ethernet.wire);
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    out << "display: " << displayStatus << "\n";
    out << "touch panel: " << touch.status << "\n";
    out << "audio: " << audioStatus << "\n";
    PrintDisks(out);
    out << "pin 21: " << Line21Owner() << "\n";
    if (opt.usbHost) out << "usb host: " << usb << "\n";
    for (const std::string &line : programs) out << "program " << line << "\n";
    if (!programs.empty()) out << (calibrated ? "calibration: started by calstart\n" : "calibration: data present\n");
    if (opt.suspend) {
        out << std::flush;
        std::string woken = SuspendAndWake(models.keys);
        out << "suspend: " << woken << std::endl;
    }
    out << "ethernet: " << ethernet << "\n";
    out << "usb device: " << RunUsbHost(models.udp) << "\n";
    out << "serial ports: " << SerialPorts() << "\n";
    if (opt.loopbackCom1) {
        out << "COM1 loop-back: " << LoopbackCom1(board, models.usart) << "\n";
    }
    out << "\nkvboard: shutting down" << std::endl;
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    for (unsigned i = 0; i < 2; ++i) models.mci.sockets.Remove(i);
    return 0;
}

}  // namespace kvboard
