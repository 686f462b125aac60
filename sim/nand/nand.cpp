/*
 * Models a NAND flash chip as a state machine driven by bus cycles. A command latch write selects
 * a mode, address latch writes gather bytes for it, and data window accesses then move bytes
 * through a page register held in s_. Reads copy a stored page into that register, and programs
 * merge the register back into the sparse page map. Read, program, erase and reset operations end
 * in StartBusy, which sets the busy state that the ready/busy line and the status byte both
 * report. Fault settings are consulted along this path, so a test arranges them before the
 * operation they should hit.
 */
#include "sim/nand/nand.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace sim {

namespace {

const uint32_t kReadyDriver = 0x4E414E44;  // the chip's driver id on the ready/busy line
const unsigned kByte = 1;
const unsigned kHalfword = 2;
const unsigned kBitsPerByte = 8;

// Device codes repeat across makers (0xDA appears under 0xEC and 0x2C), so only the maker and
// device pair identifies a row. The geometry also sets the address cycles: 64 pages times 2048
// blocks is 131072 pages, which takes three row bytes.
const std::vector<NandGeometry> kTable = {
    {"K9F2G08U0A", 0xEC, 0xDA, 2048, 64, 64, 2048, 8},
    {"K9F1G08U0A", 0xEC, 0xF1, 2048, 64, 64, 1024, 8},
    {"K9F1208U0A", 0xEC, 0x76, 512, 16, 32, 4096, 8},
    {"TC58DVG02A", 0x98, 0x79, 512, 16, 32, 8192, 8},
    {"K9F2G08R0A", 0x20, 0xAA, 2048, 64, 64, 2048, 8},
    {"NAND512W3A", 0x20, 0x76, 512, 16, 32, 4096, 8},
    {"MT29F2G16AAB", 0x2C, 0xCA, 2048, 64, 64, 2048, 16},
    {"MT29F2G08AAD", 0x2C, 0xDA, 2048, 64, 64, 2048, 8},
};

}  // namespace

const std::vector<NandGeometry> &NandChipTable() { return kTable; }

// The match is exact, case included. The reference points into kTable and so stays valid for the
// rest of the program.
const NandGeometry &NandChipByName(const std::string &name) {
    for (const NandGeometry &g : kTable) {
        if (name == g.name) {
            return g;
        }
    }
    fprintf(stderr, "no NAND chip row named %s\n", name.c_str());
    abort();
}

// The geometry is copied, so the caller's object need not outlive the chip. The identification
// bytes are kept apart from it so that SetId can change what an ID read returns while page sizes
// and address counts stay the same.
NandChip::NandChip(Pio &pio, Matrix &matrix, Smc &smc, const NandGeometry &geometry)
    : Model("nand", nand::BASE, nand::WINDOW), pio_(pio), matrix_(matrix), smc_(smc), g_(geometry),
      driverId_(kReadyDriver), maker_(geometry.maker), device_(geometry.device) {
    // The data window is served by BusRead/BusWrite below (byte or halfword by the bus width); the
    // latches take bytes.
    OnWrite(nand::ADDRESS, "ALE", [this](uint32_t v) {
        // The access check comes first, so a refused cycle neither changes the state nor appears
        // in the recorded cycles.
        if (CheckAccess("address cycle")) WriteAddress((uint8_t)v);
    }, ACCESS_8);
    OnWrite(nand::COMMAND, "CLE", [this](uint32_t v) {
        if (CheckAccess("command")) WriteCommand((uint8_t)v);
    }, ACCESS_8);
    ceObserver_ = pio_.AddObserver([this](unsigned pin, bool oldLevel, bool newLevel) {
        // Chip enable is active low, so a high-to-low change counts as one selection of the chip.
        if (pin == nand::PIN_CE && oldLevel && !newLevel) {
            ++ceFalls_;
        }
    });
    // Gives s_ its first values and sizes the page register before any bus cycle can use them.
    Reset();
}

NandChip::~NandChip() {
    Detach();
    kv::BusGuard g;
    // The pending callbacks capture this object, so they are cancelled before it goes away.
    if (busyEventPending_) {
        Cancel(busyEvent_);
    }
    for (kv::SimEvent ev : glitches_) {
        Cancel(ev);
    }
    pio_.RemoveObserver(ceObserver_);
    pio_.ReleaseLine(nand::PIN_RB, driverId_);
}

