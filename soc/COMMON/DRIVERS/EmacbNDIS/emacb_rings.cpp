// EMACB: controller initialisation, the transmit hand-over, the receive ring walk and the interrupt
// service with its underrun recovery and reset completion.
#include <string.h>

#include "emacb.h"

namespace {
const UINT kNoFlags = 0;
const ULONG kSpeed100 = 100;
const ULONG kSpeed10 = 10;
const ULONG kWord0 = 0;
const ULONG kWord1 = 1;
const unsigned kByteShift = 8;
// Consistency check of a descriptor's buffer address.
const int kTxBufferCheckLine = 422;
const int kRxBufferCheckLine = 437;

// line is a fixed number passed by the caller to tell the transmit check from the receive check.
void CheckAligned(ULONG address, int line) {
    if (address & RX_DESC_ADDRESS_ALIGN) KvDebugCheckFailed(TEXT("Unknown"), "emacb", line);
}
}  // namespace

// ---- Controller -------------------------------------------------------------------------------

void EMACB::InitializeController() {
    NIC_DRIVER_OBJECT *o = m_pOwner;
    ULONG x = XmitCount(), r = RecvCount();
    PT_LINK_CONFIG link = m_pPhy->GetLinkConfig();

    // Clears the enable bits first, so the controller is stopped while its configuration changes.
    SetReg(EMAC_NCR, 0);
    // Both bits are cleared first so that an earlier link's speed or duplex cannot survive. 10
    // Mbit/s half duplex is simply neither bit, and an unknown speed is logged and treated the
    // same way.
    ULONG ncfg = Reg(EMAC_NCFG) & ~(EMAC_NCFG_SPD | EMAC_NCFG_FD);
    if (link->ulSpeed == kSpeed100) {
        ncfg |= EMAC_NCFG_SPD;
    } else if (link->ulSpeed != kSpeed10) {
        NKDbgPrintfW(TEXT("Invalid network speed\r\n"));
    }
    if (link->ulFullDuplex) ncfg |= EMAC_NCFG_FD;
    SetReg(EMAC_NCFG, ncfg | EMAC_NCFG_BIT17);
    SetReg(EMAC_RSR, EMAC_CLEAR_ALL);
    SetReg(EMAC_TSR, EMAC_CLEAR_ALL);
    SetReg(EMAC_IDR, EMAC_INT_ALL);
    SetBits(EMAC_NCR, EMAC_NCR_CLRSTAT);
    SetReg(EMAC_USRIO, EMAC_USRIO_CLKEN | (link->ulRmii ? EMAC_USRIO_RMII : 0));
    SetBits(EMAC_NCR, EMAC_NCR_RE_TE);
    // The first address byte goes into the lowest bits: bytes 1, 2, 3, 4, 5, 6 give 0x04030201
    // here and 0x0605 in EMAC_SA1T.
    SetReg(EMAC_SA1B, (ULONG)m_MacAddress[0] | (ULONG)m_MacAddress[1] << kByteShift |
                          (ULONG)m_MacAddress[2] << (2 * kByteShift) | (ULONG)m_MacAddress[3] << (3 * kByteShift));
    SetReg(EMAC_SA1T, (ULONG)m_MacAddress[4] | (ULONG)m_MacAddress[5] << kByteShift);

    for (ULONG k = 0; k < x; k++) {
        volatile ULONG *d = m_pTxDescriptors + k * EMAC_DESCRIPTOR_WORDS;
        d[kWord0] = o->m_ulTxBufferPhys + k * EMAC_TX_BUFFER_SIZE;
        CheckAligned(d[kWord0], kTxBufferCheckLine);
        // A used descriptor is not sent. Each one stays that way until Transmit rewrites this word
        // for a queued frame.
        d[kWord1] = TX_DESC_USED;
    }
    // Must follow the loop, which assigns the whole word and would erase the wrap bit. The index
    // needs at least one transmit descriptor, because x - 1 wraps when x is zero.
    m_pTxDescriptors[(x - 1) * EMAC_DESCRIPTOR_WORDS + kWord1] |= TX_DESC_WRAP;
    SetReg(EMAC_TBQP, o->m_ulTxDescriptorPhys);

    for (ULONG k = 0; k < r; k++) {
        volatile ULONG *d = m_pRxDescriptors + k * EMAC_DESCRIPTOR_WORDS;
        // The receive area holds all r descriptors first and the buffers after them, so buffer k
        // starts past the whole descriptor table.
        d[kWord0] = o->m_ulRxAreaPhys + r * EMAC_DESCRIPTOR_SIZE + k * EMAC_RX_BUFFER_SIZE;
        CheckAligned(d[kWord0], kRxBufferCheckLine);
    }
    // The receive wrap bit sits in word 0 beside the address, while the transmit one sits in word
    // 1.
    m_pRxDescriptors[(r - 1) * EMAC_DESCRIPTOR_WORDS + kWord0] |= RX_DESC_WRAP;
    SetReg(EMAC_RBQP, o->m_ulRxAreaPhys);
    m_ulControllerInitialized = 1;
}

