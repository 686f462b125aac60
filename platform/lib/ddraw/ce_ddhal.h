// DirectDraw hardware-abstraction interface of the display framework: the HAL information record that a
// display driver fills, its two callback tables and the request records that DirectDraw hands to the
// callbacks. Every record is 32-bit and its layout is fixed.
#pragma once

#include "ce_types.h"

// Callback results.
#define DDHAL_DRIVER_NOTHANDLED 0u
#define DDHAL_DRIVER_HANDLED 1u

// Request results.
#define DD_OK ((HRESULT)0)
#define DDERR_GENERIC ((HRESULT)0x80004005L)
#define DDERR_INVALIDPARAMS ((HRESULT)0x80070057L)
#define DDERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017CL)
#define DDERR_UNSUPPORTED ((HRESULT)0x80004001L)
#define DDERR_CURRENTLYNOTAVAIL ((HRESULT)0x88760028L)
#define DDERR_WASSTILLDRAWING ((HRESULT)0x8876021CL)

// Surface capability bits (surface descriptions and surface records).
#define DDSCAPS_PRIMARYSURFACE 0x00000200u
#define DDSCAPS_SYSTEMMEMORY 0x00000800u
#define DDSCAPS_VIDEOMEMORY 0x00004000u
#define DDSCAPS_FLIP 0x00000010u
#define DDSCAPS_BACKBUFFER 0x00000004u

// Flags of the general callback table.
#define DDHAL_CB32_CREATESURFACE 0x00000001u
#define DDHAL_CB32_WAITFORVERTICALBLANK 0x00000002u
#define DDHAL_CB32_CANCREATESURFACE 0x00000004u
// Flags of the surface callback table.
#define DDHAL_SURFCB32_DESTROYSURFACE 0x00000001u
#define DDHAL_SURFCB32_FLIP 0x00000002u
#define DDHAL_SURFCB32_LOCK 0x00000004u
#define DDHAL_SURFCB32_UNLOCK 0x00000008u
#define DDHAL_SURFCB32_SETCOLORKEY 0x00000010u
#define DDHAL_SURFCB32_GETBLTSTATUS 0x00000020u
#define DDHAL_SURFCB32_GETFLIPSTATUS 0x00000040u

// Wait-for-vertical-blank requests.
#define DDWAITVB_I_TESTVB 0x80000006u
#define DDWAITVB_BLOCKBEGIN 0x00000001u

typedef struct _DDRAWI_DIRECTDRAW_GBL *LPDDRAWI_DIRECTDRAW_GBL;  // DirectDraw's own object, opaque here

// DirectDraw's view of one surface. The display framework keeps its own surface object in hSurface.
typedef struct _DDRAWI_DDRAWSURFACE_LCL {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD ddsCaps;        // DDSCAPS_*
    DWORD dwWidth;
    DWORD dwHeight;
    DWORD dwPixelBits;    // bits per pixel asked for
    ULONG_PTR hSurface;   // the framework's surface object
    LONG lPitch;          // filled by the framework
    DWORD fpVidMem;       // offset in video memory, filled by the framework
    DWORD dwColorKey;
} DDRAWI_DDRAWSURFACE_LCL, *LPDDRAWI_DDRAWSURFACE_LCL;

// ---- Request records --------------------------------------------------------------------------

typedef struct _DDHAL_FLIPDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;            // 0
    LPDDRAWI_DDRAWSURFACE_LCL lpSurfCurr;    // 4
    LPDDRAWI_DDRAWSURFACE_LCL lpSurfTarg;    // 8: the surface to show
    DWORD dwFlags;                           // 12
    HRESULT ddRVal;                          // 16
    PVOID Flip;                              // 20
} DDHAL_FLIPDATA, *LPDDHAL_FLIPDATA;

typedef struct _DDHAL_GETDRIVERINFODATA {
    DWORD dwSize;                            // 0
    DWORD dwFlags;                           // 4
    DWORD dwContext;                         // 8
    GUID guidInfo;                           // 12: what is asked for
    DWORD dwExpectedSize;                    // 28: size of the caller's buffer
    PVOID lpvData;                           // 32: the caller's buffer
    DWORD dwActualSize;                      // 36
    HRESULT ddRVal;                          // 40
} DDHAL_GETDRIVERINFODATA, *LPDDHAL_GETDRIVERINFODATA;

