// USB device port: the device object, its interrupt thread and cable thread, the endpoint table and
// the worker-thread base.
#include "UsbDevice.h"

#include <new>

#define UDC_PREFIX TEXT("ORVANE_usbfn!C_USB_DEVICE::")
#define UDC_ENTER(name) UDC_TRACE((TEXT("%s%s ++\r\n"), UDC_PREFIX, TEXT(name)))
#define UDC_LEAVE(name) UDC_TRACE((TEXT("%s%s --\r\n"), UDC_PREFIX, TEXT(name)))

namespace {
const WCHAR s_szPriority[] = TEXT("Priority256");
const WCHAR s_szName[] = TEXT("USBFN");
const DWORD kCableJoinStepMs = 50;
}  // namespace

// ---- CWorkerThread ----------------------------------------------------------------------------

CWorkerThread::CWorkerThread()
    : m_bTerminate(FALSE), m_hThread(NULL), m_dwThreadId(0), m_bSuspended(TRUE), m_dwExitCode(0xFFFFFFFFu) {
    // Created suspended because ThreadRun belongs to the derived class, which is not constructed
    // yet; Resume starts it later. A failed creation shows as a NULL m_hThread, which
    // C_USB_DEVICE::Init tests.
    m_hThread = CreateThread(NULL, 0, ThreadEntry, this, CREATE_SUSPENDED, &m_dwThreadId);
    if (m_hThread == NULL) {
        m_bSuspended = FALSE;
    }
}

CWorkerThread::~CWorkerThread() {
    // By now the derived part of the object is gone, so a derived class has to join its running
    // thread in its own destructor, as C_USB_DEVICE does through Teardown.
    if (m_hThread != NULL) {
        ForceEnd();
    }
}

DWORD WINAPI CWorkerThread::ThreadEntry(LPVOID pvThis) {
    CWorkerThread *pThis = static_cast<CWorkerThread *>(pvThis);
    DWORD dwCode = pThis->ThreadRun();
    pThis->m_dwExitCode = dwCode;
    return dwCode;
}

BOOL CWorkerThread::Resume() {
    // The thread is resumed once; further calls, and calls without a thread, do nothing and return
    // TRUE.
    if (m_hThread != NULL && m_bSuspended) {
        if (ResumeThread(m_hThread) == 0xFFFFFFFFu) {
            return FALSE;
        }
        m_bSuspended = FALSE;
    }
    return TRUE;
}

BOOL CWorkerThread::StopAndWait(DWORD dwMilliseconds) {
    // The flag is a request: ThreadRun has to test it, and the caller has to wake the thread from
    // any long wait, or this runs into the timeout.
    m_bTerminate = TRUE;
    return WaitForExit(dwMilliseconds);
}

BOOL CWorkerThread::WaitForExit(DWORD dwMilliseconds) {
    // A thread that is still suspended could not end, so it is resumed before the wait. After a
    // timeout the handle stays open and the call can be repeated; without a thread the result is
    // FALSE.
    if (m_hThread == NULL || !Resume()) {
        return FALSE;
    }
    if (WaitForSingleObject(m_hThread, dwMilliseconds) != WAIT_OBJECT_0) {
        return FALSE;
    }
    CloseHandle(m_hThread);
    m_hThread = NULL;
    return TRUE;
}

BOOL CWorkerThread::ForceEnd() {
    if (m_hThread == NULL) {
        return TRUE;
    }
    // TerminateThread gives the thread no chance to leave its locks or free its memory, so a
    // thread that may be running should be joined through StopAndWait first.
    BOOL bOk = TerminateThread(m_hThread, 0xFFFFFFFFu);
    m_dwExitCode = 0xFFFFFFFFu;
    CloseHandle(m_hThread);
    m_hThread = NULL;
    return bOk;
}

BOOL CWorkerThread::SetPriority(int nPriority) {
    return m_hThread != NULL && CeSetThreadPriority(m_hThread, nPriority);
}

// ---- Endpoint table ---------------------------------------------------------------------------

C_USB_EndpointTable::C_USB_EndpointTable() : m_dwCount(UDP_ENDPOINT_COUNT) {
    InitializeCriticalSection(&m_cs);
    for (DWORD i = 0; i < UDP_ENDPOINT_COUNT; ++i) {
        m_apSlots[i] = NULL;
    }
}

