/*
 * Keeps one copy of the bus driver's function table in g_Api and forwards the host driver's calls
 * to it while g_HaveApi is set. Without the table, calls that return a status fail with
 * SD_API_STATUS_UNSUCCESSFUL, the request lookup returns null and the void calls do nothing. No
 * lock guards this state, so initialise before other threads call in and deinitialise after they
 * have stopped.
 */
#include "sdhost_lib.h"

#include <string.h>

#include "ce_platform.h"

namespace {

HMODULE g_BusModule = NULL;
SDHOST_API_FUNCTIONS g_Api;
BOOL g_HaveApi = FALSE;

}  // namespace

SD_API_STATUS SDHCDInitializeHCLib(void) {
    // A repeated call succeeds without loading again; no count is kept, so one deinitialise ends
    // the table for every caller.
    if (g_HaveApi) {
        return SD_API_STATUS_SUCCESS;
    }
    HMODULE module = LoadLibraryW(SD_BUS_DRIVER_DLL);
    if (module == NULL) {
        return SD_API_STATUS_UNSUCCESSFUL;
    }
    PFN_SDHCD_GET_HC_FUNCTIONS pGet =
        (PFN_SDHCD_GET_HC_FUNCTIONS)(void *)GetProcAddressW(module, SD_GET_HC_FUNCTIONS_NAME);
    SDHOST_API_FUNCTIONS api;
    // The table is filled in a local, so a failed fetch leaves g_Api untouched.
    memset(&api, 0, sizeof api);
    api.dwSize = sizeof api;
    SD_API_STATUS status = pGet != NULL ? pGet(&api) : SD_API_STATUS_UNSUCCESSFUL;
    if (!SD_API_SUCCESS(status)) {
        // g_BusModule is not set yet, so SDHCDDeinitializeHCLib could not release this load later.
        FreeLibrary(module);
        return status;
    }
    g_Api = api;
    g_BusModule = module;
    g_HaveApi = TRUE;
    return SD_API_STATUS_SUCCESS;
}

void SDHCDDeinitializeHCLib(void) {
    if (!g_HaveApi) {
        return;
    }
    // Flag and table are cleared before the unload, after which the table's pointers may be dead.
    g_HaveApi = FALSE;
    memset(&g_Api, 0, sizeof g_Api);
    FreeLibrary(g_BusModule);
    g_BusModule = NULL;
}

SD_API_STATUS SDHCDAllocateContext(DWORD dwSlots, PSDCARD_HC_CONTEXT *ppContext) {
    if (!g_HaveApi || ppContext == NULL) {
        return SD_API_STATUS_UNSUCCESSFUL;
    }
    return g_Api.pAllocateContext(dwSlots, ppContext);
}

void SDHCDDeleteContext(PSDCARD_HC_CONTEXT pContext) {
    if (g_HaveApi && pContext != NULL) {
        g_Api.pDeleteContext(pContext);
    }
}

SD_API_STATUS SDHCDRegisterHostController(PSDCARD_HC_CONTEXT pContext) {
    return g_HaveApi ? g_Api.pRegisterHostController(pContext) : SD_API_STATUS_UNSUCCESSFUL;
}

SD_API_STATUS SDHCDDeregisterHostController(PSDCARD_HC_CONTEXT pContext) {
    return g_HaveApi ? g_Api.pDeregisterHostController(pContext) : SD_API_STATUS_UNSUCCESSFUL;
}

void SDHCDIndicateSlotStateChange(PSDCARD_HC_CONTEXT pContext, DWORD dwSlot, DWORD dwEvent) {
    if (g_HaveApi) {
        g_Api.pIndicateSlotStateChange(pContext, dwSlot, dwEvent);
    }
}

void SDHCDIndicateBusRequestComplete(PSDCARD_HC_CONTEXT pContext, PSD_BUS_REQUEST pRequest,
                                     SD_API_STATUS status) {
    if (g_HaveApi) {
        g_Api.pIndicateBusRequestComplete(pContext, pRequest, status);
    }
}

PSD_BUS_REQUEST SDHCDGetAndLockCurrentRequest(PSDCARD_HC_CONTEXT pContext, DWORD dwSlot) {
    return g_HaveApi ? g_Api.pGetAndLockCurrentRequest(pContext, dwSlot) : NULL;
}

void SDHCDUnlockRequest(PSDCARD_HC_CONTEXT pContext, PSD_BUS_REQUEST pRequest) {
    if (g_HaveApi) {
        g_Api.pUnlockRequest(pContext, pRequest);
    }
}

void SDHCDPowerUpDown(PSDCARD_HC_CONTEXT pContext, BOOL fPowerUp, BOOL fKeepPower, DWORD dwSlot) {
    if (g_HaveApi) {
        g_Api.pPowerUpDown(pContext, fPowerUp, fKeepPower, dwSlot);
    }
}
