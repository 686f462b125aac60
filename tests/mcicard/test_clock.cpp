// Card clock from "Clock" and the master clock, and the interface's peripheral clock by slot and power
// state.
#include "card_fixture.h"

using namespace cardtest;

namespace {

// One row sets the registry value and the master clock the driver sees at load, and gives the
// divider and the log line that must follow.
struct ClockCase {
    const char *clockValue;  // "" : no value
    DWORD masterClock;       // 0 : the master-clock request fails, unless zeroHz
    uint32_t divider;
    const char *message;
    bool zeroHz = false;     // the request succeeds and reports 0 Hz: missing all the same
};

// The rows fit card clock = master clock / (2 * (divider + 1)), with the smallest divider that
// does not exceed the request. For 15 MHz from 100 MHz, divider 2 would give 16.7 MHz, so 3 is
// taken and the card runs at 12.5 MHz. The divider ends at 255, so a request for 100 Hz still gets
// 195312 Hz. A missing or zero value, or no usable master clock, also gives 255, the slowest
// setting.
const ClockCase kClocks[] = {
    {"dword:00E4E1C0", 100000000, 3, "ConfigClockFromRegistry : Computed Clock = 12500000 Hz\r\n"},  // 15 MHz
    {"dword:00061A80", 100000000, 124, "ConfigClockFromRegistry : Computed Clock = 400000 Hz\r\n"},  // 400 kHz
    {"dword:00000064", 100000000, 255, "ConfigClockFromRegistry : Computed Clock = 195312 Hz\r\n"},  // 100 Hz
    {"dword:01312D00", 100000000, 3, "Clock is too high. Clipping it to 15000000 Hz\r\n"},           // 20 MHz
    {"dword:00E4E1C0", 20000000, 0, "ConfigClockFromRegistry : Computed Clock = 10000000 Hz\r\n"},   // MCK / 2
    {"dword:00000000", 100000000, 255, "RegQueryValueEx Clock Value FAILED\r\n"},
    {"", 100000000, 255, "RegQueryValueEx Clock Value FAILED\r\n"},
    {"dword:00E4E1C0", 0, 255, "KernelIoControl IOCTL_HAL_MASTERCLOCK FAILED\r\n"},
    {"dword:00E4E1C0", 0, 255, "KernelIoControl IOCTL_HAL_MASTERCLOCK FAILED\r\n", true},
};

}  // namespace

class Clock : public CardTest {};

TEST_F(Clock, TheDividerFollowsClockAndMasterClock) {
    for (const ClockCase &c : kClocks) {
        std::string extra = *c.clockValue ? std::string("\"Clock\"=") + c.clockValue + "\n" : "";
        // The leading minus deletes the slot's key before it is written again, so a "Clock" value
        // from the row before cannot survive into a row that has none.
        ASSERT_TRUE(rig.LoadImage("[-HKEY_LOCAL_MACHINE\\Drivers\\sdmemSlotA]\n" + SlotKey(kSlotA, extra)));
        sim::SdCard &card = InsertCard(kSlotA);
        // Tested first because the zeroHz row also has masterClock 0 and would otherwise take the
        // branch that makes the request fail.
        if (c.zeroHz) {
            kv::BoardSetMasterClock(0);
        } else if (c.masterClock == 0) {
            kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
        } else {
            kv::BoardSetMasterClock(c.masterClock);
            // The simulated interface gets the same master clock as the board reports, so the
            // divider means the same rate on both sides.
            mci.mci1.SetMasterClock(c.masterClock);
        }
        // Neighbouring rows expect the same failure text, so a line left from the previous load
        // would satisfy the check below.
        kv::LogClear();
        HANDLE dev = Load(kSlotA);
        ASSERT_NE(dev, nullptr) << c.clockValue;
        // The divider is the low byte of the mode register, hence the mask.
        EXPECT_EQ(mci.mci1.Regs().mr & 0xFF, c.divider) << c.clockValue << " " << c.masterClock;
        EXPECT_TRUE(kv::LogContains(c.message)) << c.clockValue << "\n" << kv::LogText();
        kv::BoardSetMasterClock(100000000);
        // The disk works at the clock it got.
        kvos::DiskClient disk;
        ASSERT_TRUE(disk.Open(DiskName().c_str()));
        // 1024 bytes cover two sectors, 3 and 4.
        std::vector<uint8_t> data = Pattern(1024, 1), back(1024);
        EXPECT_EQ(DiskWrite(disk, 3, data), 0u);
        EXPECT_EQ(DiskRead(disk, 3, back), 0u);
        EXPECT_EQ(back, data);
        disk.Close();
        EXPECT_TRUE(rig.Deactivate(dev));
        mci.sockets.Remove(SocketOf(kSlotA));
        (void)card;
        kv::FaultReset();
    }
    kv::BoardSetMasterClock(100000000);
}

TEST_F(Clock, SlotAKeepsItsClockOnSlotBOnlyWhileItHoldsTheBus) {
    InsertCard(kSlotA);
    InsertCard(kSlotB);
    ASSERT_NE(Load(kSlotA), nullptr);
    // OpenDisk uses the name stored by the latest Load, so slot A's disk has to be opened before
    // slot B is loaded.
    HANDLE a = OpenDisk();
    ASSERT_NE(Load(kSlotB), nullptr);
    HANDLE b = OpenDisk();
    sim::Pmc &pmc = board().pmc();
    EXPECT_TRUE(pmc.PeripheralClockOn(sim::mci::ID1));
    EXPECT_FALSE(pmc.PeripheralClockOn(sim::mci::ID0));  // off again after the identification
    std::vector<uint8_t> data(512);
    SgRequest r(0, 1);
    r.Add(data.data(), 512);
    DWORD bytes = 0;
    // The clock was off just before, so a successful read shows that the driver switched it on for
    // the transfer itself.
    EXPECT_EQ(Ioctl(b, IOCTL_DISK_READ, &r.req, sizeof r.req, nullptr, 0, &bytes), 0u);
    EXPECT_FALSE(pmc.PeripheralClockOn(sim::mci::ID0));  // and after every transfer
    struct Step {
        DWORD state;
        bool on;
    };
    // Only D0 runs slot A's clock. The list passes through D0 between low states and ends there,
    // so the read after the loop starts with the clock on.
    for (Step s : {Step{3, false}, Step{0, true}, Step{4, false}, Step{1, false}, Step{0, true}}) {
        DWORD state = s.state;
        EXPECT_EQ(Ioctl(a, IOCTL_POWER_SET, nullptr, 0, &state, sizeof state, &bytes), 0u);
        EXPECT_EQ(pmc.PeripheralClockOn(sim::mci::ID1), s.on) << s.state;
    }
    EXPECT_EQ(Ioctl(a, IOCTL_DISK_READ, &r.req, sizeof r.req, nullptr, 0, &bytes), 0u);
}
