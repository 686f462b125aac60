// The audio driver's page copies (each playback and capture converter on one 4096-byte page) and one
// page's interrupt-to-continue path (the interrupt handler and the continue that refills the page), each
// timed beside its floor in the same run, with the ratio printed.
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <utility>
#include <vector>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/ac97/ac97_board.h"
#include "wave_pdd.h"

namespace {

const DWORD kPage = 4096;
const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Audio]
"Dll"="pcmaudio.dll"
"Prefix"="WAV"
"Index"=dword:1
"CaptureLatency"=dword:14
)";

typedef DWORD (*PfnCopy)(PWAVEHDR, PBYTE, DWORD);
typedef DWORD (*PfnWaveProc)(DWORD, DWORD, DWORD, DWORD);
typedef BYTE (*PfnInterrupt)(void);
typedef BOOL (*PfnQueueInit)(DWORD, void *);
typedef void *(*PfnQueuePop)(void *);
typedef BOOL (*PfnQueuePush)(void *, void *);
typedef BOOL (*PfnQueueFree)(void *);

template <class T>
T Export(HMODULE m, const char16_t *name) {
    return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddressW(m, name)));
}

// The board with the loaded driver, its interrupt masked so the benchmark calls the handler itself; it
// checks at the end that nothing is left.
struct Env {
    kvtest::Rig rig;
    sim::Ac97Devices audio = sim::AddAc97Devices(rig.board());
    HANDLE device = nullptr;
    HMODULE module = nullptr;
    PfnCopy fill = nullptr, get = nullptr;
    PfnWaveProc proc = nullptr;
    PfnInterrupt interrupt = nullptr;
    DWORD sysIntr = 0;
    Env() {
        audio.ac97.SetFrameMode(sim::Ac97c::Frames::Stepped);
        if (!rig.LoadImage(kImage)) return;
        device = rig.ActivateBuiltIn("Audio");
        module = LoadLibraryW(u"pcmaudio.dll");
        if (module) {
            HMODULE m = module;
            rig.AtFinish([m] { FreeLibrary(m); });
        }
        if (!device || !module) return;
        fill = Export<PfnCopy>(module, u"PDD_AudioFillBuffer");
        get = Export<PfnCopy>(module, u"PDD_AudioGetBuffer");
        proc = Export<PfnWaveProc>(module, u"PDD_WaveProc");
        interrupt = Export<PfnInterrupt>(module, u"PDD_AudioGetInterruptType");
        sysIntr = *Export<DWORD *>(module, u"gIntrAudio");
        InterruptMask(sysIntr, TRUE);
    }
    ~Env() { kvtest::ReportLeftovers(rig.Finish()); }
    bool Ready() const { return fill && get && proc && interrupt; }
    void Open(DWORD dir, DWORD rate, WORD bits, WORD channels) {
        WAVEFORMATEX f = {};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = channels;
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = bits;
        proc(dir, WPDM_CLOSE, 0, 0);
        proc(dir, WPDM_OPEN, (DWORD)(uintptr_t)&f, 0);
    }
};

Env &Environment() {
    static Env env;
    return env;
}

using Clock = std::chrono::steady_clock;
double Ns(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::nano>(b - a).count(); }

// Copies repeated in each timed section, so that the clock's own cost stays small beside them.
const int kRepeat = 32;

// One converter beside its floor, in the same run: the copy of the bytes it writes, from a source at the
// source's alignment to a destination at the destination's. Playback converters write a 4096-byte page
// from a header's data at an odd address; capture converters read a 4096-byte page into such a header.
// The counters give both times per page and their ratio.
void Converter(benchmark::State &state, DWORD dir) {
    Env &env = Environment();
    if (!env.Ready()) {
        state.SkipWithError("driver not loaded");
        return;
    }
    WORD bits = (WORD)state.range(0), channels = (WORD)state.range(1);
    env.Open(dir, 48000, bits, channels);
    const DWORD frame = (DWORD)(bits / 8) * channels;
    const DWORD headerBytes = dir == WAPI_OUT ? kPage / 4 * frame : kPage / 2 * frame;
    const DWORD written = dir == WAPI_OUT ? kPage : headerBytes;
    std::vector<uint8_t> data(headerBytes + 1, 0x5A), page(kPage, 0x33), floorSrc(written + 1, 0x5A),
        floorDst(written + 1);
    WAVEHDR h = {};
    h.lpData = (LPSTR)data.data() + 1;  // odd, as a caller's buffer may be
    h.dwBufferLength = headerBytes;
    // The floor's source and destination at the converter's alignments.
    const uint8_t *fromCopy = dir == WAPI_OUT ? floorSrc.data() + 1 : floorSrc.data();
    uint8_t *toCopy = dir == WAPI_OUT ? floorDst.data() : floorDst.data() + 1;
    volatile DWORD size = written;  // not a constant: the library's memcpy runs, as in the driver
    double convNs = 0, floorNs = 0;
    for (auto _ : state) {
        Clock::time_point t0 = Clock::now();
        for (int i = 0; i < kRepeat; ++i) {
            if (dir == WAPI_OUT) {
                h.reserved = 0;
                benchmark::DoNotOptimize(env.fill(&h, page.data(), kPage));
            } else {
                h.dwBytesRecorded = 0;
                benchmark::DoNotOptimize(env.get(&h, page.data(), kPage));
            }
            benchmark::ClobberMemory();
        }
        Clock::time_point t1 = Clock::now();
        for (int i = 0; i < kRepeat; ++i) {
            memcpy(toCopy, fromCopy, size);
            benchmark::DoNotOptimize(toCopy);
            benchmark::ClobberMemory();
        }
        Clock::time_point t2 = Clock::now();
        convNs += Ns(t0, t1);
        floorNs += Ns(t1, t2);
    }
    double n = (double)state.iterations() * kRepeat;
    state.counters["converter_ns"] = convNs / n;
    state.counters["memcpy_ns"] = floorNs / n;
    state.counters["ratio"] = floorNs > 0 ? convNs / floorNs : 0;
    state.counters["bytes_written"] = written;
}