C_USB_EndpointTable::~C_USB_EndpointTable() {
    for (DWORD i = 0; i < UDP_ENDPOINT_COUNT; ++i) {
        Remove(i);
    }
    DeleteCriticalSection(&m_cs);
}

C_USB_Endpoint *C_USB_EndpointTable::Get(DWORD dwIndex) {
    if (dwIndex >= m_dwCount) {
        return NULL;
    }
    // The reference is taken inside the lock; otherwise Remove could drop the last one between the
    // read of the slot and AddRef. The caller has to release a result that is not NULL.
    Lock();
    C_USB_Endpoint *p = m_apSlots[dwIndex];
    if (p != NULL) {
        p->AddRef();
    }
    Unlock();
    return p;
}

BOOL C_USB_EndpointTable::IsEmpty(DWORD dwIndex) {
    // The index is not checked here, so it has to be tested against Count() first. Once the lock
    // is left, the answer holds only while the caller keeps others from storing, as
    // IsEndpointSupportable does with the device lock.
    Lock();
    BOOL bEmpty = m_apSlots[dwIndex] == NULL;
    Unlock();
    return bEmpty;
}

void C_USB_EndpointTable::Store(DWORD dwIndex, C_USB_Endpoint *pEndpoint) {
    // The slot has a reference of its own, which Remove drops again. The slot has to be empty,
    // since an earlier occupant is not released here.
    pEndpoint->AddRef();
    Lock();
    m_apSlots[dwIndex] = pEndpoint;
    Unlock();
}

// The slot is emptied under the lock; its reference is dropped after leaving it, so an endpoint that
// another thread still uses lives on until that thread releases it. That thread finds no transfer
// record left: the library may reuse them as soon as the removal returns.
void C_USB_EndpointTable::Remove(DWORD dwIndex) {
    if (dwIndex >= m_dwCount) {
        return;
    }
    Lock();
    C_USB_Endpoint *p = m_apSlots[dwIndex];
    m_apSlots[dwIndex] = NULL;
    Unlock();
    if (p != NULL) {
        p->ForgetTransfers();
        p->Release();
    }
}

// ---- Device -----------------------------------------------------------------------------------

C_USB_DEVICE::C_USB_DEVICE(LPCWSTR pszActiveKey)
    : m_hDeviceKey(NULL),
      m_pRegs(NULL),
      m_bAttached(FALSE),
      m_dwPriority(UDP_DEFAULT_PRIORITY),
      m_dwSysIntr(SYSINTR_UNDEFINED),
      m_hIntrEvent(NULL),
      m_pvMddContext(NULL),
      m_pfnNotify(NULL),
      m_dwPowerState(UDP_POWER_STATE_NONE),
      m_hBusAccess(NULL),
      m_hCableEvent(NULL),
      m_dwCableSysIntr(0),
      m_hCableThread(NULL),
      m_bCableStop(FALSE),
      m_dwTickSample(0),
      m_dwFrameSample(0),
      m_bTornDown(FALSE) {
    // Without a key name both handles stay NULL, and Init then fails on the missing device key.
    if (pszActiveKey != NULL) {
        m_hDeviceKey = OpenDeviceKey(pszActiveKey);
        m_hBusAccess = CreateBusAccessHandle(pszActiveKey);
    }
}

C_USB_DEVICE::~C_USB_DEVICE() { Teardown(); }