// ---- Transmit ---------------------------------------------------------------------------------

ULONG EMACB::Transmit(PT_TX_NODE node) {
    // Without a connection the node is not queued, and the return value is 0 as it is after a
    // successful hand-over.
    if (m_ulConnected != 1) return 0;
    // A null node only restarts transmission, which is how CompleteTransmit uses this method.
    if (node) {
        EnterCriticalSection(&m_TxLock);
        QueueAppend(&m_PendingQueue, node);
        ULONG w1 = node->pDescriptor[kWord1];
        // Only the wrap bit survives from the old word. Clearing the used bit hands the descriptor
        // to the controller, and the last-buffer bit is always set because a frame occupies one
        // buffer.
        node->pDescriptor[kWord1] = (w1 & TX_DESC_WRAP) | (node->usLength & TX_DESC_LENGTH_MASK) | TX_DESC_LAST;
        SetReg(EMAC_TSR, EMAC_TSR_COMP_UBR);
        SetReg(EMAC_IER, EMAC_INT_TXUBR);
        LeaveCriticalSection(&m_TxLock);
    }
    SetBits(EMAC_NCR, EMAC_NCR_TSTART);
    return 0;
}

// Completes frames from the head in sending order and stops at the first descriptor the controller
// has not marked used. The lock is dropped around each completion, and locked records whether it
// is still held after the loop.
void EMACB::CompleteTransmit() {
    EnterCriticalSection(&m_TxLock);
    BOOL locked = TRUE;
    for (;;) {
        PT_TX_NODE head = QueuePeekHead(&m_PendingQueue);
        if (!head) break;
        ULONG w1 = head->pDescriptor[kWord1];
        LeaveCriticalSection(&m_TxLock);
        if (!(w1 & TX_DESC_USED)) {
            locked = FALSE;
            break;
        }
        m_pOwner->DriverSendComplete(QueueRemoveHead(&m_PendingQueue), NDIS_STATUS_SUCCESS);
        EnterCriticalSection(&m_TxLock);
    }
    if (locked) {
        // Reached only when the queue is empty. Disabling the interrupt under the lock keeps it
        // from undoing the enable of a Transmit that has just queued a frame.
        SetReg(EMAC_IDR, EMAC_INT_TXUBR);
        LeaveCriticalSection(&m_TxLock);
    }
    Transmit(nullptr);
}

