// Slot B shares its lines with the first SPI controller: the bus semaphore keeps the card interface
// off them while another driver holds it, and both drivers run side by side.
#include <atomic>
#include <thread>

#include "card_fixture.h"
#include "kv_bus.h"
#include "sim/spi/spi_board.h"
#include "spi_ioctl.h"

using namespace cardtest;

namespace {

// Registry text for the SPI driver and its controller. The prefix SPI with index 1 is what makes
// the device open as "SPI1:" in the last test.
std::string SpiImage() {
    return "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SPI0]\n\"Dll\"=\"spibus.dll\"\n\"Prefix\"=\"SPI\"\n"
           "\"Index\"=dword:1\n\"SPIController\"=dword:0\n\"SPICS\"=dword:0\n\"CSSetup\"=dword:00000802\n\n"
           "[HKEY_LOCAL_MACHINE\\Drivers\\SPIControler0]\n\"ChipSelectDecode\"=dword:0\n"
           "\"ModeFaultDetection\"=dword:1\n\"LoopBackEnable\"=dword:0\n\"DelayBetweenChipSelects\"=dword:0\n"
           "\"TxBufferSize\"=dword:100\n\"RxBufferSize\"=dword:100\n\n";
}

}  // namespace

class SlotB : public CardTest {};

TEST_F(SlotB, AHolderOfTheSemaphoreKeepsIdentificationAndTransfersOffTheCard) {
    sim::SdCard &card = InsertCard(kSlotB);
    // A named semaphore is shared by everyone who creates it under that name, so this handle
    // refers to the same object as the driver's. With a count and maximum of 1, taking it here
    // leaves the driver waiting.
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    std::atomic<HANDLE> dev{nullptr};
    std::atomic<bool> done{false};
    // Load blocks while the semaphore is held, so it runs on its own thread and the test stays
    // free to look at the card and release the bus.
    std::thread t([&] {
        dev = Load(kSlotB);
        done = true;
    });
    // Gives the loading thread time to reach the semaphore; an unfinished load and an empty
    // command log then show that it is waiting.
    Sleep(100);
    EXPECT_FALSE(done);
    EXPECT_TRUE(card.CommandLog().empty()) << Commands(card.CommandLog());
    ReleaseSemaphore(sem, 1, nullptr);
    t.join();
    ASSERT_NE(dev.load(), nullptr) << kv::LogText();
    EXPECT_TRUE(BusSemaphoreFree());

    HANDLE disk = OpenDisk();
    std::vector<uint8_t> data = Pattern(4096, 2);
    SgRequest w(8, 8);
    w.Add(data.data(), 4096);
    card.ClearCommandLog();
    ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    // This value marks a request that has not returned, since the statuses expected here are 0 and
    // 29.
    std::atomic<DWORD> status{~0u};
    std::thread writer([&] {
        DWORD bytes = 0;
        status = Ioctl(disk, IOCTL_DISK_WRITE, &w.req, sizeof w.req, nullptr, 0, &bytes);
    });
    Sleep(100);
    EXPECT_EQ(status, ~0u);
    EXPECT_TRUE(card.CommandLog().empty()) << Commands(card.CommandLog());
    ReleaseSemaphore(sem, 1, nullptr);
    writer.join();
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(BusSemaphoreFree());
    // A failing request gives the bus back too.
    card.FailData(true, 1, 10);
    DWORD bytes = 0;
    // Ten failed tries use up the retries, so the write ends with 29; the bus must be free after
    // that exit as well.
    EXPECT_EQ(Ioctl(disk, IOCTL_DISK_WRITE, &w.req, sizeof w.req, nullptr, 0, &bytes), 29u);
    EXPECT_TRUE(BusSemaphoreFree());
    CloseHandle(sem);
}

TEST_F(SlotB, WithoutASemaphoreEveryRequestFailsWithoutTouchingTheCard) {
    sim::SdCard &card = InsertCard(kSlotB);
    // Set before Load, because the driver creates its semaphore while loading. Load is still
    // expected to succeed, and the failure appears later as error 31 on the request.
    kv::FaultFailNth("CreateSemaphoreW", 1);
    ASSERT_NE(Load(kSlotB), nullptr) << kv::LogText();
    kv::FaultReset();
    HANDLE disk = OpenDisk();
    card.ClearCommandLog();
    std::vector<uint8_t> data(512);
    SgRequest r(0, 1);
    r.Add(data.data(), 512);
    DWORD bytes = 0;
    EXPECT_EQ(Ioctl(disk, IOCTL_DISK_READ, &r.req, sizeof r.req, nullptr, 0, &bytes), 31u);
    EXPECT_TRUE(card.CommandLog().empty()) << Commands(card.CommandLog());
    EXPECT_TRUE(kv::LogContains("HWSPIControllerBoardSpecificGetBus : Invalid Handle"));
}

