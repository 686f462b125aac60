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
const DWORD kSpareReserved1 = 12;
const DWORD kSpareCode0 = 0;           // first code byte of chunk 0
const WORD kWrittenBit = 0x0001;
const WORD kStaleBit = 0x0002;
const DWORD kSectorBits = 0x3FFFF;     // the logical sector's part of the page's sector number
const DWORD kErrorDiskFull = 112;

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
    // Every live page of blocks [first, first + count): logical sector -> row.
    std::map<DWORD, DWORD> LiveRows(DWORD first, DWORD count) {
        std::map<DWORD, DWORD> rows;
        const DWORD pageSize = chip_->Geometry().pageSize;
        const std::set<DWORD> marked = MarkedBlocks();
        for (DWORD row = first * kPagesPerBlock; row < (first + count) * kPagesPerBlock; ++row) {
            if (chip_->Erased(row) || marked.count(row / kPagesPerBlock)) {
                continue;
            }
            std::vector<uint8_t> p = chip_->Page(row);
            WORD status = (WORD)(p[pageSize + kSpareReserved2] | p[pageSize + kSpareReserved2 + 1] << 8);
            DWORD number;
            memcpy(&number, p.data() + pageSize + kSpareReserved1, sizeof number);
            if (!(status & kWrittenBit) && (status & kStaleBit)) {
                rows[number & kSectorBits] = row;
            }
        }
        return rows;
    }
    // The page that holds the live copy of a logical sector (written, not stale, its number in the spare).
    DWORD LivePage(DWORD logical) {
        std::map<DWORD, DWORD> rows = LiveRows(kFirstUsableBlock, chip_->Geometry().blocks - kFirstUsableBlock);
        auto it = rows.find(logical);
        return it == rows.end() ? ~0u : it->second;
    }
    // Rewrites the whole disk but the sectors in skip, one sector per request.
    void RewriteAll(unsigned seed, const std::set<DWORD> &skip = {}) {
        for (DWORD s = 0; s < info_.di_total_sectors; ++s) {
            if (!skip.count(s)) {
                WriteRun(s, 1, seed + s);
            }
        }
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
    WriteRun(40, 8, 2);  // the failing block takes no more writes; its sectors stay where they are
    CheckImage();
    // The next erase is the one of the next block opened for writing: marked bad at once.
    chip_->FailNextErase();
    WriteRun(48, 64, 3);
    ASSERT_EQ(MarkedBlocks().size(), factory.size() + 1);
    CheckImage();
    // Writing the disk over reclaims the block whose program failed: its sectors move, it is marked.
    RewriteAll(100);
    EXPECT_EQ(MarkedBlocks().size(), factory.size() + 2);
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
    // A flipped code bit or two data bits on one read: the read is tried again and succeeds.
    chip_->FlipOnNextRead(pages[1], kSector + 1, 0x40);
    chip_->FlipOnNextRead(pages[2], 7, 0x81);
    kv::LogClear();
    ASSERT_EQ(disk_.Read(10, 3, back.data()), 0u);
    EXPECT_TRUE(kv::LogContains("ECC is invalid. Sector " + std::to_string(pages[1]))) << kv::LogText();
    EXPECT_TRUE(kv::LogContains("More than one error detected, unable to correct. Sector " + std::to_string(pages[2])));
    CheckImage();
    // Damage that is stored fails every read: the sector is reported unreadable, the one before it has
    // been delivered.
    std::vector<uint8_t> stored = chip_->Page(pages[1]);
    stored[kSector + 1] ^= 0x40;
    chip_->SetPage(pages[1], stored);
    memset(back.data(), 0, back.size());
    EXPECT_EQ(disk_.Read(10, 3, back.data()), (DWORD)ERROR_READ_FAULT);
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + kSector, image_[10].begin()));
    stored = chip_->Page(pages[2]);
    stored[7] ^= 0x81;
    chip_->SetPage(pages[2], stored);
    EXPECT_EQ(disk_.Read(12, 1, back.data()), (DWORD)ERROR_READ_FAULT);
    // Written again, both read back.
    WriteRun(11, 2, 8);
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
    // Information records and their counts of bytes returned at odd addresses.
    kvtest::OddBuffer out(sizeof(STORAGEDEVICEINFO)), count(sizeof(DWORD));
    DWORD *counted = reinterpret_cast<DWORD *>(count.data());
    ASSERT_TRUE(DeviceIoControl(disk_.Handle(), IOCTL_DISK_GETINFO, nullptr, 0, out.data(), sizeof(DISK_INFO),
                                counted, nullptr));
    DISK_INFO di = out.Get<DISK_INFO>();
    EXPECT_EQ(di.di_total_sectors, info_.di_total_sectors);
    EXPECT_EQ(count.Get<DWORD>(), (DWORD)sizeof(DISK_INFO));
    ASSERT_TRUE(DeviceIoControl(disk_.Handle(), IOCTL_DISK_DEVICE_INFO, out.data(), sizeof(STORAGEDEVICEINFO),
                                nullptr, 0, counted, nullptr));
    EXPECT_EQ(count.Get<DWORD>(), (DWORD)sizeof(STORAGEDEVICEINFO));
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

