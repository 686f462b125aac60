// Enumeration through the SD bus driver, instant and clocked: the command and option sequence of each
// card kind and the clock and bus width the driver programs for it.
#include "mci_fixture.h"

using namespace mcitest;

namespace {

// One card kind in one interface mode, with what the bus log and the interface registers must show
// after enumeration. The name becomes part of the test name, so it must be unique and made of
// letters and digits.
struct Case {
    const char *name;
    sim::SdCard::Kind kind;
    bool clocked;
    bus::CardType type;
    std::vector<std::string> sequence;  // first word of every log line from the first option on
    // A whole log line, searched for as it stands, because sequence keeps no more than the first
    // words.
    const char *finalInterface;
    // Expected low byte of the mode register. A larger value gives a slower clock: the 25000000
    // cases expect 1 and the 20000000 case expects 2.
    uint32_t divider;
    bool wide;
};

// Both SD kinds share this list. ACMD41 appears twice because the test sets a busy count of 1, so
// the first answer says the card is not ready yet. Each ACMD is led by its own CMD55. ACMD51 reads
// the card's configuration before ACMD6 switches the bus width.
const std::vector<std::string> kSdSequence = {
    "OPT11", "OPT0", "OPT1", "CMD0", "CMD5", "CMD8", "CMD55", "ACMD41", "CMD55", "ACMD41", "CMD2", "CMD3",
    "CMD9", "CMD7", "CMD55", "ACMD51", "CMD55", "ACMD6", "OPT1", "CMD16"};
// An MMC card does not take the CMD55 prefix, so no ACMD41 follows and the bus turns to CMD1, sent
// twice for the same busy count. There is no ACMD6, which leaves the bus one bit wide.
const std::vector<std::string> kMmcSequence = {"OPT11", "OPT0", "OPT1", "CMD0", "CMD5", "CMD8", "CMD55",
                                               "CMD1",  "CMD1", "CMD2", "CMD3", "CMD9", "CMD7", "OPT1", "CMD16"};

// Builds six cases, the three card kinds in instant and then in clocked mode. Apart from the name
// and the mode, the expectations are the same for both modes.
std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (bool clocked : {false, true}) {
        cases.push_back({clocked ? "SdClocked" : "Sd", sim::SdCard::Kind::Sd, clocked, bus::CardType::Sd,
                         kSdSequence, "OPT1 4-bit 25000000", 1, true});
        cases.push_back({clocked ? "HighCapacityClocked" : "HighCapacity", sim::SdCard::Kind::HighCapacity, clocked,
                         bus::CardType::SdHighCapacity, kSdSequence, "OPT1 4-bit 25000000", 1, true});
        cases.push_back({clocked ? "MmcClocked" : "Mmc", sim::SdCard::Kind::Mmc, clocked, bus::CardType::Mmc,
                         kMmcSequence, "OPT1 1-bit 20000000", 2, false});
    }
    return cases;
}

// Without a space find returns npos and the whole string comes back: "OPT11" stays as it is, while
// "OPT1 4-bit 25000000" becomes "OPT1".
std::string FirstWord(const std::string &s) { return s.substr(0, s.find(' ')); }

}  // namespace

class Enumeration : public MciTest, public ::testing::WithParamInterface<Case> {};

