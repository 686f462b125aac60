// The memory-card driver through its disk.
//
// Clocked: one 128-sector (64 KiB) read and write at 12.5 MHz on 4 lines, with 1 and 8 caller buffers,
// logging muted: simulated time per request ("sim_us") beside the wire floor taken in the same run
// ("floor_us": 64 KiB at 6.25 MB/s, plus the card's programming time for a write); "floor_ratio" is
// their ratio.
// Instant: host time per 64 KiB chunk, beside two copies of 64 KiB (BM_TwoCopies64KiB).
#include <benchmark/benchmark.h>

#include <string.h>

#include <vector>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "sim/mci/mci_board.h"

namespace {

const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\DebugZones]
"RAM Disk"=dword:0
[HKEY_LOCAL_MACHINE\Drivers\sdmemSlotA]
"Dll"="mcicard.dll"
"Prefix"="DSK"
"SlotID"=dword:0
"Clock"=dword:00E4E1C0
)";
const uint64_t kCapacity = 64ull << 20;
const DWORD kProgramUs = 20;
const DWORD kSectors = 128;
const DWORD kBytes = kSectors * 512;
const double kWireBytesPerUs = 6.25;  // 12.5 MHz x 4 lines / 8 bits

// The rig with the card in slot A's socket, the slot's driver loaded and its disk open, for the whole
// run; it checks at the end that nothing is left.
struct Env {
    kvtest::Rig rig;
    sim::MciDevices mci = sim::AddMciDevices(rig.board());
    sim::SdCard card{sim::SdCard::Kind::Sd, kCapacity};
    kvos::DiskClient disk;
    bool ok = false;
    Env() {
        kv::LogSetEcho(false);
        card.SetProgramTimeUs(kProgramUs);
        mci.sockets.Insert(1, &card);  // slot A
        rig.AtFinish([this] { disk.Close(); });
        if (!rig.LoadImage(kImage) || rig.Activate(u"Drivers\\sdmemSlotA") == nullptr) return;
        std::vector<std::string> disks = kvos::ActiveDisks();
        ok = !disks.empty() && disk.Open(kv::Widen(disks.back().c_str()).c_str());
    }
    ~Env() { kvtest::ReportLeftovers(rig.Finish()); }
};

Env &Environment() {
    static Env env;
    return env;
}

void Clocked(benchmark::State &state, bool write) {
    Env &env = Environment();
    if (!env.ok) {
        state.SkipWithError("no disk");
        return;
    }
    DWORD buffers = DWORD(state.range(0));
    env.mci.mci1.SetMode(sim::Mci::Mode::Clocked);
    std::vector<uint8_t> buf(kBytes, 0xA5);
    uint64_t simUs = 0, floorUs = 0;
    for (auto _ : state) {
        uint64_t t0 = kv::SimNowUs();
        uint64_t prog0 = env.card.GetStats().programUs;
        DWORD s = write ? env.disk.Write(256, kSectors, buf.data(), buffers)
                        : env.disk.Read(256, kSectors, buf.data(), buffers);
        if (s != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        simUs += kv::SimNowUs() - t0;
        floorUs += uint64_t(kBytes / kWireBytesPerUs);
        if (write) floorUs += env.card.GetStats().programUs - prog0;
    }
    env.mci.mci1.SetMode(sim::Mci::Mode::Instant);
    double n = double(state.iterations());
    state.counters["sim_us"] = double(simUs) / n;
    state.counters["floor_us"] = double(floorUs) / n;
    state.counters["floor_ratio"] = floorUs == 0 ? 0 : double(simUs) / double(floorUs);
}

void BM_Clocked64KiBRead(benchmark::State &state) { Clocked(state, false); }
void BM_Clocked64KiBWrite(benchmark::State &state) { Clocked(state, true); }

void Instant(benchmark::State &state, bool write) {
    Env &env = Environment();
    if (!env.ok) {
        state.SkipWithError("no disk");
        return;
    }
    std::vector<uint8_t> buf(kBytes, 0x3C);
    env.card.SetProgramTimeUs(0);  // host time only: no programming on the simulated clock
    for (auto _ : state) {
        DWORD s = write ? env.disk.Write(64, kSectors, buf.data(), 1) : env.disk.Read(64, kSectors, buf.data(), 1);
        if (s != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    env.card.SetProgramTimeUs(kProgramUs);
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

void BM_Instant64KiBRead(benchmark::State &state) { Instant(state, false); }
void BM_Instant64KiBWrite(benchmark::State &state) { Instant(state, true); }

// What a chunk cannot avoid: the caller's data into the bounce buffer and, on the card, back.
void BM_TwoCopies64KiB(benchmark::State &state) {
    std::vector<uint8_t> a(kBytes, 1), b(kBytes), c(kBytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kBytes);
        benchmark::ClobberMemory();
        memcpy(c.data(), b.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(BM_Clocked64KiBRead)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Clocked64KiBWrite)->Arg(1)->Arg(8)->UseRealTime();
BENCHMARK(BM_Instant64KiBRead);
BENCHMARK(BM_Instant64KiBWrite);
BENCHMARK(BM_TwoCopies64KiB);
BENCHMARK_MAIN();