// The cable thread is created by the board class once the object is complete (its board hooks are
// virtual); the stop flag is cleared before it starts, so a fast stop is never lost.
void C_USB_DEVICE::Teardown() {
    if (m_bTornDown) {
        return;
    }
    // Set at the start, so the later call from the base destructor returns at once. The order
    // below follows use: the threads are joined first, then the interrupt, the endpoints and the
    // registers they worked with are given up.
    m_bTornDown = TRUE;
    UDC_ENTER("Teardown");
    if (m_hCableThread != NULL) {
        m_bCableStop = TRUE;
        for (;;) {
            // An exchange of NULL for NULL is an atomic read. The event can still be missing while
            // the cable thread is starting, so it is looked up and set again after each 50 ms step
            // until the thread has ended.
            HANDLE hEvent = (HANDLE)InterlockedCompareExchangePointer((PVOID volatile *)&m_hCableEvent, NULL, NULL);
            if (hEvent != NULL) {
                SetEvent(hEvent);
            }
            if (WaitForSingleObject(m_hCableThread, kCableJoinStepMs) == WAIT_OBJECT_0) {
                break;
            }
        }
        CloseHandle(m_hCableThread);
        m_hCableThread = NULL;
    }
    if (m_hIntrEvent != NULL) {
        // The thread may be inside a transmit poll: it is joined before anything it uses goes away.
        m_bTerminate = TRUE;
        // A thread that is still suspended is started so that it can see the flag and leave; one
        // that waits on the event is woken by the next line instead of waiting out its time.
        Resume();
        SetEvent(m_hIntrEvent);
        StopAndWait(INFINITE);
        // The interrupt is detached from the event before the system interrupt is released and the
        // event handle is closed.
        InterruptDisable(m_dwSysIntr);
    }
    if (m_dwSysIntr != SYSINTR_UNDEFINED) {
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &m_dwSysIntr, sizeof(m_dwSysIntr), NULL, 0, NULL);
        m_dwSysIntr = SYSINTR_UNDEFINED;
    }
    if (m_hIntrEvent != NULL) {
        CloseHandle(m_hIntrEvent);
        m_hIntrEvent = NULL;
    }
    for (DWORD i = 0; i < UDP_ENDPOINT_COUNT; ++i) {
        m_Table.Remove(i);
    }
    if (m_pRegs != NULL) {
        // The interrupt thread enables the pull-up on every pass; one that ran after the library's Stop
        // left it on. Joined now, the port is disconnected for good (the board class tears down first,
        // so its hook is still there).
        PullUpDisable();
        WriteReg(UDP_IDR, UDP_INT_ALL);
        MmUnmapIoSpace(m_pRegs, KV40_UDP_WINDOW_SIZE);
        m_pRegs = NULL;
    }
    if (m_hBusAccess != NULL) {
        CloseBusAccessHandle(m_hBusAccess);
        m_hBusAccess = NULL;
    }
    ForceEnd();  // a thread that never ran (Init failed before resuming it)
    if (m_hDeviceKey != NULL) {
        RegCloseKey(m_hDeviceKey);
        m_hDeviceKey = NULL;
    }
    UDC_LEAVE("Teardown");
}

DWORD C_USB_DEVICE::ReadReg(DWORD dwOffset) { return INREG32(m_pRegs + dwOffset); }

void C_USB_DEVICE::WriteReg(DWORD dwOffset, DWORD dwValue) { OUTREG32(m_pRegs + dwOffset, dwValue); }

DWORD C_USB_DEVICE::Init(PVOID pvMddContext, PUFN_MDD_INTERFACE_INFO pMddInterfaceInfo,
                         PUFN_PDD_INTERFACE_INFO pPddInterfaceInfo) {
    UDC_ENTER("Init");
    m_pvMddContext = pvMddContext;
    m_pfnNotify = pMddInterfaceInfo->pfnNotify;
    pPddInterfaceInfo->pvPddContext = this;
    if (m_hDeviceKey == NULL) {
        return ERROR_INVALID_DATA;
    }
    if (m_hThread == NULL) {
        return ERROR_INVALID_DATA;  // no interrupt thread: the port would never be served
    }
    m_bAttached = FALSE;
    // The clock has to run before the port's registers are used.
    KV40_UDP_ClockOn();
    // A window mapped by an earlier Init is kept, so a repeated call does not map it twice.
    if (m_pRegs == NULL) {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = KV40_UDP_GetBaseAddress();
        m_pRegs = (PBYTE)MmMapIoSpace(pa, KV40_UDP_WINDOW_SIZE, FALSE);
        if (m_pRegs == NULL) {
            return ERROR_INVALID_DATA;
        }
    }
    // The pull-up stays off until Start, so the host sees no device while the setup is unfinished.
    PullUpDisable();
    DWORD dwIrq = KV40_UDP_GetIrq();
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwIrq, sizeof(dwIrq), &m_dwSysIntr, sizeof(m_dwSysIntr),
                         NULL)) {
        NKDbgPrintfW(TEXT("ERROR: Failed to request the peripheral sysintr for USB Device (logintr :%d).\r\n"),
                     dwIrq);
        // Teardown releases any number other than SYSINTR_UNDEFINED, so a failed request must not
        // leave another value here.
        m_dwSysIntr = SYSINTR_UNDEFINED;
        return ERROR_INVALID_DATA;
    }
    m_hIntrEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (m_hIntrEvent == NULL) {
        return ERROR_INVALID_DATA;  // the teardown releases the system interrupt
    }
    if (!InterruptInitialize(m_dwSysIntr, m_hIntrEvent, NULL, 0)) {
        NKDbgPrintfW(TEXT("ERROR: InterruptInitialize Failed for USB Device peripheral controler"));
    }
    DWORD dwValue = 0, dwType = 0, dwSize = sizeof(dwValue);
    // Type and size are both checked, so a string or a value of another length does not end up as
    // a priority; the default is used instead.
    if (RegQueryValueExW(m_hDeviceKey, s_szPriority, NULL, &dwType, (LPBYTE)&dwValue, &dwSize) == ERROR_SUCCESS &&
        dwType == REG_DWORD && dwSize == sizeof(dwValue)) {
        m_dwPriority = dwValue;
    } else {
        m_dwPriority = UDP_DEFAULT_PRIORITY;
    }
    SetPriority((int)m_dwPriority);
    // Masks and clears the interrupts before the thread runs. Resume comes last, when the event,
    // the registers and the callback that ThreadRun uses are in place.
    HardwareInit();
    Resume();
    UDC_LEAVE("Init");
    return ERROR_SUCCESS;
}

