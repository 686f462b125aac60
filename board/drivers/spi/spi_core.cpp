// SPI bus driver core: stream entry points, registry, controller set-up and teardown, request
// dispatch and power requests. One instance per chip select; the instances of a controller share its
// controller record.
#include <string.h>

#include "spi_driver.h"
#include "kv_count.h"

namespace {

// Fixed hardware facts of one controller: the physical base of its register window and the
// peripheral number, which serves both the interrupt request and the clock bit.
struct ControllerHardware {
    DWORD dwBase;
    DWORD dwPeripheralId;
};
// Indexed by the registry's "SPIController" value, like g_Controllers, so the order of the rows is
// part of the registry contract. SPI_LoadRegistry refuses an index past the end before either
// array is used.
const ControllerHardware kControllers[SPI_CONTROLLER_COUNT] = {
    {KV40_BASE_SPI0, KV40_ID_SPI0},
    {KV40_BASE_SPI1, KV40_ID_SPI1},
};

// Zero at load: a controller record with no instance is not set up.
T_SPICONTROLLER_STRUCTURE g_Controllers[SPI_CONTROLLER_COUNT];

// The spelling is that of the registry key, so it has to change together with the registry. The
// controller index is appended: index 1 opens "Drivers\SPIControler1".
const WCHAR kControllerKeyBase[] = TEXT("Drivers\\SPIControler");
const DWORD kControllerKeyChars = 64;

// "UsePIOCS" is read into 8 bytes (a port letter and up to two digits); one more character holds the
// terminator that a stored value may lack.
const DWORD kPioCsBytes = 8;
// With two-byte characters this is 4: "B15" and its terminator fill the 8 bytes exactly.
const DWORD kPioCsChars = kPioCsBytes / sizeof(WCHAR);
const int kLinesPerPort = 32;
// Ports A to E, which with 32 lines each gives pin numbers 0 to 159.
const int kPorts = 5;

const DWORD kMaxDword = 0xFFFFFFFFu;
const DWORD kDecodeDivisor = 3;  // decoded chip select = "SPICS" / 3

// The DMA adapter record of the common buffers.
const USHORT kAdapterObjectSize = sizeof(DMA_ADAPTER_OBJECT);
const INTERFACE_TYPE kAdapterInterface = PCIBus;

const DWORD kPowerStateCount = PwrDeviceMaximum;
// One bit per state, D0 in bit 0 up to D4 in bit 4, so the mask is 0x1F.
const UCHAR kSupportedPowerStates = DX_MASK(D0) | DX_MASK(D1) | DX_MASK(D2) | DX_MASK(D3) | DX_MASK(D4);

// The size passed in limits the read to four bytes: a longer value comes back as ERROR_MORE_DATA,
// which callers treat like a missing one.
LONG ReadDword(HKEY hKey, LPCWSTR pName, DWORD *pValue) {
    DWORD size = sizeof(DWORD);
    return RegQueryValueExW(hKey, pName, NULL, NULL, (LPBYTE)pValue, &size);
}

// Allocation and release both build their adapter record here, so HalFreeCommonBuffer sees the
// same description that HalAllocateCommonBuffer was given.
void InitAdapter(DMA_ADAPTER_OBJECT *pAdapter) {
    memset(pAdapter, 0, sizeof(*pAdapter));
    pAdapter->ObjectSize = kAdapterObjectSize;
    pAdapter->InterfaceType = kAdapterInterface;
    pAdapter->BusNumber = 0;
}

// Two half-buffers of dwHalfSize bytes in one uncached common buffer.
BOOL AllocateHalves(DWORD dwHalfSize, PBYTE pVirt[SPI_HALVES], DWORD dwPhys[SPI_HALVES]) {
    // Keeps the doubled size within 32 bits. A half of 0x80000000 bytes would otherwise wrap to a
    // request for 0 bytes, while the second half's address would still be computed 2 GB further
    // on.
    if (dwHalfSize > kMaxDword / SPI_HALVES) {
        return FALSE;
    }
    DMA_ADAPTER_OBJECT adapter;
    InitAdapter(&adapter);
    PHYSICAL_ADDRESS phys = {};
    PBYTE pBuffer = (PBYTE)HalAllocateCommonBuffer(&adapter, SPI_HALVES * dwHalfSize, &phys, FALSE);
    if (pBuffer == NULL) {
        return FALSE;
    }
    // Both halves lie in one allocation, so the second is the first plus dwHalfSize in the virtual
    // and in the physical address alike. Half 0 therefore also stands for the whole block when it
    // is freed.
    pVirt[0] = pBuffer;
    pVirt[1] = pBuffer + dwHalfSize;
    dwPhys[0] = phys.LowPart;
    dwPhys[1] = phys.LowPart + dwHalfSize;
    return TRUE;
}

// dwHalfSize must still be the value used for the allocation, because the length to free is
// computed from it again. A null first half means nothing was allocated, and clearing the entries
// makes a second call do nothing.
void FreeHalves(DWORD dwHalfSize, PBYTE pVirt[SPI_HALVES], DWORD dwPhys[SPI_HALVES]) {
    if (pVirt[0] == NULL) {
        return;
    }
    DMA_ADAPTER_OBJECT adapter;
    InitAdapter(&adapter);
    PHYSICAL_ADDRESS phys = {};
    phys.LowPart = dwPhys[0];
    HalFreeCommonBuffer(&adapter, SPI_HALVES * dwHalfSize, phys, pVirt[0], FALSE);
    for (int i = 0; i < SPI_HALVES; ++i) {
        pVirt[i] = NULL;
        dwPhys[i] = 0;
    }
}

// Turns a port letter and a line number into a pin number, 32 lines to a port: "B15" or "b15"
// gives 1 * 32 + 15 = 47. Text that does not parse succeeds and leaves *pPin as the caller set it,
// whereas a parsed port or line out of range, such as "F1" or "A32", fails and makes
// SPI_LoadRegistry fail with it.
BOOL ParsePioChipSelect(const WCHAR *pText, DWORD *pPin) {
    WCHAR port = 0;
    int line = 0;
    if (swscanf(pText, TEXT("%c%d"), &port, &line) != 2) {
        return TRUE;  // no usable value: no PIO chip select
    }
    int portIndex;
    if (port >= TEXT('a') && port < TEXT('a') + kPorts) {
        portIndex = port - TEXT('a');
    } else if (port >= TEXT('A') && port < TEXT('A') + kPorts) {
        portIndex = port - TEXT('A');
    } else {
        return FALSE;
    }
    if (line < 0 || line >= kLinesPerPort) {
        return FALSE;
    }
    *pPin = (DWORD)(portIndex * kLinesPerPort + line);
    return TRUE;
}

// The pin starts as SPI_NO_PIO_CS, so a missing or unparsable value leaves the instance on the
// controller's own chip select and still counts as success.
BOOL LoadPioChipSelect(PT_SPIDEVICE_STRUCTURE pDevice, HKEY hKey) {
    pDevice->dwPioChipSelectPin = SPI_NO_PIO_CS;
    WCHAR text[kPioCsChars + 1] = {};
    DWORD size = kPioCsBytes;
    if (RegQueryValueExW(hKey, TEXT("UsePIOCS"), NULL, NULL, (LPBYTE)text, &size) != ERROR_SUCCESS) {
        NKDbgPrintfW(TEXT("Not using PIO as a SPI Chip Select line for SPI CS %d on Controller %d\r\n"),
                     pDevice->wChipSelect, pDevice->dwControllerIndex);
        return TRUE;
    }
    // size now holds the bytes actually read, at most 8, so the index is at most 4, the extra last
    // element. A value longer than 8 bytes does not get here, since the query then returns an
    // error.
    text[size / sizeof(WCHAR)] = 0;
    NKDbgPrintfW(TEXT("Using PIO as a SPI Chip Select line for SPI CS %d on Controller %d\r\n"),
                 pDevice->wChipSelect, pDevice->dwControllerIndex);
    return ParsePioChipSelect(text, &pDevice->dwPioChipSelectPin);
}

void PrintRegistryFailure(LONG error) {
    NKDbgPrintfW(TEXT("Failed to get SPI registry values, Error 0x%X\r\n"), error);
}

// The set-up of a controller record by its first instance, one step at a time.
struct ControllerSetup {
    PT_SPICONTROLLER_STRUCTURE pController;
    DWORD dwIndex;
    DWORD dwChipSelect;
};

BOOL StepLoadRegistry(const ControllerSetup &s) { return SPI_LoadControllerRegistry(s.pController, s.dwIndex); }

BOOL StepMapRegisters(const ControllerSetup &s) {
    PHYSICAL_ADDRESS base = {};
    base.LowPart = kControllers[s.dwIndex].dwBase;
    // The mapping is stored even when it is null, and SPI_ReleaseControllerContext tests for that
    // before unmapping.
    s.pController->pRegisters = (PBYTE)MmMapIoSpace(base, SPI_WINDOW_SIZE, FALSE);
    return s.pController->pRegisters != NULL;
}

BOOL StepRequestSysIntr(const ControllerSetup &s) {
    PT_SPICONTROLLER_STRUCTURE c = s.pController;
    // The number is kept in the record because SPI_SetupController and the power requests later
    // switch the peripheral clock with it.
    c->dwPeripheralId = kControllers[s.dwIndex].dwPeripheralId;
    // The result goes to a local first. If the request fails, the record keeps its earlier value,
    // and the release code does not disable or give back an interrupt that was never obtained.
    DWORD sysIntr = SYSINTR_NOP;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &c->dwPeripheralId, sizeof(DWORD), &sysIntr, sizeof(sysIntr),
                         NULL)) {
        return FALSE;
    }
    c->dwSysIntr = sysIntr;
    return TRUE;
}

