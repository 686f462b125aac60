// The model base, the board's shared set-up and the clock, matrix and memory-controller models.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "kv_bus.h"
#include "sim/board.h"

namespace {

using sim::Model;

// A block with one read/write register, one status register (status & mask drives the line) and a
// byte-wide data register.
class Probe : public Model {
public:
    static const uint32_t kBase = 0xF0000000;
    static const uint32_t kIrq = 12;
    static const uint32_t kCtrl = 0x00;
    static const uint32_t kStatus = 0x04;
    static const uint32_t kMask = 0x08;
    static const uint32_t kData = 0x0C;

    // A register answers only in the directions and widths it has callbacks for. kStatus has no
    // write callback and kMask no read callback, so those accesses are model errors, and the
    // rejected-access cases rely on that.
    Probe() : Model("probe", kBase, 0x100, kIrq) {
        OnRead(kCtrl, [this] { return ctrl; });
        OnWrite(kCtrl, [this](uint32_t v) { ctrl = v; });
        OnRead(kStatus, [this] { return status; });
        OnWrite(kMask, [this](uint32_t v) { mask = v; Update(); });
        // Registered for byte accesses alone: a 4-byte write to 0x0C is reported as an unknown
        // offset and leaves data unchanged.
        OnWrite(kData, [this](uint32_t v) { data = v; }, sim::ACCESS_8);
    }
    // The callbacks capture this and touch the members below, so the block leaves the bus while
    // those members still exist.
    ~Probe() override { Detach(); }
    // Stands in for a hardware event: the status bits change without a bus write, so the method
    // itself takes the bus guard and recomputes the line.
    void Raise(uint32_t bits) {
        kv::BusGuard g;
        status |= bits;
        Update();
    }
    // The level depends on both registers, so it has to be recomputed after a change to either.
    // With status 0x2, mask 0x2 gives a high line and mask 0x1 a low one.
    void Update() override { SetIrq((status & mask) != 0); }
    void Reset() override { ctrl = status = mask = data = 0; }

    uint32_t ctrl = 0, status = 0, mask = 0, data = 0;
};

class ModelTest : public ::testing::Test {
protected:
    // The error record belongs to kv and not to the board, so it outlives a test. The board member
    // is built before SetUp runs, which means the count starts from zero after the board's own
    // set-up.
    void SetUp() override { kv::ModelErrorsClear(); }
    sim::Board board;
};

uint32_t Rd(uint32_t phys, unsigned width = 4) { return kv::BusRead(phys, width); }
void Wr(uint32_t phys, uint32_t v, unsigned width = 4) { kv::BusWrite(phys, v, width); }

// ---- Model base -------------------------------------------------------------------------------

struct BadAccess {
    // Becomes the suffix of the generated test name, so it must be unique and made of letters and
    // digits only.
    const char *what;
    bool write;
    uint32_t offset;
    unsigned width;
    // Searched for as a substring of the error text, so the row need not match the whole record.
    const char *error;
};

class UnknownAccessTest : public ModelTest, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(UnknownAccessTest, IsAModelErrorAndAReadGivesZero) {
    const BadAccess &c = GetParam();
    Probe &probe = board.Add(std::make_unique<Probe>());
    // Nonzero contents give the zero check its meaning: a half-word read of kCtrl that reached the
    // callback would return part of 0x12345678.
    probe.ctrl = 0x12345678;
    probe.status = 0xFFFFFFFF;
    if (c.write) {
        Wr(Probe::kBase + c.offset, 0xA5, c.width);
    } else {
        EXPECT_EQ(0u, Rd(Probe::kBase + c.offset, c.width));
    }
    // One bad access must give exactly one error, so a second report of the same access would fail
    // here too.
    EXPECT_EQ(1u, kv::ModelErrorCount());
    EXPECT_NE(std::string::npos, kv::ModelErrors().find(c.error)) << kv::ModelErrors();
    // Matters for the word write to the byte register: had it got through, data would hold 0xA5.
    EXPECT_EQ(0u, probe.data);
}

// The rows miss in three ways: no register at the offset, no callback for the direction, or no
// callback for the width. The model words all of them as an unknown offset, printed in hex without
// leading zeros.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownAccessTest,
    ::testing::Values(BadAccess{"ReadHole", false, 0x40, 4, "probe: read of unknown offset 0x40"},
                      BadAccess{"WriteHole", true, 0x44, 4, "probe: write of unknown offset 0x44"},
                      BadAccess{"ReadOfWriteOnly", false, Probe::kMask, 4, "probe: read of unknown offset 0x8"},
                      BadAccess{"WriteOfReadOnly", true, Probe::kStatus, 4, "probe: write of unknown offset 0x4"},
                      BadAccess{"HalfWordOfWordRegister", false, Probe::kCtrl, 2, "probe: read of unknown offset 0x0"},
                      BadAccess{"WordOfByteRegister", true, Probe::kData, 4, "probe: write of unknown offset 0xC"}),
    [](const ::testing::TestParamInfo<BadAccess> &i) { return std::string(i.param.what); });

