// The audio driver's page copies (each playback and capture converter on one 4096-byte page) beside a
// memcpy of a page, and one page's interrupt-to-continue path (the interrupt handler and the continue
// that refills the page) beside two queue operations and the two DMA register writes made directly.
#include <benchmark/benchmark.h>

#include <string.h>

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

// The size is not a constant here, as in the driver, so the library's memcpy runs (not an inlined copy).
void BM_MemcpyPage(benchmark::State &state) {
    std::vector<uint8_t> src(kPage, 1), dst(kPage);
    volatile DWORD size = kPage;
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPage);
}
BENCHMARK(BM_MemcpyPage);

// The same copy from and to odd addresses, as a caller's header may give them.
void BM_MemcpyPageOdd(benchmark::State &state) {
    std::vector<uint8_t> src(kPage + 1, 1), dst(kPage + 1);
    volatile DWORD size = kPage;
    for (auto _ : state) {
        memcpy(dst.data() + 1, src.data() + 1, size);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPage);
}
BENCHMARK(BM_MemcpyPageOdd);



// One playback page through the converter of the format given by the arguments (bits, channels).
void BM_FillBuffer(benchmark::State &state) {
    Env &env = Environment();
    if (!env.Ready()) {
        state.SkipWithError("driver not loaded");
        return;
    }
    WORD bits = (WORD)state.range(0), channels = (WORD)state.range(1);
    env.Open(WAPI_OUT, 48000, bits, channels);
    DWORD srcPerPage = kPage / 4 * (bits / 8) * channels;
    std::vector<uint8_t> data(srcPerPage + 1, 0x5A), page(kPage);
    WAVEHDR h = {};
    h.lpData = (LPSTR)data.data();
    h.dwBufferLength = srcPerPage;
    for (auto _ : state) {
        h.reserved = 0;
        benchmark::DoNotOptimize(env.fill(&h, page.data(), kPage));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPage);
}
BENCHMARK(BM_FillBuffer)->Args({8, 1})->Args({8, 2})->Args({16, 1})->Args({16, 2});

// One capture page (4096 bytes of 16-bit mono samples) through the converter of the format given.
void BM_GetBuffer(benchmark::State &state) {
    Env &env = Environment();
    if (!env.Ready()) {
        state.SkipWithError("driver not loaded");
        return;
    }
    WORD bits = (WORD)state.range(0), channels = (WORD)state.range(1);
    env.Open(WAPI_IN, 48000, bits, channels);
    DWORD dstPerPage = kPage / 2 * (bits / 8) * channels;
    std::vector<uint8_t> data(dstPerPage + 1), page(kPage, 0x33);
    WAVEHDR h = {};
    h.lpData = (LPSTR)data.data();
    h.dwBufferLength = dstPerPage;
    for (auto _ : state) {
        h.dwBytesRecorded = 0;
        benchmark::DoNotOptimize(env.get(&h, page.data(), kPage));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kPage);
}
BENCHMARK(BM_GetBuffer)->Args({8, 1})->Args({8, 2})->Args({16, 1})->Args({16, 2});

// One page's interrupt (the channel moved to its next page) and the continue that refills it. The
// frames that play the page run outside the timing.
void BM_InterruptToContinue(benchmark::State &state) {
    Env &env = Environment();
    if (!env.Ready()) {
        state.SkipWithError("driver not loaded");
        return;
    }
    const DWORD kLength = 64 * kPage;
    std::vector<uint8_t> data(kLength, 0x11);
    WAVEHDR h = {};
    h.lpData = (LPSTR)data.data();
    h.dwBufferLength = kLength;
    env.Open(WAPI_OUT, 48000, 16, 2);
    env.proc(WAPI_OUT, WPDM_START, (DWORD)(uintptr_t)&h, 0);
    env.interrupt();
    env.proc(WAPI_OUT, WPDM_CONTINUE, (DWORD)(uintptr_t)&h, 0);
    const uint64_t kFramesPerPage = kPage / 4;
    for (auto _ : state) {
        state.PauseTiming();
        if (h.dwBytesRecorded + 8 * kPage >= kLength) {
            h.dwBytesRecorded = 0;
            env.proc(WAPI_OUT, WPDM_START, (DWORD)(uintptr_t)&h, 0);
            env.interrupt();
            env.proc(WAPI_OUT, WPDM_CONTINUE, (DWORD)(uintptr_t)&h, 0);
        }
        env.audio.ac97.RunFrames(kFramesPerPage);
        env.audio.codec.ClearSink();
        state.ResumeTiming();
        env.interrupt();
        env.proc(WAPI_OUT, WPDM_CONTINUE, (DWORD)(uintptr_t)&h, 0);
    }
    env.proc(WAPI_OUT, WPDM_STOP, 0, 0);
    env.proc(WAPI_OUT, WPDM_CLOSE, 0, 0);
}
BENCHMARK(BM_InterruptToContinue);

// The floor of that path: a page popped from one queue and pushed onto another, and the next pointer
// and counter written to the PDC through the accessors.
void BM_QueueAndDmaWrites(benchmark::State &state) {
    Env &env = Environment();
    if (!env.Ready()) {
        state.SkipWithError("driver not loaded");
        return;
    }
    auto init = Export<PfnQueueInit>(env.module, u"QUEUE_Init");
    auto pop = Export<PfnQueuePop>(env.module, u"QUEUE_Pop");
    auto push = Export<PfnQueuePush>(env.module, u"QUEUE_Push");
    auto freeQueue = Export<PfnQueueFree>(env.module, u"QUEUE_Free");
    alignas(8) uint8_t a[64] = {}, b[64] = {};
    uint32_t page[4] = {};
    init(4, a);
    init(4, b);
    push(a, page);
    PHYSICAL_ADDRESS pa = {};
    pa.LowPart = sim::ac97::BASE;
    PBYTE regs = (PBYTE)MmMapIoSpace(pa, sim::ac97::WINDOW, FALSE);
    void *from = a, *to = b;
    for (auto _ : state) {
        push(to, pop(from));
        WRITE_REGISTER_ULONG((volatile ULONG *)(regs + 0x118), 0);
        WRITE_REGISTER_ULONG((volatile ULONG *)(regs + 0x11C), 0);
        std::swap(from, to);
    }
    MmUnmapIoSpace(regs, sim::ac97::WINDOW);
    freeQueue(a);
    freeQueue(b);
}
BENCHMARK(BM_QueueAndDmaWrites);

}  // namespace

BENCHMARK_MAIN();
