// The SD host driver through the disk of the SD bus driver.
//
// Clocked: 1 MiB read and written at 4 bits and 25 MHz, beside the model's own time for the same
// requests (card-bus time of commands and blocks, 12.5 MB/s on the wire, plus the card's programming
// time for writes), taken from the model in the same run: the counter "floor_ratio" is host time over
// that floor.
// Instant: host time per 4 KiB request on the fast and the interrupt path and per 64 KiB request,
// beside two copies of the data plus one CMD13 request on the same path.
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "kv_sdbus.h"
#include "kv_storage.h"
#include "sim/mci/mci_board.h"

namespace {

namespace bus = kvos::sdbus;

const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\SDHC0]
"Dll"="mcihost.dll"
"Prefix"="SHC"
"ObjectCreationProc"="CreateSDHCObject"
"controllerIndex"=dword:0
)";
const uint64_t kCapacity = 64ull << 20;
const DWORD kProgramUs = 20;
const DWORD kRca = 0xB368u << 16;

// The rig with the card in the first socket, the first controller loaded and the slot's disk open, for
// the whole run; it checks at the end that nothing is left.
struct Env {
    kvtest::Rig rig;
    sim::MciDevices mci = sim::AddMciDevices(rig.board());
    sim::SdCard card{sim::SdCard::Kind::Sd, kCapacity};
    kvos::DiskClient disk;
    bool ok = false;
    Env() {
        card.SetProgramTimeUs(kProgramUs);
        mci.sockets.Insert(0, &card);
        rig.AtFinish([this] { disk.Close(); });
        if (!rig.LoadImage(kImage) || rig.ActivateBuiltIn("SDHC0") == nullptr || !bus::WaitEnumerations(0, 0, 1)) {
            return;
        }
        ok = disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str());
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
    env.mci.mci0.SetMode(sim::Mci::Mode::Clocked);
    const DWORD sectors = 2048;
    std::vector<uint8_t> buf(sectors * 512, 0xA5);
    uint64_t modelUs = 0;
    double hostS = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        uint64_t bus0 = env.mci.mci0.GetStats().clockedUs;
        uint64_t prog0 = env.card.GetStats().programUs;
        DWORD s = write ? env.disk.Write(0, sectors, buf.data(), 1) : env.disk.Read(0, sectors, buf.data(), 1);
        if (s != 0) {
            state.SkipWithError("transfer failed");
            break;
        }
        hostS += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        modelUs += env.mci.mci0.GetStats().clockedUs - bus0;
        if (write) modelUs += env.card.GetStats().programUs - prog0;
    }
    env.mci.mci0.SetMode(sim::Mci::Mode::Instant);
    state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 512);
    double floorS = double(modelUs) / 1e6 / double(state.iterations());
    state.counters["floor_ms"] = floorS * 1e3;
    state.counters["floor_ratio"] = modelUs == 0 ? 0 : hostS / (double(modelUs) / 1e6);
}

void BM_Clocked1MiBRead(benchmark::State &state) { Clocked(state, false); }
void BM_Clocked1MiBWrite(benchmark::State &state) { Clocked(state, true); }

void Request(benchmark::State &state, DWORD sectors, bool fast) {
    Env &env = Environment();
    if (!env.ok) {
        state.SkipWithError("no disk");
        return;
    }
    bus::Settings settings;
    settings.fastPath = fast;
    bus::SetSettings(settings);
    std::vector<uint8_t> buf(sectors * 512, 0x3C);
    for (auto _ : state) {
        if (env.disk.Read(64, sectors, buf.data(), 1) != 0) {
            state.SkipWithError("read failed");
            break;
        }
    }
    bus::SetSettings(bus::Settings{});
    state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 512);
}

void Baseline(benchmark::State &state, DWORD sectors, bool fast) {
    Env &env = Environment();
    if (!env.ok) {
        state.SkipWithError("no disk");
        return;
    }
    std::vector<uint8_t> a(sectors * 512, 1), b(sectors * 512), c(sectors * 512);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), a.size());
        memcpy(c.data(), b.data(), b.size());
        benchmark::DoNotOptimize(c.data());
        SD_BUS_REQUEST r;
        memset(&r, 0, sizeof r);
        r.TransferClass = SD_TRANSFER_COMMAND;
        r.CommandCode = 13;
        r.CommandArgument = kRca;
        r.CommandResponse.ResponseType = SD_RESPONSE_R1;
        if (bus::Submit(0, 0, &r, fast ? 1 : 0) != SD_API_STATUS_SUCCESS) {
            state.SkipWithError("CMD13 failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sectors * 512);
}

void BM_Read4KiBFastPath(benchmark::State &state) { Request(state, 8, true); }
void BM_Baseline4KiBFastPath(benchmark::State &state) { Baseline(state, 8, true); }
void BM_Read4KiBInterruptPath(benchmark::State &state) { Request(state, 8, false); }
void BM_Baseline4KiBInterruptPath(benchmark::State &state) { Baseline(state, 8, false); }
void BM_Read64KiB(benchmark::State &state) { Request(state, 128, true); }
void BM_Baseline64KiB(benchmark::State &state) { Baseline(state, 128, false); }

}  // namespace

BENCHMARK(BM_Clocked1MiBRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Clocked1MiBWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Read4KiBFastPath)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Baseline4KiBFastPath)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read4KiBInterruptPath)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Baseline4KiBInterruptPath)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Read64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Baseline64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
