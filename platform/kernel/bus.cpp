// The simulated physical bus: RAM regions backed by shared memory, device windows owned by models,
// register mappings, the register and port accessors, DMA memory and the bus lock.
//
// RAM is a memfd mapped MAP_SHARED, so several virtual views can alias one physical page. A device
// mapping is a host range reserved without access rights: a raw dereference faults, and the accessors
// turn the address back into (window, offset) through a flat page table that is read without a lock.
// Mapping and window records are never freed, so a lookup racing with an unmap never sees freed memory.
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "kv_bus.h"
#include "kv_internal.h"

namespace kv {
namespace {

const uint32_t PAGE_SHIFT = 12;
const uint32_t PAGE_SIZE = 1u << PAGE_SHIFT;
const uint32_t PAGE_MASK = PAGE_SIZE - 1;
const size_t HOST_PAGES = size_t(1) << (32 - PAGE_SHIFT);
const unsigned PHYS_SHIFT_VIRTUALCOPY = 8;  // VirtualCopy's PAGE_PHYSICAL source is phys >> 8
const unsigned PHYS_BITS_VIRTUALCOPY = 32 - PHYS_SHIFT_VIRTUALCOPY;
const size_t LOG_LINE = 160;  // longest platform log line built here

uint64_t PageRoundUp(uint64_t n) { return (n + PAGE_MASK) & ~uint64_t(PAGE_MASK); }
uint64_t AlignUp(uint64_t n, uint64_t align) { return (n + align - 1) / align * align; }

void LogF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void LogF(const char *fmt, ...) {
    char buf[LOG_LINE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LogAppend(buf);
}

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

BusState &Bus() {
    static BusState *s = new BusState;  // never destroyed: model threads may outlive main
    return *s;
}

// Host page -> device mapping; read without a lock by every accessor.
std::atomic<Mapping *> g_pages[HOST_PAGES];

void SetPages(uintptr_t start, uint64_t size, Mapping *m) {
    if (size == 0) return;
    uintptr_t first = start >> PAGE_SHIFT;
    uintptr_t last = (uintptr_t)((start + size - 1) >> PAGE_SHIFT);
    for (uintptr_t p = first; p <= last; ++p) g_pages[p].store(m, std::memory_order_release);
}

inline Mapping *PageLookup(const volatile void *p) {
    return g_pages[(uintptr_t)p >> PAGE_SHIFT].load(std::memory_order_acquire);
}

// ---- Lookups (with Bus().mu held) -------------------------------------------------------------
Window *FindWindow(BusState &s, uint64_t phys, uint64_t size) {
    for (Window *w : s.windows)
        if (w->Contains(phys, size)) return w;
    return nullptr;
}

Ram *FindRam(BusState &s, uint64_t phys, uint64_t size) {
    for (Ram &r : s.rams)
        if (r.Contains(phys, size)) return &r;
    return nullptr;
}

bool Overlaps(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

bool RangeTaken(BusState &s, uint32_t phys, uint32_t size) {
    for (Window *w : s.windows)
        if (Overlaps(phys, size, w->phys, w->size)) return true;
    for (Ram &r : s.rams)
        if (Overlaps(phys, size, r.phys, r.size)) return true;
    return false;
}

bool HostToPhysLocked(BusState &s, uintptr_t p, uint32_t *phys) {
    for (Ram &r : s.rams) {
        uintptr_t base = (uintptr_t)r.host;
        if (p >= base && p - base < r.size) {
            *phys = r.phys + (uint32_t)(p - base);
            return true;
        }
    }
    for (auto &kvp : s.reservations)
        for (auto &b : kvp.second.bindings)
            if (!b.mapping && p >= b.host && p - b.host < b.size) {
                *phys = b.phys + (uint32_t)(p - b.host);
                return true;
            }
    return false;
}

Mapping *NewMapping(BusState &s, uintptr_t host, uint32_t size, Window *w, uint32_t winOffset) {
    s.allMappings.emplace_back(new Mapping);
    Mapping *m = s.allMappings.back().get();
    m->hostStart = host;
    m->size = size;
    m->win = w;
    m->winOffset = winOffset;
    SetPages(host, size, m);
    return m;
}

void KillMapping(Mapping *m) {
    m->live.store(false, std::memory_order_release);
    SetPages(m->hostStart, m->size, nullptr);
}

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
inline uintptr_t Self() { return (uintptr_t)&tl_self; }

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

// ---- Model errors -----------------------------------------------------------------------------
// ---- Register dispatch ------------------------------------------------------------------------
// Reports why an access through mapping m cannot reach a device (kept out of the fast path).
__attribute__((noinline, cold)) void BadAccess(Mapping *m, uintptr_t addr, unsigned width) {
    char buf[LOG_LINE];
    BusDevice *d = m->win->dev.load(std::memory_order_acquire);
    if (!m->live.load(std::memory_order_acquire))
        snprintf(buf, sizeof buf, "register access through an unmapped pointer");
    else if (!d)
        snprintf(buf, sizeof buf, "register access at window 0x%08X whose device was removed", m->win->phys);
    else if (addr < m->hostStart || addr - m->hostStart + width > m->size)
        snprintf(buf, sizeof buf, "%s: %u-byte access outside the mapped range", d->BusName(), width);
    else
        snprintf(buf, sizeof buf, "%s: misaligned %u-byte access at offset 0x%X", d->BusName(), width,
                 m->winOffset + (uint32_t)(addr - m->hostStart));
    ModelError(buf);
}

// With the bus lock held: the device and window offset of an access through mapping m, or false after
// reporting the driver error.
template <unsigned WIDTH>
inline bool Resolve(Mapping *m, uintptr_t addr, BusDevice **dev, uint32_t *offset) {
    BusDevice *d = m->win->dev.load(std::memory_order_acquire);
    uint32_t off = m->winOffset + (uint32_t)(addr - m->hostStart);
    bool ok = d && m->live.load(std::memory_order_acquire) && addr >= m->hostStart &&
              addr - m->hostStart + WIDTH <= m->size && ((m->win->phys + off) & (WIDTH - 1)) == 0;
    if (__builtin_expect(!ok, 0)) {
        BadAccess(m, addr, WIDTH);
        return false;
    }
    *dev = d;
    *offset = off;
    return true;
}

template <unsigned WIDTH>
uint32_t DeviceRead(Mapping *m, const volatile void *p) {
    LocalGuard g;
    BusDevice *dev;
    uint32_t off;
    if (!Resolve<WIDTH>(m, (uintptr_t)p, &dev, &off)) return 0;
    return dev->BusRead(off, WIDTH);
}

template <unsigned WIDTH>
void DeviceWrite(Mapping *m, volatile void *p, uint32_t value) {
    LocalGuard g;
    BusDevice *dev;
    uint32_t off;
    if (Resolve<WIDTH>(m, (uintptr_t)p, &dev, &off)) dev->BusWrite(off, value, WIDTH);
}

template <class T>
inline T Read(const volatile T *p) {
    Mapping *m = PageLookup(p);
    if (!m) return *p;
    return (T)DeviceRead<sizeof(T)>(m, p);
}

template <class T>
inline void Write(volatile T *p, T v) {
    Mapping *m = PageLookup(p);
    if (!m) {
        *p = v;
        return;
    }
    DeviceWrite<sizeof(T)>(m, p, v);
}

// ---- DMA pool (with Bus().mu held) ------------------------------------------------------------
// First fit in page granules at the given alignment; false when the pool has no room.
bool PoolAlloc(BusState &s, uint32_t length, uint64_t align, bool commonBuffer, uint32_t *phys) {
    if (!s.poolSet) return false;
    uint64_t need = PageRoundUp(length);
    uint64_t end = uint64_t(s.poolBase) + s.poolSize;
    uint64_t cand = AlignUp(s.poolBase, align);
    for (auto &b : s.dmaBlocks) {
        if (cand + need <= b.first) break;
        cand = AlignUp(uint64_t(b.first) + b.second.size, align);  // blocks are sorted
    }
    if (cand + need > end) return false;
    s.dmaBlocks[(uint32_t)cand] = DmaBlock{(uint32_t)need, commonBuffer};
    *phys = (uint32_t)cand;
    return true;
}

// Frees the block that starts at host address p; false when there is none of that kind.
bool PoolFree(BusState &s, const void *p, bool commonBuffer, uint32_t *phys) {
    if (!HostToPhysLocked(s, (uintptr_t)p, phys)) return false;
    auto it = s.dmaBlocks.find(*phys);
    if (it == s.dmaBlocks.end() || it->second.commonBuffer != commonBuffer) return false;
    s.dmaBlocks.erase(it);
    return true;
}

void *PoolAllocZeroed(uint32_t length, uint64_t align, bool commonBuffer, uint32_t *phys) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!PoolAlloc(s, length, align, commonBuffer, phys)) return nullptr;
    Ram *r = FindRam(s, *phys, s.dmaBlocks[*phys].size);
    uint8_t *host = r->host + (*phys - r->phys);
    memset(host, 0, s.dmaBlocks[*phys].size);
    return host;
}

// ---- Mapping helpers --------------------------------------------------------------------------
void *MapRam(BusState &s, Ram *r, uint32_t phys, uint32_t size) {
    void *p = r->host + (phys - r->phys);
    s.ramMaps.emplace((uintptr_t)p, size);
    Track(RES_MAPPINGS, +1);
    return p;
}

void *MapDevice(BusState &s, Window *w, uint32_t phys, uint32_t size) {
    uint32_t pageOff = phys & PAGE_MASK;
    size_t span = (size_t)PageRoundUp(uint64_t(pageOff) + size);
    void *base = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uintptr_t host = (uintptr_t)base + pageOff;
    Mapping *m = NewMapping(s, host, size, w, phys - w->phys);
    s.deviceMaps[host] = m;
    Track(RES_MAPPINGS, +1);
    return (void *)host;
}

void UnmapDevice(BusState &s, std::map<uintptr_t, Mapping *>::iterator it) {
    Mapping *m = it->second;
    uintptr_t base = m->hostStart & ~uintptr_t(PAGE_MASK);
    size_t span = (size_t)PageRoundUp(uint64_t(m->hostStart - base) + m->size);
    KillMapping(m);
    munmap((void *)base, span);
    s.deviceMaps.erase(it);
    Track(RES_MAPPINGS, -1);
}

Reservation *FindReservationFor(BusState &s, uintptr_t p, uint64_t size) {
    auto it = s.reservations.upper_bound(p);
    if (it == s.reservations.begin()) return nullptr;
    --it;
    Reservation &r = it->second;
    if (p < r.base || p + size > uint64_t(r.base) + r.size) return nullptr;
    return &r;
}

bool BindingOverlaps(const Reservation &r, uintptr_t p, uint64_t size) {
    for (auto &b : r.bindings)
        if (Overlaps(p, size, b.host, b.size)) return true;
    return false;
}

void ReleaseReservation(Reservation &r) {
    for (auto &b : r.bindings)
        if (b.mapping) KillMapping(b.mapping);
    munmap((void *)r.base, r.size);
    Track(RES_MAPPINGS, -1);
}

}  // namespace

// ---- Bus windows and RAM ----------------------------------------------------------------------
bool BusAddDevice(uint32_t phys, uint32_t size, BusDevice *dev) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!dev || size == 0 || uint64_t(phys) + size > (uint64_t(1) << 32) || RangeTaken(s, phys, size)) return false;
    s.allWindows.emplace_back(new Window(phys, size, dev));
    s.windows.push_back(s.allWindows.back().get());
    return true;
}

