// The display-driver interface between the graphics system and a display driver built on the display
// framework: the records the graphics system passes (surfaces, clipping, colour translation, brushes,
// paths, line attributes), the table of driver functions that enabling the driver returns, the engine
// callbacks the graphics system hands the driver, and the driver escape codes.
//
// The graphics system calls only the functions of the table; the framework turns each call into calls
// of the display object's virtual operations. Rectangles exclude their right and bottom edges.
#pragma once

#include "ce_types.h"

typedef RECT RECTL, *PRECTL;
typedef POINT POINTL, *PPOINTL;
typedef SIZE SIZEL, *PSIZEL;
typedef ULONG ROP4;
typedef ULONG MIX;
typedef ULONG FLONG;
typedef struct KvPalette_ *HPALETTE;
typedef struct KvPdev_ *DHPDEV;
typedef void *DHSURF;

typedef struct tagPALETTEENTRY {
    BYTE peRed;
    BYTE peGreen;
    BYTE peBlue;
    BYTE peFlags;
} PALETTEENTRY, *LPPALETTEENTRY;
static_assert(sizeof(PALETTEENTRY) == 4, "palette entry is 4 bytes");

// Bitmap formats of the graphics system's surfaces.
#define BMF_1BPP 1u
#define BMF_4BPP 2u
#define BMF_8BPP 3u
#define BMF_16BPP 4u
#define BMF_24BPP 5u
#define BMF_32BPP 6u

// Surface kinds.
#define STYPE_BITMAP 0u     // memory the graphics system owns
#define STYPE_DEVICE 1u     // the primary surface
#define STYPE_DEVBITMAP 3u  // a surface the driver allocated

typedef struct _SURFOBJ {
    DHSURF dhsurf;        // the framework's surface (primary and driver-allocated surfaces), else null
    DHPDEV dhpdev;
    SIZEL sizlBitmap;     // size as the graphics system sees it (after rotation for the primary)
    PVOID pvScan0;        // first scan line
    LONG lDelta;          // bytes from one scan line to the next
    ULONG iBitmapFormat;  // BMF_*
    ULONG iType;          // STYPE_*
} SURFOBJ;

// Clipping: none, one rectangle (rclBounds), or a list of rectangles.
#define DC_TRIVIAL 0u
#define DC_RECT 1u
#define DC_COMPLEX 3u
typedef struct _CLIPOBJ {
    ULONG iDComplexity;
    RECTL rclBounds;
    ULONG c;            // DC_COMPLEX: number of rectangles
    const RECTL *prcl;  // DC_COMPLEX: the rectangles
} CLIPOBJ;

// Colour translation of an indexed source: index -> destination colour.
#define XO_TRIVIAL 0x1u
#define XO_TABLE 0x2u
typedef struct _XLATEOBJ {
    FLONG flXlate;
    ULONG cEntries;
    ULONG *pulXlate;
} XLATEOBJ;

// A solid brush: the colour in the destination's pixel format; 0xFFFFFFFF when there is none.
#define BRUSH_NOT_SOLID 0xFFFFFFFFu
typedef struct _BRUSHOBJ {
    ULONG iSolidColor;
} BRUSHOBJ;

// A polyline: cptl points joined in order.
typedef struct _PATHOBJ {
    ULONG cptl;
    const POINTL *pptl;
} PATHOBJ;

// Line style: bit (n mod 32) of ulStyleMask tells whether pixel n of the style is drawn (0 = solid);
// ulStyleState is the style position of the first pixel and advances along the path.
typedef struct _LINEATTRS {
    FLONG fl;
    ULONG ulStyleMask;
    ULONG ulStyleState;
} LINEATTRS;

// Mix of a line: foreground rop2 in the low byte (pixels the style draws), background rop2 in the high
// byte (pixels it skips).
#define R2_BLACK 1u
#define R2_NOT 6u
#define R2_XORPEN 7u
#define R2_NOP 11u
#define R2_COPYPEN 13u
#define R2_WHITE 16u

// What enabling a mode reports.
typedef struct _DEVINFO {
    ULONG iModeId;
    ULONG cxScreen;  // logical width (after rotation)
    ULONG cyScreen;
    ULONG cBitsPixel;
    ULONG iFrequency;
    ULONG iFormat;   // the framework's pixel format code
    ULONG flRed;     // colour masks of the mode (null masks from the driver leave them 0)
    ULONG flGreen;
    ULONG flBlue;
    HPALETTE hpalDefault;
} DEVINFO;

// One mode of DrvGetModes.
typedef struct _DISPLAYMODE {
    ULONG iModeId;
    ULONG cxScreen;
    ULONG cyScreen;
    ULONG cBitsPixel;
    ULONG iFrequency;
    ULONG iFormat;
} DISPLAYMODE;

// Palette kinds of EngCreatePalette.
#define PAL_INDEXED 0x1u
#define PAL_BITFIELDS 0x2u

// Callbacks of the graphics engine, received when the driver is enabled.
typedef HPALETTE (*PFN_EngCreatePalette)(ULONG iMode, ULONG cColors, ULONG *pulColors, FLONG flRed,
                                         FLONG flGreen, FLONG flBlue);
