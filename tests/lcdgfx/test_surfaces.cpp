// Surfaces: where the driver puts them (video memory when required or when they fit, else system
// memory), what a refused request logs, that deleting a surface gives its video memory back, and
// drawing through the graphics system into the primary and into surfaces.
#include "lcdgfx_fixture.h"

namespace {

using namespace lcdtest;

class Surfaces : public DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(Start());
    }
};

enum class Where { Video, System, Refused };

struct AllocCase {
    const char *name;
    LONG cx, cy;
    ULONG bmf;
    FLONG flags;
    Where where;
    const char *message;  // logged for a refusal
};

void PrintTo(const AllocCase &c, std::ostream *os) { *os << c.name; }

class AllocTable : public Surfaces, public ::testing::WithParamInterface<AllocCase> {};

TEST_P(AllocTable, PlacedAsTheRulesSay) {
    const AllocCase &c = GetParam();
    kvgdi::Bitmap *b = gdi.CreateBitmap(c.cx, c.cy, c.bmf, c.flags);
    if (c.where == Where::Refused) {
        EXPECT_EQ(b, nullptr);
        EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
        return;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(VramOffset(b->so) >= 0, c.where == Where::Video);
    if (c.where == Where::Video) {
        EXPECT_EQ(b->so.lDelta, kStride);
    }
}

const char kWrongFormat[] = "AllocSurfaceGPE::Error, can't allocate this format of Surface in VidMem";
const char kNoRoom[] = "AllocSurfaceGPE::Error, can't allocate in VideoMem!";

INSTANTIATE_TEST_SUITE_P(
    Rules, AllocTable,
    ::testing::Values(
        AllocCase{"RequiredFits", 64, 64, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY, Where::Video, nullptr},
        AllocCase{"PreferredFits", 64, 64, BMF_16BPP, GPE_PREFER_VIDEO_MEMORY, Where::Video, nullptr},
        AllocCase{"AnyFits", 64, 64, BMF_16BPP, 0, Where::Video, nullptr},
        AllocCase{"RequiredOtherDepth", 64, 64, BMF_8BPP, GPE_REQUIRE_VIDEO_MEMORY, Where::Refused, kWrongFormat},
        AllocCase{"OtherDepth", 64, 64, BMF_8BPP, 0, Where::System, nullptr},
        AllocCase{"RequiredFullWidth", kVramWidth, 64, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY, Where::Video, nullptr},
        AllocCase{"FullWidth", kVramWidth, 64, BMF_16BPP, 0, Where::System, nullptr},
        AllocCase{"RequiredTooTall", 16, kVramHeight, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY, Where::Refused, kNoRoom},
        AllocCase{"TooTall", 16, kVramHeight, BMF_16BPP, 0, Where::System, nullptr},
        AllocCase{"RequiredEmpty", 0, 16, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY, Where::Refused, kNoRoom}),
    [](const ::testing::TestParamInfo<AllocCase> &i) { return std::string(i.param.name); });

// Node2D places by rows: beside the 240-pixel primary is a 16-pixel column, then the rows below it.
TEST_F(Surfaces, PlacementAndOffsets) {
    kvgdi::Bitmap *column = gdi.CreateBitmap(13, 100, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);  // widened to 16
    kvgdi::Bitmap *below = gdi.CreateBitmap(100, 10, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);
    ASSERT_NE(column, nullptr);
    ASSERT_NE(below, nullptr);
    EXPECT_EQ(VramOffset(column->so), 240 * 2);
    EXPECT_EQ(VramOffset(below->so), kStride * 320);
    GPESurf *s = static_cast<GPESurf *>(below->so.dhsurf);
    EXPECT_EQ(s->InVideoMemory(), 1);
    EXPECT_EQ(s->OffsetInVideoMemory(), (DWORD)(kStride * 320));
}

// Video memory, once full, is found again after the surfaces holding it are deleted.
TEST_F(Surfaces, DeletingReturnsVideoMemory) {
    const LONG rows = kVramHeight - kHeight;  // all lines below the primary
    kvgdi::Bitmap *big = gdi.CreateBitmap(kVramWidth, rows, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);
    kvgdi::Bitmap *side = gdi.CreateBitmap(16, kHeight, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);
    ASSERT_NE(big, nullptr);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(gdi.CreateBitmap(4, 1, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY), nullptr);
    kvgdi::Bitmap *sys = gdi.CreateBitmap(4, 1, BMF_16BPP, 0);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(VramOffset(sys->so), -1);  // full: a surface that may go elsewhere does

    gdi.DeleteBitmap(big);
    gdi.DeleteBitmap(side);
    // Freed rectangles join again: the whole area is one rectangle.
    kvgdi::Bitmap *again = gdi.CreateBitmap(kVramWidth, rows, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(VramOffset(again->so), kStride * kHeight);
    StopAndExpectReleased();
}

// The DirectDraw variant follows the same rules and names its class in the messages.
TEST_F(Surfaces, DirectDrawAllocation) {
    DDGPE *dd = DDDisplay();
    ASSERT_NE(dd, nullptr);
    DDGPESurf *s = nullptr;
    EXPECT_EQ(dd->AllocSurface(&s, 32, 32, gpe8Bpp, ddgpePixelFormat_8bpp, GPE_REQUIRE_VIDEO_MEMORY), E_OUTOFMEMORY);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(kv::LogContains("AllocSurfaceDDGPE::Error, can't allocate this format of Surface in VidMem"));
    ASSERT_EQ(dd->AllocSurface(&s, 240, 320, gpe16Bpp, ddgpePixelFormat_5550, GPE_REQUIRE_VIDEO_MEMORY), S_OK);
    EXPECT_EQ(s->InVideoMemory(), 1);
    EXPECT_EQ(s->OffsetInVideoMemory(), (DWORD)(kStride * kHeight));
    // A flip target: showing it moves the frame start.
    dd->ShowSurface(s, TRUE);
    EXPECT_EQ(lcdc->ScanAddress(), kVramPhys + kStride * kHeight);
    delete s;
    DDGPESurf *sys = nullptr;
    ASSERT_EQ(dd->AllocSurface(&sys, 32, 32, gpe8Bpp, ddgpePixelFormat_8bpp, 0), S_OK);
    EXPECT_EQ(sys->InVideoMemory(), 0);
    delete sys;
}

// A system-memory surface whose pixels cannot be allocated is refused, not handed out empty.
TEST_F(Surfaces, SystemMemoryFailureIsRefused) {
    kv::Resources before = kv::Snapshot();
    kv::FaultFailNth("LocalAlloc", 2);  // the surface object, then its pixels
    EXPECT_EQ(gdi.CreateBitmap(32, 32, BMF_8BPP, 0), nullptr);
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_EQ(kv::ResourceDiff(before, kv::Snapshot()), "");
}

// Drawing through the graphics system: a fill and a copy into the primary, clipped.
TEST_F(Surfaces, FillAndCopyOnThePrimary) {
    SURFOBJ *screen = gdi.Primary();
    ASSERT_NE(screen, nullptr);
    kvgdi::BltRequest fill;
    fill.dst = screen;
    fill.rcDst = RECTL{10, 20, 50, 40};
    fill.rop4 = 0xF0F0;
    fill.solidColor = 0x7C1F;
    fill.clip = {RECTL{0, 0, 30, 320}, RECTL{45, 0, 240, 320}};
    ASSERT_TRUE(gdi.Blt(fill));
    for (LONG y = 18; y < 42; ++y)
        for (LONG x = 8; x < 52; ++x) {
            bool inside = y >= 20 && y < 40 && ((x >= 10 && x < 30) || (x >= 45 && x < 50));
            ASSERT_EQ(Px(x, y), inside ? 0x7C1F : 0) << x << "," << y;
        }
    ASSERT_TRUE(gdi.Copy(screen, RECTL{100, 100, 140, 120}, screen, POINTL{10, 20}));
    for (LONG y = 0; y < 20; ++y)
        for (LONG x = 0; x < 40; ++x) ASSERT_EQ(Px(100 + x, 100 + y), Px(10 + x, 20 + y));
}

// ---- Overlapping copies in system memory ------------------------------------------------------------
struct MoveCase {
    const char *name;
    LONG sx, sy, dx, dy;  // source and destination corners of a 40 x 30 rectangle
    ROP4 rop4;            // 0xCCCC or 0x6666 (XOR)
    bool secondObject;    // the source through another bitmap object over the same memory
};

void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.name; }

class MemoryMove : public Surfaces, public ::testing::WithParamInterface<MoveCase> {};

// A move within one bitmap in system memory gives what memmove of the rectangle through a buffer gives,
// whether the graphics system names the bitmap twice or describes its source pixels by a second bitmap
// object that starts elsewhere in the same memory.
TEST_P(MemoryMove, EqualsTheMemmoveReference) {
    const MoveCase &c = GetParam();
    const LONG cx = 96, cy = 72, w = 40, h = 30, viewOrigin = 4;  // the second object starts at (4, 4)
    kvgdi::Bitmap *b = gdi.CreateMemoryBitmap(cx, cy, BMF_16BPP);
    ASSERT_NE(b, nullptr);
    uint16_t *px = reinterpret_cast<uint16_t *>(b->memory.data());
    const LONG line = b->so.lDelta / 2;
    for (LONG i = 0; i < line * cy; ++i) px[i] = (uint16_t)(i * 2654435761u >> 16);
    std::vector<uint16_t> before(px, px + line * cy), expect = before;
    for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) {
            uint16_t sv = before[(c.sy + y) * line + c.sx + x], &dv = expect[(c.dy + y) * line + c.dx + x];
            dv = c.rop4 == 0xCCCC ? sv : (uint16_t)(sv ^ dv);
        }
    SURFOBJ view = b->so;
    POINTL src{c.sx, c.sy};
    if (c.secondObject) {
        view.pvScan0 = px + viewOrigin * line + viewOrigin;
        view.sizlBitmap = SIZEL{cx - viewOrigin, cy - viewOrigin};
        src = POINTL{c.sx - viewOrigin, c.sy - viewOrigin};
    }
    kvgdi::BltRequest r;
    r.dst = &b->so;
    r.rcDst = RECTL{c.dx, c.dy, c.dx + w, c.dy + h};
    r.src = &view;
    r.ptSrc = src;
    r.rop4 = c.rop4;
    ASSERT_TRUE(gdi.Blt(r));
    EXPECT_EQ(std::vector<uint16_t>(px, px + line * cy), expect);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, MemoryMove,
    ::testing::Values(MoveCase{"Down", 20, 10, 20, 25, 0xCCCC, false}, MoveCase{"Up", 20, 25, 20, 10, 0xCCCC, false},
                      MoveCase{"Left", 30, 20, 18, 20, 0xCCCC, false}, MoveCase{"Right", 18, 20, 30, 20, 0xCCCC, false},
                      MoveCase{"DiagonalDownRight", 10, 10, 17, 23, 0xCCCC, false},
                      MoveCase{"DiagonalUpLeft", 17, 23, 10, 10, 0xCCCC, false},
                      MoveCase{"DiagonalDownLeft", 30, 10, 22, 21, 0xCCCC, false},
                      MoveCase{"XorRight", 18, 20, 21, 20, 0x6666, false},
                      MoveCase{"XorLeft", 21, 20, 18, 20, 0x6666, false},
                      MoveCase{"SecondObjectDown", 20, 10, 20, 25, 0xCCCC, true},
                      MoveCase{"SecondObjectDiagonalDownRight", 10, 10, 17, 23, 0xCCCC, true},
                      MoveCase{"SecondObjectXorRight", 18, 20, 21, 20, 0x6666, true},
                      MoveCase{"SecondObjectUp", 20, 25, 20, 10, 0xCCCC, true}),
    [](const ::testing::TestParamInfo<MoveCase> &i) { return std::string(i.param.name); });

}  // namespace
