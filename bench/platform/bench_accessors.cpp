// Cost of a register access dispatched to a model, beside a plain volatile memory access.
#include <benchmark/benchmark.h>

#include "ce_platform.h"
#include "kv_bus.h"

namespace {

// Puts a scratch device on the bus, maps its window and bounces a value through one register, then
// does the same with a volatile variable on the stack. Each write sends the last value read plus
// one, so after n passes the value must be n, which the register benchmark checks. Both count two
// accesses per pass, so their item rates compare directly.
const uint32_t DEVICE_BASE = 0xFFFA0000u;
const uint32_t DEVICE_SIZE = 0x100u;
const uint32_t REG_OFFSET = 0x10u;

// One read/write register per offset, nothing else.
class Scratch : public kv::BusDevice {
public:
    uint32_t BusRead(uint32_t offset, unsigned) override { return regs_[offset / sizeof(uint32_t)]; }
    void BusWrite(uint32_t offset, uint32_t value, unsigned) override { regs_[offset / sizeof(uint32_t)] = value; }
    const char *BusName() const override { return "scratch"; }

private:
    uint32_t regs_[DEVICE_SIZE / sizeof(uint32_t)] = {};
};

void BM_RegisterRoundTrip(benchmark::State &state) {
    Scratch dev;
    kv::BusAddDevice(DEVICE_BASE, DEVICE_SIZE, &dev);
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = DEVICE_BASE;
    auto *base = (volatile ULONG *)MmMapIoSpace(pa, DEVICE_SIZE, FALSE);
    if (!base) {
        state.SkipWithError("MmMapIoSpace failed");
        return;
    }
    // The offset is in bytes but the pointer steps by ULONG: 0x10 / 4 is element 4, which the
    // device stores in regs_[4].
    volatile ULONG *reg = base + REG_OFFSET / sizeof(ULONG);
    ULONG v = 0;
    for (auto _ : state) {
        WRITE_REGISTER_ULONG(reg, v + 1);
        v = READ_REGISTER_ULONG(reg);
    }
    benchmark::DoNotOptimize(v);
    if (v != state.iterations()) state.SkipWithError("register did not read back");
    state.SetItemsProcessed(state.iterations() * 2);  // two accesses per round trip
    MmUnmapIoSpace((PVOID)base, DEVICE_SIZE);
    // The device is a local, so the bus must let go of it before the function returns.
    kv::BusRemoveDevice(&dev);
}
BENCHMARK(BM_RegisterRoundTrip);

void BM_VolatileRoundTrip(benchmark::State &state) {
    volatile ULONG cell = 0;
    ULONG v = 0;
    for (auto _ : state) {
        cell = v + 1;
        v = cell;
    }
    benchmark::DoNotOptimize(v);
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_VolatileRoundTrip);

}  // namespace

BENCHMARK_MAIN();
