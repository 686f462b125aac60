// The framework's driver-enable routine, called by the display driver's DrvEnableDriver: the table of
// driver functions reaches the display through the driver's GetGPE and DrvGetMasks.
#include "gpe.h"

BOOL GPEEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA *pded, PENGCALLBACKS pEngCallbacks) {
    return GPEEnableDriverWith(GetGPE, DrvGetMasks, iEngineVersion, cj, pded, pEngCallbacks);
}
