// USB device port: the endpoint base and the bulk and interrupt endpoints (IN, and OUT with its queue
// of pending transfers and its two receive banks).
#include "UsbDevice.h"

namespace {
// Largest packet for each endpoint number: 8 bytes for endpoint 0 and 64 for the rest. BaseInit
// uses the number as an index only after ValidForInit has checked it.
const DWORD s_adwMaxPacket[UDP_ENDPOINT_COUNT] = {UDP_EP0_PACKET, UDP_DATA_PACKET, UDP_DATA_PACKET,
                                                  UDP_DATA_PACKET, UDP_DATA_PACKET};
const WCHAR s_szName[] = TEXT("USBFN");
}  // namespace

// ---- Base -------------------------------------------------------------------------------------

C_USB_Endpoint::C_USB_Endpoint(C_USB_DEVICE *pDevice, DWORD dwNumber)
    : m_lRefCount(0),
      m_pDevice(pDevice),
      m_dwNumber(dwNumber),
      m_pCurTransfer(NULL),
      m_bStandardRequest(FALSE),
      m_bHalted(FALSE),
      m_pDeferredAction(NULL) {
    InitializeCriticalSection(&m_csLock);
    memset(&m_Desc, 0, sizeof(m_Desc));
}

C_USB_Endpoint::~C_USB_Endpoint() {
    if (m_pDevice != NULL) {
        m_pDevice->EnableEndpointInterrupt(m_dwNumber, FALSE);
    }
    // An action still waiting here belongs to a status packet whose completion was not handled, so
    // it is deleted without being run.
    delete m_pDeferredAction;
    DeleteCriticalSection(&m_csLock);
}

LONG C_USB_Endpoint::Release() {
    LONG lCount = InterlockedDecrement(&m_lRefCount);
    if (lCount < 1) {
        // The object is gone after this, so the result comes from the local copy of the count and
        // not from the member.
        delete this;
    }
    return lCount;
}

DWORD C_USB_Endpoint::ReadCsr() { return m_pDevice->ReadReg(UDP_CSR(m_dwNumber)); }

void C_USB_Endpoint::ModifyCsr(DWORD dwClearFlags, DWORD dwSetControl, DWORD dwClearControl, BOOL bArm) {
    // Writing 1 to the clear-on-0 flags protects a flag that the port raises between this read and
    // the write. For example, a status of 0x8202 with UDP_CSR_RX_DATA_BK0 to clear becomes (0x8202
    // | 0x4F) & ~0x2 = 0x824D.
    DWORD dwCsr = ReadCsr();
    dwCsr = (dwCsr | UDP_CSR_CLEAR_ON_0) & ~dwClearFlags;
    // Clearing before setting lets one call swap a field: with the mask 0x700 cleared and 0x600
    // set, an old type of 0x200 becomes 0x600 in a single write.
    dwCsr = (dwCsr & ~dwClearControl) | dwSetControl;
    // A TXPKTRDY that reads as 1 must not be written back by a mere flag change. XmitData is the
    // one caller that passes bArm.
    dwCsr &= ~UDP_CSR_TXPKTRDY;
    if (bArm) {
        dwCsr |= UDP_CSR_TXPKTRDY;
    }
    m_pDevice->WriteReg(UDP_CSR(m_dwNumber), dwCsr);
}

// Reads dwCount bytes from the FIFO; the first dwKeep of them go to pDest (which may be null).
void C_USB_Endpoint::ReadFifo(PBYTE pDest, DWORD dwCount, DWORD dwKeep) {
    // Reads all dwCount bytes even when fewer are kept, because each register read takes one byte
    // out of the FIFO. With dwCount 12 and dwKeep 8, the last four are read and dropped.
    for (DWORD i = 0; i < dwCount; ++i) {
        BYTE b = (BYTE)m_pDevice->ReadReg(UDP_FDR(m_dwNumber));
        if (pDest != NULL && i < dwKeep) {
            pDest[i] = b;
        }
    }
}

