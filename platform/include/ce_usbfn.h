// USB function library: the records and entry points between the library, the device-port controller
// layer linked under it, and the function client drivers it loads.
#pragma once

#include "ce_types.h"

#define UFN_VERSION 0x00060000u
#define UFN_PDD_ENTRY_COUNT 20

// Speeds (bit masks).
#define BS_FULL_SPEED 0x01u
#define BS_HIGH_SPEED 0x02u

// Messages of the controller layer to the library's notify callback (message, parameter).
#define UFN_MSG_BUS_EVENTS 1u
#define UFN_MSG_BUS_SPEED 3u
#define UFN_MSG_SETUP_PACKET 4u
#define UFN_MSG_PREPROCESSED_SETUP_PACKET 5u
#define UFN_MSG_SET_ADDRESS 6u
#define UFN_MSG_TRANSFER_COMPLETE 0x64u
// Parameters of UFN_MSG_BUS_EVENTS.
#define UFN_DETACH 0u
#define UFN_ATTACH 1u
#define UFN_RESET 2u

// Completion codes of a transfer.
#define UFN_NO_ERROR 0u
#define UFN_STALL_ERROR 5u
#define UFN_CANCELED_ERROR 0x101u
#define UFN_NOT_COMPLETE_ERROR 0x103u
#define UFN_CLIENT_BUFFER_ERROR 0x104u

// Transfer direction flags.
#define USB_OUT_TRANSFER 0x00u
#define USB_IN_TRANSFER 0x80u

// Sources of the controller layer's IOControl.
#define UFN_IOCTL_SOURCE_MDD 1u
#define UFN_IOCTL_SOURCE_BUS 2u

// Bus power requests.
#define IOCTL_BUS_GET_POWER_STATE 0x002A000Cu
#define IOCTL_BUS_SET_POWER_STATE 0x002A0010u

// Standard requests and descriptor types.
#define USB_REQUEST_GET_STATUS 0x00u
#define USB_REQUEST_CLEAR_FEATURE 0x01u
#define USB_REQUEST_SET_FEATURE 0x03u
#define USB_REQUEST_SET_ADDRESS 0x05u
#define USB_REQUEST_GET_DESCRIPTOR 0x06u
#define USB_REQUEST_SET_DESCRIPTOR 0x07u
#define USB_REQUEST_GET_CONFIGURATION 0x08u
#define USB_REQUEST_SET_CONFIGURATION 0x09u
#define USB_REQUEST_GET_INTERFACE 0x0Au
#define USB_REQUEST_SET_INTERFACE 0x0Bu
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01u
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02u
#define USB_STRING_DESCRIPTOR_TYPE 0x03u
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04u
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05u
#define USB_FEATURE_ENDPOINT_HALT 0x00u
#define USB_FEATURE_REMOTE_WAKEUP 0x01u
#define USB_ENDPOINT_DIRECTION_IN 0x80u
#define USB_ENDPOINT_NUMBER_MASK 0x7Fu
#define USB_ENDPOINT_TYPE_MASK 0x03u
#define USB_ENDPOINT_TYPE_CONTROL 0x00u
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01u
#define USB_ENDPOINT_TYPE_BULK 0x02u
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03u

#pragma pack(push, 1)
typedef struct _USB_DEVICE_REQUEST {
    BYTE bmRequestType;
    BYTE bRequest;
    WORD wValue;
    WORD wIndex;
    WORD wLength;
} USB_DEVICE_REQUEST, *PUSB_DEVICE_REQUEST;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
    BYTE bLength;
    BYTE bDescriptorType;
    BYTE bEndpointAddress;
    BYTE bmAttributes;
    WORD wMaxPacketSize;
    BYTE bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_REQUEST) == 8, "setup packet is 8 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");