BOOL StepCreateEvent(const ControllerSetup &s) {
    // An auto-reset event, initially not signalled, so one interrupt releases one wait and nothing
    // has to reset it by hand.
    s.pController->hInterruptEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    return s.pController->hInterruptEvent != NULL;
}

BOOL StepBindInterrupt(const ControllerSetup &s) {
    // Needs both the SYSINTR value and the event from the two steps before it.
    return InterruptInitialize(s.pController->dwSysIntr, s.pController->hInterruptEvent, NULL, 0);
}

BOOL StepInitLock(const ControllerSetup &s) {
    InitializeCriticalSection(&s.pController->csLock);
    // A critical section has no null value to test, so this flag tells the release code whether
    // there is one to delete.
    s.pController->bLockInitialised = TRUE;
    return TRUE;
}

BOOL StepAllocateTx(const ControllerSetup &s) {
    PT_SPICONTROLLER_STRUCTURE c = s.pController;
    return AllocateHalves(c->dwTxBufferSize, c->pVirtTxBuffer, c->dwPhysTxBuffer);
}

BOOL StepAllocateRx(const ControllerSetup &s) {
    PT_SPICONTROLLER_STRUCTURE c = s.pController;
    return AllocateHalves(c->dwRxBufferSize, c->pVirtRxBuffer, c->dwPhysRxBuffer);
}

