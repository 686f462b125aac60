// USB device port controller layer: registers of the port, the device object with its interrupt and
// cable threads, the endpoint table, and the endpoint classes.
#pragma once

#include <string.h>

#include "ce_platform.h"
#include "ce_usbfn.h"

// ---- Port registers ---------------------------------------------------------------------------
#define KV40_BASE_UDP 0xFFF78000u
#define KV40_UDP_WINDOW_SIZE 0x78u
#define KV40_ID_UDP 24u

#define UDP_FRM_NUM 0x00u
#define UDP_GLB_STAT 0x04u
#define UDP_FADDR 0x08u
#define UDP_IER 0x10u
#define UDP_IDR 0x14u
#define UDP_IMR 0x18u
#define UDP_ISR 0x1Cu
#define UDP_ICR 0x20u
#define UDP_RST_EP 0x28u
#define UDP_CSR(n) (0x30u + 4u * (n))
#define UDP_FDR(n) (0x50u + 4u * (n))
#define UDP_TXVC 0x74u

#define UDP_GLB_FADDEN 0x1u
#define UDP_GLB_CONFG 0x2u
#define UDP_FADDR_MASK 0xFFu
#define UDP_FADDR_FEN 0x100u
#define UDP_TXVC_TXVDIS 0x100u
#define UDP_TXVC_PUON 0x200u

#define UDP_INT_EP(n) (1u << (n))
#define UDP_INT_EP0 0x1u
#define UDP_INT_RXSUSP 0x100u
#define UDP_INT_RXRSM 0x200u
#define UDP_INT_EXTRSM 0x400u
#define UDP_INT_ENDBUSRES 0x1000u
#define UDP_INT_WAKEUP 0x2000u
#define UDP_INT_START_SET 0x3701u  // WAKEUP, ENDBUSRES, EXTRSM, RXRSM, RXSUSP, EP0INT
#define UDP_INT_ALL 0xFFFFFFFFu

#define UDP_CSR_TXCOMP 0x1u
#define UDP_CSR_RX_DATA_BK0 0x2u
#define UDP_CSR_RXSETUP 0x4u
#define UDP_CSR_ISOERROR 0x8u
#define UDP_CSR_TXPKTRDY 0x10u
#define UDP_CSR_FORCESTALL 0x20u
#define UDP_CSR_RX_DATA_BK1 0x40u
#define UDP_CSR_DIR 0x80u
#define UDP_CSR_EPTYPE_MASK 0x700u
#define UDP_CSR_EPTYPE_CTRL 0x000u
#define UDP_CSR_EPTYPE_BULK_OUT 0x200u
#define UDP_CSR_EPTYPE_BULK_IN 0x600u
#define UDP_CSR_EPTYPE_INT_IN 0x700u
#define UDP_CSR_DTGLE 0x800u
#define UDP_CSR_EPEDS 0x8000u
#define UDP_CSR_RXBYTECNT_SHIFT 16
#define UDP_CSR_RXBYTECNT_MASK 0x7FFu
// Flags that a written 0 clears and a written 1 leaves alone.
#define UDP_CSR_CLEAR_ON_0 \
    (UDP_CSR_TXCOMP | UDP_CSR_RX_DATA_BK0 | UDP_CSR_RXSETUP | UDP_CSR_ISOERROR | UDP_CSR_RX_DATA_BK1)
#define UDP_CSR_RX_BANKS (UDP_CSR_RX_DATA_BK0 | UDP_CSR_RX_DATA_BK1)

// ---- Clocks and the cable line ----------------------------------------------------------------
#define KV40_UDP_SYSTEM_CLOCK 0x80u
#define KV40_UDP_PERIPHERAL_CLOCK (1u << KV40_ID_UDP)
#define UDP_PIN_DET 25u
#define UDP_IRQ_DET (64u + UDP_PIN_DET)

