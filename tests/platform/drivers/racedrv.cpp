// A stream driver (prefix RCE) whose calls can be held inside it, for the device-manager tests of calls
// that race a close or a deactivation. Its open sleeps the device key's "OpenDelay" (ms); IOCTL_RCE_HOLD
// stays inside the driver until the handle's pre-close, the device's pre-deinit or the test's release
// wakes it. A close while a call is still inside on that handle, and a deinit while a handle is open or
// a call is inside, are counted as the faults they would be on a real driver (the record they free is
// still in use).
#include "ce_platform.h"

#define IOCTL_RCE_HOLD CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)

namespace {

const DWORD kHoldLimitMs = 10000;  // a held call gives up in the end, so a broken test cannot hang
const BYTE kWakeOnPreClose = 1;
const BYTE kWakeOnPreDeinit = 2;

struct RceDevice {
    HANDLE gone;  // manual reset: set by the pre-deinit
    DWORD openDelayMs;
    LONG opens;
    LONG inside;
};

struct RceOpen {
    RceDevice *dev;
    HANDLE closing;  // manual reset: set by the pre-close
    LONG inside;
};

DWORD ReadDword(LPCWSTR activeKey, LPCWSTR name) {
    DWORD value = 0, size = sizeof(value);
    HKEY key = OpenDeviceKey(activeKey);
    if (key) {
        RegQueryValueExW(key, name, nullptr, nullptr, (LPBYTE)&value, &size);
        RegCloseKey(key);
    }
    return value;
}

}  // namespace

extern "C" {

KV_EXPORT LONG RceOpens = 0;         // opens that returned a context
KV_EXPORT LONG RceCloses = 0;
KV_EXPORT LONG RcePreCloses = 0;
KV_EXPORT LONG RcePreDeinits = 0;
KV_EXPORT LONG RceDeinits = 0;
KV_EXPORT LONG RceHeld = 0;          // calls now held inside the driver
KV_EXPORT LONG RceCloseWhileInside = 0;
KV_EXPORT LONG RceDeinitTooEarly = 0;
KV_EXPORT HANDLE RceRelease = nullptr;  // set by a test: held calls return

BOOL DllEntry(HANDLE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls((HMODULE)hInstance);
    return TRUE;
}

KV_EXPORT DWORD RCE_Init(LPCWSTR activeKey, LPCVOID) {
    RceDevice *dev = (RceDevice *)LocalAlloc(LPTR, sizeof(RceDevice));
    if (!dev) return 0;
    dev->gone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!dev->gone) {
        LocalFree(dev);
        return 0;
    }
    dev->openDelayMs = ReadDword(activeKey, u"OpenDelay");
    return (DWORD)dev;
}

KV_EXPORT void RCE_PreDeinit(DWORD ctx) {
    RceDevice *dev = (RceDevice *)ctx;
    InterlockedIncrement(&RcePreDeinits);
    SetEvent(dev->gone);
}

KV_EXPORT BOOL RCE_Deinit(DWORD ctx) {
    RceDevice *dev = (RceDevice *)ctx;
    InterlockedIncrement(&RceDeinits);
    if (dev->opens != 0 || dev->inside != 0) {
        InterlockedIncrement(&RceDeinitTooEarly);
        return FALSE;
    }
    CloseHandle(dev->gone);
    LocalFree(dev);
    return TRUE;
}

KV_EXPORT DWORD RCE_Open(DWORD ctx, DWORD, DWORD) {
    RceDevice *dev = (RceDevice *)ctx;
    InterlockedIncrement(&dev->inside);
    RceOpen *o = (RceOpen *)LocalAlloc(LPTR, sizeof(RceOpen));
    if (o) o->closing = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (o && !o->closing) {
        LocalFree(o);
        o = nullptr;
    }
    if (o) {
        o->dev = dev;
        InterlockedIncrement(&dev->opens);
        InterlockedIncrement(&RceOpens);
        if (dev->openDelayMs) Sleep(dev->openDelayMs);
    }
    InterlockedDecrement(&dev->inside);
    return (DWORD)o;
}

KV_EXPORT void RCE_PreClose(DWORD openCtx) {
    RceOpen *o = (RceOpen *)openCtx;
    InterlockedIncrement(&RcePreCloses);
    SetEvent(o->closing);
}

KV_EXPORT BOOL RCE_Close(DWORD openCtx) {
    RceOpen *o = (RceOpen *)openCtx;
    InterlockedIncrement(&RceCloses);
    if (o->inside != 0) InterlockedIncrement(&RceCloseWhileInside);
    InterlockedDecrement(&o->dev->opens);
    CloseHandle(o->closing);
    o->closing = nullptr;
    LocalFree(o);
    return TRUE;
}

// Stays inside until the handle closes, the device goes or the test releases it; TRUE when it was woken.
KV_EXPORT BOOL RCE_IOControl(DWORD openCtx, DWORD code, PBYTE in, DWORD inSize, PBYTE, DWORD, PDWORD) {
    RceOpen *o = (RceOpen *)openCtx;
    if (code != IOCTL_RCE_HOLD || !in || inSize < 1 || !RceRelease) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InterlockedIncrement(&o->inside);
    InterlockedIncrement(&o->dev->inside);
    InterlockedIncrement(&RceHeld);
    HANDLE wake[3] = {RceRelease};
    DWORD n = 1;
    if (in[0] & kWakeOnPreClose) wake[n++] = o->closing;
    if (in[0] & kWakeOnPreDeinit) wake[n++] = o->dev->gone;
    DWORD r = WaitForMultipleObjects(n, wake, FALSE, kHoldLimitMs);
    InterlockedDecrement(&RceHeld);
    InterlockedDecrement(&o->dev->inside);
    InterlockedDecrement(&o->inside);
    return r != WAIT_TIMEOUT;
}

}  // extern "C"
