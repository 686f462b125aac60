// IOCTL_SPI_TRANSFER through the device manager on the instant loopback model, beside the floor of two
// copies of the same bytes (the caller's data into the DMA half-buffer and the received data back), and
// beside the model alone moving the same words (PDC programmed directly on the bus).
#include <benchmark/benchmark.h>

#include <string.h>

#include <chrono>
#include <string>
#include <vector>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "pio_lib.h"
#include "sim/spi/spi_board.h"
#include "spi_ioctl.h"

namespace {

const DWORD kHalf = 0x1000;  // bytes per DMA half-buffer in the image below
const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\SPI0]
"Dll"="spibus.dll"
"Prefix"="SPI"
"Index"=dword:1
"SPIController"=dword:0
"SPICS"=dword:0
"CSSetup"=dword:00000802

[HKEY_LOCAL_MACHINE\Drivers\SPIControler0]
"ChipSelectDecode"=dword:0
"ModeFaultDetection"=dword:1
"LoopBackEnable"=dword:1
"DelayBetweenChipSelects"=dword:0
"TxBufferSize"=dword:1000
"RxBufferSize"=dword:1000
)";

// The rig with the SPI models, the loaded driver and an open handle, for the whole run.
struct Env {
    kvtest::Rig rig;
    sim::SpiDevices spi = sim::AddSpiDevices(rig.board());
    HANDLE handle = INVALID_HANDLE_VALUE;
    Env() {
        if (!rig.LoadImage(kImage) || rig.ActivateBuiltIn("SPI0") == nullptr) return;
        handle = rig.Open(u"SPI1:", GENERIC_READ | GENERIC_WRITE, 0);
    }
    ~Env() { kvtest::ReportLeftovers(rig.Finish()); }
};

Env &Environment() {
    static Env env;
    return env;
}

void Report(benchmark::State &state, size_t bytesPerIteration, size_t recordsPerIteration) {
    state.SetBytesProcessed(int64_t(state.iterations() * bytesPerIteration));
    state.SetItemsProcessed(int64_t(state.iterations() * recordsPerIteration));
}

// One list of 'records' records of 'words' 8-bit words each.
void BM_Transfer(benchmark::State &state, size_t records) {
    Env &env = Environment();
    if (env.handle == INVALID_HANDLE_VALUE) {
        state.SkipWithError("spibus did not load");
        return;
    }
    size_t words = size_t(state.range(0));
    std::vector<uint8_t> tx(words * records, 0x5A), rx(words * records);
    std::vector<T_SPI_TRANSFER> list(records);
    for (size_t i = 0; i < records; ++i) {
        list[i] = {rx.data() + i * words, tx.data() + i * words, DWORD(words)};
    }
    DWORD inLen = DWORD(records * sizeof(T_SPI_TRANSFER));
    const uint64_t accessesBefore = env.spi.spi0->Accesses();
    for (auto _ : state) {
        if (!DeviceIoControl(env.handle, IOCTL_SPI_TRANSFER, list.data(), inLen, nullptr, 0, nullptr, nullptr)) {
            state.SkipWithError("transfer failed");
            return;
        }
        benchmark::ClobberMemory();
    }
    if (memcmp(rx.data(), tx.data(), rx.size()) != 0) state.SkipWithError("loopback data differ");
    Report(state, words * records, records);
    // What no noisy machine changes: the controller's register accesses per record of the list.
    state.counters["spi_accesses_per_record"] =
        double(env.spi.spi0->Accesses() - accessesBefore) / double(state.iterations() * records);
}

// The driver's own cost of one more record: a list of 16 records against a list of 1, both of the
// same words, timed in the same loop, minus the model's own time for the 15 extra records.
void BM_ExtraRecordCost(benchmark::State &state) {
    Env &env = Environment();
    if (env.handle == INVALID_HANDLE_VALUE) {
        state.SkipWithError("spibus did not load");
        return;
    }
    const size_t words = size_t(state.range(0)), kRecords = 16;
    std::vector<uint8_t> tx(words * kRecords, 0x5A), rx(words * kRecords);
    std::vector<T_SPI_TRANSFER> list(kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        list[i] = {rx.data() + i * words, tx.data() + i * words, DWORD(words)};
    }
    using clock = std::chrono::steady_clock;
    double longUs = 0, shortUs = 0;
    for (auto _ : state) {
        clock::time_point t0 = clock::now();
        DeviceIoControl(env.handle, IOCTL_SPI_TRANSFER, list.data(), DWORD(kRecords * sizeof(T_SPI_TRANSFER)), nullptr,
                        0, nullptr, nullptr);
        clock::time_point t1 = clock::now();
        DeviceIoControl(env.handle, IOCTL_SPI_TRANSFER, list.data(), DWORD(sizeof(T_SPI_TRANSFER)), nullptr, 0,
                        nullptr, nullptr);
        clock::time_point t2 = clock::now();
        longUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
        shortUs += std::chrono::duration<double, std::micro>(t2 - t1).count();
    }
    double n = double(state.iterations());
    state.counters["extra_record_us"] = (longUs - shortUs) / n / double(kRecords - 1);
    state.counters["one_record_list_us"] = shortUs / n;
}

