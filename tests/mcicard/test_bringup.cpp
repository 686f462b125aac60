// Card identification at load: the command sequence, the CSD decode, cards this driver cannot serve and
// a card pulled while it is being identified.
#include "card_fixture.h"

using namespace cardtest;

class Bringup : public CardTest {};

// Two busy answers make three rounds of 55 and 141, since the third ACMD41 is the one that reports
// ready. The log must match as a whole, so an extra, missing or reordered command fails here.
TEST_F(Bringup, IdentifiesAStandardCardWithTheCommandsInOrder) {
    sim::SdCard &card = InsertCard(kSlotA);
    card.SetBusyCount(2);
    ASSERT_NE(Load(kSlotA), nullptr) << kv::LogText();
    // CMD0, three CMD55 + ACMD41 (busy twice; each answer carries only the OCR's missing CRC), CMD2,
    // CMD3, CMD9, CMD13, CMD7, CMD55 + ACMD6, CMD16.
    std::vector<unsigned> expected = {0, 55, 141, 55, 141, 55, 141, 2, 3, 9, 13, 7, 55, 106, 16};
    EXPECT_EQ(card.CommandLog(), expected) << Commands(card.CommandLog());
    EXPECT_EQ(card.CardState(), sim::sd::TRAN);  // selected at the end
    EXPECT_EQ(card.BusWidth(), 4u);
    // The register keeps the argument of the last command sent, so this check relies on CMD16
    // ending the sequence.
    EXPECT_EQ(mci.mci1.Regs().argr, 512u);  // CMD16's argument
    EXPECT_TRUE(kv::LogContains("SDCard Initialisation Successful\n\r"));
    EXPECT_TRUE(kv::LogContains("SDMMC: sectors = 16384\r\n"));
}

TEST_F(Bringup, AnOcrAnswerWithMoreThanTheCrcErrorFailsTheInit) {
    InsertCard(kSlotA);
    // Adds a second error bit to the answer of command 41. Only the missing CRC is tolerated
    // there, so the load has to fail.
    mci.mci1.InjectResponseError(41, sim::mci::SR_RENDE);
    EXPECT_EQ(Load(kSlotA), nullptr);
    EXPECT_TRUE(kv::LogContains("SDCard Initialisation failed\n\r"));
    EXPECT_TRUE(kv::LogContains("-SDMMC: DSK_Init (failure)\r\n"));
}

// Capacity is in bytes and sectors is that figure over 512, so 2 GiB gives 2147483648 / 512 =
// 4194304.
struct CsdCase {
    uint64_t capacity;
    DWORD sectors;
};

class CsdDecode : public CardTest, public ::testing::WithParamInterface<CsdCase> {};

TEST_P(CsdDecode, SectorsFollowTheCardsCsd) {
    InsertCard(kSlotA, false, GetParam().capacity);
    ASSERT_NE(Load(kSlotA), nullptr) << kv::LogText();
    HANDLE h = OpenDisk();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_INFO info{};
    DWORD bytes = 0;
    EXPECT_EQ(Ioctl(h, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info, &bytes), 0u);
    EXPECT_EQ(info.di_total_sectors, GetParam().sectors);
}

// 2 GiB: READ_BL_LEN 10, C_SIZE 4095, C_SIZE_MULT 7; 4 GiB: READ_BL_LEN 11 (its capacity needs 33 bits).
INSTANTIATE_TEST_SUITE_P(Cards, CsdDecode,
                         ::testing::Values(CsdCase{2ull << 30, 4194304u}, CsdCase{4ull << 30, 8388608u},
                                           CsdCase{kCapacity, kSectors}));

