// USB host port glue: sets up the port's resources and creates the host library's objects; the library
// calls these functions by their fixed names.
#include "ohci_glue.h"

#include "kv_pins.h"
#include "pio_lib.h"

namespace {

const T_PIN_DESCRIPTOR s_OhciPins[] = {
    {"ENA", OHCI_PIN_ENA, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"ENB", OHCI_PIN_ENB, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"FGLA", OHCI_PIN_FGLA, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_INPUT},
    {"FGLB", OHCI_PIN_FGLB, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_INPUT},
};

// The library's DMA pool and its high-priority part, kept for the driver's life.
DWORD s_dwTotalPhysMem = OHCI_DEFAULT_TOTAL_MEM;
// Shared by the whole module, not kept per port: each OhcdPdd_Init sets both again through
// ReadPoolSizes before InitializeOHCI hands them to the library.
DWORD s_dwHighPrioPhysMem = OHCI_DEFAULT_HIGH_PRIO_MEM;

const WCHAR s_szTotalMem[] = TEXT("TotalAvailablePhysMem");
const WCHAR s_szHighPrioMem[] = TEXT("HighPrioPhysMem");

// The unsigned address is widened without sign extension, so a base such as 0xFFFA0000 stays below
// 4 GiB. FALSE asks for an uncached mapping, so that register accesses reach the device. The
// result is NULL on failure, and the caller unmaps with the same size.
PBYTE MapWindow(DWORD dwPhys, DWORD dwSize) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = dwPhys;
    return (PBYTE)MmMapIoSpace(pa, dwSize, FALSE);
}

// The power management controller is mapped for each call; FALSE when it cannot be, so the clocks
// did not change.
BOOL WriteClocks(DWORD dwSystemOffset, DWORD dwPeripheralOffset) {
    PBYTE pPmc = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    if (pPmc == NULL) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("USB: cannot map the power management controller\r\n")));
        return FALSE;
    }
    // The offsets decide the direction: the enable pair switches these clocks on, the disable pair
    // switches them off, with the same masks. These registers act only on bits written as one, so
    // other peripherals' clocks keep running and no read is needed first.
    OUTREG32(pPmc + dwSystemOffset, KV40_OHCI_SYSTEM_CLOCK);
    OUTREG32(pPmc + dwPeripheralOffset, KV40_OHCI_PERIPH_CLOCK);
    MmUnmapIoSpace(pPmc, KV40_PMC_WINDOW_SIZE);
    return TRUE;
}

// The controller's registers do not answer without its clocks: a start that fails stops here.
BOOL StartClocks() { return WriteClocks(PMC_SCER, PMC_PCER); }

// Reads into a local and stores it only when the value exists, is a REG_DWORD and is four bytes
// long. On FALSE the caller's variable is untouched.
BOOL ReadSize(HKEY hKey, LPCWSTR pszName, DWORD *pdwValue) {
    DWORD dwValue = 0, dwType = 0, dwSize = sizeof(dwValue);
    if (RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)&dwValue, &dwSize) != ERROR_SUCCESS ||
        dwType != REG_DWORD || dwSize != sizeof(dwValue)) {
        return FALSE;
    }
    *pdwValue = dwValue;
    return TRUE;
}

void ReadPoolSizes(LPCWSTR szDriverKey) {
    // The statics outlive a port, so they are reset first; otherwise the early return below would
    // leave the sizes of a previous start in force.
    s_dwTotalPhysMem = OHCI_DEFAULT_TOTAL_MEM;
    s_dwHighPrioPhysMem = OHCI_DEFAULT_HIGH_PRIO_MEM;
    HKEY hKey = NULL;
    if (szDriverKey == NULL || RegOpenKeyExW(HKEY_LOCAL_MACHINE, szDriverKey, 0, 0, &hKey) != ERROR_SUCCESS) {
        DEBUGMSG(OHCD_ZONE_WARNING, (TEXT("Failed to open device key, Using default buffer sizes\r\n")));
        return;
    }
    // Each size falls back on its own: a missing total does not discard a valid high-priority
    // size, nor the reverse.
    if (!ReadSize(hKey, s_szTotalMem, &s_dwTotalPhysMem)) {
        DEBUGMSG(OHCD_ZONE_WARNING,
                 (TEXT("Failed to get %s value, Using default 'Total Available Physical Memory' size\r\n"),
                  s_szTotalMem));
        s_dwTotalPhysMem = OHCI_DEFAULT_TOTAL_MEM;
    }
    if (!ReadSize(hKey, s_szHighPrioMem, &s_dwHighPrioPhysMem)) {
        DEBUGMSG(OHCD_ZONE_WARNING,
                 (TEXT("Failed to get %s value, Using default 'High Priority Physical Memory' size\r\n"),
                  s_szHighPrioMem));
        s_dwHighPrioPhysMem = OHCI_DEFAULT_HIGH_PRIO_MEM;
    }
    RegCloseKey(hKey);
}