BOOL StepSetupController(const ControllerSetup &s) { return SPI_SetupController(s.pController); }

BOOL StepPins(const ControllerSetup &s) {
    return HWSPIControllerBoardSpecificPIOInitialization(s.dwIndex, s.dwChipSelect);
}

// Steps run in table order and depend on it: the registry step supplies the buffer sizes and mode
// values, the SYSINTR step stores the peripheral number that the clock needs, and the mapping must
// exist before SPI_SetupController writes registers. A new step belongs after those whose results
// it uses, and whatever it acquires must be released in SPI_ReleaseControllerContext.
const struct {
    BOOL (*pfnStep)(const ControllerSetup &s);
    LPCWSTR pFailure;  // null: the step prints nothing of its own
} kControllerSteps[] = {
    {StepLoadRegistry, TEXT("SPI_Init - Failed to load registry (Controller)\r\n")},
    {StepMapRegisters, TEXT("SPI_Init - Failed to remap the registrers\r\n")},
    {StepRequestSysIntr, TEXT("SPI_Init - IOCTL_HAL_REQUEST_SYSINTR failed\r\n")},
    {StepCreateEvent, TEXT("SPI_Init - CreateEvent failed\r\n")},
    {StepBindInterrupt, TEXT("SPI_Init - InterruptInitialize failed\r\n")},
    {StepInitLock, NULL},
    {StepAllocateTx, TEXT("SPI_Init - pVirtTxBuffer allocation failed\r\n")},
    {StepAllocateRx, TEXT("SPI_Init - pVirtRxBuffer allocation failed\r\n")},
    {StepSetupController, NULL},
    {StepPins, TEXT("SPI_Init - HWSPIControllerBoardSpecificPIOInitialization\r\n")},
};

// Each failure releases the controller record.
BOOL InitController(PT_SPICONTROLLER_STRUCTURE pController, DWORD dwIndex, DWORD dwChipSelect) {
    // The first instance is counted before the steps run. On failure SPI_ReleaseControllerContext
    // puts the count back to 0, so the next SPI_Init starts the set-up from the beginning.
    pController->wInstanceCount = 1;
    const ControllerSetup setup = {pController, dwIndex, dwChipSelect};
    for (const auto &step : kControllerSteps) {
        if (!step.pfnStep(setup)) {
            if (step.pFailure != NULL) {
                NKDbgPrintfW(step.pFailure);
            }
            SPI_ReleaseControllerContext(pController);
            return FALSE;
        }
    }
    return TRUE;
}