void BusRemoveDevice(BusDevice *dev) {
    LocalGuard g;  // no access to the device is in flight once this returns
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    auto gone = [dev](Window *w) {
        if (w->dev.load() != dev) return false;
        w->dev.store(nullptr);
        return true;
    };
    s.windows.erase(std::remove_if(s.windows.begin(), s.windows.end(), gone), s.windows.end());
}

bool BusAddRam(uint32_t phys, uint32_t size, const char *name) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    if (size == 0 || (phys & PAGE_MASK) != 0 || uint64_t(phys) + size > (uint64_t(1) << 32) ||
        RangeTaken(s, phys, size))
        return false;
    const char *label = name ? name : "ram";
    int fd = memfd_create(label, MFD_CLOEXEC);
    if (fd < 0) return false;
    size_t span = (size_t)PageRoundUp(size);
    void *host = MAP_FAILED;
    if (ftruncate(fd, (off_t)span) == 0)
        host = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (host == MAP_FAILED) {
        close(fd);
        return false;
    }
    s.rams.push_back(Ram{phys, size, fd, (uint8_t *)host, label});
    return true;
}

bool BusSetDmaPool(uint32_t phys, uint32_t size) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    if (size < PAGE_SIZE || (phys & PAGE_MASK) != 0 || !FindRam(s, phys, size)) return false;
    s.poolSet = true;
    s.poolBase = phys;
    s.poolSize = size & ~PAGE_MASK;
    return true;
}