BOOL C_USB_Endpoint::EnableInterrupt(BOOL bEnable) { return m_pDevice->EnableEndpointInterrupt(m_dwNumber, bEnable); }

BOOL C_USB_Endpoint::ValidForInit(PUSB_ENDPOINT_DESCRIPTOR pDesc) const {
    return pDesc != NULL && m_pDevice != NULL && m_dwNumber < UDP_ENDPOINT_COUNT;
}

BOOL C_USB_Endpoint::BaseInit(PUSB_ENDPOINT_DESCRIPTOR pDesc) {
    EnterCriticalSection(&m_csLock);
    m_bHalted = FALSE;
    if (ValidForInit(pDesc)) {
        USB_ENDPOINT_DESCRIPTOR desc;
        memcpy(&desc, pDesc, sizeof(desc));
        if ((desc.wMaxPacketSize & UDP_PACKET_SIZE_MASK) >= s_adwMaxPacket[m_dwNumber]) {
            desc.wMaxPacketSize = (WORD)s_adwMaxPacket[m_dwNumber];
            WORD wMax = desc.wMaxPacketSize;
            memcpy(&pDesc->wMaxPacketSize, &wMax, sizeof(wMax));
        }
        m_Desc = desc;
        ResetHardware();
        ModifyCsr(0, UDP_CSR_EPEDS, 0, FALSE);
        pDesc->bEndpointAddress = (BYTE)((pDesc->bEndpointAddress & USB_ENDPOINT_DIRECTION_IN) | m_dwNumber);
    }
    LeaveCriticalSection(&m_csLock);
    return TRUE;
}

BOOL C_USB_Endpoint::Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE, BYTE, BYTE) { return BaseInit(pDesc); }

