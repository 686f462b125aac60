// The interrupt thread: each INTRQ of the card is acknowledged by a status read, the thread ends at
// deinit, and interrupt-driven mode enables the card's interrupt.
#include "ata_fixture.h"

namespace atatest {
namespace {

const uint32_t kStatus = sim::ata::COMMAND_BASE + sim::ata::STATUS;
const uint32_t kAltStatus = sim::ata::CONTROL_BASE + sim::ata::ALTSTATUS;
const uint32_t kCommand = sim::ata::COMMAND_BASE + sim::ata::STATUS;

class AtaInterruptTest : public AtaTest {};

TEST_F(AtaInterruptTest, EachIntrqIsAcknowledgedAndTheThreadEndsAtDeinit) {
    long threads = kv::Snapshot().n[kv::RES_THREADS];
    // Every raise is dropped by a status read of the thread; polling the alternate status never does.
    auto allAcknowledged = [&] {
        return kv::WaitUntil([&] {
            sim::AtaDisk::Stats s = disk_->GetStats();
            return s.intrqAcked == s.intrqRaised && !disk_->IntrqUp();
        });
    };
    ASSERT_TRUE(StartAndOpen());
    EXPECT_EQ(kv::Snapshot().n[kv::RES_THREADS], threads + 1);
    // Each step starts with the line down, so its first raise cannot merge with the one before (a raise
    // that comes while the line is still up merges, as on the wire, and a late thread leaves it up).
    ASSERT_TRUE(allAcknowledged());
    std::vector<uint8_t> data = PatternData(100, 16);
    ASSERT_EQ(Transfer(true, 100, 16, &data), 0u);
    ASSERT_TRUE(allAcknowledged());
    ASSERT_EQ(Transfer(false, 100, 16, &data), 0u);
    ASSERT_TRUE(allAcknowledged());
    sim::AtaDisk::Stats s = disk_->GetStats();
    // At least the identify's and one per command, at most one per data request and the write's end.
    EXPECT_GE(s.intrqRaised, 3u);
    EXPECT_LE(s.intrqRaised, 34u);
    rig.Close(dsk_);
    ASSERT_TRUE(rig.Deactivate(ide_));
    EXPECT_EQ(kv::Snapshot().n[kv::RES_THREADS], threads);
    // The unload unbinds the system interrupt before it closes the event and releases the interrupt.
    EXPECT_FALSE(kv::LogContains("released while bound")) << kv::LogText();
}

TEST_F(AtaInterruptTest, AlternateStatusLeavesTheLineUpAndStatusDropsIt) {
    kv::BusWrite(sim::matrix::BASE + sim::matrix::EBI0CSA, sim::ata::EBI0CSA_CF, 4);
    kv::BusWrite(sim::smc::BASE + 4 * sim::smc::CS_STRIDE + sim::smc::MODE, 0x1003, 4);
    kv::BusWrite(kCommand, sim::ata::CMD_IDENTIFY, 1);
    ASSERT_TRUE(disk_->IntrqUp());
    for (int i = 0; i < 4; ++i) kv::BusRead(kAltStatus, 1);
    EXPECT_TRUE(disk_->IntrqUp());
    EXPECT_TRUE(board().pio().Level(sim::ata::PIN_INTRQ));
    EXPECT_NE(kv::BusRead(kStatus, 1) & sim::ata::ST_DRQ, 0u);
    EXPECT_FALSE(disk_->IntrqUp());
    EXPECT_FALSE(board().pio().Level(sim::ata::PIN_INTRQ));
    for (unsigned i = 0; i < sim::ata::WORDS; ++i) kv::BusRead(sim::ata::COMMAND_BASE + sim::ata::DATA, 2);
}

struct ModeCase {
    DWORD interruptDriven;
    bool writesDeviceControl;
};

void PrintTo(const ModeCase &c, std::ostream *os) { *os << (c.interruptDriven ? "InterruptDriven" : "Polled"); }

class AtaModeTest : public AtaTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(AtaModeTest, InterruptDrivenModeWritesZeroToDeviceControl) {
    control_->LogEnable(true);
    KeyOptions o;
    o.interruptDriven = GetParam().interruptDriven;
    ASSERT_TRUE(Start(o));
    bool wrote = false;
    for (const sim::Model::Access &a : control_->Log()) {
        if (a.write) {
            EXPECT_EQ(a.offset, sim::ata::ALTSTATUS);
            EXPECT_EQ(a.value, 0u);
            wrote = true;
        }
    }
    EXPECT_EQ(wrote, GetParam().writesDeviceControl);
}

INSTANTIATE_TEST_SUITE_P(Modes, AtaModeTest, ::testing::Values(ModeCase{1, true}, ModeCase{0, false}));

}  // namespace
}  // namespace atatest

namespace atatest {
namespace {

const uint32_t kDevHead = sim::ata::COMMAND_BASE + sim::ata::DEVHEAD;
const uint32_t kData = sim::ata::COMMAND_BASE + sim::ata::DATA;

class AtaModelTest : public AtaTest {};

TEST_F(AtaModelTest, DeviceOneIsAbsent) {
    kv::BusWrite(sim::matrix::BASE + sim::matrix::EBI0CSA, sim::ata::EBI0CSA_CF, 4);
    kv::BusWrite(kDevHead, 0xF0, 1);  // LBA, device 1
    EXPECT_EQ(kv::BusRead(kStatus, 1), 0u);
    kv::BusWrite(kCommand, sim::ata::CMD_IDENTIFY, 1);
    EXPECT_TRUE(disk_->Commands().empty());
    EXPECT_FALSE(disk_->IntrqUp());
}

TEST_F(AtaModelTest, BusMisuseIsADriverError) {
    // Chip select 4 not assigned to the card, then a halfword data access in 8-bit mode.
    kv::BusRead(kStatus, 1);
    EXPECT_EQ(kv::ModelErrorCount(), 1u);
    kv::BusWrite(sim::matrix::BASE + sim::matrix::EBI0CSA, sim::ata::EBI0CSA_CF, 4);
    kv::BusRead(kData, 2);
    EXPECT_EQ(kv::ModelErrorCount(), 2u);
    EXPECT_NE(kv::ModelErrors().find("8-bit mode"), std::string::npos);
    kv::ModelErrorsClear();
}

}  // namespace
}  // namespace atatest
