// The EMAC device classes of the miniport: the transmit-node queue, the error records, the driver
// object's data and operations (the device's owner), the device chain NIC_DEVICE_OBJECT -> EMACB ->
// EMACB_BOARD and the PHY chain PHY_DEVICE -> EMACB_PHY.
#pragma once

#include <setjmp.h>

#include "ce_ndis.h"
#include "ce_platform.h"
#include "emacb_regs.h"

class EMACB;
class EMACB_BOARD;
class NIC_DRIVER_OBJECT;

// ---- Transmit nodes and their queue -----------------------------------------------------------

// One per transmit descriptor; node k owns buffer k and descriptor k.
typedef struct _T_TX_NODE {
    struct _T_TX_NODE *pNext;
    ULONG ulSendFlags;
    ULONG ulBufferPhys;
    ULONG ulDescriptorPhys;
    PBYTE pBuffer;
    volatile ULONG *pDescriptor;
    PNDIS_PACKET pPacket;
    USHORT usLength;
} T_TX_NODE, *PT_TX_NODE;

// A FIFO of nodes linked through their first word.
typedef struct _T_NODE_QUEUE {
    NDIS_SPIN_LOCK Lock;
    PT_TX_NODE pHead;
    PT_TX_NODE pTail;
} T_NODE_QUEUE, *PT_NODE_QUEUE;

void QueueInitialize(PT_NODE_QUEUE q);
void QueueFree(PT_NODE_QUEUE q);
void QueueAppend(PT_NODE_QUEUE q, PT_TX_NODE node);
void QueueAddHead(PT_NODE_QUEUE q, PT_TX_NODE node);
PT_TX_NODE QueueRemoveHead(PT_NODE_QUEUE q);
PT_TX_NODE QueuePeekHead(PT_NODE_QUEUE q);
ULONG QueueCount(PT_NODE_QUEUE q);
// Moves head nodes to the tail until the head's descriptor is at descriptorPhys (at most one turn);
// returns FALSE when no node has it.
BOOL QueueRotateTo(PT_NODE_QUEUE q, ULONG descriptorPhys);

// ---- Error records ----------------------------------------------------------------------------

typedef struct _EMAC_EXCEPTION {
    NDIS_STATUS Status;
    NDIS_STRING Message;
} EMAC_EXCEPTION, *PEMAC_EXCEPTION;

#define EXCEPTION_LEVELS 256

typedef struct _T_EXCEPTION_STACK {
    LONG lLevel;  // -1 when no handler is active
    jmp_buf Contexts[EXCEPTION_LEVELS];
    PEMAC_EXCEPTION pRecords[EXCEPTION_LEVELS];
} T_EXCEPTION_STACK, *PT_EXCEPTION_STACK;

// The module's stack (allocated by the driver entry).
extern PT_EXCEPTION_STACK g_pExceptionStack;
BOOL ExceptionStackCreate(void);
void ExceptionStackFree(void);
// A protected block: ctx = ExceptionEnter(); if (ctx && _setjmp(*ctx) == 0) { ...; ExceptionLeave(); }
// else { ExceptionHandle(); ... }. ExceptionEnter returns null when no level is left.
jmp_buf *ExceptionEnter(void);
void ExceptionLeave(void);
// Makes a record (none when it can't be allocated) and jumps to the innermost protected block.
void ExceptionThrow(NDIS_STATUS status, const char *message);
// In the handler: takes the level's record, drops the level, prints and frees the record. Returns the
// record's status (NDIS_STATUS_FAILURE when there was none).
NDIS_STATUS ExceptionHandle(void);

// ---- The driver object (the device's owner) ---------------------------------------------------

class NIC_DRIVER_OBJECT {
public:
    NIC_DRIVER_OBJECT(NDIS_HANDLE adapterHandle, NDIS_HANDLE configurationContext);
    ~NIC_DRIVER_OBJECT();

