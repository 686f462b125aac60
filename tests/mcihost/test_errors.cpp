// Errors: one injection per status bit and the status each gives, the interface reset and the growing
// back-off, the identification commands that skip both, the three fast-path attempts, and a card pulled
// during a long interrupt-path read.
#include <thread>

#include "mci_fixture.h"

using namespace mcitest;

namespace {

// One injected status bit and the result the request must end with. A null message means that the
// log is not checked.
struct ErrorCase {
    const char *name;
    uint32_t bit;
    bool data;  // injected on a read (data error bits are enabled only for transfers)
    SD_API_STATUS status;
    const char *message;
};

// Different bits can share a status. An end-bit error in the response counts as a response
// timeout, and overrun and underrun both come back as CRC errors, so only the log text tells those
// two apart.
std::vector<ErrorCase> Cases() {
    using namespace sim::mci;
    return {
        {"ResponseTimeout", SR_RTOE, false, SD_API_STATUS_RESPONSE_TIMEOUT, nullptr},
        {"ResponseCrc", SR_RCRCE, false, SD_API_STATUS_CRC_ERROR, nullptr},
        {"ResponseEndBit", SR_RENDE, false, SD_API_STATUS_RESPONSE_TIMEOUT, nullptr},
        {"ResponseIndex", SR_RINDE, false, SD_API_STATUS_DEVICE_RESPONSE_ERROR, nullptr},
        {"ResponseDirection", SR_RDIRE, false, SD_API_STATUS_UNKNOWN_ERROR, "This should not happen. Unknown error flag 0x2000"},
        {"DataTimeout", SR_DTOE, true, SD_API_STATUS_DATA_TIMEOUT, nullptr},
        {"DataCrc", SR_DCRCE, true, SD_API_STATUS_CRC_ERROR, nullptr},
        {"Overrun", SR_OVRE, true, SD_API_STATUS_CRC_ERROR, "OVERRUN"},
        {"Underrun", SR_UNRE, true, SD_API_STATUS_CRC_ERROR, "UNDERRUN"},
    };
}

}  // namespace

class ErrorsFixture : public MciCardTest {
protected:
    // Reads with CMD17 for one block and CMD18 for more. The card is byte-addressed, so sector 3
    // goes out as argument 1536. The DWORD product would wrap from sector 8388608 on.
    SD_API_STATUS Read(DWORD sector, DWORD blocks, uint8_t *buf, int fast = 0) {
        SD_API_STATUS s = Transfer(SD_TRANSFER_READ, blocks > 1 ? 18 : 17, sector * 512, blocks, buf, fast);
        // A multiple-block read needs CMD12 even after an error, or the card would stay in its
        // data phase. The stop is left out when the card has gone, since nobody would answer. The
        // caller gets the status of the read, not that of the stop.
        if (blocks > 1 && s != SD_API_STATUS_DEVICE_REMOVED) Command(12, 0, SD_RESPONSE_R1B);
        return s;
    }
    // Duration of a failing CMD13 on the interrupt path, in simulated ms.
    DWORD FailingCommandMs(UCHAR command = 13) {
        // CMD13 is addressed to the card by kRca and expects R1. Other command numbers go out with
        // argument 0 and expect R4.
        mci.mci0.InjectResponseError(command, sim::mci::SR_RTOE);
        DWORD t0 = GetTickCount();
        EXPECT_EQ(Command(command, command == 13 ? kRca : 0, command == 13 ? SD_RESPONSE_R1 : SD_RESPONSE_R4,
                          nullptr, 0),
                  SD_API_STATUS_RESPONSE_TIMEOUT);
        return GetTickCount() - t0;
    }
};

class Errors : public ErrorsFixture, public ::testing::WithParamInterface<ErrorCase> {};