// The library's transfer record as the controller layer sees it; the library owns it.
typedef struct _T_UFN_TRANSFER {
    DWORD dwFlags;           // USB_IN_TRANSFER or USB_OUT_TRANSFER
    PVOID pvBuffer;
    DWORD dwBufferPhysicalAddress;
    DWORD cbBuffer;
    DWORD cbTransferred;
    DWORD dwUsbError;        // completion code
    DWORD dwPddWord1;        // controller word 1: the endpoint number once started
    DWORD dwPddWord2;        // controller word 2: the last-packet flag
} T_UFN_TRANSFER, *PT_UFN_TRANSFER;
static_assert(sizeof(T_UFN_TRANSFER) == 32, "transfer record is 32 bytes");

// 12-byte record of the bus power requests.
typedef struct _CE_BUS_POWER_STATE {
    LPWSTR lpDeviceBusName;
    PDWORD lpceDevicePowerState;
    PVOID lpReserved;
} CE_BUS_POWER_STATE, *PCE_BUS_POWER_STATE;
static_assert(sizeof(CE_BUS_POWER_STATE) == 12, "bus power record is 12 bytes");

typedef BOOL (*PFN_UFN_MDD_NOTIFY)(PVOID pvMddContext, DWORD dwMsg, DWORD dwParam);

// What the library gives the controller layer.
typedef struct _UFN_MDD_INTERFACE_INFO {
    DWORD dwVersion;
    PFN_UFN_MDD_NOTIFY pfnNotify;
} UFN_MDD_INTERFACE_INFO, *PUFN_MDD_INTERFACE_INFO;

typedef DWORD (*PFN_UFN_PDD_DEINIT)(PVOID pvPddContext);
typedef DWORD (*PFN_UFN_PDD_IS_CONFIGURATION_SUPPORTABLE)(PVOID pvPddContext, PVOID pConfiguration);
typedef DWORD (*PFN_UFN_PDD_IS_ENDPOINT_SUPPORTABLE)(PVOID pvPddContext, DWORD dwEndpoint, DWORD dwSpeed,
                                                     PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig,
                                                     BYTE bInterface, BYTE bAlternate);
typedef DWORD (*PFN_UFN_PDD_INIT_ENDPOINT)(PVOID pvPddContext, DWORD dwEndpoint, DWORD dwSpeed,
                                           PUSB_ENDPOINT_DESCRIPTOR pDesc, PVOID pvReserved, BYTE bConfig,
                                           BYTE bInterface, BYTE bAlternate);
typedef DWORD (*PFN_UFN_PDD_REGISTER_DEVICE)(PVOID pvPddContext, PVOID pDescriptors);
typedef DWORD (*PFN_UFN_PDD_DEREGISTER_DEVICE)(PVOID pvPddContext);
typedef DWORD (*PFN_UFN_PDD_START)(PVOID pvPddContext);
typedef DWORD (*PFN_UFN_PDD_STOP)(PVOID pvPddContext);
typedef DWORD (*PFN_UFN_PDD_ISSUE_TRANSFER)(PVOID pvPddContext, DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer);
typedef DWORD (*PFN_UFN_PDD_ABORT_TRANSFER)(PVOID pvPddContext, DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer);
typedef DWORD (*PFN_UFN_PDD_DEINIT_ENDPOINT)(PVOID pvPddContext, DWORD dwEndpoint);
typedef DWORD (*PFN_UFN_PDD_STALL_ENDPOINT)(PVOID pvPddContext, DWORD dwEndpoint);
typedef DWORD (*PFN_UFN_PDD_CLEAR_ENDPOINT_STALL)(PVOID pvPddContext, DWORD dwEndpoint);
typedef DWORD (*PFN_UFN_PDD_SEND_CONTROL_STATUS_HANDSHAKE)(PVOID pvPddContext, DWORD dwEndpoint);
typedef DWORD (*PFN_UFN_PDD_SET_ADDRESS)(PVOID pvPddContext, BYTE bAddress);
typedef DWORD (*PFN_UFN_PDD_IS_ENDPOINT_HALTED)(PVOID pvPddContext, DWORD dwEndpoint, PBOOL pfHalted);
typedef DWORD (*PFN_UFN_PDD_INITIATE_REMOTE_WAKEUP)(PVOID pvPddContext);
typedef void (*PFN_UFN_PDD_POWER_DOWN)(PVOID pvPddContext);
typedef void (*PFN_UFN_PDD_POWER_UP)(PVOID pvPddContext);
typedef DWORD (*PFN_UFN_PDD_IOCONTROL)(PVOID pvPddContext, DWORD dwSource, DWORD dwCode, PBYTE pbIn, DWORD cbIn,
                                       PBYTE pbOut, DWORD cbOut, PDWORD pcbActualOut);