    virtual void DriverInitialize(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex,
                                  PNDIS_MEDIUM mediumArray, UINT mediumArraySize);
    virtual void DriverStart();
    virtual void DriverNotify(ULONG code);
    virtual void DriverSendComplete(PT_TX_NODE node, NDIS_STATUS status);
    virtual void DriverIndicateReceive(NDIS_HANDLE context, PBYTE frame, UINT length);
    virtual void DriverIsr(PBOOLEAN recognized, PBOOLEAN queueHandler);
    virtual void DriverHandleInterrupt();
    virtual NDIS_STATUS DriverQueryInformation(ULONG oid, PVOID buffer, ULONG length, PULONG written,
                                               PULONG needed);
    virtual NDIS_STATUS DriverSetInformation(ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed);
    virtual void DriverEnableInterrupt();
    virtual void DriverDisableInterrupt();
    virtual BOOL DriverCheckForHang();
    virtual void DriverHalt();
    virtual NDIS_STATUS DriverReset(PBOOLEAN addressingReset);
    virtual NDIS_STATUS DriverSend(PNDIS_PACKET packet, UINT flags);
    virtual BOOL DriverIsSendBlocked();

    // Releases what the initialisation made: the device (through its HaltDevice) and the nodes.
    void ReleaseDevice();

    ULONG m_ulNotice;
    ULONG m_ulSendBlocked;
    ULONG m_ulTxBufferPhys;
    PBYTE m_pTxBuffer;
    ULONG m_ulTxDescriptorPhys;
    PBYTE m_pTxDescriptors;
    ULONG m_ulRxAreaPhys;
    PBYTE m_pRxArea;
    EMACB_BOARD *m_pDevice;
    ULONG m_ulSavedIsr;
    NDIS_HANDLE m_hAdapter;
    NDIS_HANDLE m_hConfigurationContext;
    T_NODE_QUEUE m_FreeQueue;
    // The node block (release bookkeeping of this implementation).
    PT_TX_NODE m_pNodes;
    ULONG m_ulNodeCount;

private:
    void AllocateNodes();
    void FillNodes();
};

// Creates the driver object (null when the allocation fails); DestroyDriverObject frees it.
NIC_DRIVER_OBJECT *CreateDriverObject(NDIS_HANDLE adapterHandle, NDIS_HANDLE configurationContext);
void DestroyDriverObject(NIC_DRIVER_OBJECT *driver);

// The boot loader's network configuration (IOCTL_HAL_BOOT_NETWORK_CONFIG).
typedef struct _T_BOOT_NETWORK_CONFIG {
    ULONG ulFlags;  // bit 2: use DHCP
    BYTE Unused1[20];
    USHORT MacAddress[3];  // each word holds the earlier byte in its low half
    BYTE Unused2[2];
    ULONG ulIpAddress;   // first octet in the low byte
    ULONG ulSubnetMask;  // first octet in the low byte
    BYTE Unused3[4];
} T_BOOT_NETWORK_CONFIG;
static_assert(sizeof(T_BOOT_NETWORK_CONFIG) == 44, "boot network configuration is 44 bytes");

// Copies the boot loader's configuration into the registry when "BootSettings" asks for it.
void ReadBootNetworkConfig(void);

// The miniport's initialize handler and its one-adapter flag.
NDIS_STATUS MiniportInitialize(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                               UINT mediumArraySize, NDIS_HANDLE adapterHandle, NDIS_HANDLE configurationContext);
extern BOOL g_bAdapterInitialized;

// ---- Configuration ----------------------------------------------------------------------------

