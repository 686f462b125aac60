// The display framework on its own: the software blit against a bit-level reference over 8, 16, 24
// and 32 bits per pixel (every rop3 of the tables, masks, brushes, the colour lookup), copies within one
// surface in every direction, clipping, the rotated blit and rectangle rotation, the software line,
// and the video-memory allocator.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "bare_gpe.h"
#include "gpe.h"
#include "kv_host.h"
#include "kv_rig.h"

namespace {

// A surface over memory owned by the test, with access to its pixels.
struct Surface {
    Surface(int w, int h, EGPEFormat f) : width(w), height(h), bpp(GPEFormatBpp(f)) {
        // Rows are padded to whole 32-bit words: 20 pixels at 1 bit give (20 + 31) / 32 * 4 = 4
        // bytes, 48 pixels at 24 bits give 144.
        stride = (w * bpp + 31) / 32 * 4;
        bits.assign((size_t)stride * h, 0);
        // The GPESurf draws straight into bits, so the vector gets its full size first and must
        // not be reallocated afterwards. The tests replace bits only in reference surfaces, which
        // are read through Get and not blitted.
        surf.reset(new GPESurf(w, h, bits.data(), stride, f));
    }
    // Reads the raw pixel value with the low byte first, independently of the code under test.
    // Coordinates are not checked, so callers stay within width and height.
    ULONG Get(int x, int y) const {
        const BYTE *p = bits.data() + y * stride;
        switch (bpp) {
        // The leftmost pixel is the top bit of its byte: x = 10 reads byte 1, shifted right by 7 -
        // 2 = 5.
        case 1: return (p[x / 8] >> (7 - x % 8)) & 1;
        case 8: return p[x];
        case 16: return p[2 * x] | (p[2 * x + 1] << 8);
        case 24: return p[3 * x] | (p[3 * x + 1] << 8) | ((ULONG)p[3 * x + 2] << 16);
        default: {
            ULONG v;
            memcpy(&v, p + 4 * x, 4);
            return v;
        }
        }
    }
    // Counterpart of Get with the same byte order; bits of v above the depth are dropped. At 1 bit
    // per pixel the other seven pixels of the byte must survive, hence the set or clear of a
    // single bit.
    void Set(int x, int y, ULONG v) {
        BYTE *p = bits.data() + y * stride;
        switch (bpp) {
        case 1:
            if (v & 1)
                p[x / 8] |= (BYTE)(0x80 >> (x % 8));
            else
                p[x / 8] &= (BYTE) ~(0x80 >> (x % 8));
            break;
        case 8: p[x] = (BYTE)v; break;
        case 16: p[2 * x] = (BYTE)v, p[2 * x + 1] = (BYTE)(v >> 8); break;
        case 24: p[3 * x] = (BYTE)v, p[3 * x + 1] = (BYTE)(v >> 8), p[3 * x + 2] = (BYTE)(v >> 16); break;
        default: memcpy(p + 4 * x, &v, 4); break;
        }
    }
    // Fills row by row from the caller's generator, so the contents depend on how much was drawn
    // from rng before; reordering the Randomise calls in a test changes its data.
    void Randomise(std::mt19937 &rng) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) Set(x, y, rng() & Mask());
    }
    // 32 bits are handled apart because shifting a 32-bit one by 32 is undefined; 24 bits give
    // 0xFFFFFF.
    ULONG Mask() const { return bpp == 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }
    int width, height, bpp, stride;
    std::vector<BYTE> bits;
    // Declared after bits, so it is destroyed first, while the memory it points to still exists.
    std::unique_ptr<GPESurf> surf;
};

// The definition of a rop3, bit by bit: bit (P << 2 | S << 1 | D) of the code.
ULONG ReferenceRop3(ULONG rop3, ULONG p, ULONG s, ULONG d, int bpp) {
    ULONG r = 0;
    for (int b = 0; b < bpp; ++b) {
        // For rop3 0xCC (11001100) the result is 1 at indices 2, 3, 6 and 7, exactly those with S
        // set, which is a plain copy. For 0x66, P = 0, S = 1, D = 0 gives index 2 and a 1, while D
        // = 1 gives index 3 and a 0: an exclusive or.
        unsigned idx = (((p >> b) & 1) << 2) | (((s >> b) & 1) << 1) | ((d >> b) & 1);
        r |= ((rop3 >> idx) & 1u) << b;
    }
    return r;
}

