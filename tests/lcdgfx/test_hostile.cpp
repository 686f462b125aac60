// A hostile application against the display driver, through the graphics-system stand-in: escapes the
// driver knows and random ones with in and out sizes around their records and far beyond, null, exact
// and odd-address buffers; rotation and power escapes between blits and lines whose rectangles, clips
// and source points lie outside the surfaces, are empty, inverted or huge, and overlap their source;
// pointer shapes of odd sizes with colour images that do not match the mask, moved to and past the
// edges. Nothing may crash or trip the sanitizers, video memory outside the primary surface stays as
// it was, and afterwards the screen draws exactly.
//
// KV_SEED replays one seed; KV_HOSTILE_STEPS raises the number of random calls.
#include <limits.h>

#include <random>

#include "kv_hostile.h"
#include "lcdgfx_fixture.h"
#include "sim/ge2d/ge2d.h"

namespace {

using namespace lcdtest;

constexpr unsigned kDefaultSteps = 300;
constexpr uint16_t kCanary = 0xBEEF;
constexpr BYTE kFill = 0xC3;
constexpr ULONG kHuge = 0x10000000u;
constexpr ULONG kRecordMax = sizeof(POWER_CAPABILITIES) + 8;  // the largest record an escape reads or writes

const ULONG kKnownEscapes[] = {ESCAPE_QUERY_SUPPORT, ESCAPE_SET_ROTATION, ESCAPE_GET_ROTATION, IOCTL_POWER_CAPABILITIES,
                               IOCTL_POWER_GET,      IOCTL_POWER_SET,     IOCTL_POWER_QUERY};

// With the 2D engine on the board (true) the driver draws through it; without, in software.
class HostileDisplay : public DisplayFixture, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        if (GetParam()) engine_ = &board.Add(std::unique_ptr<sim::Ge2d>(new sim::Ge2d()));
        ASSERT_TRUE(Start());
        primaryOffset_ = VramOffset(*gdi.Primary());
        ASSERT_GE(primaryOffset_, 0);
        // Everything of video memory but the screen's pixels holds the canary.
        for (uint32_t i = 0; i < kVramBytes / 2; ++i) Vram()[i] = kCanary;
        PaintScreen();
    }

    // True when a 16-bit word of video memory is one of the screen's pixels (physical coordinates).
    bool OnScreen(uint32_t word) const {
        const long rel = long(word) - primaryOffset_ / 2;
        if (rel < 0) return false;
        const long y = rel / kVramWidth, x = rel % kVramWidth;
        return y < kHeight && x < kWidth;
    }
    // Words outside the screen that changed; the cursor's own surfaces, allocated in video memory,
    // are named by the caller as allowed.
    size_t ChangedOffScreen(const std::vector<std::pair<uint32_t, uint32_t>> &allowed = {}) {
        size_t n = 0;
        for (uint32_t i = 0; i < kVramBytes / 2; ++i) {
            if (OnScreen(i) || Vram()[i] == kCanary) continue;
            bool ok = false;
            for (const auto &a : allowed) ok = ok || (i >= a.first && i < a.second);
            if (!ok && n++ < 4) ADD_FAILURE() << "video memory word " << i << " written outside the screen";
        }
        return n;
    }

    ULONG EscapeWith(ULONG code, ULONG cjIn, int inKind, ULONG cjOut, int outKind) {
        // Kind 0: null; 1: a heap block of exactly the size (or of the largest record for a huge
        // size); 2: the same one byte in, at an odd address.
        auto block = [&](ULONG size, int kind, std::unique_ptr<BYTE[]> &hold) -> BYTE * {
            if (kind == 0) return nullptr;
            const ULONG real = size > kRecordMax ? kRecordMax : size;
            hold.reset(new BYTE[real + 2]);
            memset(hold.get(), kFill, real + 2);
            if (real >= sizeof(DWORD)) {
                const DWORD state = run_.rng() % 8;  // a power state or a nonsense one
                memcpy(hold.get() + (kind == 2), &state, sizeof state);
            }
            return hold.get() + (kind == 2);
        };
        std::unique_ptr<BYTE[]> in, out;
        BYTE *pin = block(cjIn, inKind, in), *pout = block(cjOut, outKind, out);
        char what[128];
        snprintf(what, sizeof what, "DrvEscape code %lu in %lu (kind %d) out %lu (kind %d)", (unsigned long)code,
                 (unsigned long)cjIn, inKind, (unsigned long)cjOut, outKind);
        kvtest::CallWatchdog::Guard g(run_.watchdog, what);
        return gdi.Escape(code, cjIn, pin, cjOut, pout);
    }

    ULONG RandomSize() {
        static const ULONG kSizes[] = {0, 1, 3, 4, 5, sizeof(POWER_CAPABILITIES) - 1, sizeof(POWER_CAPABILITIES),
                                       sizeof(POWER_CAPABILITIES) + 1, kHuge, 0xFFFFFFFFu};
        return kSizes[run_.rng() % (sizeof kSizes / sizeof kSizes[0])];
    }
    LONG RandomCoord() {
        static const LONG kEdges[] = {0, -1, 1, kWidth - 1, kWidth, kHeight - 1, kHeight, kHeight + 1, -100000,
                                      100000, LONG_MAX / 2, LONG_MIN / 2, LONG_MAX, LONG_MIN};
        switch (run_.rng() % 3) {
        case 0: return kEdges[run_.rng() % (sizeof kEdges / sizeof kEdges[0])];
        default: return LONG(run_.rng() % 800) - 200;
        }
    }
    RECTL RandomRect() { return RECTL{RandomCoord(), RandomCoord(), RandomCoord(), RandomCoord()}; }

    void RandomDraw(kvgdi::Bitmap *memory, unsigned step) {
        kvgdi::BltRequest r;
        r.dst = run_.rng() % 4 ? gdi.Primary() : &memory->so;
        r.rcDst = RandomRect();
        static const ROP4 kRops[] = {0xCCCC, 0xF0F0, 0x5555, 0x0000, 0xFFFF, 0x6666, 0xAACC};
        r.rop4 = kRops[run_.rng() % (sizeof kRops / sizeof kRops[0])];
        if (r.rop4 == 0xF0F0) r.solidColor = run_.rng() & 0xFFFF;
        if (r.rop4 != 0xF0F0 && r.rop4 != 0x5555 && r.rop4 != 0x0000 && r.rop4 != 0xFFFF) {
            r.src = run_.rng() % 2 ? gdi.Primary() : &memory->so;  // the primary onto itself overlaps
            r.ptSrc = POINTL{RandomCoord(), RandomCoord()};
        }
        for (unsigned n = run_.rng() % 3; n > 0; --n) r.clip.push_back(RandomRect());
        char what[160];
        snprintf(what, sizeof what, "step %u DrvBitBlt rop %04lX dst {%ld,%ld,%ld,%ld} src (%ld,%ld) clips %zu", step,
                 (unsigned long)r.rop4, (long)r.rcDst.left, (long)r.rcDst.top, (long)r.rcDst.right,
                 (long)r.rcDst.bottom, (long)r.ptSrc.x, (long)r.ptSrc.y, r.clip.size());
        if (run_.rng() % 3 == 0) {
            kvgdi::LineRequest l;
            l.dst = r.dst;
            for (unsigned n = 2 + run_.rng() % 3; n > 0; --n) l.points.push_back(POINTL{RandomCoord(), RandomCoord()});
            l.colour = run_.rng() & 0xFFFF;
            l.clip = r.clip;
            snprintf(what, sizeof what, "step %u DrvStrokePath from (%ld,%ld) to (%ld,%ld), clips %zu", step,
                     (long)l.points[0].x, (long)l.points[0].y, (long)l.points[1].x, (long)l.points[1].y,
                     l.clip.size());
            kvtest::CallWatchdog::Guard g(run_.watchdog, what);
            gdi.Line(l);
            return;
        }
        kvtest::CallWatchdog::Guard g(run_.watchdog, what);
        gdi.Blt(r);
    }

    // The screen still draws: a fill of all of it and a copy within it land exactly.
    void ExpectDrawsExactly() {
        ASSERT_EQ(gdi.SetRotation(DMDO_0), 0u);
        ASSERT_EQ(gdi.PowerSet(D0), 1u);
        ASSERT_TRUE(gdi.SetPointerShape(nullptr, nullptr, 0, 0));
        ASSERT_TRUE(gdi.Fill(gdi.Primary(), RECTL{0, 0, kWidth, kHeight}, 0x1234));
        // A copy large enough for the engine, when there is one.
        ASSERT_TRUE(gdi.Fill(gdi.Primary(), RECTL{10, 10, 50, 50}, 0x4321));
        ASSERT_TRUE(gdi.Copy(gdi.Primary(), RECTL{100, 100, 140, 140}, gdi.Primary(), POINTL{10, 10}));
        size_t wrong = 0;
        for (LONG y = 0; y < kHeight; ++y)
            for (LONG x = 0; x < kWidth; ++x) {
                const bool inner = (x >= 10 && x < 50 && y >= 10 && y < 50) || (x >= 100 && x < 140 && y >= 100 && y < 140);
                wrong += PrimaryPx(x, y) != (inner ? 0x4321 : 0x1234);
            }
        EXPECT_EQ(wrong, 0u) << "seed " << run_.seed;
    }

    kvtest::HostileRun run_{"lcdgfx hostile"};
    long primaryOffset_ = -1;
    sim::Ge2d *engine_ = nullptr;
};

