#include "LCDC40hw.h"

#include <new>

#include "lcdc_private.h"
#include "lcdc_regs.h"

namespace {

// Engine operations.
const WORD kOpCopy = 0;
const WORD kOpOr = 1;
const WORD kOpAnd = 2;
const WORD kOpXor = 3;
const WORD kOpNotSource = 4;
const WORD kOpNor = 5;
const WORD kOpNand = 6;
const WORD kOpXnor = 7;

const LCDC40hw::RopEntry kRops[] = {
    {0xCCCC, kOpCopy, true, false},       // source copy
    {0xEEEE, kOpOr, true, false},         // source paint
    {0x8888, kOpAnd, true, false},        // source and
    {0x4444, kOpAnd, true, true},         // source erase: S & ~D
    {0x6666, kOpXor, true, false},        // source invert
    {0x0000, kOpXor, false, false},       // blackness: D ^ D
    {0x3333, kOpNotSource, true, false},  // not source copy
    {0x5555, kOpNotSource, false, false}, // destination invert: ~D
    {0x1111, kOpNor, true, false},        // not source erase
    {0x2222, kOpNor, true, true},         // ~S & D = ~(S | ~D)
    {0xBBBB, kOpNand, true, true},        // merge paint: ~S | D = ~(S & ~D)
    {0xFFFF, kOpXnor, false, false},      // whiteness: ~(D ^ D)
};
const ULONG kRopDstInvert = 0x5555;

// Blit command: {0, 6, height, width, source y, source x, destination y, destination x, 36, 2,
// operation, 180}; the constant words are the engine's and are sent unchanged.
enum { kBltHeight = 2, kBltWidth = 3, kBltSrcY = 4, kBltSrcX = 5, kBltDstY = 6, kBltDstX = 7, kBltOp = 10 };
const WORD kBltTemplate[GE2D_BLT_CMD_WORDS] = {0, 6, 0, 0, 0, 0, 0, 0, 36, 2, 0, 180};

// Line command template: {8, 9, y0, x0, y1, x1, 1, pattern, colour, operation, 0xD5}.
enum { kLineY0 = 2, kLineX0 = 3, kLineY1 = 4, kLineX1 = 5, kLinePattern = 7, kLineColour = 8, kLineOp = 9 };
WORD gLineCommand[GE2D_LINE_CMD_WORDS] = {8, 9, 0, 0, 0, 0, 1, 0, 0, 0, 0xD5};

// The clip rectangle last programmed into the engine: (max y << 16) | min y, (max x << 16) | min x.
DWORD gClipCache[2] = {0, 0};
bool gClipCacheValid = false;  // nothing programmed yet: the registers hold no known rectangle

// Blit flags the engine cannot honour (transparency, stretching, alpha).
const ULONG kEngineExcludedFlags = 0x1C;
// Smaller rectangles cost less in software than a command.
const DWORD kMinEnginePixels = 1000;
const DWORD kBusyWaitMs = 50;
const DWORD kAllBusyBits = 3;
const DWORD kCoordMax = 0xFFFF;

// Line styles and mixes the engine draws.
const ULONG kStyleDotted = 0xAAAAAAAA;
const WORD kPatternSolid = 0xFFFF;
const WORD kPatternOddFirst = 0x5555;
const WORD kPatternEvenFirst = 0xAAAA;
struct LineMode {
    ULONG style;
    WORD mix;
    WORD operation;
};
const LineMode kLineModes[] = {
    {kStyleDotted, 0x0B07, kOpXor},  // dotted XOR, gaps left alone
    {0, 0x0707, kOpXor},             // solid XOR
    {0, 0x0D0D, kOpCopy},            // solid copy
};

DWORD FormatCode(DWORD bpp) {
    switch (bpp) {
    case 8: return GE2D_FORMAT_8BPP;
    case 16: return GE2D_FORMAT_16BPP;
    case 24: return GE2D_FORMAT_24BPP;
    case 32: return GE2D_FORMAT_32BPP;
    default: return GE2D_FORMAT_16BPP;
    }
}

bool Intersect(RECTL *r, const RECTL &with) {
    if (with.left > r->left) r->left = with.left;
    if (with.top > r->top) r->top = with.top;
    if (with.right < r->right) r->right = with.right;
    if (with.bottom < r->bottom) r->bottom = with.bottom;
    return r->left < r->right && r->top < r->bottom;
}

bool InCoordRange(LONG v) { return v >= 0 && (DWORD)v <= kCoordMax; }

const Node2D *NodeOf(const GPESurf *pSurf) { return static_cast<const hwSurf *>(pSurf)->Node(); }

}  // namespace

