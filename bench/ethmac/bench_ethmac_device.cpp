// Frames per second through the EMAC device on the instant model: transmit (Transmit and the
// completion of the interrupt service) and receive (injection, service, indication with one copy by
// the receiver), at 64 and 1514 bytes. Beside them the floor: the same frames moved by the model alone,
// descriptors prepared by the benchmark, one start per frame, and one copy of each received frame out
// of its pieces. The counter "regs/frame" is the EMAC register accesses per frame.
// Then the full path: frames from the protocol-side client through NDIS and the loaded miniport to the
// peer (until the send completes), and from the peer through the interrupt thread to the client's
// indication, against the 100 Mbit/s wire rate (8127 frames/s at 1514 bytes, 142045 at 64), and against
// its own floor: one interrupt handed to a waiting thread and answered, which every frame of the full
// path pays. The ratios (time per frame, one against its floor) are printed after the runs.
#include <benchmark/benchmark.h>

#include <string.h>

#include <stdio.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emacb.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_ndis.h"
#include "kv_ratio_report.h"
#include "kv_rig.h"
#include "sim/emac/emac_board.h"

namespace {

const char kParms[] = R"(
[HKEY_LOCAL_MACHINE\COMM\EMACB1\Parms]
"IrqNumber"=dword:15
"MemBaseAddress"=dword:FFFBC000
"NetworkAddress"="00-12-34-56-78-9a"
)";
const BYTE kMac[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};

// The driver object's share of the work: a node back to the free queue, a received frame copied out
// during the indication as a protocol does.
class BenchOwner final : public NIC_DRIVER_OBJECT {
public:
    BenchOwner(NDIS_HANDLE a, NDIS_HANDLE c) : NIC_DRIVER_OBJECT(a, c) {}
    void DriverInitialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT) override {}
    void DriverStart() override { m_pDevice->StartDevice(); }
    void DriverNotify(ULONG) override {}
    void DriverSendComplete(PT_TX_NODE node, NDIS_STATUS) override {
        completed++;
        QueueAppend(&m_FreeQueue, node);
    }
    void DriverIndicateReceive(NDIS_HANDLE, PBYTE frame, UINT length) override {
        memcpy(copy, frame, length);
        received++;
    }
    void DriverIsr(PBOOLEAN, PBOOLEAN) override {}
    void DriverHandleInterrupt() override {}
    NDIS_STATUS DriverQueryInformation(ULONG, PVOID, ULONG, PULONG, PULONG) override { return 0; }
    NDIS_STATUS DriverSetInformation(ULONG, PVOID, ULONG, PULONG, PULONG) override { return 0; }
    void DriverEnableInterrupt() override {}
    void DriverDisableInterrupt() override {}
    BOOL DriverCheckForHang() override { return FALSE; }
    void DriverHalt() override {}
    NDIS_STATUS DriverReset(PBOOLEAN) override { return 0; }
    NDIS_STATUS DriverSend(PNDIS_PACKET, UINT) override { return NDIS_STATUS_FAILURE; }
    BOOL DriverIsSendBlocked() override { return FALSE; }
    BYTE copy[EMAC_RX_COPY_SIZE];
    uint64_t completed = 0, received = 0;
};

// The board and the device brought up as the miniport does it (the interrupt service is called by the
// benchmark in its own thread, so no interrupt is registered), at a fast clock while the PHY settles.
struct Env {
    kvtest::Rig rig{1000.0};
    sim::EmacDevices d = sim::AddEmacDevices(rig.board());
    NDIS_HANDLE adapter = nullptr;
    BenchOwner *owner = nullptr;
    EMACB_BOARD *device = nullptr;
    std::vector<T_TX_NODE> nodes;
    bool ok = false;