// ---- Layer constants --------------------------------------------------------------------------
#define UDP_ENDPOINT_COUNT 5u
#define UDP_EP0_PACKET 8u
#define UDP_DATA_PACKET 64u
#define UDP_PACKET_SIZE_MASK 0x3FFu
#define UDP_DEFAULT_PRIORITY 100u
#define UDP_IST_WAIT_MS 2000u
#define UDP_CABLE_IDLE_MS 1000u
#define UDP_XMIT_TIMEOUT_MS 1500u
#define UDP_RESET_SLEEP_MS 10u
#define UDP_OUT_QUEUE_SIZE 10u
#define UDP_POWER_STATE_NONE 0xFFFFFFFFu
#define UDP_POWER_STATE_MAX 4u
#define UDP_XMIT_BAD_BUFFER (-1)
#define UDP_XMIT_TIMEOUT (-2)

// Trace zone of the layer in the library's zone record.
#define ZONE_FUNCTION DEBUGZONE(12)

KV_BEGIN_C
void KV40_UDP_ClockOn(void);
void KV40_UDP_ClockOff(void);
DWORD KV40_UDP_GetBaseAddress(void);
DWORD KV40_UDP_GetIrq(void);
KV_END_C

class C_USB_DEVICE;
class C_USB_EndpointCtrl;

// ---- Worker thread ----------------------------------------------------------------------------
class CWorkerThread {
public:
    CWorkerThread();
    virtual ~CWorkerThread();
    virtual DWORD ThreadRun() = 0;

    BOOL Resume();
    BOOL StopAndWait(DWORD dwMilliseconds);
    BOOL WaitForExit(DWORD dwMilliseconds);
    BOOL ForceEnd();
    BOOL SetPriority(int nPriority);
    BOOL IsTerminated() const { return m_bTerminate; }

protected:
    // Volatile, so that a loop polling IsTerminated reads memory each time and sees a change made
    // by another thread.
    volatile BOOL m_bTerminate;
    HANDLE m_hThread;
    DWORD m_dwThreadId;
    BOOL m_bSuspended;
    DWORD m_dwExitCode;

private:
    // Static, because a thread entry point has no object of its own; the object has to come in
    // through the thread parameter.
    static DWORD WINAPI ThreadEntry(LPVOID pvThis);
};

// ---- Endpoints --------------------------------------------------------------------------------
typedef void (*PFN_DEFERRED_ACTION)(C_USB_EndpointCtrl *pEndpoint, DWORD dwValue);

// Work that must wait until the zero-length status packet has gone out. The record is allocated
// with new and handed to SendControlStatusHandshake, which owns it from then on: it is deleted
// after it runs, when another replaces it, when the send fails, or with the endpoint.
typedef struct _T_DEFERRED_ACTION {
    DWORD dwValue;
    C_USB_EndpointCtrl *pEndpoint;
    // May be null: the status packet is then sent and nothing runs after it.
    PFN_DEFERRED_ACTION pfnCallback;
} T_DEFERRED_ACTION, *PT_DEFERRED_ACTION;

class C_USB_Endpoint {
public:
    C_USB_Endpoint(C_USB_DEVICE *pDevice, DWORD dwNumber);
    virtual ~C_USB_Endpoint();

    // The count starts at zero, so the first holder must take a reference before anyone releases
    // one; Release deletes the object once the count drops below one.
    LONG AddRef() { return InterlockedIncrement(&m_lRefCount); }
    LONG Release();

    virtual BOOL Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig, BYTE bInterface, BYTE bAlternate);
    virtual DWORD InitEndpoint(DWORD dwSpeed, PUSB_ENDPOINT_DESCRIPTOR pDesc);
    virtual DWORD DeinitEndpoint();
    virtual DWORD StallEndpoint();
    virtual DWORD ClearEndpointStall();
    virtual DWORD ResetEndpoint();
    virtual BOOL ReInit();
    virtual DWORD IsEndpointHalted(PBOOL pfHalted);
    virtual DWORD IssueTransfer(PT_UFN_TRANSFER pTransfer);
    virtual DWORD AbortTransfer(PT_UFN_TRANSFER pTransfer);
    virtual void OnSetAddress(DWORD dwAddress) {}
    virtual void OnSetConfiguration(DWORD dwValue) {}
    virtual DWORD SendControlStatusHandshake(PT_DEFERRED_ACTION pAction) { return ERROR_INVALID_PARAMETER; }
    virtual DWORD IST(DWORD dwStatus) = 0;
    // The endpoint reset itself (FIFO emptied, toggle back to DATA0), without touching the transfer.
    virtual void ResetHardware();
    // Leaving the table: waits for an IST in progress, then drops the library's transfer records
    // (current and queued) without completing them, so none is touched once deregistration returns.
    virtual void ForgetTransfers();

    DWORD Number() const { return m_dwNumber; }

