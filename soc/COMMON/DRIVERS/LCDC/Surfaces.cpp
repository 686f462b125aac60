// LCDC4xhw, drawing side: surfaces in video memory (Node2D) or system memory, the routing of blits and
// lines, and the software cursor, drawn into the primary surface with four small surfaces and taken out
// around every drawing operation that touches it.
#include <algorithm>

#include "LCDC4xhw.h"
#include "lcdc_private.h"

namespace {

const ULONG kRopCopy = 0xCCCC;
const ULONG kRopAnd = 0x8888;
const ULONG kRopXor = 0x6666;
const ULONG kRopOr = 0xEEEE;

// The records of the cursor's own blits; their constant fields are filled on first use.
GPEBltParms gDrawRecord;
GPEBltParms gEraseRecord;
ULONG gCursorLookup[2];
bool gCursorRecordsReady;

void PrepareCursorRecords() {
    if (gCursorRecordsReady) return;
    for (GPEBltParms *r : {&gDrawRecord, &gEraseRecord}) {
        *r = GPEBltParms{};
        r->pBlt = LCDC4xhw::DoBltRoutine;
        r->xPositive = r->yPositive = 1;
        r->pLookup = gCursorLookup;
    }
    gCursorRecordsReady = true;
}

}  // namespace

// ---- Video-memory surfaces ----------------------------------------------------------------------------
hwSurf::hwSurf(int width, int height, DWORD offset, void *pBits, int stride, EGPEFormat format, Node2D *pNode)
    : DDGPESurf(width, height, pBits, stride, format), m_pNode(pNode) {
    m_fInVideoMemory = 1;
    m_nOffsetInVideoMemory = offset;
}

hwSurf::~hwSurf() {
    if (m_pNode) m_pNode->Free();
}

hwSurf *LCDC4xhw::NewVideoSurface(int width, int height, EGPEFormat format, Node2D *pNode) {
    BYTE *base = static_cast<BYTE *>(m_pVramVirtual);
    BYTE *pixels = base + m_dwStride * pNode->Top() + m_dwBpp * pNode->Left() / 8;
    hwSurf *s = new hwSurf(width, height, (DWORD)(pixels - base), pixels, (int)m_dwStride, format, pNode);
    if (!s) pNode->Free();
    return s;
}

// Video memory when required (or refused), else when the format matches and the surface is narrower
// than video memory, else system memory.
template <class Surf, class SystemSurf>
SCODE LCDC4xhw::AllocSurfaceIn(Surf **ppSurf, int width, int height, EGPEFormat format, int surfaceFlags,
                               const WCHAR *pszClass) {
    DEBUGMSG(ZONE_ENTER || ZONE_HW, (TEXT("-> AllocSurface for %s"), pszClass));
    if (!ppSurf) return E_INVALIDARG;
    *ppSurf = nullptr;
    const bool formatFits = GPEFormatBpp(format) == (int)m_dwBpp;
    const bool sizeValid = width > 0 && height > 0;
    if (surfaceFlags & GPE_REQUIRE_VIDEO_MEMORY) {
        if (!formatFits) {
            DEBUGMSG(ZONE_ERROR, (TEXT("AllocSurface%s::Error, can't allocate this format of Surface in VidMem"),
                                  pszClass));
            return E_OUTOFMEMORY;
        }
        Node2D *node = m_pNode2D && sizeValid ? m_pNode2D->Alloc((DWORD)width, (DWORD)height) : nullptr;
        if (!node) {
            DEBUGMSG(ZONE_ERROR, (TEXT("AllocSurface%s::Error, can't allocate in VideoMem!"), pszClass));
            return E_OUTOFMEMORY;
        }
        if (!(*ppSurf = NewVideoSurface(width, height, format, node))) return E_OUTOFMEMORY;
        DEBUGMSG(ZONE_HW, (TEXT("AllocSurface%s::Memory correctly allocate in VideoPool"), pszClass));
        return S_OK;
    }
    const DWORD vramWidth = m_dwBpp ? m_dwStride / m_dwBpp * 8 : 0;
    if (formatFits && sizeValid && (DWORD)width < vramWidth && m_pNode2D) {
        if (Node2D *node = m_pNode2D->Alloc((DWORD)width, (DWORD)height)) {
            if (!(*ppSurf = NewVideoSurface(width, height, format, node))) return E_OUTOFMEMORY;
            DEBUGMSG(ZONE_HW, (TEXT("AllocSurface%s::Memory correctly allocate in VideoPool"), pszClass));
            return S_OK;
        }
    }
    // A surface whose pixels could not be allocated is a failure, not a surface.
    SystemSurf *s = new SystemSurf(width, height, format);
    if (!s || !s->Buffer()) {
        delete s;
        return E_OUTOFMEMORY;
    }
    *ppSurf = s;
    DEBUGMSG(ZONE_HW, (TEXT("AllocSurface%s::Memory correctly allocate in SystemPool"), pszClass));
    DEBUGMSG(ZONE_ENTER, (TEXT("<- AllocSurface for %s"), pszClass));
    return S_OK;
}