// Maps a null open handle to a null device, which lets SPI_Close cover both with one test.
PT_SPIDEVICE_STRUCTURE DeviceOf(DWORD hOpenContext) {
    PT_SPIOPEN_STRUCTURE pOpen = (PT_SPIOPEN_STRUCTURE)hOpenContext;
    return pOpen != NULL ? pOpen->pDevice : NULL;
}

// D0 switches the peripheral clock on, D3 and D4 switch it off, and D1 and D2 leave it as it was.
// The new state is recorded after the clock write has succeeded, so a failure leaves the old state
// in place for IOCTL_POWER_GET.
BOOL SetPowerState(PT_SPIDEVICE_STRUCTURE pDevice, LONG state) {
    BOOL clockOk = TRUE;
    if (state == D0) {
        clockOk = SPI_SetPeripheralClock(pDevice->pController->dwPeripheralId, TRUE);
    } else if (state == D3 || state == D4) {
        clockOk = SPI_SetPeripheralClock(pDevice->pController->dwPeripheralId, FALSE);
    }
    if (!clockOk) {
        return FALSE;
    }
    pDevice->powerState = (CEDEVICE_POWER_STATE)state;
    return TRUE;
}

// The comparison is signed, so PwrDeviceUnspecified (-1) is rejected by the lower bound and
// PwrDeviceMaximum by the upper one.
BOOL ValidPowerState(LONG state) { return state >= D0 && state < (LONG)kPowerStateCount; }

// The power requests: a missing output or one of another length does nothing and succeeds.
BOOL HandlePower(PT_SPIDEVICE_STRUCTURE pDevice, DWORD dwCode, PBYTE pOut, DWORD dwOutLen, PDWORD pReturned) {
    LONG state = 0;
    switch (dwCode) {
        case IOCTL_POWER_CAPABILITIES: {
            if (pOut == NULL || dwOutLen != sizeof(POWER_CAPABILITIES)) {
                return TRUE;
            }
            POWER_CAPABILITIES caps;
            memset(&caps, 0, sizeof(caps));
            caps.DeviceDx = kSupportedPowerStates;
            memcpy(pOut, &caps, sizeof(caps));
            // The count is stored when data was really written; the early returns above leave the
            // caller's count untouched.
            KvStoreCount(pReturned, sizeof(caps));
            return TRUE;
        }
        case IOCTL_POWER_GET:
            if (pOut == NULL || dwOutLen != sizeof(DWORD)) {
                return TRUE;
            }
            memcpy(pOut, &pDevice->powerState, sizeof(DWORD));
            KvStoreCount(pReturned, sizeof(DWORD));
            return TRUE;
        case IOCTL_POWER_SET:
            if (pOut == NULL || dwOutLen != sizeof(DWORD)) {
                return TRUE;
            }
            // The requested state arrives in the output buffer, for IOCTL_POWER_SET as for
            // IOCTL_POWER_QUERY. It is copied out bytewise, so the buffer needs no alignment.
            memcpy(&state, pOut, sizeof(state));
            // A state outside D0 to D4 is ignored and reported as success here, while
            // IOCTL_POWER_QUERY answers FALSE for the same value.
            return ValidPowerState(state) ? SetPowerState(pDevice, state) : TRUE;
        case IOCTL_POWER_QUERY:
            if (pOut == NULL || dwOutLen != sizeof(DWORD)) {
                return TRUE;
            }
            memcpy(&state, pOut, sizeof(state));
            return ValidPowerState(state);
        default:
            return FALSE;
    }
}

// Runs one conversion with the bus semaphore held. The semaphore is taken first and the
// controller's critical section inside SPI_TouchConversion second; code that needs both must keep
// that order or two threads can block each other.
BOOL HandleTouchConversion(PT_SPIOPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwInLen, PBYTE pOut, DWORD dwOutLen,
                           PDWORD pReturned) {
    PT_SPIDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // Only an instance of the second controller may drive that controller's lines (under its lock).
    if (pDevice->dwControllerIndex != SPI_TOUCH_CONTROLLER) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HWSPIControllerBoardSpecificGetBus(pDevice->hBusSemaphore);
    HWSPIControllerBoardSpecificPIOInitialization(pDevice->dwControllerIndex, pDevice->wChipSelect);
    BOOL ok = TRUE;
    // One command byte in and room for one 16-bit result out are the minimum. With less, no
    // conversion runs, the count is not written and the request still succeeds.
    if (pIn != NULL && dwInLen >= sizeof(BYTE) && pOut != NULL && dwOutLen >= sizeof(WORD)) {
        ok = SPI_TouchConversion(pOpen, pIn[0], pOut, dwOutLen);
        if (ok) {
            KvStoreCount(pReturned, dwOutLen);
        }
    }
    // Reached after a failed conversion too, because the semaphore has a count of one and keeping
    // it would block every later user of the bus.
    HWSPIControllerBoardSpecificReleaseBus(pDevice->hBusSemaphore);
    return ok;
}

}  // namespace

