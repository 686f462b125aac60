// NIC_DRIVER_OBJECT: the miniport's initialisation, the copy of the boot loader's network settings,
// the information requests and the run-time handlers, forwarding to the device.
#include <new>
#include <string.h>

#include "emacb.h"

// Stands between the NDIS library and one EMACB_BOARD device: NDIS calls reach the driver object,
// which checks them and passes the work to m_pDevice. MiniportInitialize builds the object, runs
// DriverInitialize and DriverStart inside an exception frame, and tears down what was built if one
// of them throws. Transmit nodes circulate through m_FreeQueue: DriverSend takes one and fills it,
// the device sends it, and DriverSendComplete puts it back. Configuration, buffers and nodes must
// be in place before interrupts are enabled. This flag turns true after a successful start and
// makes a second MiniportInitialize fail.
BOOL g_bAdapterInitialized = FALSE;

namespace {
// Shared by NdisAllocateMemory and NdisFreeMemory, because the flags of a free have to match those
// of its allocation.
const UINT kNoFlags = 0;
// Limit on the bytes DriverSend copies into a node's buffer: 1514 passes and 1515 is refused. It
// must not exceed EMAC_TX_BUFFER_SIZE, the spacing between neighbouring buffers.
const ULONG kMaxSendFrame = 1514;

// Boot configuration.
const ULONG kBootUseDhcp = 0x4;
// The one value of BootSettings that lets the loader's settings overwrite the registry.
const DWORD kBootSettingsFromLoader = 1;
const unsigned kByteShift = 8;
const ULONG kByteMask = 0xFF;

// Notice codes.
const ULONG kNotifySendResources = 0;
// DriverNotify treats both notice codes alike and records them in m_ulNotice; a code it does not
// list has no effect.
const ULONG kNotifyNotice1 = 0x8000;
const ULONG kNotifyNotice2 = 0x8001;

// Object identifiers.
enum : ULONG {
    OID_GEN_SUPPORTED_LIST = 0x00010101,
    OID_GEN_HARDWARE_STATUS = 0x00010102,
    OID_GEN_MEDIA_SUPPORTED = 0x00010103,
    OID_GEN_MEDIA_IN_USE = 0x00010104,
    OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105,
    OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106,
    OID_GEN_LINK_SPEED = 0x00010107,
    OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108,
    OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109,
    OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A,
    OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B,
    OID_GEN_VENDOR_ID = 0x0001010C,
    OID_GEN_VENDOR_DESCRIPTION = 0x0001010D,
    OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E,
    OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F,
    OID_GEN_DRIVER_VERSION = 0x00010110,
    OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111,
    OID_GEN_PROTOCOL_OPTIONS = 0x00010112,
    OID_GEN_MAC_OPTIONS = 0x00010113,
    OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114,
    OID_GEN_MAXIMUM_SEND_PACKETS = 0x00010115,
    OID_GEN_VENDOR_DRIVER_VERSION = 0x00010116,
    OID_GEN_XMIT_OK = 0x00020101,
    OID_GEN_RCV_OK = 0x00020102,
    OID_GEN_XMIT_ERROR = 0x00020103,
    OID_GEN_RCV_ERROR = 0x00020104,
    OID_GEN_RCV_NO_BUFFER = 0x00020105,
    OID_GEN_RCV_CRC_ERROR = 0x0002020D,
    OID_802_3_PERMANENT_ADDRESS = 0x01010101,
    OID_802_3_CURRENT_ADDRESS = 0x01010102,
    OID_802_3_MULTICAST_LIST = 0x01010103,
    OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104,
    OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101,
    OID_802_3_XMIT_ONE_COLLISION = 0x01020102,
    OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103,
    OID_802_3_XMIT_DEFERRED = 0x01020201,
    OID_802_3_XMIT_MAX_COLLISIONS = 0x01020202,
    OID_802_3_RCV_OVERRUN = 0x01020203,
    OID_802_3_XMIT_UNDERRUN = 0x01020204,
    OID_802_3_XMIT_HEARTBEAT_FAILURE = 0x01020205,
    OID_802_3_XMIT_TIMES_CRS_LOST = 0x01020206,
    OID_802_3_XMIT_LATE_COLLISIONS = 0x01020207,
};

// Returned as one block for OID_GEN_SUPPORTED_LIST. An identifier newly handled in
// DriverQueryInformation is announced by an entry here, and the size check below has to change
// with it.
const ULONG kSupportedOids[] = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010114, 0x00010115, 0x00010116, 0x00010105, 0x00010106,
    0x00010111, 0x00010113, 0x00010112, 0x00010107, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C,
    0x0001010D, 0x0001010E, 0x0001010F, 0x00010110, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105,
    0x0002020D, 0x01010101, 0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103, 0x01020201,
    0x01020202, 0x01020204, 0x01020205, 0x01020206, 0x01020207,
};
// 41 codes of 4 bytes make 164, which is also the length the query reports for the list.
static_assert(sizeof(kSupportedOids) == 164, "supported list is 41 codes");