SCODE LCDC4xhw::AllocSurface(GPESurf **ppSurf, int width, int height, EGPEFormat format, int surfaceFlags) {
    return AllocSurfaceIn<GPESurf, GPESurf>(ppSurf, width, height, format, surfaceFlags, TEXT("GPE"));
}

SCODE LCDC4xhw::AllocSurface(DDGPESurf **ppSurf, int width, int height, EGPEFormat format, EDDGPEPixelFormat,
                             int surfaceFlags) {
    return AllocSurfaceIn<DDGPESurf, DDGPESurf>(ppSurf, width, height, format, surfaceFlags, TEXT("DDGPE"));
}

// ---- Routing ------------------------------------------------------------------------------------------
SCODE LCDC4xhw::CursorExcludingBltRoutine(GPE *pGPE, GPEBltParms *pParms) {
    return static_cast<LCDC4xhw *>(pGPE)->CursorExcludingBlt(pParms);
}
SCODE LCDC4xhw::DoBltRoutine(GPE *pGPE, GPEBltParms *pParms) {
    return static_cast<LCDC4xhw *>(pGPE)->DoBlt(pParms);
}
SCODE LCDC4xhw::CursorExcludingLineRoutine(GPE *pGPE, GPELineParms *pParms) {
    return static_cast<LCDC4xhw *>(pGPE)->CursorExcludingLine(pParms);
}
SCODE LCDC4xhw::DoLineRoutine(GPE *pGPE, GPELineParms *pParms) {
    return static_cast<LCDC4xhw *>(pGPE)->DoLine(pParms);
}

SCODE LCDC4xhw::BltPrepare(GPEBltParms *pParms) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> BltPrepare")));
    pParms->pBlt = CursorExcludingBltRoutine;
    DEBUGMSG(ZONE_ENTER, (TEXT("<- BltPrepare")));
    return S_OK;
}

SCODE LCDC4xhw::BltComplete(GPEBltParms *) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> BltComplete")));
    DEBUGMSG(ZONE_ENTER, (TEXT("<- BltComplete")));
    return S_OK;
}

SCODE LCDC4xhw::Line(GPELineParms *pParms, EGPEPhase phase) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> Line")));
    if (phase == gpeSingle || phase == gpePrepare) {
        bool inVideoMemory = pParms->pDst && pParms->pDst->InVideoMemory();
        pParms->pLine = inVideoMemory ? CursorExcludingLineRoutine : DoLineRoutine;
    }
    DEBUGMSG(ZONE_ENTER, (TEXT("<- Line")));
    return S_OK;
}

// Rectangles against the cursor rectangle (whose right and bottom are its last pixel).
bool LCDC4xhw::CursorOverlaps(const RECTL &rc, bool touchingCounts) const {
    const RECTL &c = m_rcCursor;
    if (touchingCounts)
        return c.top <= rc.bottom && c.bottom >= rc.top && c.left <= rc.right && c.right >= rc.left;
    return c.top < rc.bottom && c.bottom > rc.top && c.left < rc.right && c.right > rc.left;
}

