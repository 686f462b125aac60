// Software Hamming code over 256-byte chunks: 16 line parities (one pair per bit of the byte index)
// and 6 column parities (pairs over the bit number), stored inverted so that erased flash carries a
// valid code. One flipped data bit is corrected, one flipped code bit is recognised.
#include <string.h>

#include "NandFlash.h"

namespace {

const DWORD kWordsPerChunk = NAND_ECC_CHUNK / sizeof(DWORD);
const DWORD kWordsPerStep = 8;
const DWORD kSteps = kWordsPerChunk / kWordsPerStep;
const DWORD kWordAlign = sizeof(DWORD) - 1;

// Count of differing code bits that one flipped data bit leaves: one of each of the 8 line-parity
// pairs and one of each of the 3 column-parity pairs.
const unsigned kSingleDataBitDiff = 11;
const unsigned kSingleCodeBitDiff = 1;
const BYTE kCode2FixedBits = 0x03;  // bits 0-1 of the third code byte are always 1
const unsigned kColumnShift = 2;
const BYTE kByteMask = 0xFF;

// The XOR sums a chunk reduces to: the whole chunk, and per bit of the word index the words whose
// index has that bit set.
struct Sums {
    DWORD all;
    DWORD wordBit[6];
};

inline DWORD LoadWord(const BYTE *p, bool aligned) {
    if (aligned) {
        DWORD w;
        memcpy(&w, p, sizeof w);  // word-aligned: one load
        return w;
    }
    return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24;
}

// Each step of eight words folds word-index bits 0-2 into three running sums and leaves its own sum;
// the sums of the eight steps then give index bits 3-5 and the whole chunk.
template <bool kAligned>
void Reduce(const BYTE *p, Sums *s) {
    DWORD step[kSteps];
    DWORD odd1 = 0, odd2 = 0, odd4 = 0;
    for (DWORD i = 0; i < kSteps; ++i, p += kWordsPerStep * sizeof(DWORD)) {
        DWORD w0 = LoadWord(p + 0, kAligned), w1 = LoadWord(p + 4, kAligned);
        DWORD w2 = LoadWord(p + 8, kAligned), w3 = LoadWord(p + 12, kAligned);
        DWORD t13 = w1 ^ w3, t23 = w2 ^ w3;
        DWORD lo = w0 ^ w1 ^ t23;
        DWORD w4 = LoadWord(p + 16, kAligned), w5 = LoadWord(p + 20, kAligned);
        DWORD w6 = LoadWord(p + 24, kAligned), w7 = LoadWord(p + 28, kAligned);
        DWORD t57 = w5 ^ w7, t67 = w6 ^ w7;
        DWORD hi = w4 ^ w5 ^ t67;
        odd1 ^= t13 ^ t57;
        odd2 ^= t23 ^ t67;
        odd4 ^= hi;
        step[i] = lo ^ hi;
    }
    DWORD s01 = step[0] ^ step[1], s23 = step[2] ^ step[3], s45 = step[4] ^ step[5], s67 = step[6] ^ step[7];
    s->all = s01 ^ s23 ^ s45 ^ s67;
    s->wordBit[0] = odd1;
    s->wordBit[1] = odd2;
    s->wordBit[2] = odd4;
    s->wordBit[3] = step[1] ^ step[3] ^ step[5] ^ step[7];
    s->wordBit[4] = s23 ^ s67;
    s->wordBit[5] = s45 ^ s67;
}

// Byte-wide tables, built once: the parity of a byte, its count of set bits, its bits spread to the
// even bit positions, and the third code byte (column parities, inverted, over the two fixed bits) of
// the folded chunk byte X.
struct Tables {
    BYTE parity[256];
    BYTE bits[256];
    WORD spread[256];
    BYTE column[256];
    Tables() {
        static const BYTE kColumnMask[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};  // CP0 .. CP5
        for (unsigned v = 0; v < 256; ++v) {
            parity[v] = (BYTE)__builtin_parity(v);
            bits[v] = (BYTE)__builtin_popcount(v);
            WORD sp = 0;
            for (unsigned k = 0; k < 8; ++k) {
                sp |= (WORD)(((v >> k) & 1) << (2 * k));
            }
            spread[v] = sp;
            unsigned cp = 0;
            for (unsigned j = 0; j < 6; ++j) {
                cp |= (unsigned)__builtin_parity(v & kColumnMask[j]) << j;
            }
            column[v] = (BYTE)(((~cp) << kColumnShift) | kCode2FixedBits);
        }
    }
};

const Tables kTables;

inline DWORD Fold(DWORD v) {
    v ^= v >> 16;
    return (v ^ (v >> 8)) & kByteMask;
}

inline DWORD WordParity(DWORD v) { return kTables.parity[Fold(v)]; }

// Byte lanes of a little-endian word whose byte-index bit 0 / bit 1 is set.
const DWORD kLaneBit0 = 0xFF00FF00u;
const DWORD kLaneBit1 = 0xFFFF0000u;
const WORD kEvenBits = 0x5555;

void Encode(const Sums &s, BYTE *code) {
    DWORD x = Fold(s.all);  // X: the XOR of all 256 bytes
    // Odd line parity per index bit k (bytes whose index has bit k set), one bit each.
    DWORD odd = WordParity(s.all & kLaneBit0) | WordParity(s.all & kLaneBit1) << 1;
    for (int k = 2; k < 8; ++k) {
        odd |= WordParity(s.wordBit[k - 2]) << k;
    }
    // LP(2k+1) = odd[k], LP(2k) = total ^ odd[k]; stored inverted.
    DWORD spread = kTables.spread[odd];
    DWORD lp = ~(spread << 1 | (spread ^ (kEvenBits & (0u - kTables.parity[x]))));
    code[0] = (BYTE)(lp >> 8);
    code[1] = (BYTE)lp;
    code[2] = kTables.column[x];
}

// Odd bits 1, 3, 5, 7 of a difference byte, packed into 4 bits (bit 1 -> bit 0 ... bit 7 -> bit 3).
inline DWORD OddBits(DWORD d) { return ((d >> 1) & 1) | ((d >> 2) & 2) | ((d >> 3) & 4) | ((d >> 4) & 8); }

}  // namespace

