// The flash media driver through the function table the flash abstraction layer fills, against the
// NAND chip model: identification and bus set-up, command and address sequences per geometry, the
// spare layouts, read results with the code, busy and status failures, block states, and failure walks
// over the initialisation.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "NandFlash.h"
#include "fal.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/nand/nand_board.h"

// Calls the driver through the function pointers in fmd_ and checks the result from both sides:
// what the call returns and logs, and what the simulated chip, bus controller and clock registers
// recorded. A test first puts a chip on the board with AddChip, then brings the driver up with
// Init; the chip's settings, its identification bytes among them, can be changed around that.
// Injected faults, flipped bits and a stuck busy line are set on the chip just before the call
// they should hit. The handle, the chip pointer and the function table live in the fixture, so
// tests that initialise repeatedly call Deinit in between.
extern "C" DBGPARAM dpCurSettings;
// The declaration above gives this definition C linkage; without it the C++ definition of the
// structure alone would not say so.
DBGPARAM dpCurSettings = {u"nandstore", {}, 0};

namespace {

using Cycles = std::vector<sim::NandChip::Cycle>;
sim::NandChip::Cycle C(uint8_t v) { return {true, v}; }
sim::NandChip::Cycle A(uint8_t v) { return {false, v}; }

// Turns a cycle list into text so that a mismatch prints as a readable sequence: a command 0x50
// followed by an address 0x45 gives "C50 A45 ". Each entry takes four characters and the
// terminator, which fits in t.
std::string Show(const Cycles &cs) {
    std::string s;
    char t[8];
    for (const auto &c : cs) {
        snprintf(t, sizeof t, "%c%02X ", c.command ? 'C' : 'A', c.value);
        s += t;
    }
    return s;
}

class MediaTest : public kvtest::RigTest {
protected:
    // The scale goes on to RigTest and sets how fast simulated time runs against real time;
    // BusyTest raises it to shorten its long waits.
    explicit MediaTest(double scale = 1.0) : RigTest(scale) {}
    // Fills the function table and nothing more. No chip is on the board yet, so a test has to
    // call AddChip before Init.
    void SetUp() override { FAL_GetMediaInterface(&fmd_); }

    // chip_ follows the chip added last, and Geo() and the tests work through it. A test that adds
    // a second chip detaches the first one beforehand.
    sim::NandChip &AddChip(const std::string &name) {
        chip_ = &sim::AddNandDevices(board(), name);
        return *chip_;
    }
    // Can be called many times in one test. It overwrites handle_, so after a success Deinit must
    // run before the next call or the earlier handle is lost.
    bool Init() {
        handle_ = fmd_.pInit(nullptr, nullptr, nullptr);
        if (handle_ && !finishHooked_) {
            // The finish hook is registered once, at the first success, however many times the
            // driver is initialised afterwards. It covers a test that ends, or stops at a failed
            // assertion, with the driver still up.
            finishHooked_ = true;
            rig.AtFinish([this] { Deinit(); });
        }
        return handle_ != nullptr;
    }
    // Clearing the handle makes a second call do nothing, so the finish hook may run after a test
    // has already called this, and a failed Init needs no special case.
    void Deinit() {
        if (handle_) fmd_.pDeInit(handle_);
        handle_ = nullptr;
    }
    // A failing call is recorded as a test failure but does not stop the test; the structure
    // starts zeroed, so the caller does not compare leftover stack contents.
    FlashInfo Info() {
        FlashInfo fi = {};
        EXPECT_TRUE(fmd_.pGetInfo(&fi));
        return fi;
    }
    // The same size and seed give the same bytes on each run, because the sequence of mt19937 is
    // fixed by the C++ standard. Each byte is the low byte of one generator output.
    std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(n);
        for (auto &b : v) b = (uint8_t)rng();
        return v;
    }
    const sim::NandGeometry &Geo() const { return chip_->Geometry(); }

    FMDInterface fmd_ = {};
    PVOID handle_ = nullptr;
    bool finishHooked_ = false;
    sim::NandChip *chip_ = nullptr;
};

// ---- Identification and bus set-up ---------------------------------------------------------------

