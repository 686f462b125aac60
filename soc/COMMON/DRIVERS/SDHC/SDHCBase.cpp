// SD host controller core: registry, register windows, system interrupt, the DMA area and its buffer
// queues, the interrupt thread and the handlers that the SD bus driver calls.
#include <string.h>

#include "SDHC.h"

namespace {

const DWORD kDefaultPollingThreshold = 65536;
// Windows CE thread priorities run from 0 (highest) to 255 (lowest), so a larger registry value
// makes the interrupt thread less urgent.
const DWORD kDefaultISTPriority = 99;
const DWORD kDefaultBackOffMs = 8;
const DWORD kControllerCount = 2;
const DWORD kNameChars = 260;
const DWORD kDmaProtection = PAGE_READWRITE | PAGE_NOCACHE;  // 0x204
const DWORD kPowerStateD4 = 4;
const DWORD kHostNameChars = 15;
const WCHAR kHostName[] = TEXT("SD Std Host");

// Offers room for exactly four bytes, so a longer value makes the query fail instead of
// overrunning pValue. The type is handed back unchecked for callers that care, as Init does for
// controllerIndex.
LONG ReadDword(HKEY hKey, LPCWSTR pName, DWORD *pValue, DWORD *pType) {
    DWORD size = sizeof(DWORD);
    return RegQueryValueExW(hKey, pName, NULL, pType, (LPBYTE)pValue, &size);
}

// Recovers the object that Init stored in the context. The checks report in debug builds, and a
// NULL result lets the handlers below return an error in builds where the checks are compiled out.
CSDHCBase *ControllerOf(PSDCARD_HC_CONTEXT pHCContext) {
    DEBUGCHK(pHCContext != NULL);
    if (pHCContext == NULL) {
        return NULL;
    }
    CSDHCBase *pController = static_cast<CSDHCBase *>(pHCContext->pHCSpecificContext);
    DEBUGCHK(pController != NULL);
    return pController;
}

// CreateThread needs a plain function, so this passes control to the virtual IST of the object
// given as the thread parameter.
DWORD WINAPI ISTThread(LPVOID pParam) { return static_cast<CSDHCBase *>(pParam)->IST(); }

}  // namespace

// ---- Buffer queue ----------------------------------------------------------------------------------------

CBufferFifo::CBufferFifo(DWORD dwCapacity)
    : m_dwCapacity(dwCapacity), m_dwCount(0), m_dwHead(0), m_dwTail(0), m_ppCells(NULL) {
    InitializeCriticalSection(&m_csLock);
    // A failed allocation leaves NULL here for IsValid to report, since nothrow new raises no
    // exception.
    m_ppCells = new (std::nothrow) PT_BUFFER[dwCapacity];
}

CBufferFifo::~CBufferFifo() {
    DeleteCriticalSection(&m_csLock);
    // Frees the cell array alone. Descriptors still queued are not deleted, so the owner drains
    // the queue first, as DeinitializeHardware does.
    delete[] m_ppCells;
}

// Takes the oldest pointer. On an empty queue it returns FALSE and leaves *ppBuffer as it was, so
// callers must test the result before using the pointer.
BOOL CBufferFifo::Get(PT_BUFFER *ppBuffer) {
    if (ppBuffer == NULL) {
        return FALSE;
    }
    EnterCriticalSection(&m_csLock);
    BOOL fResult = FALSE;
    if (m_dwCount > 0) {
        *ppBuffer = m_ppCells[m_dwHead];
        // Wraps at the end of the array: with a capacity of 2, head goes 0, 1 and then (1 + 1) % 2
        // = 0.
        m_dwHead = (m_dwHead + 1) % m_dwCapacity;
        --m_dwCount;
        fResult = TRUE;
    }
    LeaveCriticalSection(&m_csLock);
    return fResult;
}

