// The software cursor, pixel by pixel in video memory: drawing and erasing, clipping at the screen's
// edges, colour and mono shapes, its removal around blits and lines that touch it (all line
// directions, also on a rotated screen), and shape changes that fail half-way.
#include "lcdgfx_fixture.h"

namespace {

using namespace lcdtest;

constexpr LONG kCursor = 16;  // pointer width and height
constexpr LONG kHotX = 2, kHotY = 3;

bool AndBit(LONG i, LONG j) { return (i + 2 * j) % 3 != 0; }
bool XorBit(LONG i, LONG j) { return (i * j) % 5 == 1; }
uint16_t ColourPixel(LONG i, LONG j) { return (uint16_t)(0x0421 * ((i + j) & 7)); }

class Cursor : public DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(Start());
        mask = MakeMask();
        ASSERT_NE(mask, nullptr);
        PaintScreen();
    }

    // 1 bit per pixel, AND mask above the XOR mask.
    kvgdi::Bitmap *MakeMask(LONG size = kCursor) {
        kvgdi::Bitmap *m = gdi.CreateMemoryBitmap(size, 2 * size, BMF_1BPP);
        if (!m) return nullptr;
        for (LONG j = 0; j < 2 * size; ++j)
            for (LONG i = 0; i < size; ++i) {
                bool bit = j < size ? AndBit(i, j) : XorBit(i, j - size);
                BYTE *row = static_cast<BYTE *>(m->so.pvScan0) + j * m->so.lDelta;
                if (bit) row[i / 8] |= (BYTE)(0x80 >> (i % 8));
            }
        return m;
    }
    kvgdi::Bitmap *MakeColour(LONG size = kCursor) {
        kvgdi::Bitmap *c = gdi.CreateMemoryBitmap(size, size, BMF_16BPP);
        for (LONG j = 0; j < size; ++j)
            for (LONG i = 0; i < size; ++i)
                reinterpret_cast<uint16_t *>(static_cast<BYTE *>(c->so.pvScan0) + j * c->so.lDelta)[i] =
                    ColourPixel(i, j);
        return c;
    }

    std::vector<uint16_t> Screen() {
        std::vector<uint16_t> s;
        for (LONG y = 0; y < kHeight; ++y)
            for (LONG x = 0; x < kWidth; ++x) s.push_back(Px(x, y));
        return s;
    }
    static std::vector<uint16_t> PaintedScreen() {
        std::vector<uint16_t> s;
        for (LONG y = 0; y < kHeight; ++y)
            for (LONG x = 0; x < kWidth; ++x) s.push_back(Pattern(x, y));
        return s;
    }
    // The screen with the cursor drawn over 'base' at (x, y): its rectangle's last column and row stay
    // out, and so do the screen's last column and row.
    static std::vector<uint16_t> WithCursor(std::vector<uint16_t> base, LONG x, LONG y, bool colour,
                                            LONG size = kCursor) {
        LONG left = x - kHotX, top = y - kHotY;
        for (LONG j = 0; j < size - 1; ++j)
            for (LONG i = 0; i < size - 1; ++i) {
                LONG sx = left + i, sy = top + j;
                if (sx < 0 || sy < 0 || sx >= kWidth - 1 || sy >= kHeight - 1) continue;
                uint16_t &p = base[sy * kWidth + sx];
                p = (uint16_t)((p & (AndBit(i, j) ? 0xFFFF : 0)) ^ (XorBit(i, j) ? 0xFFFF : 0));
                if (colour) p |= ColourPixel(i, j);
            }
        return base;
    }

    kvgdi::Bitmap *mask = nullptr;
};

TEST_F(Cursor, DrawThenEraseRestoresTheScreen) {
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY));
    EXPECT_EQ(Screen(), PaintedScreen());  // a new shape is not drawn before it is moved
    gdi.MovePointer(100, 120);
    EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), 100, 120, false));
    gdi.MovePointer(101, 121);
    EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), 101, 121, false));
    gdi.MovePointer(-1, -1);
    EXPECT_EQ(Screen(), PaintedScreen());
    gdi.MovePointer(-1, -1);  // stays erased
    EXPECT_EQ(Screen(), PaintedScreen());
}

