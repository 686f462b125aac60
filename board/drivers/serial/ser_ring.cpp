// Receive ring, transmit channel and interrupt thread.
//
// Ring points: S (start), E (end), the wrap end (where the reader wraps to S: E, or the end of the last
// chunk before an early wrap), W (the receive pointer) and R (the reader). W = R means empty; the writer
// never closes up to the reader, so the ring holds at most RxBufferSize - 1 bytes. A pointer standing at
// the wrap end (its chunk done, no next one) is at S. Every change of R, of the wrap end and of the
// receive channel runs with the processor's interrupts masked, so the reader, a purge and the interrupt
// thread never interleave there.
#include "ser_driver.h"

#include <string.h>

namespace {

DWORD Min(DWORD a, DWORD b) { return a < b ? a : b; }

DWORD HalfRing(PCOM_INIT_CONTEXT p) { return p->dwRxBufferSize / SER_CHUNK_HALVES; }

// A waiter for the first character that has not been served: chunks end at every byte.
BOOL RxCharWanted(PCOM_INIT_CONTEXT p) {
    return (p->dwWaitMask & EV_RXCHAR) && !(p->dwFiredEvents & EV_RXCHAR);
}

// A pointer standing at the wrap end (or at E) is at S.
DWORD RingPoint(PCOM_INIT_CONTEXT p, DWORD dwPos) {
    return (dwPos == p->dwRxWrapEnd || dwPos == p->dwRxEnd) ? p->dwRxStart : dwPos;
}

// Contiguous room for the writer from dwPos (a ring point): up to one byte short of the reader, or up
// to E, one byte short when the reader is at S (E and S are the same point).
DWORD RoomFrom(PCOM_INIT_CONTEXT p, DWORD dwPos) {
    DWORD r = p->dwRxRead;
    if (r > dwPos) {
        return r - 1 - dwPos;
    }
    return p->dwRxEnd - dwPos - (r == p->dwRxStart ? 1 : 0);
}

void RxDmaOff(PCOM_INIT_CONTEXT p) { UsWrite(p, PDC_PTCR, PDC_PTCR_RXTDIS); }

void RxDmaOn(PCOM_INIT_CONTEXT p) { UsWrite(p, PDC_PTCR, PDC_PTCR_RXTEN); }

// With the channel stopped: plans the next chunk after the current one and loads it, or turns the end
// interrupt off when there is none. dwOldWrapEnd: the wrap end before the caller moved R, so that a
// channel standing there continues at S.
void RearmNext(PCOM_INIT_CONTEXT p, DWORD dwOldWrapEnd) {
    DWORD dwPtr = PdcRead(p, PDCW_RPR);
    DWORD dwCount = PdcRead(p, PDCW_RCR);
    if (dwCount == 0 && dwPtr == dwOldWrapEnd) {
        dwPtr = p->dwRxStart;
    }
    DWORD dwNext = 0, dwNextSize = 0;
    if (HWRxChunkAddress(p, dwPtr, dwCount, &dwNext, &dwNextSize)) {
        HWLoadRxNext(p, dwNext, dwNextSize);
    } else {
        UsWrite(p, US_IDR, KV40C_US_ENDRX);
    }
}

// R advanced by n bytes, wrapping at the wrap end.
void AdvanceRead(PCOM_INIT_CONTEXT p, DWORD n) {
    p->dwRxRead += n;
    if (p->dwRxRead >= p->dwRxWrapEnd) {
        p->dwRxRead = p->dwRxStart + (p->dwRxRead - p->dwRxWrapEnd);
        p->dwRxWrapEnd = p->dwRxEnd;
    }
}

// Overrun: the oldest tenth of the ring is given up (never more than is waiting). A channel that had run
// out of room goes on where it stands; one that still has its next chunk is left running.
void DropOldest(PCOM_INIT_CONTEXT p) {
    DisableCpuInterrupts();
    HWRxSnapshot(p);
    DWORD dwOldWrapEnd = p->dwRxWrapEnd;
    AdvanceRead(p, Min(p->dwRxBufferSize / SER_RING_TENTHS, HWRxUsed(p)));
    if (PdcRead(p, PDCW_RNCR) == 0) {
        RxDmaOff(p);
        RearmNext(p, dwOldWrapEnd);
        RxDmaOn(p);
    }
    EnableCpuInterrupts();
}

void ServeReceive(PCOM_INIT_CONTEXT p, DWORD dwStatus, BOOL *pbTimeout) {
    DisableCpuInterrupts();
    RxDmaOff(p);
    HWRxSnapshot(p);
    if (dwStatus & KV40C_US_ENDRX) {
        if (RxFlowControl(p)) {
            DWORD dwUsed = p->dwRxBufferSize - HWRxFree(p);
            DWORD dwCount = PdcRead(p, PDCW_RCR);
            if (dwUsed >= p->dwRxFlowOff) {
                HWClearRTS(p);
                DEBUGMSG(ZONE_FLOW, (TEXT("RX flow control: RTS high, %u bytes waiting\r\n"), dwUsed));
            } else if (dwUsed + dwCount >= p->dwRxFlowOff) {
                PdcWrite(p, PDCW_RCR, p->dwRxFlowOff - dwUsed);
            }
        }
        RearmNext(p, p->dwRxWrapEnd);
    }
    if (dwStatus & KV40C_US_RXBUFF) {
        DWORD dwRcr = UsRead(p, PDC_RCR), dwRncr = UsRead(p, PDC_RNCR);
        NKDbgPrintfW(TEXT("KV40C_US_RXBUFF 0x%x 0x%x 0x%x 0x%x"), UsRead(p, PDC_RPR), dwRcr, UsRead(p, PDC_RNPR),
                     dwRncr);
        // Only a channel that is still out of chunks loses its end interrupts; one that was rearmed
        // meanwhile keeps them.
        if (dwRcr == 0 && dwRncr == 0) {
            UsWrite(p, US_IDR, US_INT_RX_END);
        }
    }
    if (dwStatus & KV40C_US_TIMEOUT) {
        *pbTimeout = TRUE;
        UsWrite(p, US_IDR, KV40C_US_TIMEOUT);
    }
    RxDmaOn(p);
    EnableCpuInterrupts();
}

void ServeOverrun(PCOM_INIT_CONTEXT p) {
    NKDbgPrintfW(TEXT("Error OverRun ... %c %d %d %d %d"), UsRead(p, US_RHR) & 0xFF, UsRead(p, PDC_RPR),
                 UsRead(p, PDC_RCR), UsRead(p, PDC_RNPR), UsRead(p, PDC_RNCR));
    UsWrite(p, US_CR, US_CR_RSTSTA);
    DropOldest(p);
    UsWrite(p, US_IER, US_INT_RX);
}

}  // namespace

