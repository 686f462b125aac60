// The interrupt controller and the board layer: interrupt lines raised by the models, system interrupts
// bound to events, the processor's interrupt mask, KernelIoControl and the board settings.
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
const DWORD DEFAULT_MASTER_CLOCK_HZ = 100000000;
const DWORD REQUEST_SHORT_SIZE = sizeof(DWORD);
const DWORD REQUEST_LONG_SIZE = 3 * sizeof(DWORD);
const unsigned REQUEST_LONG_IRQ_WORD = 2;

struct SysIntr {
    bool allocated = false;
    DWORD irq = IRQ_UNDEFINED;
    bool bound = false;
    HANDLE event = nullptr;
    bool masked = false;     // InterruptMask
    bool inService = false;  // signalled, waiting for InterruptDone
    bool latched = false;    // an edge not yet delivered
    bool wake = false;
};

struct IntrState {
    std::mutex mu;
    SysIntr sys[SYSINTR_MAXIMUM];
    bool level[IRQ_LINES] = {};
    bool cpuMasked = false;
    DWORD masterClock = DEFAULT_MASTER_CLOCK_HZ;
    bool haveBootConfig = false;
    std::vector<uint8_t> bootConfig;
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

// With the state lock held: signals the event of one system interrupt when it is due.
void TryDeliver(IntrState &s, SysIntr &si) {
    if (!si.bound || si.masked || si.inService || s.cpuMasked) return;
    bool up = si.latched || (!IsPioLine(si.irq) && s.level[si.irq]);
    if (!up) return;
    si.latched = false;
    si.inService = true;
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
    Track(RES_INTR_BINDINGS, -1);
}

// ---- KernelIoControl handlers -----------------------------------------------------------------
struct IoctlArgs {
    LPVOID in;
    DWORD inSize;
    LPVOID out;
    DWORD outSize;
    DWORD returned;
};

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

bool ReadDwordIn(const IoctlArgs &a, DWORD *v) {
    if (!a.in || a.inSize != sizeof(DWORD)) return false;
    memcpy(v, a.in, sizeof(DWORD));
    return true;
}

bool ParseRequest(const IoctlArgs &a, DWORD *irq) {
    if (!a.in) return false;
    DWORD words[REQUEST_LONG_SIZE / sizeof(DWORD)];
    if (a.inSize == REQUEST_SHORT_SIZE) {
        memcpy(irq, a.in, sizeof(DWORD));
        return true;
    }
    if (a.inSize != REQUEST_LONG_SIZE) return false;
    memcpy(words, a.in, sizeof words);
    if (words[0] != IRQ_REQUEST_FORM_EXTENDED) return false;
    *irq = words[REQUEST_LONG_IRQ_WORD];
    return true;
}

BOOL RequestSysIntr(IoctlArgs &a) {
    if (FaultCheck("IOCTL_HAL_REQUEST_SYSINTR")) return Fail(ERROR_GEN_FAILURE);
    DWORD irq;
    if (!ParseRequest(a, &irq) || !ValidIrq(irq) || !a.out || a.outSize < sizeof(DWORD))
        return Fail(ERROR_INVALID_PARAMETER);
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id) {
        SysIntr &si = s.sys[id];
        if (si.allocated) continue;
        si = SysIntr();
        si.allocated = true;
        si.irq = irq;
        Track(RES_SYSINTRS, +1);
        memcpy(a.out, &id, sizeof id);
        a.returned = sizeof id;
        return TRUE;
    }
    LogAppend("IOCTL_HAL_REQUEST_SYSINTR: no system interrupt left\r\n");
    return Fail(ERROR_GEN_FAILURE);
}

BOOL ReleaseSysIntr(IoctlArgs &a) {
    DWORD id;
    if (!ReadDwordIn(a, &id)) return Fail(ERROR_INVALID_PARAMETER);
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, id);
    if (!si) return Fail(ERROR_INVALID_PARAMETER);
    if (si->bound) {
        // Unbind, so the event of a released system interrupt is never signalled again.
        LogAppend("IOCTL_HAL_RELEASE_SYSINTR: system interrupt " + std::to_string(id) +
                  " released while bound (InterruptDisable missing)\r\n");
        Unbind(*si);
    }
    *si = SysIntr();
    Track(RES_SYSINTRS, -1);
    return TRUE;
}

