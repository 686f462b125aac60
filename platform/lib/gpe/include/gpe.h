// The display framework: the base classes of a display object (GPE, with DirectDraw support in DDGPE),
// its surfaces, the video-memory allocator Node2D, the blit and line parameter records, the software blit
// and line that draw into any surface, rectangle rotation, the pixel-format table and the engine's
// palette callback. A display driver derives its display object from DDGPE and overrides the virtual
// operations it implements; the framework's driver interface (gpe_ddi.h) calls them.
//
// Coordinates: rectangles exclude their right and bottom edges. A surface may carry a rotation (the
// primary surface of a rotated screen): blits through the rotating entry point take logical
// coordinates on it; lines always arrive in the surface's physical coordinates.
#pragma once

#include "ce_platform.h"
#include "gpe_ddi.h"

#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001L)
#endif

typedef LONG SCODE;
typedef ULONG COLOR;

// Pixel formats; the value is also the format code of a mode record.
enum EGPEFormat {
    gpe1Bpp = 0,
    gpe2Bpp = 1,
    gpe4Bpp = 2,
    gpe8Bpp = 3,
    gpe16Bpp = 4,
    gpe24Bpp = 5,
    gpe32Bpp = 6,
    gpeUndefined = 7
};

// Bits per pixel of each format (0 for gpeUndefined).
extern const int EGPEFormatToBpp[gpeUndefined + 1];
inline int GPEFormatBpp(EGPEFormat f) { return (unsigned)f <= gpeUndefined ? EGPEFormatToBpp[f] : 0; }
EGPEFormat GPEFormatFromBmf(ULONG iBitmapFormat);
ULONG GPEFormatToBmf(EGPEFormat format);

// DirectDraw pixel formats (kept with a DirectDraw surface; the display framework draws by EGPEFormat).
enum EDDGPEPixelFormat {
    ddgpePixelFormat_8bpp = 0,
    ddgpePixelFormat_565 = 1,
    ddgpePixelFormat_5550 = 2,
    ddgpePixelFormat_24bpp = 3,
    ddgpePixelFormat_8880 = 4,
    ddgpePixelFormat_UnknownFormat = 5
};

// The mode record: six 32-bit fields.
struct GPEMode {
    int modeId;
    int width;
    int height;
    int Bpp;
    int frequency;
    EGPEFormat format;
};
static_assert(sizeof(GPEMode) == 24, "mode record is six 32-bit fields");

// Phases of a line request.
enum EGPEPhase { gpeSingle = 0, gpePrepare = 1, gpeContinue = 2, gpeComplete = 3 };

class GPE;
class GPESurf;
class DDGPESurf;
struct GPEBltParms;
struct GPELineParms;

// Routines held in the parameter records: called with the display object and the record.
typedef SCODE (*PFN_BLT)(GPE *pGPE, GPEBltParms *pParms);
typedef SCODE (*PFN_LINE)(GPE *pGPE, GPELineParms *pParms);

// Flags of a blit parameter record.
#define BLT_TRANSPARENT 0x04u
#define BLT_STRETCH 0x08u
#define BLT_ALPHABLEND 0x10u

struct GPEBltParms {
    PFN_BLT pBlt;      // the routine that draws the blit
    GPESurf *pDst;
    GPESurf *pSrc;     // null when the rop needs no source
    GPESurf *pMask;    // 1 bit per pixel; used when the rop4's two rop3s differ
    GPESurf *pBrush;   // pattern surface in the destination's format, or null
    RECTL *prclDst;
    RECTL *prclSrc;    // null: the source rectangle is the destination rectangle
    RECTL *prclMask;   // null: the mask rectangle is the source rectangle
    RECTL *prclClip;   // null: no clipping beyond the surfaces
    POINTL *pptlBrush; // brush origin
    COLOR solidColor;  // the solid brush, BRUSH_NOT_SOLID when there is none
    ULONG bltFlags;
    ULONG rop4;        // low byte: rop3 where the mask is 1 (or no mask), high byte: where it is 0
    ULONG *pLookup;    // colour lookup for an indexed source of another format, or null
    int xPositive;     // left to right
    int yPositive;     // top to bottom
};

struct GPELineParms {
    PFN_LINE pLine;    // the routine that draws the line
    LONG xStart;
    LONG yStart;
    int cPels;         // pixels to draw
    ULONG dM;          // major extent
    ULONG dN;          // minor extent
    LONG llGamma;      // error term of the first pixel
    int iDir;          // octant: 0 +x/+y, 1 +y/+x, 2 +y/-x, 3 -x/+y, 4 -x/-y, 5 -y/-x, 6 -y/+x, 7 +x/-y
    ULONG style;       // 0: solid; else bit (n mod 32) draws pixel n
    ULONG styleState;  // style position of the first pixel
    GPESurf *pDst;
    COLOR solidColor;
    MIX mix;           // foreground rop2 low byte, background rop2 high byte
    RECTL *prclClip;   // null: the surface bounds
};