// Appends at the tail. A full queue returns FALSE without overwriting anything, and the descriptor
// then remains the caller's to place or delete.
BOOL CBufferFifo::Put(PT_BUFFER pBuffer) {
    EnterCriticalSection(&m_csLock);
    BOOL fResult = FALSE;
    if (m_dwCount < m_dwCapacity) {
        m_ppCells[m_dwTail] = pBuffer;
        m_dwTail = (m_dwTail + 1) % m_dwCapacity;
        ++m_dwCount;
        fResult = TRUE;
    }
    LeaveCriticalSection(&m_csLock);
    return fResult;
}

// ---- Construction ------------------------------------------------------------------------------------------

CSDHCBase::CSDHCBase()
    : m_dwPollingThreshold(kDefaultPollingThreshold), m_hRegistry(NULL), m_hBusAccess(NULL), m_dwSlotCount(0),
      m_pSlots(NULL), m_dwControllerIndex(0), m_pPmcRegs(NULL), m_pMciRegs(NULL), m_pHCContext(NULL),
      m_dwSysIntr(SDHC_NO_SYSINTR), m_dwISTPriority(kDefaultISTPriority), m_hInterruptEvent(NULL), m_hRequestEvent(NULL),
      m_hIST(NULL),
      m_fStop(FALSE), m_fHardwareInitialized(FALSE), m_fRegistered(FALSE), m_fInterruptInitialized(FALSE),
      m_fControllerInterruptEnabled(FALSE), m_pCurrentRequest(NULL), m_dwCurrentSlot(0), m_fFastPath(FALSE),
      m_FastPathStatus(0), m_fCommandDone(FALSE), m_fDataDone(FALSE), m_dwDataOffset(0), m_dwBytesOutstanding(0),
      m_dwBytesNotStaged(0), m_fWordMode(FALSE), m_pFreeFifo(NULL), m_pReadyFifo(NULL), m_pPdcFifo(NULL),
      m_pDoneFifo(NULL), m_dwDmaPhysical(0), m_pDmaVirtual(NULL), m_dwBackOffMs(kDefaultBackOffMs),
      m_dwRequestStart(0), m_dwCurrentCommand(0), m_CopyStatus(SD_API_STATUS_SUCCESS) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->CSDHCBase\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--CSDHCBase\n\r")));
}

CSDHCBase::~CSDHCBase() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->~CSDHCBase\n\r")));
    // Deregistration comes first, so the bus driver is told before the hardware, the context and
    // the handles go away. Inside this destructor virtual calls reach the base versions, not a
    // derived override.
    PreDeinit();
    if (m_fHardwareInitialized) {
        DeinitializeHardware();
    }
    if (m_pHCContext != NULL) {
        // The context goes after the hardware, because Lock and Unlock work through m_pHCContext.
        SDHCDDeleteContext(m_pHCContext);
        m_pHCContext = NULL;
    }
    // The board class destroys the slot array, whose element type it alone knows.
    DEBUGCHK(m_pSlots == NULL);
    if (m_hBusAccess != NULL) {
        CloseBusAccessHandle(m_hBusAccess);
        m_hBusAccess = NULL;
    }
    if (m_hRegistry != NULL) {
        RegCloseKey(m_hRegistry);
        m_hRegistry = NULL;
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--~CSDHCBaseBase\n\r")));
}

