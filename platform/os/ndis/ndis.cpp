// The NDIS stand-in: adapters, memory, strings, spin locks, attributes, interrupts, timers, completions
// and indications. Configuration access is in ndis_config.cpp.
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "ce_hal.h"
#include "ce_platform.h"
#include "kv_host.h"
#include "ndis_internal.h"

namespace kvndis {

namespace {

// No code here takes an adapter's state or serial lock while holding this one, so the table lock
// can't take part in a lock cycle with them.
std::mutex g_lock;  // adapters, failures, allocations
std::set<AdapterRec *> g_adapters;
// One armed failure for a service name. remaining counts down on each call of that service, and
// the call that brings it to 0 is the one that fails with status.
struct Failure {
    unsigned remaining;
    NDIS_STATUS status;
};
std::map<std::string, Failure> g_failures;
// Blocks handed out by NdisAllocateMemory less those taken back by NdisFreeMemory. Strings count
// too, since they are allocated and freed through the same pair.
long g_allocations = 0;

}  // namespace

// The handle is only compared with the known adapters before any field is read, so a stale or
// foreign pointer is never dereferenced. The lock is dropped on return: the caller must make sure
// the adapter isn't destroyed while it uses the record.
AdapterRec *Lookup(NDIS_HANDLE adapter, const char *caller) {
    std::lock_guard<std::mutex> g(g_lock);
    auto *a = static_cast<AdapterRec *>(adapter);
    if (!a || !g_adapters.count(a)) {
        kv::LogAppend(std::string("NDIS: ") + caller + " with an unknown adapter handle\r\n");
        return nullptr;
    }
    return a;
}

// Takes a->state, which is not recursive, so callers must not hold it. The services below call
// this before they lock state themselves.
void Record(AdapterRec *a, const char *name, NDIS_STATUS status, ULONG arg, PVOID ptr) {
    std::lock_guard<std::mutex> g(a->state);
    a->calls.push_back(Call{name, status, arg, ptr});
}

// Example: after FailNth(name, 3, st) the first call takes remaining from 3 to 2, the second from
// 2 to 1, and the third reaches 0, reports st and erases the entry, so the fourth succeeds again.
// *status is written only when the result is true.
bool ShouldFail(const char *name, NDIS_STATUS *status) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = g_failures.find(name);
    if (it == g_failures.end()) return false;
    // FailNth stores at least 1 and the entry goes at 0, so this unsigned count can't wrap.
    if (--it->second.remaining > 0) return false;
    *status = it->second.status;
    g_failures.erase(it);
    return true;
}

// Header followed by lookahead, and nothing more: packetSize is not consulted, so a packet
// indicated with a partial lookahead gives a frame shorter than the packet.
std::vector<BYTE> Receive::Frame() const {
    std::vector<BYTE> f(header);
    f.insert(f.end(), lookahead.begin(), lookahead.end());
    return f;
}

NDIS_HANDLE CreateAdapter(const Handlers &handlers, const std::u16string &parmsKey) {
    auto *a = new AdapterRec;
    a->handlers = handlers;
    a->parmsKey = parmsKey;
    // The record is filled in before it enters the table, so Lookup can't return a half-built
    // adapter. The handle is simply the record's address.
    std::lock_guard<std::mutex> g(g_lock);
    g_adapters.insert(a);
    return a;
}

// The handle leaves the table first, so Lookup refuses it from then on, and a second destroy is
// logged and ignored. An interrupt thread keeps a pointer to the record, so its interrupt must be
// deregistered before this call.
void DestroyAdapter(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "DestroyAdapter");
    if (!a) return;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_adapters.erase(a);
    }
    delete a;
}

NDIS_HANDLE ConfigurationContext(NDIS_HANDLE adapter) { return adapter; }

// Lets code outside the miniport run as if it were one of its handlers, under the same lock and
// deferral rules. With an unknown handle fn does not run at all.
void Serialized(NDIS_HANDLE adapter, const std::function<void()> &fn) {
    AdapterRec *a = Lookup(adapter, "Serialized");
    if (!a) return;
    CallMiniport(a, fn);
}

namespace {
// With the adapter's lock held: runs fn as a handler call, releases the lock, then runs what it deferred.
void RunLocked(AdapterRec *a, const std::function<void()> &fn) {
    std::vector<std::function<void()>> after;
    // serial is recursive, so a handler may cause another handler call on the same thread. depth
    // then goes from 1 to 2, and only the outermost return, back at 0, takes the deferred list.
    a->depth++;
    fn();
    if (--a->depth == 0) after.swap(a->deferred);
    // The list was swapped out under the lock but runs without it, so deferred work can take
    // serial afresh or wait for another thread that needs it.
    a->serial.unlock();
    for (auto &f : after) f();
}
}  // namespace

