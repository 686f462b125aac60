// PHY management: the identifier check, the search for the PHY, the link set-up and its waits.
#include "emac_fixture.h"

namespace emactest {
namespace {

using PhyTest = EmacTest;

struct IdRow {
    const char *name;
    uint32_t id;
    bool unstable;
    bool found;
    const char *line;
};

// Bits 0 to 10 are ignored. Flipping bit 5 turns 0x0181B880 into 0x0181B8A0, which still matches,
// while flipping bit 14 gives 0x0181F880, which doesn't. An unstable identifier is logged but
// accepted here, as its two readings differ only in bit 0.
TEST_F(PhyTest, IdentifierCheckComparesBitsElevenUp) {
    const IdRow rows[] = {
        {"expected", 0x0181B880, false, true, "PHY ID : 25278592\r\n"},
        {"bit 5 flipped", 0x0181B8A0, false, true, "PHY ID : 25278624\r\n"},
        {"bit 14 flipped", 0x0181F880, false, false, "PHY ID : 25294976\r\n"},
        {"unstable", 0x0181B880, true, true, "PHY ID instable 1: 25278592, 2: 25278593.\r\n"},
    };
    Load();
    for (const IdRow &row : rows) {
        SCOPED_TRACE(row.name);
        // The log is cleared for each row; otherwise the "Phy found" line of an earlier row would
        // satisfy the check in a row that expects none.
        kv::LogClear();
        phy->SetId(row.id);
        phy->SetUnstableId(row.unstable);
        ASSERT_TRUE(BringUp());
        EXPECT_TRUE(kv::LogContains(row.line)) << kv::LogText();
        EXPECT_EQ(kv::LogContains("Phy found addr 0\r\n"), row.found);
        // Valid addresses run from 0 to 31, so 32 means that the search ended without a match.
        // Bring-up succeeds all the same.
        EXPECT_EQ(device->m_ulPhyAddress, row.found ? 0u : 32u);
        Halt();
    }
}

TEST_F(PhyTest, FindPhySearchesEveryAddress) {
    Load();
    emac->ConnectPhy(0, nullptr, phy);
    emac->ConnectPhy(17, phy, phy);
    ASSERT_TRUE(BringUp());
    EXPECT_TRUE(kv::LogContains("Phy found addr 17\r\n"));
    EXPECT_EQ(device->m_ulPhyAddress, 17u);
    // The link set-up has to use the address found by the search, since nothing answers at 0 any
    // more.
    EXPECT_EQ(device->m_ulControllerInitialized, 1u);
}

TEST_F(PhyTest, NoPhyLeavesAddress32AndFramesGoToAddressZero) {
    Load();
    emac->ConnectPhy(0, nullptr, phy);
    ASSERT_TRUE(BringUp());
    EXPECT_TRUE(kv::LogContains("Phy not found\r\n"));
    EXPECT_EQ(device->m_ulPhyAddress, 32u);
    // The address field has five bits, and 32 & 0x1F is 0.
    EXPECT_EQ((emac->Regs().man >> 23) & 0x1F, 0u);  // the last frame went to PHY 0
    // The empty address answers all ones: the link set-up reads that as a link.
    EXPECT_TRUE(kv::LogContains("\n\r EMAC Init : 100 Mbit/s FULL DUPLEX (RMII)\r\n")) << kv::LogText();
}

struct LinkRow {
    const char *name;
    // Value of the PHY's basic control register: 0x2100 sets 100 Mbit/s and full duplex, and
    // 0x3100 adds autonegotiation, which makes the partner's abilities decide.
    uint16_t control;
    // Abilities the partner offers: 0x0021 has 10 half only, 0x0061 adds 10 full, and 0x01E1 adds
    // both 100 Mbit/s modes. The best common mode wins.
    uint16_t partner;
    bool rmii;
    const char *line;
    uint32_t ncfg;  // speed and duplex bits
};

TEST_F(PhyTest, LinkConfigurationProgramsTheController) {
    const LinkRow rows[] = {
        {"forced 100 full", 0x2100, 0x01E1, false, "\n\r EMAC Init : 100 Mbit/s FULL DUPLEX (MII)\r\n", 3},
        {"forced 10 half", 0x0000, 0x01E1, false, "\n\r EMAC Init : 10 Mbit/s HALF DUPLEX (MII)\r\n", 0},
        {"partner 100 full", 0x3100, 0x01E1, false, "\n\r EMAC Init : 100 Mbit/s FULL DUPLEX (MII)\r\n", 3},
        {"partner 10 half", 0x3100, 0x0021, false, "\n\r EMAC Init : 10 Mbit/s HALF DUPLEX (MII)\r\n", 0},
        {"partner 10 full", 0x3100, 0x0061, false, "\n\r EMAC Init : 10 Mbit/s FULL DUPLEX (MII)\r\n", 2},
        {"RMII", 0x3100, 0x01E1, true, "\n\r EMAC Init : 100 Mbit/s FULL DUPLEX (RMII)\r\n", 3},
    };
    Load();
    for (const LinkRow &row : rows) {
        SCOPED_TRACE(row.name);
        kv::LogClear();
        phy->SetControl(row.control);
        phy->SetPartner(row.partner);
        phy->SetRmii(row.rmii);
        ASSERT_TRUE(BringUp());
        EXPECT_TRUE(kv::LogContains(row.line)) << kv::LogText();
        sim::Emac::State s = emac->Regs();
        // Bit 0 stands for 100 Mbit/s and bit 1 for full duplex, so 10 full gives 2 and 10 half
        // gives 0.
        EXPECT_EQ(s.ncfg & 3u, row.ncfg);
        EXPECT_EQ(s.ncfg & 0x20000u, 0x20000u);
        EXPECT_EQ(s.usrio, row.rmii ? 3u : 2u);
        EXPECT_EQ(s.ncr & EMAC_NCR_MPE, 0u);  // management port off after the set-up
        // A frame goes out with these settings (the model checks them against the PHY's link).
        Serial([&] { device->m_ulConnected = 1; });
        TestPacket p{Frame(60, 1)};
        EXPECT_EQ(Send(p), NDIS_STATUS_PENDING);
        EXPECT_TRUE(WaitSent(1));
        // Emptied so that the next row's wait for one sent frame can't be met by this one.
        wire->ClearSent();
        Halt();
    }
}

struct TimingRow {
    const char *name;
    bool cable;
    uint16_t control;
    uint32_t autonegMs;
    bool linked;
    std::vector<const char *> lines;
    // Bounds in simulated milliseconds, without the 200 ms of pin set-up that the checks add.
    DWORD minMs, maxMs;
};

// Runs one bring-up and returns its duration in ticks.
DWORD TimedBringUp(EmacTest &t, const std::function<bool()> &bringUp) {
    DWORD start = GetTickCount();
    EXPECT_TRUE(bringUp());
    // The unsigned difference holds across the tick wrap: from 2^32 - 2001 to 1200 it gives 3201.
    return GetTickCount() - start;
}

TEST_F(PhyTest, LinkSetUpWaitsAsLongAsItMay) {
    const TimingRow rows[] = {
        {"autonegotiation after 3 s", true, 0x3100, 3000, true, {"\n\r EMAC Init : 100 Mbit/s FULL DUPLEX (MII)\r\n"},
         3000, 5000},
        {"autonegotiation never", true, 0x3100, sim::Phy::NEVER, false,
         {"PHY_WaitForAutonegociationComplete Autoneg not complete\r\n", "Autonegociation failed\r\n"}, 5900, 8000},
        {"no cable, forced", false, 0x2100, 0, false, {"No Link\r\n"}, 4900, 7000},
        {"no cable, autonegotiation", false, 0x3100, 0, false,
         {"PHY_WaitForAutonegociationComplete Autoneg not complete\r\n", "Autonegociation failed\r\n"}, 5900, 8000},
    };
    rig.SetClockScale(20.0);  // a real millisecond of scheduling delay costs 20 simulated ones
    Load();
    for (DWORD startTick : {DWORD(1000), DWORD(0xFFFFFFFFu - 2000)}) {  // and across the tick wrap
        for (const TimingRow &row : rows) {
            SCOPED_TRACE(std::string(row.name) + (startTick > 1000 ? " across the wrap" : ""));
            kv::LogClear();
            wire->Plug(false);
            wire->Plug(row.cable);  // autonegotiation starts with the link
            phy->SetControl(row.control);
            phy->SetAutonegMs(row.autonegMs);
            kv::ClockSetTick(startTick);
            DWORD ms = TimedBringUp(*this, [&] { return BringUp(); });
            for (const char *line : row.lines) EXPECT_TRUE(kv::LogContains(line)) << line << kv::LogText();
            EXPECT_EQ(kv::LogContains("No Link\r\n") || kv::LogContains("Autonegociation failed\r\n"), !row.linked);
            // Bring-up reports success even without a link; this flag is what tells the two
            // outcomes apart.
            EXPECT_EQ(device->m_ulControllerInitialized, row.linked ? 1u : 0u);
            // BoardInitPins sleeps 200 ms before the PHY is reached.
            EXPECT_GE(ms, row.minMs + 200);
            // The upper bounds leave about 2000 ms of slack, which at a clock scale of 20 is only
            // some 100 ms of real delay.
            EXPECT_LE(ms, row.maxMs + 200);
            Halt();
        }
    }
}

}  // namespace
}  // namespace emactest
