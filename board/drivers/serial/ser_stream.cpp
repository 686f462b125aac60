// Stream entry points of "COMn:": init and deinit, open and close, read and write.
#include "ser_driver.h"

#include <string.h>

extern "C" {
// Serves the stream calls of a serial port with two kinds of record: one per port, built by
// COM_Init, and one per handle, built by COM_Open and linked into the port's list. The first open
// sets up the hardware and the last close shuts it down. A read copies from the receive ring and
// sleeps on the port's read event until the interrupt thread or a close sets it; a write takes the
// port's write mutex and hands its bytes to HWTransmit. Reads and writes are counted on their
// handle, so that COM_Close frees the record after they have left. Where both are needed, csEvent
// is taken before csOpen.
DBGPARAM dpCurSettings = {TEXT("Serial"),
                          {TEXT("Init"), TEXT("Open"), TEXT("Read"), TEXT("Write"), TEXT("Close"), TEXT("Ioctl"),
                           TEXT("Thread"), TEXT("Events"), TEXT("CritSec"), TEXT("FlowCtrl"), TEXT("Infrared"),
                           TEXT("User Read"), TEXT("Alloc"), TEXT("Function"), TEXT("Warning"), TEXT("Error")},
                          0xF1BF};
}

namespace {

const WCHAR s_szPortIndex[] = TEXT("SerialPortIndex");
const WCHAR s_szTxSize[] = TEXT("TxBufferSize");
const WCHAR s_szRxSize[] = TEXT("RxBufferSize");

// A DWORD value read with a 4-byte buffer.
BOOL QueryDword(HKEY hKey, LPCWSTR pszName, DWORD *pValue) {
    if (hKey == NULL) return FALSE;
    DWORD dwSize = sizeof(DWORD), dwType = 0;
    // A value longer than four bytes fails here with ERROR_MORE_DATA and counts as not found. The
    // type is fetched but not checked, so any value that fits is accepted.
    return RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)pValue, &dwSize) == ERROR_SUCCESS;
}

// Fields not named here stay zero from the memset. That includes fRtsControl, so RxFlowControl
// answers FALSE and the flow limits play no part until another DCB is set.
void InstallDefaultDcb(PCOM_INIT_CONTEXT p) {
    DCB dcb;
    memset(&dcb, 0, sizeof(dcb));
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = SER_DEFAULT_BAUD;
    dcb.fBinary = 1;
    dcb.XonLim = SER_DEFAULT_XONLIM;
    dcb.XoffLim = SER_DEFAULT_XOFFLIM;
    dcb.ByteSize = SER_DEFAULT_BYTESIZE;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.XonChar = SER_XON_CHAR;
    dcb.XoffChar = SER_XOFF_CHAR;
    dcb.ErrorChar = SER_CR_CHAR;
    dcb.EofChar = SER_CR_CHAR;
    dcb.EvtChar = SER_CR_CHAR;
    p->dcb = dcb;
}

PCOM_OPEN_CONTEXT OpenOf(DWORD dwOpenContext) { return (PCOM_OPEN_CONTEXT)dwOpenContext; }

void ReleaseSysIntr(PCOM_INIT_CONTEXT p) {
    if (p->dwSysIntr == SYSINTR_UNDEFINED) return;
    if (!KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &p->dwSysIntr, sizeof(DWORD), NULL, 0, NULL)) {
        NKDbgPrintfW(TEXT("ERROR: Failed to release the serial sysintr for USART XX.\r\n"));
    }
    // Cleared even when the release failed, so the id is not released twice.
    p->dwSysIntr = SYSINTR_UNDEFINED;
}

// Ends the interrupt thread and waits until it is gone. It does nothing when no thread was
// created, so it also serves an init that failed early.
void StopThread(PCOM_INIT_CONTEXT p) {
    if (p->hThread == NULL) return;
    InterlockedExchange(&p->lThreadRun, 0);
    if (p->hIntrEvent) SetEvent(p->hIntrEvent);  // no need to sit out the thread's wait
    // After a failed init the thread may still be suspended as created; without this it would
    // never see lThreadRun at 0 and the wait below would not end. On a running thread the call
    // changes nothing.
    ResumeThread(p->hThread);
    WaitForSingleObject(p->hThread, INFINITE);
    CloseHandle(p->hThread);
    p->hThread = NULL;
}

