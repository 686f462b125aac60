// USB device port: the control endpoint (setup packets, data stages, status packets, the requests the
// endpoint answers itself and the line-coding store).
#include <new>

#include "UsbDevice.h"

namespace {

#define USB_TYPE_MASK 0x60u
#define USB_TYPE_STANDARD 0x00u
#define USB_TYPE_CLASS_INTERFACE_OUT 0x21u
#define USB_TYPE_CLASS_INTERFACE_IN 0xA1u
#define USB_REQUEST_SET_LINE_CODING 0x20u
#define USB_REQUEST_GET_LINE_CODING 0x21u
#define USB_SETUP_SIZE 8u
#define LINE_CODING_SIZE 7u

// Driver-wide data.
BYTE s_abLineCoding[LINE_CODING_SIZE] = {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08};  // 115200 8N1
// HandleOutData reads this to tell line-coding bytes from other OUT data, and lowers it once they
// are stored.
BOOL s_bLineCodingPending = FALSE;
// Stands in for a setup packet when OnSetConfiguration notifies the library, because by then the
// real packet, a local array in HandleSetup, is gone.
const BYTE s_abZeroRecord[USB_SETUP_SIZE] = {0};

// Plain functions, so that their addresses fit pfnCallback; each forwards to the method on the
// endpoint stored in the action.
void RunSetAddress(C_USB_EndpointCtrl *pEndpoint, DWORD dwValue) { pEndpoint->OnSetAddress(dwValue); }
void RunSetConfiguration(C_USB_EndpointCtrl *pEndpoint, DWORD dwValue) { pEndpoint->OnSetConfiguration(dwValue); }

// The mask applies after the shift, so it must be right-aligned.
DWORD CountOf(DWORD dwCsr) { return (dwCsr >> UDP_CSR_RXBYTECNT_SHIFT) & UDP_CSR_RXBYTECNT_MASK; }

}  // namespace

C_USB_EndpointCtrl::C_USB_EndpointCtrl(C_USB_DEVICE *pDevice) : C_USB_Endpoint(pDevice, 0), m_wSetupLength(0) {
    // Until a setup packet has been classified, a handshake call without an action sends nothing.
    m_bStandardRequest = TRUE;
}

C_USB_EndpointCtrl::~C_USB_EndpointCtrl() {}

BOOL C_USB_EndpointCtrl::Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE, BYTE, BYTE) {
    BOOL bOk = FALSE;
    EnterCriticalSection(&m_csLock);
    // ValidForInit runs first; if it refuses the descriptor, BaseInit is not called and the
    // endpoint's interrupt stays off.
    if (ValidForInit(pDesc) && BaseInit(pDesc)) {
        EnableInterrupt(TRUE);
        ModifyCsr(0, UDP_CSR_EPTYPE_CTRL, UDP_CSR_EPTYPE_MASK, FALSE);
        bOk = TRUE;
    }
    LeaveCriticalSection(&m_csLock);
    return bOk;
}

// Takes ownership of pAction: it is either kept for the next TXCOMP or deleted here. A non-NULL
// action marks a status packet this endpoint sends itself, so it passes the check below even for a
// standard request.
DWORD C_USB_EndpointCtrl::SendControlStatusHandshake(PT_DEFERRED_ACTION pAction) {
    EnterCriticalSection(&m_csLock);
    if (m_bStandardRequest && pAction == NULL) {
        LeaveCriticalSection(&m_csLock);
        return ERROR_SUCCESS;
    }
    if (m_pCurTransfer != NULL) {
        UDC_TRACE((TEXT("%s : There's already a transfer running. Cancelling it to send the zero length packet\r\n"),
                   TEXT("USBFN")));
        StopTransfer(UFN_NOT_COMPLETE_ERROR);
    }
    // The action is stored after the packet is loaded, yet IST cannot miss it: handling TXCOMP
    // needs m_csLock, which is held until the action is in place.
    if (XmitData(NULL, 0) == 0) {
        // An earlier action still waiting is dropped without being run.
        delete m_pDeferredAction;
        m_pDeferredAction = pAction;
    } else {
        UDC_TRACE((TEXT("%s : Xmit data failed\r\n"), TEXT("USBFN")));
        delete pAction;
    }
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}

