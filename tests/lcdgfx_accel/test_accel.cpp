// The accelerated blit and line of the display object against the 2D engine model: which requests go
// to the engine, that the engine's pixels equal the software's, the band order of overlapping copies,
// the fall-back when the engine refuses a command, and a display whose engine is unusable.
#include <algorithm>

#include "board_rig.h"

namespace {

using namespace accel;
using lcdtest::Dword;
using lcdtest::DisplayKey;

class Accel : public BoardDisplay {};

// ---- Which blits go to the engine -------------------------------------------------------------------

struct BltCase {
    const char *name;
    std::string registry;  // over the panel image
    LONG w, h;             // rectangle
    LONG sx, dx;           // source and destination x (y 0 in both)
    bool sameSurface;      // source and destination in one surface, on the same rows
    bool systemSource;
    ROP4 rop4;
    ULONG rotation;
    size_t commands;       // the engine's commands for it (0: software)
};

class BltDecision : public Accel, public ::testing::WithParamInterface<BltCase> {};

// Whatever the path, the destination ends up as the framework's software blit makes it.
TEST_P(BltDecision, PathAndPixels) {
    const BltCase &c = GetParam();
    LoadRegistry(c.registry);
    ASSERT_TRUE(Start());
    if (c.rotation) {
        ASSERT_EQ(gdi.SetRotation(c.rotation), 0u);
    }
    SURFOBJ *dst = Vram(128, 64), *src = c.systemSource ? Memory(128, 64) : Vram(128, 64);
    SURFOBJ *refDst = Memory(128, 64), *refSrc = Memory(128, 64);
    Paint(src, 0x0F0F);
    Paint(refSrc, 0x0F0F);
    if (c.sameSurface) src = dst, refSrc = refDst;
    RECTL rc{c.dx, 0, c.dx + c.w, c.h};
    size_t before = Ran();
    ASSERT_TRUE(Copy(dst, rc, src, POINTL{c.sx, 0}, c.rop4));
    ASSERT_TRUE(Copy(refDst, rc, refSrc, POINTL{c.sx, 0}, c.rop4));
    EXPECT_EQ(Ran() - before, c.commands);
    EXPECT_EQ(Pixels(dst), Pixels(refDst));
}

const std::string kBus16 = DisplayKey(Dword("VRAMBusWidth", 16));

INSTANTIATE_TEST_SUITE_P(
    Table, BltDecision,
    ::testing::Values(BltCase{"Copy40x25", "", 40, 25, 0, 0, false, false, 0xCCCC, 0, 1},
                      BltCase{"Copy40x24", "", 40, 24, 0, 0, false, false, 0xCCCC, 0, 0},
                      BltCase{"RopNotInTable", "", 64, 32, 0, 0, false, false, 0x9999, 0, 0},
                      BltCase{"SourceInSystemMemory", "", 64, 32, 0, 0, false, true, 0xCCCC, 0, 0},
                      BltCase{"SameRowsRightBy8", "", 64, 32, 0, 8, true, false, 0xCCCC, 0, 0},
                      BltCase{"SameRowsLeftBy8", "", 64, 32, 8, 0, true, false, 0xCCCC, 0, 0},
                      BltCase{"SameRowsApart", "", 40, 30, 0, 60, true, false, 0xCCCC, 0, 1},
                      BltCase{"Rotated90", "", 64, 32, 0, 0, false, false, 0xCCCC, DMDO_90, 0},
                      BltCase{"OddToEvenOn32BitBus", "", 40, 30, 3, 10, false, false, 0xCCCC, 0, 0},
                      BltCase{"OddToOddOn32BitBus", "", 40, 30, 3, 11, false, false, 0xCCCC, 0, 1},
                      BltCase{"OddToEvenOn16BitBus", kBus16, 40, 30, 3, 10, false, false, 0xCCCC, 0, 1}),
    [](const ::testing::TestParamInfo<BltCase> &i) { return std::string(i.param.name); });

// Flags the engine cannot honour, through the display object's own blit routine.
TEST_F(Accel, BlitFlagsKeepTheBlitInSoftware) {
    ASSERT_TRUE(Start());
    GPE *display = Display();
    ASSERT_NE(display, nullptr);
    SURFOBJ *dst = Vram(64, 32), *src = Vram(64, 32);
    for (ULONG flags : {0x04u, 0x08u, 0x10u, 0x0u}) {
        SCOPED_TRACE(flags);
        RECTL rc{0, 0, 64, 32};
        GPEBltParms p{};
        p.pDst = static_cast<GPESurf *>(dst->dhsurf);
        p.pSrc = static_cast<GPESurf *>(src->dhsurf);
        p.prclDst = &rc;
        p.prclSrc = &rc;
        p.rop4 = 0xCCCC;
        p.bltFlags = flags;
        p.solidColor = BRUSH_NOT_SOLID;
        ASSERT_EQ(display->BltPrepare(&p), S_OK);
        size_t before = Ran();
        EXPECT_EQ(p.pBlt(display, &p), S_OK);
        EXPECT_EQ(Ran() - before, flags ? 0u : 1u);
        display->BltComplete(&p);
    }
}

// ---- Output equivalence ---------------------------------------------------------------------------

struct RopCase {
    ROP4 rop4;
    bool source;
    std::vector<uint16_t> operations;  // the engine operations of its commands
};

TEST_F(Accel, EveryEngineRopDrawsWhatTheSoftwareDraws) {
    const RopCase rops[] = {
        {0xCCCC, true, {0}}, {0xEEEE, true, {1}}, {0x8888, true, {2}}, {0x4444, true, {4, 2}},
        {0x6666, true, {3}}, {0x0000, false, {3}}, {0x3333, true, {4}}, {0x5555, false, {4}},
        {0x1111, true, {5}}, {0x2222, true, {4, 5}}, {0xBBBB, true, {4, 6}}, {0xFFFF, false, {7}},
    };
    ASSERT_TRUE(Start());
    SURFOBJ *dst = Vram(80, 40), *src = Vram(80, 40), *refDst = Memory(80, 40), *refSrc = Memory(80, 40);
    Paint(src, 0x5A5A);
    Paint(refSrc, 0x5A5A);
    for (const RopCase &c : rops) {
        SCOPED_TRACE(c.rop4);
        Paint(dst, (uint16_t)c.rop4);
        Paint(refDst, (uint16_t)c.rop4);
        RECTL rc{4, 3, 74, 33};  // 70 x 30
        size_t before = Ran();
        ASSERT_TRUE(Copy(dst, rc, c.source ? src : nullptr, POINTL{6, 5}, c.rop4));
        ASSERT_TRUE(Copy(refDst, rc, c.source ? refSrc : nullptr, POINTL{6, 5}, c.rop4));
        EXPECT_EQ(Pixels(dst), Pixels(refDst));
        std::vector<Command> cmds = RanSince(before);
        ASSERT_EQ(cmds.size(), c.operations.size());
        for (size_t i = 0; i < cmds.size(); ++i) {
            EXPECT_EQ(cmds[i][kOp], c.operations[i]);
            EXPECT_EQ(cmds[i][kWidth], 70);
            EXPECT_EQ(cmds[i][kHeight], 30);
            EXPECT_EQ(cmds[i][kDstX], EngineX(*dst, 4));
            EXPECT_EQ(cmds[i][kDstY], EngineY(*dst, 3));
            bool fromSource = c.source && i + 1 == cmds.size();  // an inversion pass reads the destination
            EXPECT_EQ(cmds[i][kSrcX], fromSource ? EngineX(*src, 6) : EngineX(*dst, 4));
            EXPECT_EQ(cmds[i][kSrcY], fromSource ? EngineY(*src, 5) : EngineY(*dst, 3));
        }
    }
}

// A clipped blit: the engine draws the clipped part only (the framework passes the whole rectangle and
// the clip rectangle).
TEST_F(Accel, ClippedBlitDrawsOnlyInsideTheClip) {
    ASSERT_TRUE(Start());
    SURFOBJ *dst = Vram(100, 60), *src = Vram(100, 60), *refDst = Memory(100, 60), *refSrc = Memory(100, 60);
    Paint(src, 0x3C3C);
    Paint(refSrc, 0x3C3C);
    const std::vector<RECTL> clips = {RECTL{10, 5, 60, 45}, RECTL{70, 0, 100, 60}};
    size_t before = Ran();
    ASSERT_TRUE(Copy(dst, RECTL{0, 0, 90, 50}, src, POINTL{6, 5}, 0xCCCC, clips));
    ASSERT_TRUE(Copy(refDst, RECTL{0, 0, 90, 50}, refSrc, POINTL{6, 5}, 0xCCCC, clips));
    EXPECT_EQ(Pixels(dst), Pixels(refDst));
    std::vector<Command> cmds = RanSince(before);
    ASSERT_EQ(cmds.size(), 2u);  // 50 x 40 and 20 x 50 pixels
    EXPECT_EQ(cmds[0][kWidth], 50);
    EXPECT_EQ(cmds[0][kHeight], 40);
    EXPECT_EQ(cmds[0][kDstX], EngineX(*dst, 10));
    EXPECT_EQ(cmds[0][kSrcX], EngineX(*src, 16));
    EXPECT_EQ(cmds[1][kWidth], 20);
    EXPECT_EQ(cmds[1][kHeight], 50);
}

// ---- Overlapping copies -------------------------------------------------------------------------

struct OverlapCase {
    const char *name;
    LONG sx, sy, dx, dy;
    ROP4 rop4;
    std::vector<uint16_t> bandRows;  // rows of the commands, in the order sent
};

class Overlaps : public Accel, public ::testing::WithParamInterface<OverlapCase> {};

// Moving a rectangle within one surface gives what a copy through a buffer gives, in bands no taller
// than the distance, the lowest first when moving down.
TEST_P(Overlaps, BandsInOrderAndPixelsAsThroughABuffer) {
    const OverlapCase &c = GetParam();
    ASSERT_TRUE(Start());
    SURFOBJ *s = Vram(140, 180);
    std::vector<uint16_t> before = Pixels(s);
    std::vector<uint16_t> expect = before;
    const LONG w = 100, h = 100;
    for (LONG y = 0; y < h; ++y)
        for (LONG x = 0; x < w; ++x) {
            uint16_t sv = before[(c.sy + y) * 140 + c.sx + x], dv = before[(c.dy + y) * 140 + c.dx + x];
            expect[(c.dy + y) * 140 + c.dx + x] = c.rop4 == 0xCCCC ? sv : (uint16_t)(sv & ~dv);  // 0x4444
        }
    size_t n = Ran();
    ASSERT_TRUE(Copy(s, RECTL{c.dx, c.dy, c.dx + w, c.dy + h}, s, POINTL{c.sx, c.sy}, c.rop4));
    EXPECT_EQ(Pixels(s), expect);
    std::vector<Command> cmds = RanSince(n);
    ASSERT_EQ(cmds.size(), c.bandRows.size());
    LONG lastY = -1;
    for (size_t i = 0; i < cmds.size(); ++i) {
        EXPECT_EQ(cmds[i][kHeight], c.bandRows[i]) << i;
        LONG y = cmds[i][kDstY];
        if (lastY >= 0 && cmds[i][kOp] != 4) {
            EXPECT_TRUE(c.dy > c.sy ? y < lastY : y > lastY) << i;
        }
        if (cmds[i][kOp] != 4) lastY = y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Overlaps,
    ::testing::Values(OverlapCase{"Down30", 0, 0, 0, 30, 0xCCCC, {30, 30, 30, 10}},
                      OverlapCase{"Up30", 0, 30, 0, 0, 0xCCCC, {30, 30, 30, 10}},
                      OverlapCase{"DiagonalDownRight", 0, 0, 20, 45, 0xCCCC, {45, 45, 10}},
                      OverlapCase{"DiagonalUpLeft", 20, 45, 0, 0, 0xCCCC, {45, 45, 10}},
                      OverlapCase{"DiagonalDownLeft", 30, 10, 0, 60, 0xCCCC, {50, 50}},
                      OverlapCase{"EraseDown40", 0, 0, 0, 40, 0x4444, {40, 40, 40, 40, 20, 20}}),
    [](const ::testing::TestParamInfo<OverlapCase> &i) { return std::string(i.param.name); });

// ---- A refused command ------------------------------------------------------------------------------

// The engine takes the inversion pass of a two-pass rop and then refuses the second pass: the
// inversion is undone and the blit drawn in software, with the same result.
TEST_F(Accel, RefusedSecondPassIsUndoneAndDrawnInSoftware) {
    kv::ClockSetScale(1);
    ASSERT_TRUE(Start());
    SURFOBJ *filler = Vram(64, 40), *fillerDst = Vram(64, 40);
    SURFOBJ *dst = Vram(80, 40), *src = Vram(80, 40), *refDst = Memory(80, 40), *refSrc = Memory(80, 40);
    Paint(src, 0x5A5A);
    Paint(refSrc, 0x5A5A);
    ge->SetMode(Mode::Stalled);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Copy(fillerDst, RECTL{0, 0, 40, 25}, filler, POINTL{0, 0}));
    ASSERT_EQ(ge->FifoWords(), 48u);
    std::thread release = ReleaseOnTimeout();
    ASSERT_TRUE(Copy(dst, RECTL{0, 0, 70, 30}, src, POINTL{0, 0}, 0x4444));
    release.join();
    ASSERT_TRUE(Copy(refDst, RECTL{0, 0, 70, 30}, refSrc, POINTL{0, 0}, 0x4444));
    EXPECT_EQ(Pixels(dst), Pixels(refDst));
    std::vector<Command> cmds = ge->Executed();
    ASSERT_EQ(cmds.size(), 5u);  // the fillers and the inversion pass
    EXPECT_EQ(cmds.back()[kOp], 4);
    EXPECT_EQ(ge->Overflows(), 0u);
}

// The same with an engine that never comes to rest: the inversion pass it holds could still run over
// an undo, so the blit fails instead of reporting a result the engine would spoil.
TEST_F(Accel, RefusedSecondPassOnAnEngineThatNeverRestsFails) {
    kv::ClockSetScale(1);
    ASSERT_TRUE(Start());
    SURFOBJ *filler = Vram(64, 40), *fillerDst = Vram(64, 40);
    SURFOBJ *dst = Vram(80, 40), *src = Vram(80, 40);
    ge->SetMode(Mode::Stalled);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(Copy(fillerDst, RECTL{0, 0, 40, 25}, filler, POINTL{0, 0}));
    EXPECT_FALSE(Copy(dst, RECTL{0, 0, 70, 30}, src, POINTL{0, 0}, 0x4444));
    EXPECT_TRUE(kv::LogContains("FinishBandsInSoftware: the 2D engine did not come to rest, blit abandoned\r\n"));
    ge->SetMode(Mode::Immediate);
}

// An overlapping copy whose third band is refused: the rows not taken are drawn in software.
TEST_F(Accel, RefusedBandIsDrawnInSoftware) {
    kv::ClockSetScale(1);
    ASSERT_TRUE(Start());
    SURFOBJ *filler = Vram(64, 40), *fillerDst = Vram(64, 40), *s = Vram(140, 180);
    std::vector<uint16_t> before = Pixels(s), expect = before;
    for (LONG y = 0; y < 100; ++y)
        for (LONG x = 0; x < 100; ++x) expect[(y + 30) * 140 + x] = before[y * 140 + x];
    ge->SetMode(Mode::Stalled);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Copy(fillerDst, RECTL{0, 0, 40, 25}, filler, POINTL{0, 0}));
    std::thread release = ReleaseOnTimeout();
    ASSERT_TRUE(Copy(s, RECTL{0, 30, 100, 130}, s, POINTL{0, 0}));
    release.join();
    EXPECT_EQ(Pixels(s), expect);
    std::vector<Command> cmds = ge->Executed();
    ASSERT_EQ(cmds.size(), 5u);  // three fillers, the two lowest bands
    EXPECT_EQ(cmds[3][kDstY], EngineY(*s, 100));
    EXPECT_EQ(cmds[4][kDstY], EngineY(*s, 70));
    EXPECT_TRUE(kv::LogContains(kFifoTimeout));
}

