// Software fill (rop 0xF0F0) and copy (rop 0xCCCC) of the display framework at 16 bits per pixel,
// side by side with memset and memcpy of the same rows; and one MoveCursor (erase and draw of a 32 x 32
// cursor) through the graphics system and the display driver.
#include <benchmark/benchmark.h>

#include <string.h>

#include <memory>
#include <vector>

#include "bare_gpe.h"
#include "gpe.h"
#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/lcdc/lcdc.h"

namespace {

// Two 16-bit surfaces of w x h in a 1024-pixel-wide memory, as video memory is laid out.
struct Rows {
    explicit Rows(int w, int h) : w(w), h(h), dst((size_t)kStride * h), src((size_t)kStride * h, 0x5A) {
        pDst.reset(new GPESurf(w, h, dst.data(), kStride, gpe16Bpp));
        pSrc.reset(new GPESurf(w, h, src.data(), kStride, gpe16Bpp));
    }
    static const int kStride = 2048;
    int w, h;
    std::vector<BYTE> dst, src;
    std::unique_ptr<GPESurf> pDst, pSrc;
};

void SetBytes(benchmark::State &state, const Rows &r) {
    state.SetBytesProcessed((int64_t)state.iterations() * r.w * r.h * 2);
}

void BM_Fill_F0F0(benchmark::State &state) {
    Rows r((int)state.range(0), (int)state.range(1));
    BareGPE gpe;
    RECTL rc{0, 0, r.w, r.h};
    GPEBltParms b{};
    b.pDst = r.pDst.get();
    b.prclDst = &rc;
    b.rop4 = 0xF0F0;
    b.solidColor = 0x1234;
    for (auto _ : state) {
        gpe.EmulatedBlt(&b);
        benchmark::ClobberMemory();
    }
    SetBytes(state, r);
}

void BM_Fill_Memset(benchmark::State &state) {
    Rows r((int)state.range(0), (int)state.range(1));
    for (auto _ : state) {
        for (int y = 0; y < r.h; ++y) memset(r.dst.data() + (size_t)y * Rows::kStride, 0x34, (size_t)r.w * 2);
        benchmark::ClobberMemory();
    }
    SetBytes(state, r);
}

void BM_Copy_CCCC(benchmark::State &state) {
    Rows r((int)state.range(0), (int)state.range(1));
    BareGPE gpe;
    RECTL rc{0, 0, r.w, r.h};
    GPEBltParms b{};
    b.pDst = r.pDst.get();
    b.pSrc = r.pSrc.get();
    b.prclDst = &rc;
    b.prclSrc = &rc;
    b.rop4 = 0xCCCC;
    b.solidColor = BRUSH_NOT_SOLID;
    for (auto _ : state) {
        gpe.EmulatedBlt(&b);
        benchmark::ClobberMemory();
    }
    SetBytes(state, r);
}

void BM_Copy_Memcpy(benchmark::State &state) {
    Rows r((int)state.range(0), (int)state.range(1));
    for (auto _ : state) {
        for (int y = 0; y < r.h; ++y)
            memcpy(r.dst.data() + (size_t)y * Rows::kStride, r.src.data() + (size_t)y * Rows::kStride,
                   (size_t)r.w * 2);
        benchmark::ClobberMemory();
    }
    SetBytes(state, r);
}

#define SIZES Args({320, 240})->Args({640, 480})
BENCHMARK(BM_Fill_F0F0)->SIZES;
BENCHMARK(BM_Fill_Memset)->SIZES;
BENCHMARK(BM_Copy_CCCC)->SIZES;
BENCHMARK(BM_Copy_Memcpy)->SIZES;

// The display on the board's models, through the graphics-system stand-in.
void BM_MoveCursor(benchmark::State &state) {
    kv::LogSetEcho(false);
    kvtest::Rig rig;
    sim::AddLcdcDevices(rig.board());
    rig.LoadImage(
        "[HKEY_LOCAL_MACHINE\\Drivers\\Display\\LCDC]\n\"Width\"=dword:F0\n\"Height\"=dword:140\n"
        "\"Bpp\"=dword:10\n\"VRAMAddress\"=dword:70000000\n\"VRAMWidthInPixel\"=dword:100\n"
        "\"VRAMHeightInPixel\"=dword:400\n\"VRAMBusWidth\"=dword:20\n");
    kvgdi::GraphicsSystem gdi;
    rig.AtFinish([&gdi] { gdi.Disable(); });
    if (!gdi.Enable(u"lcdgfx.dll") || !gdi.SetMode(0)) {
        state.SkipWithError("display not enabled");
        return;
    }
    const LONG kSize = 32;
    kvgdi::Bitmap *mask = gdi.CreateMemoryBitmap(kSize, 2 * kSize, BMF_1BPP);
    memset(mask->memory.data(), 0xF0, mask->memory.size());
    gdi.SetPointerShape(mask, nullptr, 0, 0, 10, 10);
    LONG x = 10;
    for (auto _ : state) {
        x = x == 10 ? 11 : 10;
        gdi.MovePointer(x, 100);
    }
    kvtest::ReportLeftovers(rig.Finish());
    kv::RegClear();
}
BENCHMARK(BM_MoveCursor);

}  // namespace

BENCHMARK_MAIN();