BOOL RxFlowControl(PCOM_INIT_CONTEXT p) { return p->dcb.fRtsControl == RTS_CONTROL_HANDSHAKE; }

void HWRxSnapshot(PCOM_INIT_CONTEXT p) { p->dwRxWrite = RingPoint(p, PdcRead(p, PDCW_RPR)); }

DWORD HWRxUsed(PCOM_INIT_CONTEXT p) {
    DWORD w = p->dwRxWrite, r = p->dwRxRead;
    return w >= r ? w - r : (p->dwRxWrapEnd - r) + (w - p->dwRxStart);
}

DWORD HWRxFree(PCOM_INIT_CONTEXT p) {
    DWORD w = p->dwRxWrite, r = p->dwRxRead;
    return w < r ? r - w : p->dwRxBufferSize - (w - r);
}

void HWRxNextChunk(PCOM_INIT_CONTEXT p, DWORD dwWanted, DWORD *pStart, DWORD *pSize) {
    DWORD dwStart = p->dwRxWrite;
    DWORD n = Min(RoomFrom(p, dwStart), dwWanted);
    if (RxFlowControl(p)) {
        DWORD dwUsed = p->dwRxBufferSize - HWRxFree(p);
        if (dwUsed < p->dwRxFlowOff) {
            n = Min(n, p->dwRxFlowOff - dwUsed);
        } else if (dwUsed == p->dwRxFlowOff) {
            n = 0;
        }
    }
    n = Min(n, HalfRing(p));
    if (RxCharWanted(p)) {
        n = Min(n, 1);
    }
    *pStart = dwStart;
    *pSize = n;
}

