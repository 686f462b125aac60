// The USB function library: the stream entry points of "UFNn:", the binding to the controller layer
// linked under it, the function client it loads from the registry, and the chapter 9 answers of
// endpoint 0 (descriptors, status, configuration, interface and features).
#include <string.h>

#include <new>
#include <set>
#include <vector>

#include "ce_platform.h"
#include "ce_usbfn.h"

extern "C" {
// Joins a USB device controller layer to one loaded function driver. UFN_Init builds a UfnDevice,
// binds the layer, loads the client, claims the endpoints, registers the configuration and starts
// the bus last. Bus activity enters through Notify, which sends setup packets to the chapter 9
// code or the client and hands completions to the record that was issued. The client calls back in
// through kFunctions to move data on its own endpoints. Both directions share the UfnDevice, whose
// lock covers short state changes and is released before the layer or the client is called.
DBGPARAM dpCurSettings = {
    u"USBFN",
    {u"Error", u"Warning", u"Init", u"Transfer", u"Pipe", u"Send", u"Receive", u"USB Events", u"", u"", u"", u"",
     u"Function", u"Comments", u"", u""},
    0x0001u};
}

namespace {

const WCHAR kFunctionDriversKey[] = u"\\Drivers\\USB\\FunctionDrivers";
const WCHAR kDefaultClient[] = u"DefaultClientDriver";
const WCHAR kDllValue[] = u"Dll";
const DWORD kClientNameMax = 64;
// Bounds both directions of endpoint 0: SendIn cuts a longer answer, ClientRequest refuses a
// longer OUT stage.
const DWORD kEp0Buffer = 512;
const BYTE kEp0Packet = 8;
const DWORD kMaxEndpoints = 16;
// The masks split bmRequestType: bits 0 to 4 are the recipient, bits 5 and 6 the type, bit 7 the
// direction. For example 0xA1 is IN (0x80), class (0x20), interface (0x01).
const BYTE kRecipientMask = 0x1F;
const BYTE kRecipientDevice = 0x00;
const BYTE kRecipientInterface = 0x01;
const BYTE kRecipientEndpoint = 0x02;
const BYTE kTypeMask = 0x60;
const BYTE kTypeStandard = 0x00;
const BYTE kTypeClass = 0x20;
const BYTE kTypeVendor = 0x40;
// Byte 5 of a configuration descriptor is bConfigurationValue, the number a host names in
// SET_CONFIGURATION.
const BYTE kConfigValueOffset = 5;
const BYTE kStatusRemoteWakeup = 0x02;
const BYTE kStatusHalted = 0x01;
const BYTE kLineCodingOut = 0x21, kSetLineCoding = 0x20;
const BYTE kLineCodingIn = 0xA1, kGetLineCoding = 0x21;

struct UfnDevice;

// One issued transfer: the controller layer's record first, then what the library needs to finish it.
struct UfnTransfer {
    // Must stay the first member: the layer hands back a pointer to rec, and OnTransferComplete
    // casts it straight to UfnTransfer.
    T_UFN_TRANSFER rec;
    UfnDevice *dev;
    // The endpoint number without its direction bit.
    DWORD endpoint;
    PFN_UFN_CLIENT_COMPLETE pfnComplete;  // null for the library's own endpoint 0 stages
    PVOID pvContext;
};

// A slot's index is the endpoint number, so an IN and an OUT endpoint cannot share one number.
struct EndpointSlot {
    BOOL used;
    USB_ENDPOINT_DESCRIPTOR desc;
    DWORD configOffset;  // where the descriptor sits in the configuration copy
    // The interface and alternate setting the endpoint was listed under; pfnInitEndpoint needs
    // them again at each configuration.
    BYTE bInterface, bAlternate;
};

// Looked up by name in the client DLL. LoadClient insists on the first four; request and
// requestData may be null and are tested before use.
struct ClientFns {
    PFN_UFN_CLIENT_GET_DESCRIPTORS getDescriptors;
    PFN_UFN_CLIENT_INIT init;
    PFN_UFN_CLIENT_DEINIT deinit;
    PFN_UFN_CLIENT_CONFIGURED configured;
    PFN_UFN_CLIENT_REQUEST request;
    PFN_UFN_CLIENT_REQUEST_DATA requestData;
};

struct UfnDevice {
    UFN_MDD_INTERFACE_INFO mdd;
    UFN_PDD_INTERFACE_INFO pdd;
    CRITICAL_SECTION cs;  // the fields below; never held across a call into the layer or the client
    HMODULE hClient;
    ClientFns client;
    // Filled in by the client's init. Deconfigure, Configure and ClientRequest make no call while
    // it is null.
    PVOID pvClient;
    UFN_CLIENT_DESCRIPTORS desc;
    std::vector<BYTE> config;  // the configuration as the host reads it (packet sizes as the layer took them)
    EndpointSlot eps[kMaxEndpoints];
    USB_ENDPOINT_DESCRIPTOR ep0;
    // Owns the issued records. Whoever erases a record from the set also deletes it, so a
    // completion and a failed issue cannot both free it.
    std::set<UfnTransfer *> pending;
    // Zero means not configured, and the client's transfers are then refused.
    DWORD configuration;
    // Noted when the request arrives, applied once its status stage is over.
    DWORD pendingConfiguration;
    BOOL remoteWakeup;
    // Set when the library itself stalls endpoint 0; the next setup packet lifts the stall.
    BOOL ep0Stalled;
    // Set by UFN_Deinit and not cleared again: setup packets go unanswered and new client
    // transfers are refused.
    BOOL closing;
    DWORD address;
    USB_DEVICE_REQUEST outRequest;  // the request whose OUT data stage is running
    // One buffer for both directions. It lives in the device because a transfer outlasts the
    // function that issued it.
    BYTE ep0Data[kEp0Buffer];
};

void Lock(UfnDevice *d) { EnterCriticalSection(&d->cs); }
void Unlock(UfnDevice *d) { LeaveCriticalSection(&d->cs); }

void Log(const WCHAR *fmt, DWORD a, DWORD b) { NKDbgPrintfW(fmt, a, b); }

// ---- Transfers --------------------------------------------------------------------------------

DWORD Issue(UfnDevice *d, DWORD ep, DWORD flags, PVOID pv, DWORD cb, PFN_UFN_CLIENT_COMPLETE pfn, PVOID ctx,
            UFN_TRANSFER *ph) {
    // Value-initialised, so the members of the record not set below start at zero.
    UfnTransfer *t = new (std::nothrow) UfnTransfer();
    if (t == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    t->rec.dwFlags = flags;
    t->rec.pvBuffer = pv;
    t->rec.cbBuffer = cb;
    t->dev = d;
    t->endpoint = ep;
    t->pfnComplete = pfn;
    t->pvContext = ctx;
    // The record joins the set before the layer sees it. A completion can arrive before
    // pfnIssueTransfer returns, and OnTransferComplete ignores a record it does not find there.
    Lock(d);
    d->pending.insert(t);
    Unlock(d);
    if (ph != NULL) {
        *ph = t;  // before the layer may complete it
    }
    DWORD rc = d->pdd.pfnIssueTransfer(d->pdd.pvPddContext, ep, &t->rec);
    if (rc != ERROR_SUCCESS) {
        Lock(d);
        // The erase count decides ownership: 1 means no completion got in and the record is freed
        // here, 0 means OnTransferComplete has already taken it.
        size_t n = d->pending.erase(t);
        Unlock(d);
        if (ph != NULL) {
            *ph = NULL;
        }
        if (n != 0) {
            delete t;
        }
    }
    return rc;
}

// The handle is looked up as a bare pointer before it is dereferenced, so one that is no longer
// pending makes this a no-op. Nothing is freed here: the record leaves through its completion or
// in UFN_Deinit.
void Abort(UfnDevice *d, UfnTransfer *t) {
    Lock(d);
    BOOL live = d->pending.count(t) != 0;
    DWORD ep = live ? t->endpoint : 0;
    Unlock(d);
    if (live) {
        d->pdd.pfnAbortTransfer(d->pdd.pvPddContext, ep, &t->rec);
    }
}

// Aborts every transfer of the data endpoints (or of every endpoint). The list is taken under the lock;
// a record that completes meanwhile is no longer pending and is left alone.
void AbortAll(UfnDevice *d, BOOL bEp0Too) {
    // A separate list is needed because completions erase from the set while the aborts run, which
    // would invalidate an iterator over it.
    std::vector<UfnTransfer *> all;
    Lock(d);
    for (UfnTransfer *t : d->pending) {
        if (bEp0Too || t->endpoint != 0) {
            all.push_back(t);
        }
    }
    Unlock(d);
    for (UfnTransfer *t : all) {
        Abort(d, t);
    }
}

// The flag goes up before the layer is called, so a setup packet that follows at once finds it and
// clears the stall.
void StallEp0(UfnDevice *d) {
    Lock(d);
    d->ep0Stalled = TRUE;
    Unlock(d);
    d->pdd.pfnStallEndpoint(d->pdd.pvPddContext, 0);
}

// Ends a request that carried no data or whose OUT data has arrived. IN answers go through SendIn
// and do not come here.
void Handshake(UfnDevice *d) { d->pdd.pfnSendControlStatusHandshake(d->pdd.pvPddContext, 0); }

// An IN data stage, cut to wLength.
void SendIn(UfnDevice *d, const USB_DEVICE_REQUEST &req, const void *pv, DWORD cb) {
    // A host that asks for 9 bytes of a 32-byte configuration gets 9, reads the total length from
    // them and asks again.
    if (cb > req.wLength) {
        cb = req.wLength;
    }
    if (cb > sizeof(d->ep0Data)) {
        cb = sizeof(d->ep0Data);
    }
    // Callers pass buffers on their own stack, so the bytes must move to the device before the
    // transfer is issued.
    memcpy(d->ep0Data, pv, cb);
    // There is no callback: when this stage completes, OnTransferComplete only frees the record.
    if (Issue(d, 0, USB_IN_TRANSFER, d->ep0Data, cb, NULL, NULL, NULL) != ERROR_SUCCESS) {
        StallEp0(d);
    }
}

void Deconfigure(UfnDevice *d) {
    // Reading and zeroing in one locked step means that only the caller who saw a non-zero value
    // tells the client. From here on FnIssueTransfer answers ERROR_NOT_READY.
    Lock(d);
    DWORD was = d->configuration;
    d->configuration = 0;
    Unlock(d);
    if (was != 0) {
        if (d->client.configured != NULL && d->pvClient != NULL) {
            d->client.configured(d->pvClient, 0);
        }
        // Runs after the client has heard of the loss, so aborted completions reach a client that
        // expects them. Endpoint 0 is spared, since control traffic goes on without a
        // configuration.
        AbortAll(d, FALSE);
    }
}

void Configure(UfnDevice *d, DWORD value) {
    // The old configuration is left first even when the value is the same: going from 1 to 1 gives
    // the client 0 and then 1, with the old data transfers aborted in between.
    Deconfigure(d);
    if (value == 0) {
        return;
    }
    // Starts at 1 because endpoint 0 belongs to no configuration.
    for (DWORD i = 1; i < kMaxEndpoints; ++i) {
        EndpointSlot &s = d->eps[i];
        if (s.used) {
            d->pdd.pfnInitEndpoint(d->pdd.pvPddContext, i, BS_FULL_SPEED, &s.desc, NULL, (BYTE)value, s.bInterface,
                                   s.bAlternate);
        }
    }
    // Published only after the endpoints are set up. The client is told last, with the lock free,
    // so it can issue its first transfers from inside the callback.
    Lock(d);
    d->configuration = value;
    Unlock(d);
    if (d->client.configured != NULL && d->pvClient != NULL) {
        d->client.configured(d->pvClient, value);
    }
}

void OnTransferComplete(UfnDevice *d, PT_UFN_TRANSFER rec) {
    UfnTransfer *t = reinterpret_cast<UfnTransfer *>(rec);
    Lock(d);
    size_t n = d->pending.erase(t);
    Unlock(d);
    // The record was taken by someone else and may already be freed, so nothing in it may be read.
    if (n == 0) {
        return;
    }
    Log(u"UsbFn: transfer on endpoint %u complete, code 0x%x\r\n", t->endpoint, rec->dwUsbError);
    // A client transfer goes to its callback, and a good OUT stage on endpoint 0 goes to
    // requestData. What remains, such as a finished IN stage or a failed OUT stage, is only freed.
    if (t->pfnComplete != NULL) {
        t->pfnComplete(t->pvContext, rec->dwUsbError, rec->cbTransferred);
    } else if (t->endpoint == 0 && rec->dwFlags == USB_OUT_TRANSFER && rec->dwUsbError == UFN_NO_ERROR) {
        // The OUT data stage of a client request: the client gets the data, then the status stage.
        if (d->client.requestData != NULL) {
            d->client.requestData(d->pvClient, &d->outRequest, d->ep0Data, rec->cbTransferred);
        }
        Handshake(d);
    }
    // The handle that Issue gave out ends here. It left the set earlier, so an abort from inside
    // the callback finds nothing to do.
    delete t;
}

// ---- Chapter 9 --------------------------------------------------------------------------------

int EndpointIndex(UfnDevice *d, WORD wIndex) {
    // The direction bit is dropped, so 0x81 and 0x01 both give 1. A result of 0 is the control
    // endpoint, and -1 is a number no descriptor claimed.
    DWORD i = wIndex & USB_ENDPOINT_NUMBER_MASK;
    if (i == 0) {
        return 0;
    }
    if (i >= kMaxEndpoints || !d->eps[i].used) {
        return -1;
    }
    return (int)i;
}

BOOL GetDescriptor(UfnDevice *d, const USB_DEVICE_REQUEST &req) {
    // wValue holds the type in its high byte and the index in its low byte: 0x0302 asks for string
    // (3) number 2.
    BYTE type = (BYTE)(req.wValue >> 8);
    BYTE index = (BYTE)(req.wValue & 0xFF);
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        // The first byte of a descriptor is its own length.
        SendIn(d, req, d->desc.pDeviceDescriptor, d->desc.pDeviceDescriptor[0]);
        return TRUE;
    }
    // There is one configuration, so an index above 0 falls through and the request is stalled.
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
        SendIn(d, req, d->config.data(), (DWORD)d->config.size());
        return TRUE;
    }
    if (type == USB_STRING_DESCRIPTOR_TYPE) {
        BYTE buf[256];
        // Index 0 asks for the language list, not for text. With wLanguage 0x0409 the answer is
        // the bytes 04 03 09 04.
        if (index == 0) {
            buf[0] = 4;
            buf[1] = USB_STRING_DESCRIPTOR_TYPE;
            buf[2] = (BYTE)(d->desc.wLanguage & 0xFF);
            buf[3] = (BYTE)(d->desc.wLanguage >> 8);
            SendIn(d, req, buf, 4);
            return TRUE;
        }
        // String numbers start at 1, so string 1 is ppStrings[0].
        if (index <= d->desc.cStrings) {
            const WCHAR *s = d->desc.ppStrings[index - 1];
            DWORD n = 0;
            // Stops at 126 characters. With n at 125 the sum is 254 and one more fits; with n at
            // 126 it is 256, above 255. The length byte is therefore at most 254 and cannot wrap.
            while (s[n] != 0 && 2 + 2 * (n + 1) <= sizeof(buf) - 1) {
                buf[2 + 2 * n] = (BYTE)(s[n] & 0xFF);
                buf[3 + 2 * n] = (BYTE)(s[n] >> 8);
                ++n;
            }
            // The length covers the two header bytes and the UTF-16 text; no terminator is sent.
            buf[0] = (BYTE)(2 + 2 * n);
            buf[1] = USB_STRING_DESCRIPTOR_TYPE;
            SendIn(d, req, buf, buf[0]);
            return TRUE;
        }
    }
    // FALSE travels back to OnSetup, which stalls endpoint 0. That is how a device tells the host
    // it does not support a request.
    return FALSE;
}