// Framework objects live on the platform's local heap: a failed allocation gives a null object (and
// can be injected in tests) instead of an exception.
class GPEObject {
public:
    static void *operator new(size_t size) noexcept;
    static void operator delete(void *p) noexcept;
    static void *operator new(size_t size, void *where) noexcept { return where; }
};

// A surface: pixels at a virtual address with a stride, in one format. A surface made with the
// system-memory constructor owns its pixels; check Buffer() for a failed allocation.
class GPESurf : public GPEObject {
public:
    GPESurf(int width, int height, EGPEFormat format);
    GPESurf(int width, int height, void *pBits, int stride, EGPEFormat format);
    virtual ~GPESurf();
    GPESurf(const GPESurf &) = delete;
    GPESurf &operator=(const GPESurf &) = delete;

    void *Buffer() const { return m_pVirtAddr; }
    int Stride() const { return m_nStrideBytes; }
    int Width() const { return m_nWidth; }
    int Height() const { return m_nHeight; }
    EGPEFormat Format() const { return m_eFormat; }
    int Bpp() const { return GPEFormatBpp(m_eFormat); }
    int InVideoMemory() const { return m_fInVideoMemory; }
    DWORD OffsetInVideoMemory() const { return m_nOffsetInVideoMemory; }
    // Rotation set-up: the size as drawn on (logical) and the rotation code; the pixels keep the
    // surface's own (physical) size.
    void SetRotation(int screenWidth, int screenHeight, int iRotate);
    int Rotate() const { return m_iRotate; }
    int ScreenWidth() const { return m_nScreenWidth; }
    int ScreenHeight() const { return m_nScreenHeight; }

protected:
    void *m_pVirtAddr;
    int m_nStrideBytes;
    int m_nWidth;
    int m_nHeight;
    EGPEFormat m_eFormat;
    int m_fInVideoMemory;
    DWORD m_nOffsetInVideoMemory;
    int m_iRotate;
    int m_nScreenWidth;
    int m_nScreenHeight;
    bool m_fOwnsBuffer;
};

// A DirectDraw surface: a surface with its DirectDraw pixel format.
class DDGPESurf : public GPESurf {
public:
    DDGPESurf(int width, int height, EGPEFormat format);
    DDGPESurf(int width, int height, void *pBits, int stride, EGPEFormat format);
    ~DDGPESurf() override;
    EDDGPEPixelFormat PixelFormat() const { return m_ePixelFormat; }

protected:
    EDDGPEPixelFormat m_ePixelFormat;
};

// The video-memory allocator: a rectangle of pixels split into used and free rectangles. The root is
// made over the whole area; Alloc gives a node (a sub-rectangle) or null; Free gives it back and joins
// free neighbours again. Widths are widened to the alignment (in pixels). Not thread-safe: the graphics
// system serialises its calls.
class Node2D : public GPEObject {
public:
    Node2D(DWORD width, DWORD height, DWORD x = 0, DWORD y = 0, DWORD alignment = 4);
    ~Node2D();
    Node2D(const Node2D &) = delete;
    Node2D &operator=(const Node2D &) = delete;

    Node2D *Alloc(DWORD width, DWORD height);
    void Free();

    DWORD Left() const { return m_x; }
    DWORD Top() const { return m_y; }
    DWORD Width() const { return m_width; }
    DWORD Height() const { return m_height; }
    // Pixels not allocated under this node.
    DWORD FreeArea() const;

private:
    Node2D(Node2D *parent, DWORD x, DWORD y, DWORD width, DWORD height, DWORD alignment);
    Node2D *Place(DWORD width, DWORD height);
    bool Split(DWORD width, DWORD height);
    bool IsFreeLeaf() const { return !m_pChild[0] && !m_fUsed; }

    Node2D *m_pParent;
    Node2D *m_pChild[2];
    DWORD m_x, m_y, m_width, m_height;
    DWORD m_alignment;
    bool m_fUsed;
};

// The display object's base. Virtual operations in slot order.
class GPE : public GPEObject {
public:
    GPE();
    virtual ~GPE();
    GPE(const GPE &) = delete;
    GPE &operator=(const GPE &) = delete;