// Works on a half-finished allocation: the arrays come zeroed from LocalAlloc, so a NULL entry 0
// means there is no common buffer to free. The sizes must still be those used to allocate, so
// neither buffer size may change while the buffers exist.
void FreeBuffers(PCOM_INIT_CONTEXT p) {
    if (p->pRxVirt) {
        HalFreeCommonBuffer(&p->adapter, p->dwRxBufferSize, p->rxPhys, p->pRxVirt, FALSE);
        p->pRxVirt = NULL;
    }
    if (p->ppTxVirt && p->ppTxVirt[0]) {
        // Both transmit buffers are one allocation, so freeing entry 0 with the double size
        // releases them together. Entry 1 only points into it.
        HalFreeCommonBuffer(&p->adapter, SER_TX_BUFFERS * p->dwTxBufferSize, p->pTxPhys[0], p->ppTxVirt[0], FALSE);
    }
    if (p->ppTxVirt) LocalFree(p->ppTxVirt);
    if (p->pTxPhys) LocalFree(p->pTxPhys);
    p->ppTxVirt = NULL;
    p->pTxPhys = NULL;
}

// Releases everything an init obtained, in reverse order, and the context itself.
void FreeContext(PCOM_INIT_CONTEXT p, BOOL bLocks) {
    // The thread goes first because it uses the interrupt event, the registers, the ring and the
    // locks, all of which are released below.
    StopThread(p);
    if (p->dwSysIntr != SYSINTR_UNDEFINED) InterruptDisable(p->dwSysIntr);
    ReleaseSysIntr(p);
    if (p->hIntrEvent) CloseHandle(p->hIntrEvent);
    if (p->hWriteMutex) CloseHandle(p->hWriteMutex);
    FreeBuffers(p);
    HWDeinit(p);
    if (bLocks) {
        DeleteCriticalSection(&p->csOpen);
        DeleteCriticalSection(&p->csRegs);
        DeleteCriticalSection(&p->csError);
        DeleteCriticalSection(&p->csTransmit);
        DeleteCriticalSection(&p->csEvent);
    }
    LocalFree(p);
}

// Gets one common buffer and cuts it in two. With a size of 4096, buffer 1 starts 4096 bytes after
// buffer 0, both in the virtual and in the physical address. On failure it leaves what it got for
// FreeBuffers.
BOOL AllocateTransmit(PCOM_INIT_CONTEXT p) {
    p->ppTxVirt = (PBYTE *)LocalAlloc(LPTR, SER_TX_BUFFERS * sizeof(PBYTE));
    p->pTxPhys = (PHYSICAL_ADDRESS *)LocalAlloc(LPTR, SER_TX_BUFFERS * sizeof(PHYSICAL_ADDRESS));
    if (p->ppTxVirt == NULL || p->pTxPhys == NULL) return FALSE;
    p->ppTxVirt[0] =
        (PBYTE)HalAllocateCommonBuffer(&p->adapter, SER_TX_BUFFERS * p->dwTxBufferSize, &p->pTxPhys[0], FALSE);
    if (p->ppTxVirt[0] == NULL) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("Error during DMA TX buffer allocation\n\r")));
        return FALSE;
    }
    p->ppTxVirt[1] = p->ppTxVirt[0] + p->dwTxBufferSize;
    p->pTxPhys[1].QuadPart = p->pTxPhys[0].QuadPart + p->dwTxBufferSize;
    return TRUE;
}

// Allocates the ring and derives its limits. Ring points are physical addresses, as the receive
// channel uses them; HWReadRxRing turns one into a virtual address by its distance from dwRxStart.
BOOL AllocateReceive(PCOM_INIT_CONTEXT p) {
    p->pRxVirt = (PBYTE)HalAllocateCommonBuffer(&p->adapter, p->dwRxBufferSize, &p->rxPhys, FALSE);
    if (p->pRxVirt == NULL) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("Error during DMA RX buffer allocation\n\r")));
        return FALSE;
    }
    // Integer division drops the remainder: a ring of 1029 bytes divided by 10 would give 102. The
    // limits below are multiples of this rounded value and so lie slightly low rather than high.
    DWORD dwTenth = p->dwRxBufferSize / SER_RING_TENTHS;
    p->dwRxStart = p->rxPhys.LowPart;
    p->dwRxEnd = p->dwRxStart + p->dwRxBufferSize;
    // Needs dwRxStart and dwRxEnd, so it must follow the two lines above.
    HWRxResetRing(p);
    p->dwRxMark80 = p->dwRxStart + SER_MARK_TENTHS * dwTenth;
    p->dwRxFlowOff = SER_FLOW_OFF_TENTHS * dwTenth;
    p->dwRxFlowOn = SER_FLOW_ON_TENTHS * dwTenth;
    DEBUGMSG(ZONE_INIT, (TEXT("RX flow control high limit = %u buffers\r\n"), p->dwRxFlowOff));
    DEBUGMSG(ZONE_INIT, (TEXT("RX flow control low limit = %u buffers\r\n"), p->dwRxFlowOn));
    return TRUE;
}