// The framework's routines on the test rig: it fails the test when a routine leaves anything behind.
class Framework : public kvtest::RigTest {
protected:
    // Fills the fields every blit here needs and leaves the rest zero: no mask, brush, lookup or
    // clip until the test adds one. The rectangles are kept as pointers, so they must outlive the
    // blit. A source is optional, for rops that use only the pattern.
    GPEBltParms Parms(Surface &dst, Surface *src, RECTL *rcDst, RECTL *rcSrc, ULONG rop4) {
        GPEBltParms b{};
        b.pBlt = EmulatedBltRoutine;
        b.pDst = dst.surf.get();
        b.pSrc = src ? src->surf.get() : nullptr;
        b.prclDst = rcDst;
        b.prclSrc = rcSrc;
        b.rop4 = rop4;
        // Marks the pattern colour as absent. A rop that uses the pattern then needs either a
        // brush surface or a real colour put here by the test.
        b.solidColor = BRUSH_NOT_SOLID;
        b.xPositive = b.yPositive = 1;
        return b;
    }
    BareGPE gpe;
    // The seed is fixed and googletest builds a new fixture for each test, so a failing pixel
    // shows up again whichever tests run before it.
    std::mt19937 rng{7140};
};

// ---- rop4 over every depth --------------------------------------------------------------------------
const ULONG kRops[] = {0xCCCC, 0xF0F0, 0x0000, 0xFFFF, 0x5555, 0xAAAA, 0x6666, 0x8888, 0xEEEE, 0x3333,
                       0x4444, 0x1111, 0x2222, 0xBBBB, 0x5A5A, 0x9999, 0xB8B8, 0xE2E2, 0x0F0F, 0x6969};
// Combined with the 20 codes of kRops this makes 80 cases.
const EGPEFormat kFormats[] = {gpe8Bpp, gpe16Bpp, gpe24Bpp, gpe32Bpp};

struct RopCase {
    // The high byte is the background rop3 and the low byte the foreground one. The codes in kRops
    // repeat the same byte, so these cases need no mask and the check can use the low byte alone.
    ULONG rop4;
    EGPEFormat format;
};

// googletest finds this by argument type and prints it for a failing case instead of the raw
// bytes. The stream goes back to decimal before the format number.
void PrintTo(const RopCase &c, std::ostream *os) { *os << std::hex << c.rop4 << " at " << std::dec << c.format; }

class RopTable : public Framework, public ::testing::WithParamInterface<RopCase> {};

// A 37 x 9 rectangle at odd positions: every pixel equals the definition; nothing outside changes.
TEST_P(RopTable, MatchesTheDefinition) {
    const RopCase &c = GetParam();
    Surface dst(48, 16, c.format), src(48, 16, c.format);
    dst.Randomise(rng);
    src.Randomise(rng);
    // The blit overwrites dst, so the old pixels are kept here: they are the D input of the rop
    // inside the rectangle and the expected value outside it.
    Surface before(48, 16, c.format);
    before.bits = dst.bits;
    // Source and destination start at different columns and rows, so pixel (x, y) takes its source
    // from (x - 4, y + 3): (5, 3) reads (1, 6).
    RECTL rcDst{5, 3, 42, 12}, rcSrc{1, 6, 38, 15};
    GPEBltParms b = Parms(dst, &src, &rcDst, &rcSrc, c.rop4);
    // Gives the pattern rops a colour in place of BRUSH_NOT_SOLID, cut to the depth so that the
    // reference sees the same bits: 0x5A at 8 bits, 0xC35A at 16.
    b.solidColor = 0x00A5C35Au & dst.Mask();
    ASSERT_EQ(gpe.EmulatedBlt(&b), S_OK);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 48; ++x) {
            bool inside = x >= 5 && x < 42 && y >= 3 && y < 12;
            ULONG expected = inside ? ReferenceRop3(c.rop4 & 0xFF, b.solidColor, src.Get(x - 4, y + 3),
                                                    before.Get(x, y), dst.bpp)
                                    : before.Get(x, y);
            ASSERT_EQ(dst.Get(x, y), expected) << x << "," << y;
        }
}

