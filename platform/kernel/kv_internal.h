// Internals shared by the platform kernel's modules.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "kv_host.h"

namespace kv {

// ---- Resource tracker -------------------------------------------------------------------------
void Track(Resource r, int delta);

// ---- Fault injection --------------------------------------------------------------------------
// True when this call of the site must fail. detail (e.g. a registry value name) may be null.
bool FaultCheck(const char *site, const WCHAR *detail = nullptr);
// A site whose detail is a physical address ("MmMapIoSpace:FFFFFC00" arms one window); the site fired
// names the address only when that detailed arm fired.
bool FaultCheckAt(const char *site, uint32_t address);
// Fails only when a test armed "site:DETAIL" (DETAIL in eight hex digits); no step of FaultFailAnyNth.
bool FaultCheckArmed(const char *site, uint32_t detail);

// ---- Driver errors ----------------------------------------------------------------------------
void DriverError(const std::string &text);  // logged and counted (kv_host.h reads them)

// ---- Kernel objects ---------------------------------------------------------------------------
enum class ObjType { Event, Semaphore, Mutex, Thread, File, BusAccess, Other };

// A thread inside a wait: woken through its own condition by the objects it waits on.
struct Waiter {
    std::condition_variable cv;
};

// Every object behind a handle. Reference counted: one reference per handle plus those taken for the
// duration of a call. Waitable objects answer under the kernel lock.
class KObject {
public:
    explicit KObject(ObjType t) : type(t) {}
    virtual ~KObject() = default;
    const ObjType type;
    std::atomic<int> refs{1};
    std::u16string name;  // named objects only
    std::vector<Waiter *> waitList;  // threads waiting on the object (guarded by the kernel lock)

    virtual bool Waitable() const { return false; }
    // Under the kernel lock: is the object signalled for this thread?
    virtual bool Signalled(DWORD /*tid*/) const { return false; }
    // Under the kernel lock: take the signal (auto-reset, semaphore count, mutex ownership).
    virtual void Acquire(DWORD /*tid*/) {}
    // The handle is being closed (called once per handle, outside the kernel lock).
    virtual void HandleClosed() {}
};

void ObjRef(KObject *o);
void ObjUnref(KObject *o);

// Handle table. HandleOpen takes over one reference (and drops it when the table is full, returning
// null with ERROR_NOT_ENOUGH_MEMORY; HandleClosed is not called then). HandleGet returns the object with a reference
// taken (release it with ObjUnref), or null with ERROR_INVALID_HANDLE set.
HANDLE HandleOpen(KObject *o);
KObject *HandleGet(HANDLE h);
KObject *HandleGetTyped(HANDLE h, ObjType t);

// The kernel lock guards all waitable state; every change that may satisfy a wait on an object calls
// KernelNotify(object), which wakes only the threads waiting on it. KernelNotify() wakes every waiting
// thread (the clock jumped or changed its scale, a suspended thread was resumed).
std::mutex &KernelLock();
void KernelNotify(KObject *o);  // with the kernel lock held
void KernelNotify();            // with the kernel lock held

// ---- Clock ------------------------------------------------------------------------------------
// Simulated milliseconds since the start, 64-bit (GetTickCount is its low 32 bits plus the offset).
uint64_t ClockNow();
uint64_t ClockNowUs();  // the same clock in simulated microseconds
uint64_t ClockNowUsUncapped();  // ignoring the pending-event cap (the time service's own view)
void ClockCapAt(uint64_t us);   // readings stop there until moved on (UINT64_MAX: no cap)
void SimTimeNotify();   // the clock jumped or changed its scale: the simulated-time service looks again
// System interrupts, for the board layer's requests (intr.cpp).
bool SysIntrAllocate(DWORD irq, DWORD *id);  // false when the number is invalid or none is left
bool SysIntrRelease(DWORD id);               // false when id is not allocated
bool SysIntrSetWake(DWORD id, bool on);
bool IrqNumberValid(DWORD irq);

// True when a non-null buffer of nonzero size starts in the lowest 64 KiB or touches a range marked bad:
// the check the kernel makes on a stream call's top-level buffers before the driver sees them.
bool TopLevelBufferBad(const void *p, DWORD size);
// The wake-enabled system interrupts with their lines' activity (rises and edges so far) and, for a
// device line, whether it is up (suspend.cpp).
struct WakeSource {
    DWORD sysintr;
    DWORD irq;
    unsigned activity;
    bool levelUp;
};
std::vector<WakeSource> WakeSources();
// Waits until woken by KernelNotify() or until the simulated deadline passes (the lock must be held by
// 'lk'). Returns false once the deadline has passed.
bool KernelWaitUntil(std::unique_lock<std::mutex> &lk, uint64_t deadline);
const uint64_t NO_DEADLINE = ~0ull;
uint64_t DeadlineAfter(DWORD ms);  // NO_DEADLINE for INFINITE
// A timed wait blocks until the given deadline (ClockTimedWaiters counts it while it lies ahead).
void ClockWaitEnter(uint64_t deadline);
void ClockWaitLeave(uint64_t deadline);
// True when a timed wait's deadline lies after fromMs and no later than the clock's present reading: a
// wait that ended while the readings stood at fromMs.
bool ClockWaitEndedSince(uint64_t fromMs);
std::chrono::microseconds ClockRealFor(uint64_t simMs);  // real time for a simulated interval

// ---- Devices and libraries --------------------------------------------------------------------
// Device manager side of CreateFileW for names ending in ':'.
HANDLE DeviceOpen(LPCWSTR name, DWORD access, DWORD share);

}  // namespace kv