    Env() {
        d.wire.Plug(true);
        d.wire.KeepSent(false);
        d.phy.SetAutonegMs(0);
        if (!rig.LoadImage(kParms) || !ExceptionStackCreate()) return;
        adapter = kvndis::CreateAdapter(kvndis::Handlers{});
        owner = new BenchOwner(adapter, adapter);
        device = CreateDeviceObject(owner);
        owner->m_pDevice = device;
        NDIS_STATUS st;
        NDIS_HANDLE config = nullptr;
        NdisOpenConfiguration(&st, &config, adapter);
        if (st != NDIS_STATUS_SUCCESS) return;
        jmp_buf *ctx = ExceptionEnter();
        if (ctx && _setjmp(*ctx) == 0) {
            device->SetDefaults();
            device->ReadConfiguration(config);
            device->ValidateConfiguration();
            device->ReadNetworkAddress(config);
            device->AllocateBuffers(owner);
            ExceptionLeave();
        } else {
            ExceptionHandle();
            NdisCloseConfiguration(config);
            return;
        }
        NdisCloseConfiguration(config);
        nodes.resize(device->XmitCount());
        for (ULONG k = 0; k < nodes.size(); k++) {
            T_TX_NODE &n = nodes[k];
            n.ulBufferPhys = owner->m_ulTxBufferPhys + k * EMAC_TX_BUFFER_SIZE;
            n.ulDescriptorPhys = owner->m_ulTxDescriptorPhys + k * EMAC_DESCRIPTOR_SIZE;
            n.pBuffer = owner->m_pTxBuffer + k * EMAC_TX_BUFFER_SIZE;
            n.pDescriptor = reinterpret_cast<volatile ULONG *>(owner->m_pTxDescriptors + k * EMAC_DESCRIPTOR_SIZE);
            QueueAppend(&owner->m_FreeQueue, &n);
        }
        jmp_buf *ctx2 = ExceptionEnter();
        if (ctx2 && _setjmp(*ctx2) == 0) {
            device->InitializeAdapter(0);
            ExceptionLeave();
        } else {
            ExceptionHandle();
            return;
        }
        owner->DriverStart();
        device->m_ulConnected = 1;
        rig.SetClockScale(1.0);
        ok = device->m_ulControllerInitialized != 0;
    }
    ~Env() {
        if (device) {
            device->HaltDevice();
            DeleteDeviceObject(device);
        }
        delete owner;
        if (adapter) kvndis::DestroyAdapter(adapter);
        ExceptionStackFree();
        kvtest::ReportLeftovers(rig.Finish());
    }
};

// ethmac loaded by NDIS from the registry, connected by a first check for hang.
const char kMiniport[] = R"(
[HKEY_LOCAL_MACHINE\Comm\EMACB]
"ImagePath"="ethmac.dll"
[HKEY_LOCAL_MACHINE\Comm\EMACB\Linkage]
"Route"=multi_sz:"EMACB1"
)";

struct MiniportEnv {
    kvtest::Rig rig;
    sim::EmacDevices d = sim::AddEmacDevices(rig.board());
    NDIS_HANDLE adapter = nullptr;
    bool ok = false;
    MiniportEnv() {
        d.wire.Plug(true);
        d.wire.KeepSent(false);
        d.phy.SetAutonegMs(0);
        if (!rig.LoadImage(kParms) || !rig.LoadImage(kMiniport) || !kvndis::LoadMiniport()) return;
        adapter = kvndis::FindAdapter("EMACB1");
        ok = adapter && !kvndis::CheckForHang(adapter);
    }
    ~MiniportEnv() {
        kvndis::UnloadMiniport();
        kvtest::ReportLeftovers(rig.Finish());
    }
};

// One board per process: the device's environment and the miniport's take turns.
std::unique_ptr<Env> g_device;
std::unique_ptr<MiniportEnv> g_miniport;

Env &Environment() {
    if (!g_device) {
        g_miniport.reset();
        g_device = std::make_unique<Env>();
    }
    return *g_device;
}

MiniportEnv &Miniport() {
    if (!g_miniport) {
        g_device.reset();
        g_miniport = std::make_unique<MiniportEnv>();
    }
    return *g_miniport;
}