TEST_F(Cursor, ColourShapeThenMonoShapeOfTheSameSize) {
    ASSERT_TRUE(gdi.SetPointerShape(mask, MakeColour(), kHotX, kHotY, 60, 70));
    EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), 60, 70, true));
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 60, 70));
    EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), 60, 70, false));
    ASSERT_TRUE(gdi.SetPointerShape(nullptr, nullptr, 0, 0));  // no mask: hidden
    EXPECT_EQ(Screen(), PaintedScreen());
    gdi.MovePointer(80, 80);
    EXPECT_EQ(Screen(), PaintedScreen());
}

struct EdgeCase {
    const char *name;
    LONG x, y;
    bool offScreen;
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class CursorEdges : public Cursor, public ::testing::WithParamInterface<EdgeCase> {};

// A cursor clipped to nothing saves and draws nothing: no byte of video memory (the columns right of the
// screen, the rows below it, the cursor's own surfaces) changes.
TEST_P(CursorEdges, ClippedToTheScreen) {
    const EdgeCase &c = GetParam();
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY));
    std::vector<uint16_t> before = VramCopy();
    gdi.MovePointer(c.x, c.y);
    if (c.offScreen) {
        EXPECT_TRUE(VramCopy() == before);
    } else {
        EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), c.x, c.y, false));
    }
    gdi.MovePointer(-1, -1);
    EXPECT_EQ(Screen(), PaintedScreen());
}

INSTANTIATE_TEST_SUITE_P(Positions, CursorEdges,
                         ::testing::Values(EdgeCase{"TopLeft", -5, -4, false}, EdgeCase{"BottomRight", 235, 315, false},
                                           EdgeCase{"RightEdge", kWidth - 1, 100, false},
                                           EdgeCase{"OffRight", kWidth + 10, 100, true},
                                           EdgeCase{"JustOffRight", kWidth + kHotX - 1, 100, true},
                                           EdgeCase{"OffBottom", 100, kHeight + 20, true},
                                           EdgeCase{"OffLeft", -30, 100, true}, EdgeCase{"OffTop", 100, -30, true}),
                         [](const ::testing::TestParamInfo<EdgeCase> &i) { return std::string(i.param.name); });

// ---- Removal around drawing ---------------------------------------------------------------------------
// One drawing operation in screen coordinates.
struct Op {
    const char *name;
    bool line;
    RECTL rc;       // blit destination, or (x0, y0, x1, y1) of a line
    POINTL src;     // blit source (copy) in the screen; fill when x < 0
};

struct ExclusionCase {
    Op op;
    int rotation;
};

void PrintTo(const ExclusionCase &c, std::ostream *os) { *os << c.op.name << " at rotation " << c.rotation; }

class CursorExclusion : public Cursor, public ::testing::WithParamInterface<ExclusionCase> {
protected:
    void Draw(const Op &op) {
        if (op.line) {
            kvgdi::LineRequest l;
            l.dst = gdi.Primary();
            l.points = {POINTL{op.rc.left, op.rc.top}, POINTL{op.rc.right, op.rc.bottom}};
            l.colour = 0xF00F;
            ASSERT_TRUE(gdi.Line(l));
        } else if (op.src.x < 0) {
            ASSERT_TRUE(gdi.Fill(gdi.Primary(), op.rc, 0x0FF0));
        } else {
            ASSERT_TRUE(gdi.Copy(gdi.Primary(), op.rc, gdi.Primary(), op.src));
        }
    }
};

// The same operation with the cursor shown and without it leaves the same screen once the cursor is
// gone; while it is shown, the cursor sits on top of the new pixels.
TEST_P(CursorExclusion, OperationUnderTheCursor) {
    const ExclusionCase &c = GetParam();
    if (c.rotation != DMDO_0) {
        ASSERT_EQ(gdi.SetRotation((ULONG)c.rotation), 0u);
    }
    const LONG cx = 120, cy = 160;  // cursor position, screen coordinates
    PaintScreen();
    Draw(c.op);
    std::vector<uint16_t> reference = Screen();

    PaintScreen();
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, cx, cy));
    Draw(c.op);
    if (c.rotation == DMDO_0) {
        EXPECT_EQ(Screen(), WithCursor(reference, cx, cy, false));
    } else {
        EXPECT_NE(Screen(), reference);  // the cursor is still on the screen
    }
    gdi.MovePointer(-1, -1);
    EXPECT_EQ(Screen(), reference);
}