// Returns the protocol state to idle. Stored pages, armed faults, counters and a line held by
// StickBusy survive, while a random time-out is dropped.
void NandChip::Reset() {
    kv::BusGuard g;
    s_ = State{};
    s_.mode = Mode::Idle;
    stuckOnce_ = false;
    s_.buffer.assign(g_.pageSize + g_.spareSize, nand::ERASED);
    Update();
}

void NandChip::Update() { DriveReady(); }

// A stuck line holds ready/busy (and the status's ready bit) low; the chip itself goes on taking
// commands.
void NandChip::DriveReady() { pio_.DriveLine(nand::PIN_RB, driverId_, !s_.busy && !stuck_ && !stuckOnce_); }

// Affects operations started afterwards. One already under way still ends through its scheduled
// event.
void NandChip::SetClocked(bool clocked) {
    kv::BusGuard g;
    clocked_ = clocked;
}

// ---- Storage ----------------------------------------------------------------------------------

std::vector<uint8_t> NandChip::Page(uint32_t row) const {
    kv::BusGuard g;
    auto it = pages_.find(row);
    return it != pages_.end() ? it->second : std::vector<uint8_t>(g_.pageSize + g_.spareSize, nand::ERASED);
}

// Overwrites the row outright instead of only clearing bits as Program does. Short input is padded
// with 0xFF and long input is cut to page plus spare.
void NandChip::SetPage(uint32_t row, const std::vector<uint8_t> &bytes) {
    kv::BusGuard g;
    std::vector<uint8_t> page(bytes);
    page.resize(g_.pageSize + g_.spareSize, nand::ERASED);
    pages_[row] = page;
}

// Tests for a stored entry, not for content: a row programmed with nothing but 0xFF bytes counts
// as written.
bool NandChip::Erased(uint32_t row) const {
    kv::BusGuard g;
    return pages_.find(row) == pages_.end();
}

// ---- Faults and observation -------------------------------------------------------------------

void NandChip::EraseAll() {
    // Queued read flips go with the data, but rows set to fail and armed program or erase failures
    // stay.
    kv::BusGuard g;
    pages_.clear();
    flips_.clear();
}

void NandChip::FlipOnNextRead(uint32_t row, uint32_t byteOffset, uint8_t mask) {
    kv::BusGuard g;
    // Calls for the same row add up and are applied together at its next load. Since they are
    // XORed, queuing the same offset and mask twice cancels out.
    flips_[row].push_back({byteOffset, mask});
}

void NandChip::FailNextProgram() {
    kv::BusGuard g;
    failProgram_ = true;
}

void NandChip::FailProgramsAt(uint32_t row, bool fail) {
    kv::BusGuard g;
    if (fail) {
        failingRows_.insert(row);
    } else {
        failingRows_.erase(row);
    }
}

// The line is driven high and at once back to what the chip drives: one rising and one falling edge.
void NandChip::GlitchReadyAfter(uint64_t us) {
    kv::BusGuard g;
    // The event handle is kept so that the destructor can cancel it.
    glitches_.push_back(After(us, [this] {
        pio_.DriveLine(nand::PIN_RB, driverId_, true);
        DriveReady();
    }));
}

// Starts a new fault run: zeroing the counts restores the whole maxBlockFaults budget, and seeding
// the generator makes the draws repeat for the same sequence of operations.
void NandChip::SetRandomFaults(const RandomFaults &faults) {
    kv::BusGuard g;
    random_ = faults;
    randomOn_ = true;
    injected_ = FaultCounts{};
    blockTimeouts_ = 0;
    rng_.seed(faults.seed);
}

NandChip::FaultCounts NandChip::Injected() const {
    kv::BusGuard g;
    return injected_;
}

// The part of the maxBlockFaults budget already spent. Failures requested through FailNextProgram,
// FailNextErase or FailProgramsAt are not counted.
unsigned NandChip::BlockFaults() const { return injected_.programFails + injected_.eraseFails + blockTimeouts_; }

// True for ppm out of a million draws: 250000 accepts remainders 0 to 249999, about one in four. A
// zero chance returns before drawing, so disabled faults do not shift the random sequence of the
// others.
bool NandChip::Chance(unsigned ppm) {
    const uint32_t kMillion = 1000000;
    return randomOn_ && ppm != 0 && rng_() % kMillion < ppm;
}