void BM_TransferOneRecord(benchmark::State &state) { BM_Transfer(state, 1); }
void BM_TransferListOf16(benchmark::State &state) { BM_Transfer(state, 16); }

// The floor: the same bytes copied in and copied out.
void BM_TwoCopies(benchmark::State &state) {
    size_t bytes = size_t(state.range(0));
    std::vector<uint8_t> caller(bytes, 0x5A), dma(bytes), back(bytes);
    for (auto _ : state) {
        memcpy(dma.data(), caller.data(), bytes);
        benchmark::ClobberMemory();
        memcpy(back.data(), dma.data(), bytes);
        benchmark::ClobberMemory();
    }
    Report(state, bytes, 1);
}

// The model alone: the PDC programmed on the bus for one record, run to its end.
void BM_ModelOnly(benchmark::State &state) {
    Environment();
    uint32_t words = uint32_t(state.range(0));
    PHYSICAL_ADDRESS pa = {};
    DMA_ADAPTER_OBJECT adapter = {sizeof(DMA_ADAPTER_OBJECT), PCIBus, 0};
    void *buf = HalAllocateCommonBuffer(&adapter, 2 * kHalf, &pa, FALSE);
    if (buf == nullptr) {
        state.SkipWithError("no DMA buffer");
        return;
    }
    const uint32_t base = sim::spi::BASE0;
    for (auto _ : state) {
        kv::BusWrite(base + sim::pdc::RNPR, pa.LowPart, 4);
        kv::BusWrite(base + sim::pdc::RNCR, words, 4);
        kv::BusWrite(base + sim::pdc::TNPR, pa.LowPart + kHalf, 4);
        kv::BusWrite(base + sim::pdc::TNCR, words, 4);
        kv::BusWrite(base + sim::pdc::PTCR, sim::pdc::RXTEN | sim::pdc::TXTEN, 4);
        benchmark::DoNotOptimize(kv::BusRead(base + sim::spi::SR, 4));
    }
    kv::BusWrite(base + sim::pdc::PTCR, sim::pdc::RXTDIS | sim::pdc::TXTDIS, 4);
    HalFreeCommonBuffer(&adapter, 2 * kHalf, pa, buf, FALSE);
    Report(state, words, 1);
}

// What every request does besides the transfer: take and give back the bus semaphore, and apply the
// controller's pin table again (five rows, as the driver's board layer does) on the PIO model.
void BM_BusSemaphore(benchmark::State &state) {
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    for (auto _ : state) {
        WaitForSingleObject(sem, INFINITE);
        ReleaseSemaphore(sem, 1, nullptr);
    }
    CloseHandle(sem);
}

void BM_PinTable(benchmark::State &state) {
    Environment();
    const T_PIN_DESCRIPTOR rows[] = {
        {"MISO0", 0, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
        {"MOSI0", 1, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
        {"SPCK0", 2, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
        {"NPCS00", 5, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
        {"NPCS10", 3, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    };
    for (auto _ : state) {
        pio_setup(rows, 5);
    }
}

}  // namespace

BENCHMARK(BM_BusSemaphore);
BENCHMARK(BM_PinTable);
BENCHMARK(BM_TransferOneRecord)->Arg(1)->Arg(16)->Arg(kHalf);
BENCHMARK(BM_TransferListOf16)->Arg(1)->Arg(16);
BENCHMARK(BM_ExtraRecordCost)->Arg(1)->Arg(16);
BENCHMARK(BM_ModelOnly)->Arg(1)->Arg(16)->Arg(kHalf);
BENCHMARK(BM_TwoCopies)->Arg(1)->Arg(16)->Arg(kHalf);

BENCHMARK_MAIN();