TEST_F(MediaTest, EveryChipRowIsIdentifiedByItsId) {
    AddChip("K9F2G08U0A");
    EXPECT_EQ(fmd_.cbSize, 56u);
    for (const sim::NandGeometry &row : sim::NandChipTable()) {
        // One chip model stands in for each table row in turn by answering with that row's
        // identification bytes, so the expected values come from the table and not from a second
        // list here.
        chip_->SetId(row.maker, row.device);
        kv::LogClear();
        ASSERT_TRUE(Init()) << row.name;
        FlashInfo fi = Info();
        EXPECT_EQ(fi.flashType, NAND);
        EXPECT_EQ(fi.dwNumBlocks, row.blocks) << row.name;
        EXPECT_EQ(fi.wSectorsPerBlock, row.pagesPerBlock) << row.name;
        EXPECT_EQ(fi.wDataBytesPerSector, row.pageSize) << row.name;
        EXPECT_EQ(fi.dwBytesPerBlock, row.pagesPerBlock * row.pageSize) << row.name;
        EXPECT_TRUE(kv::LogContains(std::string("- ") + row.name + " (0x")) << kv::LogText();
        EXPECT_TRUE(kv::LogContains("Using Software ECC\r\n"));
        // The next round initialises again and would otherwise overwrite a live handle.
        Deinit();
    }
}

// The device byte alone does not decide the row: 0xDA occurs here with makers 0xEC and 0x2C, and
// 0x76 with 0x20 and 0xEC, each time with a different part name expected.
struct IdPair {
    uint8_t maker, device;
    const char *found;
};

TEST_F(MediaTest, IdPairsSelectTheirRowAndAnUnknownIdFails) {
    AddChip("K9F2G08U0A");
    const IdPair pairs[] = {
        {0xEC, 0xDA, "Found Samsung (0xec)- K9F2G08U0A (0xda)\r\n"},
        {0x2C, 0xDA, "Found Micron (0x2c)- MT29F2G08AAD (0xda)\r\n"},
        {0x20, 0x76, "Found ST Micro (0x20)- NAND512W3A (0x76)\r\n"},
        {0xEC, 0x76, "Found Samsung (0xec)- K9F1208U0A (0x76)\r\n"},
    };
    for (const IdPair &p : pairs) {
        chip_->SetId(p.maker, p.device);
        kv::LogClear();
        ASSERT_TRUE(Init());
        EXPECT_TRUE(kv::LogContains(p.found)) << kv::LogText();
        Deinit();
    }
    // Device 0xDA is known from the pairs above, but not together with this maker, so a lookup
    // that ignored the maker byte would wrongly succeed here.
    chip_->SetId(0xAD, 0xDA);
    kv::LogClear();
    EXPECT_FALSE(Init());
    EXPECT_TRUE(kv::LogContains("Unknown flash device : Manufacturer 0xad - Model 0xda\r\n")) << kv::LogText();
    FlashInfo fi;
    EXPECT_FALSE(fmd_.pGetInfo(&fi));  // nothing identified
}

TEST_F(MediaTest, WideChipSetsTheBusWidthAndKeepsOtherChipSelects) {
    AddChip("MT29F2G16AAB");
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = KV40_BASE_MATRIX;
    PUCHAR matrix = (PUCHAR)MmMapIoSpace(pa, KV40_MATRIX_WINDOW_SIZE, FALSE);
    ASSERT_NE(matrix, nullptr);
    // Sets another chip select's bit and 0x02 before the driver starts. Init must add its own bit
    // to the register; a plain store would lose both, and the comparison after Init would show it.
    OUTREG32(matrix + MATRIX_EBI0CSA, MATRIX_EBI0CSA_CS4_CF | 0x02);
    MmUnmapIoSpace(matrix, KV40_MATRIX_WINDOW_SIZE);
    ASSERT_TRUE(Init());
    EXPECT_EQ(board().matrix().Ebi0Csa(), MATRIX_EBI0CSA_CS4_CF | 0x02 | MATRIX_EBI0CSA_CS3_NAND);
    // 0x1000 is the part that makes the chip select 16 bits wide; the next test clears the same
    // bit to get an 8-bit one. Chip select 4 must still hold its reset mode.
    EXPECT_EQ(board().smc().Mode(3), 0x00110003u | 0x1000u);
    EXPECT_EQ(board().smc().Mode(4), sim::smc::MODE_RESET);
    FlashInfo fi = Info();
    // 64 pages of 2048 bytes make 131072. The geometry is reported in bytes even though this chip
    // moves its data in halfwords.
    EXPECT_EQ(fi.dwBytesPerBlock, 131072u);
    EXPECT_EQ(fi.dwNumBlocks, 2048u);
    bool pcer = false;
    // Looks through the whole write history, since other writes to the same register may come
    // before or after. The value has to match exactly: one write that sets bits 2, 3 and 4
    // together.
    for (const auto &w : board().pmc().Writes()) pcer = pcer || (w.offset == sim::pmc::PCER && w.value == 0x1C);
    EXPECT_TRUE(pcer);
    // "MT29F2G16AAB" timings at 100 MHz: 25 ns setup = 3 cycles, 15 ns pulse = 2, 50 = 5; cycles 5.
    EXPECT_EQ(board().smc().Setup(3), 0x00030003u);
    // A cycle lasts 10 ns here and times round up, so 15 ns takes 2 cycles while 50 ns is exactly
    // 5. The register holds that pair twice. The cycle count of 5 below equals the 3 of setup plus
    // the 2 of the short pulse.
    EXPECT_EQ(board().smc().Pulse(3), 0x05020502u);
    EXPECT_EQ(board().smc().Cycle(3), 0x00050005u);
    // Page data of the wide chip move as halfwords on a 16-bit chip select.
    std::vector<uint8_t> page = Pattern(2048, 1), back(2048);
    // Row 70000 is page 48 of block 1093, well past the blocks reported as reserved at the start
    // of the chip.
    ASSERT_TRUE(fmd_.pWriteSector(70000, page.data(), nullptr, 1));
    ASSERT_TRUE(fmd_.pReadSector(70000, back.data(), nullptr, 1));
    EXPECT_EQ(back, page);
}