// ---- Faults of the flash layer ----------------------------------------------------------------------

// A small disk of 16 usable blocks: 12 blocks of sectors and a reserve of 4.
class SmallDiskTest : public DiskTest {
protected:
    static constexpr DWORD kFirst = 3000, kBlocks = 16, kDiskSectors = 12 * kPagesPerBlock;
    void SetUp() override {
        DiskTest::SetUp();
        KeepOnly(kFirst, kBlocks);
        Start();
        ASSERT_EQ(info_.di_total_sectors, kDiskSectors);
    }
    DWORD Grown() { return (DWORD)MarkedBlocks().size() - (chip_->Geometry().blocks - kFirstUsableBlock - kBlocks); }
    void FillDisk(unsigned seed) {
        for (DWORD s = 0; s < kDiskSectors; s += 32) {
            WriteRun(s, 32, seed + s);
        }
    }
    // One-sector writes: a refused one leaves its sector as it was.
    DWORD WriteOne(DWORD sector, unsigned seed) {
        std::vector<uint8_t> data = Pattern(1, seed);
        DWORD status = disk_.Write(sector, 1, data.data());
        if (status == 0) {
            image_[sector] = data;
        }
        return status;
    }
};

TEST_F(SmallDiskTest, GrownBadBlocksComeOutOfTheReserveAndTheSizeStays) {
    FillDisk(1);
    std::mt19937 rng(5);
    // Two blocks go bad: the disk keeps its size and every sector, also after a reload.
    for (int i = 0; i < 400 && Grown() < 2; ++i) {
        chip_->FailNextErase();
        WriteRun(rng() % (kDiskSectors - 32), 32, rng());
    }
    ASSERT_EQ(Grown(), 2u);
    Reload();
    EXPECT_EQ(info_.di_total_sectors, kDiskSectors);
    CheckImage();
    // More blocks go bad until the reserve is used up: only then are writes refused, and nothing that
    // was written is lost.
    DWORD status = 0;
    for (int i = 0; i < 4000 && status == 0; ++i) {
        chip_->FailNextErase();
        status = WriteOne(rng() % kDiskSectors, rng());
    }
    EXPECT_EQ(status, kErrorDiskFull);
    EXPECT_GE(Grown(), 3u);
    CheckImage();
    Reload();
    EXPECT_EQ(info_.di_total_sectors, kDiskSectors);
    CheckImage();
}

TEST_F(SmallDiskTest, EraseFailuresDuringReclaimLeaveTheHalfEmptyDiskWritable) {
    std::mt19937 rng(11);
    const DWORD half = kDiskSectors / 2;
    // Reclaims run all the time over the first half; every few requests an erase fails.
    for (int i = 0; i < 300; ++i) {
        if (i % 40 == 39) {
            chip_->FailNextErase();
        }
        DWORD n = 1 + rng() % 16;
        std::vector<uint8_t> data = Pattern(n, rng());
        DWORD at = rng() % (half - n);
        ASSERT_EQ(disk_.Write(at, n, data.data()), 0u) << "request " << i << ", " << Grown() << " blocks gone bad";
        for (DWORD k = 0; k < n; ++k) {
            image_[at + k].assign(data.begin() + k * kSector, data.begin() + (k + 1) * kSector);
        }
    }
    EXPECT_GE(Grown(), 5u);
    Reload();
    CheckImage();
    WriteRun(0, 64, 3);
    CheckImage();
}

