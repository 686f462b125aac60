// The software blit. Both entry points clip the destination rectangle to the clip rectangle and to the
// surfaces, then draw the rop4 pixel by pixel: P (solid colour or brush surface), S (source, through the
// colour lookup when an indexed source goes into another format) and D combine through the rop3 that
// the mask selects. Blits whose source and destination share pixels (one surface, or two surface
// objects over the same memory) copy in the order that reads every pixel before it is overwritten. Same-format blits without mask, lookup or rotation work on whole scan lines (copy,
// fill, and bitwise rops 32 bits at a time). Source and destination rectangles have the same size (no
// stretching).
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "gpe.h"
#include "gpe_pixel.h"

using namespace gpe;

namespace {

// A surface as the blit reads or writes it.
struct View {
    BYTE *bits = nullptr;
    LONG stride = 0;
    int bpp = 0;
    EGPEFormat format = gpeUndefined;
    LONG physWidth = 0, physHeight = 0;  // pixels in memory
    LONG width = 0, height = 0;          // coordinates the blit uses
    int rotate = DMDO_0;

    bool Bind(GPESurf *s, bool honourRotation) {
        if (!s || !s->Buffer()) return false;
        bits = static_cast<BYTE *>(s->Buffer());
        stride = s->Stride();
        bpp = s->Bpp();
        format = s->Format();
        physWidth = width = s->Width();
        physHeight = height = s->Height();
        if (honourRotation && s->Rotate() != DMDO_0) {
            rotate = s->Rotate();
            width = s->ScreenWidth();
            height = s->ScreenHeight();
        }
        return bpp > 0;
    }
    BYTE *Row(LONG py) const { return bits + py * stride; }
    // Scan line and pixel index of a pixel in blit coordinates.
    BYTE *Locate(LONG x, LONG y, LONG *px) const {
        POINTL p = RotatePoint(POINTL{x, y}, rotate, physWidth, physHeight);
        *px = p.x;
        return Row(p.y);
    }
    ULONG Read(LONG x, LONG y) const {
        LONG px;
        const BYTE *row = Locate(x, y, &px);
        return ReadPixel(row, px, bpp);
    }
    void Write(LONG x, LONG y, ULONG v) const {
        LONG px;
        BYTE *row = Locate(x, y, &px);
        WritePixel(row, px, bpp, v);
    }
};

struct Blit {
    View dst, src, mask, brush;
    bool haveSrc = false, haveMask = false, haveBrush = false;
    RECTL rc{};       // destination pixels to draw
    LONG sdx = 0, sdy = 0;  // source = destination + (sdx, sdy)
    LONG mdx = 0, mdy = 0;  // mask = destination + (mdx, mdy)
    LONG bx = 0, by = 0;    // brush origin
    ULONG fg = 0, bg = 0;   // rop3 where the mask is 1 / 0
    ULONG solid = BRUSH_NOT_SOLID;
    const ULONG *lookup = nullptr;
    bool rightToLeft = false, bottomUp = false;
    bool rowOverlap = false;  // a source scan line lies over the start of its own destination line
};

bool Intersect(RECTL *r, const RECTL &with) {
    r->left = std::max(r->left, with.left);
    r->top = std::max(r->top, with.top);
    r->right = std::min(r->right, with.right);
    r->bottom = std::min(r->bottom, with.bottom);
    return r->left < r->right && r->top < r->bottom;
}

// Clips the destination so that every pixel it maps to in the source and the mask exists.
bool ClipToOffsetView(RECTL *rc, LONG dx, LONG dy, const View &v) {
    return Intersect(rc, RECTL{-dx, -dy, v.width - dx, v.height - dy});
}

// Fills n bytes with the 4-byte pattern (its first byte first).
void FillBytes(BYTE *p, size_t n, ULONG pattern) {
    BYTE b[4];
    memcpy(b, &pattern, sizeof b);
    if (b[0] == b[1] && b[0] == b[2] && b[0] == b[3]) {
        memset(p, b[0], n);
        return;
    }
    size_t done = std::min<size_t>(n, sizeof b);
    memcpy(p, b, done);
    while (done < n) {  // doubling copies of what is already there keep the phase
        size_t chunk = std::min(done, n - done);
        memcpy(p + done, p, chunk);
        done += chunk;
    }
}

ULONG ReplicatePattern(ULONG colour, int bpp) {
    switch (bpp) {
    case 8: return (colour & 0xFF) * 0x01010101u;
    case 16: return (colour & 0xFFFF) * 0x00010001u;
    default: return colour;
    }
}

// One scan line of a bitwise rop over raw bytes, 32 bits at a time.
void RopBytes(ULONG rop3, BYTE *d, const BYTE *s, size_t n, ULONG pattern) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ULONG dv, sv = 0;
        memcpy(&dv, d + i, 4);
        if (s) memcpy(&sv, s + i, 4);
        dv = Rop3(rop3, pattern, sv, dv);
        memcpy(d + i, &dv, 4);
    }
    for (; i < n; ++i) {
        ULONG p = (pattern >> (8 * (i & 3))) & 0xFF;
        d[i] = (BYTE)Rop3(rop3, p, s ? s[i] : 0, d[i]);
    }
}