typedef BOOL (*PFN_EngDeletePalette)(HPALETTE hpal);
typedef struct _ENGCALLBACKS {
    ULONG cb;
    PFN_EngCreatePalette EngCreatePalette;
    PFN_EngDeletePalette EngDeletePalette;
} ENGCALLBACKS, *PENGCALLBACKS;

// The table of driver functions.
typedef void (*PFN)(void);  // any driver function; cast to its own type before the call
typedef struct _DRVFN {
    ULONG iFunc;
    PFN pfn;
} DRVFN;
typedef struct _DRVENABLEDATA {
    ULONG iDriverVersion;
    ULONG c;
    DRVFN *pdrvfn;
} DRVENABLEDATA;

#define DDI_DRIVER_VERSION 0x00010000u

#define INDEX_DrvEnablePDEV 0u
#define INDEX_DrvDisablePDEV 1u
#define INDEX_DrvEnableSurface 2u
#define INDEX_DrvDisableSurface 3u
#define INDEX_DrvGetModes 4u
#define INDEX_DrvCreateDeviceBitmap 5u
#define INDEX_DrvDeleteDeviceBitmap 6u
#define INDEX_DrvBitBlt 7u
#define INDEX_DrvCopyBits 8u
#define INDEX_DrvStrokePath 9u
#define INDEX_DrvSetPalette 10u
#define INDEX_DrvSetPointerShape 11u
#define INDEX_DrvMovePointer 12u
#define INDEX_DrvEscape 13u
#define INDEX_DrvDisableDriver 14u
#define INDEX_DrvCount 15u

// Flags of DrvCreateDeviceBitmap (the framework's surface flags).
#define GPE_REQUIRE_VIDEO_MEMORY 0x1u
#define GPE_PREFER_VIDEO_MEMORY 0x2u

// Results of DrvSetPointerShape.
#define SPS_ERROR 0u
#define SPS_ACCEPT_NOEXCLUDE 1u

KV_BEGIN_C
typedef BOOL (*PFN_DrvEnableDriver)(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA *pded,
                                    PENGCALLBACKS pEngCallbacks);
typedef DHPDEV (*PFN_DrvEnablePDEV)(ULONG iModeNumber, ULONG cjDevInfo, DEVINFO *pdi);
typedef void (*PFN_DrvDisablePDEV)(DHPDEV dhpdev);
typedef BOOL (*PFN_DrvEnableSurface)(DHPDEV dhpdev, SURFOBJ *pso);
typedef void (*PFN_DrvDisableSurface)(DHPDEV dhpdev);
// Fills up to cModes records; returns the number of modes the driver has.
typedef ULONG (*PFN_DrvGetModes)(DHPDEV dhpdev, ULONG cModes, DISPLAYMODE *pdm);
typedef BOOL (*PFN_DrvCreateDeviceBitmap)(DHPDEV dhpdev, SIZEL sizl, ULONG iFormat, FLONG fl, SURFOBJ *pso);
typedef void (*PFN_DrvDeleteDeviceBitmap)(SURFOBJ *pso);
typedef BOOL (*PFN_DrvBitBlt)(SURFOBJ *psoTrg, SURFOBJ *psoSrc, SURFOBJ *psoMask, CLIPOBJ *pco, XLATEOBJ *pxlo,
                              RECTL *prclTrg, POINTL *pptlSrc, POINTL *pptlMask, BRUSHOBJ *pbo,
                              POINTL *pptlBrush, ROP4 rop4);
typedef BOOL (*PFN_DrvCopyBits)(SURFOBJ *psoDst, SURFOBJ *psoSrc, CLIPOBJ *pco, XLATEOBJ *pxlo, RECTL *prclDst,
                                POINTL *pptlSrc);
typedef BOOL (*PFN_DrvStrokePath)(SURFOBJ *pso, PATHOBJ *ppo, CLIPOBJ *pco, BRUSHOBJ *pbo, LINEATTRS *pla,
                                  MIX mix);
typedef BOOL (*PFN_DrvSetPalette)(DHPDEV dhpdev, const PALETTEENTRY *ppe, ULONG iStart, ULONG cColors);
// The mask is 1 bit per pixel and twice the pointer's height (AND mask above, XOR mask below); x = -1
// leaves the pointer off the screen, otherwise it is shown at (x, y).
typedef ULONG (*PFN_DrvSetPointerShape)(SURFOBJ *pso, SURFOBJ *psoMask, SURFOBJ *psoColor, XLATEOBJ *pxlo,
                                        LONG xHot, LONG yHot, LONG x, LONG y);
typedef void (*PFN_DrvMovePointer)(SURFOBJ *pso, LONG x, LONG y);
typedef ULONG (*PFN_DrvEscape)(SURFOBJ *pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
// The graphics system's last call before it unloads the driver: the display object is deleted.
typedef void (*PFN_DrvDisableDriver)(void);
KV_END_C

// Driver escapes of the display.
#define ESCAPE_QUERY_SUPPORT 8u
#define ESCAPE_SET_ROTATION 6301u
#define ESCAPE_GET_ROTATION 6302u

// Rotation codes of the screen.
#define DMDO_0 0
#define DMDO_90 1
#define DMDO_180 2
#define DMDO_270 4