enum {
    CFG_CONNECTION_TYPE = 0,
    CFG_SLOT_NUMBER = 1,
    CFG_BUFFER_PHYSICAL_ADDRESS = 2,
    CFG_XMIT_BUFFER = 3,
    CFG_RECV_BUFFER = 4,
    CFG_ADAPTER_NUMBER = 5,
    CFG_MEM_BASE_ADDRESS = 6,
    CFG_MEM_RANGE = 7,
    CFG_IRQ_NUMBER = 8,
    CFG_INTERRUPT_LEVEL = 9,
    CFG_INTERRUPT_MODE = 10,
    CFG_SHARED_INTERRUPT = 11,
    CFG_ADAPTER_TYPE = 12,
    CFG_BUS_MASTER = 13,
    CFG_INTERMEDIATE_DRIVER = 14,
    CFG_CHECK_FOR_HANG_SECONDS = 15,
    CFG_INTERRUPT_IN_USE = 18,
    CFG_VENDOR_ID = 19,
    CFG_PRODUCT_ID = 20,
    CFG_VALUE_COUNT = 22,
    CFG_END = -1,
};

typedef struct _T_CONFIG_KEYWORD {
    LONG lId;
    LONG lDefault;
    NDIS_STRING Keyword;
} T_CONFIG_KEYWORD, *PT_CONFIG_KEYWORD;

// The values the information requests answer.
typedef struct _T_ANSWER_BLOCK {
    ULONG HardwareStatus;
    ULONG MediaSupported;
    ULONG MediaInUse;
    ULONG MediaConnectStatus;  // 0 connected, 1 disconnected
    ULONG MaximumLookahead;
    ULONG MaximumFrameSize;
    ULONG MaximumTotalSize;
    ULONG MaximumSendPackets;
    ULONG LinkSpeed;
    ULONG MacOptions;
    ULONG CurrentPacketFilter;
    ULONG TransmitBufferSpace;
    ULONG ReceiveBufferSpace;
    ULONG TransmitBlockSize;
    ULONG ReceiveBlockSize;
    ULONG CurrentLookahead;
    ULONG DriverVersion;
    ULONG VendorDriverVersion;
    ULONG ProtocolOptions;
    ULONG MaximumMulticastListSize;
} T_ANSWER_BLOCK;

#define STATISTICS_COUNTERS 20
#define MULTICAST_ENTRIES 64
#define MAC_ADDRESS_LENGTH 6

// ---- PHY --------------------------------------------------------------------------------------

typedef struct _T_LINK_CONFIG {
    ULONG ulSpeed;        // 10 or 100 Mbit/s
    ULONG ulFullDuplex;   // 1 full, 0 half
    ULONG ulAutoneg;      // 1 when the PHY has autonegotiation enabled
    ULONG ulRmii;         // 1 RMII, 0 MII
} T_LINK_CONFIG, *PT_LINK_CONFIG;

typedef USHORT (*PFN_MII_READ)(EMACB *device, ULONG reg);
typedef USHORT (*PFN_MII_WRITE)(EMACB *device, ULONG reg, USHORT value);

class PHY_DEVICE {
public:
    virtual BOOL RestartAutonegotiation() = 0;
    virtual BOOL WaitForLink(DWORD milliseconds) = 0;
    virtual BOOL PHY_WaitForAutonegociationComplete(DWORD milliseconds) = 0;
    virtual BOOL ReadPhyId(PULONG out) = 0;
    virtual void GetExpectedPhyId(PULONG out) = 0;
    virtual BOOL ReadLinkConfig() = 0;
    virtual BOOL IsLinkUp() = 0;
    virtual PT_LINK_CONFIG GetLinkConfig() { return &m_Link; }

protected:
    T_LINK_CONFIG m_Link = {};
};

class EMACB_PHY : public PHY_DEVICE {
public:
    EMACB_PHY(EMACB *device, PFN_MII_READ read, PFN_MII_WRITE write);
    BOOL RestartAutonegotiation() override;
    BOOL WaitForLink(DWORD milliseconds) override;
    BOOL PHY_WaitForAutonegociationComplete(DWORD milliseconds) override;
    BOOL ReadPhyId(PULONG out) override;
    void GetExpectedPhyId(PULONG out) override;
    BOOL ReadLinkConfig() override;
    BOOL IsLinkUp() override;

private:
    USHORT Read(ULONG reg) { return m_pfnRead(m_pDevice, reg); }
    USHORT ReadStatusTwice();

