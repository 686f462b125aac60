// Block driver of the memory-card driver: entry points, the instance record, set-up and tear-down of
// the card interface, card clock, pins, write protection, the bus shared with the first SPI controller
// (slot B) and one disk transfer.
#include <string.h>

#include "SDMemory.h"
#include "kv_regs.h"
#include "pio_lib.h"

extern "C" {
// Presents an SD card behind one of two MCI controllers as a block device. DSK_Init builds a DISK
// record, reads the slot from the registry and brings up registers, DMA, bounce buffers, interrupt
// and card; the record's address is the handle that open, close and deinit take. Opens are counted
// in dwState and dwOpenCount under cs, and DoDiskIO transfers data in STATE_OPENED alone. On slot
// B it takes the bus semaphore before cs and gives it back after. Set-up stops at its first
// failure without cleaning up; DeinitDisk then undoes whatever was reached, and FreeDiskObject
// follows.
DBGPARAM dpCurSettings = {
    TEXT("RAM Disk"),
    {TEXT("Errors"), TEXT("Warnings"), TEXT("Functions"), TEXT("Initialization"), TEXT("Undefined"),
     TEXT("Disk I/O"), TEXT("Misc"), TEXT("Undefined"), TEXT("Undefined"), TEXT("Undefined"), TEXT("Undefined"),
     TEXT("Undefined"), TEXT("Undefined"), TEXT("Undefined"), TEXT("Undefined"), TEXT("Undefined")},
    0xFFFF};
}