// ---- Registry ---------------------------------------------------------------------------------------

BOOL SPI_LoadRegistry(PT_SPIDEVICE_STRUCTURE pDevice, LPCWSTR pActiveKey) {
    NKDbgPrintfW(TEXT("Try to open %s\r\n"), pActiveKey);
    HKEY hKey = OpenDeviceKey(pActiveKey);
    if (hKey == NULL) {
        NKDbgPrintfW(TEXT("Failed to open device key %s\r\n"), pActiveKey);
        return FALSE;
    }
    DWORD controller = 0, chipSelect = 0, setup = 0;
    LONG error = ReadDword(hKey, TEXT("SPIController"), &controller);
    if (error == ERROR_SUCCESS) {
        error = ReadDword(hKey, TEXT("SPICS"), &chipSelect);
    }
    if (error == ERROR_SUCCESS) {
        pDevice->dwControllerIndex = controller;
        // The field keeps 16 bits, but the range check below looks at the full value, so 0x10001
        // is refused and not taken for chip select 1.
        pDevice->wChipSelect = LOWORD(chipSelect);
        pDevice->wDecodedChipSelect = (WORD)(chipSelect / kDecodeDivisor);
        error = ReadDword(hKey, TEXT("CSSetup"), &setup);
    }
    if (error != ERROR_SUCCESS) {
        PrintRegistryFailure(error);
        RegCloseKey(hKey);
        return FALSE;
    }
    pDevice->dwChipSelectRegister = setup;
    // The indexes are checked first, and the chip select pin is read only when both are in range.
    BOOL ok = controller < SPI_CONTROLLER_COUNT && chipSelect < SPI_CHIP_SELECT_COUNT &&
              LoadPioChipSelect(pDevice, hKey);
    if (!ok) {
        // The registry reads themselves succeeded, so a rejected value is printed with error 0.
        PrintRegistryFailure(ERROR_SUCCESS);
    }
    RegCloseKey(hKey);
    return ok;
}

// Fills the controller record from the key shared by its instances. There are no defaults: the
// loop stops at the first value that cannot be read and the set-up fails.
BOOL SPI_LoadControllerRegistry(PT_SPICONTROLLER_STRUCTURE pController, DWORD dwIndex) {
    WCHAR name[kControllerKeyChars];
    _snwprintf(name, kControllerKeyChars, TEXT("%s%d"), kControllerKeyBase, dwIndex);
    // _snwprintf writes no terminator when the text fills the buffer, so the last element is set
    // by hand.
    name[kControllerKeyChars - 1] = 0;
    HKEY hKey = NULL;
    LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, name, 0, KEY_ALL_ACCESS, &hKey);
    if (error != ERROR_SUCCESS) {
        NKDbgPrintfW(TEXT("Failed to open %s, Error 0x%X\r\n"), name, error);
        return FALSE;
    }
    const struct {
        LPCWSTR pName;
        DWORD *pValue;
    } values[] = {
        {TEXT("ChipSelectDecode"), &pController->dwChipSelectDecode},
        {TEXT("ModeFaultDetection"), &pController->dwModeFaultDetection},
        {TEXT("LoopBackEnable"), &pController->dwLoopBackEnable},
        {TEXT("DelayBetweenChipSelects"), &pController->dwDelayBetweenChipSelects},
        {TEXT("TxBufferSize"), &pController->dwTxBufferSize},
        {TEXT("RxBufferSize"), &pController->dwRxBufferSize},
    };
    for (size_t i = 0; i < dim(values) && error == ERROR_SUCCESS; ++i) {
        error = ReadDword(hKey, values[i].pName, values[i].pValue);
    }
    RegCloseKey(hKey);
    if (error != ERROR_SUCCESS) {
        NKDbgPrintfW(TEXT("Failed to get SPI controler registry values, Error 0x%X\r\n"), error);
        return FALSE;
    }
    return TRUE;
}

// ---- Controller -------------------------------------------------------------------------------------