void C_USB_EndpointCtrl::OnSetAddress(DWORD dwAddress) {
    // A larger value would spill into the register bits beside the address field, which the write
    // below preserves.
    if (dwAddress > UDP_FADDR_MASK) {
        NKDbgPrintfW(TEXT("Invalid address (0x%x)\r\n"), dwAddress);
        return;
    }
    m_pDevice->WriteReg(UDP_FADDR, (m_pDevice->ReadReg(UDP_FADDR) & ~UDP_FADDR_MASK) | dwAddress);
    DWORD dwGlb = m_pDevice->ReadReg(UDP_GLB_STAT);
    if (dwAddress != 0) {
        dwGlb |= UDP_GLB_FADDEN;
    } else {
        // Address 0 takes the device back to the unaddressed state, so the configured bit goes
        // together with the address enable.
        dwGlb &= ~(UDP_GLB_FADDEN | UDP_GLB_CONFG);
    }
    m_pDevice->WriteReg(UDP_GLB_STAT, dwGlb);
}

void C_USB_EndpointCtrl::OnSetConfiguration(DWORD) {
    m_pDevice->WriteReg(UDP_GLB_STAT, m_pDevice->ReadReg(UDP_GLB_STAT) | UDP_GLB_CONFG);
    m_pDevice->DeviceNotification(UFN_MSG_PREPROCESSED_SETUP_PACKET, (DWORD)s_abZeroRecord);
}

// The caller must have checked that an action is waiting. The member is emptied before the
// callback runs, so a handshake started from inside it cannot delete the action in use.
void C_USB_EndpointCtrl::RunDeferredAction() {
    PT_DEFERRED_ACTION pAction = m_pDeferredAction;
    m_pDeferredAction = NULL;
    // An action without a callback is valid: it only gets a status packet past the check in
    // SendControlStatusHandshake.
    if (pAction->pfnCallback != NULL) {
        pAction->pfnCallback(pAction->pEndpoint, pAction->dwValue);
    }
    delete pAction;
}

// A data stage that fills wLength exactly needs no zero-length packet: the host has moved on.
BOOL C_USB_EndpointCtrl::StageShorterThanRequest(const T_UFN_TRANSFER *pTransfer) const {
    return pTransfer->cbBuffer < m_wSetupLength;
}

BOOL C_USB_EndpointCtrl::HandleStall(DWORD) {
    ClearFlags(UDP_CSR_ISOERROR);
    CompleteTransfer(UFN_STALL_ERROR);
    return TRUE;
}

BOOL C_USB_EndpointCtrl::HandleTxComp() {
    // Cleared before the next piece is loaded, so that the clearing cannot wipe out that piece's
    // own completion.
    ClearFlags(UDP_CSR_TXCOMP);
    // The status packet has now left. A new address may take effect only at this point, as the
    // host expects the status stage at the old one.
    if (m_pDeferredAction != NULL) {
        RunDeferredAction();
    }
    PT_UFN_TRANSFER pTransfer = m_pCurTransfer;
    if (pTransfer != NULL && pTransfer->dwFlags == USB_IN_TRANSFER) {
        DWORD dwRemaining = pTransfer->cbBuffer - pTransfer->cbTransferred;
        // dwPddWord2 means the closing short packet has been sent. Example: 64 of 64 bytes are
        // out, wLength is 255 and the flag is clear. Nothing remains, but 64 is below 255, so n is
        // 0, an empty packet goes out and the flag is set; the next TXCOMP completes the transfer.
        if (pTransfer->dwPddWord2 || (dwRemaining == 0 && !StageShorterThanRequest(pTransfer))) {
            CompleteTransfer(UFN_NO_ERROR);
        } else {
            DWORD n = dwRemaining < UDP_EP0_PACKET ? dwRemaining : UDP_EP0_PACKET;
            if (n < UDP_EP0_PACKET) {
                pTransfer->dwPddWord2 = TRUE;
            }
            SendTransferPiece(pTransfer, n);
        }
    }
    return TRUE;
}