// Lets the registry choose the board class: loads the module named by "Dll", looks up the export
// named by "ObjectCreationProc" and calls it. Any missing key, value, module or export gives NULL.
// The caller receives an object that still needs Init.
CSDHCBase *CSDHCBase::CreateSDHCControllerObject(LPCWSTR pszActiveKey) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->CreateSDHCControllerObject\n\r")));
    CSDHCBase *pObject = NULL;
    HKEY hKey = OpenDeviceKey(pszActiveKey);
    if (hKey != NULL) {
        WCHAR szDll[kNameChars + 1];
        WCHAR szProc[kNameChars + 1];
        DWORD dwType = 0;
        // The arrays hold 261 characters but the query is offered 260, and both are zeroed first.
        // The last character therefore stays zero, and a string stored without a terminator still
        // ends inside the array.
        DWORD dwSize = kNameChars * sizeof(WCHAR);
        memset(szDll, 0, sizeof szDll);
        memset(szProc, 0, sizeof szProc);
        if (RegQueryValueExW(hKey, TEXT("Dll"), NULL, &dwType, (LPBYTE)szDll, &dwSize) == ERROR_SUCCESS &&
            dwType == REG_SZ) {
            // The first query overwrote dwSize with the length it returned, so the full size is
            // restored. Otherwise a longer procedure name would fail to fit.
            dwSize = kNameChars * sizeof(WCHAR);
            if (RegQueryValueExW(hKey, TEXT("ObjectCreationProc"), NULL, &dwType, (LPBYTE)szProc, &dwSize) ==
                    ERROR_SUCCESS &&
                dwType == REG_SZ) {
                HMODULE hModule = LoadLibraryW(szDll);
                if (hModule != NULL) {
                    typedef CSDHCBase *(*PFN_CREATE)(void);
                    PFN_CREATE pfnCreate = (PFN_CREATE)(void *)GetProcAddressW(hModule, szProc);
                    if (pfnCreate != NULL) {
                        pObject = pfnCreate();
                    }
                    // "Dll" names this driver, which stays loaded while the device lives.
                    FreeLibrary(hModule);
                }
            }
        }
        RegCloseKey(hKey);
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--CreateSDHCControllerObject\n\r")));
    return pObject;
}

// ---- Init ----------------------------------------------------------------------------------------------------

