// NDIS 4.0 miniport services: the declarations a miniport driver uses. The services themselves are the
// platform's NDIS (a system library loaded beside the miniport).
#pragma once

#include "ce_types.h"
#include "ce_kernel.h"

// Unsigned here: the failure codes have the top bit set, yet a test for status < 0 is never true.
// Compare with the named codes instead.
typedef ULONG NDIS_STATUS, *PNDIS_STATUS;
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS, *PNDIS_PHYSICAL_ADDRESS;

// Status codes.
#define NDIS_STATUS_SUCCESS 0x00000000u
// The request is still in progress and its result follows through a completion call, such as
// NdisMSendComplete for a send or NdisMResetComplete for a reset.
#define NDIS_STATUS_PENDING 0x00000103u
#define NDIS_STATUS_FAILURE 0xC0000001u
#define NDIS_STATUS_RESOURCES 0xC000009Au
#define NDIS_STATUS_NOT_SUPPORTED 0xC00000BBu
#define NDIS_STATUS_MULTICAST_FULL 0xC0010009u
#define NDIS_STATUS_INVALID_LENGTH 0xC0010014u
#define NDIS_STATUS_INVALID_OID 0xC0010017u
#define NDIS_STATUS_ADAPTER_NOT_FOUND 0xC0010006u
#define NDIS_STATUS_UNSUPPORTED_MEDIA 0xC0010019u
// This code and the next are indications for NdisMIndicateStatus rather than results of a handler.
#define NDIS_STATUS_MEDIA_CONNECT 0x4001000Bu
#define NDIS_STATUS_MEDIA_DISCONNECT 0x4001000Cu

// Media.
typedef enum _NDIS_MEDIUM {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
} NDIS_MEDIUM, *PNDIS_MEDIUM;

// Interface types for NdisMSetAttributesEx.
typedef enum _NDIS_INTERFACE_TYPE {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
} NDIS_INTERFACE_TYPE;

#define NDIS_ATTRIBUTE_BUS_MASTER 0x08u
#define NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER 0x10u

// Interrupt modes.
typedef enum _NDIS_INTERRUPT_MODE { NdisInterruptLevelSensitive = 0, NdisInterruptLatched = 1 } NDIS_INTERRUPT_MODE;