BOOL Feature(UfnDevice *d, const USB_DEVICE_REQUEST &req, BOOL set) {
    BYTE recipient = req.bmRequestType & kRecipientMask;
    if (recipient == kRecipientDevice && req.wValue == USB_FEATURE_REMOTE_WAKEUP) {
        Lock(d);
        d->remoteWakeup = set;
        Unlock(d);
        Log(u"UsbFn: remote wake-up %u (%u)\r\n", set, 0);
        Handshake(d);
        return TRUE;
    }
    if (recipient == kRecipientEndpoint && req.wValue == USB_FEATURE_ENDPOINT_HALT) {
        int i = EndpointIndex(d, req.wIndex);
        // Turns away both an unclaimed endpoint (-1) and endpoint 0, whose stall is managed
        // through ep0Stalled.
        if (i <= 0) {
            return FALSE;
        }
        if (set) {
            d->pdd.pfnStallEndpoint(d->pdd.pvPddContext, (DWORD)i);
        } else {
            // Clearing a halt also resets the data toggle.
            EndpointSlot &s = d->eps[i];
            d->pdd.pfnClearEndpointStall(d->pdd.pvPddContext, (DWORD)i);
            d->pdd.pfnInitEndpoint(d->pdd.pvPddContext, (DWORD)i, BS_FULL_SPEED, &s.desc, NULL,
                                   (BYTE)d->configuration, s.bInterface, s.bAlternate);
        }
        Handshake(d);
        return TRUE;
    }
    return FALSE;
}

