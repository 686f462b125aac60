// The framework's side of the display-driver interface: the table of driver functions returned when the
// driver is enabled, each turning the graphics system's records into calls of the display object.
// One device (PDEV) at a time, as the graphics system of the target has one display.
#include <string.h>

#include "gpe.h"
#include "gpe_internal.h"

namespace {

// The one device's state, shared by every routine of the table. GPEEnableDriverWith stores the two
// driver functions, DrvEnablePDEV fills in the rest and sets enabled last. The address of this
// static record serves as the DHPDEV handle, so the routines ignore the handle passed to them and
// use gPdev.
struct Pdev {
    PFN_GetGPE getGPE = nullptr;
    PFN_DrvGetMasks getMasks = nullptr;
    GPE *gpe = nullptr;
    HPALETTE hpal = nullptr;
    bool enabled = false;
};
Pdev gPdev;
// The display object the driver handed out, deleted when the driver is disabled before its unload.
GPE *gDisplayObject = nullptr;

GPE *Display() { return gPdev.enabled ? gPdev.gpe : nullptr; }

// The driver's display object (created on the first request).
GPE *ObtainDisplay() {
    GPE *gpe = gPdev.getGPE ? gPdev.getGPE() : nullptr;
    // Remembered apart from gPdev.gpe because DrvGetModes can create the object before any device
    // is enabled; DrvDisableDriver then still has a pointer to delete.
    if (gpe) gDisplayObject = gpe;
    return gpe;
}

// A graphics-system surface as a framework surface: its own for the primary and for driver bitmaps,
// otherwise a view over the graphics system's memory built into 'storage'.
class SurfaceRef {
public:
    // get() stays null for a null SURFOBJ, an unknown bitmap format or missing pixels, so callers
    // have to test it. The result is valid only while this SurfaceRef lives, as a view sits inside
    // storage_.
    explicit SurfaceRef(SURFOBJ *pso) {
        if (!pso) return;
        // A handle set by FillSurfObj leads back to the framework's own surface, with its
        // rotation, which a view built from the SURFOBJ fields would lack.
        if (pso->dhsurf) {
            surf_ = static_cast<GPESurf *>(pso->dhsurf);
            return;
        }
        EGPEFormat f = GPEFormatFromBmf(pso->iBitmapFormat);
        if (f == gpeUndefined || !pso->pvScan0) return;
        surf_ = new (storage_) GPESurf(pso->sizlBitmap.cx, pso->sizlBitmap.cy, pso->pvScan0, pso->lDelta, f);
        owned_ = true;
    }
    ~SurfaceRef() {
        // Only a view built here is destroyed, and by a direct destructor call, since its memory
        // is part of this object. Surfaces found through dhsurf belong to others.
        if (owned_) surf_->~GPESurf();
    }
    SurfaceRef(const SurfaceRef &) = delete;
    SurfaceRef &operator=(const SurfaceRef &) = delete;
    GPESurf *get() const { return surf_; }

private:
    alignas(GPESurf) unsigned char storage_[sizeof(GPESurf)];
    GPESurf *surf_ = nullptr;
    bool owned_ = false;
};

void FillSurfObj(SURFOBJ *pso, GPESurf *s, ULONG type) {
    memset(pso, 0, sizeof *pso);
    pso->dhsurf = s;
    pso->dhpdev = reinterpret_cast<DHPDEV>(&gPdev);
    // A rotated surface reports its logical size, while the stride and the pixel pointer stay
    // physical. A 240x320 panel turned by a quarter reports 320x240, with the stride still that of
    // a 240-pixel row.
    pso->sizlBitmap = SIZEL{s->Rotate() ? s->ScreenWidth() : s->Width(), s->Rotate() ? s->ScreenHeight() : s->Height()};
    pso->pvScan0 = s->Buffer();
    pso->lDelta = s->Stride();
    pso->iBitmapFormat = GPEFormatToBmf(s->Format());
    pso->iType = type;
}

// The clip rectangles of a request: none (one call without clipping) or the list.
struct ClipList {
    const RECTL *rects = nullptr;
    ULONG count = 0;
    bool none = true;
    explicit ClipList(const CLIPOBJ *pco) {
        if (!pco || pco->iDComplexity == DC_TRIVIAL) return;
        none = false;
        if (pco->iDComplexity == DC_RECT) {
            rects = &pco->rclBounds;
            count = 1;
        } else {
            rects = pco->prcl;
            // A missing rectangle array counts as empty, so the loops over the list do not follow
            // a null pointer.
            count = pco->prcl ? pco->c : 0;
        }
    }
};

// Coordinates of the graphics system's 28-bit space. Requests beyond it are refused: the extents and
// offsets the blit and line set-ups compute from two such values then always fit a LONG.
constexpr LONG kCoordLimit = 1L << 27;

// Both limits are included. Two values differ by at most 2^28 = 268435456, and a source origin
// plus such a width reaches at most 3 * 2^27 = 402653184, well inside a 32-bit LONG.
bool InSpace(LONG v) { return v >= -kCoordLimit && v <= kCoordLimit; }
// A null point passes because the source, mask and brush points are optional.
bool InSpace(const POINTL *p) { return !p || (InSpace(p->x) && InSpace(p->y)); }
bool InSpace(const RECTL &r) { return InSpace(r.left) && InSpace(r.top) && InSpace(r.right) && InSpace(r.bottom); }
bool InSpace(const ClipList &clips) {
    for (ULONG i = 0; i < clips.count; ++i)
        if (!InSpace(clips.rects[i])) return false;
    return true;
}

// ---- Device and surfaces ------------------------------------------------------------------------
DHPDEV DrvEnablePDEV(ULONG iModeNumber, ULONG cjDevInfo, DEVINFO *pdi) {
    // The caller's record must hold a whole DEVINFO, since the memset below clears that many
    // bytes.
    if (!pdi || cjDevInfo < sizeof(DEVINFO)) return nullptr;
    GPE *gpe = ObtainDisplay();
    if (!gpe || (int)iModeNumber >= gpe->NumModes()) return nullptr;
    HPALETTE hpal = nullptr;
    GPEMode mode{};
    if (FAILED(gpe->SetMode((int)iModeNumber, &hpal)) || FAILED(gpe->GetModeInfo(&mode, (int)iModeNumber)))
        return nullptr;
    memset(pdi, 0, sizeof *pdi);
    pdi->iModeId = (ULONG)mode.modeId;
    pdi->cxScreen = (ULONG)mode.width;
    pdi->cyScreen = (ULONG)mode.height;
    pdi->cBitsPixel = (ULONG)mode.Bpp;
    pdi->iFrequency = (ULONG)mode.frequency;
    pdi->iFormat = (ULONG)mode.format;
    pdi->hpalDefault = hpal;
    // The masks function is optional; without it, or when it returns null, the three mask fields
    // keep the zeros of the memset.
    if (const ULONG *masks = gPdev.getMasks ? gPdev.getMasks() : nullptr) {
        pdi->flRed = masks[0];
        pdi->flGreen = masks[1];
        pdi->flBlue = masks[2];
    }
    // The device is recorded only after every step that can fail, so a refused mode leaves gPdev's
    // device fields as they were.
    gPdev.gpe = gpe;
    gPdev.hpal = hpal;
    gPdev.enabled = true;
    return reinterpret_cast<DHPDEV>(&gPdev);
}

void DrvDisablePDEV(DHPDEV) {
    // Makes a repeated call harmless: DrvDisableDriver calls this even when the device is already
    // disabled, and the palette must not be deleted twice.
    if (!gPdev.enabled) return;
    EngDeletePalette(gPdev.hpal);
    gPdev.hpal = nullptr;
    gPdev.enabled = false;
}

// Needs a preceding DrvEnablePDEV. The SURFOBJ only borrows the primary surface; its type
// STYPE_DEVICE keeps DrvDeleteDeviceBitmap from deleting it.
BOOL DrvEnableSurface(DHPDEV, SURFOBJ *pso) {
    GPE *gpe = Display();
    if (!gpe || !pso || !gpe->PrimarySurface()) return FALSE;
    FillSurfObj(pso, gpe->PrimarySurface(), STYPE_DEVICE);
    return TRUE;
}

void DrvDisableSurface(DHPDEV) {}

// Works before a device is enabled, creating the display object if needed. The result is the
// number of modes the display has, not the number written: with 5 modes and room for 2, two
// records are filled and 5 is returned. A null pdm just asks for the count.
ULONG DrvGetModes(DHPDEV, ULONG cModes, DISPLAYMODE *pdm) {
    GPE *gpe = gPdev.enabled ? gPdev.gpe : ObtainDisplay();
    if (!gpe) return 0;
    int n = gpe->NumModes();
    for (int i = 0; pdm && i < n && (ULONG)i < cModes; ++i) {
        GPEMode m{};
        gpe->GetModeInfo(&m, i);
        pdm[i] = DISPLAYMODE{(ULONG)m.modeId, (ULONG)m.width, (ULONG)m.height, (ULONG)m.Bpp, (ULONG)m.frequency,
                             (ULONG)m.format};
    }
    return n > 0 ? (ULONG)n : 0;
}

BOOL DrvCreateDeviceBitmap(DHPDEV, SIZEL sizl, ULONG iFormat, FLONG fl, SURFOBJ *pso) {
    GPE *gpe = Display();
    EGPEFormat f = GPEFormatFromBmf(iFormat);
    if (!gpe || !pso || f == gpeUndefined) return FALSE;
    GPESurf *s = nullptr;
    if (FAILED(gpe->AllocSurface(&s, sizl.cx, sizl.cy, f, (int)fl)) || !s) return FALSE;
    // Ownership of the new surface passes to the SURFOBJ's dhsurf until DrvDeleteDeviceBitmap
    // deletes it.
    FillSurfObj(pso, s, STYPE_DEVBITMAP);
    return TRUE;
}

void DrvDeleteDeviceBitmap(SURFOBJ *pso) {
    if (!pso || pso->iType != STYPE_DEVBITMAP) return;
    delete static_cast<GPESurf *>(pso->dhsurf);
    // Clearing the handle turns a second delete of the same SURFOBJ into a delete of null, which
    // does nothing.
    pso->dhsurf = nullptr;
}

// ---- Drawing ------------------------------------------------------------------------------------
BOOL DrvBitBlt(SURFOBJ *psoTrg, SURFOBJ *psoSrc, SURFOBJ *psoMask, CLIPOBJ *pco, XLATEOBJ *pxlo, RECTL *prclTrg,
               POINTL *pptlSrc, POINTL *pptlMask, BRUSHOBJ *pbo, POINTL *pptlBrush, ROP4 rop4) {
    GPE *gpe = Display();
    // The parameter record below holds plain pointers to these surfaces, so they have to live
    // until BltComplete has returned.
    SurfaceRef dst(psoTrg), src(psoSrc), mask(psoMask);
    if (!gpe || !dst.get() || !prclTrg) return FALSE;
    if (!InSpace(*prclTrg) || !InSpace(pptlSrc) || !InSpace(pptlMask) || !InSpace(pptlBrush) || !InSpace(ClipList(pco)))
        return FALSE;
    RECTL rcDst = NormalizeRectl(*prclTrg);
    LONG w = rcDst.right - rcDst.left, h = rcDst.bottom - rcDst.top;
    // Without a source point the source is read at the destination's position, and without a mask
    // point the mask follows the source. Both rectangles take the destination's size: for a target
    // (10,20)-(30,50) and source point (5,5), rcSrc is (5,5)-(25,35).
    POINTL ptSrc = pptlSrc ? *pptlSrc : POINTL{rcDst.left, rcDst.top};
    POINTL ptMask = pptlMask ? *pptlMask : ptSrc;
    RECTL rcSrc{ptSrc.x, ptSrc.y, ptSrc.x + w, ptSrc.y + h};
    RECTL rcMask{ptMask.x, ptMask.y, ptMask.x + w, ptMask.y + h};

    GPEBltParms b{};
    b.pBlt = EmulatedBltRoutine;
    b.pDst = dst.get();
    b.pSrc = src.get();
    b.pMask = mask.get();
    b.prclDst = &rcDst;
    b.prclSrc = b.pSrc ? &rcSrc : nullptr;
    b.prclMask = b.pMask ? &rcMask : nullptr;
    b.pptlBrush = pptlBrush;
    b.solidColor = pbo ? pbo->iSolidColor : BRUSH_NOT_SOLID;
    b.rop4 = rop4 & 0xFFFF;
    // Only a table translation is passed on; other kinds leave the lookup null.
    b.pLookup = (pxlo && (pxlo->flXlate & XO_TABLE)) ? pxlo->pulXlate : nullptr;
    b.xPositive = b.yPositive = 1;

    SCODE sc = gpe->BltPrepare(&b);
    if (SUCCEEDED(sc)) {
        ClipList clips(pco);
        if (clips.none) {
            sc = gpe->DispatchBlt(&b);
        } else {
            for (ULONG i = 0; i < clips.count && SUCCEEDED(sc); ++i) {
                // The routine gets a copy, so the graphics system's clip list stays unchanged
                // whatever is done to the record's rectangle.
                RECTL rc = clips.rects[i];
                b.prclClip = &rc;
                sc = gpe->DispatchBlt(&b);
            }
        }
    }
    // Reached after a failed BltPrepare or DispatchBlt too, so an override of BltComplete must
    // cope with a blit that drew nothing.
    gpe->BltComplete(&b);
    return SUCCEEDED(sc);
}

BOOL DrvCopyBits(SURFOBJ *psoDst, SURFOBJ *psoSrc, CLIPOBJ *pco, XLATEOBJ *pxlo, RECTL *prclDst, POINTL *pptlSrc) {
    // Both rop3 bytes are 0xCC, the plain source, so the result does not depend on a mask or a
    // brush.
    const ROP4 kSourceCopy = 0xCCCC;
    return DrvBitBlt(psoDst, psoSrc, nullptr, pco, pxlo, prclDst, pptlSrc, nullptr, nullptr, nullptr, kSourceCopy);
}

// The Bresenham set-up of one segment in the destination's physical coordinates.
void SetUpSegment(GPELineParms *lp, POINTL a, POINTL b) {
    LONG dx = b.x - a.x, dy = b.y - a.y;
    ULONG adx = (ULONG)(dx < 0 ? -dx : dx), ady = (ULONG)(dy < 0 ? -dy : dy);
    bool xMajor = adx >= ady;
    if (xMajor)
        lp->iDir = dx >= 0 ? (dy >= 0 ? 0 : 7) : (dy >= 0 ? 3 : 4);
    else
        lp->iDir = dy >= 0 ? (dx >= 0 ? 1 : 2) : (dx >= 0 ? 6 : 5);
    lp->xStart = a.x;
    lp->yStart = a.y;
    lp->dM = xMajor ? adx : ady;
    lp->dN = xMajor ? ady : adx;
    lp->cPels = (int)lp->dM;  // the end point is not drawn
    lp->llGamma = -(LONG)((lp->dM + 1) / 2);
}

BOOL DrvStrokePath(SURFOBJ *pso, PATHOBJ *ppo, CLIPOBJ *pco, BRUSHOBJ *pbo, LINEATTRS *pla, MIX mix) {
    GPE *gpe = Display();
    SurfaceRef dst(pso);
    if (!gpe || !dst.get() || !ppo || !ppo->pptl) return FALSE;
    // All points are checked before the first segment, so a refused path leaves nothing partly
    // drawn.
    for (ULONG i = 0; i < ppo->cptl; ++i)
        if (!InSpace(&ppo->pptl[i])) return FALSE;
    if (!InSpace(ClipList(pco))) return FALSE;
    GPESurf *s = dst.get();
    const int rot = s->Rotate();
    const LONG pw = s->Width(), ph = s->Height();

    GPELineParms lp{};
    lp.pLine = EmulatedLineRoutine;
    lp.pDst = s;
    lp.solidColor = pbo ? pbo->iSolidColor : 0;
    lp.mix = mix;
    lp.style = pla ? pla->ulStyleMask : 0;
    ULONG styleState = pla ? pla->ulStyleState : 0;

    // The record is filled first, as the display object may look at it here and replace pLine; the
    // segments below therefore call lp.pLine.
    SCODE sc = gpe->Line(&lp, gpePrepare);
    ClipList clips(pco);
    for (ULONG i = 0; i + 1 < ppo->cptl && SUCCEEDED(sc); ++i) {
        POINTL a = RotatePoint(ppo->pptl[i], rot, pw, ph), b = RotatePoint(ppo->pptl[i + 1], rot, pw, ph);
        SetUpSegment(&lp, a, b);
        lp.styleState = styleState;
        // Coinciding points give no pixels and do not advance the style. In a path each segment
        // omits its end point, which the next one draws as its start, so joints are not drawn
        // twice; this matters for mixes such as XOR.
        if (lp.cPels == 0) continue;
        if (clips.none) {
            lp.prclClip = nullptr;
            sc = lp.pLine(gpe, &lp);
        }
        for (ULONG c = 0; c < clips.count && SUCCEEDED(sc); ++c) {
            RECTL rc = clips.rects[c];
            // Lines are drawn in physical coordinates, so the clip must be turned as well. It is
            // done on a copy because the same list serves every segment.
            RotateRectl(&rc, rot, pw, ph);
            lp.prclClip = &rc;
            sc = lp.pLine(gpe, &lp);
        }
        // Advances by the full segment length, including clipped pixels, so the dash pattern does
        // not depend on the clipping. After segments of 5 and 40 pixels from state 0, the caller
        // gets 45 back and the next path can go on from there.
        styleState += (ULONG)lp.cPels;
    }
    gpe->Line(&lp, gpeComplete);
    if (pla) pla->ulStyleState = styleState;
    return SUCCEEDED(sc);
}

BOOL DrvSetPalette(DHPDEV, const PALETTEENTRY *ppe, ULONG iStart, ULONG cColors) {
    GPE *gpe = Display();
    const ULONG kMaxIndex = 0xFFFF;
    // Keeps the casts to USHORT from cutting off high bits; a start of 0x10000 would otherwise
    // become entry 0.
    if (!gpe || !ppe || iStart > kMaxIndex || cColors > kMaxIndex) return FALSE;
    return SUCCEEDED(gpe->SetPaletteEntries(ppe, (USHORT)iStart, (USHORT)cColors));
}

ULONG DrvSetPointerShape(SURFOBJ *, SURFOBJ *psoMask, SURFOBJ *psoColor, XLATEOBJ *, LONG xHot, LONG yHot, LONG x,
                         LONG y) {
    GPE *gpe = Display();
    if (!gpe) return SPS_ERROR;
    // Views built here end with this call, so the display object must not keep these pointers
    // after SetPointerShape.
    SurfaceRef mask(psoMask), colour(psoColor);
    int cx = psoMask ? psoMask->sizlBitmap.cx : 0;
    // The mask bitmap stacks the AND half on the XOR half, so a height of 64 describes a pointer
    // 32 rows high.
    int cy = psoMask ? psoMask->sizlBitmap.cy / 2 : 0;
    if (FAILED(gpe->SetPointerShape(mask.get(), colour.get(), xHot, yHot, cx, cy))) return SPS_ERROR;
    // An x of -1 sets the shape but leaves the pointer's position alone.
    if (x != -1) gpe->MoveCursor(x, y);
    return SPS_ACCEPT_NOEXCLUDE;
}

void DrvMovePointer(SURFOBJ *, LONG x, LONG y) {
    if (GPE *gpe = Display()) gpe->MoveCursor(x, y);
}

ULONG DrvEscape(SURFOBJ *pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
    GPE *gpe = Display();
    return gpe ? gpe->DriverEscape(pso, iEsc, cjIn, pvIn, cjOut, pvOut) : 0;
}

// The driver is about to be unloaded: the display object goes first (its destructor stops its thread and
// releases what it holds), so that nothing of the driver runs once its code is gone.
void DrvDisableDriver() {
    // Goes first so that the palette is released and Display() returns null before the object is
    // deleted.
    DrvDisablePDEV(reinterpret_cast<DHPDEV>(&gPdev));
    delete gDisplayObject;
    gDisplayObject = nullptr;
    // Also forgets the driver's functions, so ObtainDisplay cannot call into the unloaded code.
    gPdev = Pdev{};
}

DRVFN gDrvFunctions[] = {
    {INDEX_DrvEnablePDEV, (PFN)DrvEnablePDEV},
    {INDEX_DrvDisablePDEV, (PFN)DrvDisablePDEV},
    {INDEX_DrvEnableSurface, (PFN)DrvEnableSurface},
    {INDEX_DrvDisableSurface, (PFN)DrvDisableSurface},
    {INDEX_DrvGetModes, (PFN)DrvGetModes},
    {INDEX_DrvCreateDeviceBitmap, (PFN)DrvCreateDeviceBitmap},
    {INDEX_DrvDeleteDeviceBitmap, (PFN)DrvDeleteDeviceBitmap},
    {INDEX_DrvBitBlt, (PFN)DrvBitBlt},
    {INDEX_DrvCopyBits, (PFN)DrvCopyBits},
    {INDEX_DrvStrokePath, (PFN)DrvStrokePath},
    {INDEX_DrvSetPalette, (PFN)DrvSetPalette},
    {INDEX_DrvSetPointerShape, (PFN)DrvSetPointerShape},
    {INDEX_DrvMovePointer, (PFN)DrvMovePointer},
    {INDEX_DrvEscape, (PFN)DrvEscape},
    {INDEX_DrvDisableDriver, (PFN)DrvDisableDriver},
};
// Checks the count only. The casts to PFN hide the signatures from the compiler, so index and
// function must be matched by hand when an entry changes.
static_assert(sizeof gDrvFunctions / sizeof gDrvFunctions[0] == INDEX_DrvCount, "one entry per function");

}  // namespace

// Creates no display object yet; that waits for DrvGetModes or DrvEnablePDEV. The caller receives
// a pointer to the static table, which it must not free.
BOOL GPEEnableDriverWith(PFN_GetGPE pfnGetGPE, PFN_DrvGetMasks pfnGetMasks, ULONG iEngineVersion, ULONG cj,
                         DRVENABLEDATA *pded, PENGCALLBACKS pEngCallbacks) {
    (void)iEngineVersion;
    // The masks function is not required here, since DrvEnablePDEV tests it before calling it.
    if (!pfnGetGPE || !pded || cj < sizeof(DRVENABLEDATA)) return FALSE;
    GPERecordEngineCallbacks(pEngCallbacks);
    gPdev = Pdev{};
    gPdev.getGPE = pfnGetGPE;
    gPdev.getMasks = pfnGetMasks;
    pded->iDriverVersion = DDI_DRIVER_VERSION;
    pded->c = INDEX_DrvCount;
    pded->pdrvfn = gDrvFunctions;
    return TRUE;
}
