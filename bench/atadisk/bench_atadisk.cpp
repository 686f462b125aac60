// The ATA disk on the simulated board: sectors per second read and written through DeviceIoControl with
// "DoubleBufferSize" 4096 and 65536, beside the floor of the same sectors moved by the benchmark on the
// card model itself with the same register accessors, and the register accesses each costs per sector.
#include <benchmark/benchmark.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ce_disk.h"
#include "ce_platform.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/ata/ata_board.h"

namespace {

// Equal to the largest chunk used here, 65536 / 512 = 128 sectors, so Floor() covers an iteration
// with one command at that size and with sixteen commands of 8 sectors at 4096. A chunk must also
// fit the one-byte COUNT write in Floor().
const DWORD kSectors = 128;  // 64 KiB per iteration
const DWORD kSector = 512;
const DWORD kStart = 1000;
// Bit 6 selects LBA addressing and a clear bit 4 selects device 0; the low four bits stay zero
// because Floor() puts address bits 24 to 27 there.
const uint8_t kLbaDevice0 = 0xE0;

std::string Image(DWORD doubleBuffer) {
    char size[16];
    // Hexadecimal, as the dword: values of the image are: 4096 becomes "1000" and 65536 becomes
    // "10000".
    snprintf(size, sizeof size, "%X", (unsigned)doubleBuffer);
    return std::string(R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\ATA]
"Dll"="atadisk.dll"
"Prefix"="IDE"
"CommandBlock"=dword:50C00000
"ControlBlock"=dword:50E00000
"Irq"=dword:6A
"RegisterStride"=dword:1
"AlternateStatusOffset"=dword:6
"DeviceControlOffset"=dword:6
"SpawnFunction"="CreateATAPIEBI"

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\ATA\Device0]
"Dll"="atadisk.dll"
"Prefix"="DSK"
"InterruptDriven"=dword:1
"DoubleBufferSize"=dword:)") +
           size + "\n";
}

// The board with the driver loaded for one "DoubleBufferSize", and the register blocks mapped for the
// floor; it checks at the end that nothing is left.
struct Env {
    kvtest::Rig rig;
    // Built from rig.board(), so it has to stay declared after rig.
    sim::AtaDevices devs;
    HANDLE ide = nullptr;
    HANDLE dsk = INVALID_HANDLE_VALUE;
    volatile UCHAR *cmd = nullptr;
    volatile UCHAR *ctl = nullptr;

    explicit Env(DWORD doubleBuffer) : devs(sim::AddAtaDevices(rig.board())) {
        // Returning early leaves the handles and pointers at their defaults, which Ok() reports as
        // failure; the destructor still runs and finishes the rig.
        if (!rig.LoadImage(Image(doubleBuffer))) return;
        ide = rig.Activate(u"Drivers\\BuiltIn\\ATA");
        dsk = rig.Open(u"DSK1:", kvtest::kReadWrite, 0);
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = sim::ata::COMMAND_BASE;
        cmd = (volatile UCHAR *)MmMapIoSpace(pa, sim::ata::WINDOW, FALSE);
        pa.QuadPart = sim::ata::CONTROL_BASE;
        ctl = (volatile UCHAR *)MmMapIoSpace(pa, sim::ata::WINDOW, FALSE);
    }
    ~Env() {
        // Both mappings are released before rig.Finish(), whose result is what gets reported as
        // leftovers.
        if (ctl) MmUnmapIoSpace((PVOID)ctl, sim::ata::WINDOW);
        if (cmd) MmUnmapIoSpace((PVOID)cmd, sim::ata::WINDOW);
        kvtest::ReportLeftovers(rig.Finish());
    }
    bool Ok() const { return ide != nullptr && dsk != INVALID_HANDLE_VALUE && cmd && ctl; }

    bool Driver(bool write, std::vector<uint8_t> &data) {
        SG_REQ req;
        memset(&req, 0, sizeof req);
        req.sr_start = kStart;
        req.sr_num_sec = kSectors;
        req.sr_num_sg = 1;
        req.sr_sglist[0].sb_buf = data.data();
        req.sr_sglist[0].sb_len = (DWORD)data.size();
        // The header plus the single scatter-gather entry in use, counted from the offset of
        // sr_sglist.
        DWORD size = (DWORD)(offsetof(SG_REQ, sr_sglist) + sizeof(SG_BUF));
        return DeviceIoControl(dsk, write ? IOCTL_DISK_WRITE : IOCTL_DISK_READ, &req, size, nullptr, 0, nullptr,
                               nullptr) != FALSE;
    }

    // In ATA, reading the alternate status leaves a pending interrupt alone, whereas reading the
    // status register acknowledges it.
    UCHAR AltStatus() { return READ_REGISTER_UCHAR(ctl + sim::ata::ALTSTATUS); }

