// The SD bus driver's host interface: the bus request record, the host controller context with the
// handlers a host driver gives the bus, the host API table that the bus hands to the SD host library,
// the slot options and the status values that pass between them.
#pragma once

#include "ce_kernel.h"
#include "ce_types.h"

// ---- Status ---------------------------------------------------------------------------------------
typedef LONG SD_API_STATUS;

#define SD_API_STATUS_SUCCESS ((SD_API_STATUS)0x00000000)
// This is not an error value, although the request is still unfinished. A caller that needs the
// outcome has to test for it separately from SD_API_SUCCESS.
#define SD_API_STATUS_PENDING ((SD_API_STATUS)0x00000001)
#define SD_API_STATUS_FAST_PATH_SUCCESS ((SD_API_STATUS)0x00000002)
#define SD_API_STATUS_UNSUCCESSFUL ((SD_API_STATUS)0xC0000001)
#define SD_API_STATUS_UNKNOWN_ERROR ((SD_API_STATUS)0xC0000003)
#define SD_API_STATUS_ACCESS_VIOLATION ((SD_API_STATUS)0xC0000005)
#define SD_API_STATUS_INVALID_PARAMETER ((SD_API_STATUS)0xC0000007)
#define SD_API_STATUS_CRC_ERROR ((SD_API_STATUS)0xC000000D)
#define SD_API_STATUS_INSUFFICIENT_RESOURCES ((SD_API_STATUS)0xC000000E)
#define SD_API_STATUS_DEVICE_REMOVED ((SD_API_STATUS)0xC0000011)
#define SD_API_STATUS_CANCELED ((SD_API_STATUS)0xC0000013)
#define SD_API_STATUS_RESPONSE_TIMEOUT ((SD_API_STATUS)0xC0000014)
#define SD_API_STATUS_DATA_TIMEOUT ((SD_API_STATUS)0xC0000015)
#define SD_API_STATUS_DEVICE_RESPONSE_ERROR ((SD_API_STATUS)0xC0000016)

// The test is on the sign. 0xC0000015 becomes -1073741803 as a LONG and fails, while 0, 1 and 2
// pass, so pending and fast-path results count as success too.
#define SD_API_SUCCESS(status) ((SD_API_STATUS)(status) >= 0)

// ---- Bus request ------------------------------------------------------------------------------------
#define SD_TRANSFER_READ 0u
#define SD_TRANSFER_WRITE 1u
// The transfer classes are plain values and read is 0, so compare them with ==; a bit test would
// never find a read.
#define SD_TRANSFER_COMMAND 2u

#define SD_RESPONSE_NONE 0u
#define SD_RESPONSE_R1 1u
// R1B takes number 2, so from here on the code is one above the response's own digit: R2 is 3 and
// R6 is 7.
#define SD_RESPONSE_R1B 2u
#define SD_RESPONSE_R2 3u
#define SD_RESPONSE_R3 4u
#define SD_RESPONSE_R4 5u
#define SD_RESPONSE_R5 6u
#define SD_RESPONSE_R6 7u

// This is room for the longest SD response, R2, whose 136 bits make 17 bytes. The 48-bit responses
// fill only 6 of them.
#define SD_RESPONSE_BUFFER_BYTES 17

// System flags of a request.
#define SD_FAST_PATH_AVAILABLE 0x80000000u

typedef struct _SD_COMMAND_RESPONSE {
    DWORD ResponseType;
    UCHAR ResponseBuffer[SD_RESPONSE_BUFFER_BYTES];
    // These bytes spell out the padding after the 17-byte buffer: 4 + 17 + 3 = 24.
    UCHAR Reserved[3];
} SD_COMMAND_RESPONSE, *PSD_COMMAND_RESPONSE;
static_assert(sizeof(SD_COMMAND_RESPONSE) == 24, "command response is 24 bytes");

// One command together with its optional data stage. The record is shared between the bus driver
// and the host driver, so its layout must stay the same on both sides.
typedef struct _SD_BUS_REQUEST {
    DWORD SystemFlags;
    DWORD TransferClass;
    UCHAR CommandCode;
    UCHAR Reserved[3];
    DWORD CommandArgument;
    SD_COMMAND_RESPONSE CommandResponse;
    DWORD NumBlocks;
    DWORD BlockSize;
    DWORD HCParam;
    PUCHAR pBlockBuffer;
    SD_API_STATUS Status;  // set by the bus at completion
    PVOID pBusPrivate;     // the bus driver's own
} SD_BUS_REQUEST, *PSD_BUS_REQUEST;
// The total counts pBlockBuffer and pBusPrivate as 4 bytes each, so it holds only with 32-bit
// pointers. The command response ends at offset 40.
static_assert(sizeof(SD_BUS_REQUEST) == 64, "bus request is 64 bytes");

