// The NAND error-correcting code computed bit by bit from its definition (per-byte parities and the
// bits of the byte index, no words): the reference the driver's word-wise code is checked against.
#pragma once

#include <stdint.h>

namespace ecctest {

void ReferenceEcc(const uint8_t *chunk, uint8_t code[3]);

}  // namespace ecctest
