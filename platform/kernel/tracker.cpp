// Resource tracker: live counts of everything a driver can take from the platform.
#include <atomic>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>
#include <vector>

#include "kv_internal.h"

namespace kv {
namespace {
// Keeps one signed count per resource kind: Track moves the counts, Snapshot copies them with the
// windows held by loaded libraries taken out, and comparing two snapshots shows what was taken and
// not given back. Library holds sit in a separate record under their own mutex, while the counts
// are lock-free atomics.
std::atomic<long> g_counts[RES_COUNT];

// Indexed by Resource value, so the order must match the enum; a missing entry at the end would be
// a null pointer.
const char *const kNames[RES_COUNT] = {
    "handles",       "named_objects", "threads",      "mappings",  "common_buffers",
    "phys_mem",      "sysintrs",      "intr_bindings", "reg_keys", "critical_sections",
    "local_allocs",  "caller_buffers", "bus_handles", "modules",   "devices",
};
}  // namespace

const char *ResourceName(Resource r) { return r < RES_COUNT ? kNames[r] : "?"; }

void Track(Resource r, int delta) {
    // Relaxed order is enough for the sum itself, but a caller that needs another thread's change
    // to be visible must synchronise by other means, as thread exit does with the kernel lock.
    if (r < RES_COUNT) g_counts[r].fetch_add(delta, std::memory_order_relaxed);
}

namespace {
// Register windows a linked platform library holds for as long as it stays loaded, by the release
// function of the library copy that holds them.
struct LibraryHolds {
    std::mutex mu;
    std::map<void (*)(void), long> byRelease;
    long total = 0;
};
LibraryHolds &Holds() {
    static LibraryHolds *h = new LibraryHolds;  // never destroyed: libraries give back at exit
    return *h;
}
}  // namespace

Resources Snapshot() {
    Resources s;
    // The counts are read one by one, so changes made meanwhile by other threads may appear in
    // some and not in others.
    for (unsigned i = 0; i < RES_COUNT; ++i) s.n[i] = g_counts[i].load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(Holds().mu);
    // With 5 mappings counted and 2 held by libraries, the snapshot shows 3.
    s.n[RES_MAPPINGS] -= Holds().total;
    return s;
}

long LibraryMappings() {
    std::lock_guard<std::mutex> g(Holds().mu);
    return Holds().total;
}

void ReleaseLibraryMappings() {
    // The release functions are copied out and called without the mutex, because the hook they
    // call locks it and may erase the map entry being visited.
    std::vector<void (*)(void)> releases;
    {
        std::lock_guard<std::mutex> g(Holds().mu);
        for (auto &h : Holds().byRelease) releases.push_back(h.first);
    }
    for (auto release : releases) release();  // each gives its windows back through the hook
}

bool Resources::operator==(const Resources &o) const {
    for (unsigned i = 0; i < RES_COUNT; ++i)
        if (n[i] != o.n[i]) return false;
    return true;
}

std::string Resources::Describe() const {
    std::ostringstream os;
    for (unsigned i = 0; i < RES_COUNT; ++i)
        if (n[i] != 0) os << (os.tellp() > 0 ? " " : "") << kNames[i] << "=" << n[i];
    return os.str();
}

std::string ResourceDiff(const Resources &before, const Resources &after) {
    std::ostringstream os;
    for (unsigned i = 0; i < RES_COUNT; ++i) {
        long d = after.n[i] - before.n[i];
        // A negative difference prints its own minus sign: handles 3 to 5 and threads 2 to 1 give
        // "handles +2, threads -1".
        if (d != 0) os << (os.tellp() > 0 ? ", " : "") << kNames[i] << (d > 0 ? " +" : " ") << d;
    }
    return os.str();
}

void PrintTo(const Resources &r, std::ostream *os) { *os << "{" << r.Describe() << "}"; }

bool WaitUntil(const std::function<bool()> &cond, unsigned timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond()) return true;
        // One last check after the deadline catches a condition that came true during the final
        // sleep.
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kv

extern "C" KV_EXPORT void KvLibraryHoldsMapping(int delta, void (*release)(void)) {
    kv::LibraryHolds &h = kv::Holds();
    std::lock_guard<std::mutex> g(h.mu);
    long &n = h.byRelease[release];
    n += delta;
    h.total += delta;
    // At zero the entry goes, so ReleaseLibraryMappings does not call into a library that holds
    // nothing; n refers into the map and is dead after this.
    if (n <= 0) h.byRelease.erase(release);
}
