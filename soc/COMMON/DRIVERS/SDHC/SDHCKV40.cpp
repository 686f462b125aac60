// Board layer and entry points of the SD host driver on the KV7140DK.
#include "SDHCKV40.h"

#include <string.h>

#include "pio_lib.h"

extern "C" {
// The position of a zone name is its bit in the mask. 0xE000 sets bits 13, 14 and 15, so Init,
// Warnings and Errors are on from the start and the other zones are off. Moving a name changes
// which bit it labels.
DBGPARAM dpCurSettings = {
    TEXT("SDHC"),
    {TEXT("Interrupts"), TEXT("Send Handler "), TEXT("Responses"), TEXT("Receive Data"), TEXT("Clock Control"),
     TEXT("Transmit Data"), TEXT("Function State Poll"), TEXT(""), TEXT(""), TEXT(""), TEXT(""), TEXT("Functions"),
     TEXT("Information"), TEXT("Init"), TEXT("Warnings"), TEXT("Errors")},
    0xE000};
}

namespace {

struct ControllerRow {
    DWORD dwMciBase;
    DWORD dwPid;
    DWORD dwSlots;
};
const ControllerRow kControllers[] = {
    {KV40_BASE_MCI0, KV40_ID_MCI0, 1},
    {KV40_BASE_MCI1, KV40_ID_MCI1, 1},
    {0, 0xFFFFFFFFu, 0},
};
const DWORD kControllerRows = sizeof kControllers / sizeof kControllers[0];

// Pins of controller 0, applied as one block by SetupMCIPins(). kMci0CheckPin must name a line in
// this table, here MCI0_CDA.
const T_PIN_DESCRIPTOR kMci0Pins[] = {
    {"MCI0_DA0", 0, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_CDA", 1, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_DA1", 3, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_DA2", 4, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_DA3", 5, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_CK", 12, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"CKSEL", 148, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
};
const T_PIN_DESCRIPTOR kMci1Pins[] = {
    {"MCI1_CK", 6, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1_CDA", 7, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1_DA0", 8, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1_DA1", 9, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1_DA2", 10, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1_DA3", 11, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};
// Card switch inputs. With the pull-ups an open line reads high, which the slot code takes as "no
// card" on DETECT and "protected" on WP.
const T_PIN_DESCRIPTOR kSlotPins[] = {
    {"DETECT", KV40_PIN_DETECT, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT},
    {"WP", KV40_PIN_WP, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT},
};
// The line whose set-up tells whether a table is already applied.
const DWORD kMci0CheckPin = 1;
// Pin 6 is MCI1_CK in kMci1Pins; if that table is renumbered, this must follow.
const DWORD kMci1CheckPin = 6;

// The semaphore is named, so every controller that creates it gets the same kernel object and they
// exclude one another on the bus.
const WCHAR kBusSemaphoreName[] = TEXT("SPIMCIBusSemaphore");
const LONG kBusSemaphoreCount = 1;
// Quiet time the detect line needs before its level is believed.
const DWORD kDebounceMs = 50;
// Extra wait after an insertion, before the controller is told of the card.
const DWORD kInsertionSettleMs = 500;
const DWORD kSlotASdioBit = MCI_SR_SDIOIRQA;
// Marks "no SYSINTR held" in a slot, and is also compared with the result of pio_get_logintr() to
// spot a pin without an interrupt.
const DWORD kNoInterrupt = 0xFFFFFFFFu;

// Clamps the index to the last row. With three rows, 0 and 1 select real controllers, while 2 or 5
// gives the row with base 0, PID 0xFFFFFFFF and no slots, so callers always get a valid reference.
const ControllerRow &Row(DWORD dwIndex) { return kControllers[dwIndex < kControllerRows - 1 ? dwIndex : kControllerRows - 1]; }

// CreateThread() needs a plain function, so the slot travels as the thread parameter. The slot
// must outlive the thread; Stop() waits for the thread to end.
DWORD WINAPI CardDetectThread(LPVOID pParam) { return static_cast<CSDHCSlotKV40 *>(pParam)->CardDetectIST(); }

}  // namespace

// ---- Controller ------------------------------------------------------------------------------------------

SDHCKV40::SDHCKV40() : m_hBusSemaphore(NULL) {}

SDHCKV40::~SDHCKV40() {
    // The base destructor's hardware teardown calls the board's virtual operations: run it here,
    // while this class is still whole.
    PreDeinit();
    // Teardown is needed only when the hardware was brought up; an object whose Init() failed
    // early may not have got that far.
    if (m_fHardwareInitialized) {
        DeinitializeHardware();
    }
    // The slots go last, after the hardware teardown. They are freed here through the derived
    // class, and the pointer is cleared so that no later code sees the freed array.
    if (m_pSlots != NULL) {
        DestroySlotObjects();
        m_pSlots = NULL;
    }
}

void DestroySDHCKV40Object(CSDHCBase *pObject) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : -->DestroySDHCKV40Object\n")));
    DEBUGCHK(pObject != NULL);
    delete pObject;
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : <--DestroySDHCKV40Object\n")));
}

// SHC_Deinit() fetches the destroy function from the object, so the delete stays beside the
// matching new in CreateSDHCObject().
void (*SDHCKV40::GetDestructionProc())(CSDHCBase *) { return DestroySDHCKV40Object; }

// The MCI base depends on the controller index and is 0 when that is out of range; the PMC base is
// the same for all controllers.
void SDHCKV40::GetRegistersBaseAdress(DWORD *pdwMci, DWORD *pdwPmc) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : -->GetRegistersBaseAdress\n")));
    *pdwMci = Row(m_dwControllerIndex).dwMciBase;
    *pdwPmc = KV40_BASE_PMC;
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : <--GetRegistersBaseAdress\n")));
}

DWORD SDHCKV40::GetControllerPID() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : -->GetControllerPID\n")));
    DWORD dwPid = Row(m_dwControllerIndex).dwPid;
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : <--GetControllerPID return %d\n"), dwPid));
    return dwPid;
}

