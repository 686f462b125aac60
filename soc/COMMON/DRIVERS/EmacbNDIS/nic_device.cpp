// NIC_DEVICE_OBJECT: the state common to a network device and the configuration, attribute,
// interrupt-registration, network-address and timer operations.
#include <string.h>

#include "emacb.h"

namespace {
// Defaults of the answer block.
const ULONG kMaxLookahead = 1514;
const ULONG kMaxFrameSize = 1500;
// The 1500 bytes of kMaxFrameSize plus the 14-byte Ethernet header.
const ULONG kMaxTotalSize = 1514;
const ULONG kMaxSendPackets = 1;
const ULONG kLinkSpeed100M = 100000;  // units of 100 bit/s
const ULONG kMacOptions = 15;
const ULONG kBlockSize = 1514;
// Major version in the high byte and minor in the low one: 4.0, the same as DriverEntry registers.
const ULONG kDriverVersion = 0x0400;
const ULONG kVendorDriverVersion = 0x01010000;
// The extended system-interrupt request: {0xFFFFFFFF, 8, interrupt number}.
const DWORD kSysIntrRequestExtended = 0xFFFFFFFFu;
const DWORD kSysIntrRequestWords = 8;
}  // namespace

NIC_DRIVER_OBJECT::NIC_DRIVER_OBJECT(NDIS_HANDLE adapterHandle, NDIS_HANDLE configurationContext)
    : m_ulNotice(0),
      m_ulSendBlocked(0),
      m_ulTxBufferPhys(0),
      m_pTxBuffer(nullptr),
      m_ulTxDescriptorPhys(0),
      m_pTxDescriptors(nullptr),
      m_ulRxAreaPhys(0),
      m_pRxArea(nullptr),
      m_pDevice(nullptr),
      m_ulSavedIsr(0),
      m_hAdapter(adapterHandle),
      m_hConfigurationContext(configurationContext),
      m_pNodes(nullptr),
      m_ulNodeCount(0) {
    // The queue starts empty here and is freed by the destructor.
    QueueInitialize(&m_FreeQueue);
}

NIC_DRIVER_OBJECT::~NIC_DRIVER_OBJECT() { QueueFree(&m_FreeQueue); }

NIC_DEVICE_OBJECT::NIC_DEVICE_OBJECT(NIC_DRIVER_OBJECT *owner)
    : m_pOwner(owner),
      m_dwSysIntr(SYSINTR_UNDEFINED),
      m_ulConnected(0),
      m_ulMulticastCount(0),
      m_ulResetPending(0),
      m_pTxDescriptors(nullptr),
      m_pRxDescriptors(nullptr),
      m_pRxBuffers(nullptr),
      m_ulRxIndex(0),
      m_pPhy(nullptr),
      m_pRegisters(nullptr),
      m_ulPhyAddress(0),
      m_bInterruptRegistered(FALSE),
      m_bTimerInitialized(FALSE) {
    QueueInitialize(&m_PendingQueue);
    // Three separate locks let the receive walk, the transmit queue and the timer callback run
    // without waiting for each other.
    InitializeCriticalSection(&m_RxLock);
    InitializeCriticalSection(&m_TxLock);
    InitializeCriticalSection(&m_TimerLock);
    // -1 marks a setting not yet read. ReadConfiguration replaces it for each keyword in its
    // table.
    for (LONG &v : m_Config) v = -1;
    memset(&m_Answers, 0, sizeof m_Answers);
    memset(m_Statistics, 0, sizeof m_Statistics);
    memset(m_Multicast, 0, sizeof m_Multicast);
    memset(&m_Interrupt, 0, sizeof m_Interrupt);
    memset(&m_Timer, 0, sizeof m_Timer);
    memset(m_MacAddress, 0, sizeof m_MacAddress);
}

// The buffer must have room for MAC_ADDRESS_LENGTH bytes. A null buffer gives null back and
// nothing is copied.
PBYTE NIC_DEVICE_OBJECT::GetMacAddress(PBYTE buffer) {
    if (!buffer) return nullptr;
    memcpy(buffer, m_MacAddress, MAC_ADDRESS_LENGTH);
    return buffer;
}

