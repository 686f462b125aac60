// Serial device requests and communication events.
#include "ser_driver.h"

#include <string.h>

namespace {

#define SER_PROP_MAX_BAUD BAUD_115200
#define SER_PROP_CAPABILITIES (PCF_RTSCTS | PCF_TOTALTIMEOUTS | PCF_INTTIMEOUTS)  // 0xC2
#define SER_PROP_PARAMS (SP_PARITY | SP_BAUD | SP_DATABITS | SP_STOPBITS | SP_HANDSHAKING)  // 0x1F
#define SER_PROP_BAUDS 0x67F73u
#define SER_PROP_DATA (DATABITS_5 | DATABITS_6 | DATABITS_7 | DATABITS_8)
// Makes 0x707: the stop-bit choices fill the low byte and the parity choices the high byte, so the
// value fits the WORD it goes into. Mark and space parity are not offered.
#define SER_PROP_STOP_PARITY (STOPBITS_10 | STOPBITS_15 | STOPBITS_20 | PARITY_NONE | PARITY_ODD | PARITY_EVEN)
// Used as an any-bit test: a handle opened for reading alone or for writing alone passes it.
#define SER_ACCESS_RW (GENERIC_READ | GENERIC_WRITE)

// The arguments of one call, bundled for the handlers. The buffers arrive unchecked, so a handler
// calls InOk or OutOk before it touches them. COM_IOControl fills the fields by position, so their
// order matters.
struct Request {
    PCOM_OPEN_CONTEXT pOpen;
    PCOM_INIT_CONTEXT pPort;
    PBYTE pIn;
    DWORD dwInSize;
    PBYTE pOut;
    DWORD dwOutSize;
    PDWORD pdwReturned;
};

// Sets the error and returns FALSE, so that a handler can reject a request in one return
// statement.
BOOL InvalidParameter() {
    DEBUGMSG(ZONE_IOCTL, (TEXT(" Invalid parameter\r\n")));
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// A larger buffer is accepted and only n bytes of it are written. pdwReturned is part of the test
// because PutOut stores through it unconditionally.
BOOL OutOk(const Request &r, DWORD n) { return r.dwOutSize >= n && r.pOut != NULL && r.pdwReturned != NULL; }

BOOL InOk(const Request &r, DWORD n) { return r.dwInSize >= n && r.pIn != NULL; }

// Records go in and out with memcpy: the caller's buffers may sit at any address.
BOOL PutOut(const Request &r, const void *pData, DWORD n) {
    memcpy(r.pOut, pData, n);
    memcpy(r.pdwReturned, &n, sizeof(n));
    return TRUE;
}

DWORD Returned(PDWORD pdwReturned) {
    DWORD n = 0;
    if (pdwReturned) memcpy(&n, pdwReturned, sizeof(n));
    return n;
}

// Call only after InOk has passed for a DWORD; nothing is checked here.
DWORD InDword(const Request &r) {
    DWORD v = 0;
    memcpy(&v, r.pIn, sizeof(v));
    return v;
}

// Codes open to a handle that has neither read nor write access. IOCTL_SERIAL_GET_COMMSTATUS is
// not among them; it also clears the port's recorded errors.
BOOL FreeCode(DWORD dwCode) {
    return dwCode == IOCTL_SERIAL_GET_WAIT_MASK || dwCode == IOCTL_SERIAL_SET_WAIT_MASK ||
           dwCode == IOCTL_SERIAL_WAIT_ON_MASK || dwCode == IOCTL_SERIAL_GET_MODEMSTATUS ||
           dwCode == IOCTL_SERIAL_GET_PROPERTIES || dwCode == IOCTL_SERIAL_GET_TIMEOUTS ||
           dwCode == IOCTL_SERIAL_GET_DCB;
}

// Replaces this handle's mask, ends a wait in progress on the handle and rebuilds the port's
// combined mask. It does not take csEvent, which WaitCommEvent holds while it sleeps, so it can
// get through and wake the waiter.
BOOL SetWaitMask(const Request &r) {
    if (!InOk(r, sizeof(DWORD))) return InvalidParameter();
    DWORD dwMask = InDword(r);
    DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_WAIT_MASK 0x%X\r\n"), dwMask));
    PCOM_INIT_CONTEXT p = r.pPort;
    PCOM_OPEN_CONTEXT pOpen = r.pOpen;
    // csOpen first, then csHandle: EvaluateEventFlag nests them the same way, and the opposite
    // order in either place could deadlock. csOpen also keeps the handle list still for the walk
    // below.
    EnterCriticalSection(&p->csOpen);
    EnterCriticalSection(&pOpen->csHandle);
    pOpen->dwWaitMask = dwMask;
    // The flag goes up before the event is set, so a waiter that wakes finds it and returns with
    // no events instead of sleeping again.
    InterlockedExchange(&pOpen->lWaitAbort, 1);
    SetEvent(pOpen->hEvent);
    // Rebuilt from nothing because a new mask may drop bits. With handle masks 0x01 and 0x80 the
    // port has 0x81; once the second handle sets 0, the port must fall back to 0x01.
    DWORD dwCombined = 0;
    for (PCOM_OPEN_CONTEXT h = p->pOpenHead; h; h = h->pNext) {
        dwCombined |= h->dwWaitMask;
        DEBUGMSG(ZONE_EVENTS, (TEXT(" SetWaitMask - handle x%X mask x%X\r\n"), h, h->dwWaitMask));
    }
    p->dwWaitMask = dwCombined;
    // Comes after the combined mask is stored, because the chunk planning reads it: while
    // EV_RXCHAR is wanted and not yet fired, chunks are cut to one byte so that the first
    // character raises an interrupt. If a byte is already waiting, no new chunk is loaded.
    HWRxStart(p, 1);
    LeaveCriticalSection(&pOpen->csHandle);
    LeaveCriticalSection(&p->csOpen);
    DEBUGMSG(ZONE_EVENTS, (TEXT(" SetWaitMask - mask x%X\r\n"), dwMask));
    return TRUE;
}

// Level bits read 1 while the line is high, that is not asserted: that is when the line holds.
BOOL CommStatus(const Request &r) {
    DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_GET_COMMSTATUS\r\n")));
    if (!OutOk(r, sizeof(SERIAL_DEV_STATUS))) return InvalidParameter();
    PCOM_INIT_CONTEXT p = r.pPort;
    SERIAL_DEV_STATUS st;
    memset(&st, 0, sizeof(st));
    // Read and cleared under one lock, so an error recorded in between is not lost and each one is
    // reported once, to whichever handle asks first.
    EnterCriticalSection(&p->csError);
    st.Errors = p->dwErrors;
    p->dwErrors = 0;
    LeaveCriticalSection(&p->csError);
    // The snapshot moves the write point and the count compares it with the read point. With
    // interrupts masked, the interrupt thread cannot move either between the two steps.
    DisableCpuInterrupts();
    HWRxSnapshot(p);
    st.ComStat.cbInQue = HWRxUsed(p);
    EnableCpuInterrupts();
    EnterCriticalSection(&p->csTransmit);
    // Counts only bytes not yet copied into a transmit buffer. For a write of 1000 bytes with
    // 256-byte buffers, it shows 488 once two pieces are queued, although the line may still be
    // sending the first.
    st.ComStat.cbOutQue = p->dwTxLeft;
    LeaveCriticalSection(&p->csTransmit);
    DWORD dwCsr = UsRead(p, US_CSR);
    st.ComStat.fCtsHold = (dwCsr & KV40C_US_CTS) ? 1 : 0;
    st.ComStat.fDsrHold = (dwCsr & KV40C_US_DSR) ? 1 : 0;
    st.ComStat.fRlsdHold = (dwCsr & KV40C_US_DCD) ? 1 : 0;
    return PutOut(r, &st, sizeof(st));
}

BOOL Properties(const Request &r) {
    DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_GET_PROPERTIES\r\n")));
    if (!OutOk(r, sizeof(COMMPROP))) return InvalidParameter();
    PCOM_INIT_CONTEXT p = r.pPort;
    COMMPROP cp;
    memset(&cp, 0, sizeof(cp));
    cp.dwServiceMask = SP_SERIALCOMM;
    // Maximum and current sizes are equal, here and for receive, because
    // IOCTL_SERIAL_SET_QUEUE_SIZE changes nothing.
    cp.dwMaxTxQueue = cp.dwCurrentTxQueue = SER_TX_BUFFERS * p->dwTxBufferSize;
    cp.dwMaxRxQueue = cp.dwCurrentRxQueue = p->dwRxBufferSize;
    cp.dwMaxBaud = SER_PROP_MAX_BAUD;
    cp.dwProvSubType = PST_RS232;
    cp.dwProvCapabilities = SER_PROP_CAPABILITIES;
    cp.dwSettableParams = SER_PROP_PARAMS;
    cp.dwSettableBaud = SER_PROP_BAUDS;
    cp.wSettableData = SER_PROP_DATA;
    cp.wSettableStopParity = SER_PROP_STOP_PARITY;
    return PutOut(r, &cp, sizeof(cp));
}

// The stored copy is what IOCTL_SERIAL_GET_TIMEOUTS hands back. The values belong to the port, so
// they apply to all its handles.
BOOL SetTimeouts(const Request &r) {
    if (!InOk(r, sizeof(COMMTIMEOUTS))) return InvalidParameter();
    COMMTIMEOUTS to;
    memcpy(&to, r.pIn, sizeof(to));
    DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_COMMTIMEOUTS (%d,%d,%d,%d,%d)\r\n"), to.ReadIntervalTimeout,
                          to.ReadTotalTimeoutMultiplier, to.ReadTotalTimeoutConstant, to.WriteTotalTimeoutMultiplier,
                          to.WriteTotalTimeoutConstant));
    HWSetCommTimeouts(r.pPort, &to);
    r.pPort->timeouts = to;
    return TRUE;
}