// The chunk after [start, start + size): towards the reader when the writer is behind it; otherwise on
// towards E, wrapping to S at E, or early at the end of a chunk past the 80 % mark while the reader is
// neither at S nor at that end (an empty ring keeps its next chunk towards E).
BOOL HWRxChunkAddress(PCOM_INIT_CONTEXT p, DWORD dwStart, DWORD dwSize, DWORD *pNext, DWORD *pNextSize) {
    const DWORD s = p->dwRxStart, e = p->dwRxEnd, r = p->dwRxRead;
    if (dwSize == 0) {
        dwStart = RingPoint(p, dwStart);
    }
    DWORD dwEnd = dwStart + dwSize;
    DWORD dwNext = dwEnd, dwRoom = 0;
    if (dwStart < r) {
        dwRoom = dwEnd < r ? r - 1 - dwEnd : 0;
    } else {
        p->dwRxWrapEnd = e;  // the writer has not wrapped: any earlier plan is replaced
        if (dwEnd >= e) {
            if (r != s) {
                dwNext = s;
                dwRoom = r - 1 - s;
            }
        } else if (dwEnd > p->dwRxMark80 && r != s && r < dwEnd) {
            p->dwRxWrapEnd = dwEnd;
            dwNext = s;
            dwRoom = r - 1 - s;
        } else {
            dwRoom = e - dwEnd - (r == s ? 1 : 0);
        }
    }
    DWORD dwNextSize = Min(dwRoom, HalfRing(p));
    if (RxCharWanted(p)) {
        dwNextSize = Min(dwNextSize, 1);
    }
    *pNext = dwNext;
    *pNextSize = dwNextSize;
    return dwRoom != 0;
}

void HWRxResetRing(PCOM_INIT_CONTEXT p) {
    p->dwRxWrite = p->dwRxRead = p->dwRxStart;
    p->dwRxWrapEnd = p->dwRxEnd;
}

// Two chunks from S: half a ring, then what is left short of closing up to the reader at S.
void HWRxLoadFirst(PCOM_INIT_CONTEXT p) {
    DWORD dwNext = 0, dwNextSize = 0;
    DWORD dwSize = HalfRing(p);
    if (RxCharWanted(p)) {
        dwSize = 1;
    }
    HWRxChunkAddress(p, p->dwRxStart, dwSize, &dwNext, &dwNextSize);
    HWLoadRx(p, p->dwRxStart, dwSize, dwNext, dwNextSize);
}

BOOL HWRxStart(PCOM_INIT_CONTEXT p, DWORD dwWanted) {
    DisableCpuInterrupts();
    RxDmaOff(p);
    HWRxSnapshot(p);
    DWORD dwUsed = HWRxUsed(p);
    BOOL bReady = dwUsed >= dwWanted;
    if (!bReady) {
        DWORD dwStart = 0, n = 0, dwNext = 0, m = 0;
        HWRxNextChunk(p, dwWanted - dwUsed, &dwStart, &n);
        if (!HWRxChunkAddress(p, dwStart, n, &dwNext, &m)) {
            m = 0;
        }
        HWLoadRx(p, dwStart, n, dwNext, m);
        // The end interrupt must be on whenever a chunk is loaded, or the reader would never be woken.
        if (n > 0 || m > 0) {
            UsWrite(p, US_IER, US_INT_RX);
        }
    }
    RxDmaOn(p);
    EnableCpuInterrupts();
    return bReady;
}

DWORD HWReadRxRing(PCOM_INIT_CONTEXT p, DWORD dwCount, PBYTE *ppBuffer) {
    DisableCpuInterrupts();
    EnterCriticalSection(&p->csRegs);
    HWRxSnapshot(p);
    LeaveCriticalSection(&p->csRegs);
    const DWORD dwOldWrapEnd = p->dwRxWrapEnd;
    DWORD dwCopied = 0;
    while (dwCount > 0 && p->dwRxRead != p->dwRxWrite) {
        DWORD r = p->dwRxRead;
        DWORD dwPiece = Min(r > p->dwRxWrite ? p->dwRxWrapEnd - r : p->dwRxWrite - r, dwCount);
        memcpy(*ppBuffer, p->pRxVirt + (r - p->dwRxStart), dwPiece);
        AdvanceRead(p, dwPiece);
        *ppBuffer += dwPiece;
        dwCount -= dwPiece;
        dwCopied += dwPiece;
    }
    if (dwCopied > 0) {
        UsWrite(p, US_IER, US_INT_RX);
        if (RxFlowControl(p) && p->dwRxBufferSize - HWRxFree(p) < p->dwRxFlowOn) {
            HWSetRTS(p);
        }
        // A channel that still has its next chunk goes on as planned; one that had run out of room gets
        // the room the copy made.
        if (PdcRead(p, PDCW_RNCR) == 0) {
            RxDmaOff(p);
            RearmNext(p, dwOldWrapEnd);
            RxDmaOn(p);
        }
    }
    EnableCpuInterrupts();
    return dwCount;
}

