// The NAND flash disk "DSK1:" on the clocked chip of the board: sectors per second read and written in
// runs of 64 through scatter-gather requests, beside the floor of the same pages moved by the chip
// model alone (the benchmark sends each page's commands and address, waits out the busy time on the
// ready/busy line and moves the page and spare through the data register); the ratios are printed at
// the end. The write amplification (pages programmed with data per sector written) of random one-sector
// writes is measured on a disk of 64 blocks filled to 50 % and 90 %.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "ce_disk.h"
#include "ce_platform.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "pio_lib.h"
#include "kv_ratio_report.h"
#include "sim/nand/nand_board.h"

namespace {

const DWORD kRun = 64;           // sectors per request
const DWORD kReadSpan = 16 * kRun;
const DWORD kFloorRow = 1000;    // the floor's pages lie in the area the disk leaves to the boot software
const DWORD kFirstDiskBlock = 256;  // 2048-byte pages: the first 32 MiB are reserved
const unsigned kRowBytes = 3;
const unsigned kColumnBytes = 2;

// The board with its chip clocked and "DSK1:" open, and the chip's windows mapped for the floor.
struct Env {
    kvtest::Rig rig;
    sim::NandChip &chip;
    HANDLE dev = nullptr;
    kvos::DiskClient disk;
    DISK_INFO info = {};
    volatile UCHAR *data = nullptr, *address = nullptr, *command = nullptr;

    explicit Env(const std::string &name, DWORD keepBlocks = 0)
        : chip(sim::AddNandDevices(rig.board(), name)) {
        // A reduced disk: every block past the first keepBlocks of the disk area is marked bad.
        const DWORD first = chip.Geometry().pageSize == 2048 ? kFirstDiskBlock : 2048;
        for (DWORD b = first + keepBlocks; keepBlocks != 0 && b < chip.Geometry().blocks; ++b) {
            chip.MarkFactoryBad(b);
        }
        if (!rig.LoadBoardImage()) return;
        dev = rig.ActivateBuiltIn("NandFlash");
        if (dev == nullptr || !disk.Open(u"DSK1:") || !disk.GetInfo(&info)) return;
        disk.SetSectorSize(info.di_bytes_per_sect);
        data = Map(sim::nand::BASE + sim::nand::DATA);
        address = Map(sim::nand::BASE + sim::nand::ADDRESS);
        command = Map(sim::nand::BASE + sim::nand::COMMAND);
    }
    ~Env() {
        for (volatile UCHAR *p : {data, address, command}) {
            if (p) MmUnmapIoSpace((PVOID)p, sizeof(DWORD));
        }
        disk.Close();
        if (dev) rig.Deactivate(dev);
        kvtest::ReportLeftovers(rig.Finish());
    }
    static volatile UCHAR *Map(DWORD phys) {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = phys;
        return (volatile UCHAR *)MmMapIoSpace(pa, sizeof(DWORD), FALSE);
    }
    bool Ok() const { return disk.IsOpen() && data && address && command; }