const char kVendorDescription[] = "KV7140DK 10/100 PHY vendor";
// Leaves out the terminating null, so the query returns 26 of the array's 27 bytes and the reader
// must go by the length.
const ULONG kVendorDescriptionLength = sizeof(kVendorDescription) - 1;
static_assert(sizeof(kVendorDescription) - 1 == 26, "vendor description is 26 characters");

// Keeps the low 16 bits of the device's vendor id: 0x12345678 would be answered as 0x5678.
const ULONG kVendorIdMask = 0xFFFF;
const ULONG kMulticastFilterBit = 0x2;
const ULONG kMulticastListBytes = MULTICAST_ENTRIES * MAC_ADDRESS_LENGTH;  // 384

// Statistics counters in the order of their identifiers.
enum {
    // These values index m_Statistics directly, so their order must match the order in which the
    // device keeps its counters. Receive overrun is 7 and comes before the collision counters,
    // which start at 8, although its identifier is higher than theirs.
    STAT_XMIT_OK, STAT_RCV_OK, STAT_XMIT_ERROR, STAT_RCV_ERROR, STAT_RCV_NO_BUFFER, STAT_RCV_CRC_ERROR,
    STAT_ALIGNMENT, STAT_RCV_OVERRUN, STAT_ONE_COLLISION, STAT_MORE_COLLISIONS, STAT_DEFERRED,
    STAT_MAX_COLLISIONS, STAT_XMIT_UNDERRUN, STAT_HEARTBEAT, STAT_CRS_LOST, STAT_LATE_COLLISIONS,
};

// Writes a REG_SZ without its terminating null (twice the character count).
void WriteText(HKEY key, LPCWSTR name, const WCHAR *text) {
    // wcslen does not count the null, so a 17-character hardware address is stored as 34 bytes. A
    // reader has to find the end from the stored size.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), DWORD(wcslen(text) * sizeof(WCHAR)));
}

// A request without a buffer has room for nothing, whatever length it names.
ULONG UsableLength(const void *buffer, ULONG length) { return buffer ? length : 0; }

// Takes the lowest byte first: 0x04030201 gives the parts 1, 2, 3 and 4 in that order. The longest
// result is 15 characters plus the null, and out must have room for that.
void FormatAddress(WCHAR *out, ULONG address) {
    swprintf(out, TEXT("%d.%d.%d.%d"), address & kByteMask, (address >> kByteShift) & kByteMask,
             (address >> (2 * kByteShift)) & kByteMask, (address >> (3 * kByteShift)) & kByteMask);
}
}  // namespace

// ---- Boot configuration -----------------------------------------------------------------------