    EMACB *m_pDevice;
    PFN_MII_READ m_pfnRead;
    PFN_MII_WRITE m_pfnWrite;
};

// ---- Devices ----------------------------------------------------------------------------------

class NIC_DEVICE_OBJECT {
public:
    explicit NIC_DEVICE_OBJECT(NIC_DRIVER_OBJECT *owner);
    ~NIC_DEVICE_OBJECT() {}

    virtual ULONG ReadInterruptStatus() = 0;
    virtual ULONG Reserved1() = 0;
    virtual PBYTE GetMacAddress(PBYTE buffer);
    virtual ULONG GetVendorId();
    virtual ULONG Reserved2();
    virtual const T_CONFIG_KEYWORD *GetConfigKeywords() = 0;
    virtual void SetDefaults();
    virtual void SetAttributes();
    virtual BOOL QueryInformationHook(ULONG oid, PVOID buffer, ULONG length, PULONG written, PULONG needed,
                                      PNDIS_STATUS status);
    virtual BOOL SetInformationHook(ULONG oid, PVOID buffer, ULONG length, PULONG read, PULONG needed,
                                    PNDIS_STATUS status);
    virtual void InitializeAdapter(ULONG again) = 0;
    virtual void ReadConfiguration(NDIS_HANDLE configuration);
    virtual void ValidateConfiguration() = 0;
    virtual void RegisterInterrupt();
    virtual void StartDevice() = 0;
    virtual ULONG SetPacketFilter(ULONG filter) = 0;
    virtual void HaltDevice() = 0;
    virtual void ReadNetworkAddress(NDIS_HANDLE configuration);
    virtual ULONG Transmit(PT_TX_NODE node) = 0;
    virtual ULONG Reserved3();
    virtual ULONG Reserved4() = 0;
    virtual ULONG DeviceReset() = 0;
    virtual ULONG Reserved5(ULONG value) = 0;
    virtual void EnableInterrupts() = 0;
    virtual BOOL CheckLink() = 0;
    virtual void DisableInterrupts() = 0;
    virtual void Reserved6() = 0;
    virtual void Reserved7() = 0;
    virtual void Reserved8() = 0;
    virtual void Reserved9() = 0;
    virtual void LookupRxBuffers(ULONG saved) = 0;
    virtual void TimerWork();
    virtual void InitializeTimer();
    virtual void CancelTimer();
    virtual void SetTimer(UINT milliseconds);

    // The timer's callback (the device is the context).
    static void TimerCallback(PVOID systemSpecific1, PVOID context, PVOID systemSpecific2, PVOID systemSpecific3);

    LONG ConfigValue(LONG id) const { return m_Config[id]; }

    NIC_DRIVER_OBJECT *m_pOwner;
    DWORD m_dwSysIntr;
    T_NODE_QUEUE m_PendingQueue;
    CRITICAL_SECTION m_RxLock;
    CRITICAL_SECTION m_TxLock;
    ULONG m_ulConnected;
    LONG m_Config[CFG_VALUE_COUNT];
    T_ANSWER_BLOCK m_Answers;
    ULONG m_Statistics[STATISTICS_COUNTERS];
    BYTE m_Multicast[MULTICAST_ENTRIES][MAC_ADDRESS_LENGTH];
    ULONG m_ulMulticastCount;
    NDIS_MINIPORT_INTERRUPT m_Interrupt;
    CRITICAL_SECTION m_TimerLock;
    NDIS_MINIPORT_TIMER m_Timer;
    BYTE m_MacAddress[MAC_ADDRESS_LENGTH];
    ULONG m_ulResetPending;
    volatile ULONG *m_pTxDescriptors;
    volatile ULONG *m_pRxDescriptors;
    PBYTE m_pRxBuffers;
    ULONG m_ulRxIndex;
    PHY_DEVICE *m_pPhy;
    PBYTE m_pRegisters;
    ULONG m_ulPhyAddress;
    // Release bookkeeping of this implementation.
    BOOL m_bInterruptRegistered;
    BOOL m_bTimerInitialized;
};