DWORD SDHCKV40::GetSlotCount() { return Row(m_dwControllerIndex).dwSlots; }

void SDHCKV40::ValidateSlotCount() { DEBUGCHK(m_dwSlotCount == 1 || m_dwSlotCount == 2); }

// Returns NULL when memory runs out, as the allocation does not throw. The result is an array of
// the derived class seen through a base pointer, so it must be indexed by SlotAt() and freed by
// DestroySlotObjects().
CSDHCSlotBase *SDHCKV40::AllocateSlotObjects(DWORD dwCount) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : -->AllocateSlotObjects\n")));
    DEBUGCHK(dwCount == 1 || dwCount == 2);
    CSDHCSlotKV40 *pSlots = new (std::nothrow) CSDHCSlotKV40[dwCount];
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : <--AllocateSlotObjects\n")));
    return pSlots;
}

// The cast comes before the indexing: array elements are as large as CSDHCSlotKV40, and stepping a
// base pointer could land inside an element.
CSDHCSlotBase *SDHCKV40::SlotAt(DWORD dwIndex) { return &static_cast<CSDHCSlotKV40 *>(m_pSlots)[dwIndex]; }

// delete[] needs the type the array was created with, hence the cast back.
void SDHCKV40::DestroySlotObjects() { delete[] static_cast<CSDHCSlotKV40 *>(m_pSlots); }

BOOL SDHCKV40::SDHCBoardSpecificInitHard() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->SDHCBoardSpecificInitHard\n\r")));
    // An existing handle is kept, so a repeated call does not leak one. If the name already
    // exists, CreateSemaphoreW() opens that semaphore and ignores the counts given here.
    if (m_hBusSemaphore == NULL) {
        m_hBusSemaphore = CreateSemaphoreW(NULL, kBusSemaphoreCount, kBusSemaphoreCount, kBusSemaphoreName);
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--SDHCBoardSpecificInitHard\n\r")));
    return m_hBusSemaphore != NULL;
}