// ---- Slot events, options and records -----------------------------------------------------------------
#define SD_EVENT_CARD_EJECTED 1u
#define SD_EVENT_CARD_INSERTED 2u
// Events are numbers, not bits: 3 is also 1 | 2, so a test with & would confuse this event with
// the two card events.
#define SD_EVENT_DEVICE_INTERRUPTING 3u

#define SDHCD_SET_SLOT_POWER 0u
#define SDHCD_SET_SLOT_INTERFACE 1u
#define SDHCD_ENABLE_SDIO_INTERRUPTS 2u
#define SDHCD_DISABLE_SDIO_INTERRUPTS 3u
#define SDHCD_ACK_SDIO_INTERRUPT 4u
#define SDHCD_GET_WRITE_PROTECT_STATUS 5u
#define SDHCD_QUERY_BLOCK_CAPABILITY 6u
#define SDHCD_SET_CLOCK_STATE_DURING_IDLE 7u
#define SDHCD_SET_SLOT_POWER_STATE 8u
#define SDHCD_GET_SLOT_POWER_STATE 9u
#define SDHCD_WAKE_ON_SDIO_INTERRUPTS 10u
#define SDHCD_GET_SLOT_INFO 11u
// A range check against this count admits 12 to 14, which have no name here, so a switch over the
// options needs a default case.
#define SDHCD_OPTION_COUNT 15u

#define SD_INTERFACE_1BIT 0u
#define SD_INTERFACE_4BIT 1u

// Options 1 and 5.
typedef struct _SD_CARD_INTERFACE {
    DWORD InterfaceMode;
    // The clock rate sits beside the bus width, so one interface option call carries both
    // settings.
    DWORD ClockRate;
    DWORD WriteProtected;
} SD_CARD_INTERFACE, *PSD_CARD_INTERFACE;
static_assert(sizeof(SD_CARD_INTERFACE) == 12, "card interface record is 12 bytes");

// Option 6.
typedef struct _SD_HOST_BLOCK_CAPABILITY {
    // The fields are 16 bits wide, so neither a block size nor a block count can exceed 65535.
    USHORT ReadBlockSize;
    USHORT WriteBlockSize;
    USHORT ReadBlocks;
    USHORT WriteBlocks;
} SD_HOST_BLOCK_CAPABILITY, *PSD_HOST_BLOCK_CAPABILITY;
static_assert(sizeof(SD_HOST_BLOCK_CAPABILITY) == 8, "block capability record is 8 bytes");

// Option 11. Capabilities: 4-bit data bus, SDIO interrupt in 4-bit mode.
#define SD_SLOT_SD_4BIT_CAPABLE 0x04u
// Capabilities are bits and are combined with OR; a slot with both features reports 0x0C.
#define SD_SLOT_SDIO_INT_4BIT 0x08u

typedef struct _SDCARD_HC_SLOT_INFO {
    DWORD Capabilities;
    DWORD VoltageWindowMask;
    DWORD DesiredVoltageMask;
    DWORD MaxClockRate;
    DWORD PowerUpDelay;  // milliseconds
} SDCARD_HC_SLOT_INFO, *PSDCARD_HC_SLOT_INFO;
static_assert(sizeof(SDCARD_HC_SLOT_INFO) == 20, "slot information record is 20 bytes");

// ---- Host controller context ----------------------------------------------------------------------------
struct _SDCARD_HC_CONTEXT;
// The type is named before it is defined because the handler types below take a pointer to it,
// while the structure itself holds those handlers.
typedef struct _SDCARD_HC_CONTEXT SDCARD_HC_CONTEXT, *PSDCARD_HC_CONTEXT;

