// The processor's interrupt mask pair, used around short hardware sequences.
#pragma once

#include "ce_types.h"

KV_BEGIN_C
// Sets the IRQ and FIQ mask bits of the processor status.
void DisableCpuInterrupts(void);
// Clears both mask bits, whatever they were before (the pair does not nest).
void EnableCpuInterrupts(void);
KV_END_C