void HWPurgeRx(PCOM_OPEN_CONTEXT pOpen) {
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    DisableCpuInterrupts();
    RxDmaOff(p);
    HWRxResetRing(p);
    HWRxLoadFirst(p);
    HWSetRTS(p);
    RxDmaOn(p);
    EnableCpuInterrupts();
}

// ---- Transmit channel ---------------------------------------------------------------------------------

// Empties the channel after a write: the write is over, so nothing in it is still counted.
void HWTxAbortPort(PCOM_INIT_CONTEXT p) {
    EnterCriticalSection(&p->csRegs);
    UsWrite(p, PDC_PTCR, PDC_PTCR_TXTDIS);
    HWLoadTx(p, 0, 0, 0, 0);
    UsWrite(p, PDC_PTCR, PDC_PTCR_TXTEN);
    UsWrite(p, US_IER, US_INT_TX);
    LeaveCriticalSection(&p->csRegs);
}

// A transmit purge leaves the channel to the write in progress: the write sees the purge, stops the
// channel itself and counts what went out before anything is cleared.
void HWTxPurge(PCOM_INIT_CONTEXT p) {
    InterlockedIncrement(&p->lTxPurges);
    if (p->hTransmitEvent) SetEvent(p->hTransmitEvent);
}

namespace {

// A purge since the write began, or a close of the writing handle, ends the write.
BOOL TxAborted(PCOM_OPEN_CONTEXT pOpen, LONG lPurges) {
    return pOpen->pPort->lTxPurges != lPurges || pOpen->lClosing != 0;
}

// A character that CTS holds in the transmit holding register would go out whenever CTS comes back,
// after the write has ended: it is dropped (with a transmitter reset) and counted as not sent. What the
// USART holds while CTS lets it go is on the line within two character times and counts as sent.
DWORD DropHeldChar(PCOM_INIT_CONTEXT p) {
    DWORD dwCsr = UsRead(p, US_CSR);
    BOOL bCtsHolds = RxFlowControl(p) && (dwCsr & KV40C_US_CTS);  // the RTS handshake mode obeys CTS
    if (!bCtsHolds || (dwCsr & KV40C_US_TXRDY)) {
        return 0;
    }
    UsWrite(p, US_CR, US_CR_RSTTX);
    return 1;
}

// Stops the channel; returns the bytes of the write that did not go out.
DWORD TxStop(PCOM_INIT_CONTEXT p) {
    EnterCriticalSection(&p->csTransmit);
    UsWrite(p, PDC_PTCR, PDC_PTCR_TXTDIS);
    UsWrite(p, US_IDR, KV40C_US_TXEMPTY);
    UsWrite(p, US_IDR, KV40C_US_ENDTX);
    DWORD dwUnsent = p->dwTxLeft + UsRead(p, PDC_TCR) + UsRead(p, PDC_TNCR) + DropHeldChar(p);
    p->dwTxLeft = 0;
    LeaveCriticalSection(&p->csTransmit);
    return dwUnsent;
}

// Queues the next piece in the other buffer behind the running one; a piece still queued there keeps its
// buffer until it has moved in.
void QueueNextPiece(PCOM_INIT_CONTEXT p, const BYTE **ppBuffer, DWORD *pIndex) {
    EnterCriticalSection(&p->csTransmit);
    if (p->dwTxLeft == 0 || PdcRead(p, PDCW_TNCR) != 0) {
        LeaveCriticalSection(&p->csTransmit);
        return;
    }
    *pIndex = (*pIndex + 1) % SER_TX_BUFFERS;
    DWORD n = Min(p->dwTxLeft, p->dwTxBufferSize);
    p->dwTxLeft -= n;
    memcpy(p->ppTxVirt[*pIndex], *ppBuffer, n);
    *ppBuffer += n;
    HWLoadTxNext(p, p->pTxPhys[*pIndex].LowPart, n);
    LeaveCriticalSection(&p->csTransmit);
}

}  // namespace

