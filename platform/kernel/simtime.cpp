// The simulated-time service: model events scheduled in simulated microseconds on the platform clock.
// One service thread runs them in deadline order with the bus lock held, so a model's event is one more
// state change under the lock, as a register access is. The clock's scale and ClockAdvance wake the
// thread, so events follow the simulated time a test sets instead of real sleeps. The clock's readings
// never pass a pending event's deadline before the event ran, so a driver polling on the clock cannot
// see time go by that its model did not live through, however late the host runs this thread; while an
// event runs, they stay at its deadline until it has returned.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "kv_bus.h"
#include "kv_internal.h"

namespace kv {
namespace {

struct Event {
    SimEvent id;
    std::function<void()> fn;
};

struct SimTimeState {
    std::mutex mu;
    std::condition_variable cv;    // new event, clock change, event finished
    std::multimap<uint64_t, Event> queue;  // by deadline (simulated us); equal deadlines in order of scheduling
    std::map<SimEvent, std::multimap<uint64_t, Event>::iterator> byId;
    SimEvent nextId = 1;
    SimEvent running = 0;
    uint64_t runningDeadline = UINT64_MAX;  // of the event now running
    std::thread::id serviceThread;
    bool started = false;
};

SimTimeState &State() {
    static SimTimeState *s = new SimTimeState;  // never destroyed: the service thread outlives main
    return *s;
}

// The clock stops at the earliest pending deadline until that event has run, and at the running
// event's deadline until it returns.
void UpdateCap(SimTimeState &s) {
    uint64_t next = s.queue.empty() ? UINT64_MAX : s.queue.begin()->first;
    ClockCapAt(std::min(next, s.runningDeadline));
}

// The first event whose deadline has passed, taken off the queue; 0 when none is due yet.
SimEvent TakeDue(SimTimeState &s, std::function<void()> *fn) {
    if (s.queue.empty() || s.queue.begin()->first > ClockNowUsUncapped()) {
        return 0;
    }
    auto it = s.queue.begin();
    SimEvent id = it->second.id;
    *fn = std::move(it->second.fn);
    s.runningDeadline = it->first;
    s.byId.erase(id);
    s.queue.erase(it);
    UpdateCap(s);
    return id;
}

// Real time until the first deadline at the clock's present scale.
std::chrono::microseconds RealWait(SimTimeState &s) {
    uint64_t now = ClockNowUsUncapped();
    uint64_t due = s.queue.begin()->first;
    double us = due > now ? (double)(due - now) / ClockScale() : 0.0;
    if (us > 1e9) us = 1e9;
    return std::chrono::microseconds((long long)us + 1);
}

void WakeTimedWaits() {
    std::lock_guard<std::mutex> kl(KernelLock());
    KernelNotify();
}

void Service() {
    SimTimeState &s = State();
    std::unique_lock<std::mutex> lk(s.mu);
    for (;;) {
        if (s.queue.empty()) {
            s.cv.wait(lk);
            continue;
        }
        if (s.queue.begin()->first > ClockNowUsUncapped()) {
            s.cv.wait_for(lk, RealWait(s));
            continue;
        }
        // The bus lock comes before the service's own lock, as for every model thread.
        lk.unlock();
        BusLockAcquire();
        lk.lock();
        std::function<void()> fn;
        SimEvent id = TakeDue(s, &fn);
        s.running = id;
        lk.unlock();
        if (id != 0) {
            fn();
        }
        BusLockRelease();
        lk.lock();
        const uint64_t stoodAtMs = s.runningDeadline / 1000;
        s.running = 0;
        s.runningDeadline = UINT64_MAX;
        UpdateCap(s);
        s.cv.notify_all();
        // Readings stood at this event's deadline while it ran: timed waits that ended meanwhile are woken
        // now, not at the end of the real wait they worked out while the clock stood.
        if (id != 0 && ClockWaitEndedSince(stoodAtMs)) {
            lk.unlock();
            WakeTimedWaits();
            lk.lock();
        }
    }
}

void StartLocked(SimTimeState &s) {
    if (s.started) return;
    s.started = true;
    std::thread t(Service);
    s.serviceThread = t.get_id();
    t.detach();
}

}  // namespace

uint64_t SimNowUs() { return ClockNowUs(); }

SimEvent SimAfter(uint64_t delayUs, std::function<void()> fn) {
    SimTimeState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    StartLocked(s);
    SimEvent id = s.nextId++;
    auto it = s.queue.emplace(SimNowUs() + delayUs, Event{id, std::move(fn)});
    s.byId[id] = it;
    UpdateCap(s);
    s.cv.notify_all();
    return id;
}

bool SimCancel(SimEvent ev) {
    if (ev == 0) return false;
    SimTimeState &s = State();
    std::unique_lock<std::mutex> lk(s.mu);
    auto it = s.byId.find(ev);
    if (it != s.byId.end()) {
        s.queue.erase(it->second);
        s.byId.erase(it);
        UpdateCap(s);
        return true;
    }
    // A running event finishes before its owner may go away (unless the event cancels itself).
    if (std::this_thread::get_id() != s.serviceThread) {
        s.cv.wait(lk, [&] { return s.running != ev; });
    }
    return false;
}

bool SimPending(SimEvent ev) {
    SimTimeState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.byId.count(ev) != 0;
}

void SimTimeNotify() {
    SimTimeState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    s.cv.notify_all();
}

}  // namespace kv
