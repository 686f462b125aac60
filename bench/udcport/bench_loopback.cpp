// 64 KiB bulk loop-back through the device port, the function library and the loop-back client, side by
// side with its floor: the scripted host's own work for the same packets (its tokens, retries and
// checks against the port model) with a bare peer thread in place of the driver stack, which moves each
// packet through the FIFOs one byte per access and hands it back. The loop-back reports its ratio to
// the floor.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/udp/udp_board.h"

namespace {

const size_t kBytes = 64 * 1024;
const unsigned kPacket = 64;
const unsigned kBulkIn = 1, kBulkOut = 2, kIntIn = 3;
const uint8_t kAddress = 5;
// Simulated milliseconds per real one. The host's bounds are simulated time (500 ms per packet, 5 s per
// control transfer): at this scale they still leave a loaded machine tens of real milliseconds per packet.
const double kScale = 10.0;
const unsigned kReadyMs = 5000;
const unsigned kIntDrainMs = 5;
const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\USBFN]
"Dll"="udcport.dll"
"Prefix"="UFN"
"Index"=dword:1
[HKEY_LOCAL_MACHINE\Drivers\USB\FunctionDrivers]
"DefaultClientDriver"="LoopBack"
[HKEY_LOCAL_MACHINE\Drivers\USB\FunctionDrivers\LoopBack]
"Dll"="usbloop.dll"
)";

// Real time of one floor iteration, for the loop-back's ratio (the floor runs first).
double g_floorSeconds = 0;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> Data() {
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    return data;
}

void BM_Floor64K(benchmark::State &state) {
    kvtest::Rig rig(kScale);
    sim::UdpDevices usb = sim::AddUdpDevices(rig.board());
    const uint32_t kPmc = 0xFFFFFC00, kPmcScer = 0x00, kPmcPcer = 0x10;
    const uint32_t kUdpClock = 0x80, kUdpPeripheral = 1u << sim::udp::ID;
    auto reg = [](uint32_t offset) { return sim::udp::BASE + offset; };
    auto csr = [&](unsigned ep) { return reg(sim::udp::CSR0 + 4 * ep); };
    auto fdr = [&](unsigned ep) { return reg(sim::udp::FDR0 + 4 * ep); };
    kv::BusWrite(kPmc + kPmcScer, kUdpClock, 4);
    kv::BusWrite(kPmc + kPmcPcer, kUdpPeripheral, 4);
    kv::BusWrite(reg(sim::udp::TXVC), sim::udp::TXVC_PUON, 4);
    usb.host.Plug();
    if (!usb.host.WaitConnected(kReadyMs)) {
        state.SkipWithError("the host did not connect");
        return;
    }
    kv::BusWrite(reg(sim::udp::FADDR), sim::udp::FADDR_FEN, 4);
    const uint32_t kBulkInType = 0x600, kBulkOutType = 0x200;
    kv::BusWrite(csr(kBulkIn), sim::udp::CSR_EPEDS | kBulkInType | sim::udp::CSR_FLAGS, 4);
    kv::BusWrite(csr(kBulkOut), sim::udp::CSR_EPEDS | kBulkOutType | sim::udp::CSR_FLAGS, 4);

    // The peer: takes the packet from the OUT bank, releases it, loads it for IN and arms it.
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE back = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        uint8_t buf[kPacket];
        while (WaitForSingleObject(go, INFINITE) == WAIT_OBJECT_0 && !stop) {
            uint32_t v = kv::BusRead(csr(kBulkOut), 4);
            unsigned n = (v >> sim::udp::CSR_RXBYTECNT_SHIFT) & 0x7FF;
            for (unsigned i = 0; i < n && i < kPacket; ++i) buf[i] = (uint8_t)kv::BusRead(fdr(kBulkOut), 4);
            uint32_t bank = v & sim::udp::CSR_RX_DATA_BK0 ? sim::udp::CSR_RX_DATA_BK0 : sim::udp::CSR_RX_DATA_BK1;
            kv::BusWrite(csr(kBulkOut), ((v | sim::udp::CSR_FLAGS) & ~bank) & ~sim::udp::CSR_TXPKTRDY, 4);
            uint32_t in = kv::BusRead(csr(kBulkIn), 4);
            kv::BusWrite(csr(kBulkIn), ((in | sim::udp::CSR_FLAGS) & ~sim::udp::CSR_TXCOMP), 4);
            for (unsigned i = 0; i < n && i < kPacket; ++i) kv::BusWrite(fdr(kBulkIn), buf[i], 4);
            kv::BusWrite(csr(kBulkIn), (in | sim::udp::CSR_FLAGS | sim::udp::CSR_TXPKTRDY) & ~sim::udp::CSR_TXCOMP, 4);
            SetEvent(back);
        }
    });
    std::vector<uint8_t> data = Data();
    const size_t packets = kBytes / kPacket;
    usb.udp.ClearStats();
    double t0 = Now();
    for (auto _ : state) {
        bool ok = true;
        for (size_t p = 0; p < packets && ok; ++p) {
            std::vector<uint8_t> one(data.begin() + p * kPacket, data.begin() + (p + 1) * kPacket);
            ok = usb.host.OutPacket(kBulkOut, one).ok();
            SetEvent(go);
            WaitForSingleObject(back, INFINITE);
            sim::UsbResult in = usb.host.InPacket(kBulkIn);
            ok = ok && in.ok() && in.data == one;
        }
        if (!ok) {
            state.SkipWithError("floor packet failed");
            break;
        }
    }
    if (state.iterations() > 0 && !state.error_occurred()) {
        g_floorSeconds = (Now() - t0) / (double)state.iterations();
    }
    stop = true;
    SetEvent(go);
    peer.join();
    CloseHandle(go);
    CloseHandle(back);
    sim::Udp::Stats s = usb.udp.GetStats();
    state.SetBytesProcessed((int64_t)state.iterations() * kBytes);
    state.counters["accesses_per_packet"] =
        state.iterations() ? (double)s.accesses / (double)(2 * packets * state.iterations()) : 0;
    kvtest::ReportLeftovers(rig.Finish());
}