// Lines through the cursor in each of the eight octants (major extent 40, minor 10), a horizontal one,
// a fill and copies reading from or writing over the cursor.
const Op kOps[] = {
    {"Octant0", true, RECTL{100, 155, 140, 165}, {}}, {"Octant1", true, RECTL{115, 140, 125, 180}, {}},
    {"Octant2", true, RECTL{125, 140, 115, 180}, {}}, {"Octant3", true, RECTL{140, 155, 100, 165}, {}},
    {"Octant4", true, RECTL{140, 165, 100, 155}, {}}, {"Octant5", true, RECTL{125, 180, 115, 140}, {}},
    {"Octant6", true, RECTL{115, 180, 125, 140}, {}}, {"Octant7", true, RECTL{100, 165, 140, 155}, {}},
    {"Horizontal", true, RECTL{90, 160, 150, 160}, {}},
    // Lines that enter the cursor only near their far end, from each side: a bounding box mirrored
    // about the start point would miss the cursor and leave the line's pixels under it unsaved.
    {"EdgeRightDown", true, RECTL{80, 149, 120, 159}, {}}, {"EdgeLeftUp", true, RECTL{171, 180, 131, 170}, {}},
    {"EdgeRightUp", true, RECTL{80, 180, 120, 170}, {}}, {"EdgeLeftDown", true, RECTL{171, 149, 131, 159}, {}},
    {"EdgeDownRight", true, RECTL{110, 119, 120, 159}, {}}, {"EdgeUpLeft", true, RECTL{141, 210, 131, 170}, {}},
    {"EdgeUpRight", true, RECTL{110, 210, 120, 170}, {}}, {"EdgeDownLeft", true, RECTL{141, 119, 131, 159}, {}},
    {"FillOver", false, RECTL{110, 150, 125, 170}, {-1, -1}},
    {"CopyOver", false, RECTL{115, 155, 135, 175}, {10, 10}},
    {"CopyFrom", false, RECTL{10, 10, 40, 40}, {110, 150}},
};

std::vector<ExclusionCase> ExclusionCases() {
    std::vector<ExclusionCase> v;
    for (int rotation : {DMDO_0, DMDO_90})
        for (const Op &op : kOps) v.push_back(ExclusionCase{op, rotation});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Ops, CursorExclusion, ::testing::ValuesIn(ExclusionCases()),
                         [](const ::testing::TestParamInfo<ExclusionCase> &i) {
                             return std::string(i.param.op.name) + "_Rot" + std::to_string(i.param.rotation);
                         });

TEST_F(Cursor, LineWithAnInvalidDirectionDrawsNothing) {
    GPE *gpe = Display();
    ASSERT_NE(gpe, nullptr);
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 50, 50));
    std::vector<uint16_t> before = Screen();
    GPELineParms lp{};
    lp.pDst = gpe->PrimarySurface();
    lp.xStart = 10;
    lp.yStart = 10;
    lp.cPels = 20;
    lp.dM = 20;
    lp.iDir = 8;
    lp.mix = 0x0D0D;
    lp.solidColor = 0xFFFF;
    ASSERT_EQ(gpe->Line(&lp, gpePrepare), S_OK);
    EXPECT_EQ(lp.pLine(gpe, &lp), E_INVALIDARG);
    EXPECT_TRUE(kv::LogContains("Invalid direction: 8\r\n"));
    EXPECT_EQ(Screen(), before);
}