LCDC40hw::LCDC40hw(DWORD dwVramPhysical, DWORD dwVramHeight, DWORD dwVramWidth, DWORD dwVramBusWidth)
    : LCDC4xhw(dwVramPhysical, dwVramHeight, dwVramWidth),
      m_dwBusWidth(dwVramBusWidth),
      m_dwCurrentBpp(0),
      m_p2DGE(NULL) {
    NKDbgPrintfW(TEXT("-> LCDC40hw constructor"));
    m_p2DGE = new (std::nothrow) LCDC2DGE((PVOID)m_pRegs, TRUE);
    InitializeCriticalSection(&m_cs2D);
    NKDbgPrintfW(TEXT("<- LCDC40hw constructor"));
}

LCDC40hw::~LCDC40hw() {
    delete m_p2DGE;
    m_p2DGE = NULL;
    DeleteCriticalSection(&m_cs2D);
}

const LCDC40hw::RopEntry *LCDC40hw::FindRop(ULONG rop4) {
    for (const RopEntry &r : kRops) {
        if (r.rop4 == rop4) return &r;
    }
    return NULL;
}

LCDC40hw::Overlap LCDC40hw::ClassifyOverlap(LONG sx, LONG sy, LONG dx, LONG dy, LONG w, LONG h) {
    bool rowsOverlapBelow = sy < dy && dy < sy + h;
    bool rowsOverlapAbove = dy < sy && sy < dy + h;
    if (sx <= dx && dx < sx + w) {
        if (sy == dy) return OverlapRight;
    } else if (dx <= sx && sx < dx + w) {
        if (sy == dy) return OverlapLeft;
    } else {
        return OverlapNone;
    }
    return rowsOverlapBelow ? OverlapBelow : rowsOverlapAbove ? OverlapAbove : OverlapNone;
}

SCODE LCDC40hw::SetMode(int modeId, HPALETTE *pPalette) {
    SCODE sc = LCDC4xhw::SetMode(modeId, pPalette);
    EnterCriticalSection(&m_cs2D);
    m_dwCurrentBpp = (DWORD)m_ModeInfo.Bpp;
    if (m_p2DGE != NULL && m_dwCurrentBpp != 0) {
        m_p2DGE->Configure(FormatCode(m_dwCurrentBpp), m_dwStride * 8 / m_dwCurrentBpp, m_dwBusWidth,
                           m_dwVramPhysical);
    }
    LeaveCriticalSection(&m_cs2D);
    return sc;
}

// 2D addressing: the DMA skips the bytes of each video-memory line beyond the displayed width. The
// write of the mode clears the DMA enable bit that the controller programming set just before, so it is
// set again once the update is requested. Under the display-register lock, as the underflow restart
// writes the same DMA control register.
void LCDC40hw::Config2DEngine() {
    NKDbgPrintfW(TEXT("Config2DEngine\r\n"));
    if (!HasRegisterPage()) return;
    EnterCriticalSection(&m_csDisplayRegs);
    WriteReg(LCDC_DMACON, LCDC_DMACON_2D);
    WriteReg(LCDC_DMA2DCFG, m_dwStride - (DWORD)m_nPhysicalWidth * m_dwBpp / 8);
    SetRegBits(LCDC_DMACON, LCDC_DMACON_UPDATE);
    SetRegBits(LCDC_DMACON, LCDC_DMACON_DMAEN);
    LeaveCriticalSection(&m_csDisplayRegs);
}

void LCDC40hw::SetDisplayPower(DWORD dwState) { LCDC4xhw::SetDisplayPower(dwState); }

// TRUE when the engine took and finished what was queued (or there is no engine).
BOOL LCDC40hw::WaitFor2DEngine(BOOL fFlag) {
    if (m_p2DGE == NULL) return TRUE;
    BOOL drained = m_p2DGE->WaitForHWFifoEmpty(fFlag);
    BOOL idle = m_p2DGE->WaitWhileBusy((DWORD)fFlag, kBusyWaitMs);
    return drained && idle;
}