// Asks the kernel for the system interrupt number that stands for a hardware interrupt line.
// SYSINTR_UNDEFINED means failure, and a number obtained here must go back through ReleaseSysIntr.
DWORD RequestSysIntr(DWORD dwIrq) {
    DWORD dwSysIntr = SYSINTR_UNDEFINED, dwReturned = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwIrq, sizeof(dwIrq), &dwSysIntr, sizeof(dwSysIntr),
                         &dwReturned)) {
        return SYSINTR_UNDEFINED;
    }
    return dwSysIntr;
}

void ReleaseSysIntr(DWORD dwSysIntr) {
    // Lets the cleanup paths call this without knowing whether a number was ever obtained.
    if (dwSysIntr != SYSINTR_UNDEFINED) {
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &dwSysIntr, sizeof(dwSysIntr), NULL, 0, NULL);
    }
}

}  // namespace

extern "C" {

DWORD OhcdPdd_GetRegisterBase(void) { return KV40_BASE_OHCI; }

DWORD OhcdPdd_GetIrq(void) { return KV40_ID_OHCI; }

// Drops the result of StartClocks; InitializeOHCI and OhcdPdd_PowerUp call StartClocks directly
// because they must stop when it fails.
void OhcdPdd_EnableClocks(void) { StartClocks(); }

void OhcdPdd_DisableClocks(void) { WriteClocks(PMC_SCDR, PMC_PCDR); }

BOOL OhcdPdd_SetupPins(void) { return pio_setup(s_OhciPins, dim(s_OhciPins)) != 0; }

// On a failure everything created so far is undone, the clocks included; the pins stay as set up.
BOOL InitializeOHCI(PT_OHCI_GLUE pGlue, LPCWSTR szDriverKey) {
    DEBUGMSG(OHCD_ZONE_INIT, (TEXT("++InitializeOHCI\r\n")));
    // Records for the cleanup whether the clocks were started. It is declared ahead of the first
    // goto because C++ does not allow a jump past an initialised variable in the same scope.
    BOOL bClocks = FALSE;
    // Must precede the first exit: the record arrives zeroed, and 0 is not SYSINTR_UNDEFINED, so
    // the cleanup would release a number that was never requested.
    pGlue->dwSysIntr = SYSINTR_UNDEFINED;
    pGlue->pRegs = MapWindow(OhcdPdd_GetRegisterBase(), KV40_OHCI_WINDOW_SIZE);
    if (pGlue->pRegs == NULL) {
        goto Failed;
    }
    if (!StartClocks()) {
        goto Failed;
    }
    // Set only after success, so a failed start does not lead to a second attempt to reach the
    // clock registers.
    bClocks = TRUE;
    OhcdPdd_SetupPins();
    pGlue->dwSysIntr = RequestSysIntr(OhcdPdd_GetIrq());
    if (pGlue->dwSysIntr == SYSINTR_UNDEFINED) {
        DEBUGMSG(OHCD_ZONE_ERROR,
                 (TEXT("ERROR: Failed to request the serial sysintr for USB Device (logintr :%d).\r\n"),
                  OhcdPdd_GetIrq()));
    }
    // Comes before the controller, which is given this object along with the mapped registers and
    // the interrupt number.
    pGlue->pMemory = OhciLib_CreateMemoryObject(s_dwTotalPhysMem, s_dwHighPrioPhysMem);
    if (pGlue->pMemory == NULL) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: Memory Object FAILED\r\n")));
        goto Failed;
    }
    pGlue->pController =
        OhciLib_CreateController(pGlue, pGlue->pMemory, szDriverKey, pGlue->pRegs, pGlue->dwSysIntr);
    if (pGlue->pController == NULL) {
        goto Failed;
    }
    DEBUGMSG(OHCD_ZONE_INIT, (TEXT("--InitializeOHCI\r\n")));
    return TRUE;

// Undoes the steps with the controller first, because it was built on the memory object and the
// register window. The clocks go last, and each field is reset so that the record names nothing
// already released.
Failed:
    OhciLib_DeleteController(pGlue->pController);
    pGlue->pController = NULL;
    OhciLib_DeleteMemoryObject(pGlue->pMemory);
    pGlue->pMemory = NULL;
    if (pGlue->pRegs) {
        MmUnmapIoSpace(pGlue->pRegs, KV40_OHCI_WINDOW_SIZE);
        pGlue->pRegs = NULL;
    }
    ReleaseSysIntr(pGlue->dwSysIntr);
    pGlue->dwSysIntr = SYSINTR_UNDEFINED;
    if (bClocks) {
        OhcdPdd_DisableClocks();
    }
    DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("--InitializeOHCI FAILED!!!\r\n")));
    return FALSE;
}

