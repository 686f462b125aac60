// Register faults and protected blocks: the host form of an exception raised by a register access and
// caught around the driver's register sequence.
#include <stdio.h>

#include "ce_except.h"
#include "kv_bus.h"
#include "kv_internal.h"
#include "kv_regfault.h"

namespace kv {
namespace {

struct FaultRange {
    uint32_t phys = 0;
    uint32_t size = 0;
    unsigned fromNth = 0;
    unsigned seen = 0;
};

// Can be tested without taking g_mu, which guards g_range.
std::atomic<bool> g_armed{false};
std::mutex g_mu;
FaultRange g_range;
// Counted per thread, so a block entered on one thread does not make another thread's faults
// throw.
thread_local unsigned tl_protectedDepth = 0;

const size_t kTextSize = 96;

}  // namespace

void RegisterFaultSet(uint32_t phys, uint32_t size, unsigned fromNth) {
    std::lock_guard<std::mutex> lk(g_mu);
    // A fromNth of 0 becomes 1, and the access count restarts.
    g_range = FaultRange{phys, size, fromNth == 0 ? 1 : fromNth, 0};
    g_armed.store(size != 0, std::memory_order_release);
}

void RegisterFaultClear() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_armed.store(false, std::memory_order_release);
    g_range = FaultRange{};
}

unsigned RegisterFaultAccesses() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_range.seen;
}

bool RegisterFaultArmed() { return g_armed.load(std::memory_order_acquire); }

bool RegisterFaultHit(uint32_t phys) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Subtracting avoids the wrap that phys + size could hit near 0xFFFFFFFF; a cleared range
        // has size 0 and matches nothing.
        if (phys < g_range.phys || phys - g_range.phys >= g_range.size) return false;
        // With fromNth 3, accesses 1 and 2 pass; the third and later ones fault.
        if (++g_range.seen < g_range.fromNth) return false;
    }
    if (tl_protectedDepth > 0) throw CeRegisterFault{phys};
    char text[kTextSize];
    snprintf(text, sizeof text, "register access at 0x%08X faulted outside a protected block", (unsigned)phys);
    ModelError(text);
    return true;
}

}  // namespace kv

extern "C" void CeEnterProtectedBlock(void) { ++kv::tl_protectedDepth; }

extern "C" void CeLeaveProtectedBlock(void) {
    // Stops at 0, since a wrapped unsigned depth would make later faults throw with no block
    // entered.
    if (kv::tl_protectedDepth > 0) --kv::tl_protectedDepth;
}
