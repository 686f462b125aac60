// Card side of the memory-card driver: commands on the card interface, identification of a
// standard-capacity SD card and multiple-block transfers of 512-byte sectors through the interface's
// DMA channel and the instance's two 64 KiB bounce buffers.
#include <string.h>

#include "SDMemory.h"

namespace {

const DWORD kCommandTimeoutMs = 150;
const DWORD kIdentifyBoundMs = 1000;   // ACMD41 busy and CMD13 not-ready loops end here
const DWORD kWriteReadyMs = 300;
const DWORD kWriteBlocksMs = 1000;
// WaitStatus prints the bound that ran out, so 1004, 10001 and 10002 in the log tell which wait of
// a write it was. The 1000 of the block wait is shared with kNotBusyMs.
const DWORD kWriteTxEmptyMs = 1004;
const DWORD kWriteProgramMs = 10001;
const DWORD kWriteProgramAgainMs = 10002;
const DWORD kNotBusyMs = 1000;
const DWORD kReadBaseMs = 200;
const DWORD kReadWordsPerMs = 16;
const DWORD kRetries = 10;
const DWORD kRetryQuietFrom = 6;  // retry messages from this failed try on
const DWORD kRetryPauseMs = 50;
const int kWritePriority = 20;
const DWORD kWordBytes = 4;

// PDC registers relative to the DMA window (+0x100 of the interface).
const DWORD kPdcRpr = 0x00, kPdcRcr = 0x04, kPdcTpr = 0x08, kPdcTcr = 0x0C, kPdcPtcr = 0x20;
const DWORD kPdcStopBoth = 0x202, kPdcStartRx = 0x1, kPdcStartTx = 0x100;

// CSD fields (words as read, w0 = bits 127..96).
const DWORD kCsdReadBlLenShift = 16, kCsdBlLenMask = 0xF, kCsdReadPartialShift = 15;
const DWORD kCsdWriteBlLenShift = 22, kCsdWritePartialShift = 21;
const DWORD kCsdCSizeHighMask = 0x3FF, kCsdCSizeLowShift = 30, kCsdMultShift = 15, kCsdMultMask = 7;

inline DWORD Reg(PDISK p, DWORD off) { return INREG32(p->pMciRegs + off); }
inline void SetReg(PDISK p, DWORD off, DWORD v) { OUTREG32(p->pMciRegs + off, v); }
inline void SetDma(PDISK p, DWORD off, DWORD v) { OUTREG32(p->pDmaRegs + off, v); }

// WaitForStatus, handing back the last status read.
BOOL WaitStatus(PDISK pDisk, DWORD dwMask, DWORD dwErrors, DWORD dwTimeoutMs, DWORD *pdwStatus) {
    // Waits until every bit of dwMask or at least one bit of dwErrors is set. The status is read
    // before each wait on the event, so a bit that is already set needs no interrupt, and an event
    // left over from earlier costs one more pass. A timeout of 0 makes this a single look at the
    // register.
    DWORD dwStart = GetTickCount();
    SetReg(pDisk, MCI_IDR, MCI_ALL_INTERRUPTS);
    SetReg(pDisk, MCI_IER, dwMask | dwErrors);
    BOOL fOk = TRUE;
    DWORD dwStatus = 0;
    for (;;) {
        dwStatus = Reg(pDisk, MCI_SR);
        // An error bit stays until the next command: the wait cannot succeed any more.
        if ((dwStatus & dwMask) == dwMask || (dwStatus & dwErrors) != 0) {
            break;
        }
        // Leaving here keeps fOk TRUE; the test after the loop turns the incomplete status into a
        // failure.
        if (GetTickCount() - dwStart >= dwTimeoutMs) {
            break;
        }
        if (WaitForSingleObject(pDisk->hInterruptEvent, dwTimeoutMs) == WAIT_TIMEOUT) {
            RETAILMSG(1, (TEXT("WaitForSingleObject == WAIT_TIMEOUT (%d)\r\nStatusMask = 0x%X\r\nstatus 0x%x\r\n"),
                          dwTimeoutMs, dwMask, dwStatus));
            fOk = FALSE;
            break;
        }
        // The kernel keeps the interrupt masked until InterruptDone; without it the next pass
        // would sleep until its timeout.
        InterruptDone(pDisk->dwSysIntr);
    }
    // The required bits must stand alone: with the mask and an error bit both set, the value
    // differs from dwMask and the wait fails although the loop ended.
    if (fOk && (dwStatus & (dwMask | dwErrors)) != dwMask) {
        RETAILMSG(1, (TEXT("WaitForStatus error status = 0x%x\r\n"), dwStatus));
        fOk = FALSE;
    }
    InterruptDone(pDisk->dwSysIntr);
    // Status bits can stay set after the wait; with their interrupts left on, the interface would
    // go on signalling between calls.
    SetReg(pDisk, MCI_IDR, MCI_ALL_INTERRUPTS);
    if (pdwStatus != NULL) {
        *pdwStatus = dwStatus;
    }
    return fOk;
}

// Belongs to the latest command, so it has to be read before the next one is issued.
DWORD ResponseWord(PDISK pDisk) { return Reg(pDisk, MCI_RSPR); }

// Ends a multiple-block write that did not finish: the card would take the blocks of the next try as
// a continuation of this one.
void AbortWrite(PDISK pDisk, DWORD dwAddress) {
    // The DMA is stopped first so that no more data is fed in while CMD12 closes the transfer. The
    // card may still be programming blocks it has taken, hence the wait at the end.
    SetDma(pDisk, kPdcPtcr, kPdcStopBoth);
    KV40F_MCI_IssueCommand(pDisk, MCI_CMD12, dwAddress);
    KV40F_MCI_WaitNotBusy(pDisk, kNotBusyMs);
}

// Rounds up to whole DMA words: 512 bytes give 128, 510 give 127 + 1 = 128. Adding after the
// division avoids the wrap that dwLength + 3 would have near the top of the DWORD range.
DWORD WordCount(DWORD dwLength) { return dwLength / kWordBytes + (dwLength % kWordBytes != 0 ? 1 : 0); }

}  // namespace