// What the controller layer gives the library (96 bytes).
typedef struct _UFN_PDD_INTERFACE_INFO {
    DWORD dwVersion;
    DWORD dwCapabilities;  // supported speeds
    DWORD dwEndpointCount;
    PVOID pvPddContext;
    PFN_UFN_PDD_DEINIT pfnDeinit;
    PFN_UFN_PDD_IS_CONFIGURATION_SUPPORTABLE pfnIsConfigurationSupportable;
    PFN_UFN_PDD_IS_ENDPOINT_SUPPORTABLE pfnIsEndpointSupportable;
    PFN_UFN_PDD_INIT_ENDPOINT pfnInitEndpoint;
    PFN_UFN_PDD_REGISTER_DEVICE pfnRegisterDevice;
    PFN_UFN_PDD_DEREGISTER_DEVICE pfnDeregisterDevice;
    PFN_UFN_PDD_START pfnStart;
    PFN_UFN_PDD_STOP pfnStop;
    PFN_UFN_PDD_ISSUE_TRANSFER pfnIssueTransfer;
    PFN_UFN_PDD_ABORT_TRANSFER pfnAbortTransfer;
    PFN_UFN_PDD_DEINIT_ENDPOINT pfnDeinitEndpoint;
    PFN_UFN_PDD_STALL_ENDPOINT pfnStallEndpoint;
    PFN_UFN_PDD_CLEAR_ENDPOINT_STALL pfnClearEndpointStall;
    PFN_UFN_PDD_SEND_CONTROL_STATUS_HANDSHAKE pfnSendControlStatusHandshake;
    PFN_UFN_PDD_SET_ADDRESS pfnSetAddress;
    PFN_UFN_PDD_IS_ENDPOINT_HALTED pfnIsEndpointHalted;
    PFN_UFN_PDD_INITIATE_REMOTE_WAKEUP pfnInitiateRemoteWakeup;
    PFN_UFN_PDD_POWER_DOWN pfnPowerDown;
    PFN_UFN_PDD_POWER_UP pfnPowerUp;
    PFN_UFN_PDD_IOCONTROL pfnIOControl;
} UFN_PDD_INTERFACE_INFO, *PUFN_PDD_INTERFACE_INFO;
static_assert(sizeof(UFN_PDD_INTERFACE_INFO) == 96, "controller interface record is 96 bytes");

KV_BEGIN_C
// The controller layer's init entry and DLL-entry hook, called by the library.
DWORD UdcPdd_Init(LPCWSTR pszActiveKey, PVOID pvMddContext, PUFN_MDD_INTERFACE_INFO pMddInterfaceInfo,
                  PUFN_PDD_INTERFACE_INFO pPddInterfaceInfo);
BOOL UdcPdd_DllEntry(HANDLE hDllHandle, DWORD dwReason, LPVOID lpReserved);
KV_END_C

// ---- Function client drivers ------------------------------------------------------------------
// A client is a library named under HKLM "\\Drivers\\USB\\FunctionDrivers"; it exports the functions
// below under these names, and the library gives it the services of UFN_FUNCTIONS.

typedef PVOID UFN_HANDLE;    // the library's device handle as the client sees it
typedef PVOID UFN_TRANSFER;  // one issued transfer