    // Called around every blit: BltPrepare may replace pParms->pBlt (initially EmulatedBlt).
    virtual SCODE BltPrepare(GPEBltParms *pParms);
    virtual SCODE BltComplete(GPEBltParms *pParms);
    // Called with gpeSingle or gpePrepare before the segments of a path (pLine initially EmulatedLine)
    // and with gpeComplete after them.
    virtual SCODE Line(GPELineParms *pParms, EGPEPhase phase);
    virtual SCODE AllocSurface(GPESurf **ppSurf, int width, int height, EGPEFormat format, int surfaceFlags) = 0;
    virtual SCODE SetPointerShape(GPESurf *pMask, GPESurf *pColorSurf, int xHot, int yHot, int cx, int cy) = 0;
    virtual SCODE MoveCursor(int x, int y) = 0;
    virtual void WaitForNotBusy();
    virtual int IsBusy();
    virtual SCODE SetPaletteEntries(const PALETTEENTRY *pEntries, USHORT first, USHORT count) = 0;
    virtual SCODE GetModeInfo(GPEMode *pMode, int modeNo) = 0;
    virtual int NumModes() = 0;
    virtual SCODE SetMode(int modeId, HPALETTE *pPalette) = 0;
    virtual int IsInVerticalBlank();
    virtual ULONG DriverEscape(SURFOBJ *pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);

    // The software blit: the first entry point draws in the surfaces' own coordinates, the second
    // honours the rotation of rotated surfaces (the primary of a rotated screen). Same parameters.
    SCODE EmulatedBlt(GPEBltParms *pParms);
    SCODE EmulatedBltRotate(GPEBltParms *pParms);
    // The software line, in the destination's physical coordinates.
    SCODE EmulatedLine(GPELineParms *pParms);
    // The blit dispatcher: sets the copy direction of a blit within one surface, skips an empty
    // destination and calls the record's routine.
    SCODE DispatchBlt(GPEBltParms *pParms);

    GPESurf *PrimarySurface() const { return m_pPrimarySurface; }
    int ScreenWidth() const { return m_nScreenWidth; }
    int ScreenHeight() const { return m_nScreenHeight; }

protected:
    GPESurf *m_pPrimarySurface;
    int m_nScreenWidth;   // logical, after rotation
    int m_nScreenHeight;
};

class DDGPE : public GPE {
public:
    DDGPE();
    ~DDGPE() override;

    using GPE::AllocSurface;
    virtual void GetPhysicalVideoMemory(ULONG *pPhysicalAddress, ULONG *pSize) = 0;
    virtual void ShowSurface(GPESurf *pSurf) = 0;
    virtual SCODE AllocSurface(DDGPESurf **ppSurf, int width, int height, EGPEFormat format,
                               EDDGPEPixelFormat pixelFormat, int surfaceFlags) = 0;
    virtual void ShowSurface(DDGPESurf *pSurf, BOOL fWaitForVBlank) = 0;
};

// Routines of the framework for the parameter records.
SCODE EmulatedBltRoutine(GPE *pGPE, GPEBltParms *pParms);
SCODE EmulatedBltRotateRoutine(GPE *pGPE, GPEBltParms *pParms);
SCODE EmulatedLineRoutine(GPE *pGPE, GPELineParms *pParms);

// Rectangle rotation between the logical and the physical coordinates of a surface of physical size
// physWidth x physHeight rotated by iRotate.
void RotateRectl(RECTL *prcl, int iRotate, LONG physWidth, LONG physHeight);
void RotateRectlBack(RECTL *prcl, int iRotate, LONG physWidth, LONG physHeight);
// The physical pixel of a logical one.
POINTL RotatePoint(POINTL logical, int iRotate, LONG physWidth, LONG physHeight);
// left <= right and top <= bottom.
RECTL NormalizeRectl(const RECTL &rc);

// The engine's palette-creation callback (received when the driver was enabled); null before that.
HPALETTE EngCreatePalette(ULONG iMode, ULONG cColors, ULONG *pulColors, FLONG flRed, FLONG flGreen, FLONG flBlue);
BOOL EngDeletePalette(HPALETTE hpal);

// The library's instance handle, recorded when the library was loaded.
HINSTANCE GPEModuleInstance();

// The framework's driver-enable routine: records the engine callbacks and returns the framework's
// table of driver functions, which reach the display object through GetGPE and its masks through
// DrvGetMasks, the two functions every display driver defines (with C linkage, as the framework calls
// them by name).
KV_BEGIN_C
GPE *GetGPE(void);
ULONG *DrvGetMasks(void);
KV_END_C
BOOL GPEEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA *pded, PENGCALLBACKS pEngCallbacks);
// The same with the two functions given by the caller.
typedef GPE *(*PFN_GetGPE)();
typedef ULONG *(*PFN_DrvGetMasks)();
BOOL GPEEnableDriverWith(PFN_GetGPE pfnGetGPE, PFN_DrvGetMasks pfnGetMasks, ULONG iEngineVersion, ULONG cj,
                         DRVENABLEDATA *pded, PENGCALLBACKS pEngCallbacks);