BOOL WaitForStatus(PDISK pDisk, DWORD dwMask, DWORD dwErrors, DWORD dwTimeoutMs) {
    return WaitStatus(pDisk, dwMask, dwErrors, dwTimeoutMs, NULL);
}

DWORD KV40F_MCI_IssueCommand(PDISK pDisk, DWORD dwCommand, DWORD dwArgument) {
    // The argument goes in first because writing the command register starts the command. The
    // result is 0 on success, MCI_CMD_TIMEOUT when the interface did not become ready, otherwise
    // error bits of the status.
    SetReg(pDisk, MCI_ARGR, dwArgument);
    SetReg(pDisk, MCI_CMDR, dwCommand);
    DWORD dwStatus = 0;
    if (!WaitStatus(pDisk, MCI_SR_CMDRDY, 0, kCommandTimeoutMs, &dwStatus)) {
        return MCI_CMD_TIMEOUT;
    }
    DWORD dwResponse = dwStatus & MCI_SR_RESPONSE_ERRORS;
    if (dwResponse == 0) {
        return 0;
    }
    // The OCR answer carries no CRC.
    if (dwCommand == MCI_ACMD41 && dwResponse == MCI_SR_RCRCE) {
        return 0;
    }
    return dwStatus & MCI_SR_ERRORS;
}

DWORD KV40F_MCI_AppCommand(PDISK pDisk, DWORD dwCommand, DWORD dwArgument) {
    // CMD55 makes the card take the next command as an application command, so nothing may be
    // issued between the two. It carries the stored card address, which has to be 0 until the card
    // has one.
    SetReg(pDisk, MCI_ARGR, pDisk->card.dwRca << SD_RCA_SHIFT);
    SetReg(pDisk, MCI_CMDR, MCI_CMD55);
    WaitForStatus(pDisk, MCI_SR_CMDRDY, 0, kCommandTimeoutMs);
    return KV40F_MCI_IssueCommand(pDisk, dwCommand, dwArgument);
}

DWORD KV40F_MCI_CardStatus(PDISK pDisk, DWORD dwRca) {
    // The result is the card's own status word, not a success code. A failed command comes back as
    // MCI_CMD_TIMEOUT in the same value, whatever the error was.
    if (KV40F_MCI_IssueCommand(pDisk, MCI_CMD13, dwRca << SD_RCA_SHIFT) != 0) {
        return MCI_CMD_TIMEOUT;
    }
    return ResponseWord(pDisk);
}

// Fills four words from register offsets 0, 4, 8 and 12, so pdwWords needs room for four. On
// failure the array keeps its contents, which KV40F_MCI_InitCard relies on for the CSD.
static DWORD ReadLongResponse(PDISK pDisk, DWORD dwCommand, DWORD dwArgument, DWORD *pdwWords) {
    if (KV40F_MCI_IssueCommand(pDisk, dwCommand, dwArgument) != 0) {
        return MCI_CMD_TIMEOUT;
    }
    for (DWORD i = 0; i < 4; ++i) {
        pdwWords[i] = Reg(pDisk, MCI_RSPR + kWordBytes * i);
    }
    return 0;
}

DWORD KV40F_MCI_ReadCID(PDISK pDisk, DWORD *pdwCid) { return ReadLongResponse(pDisk, MCI_CMD2, 0, pdwCid); }