// A re-initialisation resets the endpoint, which drops an IN transfer's armed packet: the transfer ends
// as aborted once the endpoint is ready again, so that the library's next transfer can start.
DWORD C_USB_Endpoint::InitEndpoint(DWORD, PUSB_ENDPOINT_DESCRIPTOR pDesc) {
    EnterCriticalSection(&m_csLock);
    PT_UFN_TRANSFER pStopped = DetachInTransfer();
    BOOL bOk = Init(pDesc, 0, 0, 0);
    ReportStopped(pStopped, UFN_CANCELED_ERROR);
    LeaveCriticalSection(&m_csLock);
    return bOk ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

DWORD C_USB_Endpoint::DeinitEndpoint() { return EnableInterrupt(FALSE) ? ERROR_SUCCESS : ERROR_GEN_FAILURE; }

void C_USB_Endpoint::ForgetTransfers() {
    EnterCriticalSection(&m_csLock);
    m_pCurTransfer = NULL;
    LeaveCriticalSection(&m_csLock);
}

BOOL C_USB_Endpoint::ReInit() {
    EnterCriticalSection(&m_csLock);
    USB_ENDPOINT_DESCRIPTOR desc = m_Desc;
    PT_UFN_TRANSFER pStopped = DetachInTransfer();
    BOOL bOk = Init(&desc, 0, 0, 0);
    ReportStopped(pStopped, UFN_CANCELED_ERROR);
    LeaveCriticalSection(&m_csLock);
    return bOk;
}

DWORD C_USB_Endpoint::StallEndpoint() {
    EnterCriticalSection(&m_csLock);
    // A single write drops an old stall flag and requests the new stall, so an ISOERROR seen later
    // belongs to this one.
    ModifyCsr(UDP_CSR_ISOERROR, UDP_CSR_FORCESTALL, 0, FALSE);
    m_bHalted = TRUE;
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}

DWORD C_USB_Endpoint::ClearEndpointStall() {
    EnterCriticalSection(&m_csLock);
    ModifyCsr(0, 0, UDP_CSR_FORCESTALL, FALSE);
    m_bHalted = FALSE;
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}

DWORD C_USB_Endpoint::ResetEndpoint() {
    EnterCriticalSection(&m_csLock);
    PT_UFN_TRANSFER pStopped = DetachInTransfer();
    ResetHardware();
    ReportStopped(pStopped, UFN_CANCELED_ERROR);
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}

// UDP_CSR is cleared while the reset still holds: a packet or setup that arrives as the reset is released
// then finds the endpoint disabled (refused, and sent again by the host) instead of being taken and then
// wiped by the clear.
void C_USB_Endpoint::ResetHardware() {
    EnterCriticalSection(&m_csLock);
    HoldInReset(TRUE);
    m_pDevice->WriteReg(UDP_CSR(m_dwNumber), 0);
    Sleep(UDP_RESET_SLEEP_MS);
    HoldInReset(FALSE);
    LeaveCriticalSection(&m_csLock);
}

// UDP_RST_EP holds the reset bit of every endpoint: its read-modify-write runs under the device lock,
// so that two endpoints reset at once (endpoint 0 at a bus reset, a data endpoint at its set-up) never
// write back each other's old bit and leave an endpoint held in reset.
void C_USB_Endpoint::HoldInReset(BOOL bHold) {
    DWORD dwBit = UDP_INT_EP(m_dwNumber);
    m_pDevice->LockDevice();
    DWORD dwRst = m_pDevice->ReadReg(UDP_RST_EP);
    m_pDevice->WriteReg(UDP_RST_EP, bHold ? (dwRst | dwBit) : (dwRst & ~dwBit));
    m_pDevice->UnlockDevice();
}

// The port takes a loaded packet back only through the endpoint reset; the endpoint's settings
// (enable, type, direction, stall) stay as they are.
void C_USB_Endpoint::FlushTx() {
    if (!(ReadCsr() & UDP_CSR_TXPKTRDY)) {
        return;
    }
    HoldInReset(TRUE);
    HoldInReset(FALSE);
}

// Called with the endpoint lock held: ends the current transfer with the code, an IN one without
// leaving its next packet for the host.
void C_USB_Endpoint::StopTransfer(DWORD dwCode) {
    if (m_pCurTransfer != NULL && m_pCurTransfer->dwFlags == USB_IN_TRANSFER) {
        FlushTx();
    }
    CompleteTransfer(dwCode);
}

PT_UFN_TRANSFER C_USB_Endpoint::DetachInTransfer() {
    PT_UFN_TRANSFER pTransfer = m_pCurTransfer;
    if (pTransfer == NULL || pTransfer->dwFlags != USB_IN_TRANSFER) {
        return NULL;
    }
    m_pCurTransfer = NULL;
    return pTransfer;
}

void C_USB_Endpoint::ReportStopped(PT_UFN_TRANSFER pTransfer, DWORD dwCode) {
    if (pTransfer != NULL) {
        pTransfer->dwUsbError = dwCode;
        m_pDevice->MddTransferComplete(pTransfer);
    }
}

DWORD C_USB_Endpoint::IsEndpointHalted(PBOOL pfHalted) {
    if (pfHalted == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    EnterCriticalSection(&m_csLock);
    BOOL bHalted = m_bHalted;
    LeaveCriticalSection(&m_csLock);
    memcpy(pfHalted, &bHalted, sizeof(bHalted));
    return ERROR_SUCCESS;
}

// Called with the endpoint lock held.
int C_USB_Endpoint::XmitData(const BYTE *pBuffer, DWORD dwLength) {
    // An old completion flag has to go before the new packet is armed; left set, it would be taken
    // for the completion of this packet.
    if (ReadCsr() & UDP_CSR_TXCOMP) {
        ClearFlags(UDP_CSR_TXCOMP);
    }
    DWORD dwStart = GetTickCount();
    while (ReadCsr() & UDP_CSR_TXPKTRDY) {
        // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, or 512 ms.
        if (GetTickCount() - dwStart >= UDP_XMIT_TIMEOUT_MS) {
            UDC_TRACE((TEXT("%s Timeout !!!!!\r\n"), s_szName));
            return UDP_XMIT_TIMEOUT;
        }
    }
    if (dwLength > MaxPacket()) {
        dwLength = MaxPacket();
    }
    // A zero-length packet skips both the FIFO and the pointer check, which is why the status
    // packet can be sent with a null buffer.
    if (dwLength != 0) {
        if (pBuffer == NULL) {
            UDC_TRACE((TEXT("%s Invalid buffer\n"), s_szName));
            return UDP_XMIT_BAD_BUFFER;
        }
        for (DWORD i = 0; i < dwLength; ++i) {
            m_pDevice->WriteReg(UDP_FDR(m_dwNumber), pBuffer[i]);
        }
    }
    // Arming comes last: once TXPKTRDY is set, the port may send whatever the FIFO holds.
    ModifyCsr(0, 0, 0, TRUE);
    return (int)dwLength;
}

void C_USB_Endpoint::CompleteTransfer(DWORD dwCode) {
    PT_UFN_TRANSFER pTransfer = m_pCurTransfer;
    m_pCurTransfer = NULL;
    ReportStopped(pTransfer, dwCode);
}

// Called with the endpoint lock held. Sends the transfer's next dwCount bytes; a failed send ends the transfer.
void C_USB_Endpoint::SendTransferPiece(PT_UFN_TRANSFER pTransfer, DWORD dwCount) {
    // cbTransferred counts the bytes loaded so far, so it is also the offset of the next piece. It
    // moves on only when the whole piece went into the FIFO.
    if (XmitData((const BYTE *)pTransfer->pvBuffer + pTransfer->cbTransferred, dwCount) == (int)dwCount) {
        pTransfer->cbTransferred += dwCount;
    } else {
        // The text names endpoint zero, but the IN endpoints come through here as well.
        NKDbgPrintfW(TEXT("IST end point zero, XmitData failed....\r\n"));
        CompleteTransfer(UFN_NOT_COMPLETE_ERROR);
    }
}

// dwPddWord2 is the flag for the last packet and dwPddWord1 keeps the endpoint number. Callers
// make sure first that no other record is current, since it would be overwritten.
void C_USB_Endpoint::StartTransfer(PT_UFN_TRANSFER pTransfer) {
    pTransfer->dwPddWord2 = FALSE;
    pTransfer->cbTransferred = 0;
    pTransfer->dwPddWord1 = m_dwNumber;
    m_pCurTransfer = pTransfer;
}

// Loads the first packet of an IN transfer here; each TXCOMP then brings the next one through the
// IST. A record refused with an error stays with the caller and gets no completion call.
DWORD C_USB_Endpoint::IssueTransfer(PT_UFN_TRANSFER pTransfer) {
    if (pTransfer == NULL || pTransfer->pvBuffer == NULL ||
        (pTransfer->dwFlags != USB_IN_TRANSFER && pTransfer->dwFlags != USB_OUT_TRANSFER)) {
        return ERROR_INVALID_DATA;
    }
    DWORD dwResult = ERROR_SUCCESS;
    EnterCriticalSection(&m_csLock);
    if (m_pCurTransfer != NULL) {
        dwResult = ERROR_NOT_READY;
    } else if (pTransfer->dwFlags == USB_IN_TRANSFER) {
        StartTransfer(pTransfer);
        DWORD n = pTransfer->cbBuffer;
        if (n < MaxPacket()) {
            // A first packet below the maximum size, zero bytes included, is also the last one.
            pTransfer->dwPddWord2 = TRUE;
        } else {
            n = MaxPacket();
        }
        if (XmitData((const BYTE *)pTransfer->pvBuffer, n) == (int)n) {
            pTransfer->cbTransferred = n;
        } else {
            // The first packet could not be loaded: the record goes back to the caller, not completed.
            pTransfer->cbTransferred = 0;
            m_pCurTransfer = NULL;
            dwResult = ERROR_NOT_READY;
        }
        EnableInterrupt(TRUE);
    } else {
        StartTransfer(pTransfer);
        EnableInterrupt(TRUE);
        // Runs under the lock already held, so a packet waiting in a bank is taken now, and the
        // transfer may be complete before this call returns.
        IST(0);
    }
    LeaveCriticalSection(&m_csLock);
    return dwResult;
}

DWORD C_USB_Endpoint::AbortTransfer(PT_UFN_TRANSFER pTransfer) {
    DWORD dwResult = ERROR_INVALID_DATA;
    EnterCriticalSection(&m_csLock);
    if (pTransfer != NULL && pTransfer == m_pCurTransfer) {
        StopTransfer(UFN_CANCELED_ERROR);
        dwResult = ERROR_SUCCESS;
    }
    LeaveCriticalSection(&m_csLock);
    return dwResult;
}

// ---- IN ---------------------------------------------------------------------------------------

BOOL C_USB_EndpointIn::Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig, BYTE bInterface, BYTE bAlternate) {
    BOOL bOk = FALSE;
    EnterCriticalSection(&m_csLock);
    if (ValidForInit(pDesc) && BaseInit(pDesc)) {
        BYTE bType = pDesc->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        if (bType == USB_ENDPOINT_TYPE_BULK) {
            ModifyCsr(0, UDP_CSR_EPTYPE_BULK_IN, UDP_CSR_EPTYPE_MASK, FALSE);
        } else if (bType == USB_ENDPOINT_TYPE_INTERRUPT) {
            ModifyCsr(0, UDP_CSR_EPTYPE_INT_IN, 0, FALSE);
        }
        bOk = TRUE;
    }
    LeaveCriticalSection(&m_csLock);
    return bOk;
}

DWORD C_USB_EndpointIn::IST(DWORD) {
    EnterCriticalSection(&m_csLock);
    // For 150 bytes in 64-byte packets, IssueTransfer has loaded 64; the first TXCOMP here loads
    // 64 more, the second loads the remaining 22 and marks them as last, and the third completes
    // the transfer.
    for (;;) {
        DWORD dwCsr = ReadCsr();
        if (dwCsr & UDP_CSR_ISOERROR) {
            // The host met the stall: acknowledge it, or the interrupt stays up.
            ClearFlags(UDP_CSR_ISOERROR);
        }
        if (!(dwCsr & UDP_CSR_TXCOMP)) {
            break;
        }
        ClearFlags(UDP_CSR_TXCOMP);
        PT_UFN_TRANSFER pTransfer = m_pCurTransfer;
        // TXCOMP is cleared by now, so a completion with no IN record behind it is simply dropped.
        if (pTransfer == NULL || pTransfer->dwFlags != USB_IN_TRANSFER) {
            break;
        }
        if (pTransfer->dwPddWord2) {
            CompleteTransfer(UFN_NO_ERROR);
            // The library may have issued a new transfer during the completion call, so the status
            // is read again before leaving.
            continue;
        }
        DWORD dwRemaining = pTransfer->cbBuffer - pTransfer->cbTransferred;
        DWORD n = dwRemaining <= MaxPacket() ? dwRemaining : MaxPacket();
        if (n == dwRemaining || n < MaxPacket()) {
            pTransfer->dwPddWord2 = TRUE;
        }
        SendTransferPiece(pTransfer, n);
    }
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}

// ---- OUT --------------------------------------------------------------------------------------

C_USB_EndpointOut::C_USB_EndpointOut(C_USB_DEVICE *pDevice, DWORD dwNumber)
    : C_USB_Endpoint(pDevice, dwNumber),
      m_dwNextBank(0),
      m_dwQueueCapacity(UDP_OUT_QUEUE_SIZE),
      m_dwQueueCount(0),
      m_dwQueueRead(0),
      m_dwQueueWrite(0),
      m_ppQueue(NULL) {
    InitializeCriticalSection(&m_csQueue);
    // If this allocation fails, QueuePush refuses each record and the count stays zero, so the
    // other queue methods don't touch the null pointer.
    m_ppQueue = (PT_UFN_TRANSFER *)LocalAlloc(LPTR, m_dwQueueCapacity * sizeof(PT_UFN_TRANSFER));
}

C_USB_EndpointOut::~C_USB_EndpointOut() {
    if (m_ppQueue != NULL) {
        LocalFree(m_ppQueue);
    }
    DeleteCriticalSection(&m_csQueue);
}

BOOL C_USB_EndpointOut::Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE, BYTE, BYTE) {
    BOOL bOk = FALSE;
    EnterCriticalSection(&m_csLock);
    if (ValidForInit(pDesc) && BaseInit(pDesc)) {
        // Bulk is set whatever type the descriptor names. This has to follow BaseInit, whose reset
        // clears the register.
        ModifyCsr(0, UDP_CSR_EPTYPE_BULK_OUT, UDP_CSR_EPTYPE_MASK, FALSE);
        bOk = TRUE;
    }
    LeaveCriticalSection(&m_csLock);
    return bOk;
}