TEST_P(HostileDisplay, EscapesAtEverySize) {
    std::vector<ULONG> codes(std::begin(kKnownEscapes), std::end(kKnownEscapes));
    for (int i = 0; i < 8; ++i) codes.push_back(ULONG(run_.rng()));
    const ULONG sizes[] = {0, 1, 3, 4, 5, sizeof(POWER_CAPABILITIES) - 1, sizeof(POWER_CAPABILITIES),
                           sizeof(POWER_CAPABILITIES) + 1, kHuge};
    for (ULONG code : codes)
        for (ULONG out : sizes)
            for (int outKind = 0; outKind < 3; ++outKind) {
                // The rotation code travels in the input size: leave it a valid one or none.
                const ULONG in = code == ESCAPE_SET_ROTATION ? ULONG(DMDO_0) : out;
                const ULONG r = EscapeWith(code, in, outKind, out, outKind);
                if (code == IOCTL_POWER_SET || code == IOCTL_POWER_CAPABILITIES || code == IOCTL_POWER_GET ||
                    code == IOCTL_POWER_QUERY) {
                    const ULONG record = code == IOCTL_POWER_CAPABILITIES ? sizeof(POWER_CAPABILITIES) : sizeof(DWORD);
                    if (outKind == 0 || out != record) {
                        EXPECT_EQ(r, 0u) << code << " out " << out;
                    }
                }
                if (code == ESCAPE_QUERY_SUPPORT && (outKind == 0 || out != sizeof(DWORD))) {
                    EXPECT_EQ(r, ULONG(-1)) << "query support in " << out;
                }
            }
    // Every rotation code that is none of the four is refused and changes nothing.
    DWORD before = 0, after = 0;
    ASSERT_EQ(gdi.GetRotation(&before), 0u);
    for (ULONG bad : {3u, 5u, 8u, 90u, 0xFFFFFFFFu, kHuge}) EXPECT_EQ(gdi.Escape(ESCAPE_SET_ROTATION, bad, nullptr, 0, nullptr), ULONG(-2));
    ASSERT_EQ(gdi.GetRotation(&after), 0u);
    EXPECT_EQ(before, after);
    EXPECT_EQ(ChangedOffScreen(), 0u);
    ExpectDrawsExactly();
}