DWORD KV40F_MCI_ReadCSD(PDISK pDisk, DWORD dwRca, DWORD *pdwCsd) {
    return ReadLongResponse(pDisk, MCI_CMD9, dwRca << SD_RCA_SHIFT, pdwCsd);
}

DWORD KV40F_MCI_Select(PDISK pDisk, DWORD dwRca) {
    return KV40F_MCI_IssueCommand(pDisk, MCI_CMD7, dwRca << SD_RCA_SHIFT);
}

DWORD KV40F_MCI_BlockLength(PDISK pDisk, DWORD dwLength) {
    return KV40F_MCI_IssueCommand(pDisk, MCI_CMD16, dwLength);
}

DWORD KV40F_MCI_WaitOCR(PDISK pDisk) {
    // A card without an address answers to address 0, and KV40F_MCI_AppCommand takes the address
    // from this field; a value left from an earlier card would address nobody.
    pDisk->card.dwRca = 0;
    DWORD dwStart = GetTickCount();
    for (;;) {
        if (KV40F_MCI_AppCommand(pDisk, MCI_ACMD41, SD_OCR_WINDOW) != 0) {
            return MCI_INIT_FAILED;
        }
        DWORD dwOcr = ResponseWord(pDisk);
        if (dwOcr & SD_OCR_BUSY_DONE) {
            return dwOcr;
        }
        // A high-capacity card stays busy for ever without the high-capacity bit in the argument.
        if (GetTickCount() - dwStart >= kIdentifyBoundMs) {
            return MCI_INIT_FAILED;
        }
    }
}

static void SetBusWidthBit(PDISK pDisk) {
    DWORD dwSdcr = Reg(pDisk, MCI_SDCR);
    if (pDisk->bBusWidth == 4) {
        SetReg(pDisk, MCI_SDCR, dwSdcr | MCI_SDCR_4BIT);
    } else {
        SetReg(pDisk, MCI_SDCR, dwSdcr & ~MCI_SDCR_4BIT);
    }
}

DWORD KV40F_MCI_BusWidth(PDISK pDisk) {
    DWORD dwStart = GetTickCount();
    for (;;) {
        DWORD dwStatus = KV40F_MCI_CardStatus(pDisk, pDisk->card.dwRca);
        // A status of zero or one with the top bit set also ends the polling and goes on to the
        // select. Running out of time is the case that fails here.
        if ((dwStatus & SD_STATUS_READY_FOR_DATA) || dwStatus == 0 || (LONG)dwStatus < 0) {
            break;
        }
        if (GetTickCount() - dwStart >= kIdentifyBoundMs) {
            return MCI_CMD_TIMEOUT;
        }
    }
    // CMD7 takes the card from stand-by to the transfer state, where ACMD6 and the block commands
    // are accepted.
    KV40F_MCI_Select(pDisk, pDisk->card.dwRca);
    SetBusWidthBit(pDisk);
    DWORD dwArg = pDisk->bBusWidth == 4 ? SD_BUS_WIDTH_4 : SD_BUS_WIDTH_1;
    if (KV40F_MCI_AppCommand(pDisk, MCI_ACMD6, dwArg) != 0) {
        return MCI_CMD_TIMEOUT;
    }
    SetBusWidthBit(pDisk);
    return 0;
}

BOOL KV40F_MCI_WaitNotBusy(PDISK pDisk, DWORD dwTimeoutMs) {
    return WaitForStatus(pDisk, MCI_SR_NOTBUSY, 0, dwTimeoutMs);
}

void DecodeCsd(const DWORD *w, CARD_INFO *pInfo) {
    // The length fields hold exponents: 9 gives 1 << 9 = 512 bytes, 10 gives 1024.
    pInfo->dwReadBlockLen = 1u << ((w[1] >> kCsdReadBlLenShift) & kCsdBlLenMask);
    pInfo->dwWriteBlockLen = 1u << ((w[3] >> kCsdWriteBlLenShift) & kCsdBlLenMask);
    pInfo->bReadPartial = (BYTE)((w[1] >> kCsdReadPartialShift) & 1);
    pInfo->bWritePartial = (BYTE)((w[3] >> kCsdWritePartialShift) & 1);
    // C_SIZE is split over two words: ten high bits in w[1], two low bits in w[2]. With 0x3FF and
    // 3 it is 0xFFC | 3 = 4095, plus one 4096. A multiplier field of 7 shifts by 9, giving 2097152
    // blocks, and with 1024-byte blocks the capacity is 2 GiB.
    ULONGLONG ullCSize = (((w[1] & kCsdCSizeHighMask) << 2) | (w[2] >> kCsdCSizeLowShift)) + 1ull;
    ULONGLONG ullBlocks = ullCSize << (((w[2] >> kCsdMultShift) & kCsdMultMask) + 2);
    pInfo->ullCapacity = (ULONGLONG)pInfo->dwReadBlockLen * ullBlocks;
}

