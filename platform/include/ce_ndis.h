// NDIS 4.0 miniport services: the declarations a miniport driver uses. The services themselves are the
// platform's NDIS (a system library loaded beside the miniport).
#pragma once

#include "ce_types.h"
#include "ce_kernel.h"

typedef ULONG NDIS_STATUS, *PNDIS_STATUS;
typedef PVOID NDIS_HANDLE, *PNDIS_HANDLE;
typedef PHYSICAL_ADDRESS NDIS_PHYSICAL_ADDRESS, *PNDIS_PHYSICAL_ADDRESS;

// Status codes.
#define NDIS_STATUS_SUCCESS 0x00000000u
#define NDIS_STATUS_PENDING 0x00000103u
#define NDIS_STATUS_FAILURE 0xC0000001u
#define NDIS_STATUS_RESOURCES 0xC000009Au
#define NDIS_STATUS_NOT_SUPPORTED 0xC00000BBu
#define NDIS_STATUS_MULTICAST_FULL 0xC0010009u
#define NDIS_STATUS_INVALID_LENGTH 0xC0010014u
#define NDIS_STATUS_INVALID_OID 0xC0010017u
#define NDIS_STATUS_ADAPTER_NOT_FOUND 0xC0010006u
#define NDIS_STATUS_UNSUPPORTED_MEDIA 0xC0010019u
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
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} NDIS_STRING, *PNDIS_STRING;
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
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;

// A spin lock (a critical section on this platform).
typedef struct _NDIS_SPIN_LOCK {
    CRITICAL_SECTION Lock;
} NDIS_SPIN_LOCK, *PNDIS_SPIN_LOCK;

// The interrupt and timer records a miniport keeps; their content is NDIS's.
typedef struct _NDIS_MINIPORT_INTERRUPT {
    PVOID Internal;
    ULONG Reserved[7];
} NDIS_MINIPORT_INTERRUPT, *PNDIS_MINIPORT_INTERRUPT;

typedef void (*PNDIS_TIMER_FUNCTION)(PVOID SystemSpecific1, PVOID FunctionContext, PVOID SystemSpecific2,
                                     PVOID SystemSpecific3);

typedef struct _NDIS_MINIPORT_TIMER {
    PVOID Internal;
    ULONG Reserved[7];
} NDIS_MINIPORT_TIMER, *PNDIS_MINIPORT_TIMER;

// Packets and buffers: NDIS's own records, reached through the calls below.
typedef struct _NDIS_PACKET NDIS_PACKET, *PNDIS_PACKET;
typedef struct _NDIS_BUFFER NDIS_BUFFER, *PNDIS_BUFFER;

KV_BEGIN_C

// Memory.
NDIS_STATUS NdisAllocateMemory(PVOID *VirtualAddress, UINT Length, UINT MemoryFlags,
                               NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);
void NdisZeroMemory(PVOID Destination, ULONG Length);
void NdisMoveMemory(PVOID Destination, const void *Source, ULONG Length);

// Strings.
void NdisInitializeString(PNDIS_STRING Destination, const UCHAR *Source);
void NdisFreeString(NDIS_STRING String);

// Spin locks.
void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock);

// Configuration.
void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                           NDIS_HANDLE WrapperConfigurationContext);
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
void NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt);

// Timers.
void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext);
void NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay);
void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled);

// Completions and indications.
void NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset);
void NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);
void NdisMSendResourcesAvailable(NDIS_HANDLE MiniportAdapterHandle);
void NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                             PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                             UINT LookaheadBufferSize, UINT PacketSize);
void NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle);
void NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                         UINT StatusBufferSize);
void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle);

KV_END_C