TEST_F(MediaTest, ChipModelRejectsAccessesTheBusDoesNotAllow) {
    AddChip("MT29F2G16AAB");
    ASSERT_TRUE(Init());
    std::vector<uint8_t> page(2048);
    struct Case {
        const char *what;
        // Breaks one register behind the driver's back, after Init has set it up correctly.
        std::function<void(PUCHAR matrix, PUCHAR smc)> spoil;
        const char *report;
    };
    const Case cases[] = {
        {"8-bit chip select", [](PUCHAR, PUCHAR smc) { CLRREG32(smc + SMC_MODE(3), 0x1000); },
         "2-byte data access on chip select 3"},
        {"chip select 3 not given to the NAND interface",
         [](PUCHAR matrix, PUCHAR) { CLRREG32(matrix + MATRIX_EBI0CSA, MATRIX_EBI0CSA_CS3_NAND); },
         "MATRIX_EBI0CSA does not give chip select 3"},
    };
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = KV40_BASE_MATRIX;
    PUCHAR matrix = (PUCHAR)MmMapIoSpace(pa, KV40_MATRIX_WINDOW_SIZE, FALSE);
    pa.QuadPart = KV40_BASE_SMC;
    PUCHAR smc = (PUCHAR)MmMapIoSpace(pa, KV40_SMC_WINDOW_SIZE, FALSE);
    ASSERT_TRUE(matrix && smc);
    for (const Case &c : cases) {
        // Each round has to start without reports, or an old one could be taken for the one this
        // case expects.
        ASSERT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
        c.spoil(matrix, smc);
        // The result is ignored on purpose: what counts is the chip model's report, not whether
        // the driver notices that the bus is wrong.
        fmd_.pReadSector(70000, page.data(), nullptr, 1);
        EXPECT_NE(kv::ModelErrors().find(c.report), std::string::npos) << c.what << ": " << kv::ModelErrors();
        kv::ModelErrorsClear();
        // Both registers are restored whichever one the case spoiled, and the read after that
        // shows that the spoiled bit alone caused the report.
        SETREG32(matrix + MATRIX_EBI0CSA, MATRIX_EBI0CSA_CS3_NAND);
        SETREG32(smc + SMC_MODE(3), 0x1000);
        EXPECT_TRUE(fmd_.pReadSector(70000, page.data(), nullptr, 1)) << c.what;
    }
    MmUnmapIoSpace(matrix, KV40_MATRIX_WINDOW_SIZE);
    MmUnmapIoSpace(smc, KV40_SMC_WINDOW_SIZE);
}

TEST_F(MediaTest, InitialisationFailuresLeaveNothingBehind) {
    AddChip("K9F2G08U0A");
    // The PIO library cannot report a failed mapping of its own: a chip-enable change it drops leaves
    // the line high, which the chip model reports. Those reports are set apart; nothing else may show.
    std::string chipEnableReports;
    // The second callback tidies up after an attempt whatever its result was, as Deinit does
    // nothing when Init failed. It moves the model's reports into the string and clears them
    // there, so that they are judged after the walk.
    kvtest::WalkReport r = kvtest::WalkFailures([this] { return Init(); },
                                                [&](bool) {
                                                    Deinit();
                                                    chipEnableReports += kv::ModelErrors();
                                                    kv::ModelErrorsClear();
                                                });
    // front() is evaluated only when the expectation fails, and then the list has at least one
    // entry.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    std::string other = chipEnableReports;
    // Cuts the 25 characters of the accepted phrase out wherever they occur. A "while" that is
    // still left belongs to some other kind of report, and the check below fails on it.
    for (size_t at; (at = other.find("while chip enable is high")) != std::string::npos;) other.erase(at, 25);
    EXPECT_EQ(other.find("while"), std::string::npos) << chipEnableReports;
    // Proves that the walk came past these four calls; a walk that never reached them would also
    // end without problems.
    for (const char *site : {"MmMapIoSpace", "CreateEventW", "IOCTL_HAL_REQUEST_SYSINTR", "IOCTL_HAL_MASTERCLOCK"}) {
        EXPECT_EQ(r.sites.count(site), 1u) << site;
    }
}