// Obtains the interrupt id, the thread and the event, in that order. A failure leaves the pieces
// already obtained in the context, where FreeContext finds them.
BOOL StartInterrupt(PCOM_INIT_CONTEXT p) {
    DWORD dwId = p->dwId;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwId, sizeof(DWORD), &p->dwSysIntr, sizeof(DWORD), NULL)) {
        p->dwSysIntr = SYSINTR_UNDEFINED;
        NKDbgPrintfW(TEXT("ERROR: Failed to request the serial sysintr for USART XX.\r\n"));
        return FALSE;
    }
    // Set before the thread exists, since its loop ends at once when it finds 0 here.
    InterlockedExchange(&p->lThreadRun, 1);
    // Created suspended because the event it waits on does not exist yet, and because the buffers
    // are allocated only after this function returns. COM_Init resumes it as its last step.
    p->hThread = CreateThread(NULL, 0, HWInterruptThread, p, CREATE_SUSPENDED, NULL);
    if (p->hThread == NULL) return FALSE;
    CeSetThreadPriority(p->hThread, SER_THREAD_PRIORITY);
    p->hIntrEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (p->hIntrEvent == NULL || !InterruptInitialize(p->dwSysIntr, p->hIntrEvent, NULL, 0)) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("Error initializing interrupt\n\r")));
        return FALSE;
    }
    InterruptDone(p->dwSysIntr);
    return TRUE;
}

// Unlinks and frees a handle (open lock held).
void UnlinkHandle(PCOM_INIT_CONTEXT p, PCOM_OPEN_CONTEXT pOpen) {
    // Gives up the read right, so that a later open with GENERIC_READ can succeed.
    if (p->pAccessOwner == pOpen) p->pAccessOwner = NULL;
    if (pOpen->pPrev) pOpen->pPrev->pNext = pOpen->pNext;
    else p->pOpenHead = pOpen->pNext;
    if (pOpen->pNext) pOpen->pNext->pPrev = pOpen->pPrev;
    DeleteCriticalSection(&pOpen->csHandle);
    CloseHandle(pOpen->hEvent);
    CloseHandle(pOpen->hCloseEvent);
    --p->dwOpenCount;
    LocalFree(pOpen);
}

void ClosePortEvents(PCOM_INIT_CONTEXT p) {
    if (p->hReadEvent) CloseHandle(p->hReadEvent);
    if (p->hTransmitEvent) CloseHandle(p->hTransmitEvent);
    p->hReadEvent = p->hTransmitEvent = NULL;
}

// Wakes every handle's pending wait (open lock held).
void AbortAllWaits(PCOM_INIT_CONTEXT p) {
    for (PCOM_OPEN_CONTEXT h = p->pOpenHead; h; h = h->pNext) {
        InterlockedExchange(&h->lWaitAbort, 1);
        SetEvent(h->hEvent);
    }
}

}  // namespace