TEST_F(Bringup, ACardWithoutSectorsRefusesEveryOpenWithNoMedia) {
    InsertCard(kSlotA);
    // No answer to CMD9: the CSD reads as zeros, a capacity of 4 bytes.
    mci.mci1.InjectResponseError(9, sim::mci::SR_RTOE);
    // Zeros in the CSD mean (0 + 1) * 4 * 1 = 4 bytes, which is 0 whole sectors. The load still
    // succeeds; it is the opens that are refused.
    ASSERT_NE(Load(kSlotA), nullptr) << kv::LogText();
    // The second pass shows that a refused open leaves nothing behind that changes the next
    // answer.
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        HANDLE h = CreateFileW(DiskName().c_str(), kvtest::kReadWrite, kvtest::kShareAll, nullptr, OPEN_EXISTING,
                               0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        // 21 is ERROR_NOT_READY.
        EXPECT_EQ(GetLastError(), 21u);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST_F(Bringup, MmcAndHighCapacityCardsFailWithinTheBound) {
    for (auto kind : {sim::SdCard::Kind::Mmc, sim::SdCard::Kind::HighCapacity}) {
        sim::SdCard &card = NewCard(kind, 64ull << 20);
        mci.sockets.Insert(SocketOf(kSlotA), &card);
        // Without this the second kind could pass on the message logged for the first.
        kv::LogClear();
        DWORD start = GetTickCount();
        EXPECT_EQ(Load(kSlotA), nullptr);
        // Unsigned subtraction stays right even if the tick count wraps during the load.
        DWORD took = GetTickCount() - start;
        EXPECT_TRUE(kv::LogContains("SDCard Initialisation failed\n\r")) << int(kind);
        EXPECT_LT(took, 1500u) << int(kind);
        // Frees the socket for the next kind. The card object itself stays owned by the fixture
        // until the test ends.
        mci.sockets.Remove(SocketOf(kSlotA));
    }
}

TEST_F(Bringup, ACardPulledDuringIdentificationFailsTheLoad) {
    sim::SdCard &card = InsertCard(kSlotA);
    card.SetBusyCount(1000000);  // keeps answering busy until it goes
    // Load blocks this thread, so the removal has to come from a timed event.
    kv::SimEvent ev = kv::SimAfter(200000, [this] { mci.sockets.Remove(SocketOf(kSlotA)); });
    EXPECT_EQ(Load(kSlotA), nullptr);
    // The event captures the fixture, so it must not stay pending if Load returned before it
    // fired.
    kv::SimCancel(ev);
    EXPECT_TRUE(kv::LogContains("SDCard Initialisation failed\n\r"));
}

TEST_F(Bringup, AnUnknownSlotFailsBeforeMappingAnything) {
    ASSERT_TRUE(rig.LoadImage("[HKEY_LOCAL_MACHINE\\Drivers\\sdmemSlotX]\n\"Dll\"=\"mcicard.dll\"\n"
                              "\"Prefix\"=\"DSK\"\n\"SlotID\"=dword:2\n"));
    InsertCard(kSlotA);
    // Starts the call counts afresh, so the zero expected below covers this activation alone.
    kv::FaultReset();
    EXPECT_EQ(rig.Activate(u"Drivers\\sdmemSlotX"), nullptr);
    EXPECT_EQ(kv::FaultCalls("MmMapIoSpace"), 0u);
    EXPECT_TRUE(kv::LogContains("-SDMMC: DSK_Init (failure)\r\n"));
}

TEST_F(Bringup, EveryFailureOfTheInitReleasesWhatItTook) {
    InsertCard(kSlotB);
    kvtest::WalkReport r = kvtest::WalkActivation(SlotPath(kSlotB));
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    // Each of these calls must appear in the report, or the walk could find no problems simply
    // because it did not reach them.
    for (const char *site : {"MmMapIoSpace", "HalAllocateCommonBuffer", "IOCTL_HAL_REQUEST_SYSINTR", "CreateEventW",
                             "InterruptInitialize", "CreateSemaphoreW"}) {
        EXPECT_EQ(r.sites.count(site), 1u) << site;
    }
    EXPECT_TRUE(BusSemaphoreFree());
}

// A card whose status never shows ready-for-data fails the load once the status polls have run for
// their bound, instead of holding the device manager.
TEST_F(Bringup, ACardNeverReadyForDataFailsTheLoadWithinTheBound) {
    sim::SdCard &card = InsertCard(kSlotA);
    sim::SdCard::Faults f;
    f.neverReady = true;
    card.SetFaults(f);
    kv::LogClear();
    DWORD start = GetTickCount();
    HANDLE dev = nullptr;
    sdtest::RunBounded("a load with a card never ready", 20000, [&] { dev = Load(kSlotA); });
    DWORD took = GetTickCount() - start;
    EXPECT_EQ(dev, nullptr);
    EXPECT_TRUE(kv::LogContains("SDCard Initialisation failed\n\r")) << kv::LogText();
    EXPECT_GE(took, 1000u);
    EXPECT_LT(took, 3000u);
}
