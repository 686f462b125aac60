// On the target these two set and clear the I and F bits of the processor status register; on the
// host they set the simulated processor's mask, which holds off every system interrupt.
#include "kv_cpu.h"

#include "kv_bus.h"

extern "C" void DisableCpuInterrupts(void) { kv::CpuSetIrqMask(true); }

extern "C" void EnableCpuInterrupts(void) { kv::CpuSetIrqMask(false); }