// Sends dwCount bytes through the two transmit buffers; returns the bytes that went out. dwTotal is the
// write's total time-out (0: none); lPurges the purge count when the write began. The second piece is
// queued behind the first at once, so the line never waits for the writer to wake between two pieces.
DWORD HWTransmit(PCOM_OPEN_CONTEXT pOpen, const BYTE *pBuffer, DWORD dwCount, DWORD dwTotal, DWORD dwStartTick,
                 LONG lPurges) {
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    DWORD dwWait = dwTotal ? dwTotal : INFINITE;
    // Reset before the first look at the abort conditions: a purge or close after that look sets it.
    ResetEvent(p->hTransmitEvent);
    if (TxAborted(pOpen, lPurges)) {
        return 0;
    }
    DWORD n = Min(dwCount, p->dwTxBufferSize);
    EnterCriticalSection(&p->csTransmit);
    p->dwTxLeft = dwCount - n;
    memcpy(p->ppTxVirt[0], pBuffer, n);
    HWLoadTx(p, p->pTxPhys[0].LowPart, n, p->pTxPhys[1].LowPart, 0);
    LeaveCriticalSection(&p->csTransmit);
    pBuffer += n;
    DWORD dwIndex = 0;
    QueueNextPiece(p, &pBuffer, &dwIndex);
    UsWrite(p, PDC_PTCR, PDC_PTCR_TXTEN);
    UsWrite(p, US_CR, US_CR_TXEN);
    UsWrite(p, US_IER, US_INT_TX);
    for (;;) {
        if (TxAborted(pOpen, lPurges) || WaitForSingleObject(p->hTransmitEvent, dwWait) != WAIT_OBJECT_0 ||
            TxAborted(pOpen, lPurges)) {
            break;
        }
        // With nothing left to queue the write ends once the channel has taken its last piece: stopping
        // it earlier would drop the bytes still counted in it.
        if (p->dwTxLeft == 0 && PdcRead(p, PDCW_TCR) == 0 && PdcRead(p, PDCW_TNCR) == 0) {
            break;
        }
        QueueNextPiece(p, &pBuffer, &dwIndex);
        UsWrite(p, US_IER, US_INT_TX);
        if (dwTotal != 0) {
            DWORD dwElapsed = GetTickCount() - dwStartTick;
            dwWait = dwElapsed >= dwTotal ? 0 : dwTotal - dwElapsed;
            if (dwWait == 0) break;
        }
    }
    return dwCount - TxStop(p);
}

// ---- Interrupt thread ---------------------------------------------------------------------------------

// Sets the port's read or transmit event while the port is open (the events exist only then).
void SignalPortEvent(PCOM_INIT_CONTEXT p, BOOL bRead) {
    EnterCriticalSection(&p->csOpen);
    HANDLE h = bRead ? p->hReadEvent : p->hTransmitEvent;
    if (p->dwOpenCount != 0 && h != NULL) {
        SetEvent(h);
    }
    LeaveCriticalSection(&p->csOpen);
}

DWORD HWInterruptThread(LPVOID pContext) {
    PCOM_INIT_CONTEXT p = (PCOM_INIT_CONTEXT)pContext;
    while (p->lThreadRun) {
        DWORD dwWait = WaitForSingleObject(p->hIntrEvent, SER_THREAD_WAIT_MS);
        if (!p->lThreadRun) {
            return 0;
        }
        if (dwWait != WAIT_OBJECT_0) {
            continue;
        }
        DWORD dwStatus = HWInterruptStatus(p);
        DEBUGMSG(ZONE_THREAD, (TEXT("HWInterruptThread: status 0x%X\r\n"), dwStatus));
        if (dwStatus & US_INT_RX_SERVE) {
            BOOL bTimeout = FALSE;
            ServeReceive(p, dwStatus, &bTimeout);
            if (bTimeout) {
                InterlockedExchange(&p->lReadAbort, 1);  // the receiver time-out ends the read
            }
            EvaluateEventFlag(p, EV_RXCHAR);
            SignalPortEvent(p, TRUE);
        }
        if (dwStatus & KV40C_US_OVRE) {
            ServeOverrun(p);
        }
        if (dwStatus & KV40C_US_ENDTX) {
            SignalPortEvent(p, FALSE);
            UsWrite(p, US_IDR, KV40C_US_ENDTX);
        }
        if (dwStatus & KV40C_US_TXEMPTY) {
            SignalPortEvent(p, FALSE);
            UsWrite(p, US_IDR, KV40C_US_TXEMPTY);
        }
        if (dwStatus & KV40C_US_RXBRK) {
            UsWrite(p, US_CR, US_CR_RSTSTA);
            EvaluateEventFlag(p, EV_BREAK);
        }
        if (dwStatus & US_INT_LINE_ERRORS) {
            EvaluateEventFlag(p, EV_ERR);
        }
        if (dwStatus & KV40C_US_DCDIC) {
            EvaluateEventFlag(p, EV_RLSD);
        }
        if (dwStatus & KV40C_US_CTSIC) {
            EvaluateEventFlag(p, EV_CTS);
        }
        InterruptDone(p->dwSysIntr);
    }
    return 0;
}