void BusReset() {
    LocalGuard g;
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    for (Window *w : s.windows) w->dev.store(nullptr);
    s.windows.clear();
    for (Ram &r : s.rams) {
        munmap(r.host, (size_t)PageRoundUp(r.size));
        close(r.fd);
    }
    s.rams.clear();
    s.poolSet = false;
    s.dmaBlocks.clear();
}

// ---- RAM by physical address ------------------------------------------------------------------
void *PhysToHost(uint32_t phys, uint32_t size) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    Ram *r = FindRam(s, phys, size ? size : 1);
    return r ? r->host + (phys - r->phys) : nullptr;
}

bool PhysRead(uint32_t phys, void *dst, uint32_t size) {
    void *src = PhysToHost(phys, size);
    if (!src || (!dst && size)) return false;
    memcpy(dst, src, size);
    return true;
}

bool PhysWrite(uint32_t phys, const void *src, uint32_t size) {
    void *dst = PhysToHost(phys, size);
    if (!dst || (!src && size)) return false;
    memcpy(dst, src, size);
    return true;
}

bool HostToPhys(const void *p, uint32_t *phys) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    uint32_t pa;
    if (!HostToPhysLocked(s, (uintptr_t)p, &pa)) return false;
    if (phys) *phys = pa;
    return true;
}