std::vector<RopCase> RopCases() {
    std::vector<RopCase> v;
    for (EGPEFormat f : kFormats)
        for (ULONG rop : kRops) v.push_back(RopCase{rop, f});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Rops, RopTable, ::testing::ValuesIn(RopCases()),
                         [](const ::testing::TestParamInfo<RopCase> &i) {
                             char name[32];
                             // googletest accepts only letters, digits and underscores in these
                             // names and needs them unique. Rop and depth together ensure that, as
                             // in RopCCCC_16bpp.
                             snprintf(name, sizeof name, "Rop%04X_%dbpp", (unsigned)i.param.rop4,
                                      GPEFormatBpp(i.param.format));
                             return std::string(name);
                         });

// The mask chooses the foreground rop3 (low byte) where it is 1 and the background (high byte) where 0.
TEST_F(Framework, MaskSelectsTheRop) {
    Surface dst(20, 6, gpe16Bpp), src(20, 6, gpe16Bpp), mask(20, 6, gpe1Bpp);
    dst.Randomise(rng);
    src.Randomise(rng);
    mask.Randomise(rng);
    std::vector<BYTE> before = dst.bits;
    Surface ref(20, 6, gpe16Bpp);
    ref.bits = before;
    // One rectangle from the origin serves source and destination, so the same x, y addresses dst,
    // src and mask in the check below.
    RECTL rc{0, 0, 20, 6};
    GPEBltParms b = Parms(dst, &src, &rc, &rc, 0xAACC);  // copy where 1, keep where 0
    b.pMask = mask.surf.get();
    ASSERT_EQ(gpe.EmulatedBlt(&b), S_OK);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 20; ++x) ASSERT_EQ(dst.Get(x, y), mask.Get(x, y) ? src.Get(x, y) : ref.Get(x, y));
    // Without a mask a rop4 with two rop3s is refused.
    b.pMask = nullptr;
    EXPECT_EQ(gpe.EmulatedBlt(&b), E_INVALIDARG);
}

TEST_F(Framework, BrushSurfaceIsTiledFromItsOrigin) {
    Surface dst(16, 8, gpe8Bpp), brush(4, 2, gpe8Bpp);
    // The eight brush pixels get different values, 0 to 3 and 10 to 13, so a wrong row or column
    // of the tile shows up in the result.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) brush.Set(x, y, 10 * y + x);
    RECTL rc{1, 1, 15, 7};
    // Brush pixel (0, 0) lands on (2, 1). The check uses (x + 2) % 4 for x - 2 modulo 4 because x
    // = 1 would give a negative remainder; that pixel shows brush column 3, value 3.
    POINTL origin{2, 1};
    // Rop3 0xF0 depends on the pattern alone, so neither a source surface nor a source rectangle
    // is given.
    GPEBltParms b = Parms(dst, nullptr, &rc, nullptr, 0xF0F0);
    b.pBrush = brush.surf.get();
    b.pptlBrush = &origin;
    ASSERT_EQ(gpe.EmulatedBlt(&b), S_OK);
    for (int y = 1; y < 7; ++y)
        for (int x = 1; x < 15; ++x) ASSERT_EQ(dst.Get(x, y), 10u * ((y - 1) % 2) + (x + 2) % 4) << x << "," << y;
    // A rop with a pattern but neither brush nor colour is refused.
    b.pBrush = nullptr;
    EXPECT_EQ(gpe.EmulatedBlt(&b), E_INVALIDARG);
}

// ---- Colour lookup ------------------------------------------------------------------------------------
struct LookupCase {
    EGPEFormat src, dst;
    // True when the result should be the table entry, false when the source value should arrive
    // unchanged although a table is supplied.
    bool applies;
};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.src << " to " << c.dst; }

class LookupTable : public Framework, public ::testing::WithParamInterface<LookupCase> {};

// An indexed source into another format goes through the lookup; a source of the destination's format
// is copied as it is (the cursor's own copies carry a lookup of zeros).
TEST_P(LookupTable, IndexedSourceIntoOtherFormats) {
    const LookupCase &c = GetParam();
    Surface dst(24, 4, c.dst), src(24, 4, c.src);
    src.Randomise(rng);
    std::vector<ULONG> lookup(256);
    // The odd multiplier keeps the 256 entries distinct even when cut to 8 bits, and no entry
    // equals its own index. An indexed pixel therefore shows whether the table was used, skipped
    // or read at the wrong place.
    for (size_t i = 0; i < lookup.size(); ++i) lookup[i] = (ULONG)(0x9E3779B9u * (i + 1)) & dst.Mask();
    RECTL rc{0, 0, 24, 4};
    GPEBltParms b = Parms(dst, &src, &rc, &rc, 0xCCCC);
    // The table is passed in the cases that must ignore it too. With a 16-bit source a pixel can
    // exceed the 256 entries, which is why the check below indexes the table only when applies is
    // set.
    b.pLookup = lookup.data();
    ASSERT_EQ(gpe.EmulatedBlt(&b), S_OK);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 24; ++x)
            ASSERT_EQ(dst.Get(x, y), c.applies ? lookup[src.Get(x, y)] : src.Get(x, y) & dst.Mask()) << x;
}

