// One copy blit through the whole driver (DrvBitBlt, cursor exclusion, the SoC layer) for 16 x 16,
// 32 x 32, 40 x 25 and 256 x 256 pixels at 16 bits per pixel. A blit of fewer than 1000 pixels never
// goes to the engine: the 16 x 16 case is labelled so, and 32 x 32 is the smallest square that does:
// - Engine: between two surfaces in video memory, on the immediate 2D engine model (the model draws the
//   pixels inside the last FIFO write);
// - EngineNoDraw: the same, the model decoding the commands without touching video memory: the driver's
//   own cost per accelerated blit;
// - Software: the same rectangle between two system-memory bitmaps, drawn by the software blit.
// Counters: FIFO words written per blit, and that figure over the 12-word command.
#include <benchmark/benchmark.h>

#include <memory>

#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "lcdgfx_fixture.h"
#include "sim/ge2d/ge2d.h"

namespace {

const unsigned kCommandWords = 12;

struct Env {
    kvtest::Rig rig;
    sim::Ge2d *ge = nullptr;
    kvgdi::GraphicsSystem gdi;
    HMODULE keep = nullptr;
    SURFOBJ *vramSrc = nullptr, *vramDst = nullptr, *memSrc = nullptr, *memDst = nullptr;
    bool ok = false;

    Env() {
        sim::AddLcdcDevices(rig.board());
        ge = &rig.board().Add(std::unique_ptr<sim::Ge2d>(new sim::Ge2d()));
        if (!rig.LoadImage(lcdtest::PanelImage())) return;
        keep = LoadLibraryW(lcdtest::kDll);  // the display object lives for the process
        if (!keep || !gdi.Enable(lcdtest::kDll) || !gdi.SetMode(0)) return;
        vramSrc = Surface(gdi.CreateBitmap(256, 256, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY));
        vramDst = Surface(gdi.CreateBitmap(256, 256, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY));
        memSrc = Surface(gdi.CreateMemoryBitmap(256, 256, BMF_16BPP));
        memDst = Surface(gdi.CreateMemoryBitmap(256, 256, BMF_16BPP));
        ok = vramSrc && vramDst && memSrc && memDst;
    }
    static SURFOBJ *Surface(kvgdi::Bitmap *b) { return b ? &b->so : nullptr; }
};

Env &TheEnv() {
    static Env *env = new Env;  // never destroyed: the display's thread outlives main
    return *env;
}

void Blit(benchmark::State &state, bool vram, bool draw) {
    Env &env = TheEnv();
    if (!env.ok) {
        state.SkipWithError("display not enabled");
        return;
    }
    LONG w = (LONG)state.range(0), h = (LONG)state.range(1);
    env.ge->SetDrawPixels(draw);
    kvgdi::BltRequest r;
    r.dst = vram ? env.vramDst : env.memDst;
    r.src = vram ? env.vramSrc : env.memSrc;
    r.rcDst = RECTL{0, 0, w, h};
    r.ptSrc = POINTL{0, 0};
    r.rop4 = 0xCCCC;
    uint64_t words = env.ge->WordsWritten();
    for (auto _ : state) {
        if (!env.gdi.Blt(r)) {
            state.SkipWithError("blit failed");
            break;
        }
    }
    double perBlit = (double)(env.ge->WordsWritten() - words) / (double)state.iterations();
    state.counters["fifo_words"] = perBlit;
    if (vram && perBlit == 0) state.SetLabel("drawn in software: under the engine's 1000 pixels");
    state.counters["words_per_cmd"] = perBlit / kCommandWords;
    state.SetItemsProcessed(state.iterations() * w * h);
    env.ge->SetDrawPixels(true);
}

void BM_Engine(benchmark::State &state) { Blit(state, true, true); }
void BM_EngineNoDraw(benchmark::State &state) { Blit(state, true, false); }
void BM_Software(benchmark::State &state) { Blit(state, false, true); }

void Sizes(benchmark::internal::Benchmark *b) {
    b->Args({16, 16})->Args({32, 32})->Args({40, 25})->Args({256, 256});
}

BENCHMARK(BM_Engine)->Apply(Sizes);
BENCHMARK(BM_EngineNoDraw)->Apply(Sizes);
BENCHMARK(BM_Software)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