protected:
    BOOL ValidForInit(PUSB_ENDPOINT_DESCRIPTOR pDesc) const;
    BOOL BaseInit(PUSB_ENDPOINT_DESCRIPTOR pDesc);
    DWORD MaxPacket() const { return m_Desc.wMaxPacketSize & UDP_PACKET_SIZE_MASK; }
    int XmitData(const BYTE *pBuffer, DWORD dwLength);
    void CompleteTransfer(DWORD dwCode);
    void SendTransferPiece(PT_UFN_TRANSFER pTransfer, DWORD dwCount);
    void StartTransfer(PT_UFN_TRANSFER pTransfer);
    // An IN transfer that stops leaves nothing armed: the packet it had loaded is dropped from the FIFO.
    void FlushTx();
    void HoldInReset(BOOL bHold);
    void StopTransfer(DWORD dwCode);
    // Takes the current IN transfer off the endpoint (null when there is none) for ReportStopped, once
    // the endpoint is ready for the next one the library may issue from its completion callback.
    PT_UFN_TRANSFER DetachInTransfer();
    void ReportStopped(PT_UFN_TRANSFER pTransfer, DWORD dwCode);
    BOOL EnableInterrupt(BOOL bEnable);
    DWORD ReadCsr();
    // Read-modify-write of UDP_CSR: clear-on-0 flags are written as 1 except those in dwClearFlags;
    // TXPKTRDY is written as 1 only when bArm; control bits in dwClearControl are cleared, then those in
    // dwSetControl set.
    void ModifyCsr(DWORD dwClearFlags, DWORD dwSetControl, DWORD dwClearControl, BOOL bArm);
    void ClearFlags(DWORD dwFlags) { ModifyCsr(dwFlags, 0, 0, FALSE); }
    void ReadFifo(PBYTE pDest, DWORD dwCount, DWORD dwKeep);

    volatile LONG m_lRefCount;
    CRITICAL_SECTION m_csLock;
    C_USB_DEVICE *m_pDevice;
    DWORD m_dwNumber;
    USB_ENDPOINT_DESCRIPTOR m_Desc;
    // Borrowed from the library and not freed here. Null means idle. While it is set, the base
    // IssueTransfer refuses another record, whereas the OUT endpoint queues it.
    PT_UFN_TRANSFER m_pCurTransfer;
    // TRUE when the current request needs no status packet from the library's handshake call, so
    // SendControlStatusHandshake with a null action returns at once.
    BOOL m_bStandardRequest;
    // Software copy of the stall state; the OUT endpoint leaves received data in its bank while
    // this is set.
    BOOL m_bHalted;
    PT_DEFERRED_ACTION m_pDeferredAction;
};

class C_USB_EndpointIn : public C_USB_Endpoint {
public:
    C_USB_EndpointIn(C_USB_DEVICE *pDevice, DWORD dwNumber) : C_USB_Endpoint(pDevice, dwNumber) {}
    ~C_USB_EndpointIn() override {}
    BOOL Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig, BYTE bInterface, BYTE bAlternate) override;
    DWORD IST(DWORD dwStatus) override;
};

class C_USB_EndpointOut : public C_USB_Endpoint {
public:
    C_USB_EndpointOut(C_USB_DEVICE *pDevice, DWORD dwNumber);
    ~C_USB_EndpointOut() override;
    BOOL Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig, BYTE bInterface, BYTE bAlternate) override;
    DWORD IssueTransfer(PT_UFN_TRANSFER pTransfer) override;
    DWORD AbortTransfer(PT_UFN_TRANSFER pTransfer) override;
    DWORD ClearEndpointStall() override;
    void ResetHardware() override;
    DWORD IST(DWORD dwStatus) override;
    void ForgetTransfers() override;

