// Init: the card found from its identify block, no card, a slow and a silent card; every failure of
// the load leaves nothing behind.
#include "ata_fixture.h"

namespace atatest {
namespace {

// Loads the controller against a simulated card whose presence, identify delay and reset time each
// row sets, then checks the log, the elapsed ticks, the command count and the disk information.
// AtaInitTest configures the card before Start, because the identify is sent while the controller
// is being activated. AtaLoadTest instead makes the load fail, through failing calls or bad key
// values, and checks what is reported and what is left.
struct InitCase {
    const char *name;
    bool present;
    uint64_t identifyDelayUs;
    bool found;
    const char *message;
    DWORD interruptDriven;
    uint64_t resetBusyUs;
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

const InitCase kInitCases[] = {
    {"CardPresent", true, 0, true, "ATAPIEBIDisk::Init > Hard disk found.\n\r", 1, 2000},
    {"NoCard", false, 0, false, "InitController > Hard disk ERROR !!!\n\r", 1, 2000},
    {"IdentifyAfterTenSeconds", true, 10000000, true, "ATAPIEBIDisk::Init > Hard disk found.\n\r", 1, 2000},
    {"IdentifyNever", true, sim::ata::NEVER, false, "ATAPIEBIDisk::Init > Hard disk ERROR !!!\n\r", 1, 2000},
    // Polled: nothing waits for the card after its reset but the identify itself.
    {"PolledCardSlowOutOfReset", true, 0, true, "ATAPIEBIDisk::Init > Hard disk found.\n\r", 0, 2000000},
};

class AtaInitTest : public AtaTest, public ::testing::WithParamInterface<InitCase> {
protected:
    // At 200 simulated milliseconds per real one, a 30 s time-out passes in about 150 ms.
    AtaInitTest() : AtaTest(kFastClock) {}
};

TEST_P(AtaInitTest, FindsTheCardOrFailsCleanly) {
    const InitCase &c = GetParam();
    disk_->SetPresent(c.present);
    disk_->SetIdentifyDelayUs(c.identifyDelayUs);
    disk_->SetResetBusyUs(c.resetBusyUs);
    KeyOptions o;
    o.interruptDriven = c.interruptDriven;
    kv::ClockSetTick(0xFFFFFFFFu - 5000);  // the waits run across the tick count's wrap
    DWORD t0 = GetTickCount();
    EXPECT_EQ(Start(o), c.found);
    // Unsigned subtraction stays right across the wrap: from 2^32 - 5001, a wait of 10000 ms ends
    // at tick 4999, and the difference is 10000 again.
    DWORD elapsed = GetTickCount() - t0;
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    // NoCard enters neither branch, so its command count is not checked.
    if (c.identifyDelayUs == sim::ata::NEVER) {
        // One identify attempt, ending beyond 30 s.
        EXPECT_EQ(Commands().size(), 1u);
        EXPECT_GT(elapsed, 30000u);
    } else if (c.found) {
        EXPECT_EQ(Commands().size(), 1u);  // the first identify was carried out
    }
    if (c.identifyDelayUs != 0 && c.found) {
        EXPECT_GE(elapsed, 10000u);
    }
    // A failed load registers no disk, so the information checks below would have nothing to open.
    if (!c.found) {
        EXPECT_TRUE(kvos::ActiveDisks().empty());
        return;
    }
    kvos::DiskClient client;
    ASSERT_TRUE(client.Open(u"DSK1:"));
    DISK_INFO info = {};
    ASSERT_TRUE(client.GetInfo(&info));
    EXPECT_EQ(info.di_total_sectors, sim::ata::DEFAULT_SECTORS);
    EXPECT_EQ(info.di_bytes_per_sect, 512u);
    // A cylinder is 16 heads of 63 sectors, 1008 in all; the division drops a partial last
    // cylinder.
    EXPECT_EQ(info.di_cylinders, sim::ata::DEFAULT_SECTORS / (16 * 63));
    EXPECT_EQ(info.di_heads, 16u);
    EXPECT_EQ(info.di_sectors, 63u);
    EXPECT_EQ(info.di_flags, 1u);
    EXPECT_TRUE(kv::LogContains("model \"KV7140DK CompactFlash\""));
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaInitTest, ::testing::ValuesIn(kInitCases),
                         [](const ::testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

class AtaLoadTest : public AtaTest {};

TEST_F(AtaLoadTest, EveryFailedStepLeavesNothing) {
    ASSERT_TRUE(rig.LoadImage(AtaKeys()));
    kvtest::WalkReport r = kvtest::WalkActivation(Key());
    for (const std::string &p : r.problems) ADD_FAILURE() << p;
    // The walk must have met each of these calls, or one that stopped early could pass without a
    // reported problem.
    for (const char *site : {"LocalAlloc", "RegOpenKeyExW", "RegQueryValueExW", "MmMapIoSpace",
                             "IOCTL_HAL_REQUEST_SYSINTR", "GetProcAddressW", "IOCTL_HAL_MASTERCLOCK",
                             "CreateEventW", "InterruptInitialize", "CreateThread"}) {
        bool seen = false;
        // A prefix match, so a site may carry more text after the call's name.
        for (const std::string &s : r.sites) seen = seen || s.compare(0, strlen(site), site) == 0;
        EXPECT_TRUE(seen) << site;
    }
}

TEST_F(AtaLoadTest, IstPriorityOutOfRangeIsRefused) {
    KeyOptions o;
    // Hex 12C is the 300 that the message prints in decimal.
    o.extraDevice = "\"IstPriority256\"=dword:12C\n";
    EXPECT_FALSE(Start(o));
    EXPECT_TRUE(kv::LogContains("Atapi!CATAPIEBIDisk::ConfigPort> Failed to set IST priority to 300\r\n"));
    EXPECT_TRUE(kv::LogContains("Atapi!CATAPIEBIDisk::ConfigPort> failed to configure port; device 0\r\n"));
}

TEST_F(AtaLoadTest, DoubleBufferSizeOutsideTheLibraryRangeIsRefused) {
    // The second size is 131584, one sector above 128 KiB.
    for (DWORD size : {1000u, 131072u + 512u}) {
        KeyOptions o;
        o.doubleBufferSize = size;
        EXPECT_FALSE(Start(o)) << size;
    }
    // Both sizes are refused before an identify is sent.
    EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace atatest