namespace {

// The slot number is the index of its row, so dwSlotId has to be below kSlotCount before kSlots is
// read with it. DSK_Init refuses other numbers ahead of InitDisk.
struct SlotRow {
    DWORD dwMciBase;
    DWORD dwPid;  // also the interrupt number
    WCHAR cLetter;
};
const SlotRow kSlots[] = {
    {0xFFF84000u, 11, 'A'},  // MCI1
    {0xFFF80000u, 10, 'B'},  // MCI0, lines shared with the first SPI controller
};
const DWORD kSlotCount = sizeof kSlots / sizeof kSlots[0];

const T_PIN_DESCRIPTOR kSlotAPins[] = {
    {"MCI1DA0", 8, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1CDA", 7, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1CK", 6, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1DA1", 9, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1DA2", 10, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI1DA3", 11, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};
const T_PIN_DESCRIPTOR kSlotBPins[] = {
    {"MCI0_DA0", 0, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_CDA", 1, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_CK", 12, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_DA1", 3, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_DA2", 4, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MCI0_DA3", 5, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};
const DWORD kSlotBCheckPin = 1;  // carries the card-interface function once the table is applied
const T_PIN_DESCRIPTOR kWriteProtectPin[] = {
    {"WriteProtected", 16, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_INPUT},
};

const WCHAR kBusSemaphoreName[] = TEXT("SPIMCIBusSemaphore");
const LONG kBusSemaphoreCount = 1;
const DWORD kNoSysIntr = SYSINTR_UNDEFINED;
const USHORT kAdapterSize = sizeof(DMA_ADAPTER_OBJECT);
const DWORD kMaxClockHz = 15000000;
const DWORD kMaxDivider = 255;
// Current and next pointers and counters for both directions. The next set matters too, because
// the DMA channel loads it by itself when the current count reaches 0.
const DWORD kDmaClearOffsets[] = {PDC_RPR, PDC_RCR, PDC_TPR, PDC_TCR, PDC_RNPR, PDC_RNCR, PDC_TNPR, PDC_TNCR};
const DWORD kStringLimitBytes = 64;

BOOL IsSlotB(DWORD dwSlotId) { return dwSlotId == SLOT_B; }

// Slot A gets its table on each call. Slot B gets it when the check pin is not in the
// card-interface function, as at first use or after another user of the lines has switched them.
// DoDiskIO therefore calls this again for each transfer, once it holds the bus.
void SetupSlotPins(DWORD dwSlotId) {
    if (dwSlotId == SLOT_A) {
        pio_setup(kSlotAPins, sizeof kSlotAPins / sizeof kSlotAPins[0]);
    } else if (dwSlotId == SLOT_B && pio_get_configuration(kSlotBCheckPin) != 1) {
        pio_setup(kSlotBPins, sizeof kSlotBPins / sizeof kSlotBPins[0]);
    }
}

// The result is stored after full success, so on failure the caller's default stays. dwSize admits
// 4 bytes and a longer value makes the query fail; the type test turns away a short value of
// another type.
BOOL ReadDword(HKEY hKey, LPCWSTR pszName, DWORD *pdwValue) {
    DWORD dwType = 0, dwValue = 0, dwSize = sizeof dwValue;
    if (RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)&dwValue, &dwSize) != ERROR_SUCCESS ||
        dwType != REG_DWORD) {
        return FALSE;
    }
    *pdwValue = dwValue;
    return TRUE;
}

// LPTR zeroes the record, and the NULL tests in DeinitDisk and FreeDiskObject rely on that for
// parts that were not set up. dwSysIntr and dwSlotId have unset markers of their own, which must
// be written here.
PDISK CreateDiskObject() {
    PDISK pDisk = (PDISK)LocalAlloc(LPTR, sizeof(DISK));
    if (pDisk == NULL) {
        return NULL;
    }
    InitializeCriticalSection(&pDisk->cs);
    pDisk->dwState = STATE_INITIALIZED;
    pDisk->dwSignature = DISK_SIGNATURE;
    pDisk->dwSysIntr = kNoSysIntr;
    pDisk->dwSlotId = SLOT_NONE;
    pDisk->bTransferState = MCI_XFER_IDLE;
    pDisk->bBusWidth = 4;
    pDisk->adapter.ObjectSize = kAdapterSize;
    pDisk->adapter.InterfaceType = PCIBus;
    pDisk->adapter.BusNumber = 0;
    return pDisk;
}

// Releases the record's own memory and lock, but no hardware. Once InitDisk has been tried,
// DeinitDisk has to come first, because it still reads the slot and the adapter from the record.
void FreeDiskObject(PDISK pDisk) {
    if (pDisk->pszActiveKey != NULL) {
        LocalFree(pDisk->pszActiveKey);
    }
    DeleteCriticalSection(&pDisk->cs);
    pDisk->dwSignature = 0;
    LocalFree(pDisk);
}

// The buffer gets a virtual address for the CPU and a physical one for DMA. The last argument asks
// for uncached memory, so both sides see the same bytes without cache flushes.
BOOL AllocateBounce(PDISK pDisk, BOUNCE_BUFFER *pBuffer) {
    pBuffer->pVirtual =
        (PBYTE)HalAllocateCommonBuffer(&pDisk->adapter, SD_BOUNCE_BYTES, &pBuffer->Physical, FALSE);
    if (pBuffer->pVirtual == NULL) {
        DEBUGMSG(ZONE_IO, (TEXT("ConfigPDC:HalAllocateCommonBuffer failed")));
        return FALSE;
    }
    return TRUE;
}

// Size and cache argument must match those of AllocateBounce. The pointer is tested and cleared,
// so a buffer that was not allocated, or is already freed, is passed over.
void FreeBounce(PDISK pDisk, BOUNCE_BUFFER *pBuffer) {
    if (pBuffer->pVirtual != NULL) {
        HalFreeCommonBuffer(&pDisk->adapter, SD_BOUNCE_BYTES, pBuffer->Physical, pBuffer->pVirtual, FALSE);
        pBuffer->pVirtual = NULL;
    }
}

// Steps of InitDisk after the pins: clock, DMA, bounce buffers, interrupt, card.
BOOL InitInterface(PDISK pDisk) {
    const SlotRow &row = kSlots[pDisk->dwSlotId];
    SetMCIClock(pDisk, TRUE);
    // Both DMA directions stop first, so that no channel is running while its pointers and
    // counters are cleared.
    OUTREG32(pDisk->pMciRegs + PDC_PTCR, PDC_PTCR_BOTH_OFF);
    for (DWORD dwOffset : kDmaClearOffsets) {
        OUTREG32(pDisk->pMciRegs + dwOffset, 0);
    }
    if (!AllocateBounce(pDisk, &pDisk->writeBuffer) || !AllocateBounce(pDisk, &pDisk->readBuffer)) {
        return FALSE;
    }
    // The interrupt sources are masked before the system interrupt is hooked up, so that a
    // leftover condition does not raise it as soon as InterruptInitialize enables it.
    OUTREG32(pDisk->pMciRegs + MCI_IDR, MCI_ALL_INTERRUPTS);
    DWORD dwIrq = row.dwPid;
    DWORD dwSysIntr = kNoSysIntr;
    // Trades the hardware interrupt number, 11 for slot A or 10 for slot B, for a system
    // interrupt. The record takes the number after success, so DeinitDisk gives back just what was
    // granted.
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwIrq, sizeof dwIrq, &dwSysIntr, sizeof dwSysIntr, NULL)) {
        RETAILMSG(1, (TEXT("ERROR: Failed to request the serial sysintr for MCI controller (logintr :%d).\r\n"),
                      dwIrq));
        return FALSE;
    }
    pDisk->dwSysIntr = dwSysIntr;
    // An auto-reset event, not signalled at the start: each signal lets one wait through. It must
    // exist before InterruptInitialize ties it to the system interrupt.
    pDisk->hInterruptEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (pDisk->hInterruptEvent == NULL ||
        !InterruptInitialize(pDisk->dwSysIntr, pDisk->hInterruptEvent, NULL, 0)) {
        return FALSE;
    }
    if (KV40F_MCI_InitCard(pDisk) != MCI_INIT_DONE) {
        RETAILMSG(1, (TEXT("SDCard Initialisation failed\n\r")));
        return FALSE;
    }
    return TRUE;
}

// Maps and resets the controller, runs InitInterface and derives the disk information from the
// card's capacity. A FALSE result can leave the mapping, a buffer or the interrupt in the record,
// which is why DSK_Init then calls DeinitDisk.
BOOL InitDisk(PDISK pDisk) {
    RETAILMSG(1, (TEXT("SDMMC:InitDisk with pDisk 0x%x\r\n"), (DWORD)(uintptr_t)pDisk));
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = kSlots[pDisk->dwSlotId].dwMciBase;
    pDisk->pMciRegs = (PBYTE)MmMapIoSpace(pa, MCI_WINDOW_SIZE, FALSE);
    if (pDisk->pMciRegs == NULL) {
        RETAILMSG(1, (TEXT("Allocate MCI : MmMapIoSpace failed !\r\n")));
        RETAILMSG(1, (TEXT("InitDisk : AllocateVirtual failed.\n\r")));
        return FALSE;
    }
    pDisk->pDmaRegs = pDisk->pMciRegs + PDC_OFFSET;
    OUTREG32(pDisk->pMciRegs + MCI_CR, MCI_CR_ENABLE_RESET);
    OUTREG32(pDisk->pMciRegs + MCI_MR, MCI_MR_INIT);
    OUTREG32(pDisk->pMciRegs + MCI_DTOR, MCI_DTOR_INIT);
    OUTREG32(pDisk->pMciRegs + MCI_SDCR, 0);
    // Slot B keeps the shared lines from the pin set-up to the end of the card identification: the
    // SPI controller would drive the card's command line meanwhile.
    BOOL fBus = HWSPIControllerBoardSpecificGetBus(pDisk);
    SetupSlotPins(pDisk->dwSlotId);
    BOOL fOk = InitInterface(pDisk);
    if (fBus) {
        HWSPIControllerBoardSpecificReleaseBus(pDisk);
    }
    if (!fOk) {
        return FALSE;
    }
    RETAILMSG(1, (TEXT("SDCard Initialisation Successful\n\r")));
    // The capacity is in bytes and is rounded down to whole sectors. A count past 32 bits is held
    // at 0xFFFFFFFF, since a plain cast would wrap: 0x100000001 sectors would become 1.
    ULONGLONG ullSectors = pDisk->card.ullCapacity / SD_BLOCK;
    pDisk->info.di_total_sectors = ullSectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : (DWORD)ullSectors;
    pDisk->info.di_bytes_per_sect = SD_BLOCK;
    pDisk->info.di_cylinders = 0;
    pDisk->info.di_heads = 0;
    pDisk->info.di_sectors = 0;
    pDisk->info.di_flags = DISK_INFO_FLAG_CHS_UNCERTAIN;
    DEBUGMSG(ZONE_IO, (TEXT("SDMMC:DiskInfo TotalSec:%d SecSize:%d Cyls:%d Hds:%d EstSecs:%d\r\n"),
                       pDisk->info.di_total_sectors, pDisk->info.di_bytes_per_sect, pDisk->info.di_cylinders,
                       pDisk->info.di_heads, pDisk->info.di_sectors));
    pDisk->bTransferState = MCI_XFER_IDLE;
    return TRUE;
}

// Each part is tested before its release and set back to its unset value after it, so this works
// on a half-finished set-up and a second call finds nothing to do. The clock is switched off by
// slot number, so dwSlotId must still be valid.
void DeinitDisk(PDISK pDisk) {
    DEBUGMSG(ZONE_IO, (TEXT("+SDMMC:DeinitDisk entered\r\n")));
    // The interrupt goes before its event.
    if (pDisk->dwSysIntr != kNoSysIntr) {
        InterruptDisable(pDisk->dwSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &pDisk->dwSysIntr, sizeof pDisk->dwSysIntr, NULL, 0, NULL);
        pDisk->dwSysIntr = kNoSysIntr;
    }
    if (pDisk->hInterruptEvent != NULL) {
        CloseHandle(pDisk->hInterruptEvent);
        pDisk->hInterruptEvent = NULL;
    }
    if (pDisk->pMciRegs != NULL) {
        SetMCIClock(pDisk, FALSE);
        MmUnmapIoSpace(pDisk->pMciRegs, MCI_WINDOW_SIZE);
        pDisk->pMciRegs = pDisk->pDmaRegs = NULL;
    }
    FreeBounce(pDisk, &pDisk->writeBuffer);
    FreeBounce(pDisk, &pDisk->readBuffer);
    if (pDisk->hBusSemaphore != NULL) {
        CloseHandle(pDisk->hBusSemaphore);
        pDisk->hBusSemaphore = NULL;
    }
    DEBUGMSG(ZONE_IO, (TEXT("-SDMMC:DeinitDisk with pDisk 0x%x done\r\n"), (DWORD)(uintptr_t)pDisk));
}

// Sets the card clock divider from the "Clock" value in Hz and returns FALSE, with the mode
// register untouched, when the master clock or the value cannot be had. The key is closed on each
// path.
BOOL ConfigClockFromRegistry(LPCWSTR pszActiveKey, PBYTE pMciRegs) {
    HKEY hKey = pszActiveKey != NULL ? OpenDeviceKey(pszActiveKey) : NULL;
    DWORD dwMck = 0;
    DWORD dwClock = 0;
    BOOL fOk = FALSE;
    if (!KernelIoControl(IOCTL_HAL_MASTERCLOCK, NULL, 0, &dwMck, sizeof dwMck, NULL) || dwMck == 0) {
        DEBUGMSG(ZONE_ERROR, (TEXT("ConfigClockFromRegistry : KernelIoControl IOCTL_HAL_MASTERCLOCK FAILED\r\n")));
    } else if (hKey == NULL || !ReadDword(hKey, TEXT("Clock"), &dwClock) || dwClock == 0) {
        // 0 counts as missing: the divider is computed from it.
        DEBUGMSG(ZONE_ERROR, (TEXT("ConfigClockFromRegistry : RegQueryValueEx Clock Value FAILED\r\n")));
    } else {
        // This cap comes before 2 * dwClock is formed and keeps that product at 30000000 or less,
        // so a huge registry value cannot overflow it.
        if (dwClock > kMaxClockHz) {
            RETAILMSG(1, (TEXT("ConfigClockFromRegistry : Clock is too high. Clipping it to %d Hz\r\n"), kMaxClockHz));
            dwClock = kMaxClockHz;
        }
        // Half the master clock is the fastest rate, reached with divider 0. Without this clip the
        // quotient below could be 0, and subtracting 1 would wrap.
        if (2 * dwClock > dwMck) {
            dwClock = dwMck / 2;
            RETAILMSG(1, (TEXT("ConfigClockFromRegistry : Clock is too high. Clipping it to %d Hz\r\n"), dwClock));
        }
        // The card clock is dwMck / (2 * (divider + 1)). For dwMck 100000000 and dwClock 15000000
        // the quotient is 3 and the divider 2, which gives 16666666 Hz.
        DWORD dwDivider = dwMck / (2 * dwClock) - 1;
        // A request slower than dwMck / 512 gets that rate. 100000 Hz from a 100000000 Hz master
        // clock computes 499, is cut to 255 and yields 195312 Hz.
        if (dwDivider > kMaxDivider) {
            dwDivider = kMaxDivider;
        }
        // The quotient was rounded down, which can leave the clock above the request. One more
        // step brings it under: 16666666 Hz is over 15000000, so divider 3 is used and gives
        // 12500000 Hz.
        if (dwMck / (2 * (dwDivider + 1)) > dwClock && dwDivider < kMaxDivider) {
            ++dwDivider;
        }
        RETAILMSG(1, (TEXT("ConfigClockFromRegistry : Computed Clock = %d Hz\r\n"), dwMck / (2 * (dwDivider + 1))));
        // The divider field alone changes; the other mode bits keep their values.
        OUTREG32(pMciRegs + MCI_MR, (INREG32(pMciRegs + MCI_MR) & ~MCI_MR_CLKDIV_MASK) | dwDivider);
        fOk = TRUE;
    }
    if (hKey != NULL) {
        RegCloseKey(hKey);
    }
    return fOk;
}

}  // namespace