// ---- Lines --------------------------------------------------------------------------------------------

struct DirCase {
    int iDir;
    LONG x, y;  // start (screen)
    LONG x0, y0, x1, y1;  // the command's end points (screen)
};

// A line of 10 pixels from each octant's start: the engine gets its end points in increasing order.
TEST_F(Accel, LineEndPointsForEveryDirection) {
    const DirCase cases[] = {
        {0, 50, 20, 50, 20, 59, 20}, {7, 50, 20, 50, 20, 59, 20}, {1, 50, 20, 50, 20, 50, 29},
        {2, 50, 20, 50, 20, 50, 29}, {3, 50, 20, 41, 20, 50, 20}, {4, 50, 20, 41, 20, 50, 20},
        {5, 50, 20, 50, 11, 50, 20}, {6, 50, 20, 50, 11, 50, 20},
    };
    ASSERT_TRUE(Start());
    GPE *display = Display();
    ASSERT_NE(display, nullptr);
    SURFOBJ *primary = gdi.Primary();
    RECTL clip{0, 0, lcdtest::kWidth, lcdtest::kHeight};
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.iDir);
        GPELineParms lp{};
        lp.pDst = static_cast<GPESurf *>(primary->dhsurf);
        lp.xStart = c.x;
        lp.yStart = c.y;
        lp.cPels = 10;
        lp.dM = 10;
        lp.iDir = c.iDir;
        lp.solidColor = 0x7BEF;
        lp.mix = 0x0D0D;
        lp.prclClip = &clip;
        ASSERT_EQ(display->Line(&lp, gpeSingle), S_OK);
        size_t before = Ran();
        EXPECT_EQ(lp.pLine(display, &lp), S_OK);
        std::vector<Command> cmds = RanSince(before);
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0][kX0], c.x0);
        EXPECT_EQ(cmds[0][kY0], c.y0);
        EXPECT_EQ(cmds[0][kX1], c.x1);
        EXPECT_EQ(cmds[0][kY1], c.y1);
        EXPECT_EQ(cmds[0][kColour], 0x7BEF);
        for (LONG i = 0; i < 10; ++i) {
            LONG x = c.x0 == c.x1 ? c.x0 : c.x0 + i, y = c.x0 == c.x1 ? c.y0 + i : c.y0;
            EXPECT_EQ(Px(primary, x, y), 0x7BEF) << i;
        }
        display->Line(&lp, gpeComplete);
    }
}

