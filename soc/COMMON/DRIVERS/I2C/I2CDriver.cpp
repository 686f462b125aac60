// Two-wire master driver: stream entry points and device requests of "I2Cn:".
#include "I2CDriver.h"
#include "kv_count.h"

#include <string.h>

#include "kv_pins.h"
#include "kv_regs.h"
#include "pio_lib.h"

extern "C" {
// Serves the stream interface of a two-wire bus device: init maps the registers, starts the clock
// and sets the rate, a successful open returns a handle record, and bus traffic goes through
// control requests. The control entry checks the handle and passes the code to a handler, which
// checks its buffers and, for transfers, calls the shared polled transfer code. Handles share one
// device context, whose critical section guards the controller's registers and the bus hold. The
// expected order is init, open, requests, pre-close, close, pre-deinit, deinit; deinit refuses
// while a handle is open.
DBGPARAM dpCurSettings = {TEXT("I2C"), KV_BUS_ZONE_NAMES, KV_BUS_ZONE_MASK};
}

namespace {

// Both lines are open drain because devices on a two-wire bus may only pull a line low or release
// it; a driven high level could fight another device.
const T_PIN_DESCRIPTOR s_I2CPins[] = {
    {"TWD", I2C_PIN_TWD, 0, PIN_ATTR_OPENDRAIN, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"TWCK", I2C_PIN_TWCK, 0, PIN_ATTR_OPENDRAIN, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};

// The spelling is part of the registry interface: with another name the value would not be found
// and the default rate would apply.
const WCHAR s_szRateValue[] = TEXT("TransfertRate");

BOOL ConfigurePioForI2C() { return pio_setup(s_I2CPins, dim(s_I2CPins)) != 0; }

PBYTE MapWindow(DWORD dwPhys, DWORD dwSize) {
    PHYSICAL_ADDRESS pa;
    // The address is unsigned, so 0xFFF88000 widens to 0x00000000FFF88000 with no sign extension.
    pa.QuadPart = dwPhys;
    // FALSE asks for an uncached mapping, so that register reads and writes reach the hardware and
    // not a cache line.
    return (PBYTE)MmMapIoSpace(pa, dwSize, FALSE);
}

void DeinitI2CVirtualAddresses(PT_I2CDEVICE_STRUCTURE pDevice) {
    if (pDevice->pTwiRegs) {
        MmUnmapIoSpace(pDevice->pTwiRegs, KV40_TWI_WINDOW_SIZE);
        // The cleared pointer makes a second call skip this window, and the test above lets a
        // partly mapped device through.
        pDevice->pTwiRegs = NULL;
    }
    if (pDevice->pPmcRegs) {
        MmUnmapIoSpace(pDevice->pPmcRegs, KV40_PMC_WINDOW_SIZE);
        pDevice->pPmcRegs = NULL;
    }
}

BOOL InitI2CVirtualAddresses(PT_I2CDEVICE_STRUCTURE pDevice) {
    // Both mappings are tried before either is tested; if one fails, the other stays recorded in
    // the context for FreeDevice to unmap.
    pDevice->pPmcRegs = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    pDevice->pTwiRegs = MapWindow(KV40_BASE_TWI, KV40_TWI_WINDOW_SIZE);
    return pDevice->pPmcRegs != NULL && pDevice->pTwiRegs != NULL;
}

void WritePmc(PT_I2CDEVICE_STRUCTURE pDevice, DWORD dwOffset) {
    // The enable and disable registers act only on bits written as 1, so the single bit 1 << 13 =
    // 0x2000 leaves other peripherals' clocks alone and no read is needed first.
    OUTREG32(pDevice->pPmcRegs + dwOffset, KV40_TWI_CLOCK_BIT);
}

// The rate from the device key ("TransfertRate", missing or 0: the default). A device key that cannot
// be opened leaves the default rate too, so the bus never runs at an unplanned speed.
BOOL LoadRegistry(PT_I2CDEVICE_STRUCTURE pDevice, LPCWSTR pszActiveKey) {
    DEBUGMSG(ZONE_INIT, (TEXT("I2C Driver:LoadRegistry Try to open %s\r\n"), pszActiveKey));
    DWORD dwRate = I2C_DEFAULT_RATE;
    HKEY hKey = OpenDeviceKey(pszActiveKey);
    if (hKey == NULL) {
        DEBUGMSG(ZONE_INIT, (TEXT("I2C Driver:LoadRegistry Failed to open device key %s, Error 0x%X\r\n"),
                             pszActiveKey, GetLastError()));
    } else {
        DWORD dwValue = 0, dwType = 0, dwSize = sizeof(dwValue);
        // A value of another type or length is ignored like a missing one, and dwRate keeps the
        // default.
        if (RegQueryValueExW(hKey, s_szRateValue, NULL, &dwType, (LPBYTE)&dwValue, &dwSize) == ERROR_SUCCESS &&
            dwType == REG_DWORD && dwSize == sizeof(dwValue) && dwValue != 0) {
            dwRate = dwValue;
        }
        RegCloseKey(hKey);
    }
    // The rate is nonzero by now, so this fails only when the master clock cannot be read. For
    // example, 200000 Hz from a 96 MHz clock gives 96000000 / 400000 = 240, less the controller's
    // own 6 = 234 (0xEA) for both halves, and the word 0xEAEA.
    return ComputeClockWaveform(dwRate, &pDevice->dwClockWord);
}

// Unmaps both windows, closes the event, deletes the lock and frees the context; FALSE when the free fails.
BOOL FreeDevice(PT_I2CDEVICE_STRUCTURE pDevice) {
    DeinitI2CVirtualAddresses(pDevice);
    if (pDevice->hBusFree) {
        CloseHandle(pDevice->hBusFree);
    }
    DeleteCriticalSection(&pDevice->csDevice);
    // LocalFree returns NULL on success and the block's handle on failure.
    return LocalFree(pDevice) == NULL;
}

PT_I2COPEN_STRUCTURE OpenOf(DWORD hOpenContext) { return (PT_I2COPEN_STRUCTURE)hOpenContext; }

BOOL DeviceOpened(PT_I2COPEN_STRUCTURE pOpen) { return pOpen != NULL && pOpen->pDevice->dwOpenCount != 0; }

// ---- Device requests --------------------------------------------------------------------------

BOOL Refuse(DWORD dwError) {
    // Handlers print first and call this last, so that no later call can replace the error code
    // the caller will read.
    SetLastError(dwError);
    return FALSE;
}

BOOL IoctlRead(PT_I2COPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwInSize, PBYTE pOut, DWORD dwOutSize,
               PDWORD pReturned) {
    if (!(pOpen->dwAccess & GENERIC_READ)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: No read access right for IOCTL_I2C_READ\r\n")));
        return Refuse(ERROR_INVALID_ACCESS);
    }
    // The request record must match in size exactly, while the output buffer may have any size
    // from 1 up: its size is the number of bytes read from the bus.
    if (pIn == NULL || dwInSize != sizeof(T_I2C_READ_REQUEST) || pOut == NULL || dwOutSize < 1 ||
        pReturned == NULL) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: Bad parameters for IOCTL_I2C_READ\r\n")));
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    T_I2C_READ_REQUEST req;
    memcpy(&req, pIn, sizeof req);  // the caller's record may sit at any address
    BOOL bOk = ReadI2CDevice(pOpen, req.dwSlaveAddress, req.dwInternalAddress, req.dwInternalAddressSize,
                             req.dwMaskInterrupts, pOut, dwOutSize);
    KvStoreCount(pReturned, dwOutSize);
    if (!bOk) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: I2C read for device 0x%x failed in IOCTL_I2C_READ\r\n"),
                              req.dwSlaveAddress));
        return Refuse(ERROR_GEN_FAILURE);
    }
    return TRUE;
}

