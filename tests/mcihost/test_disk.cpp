// The disk of an enumerated card: sector runs of every size class read back what was written, through
// odd scatter-gather buffers, on the instant and the clocked card interface, and across a reload of
// the driver with the card kept.
#include "mci_fixture.h"

using namespace mcitest;

namespace {

// Sector counts per request. 127 and 128 sectors lie on either side of 64 KiB (65024 and 65536
// bytes), and 2048 sectors make 1 MiB.
const DWORD kRuns[] = {1, 8, 127, 128, 256, 2048};

}  // namespace

// The bool parameter picks the card interface mode, true for clocked. SetUp only prepares the
// simulated hardware. The tests load the driver themselves with Start, so they can still change
// the socket before the driver sees it.
class Disk : public MciTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        MciTest::SetUp();
        if (GetParam()) {
            mci.mci0.SetMode(sim::Mci::Mode::Clocked);
        }
        // card_ is a plain pointer to the card NewCard returned. The tests use it to look at the
        // card's contents and statistics without going through the driver.
        card_ = &NewCard();
        mci.sockets.Insert(0, card_);
    }
    // Writes and reads back each run through one, three and eight buffers, then compares the bytes
    // in the card model too. That last check catches a write and a read that go wrong in the same
    // way. The ASSERT macros leave only this helper, so the calling test goes on after a failure.
    void CheckRuns(kvos::DiskClient &disk, unsigned seed) {
        // The runs follow one another from sector 7 without overlap: one sector for the first run,
        // then 3 * (8 + 127 + 128 + 256 + 2048) = 7701. Sectors 7 to 7708 are overwritten, so the
        // disk must hold at least 7709.
        DWORD first = 7;
        for (DWORD run : kRuns) {
            for (DWORD buffers : {1u, 3u, 8u}) {
                // A run cannot be split into more buffers than it has sectors, so the one-sector
                // run is done with a single buffer.
                if (buffers > run) continue;
                std::vector<uint8_t> data = Pattern(run * 512, seed + run + buffers);
                ASSERT_EQ(DiskWrite(disk, first, data, buffers), 0u) << run << " sectors, " << buffers << " buffers";
                std::vector<uint8_t> back(data.size());
                ASSERT_EQ(DiskRead(disk, first, back, buffers), 0u) << run << " sectors";
                ASSERT_EQ(back, data) << run << " sectors, " << buffers << " buffers";
                std::vector<uint8_t> stored(data.size());
                // The card model takes a byte offset. The sector number is widened before the
                // multiplication so that the product cannot wrap at 32 bits.
                card_->ReadData(uint64_t(first) * 512, stored.data(), stored.size());
                ASSERT_EQ(stored, data) << "card contents, " << run << " sectors";
                first += run;
            }
        }
    }
    sim::SdCard *card_ = nullptr;
};

TEST_P(Disk, ReadsBackWhatItWroteForEveryRunSize) {
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    DISK_INFO info;
    ASSERT_TRUE(disk.GetInfo(&info));
    EXPECT_EQ(info.di_total_sectors, kSectors);
    EXPECT_EQ(info.di_bytes_per_sect, 512u);
    CheckRuns(disk, 1);
    disk.Close();
    EXPECT_TRUE(BusSemaphoreFree());
}

TEST_P(Disk, KeepsTheCardContentsAcrossADriverReload) {
    HANDLE h = Start(0);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> data = Pattern(300 * 512, 9);
    {
        // The scope destroys the first client before the driver is unloaded.
        kvos::DiskClient disk;
        ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
        ASSERT_EQ(DiskWrite(disk, 1000, data, 5), 0u);
    }
    ASSERT_TRUE(rig.Deactivate(h));
    EXPECT_TRUE(kvos::ActiveDisks().empty());
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    // The data was written through five buffers and is read through seven, so the two requests are
    // cut at different places.
    std::vector<uint8_t> back(data.size());
    ASSERT_EQ(DiskRead(disk, 1000, back, 7), 0u);
    EXPECT_EQ(back, data);
    // This must come after the comparison, because CheckRuns overwrites sectors 7 to 7708, and the
    // 300 kept sectors at 1000 to 1299 lie within them.
    CheckRuns(disk, 5);
}

TEST_P(Disk, RefusesWritesWhileTheTabIsSetAndRangesBeyondTheEnd) {
    mci.sockets.SetWriteProtect(0, true);
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    std::vector<uint8_t> data = Pattern(4 * 512, 3);
    // 19 is the Win32 code ERROR_WRITE_PROTECT. The block count below shows that the write was
    // turned down before a block reached the card.
    EXPECT_EQ(DiskWrite(disk, 0, data, 1), 19u);
    EXPECT_EQ(card_->GetStats().blocksWritten, 0u);
    EXPECT_EQ(DiskRead(disk, 0, data, 1), 0u);
    // Four sectors from kSectors - 2 end two sectors past the disk, which gives 27,
    // ERROR_SECTOR_NOT_FOUND.
    EXPECT_EQ(DiskRead(disk, kSectors - 2, data, 1), 27u);
    mci.sockets.SetWriteProtect(0, false);
    // The tab was cleared with the disk still open, and the write now succeeds without a new
    // enumeration. It fills exactly the last four sectors, the highest start that a run of this
    // length may have.
    EXPECT_EQ(DiskWrite(disk, kSectors - 4, data, 2), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Disk, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Clocked" : "Instant"; });

class HighCapacityDisk : public MciTest {};

// A high-capacity card takes block addresses: the data lands at sector * 512 all the same.
TEST_F(HighCapacityDisk, UsesBlockAddresses) {
    sim::SdCard &card = NewCard(sim::SdCard::Kind::HighCapacity);
    mci.sockets.Insert(0, &card);
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    std::vector<uint8_t> data = Pattern(3 * 512, 12);
    // The run ends on the last sector of the disk.
    const DWORD first = kSectors - 3;
    ASSERT_EQ(DiskWrite(disk, first, data, 1), 0u);
    std::vector<uint8_t> stored(data.size());
    card.ReadData(uint64_t(first) * 512, stored.data(), stored.size());
    EXPECT_EQ(stored, data);
    std::vector<std::string> log = bus::Log();
    char arg[40];
    // The argument expected in the log is the sector number itself, where a standard card would
    // get the byte offset first * 512. The text takes 28 characters and the terminator, which fits
    // the 40 bytes.
    snprintf(arg, sizeof arg, "CMD25 0x%08X write 3x512", (unsigned)first);
    EXPECT_NE(std::find(log.begin(), log.end(), arg), log.end()) << Joined(log);
}