TEST_F(MediaTest, MasterClockBelowHalfAMegahertzFailsTheInitialisation) {
    AddChip("K9F2G08U0A");
    kv::BoardSetMasterClock(499999);
    kv::LogClear();
    EXPECT_FALSE(Init());
    EXPECT_TRUE(kv::LogContains("SMC_SetChipSelectTimings: invalid master clock 499999 Hz\r\n")) << kv::LogText();
    // The timing register still has its reset value, so the bad clock was refused before anything
    // was written to it.
    EXPECT_EQ(board().smc().Setup(3), sim::smc::SETUP_RESET);
    // It fails before the chip is spoken to on a bus it could not set up.
    EXPECT_EQ(Show(chip_->Cycles()), "");
    EXPECT_EQ(chip_->ChipEnableFalls(), 0u);
    kv::BoardSetMasterClock(100000000);
    // The chip's own timings need the clock again: a failed second request fails too.
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 2);
    EXPECT_FALSE(Init());
    kv::FaultReset();
    // The same driver comes up after two failed attempts, so neither left a state that blocks a
    // later one.
    EXPECT_TRUE(Init());
}

// ---- Command and address sequences -----------------------------------------------------------------

struct Sequence {
    const char *what;
    // Makes exactly one driver call, because the chip-enable count is checked per entry.
    std::function<BOOL(FMDInterface &)> op;
    // Commands and addresses in bus order. Data transfers are not part of the list, so a page read
    // ends with its last address or command.
    Cycles expected;
};

// Clears the recorded cycles before each entry, which also drops those of Init, and compares the
// whole sequence, so an extra command fails as well as a missing one. Chip enable must fall once
// per operation: it has to stay low from the first command through the status read.
void RunSequences(sim::NandChip &chip, FMDInterface &fmd, const std::vector<Sequence> &table) {
    for (const Sequence &s : table) {
        chip.ClearCycles();
        unsigned falls = chip.ChipEnableFalls();
        EXPECT_TRUE(s.op(fmd)) << s.what;
        EXPECT_EQ(Show(chip.Cycles()), Show(s.expected)) << s.what;
        EXPECT_EQ(chip.ChipEnableFalls() - falls, 1u) << s.what << ": chip enable low once";
    }
}

TEST_F(MediaTest, SmallPageSequences) {
    AddChip("K9F1208U0A");
    ASSERT_TRUE(Init());
    static std::vector<uint8_t> page(512, 0x5A);
    static SectorInfo si = {1, 0xFF, 0xFF, 0xFFFE};
    // Three different bytes show the order of the row address: low byte first, as 0x45, 0x23,
    // 0x01.
    const DWORD row = 0x012345;
    // Small pages take one column byte. The area is chosen by a command, 0x00 for data or 0x50 for
    // the spare, which also precedes 0x80 when programming. Erasing sends a row without a column:
    // block 3 begins at page 3 * 32 = 96.
    RunSequences(*chip_, fmd_, {
        {"read page", [&](FMDInterface &f) { return f.pReadSector(row, page.data(), nullptr, 1); },
         {C(0x00), A(0x00), A(0x45), A(0x23), A(0x01)}},
        {"read spare", [&](FMDInterface &f) { return f.pReadSector(row, nullptr, &si, 1); },
         {C(0x50), A(0x00), A(0x45), A(0x23), A(0x01)}},
        {"program page", [&](FMDInterface &f) { return f.pWriteSector(row, page.data(), &si, 1); },
         {C(0x00), C(0x80), A(0x00), A(0x45), A(0x23), A(0x01), C(0x10), C(0x70)}},
        {"program spare", [&](FMDInterface &f) { return f.pWriteSector(row, nullptr, &si, 1); },
         {C(0x50), C(0x80), A(0x00), A(0x45), A(0x23), A(0x01), C(0x10), C(0x70)}},
        {"erase block 3", [&](FMDInterface &f) { return f.pEraseBlock(3); },
         {C(0x60), A(96), A(0x00), A(0x00), C(0xD0), C(0x70)}},
    });
}