void CallMiniport(AdapterRec *a, const std::function<void()> &fn) {
    a->serial.lock();
    RunLocked(a, fn);
}

// Waits for the lock in 1 ms slices and looks at halting between them. A plain lock could hang: a
// halt may hold serial while it waits for the very thread that is stuck here.
bool CallMiniportUnlessHalting(AdapterRec *a, const std::function<void()> &fn) {
    while (!a->serial.try_lock_for(std::chrono::milliseconds(1))) {
        if (a->halting) return false;
    }
    // halting may have been set just before the lock was won, so it is tested again. At a depth
    // above 0 this thread is already inside a handler call, and the nested call still goes
    // through.
    if (a->halting && a->depth == 0) {
        a->serial.unlock();
        return false;
    }
    RunLocked(a, fn);
    return true;
}

void Defer(AdapterRec *a, std::function<void()> fn) {
    // Once serial is held, a depth above 0 means that this same thread is inside a handler,
    // because RunLocked and InterruptThread bring depth back to 0 before they finally let the lock
    // go.
    std::unique_lock<std::recursive_timed_mutex> g(a->serial);
    if (a->depth > 0) {
        a->deferred.push_back(std::move(fn));  // inside a handler: once it returns
        return;
    }
    // Not inside a handler, so fn runs at once, without serial, just as RunLocked would run it.
    g.unlock();
    fn();
}

namespace {
// Separate from g_lock and the adapters' locks, so the client's handler can look up adapters and
// read their records while this one is held.
std::mutex g_clientLock;
std::function<void(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS)> g_clientSendComplete;
}  // namespace

// Waits for a handler call in progress, so the old function is no longer running once this
// returns. An empty function turns the notification off. The handler itself must not call this, as
// g_clientLock is held around it.
void SetSendCompleteHandler(std::function<void(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status)> fn) {
    std::lock_guard<std::mutex> g(g_clientLock);
    g_clientSendComplete = std::move(fn);
}

// state is released before the client is told, so its handler can already see this completion in
// CompletionCount. g_clientLock stays held during the call, so the handler must not complete
// another send on the same thread.
void RecordCompletion(AdapterRec *a, PNDIS_PACKET packet, NDIS_STATUS status) {
    {
        std::lock_guard<std::mutex> g(a->state);
        a->completions.push_back(SendCompletion{packet, status});
        a->completionCount++;
    }
    std::lock_guard<std::mutex> g(g_clientLock);
    if (g_clientSendComplete) g_clientSendComplete(a, packet, status);
}

// A running total: ClearReceives and ClearRecords empty the list but leave this count, so a caller
// can wait for it to grow across a clear.
size_t ReceiveCount(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "ReceiveCount");
    if (!a) return 0;
    std::lock_guard<std::mutex> g(a->state);
    return a->receiveCount;
}

size_t CompletionCount(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "CompletionCount");
    if (!a) return 0;
    std::lock_guard<std::mutex> g(a->state);
    return a->completionCount;
}

// Drops the recorded lists only. The receive and completion totals, the attributes and the
// interrupt data stay.
void ClearRecords(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "ClearRecords");
    if (!a) return;
    std::lock_guard<std::mutex> g(a->state);
    a->calls.clear();
    a->receives.clear();
    a->completions.clear();
}

// Returns a copy made under the lock, so the caller can walk it while the miniport goes on adding
// calls.
std::vector<Call> Calls(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "Calls");
    if (!a) return {};
    std::lock_guard<std::mutex> g(a->state);
    return a->calls;
}

// Counts calls since the last clear. An unknown adapter gives 0, because Calls then returns an
// empty list.
size_t CallCount(NDIS_HANDLE adapter, const std::string &name) {
    size_t n = 0;
    for (const Call &c : Calls(adapter)) n += c.name == name;
    return n;
}

void ClearCalls(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "ClearCalls");
    if (!a) return;
    std::lock_guard<std::mutex> g(a->state);
    a->calls.clear();
}

std::vector<Receive> Receives(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "Receives");
    if (!a) return {};
    std::lock_guard<std::mutex> g(a->state);
    return a->receives;
}