// A reset empties both banks and the port fills bank 0 first again.
void C_USB_EndpointOut::ResetHardware() {
    EnterCriticalSection(&m_csLock);
    C_USB_Endpoint::ResetHardware();
    m_dwNextBank = 0;
    LeaveCriticalSection(&m_csLock);
}

BOOL C_USB_EndpointOut::QueuePush(PT_UFN_TRANSFER pTransfer) {
    BOOL bOk = FALSE;
    EnterCriticalSection(&m_csQueue);
    // The count tells a full ring from an empty one, as the read and write indexes are equal in
    // both cases.
    if (m_ppQueue != NULL && m_dwQueueCount < m_dwQueueCapacity) {
        m_ppQueue[m_dwQueueWrite] = pTransfer;
        m_dwQueueWrite = (m_dwQueueWrite + 1) % m_dwQueueCapacity;
        ++m_dwQueueCount;
        bOk = TRUE;
    }
    LeaveCriticalSection(&m_csQueue);
    return bOk;
}

void C_USB_EndpointOut::ForgetTransfers() {
    EnterCriticalSection(&m_csLock);
    // Null marks the empty ring. IssueTransfer lets no null record in, so the loop can't stop
    // early.
    while (QueuePop() != NULL) {
    }
    m_pCurTransfer = NULL;
    LeaveCriticalSection(&m_csLock);
}

