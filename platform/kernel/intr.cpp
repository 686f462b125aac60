// The interrupt controller: interrupt lines raised by the models, system interrupts bound to events and
// the processor's interrupt mask. The board layer (board.cpp) allocates and releases system interrupts
// through the calls at the end of the namespace.
//
// Delivery runs synchronously inside the call that changed the state (a model raising its line from a
// register handler, InterruptDone, an unmask). Device lines (0..31) are level-sensitive; PIO lines
// (64 + pin) deliver latched edges only. This code never calls a model.
#include <string.h>

#include <vector>

#include "kv_bus.h"
#include "kv_internal.h"

namespace kv {
namespace {

const DWORD DEVICE_LINES = 32;

struct SysIntr {
    bool allocated = false;
    DWORD irq = IRQ_UNDEFINED;
    bool bound = false;
    HANDLE event = nullptr;
    bool masked = false;     // InterruptMask
    bool inService = false;  // signalled, waiting for InterruptDone
    bool latched = false;    // an edge not yet delivered
    bool wake = false;
    bool holdClock = false;  // simulated time stands still while in service
    bool holding = false;    // this interrupt's hold is on
};

struct IntrState {
    std::mutex mu;
    SysIntr sys[SYSINTR_MAXIMUM];
    bool level[IRQ_LINES] = {};
    bool cpuMasked = false;
    unsigned signals[IRQ_LINES] = {};  // events signalled per interrupt number, for the tests
    unsigned activity[IRQ_LINES] = {};  // rises and latched edges per line, bound or not (wake-up)
};

IntrState &Intr() {
    static IntrState *s = new IntrState;  // never destroyed: model threads may outlive main
    return *s;
}

bool ValidIrq(DWORD irq) { return irq < DEVICE_LINES || (irq >= IRQ_PIO_BASE && irq < IRQ_LINES); }
bool IsPioLine(DWORD irq) { return irq >= IRQ_PIO_BASE; }
bool ValidSysIntr(DWORD id) { return id >= SYSINTR_FIRMWARE && id < SYSINTR_MAXIMUM; }

SysIntr *Allocated(IntrState &s, DWORD id) {
    return ValidSysIntr(id) && s.sys[id].allocated ? &s.sys[id] : nullptr;
}

// With the state lock held: the clock hold of one system interrupt follows its service.
void FollowService(SysIntr &si) {
    bool hold = si.holdClock && si.inService;
    if (hold == si.holding) return;
    si.holding = hold;
    ClockHold(hold);
}

// With the state lock held: signals the event of one system interrupt when it is due.
void TryDeliver(IntrState &s, SysIntr &si) {
    if (!si.bound || si.masked || si.inService || s.cpuMasked) return;
    bool up = si.latched || (!IsPioLine(si.irq) && s.level[si.irq]);
    if (!up) return;
    si.latched = false;
    si.inService = true;
    FollowService(si);
    ++s.signals[si.irq];
    SetEvent(si.event);
}

void DeliverLine(IntrState &s, DWORD irq) {
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id)
        if (s.sys[id].allocated && s.sys[id].irq == irq) TryDeliver(s, s.sys[id]);
}

void DeliverAll(IntrState &s) {
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id)
        if (s.sys[id].allocated) TryDeliver(s, s.sys[id]);
}

// With the state lock held.
void Unbind(SysIntr &si) {
    if (!si.bound) return;
    si.bound = false;
    si.event = nullptr;
    si.inService = false;
    si.latched = false;
    si.masked = false;
    FollowService(si);
    Track(RES_INTR_BINDINGS, -1);
}

}  // namespace

// ---- Interrupt lines --------------------------------------------------------------------------
void IrqSetLevel(unsigned irq, bool up) {
    if (!ValidIrq(irq)) {
        ModelError("interrupt line " + std::to_string(irq) + " does not exist");
        return;
    }
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    s.level[irq] = up;
    if (up) {
        ++s.activity[irq];
        DeliverLine(s, irq);
    }
}

void IrqLatch(unsigned irq) {
    if (!ValidIrq(irq)) {
        ModelError("interrupt line " + std::to_string(irq) + " does not exist");
        return;
    }
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    ++s.activity[irq];
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id) {
        SysIntr &si = s.sys[id];
        if (si.bound && si.irq == irq) {
            si.latched = true;
            TryDeliver(s, si);
        }
    }
}