// Injects one error, then proves recovery with a good command and a good read on the same
// interface.
TEST_P(Errors, EachBitEndsTheRequestWithItsStatusAfterAReset) {
    const ErrorCase &c = GetParam();
    // The set-up may already have caused resets, so only the increase is checked.
    unsigned resets = mci.mci0.GetStats().resets;
    // The extra byte lets the data start one past the beginning of the allocation, at an odd
    // address.
    std::vector<uint8_t> buf(513);
    SD_API_STATUS s;
    if (c.data) {
        // The bit is tied to CMD17, the command Read sends for a single block.
        mci.mci0.InjectResponseError(17, c.bit);
        s = Read(3, 1, buf.data() + 1);
    } else {
        mci.mci0.InjectResponseError(13, c.bit);
        s = Command(13, kRca, SD_RESPONSE_R1, nullptr, 0);
    }
    EXPECT_EQ(s, c.status);
    EXPECT_GE(mci.mci0.GetStats().resets, resets + 1);
    if (c.message != nullptr) {
        EXPECT_TRUE(kv::LogContains(c.message)) << c.message;
    }
    EXPECT_TRUE(BusSemaphoreFree());
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 0), SD_API_STATUS_SUCCESS);
    EXPECT_EQ(Read(3, 1, buf.data() + 1), SD_API_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Bits, Errors, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

TEST_F(ErrorsFixture, BackOffGrowsBy7AndAGoodTransferBringsItBackTo8) {
    rig.SetClockScale(0.1);  // host delays count a tenth as much against the 7 ms steps
    // Each failure waits for the current delay and then raises it by 7. The accepted windows are 8
    // to 14, 15 to 21 and 22 to 28 ms. They do not overlap, so a missing or doubled step is
    // noticed.
    const DWORD expected[] = {8, 15, 22};
    for (DWORD ms : expected) {
        DWORD took = FailingCommandMs();
        EXPECT_GE(took, ms);
        EXPECT_LT(took, ms + 7);
        // A command without data that succeeds leaves the delay as it is.
        EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 0), SD_API_STATUS_SUCCESS);
    }
    std::vector<uint8_t> buf(513);
    // The next failure would have waited 29 ms. One successful transfer with data brings the delay
    // back to its starting value.
    ASSERT_EQ(Read(0, 1, buf.data() + 1), SD_API_STATUS_SUCCESS);
    DWORD took = FailingCommandMs();
    EXPECT_GE(took, 8u);
    EXPECT_LT(took, 15u);
}

TEST_F(ErrorsFixture, IdentificationCommandsFailWithoutResetOrDelay) {
    rig.SetClockScale(0.1);  // host delays count a tenth as much against the 8 ms delay
    // CMD1 and CMD5 are probes that go unanswered by some card kinds in normal use, so a failure
    // here must stay cheap.
    for (UCHAR command : {UCHAR(1), UCHAR(5)}) {
        unsigned resets = mci.mci0.GetStats().resets;
        DWORD took = FailingCommandMs(command);
        // Anything under 8 ms is shorter than the smallest back-off, so no delay can have been
        // taken.
        EXPECT_LT(took, 8u) << "CMD" << int(command);
        EXPECT_EQ(mci.mci0.GetStats().resets, resets) << "CMD" << int(command);
    }
    // The delay did not grow either.
    DWORD took = FailingCommandMs();
    // Had the two probes counted as failures, the delay would now be 8 + 7 + 7 = 22 ms.
    EXPECT_GE(took, 8u);
    EXPECT_LT(took, 15u);
}

TEST_F(ErrorsFixture, TheFastPathTriesThreeTimesThenReportsTheLastStatus) {
    card_->ClearCommandLog();
    // The message text, spelling included, has to match what the driver logs. The count is
    // compared before and after, since earlier lines stay in the log.
    size_t before = kv::LogCount("FastPath requets failed\r\n");
    // Three injected errors use up all the attempts, so the last status reaches the caller.
    mci.mci0.InjectResponseError(13, sim::mci::SR_RTOE, 3);
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 1), SD_API_STATUS_RESPONSE_TIMEOUT);
    std::vector<unsigned> log = card_->CommandLog();
    // The card itself saw CMD13 three times, so the retries were real commands on the bus.
    EXPECT_EQ(std::count(log.begin(), log.end(), 13u), 3);
    EXPECT_EQ(kv::LogCount("FastPath requets failed\r\n"), before + 1);
    EXPECT_TRUE(BusSemaphoreFree());
    // Two failures and a good third attempt succeed.
    mci.mci0.InjectResponseError(13, sim::mci::SR_RTOE, 2);
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 1), SD_API_STATUS_SUCCESS);
    // The good third attempt still counts as a request finished on the fast path, and no further
    // failure message is logged.
    EXPECT_EQ(bus::GetCounters().lastHandlerResult, SD_API_STATUS_FAST_PATH_SUCCESS);
    EXPECT_EQ(kv::LogCount("FastPath requets failed\r\n"), before + 1);
}

