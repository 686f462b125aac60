// The media driver's error-correcting code: the word-wise code against the bit-level reference at every
// alignment, the fixed codes that pin the byte order, and the compare-and-correct results for every
// single data bit, every code bit and the double faults.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <vector>

#include "NandFlash.h"
#include "ecc_reference.h"

namespace {

using Code = std::vector<uint8_t>;

// Returns the three code bytes as a vector, so that gtest compares whole codes and prints both on
// a mismatch. Reference does the same for the bit-level version, which keeps the two sides
// interchangeable in the checks.
Code Compute(const uint8_t *chunk) {
    Code c(3);
    NAND_ComputeEcc(chunk, c.data());
    return c;
}

Code Reference(const uint8_t *chunk) {
    Code c(3);
    ecctest::ReferenceEcc(chunk, c.data());
    return c;
}

TEST(NandEcc, MatchesTheReferenceAtEveryAlignment) {
    std::mt19937 rng(7140);
    // The base is 4-byte aligned, so the offset added below is the chunk's real address modulo 4.
    // The eight extra bytes leave room for it: at offset 3 the chunk ends at byte 258 of 264.
    alignas(4) uint8_t buf[256 + 8];
    for (int round = 0; round < 200; ++round) {
        for (unsigned align = 0; align < 4; ++align) {
            uint8_t *chunk = buf + align;
            for (unsigned i = 0; i < 256; ++i) chunk[i] = (uint8_t)rng();
            EXPECT_EQ(Compute(chunk), Reference(chunk)) << "round " << round << " alignment " << align;
        }
    }
}

struct Fixed {
    unsigned index;
    uint8_t value;
    Code code;
};

TEST(NandEcc, FixedCodesPinTheByteOrder) {
    // A single set bit clears one bit in each parity pair, while the two low bits of the third
    // byte stay set. Moving from index 0 to index 1 turns the second byte from 0xAA to 0xA9, and
    // index 16 does so to the first byte. Swapped code bytes would therefore fail here.
    const Fixed rows[] = {
        {0, 0x01, {0xAA, 0xAA, 0xAB}},
        {1, 0x01, {0xAA, 0xA9, 0xAB}},
        {16, 0x01, {0xA9, 0xAA, 0xAB}},
        {0, 0x80, {0xAA, 0xAA, 0x57}},
    };
    // Both fills give even parity in each group, which the code expresses as ones. A chunk of 0xFF
    // bytes thus has the code FF FF FF.
    for (uint8_t fill : {0x00, 0xFF}) {
        std::vector<uint8_t> chunk(256, fill);
        EXPECT_EQ(Compute(chunk.data()), (Code{0xFF, 0xFF, 0xFF})) << (int)fill;
        EXPECT_EQ(Compute(chunk.data() + 0), Reference(chunk.data()));
    }
    for (const Fixed &f : rows) {
        std::vector<uint8_t> chunk(256, 0);
        chunk[f.index] = f.value;
        EXPECT_EQ(Compute(chunk.data()), f.code) << "d[" << f.index << "] = " << (int)f.value;
        EXPECT_EQ(Reference(chunk.data()), f.code);
    }
}

class NandCorrect : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(3);
        for (auto &b : original_) b = (uint8_t)rng();
        memcpy(chunk_, original_, sizeof chunk_);
        NAND_ComputeEcc(chunk_, stored_);
    }
    // Corrects the chunk against the stored code (both code buffers are scratch for the call).
    DWORD Correct(const uint8_t *storedCode) {
        uint8_t stored[3], computed[3];
        memcpy(stored, storedCode, 3);
        NAND_ComputeEcc(chunk_, computed);
        return NAND_CorrectEcc(stored, computed, chunk_);
    }
    uint8_t original_[256];
    uint8_t chunk_[256];
    uint8_t stored_[3];
};

TEST_F(NandCorrect, EqualCodesAreNoError) {
    EXPECT_EQ(Correct(stored_), NAND_ECC_OK);
    EXPECT_EQ(memcmp(chunk_, original_, 256), 0);
}

TEST_F(NandCorrect, EverySingleDataBitIsCorrected) {
    // The chunk is not reloaded between passes, because a successful correction puts it back to
    // the original. ASSERT ends the test at the first failure, since later passes would start from
    // damaged data. Bit 2047 is bit 7 of byte 255.
    for (unsigned bit = 0; bit < 256 * 8; ++bit) {
        chunk_[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        ASSERT_EQ(Correct(stored_), NAND_ECC_CORRECTED) << "bit " << bit;
        ASSERT_EQ(memcmp(chunk_, original_, 256), 0) << "bit " << bit;
    }
}

TEST_F(NandCorrect, EveryParityBitOfTheStoredCodeIsRecognised) {
    unsigned seen = 0;
    for (unsigned bit = 0; bit < 24; ++bit) {
        if (bit == 16 || bit == 17) continue;  // the two fixed bits of the third byte
        uint8_t damaged[3];
        memcpy(damaged, stored_, 3);
        damaged[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        EXPECT_EQ(Correct(damaged), NAND_ECC_CODE_DAMAGED) << "code bit " << bit;
        EXPECT_EQ(memcmp(chunk_, original_, 256), 0);
        ++seen;
    }
    EXPECT_EQ(seen, 22u);
}

TEST_F(NandCorrect, DoubleFaultsAreUncorrectableAndLeaveTheData) {
    std::mt19937 rng(11);
    for (int round = 0; round < 500; ++round) {
        unsigned a = rng() % 2048, b = rng() % 2048;
        // Flipping the same bit twice would restore the chunk and leave no fault to detect.
        if (a == b) continue;
        memcpy(chunk_, original_, 256);
        chunk_[a / 8] ^= (uint8_t)(1u << (a % 8));
        chunk_[b / 8] ^= (uint8_t)(1u << (b % 8));
        uint8_t before[256];
        memcpy(before, chunk_, 256);
        ASSERT_EQ(Correct(stored_), NAND_ECC_UNCORRECTABLE) << a << " " << b;
        ASSERT_EQ(memcmp(chunk_, before, 256), 0);
    }
    // One data bit and one code bit.
    for (unsigned codeBit = 0; codeBit < 16; ++codeBit) {
        memcpy(chunk_, original_, 256);
        chunk_[77] ^= 0x10;
        uint8_t damaged[3];
        memcpy(damaged, stored_, 3);
        // The data bit alone changes one bit in every parity pair. The extra flip spoils one pair,
        // so the difference matches neither a single data error nor a single code error.
        damaged[codeBit / 8] ^= (uint8_t)(1u << (codeBit % 8));
        uint8_t before[256];
        memcpy(before, chunk_, 256);
        EXPECT_EQ(Correct(damaged), NAND_ECC_UNCORRECTABLE) << "code bit " << codeBit;
        EXPECT_EQ(memcmp(chunk_, before, 256), 0);
    }
}

}  // namespace