BOOL C_USB_DEVICE::HardwareInit() {
    LockDevice();
    WriteReg(UDP_IDR, UDP_INT_ALL);
    WriteReg(UDP_ICR, UDP_INT_ALL);
    // With the function-enable bit off the port does not answer the host; the next bus reset sets
    // the bit again in HandleBusEvents.
    WriteReg(UDP_FADDR, ReadReg(UDP_FADDR) & ~UDP_FADDR_FEN);
    UnlockDevice();
    return TRUE;
}

BOOL C_USB_DEVICE::EnableEndpointInterrupt(DWORD dwEndpoint, BOOL bEnable) {
    if (dwEndpoint >= UDP_ENDPOINT_COUNT || m_pRegs == NULL) {
        return FALSE;
    }
    LockDevice();
    // Enabling and disabling have separate registers that act on the bits written as 1, so the
    // other endpoints' interrupts stay as they are and no read is needed.
    WriteReg(bEnable ? UDP_IER : UDP_IDR, UDP_INT_EP(dwEndpoint));
    UnlockDevice();
    return TRUE;
}

BOOL C_USB_DEVICE::DeviceNotification(DWORD dwMsg, DWORD dwParam) {
    // Until Init has stored the context and the callback there is nobody to notify, and the result
    // is FALSE.
    if (m_pvMddContext == NULL || m_pfnNotify == NULL) {
        return FALSE;
    }
    return m_pfnNotify(m_pvMddContext, dwMsg, dwParam);
}

void C_USB_DEVICE::MddTransferComplete(PT_UFN_TRANSFER pTransfer) {
    DeviceNotification(UFN_MSG_TRANSFER_COMPLETE, (DWORD)pTransfer);
}

DWORD C_USB_DEVICE::Start() {
    LockDevice();
    // The interrupts are on before the pull-up, because connecting is what makes the host send a
    // bus reset. Stop goes the other way round and disconnects first.
    WriteReg(UDP_IER, UDP_INT_START_SET);
    UnlockDevice();
    PullUpEnable();
    return ERROR_SUCCESS;
}

DWORD C_USB_DEVICE::Stop() {
    PullUpDisable();
    LockDevice();
    WriteReg(UDP_IDR, UDP_INT_ALL);
    UnlockDevice();
    return ERROR_SUCCESS;
}

DWORD C_USB_DEVICE::SetAddress(BYTE bAddress) {
    // Replaces the address bits and keeps the rest of the register. The addressed state is flagged
    // after the address is in place, and the library is told last.
    WriteReg(UDP_FADDR, (ReadReg(UDP_FADDR) & ~UDP_FADDR_MASK) | bAddress);
    WriteReg(UDP_GLB_STAT, ReadReg(UDP_GLB_STAT) | UDP_GLB_FADDEN);
    DeviceNotification(UFN_MSG_SET_ADDRESS, bAddress);
    return ERROR_SUCCESS;
}