std::vector<BYTE> Frame(size_t size) {
    std::vector<BYTE> f(size, 0xA5);
    memcpy(f.data(), kMac, 6);
    return f;
}

void Report(benchmark::State &state, sim::Emac &emac, size_t size) {
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations() * size));
    state.counters["regs/frame"] = double(emac.GetStats().accesses) / double(state.iterations());
}

void BM_DeviceTransmit(benchmark::State &state) {
    Env &env = Environment();
    if (!env.ok) return state.SkipWithError("device did not come up");
    size_t size = size_t(state.range(0));
    std::vector<BYTE> frame = Frame(size);
    env.d.emac.ClearStats();
    for (auto _ : state) {
        PT_TX_NODE node = QueueRemoveHead(&env.owner->m_FreeQueue);
        memcpy(node->pBuffer, frame.data(), size);  // the send's copy into the node
        node->usLength = USHORT(size);
        env.device->Transmit(node);
        env.device->LookupRxBuffers(env.device->ReadInterruptStatus());
    }
    Report(state, env.d.emac, size);
}

void BM_DeviceReceive(benchmark::State &state) {
    Env &env = Environment();
    if (!env.ok) return state.SkipWithError("device did not come up");
    size_t size = size_t(state.range(0));
    std::vector<BYTE> frame = Frame(size);
    env.d.emac.ClearStats();
    for (auto _ : state) {
        env.d.wire.Inject(frame);
        env.device->LookupRxBuffers(env.device->ReadInterruptStatus());
    }
    Report(state, env.d.emac, size);
}

// Every one of the x transmit descriptors marked used and the transmit queue pointer back at the ring's base
// (the transmitter stopped while the pointer moves).
void RewindTxRing(Env &env, volatile ULONG *desc, ULONG x) {
    for (ULONG k = 0; k < x; k++) desc[2 * k + 1] |= TX_DESC_USED;
    kv::BusWrite(EMAC_BASE_PHYS + EMAC_NCR, 0, 4);
    kv::BusWrite(EMAC_BASE_PHYS + EMAC_TBQP, env.owner->m_ulTxDescriptorPhys, 4);
    kv::BusWrite(EMAC_BASE_PHYS + EMAC_NCR, EMAC_NCR_RE_TE, 4);
}

// The model alone: the benchmark owns the descriptors and the registers.
void BM_ModelTransmit(benchmark::State &state) {
    Env &env = Environment();
    if (!env.ok) return state.SkipWithError("device did not come up");
    size_t size = size_t(state.range(0));
    std::vector<BYTE> frame = Frame(size);
    ULONG x = env.device->XmitCount();
    auto *desc = reinterpret_cast<volatile ULONG *>(env.owner->m_pTxDescriptors);
    // Start from the queue base with every descriptor the benchmark's.
    RewindTxRing(env, desc, x);
    ULONG k = 0;
    env.d.emac.ClearStats();
    for (auto _ : state) {
        memcpy(env.owner->m_pTxBuffer + k * EMAC_TX_BUFFER_SIZE, frame.data(), size);
        desc[2 * k + 1] = (desc[2 * k + 1] & TX_DESC_WRAP) | ULONG(size) | TX_DESC_LAST;
        kv::BusWrite(EMAC_BASE_PHYS + EMAC_NCR, EMAC_NCR_RE_TE | EMAC_NCR_TSTART, 4);
        kv::BusRead(EMAC_BASE_PHYS + EMAC_ISR, 4);
        k = (k + 1) % x;
    }
    Report(state, env.d.emac, size);
    // Give the ring back to the device as it was.
    RewindTxRing(env, desc, x);
    QueueRotateTo(&env.owner->m_FreeQueue, env.owner->m_ulTxDescriptorPhys);
}