BOOL LCDC40hw::WaitForEngineIdle() {
    if (m_p2DGE == NULL) return TRUE;
    BOOL drained = m_p2DGE->WaitForHWFifoEmpty(TRUE);
    BOOL idle = m_p2DGE->WaitWhileBusy(kAllBusyBits, kBusyWaitMs);
    return drained && idle;
}

// ---- Blits ----------------------------------------------------------------------------------------

// The engine draws whole rectangles and knows no clip rectangle: the rectangle is clipped first, as the
// software blit clips it (to the destination, the clip rectangle and the source).
LCDC40hw::Decision LCDC40hw::PlanBlt(const GPEBltParms *p, EngineBlt *pBlt) const {
    if (!EngineUsable() || m_pPrimarySurface == NULL || m_pPrimarySurface->Rotate() != DMDO_0) return DrawInSoftware;
    if (p->pDst == NULL || !p->pDst->InVideoMemory() || p->prclDst == NULL) return DrawInSoftware;
    if ((p->bltFlags & kEngineExcludedFlags) != 0) return DrawInSoftware;
    const RopEntry *rop = FindRop(p->rop4);
    if (rop == NULL) return DrawInSoftware;

    RECTL rc = NormalizeRectl(*p->prclDst);
    LONG sdx = 0, sdy = 0;
    if (rop->usesSource) {
        if (p->pSrc == NULL || !p->pSrc->InVideoMemory()) return DrawInSoftware;
        RECTL src = p->prclSrc ? NormalizeRectl(*p->prclSrc) : rc;
        if (src.right - src.left != rc.right - rc.left || src.bottom - src.top != rc.bottom - rc.top)
            return DrawInSoftware;
        sdx = src.left - rc.left;
        sdy = src.top - rc.top;
    }
    if (!Intersect(&rc, RECTL{0, 0, p->pDst->Width(), p->pDst->Height()})) return DrawNothing;
    if (p->prclClip && !Intersect(&rc, NormalizeRectl(*p->prclClip))) return DrawNothing;
    if (rop->usesSource &&
        !Intersect(&rc, RECTL{-sdx, -sdy, p->pSrc->Width() - sdx, p->pSrc->Height() - sdy}))
        return DrawNothing;

    LONG w = rc.right - rc.left, h = rc.bottom - rc.top;
    if ((DWORD)(WORD)w * (DWORD)(WORD)h < kMinEnginePixels) return DrawInSoftware;

    const Node2D *dstNode = NodeOf(p->pDst);
    const Node2D *srcNode = rop->usesSource ? NodeOf(p->pSrc) : dstNode;
    if (dstNode == NULL || srcNode == NULL) return DrawInSoftware;
    pBlt->dx = (LONG)dstNode->Left() + rc.left;
    pBlt->dy = (LONG)dstNode->Top() + rc.top;
    pBlt->sx = pBlt->dx;
    pBlt->sy = pBlt->dy;
    if (rop->usesSource) {
        pBlt->sx = (LONG)srcNode->Left() + rc.left + sdx;
        pBlt->sy = (LONG)srcNode->Top() + rc.top + sdy;
        if (m_dwCurrentBpp < m_dwBusWidth && ((pBlt->sx ^ pBlt->dx) & 1) != 0) return DrawInSoftware;
    }
    if (!InCoordRange(pBlt->dx + w) || !InCoordRange(pBlt->dy + h) || !InCoordRange(pBlt->sx + w) ||
        !InCoordRange(pBlt->sy + h))
        return DrawInSoftware;
    pBlt->rop = rop;
    pBlt->dst = rc;
    pBlt->sdx = sdx;
    pBlt->sdy = sdy;
    pBlt->w = w;
    pBlt->h = h;
    return DrawOnEngine;
}

SCODE LCDC40hw::DoBlt(GPEBltParms *pParms) {
    EngineBlt blt;
    switch (PlanBlt(pParms, &blt)) {
    case DrawNothing: return S_OK;
    case DrawInSoftware: return SoftwareBlt(pParms);
    default: break;
    }
    // A rop without a source reads only the pixel it writes.
    Overlap overlap = blt.rop->usesSource ? ClassifyOverlap(blt.sx, blt.sy, blt.dx, blt.dy, blt.w, blt.h) : OverlapNone;
    if (overlap == OverlapRight || overlap == OverlapLeft) return SoftwareBlt(pParms);
    EnterCriticalSection(&m_cs2D);
    SCODE sc = RunEngineBlt(pParms, blt, overlap);
    LeaveCriticalSection(&m_cs2D);
    return sc;
}