BOOL IoctlWrite(PT_I2COPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwInSize) {
    if (!(pOpen->dwAccess & GENERIC_WRITE)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: No write access right for IOCTL_I2C_WRITE\r\n")));
        return Refuse(ERROR_INVALID_ACCESS);
    }
    if (pIn == NULL || dwInSize != sizeof(T_I2C_WRITE_REQUEST)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: Bad parameters for IOCTL_I2C_WRITE\r\n")));
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    T_I2C_WRITE_REQUEST req;
    memcpy(&req, pIn, sizeof req);  // the caller's record may sit at any address
    if (req.pData == NULL || req.dwLength < 1) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    PVOID pData = NULL;
    // The data pointer sits inside the request record, so it has to be opened separately for
    // access to the caller's memory. Null and zero length were refused above, before this call.
    if (FAILED(CeOpenCallerBufferPtr(&pData, req.pData, req.dwLength, ARG_I_PTR, FALSE))) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    BOOL bOk = WriteI2CDevice(pOpen, req.dwSlaveAddress, req.dwInternalAddress, req.dwInternalAddressSize,
                              req.dwMaskInterrupts, (const BYTE *)pData, req.dwLength);
    // Closed only after the transfer has used the data, with the same pointer, length and
    // direction as the open. The result waits in bOk, so a failed transfer closes the buffer too.
    CeCloseCallerBuffer(pData, req.pData, req.dwLength, ARG_I_PTR);
    return bOk ? TRUE : Refuse(ERROR_GEN_FAILURE);
}

BOOL IoctlTransferRate(PT_I2COPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwInSize) {
    DWORD dwRate = 0;
    // A missing or wrongly sized buffer leaves the rate at 0, so the one test below refuses it
    // together with an explicit 0.
    if (pIn != NULL && dwInSize == sizeof(DWORD)) {
        memcpy(&dwRate, pIn, sizeof dwRate);
    }
    if (dwRate == 0) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: Bad parameters for IOCTL_I2C_TRANSFERT_RATE\r\n")));
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    DWORD dwClockWord = 0;
    if (!ComputeClockWaveform(dwRate, &dwClockWord)) {
        return Refuse(ERROR_GEN_FAILURE);  // no master clock: the handle keeps its rate
    }
    PT_I2CDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // The rate belongs to this handle: each transfer compares the controller's clock word with its
    // handle's and rewrites it if they differ. The device's own word stays as loaded, so later
    // opens start at the configured rate.
    pOpen->dwClockWord = dwClockWord;
    I2CEnterDevice(pDevice);
    OUTREG32(pDevice->pTwiRegs + KV40C_TWI_CWGR, dwClockWord);
    // The wait stays inside the device lock, so no other thread's transfer starts while the new
    // clock settles.
    Sleep(I2C_RATE_SETTLE_MS);
    I2CLeaveDevice(pDevice);
    DEBUGMSG(ZONE_IOCTL,
             (TEXT("I2C Driver: New transfert rate set to %d (ClkDiv = 0x%02x)\r\n"), dwRate, dwClockWord));
    return TRUE;
}

// The bus hold: other threads' requests wait until the holder gives it back; the holder's own thread
// goes on (its requests enter the device lock as before). Only the holding handle may nest its hold:
// a lock through another handle of the holder's thread would be counted but owned by nobody.
BOOL IoctlLock(PT_I2COPEN_STRUCTURE pOpen) {
    PT_I2CDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    I2CEnterDevice(pDevice);
    // I2CEnterDevice returns only when the bus is free or held by this thread, so a different
    // holder here means the same thread came through another handle.
    if (pDevice->pLockHolder != NULL && pDevice->pLockHolder != pOpen) {
        I2CLeaveDevice(pDevice);
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    if (pDevice->pLockHolder == NULL) {
        pDevice->pLockHolder = pOpen;
        pDevice->dwLockThread = GetCurrentThreadId();
        ResetEvent(pDevice->hBusFree);
    }
    // Locks nest by count: two locks give depth 2, the first unlock leaves 1 and the bus still
    // held, and the second reaches 0 and frees it.
    ++pDevice->dwLockDepth;
    I2CLeaveDevice(pDevice);
    return TRUE;
}

// Callers must be inside csDevice. The depth drops to 0 whatever it was, so closing a handle that
// locked three times frees the bus at once. The event then wakes the waiting threads, which check
// the holder again under the critical section before going on.
void ReleaseBusHold(PT_I2CDEVICE_STRUCTURE pDevice) {
    pDevice->pLockHolder = NULL;
    pDevice->dwLockThread = 0;
    pDevice->dwLockDepth = 0;
    SetEvent(pDevice->hBusFree);
}

// Only the handle that holds the bus, in the thread that took it, may give it back.
BOOL IoctlUnlock(PT_I2COPEN_STRUCTURE pOpen) {
    PT_I2CDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // Enters the critical section directly, without waiting for the hold to end: a thread that
    // does not hold the bus is refused at once instead of blocking until the holder is done.
    EnterCriticalSection(&pDevice->csDevice);
    BOOL bHolder = pDevice->pLockHolder == pOpen && pDevice->dwLockThread == GetCurrentThreadId();
    if (bHolder && --pDevice->dwLockDepth == 0) {
        ReleaseBusHold(pDevice);
    }
    LeaveCriticalSection(&pDevice->csDevice);
    return bHolder ? TRUE : Refuse(ERROR_INVALID_PARAMETER);
}

BOOL IoctlPowerCapabilities(PBYTE pOut, DWORD dwOutSize, PDWORD pReturned) {
    NKDbgPrintfW(TEXT("I2C Driver: IOCTL_POWER_CAPABILITIES\r\n"));
    if (pOut == NULL || dwOutSize != sizeof(POWER_CAPABILITIES) || pReturned == NULL) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    POWER_CAPABILITIES caps = {};
    // 0x1F sets bits 0 to 4, one for each state from D0 to D4; the remaining fields stay zero.
    caps.DeviceDx = I2C_POWER_STATES;
    memcpy(pOut, &caps, sizeof caps);
    KvStoreCount(pReturned, sizeof(POWER_CAPABILITIES));
    return TRUE;
}

BOOL IoctlPowerGet(PT_I2CDEVICE_STRUCTURE pDevice, PBYTE pOut, DWORD dwOutSize, PDWORD pReturned) {
    if (pOut == NULL || dwOutSize != sizeof(DWORD) || pReturned == NULL) {
        return Refuse(ERROR_INVALID_PARAMETER);
    }
    NKDbgPrintfW(TEXT("I2C Driver: IOCTL_POWER_GET to %x\r\n"), pDevice->dwPowerState);
    // Reports the recorded state and reads no hardware. Before the first set it is 0, which is D0,
    // from the zeroed context, and matches the clock that I2C_Init has started.
    memcpy(pOut, &pDevice->dwPowerState, sizeof(DWORD));
    KvStoreCount(pReturned, sizeof(DWORD));
    return TRUE;
}

// The signed type matters: a negative value such as -1 fails the lower bound instead of passing as
// a huge number.
BOOL IsPowerState(LONG lState) { return lState >= D0 && lState <= D4; }

// D0 starts the clock, D3 and D4 stop it, D1 and D2 are recorded only; a wrong buffer or state changes
// nothing and the request still succeeds.
BOOL IoctlPowerSet(PT_I2CDEVICE_STRUCTURE pDevice, PBYTE pOut, DWORD dwOutSize) {
    if (pOut == NULL || dwOutSize != sizeof(DWORD)) {
        return TRUE;
    }
    LONG lState;
    // The requested state comes in through the output buffer, which is how the power manager
    // passes it; the copy also allows any alignment.
    memcpy(&lState, pOut, sizeof lState);
    NKDbgPrintfW(TEXT("I2C Driver: IOCTL_POWER_SET to %x\r\n"), lState);
    if (!IsPowerState(lState)) {
        return TRUE;
    }
    if (lState == D0) {
        WritePmc(pDevice, PMC_PCER);
    } else if (lState == D3 || lState == D4) {
        WritePmc(pDevice, PMC_PCDR);
    }
    // Recorded for all five states, including D1 and D2, which leave the clock as it was: D2 after
    // D3 keeps it stopped.
    pDevice->dwPowerState = (DWORD)lState;
    return TRUE;
}

BOOL IoctlPowerQuery(PBYTE pOut, DWORD dwOutSize) {
    NKDbgPrintfW(TEXT("I2C Driver: IOCTL_POWER_QUERY\r\n"));
    if (pOut == NULL || dwOutSize != sizeof(DWORD)) {
        return TRUE;
    }
    LONG lState;
    memcpy(&lState, pOut, sizeof lState);
    // Only answers whether the state is in range; neither the clock nor the recorded state
    // changes.
    return IsPowerState(lState) ? TRUE : Refuse(ERROR_INVALID_PARAMETER);
}

}  // namespace

extern "C" {

KV_EXPORT BOOL I2C_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        // Registered before the first message, since the debug zones are tested through
        // dpCurSettings.
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
        DEBUGMSG(ZONE_PROCESS, (TEXT("I2C Driver: DLL_PROCESS_ATTACH\r\n")));
    } else if (dwReason == DLL_PROCESS_DETACH) {
        DEBUGMSG(ZONE_PROCESS, (TEXT("I2C Driver: DLL_PROCESS_DETACH\r\n")));
    }
    return TRUE;
}