bool IrqLevel(unsigned irq) {
    if (!ValidIrq(irq)) return false;
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.level[irq];
}

void CpuSetIrqMask(bool masked) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    s.cpuMasked = masked;
    if (!masked) DeliverAll(s);
}

bool CpuIrqMasked() {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.cpuMasked;
}

// ---- System interrupts for the board layer ---------------------------------------------------
bool SysIntrAllocate(DWORD irq, DWORD *id) {
    if (!ValidIrq(irq)) return false;
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    for (DWORD n = SYSINTR_FIRMWARE; n < SYSINTR_MAXIMUM; ++n) {
        SysIntr &si = s.sys[n];
        if (si.allocated) continue;
        si = SysIntr();
        si.allocated = true;
        si.irq = irq;
        Track(RES_SYSINTRS, +1);
        *id = n;
        return true;
    }
    LogAppend("IOCTL_HAL_REQUEST_SYSINTR: no system interrupt left\r\n");
    return false;
}

bool SysIntrRelease(DWORD id) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, id);
    if (!si) return false;
    if (si->bound) {
        // Unbind, so the event of a released system interrupt is never signalled again.
        LogAppend("IOCTL_HAL_RELEASE_SYSINTR: system interrupt " + std::to_string(id) +
                  " released while bound (InterruptDisable missing)\r\n");
        Unbind(*si);
    }
    *si = SysIntr();
    Track(RES_SYSINTRS, -1);
    return true;
}

bool SysIntrSetWake(DWORD id, bool on) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, id);
    if (!si) return false;
    si->wake = on;
    return true;
}

bool IrqNumberValid(DWORD irq) { return ValidIrq(irq); }

std::vector<WakeSource> WakeSources() {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    std::vector<WakeSource> sources;
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id) {
        const SysIntr &si = s.sys[id];
        if (si.allocated && si.wake) {
            sources.push_back(WakeSource{id, si.irq, s.activity[si.irq], !IsPioLine(si.irq) && s.level[si.irq]});
        }
    }
    return sources;
}

// ---- What the tests ask of the system interrupts ------------------------------------------------
bool WakeEnabled(DWORD sysintr) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, sysintr);
    return si && si->wake;
}

unsigned IrqSignals(unsigned irq) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    return irq < IRQ_LINES ? s.signals[irq] : 0;
}

void ClockHoldWhileInService(DWORD sysintr, bool on) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, sysintr);
    if (!si) return;
    si->holdClock = on;
    FollowService(*si);
}

DWORD SysIntrIrq(DWORD sysintr) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, sysintr);
    return si ? si->irq : IRQ_UNDEFINED;
}

}  // namespace kv

using namespace kv;

extern "C" BOOL InterruptInitialize(DWORD idInt, HANDLE hEvent, LPVOID pvData, DWORD cbData) {
    if (FaultCheck("InterruptInitialize")) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    KObject *ev = HandleGetTyped(hEvent, ObjType::Event);
    if (!ev) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ObjUnref(ev);
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, idInt);
    if (!si || si->bound) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    si->bound = true;
    si->event = hEvent;
    si->masked = false;
    si->inService = false;
    si->latched = false;  // an edge from before the binding is stale
    Track(RES_INTR_BINDINGS, +1);
    TryDeliver(s, *si);
    return TRUE;
}

extern "C" void InterruptDone(DWORD idInt) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, idInt);
    if (!si || !si->bound) return;
    si->inService = false;
    FollowService(*si);
    TryDeliver(s, *si);
}

extern "C" void InterruptDisable(DWORD idInt) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    if (SysIntr *si = Allocated(s, idInt)) Unbind(*si);
}

extern "C" void InterruptMask(DWORD idInt, BOOL fDisable) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, idInt);
    if (!si || !si->bound) return;
    si->masked = fDisable != FALSE;
    TryDeliver(s, *si);
}

extern "C" void SetInterruptEvent(DWORD idInt) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, idInt);
    if (si && si->bound) SetEvent(si->event);
}
