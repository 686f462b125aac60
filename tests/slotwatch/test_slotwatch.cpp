// The slot loader: it samples the shared card-detect line once a second and loads or unloads one card
// driver per slot; and the whole road through it, from insertion to the file system's data.
#include <atomic>
#include <thread>

#include "card_fixture.h"

using namespace cardtest;

namespace {

// The loader is an ordinary built-in device. It has no card keys of its own here; the tests know
// the drivers it loads by their keys, Drivers\sdmemSlotA and Drivers\sdmemSlotB.
const char kLoaderKey[] = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SlotWatch]\n\"Dll\"=\"slotwatch.dll\"\n"
                          "\"Prefix\"=\"SML\"\n";

// Both slots use the same DLL, so only deviceKey tells the entries apart. They keep the order of
// the device list, which the tests rely on when they index the result.
std::vector<kv::DeviceInfo> CardDrivers() {
    std::vector<kv::DeviceInfo> v;
    for (const kv::DeviceInfo &d : kv::Devices()) {
        if (d.dll == "mcicard.dll") v.push_back(d);
    }
    return v;
}

// Waits (simulated time) until the number of card drivers is n; false after the limit.
bool WaitDrivers(size_t n, DWORD limitMs = 4000) {
    DWORD start = GetTickCount();
    while (CardDrivers().size() != n) {
        // Unsigned subtraction stays right even if the tick count wraps between the two readings.
        if (GetTickCount() - start > limitMs) return false;
        Sleep(10);
    }
    return true;
}

}  // namespace

class SlotWatch : public CardTest {
protected:
    SlotWatch() : CardTest(10.0) {}
    void SetUp() override {
        CardTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without the
        // loader's key.
        ASSERT_TRUE(rig.LoadImage(kLoaderKey));
    }
    HANDLE StartLoader() {
        // Taken before the activation, because the tests place their events relative to the
        // loader's once-a-second samples, which are counted from here.
        loadedAt_ = GetTickCount();
        return rig.ActivateBuiltIn("SlotWatch");
    }
    DWORD loadedAt_ = 0;
};