// Takes the cursor out for the operation that follows; RestoreExcludedCursor puts it back.
void LCDC4xhw::ExcludeCursor() {
    EraseCursor();
    m_fCursorExcluded = TRUE;
}

void LCDC4xhw::RestoreExcludedCursor() {
    if (!m_fCursorExcluded) return;
    m_fCursorExcluded = FALSE;
    DrawCursor();
}

SCODE LCDC4xhw::CursorExcludingBlt(GPEBltParms *pParms) {
    EnterCriticalSection(&m_csCursor);
    if (pParms->pDst && pParms->pDst->InVideoMemory() && m_fCursorDrawn && !m_fCursorHidden) {
        RECTL rc = pParms->prclDst ? NormalizeRectl(*pParms->prclDst) : m_rcCursor;
        if (CursorOverlaps(rc, true)) ExcludeCursor();
    }
    if (pParms->pSrc && pParms->pSrc->InVideoMemory() && m_fCursorDrawn && !m_fCursorHidden) {
        RECTL rc = pParms->prclSrc ? *pParms->prclSrc : m_rcCursor;
        if (CursorOverlaps(rc, false)) ExcludeCursor();
    }
    SCODE sc = DoBlt(pParms);
    RestoreExcludedCursor();
    LeaveCriticalSection(&m_csCursor);
    return sc;
}

SCODE LCDC4xhw::DoBlt(GPEBltParms *pParms) {
    bool touchesPrimary = pParms->pDst == m_pPrimarySurface || (pParms->pSrc && pParms->pSrc == m_pPrimarySurface);
    if (touchesPrimary && m_iRotate != DMDO_0) return EmulatedBltRotate(pParms);
    return EmulatedBlt(pParms);
}

SCODE LCDC4xhw::CursorExcludingLine(GPELineParms *pParms) {
    const LONG x = pParms->xStart, y = pParms->yStart, n = pParms->cPels;
    // Minor extent; a line record without major length (malformed) counts as a point across.
    const bool flat = pParms->dN == 0 || pParms->dM == 0;
    const LONG a = flat ? 1 : (LONG)((ULONG)n * pParms->dN / pParms->dM) + 2;
    RECTL box;
    switch (pParms->iDir) {
    case 0: box = RECTL{x, y, x + n + 1, y + a}; break;
    case 1: box = RECTL{x, y, x + a, y + n + 1}; break;
    case 2: box = RECTL{x + 1 - a, y, x + 1, y + n + 1}; break;
    case 3: box = RECTL{x - n, y, x + 1, y + a}; break;
    case 4: box = RECTL{x - n, y + 1 - a, x + 1, y + 1}; break;
    case 5: box = RECTL{x + 1 - a, y - n, x + 1, y + 1}; break;
    case 6: box = RECTL{x, y - n, x + a, y + 1}; break;
    case 7: box = RECTL{x, y + 1 - a, x + n + 1, y + 1}; break;
    default:
        DEBUGMSG(ZONE_ERROR, (TEXT("Invalid direction: %d\r\n"), pParms->iDir));
        return E_INVALIDARG;
    }
    if (m_fCursorDrawn && !m_fCursorHidden) {
        // Lines come in the primary's physical coordinates, the cursor in the screen's.
        RECTL c = m_rcCursor;
        RotateRectl(&c, m_iRotate, m_nPhysicalWidth, m_nPhysicalHeight);
        if (c.top < box.bottom && c.bottom > box.top && c.left < box.right && c.right > box.left) ExcludeCursor();
    }
    SCODE sc = DoLine(pParms);
    RestoreExcludedCursor();
    return sc;
}

SCODE LCDC4xhw::DoLine(GPELineParms *pParms) { return EmulatedLine(pParms); }

// ---- Cursor -------------------------------------------------------------------------------------------
void LCDC4xhw::DeleteCursorSurfaces() {
    for (GPESurf **pp : {&m_pSurfCursorColor, &m_pSurfCursorMask, &m_pSurfCursorXOR, &m_pSurfBackingStore}) {
        delete *pp;
        *pp = nullptr;
    }
}

