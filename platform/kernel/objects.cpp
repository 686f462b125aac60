// Kernel objects: the handle table, the named-object namespace, events, semaphores, mutexes, waits,
// critical sections, last error, the local heap and interlocked operations.
#include <stdio.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <unordered_map>
#include <vector>

#include "kv_internal.h"

// Keeps kernel objects alive and reachable through reference counts, and lets threads block until
// those objects are signalled in simulated time. A create call builds an object or finds it by
// name, and HandleOpen puts it in a table slot; later calls turn the handle back into a referenced
// object, change its state under the kernel lock and drop the reference with ObjUnref. A wait
// first tries to take the signal; failing that, it joins the objects' wait lists and tries again
// whenever KernelNotify wakes it. Critical sections, the local heap and the interlocked calls do
// not use the handle table.
#define ERROR_NOT_OWNER 288L

namespace kv {
namespace {

// All process-wide state is allocated once and never destroyed: driver threads may outlive main.
struct Kernel {
    std::mutex lock;  // guards all waitable state
    std::condition_variable cv;       // waits on no object (Sleep, a suspended thread's start)
    std::vector<Waiter *> allWaiters;  // every thread inside an object wait
    // When both are needed, tableMu is taken before namesMu: HandleOpen can reach ObjUnref with
    // the table locked. Taking them the other way round could deadlock.
    std::mutex tableMu;  // guards the handle table
    std::vector<KObject *> slots;
    // Runs parallel to slots: the generation that a handle must carry to match its slot now.
    std::vector<uint16_t> gens;
    std::vector<unsigned> freeSlots;
    std::mutex namesMu;  // guards the namespace and the reference counts of named objects
    std::map<std::u16string, KObject *> names;
};

Kernel &K() {
    static Kernel *k = new Kernel;
    return *k;
}

// Handle layout: bits 0-1 are zero, bits 2-17 hold the slot, bits 18-29 the generation, and bit 30
// is the tag. Slot 3 with generation 1 gives 0x40000000 + 0x40000 + 0xC = 0x4004000C.
const uintptr_t kHandleTag = 0x40000000u;
const unsigned kSlotShift = 2;
const unsigned kSlotBits = 16;
const unsigned kGenShift = kSlotShift + kSlotBits;
const unsigned kGenMask = 0xFFF;

HANDLE MakeHandle(unsigned slot, unsigned gen) {
    return (HANDLE)(kHandleTag | ((uintptr_t)(gen & kGenMask) << kGenShift) | ((uintptr_t)slot << kSlotShift));
}

// Checks only the form of the value. The caller must still compare slot and generation with the
// table, under tableMu.
bool DecodeHandle(HANDLE h, unsigned *slot, unsigned *gen) {
    uintptr_t v = (uintptr_t)h;
    // Clears the generation field and the 18 bits below it; what remains must be exactly the tag,
    // so null and values with higher bits set are refused.
    if ((v & ~((uintptr_t)kGenMask << kGenShift) & ~(((uintptr_t)1 << kGenShift) - 1)) != kHandleTag) return false;
    if (v & ((1u << kSlotShift) - 1)) return false;
    *slot = (v >> kSlotShift) & ((1u << kSlotBits) - 1);
    *gen = (v >> kGenShift) & kGenMask;
    return true;
}

// ---- Waitable objects -------------------------------------------------------------------------
class Event : public KObject {
public:
    Event(bool manual, bool state) : KObject(ObjType::Event), manual(manual), state(state) {}
    bool manual;
    bool state;
    unsigned pulses = 0;   // waiters released by PulseEvent that have not woken yet
    unsigned waiters = 0;  // threads inside a wait on this event
    bool Waitable() const override { return true; }
    bool Signalled(DWORD) const override { return state || pulses > 0; }
    // Uses up a pulse only while the event is not set. A set manual-reset event is left as it is,
    // so one SetEvent can satisfy many waits; a set auto-reset event is cleared by the first wait
    // that takes it.
    void Acquire(DWORD) override {
        if (pulses > 0 && !state)
            --pulses;
        else if (!manual)
            state = false;
    }
};

class Semaphore : public KObject {
public:
    Semaphore(LONG count, LONG max) : KObject(ObjType::Semaphore), count(count), max(max) {}
    LONG count;
    LONG max;
    bool Waitable() const override { return true; }
    bool Signalled(DWORD) const override { return count > 0; }
    void Acquire(DWORD) override { --count; }
};

class Mutex : public KObject {
public:
    Mutex() : KObject(ObjType::Mutex) {}
    DWORD owner = 0;
    DWORD depth = 0;
    bool Waitable() const override { return true; }
    // The owner finds its own mutex signalled, so a nested wait returns at once and only deepens
    // the count. Owner 0 means free.
    bool Signalled(DWORD tid) const override { return owner == 0 || owner == tid; }
    void Acquire(DWORD tid) override {
        owner = tid;
        ++depth;
    }
};

// Waiter counts let PulseEvent release exactly the threads that wait at that moment.
void CountWaiters(KObject *const *objs, DWORD n, int delta) {
    for (DWORD i = 0; i < n; ++i)
        if (objs[i]->type == ObjType::Event) static_cast<Event *>(objs[i])->waiters += delta;
}

// Removes one entry per call. An object passed twice to a wait is enlisted twice and delisted
// twice, so the lists still balance.
void Erase(std::vector<Waiter *> &list, Waiter *w) {
    auto it = std::find(list.begin(), list.end(), w);
    if (it != list.end()) list.erase(it);
}

// With the kernel lock held: the waiter joins (or leaves) the lists of the objects it waits on.
void Enlist(Waiter *w, KObject *const *objs, DWORD n) {
    K().allWaiters.push_back(w);
    for (DWORD i = 0; i < n; ++i) objs[i]->waitList.push_back(w);
    CountWaiters(objs, n, +1);
}

// Must run with the kernel lock held before the Waiter goes out of scope, since the lists keep
// plain pointers to it.
void Delist(Waiter *w, KObject *const *objs, DWORD n) {
    Erase(K().allWaiters, w);
    for (DWORD i = 0; i < n; ++i) Erase(objs[i]->waitList, w);
    CountWaiters(objs, n, -1);
}

thread_local DWORD t_lastError = 0;
// A counter and not a flag, so InvalidCloseAllowed scopes can nest; it affects the current thread
// only.
thread_local unsigned t_invalidClosesAllowed = 0;

void ReportInvalidClose(HANDLE h) {
    if (t_invalidClosesAllowed != 0) return;
    char text[64];
    snprintf(text, sizeof text, "CloseHandle(%p): the handle is not open", h);
    DriverError(text);
}

}  // namespace

InvalidCloseAllowed::InvalidCloseAllowed() { ++t_invalidClosesAllowed; }
InvalidCloseAllowed::~InvalidCloseAllowed() { --t_invalidClosesAllowed; }

std::mutex &KernelLock() { return K().lock; }

// Each Waiter belongs to a single thread, so notify_one is enough. Being woken promises nothing:
// every woken thread runs TryAcquire again, and with an auto-reset event the first to get the lock
// takes the signal while the others go back to sleep.
void KernelNotify(KObject *o) {
    for (Waiter *w : o->waitList) w->cv.notify_one();
}

void KernelNotify() {
    K().cv.notify_all();
    for (Waiter *w : K().allWaiters) w->cv.notify_one();
}

// Waits on 'cv' until woken or until the simulated deadline passes; false once it has passed.
static bool WaitOn(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, uint64_t deadline) {
    if (deadline == NO_DEADLINE) {
        cv.wait(lk);
        return true;
    }
    uint64_t now = ClockNow();
    if (now >= deadline) return false;
    // The enter and leave calls must stay paired with the same deadline around the sleep, as the
    // clock counts timed waits by them.
    ClockWaitEnter(deadline);
    // The real sleep is worked out from the clock's present scale. If the clock jumps or is
    // rescaled, KernelNotify() ends the sleep early, this function returns true, and the caller's
    // loop comes back with a newly computed interval.
    cv.wait_for(lk, ClockRealFor(deadline - now));
    ClockWaitLeave(deadline);
    return ClockNow() < deadline;
}

bool KernelWaitUntil(std::unique_lock<std::mutex> &lk, uint64_t deadline) { return WaitOn(K().cv, lk, deadline); }

void ObjRef(KObject *o) { o->refs.fetch_add(1, std::memory_order_relaxed); }

void ObjUnref(KObject *o) {
    if (!o) return;
    // Unnamed objects can't be found through the namespace, so their count needs no lock.
    if (o->name.empty()) {
        if (o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
        return;
    }
    bool last;
    {
        // The count drops and the name goes in one step under namesMu. Otherwise CreateNamed could
        // find an object whose count had just reached zero and take a reference to it while it is
        // being deleted.
        std::lock_guard<std::mutex> lk(K().namesMu);
        last = o->refs.fetch_sub(1, std::memory_order_acq_rel) == 1;
        if (last) K().names.erase(o->name);
    }
    if (last) {
        Track(RES_NAMED_OBJECTS, -1);
        delete o;
    }
}

HANDLE HandleOpen(KObject *o) {
    Kernel &k = K();
    std::lock_guard<std::mutex> lk(k.tableMu);
    unsigned slot;
    if (!k.freeSlots.empty()) {
        slot = k.freeSlots.back();
        k.freeSlots.pop_back();
    } else {
        // The limit is 65536 slots, all that the 16 slot bits can express.
        if (k.slots.size() >= (1u << kSlotBits)) {
            // Table full: the reference handed over is dropped, as the object never got a handle.
            ObjUnref(o);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        slot = (unsigned)k.slots.size();
        k.slots.push_back(nullptr);
        // Generations start at 1, so the first handle of slot 0 is 0x40040000.
        k.gens.push_back(1);
    }
    k.slots[slot] = o;
    Track(RES_HANDLES, +1);
    return MakeHandle(slot, k.gens[slot]);
}

// Removes the handle from the table and passes its reference to the caller, who must drop it. Of
// two threads closing the same handle, only one gets the object; the other gets null.
static KObject *TakeHandle(HANDLE h) {
    unsigned slot, gen;
    if (!DecodeHandle(h, &slot, &gen)) return nullptr;
    Kernel &k = K();
    std::lock_guard<std::mutex> lk(k.tableMu);
    if (slot >= k.slots.size() || k.gens[slot] != gen || !k.slots[slot]) return nullptr;
    KObject *o = k.slots[slot];
    k.slots[slot] = nullptr;
    // The new generation makes copies of the closed handle invalid even once the slot is in use
    // again. It runs from 1 to 4095 and skips 0, so an old value can match again only after 4095
    // closes of the same slot.
    k.gens[slot] = (uint16_t)((k.gens[slot] + 1) & kGenMask);
    if (k.gens[slot] == 0) k.gens[slot] = 1;
    // HandleOpen takes slots from the back, so a slot put in at the front waits behind all those
    // freed before it. This spreads reuse and keeps stale handles detectable for longer.
    k.freeSlots.insert(k.freeSlots.begin(), slot);  // reuse the oldest slot last
    return o;
}

KObject *ThreadSelfObject();  // threads.cpp: the pseudo handle of the current thread

KObject *HandleGet(HANDLE h) {
    // The pseudo handle has no table slot. It gets a reference like any other, so callers can
    // release the result with ObjUnref in every case.
    if (h == GetCurrentThread()) {
        KObject *self = ThreadSelfObject();
        ObjRef(self);
        return self;
    }
    unsigned slot, gen;
    if (DecodeHandle(h, &slot, &gen)) {
        Kernel &k = K();
        std::lock_guard<std::mutex> lk(k.tableMu);
        if (slot < k.slots.size() && k.gens[slot] == gen && k.slots[slot]) {
            KObject *o = k.slots[slot];
            // The reference must be taken before tableMu is released, or a CloseHandle on another
            // thread could delete the object first.
            ObjRef(o);
            return o;
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

KObject *HandleGetTyped(HANDLE h, ObjType t) {
    KObject *o = HandleGet(h);
    if (o && o->type != t) {
        ObjUnref(o);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return o;
}

// Create-or-open in the one namespace. make() builds a new object; on an existing name of the same
// type the existing object is opened and ERROR_ALREADY_EXISTS is set.
template <class T, class Make>
static HANDLE CreateNamed(LPCWSTR name, ObjType type, const char *site, Make make) {
    if (FaultCheck(site)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A null or empty name gives an object that stays out of the namespace and can't be opened by
    // a second create call.
    if (!name || !*name) {
        HANDLE h = HandleOpen(make());
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    std::u16string key(name);
    KObject *o;
    bool existed = false;
    {
        std::lock_guard<std::mutex> lk(K().namesMu);
        auto it = K().names.find(key);
        if (it != K().names.end()) {
            // All object types share one namespace, so a name held by an event can't be used for a
            // mutex.
            if (it->second->type != type) {
                SetLastError(ERROR_INVALID_HANDLE);
                return nullptr;
            }
            // make() is not called here, so the initial state or counts passed for an existing
            // object have no effect.
            o = it->second;
            ObjRef(o);
            existed = true;
        } else {
            o = make();
            o->name = key;
            K().names[key] = o;
            Track(RES_NAMED_OBJECTS, +1);
        }
    }
    // namesMu must be free by now: when the table is full, HandleOpen calls ObjUnref, which locks
    // it again for a named object. The reference already held keeps the object alive in between.
    HANDLE h = HandleOpen(o);
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// ---- Waits ------------------------------------------------------------------------------------
// With the kernel lock held: takes the signal the wait is satisfied by, or returns WAIT_TIMEOUT.
static DWORD TryAcquire(KObject *const *objs, DWORD n, bool all, DWORD tid) {
    if (all) {
        // Nothing is taken until all objects are signalled, so a wait-all that can't finish leaves
        // the objects it could have had to other threads.
        if (!std::all_of(objs, objs + n, [&](KObject *o) { return o->Signalled(tid); })) return WAIT_TIMEOUT;
        for (DWORD i = 0; i < n; ++i) objs[i]->Acquire(tid);
        return WAIT_OBJECT_0;
    }
    // The lowest signalled index wins and only that object is changed. With objects 1 and 2
    // signalled, object 1 is acquired, WAIT_OBJECT_0 + 1 is returned and object 2 stays signalled.
    for (DWORD i = 0; i < n; ++i) {
        if (objs[i]->Signalled(tid)) {
            objs[i]->Acquire(tid);
            return WAIT_OBJECT_0 + i;
        }
    }
    return WAIT_TIMEOUT;
}

static DWORD WaitObjects(KObject *const *objs, DWORD n, bool all, DWORD ms) {
    DWORD tid = GetCurrentThreadId();
    // Fixed before the lock is taken, so time spent waiting for the lock counts towards the
    // timeout.
    uint64_t deadline = DeadlineAfter(ms);
    std::unique_lock<std::mutex> lk(KernelLock());
    DWORD result = TryAcquire(objs, n, all, tid);
    // A timeout of 0 only polls: the thread is never enlisted and so is not counted as a waiter by
    // PulseEvent.
    if (result != WAIT_TIMEOUT || ms == 0) return result;
    Waiter w;
    Enlist(&w, objs, n);
    for (;;) {
        if (!WaitOn(w.cv, lk, deadline)) {
            // One last look: the deadline may pass while the signal is arriving.
            result = TryAcquire(objs, n, all, tid);
            break;
        }
        result = TryAcquire(objs, n, all, tid);
        if (result != WAIT_TIMEOUT) break;
    }
    Delist(&w, objs, n);
    return result;
}

}  // namespace kv

using namespace kv;

extern "C" {

BOOL CloseHandle(HANDLE hObject) {
    KObject *o = TakeHandle(hObject);
    if (!o) {
        ReportInvalidClose(hObject);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Track(RES_HANDLES, -1);
    // Runs with no table or kernel lock held and with the handle already invalid. The object
    // itself lives on while other handles or calls in progress hold references.
    o->HandleClosed();
    ObjUnref(o);
    return TRUE;
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    KObject *objs[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < nCount; ++i) {
        // The reference lasts until the wait is over, so closing the handle on another thread
        // can't delete an object still being waited on.
        objs[i] = HandleGet(lpHandles[i]);
        if (!objs[i] || !objs[i]->Waitable()) {
            // Includes the entry that failed; it may be null, which ObjUnref ignores. The error is
            // set afterwards, so that the releases can't overwrite it.
            for (DWORD j = 0; j <= i; ++j) ObjUnref(objs[j]);
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    DWORD r = WaitObjects(objs, nCount, bWaitAll != FALSE, dwMilliseconds);
    for (DWORD i = 0; i < nCount; ++i) ObjUnref(objs[i]);
    return r;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // The thread id is the detail, so a test can make the waits of one chosen thread fail.
    if (FaultCheckArmed("WaitForSingleObject", GetCurrentThreadId())) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    return CreateNamed<Event>(lpName, ObjType::Event, "CreateEventW",
                              [&] { return new Event(bManualReset != FALSE, bInitialState != FALSE); });
}

// The interrupt controller calls SetEvent with its own state lock held, so this path must not call
// back into it.
BOOL EventModify(HANDLE hEvent, DWORD func) {
    KObject *o = HandleGetTyped(hEvent, ObjType::Event);
    if (!o) return FALSE;
    Event *e = static_cast<Event *>(o);
    BOOL ok = TRUE;
    {
        std::lock_guard<std::mutex> lk(KernelLock());
        switch (func) {
        case EVENT_SET:
            e->state = true;
            break;
        case EVENT_RESET:
            e->state = false;
            e->pulses = 0;
            break;
        case EVENT_PULSE:
            e->state = false;
            // With three threads waiting, a manual-reset event gets 3 pulses and an auto-reset
            // event gets 1. With none waiting the pulse is lost, and the event is left reset
            // either way.
            e->pulses = e->manual ? e->waiters : (e->waiters > 0 ? 1 : 0);
            break;
        default:
            ok = FALSE;
            break;
        }
        if (ok) KernelNotify(e);
    }
    ObjUnref(o);
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok;
}

BOOL SetEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_SET); }
BOOL ResetEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_RESET); }
BOOL PulseEvent(HANDLE hEvent) { return EventModify(hEvent, EVENT_PULSE); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG lInitialCount, LONG lMaximumCount, LPCWSTR lpName) {
    if (lMaximumCount <= 0 || lInitialCount < 0 || lInitialCount > lMaximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed<Semaphore>(lpName, ObjType::Semaphore, "CreateSemaphoreW",
                                  [&] { return new Semaphore(lInitialCount, lMaximumCount); });
}

BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount) {
    KObject *o = HandleGetTyped(hSemaphore, ObjType::Semaphore);
    if (!o) return FALSE;
    Semaphore *s = static_cast<Semaphore *>(o);
    DWORD err = ERROR_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(KernelLock());
        // Comparing with the room left avoids overflowing count + lReleaseCount. With max 5 and
        // count 4, a release of 2 exceeds the room of 1, so it fails and changes nothing, not even
        // *lpPreviousCount.
        if (lReleaseCount <= 0)
            err = ERROR_INVALID_PARAMETER;
        else if (lReleaseCount > s->max - s->count)
            err = ERROR_TOO_MANY_POSTS;
        else {
            if (lpPreviousCount) *lpPreviousCount = s->count;
            s->count += lReleaseCount;
            KernelNotify(s);
        }
    }
    ObjUnref(o);
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    HANDLE h = CreateNamed<Mutex>(lpName, ObjType::Mutex, "CreateMutexW", [] { return new Mutex(); });
    if (h && bInitialOwner) {
        // Kept across the wait, so the caller can still tell ERROR_ALREADY_EXISTS from a new
        // mutex.
        DWORD err = GetLastError();
        WaitForSingleObject(h, INFINITE);
        SetLastError(err);
    }
    return h;
}

BOOL ReleaseMutex(HANDLE hMutex) {
    KObject *o = HandleGetTyped(hMutex, ObjType::Mutex);
    if (!o) return FALSE;
    Mutex *m = static_cast<Mutex *>(o);
    bool ok;
    {
        std::lock_guard<std::mutex> lk(KernelLock());
        ok = m->owner == GetCurrentThreadId() && m->depth > 0;
        // A mutex acquired three times needs three releases; only the last one frees it and wakes
        // the waiters.
        if (ok && --m->depth == 0) {
            m->owner = 0;
            KernelNotify(m);
        }
    }
    ObjUnref(o);
    if (!ok) SetLastError(ERROR_NOT_OWNER);
    return ok ? TRUE : FALSE;
}

// ---- Critical sections ------------------------------------------------------------------------
void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    cs->impl = new std::recursive_mutex;
    cs->owner = 0;
    cs->depth = 0;
    Track(RES_CRITICAL_SECTIONS, +1);
}

// Using an uninitialised section ends the process, because the caller would otherwise go on
// without the lock.
static std::recursive_mutex *CsLock(LPCRITICAL_SECTION cs, const char *what) {
    if (!cs || !cs->impl) {
        LogAppend(std::string("PLATFORM ERROR: ") + what + " on a critical section that is not initialised\r\n");
        abort();
    }
    return static_cast<std::recursive_mutex *>(cs->impl);
}

void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    if (!cs || !cs->impl) {
        LogAppend("PLATFORM ERROR: DeleteCriticalSection on a critical section that is not initialised\r\n");
        return;
    }
    delete static_cast<std::recursive_mutex *>(cs->impl);
    // Lets a later use of the section be recognised and reported by CsLock.
    cs->impl = nullptr;
    Track(RES_CRITICAL_SECTIONS, -1);
}

void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsLock(cs, "EnterCriticalSection")->lock();
    cs->owner = GetCurrentThreadId();
    ++cs->depth;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!CsLock(cs, "TryEnterCriticalSection")->try_lock()) return FALSE;
    cs->owner = GetCurrentThreadId();
    ++cs->depth;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    std::recursive_mutex *m = CsLock(cs, "LeaveCriticalSection");
    if (cs->owner != GetCurrentThreadId() || cs->depth == 0) {
        LogAppend("PLATFORM ERROR: LeaveCriticalSection by a thread that does not own it\r\n");
        return;
    }
    // Must come before the unlock: after it, another thread may already have stored its own owner
    // and depth.
    if (--cs->depth == 0) cs->owner = 0;
    m->unlock();
}

// ---- Last error -------------------------------------------------------------------------------
void SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }
DWORD GetLastError(void) { return t_lastError; }

// ---- Local heap -------------------------------------------------------------------------------
}  // extern "C"

namespace {
struct Heap {
    std::mutex mu;
    // Maps each live block to the size requested, which lets LocalFree refuse pointers that
    // LocalAlloc did not hand out.
    std::unordered_map<void *, UINT> blocks;
};
Heap &H() {
    static Heap *h = new Heap;
    return *h;
}
}  // namespace

extern "C" {

HANDLE LocalAlloc(UINT uFlags, UINT uBytes) {
    // More than the board's whole SDRAM can never be had on the target: null, as there.
    const UINT kLargestBlock = 64u << 20;
    if (FaultCheck("LocalAlloc") || uBytes > kLargestBlock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // A request for 0 bytes still gets a unique pointer to one byte, though LocalSize reports 0
    // for it.
    void *p = (uFlags & LMEM_ZEROINIT) ? calloc(1, uBytes ? uBytes : 1) : malloc(uBytes ? uBytes : 1);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(H().mu);
        H().blocks[p] = uBytes;
    }
    Track(RES_LOCAL_ALLOCS, +1);
    return p;
}

// Null means success, and a refused block is returned to the caller.
HANDLE LocalFree(HANDLE hMem) {
    if (!hMem) return nullptr;
    {
        std::lock_guard<std::mutex> lk(H().mu);
        // The entry goes before the memory does. Once freed, the address may be handed to another
        // thread's LocalAlloc, and a late erase would remove that thread's entry.
        if (H().blocks.erase(hMem) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
    }
    free(hMem);
    Track(RES_LOCAL_ALLOCS, -1);
    return nullptr;
}

UINT LocalSize(HANDLE hMem) {
    std::lock_guard<std::mutex> lk(H().mu);
    auto it = H().blocks.find(hMem);
    return it == H().blocks.end() ? 0 : it->second;
}

// ---- Interlocked ------------------------------------------------------------------------------
LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comperand) {
    // On failure the builtin stores the value it found in comperand; on success comperand already
    // equals it. Either way the old value is returned: with *p = 7, comperand 5 and exchange 9, *p
    // stays 7 and 7 is returned. The false asks for the strong form, since a spurious failure
    // would return comperand and look like a swap.
    __atomic_compare_exchange_n(p, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comperand;
}
PVOID InterlockedCompareExchangePointer(PVOID volatile *p, PVOID exchange, PVOID comperand) {
    __atomic_compare_exchange_n(p, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comperand;
}
PVOID InterlockedExchangePointer(PVOID volatile *p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }

}  // extern "C"