TEST_F(MediaTest, LargePageSequences) {
    AddChip("K9F2G08U0A");
    ASSERT_TRUE(Init());
    static std::vector<uint8_t> page(2048, 0xA5);
    static SectorInfo si = {1, 0xFF, 0xFF, 0xFFFE};
    // Large pages take two column bytes, and the spare is reached by column: 2048 is 0x0800, sent
    // as 0x00, 0x08. Reads need the closing 0x30. Block 3 begins at page 3 * 64 = 192.
    RunSequences(*chip_, fmd_, {
        {"read page", [&](FMDInterface &f) { return f.pReadSector(0x10203, page.data(), nullptr, 1); },
         {C(0x00), A(0x00), A(0x00), A(0x03), A(0x02), A(0x01), C(0x30)}},
        {"read spare", [&](FMDInterface &f) { return f.pReadSector(5, nullptr, &si, 1); },
         {C(0x00), A(0x00), A(0x08), A(0x05), A(0x00), A(0x00), C(0x30)}},
        {"program page", [&](FMDInterface &f) { return f.pWriteSector(0x10203, page.data(), &si, 1); },
         {C(0x80), A(0x00), A(0x00), A(0x03), A(0x02), A(0x01), C(0x10), C(0x70)}},
        {"program spare", [&](FMDInterface &f) { return f.pWriteSector(5, nullptr, &si, 1); },
         {C(0x80), A(0x00), A(0x08), A(0x05), A(0x00), A(0x00), C(0x10), C(0x70)}},
        {"erase block 3", [&](FMDInterface &f) { return f.pEraseBlock(3); },
         {C(0x60), A(192), A(0x00), A(0x00), C(0xD0), C(0x70)}},
    });
}

TEST_F(MediaTest, WidePageSequencesCountColumnsInWords) {
    AddChip("MT29F2G16AAB");
    ASSERT_TRUE(Init());
    static SectorInfo si = {1, 0xFF, 0xFF, 0xFFFE};
    // The spare begins at byte 2048, which is word 1024 or 0x0400, so the second column byte is
    // 0x04 where the 8-bit chip gets 0x08.
    RunSequences(*chip_, fmd_, {
        {"read spare of row 5", [&](FMDInterface &f) { return f.pReadSector(5, nullptr, &si, 1); },
         {C(0x00), A(0x00), A(0x04), A(0x05), A(0x00), A(0x00), C(0x30)}},
        {"program spare of row 5", [&](FMDInterface &f) { return f.pWriteSector(5, nullptr, &si, 1); },
         {C(0x80), A(0x00), A(0x04), A(0x05), A(0x00), A(0x00), C(0x10), C(0x70)}},
    });
}

TEST_F(MediaTest, WriteWithoutAnythingFailsAndACountOfZeroTouchesNothing) {
    AddChip("K9F2G08U0A");
    ASSERT_TRUE(Init());
    std::vector<uint8_t> page(2048);
    chip_->ClearCycles();
    unsigned falls = chip_->ChipEnableFalls();
    // With neither data nor sector information the call fails even for a count of zero; with a
    // buffer, a count of zero succeeds. The two checks below show that none of the three calls
    // selected the chip.
    EXPECT_FALSE(fmd_.pWriteSector(300 * 64, nullptr, nullptr, 1));
    EXPECT_FALSE(fmd_.pWriteSector(300 * 64, nullptr, nullptr, 0));
    EXPECT_TRUE(fmd_.pWriteSector(300 * 64, page.data(), nullptr, 0));
    EXPECT_TRUE(chip_->Cycles().empty());
    EXPECT_EQ(chip_->ChipEnableFalls(), falls);
}

// ---- Spare layouts -----------------------------------------------------------------------------

struct Layout {
    const char *chip;
    DWORD bad, oem, res2, res1;
    std::vector<std::pair<DWORD, DWORD>> ecc;  // (spare offset, code byte index) runs of one byte
};

