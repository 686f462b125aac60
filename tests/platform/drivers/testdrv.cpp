// A small stream driver (prefix TST) that the device-manager tests load through the registry.
// "FailInit"=dword:1 in its device key makes its Init fail after taking (and giving back) resources.
#include "ce_platform.h"

#define IOCTL_TST_ECHO CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TST_OPENS CTL_CODE(0x8000, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)

// One record per successful TST_Init, whose address is the DWORD context. LPTR zero-fills it, so
// opens starts at 0; TST_Open and TST_Close move it with interlocked calls because handles may
// come and go on several threads.
struct TstDevice {
    HANDLE event;
    LONG opens;
    BYTE data[64];
    DWORD size;
};

// Each handle has its own position, so two handles read the same data independently.
struct TstOpen {
    TstDevice *dev;
    DWORD pos;
};

extern "C" {

KV_EXPORT LONG TstAttach = 0;
KV_EXPORT LONG TstDetach = 0;
KV_EXPORT LONG TstPowerDowns = 0;
KV_EXPORT LONG TstPowerUps = 0;
KV_EXPORT LONG TstDeinits = 0;
KV_EXPORT LONG TstCloses = 0;
KV_EXPORT LONG TstStreamCalls = 0;  // reads, writes and requests that reached the driver

BOOL DllEntry(HANDLE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls((HMODULE)hInstance);
        ++TstAttach;
    } else if (reason == DLL_PROCESS_DETACH) {
        ++TstDetach;
    }
    return TRUE;
}

KV_EXPORT DWORD TST_Init(LPCWSTR activeKey, LPCVOID) {
    HKEY key = OpenDeviceKey(activeKey);
    if (!key) return 0;
    DWORD fail = 0, size = sizeof(fail);
    // A missing value leaves fail at 0, and Init goes on.
    RegQueryValueExW(key, u"FailInit", nullptr, nullptr, (LPBYTE)&fail, &size);
    RegCloseKey(key);
    TstDevice *dev = (TstDevice *)LocalAlloc(LPTR, sizeof(TstDevice));
    if (!dev) return 0;
    dev->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!dev->event || fail) {
        if (dev->event) CloseHandle(dev->event);
        LocalFree(dev);
        // The error is set after the cleanup, so that CloseHandle and LocalFree cannot overwrite
        // it.
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    dev->size = sizeof(dev->data);
    // Byte i holds i, so a read from position 10 starts 10, 11, 12.
    for (DWORD i = 0; i < dev->size; ++i) dev->data[i] = (BYTE)i;
    return (DWORD)dev;
}

KV_EXPORT BOOL TST_Deinit(DWORD ctx) {
    TstDevice *dev = (TstDevice *)ctx;
    ++TstDeinits;
    // Returning before the frees keeps the record valid for the TstOpen records that still point
    // to it. The refused call has already been counted in TstDeinits.
    if (dev->opens != 0) return FALSE;  // as the drivers do: never with handles open
    CloseHandle(dev->event);
    LocalFree(dev);
    return TRUE;
}

KV_EXPORT DWORD TST_Open(DWORD ctx, DWORD access, DWORD share) {
    TstDevice *dev = (TstDevice *)ctx;
    TstOpen *o = (TstOpen *)LocalAlloc(LPTR, sizeof(TstOpen));
    if (!o) return 0;
    o->dev = dev;
    InterlockedIncrement(&dev->opens);
    return (DWORD)o;
}

KV_EXPORT BOOL TST_Close(DWORD openCtx) {
    TstOpen *o = (TstOpen *)openCtx;
    // The device is reached through o, so this must come before o is freed.
    InterlockedDecrement(&o->dev->opens);
    ++TstCloses;
    LocalFree(o);
    return TRUE;
}

KV_EXPORT DWORD TST_Read(DWORD openCtx, LPVOID buf, DWORD count) {
    InterlockedIncrement(&TstStreamCalls);
    TstOpen *o = (TstOpen *)openCtx;
    DWORD n = 0;
    while (n < count && o->pos < o->dev->size) ((BYTE *)buf)[n++] = o->dev->data[o->pos++];
    // Short at the end of the data: from position 60 a read of 10 returns 4, and the next one 0.
    return n;
}

KV_EXPORT DWORD TST_Write(DWORD, LPCVOID, DWORD) {
    InterlockedIncrement(&TstStreamCalls);
    return (DWORD)-1;
}

KV_EXPORT DWORD TST_Seek(DWORD openCtx, LONG amount, WORD type) {
    TstOpen *o = (TstOpen *)openCtx;
    // Position 64, the end, is accepted and the next read returns 0; 65 is refused and leaves pos
    // as it was.
    if (type != FILE_BEGIN || amount < 0 || (DWORD)amount > o->dev->size) return (DWORD)-1;
    o->pos = (DWORD)amount;
    return o->pos;
}

KV_EXPORT BOOL TST_IOControl(DWORD openCtx, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                             PDWORD returned) {
    TstOpen *o = (TstOpen *)openCtx;
    InterlockedIncrement(&TstStreamCalls);
    switch (code) {
    case IOCTL_TST_ECHO:
        // Checked before the copy, so a short output buffer is left untouched. Zero input bytes
        // with both pointers set succeed and return 0.
        if (!in || !out || outSize < inSize) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        for (DWORD i = 0; i < inSize; ++i) out[i] = in[i];
        if (returned) *returned = inSize;
        return TRUE;
    case IOCTL_TST_OPENS:
        // The count includes the handle that asks, so a lone handle reads 1.
        if (!out || outSize < sizeof(LONG)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        *(LONG *)out = o->dev->opens;
        if (returned) *returned = sizeof(LONG);
        return TRUE;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

KV_EXPORT void TST_PowerDown(DWORD) { ++TstPowerDowns; }
KV_EXPORT void TST_PowerUp(DWORD) { ++TstPowerUps; }

}  // extern "C"