class Removal : public ErrorsFixture {
protected:
    void SetUp() override {
        // The mode is set ahead of the base SetUp, so that whatever the base does with the
        // interface already runs clocked.
        mci.mci0.SetMode(sim::Mci::Mode::Clocked);
        ErrorsFixture::SetUp();
    }
};

// A read the bus cancels while the host still waits for the shared bus (as the bus does when it
// ejects a card): once the host gets to it, it abandons the request, sends nothing and leaves no interrupt
// enabled, or their sources would stay up with no request and the next card change would go unheard.
TEST_F(Removal, ARequestCancelledBeforeTheHostReachesItSendsNothing) {
    for (int fast : {1, 0}) {
        SCOPED_TRACE(fast ? "polled" : "interrupt path");
        HANDLE busSem = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
        ASSERT_EQ(WaitForSingleObject(busSem, 1000), WAIT_OBJECT_0);
        unsigned commands = mci.mci0.GetStats().commands;
        std::vector<uint8_t> buf(8 * 512);
        SD_API_STATUS s = SD_API_STATUS_PENDING;
        std::thread reader([&] { s = Transfer(SD_TRANSFER_READ, 18, 0, 8, buf.data(), fast); });
        EXPECT_TRUE(kv::WaitUntil([] { return bus::CancelCurrent(0, 0); })) << "the read never reached the bus";
        ReleaseSemaphore(busSem, 1, nullptr);
        CloseHandle(busSem);
        reader.join();
        EXPECT_EQ(s, SD_API_STATUS_CANCELED);
        EXPECT_EQ(mci.mci0.GetStats().commands, commands);
        EXPECT_EQ(mci.mci0.Regs().imr & ~sim::mci::SR_SDIOIRQA, 0u);
        EXPECT_TRUE(BusSemaphoreFree());
    }
    // The card's next change is heard.
    unsigned seen = bus::Slot(0).enumerations;
    mci.sockets.Remove(0);
    ASSERT_TRUE(kv::WaitUntil([] { return bus::Slot(0).disk.empty(); }));
    mci.sockets.Insert(0, card_);
    EXPECT_TRUE(bus::WaitEnumerations(0, 0, seen + 1));
}

TEST_F(Removal, APulledCardEndsTheLongReadAndARenewedCardEnumeratesAgain) {
    const DWORD blocks = 2048;  // 1 MiB: the interrupt path
    std::vector<uint8_t> buf(blocks * 512 + 1);
    bus::ClearLog();
    SD_API_STATUS s = SD_API_STATUS_PENDING;
    std::thread reader([&] { s = Read(0, blocks, buf.data() + 1, 1); });
    ASSERT_TRUE(kv::WaitUntil([&] { return mci.mci0.GetStats().blocksRead > 40; }));
    mci.sockets.Remove(0);
    reader.join();
    EXPECT_EQ(s, SD_API_STATUS_DEVICE_REMOVED);
    EXPECT_EQ(bus::GetCounters().lastHandlerResult, SD_API_STATUS_PENDING);
    // The host ends the request before it reports the card gone, so the reader may return first: the
    // report and the bus's removal of the disk follow within a bounded time.
    EXPECT_TRUE(kv::WaitUntil([] { return kvos::ActiveDisks().empty(); })) << "the disk stayed";
    ASSERT_TRUE(bus::WaitIdle());
    std::vector<std::string> log = bus::Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "EVENT1"), log.end()) << Joined(log);
    EXPECT_TRUE(BusSemaphoreFree());
    EXPECT_TRUE(kv::LogContains("Card Removal Detected - Canceling current request"));
    mci.sockets.Insert(0, card_);
    ASSERT_TRUE(bus::WaitEnumerations(0, 0, 2));
    EXPECT_EQ(bus::Slot(0).state, bus::SlotState::Ready);
    EXPECT_EQ(kvos::ActiveDisks().size(), 1u);
}
