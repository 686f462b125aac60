// The library's entry points of the USB host port: the device manager loads the deliverable through
// them; they find the driver key, call the glue's init under the initialisation lock and pass the
// stream and power calls on to the glue.
#include "ohci_internal.h"

extern "C" {
// Adapts the device manager's stream-driver calls to the glue's functions. HCD_Init keeps the
// pointer the glue returns in a heap record and gives out the record's address as the device
// handle. Deinit and the power calls unwrap that handle, while open, close, read, write, seek and
// I/O control pass theirs on as it came. The attach call must come first, since it creates the
// lock that HCD_Init takes. The zone mask 0xC001 sets bits 0, 14 and 15, so init, warning and
// error messages start enabled.
DBGPARAM dpCurSettings = {TEXT("OHCD"),
                          {TEXT("Init"), TEXT("Deinit"), TEXT("Power"), TEXT("Hub"), TEXT("na"), TEXT("na"),
                           TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"), TEXT("na"),
                           TEXT("na"), TEXT("Warning"), TEXT("Error")},
                          0xC001u};
}

namespace {

// The library's device context: the glue's record.
struct HcdContext {
    LPVOID pvGlue;
};

// Held from the write of s_dwInitPriority until the glue's init returns, so that a second HCD_Init
// cannot replace the priority before the controller factory has read it.
CRITICAL_SECTION s_csInit;
DWORD s_dwInitPriority = OHCI_DEFAULT_PRIORITY;

const DWORD kMaxKeyChars = 260;

// The driver key path from the active key's "Key"; FALSE when it is missing.
BOOL ReadDriverKey(LPCWSTR szActiveKey, WCHAR *szKey, DWORD cchKey) {
    HKEY hActive = NULL;
    if (szActiveKey == NULL || RegOpenKeyExW(HKEY_LOCAL_MACHINE, szActiveKey, 0, 0, &hActive) != ERROR_SUCCESS) {
        return FALSE;
    }
    // The size is in bytes: 260 characters give 520, and a longer value makes the query fail
    // instead of being cut short.
    DWORD dwType = 0, cb = cchKey * sizeof(WCHAR);
    LONG r = RegQueryValueExW(hActive, DEVLOAD_DEVKEY_VALNAME, NULL, &dwType, (LPBYTE)szKey, &cb);
    RegCloseKey(hActive);
    if (r != ERROR_SUCCESS || dwType != REG_SZ || cb < sizeof(WCHAR)) {
        return FALSE;
    }
    // A registry string can be stored without its terminator, so the last place of the buffer is
    // forced to zero.
    szKey[cchKey - 1] = 0;
    return TRUE;
}

// "Priority256" of the driver key, the interrupt thread's priority.
DWORD ReadPriority(LPCWSTR szDriverKey) {
    DWORD dwPriority = OHCI_DEFAULT_PRIORITY;
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, szDriverKey, 0, 0, &hKey) == ERROR_SUCCESS) {
        DWORD dwValue = 0, dwType = 0, cb = sizeof(dwValue);
        // A missing value, another type or another size leaves the default of 101 in place.
        if (RegQueryValueExW(hKey, TEXT("Priority256"), NULL, &dwType, (LPBYTE)&dwValue, &cb) == ERROR_SUCCESS &&
            dwType == REG_DWORD && cb == sizeof(dwValue)) {
            dwPriority = dwValue;
        }
        RegCloseKey(hKey);
    }
    return dwPriority;
}

HcdContext *ContextOf(DWORD hDeviceContext) { return (HcdContext *)hDeviceContext; }

}  // namespace

DWORD OhciLib_InitPriority() { return s_dwInitPriority; }

extern "C" {

KV_EXPORT BOOL OhciLib_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
        InitializeCriticalSection(&s_csInit);
    }
    // The glue is called after the lock is created on attach and before it is deleted on detach,
    // so the lock exists during both calls.
    BOOL bOk = OhcdPdd_DllEntry(hInstance, dwReason, lpReserved);
    if (dwReason == DLL_PROCESS_DETACH) {
        DeleteCriticalSection(&s_csInit);
    }
    return bOk;
}

KV_EXPORT DWORD HCD_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    WCHAR szKey[kMaxKeyChars];
    if (!ReadDriverKey(pContext, szKey, kMaxKeyChars)) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: no driver key in the active key\r\n")));
        return 0;
    }
    HcdContext *pHcd = (HcdContext *)LocalAlloc(LPTR, sizeof(HcdContext));
    if (pHcd == NULL) {
        return 0;
    }
    EnterCriticalSection(&s_csInit);
    s_dwInitPriority = ReadPriority(szKey);
    pHcd->pvGlue = OhcdPdd_Init(szKey);
    LeaveCriticalSection(&s_csInit);
    // The caller gets 0 and so has no handle to deinitialise; the record has to be freed here.
    if (pHcd->pvGlue == NULL) {
        LocalFree(pHcd);
        return 0;
    }
    return (DWORD)pHcd;
}

KV_EXPORT BOOL HCD_Deinit(DWORD hDeviceContext) {
    HcdContext *pHcd = ContextOf(hDeviceContext);
    if (pHcd == NULL) {
        return FALSE;
    }
    BOOL bOk = OhcdPdd_Deinit(pHcd->pvGlue);
    // The record goes even when the glue reports failure, so the handle is dead after this call
    // whatever the result.
    LocalFree(pHcd);
    return bOk;
}

KV_EXPORT DWORD HCD_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    // The glue receives the address of the library's record here, not its own pvGlue pointer as in
    // the power calls.
    return OhcdPdd_Open(hDeviceContext, AccessCode, ShareMode);
}

KV_EXPORT BOOL HCD_Close(DWORD hOpenContext) { return OhcdPdd_Close(hOpenContext); }

KV_EXPORT DWORD HCD_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) {
    return OhcdPdd_Read(hOpenContext, pBuffer, Count);
}

KV_EXPORT DWORD HCD_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes) {
    return OhcdPdd_Write(hOpenContext, pSourceBytes, NumberOfBytes);
}

KV_EXPORT DWORD HCD_Seek(DWORD hOpenContext, LONG Amount, WORD Type) { return OhcdPdd_Seek(hOpenContext, Amount, Type); }

KV_EXPORT BOOL HCD_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    return OhcdPdd_IOControl(hOpenContext, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}

KV_EXPORT void HCD_PowerUp(DWORD hDeviceContext) {
    HcdContext *pHcd = ContextOf(hDeviceContext);
    if (pHcd) {
        OhcdPdd_PowerUp(pHcd->pvGlue);
    }
}

KV_EXPORT void HCD_PowerDown(DWORD hDeviceContext) {
    HcdContext *pHcd = ContextOf(hDeviceContext);
    if (pHcd) {
        OhcdPdd_PowerDown(pHcd->pvGlue);
    }
}

}  // extern "C"