INSTANTIATE_TEST_SUITE_P(Formats, LookupTable,
                         ::testing::Values(LookupCase{gpe1Bpp, gpe8Bpp, true}, LookupCase{gpe1Bpp, gpe16Bpp, true},
                                           LookupCase{gpe1Bpp, gpe24Bpp, true}, LookupCase{gpe1Bpp, gpe32Bpp, true},
                                           LookupCase{gpe8Bpp, gpe16Bpp, true}, LookupCase{gpe8Bpp, gpe32Bpp, true},
                                           LookupCase{gpe8Bpp, gpe8Bpp, false},
                                           LookupCase{gpe16Bpp, gpe16Bpp, false}));

// ---- Copies within one surface ------------------------------------------------------------------------
struct MoveCase {
    // Offset of the destination from the source, in pixels; positive values move right and down.
    LONG dx, dy;
    ULONG rop4;
};

void PrintTo(const MoveCase &c, std::ostream *os) { *os << c.dx << "," << c.dy << " rop " << std::hex << c.rop4; }

class MoveTable : public Framework, public ::testing::WithParamInterface<MoveCase> {};

// Every pixel of the destination is computed from the source as it was before the blit.
TEST_P(MoveTable, OverlappingMoveReadsBeforeWriting) {
    const MoveCase &c = GetParam();
    Surface s(64, 48, gpe16Bpp);
    s.Randomise(rng);
    // A copy taken before the move, because source and destination share one buffer and s no
    // longer holds the old pixels afterwards.
    Surface orig(64, 48, gpe16Bpp);
    orig.bits = s.bits;
    // The 30 x 24 block moves by at most 5 columns and 7 rows, so it overlaps itself in every case
    // and stays inside the 64 x 48 surface; clipping plays no part.
    RECTL src{16, 12, 46, 36}, dst{16 + c.dx, 12 + c.dy, 46 + c.dx, 36 + c.dy};
    GPEBltParms b = Parms(s, &s, &dst, &src, c.rop4);
    // Parms sets both directions positive whatever the offset. With dx = 5 a simple left-to-right
    // copy would write column 21 from column 16 before column 21 had been read as the source of
    // column 26.
    ASSERT_EQ(gpe.DispatchBlt(&b), S_OK);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            bool inside = x >= dst.left && x < dst.right && y >= dst.top && y < dst.bottom;
            // The pattern is passed as 0 because the rops in this table (CC, 66, 88, EE) do not
            // depend on P.
            ULONG e = inside ? ReferenceRop3(c.rop4 & 0xFF, 0, orig.Get(x - c.dx, y - c.dy), orig.Get(x, y), 16)
                             : orig.Get(x, y);
            ASSERT_EQ(s.Get(x, y), e) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Directions, MoveTable,
                         ::testing::Values(MoveCase{5, 0, 0xCCCC}, MoveCase{-5, 0, 0xCCCC}, MoveCase{0, 7, 0xCCCC},
                                           MoveCase{0, -7, 0xCCCC}, MoveCase{3, 4, 0xCCCC}, MoveCase{-3, -4, 0xCCCC},
                                           MoveCase{3, -4, 0xCCCC}, MoveCase{1, 0, 0x6666}, MoveCase{-1, 0, 0x6666},
                                           MoveCase{2, 0, 0x8888}, MoveCase{0, 1, 0x6666}, MoveCase{-2, 3, 0xEEEE}));

