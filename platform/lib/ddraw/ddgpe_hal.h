// The DirectDraw side of the display framework: the framework's HAL callbacks that a display driver puts
// in its callback tables, the surface lookup for DirectDraw's surface records, and the HAL
// initialisation that DirectDraw calls (exported by the driver library as HALInit). The driver supplies
// BuildDDHalInfo, which fills the HAL information record.
#pragma once

#include "ce_ddhal.h"
#include "gpe.h"

// The framework's surface behind DirectDraw's surface record (null when it has none).
DDGPESurf *GetDDGPESurf(LPDDRAWI_DDRAWSURFACE_LCL pSurf);

// General callbacks.
DWORD HalCreateSurface(LPDDHAL_CREATESURFACEDATA pd);
DWORD DDGPEWaitForVerticalBlank(LPDDHAL_WAITFORVERTICALBLANKDATA pd);
DWORD DDGPECanCreateSurface(LPDDHAL_CANCREATESURFACEDATA pd);
// Surface callbacks.
DWORD DDGPEDestroySurface(LPDDHAL_DESTROYSURFACEDATA pd);
DWORD DDGPELock(LPDDHAL_LOCKDATA pd);
DWORD DDGPEUnlock(LPDDHAL_UNLOCKDATA pd);
DWORD DDGPESetColorKey(LPDDHAL_SETCOLORKEYDATA pd);
DWORD DDGPEGetFlipStatus(LPDDHAL_GETFLIPSTATUSDATA pd);

// Supplied by the display driver: fills the HAL information record (modeIndex is the mode DirectDraw
// initialises for).
void BuildDDHalInfo(LPDDHALINFO lpddhi, DWORD modeIndex);

KV_BEGIN_C
// DirectDraw's entry into the driver: (re)initialises the HAL information. Returns TRUE.
BOOL HALInit(LPDDHALINFO lpddhi, BOOL reset, DWORD modeIndex);
KV_END_C