BOOL Purge(const Request &r) {
    if (!InOk(r, sizeof(DWORD))) return InvalidParameter();
    DWORD dwFlags = InDword(r);
    DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_PURGE 0x%X\r\n"), dwFlags));
    if (dwFlags & PURGE_RXCLEAR) {
        HWPurgeRx(r.pOpen);
        SetEvent(r.pPort->hReadEvent);
    } else if (dwFlags & PURGE_RXABORT) {
        // The read in progress on the port ends, whichever handle asks.
        HWPurgeRx(r.pOpen);
        InterlockedExchange(&r.pPort->lReadAbort, 1);
        SetEvent(r.pPort->hReadEvent);
    }
    if (dwFlags & (PURGE_TXABORT | PURGE_TXCLEAR)) {
        HWTxPurge(r.pPort);
    }
    return TRUE;
}

BOOL SetDcb(const Request &r) {
    if (!InOk(r, sizeof(DCB))) return InvalidParameter();
    DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_DCB\r\n")));
    DCB dcb;
    memcpy(&dcb, r.pIn, sizeof(dcb));
    // On failure the port's stored DCB stays as it was, so IOCTL_SERIAL_GET_DCB goes on returning
    // the last accepted settings.
    if (!ApplyDCB(r.pPort, &dcb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        DEBUGMSG(ZONE_IOCTL, (TEXT(" ApplyDCB failed\r\n")));
        return FALSE;
    }
    return TRUE;
}

// Runs one request after COM_IOControl has checked the handle and its access. FALSE comes from a
// rejected buffer, a refused DCB or a failed wait; a code without a case does nothing and returns
// TRUE.
BOOL Serve(DWORD dwCode, const Request &r) {
    PCOM_INIT_CONTEXT p = r.pPort;
    switch (dwCode) {
    case IOCTL_SERIAL_SET_BREAK_ON:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_BREAK_ON\r\n")));
        HWSetBreak(p);
        return TRUE;
    case IOCTL_SERIAL_SET_BREAK_OFF:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_BREAK_OFF\r\n")));
        HWClearBreak(p);
        return TRUE;
    case IOCTL_SERIAL_SET_DTR:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_DTR\r\n")));
        HWSetDTR(p);
        return TRUE;
    case IOCTL_SERIAL_CLR_DTR:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_CLR_DTR\r\n")));
        HWClearDTR(p);
        return TRUE;
    case IOCTL_SERIAL_SET_RTS:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_SET_RTS\r\n")));
        HWSetRTS(p);
        return TRUE;
    case IOCTL_SERIAL_CLR_RTS:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_CLR_RTS\r\n")));
        HWClearRTS(p);
        return TRUE;
    case IOCTL_SERIAL_SET_XOFF:
        DEBUGMSG(ZONE_IOCTL | ZONE_FLOW, (TEXT(" IOCTL_SERIAL_SET_XOFF not supported\r\n")));
        return TRUE;
    case IOCTL_SERIAL_SET_XON:
        DEBUGMSG(ZONE_IOCTL | ZONE_FLOW, (TEXT(" IOCTL_SERIAL_SET_XON not supported\r\n")));
        return TRUE;
    case IOCTL_SERIAL_GET_WAIT_MASK:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_GET_WAIT_MASK\r\n")));
        if (!OutOk(r, sizeof(DWORD))) return InvalidParameter();
        // The mask of this handle alone, not the combined one in the port.
        return PutOut(r, &r.pOpen->dwWaitMask, sizeof(DWORD));
    case IOCTL_SERIAL_SET_WAIT_MASK:
        return SetWaitMask(r);
    case IOCTL_SERIAL_WAIT_ON_MASK: {
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_WAIT_ON_MASK\r\n")));
        // Checked before the wait, because the wait consumes the pending events: finding a bad
        // buffer afterwards would lose them.
        if (!OutOk(r, sizeof(DWORD))) return InvalidParameter();
        DWORD dwEvents = 0;
        BOOL bOk = WaitCommEvent(r.pOpen, &dwEvents);
        if (!bOk) DEBUGMSG(ZONE_IOCTL | ZONE_ERROR, (TEXT(" COM_IOControl - Error in WaitCommEvent\r\n")));
        // Written on failure too. WaitCommEvent has then set the events to 0, and the caller still
        // gets a length of one DWORD.
        PutOut(r, &dwEvents, sizeof(DWORD));
        return bOk;
    }
    case IOCTL_SERIAL_GET_COMMSTATUS:
        return CommStatus(r);
    case IOCTL_SERIAL_GET_MODEMSTATUS: {
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_GET_MODEMSTATUS\r\n")));
        if (!OutOk(r, sizeof(DWORD))) return InvalidParameter();
        DWORD dwZero = 0;
        PutOut(r, &dwZero, sizeof(DWORD));
        NKDbgPrintfW(TEXT(" IOCTL_SERIAL_GET_MODEMSTATUS not supported\r\n"));
        return TRUE;
    }
    case IOCTL_SERIAL_GET_PROPERTIES:
        return Properties(r);
    case IOCTL_SERIAL_SET_TIMEOUTS:
        return SetTimeouts(r);
    case IOCTL_SERIAL_GET_TIMEOUTS:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_GET_TIMEOUTS\r\n")));
        if (!OutOk(r, sizeof(COMMTIMEOUTS))) return InvalidParameter();
        return PutOut(r, &p->timeouts, sizeof(COMMTIMEOUTS));
    case IOCTL_SERIAL_PURGE:
        return Purge(r);
    case IOCTL_SERIAL_SET_QUEUE_SIZE:
        if (!InOk(r, 2 * sizeof(DWORD))) return InvalidParameter();
        NKDbgPrintfW(TEXT(" IOCTL_SERIAL_SET_QUEUE_SIZE not supported\r\n"));
        return TRUE;
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
        if (!InOk(r, 1)) return InvalidParameter();
        DEBUGMSG(ZONE_IOCTL, (TEXT("IOCTL_SERIAL_IMMEDIATE_CHAR\r\n")));
        NKDbgPrintfW(TEXT(" IOCTL_SERIAL_IMMEDIATE_CHAR not supported\r\n"));
        return TRUE;
    case IOCTL_SERIAL_GET_DCB:
        DEBUGMSG(ZONE_IOCTL, (TEXT(" IOCTL_SERIAL_GET_DCB\r\n")));
        if (!OutOk(r, sizeof(DCB))) return InvalidParameter();
        return PutOut(r, &p->dcb, sizeof(DCB));
    case IOCTL_SERIAL_SET_DCB:
        return SetDcb(r);
    case IOCTL_SERIAL_ENABLE_IR:
        DEBUGMSG(ZONE_IR, (TEXT("IOCTL Enable IR not supported\r\n")));
        return TRUE;
    case IOCTL_SERIAL_DISABLE_IR:
        DEBUGMSG(ZONE_IR, (TEXT("IOCTL Disable IR not supported\r\n")));
        return TRUE;
    default:
        return TRUE;
    }
}

// One pass of the wait: TRUE when it is over (events taken, or the wait was aborted).
BOOL TakeEvents(PCOM_OPEN_CONTEXT pOpen, PDWORD pfdwEventMask) {
    EnterCriticalSection(&pOpen->csHandle);
    // Reset before the pending bits are taken. In the other order, a signal arriving between the
    // two steps would be wiped out and its waiter could sleep on with an event pending.
    ResetEvent(pOpen->hEvent);
    // Takes all the bits and leaves 0, so pending bits outside the mask are discarded here rather
    // than kept for a later mask.
    DWORD dwEvents = (DWORD)InterlockedExchange(&pOpen->lPendingEvents, 0);
    DEBUGMSG(ZONE_EVENTS, (TEXT(" WaitCommEvent - Events 0x%X, Mask 0x%X, Abort %X\r\n"), dwEvents,
                           pOpen->dwWaitMask, pOpen->lWaitAbort));
    // A zero mask also ends the wait, with no events: it means SetWaitMask cleared the mask
    // meanwhile, and nothing could match any more.
    BOOL bDone = (dwEvents & pOpen->dwWaitMask) != 0 || pOpen->dwWaitMask == 0;
    if (bDone) {
        *pfdwEventMask = dwEvents & pOpen->dwWaitMask;
    }
    LeaveCriticalSection(&pOpen->csHandle);
    return bDone;
}

// Only prints. The bits stay in the mask, so an EV_CTS raised by the interrupt thread is still
// delivered.
void WarnUnsupported(DWORD dwMask) {
    if (dwMask & EV_RING) NKDbgPrintfW(TEXT(" Warning!!! : WaitCommEvents EV_RING not suppported!!!\r\n"));
    if (dwMask & EV_DSR) NKDbgPrintfW(TEXT(" Warning!!! : WaitCommEvents EV_DSR not suppported!!!\r\n"));
    if (dwMask & EV_CTS) NKDbgPrintfW(TEXT(" Warning!!! : WaitCommEvents EV_CTS not suppported!!!\r\n"));
    if (dwMask & EV_POWER) NKDbgPrintfW(TEXT(" Warning!!! : WaitCommEvents EV_POWER not suppported!!!\r\n"));
    if (dwMask & EV_RXFLAG) NKDbgPrintfW(TEXT(" Warning!!! : WaitCommEvents EV_RXFLAG not suppported!!!\r\n"));
}

}  // namespace