// Every call on a handle is counted while it is inside the driver, so that a close can let the calls
// in progress end before the record goes. A handle being closed takes no new call.
BOOL BeginCall(PCOM_OPEN_CONTEXT pOpen) {
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Counted first, looked at second: COM_Close sets lClosing before it reads lCalls, so either
    // the close sees this call and waits, or the call sees the close and backs out. Testing before
    // counting would leave a gap in which the record could be freed under the call.
    InterlockedIncrement(&pOpen->lCalls);
    if (pOpen->lClosing != 0) {
        InterlockedDecrement(&pOpen->lCalls);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The call's last touch of the handle record.
void EndCall(PCOM_OPEN_CONTEXT pOpen) { InterlockedDecrement(&pOpen->lCalls); }

// Computes multiplier * count + constant in 64 bits, where it cannot overflow, and caps it. A
// multiplier of 1000000 for 5000 bytes gives 5000000000, which would wrap to 705032704 in 32 bits.
// A result of 0 means no limit to the callers, which then wait with INFINITE.
DWORD TotalTimeout(DWORD dwMultiplier, DWORD dwCount, DWORD dwConstant) {
    ULONGLONG t = (ULONGLONG)dwMultiplier * dwCount + dwConstant;
    return t > SER_TOTAL_TIMEOUT_MAX ? SER_TOTAL_TIMEOUT_MAX : (DWORD)t;
}

// Only a missing key or port index makes this fail. The buffer sizes have fallbacks, and the
// function runs on after a failure because QueryDword accepts a NULL key. The sizes must be
// settled here, before the buffers are allocated from them.
BOOL GetRegistryData(LPCWSTR pszActiveKey, PCOM_INIT_CONTEXT p) {
    BOOL bOk = TRUE;
    DEBUGMSG(ZONE_INIT, (TEXT("Try to open %s\r\n"), pszActiveKey));
    HKEY hKey = OpenDeviceKey(pszActiveKey);
    if (hKey == NULL) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("Failed to open devkeypath, GetRegistryData failed\r\n")));
        bOk = FALSE;
    }
    if (!QueryDword(hKey, s_szPortIndex, &p->dwPortIndex)) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("Failed to get registry data, GetRegistryData failed\r\n")));
        bOk = FALSE;
    }
    if (!QueryDword(hKey, s_szTxSize, &p->dwTxBufferSize)) {
        p->dwTxBufferSize = SER_DEFAULT_TX_SIZE;
        NKDbgPrintfW(TEXT("No registry value found for TX buffer size, using default value.\r\n"));
    } else if (p->dwTxBufferSize == 0 || p->dwTxBufferSize > SER_MAX_TX_SIZE) {
        // A size of 0 cannot be used: HWTransmit sends pieces of at most this size, so it would
        // never get through a write.
        p->dwTxBufferSize = SER_DEFAULT_TX_SIZE;
        NKDbgPrintfW(TEXT("Bad value for TX buffer size, using default value.\r\n"));
    }
    DEBUGMSG(ZONE_INIT, (TEXT("TX buffer size set to %u.\r\n"), p->dwTxBufferSize));
    p->dwTxBufferCount = SER_TX_BUFFERS;
    DEBUGMSG(ZONE_INIT, (TEXT("TX buffer count set to %u.\r\n"), p->dwTxBufferCount));
    if (!QueryDword(hKey, s_szRxSize, &p->dwRxBufferSize)) {
        p->dwRxBufferSize = SER_DEFAULT_RX_SIZE;
        NKDbgPrintfW(TEXT("No registry value found for RX buffer size, using default value.\r\n"));
    }
    if (p->dwRxBufferSize < SER_MIN_RX_SIZE) {
        NKDbgPrintfW(TEXT("Bad value for RX buffer size, must be >= %u, using default value.\r\n"), SER_MIN_RX_SIZE);
        // A size that is too small is raised to the minimum, while one that is too large falls
        // back to the default size.
        p->dwRxBufferSize = SER_MIN_RX_SIZE;
    } else if (p->dwRxBufferSize > SER_MAX_RX_SIZE) {
        NKDbgPrintfW(TEXT("Bad value for RX buffer size, must be <= %u, using default value.\r\n"), SER_MAX_RX_SIZE);
        p->dwRxBufferSize = SER_DEFAULT_RX_SIZE;
    }
    DEBUGMSG(ZONE_INIT, (TEXT("RX buffer size set to %u.\r\n"), p->dwRxBufferSize));
    if (hKey) RegCloseKey(hKey);
    return bOk;
}

extern "C" {

BOOL DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        // In the mask 0xF1BF bits 6, 9, 10 and 11 are clear, so the zones Thread, FlowCtrl,
        // Infrared and User Read are off and the other twelve are on.
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
        DEBUGMSG(ZONE_INIT, (TEXT("serial port process attach\r\n")));
        DisableThreadLibraryCalls((HMODULE)hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        DEBUGMSG(ZONE_INIT, (TEXT("process detach called\r\n")));
    }
    return TRUE;
}

// The library's load entry: thread notifications off, nothing else (the zones stay unregistered).
BOOL SerialLoadEntry(HANDLE hInstance, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls((HMODULE)hInstance);
    }
    return TRUE;
}

// Returns the port record as the context for COM_Open and COM_Deinit, or 0 on failure. Each step
// runs only if the earlier ones succeeded, and a single exit frees whatever was obtained.
DWORD COM_Init(LPCWSTR pszActiveKey, LPCVOID) {
    DEBUGMSG(ZONE_INIT | ZONE_FUNCTION, (TEXT("+COM_Init\r\n")));
    PCOM_INIT_CONTEXT p = (PCOM_INIT_CONTEXT)LocalAlloc(LPTR, sizeof(COM_INIT_CONTEXT));
    if (p == NULL) {
        return 0;
    }
    // The zeroed record reads as nothing obtained for handles and pointers, but 0 does not mean no
    // interrupt id. Without this line a failed init would disable and release an id it never got.
    p->dwSysIntr = SYSINTR_UNDEFINED;
    // Tells FreeContext whether the critical sections exist; deleting ones that were never
    // initialized is not allowed.
    BOOL bLocks = FALSE;
    BOOL bOk = GetRegistryData(pszActiveKey, p);
    if (bOk) {
        InitializeCriticalSection(&p->csOpen);
        InitializeCriticalSection(&p->csRegs);
        InitializeCriticalSection(&p->csError);
        InitializeCriticalSection(&p->csTransmit);
        InitializeCriticalSection(&p->csEvent);
        bLocks = TRUE;
        KernelIoControl(IOCTL_HAL_MASTERCLOCK, NULL, 0, &g_dwMasterClock, sizeof(DWORD), NULL);
        bOk = HWInit(p);
        if (!bOk) {
            NKDbgPrintfW(TEXT("Hardware Init Error"));
        }
    }
    if (bOk) bOk = StartInterrupt(p);
    if (bOk) {
        p->adapter.ObjectSize = SER_DMA_OBJECT_SIZE;
        p->adapter.InterfaceType = PCIBus;
        p->adapter.BusNumber = 0;
        bOk = AllocateTransmit(p) && AllocateReceive(p);
    }
    if (bOk) {
        p->hWriteMutex = CreateMutexW(NULL, FALSE, NULL);
        bOk = p->hWriteMutex != NULL;
    }
    if (!bOk) {
        DEBUGMSG(ZONE_ERROR, (TEXT("COM_Init Failed\r\n")));
        FreeContext(p, bLocks);
        DEBUGMSG(ZONE_INIT | ZONE_FUNCTION, (TEXT("-COM_Init\r\n")));
        return 0;
    }
    // From here on the thread may touch the ring and the locks, so everything it uses must be
    // ready by now.
    ResumeThread(p->hThread);
    DEBUGMSG(ZONE_INIT | ZONE_FUNCTION, (TEXT("-COM_Init\r\n")));
    return (DWORD)p;
}