// Creates the missing cursor surfaces of size cx x cy (video memory when possible); false at the first
// that cannot be created.
bool LCDC4xhw::CreateCursorSurfaces(int cx, int cy, bool fColour) {
    struct Wanted {
        GPESurf **pp;
        bool wanted;
        const WCHAR *error;
    };
    const Wanted wanted[] = {
        {&m_pSurfCursorColor, fColour, TEXT("SetPointerShape : Error during AllocSurface of pSurfCursorColor")},
        {&m_pSurfCursorMask, true, TEXT("SetPointerShape : Error during AllocSurface of pSurfCursorMask")},
        {&m_pSurfCursorXOR, true, TEXT("SetPointerShape : Error during AllocSurface of pSurfCursorXOR")},
        {&m_pSurfBackingStore, true, TEXT("SetPointerShape : Error during AllocSurface of pSurfBackingStore")},
    };
    for (const Wanted &w : wanted) {
        if (!w.wanted || *w.pp) continue;
        if (FAILED(AllocSurface(w.pp, cx, cy, m_ModeInfo.format, GPE_PREFER_VIDEO_MEMORY))) {
            DEBUGMSG(ZONE_ERROR, (TEXT("%s"), w.error));
            return false;
        }
    }
    return true;
}

// The colour image, and the two halves of the mask (AND above, XOR below) with mask bit 1 as all ones.
void LCDC4xhw::CopyPointerImages(GPESurf *pMask, GPESurf *pColorSurf, int cx, int cy) {
    ULONG lookup[2] = {0, 0xFFFFFFFFu};
    RECTL rcDst{0, 0, cx - 1, cy - 1};
    RECTL rcSrc = rcDst;
    GPEBltParms b{};
    b.rop4 = kRopCopy;
    b.pLookup = lookup;
    b.solidColor = BRUSH_NOT_SOLID;
    b.xPositive = b.yPositive = 1;
    b.prclDst = &rcDst;
    b.prclSrc = &rcSrc;
    if (pColorSurf) {
        // The colour image is in the display's format (SetPointerShape checked it): a plain copy.
        b.pDst = m_pSurfCursorColor;
        b.pSrc = pColorSurf;
        b.pLookup = nullptr;
        EmulatedBlt(&b);
        b.pLookup = lookup;
    }
    b.pDst = m_pSurfCursorMask;
    b.pSrc = pMask;
    EmulatedBlt(&b);
    rcSrc = RECTL{0, cy, cx - 1, 2 * cy - 1};
    b.pDst = m_pSurfCursorXOR;
    EmulatedBlt(&b);
}

// A creation failure takes every cursor surface away and leaves the cursor hidden with size 0 x 0. A
// mask that is not 1 bpp, or a colour image not in the display's format, is refused and the cursor
// stays as it was: the copies read their pixels in those formats.
SCODE LCDC4xhw::SetPointerShape(GPESurf *pMask, GPESurf *pColorSurf, int xHot, int yHot, int cx, int cy) {
    if ((pMask && pMask->Format() != gpe1Bpp) || (pColorSurf && pColorSurf->Format() != m_ModeInfo.format)) {
        DEBUGMSG(ZONE_ERROR, (TEXT("SetPointerShape : mask or colour image in a format the cursor cannot use")));
        return E_INVALIDARG;
    }
    EnterCriticalSection(&m_csCursor);
    EraseCursor();
    if (!pMask) {
        m_fCursorHidden = TRUE;
        LeaveCriticalSection(&m_csCursor);
        return S_OK;
    }
    bool sameSize = cx == m_nCursorWidth && cy == m_nCursorHeight && m_pSurfCursorMask && m_pSurfCursorXOR &&
                    m_pSurfBackingStore;
    if (!sameSize) {
        DeleteCursorSurfaces();
    } else if (!pColorSurf) {
        delete m_pSurfCursorColor;
        m_pSurfCursorColor = nullptr;
    }
    if (!CreateCursorSurfaces(cx, cy, pColorSurf != nullptr)) {
        DeleteCursorSurfaces();
        m_nCursorWidth = m_nCursorHeight = 0;
        m_fCursorHidden = TRUE;
        LeaveCriticalSection(&m_csCursor);
        return E_OUTOFMEMORY;
    }
    CopyPointerImages(pMask, pColorSurf, cx, cy);
    m_fCursorHidden = FALSE;
    m_nCursorWidth = cx;
    m_nCursorHeight = cy;
    m_nHotX = xHot;
    m_nHotY = yHot;
    LeaveCriticalSection(&m_csCursor);
    return S_OK;
}

