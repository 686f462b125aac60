// LCDC40hw: the system-on-chip layer of the display object. It adds the 2D graphics engine to the
// controller core: the engine is configured for every mode, the LCD DMA runs in 2D addressing (the
// screen is a window of a wider video memory), and blits and lines that the engine can do are sent to
// it as commands; everything else, and every blit on a rotated screen, is drawn in software after the
// engine has drained.
#pragma once

#include "LCDC2DGE.h"
#include "LCDC4xhw.h"

class LCDC40hw : public LCDC4xhw {
public:
    LCDC40hw(DWORD dwVramPhysical, DWORD dwVramHeight, DWORD dwVramWidth, DWORD dwVramBusWidth);
    ~LCDC40hw() override;

    SCODE SetMode(int modeId, HPALETTE *pPalette) override;
    void Config2DEngine() override;
    SCODE DoBlt(GPEBltParms *pParms) override;
    SCODE DoLine(GPELineParms *pParms) override;
    void SetDisplayPower(DWORD dwState) override;
    // Drains the engine's FIFO and waits while it is busy (flag: use the interrupt; busy mask).
    virtual BOOL WaitFor2DEngine(BOOL fFlag);

    // The engine object, for the board and for tests (null when it could not be created).
    LCDC2DGE *Engine() const { return m_p2DGE; }

    // One raster operation the engine does.
    struct RopEntry {
        ULONG rop4;
        WORD operation;
        bool usesSource;   // false: the source is the destination itself
        bool invertFirst;  // the destination is inverted by a first pass
    };
    // The rop's entry, or null when the engine cannot do it.
    static const RopEntry *FindRop(ULONG rop4);
    // Relative position of source and destination rectangles of size w x h.
    enum Overlap { OverlapNone = 0, OverlapBelow = 1, OverlapAbove = 2, OverlapRight = 3, OverlapLeft = 4 };
    static Overlap ClassifyOverlap(LONG sx, LONG sy, LONG dx, LONG dy, LONG w, LONG h);

private:
    // A blit as the engine sees it: the rectangle to draw (clipped) in surface and engine coordinates.
    struct EngineBlt {
        const RopEntry *rop;
        RECTL dst;          // destination, surface coordinates
        LONG sdx, sdy;      // source = destination + (sdx, sdy), surface coordinates
        LONG sx, sy, dx, dy;  // top-left corners, engine coordinates
        LONG w, h;
    };
    enum Decision { DrawInSoftware, DrawOnEngine, DrawNothing };

    BOOL EngineUsable() const { return m_p2DGE != NULL && m_p2DGE->IsUsable(); }
    Decision PlanBlt(const GPEBltParms *pParms, EngineBlt *pBlt) const;
    SCODE RunEngineBlt(GPEBltParms *pParms, const EngineBlt &blt, Overlap overlap);
    BOOL PushBand(const EngineBlt &blt, LONG rowOffset, LONG rows, BOOL fUseInterrupt, bool *pInverted);
    SCODE FinishBandsInSoftware(GPEBltParms *pParms, const EngineBlt &blt, LONG firstRow, LONG rows,
                                LONG bandRow, LONG bandRows, bool inverted);
    SCODE SoftwareBltRows(GPEBltParms *pParms, const EngineBlt &blt, LONG firstRow, LONG rows, ULONG rop4);
    SCODE SoftwareBlt(GPEBltParms *pParms);
    BOOL WaitForEngineIdle();
    BOOL EngineLine(const GPELineParms *pParms);

    CRITICAL_SECTION m_cs2D;  // held around every use of the engine object
    DWORD m_dwBusWidth;
    DWORD m_dwCurrentBpp;
    LCDC2DGE *m_p2DGE;
};
