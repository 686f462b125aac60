// Bulk loop-back USB function client: every buffer received on bulk OUT 0x02 is sent back on bulk IN
// 0x81, and its length (32-bit, little-endian) on interrupt IN 0x83. Two OUT transfers stay issued
// while the device is configured. Vendor IN request 1 returns the count of bytes echoed so far.
#include <string.h>

#include <deque>
#include <new>
#include <vector>

#include "ce_platform.h"
#include "ce_usbfn.h"

namespace {

const BYTE kEpBulkIn = 0x81;
const BYTE kEpBulkOut = 0x02;
const BYTE kEpIntIn = 0x83;
const DWORD kOutSlots = 2;
// Larger than 4096 so that a 4096-byte stream does not fill it: 64 full packets of 64 bytes leave
// room for one more, and the transfer ends on the short packet.
const DWORD kOutBuffer = 4096 + 64;  // a 4096-byte stream and the short packet that ends it
const BYTE kVendorIn = 0xC0;
const BYTE kVendorEchoed = 0x01;

const BYTE kDeviceDescriptor[18] = {18, 1, 0x10, 0x01, 0xFF, 0x00, 0x00, 8, 0x56, 0x4B, 0x40, 0x71,
                                    0x00, 0x01, 1,    2,    0,    1};
// The total length in the first row must match the array: 9 + 9 + 3 * 7 = 39. One more endpoint
// row adds 7 to it and 1 to the interface's endpoint count.
const BYTE kConfiguration[39] = {
    9, 2, 39, 0, 1, 1, 0, 0x80, 50,           // configuration 1, bus powered, 100 mA
    9, 4, 0, 0, 3, 0xFF, 0, 0, 0,             // interface 0, three endpoints, vendor class
    7, 5, kEpBulkIn, 2, 64, 0, 0,             // bulk IN
    7, 5, kEpBulkOut, 2, 64, 0, 0,            // bulk OUT
    7, 5, kEpIntIn, 3, 8, 0, 10,              // interrupt IN, every 10 ms
};
const WCHAR kManufacturer[] = u"KV7140DK";
const WCHAR kProduct[] = u"KV7140 loopback";
const WCHAR *const kStrings[] = {kManufacturer, kProduct};
const WORD kLanguage = 0x0409;

struct LoopClient;

// Completion context of one OUT transfer; client leads back to the shared state. The buffer
// belongs to the transfer from IssueOut until OnOutComplete.
struct OutSlot {
    LoopClient *client;
    UFN_TRANSFER hTransfer;
    BYTE buffer[kOutBuffer];
};

// OnOutComplete fills echoes and lengths together; KickIn and KickInt drain them separately, each
// with one transfer at a time, which inBusy and intBusy track.
struct LoopClient {
    const UFN_FUNCTIONS *fn;
    UFN_HANDLE hDevice;
    CRITICAL_SECTION cs;  // the fields below; never held across a call into the library
    // Also tested without the lock, in OnOutComplete and IssueOut; it is changed by an interlocked
    // exchange.
    volatile LONG configured;
    OutSlot out[kOutSlots];
    std::deque<std::vector<BYTE>> echoes;
    std::deque<DWORD> lengths;
    // The echo being sent. Its storage must stay in place until OnInComplete, so KickIn replaces
    // it only while inBusy is FALSE.
    std::vector<BYTE> inData;
    BOOL inBusy;
    UFN_TRANSFER hIn;
    BYTE intData[sizeof(DWORD)];
    BOOL intBusy;
    UFN_TRANSFER hInt;
    // Counts successfully completed echoes, wraps at 2^32 and survives a configuration change.
    DWORD bytesEchoed;
    BYTE vendorReply[sizeof(DWORD)];
};

void IssueOut(OutSlot *slot);
void KickIn(LoopClient *c);
void KickInt(LoopClient *c);

void OnInComplete(PVOID pv, DWORD dwError, DWORD cb) {
    LoopClient *c = static_cast<LoopClient *>(pv);
    EnterCriticalSection(&c->cs);
    c->inBusy = FALSE;
    c->hIn = NULL;
    if (dwError == UFN_NO_ERROR) {
        c->bytesEchoed += cb;
    }
    LeaveCriticalSection(&c->cs);
    // Called after leaving the section: critical sections are recursive, so a nested call would
    // keep the lock held while KickIn issues the transfer.
    KickIn(c);
}

void OnIntComplete(PVOID pv, DWORD, DWORD) {
    LoopClient *c = static_cast<LoopClient *>(pv);
    EnterCriticalSection(&c->cs);
    c->intBusy = FALSE;
    c->hInt = NULL;
    LeaveCriticalSection(&c->cs);
    KickInt(c);
}

// Sends the oldest echo if the bulk IN endpoint is idle. Both a new OUT buffer and a finished IN
// transfer call it, so a backlog drains one completion at a time.
void KickIn(LoopClient *c) {
    EnterCriticalSection(&c->cs);
    if (c->inBusy || c->echoes.empty() || !c->configured) {
        LeaveCriticalSection(&c->cs);
        return;
    }
    // The swap hands over the bytes without copying them; the previous echo's storage goes away
    // with the popped element.
    c->inData.swap(c->echoes.front());
    c->echoes.pop_front();
    // Set before the lock is released, so that a second caller cannot issue another transfer over
    // inData.
    c->inBusy = TRUE;
    PVOID pv = c->inData.empty() ? c->intData : c->inData.data();  // a zero-length echo still needs a buffer
    DWORD cb = (DWORD)c->inData.size();
    LeaveCriticalSection(&c->cs);
    if (c->fn->pfnIssueTransfer(c->hDevice, kEpBulkIn, cb, pv, OnInComplete, c, &c->hIn) != ERROR_SUCCESS) {
        // The flag was set before the call, so a refused transfer must clear it here, or later
        // kicks would return at the first test.
        EnterCriticalSection(&c->cs);
        c->inBusy = FALSE;
        LeaveCriticalSection(&c->cs);
    }
}

// Works like KickIn for the length queue, at its own pace: a length may reach the host before or
// after its data. A length of 300 (0x12C) goes out as 2C 01 00 00.
void KickInt(LoopClient *c) {
    EnterCriticalSection(&c->cs);
    if (c->intBusy || c->lengths.empty() || !c->configured) {
        LeaveCriticalSection(&c->cs);
        return;
    }
    DWORD len = c->lengths.front();
    c->lengths.pop_front();
    memcpy(c->intData, &len, sizeof(len));
    c->intBusy = TRUE;
    LeaveCriticalSection(&c->cs);
    if (c->fn->pfnIssueTransfer(c->hDevice, kEpIntIn, sizeof(c->intData), c->intData, OnIntComplete, c,
                                &c->hInt) != ERROR_SUCCESS) {
        EnterCriticalSection(&c->cs);
        c->intBusy = FALSE;
        LeaveCriticalSection(&c->cs);
    }
}

// Keeps one slot's receive loop going. An error or a cleared configuration leaves the slot idle
// until UFN_ClientConfigured issues it again.
void OnOutComplete(PVOID pv, DWORD dwError, DWORD cb) {
    OutSlot *slot = static_cast<OutSlot *>(pv);
    LoopClient *c = slot->client;
    slot->hTransfer = NULL;
    if (dwError != UFN_NO_ERROR || !c->configured) {
        return;
    }
    EnterCriticalSection(&c->cs);
    // The bytes are copied out before IssueOut hands the same buffer to the next transfer. A zero
    // cb queues an empty echo, which is still sent, along with its length of 0.
    c->echoes.emplace_back(slot->buffer, slot->buffer + cb);
    c->lengths.push_back(cb);
    LeaveCriticalSection(&c->cs);
    IssueOut(slot);
    KickIn(c);
    KickInt(c);
}

void IssueOut(OutSlot *slot) {
    LoopClient *c = slot->client;
    if (!c->configured) {
        return;
    }
    c->fn->pfnIssueTransfer(c->hDevice, kEpBulkOut, sizeof(slot->buffer), slot->buffer, OnOutComplete, slot,
                            &slot->hTransfer);
}

}  // namespace

