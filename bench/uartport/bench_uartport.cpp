// "COM1:" through the device manager.
//  - Loopback64KiB: 64 KiB out and back in through the loop-back plug at 115200 baud with RTS flow
//    control, a writer and a reader thread, clock scale 1: the simulated time it takes beside the line's
//    own time for those bits at the programmed divisor (bits x 16 x CD / master clock), from the same run.
//  - ReadFilled/N: COM_Read taking N bytes from a filled ring (RxBufferSize 131070), beside memcpy of the
//    same bytes plus a 0-byte COM_Read, measured in the same run.
#include <benchmark/benchmark.h>

#include <string.h>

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

// Each iteration times only the read (manual time), so the fill between reads costs nothing here.
void BM_ReadFilled(benchmark::State &state) {
    Env &env = Environment();
    const size_t n = size_t(state.range(0));
    DCB dcb = {};
    GetCommState(env.handle, &dcb);
    dcb.fRtsControl = RTS_CONTROL_DISABLE;  // the whole ring may fill
    SetCommState(env.handle, &dcb);
    std::vector<uint8_t> buffer(n + 1);
    for (auto _ : state) {
        PurgeComm(env.handle, PURGE_RXCLEAR);
        Fill(env, n);
        DWORD got = 0;
        Clock::time_point t0 = Clock::now();
        ReadFile(env.handle, buffer.data() + 1, DWORD(n), &got, nullptr);
        state.SetIterationTime(Seconds(t0, Clock::now()));
        if (got != n) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_ReadFilled)->Arg(4096)->Arg(65536)->Iterations(50)->UseManualTime();

// The floor: memcpy of the same bytes, plus what a 0-byte COM_Read costs, timed the same way.
void BM_MemcpyPlusEmptyRead(benchmark::State &state) {
    Env &env = Environment();
    const size_t n = size_t(state.range(0));
    std::vector<uint8_t> src(n, 0x5A), dst(n + 1);
    for (auto _ : state) {
        memset(src.data(), 0x5A, n);
        DWORD got = 0;
        Clock::time_point t0 = Clock::now();
        memcpy(dst.data() + 1, src.data(), n);
        benchmark::ClobberMemory();
        ReadFile(env.handle, dst.data(), 0, &got, nullptr);
        state.SetIterationTime(Seconds(t0, Clock::now()));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_MemcpyPlusEmptyRead)->Arg(4096)->Arg(65536)->Iterations(50)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
