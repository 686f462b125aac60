/*
 * Computes a 3-byte parity code over 256 bytes, with line parities taken from the byte index and
 * column parities from the bit position.
 */
#include "ecc_reference.h"

namespace ecctest {

namespace {
unsigned Bit(unsigned v, unsigned n) { return (v >> n) & 1; }
unsigned ByteParity(uint8_t b) {
    unsigned p = 0;
    for (unsigned n = 0; n < 8; ++n) p ^= Bit(b, n);
    return p;
}
}  // namespace

void ReferenceEcc(const uint8_t *d, uint8_t code[3]) {
    unsigned lp[16] = {};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned p = ByteParity(d[i]);
        for (unsigned k = 0; k < 8; ++k) {
            lp[2 * k + Bit(i, k)] ^= p;  // LP(2k): index bit k is 0; LP(2k+1): it is 1
        }
    }
    uint8_t x = 0;
    // The XOR of all bytes keeps the parity of each bit column.
    for (unsigned i = 0; i < 256; ++i) x ^= d[i];
    unsigned cp[6] = {};
    for (unsigned n = 0; n < 8; ++n) {
        for (unsigned k = 0; k < 3; ++k) {
            cp[2 * k + Bit(n, k)] ^= Bit(x, n);
        }
    }
    // Parities are stored inverted and the two low bits of code[2] stay 1, so a chunk of all 0xFF
    // bytes gives FF FF FF.
    code[0] = code[1] = 0;
    code[2] = 0x03;
    for (unsigned j = 0; j < 8; ++j) {
        code[0] |= (uint8_t)((!lp[8 + j]) << j);
        code[1] |= (uint8_t)((!lp[j]) << j);
    }
    for (unsigned j = 0; j < 6; ++j) code[2] |= (uint8_t)((!cp[j]) << (j + 2));
}

}  // namespace ecctest