KV_EXPORT DWORD I2C_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    // The zero fill matters for cleanup: FreeDevice skips windows and an event that are still
    // null, and pLockHolder starts as "nobody".
    PT_I2CDEVICE_STRUCTURE pDevice = (PT_I2CDEVICE_STRUCTURE)LocalAlloc(LPTR, sizeof(T_I2CDEVICE_STRUCTURE));
    if (pDevice == NULL) {
        return 0;
    }
    // Comes before the first jump to Failed, because FreeDevice deletes the critical section
    // unconditionally.
    InitializeCriticalSection(&pDevice->csDevice);
    // Manual reset, so that one release wakes all waiting threads, and initially set, because
    // nobody holds the bus yet.
    pDevice->hBusFree = CreateEventW(NULL, TRUE, TRUE, NULL);
    if (pDevice->hBusFree == NULL) {
        // Declare no initialised variable between here and Failed: C++ does not allow a jump past
        // one into its scope.
        goto Failed;
    }
    if (!InitI2CVirtualAddresses(pDevice)) {
        DEBUGMSG(ZONE_ERROR, (TEXT(" I2C_Init : InitI2CVirtualAddresses() failed")));
        goto Failed;
    }
    // The controller gets its clock before the first write to its registers below.
    WritePmc(pDevice, PMC_PCER);
    if (!ConfigurePioForI2C()) {
        DEBUGMSG(ZONE_ERROR, (TEXT(" I2C_Init : ConfigurePioForI2C() failed")));
        goto Failed;
    }
    EnterCriticalSection(&pDevice->csDevice);
    OUTREG32(pDevice->pTwiRegs + KV40C_TWI_CR, KV40C_TWI_SWRST);
    OUTREG32(pDevice->pTwiRegs + KV40C_TWI_IDR, KV40C_TWI_INIT_IDR);
    LeaveCriticalSection(&pDevice->csDevice);
    pDevice->dwOpenCount = 0;
    pDevice->dwShareMode = I2C_SHARE_DEFAULT;
    // Must precede the clock write below, as it fills in dwClockWord, which opens use as well.
    if (!LoadRegistry(pDevice, pContext)) {
        goto Failed;  // no master clock: the bus rate cannot be set
    }
    EnterCriticalSection(&pDevice->csDevice);
    OUTREG32(pDevice->pTwiRegs + KV40C_TWI_CWGR, pDevice->dwClockWord);
    Sleep(I2C_RATE_SETTLE_MS);
    LeaveCriticalSection(&pDevice->csDevice);
    // The context pointer is the device manager's handle, so it has to fit in a DWORD; 0 is kept
    // for failure.
    return (DWORD)pDevice;

