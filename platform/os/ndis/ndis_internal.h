// Internals shared by the NDIS stand-in's files.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kv_ndis.h"

// NDIS's packet and buffer records.
struct _NDIS_BUFFER {
    PVOID va;
    UINT length;
    _NDIS_BUFFER *next;
};
struct _NDIS_PACKET {
    _NDIS_BUFFER *head;
    UINT count;
    UINT total;
};

namespace kvndis {

constexpr ULONG ADAPTER_MAGIC = 0x4E444953;  // "NDIS"

struct AdapterRec {
    ULONG magic = ADAPTER_MAGIC;
    Handlers handlers;
    std::u16string parmsKey;
    std::recursive_timed_mutex serial;  // NDIS's serialisation of the miniport
    // A loaded miniport's adapter.
    std::string name;
    const NDIS_MINIPORT_CHARACTERISTICS *chars = nullptr;
    int depth = 0;                                 // handler calls in progress (under serial)
    std::vector<std::function<void()>> deferred;   // what the handlers set off, run after they return
    bool resetPending = false;
    std::atomic<bool> halting{false};  // set before halt: deferred work no longer waits for the lock
    std::deque<PNDIS_PACKET> held;
    std::vector<SendCompletion> completions;
    size_t receiveCount = 0, completionCount = 0;
    HANDLE hangStop = nullptr;
    HANDLE hangThread = nullptr;
    std::mutex state;             // guards the records below
    std::vector<Call> calls;
    std::vector<Receive> receives;
    Attributes attributes;
    Interrupt interrupt;
};

// The adapter behind a handle; null (and a logged error) for anything else.
AdapterRec *Lookup(NDIS_HANDLE adapter, const char *caller);
void Record(AdapterRec *a, const char *name, NDIS_STATUS status = 0, ULONG arg = 0, PVOID ptr = nullptr);
// Runs fn as a miniport handler call: serialised; what it defers runs once the outermost call returns.
void CallMiniport(AdapterRec *a, const std::function<void()> &fn);
// The same, for work an interrupt thread set off: gives up (false) once the adapter is being halted.
bool CallMiniportUnlessHalting(AdapterRec *a, const std::function<void()> &fn);
void Defer(AdapterRec *a, std::function<void()> fn);
void FlushHeld(AdapterRec *a);
void RecordCompletion(AdapterRec *a, PNDIS_PACKET packet, NDIS_STATUS status);

// True when this call of the named service must fail; *status is the status to report.
bool ShouldFail(const char *name, NDIS_STATUS *status);

}  // namespace kvndis