// One or two flipped bits in one 256-byte chunk of the page data just loaded (not stored).
void NandChip::RandomReadFlips() {
    const uint32_t kChunk = 256;
    // The double flip is drawn first, and the single flip only if that misses, so one read gets at
    // most one of the two kinds.
    unsigned flips = Chance(random_.doubleFlip) ? 2 : (Chance(random_.singleFlip) ? 1 : 0);
    if (flips == 0) {
        return;
    }
    (flips == 2 ? injected_.doubleFlips : injected_.singleFlips)++;
    const uint32_t bits = kChunk * kBitsPerByte;
    // Picks a whole chunk: a 2048-byte page has 8, so the draw gives a start of 0, 256 and so on
    // up to 1792. The spare bytes are never touched here.
    uint8_t *chunk = s_.buffer.data() + rng_() % (g_.pageSize / kChunk) * kChunk;
    auto flip = [chunk](uint32_t bit) { chunk[bit / kBitsPerByte] ^= (uint8_t)(1u << (bit % kBitsPerByte)); };
    uint32_t first = rng_() % bits;
    flip(first);
    if (flips == 2) {
        // The added distance runs from 1 to 2047 in a ring of 2048 bits, so it cannot land on the
        // first bit again. With first at 2047 and a draw of 0, the second is bit 0.
        flip((first + 1 + rng_() % (bits - 1)) % bits);  // another bit of the same chunk
    }
}

void NandChip::FailNextErase() {
    kv::BusGuard g;
    failErase_ = true;
}

void NandChip::StickBusy(bool stuck) {
    kv::BusGuard g;
    stuck_ = stuck;
    Update();
}

void NandChip::MarkFactoryBad(uint32_t block) {
    kv::BusGuard g;
    // Reading the page first keeps its other bytes. For block 3 of a chip with 64 pages per block
    // the row is 192. The mark is stored as ordinary data, so a successful erase of the block
    // removes it.
    std::vector<uint8_t> page = Page(block * g_.pagesPerBlock);
    page[g_.pageSize + g_.BadMarkOffset()] = nand::FACTORY_BAD;
    pages_[block * g_.pagesPerBlock] = page;
}

void NandChip::SetId(uint8_t maker, uint8_t device) {
    kv::BusGuard g;
    maker_ = maker;
    device_ = device;
}

std::vector<NandChip::Cycle> NandChip::Cycles() const {
    kv::BusGuard g;
    return cycles_;
}

void NandChip::ClearCycles() {
    kv::BusGuard g;
    cycles_.clear();
}

unsigned NandChip::ChipEnableFalls() const {
    kv::BusGuard g;
    return ceFalls_;
}

unsigned NandChip::Programs() const {
    kv::BusGuard g;
    return programs_;
}

unsigned NandChip::DataPrograms() const {
    kv::BusGuard g;
    return dataPrograms_;
}

unsigned NandChip::Erases() const {
    kv::BusGuard g;
    return erases_;
}

bool NandChip::Busy() const {
    kv::BusGuard g;
    return s_.busy;
}

// ---- Bus side ---------------------------------------------------------------------------------

void NandChip::Error(const std::string &text) const { kv::ModelError(Name() + ": " + text); }

// Shared gate for the latches and the data window. The caller must drop the access when it returns
// false.
bool NandChip::CheckAccess(const char *what) {
    if ((matrix_.Ebi0Csa() & nand::EBI0CSA_NAND) == 0) {
        Error(std::string(what) + " while MATRIX_EBI0CSA does not give chip select 3 to the NAND interface");
        return false;
    }
    if (pio_.Level(nand::PIN_CE)) {
        Error(std::string(what) + " while chip enable is high");
        return false;
    }
    return true;
}

uint32_t NandChip::BusRead(uint32_t offset, unsigned width) {
    // The latch offsets go to the base class, which holds the handlers registered in the
    // constructor.
    if (offset != nand::DATA) {
        return Model::BusRead(offset, width);
    }
    if (!CheckAccess("data read")) {
        return 0;
    }
    smc_.CheckDataAccess(nand::CHIP_SELECT, width, "nand");
    return ReadData(width);
}

void NandChip::BusWrite(uint32_t offset, uint32_t value, unsigned width) {
    if (offset != nand::DATA) {
        Model::BusWrite(offset, value, width);
        return;
    }
    if (!CheckAccess("data write")) {
        return;
    }
    smc_.CheckDataAccess(nand::CHIP_SELECT, width, "nand");
    WriteData(value, width);
}