Failed:
    DEBUGMSG(ZONE_ERROR, (TEXT("I2C Driver: Intialisation failed\r\n")));
    FreeDevice(pDevice);
    return 0;
}

KV_EXPORT BOOL I2C_Deinit(DWORD hDeviceContext) {
    PT_I2CDEVICE_STRUCTURE pDevice = (PT_I2CDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        return TRUE;
    }
    // Open handles point at this context, so it may not be freed before the last of them is
    // closed.
    if (pDevice->dwOpenCount != 0) {
        return FALSE;
    }
    return FreeDevice(pDevice);
}

KV_EXPORT DWORD I2C_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    PT_I2CDEVICE_STRUCTURE pDevice = (PT_I2CDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ERROR: %hs line %d: "), __FILE__, __LINE__));
        DEBUGMSG(ZONE_ERROR, (TEXT("I2C Driver: pDeviceContext is NULL\r\n")));
        return 0;
    }
    // The two tests cover both directions: after an open with share mode 0 any second open is
    // refused here, and after a shared open a second one asking for mode 0 is refused below.
    if (pDevice->dwOpenCount != 0 && pDevice->dwShareMode == 0) {
        DEBUGMSG(ZONE_OPEN, (TEXT("I2C Driver: No share access for this device\r\n")));
        SetLastError(ERROR_SHARING_VIOLATION);
        return 0;
    }
    if (pDevice->dwOpenCount != 0 && ShareMode == 0) {
        DEBUGMSG(ZONE_OPEN, (TEXT("I2C Driver: this device is already open \r\n")));
        SetLastError(ERROR_SHARING_VIOLATION);
        return 0;
    }
    PT_I2COPEN_STRUCTURE pOpen = (PT_I2COPEN_STRUCTURE)LocalAlloc(LPTR, sizeof(T_I2COPEN_STRUCTURE));
    if (pOpen == NULL) {
        DEBUGMSG(ZONE_OPEN || ZONE_ERROR, (TEXT("I2C Driver: LocalAlloc for T_I2COPEN_STRUCTURE failed\r\n")));
        return 0;
    }
    pOpen->pDevice = pDevice;
    pOpen->dwAccess = AccessCode;
    pDevice->dwShareMode = ShareMode;
    // Takes the device lock, so an open blocks while another thread holds the bus. It also puts
    // the controller at the device's rate; other handles get theirs back at their next transfer.
    ResetI2CController(pDevice, pDevice->dwClockWord);
    pOpen->dwClockWord = pDevice->dwClockWord;
    // Counted last, so that the failure paths above have nothing to undo.
    ++pDevice->dwOpenCount;
    return (DWORD)pOpen;
}