TEST_F(SlotWatch, OneInsertionLoadsBothSlotsInOnePass) {
    ASSERT_NE(StartLoader(), nullptr);
    // Stops halfway between the samples at 1000 and 2000 ms, so both cards go in well before the
    // same sample. Drivers should then appear after about 500 ms; the limit of 1500 leaves room
    // for loading them.
    Sleep(1500);
    EXPECT_TRUE(CardDrivers().empty());
    InsertCard(kSlotA);
    InsertCard(kSlotB);
    DWORD insertedAt = GetTickCount();
    ASSERT_TRUE(WaitDrivers(2)) << kv::LogText();
    EXPECT_LE(GetTickCount() - insertedAt, 1500u);
    std::string log = kv::LogText();
    size_t a = log.find("SD/MMC card insertion detected on Slot A\r\n");
    size_t b = log.find("SD/MMC card insertion detected on Slot B\r\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // Within a pass slot A is handled before slot B, which also fixes the order of the two devices
    // checked below.
    EXPECT_LT(a, b);
    std::vector<kv::DeviceInfo> drivers = CardDrivers();
    EXPECT_EQ(drivers[0].deviceKey, "Drivers\\sdmemSlotA");
    EXPECT_EQ(drivers[1].deviceKey, "Drivers\\sdmemSlotB");
    // One removal unloads both.
    mci.sockets.Remove(SocketOf(kSlotA));
    mci.sockets.Remove(SocketOf(kSlotB));
    ASSERT_TRUE(WaitDrivers(0));
    EXPECT_TRUE(kv::LogContains("SD/MMC card removal detected on Slot A\r\n"));
    EXPECT_TRUE(kv::LogContains("SD/MMC card removal detected on Slot B\r\n"));
}

TEST_F(SlotWatch, ACardInAndOutBetweenTwoSamplesDoesNothing) {
    sim::SdCard &card = NewCard();
    ASSERT_NE(StartLoader(), nullptr);
    // Samples at 1000, 2000, ... ms after the start: the card is in from 1200 to 1700 only.
    DWORD now = GetTickCount() - loadedAt_;
    // The first sample must still lie ahead, and the delays below are unsigned: a now beyond 1200
    // would wrap into a huge wait.
    ASSERT_LT(now, 1000u);
    // SimAfter takes microseconds, hence the factor 1000. At now = 200 the insertion is due after
    // 1000000 us, which is 1200 ms after the start.
    kv::SimEvent in = kv::SimAfter((1200 - now) * 1000ull, [&] { mci.sockets.Insert(SocketOf(kSlotA), &card); });
    kv::SimEvent out = kv::SimAfter((1700 - now) * 1000ull, [&] { mci.sockets.Remove(SocketOf(kSlotA)); });
    // Runs on to 3500 ms, past the samples at 2000 and 3000 that would have seen a card left in.
    Sleep(3500 - now);
    // The callbacks hold references to the card and the fixture, so neither may stay scheduled
    // after the test ends.
    kv::SimCancel(in);
    kv::SimCancel(out);
    EXPECT_FALSE(kv::LogContains("insertion detected")) << kv::LogText();
    EXPECT_TRUE(CardDrivers().empty());
}

TEST_F(SlotWatch, ACardPresentAtLoadIsServedAboutASecondLater) {
    InsertCard(kSlotA);
    InsertCard(kSlotB);
    ASSERT_NE(StartLoader(), nullptr);
    ASSERT_TRUE(WaitDrivers(2)) << kv::LogText();
    DWORD took = GetTickCount() - loadedAt_;
    // The lower limit shows that the loader waits a full second before its first sample and does
    // not look at the sockets while loading.
    EXPECT_GE(took, 1000u);
    EXPECT_LE(took, 1600u);
}

TEST_F(SlotWatch, AFailedActivationIsNotRetriedWhileTheCardStaysIn) {
    // Only slot B holds a card: the shared line loads both, and slot A's driver finds no card.
    InsertCard(kSlotB);
    ASSERT_NE(StartLoader(), nullptr);
    ASSERT_TRUE(WaitDrivers(1)) << kv::LogText();
    // Three more samples pass with the line unchanged. The counts of 1 below show that slot A was
    // tried once and then left alone.
    Sleep(3000);
    EXPECT_EQ(kv::LogCount("SD/MMC card insertion detected on Slot A\r\n"), 1u);
    EXPECT_EQ(kv::LogCount("SDCard Initialisation failed\n\r"), 1u);
    ASSERT_EQ(CardDrivers().size(), 1u);
    EXPECT_EQ(CardDrivers()[0].deviceKey, "Drivers\\sdmemSlotB");
    mci.sockets.Remove(SocketOf(kSlotB));
    ASSERT_TRUE(WaitDrivers(0));
    // The loader follows the shared line, not its success: slot A's removal is reported although
    // its driver never stayed loaded.
    EXPECT_TRUE(kv::LogContains("SD/MMC card removal detected on Slot A\r\n"));
}

TEST_F(SlotWatch, EachSampleReadsTheSharedDetectLineOnce) {
    // Two reads per sample could see an insertion or removal land between them, splitting it over two
    // passes: one slot handled a second before the other.
    sim::PioPort &portA = board().pio().Port(0);
    portA.LogEnable(true);
    ASSERT_NE(StartLoader(), nullptr);
    // Takes off the time the start already used, so the recording ends at 3500 ms, midway between
    // two samples, and the count cannot hinge on a late wake-up.
    Sleep(3500 - (GetTickCount() - loadedAt_));  // samples at 1000, 2000 and 3000 ms
    // Recording ends before the log is walked, as the loader's thread goes on sampling.
    portA.LogEnable(false);
    size_t lineReads = 0;
    for (const sim::Model::Access &a : portA.Log()) {
        if (!a.write && a.offset == sim::pio::PDSR) ++lineReads;
    }
    EXPECT_EQ(lineReads, 3u);
}

TEST_F(SlotWatch, TheEntriesAnswerAsTheLoaderDoes) {
    ASSERT_NE(StartLoader(), nullptr);
    HANDLE h = rig.Open(u"SML1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD bytes = 7;
    // The loader accepts whatever control code it is given, without buffers, so arbitrary values
    // must all succeed.
    for (DWORD code : {0u, 1u, 0x00071C00u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &bytes, nullptr)) << code;
    }
    uint8_t buf[3];
    // Starts at 9 so that the 0 below must have been written by the call.
    DWORD got = 9;
    ReadFile(h, buf, sizeof buf, &got, nullptr);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SetFilePointer(h, 10, nullptr, 0), 0xFFFFFFFFu);
}

