/*
 * Counts the library's users and copies between buffers through CeSafeCopyMemory; a zero-byte copy
 * succeeds even with null pointers, while other sizes need both pointers.
 */
#include "sdcard_lib.h"

#include "ce_platform.h"

namespace {
LONG g_Users = 0;
}

BOOL SDInitializeCardLib(void) {
    InterlockedIncrement(&g_Users);
    return TRUE;
}

void SDDeinitializeCardLib(void) {
    if (g_Users > 0) {
        InterlockedDecrement(&g_Users);
    }
}

BOOL SDPerformSafeCopy(PVOID pDestination, const VOID *pSource, ULONG size) {
    if (size == 0) {
        return TRUE;
    }
    if (pDestination == NULL || pSource == NULL) {
        return FALSE;
    }
    return CeSafeCopyMemory(pDestination, pSource, size);
}