TEST_F(MediaTest, SpareLayoutsOfBothPageSizes) {
    for (const char *name : {"K9F1208U0A", "K9F2G08U0A"}) {
        SCOPED_TRACE(name);
        sim::NandChip &chip = AddChip(name);
        ASSERT_TRUE(Init());
        const bool large = chip.Geometry().LargePage();
        const DWORD pageSize = chip.Geometry().pageSize, spareSize = chip.Geometry().spareSize;
        std::vector<DWORD> eccOffsets;
        if (large) {
            // Eight chunks of 256 bytes with three code bytes each fill spare bytes 40 to 63.
            for (DWORD i = 0; i < 24; ++i) eccOffsets.push_back(40 + i);
        } else {
            // Two chunks need six bytes. They leave out offsets 4 and 5; byte 5 holds the 0x7E of
            // the sector information on this page size.
            eccOffsets = {0, 1, 2, 3, 6, 7};
        }
        // Odd buffer address: the code is computed on the unaligned path.
        kvtest::OddBuffer storage(pageSize);
        uint8_t *data = storage.data();
        std::vector<uint8_t> pattern = Pattern(pageSize, 9);
        memcpy(data, pattern.data(), pageSize);
        // On the small-page chip this is block 2187, on the large-page chip block 1093.
        const DWORD row = 70007;  // outside the reserved area on both
        SectorInfo si = {0x12345678, 0xF3, 0x7E, 0xABCD};
        ASSERT_TRUE(fmd_.pWriteSector(row, data, &si, 1));
        std::vector<uint8_t> stored = chip.Page(row);
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), stored.begin()));
        const uint8_t *spare = stored.data() + pageSize;
        // The one field whose place depends on the page size. The others sit at the same offsets
        // on both, with multi-byte values low byte first: 0xABCD is stored as 0xCD, 0xAB.
        EXPECT_EQ(spare[large ? 0 : 5], 0x7E);
        EXPECT_EQ(spare[9], 0xF3);
        EXPECT_EQ(spare[10], 0xCD);
        EXPECT_EQ(spare[11], 0xAB);
        EXPECT_EQ(spare[12], 0x78);
        EXPECT_EQ(spare[15], 0x12);
        for (DWORD k = 0; k < pageSize / 256; ++k) {
            uint8_t code[3];
            // Computed from the vector, while the driver worked on the copy at an odd address, so
            // the aligned and unaligned paths have to agree.
            NAND_ComputeEcc(pattern.data() + 256 * k, code);
            for (DWORD j = 0; j < 3; ++j) {
                // Small page, chunk 1: its three code bytes have indexes 3, 4 and 5 and lie at
                // spare offsets 3, 6 and 7.
                EXPECT_EQ(spare[eccOffsets[3 * k + j]], code[j]) << "chunk " << k;
            }
        }
        // Without sector information every byte but the code stays 0xFF.
        ASSERT_TRUE(fmd_.pWriteSector(row + 1, data, nullptr, 1));
        stored = chip.Page(row + 1);
        for (DWORD i = 0; i < spareSize; ++i) {
            bool code = std::find(eccOffsets.begin(), eccOffsets.end(), i) != eccOffsets.end();
            if (!code) {
                EXPECT_EQ(stored[pageSize + i], 0xFF) << "spare byte " << i;
            }
        }
        // The information reads back as written.
        SectorInfo back = {};
        ASSERT_TRUE(fmd_.pReadSector(row, nullptr, &back, 1));
        EXPECT_EQ(memcmp(&back, &si, sizeof si), 0);
        // The driver lets go of the chip before it is detached, and the next round adds the other
        // chip in its place.
        Deinit();
        chip.Detach();
    }
}

// ---- Read results ------------------------------------------------------------------------------

struct ReadCase {
    const char *what;
    // Offsets from 2048 on fall into the spare, so a case can damage the stored code as well as
    // the data.
    std::vector<std::pair<uint32_t, uint8_t>> flips;  // (offset in page + spare, mask)
    bool ok;
    const char *message;
};

TEST_F(MediaTest, ReadResults) {
    AddChip("K9F2G08U0A");
    ASSERT_TRUE(Init());
    // Block 256 is the first one past the reserved area; 256 * 64 + 3 is the 16387 in the
    // messages.
    const DWORD row = 256 * 64 + 3;
    std::vector<uint8_t> pattern = Pattern(2048, 5);
    ASSERT_TRUE(fmd_.pWriteSector(row, pattern.data(), nullptr, 1));
    const ReadCase cases[] = {
        {"clean", {}, true, nullptr},
        {"one bit in chunk 0", {{3, 0x04}}, true, "One error detected and corrected. Sector 16387\r\n"},
        {"one bit in chunk 7", {{7 * 256 + 200, 0x80}}, true, "One error detected and corrected. Sector 16387\r\n"},
        {"two bits in one chunk", {{10, 0x01}, {20, 0x01}}, false,
         "More than one error detected, unable to correct. Sector 16387\r\n"},
        {"a code bit", {{2048 + 40 + 4, 0x10}}, false, "ECC is invalid. Sector 16387\r\n"},
        {"corrected chunk before an uncorrectable one", {{5, 0x01}, {3 * 256, 0x03}}, false,
         "More than one error detected, unable to correct. Sector 16387\r\n"},
    };
    // Correction works per 256-byte chunk: one wrong bit is repaired, two in the same chunk are
    // not. Offsets 10 and 20 both lie in chunk 0. A flipped code bit fails the read although the
    // data are intact, and one bad chunk fails the page even after another was corrected.
    for (const ReadCase &c : cases) {
        for (const auto &f : c.flips) chip_->FlipOnNextRead(row, f.first, f.second);
        kv::LogClear();
        std::vector<uint8_t> back(2048);
        EXPECT_EQ(fmd_.pReadSector(row, back.data(), nullptr, 1) != FALSE, c.ok) << c.what;
        // The buffer is compared only after a successful read; what a failed one leaves in it is
        // not laid down here.
        if (c.ok) {
            EXPECT_EQ(back, pattern) << c.what;
        }
        if (c.message) {
            EXPECT_TRUE(kv::LogContains(c.message)) << c.what << ": " << kv::LogText();
        }
        // The flips were not stored: the next read is clean.
        std::vector<uint8_t> again(2048);
        EXPECT_TRUE(fmd_.pReadSector(row, again.data(), nullptr, 1));
        EXPECT_EQ(again, pattern);
    }
}