void ClearReceives(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "ClearReceives");
    if (!a) return;
    std::lock_guard<std::mutex> g(a->state);
    a->receives.clear();
}

Attributes GetAttributes(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "GetAttributes");
    if (!a) return {};
    std::lock_guard<std::mutex> g(a->state);
    return a->attributes;
}

// After deregistration only the registered flag is cleared. The vector, the mode and the serviced
// count of the last registration can still be read.
Interrupt GetInterrupt(NDIS_HANDLE adapter) {
    AdapterRec *a = Lookup(adapter, "GetInterrupt");
    if (!a) return {};
    std::lock_guard<std::mutex> g(a->state);
    return a->interrupt;
}

// name must match the text a service passes to ShouldFail, such as "NdisAllocateMemory". An nth of
// 0 means the next call, like 1, and arming a name again replaces its earlier entry.
void FailNth(const std::string &name, unsigned nth, NDIS_STATUS status) {
    std::lock_guard<std::mutex> g(g_lock);
    g_failures[name] = Failure{nth ? nth : 1, status};
}

void ClearFailures() {
    std::lock_guard<std::mutex> g(g_lock);
    g_failures.clear();
}

long LiveAllocations() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_allocations;
}

// ---- Interrupts -------------------------------------------------------------------------------

namespace {

// Owned by the miniport's interrupt object through its Internal pointer. The interrupt thread uses
// it until it ends, so it may be deleted only after that thread has been joined.
struct InterruptRec {
    AdapterRec *adapter;
    DWORD sysintr;
    HANDLE event;
    HANDLE thread;
    volatile LONG stop;
};

// One thread per adapter: on each signal the ISR, the deferred handler when the ISR asks for it, and
// InterruptDone, all under the adapter's serialisation.
DWORD InterruptThread(LPVOID p) {
    auto *r = static_cast<InterruptRec *>(p);
    for (;;) {
        // The event resets itself, so one signal lets the loop go round once. Deregistration uses
        // the same event to wake the thread, after setting stop.
        WaitForSingleObject(r->event, INFINITE);
        if (r->stop) break;
        // The adapter's lock, unless the interrupt is being deregistered by its holder.
        AdapterRec *a = r->adapter;
        // Deregistration may run in a handler that holds serial while it waits for this thread to
        // end. Trying for 1 ms at a time and checking stop keeps the two from waiting on each
        // other for good.
        bool locked = false;
        while (!(locked = a->serial.try_lock_for(std::chrono::milliseconds(1))) && !r->stop) {
        }
        if (!locked) break;
        // Raised as in RunLocked, so whatever the two handlers defer is queued and not run in the
        // middle of them.
        a->depth++;
        BOOLEAN recognized = FALSE, queue = FALSE;
        if (a->handlers.isr) a->handlers.isr(&recognized, &queue);
        {
            // Counts each signal that gets this far, whether or not the ISR recognized it.
            std::lock_guard<std::mutex> s(a->state);
            a->interrupt.serviced++;
        }
        // Only queue decides here, and it starts as FALSE, so without an ISR the deferred handler
        // is not called.
        if (queue && a->handlers.handleInterrupt) a->handlers.handleInterrupt();
        std::vector<std::function<void()>> after;
        if (--a->depth == 0) after.swap(a->deferred);
        a->serial.unlock();
        for (auto &f : after) f();
        // Comes last, after the deferred work, because it lets the interrupt be raised again: the
        // next one can't arrive while this one is still being dealt with.
        InterruptDone(r->sysintr);
    }
    return 0;
}

void ReleaseSysIntr(DWORD sysintr) {
    KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr);
}

}  // namespace

}  // namespace kvndis

using namespace kvndis;

extern "C" {

// ---- Memory and strings -----------------------------------------------------------------------

KV_EXPORT NDIS_STATUS NdisAllocateMemory(PVOID *VirtualAddress, UINT Length, UINT MemoryFlags,
                                         NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress) {
    NDIS_STATUS st;
    *VirtualAddress = nullptr;
    // The result pointer was cleared first, so the caller sees null after a forced failure as well
    // as a real one.
    if (ShouldFail("NdisAllocateMemory", &st)) return st;
    // A length of 0 still asks for one byte, so success always comes with a block of its own to
    // free.
    PVOID p = LocalAlloc(0, Length ? Length : 1);
    if (!p) return NDIS_STATUS_RESOURCES;
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_allocations++;
    }
    *VirtualAddress = p;
    return NDIS_STATUS_SUCCESS;
}

