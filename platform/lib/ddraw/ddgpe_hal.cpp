// The framework's DirectDraw callbacks: surfaces in the display object's memory, locks, colour keys,
// vertical-blank tests, and the HAL initialisation that asks the driver for its HAL information.
#include "ddgpe_hal.h"

namespace {

// Serves DirectDraw's requests by passing them to the display object that GetGPE returns. A
// surface's framework object travels as an integer in the hSurface field of DirectDraw's record:
// creation stores it there, GetDDGPESurf turns it back into a pointer for lock and destroy, and
// destruction clears it. The primary surface is borrowed from the display object, while other
// surfaces are allocated on creation and deleted on destruction. The callbacks put their outcome
// in ddRVal and return DDHAL_DRIVER_HANDLED even on failure, so the return value alone says
// nothing about success.
DDGPE *Display() { return static_cast<DDGPE *>(GetGPE()); }

EGPEFormat FormatOfBits(DWORD bits) {
    switch (bits) {
    case 8: return gpe8Bpp;
    case 16: return gpe16Bpp;
    case 24: return gpe24Bpp;
    case 32: return gpe32Bpp;
    default: return gpeUndefined;
    }
}

// Depth alone picks the layout, so a 16-bit surface is 5550. CreateOne has already turned away
// other depths through FormatOfBits before it calls this.
EDDGPEPixelFormat PixelFormatOfBits(DWORD bits) {
    switch (bits) {
    case 8: return ddgpePixelFormat_8bpp;
    case 16: return ddgpePixelFormat_5550;
    case 24: return ddgpePixelFormat_24bpp;
    case 32: return ddgpePixelFormat_8880;
    default: return ddgpePixelFormat_UnknownFormat;
    }
}

void Attach(LPDDRAWI_DDRAWSURFACE_LCL s, DDGPESurf *surf) {
    s->hSurface = (ULONG_PTR)surf;
    s->lPitch = surf->Stride();
    s->fpVidMem = surf->OffsetInVideoMemory();
}

// The primary is the display object's own surface; any other one is made by the display object.
HRESULT CreateOne(DDGPE *display, LPDDRAWI_DDRAWSURFACE_LCL s) {
    if (s->ddsCaps & DDSCAPS_PRIMARYSURFACE) {
        if (!display->PrimarySurface()) return DDERR_GENERIC;
        Attach(s, static_cast<DDGPESurf *>(display->PrimarySurface()));
        return DD_OK;
    }
    EGPEFormat format = FormatOfBits(s->dwPixelBits);
    if (format == gpeUndefined || s->dwWidth == 0 || s->dwHeight == 0) return DDERR_INVALIDPARAMS;
    int flags = (s->ddsCaps & DDSCAPS_VIDEOMEMORY) ? GPE_REQUIRE_VIDEO_MEMORY : 0;
    DDGPESurf *surf = nullptr;
    SCODE sc = display->AllocSurface(&surf, (int)s->dwWidth, (int)s->dwHeight, format,
                                     PixelFormatOfBits(s->dwPixelBits), flags);
    if (FAILED(sc) || !surf) return DDERR_OUTOFVIDEOMEMORY;
    Attach(s, surf);
    return DD_OK;
}

}  // namespace

DDGPESurf *GetDDGPESurf(LPDDRAWI_DDRAWSURFACE_LCL pSurf) {
    return pSurf ? reinterpret_cast<DDGPESurf *>(pSurf->hSurface) : nullptr;
}

DWORD HalCreateSurface(LPDDHAL_CREATESURFACEDATA pd) {
    DDGPE *display = Display();
    pd->ddRVal = display ? DD_OK : DDERR_GENERIC;
    // Stops at the first failure, whose code stays in ddRVal; surfaces created before it remain
    // attached, and later records are not touched.
    for (DWORD i = 0; display && i < pd->dwSCnt && pd->ddRVal == DD_OK; ++i) {
        pd->ddRVal = CreateOne(display, pd->lplpSList[i]);
    }
    return DDHAL_DRIVER_HANDLED;
}

DWORD DDGPEWaitForVerticalBlank(LPDDHAL_WAITFORVERTICALBLANKDATA pd) {
    DDGPE *display = Display();
    if (!display) {
        pd->ddRVal = DDERR_GENERIC;
        return DDHAL_DRIVER_HANDLED;
    }
    // The test flag samples the state once. Other flag values spin here without yielding, and
    // return at once if the blank is already under way.
    if (pd->dwFlags == DDWAITVB_I_TESTVB) {
        pd->bIsInVB = display->IsInVerticalBlank() ? 1 : 0;
    } else {
        while (!display->IsInVerticalBlank()) {
        }
    }
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

DWORD DDGPECanCreateSurface(LPDDHAL_CANCREATESURFACEDATA pd) {
    pd->ddRVal = pd->bIsDifferentPixelFormat ? DDERR_UNSUPPORTED : DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

DWORD DDGPEDestroySurface(LPDDHAL_DESTROYSURFACEDATA pd) {
    DDGPESurf *surf = GetDDGPESurf(pd->lpDDSurface);
    DDGPE *display = Display();
    if (surf && (!display || surf != display->PrimarySurface())) delete surf;
    // With the handle cleared, a second destroy finds nothing to delete and a later lock fails
    // with DDERR_INVALIDPARAMS.
    if (pd->lpDDSurface) pd->lpDDSurface->hSurface = 0;
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

DWORD DDGPELock(LPDDHAL_LOCKDATA pd) {
    DDGPESurf *surf = GetDDGPESurf(pd->lpDDSurface);
    if (!surf || !surf->Buffer()) {
        pd->ddRVal = DDERR_INVALIDPARAMS;
        return DDHAL_DRIVER_HANDLED;
    }
    BYTE *p = (BYTE *)surf->Buffer();
    // Moves to the rectangle's top left pixel: with a stride of 1280 at 16 bits per pixel, top 2
    // and left 10 give 2560 + 20 = 2580 bytes.
    if (pd->bHasRect) p += pd->rArea.top * surf->Stride() + pd->rArea.left * surf->Bpp() / 8;
    pd->lpSurfData = p;
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

DWORD DDGPEUnlock(LPDDHAL_UNLOCKDATA pd) {
    // The lock gave out a pointer straight into the surface's buffer, so there is nothing to copy
    // back.
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

DWORD DDGPESetColorKey(LPDDHAL_SETCOLORKEYDATA pd) {
    if (pd->lpDDSurface) pd->lpDDSurface->dwColorKey = pd->dwColorKeyLow;
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

// Flips take effect at once: there is never one pending.
DWORD DDGPEGetFlipStatus(LPDDHAL_GETFLIPSTATUSDATA pd) {
    pd->ddRVal = DD_OK;
    return DDHAL_DRIVER_HANDLED;
}

extern "C" KV_EXPORT BOOL HALInit(LPDDHALINFO lpddhi, BOOL reset, DWORD modeIndex) {
    if (!lpddhi) return FALSE;
    // The record is refilled on every call, whatever reset says.
    BuildDDHalInfo(lpddhi, modeIndex);
    return TRUE;
}