TEST_F(MediaTest, FailedStatusFailsProgramAndErase) {
    AddChip("K9F2G08U0A");
    ASSERT_TRUE(Init());
    std::vector<uint8_t> page = Pattern(2048, 2);
    chip_->FailNextProgram();
    kv::LogClear();
    EXPECT_FALSE(fmd_.pWriteSector(300 * 64, page.data(), nullptr, 1));
    // In the NAND status byte bit 0 reports the failure and bit 6 that the chip is ready: 0xC1 is
    // a finished operation that failed, unlike the 0x80 of a chip still busy.
    EXPECT_TRUE(kv::LogContains("NAND_WritePageAndSpare failed. status = 0xc1\r\n")) << kv::LogText();
    SectorInfo si = {1, 0xFF, 0xFF, 0xFFFE};
    chip_->FailNextProgram();
    EXPECT_FALSE(fmd_.pWriteSector(300 * 64 + 1, nullptr, &si, 1));
    EXPECT_TRUE(kv::LogContains("NAND_WriteSpare failed status = 0xc1\r\n"));
    chip_->FailNextErase();
    EXPECT_FALSE(fmd_.pEraseBlock(300));
    EXPECT_TRUE(
        kv::LogContains("LLD_ERASEBLOCK::Block erasing has failed on block physical 0x12C (status 0xc1)\n\r"));
    // Nothing but the two failed programs has written to this block, so the check relies on a
    // failed program leaving something in the page.
    EXPECT_FALSE(chip_->Erased(300 * 64));  // the failed erase left the block as it was
    EXPECT_TRUE(fmd_.pEraseBlock(300));
    EXPECT_TRUE(chip_->Erased(300 * 64));
}

// ---- Block states ------------------------------------------------------------------------------

TEST_F(MediaTest, BlockStates) {
    AddChip("K9F2G08U0A");
    chip_->MarkFactoryBad(300);
    chip_->MarkFactoryBad(7);
    ASSERT_TRUE(Init());
    // 256 blocks of 128 KiB, the first 32 MiB, are reserved by their number; block 256 is the
    // first to read as plain.
    for (DWORD b : {0u, 100u, 255u}) {
        EXPECT_EQ(fmd_.pGetBlockStatus(b), BLOCK_STATUS_RESERVED) << b;
    }
    EXPECT_EQ(fmd_.pGetBlockStatus(256), 0u);
    EXPECT_EQ(fmd_.pGetBlockStatus(300), BLOCK_STATUS_BAD);
    EXPECT_EQ(fmd_.pGetBlockStatus(7), BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED);
    struct Mark {
        // set and reads differ where the driver adds or drops something: block 10 also reads as
        // reserved because of its number, and marking a block unknown succeeds but stores nothing
        // that reads back.
        DWORD block, set, reads;
    };
    const Mark marks[] = {
        {400, BLOCK_STATUS_BAD, BLOCK_STATUS_BAD},
        {401, BLOCK_STATUS_RESERVED, BLOCK_STATUS_RESERVED},
        {402, BLOCK_STATUS_READONLY, BLOCK_STATUS_READONLY},
        {403, BLOCK_STATUS_UNKNOWN, 0},
        {10, BLOCK_STATUS_BAD, BLOCK_STATUS_BAD | BLOCK_STATUS_RESERVED},
    };
    for (const Mark &m : marks) {
        EXPECT_TRUE(fmd_.pSetBlockStatus(m.block, m.set));
        EXPECT_EQ(fmd_.pGetBlockStatus(m.block), m.reads) << m.block;
    }
    // Marks are only added; an erase clears them.
    EXPECT_TRUE(fmd_.pSetBlockStatus(400, BLOCK_STATUS_READONLY));
    // Builds on the table above, which already marked block 400 bad.
    EXPECT_EQ(fmd_.pGetBlockStatus(400), BLOCK_STATUS_BAD | BLOCK_STATUS_READONLY);
    EXPECT_TRUE(fmd_.pEraseBlock(400));
    EXPECT_EQ(fmd_.pGetBlockStatus(400), 0u);
    // An unreadable spare.
    chip_->StickBusy(true);
    EXPECT_EQ(fmd_.pGetBlockStatus(256), BLOCK_STATUS_UNKNOWN);
    // The reserved state comes from the block number, so it is still reported when the spare
    // cannot be read.
    EXPECT_EQ(fmd_.pGetBlockStatus(5), BLOCK_STATUS_UNKNOWN | BLOCK_STATUS_RESERVED);
    EXPECT_FALSE(fmd_.pSetBlockStatus(256, BLOCK_STATUS_BAD));
    chip_->StickBusy(false);
}