// Overlapping copies run in bands no taller than the distance between the rectangles, in the order
// that never reads a row an earlier band wrote: from the bottom up when the destination is below.
SCODE LCDC40hw::RunEngineBlt(GPEBltParms *pParms, const EngineBlt &blt, Overlap overlap) {
    const bool bottomUp = overlap == OverlapBelow;
    const LONG limit = overlap == OverlapBelow ? blt.dy - blt.sy : overlap == OverlapAbove ? blt.sy - blt.dy : blt.h;
    const BOOL useInterrupt = overlap == OverlapNone;
    LONG remaining = blt.h;
    while (remaining > 0) {
        LONG rows = remaining < limit ? remaining : limit;
        LONG row = bottomUp ? remaining - rows : blt.h - remaining;
        bool inverted = false;
        if (!PushBand(blt, row, rows, useInterrupt, &inverted)) {
            LONG first = bottomUp ? 0 : row;
            LONG count = bottomUp ? row + rows : blt.h - row;
            return FinishBandsInSoftware(pParms, blt, first, count, row, rows, inverted);
        }
        remaining -= rows;
    }
    return S_OK;
}

BOOL LCDC40hw::PushBand(const EngineBlt &blt, LONG row, LONG rows, BOOL fUseInterrupt, bool *pInverted) {
    WORD cmd[GE2D_BLT_CMD_WORDS];
    for (DWORD i = 0; i < GE2D_BLT_CMD_WORDS; ++i) cmd[i] = kBltTemplate[i];
    cmd[kBltHeight] = (WORD)rows;
    cmd[kBltWidth] = (WORD)blt.w;
    cmd[kBltDstY] = (WORD)(blt.dy + row);
    cmd[kBltDstX] = (WORD)blt.dx;
    if (blt.rop->invertFirst) {
        // The same rectangle inverted in place: NOT of the destination itself.
        cmd[kBltSrcY] = cmd[kBltDstY];
        cmd[kBltSrcX] = cmd[kBltDstX];
        cmd[kBltOp] = kOpNotSource;
        if (!m_p2DGE->Push(cmd, GE2D_BLT_CMD_WORDS, FALSE)) return FALSE;
        *pInverted = true;
    }
    cmd[kBltSrcY] = (WORD)(blt.sy + row);
    cmd[kBltSrcX] = (WORD)blt.sx;
    cmd[kBltOp] = blt.rop->operation;
    return m_p2DGE->Push(cmd, GE2D_BLT_CMD_WORDS, fUseInterrupt);
}

// A refused command: once the engine has finished what it took, the rows it did not take are drawn in
// software, after undoing an inversion pass that it took for the refused band.
// An engine that does not come to rest may still run the inversion pass later, over the undo and the
// software rows: the blit then fails instead of drawing rows that the engine would spoil.
SCODE LCDC40hw::FinishBandsInSoftware(GPEBltParms *pParms, const EngineBlt &blt, LONG firstRow, LONG rows,
                                      LONG bandRow, LONG bandRows, bool inverted) {
    if (!WaitForEngineIdle()) {
        NKDbgPrintfW(TEXT("FinishBandsInSoftware: the 2D engine did not come to rest, blit abandoned\r\n"));
        return E_FAIL;
    }
    if (inverted) SoftwareBltRows(pParms, blt, bandRow, bandRows, kRopDstInvert);
    return SoftwareBltRows(pParms, blt, firstRow, rows, pParms->rop4);
}

SCODE LCDC40hw::SoftwareBltRows(GPEBltParms *pParms, const EngineBlt &blt, LONG firstRow, LONG rows, ULONG rop4) {
    GPEBltParms part = *pParms;
    RECTL dst = {blt.dst.left, blt.dst.top + firstRow, blt.dst.right, blt.dst.top + firstRow + rows};
    RECTL src = {dst.left + blt.sdx, dst.top + blt.sdy, dst.right + blt.sdx, dst.bottom + blt.sdy};
    part.prclDst = &dst;
    part.rop4 = rop4;
    if (FindRop(rop4)->usesSource) {
        part.prclSrc = &src;
    } else {
        part.pSrc = NULL;
        part.prclSrc = NULL;
    }
    return LCDC4xhw::DoBlt(&part);
}