bool LookupApplies(const Blit &b) {
    return b.lookup && b.haveSrc && b.src.bpp <= 8 && b.src.format != b.dst.format;
}

// Scan-line path: same format, no mask, no lookup, no rotation, whole bytes per pixel, and a pattern
// that repeats within 32 bits.
bool CanDrawRows(const Blit &b) {
    if (b.haveMask || b.haveBrush || LookupApplies(b)) return false;
    if (b.dst.rotate != DMDO_0 || b.dst.bpp < 8) return false;
    if (b.haveSrc && (b.src.rotate != DMDO_0 || b.src.format != b.dst.format)) return false;
    if (Rop3UsesPattern(b.fg) && b.dst.bpp == 24) return false;
    // A rop reading S and D within one scan line going right over its own source needs the pixel order
    // of the per-pixel path; a plain copy moves the line as a whole.
    if (b.rowOverlap && b.fg != 0xCC) return false;
    return true;
}

void DrawRows(const Blit &b) {
    const int bpb = b.dst.bpp / 8;
    const size_t n = (size_t)(b.rc.right - b.rc.left) * bpb;
    const ULONG pattern = ReplicatePattern(b.solid, b.dst.bpp);
    const LONG rows = b.rc.bottom - b.rc.top;
    BYTE *lastFill = nullptr;
    for (LONG i = 0; i < rows; ++i) {
        LONG y = b.bottomUp ? b.rc.bottom - 1 - i : b.rc.top + i;
        BYTE *d = b.dst.Row(y) + (size_t)b.rc.left * bpb;
        const BYTE *s = b.haveSrc ? b.src.Row(y + b.sdy) + (size_t)(b.rc.left + b.sdx) * bpb : nullptr;
        switch (b.fg) {
        case 0xAA: break;
        case 0xCC: memmove(d, s, n); break;
        case 0x00: memset(d, 0, n); break;
        case 0xFF: memset(d, 0xFF, n); break;
        case 0xF0:
            // The first line is built from the pattern; each next one copies the line before it.
            if (lastFill)
                memcpy(d, lastFill, n);
            else
                FillBytes(d, n, pattern);
            lastFill = d;
            break;
        default: RopBytes(b.fg, d, s, n, pattern); break;
        }
    }
}

ULONG BrushPixel(const Blit &b, LONG x, LONG y) {
    LONG bx = (x - b.bx) % b.brush.width, by = (y - b.by) % b.brush.height;
    if (bx < 0) bx += b.brush.width;
    if (by < 0) by += b.brush.height;
    return b.brush.Read(bx, by);
}

void DrawPixels(const Blit &b) {
    const ULONG dmask = PixelMask(b.dst.bpp);
    const bool useLookup = LookupApplies(b);
    const bool needP = Rop3UsesPattern(b.fg) || (b.haveMask && Rop3UsesPattern(b.bg));
    const bool needD = Rop3UsesDest(b.fg) || (b.haveMask && Rop3UsesDest(b.bg));
    const LONG w = b.rc.right - b.rc.left, h = b.rc.bottom - b.rc.top;
    for (LONG i = 0; i < h; ++i) {
        LONG y = b.bottomUp ? b.rc.bottom - 1 - i : b.rc.top + i;
        for (LONG j = 0; j < w; ++j) {
            LONG x = b.rightToLeft ? b.rc.right - 1 - j : b.rc.left + j;
            ULONG s = 0, p = 0, d = 0;
            if (b.haveSrc) {
                s = b.src.Read(x + b.sdx, y + b.sdy);
                if (useLookup) s = b.lookup[s];
            }
            if (needP) p = b.haveBrush ? BrushPixel(b, x, y) : b.solid;
            if (needD) d = b.dst.Read(x, y);
            ULONG rop = (!b.haveMask || b.mask.Read(x + b.mdx, y + b.mdy)) ? b.fg : b.bg;
            b.dst.Write(x, y, Rop3(rop, p, s, d) & dmask);
        }
    }
}

// Bit address of pixel (x, y) of an unrotated view.
long long BitAddress(const View &v, LONG x, LONG y) {
    return ((long long)(uintptr_t)v.bits + (long long)y * v.stride) * 8 + (long long)x * v.bpp;
}

