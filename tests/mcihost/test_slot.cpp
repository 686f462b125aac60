// The slot: card detect with its debounce and insertion delay, the option table and the clock table.
#include "mci_fixture.h"

using namespace mcitest;

namespace {

// Simulated ms from now until the bus log shows the line.
DWORD MsUntilLogged(const std::string &line, DWORD t0) {
    // The time is taken inside the predicate, at the poll that first finds the line, so nothing
    // that runs after the wait is counted. The search covers the whole bus log, so an older copy
    // of the line would match at once.
    DWORD at = 0;
    bool seen = kv::WaitUntil([&] {
        std::vector<std::string> log = bus::Log();
        if (std::find(log.begin(), log.end(), line) == log.end()) return false;
        at = GetTickCount();
        return true;
    });
    // A line that never shows gives the largest DWORD, which fails an upper bound but passes a
    // lower one.
    return seen ? at - t0 : 0xFFFFFFFFu;
}

}  // namespace

class CardDetect : public MciTest {};

TEST_F(CardDetect, ACardPresentAtStartIsFoundByTheFirstReading) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    // The detect line has one number across all ports; dividing by the lines per port gives its
    // port.
    sim::PioPort &lines = board().pio().Port(sim::socket::PIN_DETECT / sim::pio::LINES);
    lines.LogClear();
    // Logging starts before activation so that the driver's very first reading is captured.
    lines.LogEnable(true);
    DWORD t0 = GetTickCount();
    ASSERT_NE(rig.ActivateBuiltIn("SDHC0"), nullptr);
    // 50 ms quiet, 500 ms settle, then 10 + 100 ms of power-up and initialisation sequence.
    DWORD ms = MsUntilLogged("EVENT2", t0);
    EXPECT_GE(ms, 660u);
    ASSERT_TRUE(bus::WaitEnumerations(0, 0, 1));
    lines.LogEnable(false);
    // Found by the first reading: the line was read once, however late the host ran the reading.
    size_t readings = 0;
    for (const sim::Model::Access &a : lines.Log()) {
        // Only reads of PDSR count; each adds 1 through the bool.
        readings += !a.write && a.offset == sim::pio::PDSR;
    }
    EXPECT_EQ(readings, 1u);
}

TEST_F(CardDetect, BounceRestartsTheQuietTimeAndRemovalIsToldAtOnce) {
    ASSERT_NE(Start(0, false), nullptr);
    Sleep(100);
    ASSERT_TRUE(bus::WaitIdle());
    EXPECT_EQ(bus::Slot(0).state, bus::SlotState::Empty);
    sim::SdCard &card = NewCard();
    // Without this, an EVENT2 from earlier would end the wait below too soon.
    bus::ClearLog();
    DWORD t0 = GetTickCount();
    // In, out after 10 ms, in again 20 ms later: the line settles 30 ms from now.
    mci.sockets.InsertBouncing(0, &card, {10000, 20000});
    DWORD ms = MsUntilLogged("EVENT2", t0);
    // 30 ms of bouncing plus the 660 ms sequence. Timing from the first edge instead of the last
    // would give about 660 and fail here.
    EXPECT_GE(ms, 690u);
    EXPECT_LT(ms, 730u);
    ASSERT_TRUE(bus::WaitEnumerations(0, 0, 1));
    EXPECT_EQ(kvos::ActiveDisks().size(), 1u);
    t0 = GetTickCount();
    mci.sockets.Remove(0);
    ms = MsUntilLogged("EVENT1", t0);
    // Removal waits out the 50 ms quiet time but not the 500 ms settle. The log was not cleared
    // after the insertion, so a bounce wrongly reported as a removal would be found at once and
    // fail this bound.
    EXPECT_GE(ms, 50u);
    EXPECT_LT(ms, 80u);
    ASSERT_TRUE(bus::WaitIdle());
    EXPECT_TRUE(kvos::ActiveDisks().empty());
}

class Options : public MciTest {
protected:
    void SetUp() override {
        MciTest::SetUp();
        ASSERT_NE(Start(0, false), nullptr);
    }
    SD_API_STATUS Option(DWORD option, void *data, ULONG size) { return bus::SlotOption(0, 0, option, data, size); }
};

