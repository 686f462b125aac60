// The processor's interrupt mask pair (declared for the drivers in common/kv_cpu.h). On the target the
// two set and clear the I and F bits of the processor status register; here they set the simulated
// processor's mask, which holds off every system interrupt.
#include "kv_internal.h"
#include "kv_bus.h"

extern "C" void DisableCpuInterrupts(void) { kv::CpuSetIrqMask(true); }

extern "C" void EnableCpuInterrupts(void) { kv::CpuSetIrqMask(false); }
