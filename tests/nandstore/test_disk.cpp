// The NAND flash disk "DSK1:" through the device manager and the storage client, on a 512-byte-page
// chip: data survive a reload, reclaim, factory and grown bad blocks, bit flips, read failures and the
// request records at odd addresses.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ce_disk.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "sim/nand/nand_board.h"

namespace {

const DWORD kSector = 512;
const DWORD kPagesPerBlock = 32;
const DWORD kFirstUsableBlock = 2048;  // the first 32 MiB stay with the boot software
const DWORD kSpareBadMark = 5;         // 512-byte page, 8-bit bus
const DWORD kSpareReserved2 = 10;
const WORD kWrittenBit = 0x0001;
const WORD kStaleBit = 0x0002;

class DiskTest : public kvtest::RigTest {
protected:
    void SetUp() override {
        chip_ = &sim::AddNandDevices(board(), "K9F1208U0A");
        ASSERT_TRUE(rig.LoadBoardImage());
    }
    // Leaves only blocks [first, first + count) of the usable area unmarked: a small disk whose reclaim
    // a test can reach quickly.
    void KeepOnly(DWORD first, DWORD count) {
        for (DWORD b = kFirstUsableBlock; b < chip_->Geometry().blocks; ++b) {
            if (b < first || b >= first + count) {
                chip_->MarkFactoryBad(b);
            }
        }
    }
    void Start() {
        dev_ = rig.ActivateBuiltIn("NandFlash");
        ASSERT_NE(dev_, nullptr);
        ASSERT_TRUE(disk_.Open(u"DSK1:"));
        ASSERT_TRUE(disk_.GetInfo(&info_));
        ASSERT_EQ(info_.di_bytes_per_sect, kSector);
    }
    void Reload() {
        disk_.Close();
        ASSERT_TRUE(rig.Deactivate(dev_));
        Start();
    }
    void TearDown() override {
        disk_.Close();
        RigTest::TearDown();
    }
    std::vector<uint8_t> Pattern(DWORD sectors, unsigned seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> v(sectors * kSector);
        for (auto &b : v) b = (uint8_t)rng();
        return v;
    }
    // Writes and remembers what each sector should hold.
    void WriteRun(DWORD first, DWORD count, unsigned seed, DWORD buffers = 1) {
        std::vector<uint8_t> data = Pattern(count, seed);
        ASSERT_EQ(disk_.Write(first, count, data.data(), buffers), 0u) << first << "+" << count;
        for (DWORD i = 0; i < count; ++i) {
            image_[first + i].assign(data.begin() + i * kSector, data.begin() + (i + 1) * kSector);
        }
    }
    void CheckImage() {
        std::vector<uint8_t> back(kSector);
        for (const auto &s : image_) {
            ASSERT_EQ(disk_.Read(s.first, 1, back.data()), 0u) << "sector " << s.first;
            ASSERT_EQ(back, s.second) << "sector " << s.first;
        }
    }
    // The page that holds the live copy of a logical sector (written, not stale, its number in the spare).
    DWORD LivePage(DWORD logical) {
        const DWORD pageSize = chip_->Geometry().pageSize;
        for (DWORD row = kFirstUsableBlock * kPagesPerBlock; row < chip_->Geometry().Pages(); ++row) {
            if (chip_->Erased(row)) {
                continue;
            }
            std::vector<uint8_t> p = chip_->Page(row);
            const uint8_t *spare = p.data() + pageSize;
            WORD status = (WORD)(spare[kSpareReserved2] | spare[kSpareReserved2 + 1] << 8);
            DWORD number;
            memcpy(&number, spare + 12, sizeof number);
            if (!(status & kWrittenBit) && (status & kStaleBit) && number == logical) {
                return row;
            }
        }
        return ~0u;
    }
    std::set<DWORD> MarkedBlocks() {
        std::set<DWORD> marked;
        for (DWORD b = kFirstUsableBlock; b < chip_->Geometry().blocks; ++b) {
            if (chip_->Page(b * kPagesPerBlock)[kSector + kSpareBadMark] != 0xFF) {
                marked.insert(b);
            }
        }
        return marked;
    }