BOOL GetStatus(UfnDevice *d, const USB_DEVICE_REQUEST &req) {
    // The answer is two bytes, low byte first. The second stays 0, and for an interface both do.
    BYTE status[2] = {0, 0};
    BYTE recipient = req.bmRequestType & kRecipientMask;
    if (recipient == kRecipientDevice) {
        status[0] = d->remoteWakeup ? kStatusRemoteWakeup : 0;
    } else if (recipient == kRecipientEndpoint) {
        int i = EndpointIndex(d, req.wIndex);
        // Only -1 is refused, so unlike Feature this also answers for endpoint 0.
        if (i < 0) {
            return FALSE;
        }
        BOOL halted = FALSE;
        d->pdd.pfnIsEndpointHalted(d->pdd.pvPddContext, (DWORD)i, &halted);
        status[0] = halted ? kStatusHalted : 0;
    } else if (recipient != kRecipientInterface) {
        return FALSE;
    }
    SendIn(d, req, status, sizeof(status));
    return TRUE;
}

// Each request must come with its proper direction. A GET sent as OUT, or a SET sent as IN,
// returns FALSE and is stalled.
BOOL Standard(UfnDevice *d, const USB_DEVICE_REQUEST &req) {
    BOOL in = (req.bmRequestType & USB_ENDPOINT_DIRECTION_IN) != 0;
    switch (req.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR:
            return in && GetDescriptor(d, req);
        case USB_REQUEST_GET_STATUS:
            return in && GetStatus(d, req);
        case USB_REQUEST_GET_CONFIGURATION: {
            BYTE value = (BYTE)d->configuration;
            if (!in) {
                return FALSE;
            }
            SendIn(d, req, &value, 1);
            return TRUE;
        }
        // Reports setting 0, which agrees with SET_INTERFACE below accepting only 0. Both need a
        // configuration, as there are no interfaces without one.
        case USB_REQUEST_GET_INTERFACE: {
            BYTE alternate = 0;
            if (!in || d->configuration == 0) {
                return FALSE;
            }
            SendIn(d, req, &alternate, 1);
            return TRUE;
        }
        case USB_REQUEST_SET_INTERFACE:
            if (in || d->configuration == 0 || req.wValue != 0) {
                return FALSE;
            }
            Handshake(d);
            return TRUE;
        case USB_REQUEST_SET_FEATURE:
            return !in && Feature(d, req, TRUE);
        case USB_REQUEST_CLEAR_FEATURE:
            return !in && Feature(d, req, FALSE);
        // SET_ADDRESS and SET_CONFIGURATION have no case here because they come in by their own
        // message, through OnPreprocessed.
        default:
            return FALSE;
    }
}