typedef SD_API_STATUS (*PSDCARD_HC_INITIALIZE)(PSDCARD_HC_CONTEXT pHCContext);
typedef SD_API_STATUS (*PSDCARD_HC_DEINITIALIZE)(PSDCARD_HC_CONTEXT pHCContext);
typedef SD_API_STATUS (*PSDCARD_HC_BUS_REQUEST_HANDLER)(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot,
                                                        PSD_BUS_REQUEST pRequest);
// This handler returns a one-byte truth value, not a status. SD_API_SUCCESS would accept FALSE as
// well, because 0 is not negative.
typedef BOOLEAN (*PSDCARD_HC_CANCEL_IO_HANDLER)(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot,
                                                PSD_BUS_REQUEST pRequest);
// pData has no type of its own; dwOption decides which record it points to. Check ulSize before
// the cast: 12 bytes for options 1 and 5, 8 for option 6 and 20 for option 11.
typedef SD_API_STATUS (*PSDCARD_HC_SLOT_OPTION_HANDLER)(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot,
                                                        DWORD dwOption, PVOID pData, ULONG ulSize);

// The size includes the terminator, so a terminated name has at most 15 characters.
#define SD_HC_NAME_CHARS 16

struct _SDCARD_HC_CONTEXT {
    WCHAR HostControllerName[SD_HC_NAME_CHARS];
    CRITICAL_SECTION HCCritSection;
    PSDCARD_HC_INITIALIZE pInitHandler;
    PSDCARD_HC_DEINITIALIZE pDeinitHandler;
    PSDCARD_HC_BUS_REQUEST_HANDLER pBusRequestHandler;
    PSDCARD_HC_CANCEL_IO_HANDLER pCancelIOHandler;
    PSDCARD_HC_SLOT_OPTION_HANDLER pSlotOptionHandler;
    // Handlers receive only the context and a slot number, so this pointer is how a host driver
    // gets back to its own state.
    PVOID pHCSpecificContext;  // the host driver's own object
    DWORD dwSlots;
    PVOID pBusPrivate;         // the bus driver's own
};

// ---- Host API table (filled by the bus driver's SDHCDGetHCFunctions) ----------------------------------------
typedef struct _SDHOST_API_FUNCTIONS {
    DWORD dwSize;
    // The slot count is given at allocation, and the new context comes back through ppContext.
    SD_API_STATUS (*pAllocateContext)(DWORD dwSlots, PSDCARD_HC_CONTEXT *ppContext);
    void (*pDeleteContext)(PSDCARD_HC_CONTEXT pContext);
    // Registration takes nothing but the context, so the handlers and the driver's own pointer
    // must be filled in before this call.
    SD_API_STATUS (*pRegisterHostController)(PSDCARD_HC_CONTEXT pContext);
    SD_API_STATUS (*pDeregisterHostController)(PSDCARD_HC_CONTEXT pContext);
    void (*pIndicateSlotStateChange)(PSDCARD_HC_CONTEXT pContext, DWORD dwSlot, DWORD dwEvent);
    // The final status is passed as an argument because the Status field of the request is for the
    // bus to set.
    void (*pIndicateBusRequestComplete)(PSDCARD_HC_CONTEXT pContext, PSD_BUS_REQUEST pRequest,
                                        SD_API_STATUS status);
    // A request obtained here stays locked until it is given to pUnlockRequest, so every path that
    // gets one must also release it.
    PSD_BUS_REQUEST (*pGetAndLockCurrentRequest)(PSDCARD_HC_CONTEXT pContext, DWORD dwSlot);
    void (*pUnlockRequest)(PSDCARD_HC_CONTEXT pContext, PSD_BUS_REQUEST pRequest);
    void (*pPowerUpDown)(PSDCARD_HC_CONTEXT pContext, BOOL fPowerUp, BOOL fKeepPower, DWORD dwSlot);
} SDHOST_API_FUNCTIONS, *PSDHOST_API_FUNCTIONS;

typedef SD_API_STATUS (*PFN_SDHCD_GET_HC_FUNCTIONS)(PSDHOST_API_FUNCTIONS pFunctions);

// The library that holds the bus driver and the name of its table export.
#define SD_BUS_DRIVER_DLL TEXT("sdbus.dll")
// The name is a UTF-16 literal, so it suits only a lookup that takes wide names. The address found
// must be cast to PFN_SDHCD_GET_HC_FUNCTIONS, a match the compiler cannot check.
#define SD_GET_HC_FUNCTIONS_NAME TEXT("SDHCDGetHCFunctions")