BOOL C_USB_DEVICE::IsCableAttached() {
    if (m_pRegs == NULL) {
        return FALSE;
    }
    // A host sends a frame every millisecond at full speed, so a frame number that stands still
    // for longer than UDP_CABLE_IDLE_MS means that the cable or the host is gone. Before that time
    // is over the port still counts as attached. The unsigned difference survives the tick wrap: a
    // sample at 0xFFFFFFF0 and a count of 0x10 give 32 ms.
    if (ReadReg(UDP_FRM_NUM) == m_dwFrameSample && GetTickCount() - m_dwTickSample > UDP_CABLE_IDLE_MS) {
        return FALSE;
    }
    return TRUE;
}

// ---- Interrupt thread -------------------------------------------------------------------------

void C_USB_DEVICE::HandleBusEvents(DWORD dwIsr) {
    // dwIsr is the raw status, so events whose interrupt is masked are handled too once the thread
    // gets here. Each branch acknowledges its own bit, and several can run in one pass.
    if (dwIsr & UDP_INT_WAKEUP) {
        UDC_TRACE((TEXT("%s : Reset Wanted\r\n"), s_szName));
        WriteReg(UDP_ICR, UDP_INT_WAKEUP);
        WriteReg(UDP_GLB_STAT, ReadReg(UDP_GLB_STAT) & ~UDP_GLB_CONFG);
    }
    if (dwIsr & UDP_INT_RXRSM) {
        UDC_TRACE((TEXT("%s : Resume Detected\r\n"), s_szName));
        WriteReg(UDP_ICR, UDP_INT_RXRSM);
        Start();
        ResetEndpoint(0);
        // The flags in UDP_CSR_CLEAR_ON_0 are cleared by writing 0. Writing them as 1 keeps one
        // that the port raises between the read and the write. Endpoint 0 is enabled and a packet
        // still marked ready to send is withdrawn.
        WriteReg(UDP_CSR(0), (ReadReg(UDP_CSR(0)) | UDP_CSR_CLEAR_ON_0 | UDP_CSR_EPEDS) & ~UDP_CSR_TXPKTRDY);
    }
    if (dwIsr & UDP_INT_EXTRSM) {
        UDC_TRACE((TEXT("%s : External resume Detected\r\n"), s_szName));
        WriteReg(UDP_ICR, UDP_INT_EXTRSM);
    }
    if (dwIsr & UDP_INT_RXSUSP) {
        UDC_TRACE((TEXT("%s : Suspend Detected\r\n"), s_szName));
        WriteReg(UDP_ICR, UDP_INT_RXSUSP);
    }
    if (dwIsr & UDP_INT_ENDBUSRES) {
        UDC_TRACE((TEXT("%s : Reset Detected\r\n"), s_szName));
        WriteReg(UDP_ICR, UDP_INT_ENDBUSRES);
        // Drops the addressed and configured states, as a bus reset returns the device to its
        // default state. The next line restores the function enable that HardwareInit takes away.
        WriteReg(UDP_GLB_STAT, 0);
        WriteReg(UDP_FADDR, ReadReg(UDP_FADDR) | UDP_FADDR_FEN);
        DeviceNotification(UFN_MSG_BUS_EVENTS, UFN_RESET);
        // The attach is reported once per connection: further bus resets give UFN_RESET alone
        // until ThreadRun has seen a detach and cleared the flag.
        if (!m_bAttached && IsCableAttached()) {
            NKDbgPrintfW(TEXT("%s : Attach Detected\r\n"), s_szName);
            m_bAttached = TRUE;
            DeviceNotification(UFN_MSG_BUS_EVENTS, UFN_ATTACH);
            DeviceNotification(UFN_MSG_BUS_SPEED, BS_FULL_SPEED);
        }
        ResetEndpoint(0);
        Start();
        WriteReg(UDP_CSR(0), (ReadReg(UDP_CSR(0)) | UDP_CSR_CLEAR_ON_0 | UDP_CSR_EPEDS) & ~UDP_CSR_TXPKTRDY);
    }
}

// Each endpoint is called through a counted reference taken under the table lock, so a deregistration
// in another thread cannot free it while its IST runs.
void C_USB_DEVICE::DispatchEndpoints(DWORD dwStatus) {
    for (DWORD i = 0; i < UDP_ENDPOINT_COUNT; ++i) {
        C_USB_Endpoint *pEndpoint = m_Table.Get(i);
        if (pEndpoint == NULL) {
            continue;
        }
        // The status bit is chosen by the endpoint's own number, and IST gets the whole masked
        // status.
        if (dwStatus & UDP_INT_EP(pEndpoint->Number())) {
            pEndpoint->IST(dwStatus);
        }
        pEndpoint->Release();
    }
}