PT_UFN_TRANSFER C_USB_EndpointOut::QueuePop() {
    PT_UFN_TRANSFER pTransfer = NULL;
    EnterCriticalSection(&m_csQueue);
    if (m_dwQueueCount > 0) {
        pTransfer = m_ppQueue[m_dwQueueRead];
        m_dwQueueRead = (m_dwQueueRead + 1) % m_dwQueueCapacity;
        --m_dwQueueCount;
    }
    LeaveCriticalSection(&m_csQueue);
    return pTransfer;
}

// Takes one record out of the ring, keeping the order of the others.
BOOL C_USB_EndpointOut::QueueRemove(PT_UFN_TRANSFER pTransfer) {
    BOOL bFound = FALSE;
    EnterCriticalSection(&m_csQueue);
    DWORD dwCount = m_dwQueueCount;
    // Turns the ring round once. With A, B and C in slots 0 to 2, removing B copies A to slot 3
    // and C to slot 4, leaving read at 3, write at 5 and a count of 2. Each turn frees a slot
    // before filling one, so a full ring works too, and a record that isn't found leaves the order
    // unchanged.
    for (DWORD i = 0; i < dwCount; ++i) {
        PT_UFN_TRANSFER p = m_ppQueue[m_dwQueueRead];
        m_dwQueueRead = (m_dwQueueRead + 1) % m_dwQueueCapacity;
        --m_dwQueueCount;
        if (p == pTransfer && !bFound) {
            bFound = TRUE;
            continue;
        }
        m_ppQueue[m_dwQueueWrite] = p;
        m_dwQueueWrite = (m_dwQueueWrite + 1) % m_dwQueueCapacity;
        ++m_dwQueueCount;
    }
    LeaveCriticalSection(&m_csQueue);
    return bFound;
}