BOOL ClientRequest(UfnDevice *d, const USB_DEVICE_REQUEST &req) {
    if (d->client.request == NULL || d->pvClient == NULL) {
        return FALSE;
    }
    // Starts out as a stall, so a client that returns TRUE without filling in the reply has its
    // request refused.
    UFN_CLIENT_REPLY reply = {UFN_ANSWER_STALL, NULL, 0};
    if (!d->client.request(d->pvClient, &req, &reply)) {
        return FALSE;
    }
    switch (reply.answer) {
        case UFN_ANSWER_NO_DATA:
            Handshake(d);
            return TRUE;
        case UFN_ANSWER_IN_DATA:
            SendIn(d, req, reply.pvData, reply.cbData);
            return TRUE;
        case UFN_ANSWER_OUT_DATA:
            // With wLength 0 the host sends no data, so the status stage follows at once.
            if (req.wLength == 0) {
                Handshake(d);
                return TRUE;
            }
            // Refused and not cut, because the host is going to send all wLength bytes.
            if (req.wLength > sizeof(d->ep0Data)) {
                return FALSE;
            }
            // req is a local of OnSetup and is gone when the data arrives. The copy must precede
            // Issue, since the completion that reads it may run before Issue returns.
            d->outRequest = req;
            return Issue(d, 0, USB_OUT_TRANSFER, d->ep0Data, req.wLength, NULL, NULL, NULL) == ERROR_SUCCESS;
        default:
            return FALSE;
    }
}