BOOL CSDHCBase::Init(LPCWSTR pszActiveKey) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCBase : -->Controller Init\n")));
    BOOL fResult = FALSE;
    HKEY hDeviceKey = OpenDeviceKey(pszActiveKey);
    // Each failed step breaks to the single exit, which closes the device key. What was already
    // stored in members stays there for the destructor, so a failed Init must be followed by
    // deleting the object.
    do {
        if (hDeviceKey == NULL) {
            DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC: Failed to open device key\n")));
            break;
        }
        m_hBusAccess = CreateBusAccessHandle(pszActiveKey);
        // Opened into a local, so m_hRegistry stays NULL unless the open succeeded and the
        // destructor has no bad handle to close. This second key outlives hDeviceKey because the
        // slots receive it.
        HKEY hRegistry = NULL;
        if (m_hBusAccess == NULL ||
            RegOpenKeyExW(hDeviceKey, TEXT(""), 0, KEY_READ, &hRegistry) != ERROR_SUCCESS) {
            DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC: Could not get handle to parent\n")));
            break;
        }
        m_hRegistry = hRegistry;
        DWORD dwValue = 0;
        DWORD dwType = 0;
        if (ReadDword(hDeviceKey, TEXT("ISTPrio"), &dwValue, &dwType) == ERROR_SUCCESS) {
            m_dwISTPriority = dwValue;
            RETAILMSG(1, (TEXT("ISTPrio value present : using priority %d\r\n"), m_dwISTPriority));
        } else {
            RETAILMSG(1, (TEXT("ISTPrio value not present : using default priority (%d bytes)\r\n"), m_dwISTPriority));
        }
        // The value name is matched exactly as spelled here, so registry settings must use the
        // same spelling to take effect.
        if (ReadDword(hDeviceKey, TEXT("PollingThresold"), &dwValue, &dwType) == ERROR_SUCCESS) {
            m_dwPollingThreshold = dwValue;
            RETAILMSG(1, (TEXT("PollingThresold value present : using thresold (%d bytes)\r\n"), m_dwPollingThreshold));
        } else {
            RETAILMSG(1, (TEXT("PollingThresold value not present : using default thresold (%d bytes)\r\n"),
                          m_dwPollingThreshold));
        }
        // Unlike the two settings above, this one has no default. It must be a REG_DWORD of 0 or
        // 1, otherwise Init fails.
        if (ReadDword(hDeviceKey, TEXT("controllerIndex"), &dwValue, &dwType) != ERROR_SUCCESS ||
            dwType != REG_DWORD || dwValue >= kControllerCount) {
            break;
        }
        m_dwControllerIndex = dwValue;
        m_dwSlotCount = GetSlotCount();
        DEBUGCHK(m_dwSlotCount <= SDHC_MAX_SLOTS);
        if (m_dwSlotCount < 1 || m_dwSlotCount > SDHC_MAX_SLOTS) {
            break;
        }
        SD_API_STATUS status = SDHCDAllocateContext(m_dwSlotCount, &m_pHCContext);
        if (!SD_API_SUCCESS(status)) {
            // Makes sure the destructor does not try to delete a context that was not allocated.
            m_pHCContext = NULL;
            DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC Failed to allocate context : 0x%08X \n"), status));
            break;
        }
        // The handlers get back to this object through this pointer, so it is set well before the
        // registration below makes them callable.
        m_pHCContext->pHCSpecificContext = this;
        // Must precede the slots: their Init takes m_dwSysIntr and m_pMciRegs, which have no
        // usable value until this succeeds.
        if (!InitializeHardware()) {
            break;
        }
        m_pSlots = AllocateSlotObjects(m_dwSlotCount);
        if (m_pSlots == NULL) {
            DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC Failed to allocate slot objects\n")));
            break;
        }
        BOOL fSlots = TRUE;
        // Stops at the first slot that fails. Later slots then remain constructed but without
        // Init.
        for (DWORD i = 0; i < m_dwSlotCount && fSlots; ++i) {
            fSlots = SlotAt(i)->Init(i, m_dwControllerIndex, m_pHCContext, m_dwSysIntr, m_hBusAccess, 0, 0,
                                     m_hRegistry, m_pMciRegs);
        }
        if (!fSlots) {
            break;
        }
        memset(m_pHCContext->HostControllerName, 0, sizeof m_pHCContext->HostControllerName);
        // The division counts the terminator, so 1 is taken off: 12 - 1 = 11 characters for this
        // name. The copy is capped at kHostNameChars, and the zeroed field supplies the end of the
        // string.
        const DWORD dwChars = sizeof kHostName / sizeof kHostName[0] - 1;
        memcpy(m_pHCContext->HostControllerName, kHostName,
               (dwChars < kHostNameChars ? dwChars : kHostNameChars) * sizeof(WCHAR));
        m_pHCContext->pInitHandler = SDHCInitialize;
        m_pHCContext->pDeinitHandler = SDHCDeinitialize;
        m_pHCContext->pBusRequestHandler = SDHCBusRequestHandler;
        m_pHCContext->pCancelIOHandler = SDHCCancelIoHandler;
        m_pHCContext->pSlotOptionHandler = SDHCSlotOptionHandler;
        // Registration is the last step because the bus driver may call the handlers from here on.
        // The slots, hardware and handler pointers must all be ready.
        status = SDHCDRegisterHostController(m_pHCContext);
        if (!SD_API_SUCCESS(status)) {
            DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC Failed to register host controller: %0x08X \n"), status));
            break;
        }
        // PreDeinit deregisters only when this is set, so an Init that failed earlier does not
        // deregister a host the bus driver has not accepted.
        m_fRegistered = TRUE;
        fResult = TRUE;
    } while (0);
    if (hDeviceKey != NULL) {
        RegCloseKey(hDeviceKey);
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCBase : <--Controller Init\n")));
    return fResult;
}