BOOL SPI_SetPeripheralClock(DWORD dwPeripheralId, BOOL bOn) {
    PHYSICAL_ADDRESS base = {};
    base.LowPart = KV40_BASE_PMC;
    PBYTE pPmc = (PBYTE)MmMapIoSpace(base, KV40_PMC_WINDOW_SIZE, FALSE);
    if (pPmc == NULL) {
        return FALSE;
    }
    OUTREG32(pPmc + (bOn ? PMC_PCER : PMC_PCDR), 1u << dwPeripheralId);
    MmUnmapIoSpace(pPmc, KV40_PMC_WINDOW_SIZE);
    return TRUE;
}

BOOL SPI_SetupController(PT_SPICONTROLLER_STRUCTURE pController) {
    // The clock comes first because the register writes below do not reach an unclocked
    // controller.
    if (!SPI_SetPeripheralClock(pController->dwPeripheralId, TRUE)) {
        return FALSE;
    }
    PBYTE pRegs = pController->pRegisters;
    SPI_Write(pRegs, SPI_CR, SPI_CR_SWRST);
    SPI_Write(pRegs, SPI_CR, SPI_CR_SWRST);
    // Both DMA directions are stopped before their pointers and counters are cleared, so no
    // transfer runs on half-cleared values.
    SPI_Write(pRegs, PDC_PTCR, PDC_PTCR_BOTH_OFF);
    const DWORD counters[] = {PDC_RCR, PDC_RPR, PDC_TCR, PDC_TPR, PDC_RNCR, PDC_RNPR, PDC_TNCR, PDC_TNPR};
    for (DWORD offset : counters) {
        SPI_Write(pRegs, offset, 0);
    }
    // The mode is built from zero, so a bit left from earlier use does not survive the set-up. The
    // chip select field also starts at 0 and is filled in by SPI_SetChipSelect.
    ULONG mode = SPI_MR_MSTR;
    if (pController->dwChipSelectDecode) mode |= SPI_MR_PCSDEC;
    if (pController->dwModeFaultDetection) mode |= SPI_MR_MODFDIS;
    if (pController->dwLoopBackEnable) mode |= SPI_MR_LLB;
    mode |= pController->dwDelayBetweenChipSelects << SPI_MR_DLYBCS_SHIFT;
    SPI_Write(pRegs, SPI_MR, mode);
    // Enabled last, once the mode is complete.
    SPI_Write(pRegs, SPI_CR, SPI_CR_SPIEN);
    return TRUE;
}

// The disable command is written while the clock still runs and the registers are still mapped, so
// this has to come before SPI_ReleaseControllerContext.
void SPI_StopController(PT_SPICONTROLLER_STRUCTURE pController) {
    SPI_Write(pController->pRegisters, SPI_CR, SPI_CR_SPIDIS);
    SPI_SetPeripheralClock(pController->dwPeripheralId, FALSE);
}

void SPI_SetupChipSelectRegister(PT_SPIDEVICE_STRUCTURE pDevice) {
    SPI_Write(pDevice->pController->pRegisters, SPI_CSR(pDevice->wChipSelect), pDevice->dwChipSelectRegister);
}

void SPI_SetChipSelect(PBYTE pRegisters, DWORD dwChipSelect) {
    // The field is active low, with one zero bit marking the selected line: chip select 2 gives
    // ~0100, which is 1011 in the low four bits. An index out of range sets the whole field to
    // ones, which selects no line.
    ULONG field = dwChipSelect < SPI_CHIP_SELECT_COUNT ? ~(1u << dwChipSelect) << SPI_MR_PCS_SHIFT : SPI_MR_PCS_MASK;
    ULONG mode = SPI_Read(pRegisters, SPI_MR);
    // The other mode bits are kept, and masking the field drops the high ones that the inversion
    // produced.
    SPI_Write(pRegisters, SPI_MR, (mode & ~SPI_MR_PCS_MASK) | (field & SPI_MR_PCS_MASK));
}

// Bytes one word takes in memory, from the bits-per-word field in the chip select register: zero
// means 8 bits and one byte, anything else a longer word held in two bytes. It reads the hardware,
// so SPI_SetupChipSelectRegister must have run first.
DWORD SPI_WordSize(PT_SPIDEVICE_STRUCTURE pDevice) {
    ULONG csr = SPI_Read(pDevice->pController->pRegisters, SPI_CSR(pDevice->wChipSelect));
    return (csr & SPI_CSR_BITS_MASK) ? sizeof(WORD) : sizeof(BYTE);
}