TEST_P(HostileDisplay, DrawingWithRotationAndPowerInRandomOrder) {
    kvgdi::Bitmap *memory = gdi.CreateMemoryBitmap(37, 23, BMF_16BPP);
    ASSERT_NE(memory, nullptr);
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps);
    for (unsigned i = 0; i < steps && !HasFailure(); ++i) {
        switch (run_.rng() % 10) {
        case 0: {
            static const ULONG kRotations[] = {DMDO_0, DMDO_90, DMDO_180, DMDO_270};
            kvtest::CallWatchdog::Guard g(run_.watchdog, "step " + std::to_string(i) + " rotation");
            gdi.SetRotation(kRotations[run_.rng() % 4]);
            break;
        }
        case 1: {
            kvtest::CallWatchdog::Guard g(run_.watchdog, "step " + std::to_string(i) + " power");
            gdi.PowerSet(run_.rng() % 6);  // D0..D4 and a nonsense state
            break;
        }
        case 2: {
            const ULONG code = run_.rng() % 2 ? kKnownEscapes[run_.rng() % 7] : ULONG(run_.rng());
            if (code == ESCAPE_SET_ROTATION) break;  // the stand-in's primary would not follow
            EscapeWith(code, RandomSize(), run_.rng() % 3, RandomSize(), run_.rng() % 3);
            break;
        }
        default: RandomDraw(memory, i);
        }
    }
    EXPECT_EQ(ChangedOffScreen(), 0u);
    ExpectDrawsExactly();
    // The engine draws on the unrotated screen only: the last copy at the least was its own.
    if (engine_) {
        EXPECT_FALSE(engine_->Executed().empty()) << "the engine drew nothing";
    }
}