BOOL C_USB_EndpointOut::StartNextQueued() {
    PT_UFN_TRANSFER pNext = QueuePop();
    if (pNext == NULL) {
        return FALSE;
    }
    StartTransfer(pNext);
    // The IST masks the interrupt before it finishes a transfer, so each start has to turn it on
    // again.
    EnableInterrupt(TRUE);
    return TRUE;
}

DWORD C_USB_EndpointOut::IssueTransfer(PT_UFN_TRANSFER pTransfer) {
    if (pTransfer == NULL || pTransfer->pvBuffer == NULL || pTransfer->dwFlags != USB_OUT_TRANSFER) {
        return ERROR_INVALID_DATA;
    }
    DWORD dwResult = ERROR_SUCCESS;
    EnterCriticalSection(&m_csLock);
    // Goes through the ring even when the endpoint is idle, which keeps the order of arrival. When
    // ten records are waiting already, the new one is refused and stays with the caller.
    if (!QueuePush(pTransfer)) {
        dwResult = ERROR_NOT_READY;
    } else if (m_pCurTransfer == NULL) {
        StartNextQueued();
    }
    LeaveCriticalSection(&m_csLock);
    return dwResult;
}

// A queued record is taken out and completed as aborted; after the current one the next queued record
// starts, so the packets that follow have somewhere to go.
DWORD C_USB_EndpointOut::AbortTransfer(PT_UFN_TRANSFER pTransfer) {
    DWORD dwResult = ERROR_INVALID_DATA;
    EnterCriticalSection(&m_csLock);
    if (pTransfer != NULL && pTransfer == m_pCurTransfer) {
        CompleteAndNext(UFN_CANCELED_ERROR);
        dwResult = ERROR_SUCCESS;
    } else if (pTransfer != NULL && QueueRemove(pTransfer)) {
        // This record never became current, so CompleteTransfer would not find it; the result is
        // set and reported here instead.
        pTransfer->dwUsbError = UFN_CANCELED_ERROR;
        m_pDevice->MddTransferComplete(pTransfer);
        dwResult = ERROR_SUCCESS;
    }
    LeaveCriticalSection(&m_csLock);
    return dwResult;
}