BOOL CSDHCBase::InitializeHardware() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->InitializeHardware\n\r")));
    BOOL fResult = FALSE;
    do {
        DEBUGCHK(m_hBusAccess != NULL);
        if (!SDHCBoardSpecificInitHard()) {
            break;
        }
        DWORD dwPid = GetControllerPID();
        if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwPid, sizeof dwPid, &m_dwSysIntr, sizeof m_dwSysIntr,
                             NULL)) {
            // Restores the marker after a failed request, so that DeinitializeHardware does not
            // disable or release an interrupt that was not granted.
            m_dwSysIntr = SDHC_NO_SYSINTR;
            SDHC_ERROR_PREFIX();
            RETAILMSG(1, (TEXT("Unable to get sysintr for SDIO controller interrupt\r\n")));
            break;
        }
        DWORD dwMci = 0;
        DWORD dwPmc = 0;
        GetRegistersBaseAdress(&dwMci, &dwPmc);
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = dwPmc;
        m_pPmcRegs = (PBYTE)MmMapIoSpace(pa, KV40_PMC_WINDOW_SIZE, FALSE);
        pa.QuadPart = dwMci;
        m_pMciRegs = (PBYTE)MmMapIoSpace(pa, MCI_WINDOW_SIZE, FALSE);
        // Both mappings are tried before either is checked. If one failed, the clean-up unmaps the
        // other, since it tests each pointer separately.
        if (m_pPmcRegs == NULL || m_pMciRegs == NULL) {
            SDHC_ERROR_PREFIX();
            RETAILMSG(1, (TEXT("SDHC ERROR mapping PMC and MCI registers \r\n")));
            break;
        }
        DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Hardware mapping OK \r\n")));
        // One physically contiguous, uncached block serves all buffers. Without the cache, the
        // processor and the DMA hardware see the same data with no flush or invalidate around a
        // transfer.
        m_pDmaVirtual = (PBYTE)AllocPhysMem(SDHC_DMA_AREA_SIZE, kDmaProtection, 0, 0, &m_dwDmaPhysical);
        if (m_pDmaVirtual == NULL) {
            SDHC_ERROR_PREFIX();
            RETAILMSG(1, (TEXT("Unable to map DMA buffer area\r\n")));
            break;
        }
        m_pFreeFifo = new (std::nothrow) CBufferFifo(SDHC_FIFO_CAPACITY);
        m_pReadyFifo = new (std::nothrow) CBufferFifo(SDHC_FIFO_CAPACITY);
        m_pPdcFifo = new (std::nothrow) CBufferFifo(SDHC_FIFO_CAPACITY);
        m_pDoneFifo = new (std::nothrow) CBufferFifo(SDHC_FIFO_CAPACITY);
        // A queue object can exist while its cell array failed to allocate, so both the pointers
        // and IsValid are tested before anything is put in.
        if (m_pFreeFifo == NULL || m_pReadyFifo == NULL || m_pPdcFifo == NULL || m_pDoneFifo == NULL ||
            !m_pFreeFifo->IsValid() || !m_pReadyFifo->IsValid() || !m_pPdcFifo->IsValid() ||
            !m_pDoneFifo->IsValid()) {
            SDHC_ERROR_PREFIX();
            RETAILMSG(1, (TEXT("Unable to create FIFOs\r\n")));
            break;
        }
        BOOL fBuffers = TRUE;
        for (DWORD i = 0; i < SDHC_BUFFER_COUNT && fBuffers; ++i) {
            PT_BUFFER pBuffer = new (std::nothrow) T_BUFFER;
            if (pBuffer == NULL) {
                SDHC_ERROR_PREFIX();
                RETAILMSG(1, (TEXT("Unable to allocate enough T_BUFFER\r\n")));
                fBuffers = FALSE;
                break;
            }
            // The buffers split the area evenly: buffer 0 starts at offset 0 and buffer 1 at
            // 65536, with the same offset applied to the physical address.
            pBuffer->pVirtual = m_pDmaVirtual + i * SDHC_BUFFER_SIZE;
            pBuffer->dwPhysical = m_dwDmaPhysical + i * SDHC_BUFFER_SIZE;
            pBuffer->dwSize = SDHC_BUFFER_SIZE;
            pBuffer->dwIndex = i;
            // The result needs no test: the queue is new and has one cell for each of the two
            // buffers. From here the queue holds the only pointer to the descriptor.
            m_pFreeFifo->Put(pBuffer);
        }
        if (!fBuffers) {
            break;
        }
        m_fHardwareInitialized = TRUE;
        fResult = TRUE;
    } while (0);
    if (!fResult) {
        // Undoes whatever part of the set-up was reached. Each release there depends on its own
        // pointer or marker, so a partial set-up is handled.
        DeinitializeHardware();
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--InitializeHardware\n\r")));
    return fResult;
}