TEST_P(HostileDisplay, PointerShapesOfOddSizes) {
    struct Shape {
        LONG cx, maskCy;      // the mask holds AND above XOR: twice the pointer's height
        LONG colourCx, colourCy;  // 0: no colour image
    };
    const Shape shapes[] = {
        {1, 2, 0, 0},     {1, 1, 0, 0},     {7, 14, 7, 7},   {9, 3, 0, 0},    {33, 66, 33, 33}, {64, 128, 0, 0},
        {65, 130, 65, 65}, {200, 400, 0, 0}, {16, 32, 8, 8},  {16, 32, 40, 3}, {240, 640, 0, 0}, {300, 2, 0, 0},
    };
    const LONG places[][2] = {{0, 0}, {-1, -1}, {kWidth - 1, kHeight - 1}, {kWidth, kHeight}, {-500, 10},
                              {10, 100000}, {LONG_MIN / 2, LONG_MAX / 2}, {120, 160}};
    kvgdi::Bitmap *memory = gdi.CreateMemoryBitmap(19, 41, BMF_16BPP);
    ASSERT_NE(memory, nullptr);
    for (const Shape &s : shapes) {
        SCOPED_TRACE(std::to_string(s.cx) + " x " + std::to_string(s.maskCy) + " colour " + std::to_string(s.colourCx) +
                     " x " + std::to_string(s.colourCy));
        kvgdi::Bitmap *mask = gdi.CreateMemoryBitmap(s.cx, s.maskCy, BMF_1BPP);
        ASSERT_NE(mask, nullptr);
        for (size_t i = 0; i < mask->memory.size(); ++i) mask->memory[i] = BYTE(run_.rng());
        kvgdi::Bitmap *colour = s.colourCx ? gdi.CreateMemoryBitmap(s.colourCx, s.colourCy, BMF_16BPP) : nullptr;
        const LONG hot = LONG(run_.rng() % 3) - 1 + (run_.rng() % 2 ? s.cx : 0);  // inside, at and past the edges
        {
            kvtest::CallWatchdog::Guard g(run_.watchdog, "DrvSetPointerShape " + std::to_string(s.cx));
            gdi.SetPointerShape(mask, colour, hot, hot, 50, 50);
        }
        for (const auto &p : places) {
            kvtest::CallWatchdog::Guard g(run_.watchdog, "DrvMovePointer");
            gdi.MovePointer(p[0], p[1]);
            RandomDraw(memory, 0);
        }
        gdi.MovePointer(-1, -1);
        gdi.DeleteBitmap(mask);
        if (colour) gdi.DeleteBitmap(colour);
    }
    ExpectDrawsExactly();
}

}  // namespace