struct LineCase {
    const char *name;
    std::vector<POINTL> points;
    ULONG style, styleState;
    MIX mix;
    bool clipped;
    int commands;
    uint16_t pattern, operation;
};

class Lines : public Accel, public ::testing::WithParamInterface<LineCase> {};

// Each line on the engine or in software draws the pixels the software line draws.
TEST_P(Lines, PathAndPixels) {
    const LineCase &c = GetParam();
    ASSERT_TRUE(Start());
    SURFOBJ *dst = Vram(100, 60), *ref = Memory(100, 60);
    kvgdi::LineRequest r;
    r.points = c.points;
    r.colour = 0x1F3C;
    r.mix = c.mix;
    r.styleMask = c.style;
    r.styleState = c.styleState;
    if (c.clipped) r.clip = {RECTL{5, 5, 95, 55}};
    size_t before = Ran();
    r.dst = dst;
    ASSERT_TRUE(gdi.Line(r));
    r.dst = ref;
    ASSERT_TRUE(gdi.Line(r));
    EXPECT_EQ(Pixels(dst), Pixels(ref));
    std::vector<Command> cmds = RanSince(before);
    ASSERT_EQ((int)cmds.size(), c.commands);
    if (c.commands) {
        EXPECT_EQ(cmds[0][kPattern], c.pattern);
        EXPECT_EQ(cmds[0][kLineOp], c.operation);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lines,
    ::testing::Values(
        LineCase{"SolidCopy", {{0, 20}, {99, 20}}, 0, 0, 0x0D0D, true, 1, 0xFFFF, 0},
        LineCase{"SolidXor", {{30, 0}, {30, 59}}, 0, 0, 0x0707, true, 1, 0xFFFF, 3},
        LineCase{"DottedXorEven", {{2, 10}, {80, 10}}, 0xAAAAAAAA, 0, 0x0B07, true, 1, 0xAAAA, 3},
        LineCase{"DottedXorOdd", {{2, 10}, {80, 10}}, 0xAAAAAAAA, 1, 0x0B07, true, 1, 0x5555, 3},
        // Drawn from the far end: the pattern starts at that end's style position (0 + 78 - 1, odd).
        LineCase{"DottedXorLeftward", {{80, 12}, {2, 12}}, 0xAAAAAAAA, 0, 0x0B07, true, 1, 0x5555, 3},
        LineCase{"DottedXorLeftwardOdd", {{80, 12}, {3, 12}}, 0xAAAAAAAA, 0, 0x0B07, true, 1, 0xAAAA, 3},
        LineCase{"DottedXorUpward", {{40, 50}, {40, 9}}, 0xAAAAAAAA, 1, 0x0B07, true, 1, 0x5555, 3},
        LineCase{"NoClip", {{0, 20}, {99, 20}}, 0, 0, 0x0D0D, false, 0, 0, 0},
        LineCase{"Diagonal", {{0, 0}, {50, 30}}, 0, 0, 0x0D0D, true, 0, 0, 0},
        LineCase{"OtherMix", {{0, 20}, {99, 20}}, 0, 0, 0x0606, true, 0, 0, 0},
        LineCase{"DottedCopy", {{0, 20}, {99, 20}}, 0xAAAAAAAA, 0, 0x0D0D, true, 0, 0, 0},
        LineCase{"OtherStyle", {{0, 20}, {99, 20}}, 0xF0F0F0F0, 0, 0x0B07, true, 0, 0, 0}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

// A line starting off the surface would need a negative coordinate: software.
TEST_F(Accel, LineBeyondTheEngineRangeGoesToSoftware) {
    ASSERT_TRUE(Start());
    SURFOBJ *primary = gdi.Primary();
    kvgdi::LineRequest r;
    r.dst = primary;
    r.points = {POINTL{5, 30}, POINTL{-20, 30}};
    r.colour = 0x4444;
    r.clip = {RECTL{0, 0, lcdtest::kWidth, lcdtest::kHeight}};
    size_t before = Ran();
    ASSERT_TRUE(gdi.Line(r));
    EXPECT_EQ(Ran(), before);
    for (LONG x = 0; x <= 5; ++x) EXPECT_EQ(Px(primary, x, 30), 0x4444) << x;
}

// At 32 bits per pixel a colour above 16 bits does not fit the command: software.
TEST_F(Accel, WideColourLineGoesToSoftware) {
    LoadRegistry(DisplayKey(Dword("Bpp", 32)));
    ASSERT_TRUE(Start());
    EXPECT_EQ(ge->PixelFormat(), sim::ge2d::FORMAT_32BPP);
    SURFOBJ *primary = gdi.Primary();
    ASSERT_EQ(primary->iBitmapFormat, BMF_32BPP);
    kvgdi::LineRequest r;
    r.dst = primary;
    r.clip = {RECTL{0, 0, lcdtest::kWidth, lcdtest::kHeight}};
    const struct {
        ULONG colour;
        LONG y;
        size_t commands;
    } cases[] = {{0x00123456, 40, 0}, {0x0000BEEF, 41, 1}};
    for (const auto &c : cases) {
        r.colour = c.colour;
        r.points = {POINTL{10, c.y}, POINTL{30, c.y}};
        size_t before = Ran();
        ASSERT_TRUE(gdi.Line(r));
        EXPECT_EQ(Ran() - before, c.commands) << c.colour;
        for (LONG x = 10; x < 30; ++x) {
            const ULONG *row = reinterpret_cast<const ULONG *>(static_cast<BYTE *>(primary->pvScan0) + c.y * primary->lDelta);
            EXPECT_EQ(row[x], c.colour) << x;
        }
    }
}

// The clip registers are programmed only when the clip changes; the very first clip is programmed even
// when it packs to the cache's zero start.
TEST_F(Accel, ClipRegistersFollowTheClipCache) {
    ASSERT_TRUE(Start());
    SURFOBJ *primary = gdi.Primary();
    ge->LogEnable(true);
    auto clipWrites = [&] {
        unsigned n = 0;
        for (const auto &a : ge->Log()) n += a.write && a.offset == sim::ge2d::CLIP_MIN_X;
        return n;
    };
    kvgdi::LineRequest r;
    r.dst = primary;
    r.colour = 0x0FF0;
    r.points = {POINTL{0, 0}, POINTL{40, 0}};
    r.clip = {RECTL{0, 0, 1, 1}};
    ASSERT_TRUE(gdi.Line(r));
    EXPECT_EQ(clipWrites(), 1u);
    EXPECT_EQ(Px(primary, 0, 0), 0x0FF0);
    EXPECT_NE(Px(primary, 1, 0), 0x0FF0);
    r.points = {POINTL{0, 5}, POINTL{40, 5}};
    r.clip = {RECTL{0, 0, 20, 20}};
    ASSERT_TRUE(gdi.Line(r));
    r.points = {POINTL{0, 6}, POINTL{40, 6}};
    ASSERT_TRUE(gdi.Line(r));
    EXPECT_EQ(clipWrites(), 2u);
    EXPECT_EQ(Px(primary, 19, 6), 0x0FF0);
    EXPECT_NE(Px(primary, 20, 6), 0x0FF0);
    sim::Ge2d::Clip clip = ge->ClipRect();
    EXPECT_EQ(clip.maxX, 19u);
    EXPECT_EQ(clip.maxY, 19u);
    EXPECT_TRUE(ge->ClipEnabled());
}

// A line whose clip differs from the one queued lines still use, while the engine does not drain, is
// drawn in software: the clip registers stay as the queued line needs them, and that line draws inside
// its own clip once the engine runs again.
TEST_F(Accel, ClipIsNotRewrittenUnderQueuedLines) {
    ASSERT_TRUE(Start());
    SURFOBJ *primary = gdi.Primary();
    ge->SetMode(Mode::Stalled);
    kvgdi::LineRequest r;
    r.dst = primary;
    r.colour = 0x0FF0;
    r.points = {POINTL{0, 10}, POINTL{60, 10}};
    r.clip = {RECTL{0, 0, 20, 20}};
    ASSERT_TRUE(gdi.Line(r));  // queued on the stalled engine under the clip 0..19
    sim::Ge2d::Clip queued = ge->ClipRect();
    std::thread release = ReleaseOnTimeout();
    r.colour = 0x7007;
    r.points = {POINTL{0, 30}, POINTL{60, 30}};
    r.clip = {RECTL{0, 0, 50, 50}};
    ASSERT_TRUE(gdi.Line(r));
    release.join();
    ge->SetMode(Mode::Immediate);
    sim::Ge2d::Clip now = ge->ClipRect();
    EXPECT_EQ(now.maxX, queued.maxX);
    EXPECT_EQ(now.maxY, queued.maxY);
    EXPECT_EQ(Px(primary, 19, 10), 0x0FF0);
    EXPECT_NE(Px(primary, 20, 10), 0x0FF0);  // the queued line kept its own clip
    EXPECT_EQ(Px(primary, 49, 30), 0x7007);  // the second line, in software
    EXPECT_NE(Px(primary, 50, 30), 0x7007);
}

// A line the stalled engine does not take is drawn in software.
TEST_F(Accel, RefusedLineIsDrawnInSoftware) {
    ASSERT_TRUE(Start());
    SURFOBJ *filler = Vram(64, 40), *fillerDst = Vram(64, 40), *primary = gdi.Primary();
    ge->SetMode(Mode::Stalled);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(Copy(fillerDst, RECTL{0, 0, 40, 25}, filler, POINTL{0, 0}));
    kvgdi::LineRequest r;
    r.dst = primary;
    r.colour = 0x2345;
    r.points = {POINTL{10, 100}, POINTL{60, 100}};
    r.clip = {RECTL{0, 0, lcdtest::kWidth, lcdtest::kHeight}};
    ASSERT_TRUE(gdi.Line(r));
    EXPECT_TRUE(kv::LogContains(kFifoTimeout));
    for (LONG x = 10; x < 60; ++x) EXPECT_EQ(Px(primary, x, 100), 0x2345) << x;
    EXPECT_EQ(ge->FifoWords(), 60u);
    EXPECT_EQ(ge->Overflows(), 0u);
    ge->SetMode(Mode::Immediate);
}

// ---- The engine's set-up ----------------------------------------------------------------------------

TEST_F(Accel, ModeConfiguresTheEngineAndTheDmaRunsIn2D) {
    lcdc->LogEnable(true);
    ASSERT_TRUE(Start());
    // The last writes of the controller programming: power on, then the 2D addressing, the update and
    // the DMA enable set again.
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    for (const auto &a : lcdc->Log())
        if (a.write) writes.emplace_back(a.offset, a.value);
    const std::vector<std::pair<uint32_t, uint32_t>> tail = {
        {sim::lcdc::PWRCON, 0x1F},
        {sim::lcdc::DMACON, sim::lcdc::DMACON_2D},
        {sim::lcdc::DMA2DCFG, (uint32_t)(lcdtest::kStride - lcdtest::kWidth * 2)},
        {sim::lcdc::DMACON, sim::lcdc::DMACON_2D | sim::lcdc::DMACON_UPDATE},
        {sim::lcdc::DMACON, sim::lcdc::DMACON_2D | sim::lcdc::DMACON_DMAEN}};
    auto at = std::search(writes.begin(), writes.end(), tail.begin(), tail.end());
    EXPECT_NE(at, writes.end());
    EXPECT_EQ(ge->PixelFormat(), sim::ge2d::FORMAT_16BPP);
    EXPECT_EQ(ge->Geometry(), sim::ge2d::WIDTH_256 | sim::ge2d::BUS_32);
    EXPECT_EQ(ge->VramBase(), kVramPhys >> 20);
    EXPECT_TRUE(kv::LogContains("Config2DEngine\r\n"));
    uint32_t dmacon = lcdc->Reg(sim::lcdc::DMACON);
    EXPECT_EQ(dmacon & sim::lcdc::DMACON_2D, sim::lcdc::DMACON_2D);
    EXPECT_TRUE(lcdc->DmaEnabled());  // set again after the 2D mode write
    EXPECT_EQ(lcdc->Reg(sim::lcdc::DMA2DCFG), (uint32_t)(lcdtest::kStride - lcdtest::kWidth * 2));
}

struct UnusableCase {
    const char *name;
    std::string registry;
    bool detachEngine;
    const char *message;
};

class Unusable : public Accel, public ::testing::WithParamInterface<UnusableCase> {};

// With the engine unusable every blit and line is still drawn right, all in software.
TEST_P(Unusable, EverythingIsDrawnInSoftware) {
    const UnusableCase &c = GetParam();
    LoadRegistry(c.registry);
    if (c.detachEngine) ge->Detach();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    SURFOBJ *dst = Vram(80, 40), *src = Vram(80, 40), *refDst = Memory(80, 40), *refSrc = Memory(80, 40);
    Paint(src, 0x1111);
    Paint(refSrc, 0x1111);
    for (ROP4 rop : {0xCCCCu, 0x4444u, 0x5555u}) {
        ASSERT_TRUE(Copy(dst, RECTL{2, 2, 72, 32}, rop == 0x5555 ? nullptr : src, POINTL{0, 1}, rop));
        ASSERT_TRUE(Copy(refDst, RECTL{2, 2, 72, 32}, rop == 0x5555 ? nullptr : refSrc, POINTL{0, 1}, rop));
    }
    // Moving down within the surface.
    ASSERT_TRUE(Copy(dst, RECTL{0, 10, 70, 40}, dst, POINTL{0, 0}));
    ASSERT_TRUE(Copy(refDst, RECTL{0, 10, 70, 40}, refDst, POINTL{0, 0}));
    kvgdi::LineRequest r;
    r.points = {POINTL{0, 20}, POINTL{79, 20}};
    r.colour = 0x7777;
    r.clip = {RECTL{0, 0, 80, 40}};
    r.dst = dst;
    ASSERT_TRUE(gdi.Line(r));
    r.dst = refDst;
    ASSERT_TRUE(gdi.Line(r));
    EXPECT_EQ(Pixels(dst), Pixels(refDst));
    EXPECT_EQ(ge->Executed().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Unusable,
    ::testing::Values(
        UnusableCase{"NoEngineWindow", "", true, "Unable to remap 2DGE ! Hardware Acceleration is disabled\r\n"},
        UnusableCase{"VideoMemoryOffAMegabyte", DisplayKey(Dword("VRAMAddress", 0x70080000)), false,
                     "LCDC2DGE::Configure !!! WARNING !!! Video RAM should be 1 MB aligned \r\n"},
        UnusableCase{"LineLengthTheEngineHasNot", DisplayKey(Dword("VRAMWidthInPixel", 320)), false,
                     "Invalid 2DGE configuration ! Review Bus Width and Video Mem width\r\n"}),
    [](const ::testing::TestParamInfo<UnusableCase> &i) { return std::string(i.param.name); });

}  // namespace