ULONG NIC_DEVICE_OBJECT::GetVendorId() { return 0; }
ULONG NIC_DEVICE_OBJECT::Reserved2() { return 0; }
ULONG NIC_DEVICE_OBJECT::Reserved3() { return 0; }

void NIC_DEVICE_OBJECT::SetDefaults() {
    // These three settings are fixed here and replace whatever the entries held before, so
    // SetAttributes, called afterwards, adds neither of its optional flags.
    m_Config[CFG_INTERRUPT_IN_USE] = 1;
    m_Config[CFG_BUS_MASTER] = 0;
    m_Config[CFG_INTERMEDIATE_DRIVER] = 0;
    T_ANSWER_BLOCK &a = m_Answers;
    a.HardwareStatus = 0;
    a.MediaSupported = NdisMedium802_3;
    a.MediaInUse = NdisMedium802_3;
    a.MediaConnectStatus = 0;
    a.MaximumLookahead = kMaxLookahead;
    a.MaximumFrameSize = kMaxFrameSize;
    a.MaximumTotalSize = kMaxTotalSize;
    a.MaximumSendPackets = kMaxSendPackets;
    a.LinkSpeed = kLinkSpeed100M;
    a.MacOptions = kMacOptions;
    a.CurrentPacketFilter = 0;
    // Needs the buffer counts to be in m_Config already. With the initial -1 the unsigned product
    // would wrap to a huge size.
    a.TransmitBufferSpace = (ULONG)m_Config[CFG_XMIT_BUFFER] * EMAC_MAX_FRAME;
    a.ReceiveBufferSpace = (ULONG)m_Config[CFG_RECV_BUFFER] * EMAC_MAX_FRAME;
    a.TransmitBlockSize = kBlockSize;
    a.ReceiveBlockSize = kBlockSize;
    a.CurrentLookahead = kMaxLookahead;
    a.DriverVersion = kDriverVersion;
    a.VendorDriverVersion = kVendorDriverVersion;
    a.ProtocolOptions = 0;
}

void NIC_DEVICE_OBJECT::SetAttributes() {
    ULONG flags = 0;
    if (m_Config[CFG_BUS_MASTER]) flags |= NDIS_ATTRIBUTE_BUS_MASTER;
    if (m_Config[CFG_INTERMEDIATE_DRIVER]) flags |= NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER;
    // The owner passed here becomes the context of every miniport handler. NDIS needs this call
    // before the interrupt is registered.
    NdisMSetAttributesEx(m_pOwner->m_hAdapter, m_pOwner, (UINT)m_Config[CFG_CHECK_FOR_HANG_SECONDS], flags,
                         (NDIS_INTERFACE_TYPE)m_Config[CFG_ADAPTER_TYPE]);
}

// The base class answers no request itself: both hooks return FALSE and leave the buffer, the
// counts and the status untouched.
BOOL NIC_DEVICE_OBJECT::QueryInformationHook(ULONG, PVOID, ULONG, PULONG, PULONG, PNDIS_STATUS) { return FALSE; }
BOOL NIC_DEVICE_OBJECT::SetInformationHook(ULONG, PVOID, ULONG, PULONG, PULONG, PNDIS_STATUS) { return FALSE; }

void NIC_DEVICE_OBJECT::ReadConfiguration(NDIS_HANDLE configuration) {
    // The row with CFG_END closes the table and is not read. Each other lId is used directly as an
    // index into m_Config, so it must lie within that array.
    for (const T_CONFIG_KEYWORD *row = GetConfigKeywords(); row->lId != CFG_END; row++) {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PNDIS_CONFIGURATION_PARAMETER value = nullptr;
        // NdisReadConfiguration takes a pointer to a modifiable string, so it gets a local copy
        // and the table row stays unchanged.
        NDIS_STRING keyword = row->Keyword;
        NdisReadConfiguration(&status, &value, configuration, &keyword, NdisParameterHexInteger);
        // A keyword that is missing or unreadable is not an error; the default from its row is
        // used.
        m_Config[row->lId] =
            (status == NDIS_STATUS_SUCCESS && value) ? (LONG)value->ParameterData.IntegerData : row->lDefault;
    }
}