void BM_ModelReceive(benchmark::State &state) {
    Env &env = Environment();
    if (!env.ok) return state.SkipWithError("device did not come up");
    size_t size = size_t(state.range(0));
    std::vector<BYTE> frame = Frame(size);
    ULONG r = env.device->RecvCount();
    auto *desc = reinterpret_cast<volatile ULONG *>(env.owner->m_pRxArea);
    PBYTE buffers = env.owner->m_pRxArea + r * EMAC_DESCRIPTOR_SIZE;
    ULONG index = env.device->m_ulRxIndex;
    BYTE copy[EMAC_RX_COPY_SIZE];
    env.d.emac.ClearStats();
    for (auto _ : state) {
        env.d.wire.Inject(frame);
        kv::BusRead(EMAC_BASE_PHYS + EMAC_ISR, 4);
        ULONG done = 0;
        while (done < size) {
            ULONG n = size - done < EMAC_RX_BUFFER_SIZE ? ULONG(size - done) : EMAC_RX_BUFFER_SIZE;
            memcpy(copy + done, buffers + index * EMAC_RX_BUFFER_SIZE, n);
            desc[2 * index] &= ~RX_DESC_OWNERSHIP;
            done += n;
            index = (index + 1) % r;
        }
        benchmark::DoNotOptimize(copy);
    }
    env.device->m_ulRxIndex = index;
    Report(state, env.d.emac, size);
}

const unsigned kClearEvery = 1024;  // the stand-in's records are dropped now and then in long runs

void BM_FullTransmit(benchmark::State &state) {
    MiniportEnv &env = Miniport();
    if (!env.ok) return state.SkipWithError("ethmac did not come up");
    size_t size = size_t(state.range(0));
    PNDIS_PACKET packet = kvndis::MakePacket({Frame(size)});
    env.d.emac.ClearStats();
    unsigned n = 0;
    for (auto _ : state) {
        size_t before = kvndis::CompletionCount(env.adapter);
        kvndis::Send(env.adapter, packet);
        while (kvndis::CompletionCount(env.adapter) == before) {
        }
        if (++n % kClearEvery == 0) kvndis::ClearRecords(env.adapter);
    }
    kvndis::FreePacket(packet);
    Report(state, env.d.emac, size);
}

// Sixteen frames in flight (half the transmit nodes) before waiting: throughput rather than latency.
void BM_FullTransmitBurst(benchmark::State &state) {
    const unsigned kBurst = 16;
    MiniportEnv &env = Miniport();
    if (!env.ok) return state.SkipWithError("ethmac did not come up");
    size_t size = size_t(state.range(0));
    std::vector<PNDIS_PACKET> packets;
    for (unsigned i = 0; i < kBurst; i++) packets.push_back(kvndis::MakePacket({Frame(size)}));
    env.d.emac.ClearStats();
    unsigned n = 0;
    for (auto _ : state) {
        size_t before = kvndis::CompletionCount(env.adapter);
        for (PNDIS_PACKET p : packets) kvndis::Send(env.adapter, p);
        while (kvndis::CompletionCount(env.adapter) < before + kBurst) {
        }
        if (++n % (kClearEvery / kBurst) == 0) kvndis::ClearRecords(env.adapter);
    }
    for (PNDIS_PACKET p : packets) kvndis::FreePacket(p);
    state.SetItemsProcessed(int64_t(state.iterations() * kBurst));
    state.SetBytesProcessed(int64_t(state.iterations() * kBurst * size));
    state.counters["regs/frame"] = double(env.d.emac.GetStats().accesses) / double(state.iterations() * kBurst);
}

void BM_FullReceive(benchmark::State &state) {
    MiniportEnv &env = Miniport();
    if (!env.ok) return state.SkipWithError("ethmac did not come up");
    size_t size = size_t(state.range(0));
    std::vector<BYTE> frame = Frame(size);
    env.d.emac.ClearStats();
    unsigned n = 0;
    for (auto _ : state) {
        size_t before = kvndis::ReceiveCount(env.adapter);
        env.d.wire.Inject(frame);
        while (kvndis::ReceiveCount(env.adapter) == before) {
        }
        kvndis::Serialized(env.adapter, [] {});  // the service has given the pieces back
        if (++n % kClearEvery == 0) kvndis::ClearRecords(env.adapter);
    }
    Report(state, env.d.emac, size);
}

