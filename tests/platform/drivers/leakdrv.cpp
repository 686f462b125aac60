// A stream driver (prefix LKD) that leaves behind what its device key's "Leak" names, so the tests can
// show that the rig catches it: 1 an event handle, 2 a register mapping, 3 a running thread, 4 a driver
// error in a model (a read of an offset the power management controller does not have), 5 a second close
// of an event handle.
#include "ce_platform.h"

namespace {

const DWORD kLeakHandle = 1;
const DWORD kLeakMapping = 2;
const DWORD kLeakThread = 3;
const DWORD kModelError = 4;
const DWORD kDoubleClose = 5;

const DWORD kPmcBase = 0xFFFFFC00;
const DWORD kPmcWindow = 0x100;
const DWORD kPmcHole = 0x40;        // no register there
const DWORD kThreadLifeMs = 60000;  // outlives the test

struct LkdDevice {
    DWORD leak;
};

DWORD ReadLeak(LPCWSTR activeKey) {
    DWORD leak = 0, size = sizeof(leak);
    HKEY key = OpenDeviceKey(activeKey);
    if (key) {
        RegQueryValueExW(key, u"Leak", nullptr, nullptr, (LPBYTE)&leak, &size);
        RegCloseKey(key);
    }
    return leak;
}

DWORD WINAPI Linger(LPVOID) {
    Sleep(kThreadLifeMs);
    return 0;
}

void Leave(DWORD leak) {
    PHYSICAL_ADDRESS pmc = {};
    pmc.LowPart = kPmcBase;
    switch (leak) {
        case kLeakHandle:
            CreateEventW(nullptr, FALSE, FALSE, nullptr);
            break;
        case kLeakMapping:
            MmMapIoSpace(pmc, kPmcWindow, FALSE);
            break;
        case kLeakThread:
            CloseHandle(CreateThread(nullptr, 0, Linger, nullptr, 0, nullptr));
            break;
        case kModelError: {
            PUCHAR regs = (PUCHAR)MmMapIoSpace(pmc, kPmcWindow, FALSE);
            if (regs) {
                INREG32(regs + kPmcHole);
                MmUnmapIoSpace(regs, kPmcWindow);
            }
            break;
        }
        case kDoubleClose: {
            HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            CloseHandle(event);
            CloseHandle(event);
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" {

BOOL DllEntry(HANDLE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls((HMODULE)hInstance);
    }
    return TRUE;
}

KV_EXPORT DWORD LKD_Init(LPCWSTR activeKey, LPCVOID) {
    LkdDevice *dev = (LkdDevice *)LocalAlloc(LPTR, sizeof(LkdDevice));
    if (!dev) return 0;
    dev->leak = ReadLeak(activeKey);
    return (DWORD)dev;
}

KV_EXPORT BOOL LKD_Deinit(DWORD ctx) {
    LkdDevice *dev = (LkdDevice *)ctx;
    Leave(dev->leak);
    LocalFree(dev);
    return TRUE;
}

KV_EXPORT DWORD LKD_Open(DWORD ctx, DWORD, DWORD) { return ctx; }

KV_EXPORT BOOL LKD_Close(DWORD) { return TRUE; }

}  // extern "C"
