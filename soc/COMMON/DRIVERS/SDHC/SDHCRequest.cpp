// SD host request path: a bus request becomes a command on the card interface, its data moves through
// the two DMA buffers and the PDC, the interrupt status is dispatched, errors map to the bus driver's
// status values and FinishRequest ends every request.
#include <string.h>

#include "SDHC.h"

namespace {

// Counts submissions in all, not retries: the loop in BusRequestHandler runs at least once and at
// most three times.
const DWORD kFastPathAttempts = 3;
const DWORD kBackOffStartMs = 8;
const DWORD kBackOffStepMs = 7;
const DWORD kNotBusyWaitMs = 1000;
// HandleTxDma raises a smaller count in the current transmit counter to this value.
const DWORD kTxMinimumBytes = 12;
const DWORD kMaxResponseType = SD_RESPONSE_R6;
const DWORD kOpenDrainLastCommand = 3;
const UCHAR kCmdSendOpCond = 1, kCmdIoSendOpCond = 5, kCmdStop = 12, kCmdIoRwExtended = 53;
const DWORD kSdioBlockModeArg = 1u << 27;
const DWORD kSdioByteModeFullBlock = 512;
const DWORD kLongResponseWords = 4;

// The place in a caller's block buffer that a transfer has reached, computed as an address: a caller's
// wild pointer must reach the safe copy (which refuses it), not overflow a pointer expression first.
PUCHAR AtOffset(PUCHAR pBuffer, DWORD dwOffset) { return (PUCHAR)((UINT_PTR)pBuffer + dwOffset); }

// Writes the lowest byte first and one byte at a time, so pDst needs no alignment;
// HandleCommandComplete passes an odd offset. 0x11223344 is stored as 44 33 22 11.
void PutWord(UCHAR *pDst, DWORD dwWord) {
    for (DWORD i = 0; i < sizeof(DWORD); ++i) {
        pDst[i] = (UCHAR)(dwWord >> (8 * i));
    }
}

}  // namespace

// ---- Bus requests ------------------------------------------------------------------------------------------