// ---- Clipping ---------------------------------------------------------------------------------------------
TEST_F(Framework, ClippedToClipRectangleAndSurfaces) {
    Surface dst(32, 32, gpe32Bpp), src(16, 16, gpe32Bpp);
    src.Randomise(rng);
    // Both rectangles are 24 x 24 and stick out of their surfaces, so cutting one must shift the
    // other by the same amount. What remains is x 0 to 13 and y 26 to 29: the destination's left
    // edge, the source's right and top edges and the clip's bottom each set one limit.
    RECTL rcDst{-4, 20, 20, 44}, rcSrc{-2, -6, 22, 18}, clip{0, 0, 30, 30};
    GPEBltParms b = Parms(dst, &src, &rcDst, &rcSrc, 0xCCCC);
    b.prclClip = &clip;
    ASSERT_EQ(gpe.EmulatedBlt(&b), S_OK);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            // The source offset comes from the uncut rectangles: -4 maps to -2, and 20 maps to -6.
            int sx = x + 2, sy = y - 26;
            bool drawn = x < 20 && y >= 20 && y < 30 && sx >= 0 && sx < 16 && sy >= 0 && sy < 16;
            ASSERT_EQ(dst.Get(x, y), drawn ? src.Get(sx, sy) : 0u) << x << "," << y;
        }
    // Reversed rectangles are normalised; source and destination must be the same size.
    RECTL reversed{20, 30, 0, 0}, small{0, 0, 5, 5};
    // Once put in order the destination is 20 x 30 against a 5 x 5 source, so the refusal comes
    // from the size difference and not from the reversed corners.
    b = Parms(dst, &src, &reversed, &small, 0xCCCC);
    EXPECT_EQ(gpe.EmulatedBlt(&b), E_INVALIDARG);
}

// ---- Rotation -------------------------------------------------------------------------------------------
TEST_F(Framework, RectangleRotationMatchesThePixels) {
    // The physical size, which the rotation helpers take for every angle; the logical size swaps
    // the two at 90 and 270 degrees.
    const LONG W = 24, H = 10;
    for (int rot : {DMDO_0, DMDO_90, DMDO_180, DMDO_270}) {
        bool swap = rot == DMDO_90 || rot == DMDO_270;
        LONG lw = swap ? H : W, lh = swap ? W : H;
        // 5 x 6 pixels, chosen to fit both the 24 x 10 and the 10 x 24 logical screen. The unequal
        // sides make a missing swap visible.
        RECTL logical{2, 3, 7, 9};
        ASSERT_LE(logical.right, lw);
        ASSERT_LE(logical.bottom, lh);
        RECTL r = logical;
        RotateRectl(&r, rot, W, H);
        // The rotated rectangle holds exactly the rotated pixels.
        for (LONG y = logical.top; y < logical.bottom; ++y)
            for (LONG x = logical.left; x < logical.right; ++x) {
                POINTL p = RotatePoint(POINTL{x, y}, rot, W, H);
                ASSERT_TRUE(p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) << rot;
            }
        // Containing all the points is not enough, since a larger rectangle would do so too. An
        // area of 30 for 30 rotated pixels leaves no room for extra ones.
        EXPECT_EQ((r.right - r.left) * (r.bottom - r.top), 5 * 6) << rot;
        RotateRectlBack(&r, rot, W, H);
        EXPECT_EQ(memcmp(&r, &logical, sizeof r), 0) << rot;
    }
}

// The rotating entry point draws logical rectangles into the physical pixels of a rotated surface and
// copies between rotated and plain surfaces.
TEST_F(Framework, RotatedBlit) {
    for (int rot : {DMDO_90, DMDO_180, DMDO_270}) {
        bool swap = rot != DMDO_180;
        LONG lw = swap ? 8 : 12, lh = swap ? 12 : 8;
        Surface screen(12, 8, gpe16Bpp), plain(lw, lh, gpe16Bpp);
        // The memory stays 12 x 8; only the logical size and the angle change. From here on, blit
        // rectangles on this surface are logical, while Get still takes physical coordinates.
        screen.surf->SetRotation(lw, lh, rot);
        plain.Randomise(rng);
        RECTL all{0, 0, lw, lh};
        GPEBltParms b = Parms(screen, &plain, &all, &all, 0xCCCC);
        ASSERT_EQ(gpe.EmulatedBltRotate(&b), S_OK);
        for (LONG y = 0; y < lh; ++y)
            for (LONG x = 0; x < lw; ++x) {
                // RotatePoint gives the physical position of a logical pixel, and Get then reads
                // memory directly, so this check does not rely on a second blit.
                POINTL p = RotatePoint(POINTL{x, y}, rot, 12, 8);
                ASSERT_EQ(screen.Get(p.x, p.y), plain.Get(x, y)) << rot << ": " << x << "," << y;
            }
        // And back: copying the rotated screen out gives the logical image.
        Surface back(lw, lh, gpe16Bpp);
        // Now the rotated surface is the source. The result is compared with plain, the image
        // first drawn, so both directions have to agree.
        b = Parms(back, &screen, &all, &all, 0xCCCC);
        ASSERT_EQ(gpe.EmulatedBltRotate(&b), S_OK);
        for (LONG y = 0; y < lh; ++y)
            for (LONG x = 0; x < lw; ++x) ASSERT_EQ(back.Get(x, y), plain.Get(x, y));
    }
}

