// The simulated bus's shared state, for the kernel files that implement it: bus.cpp (windows, RAM,
// lookups and accesses by physical address), bus_lock.cpp (the bus lock), bus_access.cpp (the register
// and port accessors), bus_map.cpp (register mappings, virtual ranges, bus access handles) and
// bus_dma.cpp (DMA memory). Nothing outside the kernel includes it.
//
// RAM is a memfd mapped MAP_SHARED, so several virtual views can alias one physical page. A device
// mapping is a host range reserved without access rights: a raw dereference faults, and the accessors
// turn the address back into (window, offset) through a flat page table that is read without a lock.
// Mapping and window records are never freed, so a lookup racing with an unmap never sees freed memory.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kv_bus.h"
#include "kv_internal.h"

namespace kv {
namespace busimpl {

const uint32_t PAGE_SHIFT = 12;
const uint32_t PAGE_SIZE = 1u << PAGE_SHIFT;
const uint32_t PAGE_MASK = PAGE_SIZE - 1;
const size_t HOST_PAGES = size_t(1) << (32 - PAGE_SHIFT);
const unsigned PHYS_SHIFT_VIRTUALCOPY = 8;  // VirtualCopy's PAGE_PHYSICAL source is phys >> 8
const unsigned PHYS_BITS_VIRTUALCOPY = 32 - PHYS_SHIFT_VIRTUALCOPY;
const size_t LOG_LINE = 160;  // longest platform log line built here

inline uint64_t PageRoundUp(uint64_t n) { return (n + PAGE_MASK) & ~uint64_t(PAGE_MASK); }
inline uint64_t AlignUp(uint64_t n, uint64_t align) { return (n + align - 1) / align * align; }

void LogF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- Records ----------------------------------------------------------------------------------
struct Window {
    uint32_t phys;
    uint32_t size;
    std::atomic<BusDevice *> dev;  // null once removed
    Window(uint32_t p, uint32_t s, BusDevice *d) : phys(p), size(s), dev(d) {}
    bool Contains(uint64_t p, uint64_t n) const { return p >= phys && p + n <= uint64_t(phys) + size; }
};

struct Ram {
    uint32_t phys;
    uint32_t size;
    int fd;
    uint8_t *host;  // primary mapping
    std::string name;
    bool Contains(uint64_t p, uint64_t n) const { return p >= phys && p + n <= uint64_t(phys) + size; }
};

// A host range that dispatches to a device window.
struct Mapping {
    uintptr_t hostStart;  // the address that corresponds to window offset winOffset
    uint32_t size;
    Window *win;
    uint32_t winOffset;
    std::atomic<bool> live{true};
};

// A VirtualAlloc range and what VirtualCopy bound inside it.
struct Reservation {
    uintptr_t base;
    uint32_t size;
    bool committed;  // plain read/write memory (MEM_COMMIT)
    struct Binding {
        uintptr_t host;
        uint32_t size;
        uint32_t phys;      // RAM bindings: physical address of host
        Mapping *mapping;   // device bindings
    };
    std::vector<Binding> bindings;
};

struct DmaBlock {
    uint32_t size;
    bool commonBuffer;  // HalAllocateCommonBuffer, else AllocPhysMem
};

// Configuration of the bus. Lock order: the bus lock may be held when this mutex is taken, never the
// other way round.
struct BusState {
    std::mutex mu;
    std::vector<Window *> windows;              // live ones
    std::vector<std::unique_ptr<Window>> allWindows;
    std::vector<Ram> rams;
    std::vector<std::unique_ptr<Mapping>> allMappings;
    std::map<uintptr_t, Mapping *> deviceMaps;  // MmMapIoSpace of a window, by returned pointer
    std::multimap<uintptr_t, uint32_t> ramMaps;  // MmMapIoSpace of RAM, by returned pointer
    std::map<uintptr_t, Reservation> reservations;
    bool poolSet = false;
    uint32_t poolBase = 0;
    uint32_t poolSize = 0;
    std::map<uint32_t, DmaBlock> dmaBlocks;  // by physical address
};

BusState &Bus();

// Host page -> device mapping; read without a lock by every accessor.
extern std::atomic<Mapping *> g_pages[HOST_PAGES];

void SetPages(uintptr_t start, uint64_t size, Mapping *m);

inline Mapping *PageLookup(const volatile void *p) {
    return g_pages[(uintptr_t)p >> PAGE_SHIFT].load(std::memory_order_acquire);
}


// ---- Lookups (bus.cpp; with Bus().mu held) --------------------------------------------------------
Window *FindWindow(BusState &s, uint64_t phys, uint64_t size);
Ram *FindRam(BusState &s, uint64_t phys, uint64_t size);
inline bool Overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }
bool RangeTaken(BusState &s, uint32_t phys, uint32_t size);
bool HostToPhysLocked(BusState &s, uintptr_t p, uint32_t *phys);
Mapping *NewMapping(BusState &s, uintptr_t host, uint32_t size, Window *w, uint32_t winOffset);
void KillMapping(Mapping *m);
void LogF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Mapping helpers (bus_map.cpp) that the bus's own teardown needs.
void ReleaseReservation(Reservation &r);

// ---- Bus lock (bus_lock.cpp) --------------------------------------------------------------------
// Owner thread and depth; see bus_lock.cpp. The fast paths are inline: every register access takes it.
extern thread_local char tl_self __attribute__((tls_model("initial-exec")));
inline uintptr_t Self() { return (uintptr_t)&tl_self; }

extern std::atomic<uintptr_t> g_lockOwner;
extern unsigned g_lockDepth;  // touched by the owner only
extern std::atomic<unsigned> g_lockWaiters;
extern std::atomic<uintptr_t> g_handoffFrom;  // the releaser that must let a waiter go first

void LockContended(uintptr_t me);

inline void LockAcquire() {
    uintptr_t me = Self();
    if (g_lockOwner.load(std::memory_order_relaxed) == me) {
        ++g_lockDepth;
        return;
    }
    uintptr_t expected = 0;
    if (g_handoffFrom.load(std::memory_order_relaxed) == 0 &&
        g_lockOwner.compare_exchange_strong(expected, me, std::memory_order_acquire, std::memory_order_relaxed)) {
        g_lockDepth = 1;
        return;
    }
    LockContended(me);
    g_lockDepth = 1;
}

inline bool LockRelease() {
    uintptr_t me = Self();
    if (g_lockOwner.load(std::memory_order_relaxed) != me) return false;
    if (--g_lockDepth == 0) {
        if (g_lockWaiters.load(std::memory_order_relaxed) != 0) g_handoffFrom.store(me, std::memory_order_relaxed);
        g_lockOwner.store(0, std::memory_order_release);
    }
    return true;
}

// The accessors' own guard: the bus lock without a call through the library's exported entry.
struct LocalGuard {
    LocalGuard() { LockAcquire(); }
    ~LocalGuard() { LockRelease(); }
    LocalGuard(const LocalGuard &) = delete;
    LocalGuard &operator=(const LocalGuard &) = delete;
};

}  // namespace busimpl
}  // namespace kv