// Lets the bus enumerate one card, then checks the result from three sides: the slot information,
// the log of commands and options, and the registers of the interface model.
TEST_P(Enumeration, FollowsTheBusSequenceAndProgramsTheCardClock) {
    const Case &c = GetParam();
    if (c.clocked) {
        mci.mci0.SetMode(sim::Mci::Mode::Clocked);
    }
    sim::SdCard &card = NewCard(c.kind);
    // One busy answer makes the ready poll repeat once. The doubled ACMD41 and CMD1 entries in the
    // expected sequences depend on this value.
    card.SetBusyCount(1);
    mci.sockets.Insert(0, &card);
    ASSERT_NE(Start(0), nullptr);
    bus::SlotInfo info = bus::Slot(0);
    ASSERT_EQ(info.state, bus::SlotState::Ready) << Joined(bus::Log());
    EXPECT_EQ(info.type, c.type);
    EXPECT_EQ(info.sectors, kSectors);
    EXPECT_FALSE(info.disk.empty());

    std::vector<std::string> log = bus::Log();
    std::vector<std::string> words;
    bool started = false;
    for (const std::string &line : log) {
        // Once set, the flag stays set, so lines logged before the first OPT11 are left out of the
        // comparison.
        started = started || line == "OPT11";
        // Card events are not part of the command order, so their lines are dropped. A line
        // shorter than five characters simply compares unequal.
        if (started && line.compare(0, 5, "EVENT") != 0) {
            words.push_back(FirstWord(line));
        }
    }
    EXPECT_EQ(words, c.sequence) << Joined(log);
    // Identification must run on one line at 400 kHz. The sequence holds just the word OPT1, so
    // the setting needs its own search.
    EXPECT_NE(std::find(log.begin(), log.end(), "OPT1 1-bit 400000"), log.end()) << Joined(log);
    // Position 0 means that the last log line starts with this text: enumeration ends by setting
    // the block length to 0x200, or 512 bytes.
    EXPECT_EQ(log.back().find("CMD16 0x00000200"), 0u);
    EXPECT_NE(std::find(log.begin(), log.end(), c.finalInterface), log.end()) << Joined(log);
    if (c.kind == sim::SdCard::Kind::HighCapacity) {
        // Bit 30 of the argument tells the card that the host supports high capacity. The rest,
        // 0x00FF8000, is the voltage window.
        EXPECT_NE(std::find(log.begin(), log.end(), "ACMD41 0x40FF8000"), log.end());
    }
    sim::Mci::State regs = mci.mci0.Regs();
    EXPECT_EQ(regs.mr & 0xFF, c.divider);
    // Bit 7 of this register selects the 4-bit bus.
    EXPECT_EQ((regs.sdcr & 0x80) != 0, c.wide);
    EXPECT_EQ(mci.mci0.GetStats().initSequences, 1u);
    EXPECT_TRUE(kv::LogContains("SDHCSetRate - Actual clock rate = 400000"));
    EXPECT_TRUE(BusSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Enumeration, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

class EnumerationFailure : public MciTest {};

// A card in the second socket pulls the shared detect line low for the first one too: the first
// interface finds nobody, logs it once and offers no disk.
TEST_F(EnumerationFailure, AnEmptySocketBehindTheSharedLineIsLoggedOnceAndGetsNoDisk) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(1, &card);
    // Loading the driver succeeds even though nobody answers. The failure shows in the slot state
    // and the counter, not in the handle.
    ASSERT_NE(Start(0), nullptr);
    bus::SlotInfo info = bus::Slot(0);
    EXPECT_EQ(info.state, bus::SlotState::Failed);
    EXPECT_TRUE(info.disk.empty());
    EXPECT_TRUE(kvos::ActiveDisks().empty());
    EXPECT_EQ(kv::LogCount("SDBus: no card answers on SD Std Host slot 0"), 1u);
    EXPECT_EQ(bus::GetCounters().failedEnumerations, 1u);
    EXPECT_TRUE(BusSemaphoreFree());
}

// A host that runs the bus late lets the power-up second go by in a few polls: the card is not given up
// before it had its polls. Here a simulated second passes in a few real milliseconds while the card
// stays busy for 40 polls.
TEST_F(MciTest, ACardBusyForManyPollsOnASlowHostStillEnumerates) {
    sim::SdCard &card = NewCard(sim::SdCard::Kind::Sd);
    card.SetBusyCount(40);
    mci.sockets.Insert(0, &card);
    rig.SetClockScale(2000.0);
    ASSERT_NE(Start(0), nullptr);
    rig.SetClockScale(1.0);
    EXPECT_EQ(bus::Slot(0).state, bus::SlotState::Ready) << Joined(bus::Log()) << kv::LogText();
}