// Never waits holding the open lock: every pending wait is woken before each close, and the thread is
// joined after the lock is left.
BOOL COM_Deinit(DWORD dwContext) {
    DEBUGMSG(ZONE_INIT | ZONE_FUNCTION, (TEXT("+COM_Deinit\r\n")));
    PCOM_INIT_CONTEXT p = (PCOM_INIT_CONTEXT)dwContext;
    if (p == NULL) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("COM_Deinit can't find pSerialInit\r\n")));
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (;;) {
        EnterCriticalSection(&p->csOpen);
        PCOM_OPEN_CONTEXT pOpen = p->pOpenHead;
        if (pOpen) AbortAllWaits(p);
        LeaveCriticalSection(&p->csOpen);
        if (pOpen == NULL) break;
        DEBUGMSG(ZONE_INIT | ZONE_CLOSE, (TEXT(" Deinit - Closing Handle 0x%X\r\n"), pOpen));
        if (!COM_Close((DWORD)pOpen)) {
            // The hardware would not close: take the handle off the list all the same.
            EnterCriticalSection(&p->csOpen);
            UnlinkHandle(p, pOpen);
            // COM_Close closes the port events only after HWClose has succeeded, so on this path
            // they are still open.
            if (p->dwOpenCount == 0) ClosePortEvents(p);
            LeaveCriticalSection(&p->csOpen);
        }
    }
    FreeContext(p, TRUE);
    DEBUGMSG(ZONE_INIT | ZONE_FUNCTION, (TEXT("-COM_Deinit\r\n")));
    return TRUE;
}