namespace {

// Coordinates outside the graphics system's space would overflow the extents the framework computes.
TEST_P(HostileDisplay, CoordinatesBeyondTheSpaceAreRefused) {
    const std::vector<uint16_t> before = VramCopy();
    struct Row {
        const char *name;
        RECTL rc;
        POINTL src;
        std::vector<RECTL> clip;
    };
    const Row rows[] = {
        {"destination", {LONG_MIN, 0, 276, 10}, {0, 0}, {}},
        {"source point", {0, 0, 10, 10}, {LONG_MAX, 0}, {}},
        {"clip", {0, 0, 10, 10}, {0, 0}, {{LONG_MIN, LONG_MIN, LONG_MAX, LONG_MAX}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kvgdi::BltRequest r;
        r.dst = gdi.Primary();
        r.src = gdi.Primary();
        r.rcDst = row.rc;
        r.ptSrc = row.src;
        r.clip = row.clip;
        EXPECT_FALSE(gdi.Blt(r));
    }
    kvgdi::LineRequest l;
    l.dst = gdi.Primary();
    l.points = {POINTL{5, 5}, POINTL{LONG_MAX, LONG_MIN}};
    EXPECT_FALSE(gdi.Line(l));
    EXPECT_TRUE(VramCopy() == before);
    ExpectDrawsExactly();
}

}  // namespace

namespace {

// Device bitmaps of sizes no application needs: refused, or drawn into within their bounds.
TEST_P(HostileDisplay, DeviceBitmapsOfHostileSizes) {
    const SIZEL sizes[] = {{0, 0},       {0, 10},      {-1, 10},        {10, -1},        {1, 1},
                           {1, 1024},    {4096, 1},    {65536, 65536},  {0x7FFFFFFF, 2}, {2, 0x7FFFFFFF},
                           {0x10000, 0x10001}, {LONG_MIN, LONG_MIN}, {257, 3}};
    const ULONG formats[] = {BMF_16BPP, BMF_8BPP, BMF_1BPP, BMF_24BPP, BMF_32BPP, 0, 77};
    for (const SIZEL &s : sizes)
        for (ULONG bmf : formats) {
            SCOPED_TRACE(std::to_string(s.cx) + " x " + std::to_string(s.cy) + " format " + std::to_string(bmf));
            kvgdi::Bitmap *b = nullptr;
            {
                kvtest::CallWatchdog::Guard g(run_.watchdog, "DrvCreateDeviceBitmap " + std::to_string(s.cx) + " x " +
                                                               std::to_string(s.cy));
                b = gdi.CreateBitmap(s.cx, s.cy, bmf);
            }
            if (!b) continue;
            EXPECT_GT(b->so.sizlBitmap.cx, 0);
            EXPECT_GT(b->so.sizlBitmap.cy, 0);
            EXPECT_TRUE(gdi.Fill(&b->so, RECTL{-5, -5, s.cx + 5, s.cy + 5}, 0x5A5A));
            gdi.Copy(gdi.Primary(), RECTL{0, 0, kWidth, kHeight}, &b->so, POINTL{-3, -3});
            gdi.DeleteBitmap(b);
        }
    ExpectDrawsExactly();
}

}  // namespace

namespace {
INSTANTIATE_TEST_SUITE_P(Engines, HostileDisplay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return std::string(i.param ? "Engine" : "Software"); });
}  // namespace
