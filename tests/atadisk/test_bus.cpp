// Bus set-up of the CompactFlash chip select: pins, reset pulse, chip-select assignment, timings and
// mode; a master clock that cannot be read; a second configuration while the first is in use.
#include "ata_fixture.h"
#include "sim/pio.h"

namespace atatest {
namespace {

const uint32_t kEbi0Csa = sim::matrix::BASE + sim::matrix::EBI0CSA;
const uint32_t kCs4Mode = sim::smc::BASE + 4 * sim::smc::CS_STRIDE + sim::smc::MODE;
const uint32_t kNandPreset = 0x08;
const uint32_t kPortB = sim::pio::BASE + sim::pio::WINDOW;
const uint32_t kPinsPB10PB11 = (1u << 10) | (1u << 11);

class AtaBusTest : public AtaTest {};

TEST_F(AtaBusTest, PinsResetPulseChipSelectAndTimings) {
    // PB10 and PB11 start as outputs, so that their set-up as inputs shows in the order.
    kv::BusWrite(kPortB + sim::pio::OER, kPinsPB10PB11, 4);
    kv::BusWrite(kEbi0Csa, kNandPreset, 4);
    std::vector<unsigned> order;
    unsigned id = board().pio().AddConfigObserver([&order](unsigned pin) {
        if (order.empty() || order.back() != pin) order.push_back(pin);
    });
    ASSERT_TRUE(Start());
    board().pio().RemoveObserver(id);

    EXPECT_EQ(order, (std::vector<unsigned>{30, 104, 105, 43, 42}));
    EXPECT_EQ(board().pio().Function(30), sim::PinFunction::Output);
    EXPECT_TRUE(board().pio().Level(30));
    EXPECT_EQ(board().pio().Function(104), sim::PinFunction::PeriphA);
    EXPECT_EQ(board().pio().Function(105), sim::PinFunction::PeriphA);
    EXPECT_EQ(board().pio().Function(42), sim::PinFunction::Input);
    EXPECT_EQ(board().pio().Function(43), sim::PinFunction::Input);

    sim::AtaDisk::Stats st = disk_->GetStats();
    EXPECT_EQ(st.resetPulses, 1u);
    EXPECT_GE(st.lastResetLowUs, 10000u);
    EXPECT_FALSE(disk_->InReset());

    EXPECT_EQ(board().matrix().Ebi0Csa(), kNandPreset | 0x10u);
    EXPECT_EQ(board().smc().Setup(4), 0x00010001u);
    EXPECT_EQ(board().smc().Pulse(4), 0x0A040A04u);
    EXPECT_EQ(board().smc().Cycle(4), 0x000C000Cu);
    EXPECT_EQ(board().smc().Mode(4), 0x1003u);
    EXPECT_TRUE(kv::LogContains("->KV40_IDEConfigure\n\r"));
    EXPECT_TRUE(kv::LogContains("<-KV40_IDEConfigure\n\r"));
}

TEST_F(AtaBusTest, MasterClockFailureFailsTheLoadAndUnmaps) {
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    EXPECT_FALSE(Start());
    EXPECT_TRUE(kv::LogContains("invalid master clock 0 Hz"));
    EXPECT_FALSE(kv::LogContains("Hard disk found."));
    // Nothing is left configured: the next load sets the bus up from the start.
    kv::LogClear();
    EXPECT_TRUE(Start());
    EXPECT_TRUE(kv::LogContains("->KV40_IDEConfigure\n\r"));
    EXPECT_FALSE(kv::LogContains("already initialized"));
}

// A second controller on the same card: the bus is programmed again without a second reset pulse,
// and the windows stay until the last disk goes.
TEST_F(AtaBusTest, RepeatedConfigurationCountsItsUsers) {
    ASSERT_TRUE(Start());
    HANDLE first = ide_;
    kv::BusWrite(kCs4Mode, sim::smc::MODE_RESET, 4);  // shows that chip select 4 is programmed again
    KeyOptions second;
    second.key = "ATA2";
    ASSERT_TRUE(rig.LoadImage(AtaKeys(second)));
    HANDLE ide2 = rig.Activate(Key("ATA2"));
    ASSERT_NE(ide2, nullptr);
    EXPECT_EQ(kv::LogCount("->IDE registers were already initialized. It is done a new time\n\r"), 1u);
    EXPECT_EQ(board().smc().Mode(4), 0x1003u);
    EXPECT_EQ(disk_->GetStats().resetPulses, 1u);
    EXPECT_EQ(kvos::ActiveDisks(), (std::vector<std::string>{"DSK1:", "DSK2:"}));

    // The first goes; the second still reaches the card through the shared windows.
    ASSERT_TRUE(rig.Deactivate(first));
    dsk_ = rig.Open(u"DSK2:");
    ASSERT_NE(dsk_, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> data;
    EXPECT_EQ(Transfer(false, 0, 1, &data), 0u);
    rig.Close(dsk_);
    kv::Resources before = kv::Snapshot();
    ASSERT_TRUE(rig.Deactivate(ide2));
    // The last one unmapped the matrix and controller windows (two mappings) with the register blocks.
    EXPECT_EQ(before.n[kv::RES_MAPPINGS] - kv::Snapshot().n[kv::RES_MAPPINGS], 4);

    // The flag is clear again: a new load configures from the start, with a reset pulse.
    kv::LogClear();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(kv::LogContains("->KV40_IDEConfigure\n\r"));
    EXPECT_EQ(disk_->GetStats().resetPulses, 2u);
}

// A second controller whose reconfiguration fails is not counted as a user: the first disk keeps its
// windows, and its unload is the last one, which unmaps them.
TEST_F(AtaBusTest, AFailedReconfigurationIsNotCountedAsAUser) {
    ASSERT_TRUE(StartAndOpen());
    KeyOptions second;
    second.key = "ATA2";
    ASSERT_TRUE(rig.LoadImage(AtaKeys(second)));
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    EXPECT_EQ(rig.Activate(Key("ATA2")), nullptr);
    std::vector<uint8_t> data;
    EXPECT_EQ(Transfer(false, 0, 1, &data), 0u);
    rig.Close(dsk_);
    kv::Resources before = kv::Snapshot();
    ASSERT_TRUE(rig.Deactivate(ide_));
    EXPECT_EQ(before.n[kv::RES_MAPPINGS] - kv::Snapshot().n[kv::RES_MAPPINGS], 4);
    kv::LogClear();
    ASSERT_TRUE(Start());
    EXPECT_TRUE(kv::LogContains("->KV40_IDEConfigure\n\r"));
    EXPECT_FALSE(kv::LogContains("already initialized"));
}

}  // namespace
}  // namespace atatest
