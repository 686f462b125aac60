// Register mappings (MmMapIoSpace), virtual ranges (VirtualAlloc, VirtualCopy) and bus access handles.
#include <string.h>
#include <sys/mman.h>

#include "bus_internal.h"

namespace kv {
namespace busimpl {

// Call with the bus mutex held; the caller then removes the record from the reservations map.
// Counts down once per range, however many bindings it holds, to match the single count made by
// VirtualAlloc.
void ReleaseReservation(Reservation &r) {
    // Device mappings are killed before the addresses are given back. In the other order, a new
    // mmap could receive the same addresses while they still dispatched to the old window. RAM
    // bindings have no mapping and simply go with the munmap.
    for (auto &b : r.bindings)
        if (b.mapping) KillMapping(b.mapping);
    munmap((void *)r.base, r.size);
    Track(RES_MAPPINGS, -1);
}

namespace {

// ---- Mapping helpers --------------------------------------------------------------------------
void *MapRam(BusState &s, Ram *r, uint32_t phys, uint32_t size) {
    // Creates no new host mapping: the result points into the RAM's primary mapping, so mapping
    // the same address twice returns the same pointer. That is why ramMaps is a multimap with one
    // entry per call.
    void *p = r->host + (phys - r->phys);
    s.ramMaps.emplace((uintptr_t)p, size);
    Track(RES_MAPPINGS, +1);
    return p;
}

void *MapDevice(BusState &s, Window *w, uint32_t phys, uint32_t size) {
    uint32_t pageOff = phys & PAGE_MASK;
    // The offset within the page is kept in the returned address and must be part of the span. For
    // phys 0x10000F04 and size 0x200 the offset is 0xF04, the end is 0x1104, and two pages
    // (0x2000) are reserved.
    size_t span = (size_t)PageRoundUp(uint64_t(pageOff) + size);
    // No access rights, so a raw dereference faults and registers are reached only through the
    // accessors.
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

// Rebuilds the page base and span from the mapping with the same arithmetic as MapDevice, so the
// two must change together. As in ReleaseReservation, the mapping is killed before its addresses
// are released.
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
    // upper_bound gives the first range that starts above p, so the one before it is the only
    // candidate. With ranges at 0x10000 and 0x40000, p = 0x20000 steps back to 0x10000, and the
    // check below decides whether all of [p, p + size) fits in it.
    auto it = s.reservations.upper_bound(p);
    if (it == s.reservations.begin()) return nullptr;
    --it;
    Reservation &r = it->second;
    if (p < r.base || p + size > uint64_t(r.base) + r.size) return nullptr;
    return &r;
}

// Compares byte sizes that are not rounded to pages. VirtualCopy requires a page-aligned
// destination, so two bindings that do not overlap in bytes cannot share a page either.
bool BindingOverlaps(const Reservation &r, uintptr_t p, uint64_t size) {
    for (auto &b : r.bindings)
        if (Overlaps(p, size, b.host, b.size)) return true;
    return false;
}

}  // namespace
}  // namespace busimpl
}  // namespace kv

using namespace kv;
using namespace kv::busimpl;

// ---- Register windows -------------------------------------------------------------------------
extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, ULONG NumberOfBytes, BOOLEAN CacheEnable) {
    if (FaultCheckAt("MmMapIoSpace", PhysicalAddress.LowPart)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    uint32_t phys = PhysicalAddress.LowPart;
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    // A zero length or an address above 4 GiB skips both lookups and ends in the error below. RAM
    // is tried before device windows.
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
        // Erases by iterator to drop a single entry. Erasing by key would remove every mapping of
        // this address while the count fell by only one.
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
    // A range that is only reserved gets no access rights; its pages become usable when
    // VirtualCopy binds RAM or a device to them.
    int prot = commit && !(flProtect & PAGE_NOACCESS) ? PROT_READ | PROT_WRITE : PROT_NONE;
    void *p = mmap(nullptr, span, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    // The commit flag is kept because VirtualCopy refuses committed ranges as destinations.
    s.reservations[(uintptr_t)p] = Reservation{(uintptr_t)p, (uint32_t)span, commit, {}};
    Track(RES_MAPPINGS, +1);
    return p;
}

namespace {
// Returns FALSE so that a caller can log, set the last error and fail in one statement.
BOOL CopyFail(DWORD err, const char *why, uintptr_t dest, uint32_t phys) {
    LogF("VirtualCopy: %s (0x%08X <- 0x%08X)\r\n", why, (unsigned)dest, phys);
    SetLastError(err);
    return FALSE;
}

BOOL BindRam(Reservation &r, Ram &ram, uintptr_t dest, uint32_t phys, uint32_t size) {
    // mmap needs a page-aligned file offset, and that offset is the distance from the start of the
    // RAM.
    if (((phys - ram.phys) & PAGE_MASK) != 0)
        return CopyFail(ERROR_INVALID_PARAMETER, "RAM source is not page aligned", dest, phys);
    size_t span = (size_t)PageRoundUp(size);
    // MAP_FIXED replaces the reserved pages in place, and MAP_SHARED on the RAM's descriptor makes
    // them alias the same memory as the primary mapping. The caller must already have checked that
    // the range is reserved and unbound, since MAP_FIXED overwrites whatever is there.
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
    // The source is a physical address divided by 256: 0x100000 stands for 0x10000000. A source of
    // 0x1000000 would mean 4 GiB and be cut to 0 here, so the next check rejects any source with
    // bits above the low 24.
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
    // The destination itself corresponds to phys, even when phys is not page aligned; unlike
    // MapDevice, no page offset is added. The pages stay without access rights, so accesses still
    // go through the accessors.
    Mapping *m = NewMapping(s, dest, cbSize, w, phys - w->phys);
    r->bindings.push_back(Reservation::Binding{dest, cbSize, phys, m});
    return TRUE;
}

extern "C" BOOL VirtualFree(LPVOID lpAddress, DWORD dwSize, DWORD dwFreeType) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.reservations.find((uintptr_t)lpAddress);
    // Only a whole range can be released: the address must be exactly what VirtualAlloc returned,
    // and the size must be 0.
    if (dwFreeType != MEM_RELEASE || dwSize != 0 || it == s.reservations.end()) {
        LogF("VirtualFree: ERROR: cannot release 0x%08X\r\n", (unsigned)(uintptr_t)lpAddress);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Must come before the erase, which destroys the record and its list of bindings.
    ReleaseReservation(it->second);
    s.reservations.erase(it);
    return TRUE;
}

// ---- Bus access handles -----------------------------------------------------------------------
namespace {
class BusAccess : public KObject {
public:
    explicit BusAccess(LPCWSTR key) : KObject(ObjType::BusAccess), activeKey(key) {}
    std::u16string activeKey;
    // The handle count comes down here and not in CloseBusAccessHandle, which must not count as
    // well.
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
    // The lookup serves only to check the type, so that another kind of handle is not closed here.
    // The reference it returns is dropped before the handle is closed.
    KObject *o = HandleGetTyped(hBusAccess, ObjType::BusAccess);
    if (!o) {
        LogF("CloseBusAccessHandle: ERROR: 0x%08X is not a bus access handle\r\n", (unsigned)(uintptr_t)hBusAccess);
        return;
    }
    ObjUnref(o);
    CloseHandle(hBusAccess);
}
