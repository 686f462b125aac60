// "COM1:" through the device manager.
//  - Loopback64KiB: 64 KiB out and back in through the loop-back plug at 115200 baud with RTS flow
//    control, a writer and a reader thread, clock scale 1: the simulated time it takes beside the line's
//    own time for those bits at the programmed divisor (bits x 16 x CD / master clock), from the same run.
//  - ReadFilled/N: COM_Read taking N bytes from a filled ring (RxBufferSize 131070), beside its floor in
//    the same iterations: memcpy of N bytes from a buffer of the same size plus a 0-byte COM_Read. Before
//    each timed part the caches are swept, so the ring and the floor's source are equally cold; the
//    ratio is of the medians.
#include <benchmark/benchmark.h>

#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ce_comm.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/usart/line_peer.h"
#include "sim/usart/usart_board.h"

namespace {

const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Serial0]
"Dll"="uartport.dll"
"Prefix"="COM"
"Index"=dword:1
"SerialPortIndex"=dword:0
"RxBufferSize"=dword:1FFFE
)";

const DWORD kBaud = 115200;
const unsigned kBitsPerChar = 10;  // 8N1

// The rig with the three USARTs and "COM1:" open; what the runs leave behind is reported at exit.
struct Env {
    kvtest::Rig rig;
    sim::UsartDevices ports = sim::AddUsartDevices(rig.board());
    HANDLE handle = INVALID_HANDLE_VALUE;
    Env() {
        if (!rig.LoadImage(kImage) || !rig.ActivateBuiltIn("Serial0")) return;
        handle = rig.Open(u"COM1:", GENERIC_READ | GENERIC_WRITE, 0);
        DCB dcb = {};
        GetCommState(handle, &dcb);
        dcb.BaudRate = kBaud;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        SetCommState(handle, &dcb);
        COMMTIMEOUTS to = {0, 0, 5000, 0, 0};
        SetCommTimeouts(handle, &to);
    }
    ~Env() { kvtest::ReportLeftovers(rig.Finish()); }
    sim::Usart &us() { return *ports.port[0]; }
    sim::Pio &pio() { return rig.board().pio(); }
};

Env &Environment() {
    static Env env;
    return env;
}

DWORD InQueue(HANDLE h) {
    COMSTAT st = {};
    DWORD errors = 0;
    ClearCommError(h, &errors, &st);
    return st.cbInQue;
}

void BM_Loopback64KiB(benchmark::State &state) {
    Env &env = Environment();
    const size_t kSize = 64 * 1024;
    std::vector<uint8_t> out(kSize), in(kSize);
    for (size_t i = 0; i < kSize; ++i) out[i] = uint8_t(i * 13);
    kv::ClockSetScale(1.0);
    auto plug = std::make_unique<sim::LoopbackPlug>(env.us(), env.pio());
    plug->Paced(true);
    double simUs = 0, floorUs = 0;
    bool intact = true;
    for (auto _ : state) {
        const uint64_t t0 = kv::SimNowUs();
        DWORD written = 0;
        std::thread writer([&] { WriteFile(env.handle, out.data(), kSize, &written, nullptr); });
        size_t got = 0;
        while (got < kSize) {
            DWORD n = 0;
            if (!ReadFile(env.handle, in.data() + got, DWORD(kSize - got), &n, nullptr) || n == 0) break;
            got += n;
        }
        writer.join();
        simUs += double(kv::SimNowUs() - t0);
        const uint32_t cd = env.us().Divisor();
        floorUs += double(kSize) * kBitsPerChar * 16.0 * cd / sim::usart::DEFAULT_MCK * 1e6;
        intact = intact && got == kSize && written == kSize && in == out;
    }
    plug.reset();
    state.counters["sim_ms"] = simUs / 1000.0 / state.iterations();
    state.counters["floor_ms"] = floorUs / 1000.0 / state.iterations();
    state.counters["ratio"] = simUs / floorUs;
    state.counters["intact"] = intact ? 1 : 0;
}
BENCHMARK(BM_Loopback64KiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills the ring with n bytes from a fast, paced peer.
void Fill(Env &env, size_t n) {
    kv::ClockSetScale(200.0);
    sim::ScriptedPeer peer(env.us(), env.pio(), kBaud);
    peer.Paced(true);
    peer.ObeyRts(false);
    peer.Send(std::vector<uint8_t>(n, 0x5A));
    kv::WaitUntil([&] { return InQueue(env.handle) >= n; }, 60000);
    kv::ClockSetScale(1.0);
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Writes a buffer larger than the caches, so that what was read or written before is out of them.
void SweepCaches() {
    static std::vector<uint8_t> sweep(32u << 20);
    static uint8_t value = 0;
    memset(sweep.data(), ++value, sweep.size());
    benchmark::DoNotOptimize(sweep.data());
    benchmark::ClobberMemory();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each iteration fills the ring (not timed), then times the read and the floor, each after a sweep;
// the iteration's time is the read's.
void BM_ReadFilled(benchmark::State &state) {
    Env &env = Environment();
    const size_t n = size_t(state.range(0));
    DCB dcb = {};
    GetCommState(env.handle, &dcb);
    dcb.fRtsControl = RTS_CONTROL_DISABLE;  // the whole ring may fill
    SetCommState(env.handle, &dcb);
    std::vector<uint8_t> buffer(n + 1), source(n, 0x5A), floorOut(n + 1);
    std::vector<double> reads, floors;
    for (auto _ : state) {
        PurgeComm(env.handle, PURGE_RXCLEAR);
        Fill(env, n);
        memset(source.data(), 0x5A, n);  // written last, as the ring was
        SweepCaches();
        DWORD got = 0;
        Clock::time_point t0 = Clock::now();
        ReadFile(env.handle, buffer.data() + 1, DWORD(n), &got, nullptr);
        const double read = Seconds(t0, Clock::now());
        SweepCaches();
        DWORD none = 0;
        t0 = Clock::now();
        memcpy(floorOut.data() + 1, source.data(), n);
        benchmark::ClobberMemory();
        ReadFile(env.handle, floorOut.data(), 0, &none, nullptr);
        const double floor = Seconds(t0, Clock::now());
        state.SetIterationTime(read);
        reads.push_back(read);
        floors.push_back(floor);
        if (got != n) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
    state.counters["read_us"] = Median(reads) * 1e6;
    state.counters["floor_us"] = Median(floors) * 1e6;
    state.counters["ratio"] = Median(reads) / Median(floors);
}
BENCHMARK(BM_ReadFilled)->Arg(4096)->Arg(65536)->Iterations(60)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