void OnSetup(UfnDevice *d, const BYTE *packet) {
    USB_DEVICE_REQUEST req;
    memcpy(&req, packet, sizeof(req));
    // Taking and clearing the flag in one locked step lifts each stall once.
    Lock(d);
    BOOL stalled = d->ep0Stalled;
    d->ep0Stalled = FALSE;
    BOOL closing = d->closing;
    Unlock(d);
    // The stall left by an earlier refused request has to go before this one can be answered.
    if (stalled) {
        d->pdd.pfnClearEndpointStall(d->pdd.pvPddContext, 0);
    }
    if (closing) {
        return;
    }
    // The line-coding pair is the controller layer's.
    if ((req.bmRequestType == kLineCodingOut && req.bRequest == kSetLineCoding) ||
        (req.bmRequestType == kLineCodingIn && req.bRequest == kGetLineCoding)) {
        return;
    }
    // The reserved type 0x60 matches neither branch and ends in a stall.
    BYTE type = req.bmRequestType & kTypeMask;
    BOOL answered = FALSE;
    if (type == kTypeStandard) {
        answered = Standard(d, req);
    } else if (type == kTypeClass || type == kTypeVendor) {
        answered = ClientRequest(d, req);
    }
    if (!answered) {
        StallEp0(d);
    }
}

// Message 5: SET_ADDRESS and SET_CONFIGURATION are noted; the all-zero record that follows the status
// stage of SET_CONFIGURATION applies the noted configuration.
void OnPreprocessed(UfnDevice *d, const BYTE *packet) {
    // A real SET_ADDRESS has bRequest 5 and SET_CONFIGURATION has 9, so neither can be mistaken
    // for the all-zero record.
    static const BYTE zero[sizeof(USB_DEVICE_REQUEST)] = {0};
    if (memcmp(packet, zero, sizeof(zero)) == 0) {
        Lock(d);
        DWORD value = d->pendingConfiguration;
        BOOL closing = d->closing;
        Unlock(d);
        if (!closing) {
            Configure(d, value);
        }
        return;
    }
    USB_DEVICE_REQUEST req;
    memcpy(&req, packet, sizeof(req));
    Lock(d);
    BOOL stalled = d->ep0Stalled;
    d->ep0Stalled = FALSE;
    // SET_ADDRESS needs nothing here, as the address itself arrives with UFN_MSG_SET_ADDRESS.
    if (req.bRequest == USB_REQUEST_SET_CONFIGURATION) {
        d->pendingConfiguration = req.wValue;
    }
    Unlock(d);
    if (stalled) {
        d->pdd.pfnClearEndpointStall(d->pdd.pvPddContext, 0);
    }
}

// The layer's single way in. What dwParam holds depends on the message: an event code, a pointer
// to a setup packet, an address or a pointer to a transfer record. Unknown messages are accepted
// and ignored.
BOOL Notify(PVOID pvMddContext, DWORD dwMsg, DWORD dwParam) {
    UfnDevice *d = static_cast<UfnDevice *>(pvMddContext);
    Log(u"UsbFn: notification %u parameter 0x%x\r\n", dwMsg, dwParam);
    switch (dwMsg) {
        case UFN_MSG_BUS_EVENTS:
            // After a reset or a detach a USB device is back at address 0 with no configuration,
            // so the client is told and its transfers are aborted.
            if (dwParam == UFN_RESET || dwParam == UFN_DETACH) {
                Lock(d);
                d->ep0Stalled = FALSE;
                d->address = 0;
                Unlock(d);
                Deconfigure(d);
            }
            break;
        case UFN_MSG_SETUP_PACKET:
            OnSetup(d, (const BYTE *)dwParam);
            break;
        case UFN_MSG_PREPROCESSED_SETUP_PACKET:
            OnPreprocessed(d, (const BYTE *)dwParam);
            break;
        case UFN_MSG_SET_ADDRESS:
            Lock(d);
            d->address = dwParam;
            Unlock(d);
            break;
        case UFN_MSG_TRANSFER_COMPLETE:
            OnTransferComplete(d, (PT_UFN_TRANSFER)dwParam);
            break;
        default:
            break;
    }
    return TRUE;
}