TEST_F(ModelTest, KnownAccessesReachTheCallbacksWithoutErrors) {
    Probe &probe = board.Add(std::make_unique<Probe>());
    Wr(Probe::kBase + Probe::kCtrl, 0xCAFEF00D);
    // The width of 1 is required, since kData serves byte accesses alone.
    Wr(Probe::kBase + Probe::kData, 0x5A, 1);
    EXPECT_EQ(0xCAFEF00Du, Rd(Probe::kBase + Probe::kCtrl));
    EXPECT_EQ(0x5Au, probe.data);
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();
}

TEST_F(ModelTest, AccessLogKeepsOrderWhileEnabled) {
    Probe &probe = board.Add(std::make_unique<Probe>());
    Wr(Probe::kBase + Probe::kCtrl, 1);  // before the log is on
    probe.LogEnable(true);
    Wr(Probe::kBase + Probe::kCtrl, 7);
    Wr(Probe::kBase + Probe::kData, 0x33, 1);
    Rd(Probe::kBase + Probe::kCtrl);
    Rd(Probe::kBase + 0x80);  // unknown offsets are logged too
    probe.LogEnable(false);
    Wr(Probe::kBase + Probe::kCtrl, 9);
    // Each entry is write flag, offset, width and value. For a read the value is what the bus
    // returned: 7 from kCtrl and 0 from the hole at 0x80. The writes of 1 and 9 fall outside the
    // enabled span and must be absent.
    std::vector<Model::Access> expected = {
        {true, Probe::kCtrl, 4, 7},
        {true, Probe::kData, 1, 0x33},
        {false, Probe::kCtrl, 4, 7},
        {false, 0x80, 4, 0},
    };
    // Logging is already off here, so this also shows that switching it off keeps the entries;
    // only LogClear drops them.
    EXPECT_EQ(expected, probe.Log());
    probe.LogClear();
    EXPECT_TRUE(probe.Log().empty());
}

TEST_F(ModelTest, InterruptLineFollowsUpdateAndDropsOnDetach) {
    Probe &probe = board.Add(std::make_unique<Probe>());
    probe.Raise(0x2);
    EXPECT_FALSE(kv::IrqLevel(Probe::kIrq));  // masked
    Wr(Probe::kBase + Probe::kMask, 0x2);
    EXPECT_TRUE(kv::IrqLevel(Probe::kIrq));
    EXPECT_TRUE(probe.IrqUp());
    // Status still holds 0x2, and 0x2 & 0x1 is 0, so a mask write alone takes the line down.
    Wr(Probe::kBase + Probe::kMask, 0x1);
    EXPECT_FALSE(kv::IrqLevel(Probe::kIrq));
    // Raises the line again, so that the low level seen next can only come from Detach.
    Wr(Probe::kBase + Probe::kMask, 0x2);
    probe.Detach();
    EXPECT_FALSE(kv::IrqLevel(Probe::kIrq));
    Rd(Probe::kBase + Probe::kCtrl);  // gone from the bus
    EXPECT_EQ(1u, kv::ModelErrorCount());
}