void ReadBootNetworkConfig(void) {
    // Nothing is written until the key opens, BootSettings is a REG_DWORD equal to 1 and the
    // kernel call has succeeded; an earlier failure returns with the registry as it was.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("COMM\\EMACB1\\Parms\\TcpIp"), 0, 0, &key) != ERROR_SUCCESS) return;
    DWORD settings = 0, type = 0, size = sizeof settings;
    if (RegQueryValueExW(key, TEXT("BootSettings"), nullptr, &type, (LPBYTE)&settings, &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        RegCloseKey(key);
        return;
    }
    if (settings != kBootSettingsFromLoader) {
        NKDbgPrintfW(TEXT("Using registry ethernet configuration\r\n"));
        RegCloseKey(key);
        return;
    }
    NKDbgPrintfW(TEXT("Using bootloader ethernet configuration\r\n"));
    T_BOOT_NETWORK_CONFIG boot;
    // Cleared first, so a field the kernel call leaves unfilled reads as zero and not as stack
    // contents.
    memset(&boot, 0, sizeof boot);
    if (!KernelIoControl(IOCTL_HAL_BOOT_NETWORK_CONFIG, nullptr, 0, &boot, sizeof boot, nullptr)) {
        RegCloseKey(key);
        return;
    }
    // Only bit 2 counts: flags of 0x6 give 1, flags of 0x3 give 0. The addresses below are written
    // in both cases.
    DWORD dhcp = (boot.ulFlags & kBootUseDhcp) ? 1 : 0;
    RegSetValueExW(key, TEXT("EnableDHCP"), 0, REG_DWORD, (const BYTE *)&dhcp, sizeof dhcp);
    WCHAR text[32];
    FormatAddress(text, boot.ulIpAddress);
    WriteText(key, TEXT("IpAddress"), text);
    FormatAddress(text, boot.ulSubnetMask);
    WriteText(key, TEXT("Subnetmask"), text);
    RegCloseKey(key);
    // The hardware address belongs to the parent key, so the handle variable is reused after its
    // first key is closed. If this open fails, the IP settings written above stay.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("COMM\\EMACB1\\Parms"), 0, 0, &key) != ERROR_SUCCESS) return;
    const USHORT *w = boot.MacAddress;
    // Each 16-bit word holds two address bytes, the low one first: a word of 0x3412 prints as
    // 12-34. The 17 characters and the null fit the 32-character buffer.
    swprintf(text, TEXT("%02x-%02x-%02x-%02x-%02x-%02x"), w[0] & kByteMask, w[0] >> kByteShift, w[1] & kByteMask,
             w[1] >> kByteShift, w[2] & kByteMask, w[2] >> kByteShift);
    WriteText(key, TEXT("NetworkAddress"), text);
    RegCloseKey(key);
}

// ---- Creation and release ---------------------------------------------------------------------

NIC_DRIVER_OBJECT *CreateDriverObject(NDIS_HANDLE adapterHandle, NDIS_HANDLE configurationContext) {
    // The memory comes from NDIS and the object is constructed in place, so plain delete must not
    // be used on it; DestroyDriverObject is the matching release. Returns null when the allocation
    // fails.
    PVOID p = nullptr;
    if (NdisAllocateMemory(&p, sizeof(NIC_DRIVER_OBJECT), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS)
        return nullptr;
    return new (p) NIC_DRIVER_OBJECT(adapterHandle, configurationContext);
}

void DestroyDriverObject(NIC_DRIVER_OBJECT *driver) {
    if (!driver) return;
    // The destructor has to run by hand, before the memory goes back with the same size and flags
    // it was allocated with.
    driver->~NIC_DRIVER_OBJECT();
    NdisFreeMemory(driver, sizeof(NIC_DRIVER_OBJECT), kNoFlags);
}

void NIC_DRIVER_OBJECT::ReleaseDevice() {
    // The device is halted before it is deleted, and both happen before the nodes are freed, so
    // the hardware is stopped while the memory it was given still exists. A cleared pointer makes
    // a repeated call, or one after a partial initialisation, skip that step.
    if (m_pDevice) {
        m_pDevice->HaltDevice();
        DeleteDeviceObject(m_pDevice);
        m_pDevice = nullptr;
    }
    if (m_pNodes) {
        // The size must equal the one allocated, so m_ulNodeCount is set together with m_pNodes in
        // AllocateNodes and cleared with it here.
        NdisFreeMemory(m_pNodes, m_ulNodeCount * sizeof(T_TX_NODE), kNoFlags);
        m_pNodes = nullptr;
        m_ulNodeCount = 0;
    }
    // The queue links point into the array just freed, so both ends are dropped.
    m_FreeQueue.pHead = m_FreeQueue.pTail = nullptr;
}

// ---- Initialisation ---------------------------------------------------------------------------

void NIC_DRIVER_OBJECT::AllocateNodes() {
    // One node for each transmit descriptor the device is configured for, which is why the
    // configuration must have been read first. Failure is not thrown: m_pNodes stays null and
    // DriverInitialize tests it.
    ULONG x = m_pDevice->XmitCount();
    PVOID p = nullptr;
    if (NdisAllocateMemory(&p, x * sizeof(T_TX_NODE), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS)
        return;
    NdisZeroMemory(p, x * sizeof(T_TX_NODE));
    m_pNodes = static_cast<PT_TX_NODE>(p);
    m_ulNodeCount = x;
}

void NIC_DRIVER_OBJECT::FillNodes() {
    // Ties node k for good to buffer k and descriptor k, by bus address for the hardware and by
    // virtual address for the processor. Node 2, for example, gets the buffer at base + 2 *
    // EMAC_TX_BUFFER_SIZE.
    for (ULONG k = 0; k < m_ulNodeCount; k++) {
        T_TX_NODE &n = m_pNodes[k];
        n.ulBufferPhys = m_ulTxBufferPhys + k * EMAC_TX_BUFFER_SIZE;
        n.ulDescriptorPhys = m_ulTxDescriptorPhys + k * EMAC_DESCRIPTOR_SIZE;
        n.pBuffer = m_pTxBuffer + k * EMAC_TX_BUFFER_SIZE;
        n.pDescriptor = reinterpret_cast<volatile ULONG *>(m_pTxDescriptors + k * EMAC_DESCRIPTOR_SIZE);
        // Appending in index order makes the free queue start in descriptor order, which the later
        // returns to the head preserve.
        QueueAppend(&m_FreeQueue, &n);
    }
}

void NIC_DRIVER_OBJECT::DriverInitialize(PNDIS_STATUS, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                                         UINT mediumArraySize) {
    m_ulSavedIsr = 0;
    // A device that already exists is kept; a new one is created only when the pointer is null.
    if (!m_pDevice) {
        m_pDevice = CreateDeviceObject(this);
        if (!m_pDevice) {
            ExceptionThrow(NDIS_STATUS_FAILURE, "Error in creating device");
            return;
        }
    }
    // Finds the position of Ethernet in the list NDIS offers. With 802.3 as the third entry the
    // index is 2; an empty list or one without it leaves medium equal to the size and is refused.
    UINT medium = 0;
    while (medium < mediumArraySize && mediumArray[medium] != NdisMedium802_3) medium++;
    if (medium == mediumArraySize) {
        ExceptionThrow(NDIS_STATUS_UNSUPPORTED_MEDIA, "Unsupported media");
        return;
    }
    *selectedMediumIndex = medium;

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE config = nullptr;
    NdisOpenConfiguration(&status, &config, m_hConfigurationContext);
    // Runs before the device reads its settings and network address, so that values copied from
    // the boot loader are already in the registry.
    ReadBootNetworkConfig();
    if (status != NDIS_STATUS_SUCCESS) {
        ExceptionThrow(status, "Error in opening configuration");
        return;
    }

    // _setjmp gives 0 on the first pass; a throw from one of the three calls comes back here with
    // a nonzero value and takes the else branch. config is set before this point and not changed
    // afterwards, so it is still valid there.
    jmp_buf *ctx = ExceptionEnter();
    if (ctx && _setjmp(*ctx) == 0) {
        // Defaults come first so that a setting missing from the registry keeps its default, and
        // validation comes last so that it sees the final values.
        m_pDevice->SetDefaults();
        m_pDevice->ReadConfiguration(config);
        m_pDevice->ValidateConfiguration();
        ExceptionLeave();
    } else {
        ExceptionHandle();
        // The configuration handle is closed before the second throw, which is meant for the frame
        // in MiniportInitialize and does not return to this method.
        NdisCloseConfiguration(config);
        ExceptionThrow(NDIS_STATUS_FAILURE, "*** Error in retriving configurations.\n");
        return;
    }

    m_pDevice->SetAttributes();

    AllocateNodes();
    // This stands outside an inner frame, so the handle is closed here and the error goes directly
    // to the caller's frame.
    if (!m_pNodes) {
        NdisCloseConfiguration(config);
        ExceptionThrow(NDIS_STATUS_FAILURE, "Insufficient memory");
        return;
    }

    ctx = ExceptionEnter();
    if (ctx && _setjmp(*ctx) == 0) {
        m_pDevice->ReadNetworkAddress(config);
        m_pDevice->AllocateBuffers(this);
        // Needs the buffer and descriptor base addresses, so it follows AllocateBuffers, and it
        // precedes the bring-up so that the free queue is filled before the adapter runs.
        FillNodes();
        m_pDevice->InitializeAdapter(0);
        m_pDevice->EnableInterrupts();
        m_pDevice->RegisterInterrupt();
        ExceptionLeave();
    } else {
        // Buffers and nodes obtained so far are not released here; MiniportInitialize does that
        // through ReleaseDevice when it catches the next throw.
        ExceptionHandle();
        NdisCloseConfiguration(config);
        ExceptionThrow(NDIS_STATUS_FAILURE, "Device error");
        return;
    }
    NdisCloseConfiguration(config);
}

NDIS_STATUS MiniportInitialize(PNDIS_STATUS openErrorStatus, PUINT selectedMediumIndex, PNDIS_MEDIUM mediumArray,
                               UINT mediumArraySize, NDIS_HANDLE adapterHandle, NDIS_HANDLE configurationContext) {
    // One adapter is served at a time: a second call is refused before anything is allocated.
    if (g_bAdapterInitialized) return NDIS_STATUS_FAILURE;
    NIC_DRIVER_OBJECT *driver = CreateDriverObject(adapterHandle, configurationContext);
    if (!driver) return NDIS_STATUS_FAILURE;
    // driver is assigned before _setjmp and left unchanged, so the failure branch can still use it
    // after a jump.
    jmp_buf *ctx = ExceptionEnter();
    if (ctx && _setjmp(*ctx) == 0) {
        driver->DriverInitialize(openErrorStatus, selectedMediumIndex, mediumArray, mediumArraySize);
        driver->DriverStart();
        ExceptionLeave();
    } else {
        // A null ctx means no frame was entered, so there is nothing to handle, but the object
        // still has to be released.
        if (ctx) ExceptionHandle();
        driver->ReleaseDevice();
        DestroyDriverObject(driver);
        NKDbgPrintfW(TEXT("-->MiniportInitialize FAILURE"));
        return NDIS_STATUS_FAILURE;
    }
    // Set after DriverStart has succeeded, so a failed attempt leaves the way open for another
    // one.
    g_bAdapterInitialized = TRUE;
    NKDbgPrintfW(TEXT("<EMACB:--MiniportInitialize>\r\n"));
    return NDIS_STATUS_SUCCESS;
}

// ---- Information requests ---------------------------------------------------------------------

NDIS_STATUS NIC_DRIVER_OBJECT::DriverQueryInformation(ULONG oid, PVOID buffer, ULONG length, PULONG written,
                                                      PULONG needed) {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (m_pDevice->QueryInformationHook(oid, buffer, length, written, needed, &status)) return status;
    const T_ANSWER_BLOCK &a = m_pDevice->m_Answers;
    const ULONG *stats = m_pDevice->m_Statistics;
    ULONG value = 0;
    BYTE mac[MAC_ADDRESS_LENGTH];
    const void *source = &value;
    ULONG size = sizeof(ULONG);
    switch (oid) {
    case OID_GEN_SUPPORTED_LIST: source = kSupportedOids; size = sizeof kSupportedOids; break;
    case OID_GEN_HARDWARE_STATUS: value = a.HardwareStatus; break;
    case OID_GEN_MEDIA_SUPPORTED: value = a.MediaSupported; break;
    case OID_GEN_MEDIA_IN_USE: value = a.MediaInUse; break;
    case OID_GEN_MAXIMUM_LOOKAHEAD: value = a.MaximumLookahead; break;
    case OID_GEN_MAXIMUM_FRAME_SIZE: value = a.MaximumFrameSize; break;
    case OID_GEN_LINK_SPEED: value = a.LinkSpeed; break;
    case OID_GEN_TRANSMIT_BUFFER_SPACE: value = a.TransmitBufferSpace; break;
    case OID_GEN_RECEIVE_BUFFER_SPACE: value = a.ReceiveBufferSpace; break;
    case OID_GEN_TRANSMIT_BLOCK_SIZE: value = a.TransmitBlockSize; break;
    case OID_GEN_RECEIVE_BLOCK_SIZE: value = a.ReceiveBlockSize; break;
    case OID_GEN_VENDOR_ID: value = m_pDevice->GetVendorId() & kVendorIdMask; break;
    case OID_GEN_VENDOR_DESCRIPTION: source = kVendorDescription; size = kVendorDescriptionLength; break;
    case OID_GEN_CURRENT_PACKET_FILTER: value = a.CurrentPacketFilter; break;
    case OID_GEN_CURRENT_LOOKAHEAD: value = a.CurrentLookahead; break;
    case OID_GEN_DRIVER_VERSION: value = a.DriverVersion; break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE: value = a.MaximumTotalSize; break;
    case OID_GEN_PROTOCOL_OPTIONS: value = a.ProtocolOptions; break;
    case OID_GEN_MAC_OPTIONS: value = a.MacOptions; break;
    case OID_GEN_MEDIA_CONNECT_STATUS: value = a.MediaConnectStatus; break;
    case OID_GEN_MAXIMUM_SEND_PACKETS: value = a.MaximumSendPackets; break;
    case OID_GEN_VENDOR_DRIVER_VERSION: value = a.VendorDriverVersion; break;
    case OID_GEN_XMIT_OK: value = stats[STAT_XMIT_OK]; break;
    case OID_GEN_RCV_OK: value = stats[STAT_RCV_OK]; break;
    case OID_GEN_XMIT_ERROR: value = stats[STAT_XMIT_ERROR]; break;
    case OID_GEN_RCV_ERROR: value = stats[STAT_RCV_ERROR]; break;
    case OID_GEN_RCV_NO_BUFFER: value = stats[STAT_RCV_NO_BUFFER]; break;
    case OID_GEN_RCV_CRC_ERROR: value = stats[STAT_RCV_CRC_ERROR]; break;
    case OID_802_3_PERMANENT_ADDRESS:
    case OID_802_3_CURRENT_ADDRESS: source = m_pDevice->GetMacAddress(mac); size = MAC_ADDRESS_LENGTH; break;
    case OID_802_3_MULTICAST_LIST:
        source = m_pDevice->m_Multicast;
        size = m_pDevice->m_ulMulticastCount * MAC_ADDRESS_LENGTH;
        break;
    case OID_802_3_MAXIMUM_LIST_SIZE: value = a.MaximumMulticastListSize; break;
    case OID_802_3_RCV_ERROR_ALIGNMENT: value = stats[STAT_ALIGNMENT]; break;
    case OID_802_3_XMIT_ONE_COLLISION: value = stats[STAT_ONE_COLLISION]; break;
    case OID_802_3_XMIT_MORE_COLLISIONS: value = stats[STAT_MORE_COLLISIONS]; break;
    case OID_802_3_XMIT_DEFERRED: value = stats[STAT_DEFERRED]; break;
    case OID_802_3_XMIT_MAX_COLLISIONS: value = stats[STAT_MAX_COLLISIONS]; break;
    case OID_802_3_RCV_OVERRUN: value = stats[STAT_RCV_OVERRUN]; break;
    case OID_802_3_XMIT_UNDERRUN: value = stats[STAT_XMIT_UNDERRUN]; break;
    case OID_802_3_XMIT_HEARTBEAT_FAILURE: value = stats[STAT_HEARTBEAT]; break;
    case OID_802_3_XMIT_TIMES_CRS_LOST: value = stats[STAT_CRS_LOST]; break;
    case OID_802_3_XMIT_LATE_COLLISIONS: value = stats[STAT_LATE_COLLISIONS]; break;
    default: status = NDIS_STATUS_INVALID_OID; break;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        *needed = size;
        if (UsableLength(buffer, length) < size) {
            status = NDIS_STATUS_INVALID_LENGTH;
        } else {
            *written = size;
            if (size) memcpy(buffer, source, size);
        }
    }
    NKDbgPrintfW(TEXT("<--DriverQueryInformation\r\n"));
    return status;
}

NDIS_STATUS NIC_DRIVER_OBJECT::DriverSetInformation(ULONG oid, PVOID buffer, ULONG length, PULONG read,
                                                    PULONG needed) {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (m_pDevice->SetInformationHook(oid, buffer, length, read, needed, &status)) return status;
    switch (oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
        *needed = sizeof(ULONG);
        if (UsableLength(buffer, length) < sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
        *read = sizeof(ULONG);
        memcpy(&m_pDevice->m_Answers.CurrentPacketFilter, buffer, sizeof(ULONG));
        return NDIS_STATUS_SUCCESS;
    case OID_GEN_CURRENT_LOOKAHEAD:
        return NDIS_STATUS_SUCCESS;
    case OID_802_3_MULTICAST_LIST:
        if (length > kMulticastListBytes) {
            // More than the list holds: refused, the list as it was.
            *needed = kMulticastListBytes;
            return NDIS_STATUS_MULTICAST_FULL;
        }
        if (UsableLength(buffer, length) != length) return NDIS_STATUS_INVALID_LENGTH;
        if (length) memcpy(m_pDevice->m_Multicast, buffer, length);
        m_pDevice->m_ulMulticastCount = length / MAC_ADDRESS_LENGTH;
        m_pDevice->SetPacketFilter(m_pDevice->m_Answers.CurrentPacketFilter | kMulticastFilterBit);
        return NDIS_STATUS_SUCCESS;
    default:
        return NDIS_STATUS_INVALID_OID;
    }
}

// ---- Run-time handlers ------------------------------------------------------------------------

void NIC_DRIVER_OBJECT::DriverIsr(PBOOLEAN recognized, PBOOLEAN queueHandler) {
    // The status is kept for DriverHandleInterrupt, which works from this copy. Each interrupt is
    // claimed and the deferred handler requested, whatever the status holds.
    m_ulSavedIsr = m_pDevice->ReadInterruptStatus();
    *recognized = TRUE;
    *queueHandler = TRUE;
}

void NIC_DRIVER_OBJECT::DriverHandleInterrupt() { m_pDevice->LookupRxBuffers(m_ulSavedIsr); }

BOOL NIC_DRIVER_OBJECT::DriverCheckForHang() {
    EMACB_BOARD *d = m_pDevice;
    // NDIS polls this method, and a TRUE result makes it call DriverReset. m_ulConnected remembers
    // the last link state, so a change is announced once and not on each poll.
    if (d->CheckLink()) {
        if (d->m_ulConnected == 0) {
            d->m_ulConnected = 1;
            NKDbgPrintfW(TEXT("cable attached\r\n"));
            // 0 is the connected state for OID_GEN_MEDIA_CONNECT_STATUS and 1 the disconnected
            // one. It is updated before the indication, so a query prompted by it gets the new
            // state.
            d->m_Answers.MediaConnectStatus = 0;
            NdisMIndicateStatus(m_hAdapter, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0);
            NdisMIndicateStatusComplete(m_hAdapter);
        }
        // A link that came up after the bring-up's wait: the reset builds the rings.
        return d->m_ulControllerInitialized ? FALSE : TRUE;
    }
    if (d->m_ulConnected == 1) {
        d->m_ulConnected = 0;
        NKDbgPrintfW(TEXT("cable detached\r\n"));
        d->m_Answers.MediaConnectStatus = 1;
        NdisMIndicateStatus(m_hAdapter, NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0);
        NdisMIndicateStatusComplete(m_hAdapter);
    }
    // While the link is down each poll asks for a reset.
    return TRUE;
}

void NIC_DRIVER_OBJECT::DriverHalt() { m_pDevice->HaltDevice(); }

NDIS_STATUS NIC_DRIVER_OBJECT::DriverReset(PBOOLEAN addressingReset) {
    *addressingReset = FALSE;
    // A result of 1 means the reset is finished, and DriverStart then clears the send state and
    // starts the device again. Another result is reported to NDIS as pending.
    if (m_pDevice->DeviceReset() == 1) {
        DriverStart();
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_PENDING;
}

NDIS_STATUS NIC_DRIVER_OBJECT::DriverSend(PNDIS_PACKET packet, UINT flags) {
    if (m_pDevice->m_ulConnected != 1) return NDIS_STATUS_FAILURE;
    PT_TX_NODE node = QueueRemoveHead(&m_FreeQueue);
    if (!node) {
        m_ulSendBlocked = 1;
        return NDIS_STATUS_RESOURCES;
    }
    UINT buffers = 0, total = 0;
    PNDIS_BUFFER buffer = nullptr;
    NdisQueryPacket(packet, nullptr, &buffers, &buffer, &total);
    if (total > kMaxSendFrame) {
        NKDbgPrintfW(TEXT("<EMACB:NDIS_STATUS_FAILURE>\r\n"));
        QueueAddHead(&m_FreeQueue, node);  // the node whose descriptor comes next stays first
        return NDIS_STATUS_FAILURE;
    }
    if (total < EMAC_HEADER_SIZE) {
        // No room for the addresses: the controller would pad it into a frame to nobody.
        QueueAddHead(&m_FreeQueue, node);
        return NDIS_STATUS_FAILURE;
    }
    UINT copied = 0;
    BOOL fits = TRUE;
    while (buffer) {
        PVOID va = nullptr;
        UINT len = 0;
        NdisQueryBuffer(buffer, &va, &len);
        if (len) {
            if (copied + len > kMaxSendFrame) {
                fits = FALSE;  // a chain longer than its total would run past the node's buffer
                break;
            }
            memcpy(node->pBuffer + copied, va, len);
            copied += len;
        }
        NdisGetNextBuffer(buffer, &buffer);
    }
    if (!fits || copied != total) {
        QueueAddHead(&m_FreeQueue, node);
        return NDIS_STATUS_FAILURE;
    }
    node->pPacket = packet;
    node->ulSendFlags = flags;
    node->usLength = (USHORT)total;
    m_pDevice->Transmit(node);
    return NDIS_STATUS_PENDING;
}

BOOL NIC_DRIVER_OBJECT::DriverIsSendBlocked() { return m_ulSendBlocked; }

void NIC_DRIVER_OBJECT::DriverSendComplete(PT_TX_NODE node, NDIS_STATUS status) {
    NdisMSendResourcesAvailable(m_hAdapter);
    // pPacket is read while the node is still out of the queue; once it is appended, another send
    // could take the node and overwrite that field.
    NdisMSendComplete(m_hAdapter, node->pPacket, status);
    QueueAppend(&m_FreeQueue, node);
}

void NIC_DRIVER_OBJECT::DriverIndicateReceive(NDIS_HANDLE context, PBYTE frame, UINT length) {
    // Splits the frame into its header and the data behind it: the lookahead and the packet size
    // are both the length without the header, so NDIS sees the whole frame at once. length must be
    // at least EMAC_HEADER_SIZE.
    NdisMEthIndicateReceive(m_hAdapter, context, frame, EMAC_HEADER_SIZE, frame + EMAC_HEADER_SIZE,
                            length - EMAC_HEADER_SIZE, length - EMAC_HEADER_SIZE);
    NdisMEthIndicateReceiveComplete(m_hAdapter);
}

void NIC_DRIVER_OBJECT::DriverStart() {
    // The flags of an earlier run are cleared before the device starts, so that it does not begin
    // in the blocked state. Used by both MiniportInitialize and DriverReset.
    m_ulNotice = 0;
    m_ulSendBlocked = 0;
    m_pDevice->StartDevice();
}

void NIC_DRIVER_OBJECT::DriverEnableInterrupt() { m_pDevice->EnableInterrupts(); }
void NIC_DRIVER_OBJECT::DriverDisableInterrupt() { m_pDevice->DisableInterrupts(); }

void NIC_DRIVER_OBJECT::DriverNotify(ULONG code) {
    if (code == kNotifySendResources) {
        // NDIS is told only if a send was turned away for want of a node; the flag is cleared
        // first, so a send made from within the call can set it again.
        if (m_ulSendBlocked) {
            m_ulSendBlocked = 0;
            NdisMSendResourcesAvailable(m_hAdapter);
        }
    } else if (code == kNotifyNotice1 || code == kNotifyNotice2) {
        m_ulNotice = 1;
    }
}