extern "C" {

KV_EXPORT BOOL UFN_ClientGetDescriptors(UFN_CLIENT_DESCRIPTORS *pDescriptors) {
    if (pDescriptors == NULL) {
        return FALSE;
    }
    // The reply points at constant tables of this module, so nothing has to be freed.
    pDescriptors->pDeviceDescriptor = kDeviceDescriptor;
    pDescriptors->pConfiguration = kConfiguration;
    pDescriptors->cbConfiguration = sizeof(kConfiguration);
    pDescriptors->ppStrings = kStrings;
    pDescriptors->cStrings = dim(kStrings);
    pDescriptors->wLanguage = kLanguage;
    return TRUE;
}

KV_EXPORT DWORD UFN_ClientInit(const UFN_FUNCTIONS *pFunctions, UFN_HANDLE hDevice, PVOID *ppvClient) {
    if (pFunctions == NULL || ppvClient == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // The parentheses zero the plain fields, so the client starts unconfigured, with both IN
    // endpoints idle and a count of 0.
    LoopClient *c = new (std::nothrow) LoopClient();
    if (c == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    c->fn = pFunctions;
    c->hDevice = hDevice;
    InitializeCriticalSection(&c->cs);
    for (DWORD i = 0; i < kOutSlots; ++i) {
        c->out[i].client = c;
    }
    *ppvClient = c;
    return ERROR_SUCCESS;
}

// Completions use the client and its lock, so none may arrive once this runs.
KV_EXPORT void UFN_ClientDeinit(PVOID pvClient) {
    LoopClient *c = static_cast<LoopClient *>(pvClient);
    if (c == NULL) {
        return;
    }
    DeleteCriticalSection(&c->cs);
    delete c;
}

KV_EXPORT void UFN_ClientConfigured(PVOID pvClient, DWORD dwConfiguration) {
    LoopClient *c = static_cast<LoopClient *>(pvClient);
    // The flag changes first: IssueOut would refuse the slots below while it is 0, and on
    // deconfiguration no kick may start a transfer once the queues are being cleared.
    InterlockedExchange(&c->configured, dwConfiguration != 0);
    if (dwConfiguration == 0) {
        EnterCriticalSection(&c->cs);
        c->echoes.clear();
        c->lengths.clear();
        LeaveCriticalSection(&c->cs);
        return;
    }
    for (DWORD i = 0; i < kOutSlots; ++i) {
        IssueOut(&c->out[i]);
    }
    NKDbgPrintfW(u"UsbLoop: configuration %u, OUT transfers issued\r\n", dwConfiguration);
}

KV_EXPORT BOOL UFN_ClientRequest(PVOID pvClient, const USB_DEVICE_REQUEST *pRequest, UFN_CLIENT_REPLY *pReply) {
    LoopClient *c = static_cast<LoopClient *>(pvClient);
    if (pRequest->bmRequestType != kVendorIn || pRequest->bRequest != kVendorEchoed) {
        return FALSE;
    }
    EnterCriticalSection(&c->cs);
    DWORD echoed = c->bytesEchoed;
    LeaveCriticalSection(&c->cs);
    // The reply carries a pointer, so the value is kept in the client; a local would be gone when
    // this function returns.
    memcpy(c->vendorReply, &echoed, sizeof(echoed));
    pReply->answer = UFN_ANSWER_IN_DATA;
    pReply->pvData = c->vendorReply;
    pReply->cbData = sizeof(c->vendorReply);
    return TRUE;
}

}  // extern "C"