typedef struct _DDHAL_CREATESURFACEDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL *lplpSList;    // the surfaces to create
    DWORD dwSCnt;
    HRESULT ddRVal;
    PVOID CreateSurface;
} DDHAL_CREATESURFACEDATA, *LPDDHAL_CREATESURFACEDATA;

typedef struct _DDHAL_CANCREATESURFACEDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL lpDDSurfaceDesc;  // width, height, bits and caps asked for
    DWORD bIsDifferentPixelFormat;
    HRESULT ddRVal;
    PVOID CanCreateSurface;
} DDHAL_CANCREATESURFACEDATA, *LPDDHAL_CANCREATESURFACEDATA;

typedef struct _DDHAL_WAITFORVERTICALBLANKDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    DWORD dwFlags;
    DWORD bIsInVB;
    DWORD hEvent;
    HRESULT ddRVal;
    PVOID WaitForVerticalBlank;
} DDHAL_WAITFORVERTICALBLANKDATA, *LPDDHAL_WAITFORVERTICALBLANKDATA;

typedef struct _DDHAL_DESTROYSURFACEDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL lpDDSurface;
    HRESULT ddRVal;
    PVOID DestroySurface;
} DDHAL_DESTROYSURFACEDATA, *LPDDHAL_DESTROYSURFACEDATA;

typedef struct _DDHAL_LOCKDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL lpDDSurface;
    DWORD bHasRect;
    RECT rArea;
    PVOID lpSurfData;                        // out: the first pixel of the area
    HRESULT ddRVal;
    PVOID Lock;
    DWORD dwFlags;
} DDHAL_LOCKDATA, *LPDDHAL_LOCKDATA;

typedef struct _DDHAL_UNLOCKDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL lpDDSurface;
    HRESULT ddRVal;
    PVOID Unlock;
} DDHAL_UNLOCKDATA, *LPDDHAL_UNLOCKDATA;

typedef struct _DDHAL_SETCOLORKEYDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL lpDDSurface;
    DWORD dwFlags;
    DWORD dwColorKeyLow;
    DWORD dwColorKeyHigh;
    HRESULT ddRVal;
    PVOID SetColorKey;
} DDHAL_SETCOLORKEYDATA, *LPDDHAL_SETCOLORKEYDATA;

typedef struct _DDHAL_GETFLIPSTATUSDATA {
    LPDDRAWI_DIRECTDRAW_GBL lpDD;
    LPDDRAWI_DDRAWSURFACE_LCL lpDDSurface;
    DWORD dwFlags;
    HRESULT ddRVal;
    PVOID GetFlipStatus;
} DDHAL_GETFLIPSTATUSDATA, *LPDDHAL_GETFLIPSTATUSDATA;

typedef DWORD (*LPDDHAL_CREATESURFACE)(LPDDHAL_CREATESURFACEDATA);
typedef DWORD (*LPDDHAL_WAITFORVERTICALBLANK)(LPDDHAL_WAITFORVERTICALBLANKDATA);
typedef DWORD (*LPDDHAL_CANCREATESURFACE)(LPDDHAL_CANCREATESURFACEDATA);
typedef DWORD (*LPDDHALSURFCB_DESTROYSURFACE)(LPDDHAL_DESTROYSURFACEDATA);
typedef DWORD (*LPDDHALSURFCB_FLIP)(LPDDHAL_FLIPDATA);
typedef DWORD (*LPDDHALSURFCB_LOCK)(LPDDHAL_LOCKDATA);
typedef DWORD (*LPDDHALSURFCB_UNLOCK)(LPDDHAL_UNLOCKDATA);
typedef DWORD (*LPDDHALSURFCB_SETCOLORKEY)(LPDDHAL_SETCOLORKEYDATA);
typedef DWORD (*LPDDHALSURFCB_GETFLIPSTATUS)(LPDDHAL_GETFLIPSTATUSDATA);
typedef DWORD (*LPDDHAL_GETDRIVERINFO)(LPDDHAL_GETDRIVERINFODATA);