// Undoes a complete or a partial set-up. Each resource is tested before it is released and marked
// empty afterwards, so InitController can call this after any failed step and SPI_Deinit after the
// last instance. The buffer sizes in the record must not have changed since the allocation.
void SPI_ReleaseControllerContext(PT_SPICONTROLLER_STRUCTURE pController) {
    pController->wInstanceCount = 0;
    if (pController->pRegisters != NULL) {
        MmUnmapIoSpace(pController->pRegisters, SPI_WINDOW_SIZE);
        pController->pRegisters = NULL;
    }
    FreeHalves(pController->dwRxBufferSize, pController->pVirtRxBuffer, pController->dwPhysRxBuffer);
    FreeHalves(pController->dwTxBufferSize, pController->pVirtTxBuffer, pController->dwPhysTxBuffer);
    if (pController->dwSysIntr != SYSINTR_NOP) {
        // The interrupt is disabled and its SYSINTR given back before the event bound to it is
        // closed.
        InterruptDisable(pController->dwSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &pController->dwSysIntr, sizeof(DWORD), NULL, 0, NULL);
        pController->dwSysIntr = SYSINTR_NOP;
    }
    if (pController->hInterruptEvent != NULL) {
        CloseHandle(pController->hInterruptEvent);
        pController->hInterruptEvent = NULL;
    }
    if (pController->bLockInitialised) {
        DeleteCriticalSection(&pController->csLock);
        pController->bLockInitialised = FALSE;
    }
}

// ---- Requests ---------------------------------------------------------------------------------------

BOOL SPI_HandleIOControl(PT_SPIOPEN_STRUCTURE pOpen, DWORD dwCode, PBYTE pIn, DWORD dwInLen, PBYTE pOut,
                         DWORD dwOutLen, PDWORD pReturned) {
    PT_SPIDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    PBYTE pRegs = pDevice->pController->pRegisters;
    HWSPIControllerBoardSpecificGetBus(pDevice->hBusSemaphore);
    // The pins are set again for every request, because the SD drivers share controller 0's lines
    // and may have switched them since the last one.
    HWSPIControllerBoardSpecificPIOInitialization(pDevice->dwControllerIndex, pDevice->wChipSelect);
    // The result is ignored on purpose of the common case: without a PIO chip select this returns
    // FALSE and changes nothing.
    HWSPIControllerBoardSpecificPIOChipSelectInitialization(pDevice->dwPioChipSelectPin);
    BOOL ok;
    switch (dwCode) {
        case IOCTL_SPI_TRANSFER:
            ok = SPI_Transfer(pOpen, pIn, dwInLen);
            break;
        case IOCTL_SPI_LOOPBACK_DISABLE:
            // Read, change and write back, so the chip select, delay and other mode bits stay as
            // they are.
            SPI_Write(pRegs, SPI_MR, SPI_Read(pRegs, SPI_MR) & ~SPI_MR_LLB);
            ok = TRUE;
            break;
        case IOCTL_SPI_LOOPBACK_ENABLE:
            SPI_Write(pRegs, SPI_MR, SPI_Read(pRegs, SPI_MR) | SPI_MR_LLB);
            ok = TRUE;
            break;
        case IOCTL_POWER_CAPABILITIES:
        case IOCTL_POWER_GET:
        case IOCTL_POWER_SET:
        case IOCTL_POWER_QUERY:
            ok = HandlePower(pDevice, dwCode, pOut, dwOutLen, pReturned);
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            ok = FALSE;
            break;
    }
    HWSPIControllerBoardSpecificReleaseBus(pDevice->hBusSemaphore);
    return ok;
}

// ---- Stream entry points ----------------------------------------------------------------------------

extern "C" BOOL DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID pReserved) { return TRUE; }

// Creates the instance for one chip select and returns its address as the device context, or 0 on
// failure. The first instance of a controller sets up the shared record; later ones just raise its
// count. The block is allocated zeroed, which the cleanup at the end relies on when it tests the
// semaphore handle.
extern "C" KV_EXPORT DWORD SPI_Init(LPCWSTR pContext, LPCVOID pBusContext) {
    NKDbgPrintfW(TEXT("SPIDriver - SPI_Init - Context: %s\r\n"), pContext);
    PT_SPIDEVICE_STRUCTURE pDevice = (PT_SPIDEVICE_STRUCTURE)LocalAlloc(LPTR, sizeof(T_SPIDEVICE_STRUCTURE));
    if (pDevice == NULL) {
        NKDbgPrintfW(TEXT("SPI_Init - Failed to allocate memory\r\n"));
        return 0;
    }
    pDevice->hBusSemaphore = HWSPIControllerBoardSpecificOpenBus();
    if (!SPI_LoadRegistry(pDevice, pContext)) {
        NKDbgPrintfW(TEXT("SPI_Init - Failed to load registry (CS)\r\n"));
    } else {
        pDevice->wOpenCount = 0;
        pDevice->pController = &g_Controllers[pDevice->dwControllerIndex];
        pDevice->powerState = D0;
        PT_SPICONTROLLER_STRUCTURE pController = pDevice->pController;
        BOOL ready = TRUE;
        if (pController->wInstanceCount != 0) {
            ++pController->wInstanceCount;
        } else {
            ready = InitController(pController, pDevice->dwControllerIndex, pDevice->wChipSelect);
        }
        if (ready) {
            HWSPIControllerBoardSpecificPIOChipSelectInitialization(pDevice->dwPioChipSelectPin);
            // Keep the chip select active between the words of a list: set the bit (a "CSSetup" that
            // already has it must not carry into the bits-per-word field).
            pDevice->dwChipSelectRegister |= SPI_CSR_CSAAT;
            // Writes through the mapped registers, so the controller must be set up by now, and
            // the keep-active bit must already be in the stored value.
            SPI_SetupChipSelectRegister(pDevice);
            return (DWORD)pDevice;
        }
    }
    // Shared by both failures. The controller record needs nothing here: either it was not touched
    // yet or InitController has already released it.
    if (pDevice->hBusSemaphore != NULL) {
        CloseHandle(pDevice->hBusSemaphore);
    }
    LocalFree(pDevice);
    return 0;
}