DWORD C_USB_DEVICE::ThreadRun() {
    m_bAttached = FALSE;
    while (!m_bTerminate && m_hIntrEvent != NULL) {
        // A detach is found by polling, from the samples taken before the last wait. When the host
        // stops sending frames, the pass after a long enough wait sees the same frame number and
        // reports it.
        if (m_bAttached && !IsCableAttached()) {
            NKDbgPrintfW(TEXT("%s : Detach Detected\r\n"), s_szName);
            UDC_TRACE((TEXT("%s : Detach Detected\r\n"), s_szName));
            m_bAttached = FALSE;
            DeviceNotification(UFN_MSG_BUS_EVENTS, UFN_DETACH);
            InterruptDone(m_dwSysIntr);
            ResetAfterDetach();
        }
        // Both samples are taken together, right before the wait, as the reference for the next
        // IsCableAttached. Taken after the wait, they would show hardly any elapsed time and hide
        // a detach.
        m_dwTickSample = GetTickCount();
        m_dwFrameSample = ReadReg(UDP_FRM_NUM);
        DWORD dwWait = WaitForSingleObject(m_hIntrEvent, UDP_IST_WAIT_MS);
        if (m_bTerminate) {
            break;
        }
        if (dwWait == WAIT_TIMEOUT) {
            // Frames are arriving but no attach has been reported yet. Setting the event makes the
            // next pass read the interrupt status as if an interrupt had come.
            if (IsCableAttached() && !m_bAttached) {
                SetEvent(m_hIntrEvent);
            }
            continue;
        }
        DWORD dwIsr = ReadReg(UDP_ISR);
        // Masked sources are left out, except the bus reset, which is let through whatever the
        // mask register says.
        DWORD dwStatus = dwIsr & (ReadReg(UDP_IMR) | UDP_INT_ENDBUSRES);
        if (dwStatus != 0) {
            PullUpEnable();
            HandleBusEvents(dwIsr);
            DispatchEndpoints(dwStatus);
        }
        // Also after a wake-up whose cause another thread removed: the interrupt would stay masked.
        InterruptDone(m_dwSysIntr);
    }
    UDC_TRACE((TEXT("%sThreadRun exit\r\n"), UDC_PREFIX));
    return 1;
}

DWORD C_USB_DEVICE::ResetAfterDetach() {
    HardwareInit();
    // Begins at 1 because endpoint 0 is reset with the next bus reset. HardwareInit has masked the
    // interrupts, so the Start below is needed for a new connection to be noticed.
    for (DWORD i = 1; i < UDP_ENDPOINT_COUNT; ++i) {
        C_USB_Endpoint *pEndpoint = m_Table.Get(i);
        if (pEndpoint != NULL) {
            pEndpoint->ReInit();
            pEndpoint->Release();
        }
    }
    Start();
    return ERROR_SUCCESS;
}

DWORD WINAPI C_USB_DEVICE::VbusThread(LPVOID pvDevice) {
    C_USB_DEVICE *pThis = static_cast<C_USB_DEVICE *>(pvDevice);
    // If the setup fails, the cable thread ends and the port goes on without cable events; the
    // frame check in ThreadRun does not depend on them.
    if (!pThis->VbusInterruptInit()) {
        return 0;
    }
    while (!pThis->m_bCableStop) {
        // Both the cable interrupt and Teardown set this event, and the stop flag tells them
        // apart. A cable change is not judged here: the interrupt thread is woken and looks for
        // itself.
        WaitForSingleObject(pThis->m_hCableEvent, INFINITE);
        if (pThis->m_bCableStop) {
            break;
        }
        if (pThis->m_hIntrEvent != NULL) {
            SetEvent(pThis->m_hIntrEvent);
        }
        InterruptDone(pThis->m_dwCableSysIntr);
    }
    pThis->VbusInterruptDeinit();
    return 0;
}

// ---- Endpoint requests ------------------------------------------------------------------------