BOOL OhcdPdd_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) { return TRUE; }

// The returned record is the context that OhcdPdd_Deinit, OhcdPdd_PowerUp and OhcdPdd_PowerDown
// expect back, and OhcdPdd_Deinit frees it. After a failure the record is already freed and the
// result is NULL.
LPVOID OhcdPdd_Init(LPCWSTR szDriverKey) {
    // LPTR zeroes the record, so pointers not yet filled in read as NULL in the cleanup.
    PT_OHCI_GLUE pGlue = (PT_OHCI_GLUE)LocalAlloc(LPTR, sizeof(T_OHCI_GLUE));
    if (pGlue == NULL) {
        return NULL;
    }
    DEBUGMSG(OHCD_ZONE_INIT, (TEXT("USB:OhcdPdd_Init\r\n")));
    ReadPoolSizes(szDriverKey);
    if (!InitializeOHCI(pGlue, szDriverKey)) {
        LocalFree(pGlue);
        return NULL;
    }
    return pGlue;
}

BOOL OhcdPdd_Deinit(LPVOID pvContext) {
    PT_OHCI_GLUE pGlue = (PT_OHCI_GLUE)pvContext;
    if (pGlue == NULL) {
        return TRUE;
    }
    if (pGlue->pController) {
        // The controller goes before the memory object it was given, and while its clocks still
        // run and its registers are mapped.
        OhciLib_DeleteController(pGlue->pController);
    }
    if (pGlue->pMemory) {
        OhciLib_DeleteMemoryObject(pGlue->pMemory);
    }
    ReleaseSysIntr(pGlue->dwSysIntr);
    OhcdPdd_DisableClocks();
    if (pGlue->pRegs) {
        MmUnmapIoSpace(pGlue->pRegs, KV40_OHCI_WINDOW_SIZE);
    }
    LocalFree(pGlue);
    return TRUE;
}

// Needs the context of a successful OhcdPdd_Init, because pController is used unchecked. The
// clocks come first; if they cannot be started, the library is not called.
void OhcdPdd_PowerUp(LPVOID pvContext) {
    PT_OHCI_GLUE pGlue = (PT_OHCI_GLUE)pvContext;
    if (StartClocks()) {
        OhciLib_PowerUp(pGlue->pController);
    }
}

void OhcdPdd_PowerDown(LPVOID pvContext) {
    PT_OHCI_GLUE pGlue = (PT_OHCI_GLUE)pvContext;
    // The reverse of power-up: the library finishes with the controller while its registers still
    // answer, then the clocks stop.
    OhciLib_PowerDown(pGlue->pController);
    OhcdPdd_DisableClocks();
}

BOOL OhcdPdd_CheckPowerBudget(DWORD dwPort, DWORD dwConfigPower, DWORD dwTotalPower) {
    // Added in 64 bits: 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and pass. A sum equal to the
    // budget is accepted, and the port number plays no part.
    return (ULONGLONG)dwConfigPower + dwTotalPower <= OHCI_POWER_BUDGET_MA;
}

void OhcdPdd_ResumeHook(LPVOID pvContext) {}

// The stream entries keep no state: each open gets the same non-zero handle, which OhcdPdd_Close
// accepts without looking at it.
DWORD OhcdPdd_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) { return 1; }

BOOL OhcdPdd_Close(DWORD hOpenContext) { return 1; }

// All ones is the failure value of a stream read, write or seek; 0 would mean that no bytes were
// transferred.
DWORD OhcdPdd_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) { return (DWORD)-1; }

DWORD OhcdPdd_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes) { return (DWORD)-1; }

DWORD OhcdPdd_Seek(DWORD hOpenContext, LONG Amount, DWORD Type) { return (DWORD)-1; }

BOOL OhcdPdd_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                       DWORD dwLenOut, PDWORD pdwActualOut) {
    return FALSE;
}

}  // extern "C"
