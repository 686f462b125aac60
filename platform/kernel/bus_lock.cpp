// The bus lock: it serialises all model activity. Every register access holds it, a model thread holds
// it while it changes state, and it is recursive, so models may call each other.
#include <sched.h>
#include <time.h>

#include "bus_internal.h"

namespace kv {
namespace busimpl {

// ---- Bus lock ---------------------------------------------------------------------------------
// Owner thread and depth; a spin that backs off to yielding and then to short sleeps. A thread that
// releases the lock while others wait hands it over: it cannot take it straight back, so a driver
// polling a status register cannot starve a model's own thread (or a test's) of the bus.
const unsigned LOCK_SPINS = 64;
const unsigned LOCK_YIELDS = 2000;
const long LOCK_SLEEP_NS = 50000;
const unsigned LOCK_HANDOFF_ROUNDS = LOCK_YIELDS + 64;  // then the releaser may take it back after all

// A thread's identity is the address of its own thread-local byte: cheap to compute, never zero.
thread_local char tl_self __attribute__((tls_model("initial-exec")));

std::atomic<uintptr_t> g_lockOwner{0};
unsigned g_lockDepth = 0;  // touched by the owner only
std::atomic<unsigned> g_lockWaiters{0};
std::atomic<uintptr_t> g_handoffFrom{0};  // the releaser that must let a waiter go first

void Backoff(unsigned round) {
    if (round < LOCK_SPINS) {
        __builtin_ia32_pause();
    } else if (round < LOCK_YIELDS) {
        sched_yield();
    } else {
        struct timespec ts = {0, LOCK_SLEEP_NS};
        nanosleep(&ts, nullptr);
    }
}

__attribute__((noinline)) void LockContended(uintptr_t me) {
    g_lockWaiters.fetch_add(1, std::memory_order_relaxed);
    for (unsigned round = 0;; ++round) {
        bool mayTake = g_handoffFrom.load(std::memory_order_relaxed) != me || round >= LOCK_HANDOFF_ROUNDS;
        uintptr_t expected = 0;
        if (mayTake &&
            g_lockOwner.compare_exchange_weak(expected, me, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        Backoff(round);
    }
    g_handoffFrom.store(0, std::memory_order_relaxed);
    g_lockWaiters.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace busimpl

using namespace busimpl;

// ---- Bus lock ---------------------------------------------------------------------------------
void BusLockAcquire() { LockAcquire(); }

void BusLockRelease() {
    if (!LockRelease()) LogAppend("BusLockRelease: the bus lock is not held by this thread\r\n");
}

}  // namespace kv
