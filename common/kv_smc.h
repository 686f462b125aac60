// The static memory controller's chip-select timing calculator, shared by the NAND flash and ATA disk
// drivers: ten bus timings in nanoseconds become the setup, pulse and cycle registers of one chip select.
#pragma once

#include "ce_types.h"

KV_BEGIN_C
// Writes SMC_SETUP, SMC_PULSE and SMC_CYCLE of chip select cs in the mapped controller window for the
// master clock mck (Hz) and prints the desired and the real timings. Returns 1; returns 0 and writes
// nothing when the master clock is below 500000 Hz (it would round to 0 MHz).
DWORD SMC_SetChipSelectTimings(volatile void *pSMC, DWORD cs, DWORD mck, DWORD dwNWE_SETUP, DWORD dwNCS_WR_SETUP,
                               DWORD dwNRD_SETUP, DWORD dwNCS_RD_SETUP, DWORD dwNWE_PULSE, DWORD dwNCS_WR_PULSE,
                               DWORD dwNRD_PULSE, DWORD dwNCS_RD_PULSE, DWORD dwNRD_CYCLE, DWORD dwNWE_CYCLE);
KV_END_C
