// The display object's base classes, the format table, rectangle rotation, the blit dispatcher and the
// engine callbacks.
#include "gpe.h"

#include "gpe_internal.h"

// Indexed by the format value, so the order must follow the enumeration; gpeUndefined is the last
// index and yields 0 bits per pixel.
const int EGPEFormatToBpp[gpeUndefined + 1] = {1, 2, 4, 8, 16, 24, 32, 0};

namespace {

struct BmfFormat {
    ULONG bmf;
    EGPEFormat format;
};
// The two-bit depth has no pair here, so GPEFormatToBmf answers 0 for it.
const BmfFormat kBmfFormats[] = {
    {BMF_1BPP, gpe1Bpp},   {BMF_4BPP, gpe4Bpp},   {BMF_8BPP, gpe8Bpp},
    {BMF_16BPP, gpe16Bpp}, {BMF_24BPP, gpe24Bpp}, {BMF_32BPP, gpe32Bpp},
};

// Stays all null until GPERecordEngineCallbacks fills it, which is why the wrappers at the end
// test each pointer before the call.
ENGCALLBACKS gEngCallbacks;

}  // namespace

// An unknown code gives gpeUndefined, which SurfaceRef and DrvCreateDeviceBitmap take as a
// refusal.
EGPEFormat GPEFormatFromBmf(ULONG iBitmapFormat) {
    for (const BmfFormat &f : kBmfFormats)
        if (f.bmf == iBitmapFormat) return f.format;
    return gpeUndefined;
}

ULONG GPEFormatToBmf(EGPEFormat format) {
    for (const BmfFormat &f : kBmfFormats)
        if (f.format == format) return f.bmf;
    return 0;
}

// ---- Allocation ---------------------------------------------------------------------------------
void *GPEObject::operator new(size_t size) noexcept { return LocalAlloc(LMEM_FIXED, (UINT)size); }

// Pairs with the LocalAlloc in operator new. That operator is noexcept, so when memory runs out
// the new expression yields null without running a constructor, and its users must test for that.
void GPEObject::operator delete(void *p) noexcept {
    if (p) LocalFree(p);
}

// ---- GPE ----------------------------------------------------------------------------------------
GPE::GPE() : m_pPrimarySurface(nullptr), m_nScreenWidth(0), m_nScreenHeight(0) {}

GPE::~GPE() {}

// Chooses the routine that DispatchBlt then calls once per clip rectangle.
SCODE GPE::BltPrepare(GPEBltParms *pParms) {
    pParms->pBlt = EmulatedBltRoutine;
    return S_OK;
}

SCODE GPE::BltComplete(GPEBltParms *) { return S_OK; }

SCODE GPE::Line(GPELineParms *pParms, EGPEPhase phase) {
    // The completing phase leaves pLine alone, since the drawing is over by then.
    if (phase == gpeSingle || phase == gpePrepare) pParms->pLine = EmulatedLineRoutine;
    return S_OK;
}

// The software routines finish their drawing before they return, so there is nothing to wait for.
void GPE::WaitForNotBusy() {}

int GPE::IsBusy() { return 0; }

int GPE::IsInVerticalBlank() { return 1; }

ULONG GPE::DriverEscape(SURFOBJ *, ULONG, ULONG, PVOID, ULONG, PVOID) { return 0; }

SCODE GPE::DispatchBlt(GPEBltParms *pParms) {
    if (!pParms || !pParms->pBlt || !pParms->prclDst) return E_INVALIDARG;
    RECTL dst = NormalizeRectl(*pParms->prclDst);
    // An empty rectangle counts as success and never reaches the blit routine.
    if (dst.left == dst.right || dst.top == dst.bottom) return S_OK;
    // The direction flags are set here only when both sides are one surface object; otherwise the
    // caller's values stand. Moving pixels from left edge 10 to 14 gives xPositive 0, meaning the
    // copy has to run from the right. The software blit ignores the flags and works out its own
    // order from the memory addresses.
    if (pParms->pSrc && pParms->pSrc == pParms->pDst) {
        RECTL src = pParms->prclSrc ? NormalizeRectl(*pParms->prclSrc) : dst;
        pParms->xPositive = src.left >= dst.left;
        pParms->yPositive = src.top >= dst.top;
    }
    return pParms->pBlt(this, pParms);
}

DDGPE::DDGPE() {}

DDGPE::~DDGPE() {}