// ---- Services for the client ------------------------------------------------------------------

DWORD FnIssueTransfer(UFN_HANDLE hDevice, BYTE bEndpointAddress, DWORD cb, PVOID pv, PFN_UFN_CLIENT_COMPLETE pfn,
                      PVOID ctx, UFN_TRANSFER *ph) {
    UfnDevice *d = static_cast<UfnDevice *>(hDevice);
    DWORD i = bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
    // A callback is required because a null one marks the library's own endpoint 0 stages in
    // OnTransferComplete.
    if (d == NULL || i == 0 || i >= kMaxEndpoints || !d->eps[i].used || pfn == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    Lock(d);
    BOOL configured = d->configuration != 0 && !d->closing;
    Unlock(d);
    if (!configured) {
        return ERROR_NOT_READY;
    }
    // The direction comes from the claimed descriptor, not from the caller: passing 0x02 for an
    // endpoint claimed as 0x82 still sends IN.
    DWORD flags = (d->eps[i].desc.bEndpointAddress & USB_ENDPOINT_DIRECTION_IN) ? USB_IN_TRANSFER : USB_OUT_TRANSFER;
    return Issue(d, i, flags, pv, cb, pfn, ctx, ph);
}

DWORD FnAbortTransfer(UFN_HANDLE hDevice, UFN_TRANSFER hTransfer) {
    UfnDevice *d = static_cast<UfnDevice *>(hDevice);
    if (d == NULL || hTransfer == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    Abort(d, static_cast<UfnTransfer *>(hTransfer));
    // Success means the abort was passed on or the handle was no longer pending; how the transfer
    // ended is told through its callback.
    return ERROR_SUCCESS;
}

DWORD FnStallPipe(UFN_HANDLE hDevice, BYTE bEndpointAddress) {
    UfnDevice *d = static_cast<UfnDevice *>(hDevice);
    return d->pdd.pfnStallEndpoint(d->pdd.pvPddContext, bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
}

DWORD FnClearPipeStall(UFN_HANDLE hDevice, BYTE bEndpointAddress) {
    UfnDevice *d = static_cast<UfnDevice *>(hDevice);
    return d->pdd.pfnClearEndpointStall(d->pdd.pvPddContext, bEndpointAddress & USB_ENDPOINT_NUMBER_MASK);
}

// Filled by position, so the order must follow the members of UFN_FUNCTIONS.
const UFN_FUNCTIONS kFunctions = {UFN_VERSION, FnIssueTransfer, FnAbortTransfer, FnStallPipe, FnClearPipeStall};

// ---- Start and stop ---------------------------------------------------------------------------

BOOL CheckPdd(const UFN_PDD_INTERFACE_INFO &p) {
    if (p.dwVersion != UFN_VERSION || !(p.dwCapabilities & BS_FULL_SPEED) || p.dwEndpointCount == 0 ||
        p.dwEndpointCount > kMaxEndpoints || p.pvPddContext == NULL) {
        return FALSE;
    }
    // Reads the function pointers from pfnDeinit onward as one array, so they must lie next to
    // each other and match UFN_PDD_ENTRY_COUNT. Checking all of them here is what lets the other
    // code call them without a null test.
    const void *const *entries = (const void *const *)&p.pfnDeinit;
    for (int i = 0; i < UFN_PDD_ENTRY_COUNT; ++i) {
        if (entries[i] == NULL) {
            return FALSE;
        }
    }
    return TRUE;
}

template <class Fn>
Fn Proc(HMODULE h, LPCWSTR name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddressW(h, name)));
}

// Goes through two registry steps: DefaultClientDriver names a subkey, and the Dll value of that
// subkey names the library to load.
BOOL LoadClient(UfnDevice *d) {
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFunctionDriversKey, 0, 0, &hKey) != ERROR_SUCCESS) {
        NKDbgPrintfW(u"UsbFn: no function drivers key\r\n");
        return FALSE;
    }
    WCHAR name[kClientNameMax] = {0};
    WCHAR dll[kClientNameMax] = {0};
    // Leaves out the last character: 128 bytes minus 2 gives room for 63 characters, and the
    // zeroed 64th ends the string even if the stored value has no terminator.
    DWORD type = 0, size = sizeof(name) - sizeof(WCHAR);
    BOOL ok = RegQueryValueExW(hKey, kDefaultClient, NULL, &type, (LPBYTE)name, &size) == ERROR_SUCCESS &&
              type == REG_SZ;
    HKEY hClient = NULL;
    if (ok && RegOpenKeyExW(hKey, name, 0, 0, &hClient) == ERROR_SUCCESS) {
        // The first query overwrote size with the length it found, so it is set again.
        size = sizeof(dll) - sizeof(WCHAR);
        ok = RegQueryValueExW(hClient, kDllValue, NULL, &type, (LPBYTE)dll, &size) == ERROR_SUCCESS && type == REG_SZ;
        RegCloseKey(hClient);
    } else {
        ok = FALSE;
    }
    RegCloseKey(hKey);
    if (!ok) {
        NKDbgPrintfW(u"UsbFn: no default client driver\r\n");
        return FALSE;
    }
    d->hClient = LoadLibraryW(dll);
    if (d->hClient == NULL) {
        NKDbgPrintfW(u"UsbFn: cannot load the client driver %s\r\n", dll);
        return FALSE;
    }
    ClientFns &c = d->client;
    c.getDescriptors = Proc<PFN_UFN_CLIENT_GET_DESCRIPTORS>(d->hClient, UFN_CLIENT_GET_DESCRIPTORS_NAME);
    c.init = Proc<PFN_UFN_CLIENT_INIT>(d->hClient, UFN_CLIENT_INIT_NAME);
    c.deinit = Proc<PFN_UFN_CLIENT_DEINIT>(d->hClient, UFN_CLIENT_DEINIT_NAME);
    c.configured = Proc<PFN_UFN_CLIENT_CONFIGURED>(d->hClient, UFN_CLIENT_CONFIGURED_NAME);
    c.request = Proc<PFN_UFN_CLIENT_REQUEST>(d->hClient, UFN_CLIENT_REQUEST_NAME);
    c.requestData = Proc<PFN_UFN_CLIENT_REQUEST_DATA>(d->hClient, UFN_CLIENT_REQUEST_DATA_NAME);
    // The order matters: getDescriptors is called only after it is known to exist, and its results
    // are looked at only after it succeeded.
    if (c.getDescriptors == NULL || c.init == NULL || c.deinit == NULL || c.configured == NULL ||
        !c.getDescriptors(&d->desc) || d->desc.pDeviceDescriptor == NULL || d->desc.pConfiguration == NULL) {
        NKDbgPrintfW(u"UsbFn: the client driver %s lacks its entries\r\n", dll);
        // The DLL stays in hClient; UFN_Init releases it through FreeDevice.
        return FALSE;
    }
    // A private copy, because ClaimEndpoints writes into it.
    d->config.assign(d->desc.pConfiguration, d->desc.pConfiguration + d->desc.cbConfiguration);
    return TRUE;
}