SD_API_STATUS CSDHCBase::BusRequestHandler(DWORD dwSlot, PSD_BUS_REQUEST pRequest) {
    // The bus is taken once per request and has to be given back once: here for a refusal, at the
    // end of the fast path, or in FinishRequest or AbandonRequest when the interrupt path ends the
    // request.
    SDHCBoardSpecificGetBus();
    DEBUGCHK(pRequest != NULL);
    if (pRequest == NULL) {
        SDHCBoardSpecificReleaseBus();
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    Lock();
    // There is one current request at a time, so one that is still present is ended as cancelled
    // before its fields are overwritten.
    if (m_pCurrentRequest != NULL) {
        DEBUGCHK(m_pCurrentRequest == NULL);
        FinishRequest(m_pCurrentRequest, SD_API_STATUS_CANCELED);
    }
    m_fFastPath = FALSE;
    m_pCurrentRequest = pRequest;
    m_dwCurrentSlot = dwSlot;
    // The request's time bound runs from here, across the fast path's retries.
    m_dwRequestStart = GetTickCount();
    CSDHCSlotBase *pSlot = GetSlot(dwSlot);
    if (pSlot != NULL) {
        pSlot->SelectSlot();
    }
    SD_API_STATUS result;
    // Polling is chosen for requests without data and for transfers below the threshold. A
    // transfer of exactly m_dwPollingThreshold bytes takes the interrupt path.
    BOOL fFast = (pRequest->SystemFlags & SD_FAST_PATH_AVAILABLE) != 0 &&
                 (pRequest->TransferClass == SD_TRANSFER_COMMAND ||
                  pRequest->NumBlocks * pRequest->BlockSize < m_dwPollingThreshold);
    if (fFast) {
        DWORD dwAttempts = kFastPathAttempts;
        m_fFastPath = TRUE;
        // This thread reads the status itself by calling HandleInterrupt, so the controller
        // interrupt stays off until the request is over. HandleInterrupt takes the lock this
        // thread already holds, so the lock has to allow re-entry by its owner.
        EnableControllerInterrupt(FALSE);
        do {
            result = SubmitBusRequestHandler(pRequest, TRUE);
            if (result == SD_API_STATUS_PENDING) {
                // FinishRequest and AbandonRequest end this loop by clearing m_pCurrentRequest.
                // ExpireRequest reaches one of them, so a card that never answers cannot hold the
                // loop beyond the time bound.
                while (m_pCurrentRequest != NULL) {
                    HandleInterrupt();
                    if (m_pCurrentRequest != NULL && RequestExpired()) {
                        ExpireRequest();
                    }
                }
                result = m_FastPathStatus == SD_API_STATUS_SUCCESS ? SD_API_STATUS_FAST_PATH_SUCCESS
                                                                    : m_FastPathStatus;
                // The request was cleared when the attempt ended. It has to be current again for a
                // retry, because SubmitBusRequestHandler reads NULL as abandoned and the polling
                // loop would not run.
                if (result != SD_API_STATUS_FAST_PATH_SUCCESS) {
                    m_pCurrentRequest = pRequest;
                }
            }
            --dwAttempts;
        } while (result != SD_API_STATUS_FAST_PATH_SUCCESS && result != SD_API_STATUS_CANCELED && dwAttempts > 0 &&
                 !RequestExpired());
        if (result != SD_API_STATUS_FAST_PATH_SUCCESS) {
            RETAILMSG(1, (TEXT("FastPath requets failed\r\n")));
        }
        // The request and the fast path flag are cleared before the interrupt comes back on, so
        // the interrupt thread finds nothing to work on. In this mode FinishRequest neither
        // releases the bus nor reports to the bus driver; the return value carries the outcome.
        m_pCurrentRequest = NULL;
        DEBUGCHK(m_fFastPath);
        m_fFastPath = FALSE;
        EnableControllerInterrupt(TRUE);
        Unlock();
        SDHCBoardSpecificReleaseBus();
        return result;
    }
    pRequest->SystemFlags &= ~SD_FAST_PATH_AVAILABLE;
    result = SubmitBusRequestHandler(pRequest, FALSE);
    if (result != SD_API_STATUS_PENDING) {
        // Refused before it reached the hardware: nothing will finish it, so it ends here. A request
        // abandoned on the way has released the bus already.
        BOOL fAbandoned = m_pCurrentRequest == NULL;
        m_pCurrentRequest = NULL;
        Unlock();
        if (!fAbandoned) {
            SDHCBoardSpecificReleaseBus();
        }
        return result;
    }
    // Signalled while the lock is still held: a thread that goes on to HandleInterrupt waits there
    // until this function has let go.
    SetEvent(m_hRequestEvent);
    Unlock();
    return result;
}

// Builds the command word and interrupt mask, prepares the DMA for a data request, then starts the
// command. PENDING means the command was sent; any other result means it was not. The per-request
// state is reset first, so the fast path can call this again for the same request and start from
// the first byte.
SD_API_STATUS CSDHCBase::SubmitBusRequestHandler(PSD_BUS_REQUEST pRequest, BOOL) {
    m_dwDataOffset = 0;
    m_fCommandDone = FALSE;
    m_fDataDone = FALSE;
    m_CopyStatus = SD_API_STATUS_SUCCESS;
    // Kept apart from the request, because ExpireRequest may have to report the command after the
    // request has gone.
    m_dwCurrentCommand = pRequest->CommandCode;
    DWORD dwCommand = pRequest->CommandCode | MCI_CMD_MAXLAT;
    DWORD dwInterrupts = MCI_SR_CMDRDY;
    DWORD dwErrorMask = MCI_SR_RESPONSE_ERRORS;
    DWORD dwType = pRequest->CommandResponse.ResponseType;
    if (dwType > kMaxResponseType) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    if (dwType == SD_RESPONSE_R2) {
        dwCommand |= MCI_CMD_RSP_136;
    } else if (dwType != SD_RESPONSE_NONE) {
        dwCommand |= MCI_CMD_RSP_48;
    }
    // CMD0 to CMD3 belong to card identification, where the command line is driven open drain.
    if (pRequest->CommandCode <= kOpenDrainLastCommand) {
        dwCommand |= MCI_CMD_OPEN_DRAIN;
    }
    // R3 and R4 responses carry no valid CRC, so a CRC error on them must not fail the request.
    if (dwType == SD_RESPONSE_R3 || dwType == SD_RESPONSE_R4) {
        dwErrorMask &= ~MCI_SR_RCRCE;
    }
    if (pRequest->TransferClass != SD_TRANSFER_WRITE) {
        dwCommand |= MCI_CMD_READ;
    }
    // CMD12 ends a transfer and may have to go out while the card is still busy. Other commands
    // first give the card up to a second; the result is not used, so the command follows even when
    // that time runs out.
    if (pRequest->CommandCode == kCmdStop) {
        dwCommand |= MCI_CMD_STOP_DATA;
    } else {
        WaitCardNotBusy(kNotBusyWaitMs);
    }
    DWORD dwTransferControl = 0;
    if (pRequest->TransferClass != SD_TRANSFER_COMMAND) {
        DWORD dwMode = Read(MCI_MR);
        // The PDC is stopped and its counters are zeroed before SweepBuffers takes the descriptors
        // back. In the other order a channel could still be working on a buffer that is already
        // being filled again.
        Write(PDC_PTCR, PDC_PTCR_BOTH_OFF);
        Write(PDC_RCR, 0);
        Write(PDC_RNCR, 0);
        Write(PDC_TCR, 0);
        Write(PDC_TNCR, 0);
        SweepBuffers();
        // A block size that is a multiple of four, such as 512, clears the byte-transfer bit; a
        // size such as 6 sets it.
        m_fWordMode = (pRequest->BlockSize % sizeof(DWORD)) == 0;
        if (m_fWordMode) {
            dwMode &= ~MCI_MR_PDCFBYTE;
        } else {
            dwMode |= MCI_MR_PDCFBYTE;
        }
        // The first counter falls when the PDC has finished a buffer, the second when a chunk is
        // given a buffer. Their difference is the data held in the ready, PDC and done queues.
        m_dwBytesOutstanding = m_dwBytesNotStaged = pRequest->BlockSize * pRequest->NumBlocks;
        dwMode |= MCI_MR_PDCMODE;
        dwMode = (dwMode & ~MCI_MR_BLKLEN_MASK) | (pRequest->BlockSize << MCI_BLKLEN_SHIFT);
        DWORD dwBlock = (pRequest->BlockSize << MCI_BLKLEN_SHIFT) | pRequest->NumBlocks;
        // CMD53 states its own mode in the argument. In byte mode the block register holds the
        // byte count without a block length, and 512 is written as 0: a 64-byte transfer gives 64,
        // a 512-byte one gives 0.
        if (pRequest->CommandCode == kCmdIoRwExtended) {
            if ((pRequest->CommandArgument & kSdioBlockModeArg) == 0) {
                dwCommand |= MCI_CMD_SDIO_BYTE;
                dwBlock = pRequest->BlockSize == kSdioByteModeFullBlock ? 0 : pRequest->BlockSize;
            } else {
                dwCommand |= MCI_CMD_SDIO_BLOCK;
            }
        } else if (pRequest->NumBlocks > 1) {
            dwCommand |= MCI_CMD_MULTIPLE;
        }
        if (pRequest->TransferClass == SD_TRANSFER_WRITE) {
            // What ends a write depends on its kind: this flag for several blocks, the not-busy
            // flag that HandleTxDma enables for one block, and the last DMA buffer for CMD53.
            if (pRequest->NumBlocks > 1) {
                dwInterrupts |= MCI_SR_BLKE;
            }
            dwInterrupts |= MCI_SR_TX;
            // The data is staged before the command: a caller buffer that cannot be read is refused
            // before the card hears anything.
            StageTxData(pRequest);
            if (m_CopyStatus != SD_API_STATUS_SUCCESS) {
                SweepBuffers();
                return m_CopyStatus;
            }
            // Passing the whole transmit mask as the status makes the handler act as if both PDC
            // buffers had just run out, so it loads the current and the next pair. The PDC queue
            // is empty here, so nothing is retired. FALSE keeps the channel off until the response
            // has arrived.
            HandleTxDma(MCI_SR_TX, FALSE);
        } else {
            // A card may send data right after the command, so the receive channel is opened
            // together with it below. For writes and plain commands this value stays 0.
            dwTransferControl = PDC_PTCR_RXTEN;
            dwInterrupts |= MCI_SR_RX;
            ArmRxBuffers();
            HandleRxDma(MCI_SR_RX, FALSE);
        }
        if (m_pCurrentRequest == NULL) {
            // The bus cancelled the request while its data was being prepared and it has been abandoned:
            // nothing is sent and no interrupt is enabled, or its sources would stay up with no request.
            return SD_API_STATUS_CANCELED;
        }
        dwCommand |= MCI_CMD_START_DATA;
        dwErrorMask |= MCI_SR_DATA_ERRORS;
        Write(MCI_MR, dwMode | MCI_MR_PROOF);
        Write(MCI_BLKR, dwBlock);
    }
    // Writing the command register starts the command, so the argument, mode and block registers
    // have to be in place before it.
    Write(MCI_ARGR, pRequest->CommandArgument);
    Write(MCI_IDR, MCI_IDR_ALL_BUT_SDIO);
    // Nothing may come between the command and the opening of the receive channel, or incoming
    // data could arrive with no DMA to take it.
    DisableCpuInterrupts();
    Write(MCI_CMDR, dwCommand);
    Write(PDC_PTCR, dwTransferControl);
    EnableCpuInterrupts();
    Write(MCI_IER, dwInterrupts | dwErrorMask);
    return SD_API_STATUS_PENDING;
}

// Every descriptor back to the free queue: done first, then in PDC, then ready.
void CSDHCBase::SweepBuffers() {
    // A descriptor sits in one of four queues, free, ready, PDC or done, unless a method is
    // holding it. Emptying three of them therefore brings the queued ones back to the free queue.
    CBufferFifo *queues[] = {m_pDoneFifo, m_pPdcFifo, m_pReadyFifo};
    for (CBufferFifo *pQueue : queues) {
        PT_BUFFER pBuffer = NULL;
        while (pQueue->Get(&pBuffer)) {
            m_pFreeFifo->Put(pBuffer);
        }
    }
}

// ---- Interrupt dispatch ------------------------------------------------------------------------------------

void CSDHCBase::HandleInterrupt() {
    // The interrupt thread and a polled request may both get here: one pass at a time.
    Lock();
    // A pass handles one main cause, so the passes repeat while something was pending. The last
    // pass, with nothing pending, matters too: for a read, one pass takes the command, later ones
    // the data, and the idle one completes the request.
    BOOL fWork;
    do {
        fWork = FALSE;
        HandleInterruptPass(&fWork);
    } while (fWork && m_pCurrentRequest != NULL);
    Unlock();
}

void CSDHCBase::HandleInterruptPass(BOOL *pfSawWork) {
    DWORD dwStatus = Read(MCI_SR);
    // Only enabled sources count as work. Masking a source is therefore how the handlers stop a
    // flag that stays set from coming back on each pass.
    DWORD dwPending = dwStatus & Read(MCI_IMR);
    *pfSawWork = dwPending != 0;
    // This does not end the pass: with no other cause pending, the last branch below can complete
    // the request at once.
    if (dwPending & MCI_SR_BLKE) {
        m_fDataDone = TRUE;
        Write(MCI_IDR, MCI_SR_BLKE);
    }
    if (dwPending & MCI_SR_SDIO_MASK) {
        for (DWORD i = 0; i < m_dwSlotCount; ++i) {
            DWORD dwBit = SlotAt(i)->SdioBit();
            if (dwPending & dwBit) {
                // The source is masked before the event is reported, since the card holds its
                // interrupt until it is served and would otherwise keep the loop in
                // HandleInterrupt busy.
                Write(MCI_IDR, dwBit);
                SDHCDIndicateSlotStateChange(m_pHCContext, i, SD_EVENT_DEVICE_INTERRUPTING);
            }
        }
    }
    // Errors come first, so a command that is ready but failed is not taken as complete. The
    // branches exclude each other; a cause passed over here is still pending on the next pass.
    if (dwPending & MCI_SR_ERRORS) {
        HandleErrors(dwPending);
    } else if ((dwPending & MCI_SR_CMDRDY) && !m_fCommandDone) {
        Write(MCI_IDR, MCI_SR_CMDRDY);
        m_fCommandDone = TRUE;
        HandleCommandComplete(dwPending);
    } else if (dwPending & MCI_SR_RX) {
        // The raw status is passed, not the masked one. QueueNextReady may have masked the end
        // flag, yet that flag is still needed to retire its buffer when the buffer flag arrives.
        HandleRxDma(dwStatus, TRUE);
    } else if (dwPending & MCI_SR_TX) {
        HandleTxDma(dwStatus, TRUE);
    } else if (dwPending & MCI_SR_NOTBUSY) {
        m_fDataDone = TRUE;
        Write(MCI_IDR, MCI_SR_NOTBUSY);
    } else {
        // Both halves must be done, because data can end before the command has been handled.
        // Clearing the flag keeps a later pass from completing the request a second time.
        if (m_fDataDone && m_fCommandDone) {
            m_fDataDone = FALSE;
            HandleTransferDone(dwStatus);
        }
        for (DWORD i = 0; i < m_dwSlotCount; ++i) {
            if (SlotAt(i)->CheckPresence()) {
                break;
            }
        }
    }
}

PSD_BUS_REQUEST CSDHCBase::GetCurrentRequest() {
    // NULL means the bus driver no longer has the request. A request returned here is locked, and
    // each caller must pass it on to either UnlockCurrentRequest or FinishRequest.
    return SDHCDGetAndLockCurrentRequest(m_pHCContext, m_dwCurrentSlot);
}

void CSDHCBase::UnlockCurrentRequest(PSD_BUS_REQUEST pRequest) { SDHCDUnlockRequest(m_pHCContext, pRequest); }

// A request that the bus driver has cancelled: it ends here, without a completion to the bus.
void CSDHCBase::AbandonRequest() {
    // Without this check a second call would release the bus twice.
    if (m_pCurrentRequest == NULL) {
        return;
    }
    Write(PDC_PTCR, PDC_PTCR_BOTH_OFF);
    Write(MCI_IDR, MCI_IDR_ALL_BUT_SDIO);
    m_pCurrentRequest = NULL;
    // On the fast path BusRequestHandler releases the bus itself, and the cancelled status keeps
    // it from trying again.
    if (m_fFastPath) {
        m_FastPathStatus = SD_API_STATUS_CANCELED;
    } else {
        SDHCBoardSpecificReleaseBus();
    }
}

// The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
BOOL CSDHCBase::RequestExpired() const { return GetTickCount() - m_dwRequestStart >= SDHC_REQUEST_TIMEOUT_MS; }

void CSDHCBase::ExpireRequest() {
    // The request may already be gone (cancelled by the bus): only its remembered command is used.
    RETAILMSG(1, (TEXT("SDHC: request time-out, command %d\r\n"), m_dwCurrentCommand));
    ResetController();
    // The DMA is stopped before the request ends, because its buffers can be reused from then on.
    Write(PDC_PTCR, PDC_PTCR_BOTH_OFF);
    PSD_BUS_REQUEST pRequest = GetCurrentRequest();
    if (pRequest == NULL) {
        AbandonRequest();
        return;
    }
    FinishRequest(pRequest, SD_API_STATUS_DATA_TIMEOUT);
}

void CSDHCBase::HandleErrors(DWORD dwPending) {
    PSD_BUS_REQUEST pRequest = GetCurrentRequest();
    // CMD1 and CMD5 are used to find out what kind of card is present, and no answer is an
    // ordinary outcome, so they cause neither a reset nor a delay.
    if (pRequest == NULL || (pRequest->CommandCode != kCmdIoSendOpCond && pRequest->CommandCode != kCmdSendOpCond)) {
        ResetController();
        // The delay grows with each such error and goes back to its start in HandleTransferDone:
        // after a completed transfer, three errors in a row wait 8, 15 and 22 ms.
        Sleep(m_dwBackOffMs);
        m_dwBackOffMs += kBackOffStepMs;
    }
    SD_API_STATUS status;
    // Several flags can be set at once and the first match decides, response errors before data
    // errors. A response time-out together with a data CRC error is reported as the response
    // time-out.
    if (dwPending & MCI_SR_RTOE) {
        status = SD_API_STATUS_RESPONSE_TIMEOUT;
    } else if (dwPending & MCI_SR_RCRCE) {
        status = SD_API_STATUS_CRC_ERROR;
    } else if (dwPending & MCI_SR_RENDE) {
        status = SD_API_STATUS_RESPONSE_TIMEOUT;
    } else if (dwPending & MCI_SR_RINDE) {
        status = SD_API_STATUS_DEVICE_RESPONSE_ERROR;
    } else if (dwPending & MCI_SR_DTOE) {
        status = SD_API_STATUS_DATA_TIMEOUT;
    } else if (dwPending & MCI_SR_DCRCE) {
        status = SD_API_STATUS_CRC_ERROR;
    } else if (dwPending & MCI_SR_OVRE) {
        RETAILMSG(1, (TEXT("OVERRUN\r\n")));
        ResetController();
        status = SD_API_STATUS_CRC_ERROR;
    } else if (dwPending & MCI_SR_UNRE) {
        RETAILMSG(1, (TEXT("UNDERRUN\r\n")));
        ResetController();
        status = SD_API_STATUS_CRC_ERROR;
    } else {
        SDHC_ERROR_PREFIX();
        RETAILMSG(1, (TEXT("This should not happen. Unknown error flag 0x%x\r\n"), dwPending));
        status = SD_API_STATUS_UNKNOWN_ERROR;
    }
    // Checked only here, so the controller has been reset even when the request is already gone.
    if (pRequest == NULL) {
        RETAILMSG(1, (TEXT("HandleErrors : request must have been canceled due to an error\n\r")));
        AbandonRequest();
        return;
    }
    FinishRequest(pRequest, status);
}

void CSDHCBase::HandleCommandComplete(DWORD) {
    PSD_BUS_REQUEST pRequest = GetCurrentRequest();
    if (pRequest == NULL) {
        RETAILMSG(1, (TEXT("HandleCommandComplete : request must have been canceled due to an error\n\r")));
        AbandonRequest();
        return;
    }
    UCHAR *pResponse = pRequest->CommandResponse.ResponseBuffer;
    DWORD dwType = pRequest->CommandResponse.ResponseType;
    // The four reads of the same register deliver the long response from its most significant word
    // down. Storing them in reverse puts the last word read at offset 0 and the first at offset
    // 12, lowest byte first throughout.
    if (dwType == SD_RESPONSE_R2) {
        DWORD words[kLongResponseWords];
        for (DWORD i = 0; i < kLongResponseWords; ++i) {
            words[i] = Read(MCI_RSPR);
        }
        for (DWORD i = 0; i < kLongResponseWords; ++i) {
            PutWord(pResponse + i * sizeof(DWORD), words[kLongResponseWords - 1 - i]);
        }
    } else if (dwType != SD_RESPONSE_NONE) {
        // A short response starts at byte 1 and byte 0 is left alone: 0x00000900 fills bytes 1 to
        // 4 with 00 09 00 00.
        PutWord(pResponse + 1, Read(MCI_RSPR));
    }
    // A stop command is complete only when the card is no longer busy. The not-busy flag sets
    // m_fDataDone, and a following pass ends the request through HandleTransferDone.
    if (pRequest->CommandCode == kCmdStop) {
        UnlockCurrentRequest(pRequest);
        Write(MCI_IER, MCI_SR_NOTBUSY);
    } else if (pRequest->TransferClass == SD_TRANSFER_COMMAND) {
        FinishRequest(pRequest, SD_API_STATUS_SUCCESS);
    } else {
        // Write data may leave only after the card has answered the command. The buffers were
        // loaded earlier; this opens the channel. The request stays current until its data is
        // done.
        if (pRequest->TransferClass == SD_TRANSFER_WRITE) {
            Write(PDC_PTCR, PDC_PTCR_TXTEN);
        }
        UnlockCurrentRequest(pRequest);
    }
}

void CSDHCBase::HandleTransferDone(DWORD) {
    m_dwBackOffMs = kBackOffStartMs;
    PSD_BUS_REQUEST pRequest = GetCurrentRequest();
    if (pRequest == NULL) {
        AbandonRequest();
        return;
    }
    // A read whose copy to the caller failed runs to its end on the card and reports that failure
    // here.
    FinishRequest(pRequest, m_CopyStatus);
}

void CSDHCBase::FinishRequest(PSD_BUS_REQUEST pRequest, SD_API_STATUS status) {
    DEBUGCHK(pRequest != NULL);
    DEBUGCHK(m_pCurrentRequest != NULL);
    // Interrupts are masked and the request is forgotten before the bus driver hears of the
    // completion, which comes last because the request is the driver's again from then on.
    Write(MCI_IDR, MCI_IDR_ALL_BUT_SDIO);
    m_pCurrentRequest = NULL;
    if (m_fFastPath) {
        m_FastPathStatus = status == SD_API_STATUS_SUCCESS ? SD_API_STATUS_FAST_PATH_SUCCESS : status;
        return;
    }
    SDHCBoardSpecificReleaseBus();
    SDHCDIndicateBusRequestComplete(m_pHCContext, pRequest, status);
}

// ---- Data staging ----------------------------------------------------------------------------------------------

void CSDHCBase::StageTxData(PSD_BUS_REQUEST pRequest) {
    // Fills as many free buffers as it can and returns; HandleTxDma calls again once buffers have
    // come back. With two free buffers and data for two and a half, two full chunks go now and the
    // half follows later.
    while (m_dwBytesNotStaged > 0) {
        DWORD dwChunk = m_dwBytesNotStaged < SDHC_BUFFER_SIZE ? m_dwBytesNotStaged : SDHC_BUFFER_SIZE;
        PT_BUFFER pBuffer = NULL;
        // Room in the ready queue is checked before a buffer is taken, so a taken buffer has a
        // place to go.
        if (m_pReadyFifo->IsFull() || !m_pFreeFifo->Get(&pBuffer)) {
            break;
        }
        pBuffer->dwSize = dwChunk;
        if (!SDPerformSafeCopy(pBuffer->pVirtual, AtOffset(pRequest->pBlockBuffer, m_dwDataOffset), dwChunk)) {
            // A buffer whose copy failed holds another request's data: it is never queued.
            m_CopyStatus = SD_API_STATUS_ACCESS_VIOLATION;
            m_pFreeFifo->Put(pBuffer);
            break;
        }
        m_dwDataOffset += dwChunk;
        if (!m_pReadyFifo->Put(pBuffer)) {
            RETAILMSG(1, (TEXT("TX dma improbable case\r\n")));
            m_dwDataOffset -= dwChunk;
            DEBUGCHK(FALSE);
        }
        m_dwBytesNotStaged -= dwChunk;
    }
}

// The receive side of StageTxData: buffers are queued empty, with dwSize set to the bytes
// expected, and the last may be shorter than a full buffer. HandleRxDma copies the data out later.
void CSDHCBase::ArmRxBuffers() {
    while (m_dwBytesNotStaged > 0) {
        DWORD dwChunk = m_dwBytesNotStaged < SDHC_BUFFER_SIZE ? m_dwBytesNotStaged : SDHC_BUFFER_SIZE;
        PT_BUFFER pBuffer = NULL;
        if (m_pReadyFifo->IsFull() || !m_pFreeFifo->Get(&pBuffer)) {
            break;
        }
        pBuffer->dwSize = dwChunk;
        if (!m_pReadyFifo->Put(pBuffer)) {
            m_pFreeFifo->Put(pBuffer);
            RETAILMSG(1, (TEXT("RX dma improbable case\r\n")));
            break;
        }
        m_dwBytesNotStaged -= dwChunk;
    }
}

// Takes the PDC buffers the two status flags say are finished: the end flag retires the current buffer, the
// buffer flag the next one as well. Returns 1 when only the end flag is set, 2 when the buffer flag is set.
DWORD CSDHCBase::TakeFinishedBuffers(DWORD dwStatus, DWORD dwEndFlag, DWORD dwBufferFlag, PT_BUFFER *ppEnd,
                                     PT_BUFFER *ppBuffer) {
    DWORD dwKind = 0;
    // The PDC queue keeps the order of loading, so the first Get yields the older buffer, the one
    // the current pointer was using.
    if (dwStatus & dwEndFlag) {
        dwKind = 1;
        m_pPdcFifo->Get(ppEnd);
    }
    if (dwStatus & dwBufferFlag) {
        dwKind = 2;
        m_pPdcFifo->Get(ppBuffer);
    }
    return dwKind;
}

// Hands the buffers TakeFinishedBuffers took to the done queue.
void CSDHCBase::ReturnFinishedBuffers(PT_BUFFER pEnd, PT_BUFFER pBuffer) {
    // The older buffer goes first. HandleRxDma copies in queue order at a running offset, so
    // swapping these two lines would swap the caller's data.
    if (pEnd != NULL) m_pDoneFifo->Put(pEnd);
    if (pBuffer != NULL) m_pDoneFifo->Put(pBuffer);
}

// Loads the next ready buffer into the PDC's next-pointer pair; with none ready, masks the end flag. Returns the
// buffer loaded, or NULL.
PT_BUFFER CSDHCBase::QueueNextReady(DWORD dwNextPointer, DWORD dwNextCounter, DWORD dwEndFlag) {
    PT_BUFFER pReady = NULL;
    if (m_pReadyFifo->Get(&pReady)) {
        // The pointer goes in before the counter, since a counter other than zero is what makes
        // the pair valid for the PDC.
        Write(dwNextPointer, pReady->dwPhysical);
        Write(dwNextCounter, CounterValue(pReady->dwSize));
        m_pPdcFifo->Put(pReady);
    } else {
        // With no buffer to load, the end flag would stay set and be handled again on each pass.
        // The buffer flag remains enabled and reports when the PDC has run dry.
        Write(MCI_IDR, dwEndFlag);
    }
    return pReady;
}

void CSDHCBase::HandleTxDma(DWORD dwStatus, BOOL fEnable) {
    PSD_BUS_REQUEST pRequest = GetCurrentRequest();
    // The bus driver has dropped a request that is still current here, so its data must not be
    // touched any more.
    if (pRequest == NULL && m_pCurrentRequest != NULL) {
        AbandonRequest();
        return;
    }
    if (pRequest != NULL) {
        DEBUGCHK(pRequest->TransferClass == SD_TRANSFER_WRITE);
        PT_BUFFER pA = NULL;
        PT_BUFFER pB = NULL;
        DWORD dwKind = TakeFinishedBuffers(dwStatus, MCI_SR_ENDTX, MCI_SR_TXBUFE, &pA, &pB);
        PT_BUFFER pReady = NULL;
        // The PDC has already moved on to its next buffer, so only the next pair needs refilling
        // and the channel keeps running.
        if (dwKind == 1) {
            pReady = QueueNextReady(PDC_TNPR, PDC_TNCR, MCI_SR_ENDTX);
            RETAILMSG(1, (TEXT("pushed TX buffer %d (%d)\r\n"), pReady != NULL ? (int)pReady->dwIndex : -1,
                          pReady != NULL ? (int)pReady->dwSize : -1));
        } else if (dwKind == 2) {
            // Both pairs are used up, so the channel is stopped while the current and then the
            // next pair are loaded.
            Write(PDC_PTCR, PDC_PTCR_TXTDIS);
            if (m_pReadyFifo->Get(&pReady)) {
                // A last chunk of 4 bytes is counted as 12 for the PDC, while dwSize stays 4, so
                // the outstanding count still falls by 4.
                DWORD dwBytes = pReady->dwSize > kTxMinimumBytes ? pReady->dwSize : kTxMinimumBytes;
                Write(PDC_TPR, pReady->dwPhysical);
                Write(PDC_TCR, CounterValue(dwBytes));
                m_pPdcFifo->Put(pReady);
            }
            QueueNextReady(PDC_TNPR, PDC_TNCR, MCI_SR_ENDTX);
            if (fEnable) {
                Write(PDC_PTCR, PDC_PTCR_TXTEN);
            }
        }
        ReturnFinishedBuffers(pA, pB);
    }
    PT_BUFFER pDone = NULL;
    while (m_pDoneFifo->Get(&pDone)) {
        m_dwBytesOutstanding -= pDone->dwSize;
        m_pFreeFifo->Put(pDone);
    }
    // The last byte has left the buffers, but the card may still be programming. Only CMD53 counts
    // as done here; a write of several blocks waits for the flag enabled at submission.
    if (m_dwBytesOutstanding == 0) {
        Write(PDC_PTCR, PDC_PTCR_BOTH_OFF);
        Write(MCI_IDR, MCI_SR_TX);
        if (pRequest == NULL) {
            m_fDataDone = TRUE;
        } else if (pRequest->CommandCode == kCmdIoRwExtended) {
            m_fDataDone = TRUE;
        } else if (pRequest->NumBlocks == 1) {
            // Every one-block write ends when the card stops programming.
            Write(MCI_IER, MCI_SR_NOTBUSY);
        }
    } else if (pRequest != NULL) {
        // The buffers just freed are filled again. They wait in the ready queue until the next end
        // or buffer flag brings this handler back.
        StageTxData(pRequest);
        if (m_CopyStatus != SD_API_STATUS_SUCCESS) {
            // The rest of the caller's data cannot be read: the transfer ends here, short of the block
            // the card waits for, rather than send what the buffer held before.
            ResetController();
            Write(PDC_PTCR, PDC_PTCR_BOTH_OFF);
            FinishRequest(pRequest, m_CopyStatus);
            return;
        }
    }
    if (pRequest != NULL) {
        UnlockCurrentRequest(pRequest);
    }
}

void CSDHCBase::HandleRxDma(DWORD dwStatus, BOOL fEnable) {
    PSD_BUS_REQUEST pRequest = GetCurrentRequest();
    if (pRequest == NULL && m_pCurrentRequest != NULL) {
        AbandonRequest();
        return;
    }
    if (pRequest != NULL) {
        DEBUGCHK(pRequest->TransferClass != SD_TRANSFER_WRITE);
        PT_BUFFER pA = NULL;
        PT_BUFFER pB = NULL;
        DWORD dwKind = TakeFinishedBuffers(dwStatus, MCI_SR_ENDRX, MCI_SR_RXBUFF, &pA, &pB);
        PT_BUFFER pReady = NULL;
        if (dwKind == 1) {
            QueueNextReady(PDC_RNPR, PDC_RNCR, MCI_SR_ENDRX);
        } else if (dwKind == 2) {
            Write(PDC_PTCR, PDC_PTCR_RXTDIS);
            if (m_pReadyFifo->Get(&pReady)) {
                Write(PDC_RPR, pReady->dwPhysical);
                Write(PDC_RCR, CounterValue(pReady->dwSize));
                m_pPdcFifo->Put(pReady);
            }
            QueueNextReady(PDC_RNPR, PDC_RNCR, MCI_SR_ENDRX);
            // FALSE comes from SubmitBusRequestHandler, which opens the channel itself together
            // with the command.
            if (fEnable) {
                Write(PDC_PTCR, PDC_PTCR_RXTEN);
            }
        }
        ReturnFinishedBuffers(pA, pB);
        UnlockCurrentRequest(pRequest);
        PT_BUFFER pDone = NULL;
        while (m_pDoneFifo->Get(&pDone)) {
            // Cutting the size down to what is outstanding keeps the subtraction below from
            // wrapping and the copy within the requested length.
            if (m_dwBytesOutstanding < pDone->dwSize) {
                pDone->dwSize = m_dwBytesOutstanding;
                SDHC_ERROR_PREFIX();
                RETAILMSG(1, (TEXT("this should not happen\r\n")));
            }
            // A failed copy is only remembered. Offset and count move on as usual, so the rest of
            // the card's data is still taken in and the transfer can finish.
            if (!SDPerformSafeCopy(AtOffset(pRequest->pBlockBuffer, m_dwDataOffset), pDone->pVirtual, pDone->dwSize)) {
                m_CopyStatus = SD_API_STATUS_ACCESS_VIOLATION;
            }
            m_dwDataOffset += pDone->dwSize;
            m_dwBytesOutstanding -= pDone->dwSize;
            m_pFreeFifo->Put(pDone);
        }
    }
    if (m_dwBytesOutstanding == 0) {
        m_fDataDone = TRUE;
        Write(PDC_PTCR, PDC_PTCR_BOTH_OFF);
        Write(MCI_IDR, MCI_SR_RX);
    } else {
        ArmRxBuffers();
    }
}

// ---- Helpers -------------------------------------------------------------------------------------------------

void CSDHCBase::ResetController() {
    DisableCpuInterrupts();
    // A software reset clears these settings, so they are saved first and put back afterwards, the
    // interrupt mask last. CPU interrupts stay off so that nobody meets the controller half
    // configured.
    DWORD dwMode = Read(MCI_MR);
    DWORD dwTimeout = Read(MCI_DTOR);
    DWORD dwCard = Read(MCI_SDCR);
    DWORD dwMask = Read(MCI_IMR);
    Write(MCI_CR, MCI_CR_SWRST);
    Write(MCI_CR, MCI_CR_MCIEN);
    Write(MCI_MR, dwMode);
    Write(MCI_DTOR, dwTimeout);
    Write(MCI_SDCR, dwCard);
    Write(MCI_IER, dwMask);
    EnableCpuInterrupts();
}

BOOL CSDHCBase::WaitCardNotBusy(DWORD dwTimeoutMs) {
    DWORD dwStatus = Read(MCI_SR);
    if (dwStatus & MCI_SR_NOTBUSY) {
        return TRUE;
    }
    RETAILMSG(1, (TEXT("NOT ready !!! 0x%x\r\n"), dwStatus));
    DWORD dwStart = GetTickCount();
    // Sleep(0) gives up the time slice between reads. The status is read once more after the loop,
    // so a card that became ready just as the time ran out still counts as ready.
    while (!(Read(MCI_SR) & MCI_SR_NOTBUSY) && GetTickCount() - dwStart <= dwTimeoutMs) {
        Sleep(0);
    }
    if (Read(MCI_SR) & MCI_SR_NOTBUSY) {
        return TRUE;
    }
    SDHC_ERROR_PREFIX();
    RETAILMSG(1, (TEXT("card not ready\r\n")));
    return FALSE;
}