TEST_F(SmallDiskTest, AReclaimNeverErasesTheOnlyCopyOfASectorItCouldNotRead) {
    FillDisk(1);
    for (DWORD s = 0; s < kDiskSectors; s += 3) {
        WriteRun(s, 1, 500 + s);  // stale pages in every block
    }
    // One flipped code bit on the next read of every live page: the data are intact.
    for (const auto &lr : LiveRows(kFirst, kBlocks)) {
        chip_->FlipOnNextRead(lr.second, kSector + kSpareCode0, 0x04);
    }
    // Writes that make the layer reclaim, without a read of their own.
    for (DWORD s = 1; s < kDiskSectors; s += 3) {
        WriteRun(s, 1, 900 + s);
    }
    Reload();
    CheckImage();
    // A sector damaged for good (two data bits in one chunk): reported unreadable, never dropped.
    const DWORD damaged = 40;
    DWORD row = LiveRows(kFirst, kBlocks).at(damaged);
    std::vector<uint8_t> stored = chip_->Page(row);
    stored[9] ^= 0x11;
    chip_->SetPage(row, stored);
    image_.erase(damaged);
    RewriteAll(2000, {damaged});
    RewriteAll(3000, {damaged});
    std::vector<uint8_t> back(kSector);
    EXPECT_EQ(disk_.Read(damaged, 1, back.data()), (DWORD)ERROR_READ_FAULT);
    CheckImage();
    Reload();
    EXPECT_EQ(disk_.Read(damaged, 1, back.data()), (DWORD)ERROR_READ_FAULT);
    CheckImage();
    EXPECT_EQ(LiveRows(kFirst, kBlocks).at(damaged), row);
}

TEST_F(SmallDiskTest, TheNewerOfTwoLiveCopiesWinsAtTheNextLoad) {
    WriteRun(7, 1, 1);
    const DWORD oldRow = LivePage(7);
    ASSERT_EQ(oldRow % kPagesPerBlock, 0u);  // the first page of its block, before the newer copy
    // The old copy's stale mark fails to program (and so would a bad mark of its block).
    chip_->FailProgramsAt(oldRow, true);
    WriteRun(7, 1, 2);
    WriteRun(8, 1, 3);
    Reload();
    CheckImage();
    chip_->FailProgramsAt(oldRow, false);
}

TEST_F(SmallDiskTest, AFailedBadMarkIsReportedAndTheBlockKeepsNoCopy) {
    FillDisk(1);
    const DWORD row = LivePage(0);
    const DWORD block = row / kPagesPerBlock;
    // The block's first page takes no program: the stale mark of sector 0 fails, and later its bad mark.
    chip_->FailProgramsAt(row, true);
    kv::LogClear();
    RewriteAll(100);
    EXPECT_TRUE(kv::LogContains("FAL: block " + std::to_string(block) + " could not be marked bad")) << kv::LogText();
    // Nothing of the block is left to be taken for data at the next load, and it is not written again.
    RewriteAll(200);
    for (DWORD p = 0; p < kPagesPerBlock; ++p) {
        EXPECT_TRUE(chip_->Erased(block * kPagesPerBlock + p)) << "page " << p;
    }
    chip_->FailProgramsAt(row, false);
    Reload();
    CheckImage();
}