// Claims endpoint 0 and every endpoint of the configuration (table index = the endpoint's number) and
// writes back into the configuration copy what the layer made of each descriptor.
BOOL ClaimEndpoints(UfnDevice *d) {
    d->ep0 = {sizeof(USB_ENDPOINT_DESCRIPTOR), USB_ENDPOINT_DESCRIPTOR_TYPE, 0, USB_ENDPOINT_TYPE_CONTROL,
              kEp0Packet, 0};
    if (d->pdd.pfnIsEndpointSupportable(d->pdd.pvPddContext, 0, BS_FULL_SPEED, &d->ep0, 0, 0, 0) != ERROR_SUCCESS) {
        return FALSE;
    }
    BYTE config = d->config.size() > kConfigValueOffset ? d->config[kConfigValueOffset] : 0;
    BYTE intf = 0, alt = 0;
    // Each descriptor starts with its length and type, and the length leads to the next. With 9
    // bytes each for the configuration and one interface, endpoints follow at 18 and 25. A length
    // below 2 ends the walk, since a length of 0 would loop forever.
    for (size_t off = 0; off + 2 <= d->config.size() && d->config[off] >= 2; off += d->config[off]) {
        BYTE len = d->config[off], type = d->config[off + 1];
        // Endpoint descriptors follow their interface, so the last interface seen applies to them.
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= 4) {
            intf = d->config[off + 2];
            alt = d->config[off + 3];
        }
        if (type != USB_ENDPOINT_DESCRIPTOR_TYPE || len < sizeof(USB_ENDPOINT_DESCRIPTOR) ||
            off + len > d->config.size()) {
            continue;
        }
        USB_ENDPOINT_DESCRIPTOR desc;
        memcpy(&desc, &d->config[off], sizeof(desc));
        DWORD i = desc.bEndpointAddress & USB_ENDPOINT_NUMBER_MASK;
        // With a count of 4 the numbers stop at 3. A number listed twice is refused too, because
        // the table has one slot for each.
        if (i >= kMaxEndpoints || i >= d->pdd.dwEndpointCount || d->eps[i].used) {
            return FALSE;
        }
        DWORD rc = d->pdd.pfnIsEndpointSupportable(d->pdd.pvPddContext, i, BS_FULL_SPEED, &desc, config, intf, alt);
        if (rc != ERROR_SUCCESS) {
            NKDbgPrintfW(u"UsbFn: endpoint 0x%x not supported (%u)\r\n", desc.bEndpointAddress, rc);
            return FALSE;
        }
        memcpy(&d->config[off], &desc, sizeof(desc));
        EndpointSlot &s = d->eps[i];
        s.used = TRUE;
        s.desc = desc;
        s.configOffset = (DWORD)off;
        s.bInterface = intf;
        s.bAlternate = alt;
    }
    return TRUE;
}

// Frees only what the library holds. Shutting down the layer and the client comes first and is
// left to the caller.
void FreeDevice(UfnDevice *d) {
    if (d->hClient != NULL) {
        FreeLibrary(d->hClient);
    }
    DeleteCriticalSection(&d->cs);
    delete d;
}

}  // namespace