void EMACB::RecoverUnderrun() {
    NIC_DRIVER_OBJECT *o = m_pOwner;
    NKDbgPrintfW(TEXT("UND\r\n"));
    SetReg(EMAC_TSR, EMAC_TSR_UND);
    EnterCriticalSection(&m_TxLock);
    ULONG count = QueueCount(&m_PendingQueue);
    PNDIS_PACKET *packets = nullptr;
    PULONG flags = nullptr;
    if (count) {
        PVOID p = nullptr, f = nullptr;
        // Either both arrays exist or neither does. If the second allocation fails the first is
        // freed and packets stays null, which makes the underrun frames fail instead of being
        // retried.
        if (NdisAllocateMemory(&p, count * sizeof(PNDIS_PACKET), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) ==
                NDIS_STATUS_SUCCESS &&
            NdisAllocateMemory(&f, count * sizeof(ULONG), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) == NDIS_STATUS_SUCCESS) {
            packets = static_cast<PNDIS_PACKET *>(p);
            flags = static_cast<PULONG>(f);
        } else if (p) {
            NdisFreeMemory(p, count * sizeof(PNDIS_PACKET), kNoFlags);
        }
    }
    ULONG resend = 0;
    for (PT_TX_NODE node; (node = QueueRemoveHead(&m_PendingQueue)) != nullptr;) {
        ULONG w1 = node->pDescriptor[kWord1];
        LeaveCriticalSection(&m_TxLock);
        if (w1 & TX_DESC_UNDERRUN) {
            if (packets) {
                // The packet and its flags are saved because the node goes back to the free queue,
                // from which the new send can draw it again.
                packets[resend] = node->pPacket;
                flags[resend] = node->ulSendFlags;
                resend++;
                QueueAppend(&o->m_FreeQueue, node);
            } else {
                // Nowhere to keep it for a second attempt: the frame fails.
                o->DriverSendComplete(node, NDIS_STATUS_FAILURE);
            }
        } else if (w1 & TX_DESC_USED) {
            o->DriverSendComplete(node, NDIS_STATUS_SUCCESS);
        } else {
            // Neither sent nor underrun: the controller never got to this frame, and the rewind
            // below would cancel it, so it is failed.
            o->DriverSendComplete(node, NDIS_STATUS_FAILURE);
        }
        EnterCriticalSection(&m_TxLock);
    }
    // Has to come before the resends. It marks all transmit descriptors used, so running it
    // afterwards would cancel the frames just queued.
    RewindTransmitRing();
    // m_TxLock is still held here. A critical section admits its owning thread again, so entering
    // it inside the send does not block.
    for (ULONG i = 0; i < resend; i++) o->DriverSend(packets[i], flags[i]);
    if (packets) {
        // The size is the allocated count, not the possibly smaller number of frames resent.
        NdisFreeMemory(packets, count * sizeof(PNDIS_PACKET), kNoFlags);
        NdisFreeMemory(flags, count * sizeof(ULONG), kNoFlags);
    }
    LeaveCriticalSection(&m_TxLock);
    SetReg(EMAC_TUND, 0);
    SetBits(EMAC_NCR, EMAC_NCR_TSTART);
    SetReg(EMAC_IER, EMAC_INT_TXUBR);
}

// ---- Receive ----------------------------------------------------------------------------------

void EMACB::ReleaseDescriptors(ULONG from, ULONG to) {
    // Both ends are included and the walk may pass the end of the ring: with 8 descriptors, from 6
    // to 1 releases 6, 7, 0 and 1. Both indices must be below r, or the walk leaves the ring or
    // never meets to.
    ULONG r = RecvCount();
    for (ULONG k = from;; k = (k + 1) % r) {
        // Only the ownership bit changes, so the buffer address and the wrap bit in the same word
        // stay valid.
        m_pRxDescriptors[k * EMAC_DESCRIPTOR_WORDS + kWord0] &= ~RX_DESC_OWNERSHIP;
        if (k == to) break;
    }
}