// ---- Lines ------------------------------------------------------------------------------------------------
struct LineCase {
    const char *name;
    LONG x, y;
    // cPels counts pixels including the starting one. iDir is the octant, 0 to 7: the case names
    // give the major direction first, then the minor one.
    int cPels, iDir;
    // Extent along the major and the minor axis; dN = 0 is a straight line and dN = dM a diagonal.
    ULONG dM, dN;
    std::vector<POINTL> pixels;  // drawn, in order
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class LineTable : public Framework, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineTable, PixelsOfTheOctant) {
    const LineCase &c = GetParam();
    Surface s(16, 16, gpe8Bpp);
    GPELineParms lp{};
    lp.pDst = s.surf.get();
    lp.xStart = c.x;
    lp.yStart = c.y;
    lp.cPels = c.cPels;
    lp.iDir = c.iDir;
    lp.dM = c.dM;
    lp.dN = c.dN;
    // Start value of the error term; the cast comes before the minus because dM is unsigned. For
    // dM = 4 it is -2. The expected RightDown pixels, with dN = 1, follow from adding dN per
    // pixel: -1 stays on the row, 0 steps down and drops to -4, -3 stays.
    lp.llGamma = -(LONG)((c.dM + 1) / 2);
    lp.solidColor = 0x77;
    // Both bytes hold the same mix, so foreground and background pixels are treated alike; the
    // expected pixels take the solid colour unchanged.
    lp.mix = 0x0D0D;
    ASSERT_EQ(gpe.EmulatedLine(&lp), S_OK);
    Surface expected(16, 16, gpe8Bpp);
    for (const POINTL &p : c.pixels) expected.Set(p.x, p.y, 0x77);
    // Comparing the whole buffers also catches stray pixels. In the Clipped case columns 16 and 17
    // lie beyond the surface and must not spill into the next row.
    EXPECT_EQ(s.bits, expected.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Octants, LineTable,
    ::testing::Values(LineCase{"Right", 2, 3, 4, 0, 4, 0, {{2, 3}, {3, 3}, {4, 3}, {5, 3}}},
                      LineCase{"RightDown", 2, 3, 4, 0, 4, 1, {{2, 3}, {3, 3}, {4, 4}, {5, 4}}},
                      LineCase{"DownRight", 8, 2, 4, 1, 4, 2, {{8, 2}, {9, 3}, {9, 4}, {10, 5}}},
                      LineCase{"DownLeft", 8, 2, 4, 2, 4, 2, {{8, 2}, {7, 3}, {7, 4}, {6, 5}}},
                      LineCase{"LeftDown", 9, 9, 3, 3, 3, 3, {{9, 9}, {8, 10}, {7, 11}}},
                      LineCase{"LeftUp", 9, 9, 3, 4, 3, 3, {{9, 9}, {8, 8}, {7, 7}}},
                      LineCase{"UpLeft", 9, 9, 3, 5, 3, 0, {{9, 9}, {9, 8}, {9, 7}}},
                      LineCase{"UpRight", 9, 9, 4, 6, 4, 2, {{9, 9}, {10, 8}, {10, 7}, {11, 6}}},
                      LineCase{"RightUp", 2, 9, 4, 7, 4, 4, {{2, 9}, {3, 8}, {4, 7}, {5, 6}}},
                      LineCase{"Clipped", 14, 5, 4, 0, 4, 0, {{14, 5}, {15, 5}}}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

TEST_F(Framework, LineStyleMixAndClip) {
    Surface s(40, 4, gpe16Bpp);
    for (int x = 0; x < 40; ++x) s.Set(x, 1, 0x00FF);
    GPELineParms lp{};
    lp.pDst = s.surf.get();
    lp.xStart = 0;
    lp.yStart = 1;
    lp.cPels = 40;
    lp.dM = 40;
    lp.iDir = 0;
    lp.style = 0xAAAAAAAA;  // every other pixel, starting with the second
    lp.styleState = 1;      // shifted by one: starting with the first
    lp.solidColor = 0x0F0F;
    // The high byte applies to the gaps of the style and leaves them alone, the low byte to the
    // drawn pixels: 0x00FF xor 0x0F0F gives 0x0FF0.
    lp.mix = (R2_NOP << 8) | R2_XORPEN;
    // Cuts the last ten of the 40 pixels, so columns 30 to 39 keep 0x00FF whatever the style says.
    RECTL clip{0, 0, 30, 4};
    lp.prclClip = &clip;
    ASSERT_EQ(gpe.EmulatedLine(&lp), S_OK);
    for (int x = 0; x < 40; ++x) ASSERT_EQ(s.Get(x, 1), (x < 30 && x % 2 == 0) ? 0x0FF0u : 0x00FFu) << x;
    // One past the last octant; the rest of the parameters stay valid, so the refusal is due to
    // the direction alone.
    lp.iDir = 8;
    EXPECT_EQ(gpe.EmulatedLine(&lp), E_INVALIDARG);
}

// ---- Video-memory allocator ---------------------------------------------------------------------------
TEST_F(Framework, Node2DPlacesWidensAndJoins) {
    // The last argument is the step to which widths are rounded up: 30 becomes 32 and 33 becomes
    // 36. Alloc hands out nodes of this tree, so they are returned with Free and not deleted.
    std::unique_ptr<Node2D> root(new Node2D(64, 32, 0, 0, 4));
    Node2D *a = root->Alloc(30, 32);  // widened to 32: the left half
    Node2D *b = root->Alloc(32, 16);
    Node2D *c = root->Alloc(32, 16);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->Width(), 32u);
    EXPECT_EQ(a->Left(), 0u);
    EXPECT_EQ(b->Left(), 32u);
    EXPECT_EQ(b->Top(), 0u);
    EXPECT_EQ(c->Top(), 16u);
    // The three blocks fill the area, 32 * 32 + 2 * 32 * 16 = 64 * 32, so even the smallest step
    // in width finds no room.
    EXPECT_EQ(root->Alloc(4, 1), nullptr);
    EXPECT_EQ(root->FreeArea(), 0u);
    b->Free();
    EXPECT_EQ(root->FreeArea(), 32u * 16u);
    EXPECT_EQ(root->Alloc(33, 1), nullptr);  // 36 wide does not fit in 32
    a->Free();
    c->Free();
    EXPECT_EQ(root->FreeArea(), 64u * 32u);
    Node2D *all = root->Alloc(64, 32);  // joined again into one rectangle
    ASSERT_NE(all, nullptr);
    // A request for the full size can be met only by the root itself, which shows that the earlier
    // splits were undone and not merely marked free.
    EXPECT_EQ(all, root.get());
    EXPECT_EQ(root->Alloc(0, 4), nullptr);
}

TEST_F(Framework, Node2DSplitFailureChangesNothing) {
    std::unique_ptr<Node2D> root(new Node2D(64, 64));
    // Armed after the root exists, so the count covers only what Alloc itself requests. The first
    // child has been obtained when the second fails.
    kv::FaultFailNth("LocalAlloc", 2);  // the second child of the split
    EXPECT_EQ(root->Alloc(16, 16), nullptr);
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_EQ(root->FreeArea(), 64u * 64u);
    // The fault hits one call only. The same request on the same root now succeeds, so the failed
    // split left the tree usable.
    EXPECT_NE(root->Alloc(16, 16), nullptr);
}

TEST_F(Framework, FormatTable) {
    // Indexed by the enum value, with 0 for gpeUndefined at the end; a format added to the enum
    // needs its entry at the same position here.
    const int bpp[] = {1, 2, 4, 8, 16, 24, 32, 0};
    for (int f = gpe1Bpp; f <= gpeUndefined; ++f) EXPECT_EQ(GPEFormatBpp((EGPEFormat)f), bpp[f]);
    EXPECT_EQ(GPEFormatFromBmf(BMF_16BPP), gpe16Bpp);
    EXPECT_EQ(GPEFormatToBmf(gpe32Bpp), BMF_32BPP);
    // A code outside the known bitmap formats maps to gpeUndefined, whose depth is 0 in the table
    // above.
    EXPECT_EQ(GPEFormatFromBmf(99), gpeUndefined);
}

}  // namespace