// A block built with the model kit: a named read-back register, a named status register and a gap.
class Kit : public Model {
public:
    static const uint32_t kBase = 0xF0001000;
    static const uint32_t kIrq = 13;
    static const uint32_t kMr = 0x10;
    static const uint32_t kSr = 0x14;
    static const uint32_t kMrBits = 0xFF;

    Kit() : Model("KIT", kBase, 0x100, kIrq) {
        // Binds the register straight to mr: a write stores the value cut to kMrBits and then
        // calls Update, with no callback needed here.
        ReadBack(kMr, "MR", &mr, kMrBits);
        // Only a read is registered, which makes a write to SR the error that
        // AnErrorNamesTheRegister provokes.
        OnRead(kSr, "SR", [this] { return mr & 1u; });
    }
    ~Kit() override { Detach(); }
    void Update() override {
        // Counts the calls so that a test can tell one update per write from none or several.
        ++updates;
        SetIrq((mr & 1u) != 0);
    }
    void Reset() override { mr = 0; }
    void Gap() const { NotModelled("slow clock mode"); }

    uint32_t mr = 0;
    unsigned updates = 0;
};

TEST_F(ModelTest, ReadBackRegisterStoresItsBitsAndUpdates) {
    Kit &kit = board.Add(std::make_unique<Kit>());
    // 0x1235 & 0xFF leaves 0x35. Bit 0 of that is set, so the update that follows the write also
    // raises the line.
    Wr(Kit::kBase + Kit::kMr, 0x1235);
    EXPECT_EQ(Rd(Kit::kBase + Kit::kMr), 0x35u);
    EXPECT_EQ(kit.updates, 1u);
    EXPECT_TRUE(kv::IrqLevel(Kit::kIrq));
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();
}

TEST_F(ModelTest, AnErrorNamesTheRegister) {
    board.Add(std::make_unique<Kit>());
    // A register that was given a name is reported by that name, with the width and direction of
    // the access; the offset moves to the end of the message.
    Wr(Kit::kBase + Kit::kSr, 1, 2);
    EXPECT_EQ(kv::ModelErrors(), "KIT SR: 2-byte write not served (offset 0x14)\n");
    kv::ModelErrorsClear();
}

TEST_F(ModelTest, NotModelledIsCountedApartFromDriverErrors) {
    Kit &kit = board.Add(std::make_unique<Kit>());
    kit.Gap();
    // A gap in the model must not look like a driver mistake, so it has a counter and a text of
    // its own. ModelErrorsClear empties both records.
    EXPECT_EQ(kv::ModelErrorCount(), 0u);
    EXPECT_EQ(kv::ModelNotModelledCount(), 1u);
    EXPECT_EQ(kv::ModelNotModelledText(), "KIT: slow clock mode\n");
    kv::ModelErrorsClear();
    EXPECT_EQ(kv::ModelNotModelledCount(), 0u);
}

// The line is driven only on a change: an update that keeps the level leaves the line alone.
TEST_F(ModelTest, InterruptSetterActsOnlyOnAChangeOfLevel) {
    board.Add(std::make_unique<Kit>());
    Wr(Kit::kBase + Kit::kMr, 1);
    ASSERT_TRUE(kv::IrqLevel(Kit::kIrq));
    // Changes the line behind the model's back: the model still remembers its own level as high.
    kv::IrqSetLevel(Kit::kIrq, false);  // another source of the same line lowers it
    Wr(Kit::kBase + Kit::kMr, 3);       // the model's level stays up: nothing is driven
    EXPECT_FALSE(kv::IrqLevel(Kit::kIrq));
    // Bit 0 has to go through 0 first. That gives the model a change of level, and the following
    // write of 1 a second one that drives the line high again.
    Wr(Kit::kBase + Kit::kMr, 0);
    Wr(Kit::kBase + Kit::kMr, 1);
    EXPECT_TRUE(kv::IrqLevel(Kit::kIrq));
}