DWORD C_USB_DEVICE::IsEndpointSupportable(DWORD dwEndpoint, DWORD dwSpeed, PUSB_ENDPOINT_DESCRIPTOR pDesc,
                                          BYTE bConfig, BYTE bInterface, BYTE bAlternate) {
    DWORD dwResult = ERROR_INVALID_PARAMETER;
    // The lock spans the test for an empty slot and the Store, so two calls for one index cannot
    // both find it free. The index is compared with Count() before IsEmpty uses it unchecked.
    LockDevice();
    if ((dwSpeed & BS_FULL_SPEED) && pDesc != NULL && dwEndpoint < m_Table.Count() && m_Table.IsEmpty(dwEndpoint)) {
        C_USB_Endpoint *pEndpoint = NULL;
        // For index 2, address 0x82 gives an IN endpoint and 0x02 an OUT endpoint, while 0x83
        // masks to 3 and creates nothing. That case and a failed allocation both end in
        // ERROR_INVALID_PARAMETER. For index 0 the address is not looked at.
        BYTE bAddress = pDesc->bEndpointAddress;
        if (dwEndpoint == 0) {
            pEndpoint = new (std::nothrow) C_USB_EndpointCtrl(this);
        } else if ((bAddress & USB_ENDPOINT_NUMBER_MASK) == dwEndpoint) {
            // A data endpoint's number is its table index.
            if (bAddress & USB_ENDPOINT_DIRECTION_IN) {
                pEndpoint = new (std::nothrow) C_USB_EndpointIn(this, dwEndpoint);
            } else {
                pEndpoint = new (std::nothrow) C_USB_EndpointOut(this, dwEndpoint);
            }
        }
        if (pEndpoint != NULL) {
            if (pEndpoint->Init(pDesc, bConfig, bInterface, bAlternate)) {
                m_Table.Store(dwEndpoint, pEndpoint);
                dwResult = ERROR_SUCCESS;
            } else {
                // The object has not entered the table, so no other thread can hold it and it is
                // deleted directly.
                delete pEndpoint;
            }
        }
    }
    UnlockDevice();
    return dwResult;
}

// Expands to a complete function body ending in return, so it has to be the last statement, and it
// expects a variable named dwEndpoint in scope. The counted reference keeps the endpoint alive
// during the call even if its slot is emptied meanwhile; an empty slot or an index out of range
// gives ERROR_INVALID_PARAMETER.
#define UDC_FORWARD(call)                                 \
    C_USB_Endpoint *pEndpoint = m_Table.Get(dwEndpoint);  \
    if (pEndpoint == NULL) {                              \
        return ERROR_INVALID_PARAMETER;                   \
    }                                                     \
    DWORD dwResult = pEndpoint->call;                     \
    pEndpoint->Release();                                 \
    return dwResult

DWORD C_USB_DEVICE::InitEndpoint(DWORD dwEndpoint, DWORD dwSpeed, PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE, BYTE,
                                 BYTE) {
    UDC_FORWARD(InitEndpoint(dwSpeed, pDesc));
}

// This call itself does not empty the table slot; RemoveAllEndpoints and Teardown do that.
DWORD C_USB_DEVICE::DeinitEndpoint(DWORD dwEndpoint) { UDC_FORWARD(DeinitEndpoint()); }
DWORD C_USB_DEVICE::StallEndpoint(DWORD dwEndpoint) { UDC_FORWARD(StallEndpoint()); }
DWORD C_USB_DEVICE::ClearEndpointStall(DWORD dwEndpoint) { UDC_FORWARD(ClearEndpointStall()); }
DWORD C_USB_DEVICE::ResetEndpoint(DWORD dwEndpoint) { UDC_FORWARD(ResetEndpoint()); }
DWORD C_USB_DEVICE::IsEndpointHalted(DWORD dwEndpoint, PBOOL pfHalted) { UDC_FORWARD(IsEndpointHalted(pfHalted)); }
DWORD C_USB_DEVICE::IssueTransfer(DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer) {
    UDC_FORWARD(IssueTransfer(pTransfer));
}