DWORD C_USB_EndpointOut::ClearEndpointStall() {
    EnterCriticalSection(&m_csLock);
    C_USB_Endpoint::ClearEndpointStall();
    if (m_pCurTransfer != NULL) {
        EnableInterrupt(TRUE);  // disabled while halted with data waiting
    }
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}

void C_USB_EndpointOut::CompleteAndNext(DWORD dwCode) {
    CompleteTransfer(dwCode);
    // The library may have started a transfer from inside the completion call; starting another
    // one now would overwrite it.
    if (m_pCurTransfer == NULL) {
        StartNextQueued();
    }
}

// Releases the bank that the status shows full; the bank flag decides only when both are.
void C_USB_EndpointOut::ReleaseBank(DWORD dwCsr) {
    DWORD dwFull = dwCsr & UDP_CSR_RX_BANKS;
    DWORD dwBank;
    if (dwFull == UDP_CSR_RX_DATA_BK0) {
        dwBank = 0;
    } else if (dwFull == UDP_CSR_RX_DATA_BK1) {
        dwBank = 1;
    } else {
        // With both banks full and m_dwNextBank at 0, bank 0 is released and the member becomes 1.
        // If the next pass then finds bank 1 alone, it releases that one and the member returns to
        // 0.
        dwBank = m_dwNextBank;
    }
    ClearFlags(dwBank == 0 ? UDP_CSR_RX_DATA_BK0 : UDP_CSR_RX_DATA_BK1);
    m_dwNextBank = dwBank ^ 1u;
}