    void WaitFor(UCHAR bit) {
        // One comparison tests both conditions: BSY must be clear and the wanted bit set. Waiting
        // for DRQ (0x08), a status of 0x88 masks to 0x88 and keeps looping, while 0x58 masks to
        // 0x08 and ends the wait.
        while ((AltStatus() & (sim::ata::ST_BSY | bit)) != bit) {
        }
    }

    // The floor: the protocol alone, one command per chunk.
    bool Floor(bool write, DWORD chunk, std::vector<uint8_t> &data) {
        volatile USHORT *reg16 = (volatile USHORT *)(cmd + sim::ata::DATA);
        for (DWORD done = 0; done < kSectors; done += chunk) {
            DWORD n = kSectors - done < chunk ? kSectors - done : chunk;
            DWORD lba = kStart + done;
            WaitFor(sim::ata::ST_DRDY);
            WRITE_REGISTER_UCHAR(cmd + sim::ata::COUNT, (UCHAR)n);
            // The address is split over four registers: sector 1000 is 0x3E8, giving 0xE8, 0x03,
            // 0x00 and a DEVHEAD of 0xE0.
            WRITE_REGISTER_UCHAR(cmd + sim::ata::LBA0, (UCHAR)lba);
            WRITE_REGISTER_UCHAR(cmd + sim::ata::LBA1, (UCHAR)(lba >> 8));
            WRITE_REGISTER_UCHAR(cmd + sim::ata::LBA2, (UCHAR)(lba >> 16));
            WRITE_REGISTER_UCHAR(cmd + sim::ata::DEVHEAD, (UCHAR)(kLbaDevice0 | ((lba >> 24) & 0x0F)));
            // A write at the status offset reaches the command register and starts the transfer,
            // so it must follow the count and address writes.
            WRITE_REGISTER_UCHAR(cmd + sim::ata::STATUS, write ? sim::ata::CMD_WRITE : sim::ata::CMD_READ);
            for (DWORD s = 0; s < n; ++s) {
                // The device raises DRQ anew for each sector, so the wait belongs inside the
                // sector loop.
                WaitFor(sim::ata::ST_DRQ);
                uint8_t *p = data.data() + (done + s) * kSector;
                for (unsigned w = 0; w < sim::ata::WORDS; ++w) {
                    USHORT v;
                    if (write) {
                        memcpy(&v, p + 2 * w, sizeof v);
                        WRITE_REGISTER_USHORT(reg16, v);
                    } else {
                        v = READ_REGISTER_USHORT(reg16);
                        memcpy(p + 2 * w, &v, sizeof v);
                    }
                }
            }
        }
        return (AltStatus() & sim::ata::ST_ERR) == 0;
    }

    // Register accesses of one run of fn, per sector.
    template <class Fn>
    double AccessesPerSector(Fn fn) {
        // Emptying both logs first and enabling them only around fn keeps earlier accesses out of
        // the count; status polls land in the control block, so both logs are needed.
        devs.disk.LogClear();
        devs.control.LogClear();
        devs.disk.LogEnable(true);
        devs.control.LogEnable(true);
        fn();
        devs.disk.LogEnable(false);
        devs.control.LogEnable(false);
        return double(devs.disk.Log().size() + devs.control.Log().size()) / kSectors;
    }
};

void Run(benchmark::State &state, bool write, bool floor) {
    const DWORD doubleBuffer = (DWORD)state.range(0);
    // The board and driver are set up before the timed loop, so loading is not measured.
    Env rig(doubleBuffer);
    if (!rig.Ok()) {
        state.SkipWithError("the ATA disk did not load");
        return;
    }
    std::vector<uint8_t> data(kSectors * kSector, 0x5A);
    // 8 sectors for 4096 and 128 for 65536; a value below 512 would give 0 and Floor() would never
    // advance.
    const DWORD chunk = doubleBuffer / kSector;
    auto once = [&] { return floor ? rig.Floor(write, chunk, data) : rig.Driver(write, data); };
    for (auto _ : state) {
        if (!once()) {
            state.SkipWithError("transfer failed");
            return;
        }
    }
    // Items are sectors, so the reported item rate is sectors per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kSectors);
    // One extra transfer after timing ends, so that logging does not slow the measured iterations.
    state.counters["regs_per_sector"] = rig.AccessesPerSector(once);
}

void BM_DriverRead(benchmark::State &state) { Run(state, false, false); }
void BM_FloorRead(benchmark::State &state) { Run(state, false, true); }
void BM_DriverWrite(benchmark::State &state) { Run(state, true, false); }
void BM_FloorWrite(benchmark::State &state) { Run(state, true, true); }

BENCHMARK(BM_DriverRead)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorRead)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverWrite)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorWrite)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