SCODE EmulatedBltRoutine(GPE *pGPE, GPEBltParms *pParms) { return pGPE->EmulatedBlt(pParms); }
SCODE EmulatedBltRotateRoutine(GPE *pGPE, GPEBltParms *pParms) { return pGPE->EmulatedBltRotate(pParms); }
SCODE EmulatedLineRoutine(GPE *pGPE, GPELineParms *pParms) { return pGPE->EmulatedLine(pParms); }

// ---- Rectangles ---------------------------------------------------------------------------------
RECTL NormalizeRectl(const RECTL &rc) {
    // Swaps read from the untouched rc, because r has already been half overwritten: {10, 0, 4, 5}
    // becomes {4, 0, 10, 5}.
    RECTL r = rc;
    if (r.left > r.right) {
        r.left = rc.right;
        r.right = rc.left;
    }
    if (r.top > r.bottom) {
        r.top = rc.bottom;
        r.bottom = rc.top;
    }
    return r;
}

// Logical pixel (x, y) is physical pixel: 90 -> (y, H-1-x), 180 -> (W-1-x, H-1-y), 270 -> (W-1-y, x).
POINTL RotatePoint(POINTL p, int iRotate, LONG physWidth, LONG physHeight) {
    // The "- 1" is there because pixels are counted from 0: with a physical height of 320, logical
    // (0, 0) at 90 degrees lands on (0, 319).
    switch (iRotate) {
    case DMDO_90: return POINTL{p.y, physHeight - 1 - p.x};
    case DMDO_180: return POINTL{physWidth - 1 - p.x, physHeight - 1 - p.y};
    case DMDO_270: return POINTL{physWidth - 1 - p.y, p.x};
    default: return p;
    }
}

// Right and bottom edges are exclusive, so unlike RotatePoint nothing is subtracted. At 90 degrees
// with height 320, {0, 0, 10, 20} becomes {0, 310, 20, 320}, still with left below right.
void RotateRectl(RECTL *prcl, int iRotate, LONG physWidth, LONG physHeight) {
    if (!prcl) return;
    const RECTL r = *prcl;
    switch (iRotate) {
    case DMDO_90: *prcl = RECTL{r.top, physHeight - r.right, r.bottom, physHeight - r.left}; break;
    case DMDO_180: *prcl = RECTL{physWidth - r.right, physHeight - r.bottom, physWidth - r.left, physHeight - r.top}; break;
    case DMDO_270: *prcl = RECTL{physWidth - r.bottom, r.left, physWidth - r.top, r.right}; break;
    default: break;
    }
}

// Exact inverse of RotateRectl for the same angle and size: {0, 310, 20, 320} goes back to {0, 0,
// 10, 20}.
void RotateRectlBack(RECTL *prcl, int iRotate, LONG physWidth, LONG physHeight) {
    if (!prcl) return;
    const RECTL r = *prcl;
    switch (iRotate) {
    case DMDO_90: *prcl = RECTL{physHeight - r.bottom, r.left, physHeight - r.top, r.right}; break;
    case DMDO_180: *prcl = RECTL{physWidth - r.right, physHeight - r.bottom, physWidth - r.left, physHeight - r.top}; break;
    case DMDO_270: *prcl = RECTL{r.top, physWidth - r.right, r.bottom, physWidth - r.left}; break;
    default: break;
    }
}

// ---- Engine callbacks -----------------------------------------------------------------------------
void GPERecordEngineCallbacks(const ENGCALLBACKS *pCallbacks) {
    // Clearing first means a null or short table leaves no pointer from an earlier driver start.
    gEngCallbacks = ENGCALLBACKS{};
    if (!pCallbacks) return;
    if (pCallbacks->cb >= offsetof(ENGCALLBACKS, EngCreatePalette) + sizeof(PFN_EngCreatePalette))
        gEngCallbacks.EngCreatePalette = pCallbacks->EngCreatePalette;
    // The caller's cb says how much of the structure it supplied; a member beyond that size is not
    // read and stays null.
    if (pCallbacks->cb >= sizeof(ENGCALLBACKS)) gEngCallbacks.EngDeletePalette = pCallbacks->EngDeletePalette;
    gEngCallbacks.cb = sizeof(ENGCALLBACKS);
}

HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG *pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue) {
    if (!gEngCallbacks.EngCreatePalette) return nullptr;
    return gEngCallbacks.EngCreatePalette(iMode, cColors, pulColors, flRed, flGreen, flBlue);
}

BOOL EngDeletePalette(HPALETTE hpal) {
    // Accepting a null palette lets DrvDisablePDEV pass on whatever SetMode returned.
    if (!gEngCallbacks.EngDeletePalette || !hpal) return FALSE;
    return gEngCallbacks.EngDeletePalette(hpal);
}