void SDHCKV40::SDHCBoardSpecificDeInitHard() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->SDHCBoardSpecificDeInitHard\n\r")));
    // The member is cleared before the handle is closed, so later bus requests fail their NULL
    // check instead of using a closed handle.
    HANDLE h = m_hBusSemaphore;
    m_hBusSemaphore = NULL;
    if (h != NULL) {
        CloseHandle(h);
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--SDHCBoardSpecificDeInitHard\n\r")));
}

// Blocks without a time limit until the bus is free. Each successful call must be paired with
// SDHCBoardSpecificReleaseBus(), or the next caller waits forever.
BOOL SDHCKV40::SDHCBoardSpecificGetBus() {
    if (m_hBusSemaphore == NULL) {
        RETAILMSG(1, (TEXT("SDHCBoardSpecificGetBus : Invalid Handle")));
        return FALSE;
    }
    WaitForSingleObject(m_hBusSemaphore, INFINITE);
    // The pins are checked only once the semaphore is held, so they are not switched while another
    // holder is using the bus.
    SetupMCIPins();
    return TRUE;
}

BOOL SDHCKV40::SDHCBoardSpecificReleaseBus() {
    if (m_hBusSemaphore == NULL) {
        RETAILMSG(1, (TEXT("SDHCBoardSpecificReleaseBus : Invalid Handle")));
        return FALSE;
    }
    // The count may not exceed 1, so a release without a matching get fails here and is logged.
    if (!ReleaseSemaphore(m_hBusSemaphore, 1, NULL)) {
        RETAILMSG(1, (TEXT("error %d\r\n"), GetLastError()));
    }
    return TRUE;
}

// Applies the pin table of this controller unless its check pin already reads as configured, which
// keeps repeated bus requests cheap. One pin stands for the whole table. An index other than 0 or
// 1 has no table and gives FALSE.
BOOL SDHCKV40::SetupMCIPins() {
    if (m_dwControllerIndex == 0) {
        if (pio_get_configuration(kMci0CheckPin) == 1) {
            return TRUE;
        }
        return pio_setup(kMci0Pins, sizeof kMci0Pins / sizeof kMci0Pins[0]) != 0;
    }
    if (m_dwControllerIndex == 1) {
        if (pio_get_configuration(kMci1CheckPin) == 1) {
            return TRUE;
        }
        return pio_setup(kMci1Pins, sizeof kMci1Pins / sizeof kMci1Pins[0]) != 0;
    }
    return FALSE;
}

// ---- Slot ---------------------------------------------------------------------------------------------------

CSDHCSlotKV40::CSDHCSlotKV40()
    : m_fDetectState(FALSE), m_hDetectEvent(NULL), m_dwDetectSysIntr(kNoInterrupt), m_dwDetectPin(KV40_NO_PIN),
      m_dwWpPin(KV40_NO_PIN), m_hDetectThread(NULL), m_fDetectStop(FALSE) {}

CSDHCSlotKV40::~CSDHCSlotKV40() {}

BOOL CSDHCSlotKV40::Init(DWORD dwSlot, DWORD dwControllerIndex, PSDCARD_HC_CONTEXT pHCContext, DWORD dwSysIntr,
                         HANDLE hBusAccess, DWORD dwUnused1, DWORD dwUnused2, HKEY hRegistry, PBYTE pMciRegs) {
    BOOL fResult = CSDHCSlotBase::Init(dwSlot, dwControllerIndex, pHCContext, dwSysIntr, hBusAccess, dwUnused1,
                                       dwUnused2, hRegistry, pMciRegs);
    if (fResult) {
        // Only slot 0 of controllers 0 and 1 has detect and write-protect lines. The pins are set
        // up here, before Start() asks for the detect pin's interrupt.
        if (dwSlot == 0 && dwControllerIndex < 2) {
            pio_setup(kSlotPins, sizeof kSlotPins / sizeof kSlotPins[0]);
            m_dwDetectPin = KV40_PIN_DETECT;
            m_dwWpPin = KV40_PIN_WP;
            m_dwSdioBit = kSlotASdioBit;
        } else {
            m_dwDetectPin = KV40_NO_PIN;
            m_dwWpPin = KV40_NO_PIN;
            DEBUGCHK(FALSE);
        }
    }
    return fResult;
}

