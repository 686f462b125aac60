// Host side of the NDIS stand-in: adapters made for a test (with the handlers NDIS would call), the
// record of every service call an adapter made, what it was told (attributes, interrupt, indications)
// and failures to inject. The miniport side is ce_ndis.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ce_ndis.h"

namespace kvndis {

// What NDIS calls in the miniport, and what it passes on to the protocol side. Each may be empty.
struct Handlers {
    // Interrupt thread: the ISR (recognized, queue-handler flags), then the deferred handler when asked.
    std::function<void(BOOLEAN *recognized, BOOLEAN *queueHandler)> isr;
    std::function<void()> handleInterrupt;
    // Completions and indications from the miniport.
    std::function<void(PNDIS_PACKET packet, NDIS_STATUS status)> sendComplete;
    std::function<void()> sendResourcesAvailable;
    std::function<void(NDIS_STATUS status, BOOLEAN addressingReset)> resetComplete;
    std::function<void(NDIS_STATUS status)> statusIndication;
};

// One service call of the miniport, in order.
struct Call {
    std::string name;        // "NdisMSendComplete", ...
    NDIS_STATUS status = 0;  // the status passed or returned
    ULONG arg = 0;           // a second value where the call has one (addressing reset, vector, ...)
    PVOID ptr = nullptr;     // the packet of a send completion
};

// A receive indication, copied during the call.
struct Receive {
    std::vector<BYTE> header;
    std::vector<BYTE> lookahead;
    UINT packetSize = 0;
    std::vector<BYTE> Frame() const;  // header followed by lookahead
};

struct Attributes {
    bool set = false;
    NDIS_HANDLE context = nullptr;
    UINT checkForHangSeconds = 0;
    ULONG flags = 0;
    NDIS_INTERFACE_TYPE type = NdisInterfaceInternal;
};

struct Interrupt {
    bool registered = false;
    UINT vector = 0, level = 0;
    BOOLEAN requestIsr = 0, shared = 0;
    NDIS_INTERRUPT_MODE mode = NdisInterruptLevelSensitive;
    DWORD sysintr = 0;
    unsigned serviced = 0;  // ISR calls
};

// An adapter whose configuration is the registry key HKLM parmsKey. The handle is the miniport adapter
// handle; ConfigurationContext() the wrapper configuration context NdisOpenConfiguration takes.
NDIS_HANDLE CreateAdapter(const Handlers &handlers, const std::u16string &parmsKey = u"COMM\\EMACB1\\Parms");
void DestroyAdapter(NDIS_HANDLE adapter);
NDIS_HANDLE ConfigurationContext(NDIS_HANDLE adapter);

// Runs fn with the adapter's lock held, as NDIS serialises its calls into the miniport.
void Serialized(NDIS_HANDLE adapter, const std::function<void()> &fn);

std::vector<Call> Calls(NDIS_HANDLE adapter);
size_t CallCount(NDIS_HANDLE adapter, const std::string &name);
void ClearCalls(NDIS_HANDLE adapter);
std::vector<Receive> Receives(NDIS_HANDLE adapter);
void ClearReceives(NDIS_HANDLE adapter);
// Receive indications and send completions so far (not reset by the clears), and a clear of every
// record an adapter keeps (calls, receives, completions), for long runs.
size_t ReceiveCount(NDIS_HANDLE adapter);
size_t CompletionCount(NDIS_HANDLE adapter);
void ClearRecords(NDIS_HANDLE adapter);
Attributes GetAttributes(NDIS_HANDLE adapter);
Interrupt GetInterrupt(NDIS_HANDLE adapter);

// The nth call from now (1-based) of the named service fails with status (calls that return no status
// fail as the service would: a failed allocation returns null, a read reports its status).
void FailNth(const std::string &name, unsigned nth, NDIS_STATUS status = NDIS_STATUS_FAILURE);
void ClearFailures();

// Memory blocks NdisAllocateMemory handed out and not freed (all adapters).
long LiveAllocations();

// ---- Miniport loading -------------------------------------------------------------------------
// Loads the miniport named by HKLM "<service>" "ImagePath", calls its DriverEntry with a driver object and
// the registry path, and initialises every adapter of "<service>\Linkage" "Route" (configuration
// "Comm\<adapter>\Parms", medium array {802.3}). Returns false when the library or DriverEntry fails
// (adapters that fail to initialise are reported in the load report).
bool LoadMiniport(const std::u16string &service = u"Comm\\EMACB");
// Halts every adapter and frees the library.
void UnloadMiniport();

struct LoadReport {
    bool loaded = false;
    ULONG entryResult = 0;
    bool registered = false;
    UINT characteristicsLength = 0;
    NDIS_MINIPORT_CHARACTERISTICS characteristics{};
    bool wrapperTerminated = false;
    std::vector<std::string> adapters;       // initialised, by name
    std::vector<NDIS_STATUS> initResults;    // per route entry
};
LoadReport GetLoadReport();

// Initialises one more adapter of the loaded miniport with a chosen medium array; returns the adapter
// (null when the initialize handler failed, with its status in *status).
NDIS_HANDLE InitializeAdapter(const std::string &name, const std::vector<NDIS_MEDIUM> &media, NDIS_STATUS *status,
                              UINT *selectedMedium = nullptr);
// The adapter initialised under this name, or null.
NDIS_HANDLE FindAdapter(const std::string &name);
// Calls halt and forgets the adapter.
void UnbindAdapter(NDIS_HANDLE adapter);

// Runs one check for hang now (with the reset it may ask for); returns the handler's answer.
BOOLEAN CheckForHang(NDIS_HANDLE adapter);
bool ResetPending(NDIS_HANDLE adapter);

// ---- Protocol-side client ---------------------------------------------------------------------
// A packet built from buffers (the bytes are copied; a zero-length chunk is a zero-length buffer).
// totalOverride, when set, is the length the packet reports instead of the sum of its buffers.
PNDIS_PACKET MakePacket(const std::vector<std::vector<BYTE>> &chunks, long totalOverride = -1);
void FreePacket(PNDIS_PACKET packet);

struct SendCompletion {
    PNDIS_PACKET packet;
    NDIS_STATUS status;
};
// Sends a packet: NDIS_STATUS_PENDING while the miniport holds it (or NDIS holds it during a reset or
// after NDIS_STATUS_RESOURCES); any other status completes it at once.
NDIS_STATUS Send(NDIS_HANDLE adapter, PNDIS_PACKET packet);
std::vector<SendCompletion> SendCompletions(NDIS_HANDLE adapter);
// The protocol client's completion handler: called for every send completion of every adapter, the
// miniport's and those NDIS gives itself (a send refused at once, a held send failed at halt), also
// after the adapter is gone. An empty function removes it.
void SetSendCompleteHandler(std::function<void(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status)> fn);
size_t HeldSends(NDIS_HANDLE adapter);
NDIS_STATUS Query(NDIS_HANDLE adapter, NDIS_OID oid, void *buffer, ULONG length, ULONG *written, ULONG *needed);
NDIS_STATUS Set(NDIS_HANDLE adapter, NDIS_OID oid, void *buffer, ULONG length, ULONG *read, ULONG *needed);

}  // namespace kvndis