DWORD KV40F_MCI_InitCard(PDISK pDisk) {
    // The order follows the card's states. The CSD can be read while the card is in stand-by, so
    // that step comes after CMD3 and before KV40F_MCI_BusWidth, which selects the card.
    KV40F_MCI_IssueCommand(pDisk, MCI_CMD0, 0);
    if (KV40F_MCI_WaitOCR(pDisk) == MCI_INIT_FAILED) {
        return MCI_INIT_FAILED;
    }
    KV40F_MCI_ReadCID(pDisk, pDisk->adwCid);
    KV40F_MCI_IssueCommand(pDisk, MCI_CMD3, 0);
    // The card publishes its address in the upper half of the CMD3 answer; the addressed commands
    // below depend on it.
    pDisk->card.dwRca = ResponseWord(pDisk) >> SD_RCA_SHIFT;
    // If the CSD cannot be read, these zeros are decoded: block length 1, (0 + 1) << 2 = 4 blocks,
    // a capacity of 4 bytes. That is 0 whole sectors, so CheckRequest refuses a request for one or
    // more.
    DWORD adwCsd[4] = {0, 0, 0, 0};
    KV40F_MCI_ReadCSD(pDisk, pDisk->card.dwRca, adwCsd);
    DecodeCsd(adwCsd, &pDisk->card);
    // Replaces the decoded lengths, but after the capacity was worked out from them. A card may
    // report 1024-byte blocks; the transfers still use SD_BLOCK, which CMD16 sets below.
    pDisk->card.dwReadBlockLen = SD_BLOCK;
    pDisk->card.dwWriteBlockLen = SD_BLOCK;
    if (KV40F_MCI_BusWidth(pDisk) != 0) {
        return MCI_INIT_FAILED;
    }
    if (KV40F_MCI_BlockLength(pDisk, SD_BLOCK) != 0) {
        return MCI_INIT_FAILED;
    }
    return MCI_INIT_DONE;
}

// The checks both transfers make before anything moves; 0 when the transfer may start.
static int TransferRefused(PDISK pDisk, DWORD dwAddress, DWORD dwLength, DWORD dwBlock, BYTE bPartial) {
    // The results match the test numbers in the callers' messages. Both transfers leave their
    // state set even on success, so the caller has to put MCI_XFER_IDLE back before the next one.
    // The 64-bit sum keeps an address near 4 GiB from wrapping, and the zero test guards the
    // remainder here and the division in SetTransferMode.
    if (pDisk->bTransferState != MCI_XFER_IDLE) return 1;
    if ((ULONGLONG)dwAddress + dwLength > pDisk->card.ullCapacity) return 3;
    if (dwBlock == 0 || dwAddress % dwBlock != 0) return 4;
    if (dwLength < dwBlock && !bPartial) return 5;
    return 0;
}

static void SetTransferMode(PDISK pDisk, DWORD dwBits, DWORD dwBlock, DWORD dwLength) {
    // Mode bits outside MCI_MR_LOW_MASK are replaced for each transfer. The block register holds
    // the length above the count: 65536 bytes in 512-byte blocks give a count of 128.
    SetReg(pDisk, MCI_MR, (Reg(pDisk, MCI_MR) & MCI_MR_LOW_MASK) | dwBits | (dwBlock << MCI_BLKLEN_SHIFT));
    SetReg(pDisk, MCI_BLKR, (dwBlock << MCI_BLKLEN_SHIFT) | (dwLength / dwBlock));
}