// ---- Busy line ---------------------------------------------------------------------------------

class BusyTest : public MediaTest {
protected:
    BusyTest() : MediaTest(2.0) {}  // 400 simulated ms pass in 200 real ones
};

TEST_F(BusyTest, StuckBusyTimesOutAfterTheOperationsTimeOut) {
    AddChip("K9F2G08U0A");
    ASSERT_TRUE(Init());
    std::vector<uint8_t> page = Pattern(2048, 3);
    // The second start lies 8 ticks before the counter wraps to zero, so a wait that compared
    // absolute tick values would end at once or far too late.
    for (DWORD startTick : {1000u, 0xFFFFFFF8u}) {  // also across the tick-count wrap
        kv::ClockSetTick(startTick);
        chip_->StickBusy(true);
        kv::LogClear();
        DWORD t0 = GetTickCount();
        EXPECT_FALSE(fmd_.pReadSector(256 * 64, page.data(), nullptr, 1));
        // Unsigned subtraction stays right across the wrap: from 0xFFFFFFF8 to 5 gives 13.
        DWORD readMs = GetTickCount() - t0;
        EXPECT_GE(readMs, 10u);
        EXPECT_LT(readMs, 150u);  // the read's own time-out, far below a program's
        EXPECT_TRUE(kv::LogContains("Read failed on timeout. Sector 16384\r\n")) << kv::LogText();
        EXPECT_TRUE(kv::LogContains("<-NandFlash_WaitForReady returned FALSE\n\r"));
        t0 = GetTickCount();
        EXPECT_FALSE(fmd_.pWriteSector(256 * 64, page.data(), nullptr, 1));
        DWORD programMs = GetTickCount() - t0;
        // The lower limit shows that the driver waited the full program time-out and did not reuse
        // the much shorter one of a read.
        EXPECT_GE(programMs, 400u);
        EXPECT_LT(programMs, 1000u);
        EXPECT_TRUE(kv::LogContains("Write Page failed on timeout. Sector 16384\r\n"));
        EXPECT_FALSE(fmd_.pEraseBlock(257));
        // The status read after the failed wait shows the chip still busy (bit 6 clear).
        EXPECT_TRUE(kv::LogContains("LLD_ERASEBLOCK::Block erasing has failed on block physical 0x101 (status 0x80)"));
        // Frees the line and resets the chip, so the second round does not begin with operations
        // left over from the first.
        chip_->StickBusy(false);
        chip_->Reset();
    }
}

// A ready/busy edge while the line stays low wakes the wait early; it goes on waiting only for the time
// that is left, so the operation still fails at its own time-out.
TEST_F(BusyTest, AnEdgeThatIsNotTheEndOfTheOperationDoesNotLengthenTheWait) {
    AddChip("K9F2G08U0A");
    ASSERT_TRUE(Init());
    std::vector<uint8_t> page = Pattern(2048, 6);
    chip_->StickBusy(true);
    // The argument is in microseconds, so the edge comes 250 ms into the 400 ms wait.
    chip_->GlitchReadyAfter(250 * 1000);
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(fmd_.pWriteSector(256 * 64, page.data(), nullptr, 1));
    DWORD ms = GetTickCount() - t0;
    EXPECT_GE(ms, 400u);
    // A wait that started afresh at the edge would last about 250 + 400 = 650 ms and exceed this
    // limit.
    EXPECT_LT(ms, 600u);  // not 250 ms more for the edge
    chip_->StickBusy(false);
    chip_->Reset();
}

TEST_F(BusyTest, ClockedChipIsWaitedForOnItsInterrupt) {
    AddChip("K9F2G08U0A");
    chip_->SetClocked(true);
    ASSERT_TRUE(Init());
    std::vector<uint8_t> page = Pattern(2048, 4), back(2048);
    // Four consecutive pages make the driver wait repeatedly for both programs and reads; a
    // wake-up left over from one operation would disturb the next.
    for (DWORD row = 300 * 64; row < 300 * 64 + 4; ++row) {
        ASSERT_TRUE(fmd_.pWriteSector(row, page.data(), nullptr, 1));
        ASSERT_TRUE(fmd_.pReadSector(row, back.data(), nullptr, 1));
        EXPECT_EQ(back, page);
    }
    EXPECT_TRUE(fmd_.pEraseBlock(300));
    // The page was programmed in the loop, so finding it blank shows that the erase took effect.
    EXPECT_TRUE(chip_->Erased(300 * 64));
}

}  // namespace