// The DCB is stored only once the hardware has accepted it. RxFlowControl reads the stored copy,
// so receive flow control follows the last accepted settings.
BOOL ApplyDCB(PCOM_INIT_CONTEXT p, const DCB *pDcb) {
    EnterCriticalSection(&p->csOpen);
    BOOL bOk = KV40_HWSetDCB(p, pDcb);
    if (bOk) {
        memcpy(&p->dcb, pDcb, sizeof(DCB));
    }
    LeaveCriticalSection(&p->csOpen);
    return bOk;
}

BOOL WaitCommEvent(PCOM_OPEN_CONTEXT pOpen, PDWORD pfdwEventMask) {
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    EnterCriticalSection(&p->csEvent);
    DEBUGMSG(ZONE_EVENTS | ZONE_FUNCTION, (TEXT("+WaitCommEvent x%X x%X, pMask x%X\n\r"), pOpen,
                                           pOpen->dwWaitMask, pfdwEventMask));
    if (p == NULL || p->dwOpenCount == 0) {
        DEBUGMSG(ZONE_EVENTS | ZONE_ERROR,
                 (TEXT("-WaitCommEvent - device not open (x%X, %d) \r\n"), p, p ? p->dwOpenCount : 0));
        *pfdwEventMask = 0;
        SetLastError(ERROR_INVALID_HANDLE);
        LeaveCriticalSection(&p->csEvent);
        return FALSE;
    }
    if (pOpen->dwWaitMask == 0) {
        DEBUGMSG(ZONE_EVENTS | ZONE_ERROR, (TEXT("-WaitCommEvent - Mask already clear\r\n")));
        *pfdwEventMask = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        LeaveCriticalSection(&p->csEvent);
        return FALSE;
    }
    WarnUnsupported(pOpen->dwWaitMask);
    InterlockedExchange(&pOpen->lWaitAbort, 0);
    while (p->dwOpenCount != 0) {
        if (TakeEvents(pOpen, pfdwEventMask)) break;
        // An abort that came before the event was reset still ends the wait; a close is never missed,
        // since its flag is never cleared.
        if (pOpen->lWaitAbort == 0 && pOpen->lClosing == 0) {
            WaitForSingleObject(pOpen->hEvent, INFINITE);
        }
        if (pOpen->lWaitAbort == 1 || pOpen->lClosing != 0) {
            DEBUGMSG(ZONE_EVENTS | ZONE_ERROR, (TEXT(" WaitCommEvent - Mask was cleared\r\n")));
            *pfdwEventMask = 0;
            break;
        }
    }
    InterlockedExchange((volatile LONG *)&p->dwFiredEvents, (LONG)(p->dwFiredEvents & ~*pfdwEventMask));
    BOOL bOk = TRUE;
    if (p->dwOpenCount == 0) {
        DEBUGMSG(ZONE_EVENTS | ZONE_ERROR, (TEXT("-WaitCommEvent - device was closed\r\n")));
        *pfdwEventMask = 0;
        SetLastError(ERROR_INVALID_HANDLE);
        bOk = FALSE;
    } else {
        DEBUGMSG(ZONE_EVENTS, (TEXT("-WaitCommEvent - *pfdwEventMask 0x%X\r\n"), *pfdwEventMask));
    }
    LeaveCriticalSection(&p->csEvent);
    return bOk;
}