// Gives 0xC0 when ready, 0xC1 when ready after a failed program or erase, and 0x80 when busy with
// no failure. The ready condition must match the one in DriveReady, or the status and the line
// would disagree.
uint8_t NandChip::Status() const {
    uint8_t status = nand::STATUS_NOT_PROTECTED;
    if (!s_.busy && !stuck_ && !stuckOnce_) status |= nand::STATUS_READY;
    if (s_.failed) status |= nand::STATUS_FAIL;
    return status;
}

// With three row bytes a large page takes 5 cycles and a small page 4. An erase sends no column,
// so it takes 3.
unsigned NandChip::ExpectedAddressBytes(bool withColumn) const {
    return (withColumn ? g_.ColumnBytes() : 0) + g_.RowBytes();
}

// Row bytes arrive lowest first. With two column bytes before them, row bytes 0x40, 0x01, 0x00
// give row 0x140, or 320.
uint32_t NandChip::RowFromAddress(unsigned first) const {
    uint32_t row = 0;
    for (unsigned i = 0; i < g_.RowBytes(); ++i) {
        row |= (uint32_t)s_.address[first + i] << (kBitsPerByte * i);
    }
    return row;
}

// Byte offset into the page register of the latched column (and the small-page area pointer).
uint32_t NandChip::ColumnOffset() const {
    uint32_t column = s_.address[0];
    if (g_.LargePage()) {
        column |= (uint32_t)s_.address[1] << kBitsPerByte;
    } else if (s_.spareArea) {
        column += g_.pageSize;
    }
    // Columns count words on a 16-bit chip: column 1024 becomes byte 2048, the first spare byte of
    // a large page. On an 8-bit small page with the spare pointer set, column 5 becomes 512 + 5 =
    // 517.
    return g_.busWidth == 16 ? column * kHalfword : column;
}

void NandChip::WriteCommand(uint8_t cmd) {
    // Recorded before the checks below, so commands refused as busy or unknown are in the log too.
    cycles_.push_back(Cycle{true, cmd});
    // A random time-out lasts until this point. Status reads must not end it, or a driver polling
    // the status would never see the chip stay busy.
    if (stuckOnce_ && cmd != nand::CMD_STATUS) {
        stuckOnce_ = false;
        Update();
    }
    if (s_.busy && cmd != nand::CMD_STATUS && cmd != nand::CMD_RESET) {
        Error("command while the chip is busy");
        return;
    }
    switch (cmd) {
        case nand::CMD_RESET:
            s_.mode = Mode::Idle;
            s_.spareArea = false;
            StartBusy(nand::RESET_US);
            break;
        case nand::CMD_READ_ID:
            s_.mode = Mode::IdAddress;
            s_.address.clear();
            break;
        case nand::CMD_READ0:
            s_.spareArea = false;
            s_.mode = Mode::ReadAddress;
            s_.address.clear();
            break;
        case nand::CMD_READ_SPARE:
            if (g_.LargePage()) {
                Error("command 0x50 on a large-page chip");
                return;
            }
            // The pointer outlives this command: a following 0x80 leaves it set, which is how a
            // small-page program reaches the spare area alone.
            s_.spareArea = true;
            s_.mode = Mode::ReadAddress;
            s_.address.clear();
            break;
        case nand::CMD_READ_START:
            if (!g_.LargePage() || s_.mode != Mode::ReadAddress ||
                s_.address.size() != ExpectedAddressBytes(true)) {
                Error("0x30 without a complete page-read address");
                return;
            }
            LoadPage();
            break;
        case nand::CMD_PROGRAM:
            s_.mode = Mode::ProgramAddress;
            s_.address.clear();
            // Bytes the driver does not send stay 0xFF and so leave the stored page unchanged when
            // Program ANDs them in.
            s_.buffer.assign(g_.pageSize + g_.spareSize, nand::ERASED);
            break;
        case nand::CMD_PROGRAM_START:
            if (s_.mode != Mode::ProgramData) {
                Error("0x10 without program data");
                return;
            }
            Program();
            break;
        case nand::CMD_ERASE:
            s_.mode = Mode::EraseAddress;
            s_.address.clear();
            break;
        case nand::CMD_ERASE_START:
            if (s_.mode != Mode::EraseAddress || s_.address.size() != ExpectedAddressBytes(false)) {
                Error("0xD0 without a complete block address");
                return;
            }
            Erase();
            break;
        case nand::CMD_STATUS:
            s_.mode = Mode::Status;
            break;
        default: {
            char text[48];
            snprintf(text, sizeof text, "unknown command 0x%02X", cmd);
            Error(text);
        }
    }
}