// A closing handle gives the bus back at once, while calls on it may still be inside: a request of
// that handle from a thread other than the holder's waits for the hold, and the close, which waits for
// that request to leave, would otherwise never come.
KV_EXPORT BOOL I2C_PreClose(DWORD hOpenContext) {
    PT_I2COPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    if (pOpen == NULL) {
        return TRUE;
    }
    PT_I2CDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // Not I2CEnterDevice: that would wait for the very hold this call is meant to end. The thread
    // is not compared either, as a handle may be closed from a thread other than the one that
    // locked.
    EnterCriticalSection(&pDevice->csDevice);
    if (pDevice->pLockHolder == pOpen) {
        ReleaseBusHold(pDevice);
    }
    LeaveCriticalSection(&pDevice->csDevice);
    return TRUE;
}

// The device is going: its bus hold goes with it, so requests of other clients that wait for the hold
// end, and the deinit, which waits for every call to leave, can follow the last close.
KV_EXPORT BOOL I2C_PreDeinit(DWORD hDeviceContext) {
    PT_I2CDEVICE_STRUCTURE pDevice = (PT_I2CDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        return FALSE;
    }
    EnterCriticalSection(&pDevice->csDevice);
    // Unlike the pre-close, this ends the hold whichever handle owns it.
    if (pDevice->pLockHolder != NULL) {
        ReleaseBusHold(pDevice);
    }
    LeaveCriticalSection(&pDevice->csDevice);
    return TRUE;
}

