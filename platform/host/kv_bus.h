// The simulated chip bus, for the models and the board: physical address space, device windows, RAM,
// interrupt lines and the bus lock. Drivers never include this header.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>

namespace kv {

// A block on the bus: the accessors turn a mapped address back into (window, offset) and call it.
class BusDevice {
public:
    virtual ~BusDevice() = default;
    virtual uint32_t BusRead(uint32_t offset, unsigned width) = 0;  // width in bytes: 1, 2 or 4
    virtual void BusWrite(uint32_t offset, uint32_t value, unsigned width) = 0;
    virtual const char *BusName() const = 0;
};

// Device windows and RAM regions. A window must not overlap another window or RAM.
bool BusAddDevice(uint32_t phys, uint32_t size, BusDevice *dev);
void BusRemoveDevice(BusDevice *dev);
bool BusAddRam(uint32_t phys, uint32_t size, const char *name);
// Common buffers and AllocPhysMem come from this part of RAM.
bool BusSetDmaPool(uint32_t phys, uint32_t size);
// Removes every window and RAM region (the board's teardown).
void BusReset();

// RAM by physical address (DMA engines): null or false outside RAM.
void *PhysToHost(uint32_t phys, uint32_t size);
bool PhysRead(uint32_t phys, void *dst, uint32_t size);
bool PhysWrite(uint32_t phys, const void *src, uint32_t size);
// Host pointer into RAM back to its physical address; false when it is not RAM.
bool HostToPhys(const void *p, uint32_t *phys);

// A register access by physical address, with the bus lock held, as a mapped accessor does it.
uint32_t BusRead(uint32_t phys, unsigned width);
void BusWrite(uint32_t phys, uint32_t value, unsigned width);

// The bus lock serialises all model activity: every register access holds it, and a model thread
// holds it while it changes state. It is recursive, so models may call each other.
void BusLockAcquire();
void BusLockRelease();
struct BusGuard {
    BusGuard() { BusLockAcquire(); }
    ~BusGuard() { BusLockRelease(); }
    BusGuard(const BusGuard &) = delete;
    BusGuard &operator=(const BusGuard &) = delete;
};

// Interrupt lines: 0..31 peripheral identifiers, 64 + pin for the PIO lines.
const unsigned IRQ_LINES = 64 + 160;
void IrqSetLevel(unsigned irq, bool up);  // level-sensitive line held up or down
void IrqLatch(unsigned irq);              // an edge latched on the line (PIO lines)
bool IrqLevel(unsigned irq);
// The processor's IRQ/FIQ mask: while set, no system interrupt is delivered.
void CpuSetIrqMask(bool masked);
bool CpuIrqMasked();

// Simulated time, on the platform clock behind GetTickCount: it follows ClockSetScale and ClockAdvance.
// A model that takes time (a card's busy time, a NAND program, a serial character, an AC97 frame, a
// clocked transfer) schedules an event instead of sleeping: the event runs once the clock reaches its
// deadline, on the platform's time thread, with the bus lock held. Events due at the same time run in
// the order they were scheduled.
using SimEvent = uint64_t;  // 0 is no event
uint64_t SimNowUs();
SimEvent SimAfter(uint64_t delayUs, std::function<void()> fn);
// Removes a pending event (true). An event already running is waited for, unless the caller is the
// event itself; false then, as for an event that already ran.
bool SimCancel(SimEvent ev);
bool SimPending(SimEvent ev);

// A driver error seen by a model (an offset the block does not have, DMA outside RAM, ...): logged and
// counted so tests can assert there were none.
void ModelError(const std::string &text);
unsigned ModelErrorCount();
std::string ModelErrors();
void ModelErrorsClear();  // clears the driver errors and the not-modelled reports below
// A driver use that the model knowingly does not cover (a mode, a register bit): a gap in the model, not
// a driver error. Logged and counted apart from the driver errors.
void ModelNotModelled(const std::string &text);
unsigned ModelNotModelledCount();
std::string ModelNotModelledText();

}  // namespace kv