void NandChip::WriteAddress(uint8_t value) {
    cycles_.push_back(Cycle{false, value});
    switch (s_.mode) {
        case Mode::IdAddress:
            // A single address byte, whatever its value, completes the ID command and restarts the
            // ID bytes from the maker.
            s_.mode = Mode::IdData;
            s_.idIndex = 0;
            return;
        case Mode::ReadAddress:
        case Mode::ProgramAddress:
        case Mode::EraseAddress: {
            unsigned expected = ExpectedAddressBytes(s_.mode != Mode::EraseAddress);
            if (s_.address.size() >= expected) {
                Error("more address cycles than the geometry has");
                return;
            }
            s_.address.push_back(value);
            // A small-page read starts after its last address byte.
            if (s_.mode == Mode::ReadAddress && !g_.LargePage() && s_.address.size() == expected) {
                LoadPage();
            }
            return;
        }
        default: Error("address cycle outside a command");
    }
}

void NandChip::LoadPage() {
    unsigned columnBytes = g_.ColumnBytes();
    s_.row = RowFromAddress(columnBytes);
    if (s_.row >= g_.Pages()) {
        Error("page read beyond the chip");
        s_.mode = Mode::Idle;
        return;
    }
    s_.offset = ColumnOffset();
    auto it = pages_.find(s_.row);
    if (it != pages_.end()) {
        // The register gets a copy, so the flips applied below corrupt this read and leave the
        // stored page intact.
        s_.buffer = it->second;
    } else {
        s_.buffer.assign(g_.pageSize + g_.spareSize, nand::ERASED);
    }
    auto flips = flips_.find(s_.row);
    if (flips != flips_.end()) {
        for (const auto &f : flips->second) {
            if (f.first < s_.buffer.size()) {
                s_.buffer[f.first] ^= f.second;
            }
        }
        // Queued flips serve one load only, so a repeated read returns the stored data.
        flips_.erase(flips);
    }
    // A read that starts in the spare area draws no random flips.
    if (s_.offset < g_.pageSize) {
        RandomReadFlips();
    }
    s_.mode = Mode::ReadData;
    StartBusy(nand::READ_US);
}

void NandChip::Program() {
    ++programs_;
    if (s_.dataProgram) {
        ++dataPrograms_;
    }
    // The row is taken from the address latched before the data, after the column bytes.
    uint32_t row = RowFromAddress(g_.ColumnBytes());
    s_.mode = Mode::Idle;
    if (row >= g_.Pages()) {
        Error("program beyond the chip");
        return;
    }
    std::vector<uint8_t> page = Page(row);
    // A row in failingRows_ keeps failing, while failProgram_ is used up by one program. Either
    // one skips the random draw below, so it costs no budget.
    bool fail = failingRows_.count(row) != 0;
    if (failProgram_) {
        fail = true;
        failProgram_ = false;
    }
    if (!fail && BlockFaults() < random_.maxBlockFaults &&
        Chance(random_.programFail)) {
        fail = true;
        ++injected_.programFails;
    }
    // A failed program leaves the page partly programmed: only its first half took.
    size_t count = fail ? page.size() / 2 : page.size();
    for (size_t i = 0; i < count; ++i) {
        // Programming can only turn ones into zeros: 0xF0 programmed with 0x3C leaves 0x30.
        page[i] &= s_.buffer[i];
    }
    pages_[row] = page;
    // Kept for later status reads until the next program or erase sets it again.
    s_.failed = fail;
    StartBusy(nand::PROGRAM_US);
}

// Takes any row of the block. A failed erase leaves all the stored pages in place and shows only
// in the status.
void NandChip::Erase() {
    ++erases_;
    uint32_t row = RowFromAddress(0);
    s_.mode = Mode::Idle;
    if (row >= g_.Pages()) {
        Error("erase beyond the chip");
        return;
    }
    if (!failErase_ && BlockFaults() < random_.maxBlockFaults &&
        Chance(random_.eraseFail)) {
        failErase_ = true;
        ++injected_.eraseFails;
    }
    s_.failed = failErase_;
    if (!failErase_) {
        // Rounds down to the start of the block: with 64 pages per block, row 130 gives 128, and
        // rows 128 to 191 are dropped. Dropping the entries is the erase, since a row without one
        // reads as 0xFF.
        uint32_t first = row / g_.pagesPerBlock * g_.pagesPerBlock;
        pages_.erase(pages_.lower_bound(first), pages_.lower_bound(first + g_.pagesPerBlock));
    }
    failErase_ = false;
    StartBusy(nand::ERASE_US);
}

