#include "board_run.h"

#include <iomanip>

#include <vector>

#include "kv_audio.h"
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
    std::string audioStatus = PlayStartTone(models.audio.codec);
    PrintTable(out);
    out << "\n" << n << " device(s) active\n";
    out << "display: " << displayStatus << "\n";
    out << "touch panel: " << touch.status << "\n";
    out << "audio: " << audioStatus << "\n";
    DisableTouchPanel(touch);
    display.Disable();
    kv::DevMgrShutdown();
    return 0;
}

}  // namespace kvboard