TEST_F(DiskTest, ScatterGatherBuffersMayHoldMoreThanTheRunAndSplitSectors) {
    Start();
    WriteRun(30, 4, 1);
    struct Case {
        const char *what;
        DWORD sectors;
        std::vector<DWORD> lengths;
    };
    const Case cases[] = {
        {"one sector in a 2049-byte buffer", 1, {2049}},
        {"two sectors in 300 + 724 bytes", 2, {300, 724}},
        {"three sectors, the last buffer longer than the rest of the run", 3, {1, 1000, 700}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (bool write : {true, false}) {
            std::vector<std::vector<uint8_t>> bufs;
            std::vector<uint8_t> data = Pattern(c.sectors, 77);
            DWORD at = 0;
            for (DWORD len : c.lengths) {
                bufs.emplace_back(len, 0xA5);
                if (write) {
                    DWORD n = std::min<DWORD>(len, data.size() > at ? (DWORD)data.size() - at : 0);
                    memcpy(bufs.back().data(), data.data() + at, n);
                }
                at += len;
            }
            SG_REQ req = {};
            req.sr_start = 30;
            req.sr_num_sec = c.sectors;
            req.sr_num_sg = (DWORD)bufs.size();
            for (size_t i = 0; i < bufs.size(); ++i) {
                req.sr_sglist[i] = SG_BUF{bufs[i].data(), (DWORD)bufs[i].size()};
            }
            DWORD ret = 0;
            ASSERT_TRUE(DeviceIoControl(disk_.Handle(), write ? IOCTL_DISK_WRITE : IOCTL_DISK_READ, &req,
                                        (DWORD)(offsetof(SG_REQ, sr_sglist) + bufs.size() * sizeof(SG_BUF)), nullptr,
                                        0, &ret, nullptr));
            EXPECT_EQ(req.sr_status, 0u);
            at = 0;
            for (const auto &b : bufs) {
                for (DWORD i = 0; i < b.size(); ++i, ++at) {
                    // The run fills the buffers in order; the bytes past it are left alone.
                    uint8_t want = at < data.size() ? data[at] : 0xA5;
                    ASSERT_EQ(b[i], want) << (write ? "write" : "read") << " byte " << at;
                }
            }
        }
        for (DWORD k = 0; k < c.sectors; ++k) {
            std::vector<uint8_t> data = Pattern(c.sectors, 77);
            image_[30 + k].assign(data.begin() + k * kSector, data.begin() + (k + 1) * kSector);
        }
        CheckImage();
    }
    // Buffers holding less than the run are still refused.
    std::vector<uint8_t> shortBuf(kSector * 2 - 1);
    SG_REQ req = {};
    req.sr_start = 30;
    req.sr_num_sec = 2;
    req.sr_num_sg = 1;
    req.sr_sglist[0] = SG_BUF{shortBuf.data(), (DWORD)shortBuf.size()};
    DWORD ret = 0;
    EXPECT_FALSE(DeviceIoControl(disk_.Handle(), IOCTL_DISK_READ, &req, sizeof req, nullptr, 0, &ret, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// Pages written before the layer recorded the disk size and the write sequence still load.
TEST_F(DiskTest, PagesOfTheEarlierLayoutStillLoad) {
    KeepOnly(3000, 16);
    Start();
    const DWORD total = info_.di_total_sectors;
    for (DWORD s = 0; s < total; s += 16) {
        WriteRun(s, 16, s);
    }
    WriteRun(3, 10, 99);  // stale copies too
    disk_.Close();
    ASSERT_TRUE(rig.Deactivate(dev_));
    const DWORD pageSize = chip_->Geometry().pageSize;
    for (DWORD row = 3000 * kPagesPerBlock; row < 3016 * kPagesPerBlock; ++row) {
        if (chip_->Erased(row)) continue;
        std::vector<uint8_t> p = chip_->Page(row);
        uint8_t *spare = p.data() + pageSize;
        DWORD number;
        memcpy(&number, spare + kSpareReserved1, sizeof number);
        number &= kSectorBits;
        memcpy(spare + kSpareReserved1, &number, sizeof number);
        spare[kSpareReserved2] |= 0xFC;
        spare[kSpareReserved2 + 1] = 0xFF;
        chip_->SetPage(row, p);
    }
    Start();
    EXPECT_EQ(info_.di_total_sectors, total);
    CheckImage();
    WriteRun(0, 40, 7);
    Reload();
    CheckImage();
}

}  // namespace
