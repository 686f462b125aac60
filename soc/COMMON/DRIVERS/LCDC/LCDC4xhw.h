// LCDC4xhw: the controller layer of the display object. It takes the mode, the panel timings and the
// video memory from the registry, programs the LCD controller, allocates surfaces in video memory,
// draws through the framework's software routines with a software cursor, answers the rotation and
// power escapes and restarts the controller after a FIFO underflow.
//
// The class is one object split over three modules: Core.cpp (construction, controller programming,
// modes, palette, power class), Surfaces.cpp (surfaces, cursor, drawing dispatch) and Power.cpp
// (escapes, power sequences, rotation, interrupt thread).
#pragma once

#include "ce_platform.h"
#include "gpe.h"

// A video-memory surface: owns its rectangle of video memory.
class hwSurf : public DDGPESurf {
public:
    hwSurf(int width, int height, DWORD offset, void *pBits, int stride, EGPEFormat format, Node2D *pNode);
    ~hwSurf() override;
    Node2D *Node() const { return m_pNode; }

private:
    Node2D *m_pNode;
};

class LCDC4xhw : public DDGPE {
public:
    LCDC4xhw(DWORD dwVramPhysical, DWORD dwVramHeight, DWORD dwVramWidth);
    ~LCDC4xhw() override;

    // Framework operations, in the framework's order.
    SCODE BltPrepare(GPEBltParms *pParms) override;
    SCODE BltComplete(GPEBltParms *pParms) override;
    SCODE Line(GPELineParms *pParms, EGPEPhase phase) override;
    SCODE AllocSurface(GPESurf **ppSurf, int width, int height, EGPEFormat format, int surfaceFlags) override;
    SCODE SetPointerShape(GPESurf *pMask, GPESurf *pColorSurf, int xHot, int yHot, int cx, int cy) override;
    SCODE MoveCursor(int x, int y) override;
    SCODE SetPaletteEntries(const PALETTEENTRY *pEntries, USHORT first, USHORT count) override;
    SCODE GetModeInfo(GPEMode *pMode, int modeNo) override;
    int NumModes() override;
    SCODE SetMode(int modeId, HPALETTE *pPalette) override;
    int IsInVerticalBlank() override;
    ULONG DriverEscape(SURFOBJ *pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) override;
    void GetPhysicalVideoMemory(ULONG *pPhysicalAddress, ULONG *pSize) override;
    void ShowSurface(GPESurf *pSurf) override;
    SCODE AllocSurface(DDGPESurf **ppSurf, int width, int height, EGPEFormat format, EDDGPEPixelFormat pixelFormat,
                       int surfaceFlags) override;
    void ShowSurface(DDGPESurf *pSurf, BOOL fWaitForVBlank) override;

    // Operations of this layer, in this order (the SoC layer overrides some and adds after them).
    virtual int QueryMode(int defaultMode);
    virtual void Config2DEngine();
    virtual SCODE CursorExcludingBlt(GPEBltParms *pParms);
    virtual SCODE DoBlt(GPEBltParms *pParms);
    virtual SCODE CursorExcludingLine(GPELineParms *pParms);
    virtual SCODE DoLine(GPELineParms *pParms);
    virtual int IdentityHook(int value);
    virtual void EraseCursor();
    virtual void DrawCursor();
    virtual void SetDisplayPower(DWORD dwState);

    // Programs the controller (called once by the board initialisation).
    void InitLCDC();
    ULONG *GetMasks();
    int ReadRotation();
    SCODE SetRotation(int iRotate);
    bool HasRegisterPage() const { return m_pRegs != nullptr; }
    int Rotation() const { return m_iRotate; }
    DWORD PowerState() const { return m_dwPowerState; }

