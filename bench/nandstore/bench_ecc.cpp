// The code of 256-byte chunks in MB/s: compute on an aligned and an unaligned chunk, correct (the code of
// a chunk with one flipped bit plus the compare-and-correct), the bit-level reference, and memcpy of the
// same bytes as the baseline; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <string.h>

#include "NandFlash.h"
#include "ecc_reference.h"
#include "kv_ratio_report.h"

namespace {

const size_t kChunk = 256;

struct Buffers {
    // The alignment makes src itself the aligned case and src + 1 an odd address; the 16 spare
    // bytes keep a 256-byte read from src + 1 inside the array.
    alignas(16) uint8_t src[kChunk + 16];
    alignas(16) uint8_t dst[kChunk + 16];
    Buffers() {
        // 37 is odd, so the low byte takes 256 different values over the first chunk.
        for (size_t i = 0; i < sizeof src; ++i) src[i] = (uint8_t)(i * 37 + 11);
    }
};

void Bytes(benchmark::State &state) { state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk); }

void BM_Memcpy(benchmark::State &state) {
    Buffers b;
    for (auto _ : state) {
        memcpy(b.dst, b.src, kChunk);
        benchmark::DoNotOptimize(b.dst);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

void BM_ComputeAligned(benchmark::State &state) {
    Buffers b;
    uint8_t code[3];
    for (auto _ : state) {
        NAND_ComputeEcc(b.src, code);
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

void BM_ComputeUnaligned(benchmark::State &state) {
    Buffers b;
    uint8_t code[3];
    for (auto _ : state) {
        NAND_ComputeEcc(b.src + 1, code);
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

void BM_Correct(benchmark::State &state) {
    Buffers b;
    uint8_t good[3];
    // Computed once, before any bit is flipped, and used as the stored code in every iteration.
    NAND_ComputeEcc(b.src, good);
    unsigned bit = 0;
    for (auto _ : state) {
        // Each pass relies on NAND_CorrectEcc having restored the previous flip in src; otherwise
        // errors would pile up and the chunk would differ from good by more than one bit.
        b.src[(bit / 8) % kChunk] ^= (uint8_t)(1u << (bit % 8));
        uint8_t stored[3] = {good[0], good[1], good[2]}, computed[3];
        NAND_ComputeEcc(b.src, computed);
        benchmark::DoNotOptimize(NAND_CorrectEcc(stored, computed, b.src));
        // 13 shares no factor with 2048, so all bit positions are visited before one repeats:
        // after bit 0 comes 13, which is byte 1, mask 0x20.
        bit = (bit + 13) % (kChunk * 8);
    }
    Bytes(state);
}

void BM_Reference(benchmark::State &state) {
    Buffers b;
    uint8_t code[3];
    for (auto _ : state) {
        ecctest::ReferenceEcc(b.src, code);
        benchmark::DoNotOptimize(code);
        benchmark::ClobberMemory();
    }
    Bytes(state);
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_ComputeAligned);
BENCHMARK(BM_ComputeUnaligned);
BENCHMARK(BM_Correct);
BENCHMARK(BM_Reference);

}  // namespace

int main(int argc, char **argv) {
    return kvbench::RunAndSummarize(argc, argv, [](kvbench::RatioReporter &r) {
        r.PrintRatio("compute, aligned / memcpy:", "BM_ComputeAligned", "BM_Memcpy");
        r.PrintRatio("compute, unaligned / memcpy:", "BM_ComputeUnaligned", "BM_Memcpy");
        r.PrintRatio("compute and correct / memcpy:", "BM_Correct", "BM_Memcpy");
        // The divisor here is the aligned compute run, not memcpy as in the lines above.
        r.PrintRatio("bit-level reference / compute, aligned:", "BM_Reference", "BM_ComputeAligned");
    });
}