KV_EXPORT BOOL I2C_Close(DWORD hOpenContext) {
    PT_I2COPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    if (pOpen == NULL) {
        return TRUE;
    }
    // Fetched before the free, since pOpen can no longer be read when the count is lowered.
    PT_I2CDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // A holder that closes without unlocking gives the bus back (also when no pre-close came first).
    I2C_PreClose(hOpenContext);
    // If the free fails the open count stays up, and I2C_Deinit goes on refusing.
    if (LocalFree(pOpen) != NULL) {
        return FALSE;
    }
    --pDevice->dwOpenCount;
    return TRUE;
}

KV_EXPORT DWORD I2C_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) {
    PT_I2COPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    if (!DeviceOpened(pOpen)) {
        DEBUGMSG(ZONE_READ, (TEXT("I2C Driver: No device opened\r\n")));
    } else if (!(pOpen->dwAccess & GENERIC_READ)) {
        DEBUGMSG(ZONE_READ, (TEXT("I2C Driver: No read access right\r\n")));
    }
    // Returned on every path; the tests above only choose the debug message. Data is read with
    // IOCTL_I2C_READ, which carries the slave address that a plain read lacks.
    return (DWORD)-1;
}

KV_EXPORT DWORD I2C_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes) {
    PT_I2COPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    if (!DeviceOpened(pOpen)) {
        DEBUGMSG(ZONE_WRITE, (TEXT("I2C Driver: No device opened\r\n")));
    } else if (!(pOpen->dwAccess & GENERIC_WRITE)) {
        DEBUGMSG(ZONE_WRITE, (TEXT("I2C Driver: No write access right\r\n")));
    }
    return (DWORD)-1;
}