BOOL CSDHCBase::DeinitializeHardware() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->DeinitializeHardware\n\r")));
    if (m_dwSysIntr != SDHC_NO_SYSINTR) {
        // The interrupt is disabled before its number is given back, because after the release the
        // kernel may assign that number to another driver.
        InterruptDisable(m_dwSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &m_dwSysIntr, sizeof m_dwSysIntr, NULL, 0, NULL);
        m_dwSysIntr = SDHC_NO_SYSINTR;
        m_fInterruptInitialized = FALSE;
    }
    SDHCBoardSpecificDeInitHard();
    if (m_pPmcRegs != NULL) {
        MmUnmapIoSpace(m_pPmcRegs, KV40_PMC_WINDOW_SIZE);
        m_pPmcRegs = NULL;
    }
    if (m_pMciRegs != NULL) {
        MmUnmapIoSpace(m_pMciRegs, MCI_WINDOW_SIZE);
        m_pMciRegs = NULL;
    }
    // The addresses of the members are listed, not their values, so the loop can set each member
    // to NULL after deleting its queue.
    CBufferFifo **queues[] = {&m_pFreeFifo, &m_pReadyFifo, &m_pPdcFifo, &m_pDoneFifo};
    for (CBufferFifo **ppQueue : queues) {
        if (*ppQueue != NULL) {
            PT_BUFFER pBuffer = NULL;
            // Descriptors may be spread over the queues, so each one is drained and its contents
            // deleted. The buffer memory itself is one block and is freed once, below.
            while ((*ppQueue)->IsValid() && (*ppQueue)->Get(&pBuffer)) {
                delete pBuffer;
            }
            delete *ppQueue;
            *ppQueue = NULL;
        }
    }
    if (m_pDmaVirtual != NULL) {
        FreePhysMem(m_pDmaVirtual);
        m_pDmaVirtual = NULL;
        m_dwDmaPhysical = 0;
    }
    m_fHardwareInitialized = FALSE;
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--DeinitializeHardware\n\r")));
    return TRUE;
}

// ---- Start and stop ----------------------------------------------------------------------------------------