// Called by the interrupt thread. The combined mask filters out events nobody wants, then each
// handle is tested against its own: with masks 0x01 and 0x40 on two handles, EV_BREAK (0x40) wakes
// only the second.
void EvaluateEventFlag(PCOM_INIT_CONTEXT p, DWORD dwEvents) {
    EnterCriticalSection(&p->csOpen);
    if (p->dwOpenCount == 0) {
        DEBUGMSG(ZONE_EVENTS | ZONE_ERROR,
                 (TEXT(" EvaluateEventFlag (eventMask = 0x%x) - device was closed\r\n"), dwEvents));
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (dwEvents & p->dwWaitMask) {
        p->dwFiredEvents |= dwEvents;
        for (PCOM_OPEN_CONTEXT h = p->pOpenHead; h; h = h->pNext) {
            EnterCriticalSection(&h->csHandle);
            if (dwEvents & h->dwWaitMask) {
                LONG lOld = h->lPendingEvents;
                for (;;) {
                    // Adds the bits to those not yet collected. If the value changed since it was
                    // read, the swap fails and is retried with the value seen, so no bit is
                    // overwritten.
                    LONG lSeen = InterlockedCompareExchange(&h->lPendingEvents, lOld | (LONG)dwEvents, lOld);
                    if (lSeen == lOld) break;
                    lOld = lSeen;
                }
                SetEvent(h->hEvent);
            }
            LeaveCriticalSection(&h->csHandle);
        }
    }
    LeaveCriticalSection(&p->csOpen);
}

namespace {

BOOL IOControl(PCOM_OPEN_CONTEXT pOpen, DWORD dwCode, PBYTE pIn, DWORD dwInSize, PBYTE pOut, DWORD dwOutSize,
               PDWORD pdwReturned) {
    if (pOpen->pPort == NULL) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DEBUGMSG(ZONE_IOCTL | ZONE_FUNCTION, (TEXT("+COM_IOControl(0x%X, %d, 0x%X, %d, 0x%X, %d, 0x%X)\r\n"), pOpen,
                                          dwCode, pIn, dwInSize, pOut, dwOutSize, pdwReturned));
    PCOM_INIT_CONTEXT p = pOpen->pPort;
    if (p->dwOpenCount == 0) {
        DEBUGMSG(ZONE_IOCTL | ZONE_ERROR, (TEXT(" COM_IOControl - device was closed\r\n")));
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!FreeCode(dwCode) && !(pOpen->dwAccess & SER_ACCESS_RW)) {
        DEBUGMSG(ZONE_IOCTL | ZONE_ERROR,
                 (TEXT("COM_Ioctl: Ioctl %x access permission failure x%X\n\r"), dwCode, pOpen->dwAccess));
        SetLastError(ERROR_INVALID_ACCESS);
        return FALSE;
    }
    Request r = {pOpen, p, pIn, dwInSize, pOut, dwOutSize, pdwReturned};
    BOOL bOk = Serve(dwCode, r);
    if (ZONE_IOCTL || ZONE_FUNCTION || (!bOk && ZONE_ERROR)) {
        NKDbgPrintfW(TEXT("-COM_IOControl %s Ecode=%d (len=%d)\r\n"), bOk ? TEXT("Success") : TEXT("Error"),
                     GetLastError(), Returned(pdwReturned));
    }
    return bOk;
}

}  // namespace

extern "C" BOOL COM_IOControl(DWORD dwOpenContext, DWORD dwCode, PBYTE pIn, DWORD dwInSize, PBYTE pOut,
                              DWORD dwOutSize, PDWORD pdwReturned) {
    PCOM_OPEN_CONTEXT pOpen = (PCOM_OPEN_CONTEXT)dwOpenContext;
    if (!BeginCall(pOpen)) {
        return FALSE;
    }
    BOOL bOk = IOControl(pOpen, dwCode, pIn, dwInSize, pOut, dwOutSize, pdwReturned);
    EndCall(pOpen);
    return bOk;
}
