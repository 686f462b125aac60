// The chip-select timing calculator against the static memory controller model: register values for
// the drivers' timing sets, the encoding boundaries of each field, the master-clock guard and the debug
// text.
#include <gtest/gtest.h>

#include <string>

#include "ce_platform.h"
#include "kv_host.h"
#include "kv_regs.h"
#include "kv_rig.h"
#include "kv_smc.h"

namespace {

// Timings in the calculator's argument order.
struct Timings {
    // All values are in nanoseconds. The read cycle comes before the write cycle, unlike the setup
    // and pulse pairs.
    DWORD nweSetup, ncsWrSetup, nrdSetup, ncsRdSetup, nwePulse, ncsWrPulse, nrdPulse, ncsRdPulse, nrdCycle, nweCycle;
};

const Timings kAta = {10, 0, 10, 0, 40, 100, 40, 100, 120, 120};
const DWORD k100MHz = 100000000;

class CalculatorTest : public kvtest::RigTest {
protected:
    // The log is cleared last, so that the text checks see only what the calculator prints.
    void SetUp() override {
        PHYSICAL_ADDRESS pa;
        pa.QuadPart = KV40_BASE_SMC;
        smc_ = MmMapIoSpace(pa, KV40_SMC_WINDOW_SIZE, FALSE);
        ASSERT_NE(smc_, nullptr);
        kv::LogClear();
    }
    void TearDown() override {
        MmUnmapIoSpace(smc_, KV40_SMC_WINDOW_SIZE);
        RigTest::TearDown();
    }
    // All arguments are DWORDs, so the compiler would not notice a swapped pair. The order here
    // must stay that of the calculator.
    DWORD Run(DWORD cs, DWORD mck, const Timings &t) {
        return SMC_SetChipSelectTimings(smc_, cs, mck, t.nweSetup, t.ncsWrSetup, t.nrdSetup, t.ncsRdSetup, t.nwePulse,
                                        t.ncsWrPulse, t.nrdPulse, t.ncsRdPulse, t.nrdCycle, t.nweCycle);
    }
    sim::Smc &smc() { return board().smc(); }
    PVOID smc_ = nullptr;
};

TEST_F(CalculatorTest, AtaSetGivesThePartsRegistersAtBothClocks) {
    // Both clocks come out as a 10 ns period, so the registers must be identical.
    for (DWORD mck : {k100MHz, 99532800u}) {
        ASSERT_EQ(Run(4, mck, kAta), 1u);
        EXPECT_EQ(smc().Setup(4), 0x00010001u) << mck;
        // The bytes from the lowest up are NWE, NCS write, NRD and NCS read: 40 ns is 4 cycles and
        // 100 ns is 10, or 0x0A.
        EXPECT_EQ(smc().Pulse(4), 0x0A040A04u) << mck;
        EXPECT_EQ(smc().Cycle(4), 0x000C000Cu) << mck;
        EXPECT_TRUE(kv::LogContains("dwClockPeriod_ns 10\r\n"));
    }
}

TEST_F(CalculatorTest, NandTimingSetsAt100MHz) {
    // The media driver's defaults and the "K9F2G08U0A" row, rearranged into the calculator's order.
    const Timings defaults = {0, 0, 0, 0, 28, 60, 28, 60, 56, 56};
    const Timings k9f2g08 = {10, 0, 10, 0, 15, 50, 15, 50, 30, 30};
    ASSERT_EQ(Run(3, k100MHz, defaults), 1u);
    EXPECT_EQ(smc().Setup(3), 0u);
    // 28 ns rounds up to 3 cycles and 60 ns is exactly 6. The 56 ns cycle also rounds up to 6.
    EXPECT_EQ(smc().Pulse(3), 0x06030603u);
    EXPECT_EQ(smc().Cycle(3), 0x00060006u);
    ASSERT_EQ(Run(3, k100MHz, k9f2g08), 1u);
    EXPECT_EQ(smc().Setup(3), 0x00010001u);
    EXPECT_EQ(smc().Pulse(3), 0x05020502u);
    // The 30 ns cycle would be 3, but the 50 ns chip-select pulse needs 5, so the cycle is
    // lengthened to 5.
    EXPECT_EQ(smc().Cycle(3), 0x00050005u);
}

TEST_F(CalculatorTest, CycleIsLengthenedRoundedUpAndZeroStaysZero) {
    // With a cycle of 0 the write needs 1 cycle of setup and 4 of pulse, so 5 is written.
    Timings shortCycle = {10, 0, 0, 0, 40, 0, 0, 0, 0, 0};
    Run(0, k100MHz, shortCycle);
    EXPECT_EQ(smc().Cycle(0) & 0x1FF, 5u);  // NWE setup + pulse
    Timings odd = {25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Run(1, k100MHz, odd);
    EXPECT_EQ(smc().Setup(1) & 0x3F, 3u);  // 25 ns at 10 ns is 3 cycles
    Run(2, k100MHz, Timings{});
    EXPECT_EQ(smc().Setup(2), 0u);
    EXPECT_EQ(smc().Pulse(2), 0u);
    EXPECT_EQ(smc().Cycle(2), 0u);
}

// Cycles asked -> field written, at T = 10 ns; cycle counts between the representable ranges are raised
// to the next one, never written shorter.
struct Boundary {
    const char *kind;
    DWORD cycles;
    DWORD field;
};

TEST_F(CalculatorTest, FieldBoundaries) {
    // The top bits of a field count in large steps: 128 cycles for setup, 256 for pulse and cycle.
    // Setup 32 does not fit the low five bits and becomes 0x20, which is 128 cycles, and 159 is
    // 128 + 31, or 0x3F. Cycle 384 lies above 256 + 127 and becomes 0x100, which is 512. Anything
    // past the largest value stays at the largest.
    const Boundary rows[] = {
        {"setup", 31, 31},      {"setup", 32, 0x20},    {"setup", 159, 0x3F},   {"setup", 160, 0x3F},
        {"pulse", 63, 63},      {"pulse", 64, 0x40},    {"pulse", 319, 0x7F},   {"pulse", 320, 0x7F},
        {"cycle", 127, 127},    {"cycle", 128, 0x080},  {"cycle", 383, 0x0FF},  {"cycle", 384, 0x100},
        {"cycle", 400, 0x100},  {"cycle", 511, 0x100},  {"cycle", 512, 0x100},  {"cycle", 639, 0x17F},
        {"cycle", 640, 0x180},  {"cycle", 767, 0x180},  {"cycle", 768, 0x180},  {"cycle", 895, 0x1FF},
        {"cycle", 896, 0x1FF},
    };
    const DWORD period = 10;
    for (const Boundary &b : rows) {
        // Only the field under test is nonzero, so no other timing can lengthen it.
        Timings t = {};
        std::string kind = b.kind;
        DWORD ns = b.cycles * period;
        DWORD field;
        if (kind == "setup") {
            t.nrdSetup = ns;
            Run(5, k100MHz, t);
            // The read fields start at bit 16 in all three registers.
            field = (smc().Setup(5) >> 16) & 0x3F;
        } else if (kind == "pulse") {
            t.nrdPulse = ns;
            Run(5, k100MHz, t);
            field = (smc().Pulse(5) >> 16) & 0x7F;
        } else {
            t.nrdCycle = ns;
            Run(5, k100MHz, t);
            field = (smc().Cycle(5) >> 16) & 0x1FF;
        }
        EXPECT_EQ(field, b.field) << kind << " " << b.cycles;
    }
    // The real-timings line of the 400-cycle case shows what is written: 512 cycles.
    kv::LogClear();
    Timings t = {};
    t.nrdCycle = 4000;
    Run(5, k100MHz, t);
    EXPECT_TRUE(kv::LogContains("Real timings")) << kv::LogText();
    EXPECT_TRUE(kv::LogContains("dwNRD_CYCLE      5120\r\n")) << kv::LogText();
}

TEST_F(CalculatorTest, MasterClockBelowHalfAMegahertzWritesNothing) {
    for (DWORD mck : {0u, 499999u}) {
        kv::LogClear();
        EXPECT_EQ(Run(6, mck, kAta), 0u);
        // The reset values show that the refused call wrote none of the three registers.
        EXPECT_EQ(smc().Setup(6), sim::smc::SETUP_RESET);
        EXPECT_EQ(smc().Pulse(6), sim::smc::PULSE_RESET);
        EXPECT_EQ(smc().Cycle(6), sim::smc::CYCLE_RESET);
        EXPECT_TRUE(kv::LogContains("dwNWE_CYCLE      120\r\n"));  // the desired timings come first
        EXPECT_TRUE(kv::LogContains("SMC_SetChipSelectTimings: invalid master clock " + std::to_string(mck) +
                                    " Hz\r\n"));
        // The period line is printed only after the clock has passed the check.
        EXPECT_FALSE(kv::LogContains("dwClockPeriod_ns"));
    }
    kv::LogClear();
    // The lowest clock accepted is treated as 1 MHz, as the expected 1000 ns period shows.
    EXPECT_EQ(Run(6, 500000, kAta), 1u);
    EXPECT_TRUE(kv::LogContains("dwClockPeriod_ns 1000\r\n"));
    // 10 ns and 40 ns round up to one 1000-ns period, 100 and 120 ns too.
    EXPECT_EQ(smc().Setup(6), 0x00010001u);
    EXPECT_EQ(smc().Pulse(6), 0x01010101u);
    // 120 ns alone would be one cycle, but one cycle of setup and one of pulse raise it to 2.
    EXPECT_EQ(smc().Cycle(6), 0x00020002u);
}

// Clocks near the top of the 32-bit range round to 4295 MHz, past what 32 bits hold: one 1-ns period.
TEST_F(CalculatorTest, MasterClocksAtTheTopOfTheRangeGiveOneNanosecond) {
    for (DWORD mck : {4294467296u, 4294967295u}) {
        kv::LogClear();
        ASSERT_EQ(Run(4, mck, kAta), 1u) << mck;
        EXPECT_TRUE(kv::LogContains("dwClockPeriod_ns 1\r\n")) << kv::LogText();
        EXPECT_EQ(smc().Setup(4), 0x000A000Au) << mck;
        // 40 ns pulses are 40 cycles; 100 ns are past 63 and written as 256 (field 0x40).
        EXPECT_EQ(smc().Pulse(4), 0x40284028u) << mck;
        // 120 cycles fit the cycle field as they are.
        EXPECT_EQ(smc().Cycle(4), 0x00780078u) << mck;
    }
}

TEST_F(CalculatorTest, DebugTextOfOneCall) {
    // Each ATA timing is a multiple of the 10 ns period and the cycles are long enough, so the
    // real timings repeat the desired ones.
    Run(4, k100MHz, kAta);
    const std::string rule = "---------------------------------------\r\n";
    const std::string expected =
        rule + "--- Configuring Chip Select 4       ---\r\n" + rule + "---         Desired timings         ---\r\n" +
        rule +
        "dwNWE_SETUP      10\r\ndwNCS_WR_SETUP   0\r\ndwNRD_SETUP      10\r\ndwNCS_RD_SETUP   0\r\n"
        "dwNWE_PULSE      40\r\ndwNCS_WR_PULSE   100\r\ndwNRD_PULSE      40\r\ndwNCS_RD_PULSE   100\r\n"
        "dwNRD_CYCLE      120\r\ndwNWE_CYCLE      120\r\n"
        "dwClockPeriod_ns 10\r\n" +
        rule + "---           Real timings          ---\r\n" + rule +
        "dwNWE_SETUP      10\r\ndwNCS_WR_SETUP   0\r\ndwNRD_SETUP      10\r\ndwNCS_RD_SETUP   0\r\n"
        "dwNWE_PULSE      40\r\ndwNCS_WR_PULSE   100\r\ndwNRD_PULSE      40\r\ndwNCS_RD_PULSE   100\r\n"
        "dwNRD_CYCLE      120\r\ndwNWE_CYCLE      120\r\n";
    // Comparing the whole log also catches extra, missing or reordered lines.
    EXPECT_EQ(kv::LogText(), expected);
}

}  // namespace