KV_EXPORT DWORD I2C_Seek(DWORD hOpenContext, LONG Amount, WORD Type) {
    if (!DeviceOpened(OpenOf(hOpenContext))) {
        DEBUGMSG(ZONE_SEEK, (TEXT("I2C Driver: No device opened\r\n")));
    }
    return (DWORD)-1;
}

KV_EXPORT BOOL I2C_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    PT_I2COPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    // Applies to the power requests too: they act on the whole device but still need an open
    // handle to reach it.
    if (!DeviceOpened(pOpen)) {
        DEBUGMSG(ZONE_IOCTL, (TEXT("I2C Driver: No device opened\r\n")));
        return Refuse(ERROR_INVALID_HANDLE);
    }
    switch (dwCode) {
        case IOCTL_I2C_READ:
            return IoctlRead(pOpen, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
        case IOCTL_I2C_WRITE:
            return IoctlWrite(pOpen, pBufIn, dwLenIn);
        case IOCTL_I2C_TRANSFERT_RATE:
            return IoctlTransferRate(pOpen, pBufIn, dwLenIn);
        case IOCTL_I2C_LOCK:
            return IoctlLock(pOpen);
        case IOCTL_I2C_UNLOCK:
            return IoctlUnlock(pOpen);
        case IOCTL_POWER_CAPABILITIES:
            return IoctlPowerCapabilities(pBufOut, dwLenOut, pdwActualOut);
        case IOCTL_POWER_GET:
            return IoctlPowerGet(pOpen->pDevice, pBufOut, dwLenOut, pdwActualOut);
        case IOCTL_POWER_SET:
            return IoctlPowerSet(pOpen->pDevice, pBufOut, dwLenOut);
        case IOCTL_POWER_QUERY:
            return IoctlPowerQuery(pBufOut, dwLenOut);
        default:
            return Refuse(ERROR_INVALID_PARAMETER);
    }
}

// Neither power notification touches the hardware; the peripheral clock is switched only in
// I2C_Init and by IOCTL_POWER_SET.
KV_EXPORT void I2C_PowerDown(DWORD hDeviceContext) {}

KV_EXPORT void I2C_PowerUp(DWORD hDeviceContext) {}

}  // extern "C"
