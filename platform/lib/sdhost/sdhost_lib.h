// The SD host library: the host driver's side of the SD bus driver. SDHCDInitializeHCLib loads the bus
// driver and fetches its host API table; the other calls go through that table.
#pragma once

#include "ce_sdbus.h"

KV_BEGIN_C
// Fetches the table through the bus driver's SDHCDGetHCFunctions; negative when the bus driver or the
// export is missing or refuses. SDHCDDeinitializeHCLib releases the bus driver again.
SD_API_STATUS SDHCDInitializeHCLib(void);
void SDHCDDeinitializeHCLib(void);

SD_API_STATUS SDHCDAllocateContext(DWORD dwSlots, PSDCARD_HC_CONTEXT *ppContext);
void SDHCDDeleteContext(PSDCARD_HC_CONTEXT pContext);
SD_API_STATUS SDHCDRegisterHostController(PSDCARD_HC_CONTEXT pContext);
SD_API_STATUS SDHCDDeregisterHostController(PSDCARD_HC_CONTEXT pContext);
void SDHCDIndicateSlotStateChange(PSDCARD_HC_CONTEXT pContext, DWORD dwSlot, DWORD dwEvent);
void SDHCDIndicateBusRequestComplete(PSDCARD_HC_CONTEXT pContext, PSD_BUS_REQUEST pRequest,
                                     SD_API_STATUS status);
// The slot's current request, locked for the caller, or null when the bus has cancelled it.
PSD_BUS_REQUEST SDHCDGetAndLockCurrentRequest(PSDCARD_HC_CONTEXT pContext, DWORD dwSlot);
void SDHCDUnlockRequest(PSDCARD_HC_CONTEXT pContext, PSD_BUS_REQUEST pRequest);
void SDHCDPowerUpDown(PSDCARD_HC_CONTEXT pContext, BOOL fPowerUp, BOOL fKeepPower, DWORD dwSlot);

#define SDHCDAcquireHCLock(pContext) EnterCriticalSection(&(pContext)->HCCritSection)
#define SDHCDReleaseHCLock(pContext) LeaveCriticalSection(&(pContext)->HCCritSection)
KV_END_C