SD_API_STATUS CSDHCBase::Start() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->Start\n\r")));
    SD_API_STATUS status = SD_API_STATUS_SUCCESS;
    m_fStop = FALSE;
    do {
        m_hInterruptEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (m_hInterruptEvent == NULL || !InterruptInitialize(m_dwSysIntr, m_hInterruptEvent, NULL, 0)) {
            status = SD_API_STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        m_fInterruptInitialized = TRUE;
        m_hRequestEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (m_hRequestEvent == NULL) {
            status = SD_API_STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        m_hIST = CreateThread(NULL, 0, ISTThread, this, 0, NULL);
        if (m_hIST == NULL) {
            status = SD_API_STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        for (DWORD i = 0; i < m_dwSlotCount && SD_API_SUCCESS(status); ++i) {
            status = SlotAt(i)->Start();
        }
        if (!SD_API_SUCCESS(status)) {
            break;
        }
        DWORD dwBit = 1u << GetControllerPID();
        OUTREG32(m_pPmcRegs + PMC_PCER, dwBit);
        if (INREG32(m_pPmcRegs + PMC_PCSR) & dwBit) {
            DEBUGMSG(SDHC_ZONE_INIT, (TEXT("PMC start correctly\r\n")));
        } else {
            DEBUGMSG(SDHC_ZONE_INIT, (TEXT("PMC does not start correctly \r\n")));
        }
        Write(MCI_CR, Read(MCI_CR) | MCI_CR_MCIEN);
        Write(MCI_DTOR, MCI_DTOR_DEFAULT);
        Write(MCI_IDR, MCI_IDR_ALL);
        EnableControllerInterrupt(TRUE);
    } while (0);
    if (!SD_API_SUCCESS(status)) {
        Stop();
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--Start\n\r")));
    return status;
}

SD_API_STATUS CSDHCBase::Stop() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->Stop\n\r")));
    // The slots first: their card-detect threads end before the controller's thread goes.
    if (m_pSlots != NULL) {
        for (DWORD i = 0; i < m_dwSlotCount; ++i) {
            SlotAt(i)->Stop();
        }
    }
    m_fStop = TRUE;
    if (m_fInterruptInitialized) {
        KernelIoControl(IOCTL_HAL_DISABLE_WAKE, &m_dwSysIntr, sizeof m_dwSysIntr, NULL, 0, NULL);
    }
    if (m_hIST != NULL) {
        SetEvent(m_hInterruptEvent);
        WaitForSingleObject(m_hIST, INFINITE);
        CloseHandle(m_hIST);
        m_hIST = NULL;
    }
    // The system interrupt lets go of the event before the event is closed.
    if (m_fInterruptInitialized) {
        InterruptDisable(m_dwSysIntr);
        m_fInterruptInitialized = FALSE;
    }
    if (m_hInterruptEvent != NULL) {
        CloseHandle(m_hInterruptEvent);
        m_hInterruptEvent = NULL;
    }
    if (m_hRequestEvent != NULL) {
        CloseHandle(m_hRequestEvent);
        m_hRequestEvent = NULL;
    }
    if (m_pPmcRegs != NULL) {
        OUTREG32(m_pPmcRegs + PMC_PCDR, 1u << GetControllerPID());
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--Stop\n\r")));
    return SD_API_STATUS_SUCCESS;
}

DWORD CSDHCBase::IST() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->IST\n\r")));
    const WCHAR *pName = TEXT("CSDHCBase::IST:");
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("%s Thread Starting\n"), pName));
    if (!CeSetThreadPriority(GetCurrentThread(), (int)m_dwISTPriority)) {
        DEBUGMSG(SDHC_ZONE_WARN, (TEXT("%s Failed to set CEThreadPriority\n"), pName));
    }
    for (;;) {
        DEBUGCHK(m_hInterruptEvent != NULL);
        // While an interrupt-path request is current the wait ends at its deadline; a request that starts
        // during the wait ends it too, so that its deadline is taken up even if no interrupt ever comes.
        DWORD dwTimeout = INFINITE;
        Lock();
        if (m_pCurrentRequest != NULL && !m_fFastPath) {
            DWORD dwElapsed = GetTickCount() - m_dwRequestStart;
            dwTimeout = dwElapsed >= SDHC_REQUEST_TIMEOUT_MS ? 0 : SDHC_REQUEST_TIMEOUT_MS - dwElapsed;
        }
        Unlock();
        const HANDLE ahEvents[] = {m_hInterruptEvent, m_hRequestEvent};
        DWORD dwWait = WaitForMultipleObjects(sizeof ahEvents / sizeof ahEvents[0], ahEvents, FALSE, dwTimeout);
        if (dwWait == WAIT_OBJECT_0 + 1) {
            continue;
        }
        if (dwWait == WAIT_TIMEOUT) {
            Lock();
            if (m_pCurrentRequest != NULL && !m_fFastPath && RequestExpired()) {
                ExpireRequest();
            }
            Unlock();
            continue;
        }
        if (dwWait != WAIT_OBJECT_0) {
            DEBUGMSG(SDHC_ZONE_WARN, (TEXT("%s Wait Failed! 0x%08X\n"), pName, dwWait));
            break;
        }
        if (m_fStop) {
            break;
        }
        HandleInterrupt();
        InterruptDone(m_dwSysIntr);
    }
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("%s Thread Exiting\n"), pName));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--IST\n\r")));
    return 0;
}

void CSDHCBase::EnableControllerInterrupt(BOOL fEnable) {
    m_fControllerInterruptEnabled = fEnable;
    // InterruptMask takes TRUE to block the interrupt, the opposite sense of fEnable, hence the
    // negation.
    InterruptMask(m_dwSysIntr, !fEnable);
}

// Deregisters at most once. m_fRegistered is cleared on the first call, so the further call from
// the destructor does nothing. If Stop has already set m_fStop, the flag is cleared without
// deregistering.
void CSDHCBase::PreDeinit() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->PreDeinit\n\r")));
    if (m_fRegistered) {
        if (!m_fStop) {
            SDHCDDeregisterHostController(m_pHCContext);
        }
        m_fRegistered = FALSE;
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--PreDeinit\n\r")));
}