// Null is ignored and not counted, so freeing a string whose initialisation failed leaves the
// balance right. Length and flags play no part.
KV_EXPORT void NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags) {
    if (!VirtualAddress) return;
    LocalFree(VirtualAddress);
    std::lock_guard<std::mutex> g(g_lock);
    g_allocations--;
}

KV_EXPORT void NdisZeroMemory(PVOID Destination, ULONG Length) { memset(Destination, 0, Length); }

KV_EXPORT void NdisMoveMemory(PVOID Destination, const void *Source, ULONG Length) {
    memmove(Destination, Source, Length);
}

// With a two-byte WCHAR, "eth0" gives n = 4, a block of 10 bytes, Length 8 and MaximumLength 10.
// If memory runs out the string stays empty with a null Buffer, the only sign of failure. Both
// lengths are USHORT, so the text may have at most 32766 characters.
KV_EXPORT void NdisInitializeString(PNDIS_STRING Destination, const UCHAR *Source) {
    size_t n = strlen(reinterpret_cast<const char *>(Source));
    Destination->Length = 0;
    Destination->MaximumLength = 0;
    Destination->Buffer = nullptr;
    PVOID p;
    UINT size = static_cast<UINT>((n + 1) * sizeof(WCHAR));
    if (NdisAllocateMemory(&p, size, 0, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS) return;
    auto *w = static_cast<WCHAR *>(p);
    // Each byte becomes one character of the same value. No code page or multi-byte decoding takes
    // place.
    for (size_t i = 0; i < n; i++) w[i] = Source[i];
    w[n] = 0;
    Destination->Buffer = w;
    Destination->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    Destination->MaximumLength = static_cast<USHORT>(size);
}

// The string comes by value, so the caller's copy keeps its old Buffer pointer and must not be
// freed again.
KV_EXPORT void NdisFreeString(NDIS_STRING String) { NdisFreeMemory(String.Buffer, String.MaximumLength, 0); }

// ---- Spin locks -------------------------------------------------------------------------------

KV_EXPORT void NdisAllocateSpinLock(PNDIS_SPIN_LOCK SpinLock) { InitializeCriticalSection(&SpinLock->Lock); }
KV_EXPORT void NdisFreeSpinLock(PNDIS_SPIN_LOCK SpinLock) { DeleteCriticalSection(&SpinLock->Lock); }
// A critical section lets its owner enter again, so nested acquires on one thread succeed and need
// as many releases.
KV_EXPORT void NdisAcquireSpinLock(PNDIS_SPIN_LOCK SpinLock) { EnterCriticalSection(&SpinLock->Lock); }
KV_EXPORT void NdisReleaseSpinLock(PNDIS_SPIN_LOCK SpinLock) { LeaveCriticalSection(&SpinLock->Lock); }

// ---- Attributes -------------------------------------------------------------------------------

KV_EXPORT void NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                    UINT CheckForHangTimeInSeconds, ULONG AttributeFlags,
                                    NDIS_INTERFACE_TYPE AdapterType) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMSetAttributesEx");
    if (!a) return;
    Record(a, "NdisMSetAttributesEx", 0, AttributeFlags, MiniportAdapterContext);
    std::lock_guard<std::mutex> g(a->state);
    a->attributes = Attributes{true, MiniportAdapterContext, CheckForHangTimeInSeconds, AttributeFlags, AdapterType};
}

// ---- Interrupts -------------------------------------------------------------------------------