// ---- Accesses by physical address -------------------------------------------------------------
namespace {
// With the bus lock held: the device and offset at phys, or RAM; logs when nothing is there.
bool ResolvePhys(uint32_t phys, unsigned width, BusDevice **dev, uint32_t *offset, uint8_t **ram) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    *dev = nullptr;
    *ram = nullptr;
    if (Window *w = FindWindow(s, phys, width)) {
        *dev = w->dev.load();
        *offset = phys - w->phys;
        return true;
    }
    if (Ram *r = FindRam(s, phys, width)) {
        *ram = r->host + (phys - r->phys);
        return true;
    }
    return false;
}

bool ValidWidth(unsigned width) { return width == 1 || width == 2 || width == 4; }
uint32_t WidthMask(unsigned width) { return width == sizeof(uint32_t) ? ~0u : (1u << (8 * width)) - 1; }

void NoDevice(const char *what, uint32_t phys, unsigned width) {
    char buf[LOG_LINE];
    snprintf(buf, sizeof buf, "bus %s of %u bytes at 0x%08X: no device", what, width, phys);
    ModelError(buf);
}
}  // namespace

uint32_t BusRead(uint32_t phys, unsigned width) {
    LocalGuard g;
    BusDevice *dev;
    uint32_t off = 0;
    uint8_t *ram;
    if (!ValidWidth(width) || !ResolvePhys(phys, width, &dev, &off, &ram)) {
        NoDevice("read", phys, width);
        return 0;
    }
    if (dev) return dev->BusRead(off, width) & WidthMask(width);
    uint32_t v = 0;
    memcpy(&v, ram, width);  // little endian, as the target
    return v;
}

