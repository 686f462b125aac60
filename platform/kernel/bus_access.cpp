// The register and port accessors: a mapped address goes back to (window, offset) through the page
// table and the access reaches the model with the bus lock held; anything else is plain memory.
#include <stdio.h>

#include "bus_internal.h"

namespace kv {
namespace busimpl {
namespace {

// ---- Register dispatch ------------------------------------------------------------------------
// Reports why an access through mapping m cannot reach a device (kept out of the fast path).
__attribute__((noinline, cold)) void BadAccess(Mapping *m, uintptr_t addr, unsigned width) {
    // The order of the tests matters: the later messages use d, so a missing device is ruled out
    // first, and misalignment is what remains when the other causes are excluded.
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
    // Loaded once, so the pointer tested is the one handed back.
    BusDevice *d = m->win->dev.load(std::memory_order_acquire);
    // Mapping start 0x5000 with window offset 0x100 turns address 0x5008 into offset 0x108. For an
    // address outside the mapping the result is meaningless, but the check below then fails and it
    // is not used.
    uint32_t off = m->winOffset + (uint32_t)(addr - m->hostStart);
    // The page table works in whole pages, so the exact bounds are tested here: in a 0x10-byte
    // mapping a 4-byte access at 0xC fits and one at 0xE does not. Alignment is judged on the
    // physical address, not on the host pointer.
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
    // Stays held until the model returns, which keeps the device from being removed in the middle
    // of the access. A refused read yields 0.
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
    // A refused write is dropped after the report; the caller gets no error.
    if (Resolve<WIDTH>(m, (uintptr_t)p, &dev, &off)) dev->BusWrite(off, value, WIDTH);
}

template <class T>
inline T Read(const volatile T *p) {
    Mapping *m = PageLookup(p);
    // Without a device mapping the pointer is used directly, so RAM pays for the table lookup and
    // no lock.
    if (!m) return *p;
    // The cast narrows the model's 32-bit result to the register type: 0x1FF read as UCHAR gives
    // 0xFF.
    return (T)DeviceRead<sizeof(T)>(m, p);
}

template <class T>
inline void Write(volatile T *p, T v) {
    // Same choice as in Read, with the access width taken from the pointer's type.
    Mapping *m = PageLookup(p);
    if (!m) {
        *p = v;
        return;
    }
    DeviceWrite<sizeof(T)>(m, p, v);
}

}  // namespace
}  // namespace busimpl
}  // namespace kv

using namespace kv;
using namespace kv::busimpl;

// ---- Register and port accessors --------------------------------------------------------------
extern "C" UCHAR READ_REGISTER_UCHAR(volatile const UCHAR *Register) { return Read(Register); }
extern "C" USHORT READ_REGISTER_USHORT(volatile const USHORT *Register) { return Read(Register); }
extern "C" ULONG READ_REGISTER_ULONG(volatile const ULONG *Register) { return Read(Register); }
extern "C" void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value) { Write(Register, Value); }
extern "C" void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value) { Write(Register, Value); }
extern "C" void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value) { Write(Register, Value); }
// Port accessors take the same path as register accessors; there is no separate port address
// space.
extern "C" UCHAR READ_PORT_UCHAR(volatile const UCHAR *Port) { return Read(Port); }
extern "C" USHORT READ_PORT_USHORT(volatile const USHORT *Port) { return Read(Port); }
extern "C" ULONG READ_PORT_ULONG(volatile const ULONG *Port) { return Read(Port); }
extern "C" void WRITE_PORT_UCHAR(volatile UCHAR *Port, UCHAR Value) { Write(Port, Value); }
extern "C" void WRITE_PORT_USHORT(volatile USHORT *Port, USHORT Value) { Write(Port, Value); }
extern "C" void WRITE_PORT_ULONG(volatile ULONG *Port, ULONG Value) { Write(Port, Value); }

// Reads the same port address Count times without advancing it. Count is in elements, so 8 moves
// 16 bytes, and 0 touches nothing.
extern "C" void READ_PORT_BUFFER_USHORT(volatile const USHORT *Port, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = Read(Port);
}
extern "C" void WRITE_PORT_BUFFER_USHORT(volatile USHORT *Port, const USHORT *Buffer, ULONG Count) {
    // The lock is taken anew for each element, so another thread's access can fall between two of
    // them.
    for (ULONG i = 0; i < Count; ++i) Write(Port, Buffer[i]);
}
extern "C" void READ_PORT_BUFFER_UCHAR(volatile const UCHAR *Port, PUCHAR Buffer, ULONG Count) {
    // If the port has no usable device, each element is reported on its own and stored as 0.
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = Read(Port);
}
extern "C" void WRITE_PORT_BUFFER_UCHAR(volatile UCHAR *Port, const UCHAR *Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) Write(Port, Buffer[i]);
}
