// NAND flash chip behind chip select 3 of the external bus: data, address-latch and command-latch
// windows (one model window spans the three), chip enable on a PIO line, ready/busy driven on a PIO line.
//
// Protocol: reset 0xFF; read ID 0x90 + one address byte; page read 0x00 + column + row (+ 0x30 on
// large pages; a small page starts the read after its last address byte); on small pages 0x50 points
// the column into the spare area until the next 0x00; program 0x80 + column + row + data + 0x10;
// erase 0x60 + row + 0xD0; status 0x70 (bit 6 ready, bit 0 failed, bit 7 not protected). Address
// cycles are counted against the geometry (one or two column bytes, two or three row bytes): a wrong
// count is a driver error. On a 16-bit chip columns count words and page data move only as halfwords
// (which the static memory controller must allow: its mode query), while ID and status are byte reads.
// A program only clears bits; an erase sets the whole block to 0xFF.
//
// An access while chip enable (pin 111) is high, or while MATRIX_EBI0CSA does not give chip select 3
// to the NAND interface, is a driver error.
//
// Storage is sparse (erased pages take no memory) and lives as long as the model, so a driver that is
// unloaded and loaded again sees its data. Busy times are instant by default; the clocked mode drives
// ready/busy low for the operation's time on the simulated clock (each edge is a PIO line change, which
// the kernel takes as interrupt 64 + 62).
//
// Faults: bit flips on the next read of a page (data or spare bits, not stored), failed status on the
// next program (the page left partly programmed) or erase, rows whose every program fails, a stuck
// busy line, a glitch on it, factory bad blocks, any identification bytes; and faults drawn at random
// per operation from a seed of their own: failed programs and erases, one or two flipped bits in the
// page data of a read, and busy time-outs (the ready/busy line and the status stay busy until the next
// command other than a status read).
//
// Simplifications: no cache or copy-back commands, no second half-page pointer (0x01) on small pages,
// no write protection, busy times are fixed per operation.
#pragma once

#include <stdint.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sim/matrix_smc.h"
#include "sim/model.h"
#include "sim/pio.h"

namespace sim {

namespace nand {

constexpr uint32_t BASE = 0x40000000;             // data window
constexpr uint32_t DATA = 0x000000;               // offsets in the model's window
constexpr uint32_t ADDRESS = 0x200000;            // address latch (A21)
constexpr uint32_t COMMAND = 0x400000;            // command latch (A22)
constexpr uint32_t WINDOW = COMMAND + 4;
constexpr unsigned CHIP_SELECT = 3;
constexpr uint32_t EBI0CSA_NAND = 0x08;
constexpr unsigned PIN_CE = 111;
constexpr unsigned PIN_RB = 62;

// Commands.
constexpr uint8_t CMD_READ0 = 0x00;
constexpr uint8_t CMD_READ_START = 0x30;
constexpr uint8_t CMD_READ_SPARE = 0x50;
constexpr uint8_t CMD_PROGRAM = 0x80;
constexpr uint8_t CMD_PROGRAM_START = 0x10;
constexpr uint8_t CMD_ERASE = 0x60;
constexpr uint8_t CMD_ERASE_START = 0xD0;
constexpr uint8_t CMD_STATUS = 0x70;
constexpr uint8_t CMD_READ_ID = 0x90;
constexpr uint8_t CMD_RESET = 0xFF;

// Status bits.
constexpr uint8_t STATUS_FAIL = 0x01;
constexpr uint8_t STATUS_READY = 0x40;
constexpr uint8_t STATUS_NOT_PROTECTED = 0x80;

// Busy times of the clocked mode, in simulated microseconds.
constexpr uint64_t RESET_US = 5;
constexpr uint64_t READ_US = 25;
constexpr uint64_t PROGRAM_US = 300;
constexpr uint64_t ERASE_US = 2000;

constexpr uint8_t ERASED = 0xFF;
constexpr uint8_t FACTORY_BAD = 0x00;

}  // namespace nand

// One chip of the driver's chip table, by identification and geometry.
struct NandGeometry {
    const char *name;
    uint8_t maker;
    uint8_t device;
    uint32_t pageSize;   // data bytes
    uint32_t spareSize;  // spare bytes
    uint32_t pagesPerBlock;
    uint32_t blocks;
    unsigned busWidth;   // 8 or 16

    uint32_t Pages() const { return pagesPerBlock * blocks; }
    bool LargePage() const { return pageSize == 2048; }
    unsigned ColumnBytes() const { return LargePage() ? 2 : 1; }
    unsigned RowBytes() const { return Pages() > 0xFFFF ? 3 : 2; }
    // Where the factory bad-block mark sits in the first page's spare.
    uint32_t BadMarkOffset() const { return LargePage() ? 0 : (busWidth == 16 ? 11 : 5); }
};

// Every chip the driver knows.
const std::vector<NandGeometry> &NandChipTable();
// The row of that name; aborts the test program when there is none.
const NandGeometry &NandChipByName(const std::string &name);

class NandChip : public Model {
public:
    // One command or address cycle as the chip latched it.
    struct Cycle {
        bool command;
        uint8_t value;
        bool operator==(const Cycle &o) const { return command == o.command && value == o.value; }
    };