// ---- Board ------------------------------------------------------------------------------------

TEST(BoardTest, SetsUpSdramAndTheDmaPool) {
    sim::Board board;
    // Address of the last whole word, so the two writes check both ends of the mapped SDRAM.
    const uint32_t last = sim::board::SDRAM_BASE + sim::board::SDRAM_SIZE - 4;
    Wr(sim::board::SDRAM_BASE, 0x11223344);
    Wr(last, 0x55667788);
    EXPECT_EQ(0x11223344u, Rd(sim::board::SDRAM_BASE));
    EXPECT_EQ(0x55667788u, Rd(last));

    ULONG phys = 0;
    void *p = AllocPhysMem(0x1000, PAGE_READWRITE, 0, 0, &phys);
    ASSERT_NE(nullptr, p);
    EXPECT_GE(phys, sim::board::DMA_POOL_BASE);
    // phys + 0x1000 is the exclusive end of the block, so it may equal the end of SDRAM.
    EXPECT_LE(phys + 0x1000, sim::board::SDRAM_BASE + sim::board::SDRAM_SIZE);
    FreePhysMem(p);
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();
}

TEST(BoardTest, DestructionRemovesEveryModelAndAFreshBoardComesUp) {
    {
        sim::Board board;
        board.Add(std::make_unique<Probe>());
        Wr(Probe::kBase + Probe::kCtrl, 3);
    }
    // Drops whatever the first board recorded, so the count of 2 below comes from the two reads
    // alone: one of the added Probe, one of the board's own clock controller.
    kv::ModelErrorsClear();
    Rd(Probe::kBase + Probe::kCtrl);
    Rd(sim::pmc::BASE + sim::pmc::PCSR);
    EXPECT_EQ(2u, kv::ModelErrorCount()) << kv::ModelErrors();

    kv::ModelErrorsClear();
    // Claims the same addresses as the first board, which works only if that one has given them
    // up.
    sim::Board again;
    Wr(sim::pmc::BASE + sim::pmc::PCER, 1u << 5);
    EXPECT_TRUE(again.pmc().PeripheralClockOn(5));
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();
}

// ---- Power management controller --------------------------------------------------------------

struct ClockStep {
    uint32_t offset;
    uint32_t value;
    uint32_t scsr;  // expected afterwards
    uint32_t pcsr;
};