void BM_LoopBack64K(benchmark::State &state) {
    kvtest::Rig rig(kScale);
    sim::UdpDevices usb = sim::AddUdpDevices(rig.board());
    rig.LoadImage(kImage);
    if (rig.ActivateBuiltIn("USBFN") == nullptr) {
        state.SkipWithError("UFN1: did not load");
        return;
    }
    usb.host.Plug();
    if (!usb.host.WaitConnected(kReadyMs) || !usb.host.Enumerate(kAddress) ||
        !kv::WaitUntil([] { return kv::LogContains("OUT transfers issued"); }, kReadyMs)) {
        state.SkipWithError("no enumeration");
        kvtest::ReportLeftovers(rig.Finish());  // the unload must end whatever state the port is in
        return;
    }
    std::vector<uint8_t> data = Data();
    usb.udp.ClearStats();
    uint64_t packets = 0;
    double t0 = Now();
    for (auto _ : state) {
        sim::UsbResult out = usb.host.BulkOut(kBulkOut, data);
        sim::UsbResult in = usb.host.BulkIn(kBulkIn, kBytes, 0);
        if (!out.ok() || !in.ok() || in.data != data) {
            state.SkipWithError("echo failed");
            break;
        }
        packets += out.packets + in.packets;
        while (usb.host.InPacket(kIntIn, kIntDrainMs).ok()) {
        }
    }
    double seconds = state.iterations() ? (Now() - t0) / (double)state.iterations() : 0;
    sim::Udp::Stats s = usb.udp.GetStats();
    state.SetBytesProcessed((int64_t)state.iterations() * kBytes);
    state.counters["accesses_per_packet"] = packets ? (double)s.accesses / (double)packets : 0;
    if (g_floorSeconds > 0 && seconds > 0 && !state.error_occurred()) {
        double ratio = seconds / g_floorSeconds;
        state.counters["ratio_to_floor"] = ratio;
        fprintf(stderr, "loop-back 64 KiB: %.1f ms, floor %.1f ms, ratio %.2f\n", seconds * 1e3,
                g_floorSeconds * 1e3, ratio);
    }
    kvtest::ReportLeftovers(rig.Finish());
}

}  // namespace

// Real time is reported because much of the work runs on other threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_Floor64K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopBack64K)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