SCODE LCDC4xhw::MoveCursor(int x, int y) {
    EnterCriticalSection(&m_csCursor);
    EraseCursor();
    if (x != -1 && y != -1) {
        m_rcCursor.left = x - m_nHotX;
        m_rcCursor.right = m_rcCursor.left + m_nCursorWidth - 1;
        m_rcCursor.top = y - m_nHotY;
        m_rcCursor.bottom = m_rcCursor.top + m_nCursorHeight - 1;
        DrawCursor();
    }
    LeaveCriticalSection(&m_csCursor);
    return S_OK;
}

// The cursor rectangle clipped to the screen, and the same pixels inside the cursor's surfaces; false
// when nothing of the cursor is on the screen.
bool LCDC4xhw::ClipCursor(RECTL *prcScreen, RECTL *prcLocal) const {
    const RECTL &c = m_rcCursor;
    LONG l = std::max<LONG>(c.left, 0), t = std::max<LONG>(c.top, 0);
    LONG r = std::min<LONG>(c.right, m_nScreenWidth - 1), b = std::min<LONG>(c.bottom, m_nScreenHeight - 1);
    if (l >= r || t >= b) return false;
    *prcScreen = RECTL{l, t, r, b};
    *prcLocal = RECTL{l - c.left, t - c.top, m_nCursorWidth + r - c.right - 1, m_nCursorHeight + b - c.bottom - 1};
    return true;
}

void LCDC4xhw::CursorBlt(GPEBltParms *pParms, GPESurf *pDst, GPESurf *pSrc, RECTL *prcDst, RECTL *prcSrc,
                         ULONG rop4) {
    pParms->pDst = pDst;
    pParms->pSrc = pSrc;
    pParms->prclDst = prcDst;
    pParms->prclSrc = prcSrc;
    pParms->rop4 = rop4;
    DispatchBlt(pParms);
}

void LCDC4xhw::DrawCursor() {
    EnterCriticalSection(&m_csCursor);
    RECTL screen, local;
    if (!m_fCursorExcluded && !m_fCursorHidden && !m_fCursorDrawn && m_pPrimarySurface && m_pSurfCursorMask &&
        m_pSurfCursorXOR && m_pSurfBackingStore && ClipCursor(&screen, &local)) {
        PrepareCursorRecords();
        GPEBltParms *b = &gDrawRecord;
        CursorBlt(b, m_pSurfBackingStore, m_pPrimarySurface, &local, &screen, kRopCopy);
        CursorBlt(b, m_pPrimarySurface, m_pSurfCursorMask, &screen, &local, kRopAnd);
        CursorBlt(b, m_pPrimarySurface, m_pSurfCursorXOR, &screen, &local, kRopXor);
        if (m_pSurfCursorColor) CursorBlt(b, m_pPrimarySurface, m_pSurfCursorColor, &screen, &local, kRopOr);
        m_fCursorDrawn = TRUE;
    }
    LeaveCriticalSection(&m_csCursor);
}

void LCDC4xhw::EraseCursor() {
    EnterCriticalSection(&m_csCursor);
    RECTL screen, local;
    if (!m_fCursorExcluded && !m_fCursorHidden && m_fCursorDrawn) {
        if (m_pPrimarySurface && m_pSurfBackingStore && ClipCursor(&screen, &local)) {
            PrepareCursorRecords();
            CursorBlt(&gEraseRecord, m_pPrimarySurface, m_pSurfBackingStore, &screen, &local, kRopCopy);
        }
        m_fCursorDrawn = FALSE;
    }
    LeaveCriticalSection(&m_csCursor);
}