// Completion of a client transfer, on the port's interrupt thread; the client may issue the next
// transfer from inside it.
typedef void (*PFN_UFN_CLIENT_COMPLETE)(PVOID pvContext, DWORD dwUsbError, DWORD cbTransferred);

typedef struct _UFN_FUNCTIONS {
    DWORD dwVersion;
    DWORD (*pfnIssueTransfer)(UFN_HANDLE hDevice, BYTE bEndpointAddress, DWORD cbBuffer, PVOID pvBuffer,
                              PFN_UFN_CLIENT_COMPLETE pfnComplete, PVOID pvContext, UFN_TRANSFER *phTransfer);
    DWORD (*pfnAbortTransfer)(UFN_HANDLE hDevice, UFN_TRANSFER hTransfer);
    DWORD (*pfnStallPipe)(UFN_HANDLE hDevice, BYTE bEndpointAddress);
    DWORD (*pfnClearPipeStall)(UFN_HANDLE hDevice, BYTE bEndpointAddress);
} UFN_FUNCTIONS, *PUFN_FUNCTIONS;

// The client's descriptors: the device descriptor, the whole full-speed configuration and the strings
// (index 1 onwards; index 0 is the language list).
typedef struct _UFN_CLIENT_DESCRIPTORS {
    const BYTE *pDeviceDescriptor;   // 18 bytes
    const BYTE *pConfiguration;      // configuration, interface and endpoint descriptors
    DWORD cbConfiguration;
    const WCHAR *const *ppStrings;
    DWORD cStrings;
    WORD wLanguage;
} UFN_CLIENT_DESCRIPTORS;

// How the client answers a class or vendor request.
typedef enum _UFN_CLIENT_ANSWER {
    UFN_ANSWER_STALL = 0,   // not supported
    UFN_ANSWER_NO_DATA,     // done; the library sends the status stage
    UFN_ANSWER_IN_DATA,     // send pvData (cbData bytes, cut to wLength)
    UFN_ANSWER_OUT_DATA,    // receive wLength bytes; the client gets them with pfnRequestData
} UFN_CLIENT_ANSWER;

typedef struct _UFN_CLIENT_REPLY {
    UFN_CLIENT_ANSWER answer;
    const void *pvData;
    DWORD cbData;
} UFN_CLIENT_REPLY;

typedef BOOL (*PFN_UFN_CLIENT_GET_DESCRIPTORS)(UFN_CLIENT_DESCRIPTORS *pDescriptors);
typedef DWORD (*PFN_UFN_CLIENT_INIT)(const UFN_FUNCTIONS *pFunctions, UFN_HANDLE hDevice, PVOID *ppvClient);
typedef void (*PFN_UFN_CLIENT_DEINIT)(PVOID pvClient);
// Configuration value applied (non-zero) or undone (0: set to 0, bus reset, detach, stop).
typedef void (*PFN_UFN_CLIENT_CONFIGURED)(PVOID pvClient, DWORD dwConfiguration);
typedef BOOL (*PFN_UFN_CLIENT_REQUEST)(PVOID pvClient, const USB_DEVICE_REQUEST *pRequest,
                                       UFN_CLIENT_REPLY *pReply);
typedef void (*PFN_UFN_CLIENT_REQUEST_DATA)(PVOID pvClient, const USB_DEVICE_REQUEST *pRequest, const void *pvData,
                                            DWORD cbData);

#define UFN_CLIENT_GET_DESCRIPTORS_NAME u"UFN_ClientGetDescriptors"
#define UFN_CLIENT_INIT_NAME u"UFN_ClientInit"
#define UFN_CLIENT_DEINIT_NAME u"UFN_ClientDeinit"
#define UFN_CLIENT_CONFIGURED_NAME u"UFN_ClientConfigured"
#define UFN_CLIENT_REQUEST_NAME u"UFN_ClientRequest"
#define UFN_CLIENT_REQUEST_DATA_NAME u"UFN_ClientRequestData"
