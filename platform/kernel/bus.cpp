// The simulated physical bus: device windows owned by models, RAM regions backed by shared memory, the
// page table of device mappings, and accesses by physical address (models and tests).
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "bus_internal.h"

namespace kv {
namespace busimpl {

// Keeps windows, RAM regions and host mappings in one shared state under a mutex, and turns
// physical addresses into a device and offset or a host pointer. New ranges are refused if they
// overlap an existing one, so the order in which windows and RAM are searched does not matter.
// Paths that call or remove a device take LocalGuard first and the mutex second, and the mutex is
// released before the model runs. Removed windows and dead mappings lose their device or live flag
// but stay allocated, because other threads may still hold pointers to them.
BusState &Bus() {
    static BusState *s = new BusState;  // never destroyed: model threads may outlive main
    return *s;
}

// Indexed by host address shifted right by PAGE_SHIFT; null marks a page without a device mapping.
// Entries are atomic so that a lookup needs no lock.
std::atomic<Mapping *> g_pages[HOST_PAGES];

void SetPages(uintptr_t start, uint64_t size, Mapping *m) {
    // Without this test a zero size at an address inside a page would still mark that page, since
    // first and last would be equal.
    if (size == 0) return;
    uintptr_t first = start >> PAGE_SHIFT;
    // Uses the last byte, not the end address. With 4 KiB pages, start 0x10000 and size 0x1000
    // touch page 0x10 alone; size 0x1001 adds page 0x11.
    uintptr_t last = (uintptr_t)((start + size - 1) >> PAGE_SHIFT);
    for (uintptr_t p = first; p <= last; ++p) g_pages[p].store(m, std::memory_order_release);
}

void LogF(const char *fmt, ...) {
    char buf[LOG_LINE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    LogAppend(buf);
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

bool RangeTaken(BusState &s, uint32_t phys, uint32_t size) {
    for (Window *w : s.windows)
        if (Overlaps(phys, size, w->phys, w->size)) return true;
    for (Ram &r : s.rams)
        if (Overlaps(phys, size, r.phys, r.size)) return true;
    return false;
}

// The caller holds the bus mutex. Comparing p - base with the size avoids forming an end address
// that could overflow. With base 0x7000 at physical 0x80000000, p 0x7010 gives 0x80000010.
bool HostToPhysLocked(BusState &s, uintptr_t p, uint32_t *phys) {
    for (Ram &r : s.rams) {
        uintptr_t base = (uintptr_t)r.host;
        if (p >= base && p - base < r.size) {
            *phys = r.phys + (uint32_t)(p - base);
            return true;
        }
    }
    // RAM may also be bound at a second host address inside a reservation. Bindings that carry a
    // Mapping are passed over, so their addresses yield no RAM address here.
    for (auto &kvp : s.reservations)
        for (auto &b : kvp.second.bindings)
            if (!b.mapping && p >= b.host && p - b.host < b.size) {
                *phys = b.phys + (uint32_t)(p - b.host);
                return true;
            }
    return false;
}

Mapping *NewMapping(BusState &s, uintptr_t host, uint32_t size, Window *w, uint32_t winOffset) {
    // allMappings owns the object through a smart pointer, so the raw pointer stays good when the
    // list grows.
    s.allMappings.emplace_back(new Mapping);
    Mapping *m = s.allMappings.back().get();
    m->hostStart = host;
    m->size = size;
    m->win = w;
    m->winOffset = winOffset;
    // Published last: the release store in SetPages makes the filled fields visible to a thread
    // that finds the mapping through the table.
    SetPages(host, size, m);
    return m;
}

// The mapping is not freed. A thread that fetched the pointer before the pages were cleared still
// finds live false and reports the access.
void KillMapping(Mapping *m) {
    m->live.store(false, std::memory_order_release);
    SetPages(m->hostStart, m->size, nullptr);
}

}  // namespace busimpl

using namespace busimpl;

// ---- Bus windows and RAM ----------------------------------------------------------------------
bool BusAddDevice(uint32_t phys, uint32_t size, BusDevice *dev) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    // The sum is 64-bit so that a range may end exactly at 4 GiB: 0xFFFFF000 plus 0x1000 is
    // allowed, where a 32-bit sum would wrap to 0.
    if (!dev || size == 0 || uint64_t(phys) + size > (uint64_t(1) << 32) || RangeTaken(s, phys, size)) return false;
    s.allWindows.emplace_back(new Window(phys, size, dev));
    s.windows.push_back(s.allWindows.back().get());
    return true;
}

void BusRemoveDevice(BusDevice *dev) {
    LocalGuard g;  // no access to the device is in flight once this returns
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    // Clears the device pointer as it selects, so one call drops every window of a device that has
    // several. The Window itself stays in allWindows for mappings that still refer to it.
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
    // The base must be page aligned but the size need not be. With 4 KiB pages, size 0x1800 maps
    // 0x2000 bytes, while the record keeps 0x1800 as its limit.
    size_t span = (size_t)PageRoundUp(size);
    void *host = MAP_FAILED;
    // A new memfd is empty, so it must be sized before its pages can be touched. host keeps
    // MAP_FAILED if ftruncate fails, so one test below covers both failures.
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
    // The pool must lie within one RAM region. Requiring a full page here keeps the rounded-down
    // size below from becoming 0.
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
        // Must round as BusAddRam did, to unmap the whole span. Pointers obtained from PhysToHost
        // are invalid afterwards.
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
    // A size of 0 is looked up as 1, so the address itself must still be in RAM.
    Ram *r = FindRam(s, phys, size ? size : 1);
    return r ? r->host + (phys - r->phys) : nullptr;
}

bool PhysRead(uint32_t phys, void *dst, uint32_t size) {
    void *src = PhysToHost(phys, size);
    // A null buffer is accepted for a size of 0. Device windows are not reached this way; an
    // address there fails.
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
    // Removal and reset clear the device and unlist the window under this same mutex, so a window
    // found here still has its device.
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
// Width 1 gives 0xFF and 2 gives 0xFFFF; width 4 is separate because shifting a 32-bit value by 32
// is undefined.
uint32_t WidthMask(unsigned width) { return width == sizeof(uint32_t) ? ~0u : (1u << (8 * width)) - 1; }

void NoDevice(const char *what, uint32_t phys, unsigned width) {
    char buf[LOG_LINE];
    snprintf(buf, sizeof buf, "bus %s of %u bytes at 0x%08X: no device", what, width, phys);
    ModelError(buf);
}
}  // namespace

uint32_t BusRead(uint32_t phys, unsigned width) {
    // Held across both the lookup and the model call, so BusRemoveDevice cannot finish in between.
    LocalGuard g;
    BusDevice *dev;
    uint32_t off = 0;
    uint8_t *ram;
    if (!ValidWidth(width) || !ResolvePhys(phys, width, &dev, &off, &ram)) {
        NoDevice("read", phys, width);
        return 0;
    }
    // Bits that the model returns above the access width are cut off.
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

}  // namespace kv