// Returns the handle record, or 0. The open lock is held throughout, so two opens cannot both take
// themselves for the first, nor both obtain read access.
DWORD COM_Open(DWORD dwContext, DWORD dwAccess, DWORD dwShareMode) {
    PCOM_INIT_CONTEXT p = (PCOM_INIT_CONTEXT)dwContext;
    DEBUGMSG(ZONE_OPEN | ZONE_FUNCTION,
             (TEXT("+COM_Open handle x%X, access x%X, share x%X\r\n"), p, dwAccess, dwShareMode));
    if (p == NULL) {
        NKDbgPrintfW(TEXT("Open attempted on uninitialized device!\r\n"));
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    EnterCriticalSection(&p->csOpen);
    // At most one handle at a time holds read access. Handles without GENERIC_READ can be opened
    // beside it in any number, and the share mode is stored but not consulted here.
    if ((dwAccess & GENERIC_READ) && p->pAccessOwner != NULL) {
        DEBUGMSG(ZONE_OPEN | ZONE_ERROR, (TEXT("Read Access already open by 0x%x!\r\n"), p->pAccessOwner));
        SetLastError(ERROR_INVALID_ACCESS);
        LeaveCriticalSection(&p->csOpen);
        return 0;
    }
    PCOM_OPEN_CONTEXT pOpen = (PCOM_OPEN_CONTEXT)LocalAlloc(LPTR, sizeof(COM_OPEN_CONTEXT));
    HANDLE hEvent = pOpen ? CreateEventW(NULL, FALSE, FALSE, NULL) : NULL;
    // Manual reset, unlike the other events here: once closing has begun it stays set, so a writer
    // that arrives late in TakeWriteLock still sees it.
    HANDLE hCloseEvent = hEvent ? CreateEventW(NULL, TRUE, FALSE, NULL) : NULL;
    if (pOpen == NULL || hEvent == NULL || hCloseEvent == NULL) {
        DEBUGMSG(ZONE_INIT | ZONE_ERROR, (TEXT("Error allocating memory for pOpenHead, COM_Open failed\n\r")));
        if (hEvent) CloseHandle(hEvent);
        if (pOpen) LocalFree(pOpen);
        LeaveCriticalSection(&p->csOpen);
        return 0;
    }
    // Only the first open resets the time-outs, the DCB, the ring and the event masks. A later
    // open joins the port as it stands, with its settings and waiting bytes.
    if (p->dwOpenCount == 0) {
        memset(&p->timeouts, 0, sizeof(p->timeouts));
        p->hReadEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        p->hTransmitEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        InstallDefaultDcb(p);
        HWRxResetRing(p);
        p->dwWaitMask = p->dwFiredEvents = 0;
        if (p->hReadEvent == NULL || p->hTransmitEvent == NULL || !HWOpen(p)) {
            DEBUGMSG(ZONE_OPEN | ZONE_ERROR, (TEXT("Hardware opening failure (handle= 0x%x)!\r\n"), pOpen));
            ClosePortEvents(p);
            CloseHandle(hCloseEvent);
            CloseHandle(hEvent);
            LocalFree(pOpen);
            LeaveCriticalSection(&p->csOpen);
            return 0;
        }
    }
    if (dwAccess & GENERIC_READ) {
        // Granted only after the last step that can fail, so no failure path has to take it back.
        p->pAccessOwner = pOpen;
        DEBUGMSG(ZONE_INIT | ZONE_CLOSE, (TEXT("COM_Open: Access permission handle granted\n\r")));
    }
    pOpen->pNext = p->pOpenHead;
    if (p->pOpenHead) p->pOpenHead->pPrev = pOpen;
    p->pOpenHead = pOpen;
    pOpen->pPort = p;
    pOpen->dwAccess = dwAccess;
    pOpen->dwShareMode = dwShareMode;
    pOpen->hEvent = hEvent;
    pOpen->hCloseEvent = hCloseEvent;
    InitializeCriticalSection(&pOpen->csHandle);
    ++p->dwOpenCount;
    LeaveCriticalSection(&p->csOpen);
    DEBUGMSG(ZONE_OPEN | ZONE_FUNCTION,
             (TEXT("-COM_Open handle x%X, x%X, Ref x%X\r\n"), pOpen, p, p->dwOpenCount));
    return (DWORD)pOpen;
}

// Ends the calls in progress on the handle: its read returns what it has, its write what went out, its
// event wait an empty mask; new calls on it are refused. The record stays until COM_Close.
BOOL COM_PreClose(DWORD dwOpenContext) {
    PCOM_OPEN_CONTEXT pOpen = OpenOf(dwOpenContext);
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The exchange lets only the first caller through; a repeated pre-close returns TRUE without
    // waking anything again. The flag is set before the events, so a call woken by them finds it.
    if (InterlockedExchange(&pOpen->lClosing, 1) != 0) {
        return TRUE;
    }
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    SetEvent(pOpen->hCloseEvent);
    InterlockedExchange(&pOpen->lWaitAbort, 1);
    SetEvent(pOpen->hEvent);
    EnterCriticalSection(&p->csOpen);
    // The read event belongs to the port, so it is set only when this handle owns the read. A
    // close of a write-only handle must not cut short another handle's read.
    if (p->pAccessOwner == pOpen && p->hReadEvent) {
        InterlockedExchange(&p->lReadAbort, 1);
        SetEvent(p->hReadEvent);
    }
    // A write on another handle may be woken as well; it finds neither a purge nor its own handle
    // closing, and goes on.
    if (p->hTransmitEvent) SetEvent(p->hTransmitEvent);  // a write on this handle sees the close
    LeaveCriticalSection(&p->csOpen);
    return TRUE;
}

// The event lock comes before the open lock, so a close waits for another handle's event wait without
// holding what that wait's wake-up needs. The calls still inside on this handle were ended by the
// pre-close; the record is freed only once the last of them has left.
BOOL COM_Close(DWORD dwOpenContext) {
    DEBUGMSG(ZONE_CLOSE | ZONE_FUNCTION, (TEXT("+COM_Close\r\n")));
    PCOM_OPEN_CONTEXT pOpen = OpenOf(dwOpenContext);
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    // Returns at once if the handle was already pre-closed, so COM_Close works with or without an
    // earlier COM_PreClose.
    COM_PreClose(dwOpenContext);
    // The wake is repeated until the event lock is free: a wait on this handle that was only starting
    // clears its abort flag, and a single wake could be lost.
    for (;;) {
        InterlockedExchange(&pOpen->lWaitAbort, 1);
        SetEvent(pOpen->hEvent);
        // The count is tested first, so the event lock is not taken while a call is still inside.
        if (pOpen->lCalls == 0 && TryEnterCriticalSection(&p->csEvent)) break;
        Sleep(SER_CLOSE_RETRY_MS);
    }
    EnterCriticalSection(&p->csOpen);
    // The last handle shuts the hardware down. If that fails, the record stays linked and keeps
    // refusing calls, the locks are given back, and the handle can be passed to COM_Close again.
    if (p->dwOpenCount == 1) {
        if (!HWClose(p)) {
            DEBUGMSG(ZONE_OPEN | ZONE_ERROR, (TEXT("Hardware closing failure (handle= 0x%x)!\r\n"), pOpen));
            LeaveCriticalSection(&p->csOpen);
            LeaveCriticalSection(&p->csEvent);
            return FALSE;
        }
        ClosePortEvents(p);
    }
    // Frees the record, so nothing below may use pOpen except as a plain number.
    UnlinkHandle(p, pOpen);
    DWORD dwMask = 0;
    // The port's mask is the union of the handles' masks. If one handle waits for EV_RXCHAR and
    // another for EV_CTS, closing the first leaves EV_CTS, and the receive chunks are no longer
    // cut to single bytes.
    for (PCOM_OPEN_CONTEXT h = p->pOpenHead; h; h = h->pNext) dwMask |= h->dwWaitMask;
    p->dwWaitMask = dwMask;
    LeaveCriticalSection(&p->csOpen);
    LeaveCriticalSection(&p->csEvent);
    DEBUGMSG(ZONE_CLOSE | ZONE_FUNCTION, (TEXT("-COM_Close\r\n")));
    return TRUE;
}

}  // extern "C"