// Acquires the event, the SYSINTR, the interrupt binding and the thread in that order, since each
// step needs the ones before it. Any failure leaves the block with the error status still set, and
// Stop() then releases what was obtained.
SD_API_STATUS CSDHCSlotKV40::Start() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->Start\n\r")));
    SD_API_STATUS status = SD_API_STATUS_INSUFFICIENT_RESOURCES;
    m_fDetectState = FALSE;
    m_fDetectStop = FALSE;
    do {
        // Auto-reset and initially clear: each successful wait consumes the signal, which the
        // debounce loop relies on to notice a further change.
        m_hDetectEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        if (m_hDetectEvent == NULL) {
            break;
        }
        // A SYSINTR is requested only when none is held. Stop() resets the member, so a restart
        // requests a new one.
        if (m_dwDetectSysIntr == kNoInterrupt) {
            DWORD dwIrq = pio_get_logintr(m_dwDetectPin);
            if (dwIrq == kNoInterrupt) {
                break;
            }
            DWORD dwSysIntr = kNoInterrupt;
            if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwIrq, sizeof dwIrq, &dwSysIntr, sizeof dwSysIntr,
                                 NULL)) {
                break;
            }
            m_dwDetectSysIntr = dwSysIntr;
        }
        if (!InterruptInitialize(m_dwDetectSysIntr, m_hDetectEvent, NULL, 0)) {
            break;
        }
        // The thread comes last because it uses the event and the SYSINTR at once.
        m_hDetectThread = CreateThread(NULL, 0, CardDetectThread, this, 0, NULL);
        if (m_hDetectThread == NULL) {
            break;
        }
        status = SD_API_STATUS_SUCCESS;
    } while (0);
    if (!SD_API_SUCCESS(status)) {
        Stop();
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--Start\n\r")));
    return status;
}

// Also cleans up after a Start() that failed halfway: each resource is tested before it is
// released and its member is reset, so a second call finds nothing to do.
SD_API_STATUS CSDHCSlotKV40::Stop() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->Stop\n\r")));
    // The card-detect thread ends first, so nothing signals the controller any more.
    if (m_hDetectThread != NULL) {
        // The flag must be set before the event, because the thread looks at it right after
        // waking. The wait can last about kInsertionSettleMs if the thread is in its settling
        // sleep.
        m_fDetectStop = TRUE;
        SetEvent(m_hDetectEvent);
        WaitForSingleObject(m_hDetectThread, INFINITE);
    }
    if (m_fCardPresent) {
        HandleRemoval();
    }
    if (m_dwDetectSysIntr != kNoInterrupt) {
        // The number is copied because the member is cleared first, while both calls below still
        // need it. The interrupt is disabled before its SYSINTR is released and before the event
        // it signals is closed.
        DWORD dwSysIntr = m_dwDetectSysIntr;
        m_dwDetectSysIntr = kNoInterrupt;
        InterruptDisable(dwSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &dwSysIntr, sizeof dwSysIntr, NULL, 0, NULL);
    }
    if (m_hDetectThread != NULL) {
        CloseHandle(m_hDetectThread);
        m_hDetectThread = NULL;
    }
    if (m_hDetectEvent != NULL) {
        CloseHandle(m_hDetectEvent);
        m_hDetectEvent = NULL;
    }
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--Stop\n\r")));
    return SD_API_STATUS_SUCCESS;
}

// Returns the debounced state kept by CardDetectIST(), not the live pin. It is FALSE until the
// first pass has ended, and turns TRUE before the settling time is over.
BOOL CSDHCSlotKV40::IsPresent() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->IsPresent\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--IsPresent\n\r")));
    return m_fDetectState;
}