// A malformed line record (minor extent without major extent) is excluded from the cursor as a point,
// not a division by zero.
TEST_F(Cursor, LineWithoutMajorExtentIsAPoint) {
    GPE *gpe = Display();
    ASSERT_NE(gpe, nullptr);
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 50, 50));
    GPELineParms lp{};
    lp.pDst = gpe->PrimarySurface();
    lp.xStart = 40;
    lp.yStart = 40;
    lp.cPels = 1;
    lp.dM = 0;
    lp.dN = 3;
    lp.iDir = 0;
    lp.mix = 0x0D0D;
    lp.solidColor = 0xFFFF;
    ASSERT_EQ(gpe->Line(&lp, gpePrepare), S_OK);
    EXPECT_EQ(lp.pLine(gpe, &lp), S_OK);
    gdi.MovePointer(-1, -1);
    EXPECT_EQ(Px(40, 40), 0xFFFF);
}

// Rotating with the cursor shown takes it off at its old place and draws it at the rotated one: once
// it is moved away, the screen is the painted one everywhere.
TEST_F(Cursor, RotationWithTheCursorShownLeavesNoTrace) {
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 60, 90));
    ASSERT_NE(Screen(), PaintedScreen());
    ASSERT_EQ(gdi.SetRotation(DMDO_90), 0u);
    EXPECT_NE(Screen(), PaintedScreen());  // drawn again, rotated
    gdi.MovePointer(100, 30);
    gdi.MovePointer(-1, -1);
    EXPECT_EQ(Screen(), PaintedScreen());
    ASSERT_EQ(gdi.SetRotation(DMDO_0), 0u);
    EXPECT_EQ(Screen(), PaintedScreen());
}

// The cursor reads a 1 bpp mask and a colour image in the display's format; other formats are refused
// and the cursor stays as it was.
TEST_F(Cursor, ShapesInFormatsTheCursorCannotUseAreRefused) {
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 30, 30));
    std::vector<uint16_t> shown = Screen();
    kvgdi::Bitmap *colour8 = gdi.CreateMemoryBitmap(kCursor, kCursor, BMF_8BPP);
    kvgdi::Bitmap *mask8 = gdi.CreateMemoryBitmap(kCursor, 2 * kCursor, BMF_8BPP);
    ASSERT_TRUE(colour8 && mask8);
    memset(colour8->memory.data(), 0xFF, colour8->memory.size());
    EXPECT_FALSE(gdi.SetPointerShape(mask, colour8, kHotX, kHotY, 30, 30));
    EXPECT_FALSE(gdi.SetPointerShape(mask8, nullptr, kHotX, kHotY, 30, 30));
    EXPECT_EQ(Screen(), shown);
    gdi.MovePointer(-1, -1);
    EXPECT_EQ(Screen(), PaintedScreen());
}

// A shape change whose surfaces cannot all be created leaves no surfaces and a hidden cursor, from
// which the next shape works; after it, the resources are those before the failed change. (A failure
// that the allocation absorbs, a video-memory rectangle that goes to system memory instead, still
// gives the whole new shape.)
TEST_F(Cursor, ShapeChangeFailingHalfWay) {
    const LONG kOther = 20;
    kvgdi::Bitmap *bigMask = MakeMask(kOther);
    kvgdi::Bitmap *bigColour = MakeColour(kOther);
    ASSERT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 30, 30));
    unsigned failures = 0;
    kvtest::WalkReport walk = kvtest::WalkFailures(
        [&] {
            PaintScreen();
            return gdi.SetPointerShape(bigMask, bigColour, kHotX, kHotY, 40, 40) != FALSE;
        },
        [&](bool ok) {
            if (ok) {
                EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), 40, 40, true, kOther));
            } else {
                ++failures;
                EXPECT_EQ(Screen(), PaintedScreen());
                gdi.MovePointer(50, 50);
                EXPECT_EQ(Screen(), PaintedScreen());
            }
            // Back to the first shape, from which the next step starts.
            gdi.MovePointer(-1, -1);
            EXPECT_TRUE(gdi.SetPointerShape(mask, nullptr, kHotX, kHotY, 30, 30));
            EXPECT_EQ(Screen(), WithCursor(PaintedScreen(), 30, 30, false));
        });
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_GE(failures, 4u);  // at least the object of each of the four surfaces
}

}  // namespace