namespace {

// Takes what the ring already holds, then alternates between arming the channel for the rest and
// waiting. It ends when the count is reached, the total time passes, the receiver time-out fires,
// the handle closes or the wait fails. Bytes copied before such an end are returned and not
// treated as an error.
DWORD Read(PCOM_OPEN_CONTEXT pOpen, LPVOID pBuffer, DWORD dwCount) {
    // The bytes belong to the handle that holds read access.
    if (!(pOpen->dwAccess & GENERIC_READ)) {
        DEBUGMSG(ZONE_USR_READ | ZONE_ERROR, (TEXT("COM_READ, no read access\r\n")));
        SetLastError(ERROR_INVALID_ACCESS);
        return (DWORD)-1;
    }
    if (pBuffer == NULL && dwCount != 0) {
        DEBUGMSG(ZONE_USR_READ | ZONE_ERROR, (TEXT("COM_READ, no buffer\r\n")));
        SetLastError(ERROR_INVALID_PARAMETER);
        return (DWORD)-1;
    }
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    // Clears what an earlier read left behind. This must come before the first look at the ring,
    // or a wake-up for bytes arriving after that look would be wiped out.
    ResetEvent(p->hReadEvent);
    InterlockedExchange(&p->lReadAbort, 0);
    // A private copy, so a change of the time-outs during the read does not affect it.
    COMMTIMEOUTS to = p->timeouts;
    if (to.ReadIntervalTimeout > 0) {
        HWSetCommTimeouts(p, &to);
        HWRxTimeoutOn(p);
    }
    DWORD dwTotal = TotalTimeout(to.ReadTotalTimeoutMultiplier, dwCount, to.ReadTotalTimeoutConstant);
    DWORD dwWait = dwTotal ? dwTotal : INFINITE;
    DWORD dwStart = GetTickCount();
    PBYTE pOut = (PBYTE)pBuffer;
    DWORD dwLeft = HWReadRxRing(p, dwCount, &pOut);
    while (dwLeft > 0) {
        // TRUE means the ring already holds all that is missing, so the read finishes without
        // waiting. Otherwise the channel has been armed and the end of a chunk sets the read
        // event.
        if (HWRxStart(p, dwLeft)) {
            dwLeft = HWReadRxRing(p, dwLeft, &pOut);
            break;
        }
        // Looked at after the event was reset: a close that comes later sets the event.
        if (pOpen->lClosing != 0) break;
        DWORD dwResult = WaitForSingleObject(p->hReadEvent, dwWait);
        // Copied before the result is examined, so bytes that came in just as the time ran out are
        // still returned.
        dwLeft = HWReadRxRing(p, dwLeft, &pOut);
        // A failed wait ends the read with what it has, as a time-out does.
        if (dwResult != WAIT_OBJECT_0) break;
        if (dwTotal != 0) {
            // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
            // 0x00000100 is 0x200, or 512 ms. With a total of 2000 the next wait is then 1488 ms.
            DWORD dwElapsed = GetTickCount() - dwStart;
            if (dwElapsed >= dwTotal) break;
            dwWait = dwTotal - dwElapsed;
        }
        // Set by the interrupt thread at the receiver time-out and by the pre-close of the reading
        // handle. The bytes received up to then have been copied above.
        if (p->lReadAbort == 1) break;
    }
    HWRxTimeoutOff(p);
    DEBUGMSG(ZONE_USR_READ | ZONE_FUNCTION,
             (TEXT("-COM_READ: returning %d, Exit Tick:%d"), dwCount - dwLeft, GetTickCount()));
    // For 100 bytes asked, 30 found in the ring and 50 received later, dwLeft ends at 20 and 80 is
    // returned.
    return dwCount - dwLeft;
}

// The write lock is taken unless the handle is closed meanwhile or the write's total time passes.
BOOL TakeWriteLock(PCOM_OPEN_CONTEXT pOpen, DWORD dwTotal) {
    HANDLE wait[] = {pOpen->pPort->hWriteMutex, pOpen->hCloseEvent};
    // Index 0 is the mutex, and the lowest signalled index is reported. The lock can therefore be
    // obtained although the handle is closing; HWTransmit checks for that before it sends
    // anything.
    return WaitForMultipleObjects(2, wait, FALSE, dwTotal ? dwTotal : INFINITE) == WAIT_OBJECT_0;
}

// Returns the bytes that went out, or -1 for a refused call. Not getting the write lock gives 0,
// the same as a write that sent nothing.
DWORD Write(PCOM_OPEN_CONTEXT pOpen, LPCVOID pBuffer, DWORD dwCount, DWORD dwStart) {
    // Only a handle opened for writing sends: one opened for status or events alone must not reach the
    // line (nor hold the write lock for a whole write whose time-outs it may not set).
    if (!(pOpen->dwAccess & GENERIC_WRITE)) {
        DEBUGMSG(ZONE_WRITE | ZONE_ERROR, (TEXT("COM_WRITE, no write access\r\n")));
        SetLastError(ERROR_INVALID_ACCESS);
        return (DWORD)-1;
    }
    if (pBuffer == NULL && dwCount != 0) {
        DEBUGMSG(ZONE_WRITE | ZONE_ERROR, (TEXT("COM_WRITE, no buffer\r\n")));
        SetLastError(ERROR_INVALID_PARAMETER);
        return (DWORD)-1;
    }
    if (dwCount == 0) {
        return 0;
    }
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    // Read before waiting for the lock, so a purge that comes while this write is still queued
    // ends it too, with 0 bytes sent.
    const LONG lPurges = p->lTxPurges;
    DWORD dwTotal = TotalTimeout(p->timeouts.WriteTotalTimeoutMultiplier, dwCount,
                                 p->timeouts.WriteTotalTimeoutConstant);
    if (!TakeWriteLock(pOpen, dwTotal)) {
        return 0;
    }
    DWORD dwWritten = HWTransmit(pOpen, (const BYTE *)pBuffer, dwCount, dwTotal, dwStart, lPurges);
    // Must run while the mutex is held; after the release it could clear the pieces another write
    // has just loaded.
    HWTxAbortPort(p);
    EvaluateEventFlag(p, EV_TXEMPTY);
    ReleaseMutex(p->hWriteMutex);
    return dwWritten;
}

}  // namespace