// A counted wide string (lengths in bytes, without a terminating null).
typedef struct _NDIS_STRING {
    // Counts bytes, not characters, so the number of characters is Length / sizeof(WCHAR). Don't
    // rely on a null at that position.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} NDIS_STRING, *PNDIS_STRING;
// Joining u"" to x makes a narrow literal wide, so x must be a string literal; a pointer variable
// doesn't compile. For "ab" Length is 6 - 2 = 4 and MaximumLength is 6 with the null. The cast
// drops const, but the characters must not be written.
#define NDIS_STRING_CONST(x) {sizeof(u"" x) - sizeof(WCHAR), sizeof(u"" x), (PWSTR)(u"" x)}

// Configuration parameters.
typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
} NDIS_PARAMETER_TYPE;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    // ParameterType selects the valid member: IntegerData for the two integer types, StringData
    // for the two string types.
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// A spin lock (a critical section on this platform).
typedef struct _NDIS_SPIN_LOCK {
    // Critical sections are recursive, so a second acquire by the owning thread doesn't block as a
    // true spin lock would; each acquire still needs its own release.
    CRITICAL_SECTION Lock;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

// The interrupt and timer records a miniport keeps; their content is NDIS's.
typedef struct _NDIS_MINIPORT_INTERRUPT {
    // The miniport provides the storage, usually inside its adapter record, and must keep it in
    // place until NdisMDeregisterInterrupt has returned.
    PVOID Internal;
    ULONG Reserved[7];
} NDIS_MINIPORT_INTERRUPT, *PNDIS_MINIPORT_INTERRUPT;

// FunctionContext is the pointer given to NdisMInitializeTimer; the other three arguments belong
// to the system.
typedef void (*PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                     PVOID SystemSpecific3);

typedef struct _NDIS_MINIPORT_TIMER {
    PVOID Internal;
    ULONG Reserved[7];
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

// Packets and buffers: NDIS's own records, reached through the calls below.
typedef struct _NDIS_PACKET NDIS_PACKET, *PNDIS_PACKET, **PPNDIS_PACKET;
// Incomplete like NDIS_PACKET: a miniport can pass pointers to it around, but sizeof or member
// access doesn't compile.
typedef struct _NDIS_BUFFER NDIS_BUFFER, *PNDIS_BUFFER;

typedef ULONG NDIS_OID, *PNDIS_OID;

// The miniport's handlers and the characteristics record that registers them (NDIS 4.0: 72 bytes).
typedef BOOLEAN (*W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void (*W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void (*W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void (*W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef void (*W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
// SelectedMediumIndex receives a position in MediumArray, not an NDIS_MEDIUM value. If
// NdisMedium802_3 (0) stands at position 2, the answer is 2. With no usable entry the handler
// returns NDIS_STATUS_UNSUPPORTED_MEDIA.
typedef NDIS_STATUS (*W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                            PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                            NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext);
// Answers through its two outputs: whether the interrupt came from this adapter, and whether NDIS
// should run HandleInterruptHandler later for the longer work.
typedef void (*W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                              NDIS_HANDLE MiniportAdapterContext);
// When the buffer is too short, the handler puts the required size in BytesNeeded and returns
// NDIS_STATUS_INVALID_LENGTH, so that the caller can retry with a larger one.
typedef NDIS_STATUS (*W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                   PVOID InformationBuffer, ULONG InformationBufferLength,
                                                   PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS (*W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus, NDIS_HANDLE MiniportAdapterContext,
                                             NDIS_HANDLE WrapperConfigurationContext);
// Setting AddressingReset to TRUE tells NDIS that the reset lost the packet filter and multicast
// list, so that it sets them again.
typedef NDIS_STATUS (*W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS (*W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);
typedef NDIS_STATUS (*W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                 PVOID InformationBuffer, ULONG InformationBufferLength,
                                                 PULONG BytesRead, PULONG BytesNeeded);
typedef NDIS_STATUS (*W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                               NDIS_HANDLE MiniportAdapterContext, NDIS_HANDLE MiniportReceiveContext,
                                               UINT ByteOffset, UINT BytesToTransfer);
typedef void (*W_RETURN_PACKET_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet);
// Returns no status, so the outcome of each packet is reported on its own, unlike W_SEND_HANDLER
// with its return value.
typedef void (*W_SEND_PACKETS_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PPNDIS_PACKET PacketArray,
                                       UINT NumberOfPackets);
typedef void (*W_ALLOCATE_COMPLETE_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PVOID VirtualAddress,
                                            PNDIS_PHYSICAL_ADDRESS PhysicalAddress, ULONG Length, PVOID Context);

// The field order is a binary contract with NDIS, which finds each handler by its offset: 8 bytes
// of header, then 16 pointers of 4 bytes, 8 + 64 = 72. Adding, removing or swapping a handler
// breaks this even where the size still matches.
typedef struct _NDIS_MINIPORT_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    USHORT Filler;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    W_SEND_HANDLER SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    W_TRANSFER_DATA_HANDLER TransferDataHandler;
    W_RETURN_PACKET_HANDLER ReturnPacketHandler;
    W_SEND_PACKETS_HANDLER SendPacketsHandler;
    W_ALLOCATE_COMPLETE_HANDLER AllocateCompleteHandler;
} NDIS_MINIPORT_CHARACTERISTICS, *PNDIS_MINIPORT_CHARACTERISTICS;
static_assert(sizeof(NDIS_MINIPORT_CHARACTERISTICS) == 72, "NDIS 4.0 characteristics record is 72 bytes");

// The miniport's entry, exported by name: returns 0 when the miniport registered.
typedef ULONG (*PFN_DRIVER_ENTRY)(PVOID DriverObject, PVOID RegistryPath);

KV_BEGIN_C

// Wrapper and registration.
void NdisMInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                            PVOID SystemSpecific3);
NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                  UINT CharacteristicsLength);
// Undoes NdisMInitializeWrapper; a driver entry calls it when NdisMRegisterMiniport fails, so that
// the wrapper handle isn't left behind.
void NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific);

// Packets and buffers.
void NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount, PNDIS_BUFFER *FirstBuffer,
                     PUINT TotalPacketLength);
void NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID *VirtualAddress, PUINT Length);
// Steps along the chain that starts at the FirstBuffer of NdisQueryPacket; NextBuffer becomes null
// after the last one, which ends the loop.
void NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER *NextBuffer);

// Memory.
NDIS_STATUS NdisAllocateMemory(PVOID *VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
// Pass the same Length and MemoryFlags as in the NdisAllocateMemory call that gave the block.
void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
void NdisZeroMemory(PVOID Destination, ULONG Length);
void NdisMoveMemory(PVOID Destination, const void *Source, ULONG Length);

// Strings.
void NdisInitializeString(PNDIS_STRING Destination, const UCHAR *Source);
// Frees the Buffer that NdisInitializeString allocated. The string comes by value, so the caller's
// record keeps the stale pointer. Don't pass an NDIS_STRING_CONST string, whose buffer is a
// literal.
void NdisFreeString(NDIS_STRING String);

// Spin locks.
void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// Configuration.
void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
// The returned record belongs to NDIS and lasts until NdisCloseConfiguration, so copy what is
// needed first, string contents included. Check Status before following ParameterValue.
void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER *ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType);
void NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID *NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// Adapter attributes.
void NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                          UINT CheckForHangTimeInSeconds, ULONG AttributeFlags, NDIS_INTERFACE_TYPE AdapterType);

// Interrupts.
NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle,
                                   UINT InterruptVector, UINT InterruptLevel, BOOLEAN RequestIsr,
                                   BOOLEAN SharedInterrupt, NDIS_INTERRUPT_MODE InterruptMode);
// Call this in the halt path before freeing what the interrupt handlers use, since they may run
// until it returns.
void NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt);

// Timers.
void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
// Fires once for each call; a periodic timer sets itself again from its function. Setting a timer
// that is still pending replaces the earlier delay.
void NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
// FALSE in TimerCancelled means the timer was not pending, so its function may be about to run or
// running; the context must outlive that run.
void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);

// Completions and indications.
void NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset);
// Ends a send that was answered with NDIS_STATUS_PENDING. The packet goes back to its owner here,
// so the miniport must not touch it afterwards.
void NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);
// After a send was refused with NDIS_STATUS_RESOURCES, this tells NDIS that it may submit packets
// again.
void NdisMSendResourcesAvailable(NDIS_HANDLE MiniportAdapterHandle);
// PacketSize leaves out the header: a 60-byte Ethernet frame has HeaderBufferSize 14 and
// PacketSize 46. If LookaheadBufferSize is below PacketSize, the rest is fetched through
// TransferDataHandler.
void NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                             PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                             UINT LookaheadBufferSize, UINT PacketSize);
// Follows one or more NdisMEthIndicateReceive calls, so a single call can close a whole batch of
// frames.
void NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);
void NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                         UINT StatusBufferSize);
// Closes the status report begun with NdisMIndicateStatus.
void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle);

KV_END_C