    NandChip(Pio &pio, Matrix &matrix, Smc &smc, const NandGeometry &geometry);
    ~NandChip() override;

    const NandGeometry &Geometry() const { return g_; }

    // Busy times: instant (default) or on the simulated clock.
    void SetClocked(bool clocked);

    // Storage, page data followed by the spare bytes (fixtures and checks).
    std::vector<uint8_t> Page(uint32_t row) const;
    void SetPage(uint32_t row, const std::vector<uint8_t> &bytes);
    bool Erased(uint32_t row) const;
    void EraseAll();  // a chip fresh from the factory (its factory marks gone too)

    // Random faults: chances per operation in parts per million; at most maxBlockFaults programs and
    // erases fail or time out (each costs the disk a block).
    struct RandomFaults {
        uint32_t seed = 1;
        unsigned programFail = 0, eraseFail = 0;  // per program / erase
        unsigned singleFlip = 0, doubleFlip = 0;  // per page read (data area, one chunk)
        unsigned busyTimeout = 0;                 // per read, program or erase
        unsigned maxBlockFaults = ~0u;            // failed and timed-out programs and erases together
    };
    struct FaultCounts {
        unsigned programFails = 0, eraseFails = 0, singleFlips = 0, doubleFlips = 0, busyTimeouts = 0;
    };

    // Faults.
    void FlipOnNextRead(uint32_t row, uint32_t byteOffset, uint8_t mask);  // offset in page + spare
    void FailNextProgram();
    void FailNextErase();
    void FailProgramsAt(uint32_t row, bool fail);  // every program of that row fails
    void StickBusy(bool stuck);  // ready/busy (and the status's ready bit) held low
    void GlitchReadyAfter(uint64_t us);  // ready/busy pulses high once, that many simulated us from now
    void SetRandomFaults(const RandomFaults &faults);
    FaultCounts Injected() const;
    void MarkFactoryBad(uint32_t block);
    void SetId(uint8_t maker, uint8_t device);

    // Observation.
    std::vector<Cycle> Cycles() const;
    void ClearCycles();
    unsigned ChipEnableFalls() const;
    unsigned Programs() const;
    unsigned DataPrograms() const;  // programs that began in the page data (not spare-only)
    unsigned Erases() const;
    bool Busy() const;

    void Update() override;
    void Reset() override;

    // Data window: byte and halfword accesses, checked against the bus width.
    uint32_t BusRead(uint32_t offset, unsigned width) override;
    void BusWrite(uint32_t offset, uint32_t value, unsigned width) override;

private:
    enum class Mode { Idle, IdAddress, IdData, ReadAddress, ReadData, ProgramAddress, ProgramData, EraseAddress,
                      Status };

    struct State {
        Mode mode;
        bool spareArea;  // small pages: 0x50 pointer
        std::vector<uint8_t> address;
        std::vector<uint8_t> buffer;  // page register (page + spare)
        uint32_t offset;              // byte offset into the page register
        uint32_t row;
        unsigned idIndex;
        bool busy;
        bool failed;  // status bit 0 of the last program or erase
        bool dataProgram;  // the program's data began in the page data
    };

    bool CheckAccess(const char *what);
    void WriteCommand(uint8_t cmd);
    void WriteAddress(uint8_t value);
    uint32_t ReadData(unsigned width);
    void WriteData(uint32_t value, unsigned width);
    void Error(const std::string &text) const;
    unsigned ExpectedAddressBytes(bool withColumn) const;
    uint32_t RowFromAddress(unsigned first) const;
    uint32_t ColumnOffset() const;
    void LoadPage();
    void Program();
    void Erase();
    void StartBusy(uint64_t us);
    bool Chance(unsigned ppm);
    unsigned BlockFaults() const;
    void RandomReadFlips();
    void DriveReady();
    uint8_t Status() const;

    Pio &pio_;
    Matrix &matrix_;
    Smc &smc_;
    NandGeometry g_;
    uint32_t driverId_;
    unsigned ceObserver_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> pages_;  // written pages only
    State s_;
    bool clocked_ = false;
    bool stuck_ = false;
    bool stuckOnce_ = false;  // held for the operation under way
    bool failProgram_ = false;
    std::set<uint32_t> failingRows_;
    RandomFaults random_;
    bool randomOn_ = false;
    std::mt19937 rng_;
    FaultCounts injected_;
    unsigned blockTimeouts_ = 0;  // programs and erases timed out at random
    bool failErase_ = false;
    uint8_t maker_, device_;
    std::map<uint32_t, std::vector<std::pair<uint32_t, uint8_t>>> flips_;
    kv::SimEvent busyEvent_{};
    bool busyEventPending_ = false;
    std::vector<kv::SimEvent> glitches_;
    std::vector<Cycle> cycles_;
    unsigned ceFalls_ = 0;
    unsigned programs_ = 0;
    unsigned dataPrograms_ = 0;
    unsigned erases_ = 0;
};

}  // namespace sim
