// 64 KiB bulk loop-back through the device port, the function library and the loop-back client, side by
// side with its floor: the same one-byte FIFO accesses per 64-byte packet plus one thread hand-off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/udp/udp_board.h"

namespace {

// At 64 bytes a packet this is 1024 packets each way.
const size_t kBytes = 64 * 1024;
const unsigned kPacket = 64;
const double kScale = 50.0;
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

void BM_LoopBack64K(benchmark::State &state) {
    kvtest::Rig rig(kScale);
    sim::UdpDevices usb = sim::AddUdpDevices(rig.board());
    rig.LoadImage(kImage);
    if (rig.ActivateBuiltIn("USBFN") == nullptr) {
        state.SkipWithError("UFN1: did not load");
        return;
    }
    usb.host.Plug();
    // Enumeration alone is not enough: the run also waits until interrupt mask bit 2 is set, the
    // number of the endpoint BulkOut writes to below.
    if (!usb.host.WaitConnected() || !usb.host.Enumerate(5) ||
        !kv::WaitUntil([&] { return (usb.udp.Regs().imr & (1u << 2)) != 0; })) {
        state.SkipWithError("no enumeration");
        return;
    }
    std::vector<uint8_t> data(kBytes);
    // The pattern repeats after 256 bytes, so four 64-byte packets in a row all differ and a lost
    // or swapped neighbour shows in the compare.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    // Cleared only now, so the accesses made while loading and enumerating stay out of the
    // per-packet figure.
    usb.udp.ClearStats();
    uint64_t packets = 0;
    for (auto _ : state) {
        sim::UsbResult out = usb.host.BulkOut(2, data);
        sim::UsbResult in = usb.host.BulkIn(1, kBytes, 0);
        if (!out.ok() || !in.ok() || in.data != data) {
            state.SkipWithError("echo failed");
            break;
        }
        packets += out.packets + in.packets;
        // Takes what is queued on endpoint 3 until no packet comes, so the next round starts with
        // it empty; this is inside the timed loop.
        while (usb.host.InPacket(3, 5).ok()) {
        }
    }
    sim::Udp::Stats s = usb.udp.GetStats();
    state.SetBytesProcessed((int64_t)state.iterations() * kBytes);
    state.counters["accesses_per_packet"] = packets ? (double)s.accesses / (double)packets : 0;
    kvtest::ReportLeftovers(rig.Finish());
}

// Floor: per packet 64 one-byte register accesses and one hand-off to another thread and back.
void BM_Floor64K(benchmark::State &state) {
    kvtest::Rig rig(kScale);
    sim::UdpDevices usb = sim::AddUdpDevices(rig.board());
    // Both events reset themselves, so one SetEvent lets exactly one wait through and the two
    // threads strictly alternate.
    HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE back = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        while (WaitForSingleObject(go, INFINITE) == WAIT_OBJECT_0 && !stop) {
            for (unsigned i = 0; i < kPacket; ++i) kv::BusRead(sim::udp::BASE + sim::udp::FRM_NUM, 4);
            SetEvent(back);
        }
    });
    // 2 x 65536 / 64 = 2048 hand-offs per iteration.
    const size_t packets = 2 * kBytes / kPacket;  // out and back
    usb.udp.ClearStats();
    for (auto _ : state) {
        for (size_t p = 0; p < packets; ++p) {
            SetEvent(go);
            WaitForSingleObject(back, INFINITE);
        }
    }
    // The flag must be set before the wake-up: the peer tests it only after waking, and would
    // otherwise do another round, wait again and leave join() hanging.
    stop = true;
    SetEvent(go);
    peer.join();
    CloseHandle(go);
    CloseHandle(back);
    state.SetBytesProcessed((int64_t)state.iterations() * kBytes);
    state.counters["accesses_per_packet"] = (double)kPacket;
    kvtest::ReportLeftovers(rig.Finish());
}

// Real time is reported because much of the work runs on other threads, which the main thread's
// CPU time would miss.
BENCHMARK(BM_Floor64K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoopBack64K)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