TEST_F(SlotWatch, UnloadAndReloadWithACardInGiveOneInstancePerSlot) {
    InsertCard(kSlotA);
    InsertCard(kSlotB);
    HANDLE loader = StartLoader();
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(WaitDrivers(2));
    // Unloading the loader unloads what it loaded and stops its thread.
    ASSERT_TRUE(rig.Deactivate(loader));
    // Checked without waiting: the card drivers must be gone by the time the deactivation returns.
    EXPECT_TRUE(CardDrivers().empty());
    loader = StartLoader();
    ASSERT_NE(loader, nullptr);
    ASSERT_TRUE(WaitDrivers(2));
    // At least two further samples pass, so a second instance loaded for a card already being
    // served would show up in the count.
    Sleep(2500);
    EXPECT_EQ(CardDrivers().size(), 2u);
    ASSERT_TRUE(rig.Deactivate(loader));
    EXPECT_TRUE(CardDrivers().empty());
}

TEST_F(SlotWatch, DataWrittenStaysOnTheCardAcrossRemoval) {
    sim::SdCard &card = InsertCard(kSlotA);
    sim::SdCard &other = InsertCard(kSlotB);
    ASSERT_NE(StartLoader(), nullptr);
    ASSERT_TRUE(WaitDrivers(2));
    std::vector<uint8_t> data = Pattern(40 * 512, 77);
    {
        // The inner scope closes the disk before the snapshot and the removal, so no open handle
        // is left on a driver about to be unloaded.
        kvos::DiskClient disk;
        ASSERT_TRUE(disk.Open(kv::Widen(CardDrivers()[0].name.c_str()).c_str()));
        ASSERT_EQ(DiskWrite(disk, 1000, data, 3), 0u);
    }
    kv::Resources before = kv::Snapshot();
    mci.sockets.Remove(SocketOf(kSlotA));
    mci.sockets.Remove(SocketOf(kSlotB));
    ASSERT_TRUE(WaitDrivers(0));
    // The snapshot was taken with both drivers loaded, so unloading may lower the number of
    // mappings but must not raise it.
    EXPECT_EQ(kv::ResourceDiff(before, kv::Snapshot()).find("mappings +"), std::string::npos);
    mci.sockets.Insert(SocketOf(kSlotA), &card);
    mci.sockets.Insert(SocketOf(kSlotB), &other);
    ASSERT_TRUE(WaitDrivers(2));
    kvos::DiskClient disk;
    // The name is looked up again because this is a new instance of the driver, which need not get
    // its old disk number.
    ASSERT_TRUE(disk.Open(kv::Widen(CardDrivers()[0].name.c_str()).c_str()));
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(DiskRead(disk, 1000, back, 2), 0u);
    EXPECT_EQ(back, data);
}

TEST_F(SlotWatch, PullingTheCardDuringAReadEndsItWithAnErrorWithinTwoSeconds) {
    rig.SetClockScale(1.0);
    InsertCard(kSlotA);
    InsertCard(kSlotB);
    mci.mci1.SetMode(sim::Mci::Mode::Clocked);
    ASSERT_NE(StartLoader(), nullptr);
    ASSERT_TRUE(WaitDrivers(2, 3000));
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(CardDrivers()[0].name.c_str()).c_str()));
    std::vector<uint8_t> back(1024 * 512);
    // Both results are atomics because the reader thread writes them; the starting values are
    // replaced once the read has returned.
    std::atomic<DWORD> status{~0u};
    std::atomic<DWORD> endedAt{0};
    DWORD pulledAt = 0;
    std::thread reader([&] {
        status = disk.Read(0, 1024, back.data(), 4);
        endedAt = GetTickCount();
    });
    // Gives the read of 1024 sectors time to get under way. The non-zero status below shows that
    // the removal caught it unfinished.
    Sleep(30);
    pulledAt = GetTickCount();
    mci.sockets.Remove(SocketOf(kSlotA));
    mci.sockets.Remove(SocketOf(kSlotB));
    reader.join();
    EXPECT_NE(status, 0u);
    // Unsigned as well: a read that had ended before the removal would give a huge difference and
    // fail here.
    EXPECT_LE(endedAt - pulledAt, 2000u);
    disk.Close();
    ASSERT_TRUE(WaitDrivers(0, 3000));
}