KV_EXPORT NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle,
                                             UINT InterruptVector, UINT InterruptLevel, BOOLEAN RequestIsr,
                                             BOOLEAN SharedInterrupt, NDIS_INTERRUPT_MODE InterruptMode) {
    // Resources are taken in order: SYSINTR, event, interrupt, thread. A failure at any step gives
    // back what the earlier ones took, and Interrupt->Internal is set only on success.
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMRegisterInterrupt");
    if (!a) return NDIS_STATUS_FAILURE;
    NDIS_STATUS st = NDIS_STATUS_SUCCESS;
    if (ShouldFail("NdisMRegisterInterrupt", &st)) {
        Record(a, "NdisMRegisterInterrupt", st, InterruptVector);
        return st;
    }
    // Assumed failed until the thread exists, so each step that fails can just fall through to the
    // clean-up.
    st = NDIS_STATUS_RESOURCES;
    auto *r = new InterruptRec{a, 0, nullptr, nullptr, 0};
    DWORD irq = InterruptVector;
    if (KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &r->sysintr, sizeof r->sysintr, nullptr)) {
        r->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (r->event && InterruptInitialize(r->sysintr, r->event, nullptr, 0)) {
            // Last, because the thread may run at once and needs the SYSINTR and the event already
            // in the record.
            r->thread = CreateThread(nullptr, 0, InterruptThread, r, 0, nullptr);
            if (r->thread) {
                st = NDIS_STATUS_SUCCESS;
            } else {
                InterruptDisable(r->sysintr);
            }
        }
        // Reached only when a SYSINTR was granted. If the request itself failed, there is nothing
        // to give back but the record.
        if (st != NDIS_STATUS_SUCCESS) {
            if (r->event) CloseHandle(r->event);
            ReleaseSysIntr(r->sysintr);
        }
    }
    Record(a, "NdisMRegisterInterrupt", st, InterruptVector);
    if (st != NDIS_STATUS_SUCCESS) {
        delete r;
        return st;
    }
    Interrupt->Internal = r;
    std::lock_guard<std::mutex> g(a->state);
    a->interrupt = kvndis::Interrupt{true,         InterruptVector, InterruptLevel, RequestIsr, SharedInterrupt,
                                     InterruptMode, r->sysintr,      0};
    return NDIS_STATUS_SUCCESS;
}

// Harmless on an interrupt already deregistered, as Internal is then null. It joins the interrupt
// thread, so it must not be called on that thread, that is, from the ISR or the deferred handler.
KV_EXPORT void NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt) {
    auto *r = static_cast<InterruptRec *>(Interrupt->Internal);
    if (!r) return;
    Interrupt->Internal = nullptr;
    // Set before the event, so the thread finds it when it wakes. If the thread is waiting for
    // serial instead, it sees stop within about a millisecond.
    r->stop = 1;
    SetEvent(r->event);
    WaitForSingleObject(r->thread, INFINITE);
    CloseHandle(r->thread);
    // The interrupt is disabled before its event is closed, so it can't be signalled through a
    // closed handle.
    InterruptDisable(r->sysintr);
    CloseHandle(r->event);
    ReleaseSysIntr(r->sysintr);
    Record(r->adapter, "NdisMDeregisterInterrupt", 0, r->sysintr);
    {
        std::lock_guard<std::mutex> g(r->adapter->state);
        r->adapter->interrupt.registered = false;
    }
    delete r;
}

// ---- Timers -----------------------------------------------------------------------------------
// A set timer is one thread that waits for the delay or for a cancel; the next set or a cancel joins it.

namespace {
// cancel and thread are either both set or both null between calls, and thread alone tells whether
// the timer has been set since its last join.
struct TimerRec {
    PNDIS_TIMER_FUNCTION fn;
    PVOID context;
    HANDLE cancel = nullptr;
    HANDLE thread = nullptr;
    UINT delay = 0;
    volatile LONG fired = 0;
};

DWORD TimerThread(LPVOID p) {
    auto *t = static_cast<TimerRec *>(p);
    // A time-out means the delay ran out uncancelled. fired is set before the function runs, so a
    // cancel that arrives during the call counts as too late. The function runs on this thread,
    // without the adapter's serial lock.
    if (WaitForSingleObject(t->cancel, t->delay) == WAIT_TIMEOUT) {
        t->fired = 1;
        t->fn(nullptr, t->context, nullptr, nullptr);
    }
    return 0;
}

// True only if the timer was set and its function never ran. With a delay of 50 ms, a cancel after
// 10 ms gives true and one after 60 ms gives false. It waits for a running function to finish, so
// that function must not set or cancel its own timer.
bool JoinTimer(TimerRec *t) {
    if (!t->thread) return false;
    SetEvent(t->cancel);
    WaitForSingleObject(t->thread, INFINITE);
    CloseHandle(t->thread);
    CloseHandle(t->cancel);
    t->thread = t->cancel = nullptr;
    return !t->fired;
}
}  // namespace

KV_EXPORT void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER Timer, NDIS_HANDLE MiniportAdapterHandle,
                                    PNDIS_TIMER_FUNCTION TimerFunction, PVOID FunctionContext) {
    auto *t = new TimerRec;
    t->fn = TimerFunction;
    t->context = FunctionContext;
    Timer->Internal = t;
}

