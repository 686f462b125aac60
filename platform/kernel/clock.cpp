// The one simulated clock behind GetTickCount, Sleep and every wait time-out. Tests can start the
// tick count anywhere (near the 32-bit wrap) and run the clock faster than real time, and can have it
// stand still while an interrupt is in service (ClockHold).
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "kv_internal.h"

namespace kv {
namespace {
using steady = std::chrono::steady_clock;

struct ClockState {
    std::mutex mu;
    steady::time_point anchorReal = steady::now();
    double anchorVirtual = 0.0;  // simulated ms at anchorReal
    double scale = 1.0;          // simulated ms per real ms
    uint32_t tickOffset = 0;     // GetTickCount = low 32 bits of (now + offset)
    std::multiset<uint64_t> waitDeadlines;  // of the threads blocked in a timed wait, in ms
    unsigned holds = 0;          // while not 0, simulated time stands at anchorVirtual (for at most
                                 // CLOCK_HOLD_LIMIT_MS of real time)
};

ClockState &Clock() {
    static ClockState *c = new ClockState;  // never destroyed: threads may outlive main
    return *c;
}

double NowLocked(ClockState &c) {
    std::chrono::duration<double, std::milli> real = steady::now() - c.anchorReal;
    double ms = real.count();
    // A hold that outlives its limit lets time go on: a thread that the held service waits for, on
    // the clock, still gets its time.
    if (c.holds != 0) ms = ms > CLOCK_HOLD_LIMIT_MS ? ms - CLOCK_HOLD_LIMIT_MS : 0.0;
    return c.anchorVirtual + ms * c.scale;
}

// Simulated time never passes a model event that is due but has not run yet (a loaded host may run the
// time thread late): readings stop at the earliest pending deadline until that event has run.
std::atomic<uint64_t> g_capUs{UINT64_MAX};

double ReadLocked(ClockState &c) {
    double now = NowLocked(c);
    uint64_t cap = g_capUs.load(std::memory_order_acquire);
    if (cap != UINT64_MAX && now > (double)cap / 1000.0) {
        return (double)cap / 1000.0;
    }
    return now;
}

void Rebase(ClockState &c) {
    c.anchorVirtual = NowLocked(c);
    c.anchorReal = steady::now();
}

// Timed waits and the simulated-time service compute their real time-outs again.
void NotifyWaiters() {
    {
        std::lock_guard<std::mutex> kl(KernelLock());
        KernelNotify();
    }
    SimTimeNotify();
}
}  // namespace

uint64_t ClockNow() {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    return (uint64_t)ReadLocked(c);
}

uint64_t ClockNowUs() {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    return (uint64_t)(ReadLocked(c) * 1000.0);
}

uint64_t ClockNowUsUncapped() {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    return (uint64_t)(NowLocked(c) * 1000.0);
}

void ClockCapAt(uint64_t us) { g_capUs.store(us, std::memory_order_release); }

void ClockWaitEnter(uint64_t deadline) {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    c.waitDeadlines.insert(deadline);
}

void ClockWaitLeave(uint64_t deadline) {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    c.waitDeadlines.erase(c.waitDeadlines.find(deadline));
}

bool ClockWaitEndedSince(uint64_t fromMs) {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    auto first = c.waitDeadlines.upper_bound(fromMs);
    return first != c.waitDeadlines.end() && *first <= (uint64_t)ReadLocked(c);
}

unsigned ClockTimedWaiters() {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    const uint64_t now = (uint64_t)ReadLocked(c);
    return (unsigned)std::distance(c.waitDeadlines.upper_bound(now), c.waitDeadlines.end());
}

uint64_t DeadlineAfter(DWORD ms) { return ms == INFINITE ? NO_DEADLINE : ClockNow() + ms; }

void ClockSetTick(DWORD tick) {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    c.tickOffset = tick - (uint32_t)(uint64_t)ReadLocked(c);
}

void ClockSetScale(double scale) {
    if (!(scale > 0.0)) return;
    {
        ClockState &c = Clock();
        std::lock_guard<std::mutex> lk(c.mu);
        Rebase(c);
        c.scale = scale;
    }
    NotifyWaiters();
}

double ClockScale() {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.scale;
}

void ClockAdvance(DWORD ms) { ClockAdvanceUs((uint64_t)ms * 1000); }

void ClockAdvanceUs(uint64_t us) {
    {
        ClockState &c = Clock();
        std::lock_guard<std::mutex> lk(c.mu);
        Rebase(c);
        c.anchorVirtual += (double)us / 1000.0;
    }
    NotifyWaiters();
}

void ClockHold(bool on) {
    ClockState &c = Clock();
    {
        std::lock_guard<std::mutex> lk(c.mu);
        if (!on && c.holds == 0) return;
        Rebase(c);
        // Time stops where the readings stand: a late time thread catches up no further than the
        // event it is running (or the next one due), so the models stop with the clock.
        if (on && c.holds == 0) c.anchorVirtual = ReadLocked(c);
        c.holds += on ? 1 : -1;
    }
    if (!on) NotifyWaiters();
}

// Real time to wait for a simulated interval; re-checked on every wake-up.
std::chrono::microseconds ClockRealFor(uint64_t simMs) {
    double scale = ClockScale();
    double us = (double)simMs * 1000.0 / scale;
    if (us < 50.0) us = 50.0;
    if (us > 3.6e9) us = 3.6e9;
    return std::chrono::microseconds((long long)us);
}

}  // namespace kv

using namespace kv;

extern "C" DWORD GetTickCount(void) {
    ClockState &c = Clock();
    std::lock_guard<std::mutex> lk(c.mu);
    return (uint32_t)(uint64_t)ReadLocked(c) + c.tickOffset;
}

extern "C" void Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    uint64_t deadline = DeadlineAfter(dwMilliseconds);
    std::unique_lock<std::mutex> lk(KernelLock());
    while (KernelWaitUntil(lk, deadline)) {
    }
}