void C_USB_EndpointCtrl::DispatchSetup(const USB_DEVICE_REQUEST &req, const BYTE *pPacket) {
    if (req.bmRequestType == USB_TYPE_STANDARD &&
        (req.bRequest == USB_REQUEST_SET_ADDRESS || req.bRequest == USB_REQUEST_SET_CONFIGURATION)) {
        PT_DEFERRED_ACTION pAction = new (std::nothrow) T_DEFERRED_ACTION;
        if (pAction != NULL) {
            // For both requests wValue carries the argument: the new address or the configuration
            // number.
            pAction->dwValue = req.wValue;
            pAction->pEndpoint = this;
            pAction->pfnCallback = req.bRequest == USB_REQUEST_SET_ADDRESS ? RunSetAddress : RunSetConfiguration;
        }
        m_pDevice->DeviceNotification(UFN_MSG_PREPROCESSED_SETUP_PACKET, (DWORD)pPacket);
        m_bStandardRequest = TRUE;
        if (pAction != NULL) {
            SendControlStatusHandshake(pAction);
        }
    } else if (req.bmRequestType == USB_TYPE_CLASS_INTERFACE_OUT && req.bRequest == USB_REQUEST_SET_LINE_CODING) {
        // The bytes themselves come in a later OUT packet, which HandleOutData stores.
        s_bLineCodingPending = TRUE;
        m_pDevice->DeviceNotification(UFN_MSG_SETUP_PACKET, (DWORD)pPacket);
    } else if (req.bmRequestType == USB_TYPE_CLASS_INTERFACE_IN && req.bRequest == USB_REQUEST_GET_LINE_CODING) {
        XmitData(s_abLineCoding, LINE_CODING_SIZE);
        m_pDevice->DeviceNotification(UFN_MSG_SETUP_PACKET, (DWORD)pPacket);
    } else {
        m_pDevice->DeviceNotification(UFN_MSG_SETUP_PACKET, (DWORD)pPacket);
    }
}

