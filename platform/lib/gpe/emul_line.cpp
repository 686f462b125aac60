// The software line: cPels pixels from the start point, one step along the major axis per pixel and one
// along the minor axis whenever the error term reaches zero. Pixels outside the clip rectangle or the
// surface are skipped. The style selects the foreground or the background rop2 of the mix per pixel.
#include <algorithm>

#include "gpe.h"
#include "gpe_pixel.h"

using namespace gpe;

namespace {

struct Octant {
    int majorX, majorY;  // step of the major axis
    int minorX, minorY;  // step of the minor axis
};
const Octant kOctants[8] = {
    {+1, 0, 0, +1},  // 0
    {0, +1, +1, 0},  // 1
    {0, +1, -1, 0},  // 2
    {-1, 0, 0, +1},  // 3
    {-1, 0, 0, -1},  // 4
    {0, -1, -1, 0},  // 5
    {0, -1, +1, 0},  // 6
    {+1, 0, 0, -1},  // 7
};
const int kStyleBits = 32;

}  // namespace

SCODE GPE::EmulatedLine(GPELineParms *pp) {
    if (!pp || !pp->pDst) return E_INVALIDARG;
    if (pp->iDir < 0 || pp->iDir >= (int)(sizeof kOctants / sizeof kOctants[0])) return E_INVALIDARG;
    GPESurf *s = pp->pDst;
    if (!s->Buffer() || s->Bpp() == 0) return E_INVALIDARG;
    RECTL clip{0, 0, s->Width(), s->Height()};
    if (pp->prclClip) {
        RECTL c = NormalizeRectl(*pp->prclClip);
        clip.left = std::max(clip.left, c.left);
        clip.top = std::max(clip.top, c.top);
        clip.right = std::min(clip.right, c.right);
        clip.bottom = std::min(clip.bottom, c.bottom);
    }
    const Octant &o = kOctants[pp->iDir];
    const int bpp = s->Bpp();
    const ULONG mask = PixelMask(bpp);
    const ULONG fg = pp->mix & 0xFF, bg = (pp->mix >> 8) & 0xFF;
    BYTE *bits = static_cast<BYTE *>(s->Buffer());
    LONG x = pp->xStart, y = pp->yStart;
    LONGLONG gamma = pp->llGamma;
    for (int i = 0; i < pp->cPels; ++i) {
        bool on = pp->style == 0 || ((pp->style >> ((pp->styleState + (ULONG)i) % kStyleBits)) & 1);
        if (x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom) {
            BYTE *row = bits + y * s->Stride();
            ULONG d = ReadPixel(row, x, bpp);
            WritePixel(row, x, bpp, Rop2(on ? fg : bg, pp->solidColor, d) & mask);
        }
        gamma += pp->dN;
        if (pp->dN != 0 && gamma >= 0) {  // a line without minor extent never steps sideways
            x += o.minorX;
            y += o.minorY;
            gamma -= pp->dM;
        }
        x += o.majorX;
        y += o.majorY;
    }
    return S_OK;
}
