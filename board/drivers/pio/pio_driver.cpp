// PIO line driver: applications configure, set and read PIO lines through "PIOn:". Every request goes to
// the PIO library in the caller's thread; the driver only counts open handles.
#include <string.h>

#include "ce_platform.h"
#include "gpio_ioctl.h"
#include "kv_pins.h"
#include "kv_zones.h"
#include "pio_lib.h"

extern "C" {
// Serves PIO line requests through stream-driver entry points. PIO_Init allocates a device record
// and PIO_Open an open record that points to it; both travel as DWORD handles. PIO_IOControl
// checks the open record, then picks a helper by request code, and the helper copies the caller's
// bytes into a local structure before calling the library. The shared state is dwOpenCount:
// PIO_Open raises it, PIO_Close lowers it, and PIO_Deinit refuses to free the device record until
// it is back to zero.
DBGPARAM dpCurSettings = {TEXT("ZonesApp"), KV_BUS_ZONE_NAMES, KV_BUS_ZONE_MASK};
}

namespace {

typedef struct _T_PIODEVICE_STRUCTURE {
    // Starts at 0 because PIO_Init allocates zeroed memory.
    DWORD dwOpenCount;
} T_PIODEVICE_STRUCTURE, *PT_PIODEVICE_STRUCTURE;

typedef struct _T_PIOOPEN_STRUCTURE {
    // Borrowed from PIO_Init; closing the handle frees the open record but not the device.
    PT_PIODEVICE_STRUCTURE pDevice;
} T_PIOOPEN_STRUCTURE, *PT_PIOOPEN_STRUCTURE;

// The rows go to the library as they are (their names are informational and never read). A row the
// library refuses fails the request; the rows before it stay applied.
BOOL IoctlConfigure(PBYTE pIn, DWORD dwLenIn) {
    if (pIn == NULL || dwLenIn < sizeof(T_PIN_DESCRIPTOR)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("GPIO Driver: Bad parameters for IOCTL_GPIO_CONFIGURE\r\n")));
        return FALSE;
    }
    // The division drops a trailing partial row, so a buffer of two and a half rows configures
    // two.
    DWORD dwCount = dwLenIn / sizeof(T_PIN_DESCRIPTOR);
    BOOL bOk = TRUE;
    for (DWORD i = 0; i < dwCount && bOk; ++i) {
        T_PIN_DESCRIPTOR row;
        // The caller's buffer is plain bytes with no promised alignment, so each row is copied out
        // before use.
        memcpy(&row, pIn + i * sizeof(T_PIN_DESCRIPTOR), sizeof(row));
        // Rows go one at a time so that the loop condition can stop at the first refusal.
        bOk = pio_setup(&row, 1) != 0;
    }
    if (!bOk) {
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return bOk;
}

BOOL IoctlSetState(PBYTE pIn, DWORD dwLenIn) {
    // The size must match exactly, unlike the configure request, which takes a run of rows.
    if (pIn == NULL || dwLenIn != sizeof(T_GPIO_STATE)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("GPIO Driver: Bad parameters for IOCTL_GPIO_SETSTATE\r\n")));
        return FALSE;
    }
    T_GPIO_STATE state;
    memcpy(&state, pIn, sizeof(state));
    pio_set_value(state.dwPin, (int)state.dwLevel);
    return TRUE;
}

BOOL IoctlGetState(PBYTE pIn, DWORD dwLenIn, PBYTE pOut, DWORD dwLenOut) {
    if (pIn == NULL || dwLenIn != sizeof(T_GPIO_STATE) || pOut == NULL || dwLenOut != sizeof(T_GPIO_STATE)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("GPIO Driver: Bad parameters for IOCTL_GPIO_GETSTATE\r\n")));
        return FALSE;
    }
    T_GPIO_STATE state;
    memcpy(&state, pIn, sizeof(state));
    // The incoming level is ignored; only the pin number is used, and the level read replaces it.
    state.dwLevel = (DWORD)pio_get_value(state.dwPin);
    // The input was copied in full before this write, so both pointers may name the same buffer.
    memcpy(pOut, &state, sizeof(state));
    return TRUE;
}

}  // namespace