void NIC_DEVICE_OBJECT::RegisterInterrupt() {
    // Only an exact 0 skips registration. The initial -1 counts as in use.
    if (m_Config[CFG_INTERRUPT_IN_USE] == 0) return;
    // The TRUE argument asks NDIS to call the ISR handler for every interrupt.
    NDIS_STATUS status = NdisMRegisterInterrupt(
        &m_Interrupt, m_pOwner->m_hAdapter, (UINT)m_Config[CFG_IRQ_NUMBER], (UINT)m_Config[CFG_INTERRUPT_LEVEL], TRUE,
        (BOOLEAN)m_Config[CFG_SHARED_INTERRUPT], (NDIS_INTERRUPT_MODE)m_Config[CFG_INTERRUPT_MODE]);
    if (status != NDIS_STATUS_SUCCESS) {
        ExceptionThrow(status, "Error in registering interrupt");
        return;
    }
    // Set as soon as NDIS holds the registration, whatever the system-interrupt request below
    // returns.
    m_bInterruptRegistered = TRUE;
    DWORD request[3] = {kSysIntrRequestExtended, kSysIntrRequestWords, (DWORD)m_Config[CFG_IRQ_NUMBER]};
    DWORD sysintr = SYSINTR_UNDEFINED;
    // Translates the hardware interrupt number into the system interrupt that LookupRxBuffers
    // later masks and unmasks. If the request fails, m_dwSysIntr keeps its previous value.
    if (KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, request, sizeof request, &sysintr, sizeof sysintr, nullptr)) {
        m_dwSysIntr = sysintr;
    }
    // Tells the kernel that no earlier interrupt is still being handled, so new ones can be
    // delivered.
    InterruptDone(m_dwSysIntr);
}

void NIC_DEVICE_OBJECT::ReadNetworkAddress(NDIS_HANDLE configuration) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PVOID address = nullptr;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, configuration);
    // An address that is too short is refused before the copy could read past it. A longer one is
    // accepted and only its first MAC_ADDRESS_LENGTH bytes are used.
    if (status != NDIS_STATUS_SUCCESS || !address || length < MAC_ADDRESS_LENGTH) {
        ExceptionThrow(NDIS_STATUS_FAILURE, "Error in reading network address");
        return;
    }
    // InitializeController later loads these bytes into the controller's address registers, so
    // they must be in place before it runs.
    memcpy(m_MacAddress, address, MAC_ADDRESS_LENGTH);
}

void NIC_DEVICE_OBJECT::TimerWork() {}

void NIC_DEVICE_OBJECT::InitializeTimer() {
    // The callback gets this object as its context, so the object must outlive the timer.
    NdisMInitializeTimer(&m_Timer, m_pOwner->m_hAdapter, TimerCallback, this);
    m_bTimerInitialized = TRUE;
}

void NIC_DEVICE_OBJECT::CancelTimer() {
    BOOLEAN cancelled = FALSE;
    NdisMCancelTimer(&m_Timer, &cancelled);
    // The flag is cleared whether or not a pending timer was actually cancelled.
    m_bTimerInitialized = FALSE;
}

// InitializeTimer must have run first. Each call arms one expiry, and TimerCallback does not arm
// the next.
void NIC_DEVICE_OBJECT::SetTimer(UINT milliseconds) { NdisSetTimer(&m_Timer, milliseconds); }

void NIC_DEVICE_OBJECT::TimerCallback(PVOID, PVOID context, PVOID, PVOID) {
    auto *device = static_cast<NIC_DEVICE_OBJECT *>(context);
    // If another thread is still in the timer work, this expiry is dropped rather than queued, so
    // callbacks never pile up behind a slow one.
    if (!TryEnterCriticalSection(&device->m_TimerLock)) return;
    device->TimerWork();
    LeaveCriticalSection(&device->m_TimerLock);
}