extern "C" KV_EXPORT BOOL SPI_Deinit(DWORD hDeviceContext) {
    PT_SPIDEVICE_STRUCTURE pDevice = (PT_SPIDEVICE_STRUCTURE)hDeviceContext;
    NKDbgPrintfW(TEXT("SPIDriver - SPI_Deinit\n"));
    if (pDevice == NULL) {
        return FALSE;
    }
    // Open records point to this device, so it may not be freed while one exists. Nothing has been
    // changed at this point, and the call can be repeated after the handles are closed.
    if (pDevice->wOpenCount != 0) {
        NKDbgPrintfW(TEXT("SPI_Deinit Failed. Open Count is not 0\r\n"));
        return FALSE;
    }
    PT_SPICONTROLLER_STRUCTURE pController = pDevice->pController;
    --pController->wInstanceCount;
    if (pDevice->hBusSemaphore != NULL) {
        CloseHandle(pDevice->hBusSemaphore);
    }
    // The last instance stops the hardware first, because SPI_StopController still needs the
    // mapping that the release removes.
    if (pController->wInstanceCount == 0) {
        SPI_StopController(pController);
        SPI_ReleaseControllerContext(pController);
    }
    LocalFree(pDevice);
    return TRUE;
}

// Creates one record per handle, so several handles can share a device. The raised count holds off
// SPI_Deinit until SPI_Close lowers it again.
extern "C" KV_EXPORT DWORD SPI_Open(DWORD hDeviceContext, DWORD dwAccess, DWORD dwShare) {
    PT_SPIDEVICE_STRUCTURE pDevice = (PT_SPIDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    PT_SPIOPEN_STRUCTURE pOpen = (PT_SPIOPEN_STRUCTURE)LocalAlloc(LPTR, sizeof(T_SPIOPEN_STRUCTURE));
    if (pOpen == NULL) {
        NKDbgPrintfW(TEXT("SPIDriver - SPI_Open Failed.  Unable to allocate memory\r\n"));
        return 0;
    }
    pOpen->pDevice = pDevice;
    ++pDevice->wOpenCount;
    return (DWORD)pOpen;
}

extern "C" KV_EXPORT BOOL SPI_Close(DWORD hOpenContext) {
    PT_SPIDEVICE_STRUCTURE pDevice = DeviceOf(hOpenContext);
    if (pDevice == NULL) {
        NKDbgPrintfW(TEXT("SPIDriver - SPI_Close Failed.  Invalid pointer\r\n"));
        return FALSE;
    }
    // The device is reached through the open record, so the count is lowered before that record is
    // freed.
    --pDevice->wOpenCount;
    LocalFree((HANDLE)hOpenContext);
    return TRUE;
}

extern "C" KV_EXPORT BOOL SPI_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn,
                                        PBYTE pBufOut, DWORD dwLenOut, PDWORD pdwActualOut) {
    PT_SPIOPEN_STRUCTURE pOpen = (PT_SPIOPEN_STRUCTURE)hOpenContext;
    if (pOpen == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Handled apart from the other requests because HandleTouchConversion takes the bus itself.
    // The semaphore has a count of one and cannot be taken twice, so calling it from within
    // SPI_HandleIOControl would wait forever.
    if (dwCode == IOCTL_SPI_TOUCH_CONVERSION) {
        return HandleTouchConversion(pOpen, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
    }
    return SPI_HandleIOControl(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
}