BOOL EMACB::FindFrame(PULONG start, PULONG end) {
    ULONG r = RecvCount();
    LONG sof = -1, eof = -1;
    ULONG k = m_ulRxIndex;
    // At most one lap. The walk also ends at the first descriptor the controller still owns, so a
    // half-received frame yields FALSE and is looked at again later.
    for (ULONG n = 0; n < r && eof < 0; n++) {
        volatile ULONG *d = m_pRxDescriptors + k * EMAC_DESCRIPTOR_WORDS;
        if (!(d[kWord0] & RX_DESC_OWNERSHIP)) break;
        ULONG w1 = d[kWord1];
        // A later start replaces an earlier one, which drops a fragment that never got its end. An
        // end seen before any start is ignored.
        if (w1 & RX_DESC_SOF) sof = (LONG)k;
        if ((w1 & RX_DESC_EOF) && sof >= 0) eof = (LONG)k;
        k = (k + 1) % r;
    }
    if (eof < 0) return FALSE;
    *start = (ULONG)sof;
    *end = (ULONG)eof;
    return TRUE;
}

void EMACB::IndicateFrame(ULONG start, ULONG end, ULONG length) {
    ULONG r = RecvCount();
    // Counts the buffers across the wrap: with r = 8, start 6 and end 1, (1 + 8 - 6) % 8 + 1 = 4.
    ULONG pieces = (end + r - start) % r + 1;
    // The last test keeps the length within the buffers the frame really covers. A rejected frame
    // is only skipped here, and ReceiveFrames still releases its descriptors.
    if (length < EMAC_HEADER_SIZE || length > EMAC_MAX_FRAME || length > pieces * EMAC_RX_BUFFER_SIZE) {
        NKDbgPrintfW(TEXT("ReceiveFrames : bad frame length %d\r\n"), length);
        return;
    }
    // Buffers are adjacent in memory, so a frame that does not wrap is passed on in place. A
    // wrapped one is joined in a local copy first.
    if (start <= end) {
        m_pOwner->DriverIndicateReceive(nullptr, m_pRxBuffers + start * EMAC_RX_BUFFER_SIZE, length);
        return;
    }
    BYTE copy[EMAC_RX_COPY_SIZE];
    ULONG done = 0;
    for (ULONG k = start; done < length; k = (k + 1) % r) {
        ULONG n = length - done < EMAC_RX_BUFFER_SIZE ? length - done : EMAC_RX_BUFFER_SIZE;
        memcpy(copy + done, m_pRxBuffers + k * EMAC_RX_BUFFER_SIZE, n);
        done += n;
    }
    m_pOwner->DriverIndicateReceive(nullptr, copy, length);
}

ULONG EMACB::ReceiveFrames() {
    // If another thread is already walking the ring, this call leaves the work to it and returns
    // 0.
    if (!TryEnterCriticalSection(&m_RxLock)) return 0;
    // Cleared before the walk, so a frame that arrives during it sets the bit again and is not
    // missed.
    SetReg(EMAC_RSR, EMAC_RSR_REC);
    ULONG start, end;
    while (FindFrame(&start, &end)) {
        ULONG length = m_pRxDescriptors[end * EMAC_DESCRIPTOR_WORDS + kWord1] & RX_DESC_LENGTH_MASK;
        IndicateFrame(start, end, length);
        // Releases from the read index rather than from start, so descriptors skipped ahead of the
        // frame go back too. It follows the indication because the controller may overwrite a
        // released buffer.
        ReleaseDescriptors(m_ulRxIndex, end);
        m_ulRxIndex = (end + 1) % RecvCount();
    }
    LeaveCriticalSection(&m_RxLock);
    return 1;
}

// Turns the free nodes so the next send takes the descriptor the queue pointer reads, and marks every
// transmit descriptor used, so nothing left in the ring is sent.
void EMACB::RewindTransmitRing() {
    QueueRotateTo(&m_pOwner->m_FreeQueue, Reg(EMAC_TBQP));
    for (ULONG k = 0; k < XmitCount(); k++) m_pTxDescriptors[k * EMAC_DESCRIPTOR_WORDS + kWord1] |= TX_DESC_USED;
}

// Gives every receive descriptor back and restarts the ring at descriptor 0.
void EMACB::RestartRings() {
    SetReg(EMAC_RBQP, m_pOwner->m_ulRxAreaPhys);
    m_ulRxIndex = 0;
    ReleaseDescriptors(0, RecvCount() - 1);
}