extern "C" {

KV_EXPORT BOOL PIO_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        // Registration comes before the first DEBUGMSG, which tests its zone against
        // dpCurSettings.
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
        DEBUGMSG(ZONE_PROCESS, (TEXT("GPIO Driver: DLL_PROCESS_ATTACH\n")));
    }
    return TRUE;
}

KV_EXPORT DWORD PIO_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    // A failed allocation gives 0, which the device manager takes as a failed init.
    return (DWORD)LocalAlloc(LPTR, sizeof(T_PIODEVICE_STRUCTURE));
}

KV_EXPORT BOOL PIO_Deinit(DWORD hDeviceContext) {
    PT_PIODEVICE_STRUCTURE pDevice = (PT_PIODEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        return TRUE;
    }
    // Open records still point to this device, so freeing it now would leave them dangling.
    if (pDevice->dwOpenCount != 0) {
        return FALSE;
    }
    return LocalFree(pDevice) == NULL;
}

KV_EXPORT DWORD PIO_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    PT_PIOOPEN_STRUCTURE pOpen = (PT_PIOOPEN_STRUCTURE)LocalAlloc(LPTR, sizeof(T_PIOOPEN_STRUCTURE));
    if (pOpen == NULL) {
        return 0;
    }
    pOpen->pDevice = (PT_PIODEVICE_STRUCTURE)hDeviceContext;
    // Counted only after the allocation succeeded, so a failed open leaves the count as it was.
    ++pOpen->pDevice->dwOpenCount;
    return (DWORD)pOpen;
}

KV_EXPORT BOOL PIO_Close(DWORD hOpenContext) {
    PT_PIOOPEN_STRUCTURE pOpen = (PT_PIOOPEN_STRUCTURE)hOpenContext;
    if (pOpen == NULL) {
        return TRUE;
    }
    // Taken out first, because pOpen cannot be read once it is freed.
    PT_PIODEVICE_STRUCTURE pDevice = pOpen->pDevice;
    if (LocalFree(pOpen) != NULL) {
        return FALSE;
    }
    // Reached only when the free succeeded; otherwise the handle still counts and keeps blocking
    // PIO_Deinit.
    --pDevice->dwOpenCount;
    return TRUE;
}

KV_EXPORT DWORD PIO_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) { return (DWORD)-1; }

KV_EXPORT DWORD PIO_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes) { return (DWORD)-1; }

KV_EXPORT DWORD PIO_Seek(DWORD hOpenContext, LONG Amount, WORD Type) { return (DWORD)-1; }

// The returned count is never written.
KV_EXPORT BOOL PIO_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    PT_PIOOPEN_STRUCTURE pOpen = (PT_PIOOPEN_STRUCTURE)hOpenContext;
    // The null test must stay first, since the count is reached through the handle.
    if (pOpen == NULL || pOpen->pDevice->dwOpenCount == 0) {
        return FALSE;
    }
    switch (dwCode) {
        case IOCTL_GPIO_CONFIGURE:
            return IoctlConfigure(pBufIn, dwLenIn);
        case IOCTL_GPIO_SETSTATE:
            return IoctlSetState(pBufIn, dwLenIn);
        case IOCTL_GPIO_GETSTATE:
            return IoctlGetState(pBufIn, dwLenIn, pBufOut, dwLenOut);
        default:
            NKDbgPrintfW(TEXT("GPIO Driver: Unsupported IO Control\r\n"));
            return FALSE;
    }
}

// Nothing is saved here, so PIO_PowerUp has nothing to restore.
KV_EXPORT void PIO_PowerDown(DWORD hDeviceContext) { NKDbgPrintfW(TEXT("PIO_IOControl :PIO_PowerDown\r\n")); }

KV_EXPORT void PIO_PowerUp(DWORD hDeviceContext) { NKDbgPrintfW(TEXT("PIO_IOControl : PIO_PowerUp\r\n")); }

}  // extern "C"