BOOL C_USB_EndpointCtrl::HandleSetup(DWORD dwCsr) {
    BYTE abPacket[USB_SETUP_SIZE] = {0};
    DWORD dwCount = CountOf(dwCsr);
    ReadFifo(abPacket, dwCount, USB_SETUP_SIZE);
    UDC_TRACE((TEXT("This is a setup Packet\r\n")));
    if (m_pCurTransfer != NULL) {
        UDC_TRACE((TEXT("Endpoint Zero Current Transfer Canceled\r\n")));
        // A new setup packet means the host has abandoned the previous request, so its transfer
        // ends before any state for the new one is set.
        CompleteTransfer(UFN_CANCELED_ERROR);
    }
    USB_DEVICE_REQUEST req;
    memcpy(&req, abPacket, sizeof(req));
    // DIR first, then RXSETUP: the port needs the direction before it takes the data stage. A setup
    // ends a protocol stall: FORCESTALL goes in the same write, or the port would answer this
    // request's data stage with STALL until the library's own clearing comes.
    if (req.bmRequestType & USB_ENDPOINT_DIRECTION_IN) {
        ModifyCsr(0, UDP_CSR_DIR, UDP_CSR_FORCESTALL, FALSE);
    } else {
        ModifyCsr(0, 0, UDP_CSR_DIR | UDP_CSR_FORCESTALL, FALSE);
    }
    m_bHalted = FALSE;
    // A packet still loaded for the cancelled stage (or a status packet the host skipped) would be taken
    // as this request's answer. Tokens are refused until RXSETUP is released, so it goes first.
    FlushTx();
    ClearFlags(UDP_CSR_RXSETUP);
    // Kept for StageShorterThanRequest, which decides whether an IN stage needs a closing empty
    // packet.
    m_wSetupLength = req.wLength;
    // Only requests the endpoint answers itself, and device-to-host standard requests whose status
    // stage comes from the host, skip the library's status handshake.
    BOOL bStandard = (req.bmRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD;
    // Examples: type 0x80 is standard and IN, giving TRUE. Type 0x00 with SET_FEATURE is standard
    // but OUT and not listed, giving FALSE, so the library's handshake is sent. Type 0x21 masks to
    // 0x20, a class request, giving FALSE.
    m_bStandardRequest =
        bStandard && ((req.bmRequestType & USB_ENDPOINT_DIRECTION_IN) ||
                      req.bRequest == USB_REQUEST_SET_ADDRESS || req.bRequest == USB_REQUEST_SET_CONFIGURATION);
    // Comes last because dispatching may send at once, and that relies on the direction, the
    // flushed FIFO and m_bStandardRequest set above.
    DispatchSetup(req, abPacket);
    return TRUE;
}

// The byte count is valid with the bank flag: nothing waits here, under the endpoint lock that the
// library's calls and the deregistration take.
BOOL C_USB_EndpointCtrl::HandleOutData(DWORD dwCsr) {
    // Read again because HandleTxComp may have changed the register since IST sampled it.
    DWORD dwFresh = ReadCsr();
    DWORD dwCount = CountOf(dwFresh);
    BYTE abData[UDP_EP0_PACKET] = {0};
    ReadFifo(abData, dwCount, UDP_EP0_PACKET);
    DWORD dwKept = dwCount < UDP_EP0_PACKET ? dwCount : UDP_EP0_PACKET;
    BOOL bKeepBank = FALSE;
    PT_UFN_TRANSFER pTransfer = m_pCurTransfer;
    if (pTransfer != NULL && pTransfer->dwFlags == USB_OUT_TRANSFER) {
        // A packet below the full size ends the stage even when the buffer has room left.
        BOOL bLast = dwCount < UDP_EP0_PACKET;
        pTransfer->dwPddWord2 = bLast;
        // Checked before copying: with a 10-byte buffer holding 8, a 4-byte packet exceeds the 2
        // left, so nothing is copied and the transfer fails.
        if (dwCount > pTransfer->cbBuffer - pTransfer->cbTransferred) {
            CompleteTransfer(UFN_CLIENT_BUFFER_ERROR);
        } else {
            memcpy((PBYTE)pTransfer->pvBuffer + pTransfer->cbTransferred, abData, dwKept);
            pTransfer->cbTransferred += dwKept;
            if (bLast || pTransfer->cbTransferred >= pTransfer->cbBuffer) {
                CompleteTransfer(UFN_NO_ERROR);
            }
        }
    } else if (pTransfer != NULL) {
        // During an IN transfer, an empty OUT packet is the host's status stage and completes the
        // transfer.
        if (dwCount == 0) {
            UDC_TRACE((TEXT("Ack from the host (0x%08X)\n"), dwFresh));
            CompleteTransfer(UFN_NO_ERROR);
        } else {
            bKeepBank = TRUE;
        }
    }
    if (bKeepBank) {
        // FALSE keeps the still-set bank flag from asking for another pass of the IST loop by
        // itself.
        return FALSE;
    }
    DWORD dwFull = dwFresh & UDP_CSR_RX_BANKS;
    DWORD dwBank = dwFull;
    if (dwFull == UDP_CSR_RX_BANKS) {
        // One bank is released per call. With both full, DTGLE chooses it; the other keeps its
        // flag and is taken on the next pass.
        dwBank = (dwFresh & UDP_CSR_DTGLE) ? UDP_CSR_RX_DATA_BK1 : UDP_CSR_RX_DATA_BK0;
    }
    ClearFlags(dwBank);
    if (s_bLineCodingPending) {
        memcpy(s_abLineCoding, abData, dwKept < LINE_CODING_SIZE ? dwKept : LINE_CODING_SIZE);
        s_bLineCodingPending = FALSE;
        PT_DEFERRED_ACTION pAction = new (std::nothrow) T_DEFERRED_ACTION;
        if (pAction != NULL) {
            pAction->dwValue = 0;
            pAction->pEndpoint = this;
            pAction->pfnCallback = NULL;
            SendControlStatusHandshake(pAction);
        }
    }
    (void)dwCsr;
    return TRUE;
}

// Runs until a pass handles nothing, reading the register anew each time, so events that arrive
// meanwhile are picked up.
DWORD C_USB_EndpointCtrl::IST(DWORD) {
    EnterCriticalSection(&m_csLock);
    BOOL bHandled = TRUE;
    while (bHandled) {
        bHandled = FALSE;
        DWORD dwCsr = ReadCsr();
        if (dwCsr & UDP_CSR_ISOERROR) {
            bHandled = HandleStall(dwCsr) || bHandled;
        }
        if (dwCsr & UDP_CSR_TXCOMP) {
            // Comes before the setup check so that a finished status packet applies its action
            // before the next request is processed. The call stands left of the || so that an
            // earlier TRUE cannot skip it.
            bHandled = HandleTxComp() || bHandled;
        }
        if (dwCsr & UDP_CSR_RXSETUP) {
            bHandled = HandleSetup(dwCsr) || bHandled;
        } else if (dwCsr & UDP_CSR_RX_BANKS) {
            bHandled = HandleOutData(dwCsr) || bHandled;
        }
    }
    LeaveCriticalSection(&m_csLock);
    return ERROR_SUCCESS;
}