// ---- Interrupt service ------------------------------------------------------------------------

void EMACB::ServiceReceive(ULONG status) {
    // Read once per pass, as the transmit status is.
    ULONG rsr = Reg(EMAC_RSR);
    if ((status & EMAC_INT_ROVR) || (rsr & EMAC_RSR_OVR)) {
        NKDbgPrintfW(TEXT("Error Overrun\r\n"));
        SetReg(EMAC_RSR, EMAC_RSR_OVR);
    }
    // Handled ahead of the plain receive case because this branch drains the ring itself. The
    // drain must precede RestartRings, which releases every descriptor and would lose frames not
    // yet indicated.
    if (rsr & EMAC_RSR_BNA) {
        NKDbgPrintfW(TEXT("LookupRxBuffers : Error BNA!!\r\n"));
        ClearBits(EMAC_NCR, EMAC_NCR_RE);
        ReceiveFrames();
        SetReg(EMAC_RSR, EMAC_RSR_BNA);
        SetBits(EMAC_NCR, EMAC_NCR_RE);
        RestartRings();
    } else if (rsr & EMAC_RSR_REC) {
        ReceiveFrames();
    }
}

void EMACB::ServiceTransmit(ULONG txStatus) {
    SetReg(EMAC_TSR, EMAC_TSR_UBR);
    if (txStatus & EMAC_TSR_COMP) SetReg(EMAC_TSR, EMAC_TSR_COMP);
    // RecoverUnderrun empties the whole pending queue, including frames that were sent, so
    // CompleteTransmit is not needed as well.
    if (txStatus & EMAC_TSR_UND) {
        RecoverUnderrun();
    } else {
        CompleteTransmit();
    }
}

// Returns TRUE when the link is configured and the reset reported complete.
BOOL EMACB::CompleteReset() {
    // ConfigureLink clears this bit on its way out, so each attempt has to set it before the PHY
    // is read.
    SetBits(EMAC_NCR, EMAC_NCR_MPE);
    SetReg(EMAC_IER, EMAC_INT_MFD);
    CheckPhyId();
    // On failure m_ulResetPending stays set, so a later service pass tries again.
    if (!ConfigureLink()) return FALSE;
    InitializeController();
    // Must follow InitializeController, which reloads EMAC_TBQP; the free nodes are turned to
    // match that register.
    RewindTransmitRing();
    RestartRings();
    m_pOwner->DriverStart();
    // Cleared before NDIS learns of the completion, so traffic that follows at once is not held
    // back by the pending check in LookupRxBuffers.
    m_ulResetPending = 0;
    NdisMResetComplete(m_pOwner->m_hAdapter, NDIS_STATUS_SUCCESS, TRUE);
    return TRUE;
}

void EMACB::LookupRxBuffers(ULONG saved) {
    InterruptMask(m_dwSysIntr, TRUE);
    // Reading EMAC_ISR clears it, so bits taken by an earlier read must come in through saved. A
    // set bit in EMAC_IMR means masked, hence the inversion.
    ULONG status = (Reg(EMAC_ISR) | saved) & ~Reg(EMAC_IMR);
    while (status) {
        if (m_ulConnected == 1 && !m_ulResetPending) {
            // Sampled before receive work, so the transmit decisions of this pass rest on one
            // snapshot.
            ULONG tsr = Reg(EMAC_TSR);
            ServiceReceive(status);
            if (status & EMAC_INT_TXUBR) ServiceTransmit(tsr);
        }
        if (m_ulResetPending && !CompleteReset()) {
            // The attempt's own management frames raised the interrupt again: drop that and leave the
            // next attempt to the next link check.
            Reg(EMAC_ISR);
            break;
        }
        status = Reg(EMAC_ISR) & ~Reg(EMAC_IMR);
    }
    // Reached from the normal end and from the break alike, so the interrupt is unmasked on both
    // ways out.
    InterruptMask(m_dwSysIntr, FALSE);
}
