// The SD card library: started and ended once per loaded driver, and the guarded copy between a
// driver's buffer and a client's buffer that reports a bad range instead of faulting.
#pragma once

#include "ce_types.h"

KV_BEGIN_C
// TRUE when the library is ready; each successful call is matched by one SDDeinitializeCardLib.
BOOL SDInitializeCardLib(void);
void SDDeinitializeCardLib(void);
// Copies size bytes; FALSE (nothing or part copied) when either range is not accessible.
BOOL SDPerformSafeCopy(PVOID pDestination, const VOID *pSource, ULONG size);
KV_END_C
