// Resource tracker: live counts of everything a driver can take from the platform.
#include <atomic>
#include <ostream>
#include <sstream>
#include <thread>

#include "kv_internal.h"

namespace kv {
namespace {
// Keeps one process-wide atomic counter per Resource value. Track adds a signed delta, Snapshot
// copies the counters into a plain Resources value, and comparing or diffing two such copies shows
// what changed between them. Counters are read one by one with relaxed ordering, so a snapshot
// taken while other threads call Track need not match a single moment.
std::atomic<long> g_counts[RES_COUNT];

// Indexed by the Resource value, so the order here must follow the order of those values.
const char *const kNames[RES_COUNT] = {
    "handles",       "named_objects", "threads",      "mappings",  "common_buffers",
    "phys_mem",      "sysintrs",      "intr_bindings", "reg_keys", "critical_sections",
    "local_allocs",  "caller_buffers", "bus_handles", "modules",   "devices",
};
}  // namespace

const char *ResourceName(Resource r) { return r < RES_COUNT ? kNames[r] : "?"; }

void Track(Resource r, int delta) {
    if (r < RES_COUNT) g_counts[r].fetch_add(delta, std::memory_order_relaxed);
}

Resources Snapshot() {
    Resources s;
    for (unsigned i = 0; i < RES_COUNT; ++i) s.n[i] = g_counts[i].load(std::memory_order_relaxed);
    return s;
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
        if (d != 0) os << (os.tellp() > 0 ? ", " : "") << kNames[i] << (d > 0 ? " +" : " ") << d;
    }
    return os.str();
}

void PrintTo(const Resources &r, std::ostream *os) { *os << "{" << r.Describe() << "}"; }

bool WaitUntil(const std::function<bool()> &cond, unsigned timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (cond()) return true;
        // One last try after the deadline catches a condition that came true during the final
        // sleep; even a timeout of 0 tests cond.
        if (std::chrono::steady_clock::now() >= end) return cond();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kv