DWORD KV40F_MCI_ReadMultipleBlock(PDISK pDisk, DWORD dwAddress, DWORD dwBuffer, DWORD dwLength) {
    DWORD dwBlock = pDisk->card.dwReadBlockLen;
    switch (TransferRefused(pDisk, dwAddress, dwLength, dwBlock, pDisk->card.bReadPartial)) {
    case 1: RETAILMSG(1, (TEXT("KV40F_MCI_ReadBlock-ERROR-test1\n\r"))); return MCI_READ_FAILED;
    case 3: RETAILMSG(1, (TEXT("KV40F_MCI_ReadBlock-ERROR-test3\n\r"))); return MCI_READ_FAILED;
    case 4: RETAILMSG(1, (TEXT("KV40F_MCI_ReadBlock-ERROR-test4\n\r"))); return MCI_READ_FAILED;
    case 5: RETAILMSG(1, (TEXT("KV40F_MCI_ReadBlock-ERROR-test5\n\r"))); return MCI_READ_FAILED;
    default: break;
    }
    SetTransferMode(pDisk, MCI_MR_PDCMODE, dwBlock, dwLength);
    DWORD dwWords = WordCount(dwLength);
    // Both directions are stopped before the pointer and count are loaded, so a leftover transfer
    // cannot run on with half of the new values.
    SetDma(pDisk, kPdcPtcr, kPdcStopBoth);
    SetDma(pDisk, kPdcRpr, dwBuffer);
    SetDma(pDisk, kPdcRcr, dwWords);
    // The read of the receive register that follows discards a leftover word, which the DMA would
    // otherwise store as the first word of the sector.
    pDisk->bTransferState = MCI_XFER_READ;
    (void)Reg(pDisk, MCI_RDR);
    // Reception is armed before CMD18, as data may start to arrive as soon as the card has
    // accepted it.
    SetDma(pDisk, kPdcPtcr, kPdcStartRx);
    if (KV40F_MCI_IssueCommand(pDisk, MCI_CMD18, dwAddress) != 0) {
        return MCI_READ_FAILED;
    }
    // The bound grows with the length: one sector is 128 words, 128 / 16 + 200 = 208 ms; 64 KiB is
    // 16384 words and gets 1224 ms.
    if (!WaitForStatus(pDisk, MCI_SR_BLKE, MCI_SR_READ_ERRORS, dwWords / kReadWordsPerMs + kReadBaseMs)) {
        RETAILMSG(1, (TEXT(" read multiple Prb\r\n")));
        KV40F_MCI_IssueCommand(pDisk, MCI_CMD12, dwAddress);
        return MCI_READ_FAILED;
    }
    // The zero timeout allows one look: the DMA must already have stored everything when the block
    // end is reported.
    if (!WaitForStatus(pDisk, MCI_SR_ENDRX, MCI_SR_READ_ERRORS, 0)) {
        RETAILMSG(1, (TEXT("KV40F_MCI_ReadMultipleBlock err 1b\r\n")));
        KV40F_MCI_IssueCommand(pDisk, MCI_CMD12, dwAddress);
        return MCI_READ_FAILED;
    }
    if (KV40F_MCI_IssueCommand(pDisk, MCI_CMD12, dwAddress) != 0) {
        RETAILMSG(1, (TEXT("KV40F_MCI_ReadMultipleBlock err 2\r\n")));
        return MCI_READ_FAILED;
    }
    if (Reg(pDisk, MCI_SR) & MCI_SR_READ_ERRORS) {
        RETAILMSG(1, (TEXT("KV40F_MCI_ReadBlock-ERROR\n\r")));
        return MCI_READ_FAILED;
    }
    return MCI_READ_DONE;
}

DWORD KV40F_MCI_WriteMultipleBlock(PDISK pDisk, DWORD dwAddress, DWORD dwBuffer, DWORD dwLength) {
    DWORD dwBlock = pDisk->card.dwWriteBlockLen;
    switch (TransferRefused(pDisk, dwAddress, dwLength, dwBlock, pDisk->card.bWritePartial)) {
    case 1: RETAILMSG(1, (TEXT("KV40F_MCI_WriteBlock-ERROR-test1\n\r"))); return MCI_WRITE_FAILED;
    case 3: RETAILMSG(1, (TEXT("KV40F_MCI_WriteBlock-ERROR-test3\n\r"))); return MCI_WRITE_FAILED;
    case 4: RETAILMSG(1, (TEXT("KV40F_MCI_WriteBlock-ERROR-test4\n\r"))); return MCI_WRITE_FAILED;
    case 5: RETAILMSG(1, (TEXT("KV40F_MCI_WriteBlock-ERROR-test5\n\r"))); return MCI_WRITE_FAILED;
    default: break;
    }
    SetTransferMode(pDisk, MCI_MR_RDPROOF | MCI_MR_WRPROOF | MCI_MR_PDCMODE, dwBlock, dwLength);
    DWORD dwWords = WordCount(dwLength);
    // Nothing has been sent to the card yet, so this exit needs no AbortWrite, unlike the failures
    // after CMD25.
    if (!WaitForStatus(pDisk, MCI_SR_NOTBUSY, 0, kWriteReadyMs)) {
        RETAILMSG(1, (TEXT("writemultiple : not ready\r\n")));
        return MCI_WRITE_FAILED;
    }
    SetDma(pDisk, kPdcPtcr, kPdcStopBoth);
    SetDma(pDisk, kPdcTpr, dwBuffer);
    SetDma(pDisk, kPdcTcr, dwWords);
    pDisk->bTransferState = MCI_XFER_WRITE;
    if (KV40F_MCI_IssueCommand(pDisk, MCI_CMD25, dwAddress) != 0) {
        AbortWrite(pDisk, dwAddress);
        return MCI_WRITE_FAILED;
    }
    // Unlike in a read, the DMA starts after the command: the card takes data only once it has
    // answered CMD25.
    SetDma(pDisk, kPdcPtcr, kPdcStartTx);
    if (!WaitForStatus(pDisk, MCI_SR_BLKE, MCI_SR_UNRE, kWriteBlocksMs)) {
        RETAILMSG(1, (TEXT("writemultiple : Prb\r\n")));
        AbortWrite(pDisk, dwAddress);
        return MCI_WRITE_FAILED;
    }
    // Gives the transmit side time to drain, so that CMD12 does not cut off the last words.
    WaitForStatus(pDisk, MCI_SR_TXBUFE, MCI_SR_UNRE, kWriteTxEmptyMs);
    if (KV40F_MCI_IssueCommand(pDisk, MCI_CMD12, dwAddress) != 0) {
        AbortWrite(pDisk, dwAddress);
        return MCI_WRITE_FAILED;
    }
    DWORD dwStatus = 0;
    WaitStatus(pDisk, MCI_SR_NOTBUSY, MCI_SR_UNRE, kWriteProgramMs, &dwStatus);
    // The underrun flag is kept from the first wait, because the second one reads the status anew.
    DWORD dwUnderrun = dwStatus & MCI_SR_UNRE;
    WaitForStatus(pDisk, MCI_SR_NOTBUSY, MCI_SR_UNRE, kWriteProgramAgainMs);
    if (dwUnderrun) {
        RETAILMSG(1, (TEXT("KV40F_MCI_WriteBlock-ERROR-loop %d\n\r"), 0));
        return MCI_WRITE_FAILED;
    }
    return MCI_WRITE_DONE;
}