BOOL SetWake(IoctlArgs &a, bool on) {
    DWORD id;
    if (!ReadDwordIn(a, &id)) return Fail(ERROR_INVALID_PARAMETER);
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, id);
    if (!si) return Fail(ERROR_INVALID_PARAMETER);
    si->wake = on;
    return TRUE;
}
BOOL EnableWake(IoctlArgs &a) { return SetWake(a, true); }
BOOL DisableWake(IoctlArgs &a) { return SetWake(a, false); }

BOOL MasterClock(IoctlArgs &a) {
    if (FaultCheck("IOCTL_HAL_MASTERCLOCK")) return Fail(ERROR_GEN_FAILURE);
    if (!a.out || a.outSize < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    memcpy(a.out, &s.masterClock, sizeof(DWORD));
    a.returned = sizeof(DWORD);
    return TRUE;
}

BOOL BootNetworkConfig(IoctlArgs &a) {
    if (FaultCheck("IOCTL_HAL_BOOT_NETWORK_CONFIG")) return Fail(ERROR_GEN_FAILURE);
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.haveBootConfig) return Fail(ERROR_NOT_SUPPORTED);
    if (!a.out || a.outSize < s.bootConfig.size()) return Fail(ERROR_INVALID_PARAMETER);
    memcpy(a.out, s.bootConfig.data(), s.bootConfig.size());
    a.returned = (DWORD)s.bootConfig.size();
    return TRUE;
}

struct Ioctl {
    DWORD code;
    BOOL (*handler)(IoctlArgs &a);
};
const Ioctl kIoctls[] = {
    {IOCTL_HAL_REQUEST_SYSINTR, RequestSysIntr}, {IOCTL_HAL_RELEASE_SYSINTR, ReleaseSysIntr},
    {IOCTL_HAL_ENABLE_WAKE, EnableWake},         {IOCTL_HAL_DISABLE_WAKE, DisableWake},
    {IOCTL_HAL_MASTERCLOCK, MasterClock},        {IOCTL_HAL_BOOT_NETWORK_CONFIG, BootNetworkConfig},
};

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
    if (up) DeliverLine(s, irq);
}

void IrqLatch(unsigned irq) {
    if (!ValidIrq(irq)) {
        ModelError("interrupt line " + std::to_string(irq) + " does not exist");
        return;
    }
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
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

// ---- Board settings ---------------------------------------------------------------------------
void BoardSetMasterClock(DWORD hz) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    s.masterClock = hz;
}

void BoardSetBootNetworkConfig(const void *data, DWORD size) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    s.haveBootConfig = data != nullptr;
    const uint8_t *b = (const uint8_t *)data;
    s.bootConfig.assign(b, data ? b + size : b);
}

bool WakeEnabled(DWORD sysintr) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, sysintr);
    return si && si->wake;
}

DWORD SysIntrIrq(DWORD sysintr) {
    IntrState &s = Intr();
    std::lock_guard<std::mutex> lk(s.mu);
    SysIntr *si = Allocated(s, sysintr);
    return si ? si->irq : IRQ_UNDEFINED;
}

}  // namespace kv

using namespace kv;

extern "C" BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                                DWORD nOutBufSize, LPDWORD lpBytesReturned) {
    for (const Ioctl &c : kIoctls) {
        if (c.code != dwIoControlCode) continue;
        IoctlArgs a{lpInBuf, nInBufSize, lpOutBuf, nOutBufSize, 0};
        BOOL ok = c.handler(a);
        if (lpBytesReturned) *lpBytesReturned = ok ? a.returned : 0;
        return ok;
    }
    if (lpBytesReturned) *lpBytesReturned = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

extern "C" BOOL KernelLibIoControl(HANDLE hModule, DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize,
                                   LPVOID lpOutBuf, DWORD nOutBufSize, LPDWORD lpBytesReturned) {
    const uintptr_t kCoreModule = 1;
    const DWORD kSetRangeAttributes = 12;
    (void)lpOutBuf;
    (void)nOutBufSize;
    if (lpBytesReturned) *lpBytesReturned = 0;
    if (FaultCheck("KernelLibIoControl")) return Fail(ERROR_GEN_FAILURE);
    if ((uintptr_t)hModule != kCoreModule || dwIoControlCode != kSetRangeAttributes) return Fail(ERROR_NOT_SUPPORTED);
    if (!lpInBuf || nInBufSize == 0) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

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