TEST_F(SlotB, PinsAlreadyCarryingTheInterfaceAreLeftAlone) {
    InsertCard(kSlotB);
    ASSERT_NE(Load(kSlotB), nullptr);
    HANDLE disk = OpenDisk();
    sim::Pio &pio = board().pio();
    // Pin 1 is the one that tells whether the interface already has the pins, so the test makes
    // sure of its state before disturbing pin 0.
    ASSERT_EQ(pio.Function(1), sim::PinFunction::PeriphA);
    ASSERT_TRUE(pio.PullUp(0));
    // Someone else changed a line of the set: with pin 1 on the interface the table is not applied again.
    kv::BusWrite(sim::pio::BASE + sim::pio::PUDR, 1u << 0, 4);
    std::vector<uint8_t> data(512);
    SgRequest r(0, 1);
    r.Add(data.data(), 512);
    DWORD bytes = 0;
    EXPECT_EQ(Ioctl(disk, IOCTL_DISK_READ, &r.req, sizeof r.req, nullptr, 0, &bytes), 0u);
    // The read worked and the pull-up is still off, so the pin table was not written again; a new
    // setup would have turned it back on.
    EXPECT_FALSE(pio.PullUp(0));
}

TEST_F(SlotB, SpiAndSlotBTransfersFromTwoThreadsStayCorrect) {
    ASSERT_TRUE(rig.LoadImage(SpiImage())) << rig.Error();
    sim::SpiDevices spi = sim::AddSpiDevices(board());
    // The slave sends back what it receives, so a correct transfer ends with rx equal to tx.
    sim::EchoSlave echo;
    spi.spi0->Connect(0, &echo);
    rig.AtFinish([&] { spi.spi0->Connect(0, nullptr); });
    InsertCard(kSlotB);
    ASSERT_NE(rig.ActivateBuiltIn("SPI0"), nullptr);
    ASSERT_NE(Load(kSlotB), nullptr) << kv::LogText();
    HANDLE spiHandle = rig.Open(u"SPI1:");
    ASSERT_NE(spiHandle, INVALID_HANDLE_VALUE);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(DiskName().c_str()));
    // Failures are counted during the run and checked after the join, which keeps the test macros
    // out of the second thread.
    std::atomic<unsigned> spiBad{0}, diskBad{0};
    std::thread spiThread([&] {
        for (unsigned i = 0; i < 40; ++i) {
            std::vector<uint8_t> tx = Pattern(64, i), rx(64, 0);
            T_SPI_TRANSFER t = {rx.data(), tx.data(), DWORD(tx.size())};
            if (!DeviceIoControl(spiHandle, IOCTL_SPI_TRANSFER, &t, sizeof t, nullptr, 0, nullptr, nullptr) ||
                rx != tx) {
                ++spiBad;
            }
        }
    });
    // Sizes run from 1 to 9 sectors, and the starts lie 16 apart, so rounds do not overlap: round
    // 8 writes sectors 178 to 186 and round 9 starts at 194.
    for (unsigned i = 0; i < 20; ++i) {
        std::vector<uint8_t> data = Pattern((1 + i % 9) * 512, 100 + i), back(data.size());
        DWORD first = 50 + i * 16;
        if (DiskWrite(disk, first, data, 2) != 0 || DiskRead(disk, first, back, 3) != 0 || back != data) {
            ++diskBad;
        }
    }
    spiThread.join();
    disk.Close();
    EXPECT_EQ(spiBad, 0u);
    EXPECT_EQ(diskBad, 0u);
    // Both controllers count conflicts on the shared lines, so an overlap shows even if the data
    // happened to survive it.
    EXPECT_EQ(spi.spi0->LineConflicts(), 0u);
    EXPECT_EQ(mci.mci0.GetStats().lineConflicts, 0u);
    EXPECT_TRUE(BusSemaphoreFree());
}