// ---- Shared operations ------------------------------------------------------------------------------------

BOOL IsValidDisk(PDISK pDisk) { return pDisk != NULL && pDisk->dwSignature == DISK_SIGNATURE; }

// Gates the controller's peripheral clock, mapping the power controller just for this write. A
// slot outside the table or a failed mapping leaves the clock as it was, and the caller is not
// told.
void SetMCIClock(PDISK pDisk, BOOL fOn) {
    if (pDisk->dwSlotId >= kSlotCount) {
        return;
    }
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = KV40_BASE_PMC;
    PBYTE pPmc = (PBYTE)MmMapIoSpace(pa, KV40_PMC_WINDOW_SIZE, FALSE);
    if (pPmc == NULL) {
        return;
    }
    // Enable and disable are separate registers in which a 1 acts and a 0 does nothing, so no read
    // is needed and other peripherals keep their clocks. Slot A writes 1 << 11 = 0x800, slot B 1
    // << 10 = 0x400.
    OUTREG32(pPmc + (fOn ? PMC_PCER : PMC_PCDR), 1u << kSlots[pDisk->dwSlotId].dwPid);
    MmUnmapIoSpace(pPmc, KV40_PMC_WINDOW_SIZE);
}

// Slot A shares no lines and gets TRUE at once. Slot B waits without limit and then starts its
// clock. The semaphore has one unit and no owner, so a second take on the same thread before the
// release would block for good.
BOOL HWSPIControllerBoardSpecificGetBus(PDISK pDisk) {
    if (!IsSlotB(pDisk->dwSlotId)) {
        return TRUE;
    }
    if (pDisk->hBusSemaphore == NULL) {
        RETAILMSG(1, (TEXT("HWSPIControllerBoardSpecificGetBus : Invalid Handle")));
        return FALSE;
    }
    DWORD dwWait = WaitForSingleObject(pDisk->hBusSemaphore, INFINITE);
    SetMCIClock(pDisk, TRUE);
    return dwWait != WAIT_TIMEOUT;
}

