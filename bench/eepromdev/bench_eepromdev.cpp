// The EEPROM chain on the simulated board: sequential page writes in simulated milliseconds per page
// beside the 20 ms write-cycle floor, and the status reads a 256-byte read costs beside the floor of
// one per bus phase. The clock runs at real speed, so simulated time is honest time.
#include <benchmark/benchmark.h>

#include <string>

#include "ce_platform.h"
#include "i2c_requests.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/twi/twi_board.h"

namespace {

const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\I2C]
"Dll"="twibus.dll"
"Prefix"="I2C"
"Index"=dword:1
"TransfertRate"=dword:30D40

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\EEPROM]
"Dll"="eepromdev.dll"
"Prefix"="EEP"
"Index"=dword:1
"I2CDevice"="I2C1:"
"I2CAddr"=dword:50
"PageSize"=dword:40
"TotalSize"=dword:8000
)";

const DWORD kWriteBytes = 4096;
const DWORD kPage = 64;
const double kFloorMs = 20.0;
const DWORD kReadBytes = 256;
const DWORD kOffsetBytes = 2;

// The rig with both drivers loaded and a handle on each device; it checks at the end that nothing is left.
struct Env {
    kvtest::Rig rig;
    sim::TwiBoardDevices devs;
    HANDLE i2c = INVALID_HANDLE_VALUE, eep = INVALID_HANDLE_VALUE;

    Env() : devs(sim::AddTwiDevices(rig.board())) {
        if (!rig.LoadImage(kImage) || !rig.ActivateBuiltIn("I2C") || !rig.ActivateBuiltIn("EEPROM")) return;
        i2c = rig.Open(u"I2C1:");
        eep = rig.Open(u"EEP1:");
    }
    ~Env() {
        kvtest::ReportLeftovers(rig.Finish());
        kv::RegClear();
    }
    bool Ready() const { return eep != INVALID_HANDLE_VALUE && i2c != INVALID_HANDLE_VALUE; }
};

// Simulated milliseconds per page of the 4 KiB, beside the floor.
void ReportPerPage(benchmark::State &state, double simMs) {
    double pages = (double)state.iterations() * (kWriteBytes / kPage);
    state.counters["sim_ms_per_page"] = simMs / pages;
    state.counters["floor_ms"] = kFloorMs;  // the driver's own spacing of page writes
    state.counters["chip_write_cycle_ms"] = sim::eeprom::WRITE_CYCLE_MS;  // what the chip model needs
    state.counters["x_floor"] = simMs / pages / kFloorMs;
}

void BM_EepromSequentialWrite4K(benchmark::State &state) {
    Env rig;
    if (!rig.Ready()) {
        state.SkipWithError("drivers did not load");
        return;
    }
    std::string data(kWriteBytes, '\0');
    for (DWORD i = 0; i < kWriteBytes; ++i) data[i] = (char)(i * 13);
    double simMs = 0;
    for (auto _ : state) {
        SetFilePointer(rig.eep, 0, nullptr, FILE_BEGIN);
        DWORD n = 0, start = GetTickCount();
        if (!WriteFile(rig.eep, data.data(), kWriteBytes, &n, nullptr) || n != kWriteBytes) {
            state.SkipWithError("write failed");
            return;
        }
        simMs += GetTickCount() - start;
    }
    ReportPerPage(state, simMs);
}
BENCHMARK(BM_EepromSequentialWrite4K)->Iterations(2)->Unit(benchmark::kMillisecond);

// The floor itself as the platform delivers it: one 20 ms wait per page and nothing else.
void BM_WriteCycleFloor(benchmark::State &state) {
    kv::ClockSetScale(1.0);
    double simMs = 0;
    for (auto _ : state) {
        DWORD start = GetTickCount();
        for (DWORD p = 0; p < kWriteBytes / kPage; ++p) Sleep((DWORD)kFloorMs);
        simMs += GetTickCount() - start;
    }
    ReportPerPage(state, simMs);
}
BENCHMARK(BM_WriteCycleFloor)->Iterations(2)->Unit(benchmark::kMillisecond);

// A 256-byte read of the EEPROM through "I2C1:": status reads per byte beside the bus phases per byte
// (address, two offset bytes, repeated start, 256 data bytes): the floor of one read per phase.
void BM_TwiStatusReadsPerByte(benchmark::State &state) {
    Env rig;
    if (!rig.Ready()) {
        state.SkipWithError("drivers did not load");
        return;
    }
    T_I2C_READ_REQUEST req = {sim::twiboard::EEPROM_ADDRESS, 0, kOffsetBytes, 1};
    BYTE buf[kReadBytes];
    rig.devs.twi.ClearStats();
    for (auto _ : state) {
        DWORD ret = 0;
        if (!DeviceIoControl(rig.i2c, IOCTL_I2C_READ, &req, sizeof req, buf, sizeof buf, &ret, nullptr)) {
            state.SkipWithError("read failed");
            return;
        }
    }
    sim::Twi::Stats s = rig.devs.twi.GetStats();
    double bytes = (double)state.iterations() * kReadBytes;
    state.counters["reads_per_byte"] = s.statusReads / bytes;
    state.counters["phases_per_byte"] = s.phases / bytes;
    state.counters["x_floor"] = (double)s.statusReads / s.phases;
    state.SetBytesProcessed((int64_t)bytes);
}
BENCHMARK(BM_TwiStatusReadsPerByte)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