class EMACB : public NIC_DEVICE_OBJECT {
public:
    explicit EMACB(NIC_DRIVER_OBJECT *owner);

    ULONG ReadInterruptStatus() override;
    ULONG Reserved1() override { return 0; }
    const T_CONFIG_KEYWORD *GetConfigKeywords() override;
    void InitializeAdapter(ULONG again) override;
    void ValidateConfiguration() override;
    void StartDevice() override;
    ULONG SetPacketFilter(ULONG filter) override { return 0; }
    void HaltDevice() override;
    ULONG Transmit(PT_TX_NODE node) override;
    ULONG Reserved4() override { return 0; }
    ULONG DeviceReset() override;
    ULONG Reserved5(ULONG value) override { return value; }
    void EnableInterrupts() override;
    BOOL CheckLink() override;
    void DisableInterrupts() override;
    void Reserved6() override {}
    void Reserved7() override {}
    void Reserved8() override {}
    void Reserved9() override {}
    void LookupRxBuffers(ULONG saved) override;
    virtual BOOL NoFreeTransmitNode();
    virtual ULONG Reserved10() { return 0; }
    virtual ULONG Reserved11() { return 0; }
    virtual ULONG Reserved12() { return 0; }
    virtual ULONG Reserved13() { return 0; }
    virtual void InitializeController();
    virtual ULONG ReceiveFrames();
    virtual void BoardInitPins() = 0;
    virtual void CreatePhy() = 0;
    virtual BOOL CheckPhyId();
    virtual BOOL ConfigureLink();
    virtual void FindPhy();

    // The buffer areas of the owner (called once by the driver object's initialisation).
    void AllocateBuffers(NIC_DRIVER_OBJECT *owner);

    // MII access through EMAC_MAN (the PHY object's access functions).
    static USHORT MiiRead(EMACB *device, ULONG reg);
    static USHORT MiiWrite(EMACB *device, ULONG reg, USHORT value);

    ULONG XmitCount() const { return (ULONG)m_Config[CFG_XMIT_BUFFER]; }
    ULONG RecvCount() const { return (ULONG)m_Config[CFG_RECV_BUFFER]; }

    // Set by InitializeController: the rings are built and the controller runs.
    ULONG m_ulControllerInitialized;
    // How the areas were obtained (TRUE: a mapping of fixed memory, FALSE: a common buffer).
    BOOL m_bTxMapped;
    BOOL m_bRxMapped;

protected:
    ULONG Reg(ULONG offset);
    void SetReg(ULONG offset, ULONG value);
    void SetBits(ULONG offset, ULONG bits);
    void ClearBits(ULONG offset, ULONG bits);
    PBYTE MapWindow(ULONG phys, ULONG size);
    void EnableClock();

private:
    BOOL WaitManagementIdle();
    void IndicateFrame(ULONG start, ULONG end, ULONG length);
    void ReleaseDescriptors(ULONG from, ULONG to);
    BOOL FindFrame(PULONG start, PULONG end);
    void ServiceReceive(ULONG status);
    void ServiceTransmit(ULONG txStatus);
    void CompleteTransmit();
    void RecoverUnderrun();
    BOOL CompleteReset();
    void RewindTransmitRing();
    void RestartRings();
    void FailPendingFrames();
    void FreeAreas();
};

class EMACB_BOARD : public EMACB {
public:
    explicit EMACB_BOARD(NIC_DRIVER_OBJECT *owner) : EMACB(owner) {}
    void BoardInitPins() override;
    void CreatePhy() override;
};

// Creates the board's device (null when the allocation fails); DeleteDeviceObject frees it after its
// HaltDevice.
EMACB_BOARD *CreateDeviceObject(NIC_DRIVER_OBJECT *owner);
void DeleteDeviceObject(EMACB_BOARD *device);