// ---- Sectors -----------------------------------------------------------------------------------------------

namespace {

// Walks the caller's scatter-gather buffers, each mapped into the driver while it is in use.
class SgCursor {
public:
    // Open has to succeed before the first Move. One buffer at a time is mapped, and the
    // descriptor serves both opening and closing: ARG_I_PTR when the driver reads caller data,
    // ARG_O_PTR when it fills it.
    SgCursor(PSG_REQ pReq, DWORD dwDescriptor) : m_pReq(pReq), m_dwDescriptor(dwDescriptor) {}
    ~SgCursor() { Release(); }

    BOOL Open() { return Map(0); }

    // Copies dwBytes between the bounce buffer and the caller buffers; FALSE when a buffer cannot be
    // mapped.
    BOOL Move(PBYTE pBounce, DWORD dwBytes, BOOL fToBounce) {
        while (dwBytes > 0) {
            // The next buffer is mapped when bytes are still needed, so a run that ends exactly at
            // a buffer's end asks for no further one. The position survives between calls. With
            // buffers of 700 and 324 bytes, a move of 1024 copies 700, switches and copies 324; an
            // empty buffer is passed over the same way.
            if (m_dwOffset == m_pReq->sr_sglist[m_dwIndex].sb_len) {
                // Has to come before Map changes m_dwIndex, since Release finds the address and
                // length to close under that index.
                Release();
                if (!Map(m_dwIndex + 1)) {
                    return FALSE;
                }
            }
            DWORD dwLen = m_pReq->sr_sglist[m_dwIndex].sb_len - m_dwOffset;
            DWORD dwNow = dwLen < dwBytes ? dwLen : dwBytes;
            if (fToBounce) {
                memcpy(pBounce, m_pMapped + m_dwOffset, dwNow);
            } else {
                memcpy(m_pMapped + m_dwOffset, pBounce, dwNow);
            }
            pBounce += dwNow;
            m_dwOffset += dwNow;
            dwBytes -= dwNow;
        }
        return TRUE;
    }

    void Release() {
        if (m_pMapped != NULL) {
            const SG_BUF &b = m_pReq->sr_sglist[m_dwIndex];
            CeCloseCallerBuffer(m_pMapped, b.sb_buf, b.sb_len, m_dwDescriptor);
            m_pMapped = NULL;
        }
    }

private:
    BOOL Map(DWORD dwIndex) {
        if (dwIndex >= m_pReq->sr_num_sg || dwIndex >= MAX_SG_BUF) {
            return FALSE;
        }
        const SG_BUF &b = m_pReq->sr_sglist[dwIndex];
        PVOID pMapped = NULL;
        if (FAILED(CeOpenCallerBufferPtr(&pMapped, b.sb_buf, b.sb_len, m_dwDescriptor, FALSE)) || pMapped == NULL) {
            return FALSE;
        }
        m_dwIndex = dwIndex;
        m_dwOffset = 0;
        m_pMapped = (PBYTE)pMapped;
        return TRUE;
    }

