// A display object with nothing of its own, for running the framework's drawing routines directly.
#pragma once

#include "gpe.h"

class BareGPE : public GPE {
public:
    SCODE AllocSurface(GPESurf **, int, int, EGPEFormat, int) override { return E_NOTIMPL; }
    SCODE SetPointerShape(GPESurf *, GPESurf *, int, int, int, int) override { return S_OK; }
    SCODE MoveCursor(int, int) override { return S_OK; }
    SCODE SetPaletteEntries(const PALETTEENTRY *, USHORT, USHORT) override { return S_OK; }
    SCODE GetModeInfo(GPEMode *, int) override { return S_OK; }
    int NumModes() override { return 1; }
    SCODE SetMode(int, HPALETTE *) override { return S_OK; }
};