TEST_F(Options, TheTableChecksSizesAndActsPerOption) {
    DWORD power = 0x8000;
    EXPECT_EQ(Option(SDHCD_SET_SLOT_POWER, &power, 4), SD_API_STATUS_SUCCESS);
    // One byte short is refused, as is a null pointer with the right size.
    EXPECT_EQ(Option(SDHCD_SET_SLOT_POWER, &power, 3), SD_API_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option(SDHCD_SET_SLOT_POWER, nullptr, 4), SD_API_STATUS_INVALID_PARAMETER);

    // Options 2 to 4 take no data and work the SDIO interrupt bit.
    EXPECT_EQ(Option(SDHCD_ENABLE_SDIO_INTERRUPTS, &power, 0), SD_API_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option(SDHCD_ENABLE_SDIO_INTERRUPTS, nullptr, 4), SD_API_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option(SDHCD_ENABLE_SDIO_INTERRUPTS, nullptr, 0), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(mci.mci0.Regs().imr & 0x100u, 0x100u);
    EXPECT_EQ(Option(SDHCD_DISABLE_SDIO_INTERRUPTS, nullptr, 0), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(mci.mci0.Regs().imr & 0x100u, 0u);
    // The bit was just cleared, so finding it set afterwards shows that the acknowledge itself
    // enables the interrupt again.
    EXPECT_EQ(Option(SDHCD_ACK_SDIO_INTERRUPT, nullptr, 0), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(mci.mci0.Regs().imr & 0x100u, 0x100u);

    // Write protect follows the line (the tab of a card in the socket).
    sim::SdCard &card = NewCard();
    for (bool tab : {true, false}) {
        mci.sockets.Insert(1, &card, tab);
        // The structure starts one byte into the buffer, so the option must cope with a misaligned
        // address; memcpy brings it back to an aligned copy.
        uint8_t raw[sizeof(SD_CARD_INTERFACE) + 1] = {};
        EXPECT_EQ(Option(SDHCD_GET_WRITE_PROTECT_STATUS, raw + 1, sizeof(SD_CARD_INTERFACE)), SD_API_STATUS_SUCCESS);
        SD_CARD_INTERFACE ci;
        memcpy(&ci, raw + 1, sizeof ci);
        EXPECT_EQ(ci.WriteProtected != 0, tab);
    }
    mci.sockets.Remove(1);

    uint8_t capRaw[sizeof(SD_HOST_BLOCK_CAPABILITY) + 1];
    // Block sizes are brought into range, 0 up to 1 and 1024 down to 512, while the block counts 7
    // and 9 come back unchanged.
    SD_HOST_BLOCK_CAPABILITY cap = {0, 1024, 7, 9};
    memcpy(capRaw + 1, &cap, sizeof cap);
    EXPECT_EQ(Option(SDHCD_QUERY_BLOCK_CAPABILITY, capRaw + 1, sizeof cap), SD_API_STATUS_SUCCESS);
    memcpy(&cap, capRaw + 1, sizeof cap);
    EXPECT_EQ(cap.ReadBlockSize, 1u);
    EXPECT_EQ(cap.WriteBlockSize, 512u);
    EXPECT_EQ(cap.ReadBlocks, 7u);
    EXPECT_EQ(cap.WriteBlocks, 9u);

    DWORD state = 0x1234;
    EXPECT_EQ(Option(SDHCD_SET_CLOCK_STATE_DURING_IDLE, &state, 4), SD_API_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Option(SDHCD_SET_SLOT_POWER_STATE, &state, 4), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(Option(SDHCD_GET_SLOT_POWER_STATE, &state, 4), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(state, 0x1234u);
    EXPECT_EQ(Option(SDHCD_WAKE_ON_SDIO_INTERRUPTS, &state, 4), SD_API_STATUS_SUCCESS);
    // An option number the table does not serve gets the same status as a bad size.
    EXPECT_EQ(Option(12, &state, 4), SD_API_STATUS_INVALID_PARAMETER);

    uint8_t infoRaw[sizeof(SDCARD_HC_SLOT_INFO) + 1];
    EXPECT_EQ(Option(SDHCD_GET_SLOT_INFO, infoRaw + 1, sizeof(SDCARD_HC_SLOT_INFO)), SD_API_STATUS_SUCCESS);
    SDCARD_HC_SLOT_INFO info;
    memcpy(&info, infoRaw + 1, sizeof info);
    EXPECT_EQ(info.Capabilities, 0x0Cu);
    EXPECT_EQ(info.VoltageWindowMask, 0x1F8000u);
    EXPECT_EQ(info.DesiredVoltageMask, 0x8000u);
    EXPECT_EQ(info.MaxClockRate, 400000u);
    EXPECT_EQ(info.PowerUpDelay, 1u);
    // This matches the reported rate: 100000000 / (2 * (124 + 1)) = 400000.
    EXPECT_EQ(mci.mci0.Regs().mr & 0xFF, 124u);
    EXPECT_EQ(Option(SDHCD_GET_SLOT_INFO, infoRaw + 1, 16), SD_API_STATUS_INVALID_PARAMETER);
}

// One row of the clock table. The expected values follow actual = masterClock / (2 * (divider +
// 1)), rounded down, with a divider from 0 to 255.
struct ClockCase {
    const char *name;
    const char *extra;  // device-key values
    DWORD masterClock;
    DWORD mode;
    DWORD request;
    // The smallest divider whose rate does not exceed the request or a cap. For 300000 at 100 MHz,
    // 165 would give 301204, so 166 is used and gives 299401.
    DWORD divider;
    DWORD actual;
};

class Clock : public MciTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(Clock, DividerAndActualRateFollowTheRequestAndTheCaps) {
    const ClockCase &c = GetParam();
    // The device key and the master clock are both set before Start, so the driver comes up with
    // them in place.
    ASSERT_TRUE(rig.LoadImage(ControllerKey("SDHC0", 0, c.extra))) << rig.Error();
    kv::BoardSetMasterClock(c.masterClock);
    // The board clock is put back to 100 MHz for later tests; this is registered before the next
    // ASSERT, which can leave the body early.
    rig.AtFinish([] { kv::BoardSetMasterClock(100000000); });
    ASSERT_NE(Start(0, false), nullptr);
    uint8_t raw[sizeof(SD_CARD_INTERFACE) + 1];
    SD_CARD_INTERFACE ci = {c.mode, c.request, 0};
    memcpy(raw + 1, &ci, sizeof ci);
    ASSERT_EQ(bus::SlotOption(0, 0, SDHCD_SET_SLOT_INTERFACE, raw + 1, sizeof ci), SD_API_STATUS_SUCCESS);
    // The option writes the rate it reached over the requested one in the caller's structure.
    memcpy(&ci, raw + 1, sizeof ci);
    EXPECT_EQ(ci.ClockRate, c.actual);
    sim::Mci::State regs = mci.mci0.Regs();
    EXPECT_EQ(regs.mr & 0xFF, c.divider);
    // Bit 0x80 of sdcr is set for the 4-bit bus only.
    EXPECT_EQ((regs.sdcr & 0x80) != 0, c.mode == SD_INTERFACE_4BIT);
    char text[64];
    snprintf(text, sizeof text, "SDHCSetRate - Actual clock rate = %u\n", (unsigned)c.actual);
    EXPECT_TRUE(kv::LogContains(text));
}

// Past divider 255 the rate can no longer fall: a request of 100000 would need 499, so it gets
// 100000000 / 512 = 195312, above what was asked. A zero request or a zero MaxClockRate ends at
// the same divider. The key value 0x00989680 is 10000000, reached with divider 4. With a 40 MHz
// master clock, divider 0 gives 20000000, the most that clock allows.
INSTANTIATE_TEST_SUITE_P(
    Table, Clock,
    ::testing::Values(ClockCase{"Rate400k", "", 100000000, 0, 400000, 124, 400000},
                      ClockCase{"Rate25M4Bit", "", 100000000, 1, 25000000, 1, 25000000},
                      ClockCase{"Rate300kRoundsDown", "", 100000000, 0, 300000, 166, 299401},
                      ClockCase{"Rate100kHitsTheDividerCap", "", 100000000, 0, 100000, 255, 195312},
                      ClockCase{"CapMaxClockRate", "\"MaxClockRate\"=dword:00989680", 100000000, 0, 25000000, 4,
                                10000000},
                      ClockCase{"CapHalfMasterClock", "", 40000000, 1, 25000000, 0, 20000000},
                      ClockCase{"RateZero", "", 100000000, 0, 0, 255, 195312},
                      ClockCase{"MaxClockRateZero", "\"MaxClockRate\"=dword:0", 100000000, 0, 25000000, 255, 195312}),
    [](const ::testing::TestParamInfo<ClockCase> &i) { return std::string(i.param.name); });
