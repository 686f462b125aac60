// SPI transfer engine: IOCTL_SPI_TRANSFER checks and maps the caller's list, SPI_DoTransferList moves
// it through the PDC with two half-buffers per direction used in turn, so that the next record is
// prepared and the previous one copied back while the current one is on the wire.
#include <string.h>

#include "pio_lib.h"
#include "spi_driver.h"

namespace {

const DWORD kPdcMaxCount = 0xFFFF;  // the PDC counters are 16 bits wide
const DWORD kDmaTimeoutMs = 1000;
// Longest list whose two copies (the caller's and the mapped one) fit a 32-bit allocation size.
// The longest list one request carries: its copy stays far below what a driver may allocate on the
// target, so a client's length near 4 GiB is refused before anything is allocated.
const DWORD kMaxListBytes = 0x10000;
const DWORD kMaxRecords = kMaxListBytes / sizeof(T_SPI_TRANSFER);
// The final drain: status reads for the transmitter to empty, then a delay of the clock divider times
// this many loop iterations for the last word to leave the shift register.
const int kDrainPolls = 1000;
const DWORD kDrainLoopsPerDivider = 5;

BOOL Skipped(const T_SPI_TRANSFER &record) {
    return record.dwCount == 0 || (record.pRxBuffer == NULL && record.pTxBuffer == NULL);
}

// A record moves at most one half-buffer each way, and the PDC counts at most 16 bits of words.
BOOL Fits(PT_SPICONTROLLER_STRUCTURE pController, const T_SPI_TRANSFER &record, DWORD dwWordSize) {
    if (record.dwCount > kPdcMaxCount) {
        return FALSE;
    }
    DWORD bytes = record.dwCount * dwWordSize;
    if (record.pRxBuffer != NULL && bytes > pController->dwRxBufferSize) {
        return FALSE;
    }
    return record.pTxBuffer == NULL || bytes <= pController->dwTxBufferSize;
}

void CloseMappings(const PT_SPI_TRANSFER pMapped, const PT_SPI_TRANSFER pCaller, DWORD dwCount,
                   DWORD dwWordSize) {
    for (DWORD i = 0; i < dwCount; ++i) {
        DWORD bytes = pCaller[i].dwCount * dwWordSize;
        if (pMapped[i].pRxBuffer != NULL) {
            CeCloseCallerBuffer(pMapped[i].pRxBuffer, pCaller[i].pRxBuffer, bytes, ARG_O_PTR);
        }
        if (pMapped[i].pTxBuffer != NULL) {
            CeCloseCallerBuffer(pMapped[i].pTxBuffer, pCaller[i].pTxBuffer, bytes, ARG_I_PTR);
        }
    }
}

// Maps one caller pointer; a null pointer stays null. FALSE when the pointer cannot be mapped.
BOOL MapOne(PVOID pCaller, DWORD dwBytes, DWORD dwDescriptor, PVOID *ppMapped) {
    *ppMapped = NULL;
    if (pCaller == NULL) {
        return TRUE;
    }
    PVOID pMapped = NULL;
    if (FAILED(CeOpenCallerBufferPtr(&pMapped, pCaller, dwBytes, dwDescriptor, FALSE))) {
        return FALSE;
    }
    *ppMapped = pMapped;
    return TRUE;
}

// Maps every buffer of the list; on any failure releases what was mapped and returns FALSE.
BOOL MapList(PT_SPI_TRANSFER pMapped, const PT_SPI_TRANSFER pCaller, DWORD dwCount, DWORD dwWordSize) {
    for (DWORD i = 0; i < dwCount; ++i) {
        pMapped[i].dwCount = pCaller[i].dwCount;
        if (pCaller[i].dwCount == 0) {
            continue;
        }
        DWORD bytes = pCaller[i].dwCount * dwWordSize;
        if (!MapOne(pCaller[i].pRxBuffer, bytes, ARG_O_PTR, &pMapped[i].pRxBuffer) ||
            !MapOne(pCaller[i].pTxBuffer, bytes, ARG_I_PTR, &pMapped[i].pTxBuffer)) {
            CloseMappings(pMapped, pCaller, i + 1, dwWordSize);
            return FALSE;
        }
    }
    return TRUE;
}

void StopPdc(PBYTE pRegs) {
    SPI_Write(pRegs, PDC_PTCR, PDC_PTCR_BOTH_OFF);
    const DWORD registers[] = {PDC_RPR, PDC_RCR, PDC_TPR, PDC_TCR, PDC_RNCR, PDC_RNPR, PDC_TNCR, PDC_TNPR};
    for (DWORD offset : registers) {
        SPI_Write(pRegs, offset, 0);
    }
}

// Waits on the controller's interrupt until every bit of dwMask is set in the status, at most
// kDmaTimeoutMs. InterruptDone follows every wake-up.
BOOL WaitStatus(PT_SPICONTROLLER_STRUCTURE pController, ULONG dwMask) {
    DWORD start = GetTickCount();
    for (;;) {
        if ((SPI_Read(pController->pRegisters, SPI_SR) & dwMask) == dwMask) {
            return TRUE;
        }
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= kDmaTimeoutMs) {
            return FALSE;
        }
        if (WaitForSingleObject(pController->hInterruptEvent, kDmaTimeoutMs - elapsed) == WAIT_OBJECT_0) {
            InterruptDone(pController->dwSysIntr);
        }
    }
}

