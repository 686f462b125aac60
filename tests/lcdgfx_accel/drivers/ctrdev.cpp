// A recording contrast device (prefix CTR) for the display tests: it keeps every IOCTL_CONTRAST_SET it
// receives. The board itself has no contrast device. "FailRequest"=dword:1 in its device key makes each
// request fail after it was recorded.
#include <string.h>

#include "ce_platform.h"

#define IOCTL_CONTRAST_SET 0x001CA000u
#define CTR_MAX_RECORDED 16

struct CtrDevice {
    DWORD failRequest;
};

extern "C" {

// Read by the tests through GetProcAddressW.
KV_EXPORT LONG CtrOpens = 0;
KV_EXPORT LONG CtrCloses = 0;
KV_EXPORT LONG CtrRequests = 0;                     // IOCTL_CONTRAST_SET requests
KV_EXPORT DWORD CtrValues[CTR_MAX_RECORDED] = {};   // their 32-bit values, in order
KV_EXPORT DWORD CtrLastInSize = 0;
KV_EXPORT LONG CtrOtherRequests = 0;                // any other code

BOOL DllEntry(HANDLE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls((HMODULE)hInstance);
    return TRUE;
}

KV_EXPORT DWORD CTR_Init(LPCWSTR activeKey, LPCVOID) {
    CtrDevice *dev = (CtrDevice *)LocalAlloc(LPTR, sizeof(CtrDevice));
    if (!dev) return 0;
    HKEY key = OpenDeviceKey(activeKey);
    if (key) {
        DWORD size = sizeof(dev->failRequest);
        RegQueryValueExW(key, u"FailRequest", nullptr, nullptr, (LPBYTE)&dev->failRequest, &size);
        RegCloseKey(key);
    }
    return (DWORD)dev;
}

KV_EXPORT BOOL CTR_Deinit(DWORD ctx) {
    LocalFree((HANDLE)ctx);
    return TRUE;
}

KV_EXPORT DWORD CTR_Open(DWORD ctx, DWORD, DWORD) {
    InterlockedIncrement(&CtrOpens);
    return ctx;
}

KV_EXPORT BOOL CTR_Close(DWORD) {
    InterlockedIncrement(&CtrCloses);
    return TRUE;
}

KV_EXPORT BOOL CTR_IOControl(DWORD ctx, DWORD code, PBYTE in, DWORD inSize, PBYTE, DWORD, PDWORD returned) {
    CtrDevice *dev = (CtrDevice *)ctx;
    if (returned) *returned = 0;
    if (code != IOCTL_CONTRAST_SET) {
        InterlockedIncrement(&CtrOtherRequests);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CtrLastInSize = inSize;
    if (!in || inSize != sizeof(DWORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LONG n = InterlockedIncrement(&CtrRequests);
    if (n <= CTR_MAX_RECORDED) {
        DWORD value;
        memcpy(&value, in, sizeof(value));
        CtrValues[n - 1] = value;
    }
    if (dev->failRequest) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