KV_EXPORT void NdisSetTimer(PNDIS_MINIPORT_TIMER Timer, UINT MillisecondsToDelay) {
    auto *t = static_cast<TimerRec *>(Timer->Internal);
    if (!t) return;
    // The old thread must be gone before its fields are reused. A pending run is dropped, and one
    // already going is waited for.
    JoinTimer(t);
    t->fired = 0;
    t->delay = MillisecondsToDelay;
    t->cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The timer then stays unset, and the caller is not told.
    if (!t->cancel) return;
    t->thread = CreateThread(nullptr, 0, TimerThread, t, 0, nullptr);
    if (!t->thread) {
        CloseHandle(t->cancel);
        t->cancel = nullptr;
    }
}

// Cancels a set timer and releases the timer record (a later set needs a new initialisation).
KV_EXPORT void NdisMCancelTimer(PNDIS_MINIPORT_TIMER Timer, PBOOLEAN TimerCancelled) {
    auto *t = static_cast<TimerRec *>(Timer->Internal);
    BOOLEAN cancelled = FALSE;
    if (t) {
        cancelled = JoinTimer(t) ? TRUE : FALSE;
        // A later cancel then reports FALSE, and a later set does nothing.
        Timer->Internal = nullptr;
        delete t;
    }
    if (TimerCancelled) *TimerCancelled = cancelled;
}

// ---- Completions and indications --------------------------------------------------------------

KV_EXPORT void NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status, BOOLEAN AddressingReset) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMResetComplete");
    if (!a) return;
    Record(a, "NdisMResetComplete", Status, AddressingReset);
    if (a->handlers.resetComplete) a->handlers.resetComplete(Status, AddressingReset);
    // chars is set for a loaded miniport. The flag is cleared before the flush, which runs at once
    // if no handler is active and otherwise after the handler returns.
    if (a->chars) {
        a->resetPending = false;
        Defer(a, [a] { FlushHeld(a); });
    }
}

KV_EXPORT void NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMSendComplete");
    if (!a) return;
    Record(a, "NdisMSendComplete", Status, 0, Packet);
    if (a->handlers.sendComplete) a->handlers.sendComplete(Packet, Status);
    RecordCompletion(a, Packet, Status);
}

KV_EXPORT void NdisMSendResourcesAvailable(NDIS_HANDLE MiniportAdapterHandle) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMSendResourcesAvailable");
    if (!a) return;
    Record(a, "NdisMSendResourcesAvailable");
    if (a->handlers.sendResourcesAvailable) a->handlers.sendResourcesAvailable();
    // The lambda keeps the bare adapter pointer, so the adapter must live until its deferred work
    // has run.
    if (a->chars) Defer(a, [a] { FlushHeld(a); });
}

KV_EXPORT void NdisMEthIndicateReceive(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportReceiveContext,
                                       PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                       UINT LookaheadBufferSize, UINT PacketSize) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMEthIndicateReceive");
    if (!a) return;
    Record(a, "NdisMEthIndicateReceive", 0, PacketSize, MiniportReceiveContext);
    Receive r;
    const BYTE *h = static_cast<const BYTE *>(HeaderBuffer);
    const BYTE *l = static_cast<const BYTE *>(LookaheadBuffer);
    // Both parts are copied now, so the miniport may reuse its buffers as soon as the call
    // returns.
    r.header.assign(h, h + HeaderBufferSize);
    r.lookahead.assign(l, l + LookaheadBufferSize);
    r.packetSize = PacketSize;
    std::lock_guard<std::mutex> g(a->state);
    a->receives.push_back(std::move(r));
    // Changed under the same lock as the list, so a reader who sees the new total also finds the
    // entry, unless it has been cleared.
    a->receiveCount++;
}

KV_EXPORT void NdisMEthIndicateReceiveComplete(NDIS_HANDLE MiniportAdapterHandle) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMEthIndicateReceiveComplete");
    if (a) Record(a, "NdisMEthIndicateReceiveComplete");
}

KV_EXPORT void NdisMIndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus, PVOID StatusBuffer,
                                   UINT StatusBufferSize) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMIndicateStatus");
    if (!a) return;
    Record(a, "NdisMIndicateStatus", GeneralStatus, StatusBufferSize, StatusBuffer);
    if (a->handlers.statusIndication) a->handlers.statusIndication(GeneralStatus);
}

KV_EXPORT void NdisMIndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle) {
    AdapterRec *a = Lookup(MiniportAdapterHandle, "NdisMIndicateStatusComplete");
    if (a) Record(a, "NdisMIndicateStatusComplete");
}

}  // extern "C"