void BM_PlaybackConverter(benchmark::State &state) { Converter(state, WAPI_OUT); }
void BM_CaptureConverter(benchmark::State &state) { Converter(state, WAPI_IN); }
BENCHMARK(BM_PlaybackConverter)->ArgNames({"bits", "channels"})->Args({8, 1})->Args({8, 2})->Args({16, 1})->Args({16, 2});
BENCHMARK(BM_CaptureConverter)->ArgNames({"bits", "channels"})->Args({8, 1})->Args({8, 2})->Args({16, 1})->Args({16, 2});

// One page's interrupt (the channel moved to its next page) and the continue that refills it, beside
// its floor in the same run: as many register accesses through the accessors as the path makes (counted
// on the controller model), one page filled by a plain copy and the page moved between two queues twice
// (from in-DMA to free, from filled to in-DMA). The frames that play the page run outside the timing.
void BM_InterruptToContinue(benchmark::State &state) {
    Env &env = Environment();
    if (!env.Ready()) {
        state.SkipWithError("driver not loaded");
        return;
    }
    auto init = Export<PfnQueueInit>(env.module, u"QUEUE_Init");
    auto pop = Export<PfnQueuePop>(env.module, u"QUEUE_Pop");
    auto push = Export<PfnQueuePush>(env.module, u"QUEUE_Push");
    auto freeQueue = Export<PfnQueueFree>(env.module, u"QUEUE_Free");
    const DWORD kLength = 64 * kPage;
    std::vector<uint8_t> data(kLength, 0x11), floorPage(kPage);
    WAVEHDR h = {};
    h.lpData = (LPSTR)data.data();
    h.dwBufferLength = kLength;
    env.Open(WAPI_OUT, 48000, 16, 2);
    auto startSound = [&] {
        h.dwBytesRecorded = 0;
        h.reserved = 0;
        env.proc(WAPI_OUT, WPDM_START, (DWORD)(uintptr_t)&h, 0);
        env.interrupt();
        env.proc(WAPI_OUT, WPDM_CONTINUE, (DWORD)(uintptr_t)&h, 0);
    };
    startSound();
    const uint64_t kFramesPerPage = kPage / 4;
    // The accesses of one page's path.
    env.audio.ac97.RunFrames(kFramesPerPage);
    uint64_t before = env.audio.ac97.Accesses();
    env.interrupt();
    env.proc(WAPI_OUT, WPDM_CONTINUE, (DWORD)(uintptr_t)&h, 0);
    const uint64_t accesses = env.audio.ac97.Accesses() - before;

    alignas(8) uint8_t a[64] = {}, b[64] = {};
    uint32_t page[4] = {};
    init(4, a);
    init(4, b);
    push(a, page);
    PHYSICAL_ADDRESS pa = {};
    pa.LowPart = sim::ac97::BASE;
    PBYTE regs = (PBYTE)MmMapIoSpace(pa, sim::ac97::WINDOW, FALSE);
    volatile ULONG *ica = (volatile ULONG *)(regs + sim::ac97::ICA);
    volatile DWORD size = kPage;
    double pathNs = 0, floorNs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (h.dwBytesRecorded + 8 * kPage >= kLength) startSound();
        env.audio.ac97.RunFrames(kFramesPerPage);
        env.audio.codec.ClearSink();
        state.ResumeTiming();
        Clock::time_point t0 = Clock::now();
        env.interrupt();
        env.proc(WAPI_OUT, WPDM_CONTINUE, (DWORD)(uintptr_t)&h, 0);
        Clock::time_point t1 = Clock::now();
        // The floor: the same number of accesses (reads and write-backs of a register that keeps its
        // value), the page copy and the two queue moves.
        ULONG v = 0;
        for (uint64_t i = 0; i < accesses; ++i) {
            if (i % 2 == 0) {
                v = READ_REGISTER_ULONG(ica);
            } else {
                WRITE_REGISTER_ULONG(ica, v);
            }
        }
        memcpy(floorPage.data(), data.data(), size);
        benchmark::ClobberMemory();
        push(b, pop(a));
        push(a, pop(b));
        Clock::time_point t2 = Clock::now();
        pathNs += Ns(t0, t1);
        floorNs += Ns(t1, t2);
    }
    double n = (double)state.iterations();
    state.counters["path_ns"] = pathNs / n;
    state.counters["floor_ns"] = floorNs / n;
    state.counters["ratio"] = floorNs > 0 ? pathNs / floorNs : 0;
    state.counters["register_accesses"] = (double)accesses;
    MmUnmapIoSpace(regs, sim::ac97::WINDOW);
    freeQueue(a);
    freeQueue(b);
    env.proc(WAPI_OUT, WPDM_STOP, 0, 0);
    env.proc(WAPI_OUT, WPDM_CLOSE, 0, 0);
}
BENCHMARK(BM_InterruptToContinue);

}  // namespace

BENCHMARK_MAIN();