// The floor of the full path: an interrupt latched on an idle line, the system interrupt's event waking a
// waiting thread, which counts it and acknowledges it; the benchmark waits for the count as the full
// path waits for its completion or indication.
struct HandOff {
    static const DWORD kIrq = 64 + 159;  // the line of PE31, which nothing on the board drives
    DWORD sysintr = SYSINTR_UNDEFINED;
    HANDLE interrupt = nullptr, thread = nullptr;
    volatile LONG stop = 0;
    volatile LONG served = 0;
    bool ok = false;

    HandOff() {
        DWORD irq = kIrq;
        interrupt = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!interrupt ||
            !KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, sizeof sysintr, nullptr) ||
            !InterruptInitialize(sysintr, interrupt, nullptr, 0))
            return;
        thread = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
        ok = thread != nullptr;
    }
    ~HandOff() {
        if (thread) {
            InterlockedExchange(&stop, 1);
            kv::IrqLatch(kIrq);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        if (sysintr != SYSINTR_UNDEFINED) {
            InterruptDisable(sysintr);
            KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr);
        }
        if (interrupt) CloseHandle(interrupt);
    }
    static DWORD Serve(LPVOID p) {
        auto *h = static_cast<HandOff *>(p);
        for (;;) {
            WaitForSingleObject(h->interrupt, INFINITE);
            if (h->stop) return 0;
            InterlockedIncrement(&h->served);
            InterruptDone(h->sysintr);
        }
    }
};

void BM_InterruptHandOff(benchmark::State &state) {
    MiniportEnv &env = Miniport();  // the same board as the full path, the adapter idle
    if (!env.ok) return state.SkipWithError("ethmac did not come up");
    HandOff h;
    if (!h.ok) return state.SkipWithError("no interrupt to hand off");
    for (auto _ : state) {
        LONG before = h.served;
        kv::IrqLatch(HandOff::kIrq);
        while (h.served == before) {
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_DeviceTransmit)->Arg(64)->Arg(1514);
BENCHMARK(BM_ModelTransmit)->Arg(64)->Arg(1514);
BENCHMARK(BM_DeviceReceive)->Arg(64)->Arg(1514);
BENCHMARK(BM_ModelReceive)->Arg(64)->Arg(1514);
BENCHMARK(BM_FullTransmit)->Arg(64)->Arg(1514)->UseRealTime();
BENCHMARK(BM_FullTransmitBurst)->Arg(64)->Arg(1514)->UseRealTime();
BENCHMARK(BM_FullReceive)->Arg(64)->Arg(1514)->UseRealTime();
BENCHMARK(BM_InterruptHandOff)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    return kvbench::RunAndSummarize(argc, argv, [](const kvbench::RatioReporter &r) {
        // The environments go before the platform's own statics do.
        g_device.reset();
        g_miniport.reset();
        r.PrintRatios("time per frame against its floor:",
                      {
                          {"BM_DeviceTransmit/64", "BM_ModelTransmit/64"},
                          {"BM_DeviceTransmit/1514", "BM_ModelTransmit/1514"},
                          {"BM_DeviceReceive/64", "BM_ModelReceive/64"},
                          {"BM_DeviceReceive/1514", "BM_ModelReceive/1514"},
                          {"BM_FullTransmit/64/real_time", "BM_InterruptHandOff/real_time"},
                          {"BM_FullTransmit/1514/real_time", "BM_InterruptHandOff/real_time"},
                          {"BM_FullTransmitBurst/64/real_time", "BM_InterruptHandOff/real_time"},
                          {"BM_FullTransmitBurst/1514/real_time", "BM_InterruptHandOff/real_time"},
                          {"BM_FullReceive/64/real_time", "BM_InterruptHandOff/real_time"},
                          {"BM_FullReceive/1514/real_time", "BM_InterruptHandOff/real_time"},
                      },
                      kvbench::Measure::PerItem);
    });
}