    sim::NandChip *chip_ = nullptr;
    HANDLE dev_ = nullptr;
    kvos::DiskClient disk_;
    DISK_INFO info_ = {};
    std::map<DWORD, std::vector<uint8_t>> image_;
};

TEST_F(DiskTest, RandomWritesReadBackAfterAReload) {
    Start();
    // 2048 usable blocks less the spare reserve (4 + 2048 / 64).
    EXPECT_EQ(info_.di_total_sectors, (2048u - 36u) * kPagesPerBlock);
    std::mt19937 rng(42);
    for (int i = 0; i < 60; ++i) {
        DWORD count = 1 + rng() % 48;
        DWORD first = rng() % (info_.di_total_sectors - count);
        WriteRun(first, count, rng(), 1 + rng() % 4);
    }
    CheckImage();
    Reload();
    CheckImage();
    // A run read in one request with several buffers, and the old request codes.
    auto it = image_.begin();
    std::vector<uint8_t> back(kSector * 4);
    DWORD first = it->first;
    ASSERT_EQ(disk_.Read(first, 1, back.data(), 1, true), 0u);
    EXPECT_TRUE(std::equal(it->second.begin(), it->second.end(), back.begin()));
}

TEST_F(DiskTest, WritingTheDiskOverTwiceReclaimsAndNeverUsesBadBlocks) {
    const DWORD first = 3000, count = 24;
    KeepOnly(first, count);
    chip_->MarkFactoryBad(first + 5);  // a factory bad block inside the kept range
    Start();
    EXPECT_EQ(info_.di_total_sectors, (count - 1 - 4) * kPagesPerBlock);
    unsigned erasesBefore = chip_->Erases();
    for (unsigned pass = 0; pass < 2; ++pass) {
        for (DWORD s = 0; s < info_.di_total_sectors; s += 16) {
            WriteRun(s, 16, pass * 1000 + s, 2);
        }
    }
    // More pages were written than the blocks hold: blocks were reclaimed.
    EXPECT_GT(chip_->Erases() - erasesBefore, count);
    CheckImage();
    Reload();
    CheckImage();
    // Nothing was programmed outside the kept blocks, nor into the bad one.
    for (DWORD b = kFirstUsableBlock; b < chip_->Geometry().blocks; ++b) {
        if (b >= first && b < first + count && b != first + 5) {
            continue;
        }
        for (DWORD p = 1; p < kPagesPerBlock; ++p) {
            ASSERT_TRUE(chip_->Erased(b * kPagesPerBlock + p)) << "block " << b;
        }
    }
}

TEST_F(DiskTest, ProgramAndEraseFailuresLoseNothingAndMarkTheBlockBad) {
    const DWORD first = 3000, count = 16;
    KeepOnly(first, count);
    Start();
    const std::set<DWORD> factory = MarkedBlocks();
    WriteRun(0, 40, 1);
    chip_->FailNextProgram();
    WriteRun(40, 8, 2);  // the failing block held sectors 32-39 and 40: all moved
    std::set<DWORD> marked = MarkedBlocks();
    ASSERT_EQ(marked.size(), factory.size() + 1);
    CheckImage();
    // The next erase is the one of the next block opened for writing.
    chip_->FailNextErase();
    WriteRun(48, 64, 3);
    ASSERT_EQ(MarkedBlocks().size(), factory.size() + 2);
    CheckImage();
    Reload();
    CheckImage();
    EXPECT_EQ(MarkedBlocks().size(), factory.size() + 2);
    // The layer keeps writing in the blocks that are left.
    WriteRun(100, 32, 4);
    CheckImage();
}

TEST_F(DiskTest, BitFlipsAndReadFailures) {
    Start();
    WriteRun(10, 3, 7);
    const DWORD pages[3] = {LivePage(10), LivePage(11), LivePage(12)};
    for (DWORD p : pages) {
        ASSERT_NE(p, ~0u);
    }
    std::vector<uint8_t> back(3 * kSector);
    // One data bit per chunk is corrected: the client never sees it.
    chip_->FlipOnNextRead(pages[0], 100, 0x08);
    chip_->FlipOnNextRead(pages[0], 300, 0x01);
    ASSERT_EQ(disk_.Read(10, 3, back.data()), 0u);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + kSector, image_[10].begin()));
    // A flipped code bit fails the read; the sector before it has been delivered.
    memset(back.data(), 0, back.size());
    chip_->FlipOnNextRead(pages[1], kSector + 1, 0x40);
    kv::LogClear();
    EXPECT_EQ(disk_.Read(10, 3, back.data()), (DWORD)ERROR_READ_FAULT);
    EXPECT_TRUE(kv::LogContains("ECC is invalid. Sector " + std::to_string(pages[1]))) << kv::LogText();
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + kSector, image_[10].begin()));
    // Two data bits in one chunk.
    chip_->FlipOnNextRead(pages[2], 7, 0x81);
    EXPECT_EQ(disk_.Read(12, 1, back.data()), (DWORD)ERROR_READ_FAULT);
    EXPECT_TRUE(kv::LogContains("More than one error detected, unable to correct. Sector " + std::to_string(pages[2])));
    // The flips were on reads only: the data are intact.
    CheckImage();
}