void EnableInterrupts(PBYTE pRegs, ULONG dwMask) {
    SPI_Write(pRegs, SPI_IDR, SPI_INTERRUPTS_ALL);
    SPI_Write(pRegs, SPI_IER, dwMask);
}

void SetPioChipSelect(PT_SPIDEVICE_STRUCTURE pDevice, int level) {
    if (pDevice->dwPioChipSelectPin != SPI_NO_PIO_CS) {
        pio_set_value(pDevice->dwPioChipSelectPin, level);
    }
}

// The last word of a list that receives nothing at its end must leave the shift register before the
// chip select goes up.
void DrainTransmitter(PT_SPIDEVICE_STRUCTURE pDevice) {
    PBYTE pRegs = pDevice->pController->pRegisters;
    for (int polls = kDrainPolls; polls >= 0; --polls) {
        if (SPI_Read(pRegs, SPI_SR) & SPI_SR_TDRE) {
            break;
        }
    }
    ULONG csr = SPI_Read(pRegs, SPI_CSR(pDevice->wChipSelect));
    DWORD loops = ((csr & SPI_CSR_SCBR_MASK) >> SPI_CSR_SCBR_SHIFT) * kDrainLoopsPerDivider;
    for (volatile DWORD i = 0; i < loops; i = i + 1) {
    }
}

// A transfer that does not finish in time: the PDC stops, the controller is reset (which drops a word
// stuck in it and releases its chip select) with its mode and chip-select registers kept, the PIO chip
// select goes up, and the request fails.
void AbandonTransfer(PT_SPIDEVICE_STRUCTURE pDevice) {
    PBYTE pRegs = pDevice->pController->pRegisters;
    ULONG status = SPI_Read(pRegs, SPI_SR);
    StopPdc(pRegs);
    ULONG mode = SPI_Read(pRegs, SPI_MR);
    ULONG chipSelects[SPI_CHIP_SELECT_COUNT];
    for (DWORD n = 0; n < SPI_CHIP_SELECT_COUNT; ++n) {
        chipSelects[n] = SPI_Read(pRegs, SPI_CSR(n));
    }
    SPI_Write(pRegs, SPI_CR, SPI_CR_SWRST);
    SPI_Write(pRegs, SPI_MR, mode | SPI_MR_PCS_MASK);
    for (DWORD n = 0; n < SPI_CHIP_SELECT_COUNT; ++n) {
        SPI_Write(pRegs, SPI_CSR(n), chipSelects[n]);
    }
    SPI_Write(pRegs, SPI_CR, SPI_CR_SPIEN);
    SetPioChipSelect(pDevice, 1);
    NKDbgPrintfW(TEXT("SPI_DoTransferList - DMA not done after %d ms (status 0x%X), transfer abandoned\r\n"),
                 kDmaTimeoutMs, status);
    SetLastError(ERROR_TIMEOUT);
}

// Programs one record into the PDC's next pair, from half-buffer dwHalf. Both directions always move
// the record's words: a transmit-only record receives into its own transmit half (and drops the
// words), so the receiver never falls behind the transmitter or finds a stale word when the next
// record starts; a receive-only record sends zeros from its receive half.
void QueueRecord(PT_SPICONTROLLER_STRUCTURE pController, PT_SPIDEVICE_STRUCTURE pDevice,
                 const T_SPI_TRANSFER &record, DWORD dwBytes, DWORD dwHalf) {
    PBYTE pRegs = pController->pRegisters;
    DWORD txPhys = pController->dwPhysTxBuffer[dwHalf];
    DWORD rxPhys = pController->dwPhysRxBuffer[dwHalf];
    if (record.pTxBuffer != NULL) {
        memcpy(pController->pVirtTxBuffer[dwHalf], record.pTxBuffer, dwBytes);
    } else {
        memset(pController->pVirtRxBuffer[dwHalf], 0, dwBytes);
    }
    SPI_Write(pRegs, PDC_RNPR, record.pRxBuffer != NULL ? rxPhys : txPhys);
    SPI_Write(pRegs, PDC_RNCR, record.dwCount);
    SPI_Write(pRegs, PDC_TNPR, record.pTxBuffer != NULL ? txPhys : rxPhys);
    SetPioChipSelect(pDevice, 0);
    SPI_Write(pRegs, PDC_TNCR, record.dwCount);
}

}  // namespace