SCODE LCDC40hw::SoftwareBlt(GPEBltParms *pParms) {
    EnterCriticalSection(&m_cs2D);
    WaitForEngineIdle();
    SCODE sc = LCDC4xhw::DoBlt(pParms);
    LeaveCriticalSection(&m_cs2D);
    return sc;
}

// ---- Lines ----------------------------------------------------------------------------------------

SCODE LCDC40hw::DoLine(GPELineParms *pParms) {
    if (pParms->cPels == 0) return S_OK;
    EnterCriticalSection(&m_cs2D);
    SCODE sc = S_OK;
    if (!EngineLine(pParms)) {
        WaitFor2DEngine(TRUE);
        sc = EmulatedLine(pParms);
    }
    LeaveCriticalSection(&m_cs2D);
    return sc;
}

// Horizontal and vertical solid or dotted lines with a clip rectangle. The engine draws from the first
// end point to the second, so a line drawn towards lower coordinates is sent from its far end, and a
// dotted one starts its pattern at that end's style position.
BOOL LCDC40hw::EngineLine(const GPELineParms *p) {
    if (!EngineUsable() || p->pDst == NULL || !p->pDst->InVideoMemory() || p->dN != 0 || p->prclClip == NULL ||
        p->cPels < 0)
        return FALSE;
    const LineMode *mode = NULL;
    for (const LineMode &m : kLineModes) {
        if (m.style == p->style && m.mix == (WORD)p->mix) mode = &m;
    }
    if (mode == NULL) return FALSE;

    const Node2D *node = NodeOf(p->pDst);
    if (node == NULL) return FALSE;
    const LONG n = p->cPels;
    LONG x0 = (LONG)node->Left() + p->xStart, y0 = (LONG)node->Top() + p->yStart, x1 = x0, y1 = y0;
    bool reversed = false;
    switch (p->iDir) {
    case 0: case 7: x1 = x0 + n - 1; break;
    case 1: case 2: y1 = y0 + n - 1; break;
    case 3: case 4: x0 = x0 - n + 1; reversed = true; break;
    case 5: case 6: y0 = y0 - n + 1; reversed = true; break;
    default: return FALSE;
    }
    if (!InCoordRange(x0) || !InCoordRange(y0) || !InCoordRange(x1) || !InCoordRange(y1) || p->solidColor > kCoordMax)
        return FALSE;
    // The software line draws only inside the surface as well: an empty clip leaves nothing to draw.
    RECTL clip = NormalizeRectl(*p->prclClip);
    if (!Intersect(&clip, RECTL{0, 0, p->pDst->Width(), p->pDst->Height()})) return TRUE;
    const LONG minX = (LONG)node->Left() + clip.left, minY = (LONG)node->Top() + clip.top;
    const LONG maxX = (LONG)node->Left() + clip.right - 1, maxY = (LONG)node->Top() + clip.bottom - 1;
    if (!InCoordRange(maxX) || !InCoordRange(maxY)) return FALSE;

    WORD pattern = kPatternSolid;
    if (mode->style == kStyleDotted) {
        ULONG first = p->styleState + (reversed ? (ULONG)(n - 1) : 0);
        pattern = (first & 1) ? kPatternOddFirst : kPatternEvenFirst;
    }
    gLineCommand[kLineY0] = (WORD)y0;
    gLineCommand[kLineX0] = (WORD)x0;
    gLineCommand[kLineY1] = (WORD)y1;
    gLineCommand[kLineX1] = (WORD)x1;
    gLineCommand[kLinePattern] = pattern;
    gLineCommand[kLineColour] = (WORD)p->solidColor;
    gLineCommand[kLineOp] = mode->operation;

    DWORD clipY = ((DWORD)maxY << 16) | (DWORD)minY, clipX = ((DWORD)maxX << 16) | (DWORD)minX;
    if (!gClipCacheValid || clipY != gClipCache[0] || clipX != gClipCache[1]) {
        // Queued lines still use the present clip: without a drained engine the line goes to software.
        if (!WaitFor2DEngine(FALSE)) return FALSE;
        if (m_p2DGE->SetClipRect((WORD)minX, (WORD)minY, (WORD)maxX, (WORD)maxY) && m_p2DGE->EnableClip(TRUE)) {
            gClipCache[0] = clipY;
            gClipCache[1] = clipX;
            gClipCacheValid = true;
        }
    }
    return m_p2DGE->Push(gLineCommand, GE2D_LINE_CMD_WORDS, TRUE);
}