extern "C" {

// Read has several exits, so the call is counted here around all of them. A call that left without
// EndCall would keep COM_Close looping for good.
DWORD COM_Read(DWORD dwOpenContext, LPVOID pBuffer, DWORD dwCount) {
    PCOM_OPEN_CONTEXT pOpen = OpenOf(dwOpenContext);
    if (!BeginCall(pOpen)) {
        DEBUGMSG(ZONE_USR_READ | ZONE_ERROR, (TEXT("COM_READ, Wrong Handle\r\n")));
        return (DWORD)-1;
    }
    DWORD dwRead = Read(pOpen, pBuffer, dwCount);
    EndCall(pOpen);
    return dwRead;
}

DWORD COM_Write(DWORD dwOpenContext, LPCVOID pBuffer, DWORD dwCount) {
    // Taken on entry, so the elapsed time HWTransmit works out after each wake includes the wait
    // for the write lock.
    DWORD dwStart = GetTickCount();
    PCOM_OPEN_CONTEXT pOpen = OpenOf(dwOpenContext);
    if (!BeginCall(pOpen)) {
        DEBUGMSG(ZONE_WRITE | ZONE_ERROR, (TEXT("COM_WRITE, Wrong Handle\r\n")));
        return (DWORD)-1;
    }
    DWORD dwWritten = Write(pOpen, pBuffer, dwCount, dwStart);
    EndCall(pOpen);
    return dwWritten;
}

// The stream has no position, so every seek fails.
DWORD COM_Seek(DWORD, LONG, WORD) { return (DWORD)-1; }

// The power calls report success and leave the port untouched.
BOOL COM_PowerUp(DWORD) { return 1; }

BOOL COM_PowerDown(DWORD) { return 1; }

}  // extern "C"
