// Host control of register faults: a test makes the accesses to a chosen window fault, so that every
// driver path that handles an exception around its register sequences can run. Drivers never include
// this header.
#pragma once

#include <stdint.h>

namespace kv {

// From the nth access on (1 = every access) to the physical range [phys, phys + size), accesses fault:
// inside a protected block they raise CeRegisterFault; outside one the access is dropped (a read gives
// all ones) and reported as a driver error. One range at a time; a new call replaces the old one.
void RegisterFaultSet(uint32_t phys, uint32_t size, unsigned fromNth = 1);
void RegisterFaultClear();
// Accesses to the armed range seen since RegisterFaultSet.
unsigned RegisterFaultAccesses();

// For the models' bus entry: cheap test first, then the check of one access, which raises or reports
// when it faults and returns true.
bool RegisterFaultArmed();
bool RegisterFaultHit(uint32_t phys);

}  // namespace kv