void BusWrite(uint32_t phys, uint32_t value, unsigned width) {
    LocalGuard g;
    BusDevice *dev;
    uint32_t off = 0;
    uint8_t *ram;
    if (!ValidWidth(width) || !ResolvePhys(phys, width, &dev, &off, &ram)) {
        NoDevice("write", phys, width);
        return;
    }
    value &= WidthMask(width);
    if (dev)
        dev->BusWrite(off, value, width);
    else
        memcpy(ram, &value, width);
}

// ---- Bus lock ---------------------------------------------------------------------------------
void BusLockAcquire() { LockAcquire(); }

void BusLockRelease() {
    if (!LockRelease()) LogAppend("BusLockRelease: the bus lock is not held by this thread\r\n");
}

}  // namespace kv

using namespace kv;

// ---- Register windows -------------------------------------------------------------------------
extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable) {
    if (FaultCheckAt("MmMapIoSpace", PhysicalAddress.LowPart)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uint32_t phys = PhysicalAddress.LowPart;
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    if (PhysicalAddress.HighPart == 0 && NumberOfBytes != 0) {
        if (Ram *r = FindRam(s, phys, NumberOfBytes)) return MapRam(s, r, phys, NumberOfBytes);
        if (Window *w = FindWindow(s, phys, NumberOfBytes)) return MapDevice(s, w, phys, NumberOfBytes);
    }
    LogF("MmMapIoSpace: no device at 0x%08X (%u bytes)\r\n", phys, NumberOfBytes);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

extern "C" void MmUnmapIoSpace(PVOID BaseAddress, ULONG NumberOfBytes) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    auto dev = s.deviceMaps.find((uintptr_t)BaseAddress);
    if (dev != s.deviceMaps.end()) {
        UnmapDevice(s, dev);
        return;
    }
    auto ram = s.ramMaps.find((uintptr_t)BaseAddress);
    if (ram != s.ramMaps.end()) {
        s.ramMaps.erase(ram);
        Track(RES_MAPPINGS, -1);
        return;
    }
    LogF("MmUnmapIoSpace: ERROR: 0x%08X is not a mapped address\r\n", (unsigned)(uintptr_t)BaseAddress);
}

// ---- Virtual ranges ---------------------------------------------------------------------------
extern "C" LPVOID VirtualAlloc(LPVOID lpAddress, DWORD dwSize, DWORD flAllocationType, DWORD flProtect) {
    if (FaultCheck("VirtualAlloc")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    bool commit = (flAllocationType & MEM_COMMIT) != 0;
    bool reserve = (flAllocationType & MEM_RESERVE) != 0;
    if (lpAddress || dwSize == 0 || (!commit && !reserve)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t span = (size_t)PageRoundUp(dwSize);
    int prot = commit && !(flProtect & PAGE_NOACCESS) ? PROT_READ | PROT_WRITE : PROT_NONE;
    void *p = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    s.reservations[(uintptr_t)p] = Reservation{(uintptr_t)p, (uint32_t)span, commit, {}};
    Track(RES_MAPPINGS, +1);
    return p;
}

namespace {
BOOL CopyFail(DWORD err, const char *why, uintptr_t dest, uint32_t phys) {
    LogF("VirtualCopy: %s (0x%08X <- 0x%08X)\r\n", why, (unsigned)dest, phys);
    SetLastError(err);
    return FALSE;
}

BOOL BindRam(Reservation &r, Ram &ram, uintptr_t dest, uint32_t phys, uint32_t size) {
    if (((phys - ram.phys) & PAGE_MASK) != 0)
        return CopyFail(ERROR_INVALID_PARAMETER, "RAM source is not page aligned", dest, phys);
    size_t span = (size_t)PageRoundUp(size);
    void *p = mmap((void *)dest, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, ram.fd,
                   (off_t)(phys - ram.phys));
    if (p == MAP_FAILED) return CopyFail(ERROR_NOT_ENOUGH_MEMORY, "cannot map RAM", dest, phys);
    r.bindings.push_back(Reservation::Binding{dest, size, phys, nullptr});
    return TRUE;
}
}  // namespace

extern "C" BOOL VirtualCopy(LPVOID lpvDest, LPVOID lpvSrc, DWORD cbSize, DWORD fdwProtect) {
    if (FaultCheck("VirtualCopy")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    uintptr_t dest = (uintptr_t)lpvDest;
    uintptr_t src = (uintptr_t)lpvSrc;
    if (!(fdwProtect & PAGE_PHYSICAL))
        return CopyFail(ERROR_NOT_SUPPORTED, "only physical sources are supported", dest, (uint32_t)src);
    uint32_t phys = (uint32_t)(src << PHYS_SHIFT_VIRTUALCOPY);
    if ((src >> PHYS_BITS_VIRTUALCOPY) != 0)
        return CopyFail(ERROR_INVALID_PARAMETER, "source beyond 4 GiB", dest, phys);
    if (cbSize == 0 || (dest & PAGE_MASK) != 0)
        return CopyFail(ERROR_INVALID_PARAMETER, "bad destination or size", dest, phys);
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    Reservation *r = FindReservationFor(s, dest, cbSize);
    if (!r || r->committed || BindingOverlaps(*r, dest, cbSize))
        return CopyFail(ERROR_INVALID_PARAMETER, "destination is not a free reserved range", dest, phys);
    if (Ram *ram = FindRam(s, phys, cbSize)) return BindRam(*r, *ram, dest, phys, cbSize);
    Window *w = FindWindow(s, phys, cbSize);
    if (!w) return CopyFail(ERROR_INVALID_PARAMETER, "no device at the source", dest, phys);
    Mapping *m = NewMapping(s, dest, cbSize, w, phys - w->phys);
    r->bindings.push_back(Reservation::Binding{dest, cbSize, phys, m});
    return TRUE;
}

extern "C" BOOL VirtualFree(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.reservations.find((uintptr_t)lpAddress);
    if (dwFreeType != MEM_RELEASE || dwSize != 0 || it == s.reservations.end()) {
        LogF("VirtualFree: ERROR: cannot release 0x%08X\r\n", (unsigned)(uintptr_t)lpAddress);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ReleaseReservation(it->second);
    s.reservations.erase(it);
    return TRUE;
}

// ---- DMA memory -------------------------------------------------------------------------------
namespace {
const USHORT DMA_ADAPTER_SIZE = sizeof(DMA_ADAPTER_OBJECT);
}

extern "C" PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length,
                                         PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled) {
    if (FaultCheck("HalAllocateCommonBuffer")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!DmaAdapter || DmaAdapter->ObjectSize != DMA_ADAPTER_SIZE || !LogicalAddress || Length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t phys;
    void *p = PoolAllocZeroed(Length, PAGE_SIZE, true, &phys);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    LogicalAddress->QuadPart = phys;
    Track(RES_COMMON_BUFFERS, +1);
    return p;
}

extern "C" void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                    PVOID VirtualAddress, BOOLEAN CacheEnabled) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    uint32_t phys = 0;
    if (!PoolFree(s, VirtualAddress, true, &phys)) {
        LogF("HalFreeCommonBuffer: ERROR: 0x%08X is not a common buffer\r\n", (unsigned)(uintptr_t)VirtualAddress);
        return;
    }
    if (LogicalAddress.QuadPart != (LONGLONG)phys)
        LogF("HalFreeCommonBuffer: ERROR: logical address 0x%08X does not match the buffer at 0x%08X\r\n",
             LogicalAddress.LowPart, phys);
    Track(RES_COMMON_BUFFERS, -1);
}

extern "C" LPVOID AllocPhysMem(DWORD cbSize, DWORD fdwProtect, DWORD dwAlignmentMask, DWORD dwFlags,
                               PULONG pPhysicalAddress) {
    if (FaultCheck("AllocPhysMem")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The mask must be of the form 2^n - 1; alignment is never finer than a page.
    bool maskOk = (dwAlignmentMask & (dwAlignmentMask + 1)) == 0;
    if (cbSize == 0 || !pPhysicalAddress || !maskOk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t align = std::max<uint64_t>(PAGE_SIZE, uint64_t(dwAlignmentMask) + 1);
    uint32_t phys;
    void *p = PoolAllocZeroed(cbSize, align, false, &phys);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *pPhysicalAddress = phys;
    Track(RES_PHYS_MEM, +1);
    return p;
}

extern "C" BOOL FreePhysMem(LPVOID lpvAddress) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    uint32_t phys;
    if (!PoolFree(s, lpvAddress, false, &phys)) {
        LogF("FreePhysMem: ERROR: 0x%08X is not physical memory\r\n", (unsigned)(uintptr_t)lpvAddress);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Track(RES_PHYS_MEM, -1);
    return TRUE;
}

// ---- Bus access handles -----------------------------------------------------------------------
namespace {
class BusAccess : public KObject {
public:
    explicit BusAccess(LPCWSTR key) : KObject(ObjType::BusAccess), activeKey(key) {}
    std::u16string activeKey;
    void HandleClosed() override { Track(RES_BUS_HANDLES, -1); }
};
}  // namespace

extern "C" HANDLE CreateBusAccessHandle(LPCWSTR lpActiveRegPath) {
    if (FaultCheck("CreateBusAccessHandle")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!lpActiveRegPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE h = HandleOpen(new BusAccess(lpActiveRegPath));
    if (h) Track(RES_BUS_HANDLES, +1);
    return h;
}

extern "C" void CloseBusAccessHandle(HANDLE hBusAccess) {
    KObject *o = HandleGetTyped(hBusAccess, ObjType::BusAccess);
    if (!o) {
        LogF("CloseBusAccessHandle: ERROR: 0x%08X is not a bus access handle\r\n", (unsigned)(uintptr_t)hBusAccess);
        return;
    }
    ObjUnref(o);
    CloseHandle(hBusAccess);
}

// ---- Register and port accessors --------------------------------------------------------------
extern "C" UCHAR READ_REGISTER_UCHAR(volatile const UCHAR *Register) { return Read(Register); }
extern "C" USHORT READ_REGISTER_USHORT(volatile const USHORT *Register) { return Read(Register); }
extern "C" ULONG READ_REGISTER_ULONG(volatile const ULONG *Register) { return Read(Register); }
extern "C" void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value) { Write(Register, Value); }
extern "C" void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value) { Write(Register, Value); }
extern "C" void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value) { Write(Register, Value); }
extern "C" UCHAR READ_PORT_UCHAR(volatile const UCHAR *Port) { return Read(Port); }
extern "C" USHORT READ_PORT_USHORT(volatile const USHORT *Port) { return Read(Port); }
extern "C" ULONG READ_PORT_ULONG(volatile const ULONG *Port) { return Read(Port); }
extern "C" void WRITE_PORT_UCHAR(volatile UCHAR *Port, UCHAR Value) { Write(Port, Value); }
extern "C" void WRITE_PORT_USHORT(volatile USHORT *Port, USHORT Value) { Write(Port, Value); }
extern "C" void WRITE_PORT_ULONG(volatile ULONG *Port, ULONG Value) { Write(Port, Value); }

extern "C" void READ_PORT_BUFFER_USHORT(volatile const USHORT *Port, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = Read(Port);
}
extern "C" void WRITE_PORT_BUFFER_USHORT(volatile USHORT *Port, const USHORT *Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Write(Port, Buffer[i]);
}
extern "C" void READ_PORT_BUFFER_UCHAR(volatile const UCHAR *Port, PUCHAR Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = Read(Port);
}
extern "C" void WRITE_PORT_BUFFER_UCHAR(volatile UCHAR *Port, const UCHAR *Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Write(Port, Buffer[i]);
}