// The source and the destination are the same pixels when both are unrotated views with one line
// layout over overlapping memory, whatever surface objects describe them. Then every source pixel
// lies the same distance (in bits, 'shift') from its destination pixel.
bool SharesMemory(const Blit &b, long long *shift) {
    const View &d = b.dst, &s = b.src;
    if (d.rotate != DMDO_0 || s.rotate != DMDO_0 || d.stride != s.stride || d.bpp != s.bpp) return false;
    const RECTL &r = b.rc;
    long long dFirst = BitAddress(d, r.left, r.top), dEnd = BitAddress(d, r.right, r.bottom - 1);
    long long sFirst = BitAddress(s, r.left + b.sdx, r.top + b.sdy);
    long long sEnd = BitAddress(s, r.right + b.sdx, r.bottom - 1 + b.sdy);
    *shift = sFirst - dFirst;
    return sFirst < dEnd && dFirst < sEnd;
}

// Reads each pixel before it is overwritten: like memmove, a source after its destination is copied
// from the first pixel on, one before it from the last.
void OrderAgainstOverlap(Blit *b, bool sameSurface) {
    long long shift = 0;
    if (SharesMemory(*b, &shift)) {
        const bool backward = shift < 0;
        b->rightToLeft = backward;
        b->bottomUp = b->dst.stride > 0 ? backward : !backward;  // lines going up in memory reverse it
        b->rowOverlap = shift < 0 && -shift < (long long)(b->rc.right - b->rc.left) * b->dst.bpp;
    } else if (sameSurface) {
        // A rotated surface: the move in its own coordinates decides.
        b->bottomUp = b->sdy < 0;
        b->rightToLeft = b->sdy == 0 && b->sdx < 0;
    }
}

SCODE SoftwareBlt(GPEBltParms *pp, bool honourRotation) {
    if (!pp || !pp->pDst || !pp->prclDst) return E_INVALIDARG;
    Blit b;
    b.fg = pp->rop4 & 0xFF;
    b.bg = (pp->rop4 >> 8) & 0xFF;
    b.haveMask = b.fg != b.bg;
    bool needS = Rop3UsesSource(b.fg) || (b.haveMask && Rop3UsesSource(b.bg));
    bool needP = Rop3UsesPattern(b.fg) || (b.haveMask && Rop3UsesPattern(b.bg));
    if (!b.dst.Bind(pp->pDst, honourRotation)) return E_INVALIDARG;
    if (needS && !(b.haveSrc = b.src.Bind(pp->pSrc, honourRotation))) return E_INVALIDARG;
    if (b.haveMask && (!b.mask.Bind(pp->pMask, honourRotation) || b.mask.bpp != 1)) return E_INVALIDARG;
    if (needP) {
        b.haveBrush = b.brush.Bind(pp->pBrush, false);
        if (!b.haveBrush && pp->solidColor == BRUSH_NOT_SOLID) return E_INVALIDARG;
        b.solid = pp->solidColor;
        if (pp->pptlBrush) {
            b.bx = pp->pptlBrush->x;
            b.by = pp->pptlBrush->y;
        }
    }
    b.lookup = pp->pLookup;

    RECTL dst = NormalizeRectl(*pp->prclDst);
    RECTL src = pp->prclSrc ? NormalizeRectl(*pp->prclSrc) : dst;
    if (b.haveSrc && (src.right - src.left != dst.right - dst.left || src.bottom - src.top != dst.bottom - dst.top))
        return E_INVALIDARG;
    b.sdx = src.left - dst.left;
    b.sdy = src.top - dst.top;
    if (b.haveMask) {
        RECTL m = pp->prclMask ? NormalizeRectl(*pp->prclMask) : src;
        b.mdx = m.left - dst.left;
        b.mdy = m.top - dst.top;
    }

    b.rc = dst;
    if (!Intersect(&b.rc, RECTL{0, 0, b.dst.width, b.dst.height})) return S_OK;
    if (pp->prclClip && !Intersect(&b.rc, NormalizeRectl(*pp->prclClip))) return S_OK;
    if (b.haveSrc && !ClipToOffsetView(&b.rc, b.sdx, b.sdy, b.src)) return S_OK;
    if (b.haveMask && !ClipToOffsetView(&b.rc, b.mdx, b.mdy, b.mask)) return S_OK;

    if (b.haveSrc) OrderAgainstOverlap(&b, pp->pSrc == pp->pDst);
    if (CanDrawRows(b))
        DrawRows(b);
    else
        DrawPixels(b);
    return S_OK;
}

}  // namespace

SCODE GPE::EmulatedBlt(GPEBltParms *pParms) { return SoftwareBlt(pParms, false); }

SCODE GPE::EmulatedBltRotate(GPEBltParms *pParms) { return SoftwareBlt(pParms, true); }
