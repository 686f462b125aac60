// The DirectDraw side of the driver: the HAL information record, the two callback tables, the flip and
// the driver-information request.
#include <string.h>

#include "LCDCBoard.h"
#include "ddgpe_hal.h"
#include "lcdc_private.h"

namespace {

DDHAL_DDCALLBACKS cbDDCallbacks = {
    sizeof(DDHAL_DDCALLBACKS),
    DDHAL_CB32_CREATESURFACE | DDHAL_CB32_WAITFORVERTICALBLANK | DDHAL_CB32_CANCREATESURFACE,
    HalCreateSurface,
    DDGPEWaitForVerticalBlank,
    DDGPECanCreateSurface,
    NULL,
    NULL,
};

DDHAL_DDSURFACECALLBACKS cbDDSurfaceCallbacks = {
    sizeof(DDHAL_DDSURFACECALLBACKS),
    DDHAL_SURFCB32_DESTROYSURFACE | DDHAL_SURFCB32_FLIP | DDHAL_SURFCB32_LOCK | DDHAL_SURFCB32_UNLOCK |
        DDHAL_SURFCB32_SETCOLORKEY | DDHAL_SURFCB32_GETFLIPSTATUS,
    DDGPEDestroySurface,
    HalFlip,
    DDGPELock,
    DDGPEUnlock,
    DDGPESetColorKey,
    NULL,
    DDGPEGetFlipStatus,
    NULL,
    NULL,
    NULL,
};

// Values of the HAL information record.
const DWORD kHalCaps = 0x80;
const DWORD kHalSurfaceCaps = 0x1C4;
const DWORD kHalAlignBoundary = 16;
const DWORD kHalAlignStride = 0;
const DWORD kHalBltCaps = 0x1;
const DWORD kHalPalCaps = 0x1000;
const DWORD kHalMiscCaps = 0x80010000;

// The video memory as the display object reports it, queried once: a non-zero base marks it done.
DWORD gVideoMemoryBase = 0;
DWORD gVideoMemorySize = 0;

// {74A05A72-F182-43F7-ADAA-6730EDCA00F6}: the video-memory-base request.
const GUID kVideoMemoryBaseGuid = {0x74A05A72, 0xF182, 0x43F7, {0xAD, 0xAA, 0x67, 0x30, 0xED, 0xCA, 0x00, 0xF6}};

}  // namespace

void BuildDDHalInfo(LPDDHALINFO lpddhi, DWORD) {
    memset(lpddhi, 0, sizeof(*lpddhi));
    GPE *display = GetGPE();
    if (gVideoMemoryBase == 0 && display != NULL) {
        ULONG base = 0, size = 0;
        static_cast<DDGPE *>(display)->GetPhysicalVideoMemory(&base, &size);
        DEBUGMSG(ZONE_INIT, (TEXT("GetVirtualVideoMemory returned addr=0x%08x size=%d\r\n"), base, size));
        gVideoMemoryBase = base;
        gVideoMemorySize = size;
        DEBUGMSG(ZONE_INIT, (TEXT("gpVidMem=%08x\r\n"), gVideoMemoryBase));
    }
    lpddhi->dwSize = sizeof(DDHALINFO);
    lpddhi->lpDDCallbacks = &cbDDCallbacks;
    lpddhi->lpDDSurfaceCallbacks = &cbDDSurfaceCallbacks;
    lpddhi->GetDriverInfo = HalGetDriverInfo;
    lpddhi->dwCaps = kHalCaps;
    lpddhi->dwVidMemTotal = gVideoMemorySize;
    lpddhi->dwVidMemFree = gVideoMemorySize;
    lpddhi->dwSurfaceCaps = kHalSurfaceCaps;
    lpddhi->dwAlignBoundary = kHalAlignBoundary;
    lpddhi->dwAlignStride = kHalAlignStride;
    lpddhi->dwBltCaps = kHalBltCaps;
    lpddhi->dwPalCaps = kHalPalCaps;
    lpddhi->dwMiscCaps = kHalMiscCaps;
}

// Shows the target surface at once: no wait for the vertical blank, the flags are not looked at.
DWORD HalFlip(LPDDHAL_FLIPDATA pd) {
    GPE *display = GetGPE();
    DEBUGMSG(ZONE_ENTER, (TEXT("Entering function %s\r\n"), TEXT("HalFlip")));
    DDGPESurf *target = GetDDGPESurf(pd->lpSurfTarg);
    if (display == NULL || target == NULL) {
        pd->ddRVal = DDERR_INVALIDPARAMS;
        return DDHAL_DRIVER_HANDLED;
    }
    static_cast<DDGPE *>(display)->ShowSurface(static_cast<GPESurf *>(target));
    DEBUGMSG(ZONE_FLIP, (TEXT("Flip done\r\n")));
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

// The caller's buffer is written only when it is there and large enough for the 32-bit address.
DWORD HalGetDriverInfo(LPDDHAL_GETDRIVERINFODATA pd) {
    DEBUGMSG(ZONE_ENTER, (TEXT("Entering function %s\r\n"), TEXT("HalGetDriverInfo")));
    if (memcmp(&pd->guidInfo, &kVideoMemoryBaseGuid, sizeof(GUID)) == 0) {
        GPE *display = GetGPE();
        void *address = NULL;
        DWORD size = 0;
        if (display != NULL) GetFrameBufferView(display, &address, &size);
        pd->dwActualSize = sizeof(DWORD);
        if (pd->lpvData != NULL && pd->dwExpectedSize >= sizeof(DWORD)) {
            DWORD value = (DWORD)(ULONG_PTR)address;
            memcpy(pd->lpvData, &value, sizeof(value));
            pd->ddRVal = DD_OK;
        } else {
            pd->ddRVal = DDERR_INVALIDPARAMS;
        }
    } else {
        pd->ddRVal = DDERR_CURRENTLYNOTAVAIL;
    }
    DEBUGMSG(ZONE_ENTER, (TEXT("Leaving function %s\r\n"), TEXT("HalGetDriverInfo")));
    return DDHAL_DRIVER_HANDLED;
}