BOOLEAN CSDHCBase::CancelIoHandler(DWORD, PSD_BUS_REQUEST) {
    KvDebugCheckFailed(TEXT("SDHC"), "SDHC", 115);
    return TRUE;
}

// The base class supports no control codes and rejects each call. A derived class that needs some
// overrides this.
DWORD CSDHCBase::IOControl(DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return ERROR_INVALID_PARAMETER; }

void CSDHCBase::PowerDown() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->PowerDown\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--PowerDown\n\r")));
}

void CSDHCBase::PowerUp() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->PowerUp\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--PowerUp\n\r")));
}

// Gives no slots, which makes Init fail. A board class has to override it to create an array of
// its own slot type.
CSDHCSlotBase *CSDHCBase::AllocateSlotObjects(DWORD) { return NULL; }

DWORD CSDHCBase::DetermineRequiredControllerPowerState() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->DetermineRequiredControllerPowerState\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--DetermineRequiredControllerPowerState\n\r")));
    return kPowerStateD4;
}

DWORD CSDHCBase::SetControllerPowerState(DWORD) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : -->SetControllerPowerState\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCBase : <--SetControllerPowerState\n\r")));
    return 0;
}

CSDHCSlotBase *CSDHCBase::GetSlot(DWORD dwIndex) {
    DEBUGCHK(m_pSlots != NULL);
    DEBUGCHK(dwIndex < m_dwSlotCount);
    // Repeats the two checks above for builds where DEBUGCHK is compiled out, so a bad index gives
    // NULL. Callers have to test for that.
    if (m_pSlots == NULL || dwIndex >= m_dwSlotCount) {
        return NULL;
    }
    return SlotAt(dwIndex);
}

// The lock belongs to the host context, so neither Lock nor Unlock may be used before Init has
// allocated that context or after the destructor has deleted it.
void CSDHCBase::Lock() { SDHCDAcquireHCLock(m_pHCContext); }

void CSDHCBase::Unlock() { SDHCDReleaseHCLock(m_pHCContext); }

// ---- Handlers for the SD bus driver -----------------------------------------------------------------------------

SD_API_STATUS SDHCInitialize(PSDCARD_HC_CONTEXT pHCContext) {
    CSDHCBase *p = ControllerOf(pHCContext);
    // The call is virtual, so a board class that overrides Start is reached from here without
    // registering a handler of its own.
    return p != NULL ? p->Start() : SD_API_STATUS_INVALID_PARAMETER;
}

SD_API_STATUS SDHCDeinitialize(PSDCARD_HC_CONTEXT pHCContext) {
    CSDHCBase *p = ControllerOf(pHCContext);
    return p != NULL ? p->Stop() : SD_API_STATUS_INVALID_PARAMETER;
}

SD_API_STATUS SDHCBusRequestHandler(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot, PSD_BUS_REQUEST pRequest) {
    CSDHCBase *p = ControllerOf(pHCContext);
    return p != NULL ? p->BusRequestHandler(dwSlot, pRequest) : SD_API_STATUS_INVALID_PARAMETER;
}

BOOLEAN SDHCCancelIoHandler(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot, PSD_BUS_REQUEST pRequest) {
    CSDHCBase *p = ControllerOf(pHCContext);
    // This handler returns a BOOLEAN, not a status, so a missing controller is reported as FALSE:
    // nothing was cancelled.
    return p != NULL ? p->CancelIoHandler(dwSlot, pRequest) : FALSE;
}

SD_API_STATUS SDHCSlotOptionHandler(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot, DWORD dwOption, PVOID pData,
                                    ULONG ulSize) {
    CSDHCBase *p = ControllerOf(pHCContext);
    return p != NULL ? p->SlotOptionHandler(dwSlot, dwOption, pData, ulSize) : SD_API_STATUS_INVALID_PARAMETER;
}