BOOL SPI_Transfer(PT_SPIOPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwInLen) {
    PT_SPIDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    PT_SPICONTROLLER_STRUCTURE pController = pDevice->pController;
    DWORD wordSize = SPI_WordSize(pDevice);
    if (pIn == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD count = dwInLen / sizeof(T_SPI_TRANSFER);
    if (count > kMaxRecords) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's list, then the list with the mapped pointers.
    PT_SPI_TRANSFER pCaller = (PT_SPI_TRANSFER)LocalAlloc(LPTR, (2 * count + 1) * sizeof(T_SPI_TRANSFER));
    if (pCaller == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    PT_SPI_TRANSFER pMapped = pCaller + count;
    memcpy(pCaller, pIn, count * sizeof(T_SPI_TRANSFER));
    BOOL ok = TRUE;
    for (DWORD i = 0; i < count && ok; ++i) {
        ok = Skipped(pCaller[i]) || Fits(pController, pCaller[i], wordSize);
    }
    // Nothing is sent unless every record is sound and every buffer is mapped.
    if (!ok || !MapList(pMapped, pCaller, count, wordSize)) {
        LocalFree(pCaller);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ok = SPI_DoTransferList(pOpen, pMapped, count);
    CloseMappings(pMapped, pCaller, count, wordSize);
    LocalFree(pCaller);
    return ok;
}

BOOL SPI_DoTransferList(PT_SPIOPEN_STRUCTURE pOpen, PT_SPI_TRANSFER pList, DWORD dwCount) {
    PT_SPIDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    PT_SPICONTROLLER_STRUCTURE pController = pDevice->pController;
    PBYTE pRegs = pController->pRegisters;
    EnterCriticalSection(&pController->csLock);
    DWORD wordSize = SPI_WordSize(pDevice);
    SPI_SetChipSelect(pRegs, pController->dwChipSelectDecode ? pDevice->wDecodedChipSelect : pDevice->wChipSelect);
    StopPdc(pRegs);

    DWORD half = 0;
    PBYTE pPrevDest = NULL;
    DWORD prevBytes = 0;
    BOOL started = FALSE;
    BOOL ok = TRUE;
    for (DWORD i = 0; i < dwCount; ++i) {
        const T_SPI_TRANSFER &record = pList[i];
        if (Skipped(record)) {
            continue;
        }
        DWORD bytes = record.dwCount * wordSize;
        QueueRecord(pController, pDevice, record, bytes, half);
        EnableInterrupts(pRegs, SPI_SR_END_BOTH);
        if (!started) {
            // A stale word is discarded only while the PDC is off; once it runs, a read of the
            // receive register would take a word away from it.
            (void)SPI_Read(pRegs, SPI_RDR);
        }
        SPI_Write(pRegs, PDC_PTCR, PDC_PTCR_BOTH_ON);
        // Both end flags: the previous record is complete and this one is in the current registers.
        if (started && !WaitStatus(pController, SPI_SR_END_BOTH)) {
            ok = FALSE;
            break;
        }
        started = TRUE;
        if (pPrevDest != NULL) {
            memcpy(pPrevDest, pController->pVirtRxBuffer[1 - half], prevBytes);
        }
        half = 1 - half;
        pPrevDest = (PBYTE)record.pRxBuffer;
        prevBytes = bytes;
    }
    if (ok) {
        EnableInterrupts(pRegs, SPI_SR_BUFFERS_DONE);
        ok = WaitStatus(pController, SPI_SR_BUFFERS_DONE);
    }
    if (ok) {
        SPI_Write(pRegs, SPI_CR, SPI_CR_LASTXFER);
        SPI_Write(pRegs, PDC_PTCR, PDC_PTCR_BOTH_OFF);
        if (dwCount > 0 && pList[dwCount - 1].pRxBuffer == NULL) {
            DrainTransmitter(pDevice);
        }
        SetPioChipSelect(pDevice, 1);
        if (pPrevDest != NULL) {
            memcpy(pPrevDest, pController->pVirtRxBuffer[1 - half], prevBytes);
        }
    } else {
        AbandonTransfer(pDevice);
    }
    LeaveCriticalSection(&pController->csLock);
    return ok;
}