    void Address(DWORD row) {
        for (unsigned i = 0; i < kColumnBytes; ++i) WRITE_REGISTER_UCHAR(address, 0);
        for (unsigned i = 0; i < kRowBytes; ++i) WRITE_REGISTER_UCHAR(address, (UCHAR)(row >> (8 * i)));
    }
    void WaitReady() {
        while (pio_get_value(sim::nand::PIN_RB) == 0) {
        }
    }
    // The floor of one run: the pages' commands, busy times and data-register accesses, nothing else.
    bool Floor(bool write, std::vector<uint8_t> &buf) {
        const DWORD page = chip.Geometry().pageSize, spare = chip.Geometry().spareSize;
        std::vector<uint8_t> sp(spare, 0xFF);
        for (DWORD s = 0; s < kRun; ++s) {
            uint8_t *p = buf.data() + s * page;
            pio_set_value(sim::nand::PIN_CE, 0);
            if (write) {
                WRITE_REGISTER_UCHAR(command, sim::nand::CMD_PROGRAM);
                Address(kFloorRow + s);
                for (DWORD i = 0; i < page; ++i) WRITE_REGISTER_UCHAR(data, p[i]);
                for (DWORD i = 0; i < spare; ++i) WRITE_REGISTER_UCHAR(data, sp[i]);
                WRITE_REGISTER_UCHAR(command, sim::nand::CMD_PROGRAM_START);
                WaitReady();
                WRITE_REGISTER_UCHAR(command, sim::nand::CMD_STATUS);
                (void)READ_REGISTER_UCHAR(data);
            } else {
                WRITE_REGISTER_UCHAR(command, sim::nand::CMD_READ0);
                Address(kFloorRow + s);
                WRITE_REGISTER_UCHAR(command, sim::nand::CMD_READ_START);
                WaitReady();
                for (DWORD i = 0; i < page; ++i) p[i] = READ_REGISTER_UCHAR(data);
                for (DWORD i = 0; i < spare; ++i) sp[i] = READ_REGISTER_UCHAR(data);
            }
            pio_set_value(sim::nand::PIN_CE, 1);
        }
        return true;
    }
};

void Run(benchmark::State &state, bool write, bool floor) {
    Env env(sim::nandboard::CHIP);
    if (!env.Ok()) {
        state.SkipWithError("the NAND disk did not load");
        return;
    }
    std::vector<uint8_t> buf(kRun * env.info.di_bytes_per_sect, 0x5A);
    // Reads cycle over runs that hold data (a sector never written is answered without the chip).
    const DWORD span = write ? env.info.di_total_sectors - kRun : kReadSpan;
    for (DWORD s = 0; !write && s < span; s += kRun) {
        env.disk.Write(s, kRun, buf.data());
    }
    env.chip.SetClocked(true);
    DWORD start = 0;
    for (auto _ : state) {
        bool ok;
        if (floor) {
            ok = env.Floor(write, buf);
        } else if (write) {
            ok = env.disk.Write(start, kRun, buf.data()) == 0;
        } else {
            ok = env.disk.Read(start, kRun, buf.data()) == 0;
        }
        if (!ok) {
            state.SkipWithError("transfer failed");
            return;
        }
        start = (start + kRun) % span;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRun);
}

void BM_DriverRead(benchmark::State &state) { Run(state, false, false); }
void BM_FloorRead(benchmark::State &state) { Run(state, false, true); }
void BM_DriverWrite(benchmark::State &state) { Run(state, true, false); }
void BM_FloorWrite(benchmark::State &state) { Run(state, true, true); }

// Random one-sector writes over a disk filled to the given percentage, after a warm-up that reaches the
// steady state of reclaim.
void BM_WriteAmplification(benchmark::State &state) {
    const DWORD kBlocks = 64;
    const DWORD kWarmUpPerSector = 2, kMeasuredPerSector = 4;
    Env env("K9F1208U0A", kBlocks);
    if (!env.Ok()) {
        state.SkipWithError("the NAND disk did not load");
        return;
    }
    const DWORD sector = env.info.di_bytes_per_sect;
    const DWORD used = env.info.di_total_sectors * (DWORD)state.range(0) / 100;
    std::vector<uint8_t> buf(sector, 0x3C);
    std::mt19937 rng(1);
    double pagesPerSector = 0, programsPerSector = 0;
    for (auto _ : state) {
        for (DWORD s = 0; s < used; s += kRun) {
            env.disk.Write(s, s + kRun <= used ? kRun : used - s, std::vector<uint8_t>(kRun * sector).data());
        }
        for (DWORD i = 0; i < used * kWarmUpPerSector; ++i) env.disk.Write(rng() % used, 1, buf.data());
        unsigned pages0 = env.chip.DataPrograms(), programs0 = env.chip.Programs();
        const DWORD writes = used * kMeasuredPerSector;
        for (DWORD i = 0; i < writes; ++i) {
            if (env.disk.Write(rng() % used, 1, buf.data()) != 0) {
                state.SkipWithError("write refused");
                return;
            }
        }
        pagesPerSector = double(env.chip.DataPrograms() - pages0) / writes;
        programsPerSector = double(env.chip.Programs() - programs0) / writes;
    }
    state.counters["pages_per_sector"] = pagesPerSector;
    state.counters["programs_per_sector"] = programsPerSector;  // with the spare-only stale marks
}

BENCHMARK(BM_DriverRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAmplification)->Arg(50)->Arg(90)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
    return kvbench::RunAndSummarize(argc, argv, [](kvbench::RatioReporter &r) {
        r.PrintRatio("read, driver / floor:", "BM_DriverRead", "BM_FloorRead");
        r.PrintRatio("sequential write, driver / floor:", "BM_DriverWrite", "BM_FloorWrite");
        for (const char *fill : {"50", "90"}) {
            double pages = 0;
            if (r.Counter(std::string("BM_WriteAmplification/") + fill + "/iterations:1", "pages_per_sector", &pages)) {
                printf("write amplification at %s %% full:       %.2f pages per sector\n", fill, pages);
            }
        }
    });
}