extern "C" void NAND_ComputeEcc(const BYTE *pChunk, BYTE *pCode) {
    Sums s;
    if (((UINT_PTR)pChunk & kWordAlign) == 0) {
        Reduce<true>(pChunk, &s);
    } else {
        Reduce<false>(pChunk, &s);
    }
    Encode(s, pCode);
}

extern "C" DWORD NAND_CorrectEcc(BYTE *pStored, BYTE *pComputed, BYTE *pChunk) {
    DWORD d0 = (DWORD)(pStored[0] ^ pComputed[0]);
    DWORD d1 = (DWORD)(pStored[1] ^ pComputed[1]);
    DWORD d2 = (DWORD)(pStored[2] ^ pComputed[2]);
    unsigned bits = (unsigned)kTables.bits[d0] + kTables.bits[d1] + kTables.bits[d2];
    if (bits == 0) {
        return NAND_ECC_OK;
    }
    if (bits == kSingleCodeBitDiff) {
        return NAND_ECC_CODE_DAMAGED;
    }
    if (bits == kSingleDataBitDiff && ((d1 ^ (d1 >> 1)) & 1) != 0) {
        DWORD offset = OddBits(d0) << 4 | OddBits(d1);
        DWORD bit = OddBits(d2) >> 1;  // D2 bits 3, 5, 7 (bit 1 is a fixed bit)
        pChunk[offset] ^= (BYTE)(1u << bit);
        return NAND_ECC_CORRECTED;
    }
    return NAND_ECC_UNCORRECTABLE;
}
