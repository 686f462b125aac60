// The disk of an enumerated card: sector runs of every size class read back what was written, through
// odd scatter-gather buffers, on the instant and the clocked card interface, and across a reload of
// the driver with the card kept.
#include "mci_fixture.h"

using namespace mcitest;

namespace {

// Lengths in sectors, from 512 bytes up to 1 MiB, with 127 and 128 on either side of a 64 KiB
// border.
const DWORD kRuns[] = {1, 8, 127, 128, 256, 2048};

}  // namespace

class Disk : public MciTest, public ::testing::WithParamInterface<bool> {
protected:
    // The card is inserted but no driver is started, so a test can still change the socket before
    // calling Start. The clocked mode is set here so that enumeration runs in it too.
    void SetUp() override {
        MciTest::SetUp();
        if (GetParam()) {
            mci.mci0.SetMode(sim::Mci::Mode::Clocked);
        }
        card_ = &NewCard();
        mci.sockets.Insert(0, card_);
    }
    // Each round takes the sectors after the last one, so data left by an earlier round cannot
    // pass for its own. The 16 rounds use 7702 sectors, 7..7708, well inside the card's 65536.
    void CheckRuns(kvos::DiskClient &disk, unsigned seed) {
        DWORD first = 7;
        for (DWORD run : kRuns) {
            for (DWORD buffers : {1u, 3u, 8u}) {
                // Skips 3 and 8 buffers for the run of one sector; the other runs are long enough
                // for all three counts.
                if (buffers > run) continue;
                // The sum differs for each pair of run and buffer count, so no two rounds share a
                // seed.
                std::vector<uint8_t> data = Pattern(run * 512, seed + run + buffers);
                ASSERT_EQ(DiskWrite(disk, first, data, buffers), 0u) << run << " sectors, " << buffers << " buffers";
                std::vector<uint8_t> back(data.size());
                ASSERT_EQ(DiskRead(disk, first, back, buffers), 0u) << run << " sectors";
                ASSERT_EQ(back, data) << run << " sectors, " << buffers << " buffers";
                std::vector<uint8_t> stored(data.size());
                // Reading the card directly catches a wrong address used alike by write and read,
                // which the comparison above would miss.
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
    // Closed before the semaphore is checked, so that closing the disk is covered as well.
    disk.Close();
    EXPECT_TRUE(BusSemaphoreFree());
}

TEST_P(Disk, KeepsTheCardContentsAcrossADriverReload) {
    HANDLE h = Start(0);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> data = Pattern(300 * 512, 9);
    {
        // The inner scope ends the client's life before the driver is deactivated.
        kvos::DiskClient disk;
        ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
        ASSERT_EQ(DiskWrite(disk, 1000, data, 5), 0u);
    }
    ASSERT_TRUE(rig.Deactivate(h));
    EXPECT_TRUE(kvos::ActiveDisks().empty());
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    std::vector<uint8_t> back(data.size());
    // Read with 7 buffers where the write used 5, so the pieces are cut at different places.
    ASSERT_EQ(DiskRead(disk, 1000, back, 7), 0u);
    EXPECT_EQ(back, data);
    // Has to follow the comparison: these rounds overwrite sectors 7..7708, which include the
    // 1000..1299 just checked. The other seed gives patterns that differ from those of the first
    // test.
    CheckRuns(disk, 5);
}

TEST_P(Disk, RefusesWritesWhileTheTabIsSetAndRangesBeyondTheEnd) {
    // Set before the driver starts, so the card is already protected when it is enumerated.
    mci.sockets.SetWriteProtect(0, true);
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    std::vector<uint8_t> data = Pattern(4 * 512, 3);
    EXPECT_EQ(DiskWrite(disk, 0, data, 1), 19u);
    // The status alone could hide a partial write; the card's own count shows that no block
    // arrived.
    EXPECT_EQ(card_->GetStats().blocksWritten, 0u);
    EXPECT_EQ(DiskRead(disk, 0, data, 1), 0u);
    // Four sectors from kSectors - 2 run two past the end, although the first two exist.
    EXPECT_EQ(DiskRead(disk, kSectors - 2, data, 1), 27u);
    // The disk stays open, so the driver has to notice the change on the next write without a
    // reload. That write covers the last four sectors and ends exactly at the border.
    mci.sockets.SetWriteProtect(0, false);
    EXPECT_EQ(DiskWrite(disk, kSectors - 4, data, 2), 0u);
}

// A failed data phase leaves the card sending or receiving until it is stopped; the disk must stop it,
// or the card hears no read or write command again.
TEST_P(Disk, KeepsServingAfterAFailedDataPhase) {
    struct Case {
        const char *name;
        DWORD sectors;
        bool write;
        bool damaged;  // damaged blocks (CRC error token on a write); else the card stops sending a read
    };
    const Case cases[] = {
        {"damaged block on a single-block write", 1, true, true},
        {"damaged block on a multiple-block write", 8, true, true},
        {"single-block read that stops", 1, false, false},
        {"multiple-block read that stops", 8, false, false},
    };
    ASSERT_NE(Start(0), nullptr);
    kvos::DiskClient disk;
    ASSERT_TRUE(disk.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str()));
    DWORD first = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> data = Pattern(c.sectors * 512, first);
        std::vector<uint8_t> back(data.size());
        if (c.damaged) {
            sim::SdCard::Faults f;
            // This fault stays on until it is cleared below, so repeating the write cannot make it
            // succeed.
            f.dataCrc = true;
            card_->SetFaults(f);
        } else {
            card_->FailData(false, 1);
        }
        EXPECT_NE(c.write ? DiskWrite(disk, first, data, 1) : DiskRead(disk, first, back, 1), 0u);
        // Both kinds of fault are cleared whichever was set, so the next requests meet a working
        // card.
        card_->SetFaults(sim::SdCard::Faults{});
        card_->FailData(false, 0);
        // TRAN is the state in which a card accepts read and write commands. Being back in it
        // shows that the failed data phase was stopped before the next request.
        EXPECT_EQ(card_->CardState(), sim::sd::TRAN);
        ASSERT_EQ(DiskWrite(disk, first, data, 1), 0u);
        ASSERT_EQ(DiskRead(disk, first, back, 1), 0u);
        EXPECT_EQ(back, data);
        // The cases start at sectors 40, 41, 49 and 50. As the start is also the pattern's seed,
        // each case has its own data.
        first += c.sectors;
    }
    EXPECT_TRUE(BusSemaphoreFree());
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
    // Sector 65533 is 0xFFFD. A block address puts 0x0000FFFD in the command, where a byte address
    // would be 0x01FFFA00, so the log line checked below tells the two apart.
    const DWORD first = kSectors - 3;
    ASSERT_EQ(DiskWrite(disk, first, data, 1), 0u);
    std::vector<uint8_t> stored(data.size());
    card.ReadData(uint64_t(first) * 512, stored.data(), stored.size());
    EXPECT_EQ(stored, data);
    std::vector<std::string> log = bus::Log();
    char arg[40];
    snprintf(arg, sizeof arg, "CMD25 0x%08X write 3x512", (unsigned)first);
    EXPECT_NE(std::find(log.begin(), log.end(), arg), log.end()) << Joined(log);
}

// Scatter-gather buffers of any lengths: the run fills them in order, a sector may straddle two of
// them, and buffer bytes past the run are left alone.
class DiskBuffers : public MciTest {};

TEST_F(DiskBuffers, TheRunFillsBuffersOfAnyLengthInOrderAndLeavesTheRestAlone) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    ASSERT_NE(Start(0), nullptr);
    // A raw handle is used because DiskClient splits the data into buffers itself, while this test
    // needs exact lengths.
    HANDLE h = rig.Open(kv::Widen(bus::Slot(0).disk.c_str()).c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    struct Case {
        const char *name;
        DWORD sectors;
        std::vector<DWORD> lengths;
    } cases[] = {{"StraddlingTwoBuffers", 2, {300, 724}},
                 {"OneSectorInALargerBuffer", 1, {2049}},
                 {"ManySmallPieces", 3, {1, 511, 513, 7, 500, 3, 1000}},
                 {"LastBufferLonger", 2, {512, 700}}};
    const uint8_t kUntouched = 0xEE;
    DWORD first = 500;
    for (const Case &c : cases) {
        DWORD room = 0;
        for (DWORD n : c.lengths) room += n;
        std::vector<uint8_t> data = Pattern(size_t(c.sectors) * 512, first);
        // The write has to come first, since the read expects its data in the same sectors.
        for (DWORD code : {DWORD(IOCTL_DISK_WRITE), DWORD(IOCTL_DISK_READ)}) {
            bool write = code == IOCTL_DISK_WRITE;
            // The extra byte lets the buffers start at offset 1. Filling with the marker makes a
            // stray write past the run visible after a read.
            std::vector<uint8_t> space(room + 1, kUntouched);
            uint8_t *at = space.data() + 1;
            if (write) {
                memcpy(at, data.data(), data.size());
            }
            SG_REQ req;
            memset(&req, 0, sizeof req);
            req.sr_start = first;
            req.sr_num_sec = c.sectors;
            req.sr_num_sg = DWORD(c.lengths.size());
            uint8_t *p = at;
            for (size_t i = 0; i < c.lengths.size(); ++i) {
                req.sr_sglist[i].sb_buf = p;
                req.sr_sglist[i].sb_len = c.lengths[i];
                p += c.lengths[i];
            }
            // Covers the header and just the entries in use, so the driver gets a record shorter
            // than the full structure.
            DWORD size = DWORD(offsetof(SG_REQ, sr_sglist) + c.lengths.size() * sizeof(SG_BUF));
            ASSERT_TRUE(DeviceIoControl(h, code, &req, size, nullptr, 0, nullptr, nullptr))
                << c.name << (write ? " write " : " read ") << GetLastError();
            EXPECT_EQ(req.sr_status, 0u) << c.name;
            if (!write) {
                EXPECT_EQ(memcmp(at, data.data(), data.size()), 0) << c.name;
                EXPECT_EQ(std::vector<uint8_t>(at + data.size(), at + room),
                          std::vector<uint8_t>(room - data.size(), kUntouched))
                    << c.name << ": bytes past the run";
            }
        }
        std::vector<uint8_t> stored(data.size());
        card.ReadData(uint64_t(first) * 512, stored.data(), stored.size());
        EXPECT_EQ(stored, data) << c.name;
        first += c.sectors;
    }
    // Buffers that together hold less than the run are refused, and nothing is written.
    std::vector<uint8_t> small(1023, 1);
    SG_REQ req;
    memset(&req, 0, sizeof req);
    req.sr_start = 0;
    req.sr_num_sec = 2;
    req.sr_num_sg = 1;
    req.sr_sglist[0].sb_buf = small.data();
    req.sr_sglist[0].sb_len = DWORD(small.size());
    unsigned written = card.GetStats().blocksWritten;
    // The full record size is passed, so the refusal comes from the short buffer and not from a
    // truncated record.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_WRITE, &req, sizeof req, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(card.GetStats().blocksWritten, written);
    EXPECT_TRUE(rig.Close(h));
}
