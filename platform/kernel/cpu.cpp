// The processor's interrupt mask pair (declared for the drivers in common/kv_cpu.h). On the target the
// two set and clear the I and F bits of the processor status register; here they set the simulated
// processor's mask, which holds off every system interrupt.
//
// On the single-core target a thread that masks interrupts cannot be preempted until it unmasks them, so
// two masked sequences never interleave. Here a process-wide lock stands for that: the first
// DisableCpuInterrupts of a thread takes it (another thread's waits until it is free), a second one in
// the same thread does nothing (the pair does not nest), and EnableCpuInterrupts gives it back. Model
// threads never take it.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kv_internal.h"
#include "kv_bus.h"

namespace {

struct CpuMask {
    std::mutex mu;
    std::condition_variable freed;
    bool held = false;
    std::thread::id owner;
};

CpuMask &Mask() {
    static CpuMask *m = new CpuMask;  // outlives every thread that may still unmask at exit
    return *m;
}

}  // namespace

extern "C" void DisableCpuInterrupts(void) {
    CpuMask &m = Mask();
    const std::thread::id me = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> lk(m.mu);
        if (!(m.held && m.owner == me)) {
            m.freed.wait(lk, [&] { return !m.held; });
            m.held = true;
            m.owner = me;
        }
    }
    kv::CpuSetIrqMask(true);
}

extern "C" void EnableCpuInterrupts(void) {
    CpuMask &m = Mask();
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lk(m.mu);
    if (m.held && m.owner != me) {
        return;  // another thread masked them: on the target this thread could not be running
    }
    kv::CpuSetIrqMask(false);
    if (m.held) {
        m.held = false;
        m.owner = std::thread::id();
        lk.unlock();
        m.freed.notify_one();
    }
}