uint32_t NandChip::ReadData(unsigned width) {
    switch (s_.mode) {
        case Mode::IdData: {
            if (width != kByte) {
                Error("identification read wider than a byte");
            }
            // Successive reads give the maker, the device, and then zeros.
            uint8_t v = s_.idIndex == 0 ? maker_ : (s_.idIndex == 1 ? device_ : 0);
            ++s_.idIndex;
            return v;
        }
        case Mode::Status:
            if (width != kByte) {
                Error("status read wider than a byte");
            }
            // The mode stays as it is, so the driver can poll without sending the command again.
            return Status();
        case Mode::ReadData: {
            if (s_.busy) {
                Error("data read while the chip is busy");
                return 0;
            }
            unsigned expected = g_.busWidth == 16 ? kHalfword : kByte;
            if (width != expected) {
                Error(std::to_string(width) + "-byte page-data read on a " + std::to_string(g_.busWidth) + "-bit chip");
                return 0;
            }
            uint32_t v = 0;
            // The offset carries over between reads, so reading on runs from the data into the
            // spare bytes, and past the register's end gives 0xFF. The lower byte comes first:
            // 0x34 then 0x12 reads as 0x1234.
            for (unsigned i = 0; i < width; ++i, ++s_.offset) {
                uint8_t b = s_.offset < s_.buffer.size() ? s_.buffer[s_.offset] : nand::ERASED;
                v |= (uint32_t)b << (kBitsPerByte * i);
            }
            return v;
        }
        default: Error("data read outside a read, ID or status command"); return 0;
    }
}

void NandChip::WriteData(uint32_t value, unsigned width) {
    // The first data write closes the address phase: it checks the cycle count and fixes the
    // starting offset. Later writes find the mode already changed and continue from where the last
    // one stopped.
    if (s_.mode == Mode::ProgramAddress) {
        if (s_.address.size() != ExpectedAddressBytes(true)) {
            Error("program data after " + std::to_string(s_.address.size()) + " address cycles");
            s_.mode = Mode::Idle;
            return;
        }
        s_.offset = ColumnOffset();
        // Decided by the starting offset alone, so a program that starts in the data and runs on
        // into the spare still counts as a data program.
        s_.dataProgram = s_.offset < g_.pageSize;
        s_.mode = Mode::ProgramData;
    }
    if (s_.mode != Mode::ProgramData) {
        Error("data write outside a program command");
        return;
    }
    unsigned expected = g_.busWidth == 16 ? kHalfword : kByte;
    if (width != expected) {
        Error(std::to_string(width) + "-byte page-data write on a " + std::to_string(g_.busWidth) + "-bit chip");
        return;
    }
    for (unsigned i = 0; i < width; ++i, ++s_.offset) {
        if (s_.offset >= s_.buffer.size()) {
            Error("program data beyond the page register");
            return;
        }
        s_.buffer[s_.offset] = (uint8_t)(value >> (kBitsPerByte * i));
    }
}

void NandChip::StartBusy(uint64_t us) {
    // A program or erase that times out costs the disk a block, as a failed one does.
    bool costsBlock = us == nand::PROGRAM_US || us == nand::ERASE_US;
    bool budget = !costsBlock || BlockFaults() < random_.maxBlockFaults;
    // The budget is tested before the draw, so once it is spent programs and erases no longer time
    // out, though reads still can.
    if (us != nand::RESET_US && budget && Chance(random_.busyTimeout)) {
        if (costsBlock) {
            ++blockTimeouts_;
        }
        stuckOnce_ = true;
        ++injected_.busyTimeouts;
    }
    // Instant mode ends the operation at once, but a time-out drawn above still shows, because
    // Update also takes stuckOnce_ into account.
    if (!clocked_) {
        s_.busy = false;
        Update();
        return;
    }
    // A reset may arrive while another operation is busy. Without the cancel, the older event
    // would end the reset's busy time early.
    if (busyEventPending_) {
        Cancel(busyEvent_);
    }
    s_.busy = true;
    Update();
    busyEventPending_ = true;
    busyEvent_ = After(us, [this] {
        busyEventPending_ = false;
        s_.busy = false;
        Update();
    });
}

}  // namespace sim