    PSG_REQ m_pReq;
    DWORD m_dwDescriptor;
    DWORD m_dwIndex = 0;
    DWORD m_dwOffset = 0;
    PBYTE m_pMapped = NULL;
};

// TRUE when every caller buffer the run uses can be opened. A write stopped at a bad buffer half-way
// would leave sectors written behind an error that says the request was refused.
BOOL CallerBuffersReachable(PSG_REQ pReq, DWORD dwDescriptor) {
    // For 2 sectors and three buffers of 600 bytes the rest goes 1024, 424, 0, so the third buffer
    // is not tried. Whether the buffers add up to enough is left to CheckRequest.
    ULONGLONG ullLeft = (ULONGLONG)pReq->sr_num_sec * SD_BLOCK;
    for (DWORD i = 0; i < pReq->sr_num_sg && i < MAX_SG_BUF && ullLeft > 0; ++i) {
        const SG_BUF &b = pReq->sr_sglist[i];
        PVOID pMapped = NULL;
        if (FAILED(CeOpenCallerBufferPtr(&pMapped, b.sb_buf, b.sb_len, dwDescriptor, FALSE)) || pMapped == NULL) {
            return FALSE;
        }
        CeCloseCallerBuffer(pMapped, b.sb_buf, b.sb_len, dwDescriptor);
        ullLeft -= ullLeft < b.sb_len ? ullLeft : b.sb_len;
    }
    return TRUE;
}

// 0 when the request fits the card and its buffers; otherwise its Win32 status.
DWORD CheckRequest(PDISK pDisk, PSG_REQ pReq, const WCHAR *pszMessage) {
    ULONGLONG ullSectors = pDisk->card.ullCapacity / SD_BLOCK;
    // Added in 64 bits: a start of 0xFFFFFFFF with 2 sectors would wrap to 1 in 32 bits and pass.
    if ((ULONGLONG)pReq->sr_start + pReq->sr_num_sec > ullSectors) {
        return ERROR_INVALID_PARAMETER;
    }
    ULONGLONG ullSpace = 0;
    DWORD dwBuffers = pReq->sr_num_sg < MAX_SG_BUF ? pReq->sr_num_sg : MAX_SG_BUF;
    for (DWORD i = 0; i < dwBuffers; ++i) {
        ullSpace += pReq->sr_sglist[i].sb_len;
    }
    ULONGLONG ullNeeded = (ULONGLONG)pReq->sr_num_sec * SD_BLOCK;
    // More space than needed is accepted. Entries past MAX_SG_BUF are not counted, in step with
    // SgCursor::Map, which refuses them.
    if (ullSpace < ullNeeded) {
        DEBUGMSG(ZONE_IO, (pszMessage, (DWORD)ullSpace, (DWORD)ullNeeded));
        return ERROR_GEN_FAILURE;
    }
    return 0;
}

DWORD Finish(PDISK pDisk, PSG_REQ pReq, DWORD dwStatus, BOOL fWaitNotBusy) {
    if (fWaitNotBusy) {
        KV40F_MCI_WaitNotBusy(pDisk, kNotBusyMs);
    }
    // Without this reset, TransferRefused would turn down the next transfer. The return value is
    // SD_BLOCK on success, whatever the sector count, and 0 on error; the reason is in sr_status.
    pDisk->bTransferState = MCI_XFER_IDLE;
    pReq->sr_status = dwStatus;
    return dwStatus == 0 ? SD_BLOCK : 0;
}

}  // namespace