BOOL HWSPIControllerBoardSpecificReleaseBus(PDISK pDisk) {
    if (!IsSlotB(pDisk->dwSlotId)) {
        return TRUE;
    }
    if (pDisk->hBusSemaphore == NULL) {
        RETAILMSG(1, (TEXT("HWSPIControllerBoardSpecificReleaseBus : Invalid Handle")));
        return FALSE;
    }
    // The clock stops while the unit is still held; after the release this could stop it under the
    // next holder.
    SetMCIClock(pDisk, FALSE);
    ReleaseSemaphore(pDisk->hBusSemaphore, 1, NULL);
    return TRUE;
}

// The pin is set up as an input on each call before it is read, and a high level means protected.
// An unknown slot counts as not protected.
BOOL IsCardWriteProtected(DWORD dwSlotId) {
    if (dwSlotId >= kSlotCount) {
        return FALSE;
    }
    pio_setup(kWriteProtectPin, 1);
    BOOL fProtected = pio_get_value(kWriteProtectPin[0].dwPin) != 0;
    RETAILMSG(1, (TEXT("SCARD on Slot %c is %s write-protected\r\n"), kSlots[dwSlotId].cLetter,
                  fProtected ? TEXT("") : TEXT("NOT")));
    return fProtected;
}

// Checks of a request before the card is touched; 0 when it may go on.
static DWORD CheckDiskRequest(PDISK pDisk, DWORD dwCode, PSG_REQ pReq) {
    if (IsSlotB(pDisk->dwSlotId) && pDisk->hBusSemaphore == NULL) {
        return ERROR_GEN_FAILURE;  // the shared lines cannot be taken
    }
    // The bound on sr_num_sg also keeps the loop below inside sr_sglist.
    if (pReq->sr_num_sg > MAX_SG_BUF || pReq->sr_num_sec == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD dwTotal = pDisk->info.di_total_sectors;
    // Written as a subtraction because sr_start + sr_num_sec could overflow. With 1000 sectors and
    // start 998, a count of 2 passes and 3 is refused; the first test keeps the difference from
    // wrapping.
    if (pReq->sr_start > dwTotal || pReq->sr_num_sec > dwTotal - pReq->sr_start) {
        return ERROR_SECTOR_NOT_FOUND;
    }
    for (DWORD i = 0; i < pReq->sr_num_sg; ++i) {
        if (pReq->sr_sglist[i].sb_buf == NULL || pReq->sr_sglist[i].sb_len == 0) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    BOOL fWrite = dwCode == DISK_IOCTL_WRITE || dwCode == IOCTL_DISK_WRITE;
    // Reads skip the pin, so a protected card stays readable.
    if (fWrite && IsCardWriteProtected(pDisk->dwSlotId)) {
        return SD_ERROR_WRITE_PROTECT;
    }
    return 0;
}

// Runs one request from bus to release, and returns the same status that it leaves in sr_status.
// The bus comes first, then the pins, since the lines may be in other use until then; cs covers
// the state test and the transfer, so transfers on one disk do not overlap.
DWORD DoDiskIO(PDISK pDisk, DWORD dwCode, PSG_REQ pReq) {
    BOOL fBus = HWSPIControllerBoardSpecificGetBus(pDisk);
    if (fBus) {
        SetupSlotPins(pDisk->dwSlotId);
    }
    pReq->sr_status = SD_ERROR_IO_PENDING;
    DWORD dwStatus = CheckDiskRequest(pDisk, dwCode, pReq);
    if (dwStatus == 0) {
        EnterCriticalSection(&pDisk->cs);
        if (pDisk->dwState != STATE_OPENED) {
            DEBUGMSG(ZONE_IO, (TEXT("SDMMC:DoDiskIO - Disk state != STATE_OPENED\r\n")));
        } else {
            KV40F_MCI_Select(pDisk, pDisk->card.dwRca);
            if (dwCode == DISK_IOCTL_READ || dwCode == IOCTL_DISK_READ) {
                if (!SDMemRead(pDisk, pReq)) {
                    RETAILMSG(1, (TEXT("SDMMC:DoDiskIO - ReadData failed\r\n")));
                }
                dwStatus = pReq->sr_status;
            } else if (dwCode == DISK_IOCTL_WRITE || dwCode == IOCTL_DISK_WRITE) {
                if (!SDMemWrite(pDisk, pReq)) {
                    RETAILMSG(1, (TEXT("SDMMC:DoDiskIO - WriteData failed\r\n")));
                }
                dwStatus = pReq->sr_status;
            } else {
                dwStatus = ERROR_INVALID_PARAMETER;
            }
            // Address 0 belongs to no card, so this deselects the card. It runs after failed
            // transfers and unknown codes too, which keeps each select paired.
            KV40F_MCI_Select(pDisk, 0);
        }
        // The state overrides the transfer's own status. This also covers the branch that did no
        // transfer, where dwStatus is still 0 and would read as success.
        if (pDisk->dwState != STATE_OPENED) {
            dwStatus = pDisk->dwState == STATE_NO_MEDIA ? ERROR_NOT_READY : ERROR_GEN_FAILURE;
        }
        LeaveCriticalSection(&pDisk->cs);
    }
    // No test of the earlier take is needed: it fails on slot B without a semaphore, and then this
    // call fails in the same way and changes nothing.
    HWSPIControllerBoardSpecificReleaseBus(pDisk);
    (void)fBus;
    pReq->sr_status = dwStatus;
    return dwStatus;
}

// ---- Entry points -----------------------------------------------------------------------------------------

extern "C" {

KV_EXPORT BOOL DllMain(HANDLE hModule, DWORD dwReason, LPVOID) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        DEBUGMSG(ZONE_INIT, (TEXT("SDMMC: DLL_PROCESS_ATTACH\r\n")));
        RegisterDbgZones((HMODULE)hModule, &dpCurSettings);
        DisableThreadLibraryCalls((HMODULE)hModule);
    } else if (dwReason == DLL_PROCESS_DETACH) {
        DEBUGMSG(ZONE_INIT, (TEXT("SDMMC: DLL_PROCESS_DETACH\r\n")));
    }
    return TRUE;
}

// Returns the record's address as the device handle, or 0 on failure with everything released.
KV_EXPORT DWORD DSK_Init(LPCWSTR pszActiveKey, LPVOID) {
    PDISK pDisk = CreateDiskObject();
    if (pDisk == NULL) {
        RETAILMSG(1, (TEXT("SDMMC: LocalAlloc(PDISK) failed %d\r\n"), GetLastError()));
        return 0;
    }
    // The copy serves later registry reads. If it cannot be allocated the load goes on, and those
    // reads find no key.
    if (pszActiveKey != NULL) {
        size_t len = wcslen(pszActiveKey) + 1;
        pDisk->pszActiveKey = (LPWSTR)LocalAlloc(LPTR, (UINT)(len * sizeof(WCHAR)));
        if (pDisk->pszActiveKey != NULL) {
            memcpy(pDisk->pszActiveKey, pszActiveKey, len * sizeof(WCHAR));
        }
    }
    HKEY hKey = pszActiveKey != NULL ? OpenDeviceKey(pszActiveKey) : NULL;
    if (hKey != NULL) {
        // A missing or unusable value leaves SLOT_NONE for the range check below.
        ReadDword(hKey, TEXT("SlotID"), &pDisk->dwSlotId);
        RegCloseKey(hKey);
    }
    // The register base and the interrupt are known for slots 0 and 1 only.
    if (pDisk->dwSlotId >= kSlotCount) {
        DEBUGMSG(ZONE_INIT, (TEXT("-SDMMC: DSK_Init (failure)\r\n")));
        FreeDiskObject(pDisk);
        return 0;
    }
    if (IsSlotB(pDisk->dwSlotId)) {
        // If the name already exists, the existing semaphore is opened and the counts given here
        // are ignored.
        pDisk->hBusSemaphore = CreateSemaphoreW(NULL, kBusSemaphoreCount, kBusSemaphoreCount, kBusSemaphoreName);
    }
    if (!InitDisk(pDisk)) {
        DEBUGMSG(ZONE_INIT, (TEXT("-SDMMC: DSK_Init (failure)\r\n")));
        DeinitDisk(pDisk);
        FreeDiskObject(pDisk);
        return 0;
    }
    // Comes after InitDisk because it needs the mapped registers. A failure leaves the divider
    // from the set-up, and the disk still loads.
    ConfigClockFromRegistry(pDisk->pszActiveKey, pDisk->pMciRegs);
    DEBUGMSG(ZONE_INIT, (TEXT("SDMMC: sectors = %d\r\n"), pDisk->info.di_total_sectors));
    return (DWORD)(uintptr_t)pDisk;
}

KV_EXPORT BOOL DSK_Close(DWORD hOpen);

// A handle that fails the signature test gets TRUE with nothing done. Otherwise the order is
// close, hardware, memory, since DeinitDisk still needs the record that FreeDiskObject releases.
KV_EXPORT BOOL DSK_Deinit(DWORD hDevice) {
    PDISK pDisk = (PDISK)(uintptr_t)hDevice;
    if (!IsValidDisk(pDisk)) {
        return TRUE;
    }
    DSK_Close(hDevice);
    DeinitDisk(pDisk);
    FreeDiskObject(pDisk);
    return TRUE;
}

KV_EXPORT DWORD DSK_Open(DWORD hDevice, DWORD, DWORD) {
    PDISK pDisk = (PDISK)(uintptr_t)hDevice;
    DEBUGMSG(ZONE_IO, (TEXT("+SDMMC: DSK_Open(0x%x)\r\n"), hDevice));
    if (!IsValidDisk(pDisk)) {
        DEBUGMSG(ZONE_IO, (TEXT("SDMMC: DSK_Open - Passed invalid disk handle\r\n")));
        return 0;
    }
    DWORD dwResult = 0;
    EnterCriticalSection(&pDisk->cs);
    // The first open settles the state from the sector count: 0 means no medium, and the open
    // fails with ERROR_NOT_READY. Otherwise the disk counts as closed and is opened below.
    if (pDisk->dwState == STATE_INITIALIZED) {
        pDisk->dwState = pDisk->info.di_total_sectors == 0 ? STATE_NO_MEDIA : STATE_CLOSED;
    }
    if (pDisk->dwState != STATE_CLOSED && pDisk->dwState != STATE_OPENED) {
        SetLastError(pDisk->dwState == STATE_NO_MEDIA ? ERROR_NOT_READY : ERROR_GEN_FAILURE);
    } else {
        pDisk->dwState = STATE_OPENED;
        ++pDisk->dwOpenCount;
        dwResult = hDevice;
    }
    LeaveCriticalSection(&pDisk->cs);
    DEBUGMSG(ZONE_IO, (TEXT("-SDMMC: DSK_Open(0x%x) returning %d\r\n"), hDevice, dwResult));
    return dwResult;
}

KV_EXPORT BOOL DSK_Close(DWORD hOpen) {
    PDISK pDisk = (PDISK)(uintptr_t)hOpen;
    DEBUGMSG(ZONE_IO, (TEXT("SDMMC: DSK_Close entered\r\n")));
    if (!IsValidDisk(pDisk)) {
        return FALSE;
    }
    EnterCriticalSection(&pDisk->cs);
    // The last close ends STATE_OPENED: after two opens, the first close leaves the count at 1 and
    // the disk usable. In other states nothing changes and the result is still TRUE.
    if (pDisk->dwState == STATE_OPENED && pDisk->dwOpenCount > 0) {
        if (--pDisk->dwOpenCount == 0) {
            pDisk->dwState = STATE_CLOSED;
        }
    }
    LeaveCriticalSection(&pDisk->cs);
    DEBUGMSG(ZONE_IO, (TEXT("SDMMC: DSK_Close done\r\n")));
    return TRUE;
}

// The stream calls move no data and report 0; sectors travel through DSK_IOControl.
KV_EXPORT DWORD DSK_Read(DWORD, LPVOID, DWORD) { return 0; }
KV_EXPORT DWORD DSK_Write(DWORD, LPCVOID, DWORD) { return 0; }
KV_EXPORT DWORD DSK_Seek(DWORD, LONG, WORD) { return 0; }

}  // extern "C"