TEST_F(DiskTest, RequestRecordAndBuffersAtOddAddresses) {
    Start();
    std::vector<uint8_t> data = Pattern(3, 9);
    kvtest::OddBuffer wbuf(data.size()), rbuf(data.size());
    memcpy(wbuf.data(), data.data(), data.size());
    // The record at an odd address, two buffers at odd addresses splitting a sector.
    auto request = [](DWORD code, HANDLE h, uint8_t *buf) {
        const DWORD header = (DWORD)offsetof(SG_REQ, sr_sglist);
        kvtest::OddBuffer raw(header + 2 * sizeof(SG_BUF));
        SG_REQ req = {};
        req.sr_start = 20;
        req.sr_num_sec = 3;
        req.sr_num_sg = 2;
        req.sr_sglist[0] = SG_BUF{buf, 700};
        req.sr_sglist[1] = SG_BUF{buf + 700, 3 * kSector - 700};
        memcpy(raw.data(), &req, raw.size());
        DWORD ret = 0;
        BOOL ok = DeviceIoControl(h, code, raw.data(), raw.size(), nullptr, 0, &ret, nullptr);
        DWORD status = raw.Get<DWORD>(offsetof(SG_REQ, sr_status));
        return ok && status == 0;
    };
    EXPECT_TRUE(request(IOCTL_DISK_WRITE, disk_.Handle(), wbuf.data()));
    EXPECT_TRUE(request(IOCTL_DISK_READ, disk_.Handle(), rbuf.data()));
    EXPECT_EQ(memcmp(rbuf.data(), data.data(), data.size()), 0);
    // Information records at odd addresses.
    kvtest::OddBuffer out(sizeof(STORAGEDEVICEINFO));
    DWORD ret = 0;
    ASSERT_TRUE(DeviceIoControl(disk_.Handle(), IOCTL_DISK_GETINFO, nullptr, 0, out.data(), sizeof(DISK_INFO),
                                &ret, nullptr));
    DISK_INFO di = out.Get<DISK_INFO>();
    EXPECT_EQ(di.di_total_sectors, info_.di_total_sectors);
    ASSERT_TRUE(DeviceIoControl(disk_.Handle(), IOCTL_DISK_DEVICE_INFO, out.data(), sizeof(STORAGEDEVICEINFO),
                                nullptr, 0, &ret, nullptr));
    STORAGEDEVICEINFO sdi = out.Get<STORAGEDEVICEINFO>();
    EXPECT_EQ(sdi.cbSize, sizeof sdi);
    EXPECT_EQ(sdi.dwDeviceClass, STORAGE_DEVICE_CLASS_BLOCK);
    EXPECT_EQ(sdi.dwDeviceFlags, STORAGE_DEVICE_FLAG_READWRITE);
}

TEST_F(DiskTest, BadRequestsDeletedSectorsAndStreamCalls) {
    Start();
    std::vector<uint8_t> buf(2 * kSector);
    EXPECT_EQ(disk_.Read(info_.di_total_sectors - 1, 2, buf.data()), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(disk_.Write(info_.di_total_sectors, 1, buf.data()), (DWORD)ERROR_INVALID_PARAMETER);
    disk_.SetSectorSize(kSector - 1);  // buffers that do not add up to the sectors
    EXPECT_EQ(disk_.Read(0, 1, buf.data()), (DWORD)ERROR_INVALID_PARAMETER);
    disk_.SetSectorSize(kSector);
    WriteRun(5, 2, 11);
    DELETE_SECTOR_INFO del = {sizeof del, 5, 1};
    DWORD ret = 0;
    ASSERT_TRUE(DeviceIoControl(disk_.Handle(), IOCTL_DISK_DELETE_SECTORS, &del, sizeof del, nullptr, 0, &ret, nullptr));
    image_.erase(5);
    ASSERT_EQ(disk_.Read(5, 1, buf.data()), 0u);
    EXPECT_EQ(buf[0], 0xFF);  // a sector without data reads erased
    Reload();
    CheckImage();
    ASSERT_EQ(disk_.Read(5, 1, buf.data()), 0u);
    EXPECT_EQ(buf[0], 0xFF);
    uint8_t byte = 0;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(disk_.Handle(), &byte, 1, &n, nullptr));
    EXPECT_FALSE(WriteFile(disk_.Handle(), &byte, 1, &n, nullptr));
}

}  // namespace
