// Internal entry used until the board class and the driver entry exist: the graphics system enables
// the display through KvInterimEnableDriver (DrvEnableDriver's arguments), which creates the
// controller core over the registry's video memory on the framework's first request and programs the
// controller. KvInterimDestroyDisplay lets the object go (the tests check what it releases) and
// KvInterimDisplay hands it to tests that look at the framework side directly.
#include "LCDC4xhw.h"
#include "VideoMemory.h"

namespace {

LCDC4xhw *gInterimDisplay;

GPE *InterimGetDisplay() {
    if (!gInterimDisplay) {
        VideoMemoryDescription d = ReadVideoMemoryDescription();
        gInterimDisplay = new LCDC4xhw(d.dwAddress, d.dwHeightInPixel, d.dwWidthInPixel);
        if (gInterimDisplay && gInterimDisplay->HasRegisterPage()) gInterimDisplay->InitLCDC();
    }
    return gInterimDisplay;
}

ULONG *InterimGetMasks() { return gInterimDisplay ? gInterimDisplay->GetMasks() : nullptr; }

}  // namespace

extern "C" KV_EXPORT BOOL KvInterimEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA *pded,
                                                PENGCALLBACKS pEngCallbacks) {
    return GPEEnableDriverWith(InterimGetDisplay, InterimGetMasks, iEngineVersion, cj, pded, pEngCallbacks);
}

extern "C" KV_EXPORT void KvInterimDestroyDisplay() {
    delete gInterimDisplay;
    gInterimDisplay = nullptr;
}

extern "C" KV_EXPORT GPE *KvInterimDisplay() { return gInterimDisplay; }
