// The first SPI controller and the first card interface share their lines: both drivers loaded
// together move their data correctly from two threads, neither model sees a line conflict, and a
// holder of the bus semaphore keeps every card-interface command off the card.
#include <atomic>
#include <thread>

#include "mci_fixture.h"
#include "sim/spi/spi_board.h"
#include "spi_ioctl.h"

using namespace mcitest;

namespace {

// Registry text for the SPI driver. Index 1 gives the device the name SPI1: that the test opens.
// Loop-back is off, so the bytes have to travel over the lines to the echo slave and back.
std::string SpiImage() {
    return "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SPI0]\n\"Dll\"=\"spibus.dll\"\n\"Prefix\"=\"SPI\"\n"
           "\"Index\"=dword:1\n\"SPIController\"=dword:0\n\"SPICS\"=dword:0\n\"CSSetup\"=dword:00000802\n\n"
           "[HKEY_LOCAL_MACHINE\\Drivers\\SPIControler0]\n\"ChipSelectDecode\"=dword:0\n"
           "\"ModeFaultDetection\"=dword:1\n\"LoopBackEnable\"=dword:0\n\"DelayBetweenChipSelects\"=dword:0\n"
           "\"TxBufferSize\"=dword:100\n\"RxBufferSize\"=dword:100\n\n";
}

}  // namespace

class Sharing : public MciTest {
protected:
    // Loads the settings and connects both devices but starts neither driver, because one test
    // needs both and the other just the card interface.
    void SetUp() override {
        MciTest::SetUp();
        ASSERT_TRUE(rig.LoadImage(SpiImage())) << rig.Error();
        spi_.spi0->Connect(0, &echo_);
        card_ = &NewCard();
        mci.sockets.Insert(0, card_);
    }
    void TearDown() override {
        // echo_ is a member of this fixture, so the controller must let go of it before it is
        // destroyed.
        spi_.spi0->Connect(0, nullptr);
        MciTest::TearDown();
    }
    sim::SpiDevices spi_ = sim::AddSpiDevices(board());
    sim::EchoSlave echo_;
    sim::SdCard *card_ = nullptr;
};

TEST_F(Sharing, SpiAndCardTransfersFromTwoThreadsStayCorrect) {
    ASSERT_NE(rig.ActivateBuiltIn("SPI0"), nullptr);
    ASSERT_NE(Start(0), nullptr);
    HANDLE spiHandle = rig.Open(u"SPI1:");
    ASSERT_NE(spiHandle, INVALID_HANDLE_VALUE);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));

    // The SPI thread only counts its failures, and the main thread checks the totals after the
    // join.
    std::atomic<unsigned> spiBad{0}, spiDone{0}, diskBad{0};
    std::thread spiThread([&] {
        for (unsigned i = 0; i < 40; ++i) {
            std::vector<uint8_t> tx = Pattern(64, i), rx(64, 0);
            T_SPI_TRANSFER t = {rx.data(), tx.data(), DWORD(tx.size())};
            // A failed call and a wrong echo both count as one bad transfer.
            if (!DeviceIoControl(spiHandle, IOCTL_SPI_TRANSFER, &t, sizeof t, nullptr, 0, nullptr, nullptr) ||
                rx != tx) {
                ++spiBad;
            }
            ++spiDone;
        }
    });
    for (unsigned i = 0; i < 20; ++i) {
        std::vector<uint8_t> data = Pattern((1 + i % 9) * 512, 100 + i);
        // Runs are 1 to 9 sectors long and start 16 sectors apart, so they never overlap: the
        // first begins at 50, the last at 354.
        DWORD first = 50 + i * 16;
        std::vector<uint8_t> back(data.size());
        if (DiskWrite(disk, first, data, 2) != 0 || DiskRead(disk, first, back, 3) != 0 || back != data) {
            ++diskBad;
        }
    }
    // Joining first makes the counters final and ends the SPI traffic before the line conflicts
    // are read.
    spiThread.join();
    disk.Close();
    EXPECT_EQ(spiDone, 40u);
    EXPECT_EQ(spiBad, 0u);
    EXPECT_EQ(diskBad, 0u);
    EXPECT_EQ(spi_.spi0->LineConflicts(), 0u);
    EXPECT_EQ(mci.mci0.GetStats().lineConflicts, 0u);
    EXPECT_TRUE(BusSemaphoreFree());
}

TEST_F(Sharing, AHolderOfTheBusSemaphoreKeepsEveryCommandOffTheCard) {
    ASSERT_NE(Start(0), nullptr);
    // Opening an existing named semaphore ignores the counts given here, so this is the same
    // object the drivers wait on.
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    // Read while the semaphore is held, so the count cannot include a command still on its way.
    unsigned commands = mci.mci0.GetStats().commands;
    std::atomic<bool> done{false};
    SD_API_STATUS s = SD_API_STATUS_PENDING;
    std::thread client([&] {
        s = Command(13, kRca, SD_RESPONSE_R1, nullptr, 0);
        done = true;
    });
    // Gives the client time to reach the semaphore. A command that did not wait would have
    // finished or been counted by then.
    Sleep(100);
    EXPECT_FALSE(done);
    EXPECT_EQ(mci.mci0.GetStats().commands, commands);
    ReleaseSemaphore(sem, 1, nullptr);
    client.join();
    // s is a plain variable, so it is read only after the join.
    EXPECT_EQ(s, SD_API_STATUS_SUCCESS);
    // Exactly one more command shows that the blocked request was sent once, after the release.
    EXPECT_EQ(mci.mci0.GetStats().commands, commands + 1);
    CloseHandle(sem);
    EXPECT_TRUE(BusSemaphoreFree());
}