    // Routines for the framework's parameter records: each calls the virtual operation of the object.
    static SCODE CursorExcludingBltRoutine(GPE *pGPE, GPEBltParms *pParms);
    static SCODE DoBltRoutine(GPE *pGPE, GPEBltParms *pParms);
    static SCODE CursorExcludingLineRoutine(GPE *pGPE, GPELineParms *pParms);
    static SCODE DoLineRoutine(GPE *pGPE, GPELineParms *pParms);

protected:
    // Register access on the LCD controller page.
    DWORD ReadReg(DWORD offset) const;
    void WriteReg(DWORD offset, DWORD value) const;
    void SetRegBits(DWORD offset, DWORD bits) const;
    void ClearRegBits(DWORD offset, DWORD bits) const;
    // One write to a register of the power management controller (mapped for the write).
    static void WritePmc(DWORD offset, DWORD value);
    void ReadTimings();
    DWORD ClockDivider() const;
    DWORD PixelSizeCode() const;
    void StartClocks();
    void StartInterruptThread();
    void ReleaseInterrupt();
    // Waits, bounded, for the end of the power-down sequence.
    void WaitPowerDownDone() const;
    void PowerDownController() const;
    void PowerUpController(bool fResetDma) const;
    void RestartAfterUnderflow();
    void ServeInterrupt();
    static DWORD DisplayInterruptThread(LPVOID pvDisplay);
    friend BOOL AdvertisePowerClass(LCDC4xhw *pDisplay, HINSTANCE hInstance);

    // Surfaces and cursor.
    template <class Surf, class SystemSurf>
    SCODE AllocSurfaceIn(Surf **ppSurf, int width, int height, EGPEFormat format, int surfaceFlags,
                         const WCHAR *pszClass);
    hwSurf *NewVideoSurface(int width, int height, EGPEFormat format, Node2D *pNode);
    bool CursorOverlaps(const RECTL &rc, bool touchingCounts) const;
    void ExcludeCursor();
    void RestoreExcludedCursor();
    bool ClipCursor(RECTL *prcScreen, RECTL *prcLocal) const;
    void DeleteCursorSurfaces();
    bool CreateCursorSurfaces(int cx, int cy, bool fColour);
    void CopyPointerImages(GPESurf *pMask, GPESurf *pColorSurf, int cx, int cy);
    void CursorBlt(GPEBltParms *pParms, GPESurf *pDst, GPESurf *pSrc, RECTL *prcDst, RECTL *prcSrc, ULONG rop4);

    // Escapes.
    ULONG QuerySupport(ULONG cjIn, PVOID pvIn) const;
    ULONG PowerEscape(ULONG iEsc, ULONG cjOut, PVOID pvOut);

    // Mode.
    GPEMode m_ModeInfo;  // the framework's mode record
    BOOL m_fForceRGB;
    BOOL m_fCached;
    int m_nPhysicalWidth;  // as the panel is scanned, never swapped
    int m_nPhysicalHeight;
    int m_iRotate;

    // Video memory.
    DWORD m_dwVramPhysical;
    void *m_pVramVirtual;  // null when it could not be mapped
    DWORD m_dwVramSize;    // bytes
    DWORD m_dwStride;      // bytes per line of video memory
    DWORD m_dwPixelCount;
    DWORD m_dwBpp;
    Node2D *m_pNode2D;

    // Panel timings.
    DWORD m_dwUpperMargin, m_dwLowerMargin, m_dwLeftMargin, m_dwRightMargin;
    DWORD m_dwPixelClock;
    DWORD m_dwVsync, m_dwHsync;

    // LCD controller and its interrupt.
    volatile BYTE *m_pRegs;  // the register page, null when not mapped
    DWORD m_dwSysIntr;       // SYSINTR_UNDEFINED when none
    HANDLE m_hIntrEvent;
    HANDLE m_hIntrThread;
    DWORD m_dwPowerState;
    // Serialises the register sequences of the power path and of the interrupt thread.
    CRITICAL_SECTION m_csDisplayRegs;

    // Cursor (under m_csCursor).
    CRITICAL_SECTION m_csCursor;
    BOOL m_fCursorHidden;
    BOOL m_fCursorDrawn;
    BOOL m_fCursorExcluded;
    RECTL m_rcCursor;  // right = left + width - 1, bottom = top + height - 1
    int m_nCursorWidth, m_nCursorHeight;
    int m_nHotX, m_nHotY;
    GPESurf *m_pSurfCursorColor;
    GPESurf *m_pSurfCursorMask;
    GPESurf *m_pSurfCursorXOR;
    GPESurf *m_pSurfBackingStore;
};

// Announces the display's power class (construction's last step).
BOOL AdvertisePowerClass(LCDC4xhw *pDisplay, HINSTANCE hInstance);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to a GUID; TRUE only when every field was read.
BOOL ParseGuidString(LPCWSTR pszGuid, GUID *pGuid);