// ---- Callback tables --------------------------------------------------------------------------

typedef struct _DDHAL_DDCALLBACKS {
    DWORD dwSize;
    DWORD dwFlags;  // DDHAL_CB32_*: which entries are present
    LPDDHAL_CREATESURFACE CreateSurface;
    LPDDHAL_WAITFORVERTICALBLANK WaitForVerticalBlank;
    LPDDHAL_CANCREATESURFACE CanCreateSurface;
    PVOID Reserved1;
    PVOID Reserved2;
} DDHAL_DDCALLBACKS, *LPDDHAL_DDCALLBACKS;

typedef struct _DDHAL_DDSURFACECALLBACKS {
    DWORD dwSize;
    DWORD dwFlags;  // DDHAL_SURFCB32_*
    LPDDHALSURFCB_DESTROYSURFACE DestroySurface;
    LPDDHALSURFCB_FLIP Flip;
    LPDDHALSURFCB_LOCK Lock;
    LPDDHALSURFCB_UNLOCK Unlock;
    LPDDHALSURFCB_SETCOLORKEY SetColorKey;
    PVOID GetBltStatus;
    LPDDHALSURFCB_GETFLIPSTATUS GetFlipStatus;
    PVOID Reserved1;
    PVOID Reserved2;
    PVOID Reserved3;
} DDHAL_DDSURFACECALLBACKS, *LPDDHAL_DDSURFACECALLBACKS;

// ---- HAL information --------------------------------------------------------------------------

// The driver's description of itself: callback tables, video memory and capabilities. The fields the
// driver does not know stay zero.
typedef struct _DDHALINFO {
    DWORD dwSize;                                    // 0
    DWORD dwReserved4;                               // 4
    LPDDHAL_DDCALLBACKS lpDDCallbacks;               // 8
    LPDDHAL_DDSURFACECALLBACKS lpDDSurfaceCallbacks; // 12
    PVOID lpDDPaletteCallbacks;                      // 16
    LPDDHAL_GETDRIVERINFO GetDriverInfo;             // 20
    DWORD dwCaps;                                    // 24
    DWORD dwVidMemTotal;                             // 28
    DWORD dwVidMemFree;                              // 32
    DWORD dwReserved36;                              // 36
    DWORD dwSurfaceCaps;                             // 40: DDSCAPS_* the hardware supports
    DWORD dwReserved44;                              // 44
    DWORD dwAlignBoundary;                           // 48
    DWORD dwAlignStride;                             // 52
    DWORD dwReserved56[2];                           // 56
    DWORD dwBltCaps;                                 // 64
    DWORD dwReserved68[5];                           // 68
    DWORD dwPalCaps;                                 // 88
    DWORD dwMiscCaps;                                // 92
    DWORD dwReserved96[47];                          // 96 .. 283
} DDHALINFO, *LPDDHALINFO;

static_assert(sizeof(DDHAL_DDCALLBACKS) == 28, "general callback table is 28 bytes");
static_assert(sizeof(DDHAL_DDSURFACECALLBACKS) == 48, "surface callback table is 48 bytes");
static_assert(sizeof(DDHALINFO) == 284, "HAL information record is 284 bytes");
static_assert(offsetof(DDHALINFO, GetDriverInfo) == 20 && offsetof(DDHALINFO, dwSurfaceCaps) == 40 &&
                  offsetof(DDHALINFO, dwBltCaps) == 64 && offsetof(DDHALINFO, dwMiscCaps) == 92,
              "HAL information layout");
static_assert(offsetof(DDHAL_FLIPDATA, lpSurfTarg) == 8 && offsetof(DDHAL_FLIPDATA, ddRVal) == 16,
              "flip request layout");
static_assert(offsetof(DDHAL_GETDRIVERINFODATA, guidInfo) == 12 &&
                  offsetof(DDHAL_GETDRIVERINFODATA, lpvData) == 32 &&
                  offsetof(DDHAL_GETDRIVERINFODATA, dwActualSize) == 36 &&
                  offsetof(DDHAL_GETDRIVERINFODATA, ddRVal) == 40,
              "driver-information request layout");