DWORD SDMemWrite(PDISK pDisk, PSG_REQ pReq) {
    DEBUGMSG(ZONE_IO, (TEXT("SDMemory: +SDMemWrite\n")));
    HANDLE hThread = GetCurrentThread();
    int nPriority = CeGetThreadPriority(hThread);
    // Each path runs to the restoring call at the end; an early return added in between would
    // leave the calling thread at this priority.
    CeSetThreadPriority(hThread, kWritePriority);
    DWORD dwStatus = CheckRequest(pDisk, pReq,
                                  TEXT("SDMemWrite: SG Buffer space %d bytes less than block write size %d bytes\r\n"));
    if (dwStatus == 0) {
        DEBUGMSG(ZONE_IO, (TEXT("SDMemWrite: Writing blocks %d-%d\r\n"), pReq->sr_start,
                           pReq->sr_start + pReq->sr_num_sec - 1));
        SgCursor sg(pReq, ARG_I_PTR);
        if (!CallerBuffersReachable(pReq, ARG_I_PTR) || !sg.Open()) {
            dwStatus = ERROR_INVALID_PARAMETER;
        }
        DWORD dwSector = pReq->sr_start;
        DWORD dwLeft = pReq->sr_num_sec;
        while (dwStatus == 0 && dwLeft > 0) {
            DWORD dwChunk = dwLeft < SD_CHUNK_SECTORS ? dwLeft : SD_CHUNK_SECTORS;
            // Filled once per chunk, outside the retry loop: each try sends the same bytes and the
            // cursor moves on once.
            if (!sg.Move(pDisk->writeBuffer.pVirtual, dwChunk * SD_BLOCK, TRUE)) {
                dwStatus = ERROR_INVALID_PARAMETER;
                break;
            }
            KV40F_MCI_WaitNotBusy(pDisk, kNotBusyMs);
            pDisk->bTransferState = MCI_XFER_IDLE;
            // Stands until a try succeeds. After ten failures it also ends the outer loop: later
            // chunks are not written, earlier ones stay on the card.
            dwStatus = ERROR_WRITE_FAULT;
            for (DWORD dwTry = 1; dwTry <= kRetries; ++dwTry) {
                // The card is addressed in bytes, so sector 1000 becomes 512000. The DMA gets the
                // physical address of the buffer that Move filled through its virtual one.
                if (KV40F_MCI_WriteMultipleBlock(pDisk, dwSector * SD_BLOCK, pDisk->writeBuffer.Physical.LowPart,
                                                 dwChunk * SD_BLOCK) == MCI_WRITE_DONE) {
                    dwStatus = 0;
                    break;
                }
                pDisk->bTransferState = MCI_XFER_IDLE;
                Sleep(kRetryPauseMs);
                if (dwTry >= kRetryQuietFrom) {
                    RETAILMSG(1, (TEXT("WriteData : retry %d\r\n"), dwTry));
                }
            }
            dwSector += dwChunk;
            dwLeft -= dwChunk;
        }
    }
    DWORD dwResult = Finish(pDisk, pReq, dwStatus, TRUE);
    CeSetThreadPriority(hThread, nPriority);
    DEBUGMSG(ZONE_IO, (TEXT("SDMemory: -SDMemWrite\n")));
    return dwResult;
}

DWORD SDMemRead(PDISK pDisk, PSG_REQ pReq) {
    DEBUGMSG(ZONE_IO, (TEXT("SDMemory: +SDMemRead\n")));
    DWORD dwStatus = CheckRequest(pDisk, pReq,
                                  TEXT("SDMemRead: SG Buffer space %d bytes less than block read size %d bytes\r\n"));
    if (dwStatus == 0) {
        DEBUGMSG(ZONE_IO, (TEXT("SDMemRead: Reading blocks %d-%d\r\n"), pReq->sr_start,
                           pReq->sr_start + pReq->sr_num_sec - 1));
        SgCursor sg(pReq, ARG_O_PTR);
        // Later buffers are not tried in advance as for a write: a read changes nothing on the
        // card, so a bad buffer can be found when it is reached.
        if (!sg.Open()) {
            dwStatus = ERROR_INVALID_PARAMETER;
        }
        DWORD dwSector = pReq->sr_start;
        DWORD dwLeft = pReq->sr_num_sec;
        while (dwStatus == 0 && dwLeft > 0) {
            DWORD dwChunk = dwLeft < SD_CHUNK_SECTORS ? dwLeft : SD_CHUNK_SECTORS;
            dwStatus = ERROR_READ_FAULT;
            for (DWORD dwTry = 1; dwTry <= kRetries; ++dwTry) {
                pDisk->bTransferState = MCI_XFER_IDLE;
                if (KV40F_MCI_ReadMultipleBlock(pDisk, dwSector * SD_BLOCK, pDisk->readBuffer.Physical.LowPart,
                                                dwChunk * SD_BLOCK) == MCI_READ_DONE) {
                    dwStatus = 0;
                    break;
                }
                pDisk->bTransferState = MCI_XFER_IDLE;
                Sleep(kRetryPauseMs);
                if (dwTry >= kRetryQuietFrom) {
                    RETAILMSG(1, (TEXT("ReadData : retry %d\r\n"), dwTry));
                }
            }
            // Copied out after a try has succeeded, so the data of a failed try does not reach the
            // caller. A buffer that cannot be mapped ends the request without another read.
            if (dwStatus == 0 && !sg.Move(pDisk->readBuffer.pVirtual, dwChunk * SD_BLOCK, FALSE)) {
                dwStatus = ERROR_INVALID_PARAMETER;
            }
            dwSector += dwChunk;
            dwLeft -= dwChunk;
        }
    }
    DWORD dwResult = Finish(pDisk, pReq, dwStatus, FALSE);
    DEBUGMSG(ZONE_IO, (TEXT("SDMemory: -SDMemRead\n")));
    return dwResult;
}