DWORD C_USB_EndpointOut::IST(DWORD) {
    EnterCriticalSection(&m_csLock);
    BOOL bRepeat = TRUE;
    // bRepeat doesn't change; the loop ends through its breaks, when no bank is full, the endpoint
    // is halted or a transfer has ended.
    while (bRepeat) {
        DWORD dwCsr = ReadCsr();
        UDC_TRACE((TEXT(" Out::IST(%d) CSR=0x%x"), m_dwNumber, dwCsr));
        if (dwCsr & UDP_CSR_ISOERROR) {
            UDC_TRACE((TEXT("Stall Sent on Out endpoint =0x%x"), m_dwNumber));
            ClearFlags(UDP_CSR_ISOERROR);
            m_bHalted = TRUE;
            continue;
        }
        if (!(dwCsr & UDP_CSR_RX_BANKS)) {
            break;
        }
        if (m_bHalted) {
            // Data stays in the bank while halted; the level line would keep the thread spinning.
            EnableInterrupt(FALSE);
            break;
        }
        DWORD dwCount = (dwCsr >> UDP_CSR_RXBYTECNT_SHIFT) & UDP_CSR_RXBYTECNT_MASK;
        PT_UFN_TRANSFER pTransfer = m_pCurTransfer;
        if (pTransfer != NULL) {
            // Can't underflow: a packet larger than the room is refused below, so cbTransferred
            // doesn't pass cbBuffer.
            DWORD dwRoom = pTransfer->cbBuffer - pTransfer->cbTransferred;
            if (dwCount > dwRoom) {
                EnableInterrupt(FALSE);
                ReleaseBank(dwCsr);  // the packet is dropped
                CompleteAndNext(UFN_CLIENT_BUFFER_ERROR);
                break;
            }
            // A short packet ends the transfer early, and so does an empty one. A 128-byte buffer
            // filled by two packets of 64 is done as well, without a short packet after them.
            BOOL bDone = dwCount < MaxPacket();
            PBYTE pDest = (PBYTE)pTransfer->pvBuffer + pTransfer->cbTransferred;
            // Read before the bank is released, because the port may fill a released bank with the
            // next packet.
            ReadFifo(pDest, dwCount, dwCount);
            pTransfer->cbTransferred += dwCount;
            if (pTransfer->cbTransferred >= pTransfer->cbBuffer) {
                bDone = TRUE;
            }
            UDC_TRACE((TEXT("Endpoint %d IST (RECEIVE BK): Data received (%d bytes): %s \n"), m_dwNumber, dwCount,
                       TEXT("")));
            ReleaseBank(dwCsr);
            if (bDone) {
                // Masked before CompleteAndNext, which unmasks it when another transfer starts; in
                // the other order that transfer would get no interrupts. With nothing queued it
                // stays masked, and new data waits in the banks for the next transfer.
                EnableInterrupt(FALSE);
                CompleteAndNext(UFN_NO_ERROR);
                break;
            }
        } else {
            // Without a transfer the packet is thrown away, but its bank is still released, or the
            // same flag would keep this loop going.
            ReadFifo(NULL, dwCount, 0);
            UDC_TRACE((TEXT("Endpoint %d DISCARDED RX BK): Data received (%d bytes): %s \n"), m_dwNumber, dwCount,
                       TEXT("")));
            ReleaseBank(dwCsr);
        }
    }
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}