extern "C" {

KV_EXPORT BOOL UfnDllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
    }
    // The layer is linked into this DLL, so the loader's calls are passed on to it for every
    // reason.
    UdcPdd_DllEntry(hInstance, dwReason, lpReserved);
    return TRUE;
}

KV_EXPORT DWORD UFN_Init(LPCWSTR pszActiveKey, LPCVOID) {
    UfnDevice *d = new (std::nothrow) UfnDevice();
    if (d == NULL) {
        return 0;
    }
    // Must come before UdcPdd_Init, which hands out d and Notify, because Notify takes this lock.
    InitializeCriticalSection(&d->cs);
    d->mdd.dwVersion = UFN_VERSION;
    d->mdd.pfnNotify = Notify;
    if (UdcPdd_Init(pszActiveKey, d, &d->mdd, &d->pdd) != ERROR_SUCCESS) {
        NKDbgPrintfW(u"UsbFn: the controller layer failed to start\r\n");
        FreeDevice(d);
        return 0;
    }
    if (!CheckPdd(d->pdd)) {
        NKDbgPrintfW(u"UsbFn: the controller interface record is not usable\r\n");
        // The record may be only partly filled, so both the context and the entry are tested
        // before use.
        if (d->pdd.pvPddContext != NULL && d->pdd.pfnDeinit != NULL) {
            d->pdd.pfnDeinit(d->pdd.pvPddContext);
        }
        FreeDevice(d);
        return 0;
    }
    // Each step builds on the one before: the claims walk the copy made by LoadClient, the layer
    // registers that copy after the claims have rewritten it, and the client starts last. The
    // first failure skips the rest.
    BOOL ok = LoadClient(d) && ClaimEndpoints(d) &&
              d->pdd.pfnRegisterDevice(d->pdd.pvPddContext, d->config.data()) == ERROR_SUCCESS &&
              d->client.init(&kFunctions, d, &d->pvClient) == ERROR_SUCCESS;
    if (!ok) {
        d->pvClient = NULL;
        d->pdd.pfnDeregisterDevice(d->pdd.pvPddContext);
        d->pdd.pfnDeinit(d->pdd.pvPddContext);
        FreeDevice(d);
        return 0;
    }
    // Started last, so the first setup packet finds the client and the endpoints ready.
    d->pdd.pfnStart(d->pdd.pvPddContext);
    return (DWORD)d;
}

KV_EXPORT BOOL UFN_Deinit(DWORD hDeviceContext) {
    UfnDevice *d = reinterpret_cast<UfnDevice *>(hDeviceContext);
    if (d == NULL) {
        return FALSE;
    }
    // Set before the layer is stopped, so that client transfers issued from now on are turned away
    // while the rest is taken down.
    Lock(d);
    d->closing = TRUE;
    Unlock(d);
    d->pdd.pfnStop(d->pdd.pvPddContext);
    Deconfigure(d);
    // Deconfigure aborts only data endpoints, and only if a configuration was active; this takes
    // endpoint 0 as well.
    AbortAll(d, TRUE);
    d->pdd.pfnDeregisterDevice(d->pdd.pvPddContext);
    // The layer's interrupt thread may still be delivering a completion or a bus event to the client:
    // the client goes only once the layer (and that thread) is gone.
    d->pdd.pfnDeinit(d->pdd.pvPddContext);
    PVOID pvClient = d->pvClient;
    d->pvClient = NULL;
    d->client.deinit(pvClient);
    // Records the layer never completed (it is gone now).
    for (UfnTransfer *t : d->pending) {
        delete t;
    }
    d->pending.clear();
    FreeDevice(d);
    return TRUE;
}

// Each open gets the device context itself, so there is no state for a single open and UFN_Close
// has nothing to free.
KV_EXPORT DWORD UFN_Open(DWORD hDeviceContext, DWORD, DWORD) { return hDeviceContext; }

KV_EXPORT BOOL UFN_Close(DWORD hOpenContext) { return hOpenContext != 0; }

KV_EXPORT void UFN_PowerDown(DWORD hDeviceContext) {
    UfnDevice *d = reinterpret_cast<UfnDevice *>(hDeviceContext);
    if (d != NULL) {
        d->pdd.pfnPowerDown(d->pdd.pvPddContext);
    }
}

KV_EXPORT void UFN_PowerUp(DWORD hDeviceContext) {
    UfnDevice *d = reinterpret_cast<UfnDevice *>(hDeviceContext);
    if (d != NULL) {
        d->pdd.pfnPowerUp(d->pdd.pvPddContext);
    }
}

// Every request goes to the controller layer as a bus request.
KV_EXPORT BOOL UFN_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    UfnDevice *d = reinterpret_cast<UfnDevice *>(hOpenContext);
    if (d == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD rc = d->pdd.pfnIOControl(d->pdd.pvPddContext, UFN_IOCTL_SOURCE_BUS, dwCode, pBufIn, dwLenIn, pBufOut,
                                   dwLenOut, pdwActualOut);
    // The layer returns its error code directly; callers of a stream driver expect FALSE and the
    // code in the last error.
    if (rc != ERROR_SUCCESS) {
        SetLastError(rc);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