DWORD C_USB_DEVICE::AbortTransfer(DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer) {
    if (pTransfer == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    UDC_FORWARD(AbortTransfer(pTransfer));
}

DWORD C_USB_DEVICE::SendControlStatusHandshake(DWORD) {
    // The macro picks up this local. The status handshake belongs to the control endpoint, so the
    // index passed in is ignored.
    DWORD dwEndpoint = 0;
    UDC_FORWARD(SendControlStatusHandshake(NULL));
}

BOOL C_USB_DEVICE::RemoveAllEndpoints() {
    for (DWORD i = 0; i < UDP_ENDPOINT_COUNT; ++i) {
        m_Table.Remove(i);
    }
    return TRUE;
}

// ---- Power and requests -----------------------------------------------------------------------

void C_USB_DEVICE::PowerDown() {
    // Acts only while no power state has been set, which is the value from the constructor. Once
    // there is one, PowerDown and PowerUp leave the port alone.
    if (m_dwPowerState == UDP_POWER_STATE_NONE) {
        PowerSwitch(TRUE);
    }
}

void C_USB_DEVICE::PowerUp() {
    if (m_dwPowerState == UDP_POWER_STATE_NONE) {
        PowerSwitch(FALSE);
    }
}

void C_USB_DEVICE::PowerSwitch(BOOL bOff) {
    if (m_pRegs == NULL) {
        return;
    }
    LockDevice();
    if (bOff) {
        // The registers need the clock, so it goes off last here and comes on first in the other
        // branch.
        WriteReg(UDP_TXVC, ReadReg(UDP_TXVC) | UDP_TXVC_TXVDIS);
        PullUpDisable();
        KV40_UDP_ClockOff();
    } else {
        KV40_UDP_ClockOn();
        WriteReg(UDP_TXVC, ReadReg(UDP_TXVC) & ~UDP_TXVC_TXVDIS);
        PullUpEnable();
    }
    UnlockDevice();
}

namespace {

// The power state that a bus power record points to, mapped for the call. The record is copied in
// byte-wise (the caller's buffer may sit at any address).
BOOL OpenPowerState(PBYTE pbIn, DWORD cbIn, PDWORD *ppState, PDWORD *ppMapped) {
    CE_BUS_POWER_STATE rec;
    // A record that is too short or holds a NULL pointer is refused before anything is mapped, so
    // FALSE leaves nothing to close. On success both pointers are handed out, because closing
    // needs the caller's address as well as the mapped one.
    if (pbIn == NULL || cbIn < sizeof(rec)) {
        return FALSE;
    }
    memcpy(&rec, pbIn, sizeof(rec));
    if (rec.lpceDevicePowerState == NULL) {
        return FALSE;
    }
    PVOID pMapped = NULL;
    // Mapped for both directions, since one code writes the state through this pointer and the
    // other reads it.
    if (FAILED(CeOpenCallerBufferPtr(&pMapped, rec.lpceDevicePowerState, sizeof(DWORD), ARG_IO_PTR, FALSE))) {
        return FALSE;
    }
    *ppState = rec.lpceDevicePowerState;
    *ppMapped = (PDWORD)pMapped;
    return TRUE;
}

void ClosePowerState(PDWORD pState, PDWORD pMapped) {
    CeCloseCallerBuffer(pMapped, pState, sizeof(DWORD), ARG_IO_PTR);
}

}  // namespace

DWORD C_USB_DEVICE::IOControl(DWORD dwSource, DWORD dwCode, PBYTE pbIn, DWORD cbIn, PBYTE, DWORD, PDWORD) {
    // Two codes from the bus source are served; other requests are refused before the caller's
    // buffer is touched.
    if (dwSource != UFN_IOCTL_SOURCE_BUS ||
        (dwCode != IOCTL_BUS_GET_POWER_STATE && dwCode != IOCTL_BUS_SET_POWER_STATE)) {
        return ERROR_INVALID_PARAMETER;
    }
    PDWORD pState = NULL, pMapped = NULL;
    if (!OpenPowerState(pbIn, cbIn, &pState, &pMapped)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD dwResult = ERROR_SUCCESS;
    if (dwCode == IOCTL_BUS_GET_POWER_STATE) {
        memcpy(pMapped, &m_dwPowerState, sizeof(DWORD));
    } else {
        DWORD dwState;
        // Copied once, so the value tested is the value passed on even if the caller changes its
        // memory meanwhile. The type is unsigned, so one comparison covers the range.
        memcpy(&dwState, pMapped, sizeof(DWORD));
        if (dwState <= UDP_POWER_STATE_MAX) {
            SetPowerState(dwState);
        } else {
            dwResult = ERROR_INVALID_PARAMETER;
        }
    }
    // Reached with a refused state as well, so each successful open is matched by a close.
    ClosePowerState(pState, pMapped);
    return dwResult;
}