// Reads the pin at the moment of the call, without debouncing; a high level means protected.
BOOL CSDHCSlotKV40::IsWriteProtected() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->IsWriteProtected\n\r")));
    BOOL fProtected = pio_get_value(m_dwWpPin) != 0;
    DEBUGMSG(SDHC_ZONE_INFO,
             (TEXT("CSDHCSlotKV40 : <--IsWriteProtected return %s\n\r"), fProtected ? TEXT("TRUE") : TEXT("FALSE")));
    return fProtected;
}

DWORD CSDHCSlotKV40::DetermineVddWindows() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->DetermineVddWindows\n\r")));
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--DetermineVddWindows\n\r")));
    return KV40_VDD_WINDOWS;
}

void CSDHCSlotKV40::SetVoltage(DWORD dwVoltageMask) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->SetVoltage\n\r")));
    CSDHCSlotBase::SetVoltage(dwVoltageMask);
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : <--SetVoltage\n\r")));
}

// Reports a card change by setting the controller's interrupt event. Nothing is signalled while
// there is no controller or it has no event.
void CSDHCSlotKV40::SignalController() {
    CSDHCBase *pController = Controller();
    if (pController != NULL && pController->InterruptEvent() != NULL) {
        SetEvent(pController->InterruptEvent());
    }
}

DWORD CSDHCSlotKV40::CardDetectIST() {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40 : -->CardDetectSimulationIST\n\r")));
    m_fDetectState = FALSE;
    // Signals itself so that the first pass runs without an interrupt. A card inserted before the
    // start is then found, as the state goes from FALSE to TRUE.
    SetEvent(m_hDetectEvent);
    for (;;) {
        BOOL fPrevious = m_fDetectState;
        InterruptDone(m_dwDetectSysIntr);
        if (WaitForSingleObject(m_hDetectEvent, INFINITE) != WAIT_OBJECT_0) {
            RETAILMSG(1, (TEXT("CSDHCSlotKV40::CardDetectIST Wait Failed!!\n\r")));
            return 0;
        }
        if (m_fDetectStop) {
            return 0;
        }
        // The line must stay quiet for the debounce time; every further change restarts it (the
        // interrupt is re-armed first, or no further change would be heard).
        InterruptDone(m_dwDetectSysIntr);
        // Ends only after 50 ms without a signal. With changes at 0, 20 and 45 ms, the pin is read
        // at about 95 ms.
        while (WaitForSingleObject(m_hDetectEvent, kDebounceMs) == WAIT_OBJECT_0) {
            if (m_fDetectStop) {
                return 0;
            }
            InterruptDone(m_dwDetectSysIntr);
        }
        // A low level means a card is in. Only a difference from the state before the wait is
        // reported, so a bounce that settles back to the old level signals nothing.
        m_fDetectState = pio_get_value(m_dwDetectPin) == 0;
        if (m_fDetectState != fPrevious) {
            DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotKV40::CardDetectIST Card %s\n\r"),
                                      m_fDetectState ? TEXT("inserted") : TEXT("removed")));
            if (m_fDetectState) {
                Sleep(kInsertionSettleMs);
                // Stop() may have been called during the sleep; the thread then leaves without
                // signalling the controller.
                if (m_fDetectStop) {
                    return 0;
                }
            }
            SignalController();
        }
    }
}

// ---- Entry points ---------------------------------------------------------------------------------------------

extern "C" {

KV_EXPORT BOOL SHC_DllMain(HANDLE hModule, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        RegisterDbgZones((HMODULE)hModule, &dpCurSettings);
        // Thread attach and detach calls are not needed, as only the two process reasons are
        // handled below.
        DisableThreadLibraryCalls((HMODULE)hModule);
        // The card library comes up before the host controller library and is taken down again if
        // the second fails. Returning FALSE on attach makes the load of the DLL fail. Detach
        // undoes the two in reverse order.
        if (!SDInitializeCardLib()) {
            return FALSE;
        }
        if (!SD_API_SUCCESS(SDHCDInitializeHCLib())) {
            SDDeinitializeCardLib();
            return FALSE;
        }
    } else if (dwReason == DLL_PROCESS_DETACH) {
        SDHCDDeinitializeHCLib();
        SDDeinitializeCardLib();
    }
    return TRUE;
}