private:
    void CompleteAndNext(DWORD dwCode);
    BOOL StartNextQueued();
    void ReleaseBank(DWORD dwCsr);
    BOOL QueuePush(PT_UFN_TRANSFER pTransfer);
    PT_UFN_TRANSFER QueuePop();
    BOOL QueueRemove(PT_UFN_TRANSFER pTransfer);

    // Bank to release when both are full: 0 after a reset, then the opposite of the bank released
    // last.
    DWORD m_dwNextBank;
    DWORD m_dwQueueCapacity;
    DWORD m_dwQueueCount;
    DWORD m_dwQueueRead;
    DWORD m_dwQueueWrite;
    // Guards only the ring, its indexes and its count. It is taken inside m_csLock and not held
    // across calls to the library, so keep that order: m_csLock first.
    CRITICAL_SECTION m_csQueue;
    PT_UFN_TRANSFER *m_ppQueue;
};

// Endpoint 0. Besides running transfers it reads setup packets, answers some requests itself, and
// puts off address and configuration changes until their status packet has gone out.
class C_USB_EndpointCtrl : public C_USB_Endpoint {
public:
    explicit C_USB_EndpointCtrl(C_USB_DEVICE *pDevice);
    ~C_USB_EndpointCtrl() override;
    BOOL Init(PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig, BYTE bInterface, BYTE bAlternate) override;
    void OnSetAddress(DWORD dwAddress) override;
    void OnSetConfiguration(DWORD dwValue) override;
    DWORD SendControlStatusHandshake(PT_DEFERRED_ACTION pAction) override;
    DWORD IST(DWORD dwStatus) override;

private:
    BOOL HandleStall(DWORD dwCsr);
    BOOL HandleTxComp();
    BOOL HandleSetup(DWORD dwCsr);
    BOOL HandleOutData(DWORD dwCsr);
    void RunDeferredAction();
    void DispatchSetup(const USB_DEVICE_REQUEST &req, const BYTE *pPacket);
    BOOL StageShorterThanRequest(const T_UFN_TRANSFER *pTransfer) const;

    WORD m_wSetupLength;  // wLength of the last setup packet
};

// ---- Endpoint table ---------------------------------------------------------------------------
class C_USB_EndpointTable {
public:
    C_USB_EndpointTable();
    ~C_USB_EndpointTable();
    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }
    // A counted reference to the endpoint in the slot (null when empty); the caller releases it.
    C_USB_Endpoint *Get(DWORD dwIndex);
    BOOL IsEmpty(DWORD dwIndex);
    void Store(DWORD dwIndex, C_USB_Endpoint *pEndpoint);
    void Remove(DWORD dwIndex);
    DWORD Count() const { return m_dwCount; }

private:
    CRITICAL_SECTION m_cs;
    C_USB_Endpoint *m_apSlots[UDP_ENDPOINT_COUNT];
    DWORD m_dwCount;
};

// ---- Device -----------------------------------------------------------------------------------
class C_USB_DEVICE : public CWorkerThread {
public:
    explicit C_USB_DEVICE(LPCWSTR pszActiveKey);
    ~C_USB_DEVICE() override;