TEST_F(ModelTest, PmcEnablesDisablesAndLogsWrites) {
    const uint32_t kProc = sim::pmc::SC_PROCESSOR;
    // The steps build on each other, because the enable and disable registers act only on bits
    // written as 1. Writing 0x80 and then 0x40 to SCER gives 0xC0, and 0x80 to SCDR leaves 0x40.
    // The processor clock stays on throughout.
    const ClockStep steps[] = {
        {sim::pmc::SCER, 0x80, kProc | 0x80, 0},
        {sim::pmc::SCER, 0x40, kProc | 0xC0, 0},
        {sim::pmc::PCER, (1u << 24) | (1u << 29), kProc | 0xC0, (1u << 24) | (1u << 29)},
        {sim::pmc::SCDR, 0x80, kProc | 0x40, (1u << 24) | (1u << 29)},
        {sim::pmc::PCDR, 1u << 24, kProc | 0x40, 1u << 29},
        {sim::pmc::PCDR, 1u << 24, kProc | 0x40, 1u << 29},  // disabling twice changes nothing
        {sim::pmc::PCER, 0x1C, kProc | 0x40, (1u << 29) | 0x1C},
    };
    sim::Pmc &pmc = board.pmc();
    EXPECT_TRUE(pmc.SystemClockOn(kProc));
    std::vector<sim::Pmc::Write> expected;
    for (const ClockStep &s : steps) {
        Wr(sim::pmc::BASE + s.offset, s.value);
        expected.push_back({s.offset, s.value});
        EXPECT_EQ(s.scsr, Rd(sim::pmc::BASE + sim::pmc::SCSR)) << "after 0x" << std::hex << s.offset;
        EXPECT_EQ(s.pcsr, Rd(sim::pmc::BASE + sim::pmc::PCSR)) << "after 0x" << std::hex << s.offset;
    }
    EXPECT_TRUE(pmc.SystemClockOn(0x40 | kProc));
    // The query wants all bits of its mask on. Only 0x40 of 0xC0 is running at this point, so the
    // answer is false.
    EXPECT_FALSE(pmc.SystemClockOn(0xC0));
    EXPECT_TRUE(pmc.PeripheralClockOn(29));
    // 0x1C sets bits 2, 3 and 4, so peripheral 3 is on.
    EXPECT_TRUE(pmc.PeripheralClockOn(3));
    EXPECT_FALSE(pmc.PeripheralClockOn(24));
    // 32 is one past the last bit of the status register; the answer is false, not that of
    // peripheral 0.
    EXPECT_FALSE(pmc.PeripheralClockOn(32));

    Wr(sim::pmc::BASE + sim::pmc::REG50, 6);
    expected.push_back({sim::pmc::REG50, 6});
    EXPECT_EQ(6u, Rd(sim::pmc::BASE + sim::pmc::REG50));
    // The log keeps each write in order, including the repeated disable that changed nothing. The
    // status reads in between add no entry.
    EXPECT_EQ(expected, pmc.Writes());
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();

    // Reset returns to the power-on state, in which the processor clock is on and the peripheral
    // clocks are off.
    pmc.Reset();
    EXPECT_EQ(kProc, Rd(sim::pmc::BASE + sim::pmc::SCSR));
    EXPECT_EQ(0u, Rd(sim::pmc::BASE + sim::pmc::PCSR));
}

// ---- Bus matrix and static memory controller --------------------------------------------------

TEST_F(ModelTest, MatrixAndSmcReadBackWhatWasWritten) {
    const uint32_t csa = sim::matrix::BASE + sim::matrix::EBI0CSA;
    // Two read-modify-write steps, as a driver would do them: the second must read back 0x08 for
    // the result to be 0x18.
    Wr(csa, Rd(csa) | 0x08);
    Wr(csa, Rd(csa) | 0x10);
    EXPECT_EQ(0x18u, board.matrix().Ebi0Csa());
    Wr(sim::matrix::BASE + 0x1FC, 0xABCD);
    EXPECT_EQ(0xABCDu, Rd(sim::matrix::BASE + 0x1FC));

    sim::Smc &smc = board.smc();
    EXPECT_EQ(sim::smc::MODE_RESET, smc.Mode(3));
    // Each chip select has its own group of registers, CS_STRIDE apart, so chip select 4 starts
    // four strides in.
    const uint32_t cs4 = sim::smc::BASE + 4 * sim::smc::CS_STRIDE;
    Wr(cs4 + sim::smc::SETUP, 0x10001);
    Wr(cs4 + sim::smc::PULSE, 0x0A040A04);
    Wr(cs4 + sim::smc::CYCLE, 0xC000C);
    Wr(cs4 + sim::smc::MODE, 0x1003);
    EXPECT_EQ(0x10001u, smc.Setup(4));
    EXPECT_EQ(0x0A040A04u, smc.Pulse(4));
    EXPECT_EQ(0xC000Cu, smc.Cycle(4));
    EXPECT_EQ(0x1003u, smc.Mode(4));
    EXPECT_EQ(0x1003u, Rd(cs4 + sim::smc::MODE));
    EXPECT_EQ(sim::smc::SETUP_RESET, smc.Setup(3));  // neighbours untouched
    EXPECT_EQ(sim::smc::CYCLE_RESET, smc.Cycle(5));
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();
}

}  // namespace