// Factory for this board's controller; returns NULL when memory runs out. The object must be freed
// through its GetDestructionProc().
KV_EXPORT CSDHCBase *CreateSDHCObject(void) {
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : -->CreateSDHCObject\n")));
    CSDHCBase *pObject = new (std::nothrow) SDHCKV40;
    DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCKV40 : <--CreateSDHCObject\n")));
    return pObject;
}

KV_EXPORT BOOL SHC_Deinit(DWORD hDeviceContext);

// The returned context is the address of the controller object, which the other entry points cast
// back; 0 reports failure.
KV_EXPORT DWORD SHC_Init(LPCWSTR pszActiveKey, LPCVOID) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_Init\n")));
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Active RegPath: %s \n"), pszActiveKey));
    CSDHCBase *pObject = CSDHCBase::CreateSDHCControllerObject(pszActiveKey);
    if (pObject == NULL) {
        DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC Failed to create controller object\n")));
        DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_Init\n")));
        return 0;
    }
    if (!pObject->Init(pszActiveKey)) {
        // An object that failed to initialise goes through the normal teardown, so the destructor
        // releases whatever part was set up.
        SHC_Deinit((DWORD)(uintptr_t)pObject);
        DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_Init\n")));
        return 0;
    }
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_Init\n")));
    return (DWORD)(uintptr_t)pObject;
}

// A zero context is accepted and does nothing.
KV_EXPORT BOOL SHC_Deinit(DWORD hDeviceContext) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_Deinit\n")));
    CSDHCBase *pObject = (CSDHCBase *)(uintptr_t)hDeviceContext;
    if (pObject != NULL) {
        void (*pfnDestroy)(CSDHCBase *) = pObject->GetDestructionProc();
        if (pfnDestroy != NULL) {
            pfnDestroy(pObject);
        }
    }
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_Deinit\n")));
    return TRUE;
}

// The destructor calls PreDeinit() as well, so on an unload that passes through here it runs twice
// and must tolerate that.
KV_EXPORT BOOL SHC_PreDeinit(DWORD hDeviceContext) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_PreDeinit\n")));
    CSDHCBase *pObject = (CSDHCBase *)(uintptr_t)hDeviceContext;
    if (pObject != NULL) {
        pObject->PreDeinit();
    }
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_PreDeinit\n")));
    return TRUE;
}

// The device context doubles as the open context, so SHC_IOControl() receives the controller
// object directly. No state is kept per open, which is why SHC_Close() has nothing to release.
KV_EXPORT DWORD SHC_Open(DWORD hDeviceContext, DWORD, DWORD) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_Open\n")));
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_Open\n")));
    return hDeviceContext;
}

KV_EXPORT BOOL SHC_Close(DWORD) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_Close\n")));
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_Close\n")));
    return TRUE;
}

KV_EXPORT void SHC_PowerDown(DWORD) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_PowerDown\n")));
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_PowerDown\n")));
}

KV_EXPORT void SHC_PowerUp(DWORD) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_PowerUp\n")));
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_PowerUp\n")));
}

KV_EXPORT BOOL SHC_IOControl(DWORD hDeviceContext, DWORD dwCode, PBYTE pIn, DWORD dwIn, PBYTE pOut, DWORD dwOut,
                             PDWORD pdwReturned) {
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : -->SHC_IOControl\n")));
    CSDHCBase *pObject = (CSDHCBase *)(uintptr_t)hDeviceContext;
    // IOControl() returns an error code with 0 for success. It is turned into the BOOL and
    // last-error form that callers of a stream driver expect; a zero context gives
    // ERROR_INVALID_PARAMETER.
    DWORD dwError = pObject != NULL ? pObject->IOControl(dwCode, pIn, dwIn, pOut, dwOut, pdwReturned)
                                    : (DWORD)ERROR_INVALID_PARAMETER;
    if (dwError != 0) {
        SetLastError(dwError);
    }
    DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SDHC Main : <--SHC_IOControl\n")));
    return dwError == 0;
}

}  // extern "C"