    DWORD ThreadRun() override;
    virtual DWORD Init(PVOID pvMddContext, PUFN_MDD_INTERFACE_INFO pMddInterfaceInfo,
                       PUFN_PDD_INTERFACE_INFO pPddInterfaceInfo);
    virtual BOOL RemoveAllEndpoints();
    virtual DWORD IsEndpointSupportable(DWORD dwEndpoint, DWORD dwSpeed, PUSB_ENDPOINT_DESCRIPTOR pDesc,
                                        BYTE bConfig, BYTE bInterface, BYTE bAlternate);
    virtual DWORD InitEndpoint(DWORD dwEndpoint, DWORD dwSpeed, PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig,
                               BYTE bInterface, BYTE bAlternate);
    virtual DWORD DeinitEndpoint(DWORD dwEndpoint);
    virtual DWORD StallEndpoint(DWORD dwEndpoint);
    virtual DWORD ClearEndpointStall(DWORD dwEndpoint);
    virtual DWORD ResetEndpoint(DWORD dwEndpoint);
    virtual DWORD IsEndpointHalted(DWORD dwEndpoint, PBOOL pfHalted);
    virtual DWORD IssueTransfer(DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer);
    virtual DWORD AbortTransfer(DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer);
    virtual DWORD SendControlStatusHandshake(DWORD dwEndpoint);
    virtual DWORD Start();
    virtual DWORD Stop();
    virtual BOOL IsCableAttached();
    virtual DWORD SetAddress(BYTE bAddress);
    virtual void PowerDown();
    virtual void PowerUp();
    virtual void SetPowerState(DWORD dwState) {}
    virtual DWORD IOControl(DWORD dwSource, DWORD dwCode, PBYTE pbIn, DWORD cbIn, PBYTE pbOut, DWORD cbOut,
                            PDWORD pcbActualOut);
    // A derived class must supply these four operations before it can be created; the other
    // virtual methods of this class have a version here.
    virtual void PullUpEnable() = 0;
    virtual void PullUpDisable() = 0;
    virtual BOOL VbusInterruptInit() = 0;
    virtual void VbusInterruptDeinit() = 0;
    virtual void PowerSwitch(BOOL bOff);

    BOOL HardwareInit();
    BOOL EnableEndpointInterrupt(DWORD dwEndpoint, BOOL bEnable);
    BOOL DeviceNotification(DWORD dwMsg, DWORD dwParam);
    void MddTransferComplete(PT_UFN_TRANSFER pTransfer);

    // Register access for the endpoints.
    DWORD ReadReg(DWORD dwOffset);
    void WriteReg(DWORD dwOffset, DWORD dwValue);
    // Takes the endpoint table's own lock, so a thread holding it also keeps other threads out of
    // Lock on the table.
    void LockDevice() { m_Table.Lock(); }
    void UnlockDevice() { m_Table.Unlock(); }
    BOOL Mapped() const { return m_pRegs != NULL; }

protected:
    // Stops the cable thread and the interrupt thread and releases what they and Init took; the board
    // destructor calls it while its own operations still exist.
    void Teardown();
    static DWORD WINAPI VbusThread(LPVOID pvDevice);
    DWORD ResetAfterDetach();
    void HandleBusEvents(DWORD dwIsr);
    void DispatchEndpoints(DWORD dwStatus);

    C_USB_EndpointTable m_Table;
    HKEY m_hDeviceKey;
    PBYTE m_pRegs;
    BOOL m_bAttached;
    DWORD m_dwPriority;
    DWORD m_dwSysIntr;
    HANDLE m_hIntrEvent;
    PVOID m_pvMddContext;
    PFN_UFN_MDD_NOTIFY m_pfnNotify;
    DWORD m_dwPowerState;
    HANDLE m_hBusAccess;
    HANDLE m_hCableEvent;
    DWORD m_dwCableSysIntr;
    HANDLE m_hCableThread;
    volatile BOOL m_bCableStop;
    DWORD m_dwTickSample;
    DWORD m_dwFrameSample;
    BOOL m_bTornDown;
};

class C_USB_BoardDevice : public C_USB_DEVICE {
public:
    explicit C_USB_BoardDevice(LPCWSTR pszActiveKey);
    ~C_USB_BoardDevice() override;
    DWORD Init(PVOID pvMddContext, PUFN_MDD_INTERFACE_INFO pMddInterfaceInfo,
               PUFN_PDD_INTERFACE_INFO pPddInterfaceInfo) override;
    DWORD Start() override { return C_USB_DEVICE::Start(); }
    DWORD Stop() override { return C_USB_DEVICE::Stop(); }
    BOOL IsCableAttached() override;
    void PullUpEnable() override;
    void PullUpDisable() override;
    BOOL VbusInterruptInit() override;
    void VbusInterruptDeinit() override;
};

// Prints a trace line of the layer in the Function zone.
#define UDC_TRACE(args) DEBUGMSG(ZONE_FUNCTION, args)
