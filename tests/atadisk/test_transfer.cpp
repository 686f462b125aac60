// Sector transfers through "DSK1:": chunking into commands, the task file, range checks, scatter
// buffers, device errors, a stuck device, register faults, the double-buffer sizes and both register
// spaces; data survive a reload of the drivers.
#include "ata_fixture.h"

namespace atatest {
namespace {

using Cmd = sim::AtaDisk::Command;
const uint8_t kRead = sim::ata::CMD_READ;
const uint8_t kWrite = sim::ata::CMD_WRITE;
// LBA addressing with device 0. The low four bits of this register carry sector bits 24-27, so the
// value fits only sectors below 2^24; a higher one changes it, as in the task file test.
const uint8_t kLbaDev0 = 0xE0;

class AtaTransferTest : public AtaTest {
protected:
    // Commands after init (the identify) only.
    std::vector<Cmd> TransferCommands() const {
        std::vector<Cmd> v;
        for (const Cmd &c : Commands())
            if (c.command != sim::ata::CMD_IDENTIFY) v.push_back(c);
        return v;
    }
};

// The double buffer limits how much one read command moves: 4096 bytes are 8 sectors, so 20
// sectors go out as 8 + 8 + 4, starting at 4096, 4104 and 4112. The start sector 4096 is only by
// coincidence the same number as the buffer size.
TEST_F(AtaTransferTest, ReadOfTwentySectorsIsThreeCommandsWithChunk4096) {
    KeyOptions o;
    o.doubleBufferSize = 4096;
    ASSERT_TRUE(StartAndOpen(o));
    std::vector<uint8_t> want = PatternData(4096, 20);
    // The sectors are put straight into the disk model, so the read is checked without relying on
    // the driver's own write path.
    for (uint32_t s = 0; s < 20; ++s) disk_->WriteSector(4096 + s, want.data() + s * kSector);
    std::vector<uint8_t> got;
    ASSERT_EQ(Transfer(false, 4096, 20, &got), 0u);
    EXPECT_EQ(got, want);
    EXPECT_EQ(TransferCommands(),
              (std::vector<Cmd>{{kRead, 4096, 8, kLbaDev0}, {kRead, 4104, 8, kLbaDev0}, {kRead, 4112, 4, kLbaDev0}}));
}

TEST_F(AtaTransferTest, StorageClientMovesDataThroughTheDisk) {
    ASSERT_TRUE(Start());
    kvos::DiskClient client;
    ASSERT_TRUE(client.Open(u"DSK1:"));
    std::vector<uint8_t> out = PatternData(77, 40, 5);
    ASSERT_EQ(client.Write(77, 40, out.data(), 3), 0u);
    std::vector<uint8_t> in(out.size());
    ASSERT_EQ(client.Read(77, 40, in.data(), 2, true), 0u);
    EXPECT_EQ(in, out);
    // The last of the 40 sectors is 77 + 39 = 116. Reading it from the model shows that the data
    // landed at the right place, which a matching write and read through the driver could not
    // prove.
    uint8_t sector[kSector];
    disk_->ReadSector(116, sector);
    EXPECT_EQ(memcmp(sector, out.data() + 39 * kSector, kSector), 0);
}

// 131072 bytes are 256 sectors, the most one command can carry, as the count register has 8 bits
// and 0 stands for 256. The write goes out whole, while the read is split in two halves, the
// second at 131072 + 128 = 131200. Both directions thus use the same buffer size differently.
TEST_F(AtaTransferTest, FullCountIsOneWriteCommandWithCountRegisterZero) {
    disk_->SetSectors(kSectorsOf16GiB);
    KeyOptions o;
    o.doubleBufferSize = 131072;
    ASSERT_TRUE(StartAndOpen(o));
    std::vector<uint8_t> data = PatternData(131072, 256, 3);
    ASSERT_EQ(Transfer(true, 131072, 256, &data), 0u);
    std::vector<uint8_t> back;
    ASSERT_EQ(Transfer(false, 131072, 256, &back), 0u);
    EXPECT_EQ(back, data);
    // The log's count 256 is a count register of 0; the read stages at most 128 sectors per command.
    EXPECT_EQ(TransferCommands(), (std::vector<Cmd>{{kWrite, 131072, 256, kLbaDev0},
                                                    {kRead, 131072, 128, kLbaDev0},
                                                    {kRead, 131200, 128, kLbaDev0}}));
}

TEST_F(AtaTransferTest, TaskFileCarriesLbaBytesAndKeepsDeviceZero) {
    // The size is set before the driver loads because the identify at load is what reports it. The
    // card has to be large, as only a sector number above 2^24 puts anything into the low bits of
    // device/head.
    disk_->SetSectors(kSectorsOf16GiB);
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> data;
    ASSERT_EQ(Transfer(false, 0x01020304, 1, &data), 0u);
    // LBA registers 04, 03, 02 and device/head 0xE1: bits 24-27 only, never the device-select bit.
    EXPECT_EQ(TransferCommands(), (std::vector<Cmd>{{kRead, 0x01020304, 1, 0xE1}}));
}

// With fromEnd, start counts back from the card's size: 8 means sectors - 8, and a run of 8 from
// there ends exactly at the end and is allowed. With 7 the run ends at sectors + 1 and is refused.
struct RangeCase {
    const char *name;
    DWORD start;  // from the end of the card when fromEnd
    bool fromEnd;
    DWORD count;
    DWORD result;
    uint32_t sectors = sim::ata::DEFAULT_SECTORS;  // the card's identify words
};

const uint32_t kLba28 = 1u << 28;
// The 64 sectors past the limit exist on the card but cannot be addressed, so a check against the
// reported size alone would let them through.
const uint32_t kBeyondLba28 = kLba28 + 64;  // a card larger than 28-bit addressing reaches

void PrintTo(const RangeCase &c, std::ostream *os) { *os << c.name; }

// The upper bound is the smaller of the card's size and 2^28, and a run may end at it but not pass
// it. For the large card, 2^28 - 8 plus 8 is accepted, while its last sector, 2^28 + 63, is
// refused although the card reports it.
const RangeCase kRangeCases[] = {
    {"EndsAtTheLastSector", 8, true, 8, 0},
    {"OneSectorBeyond", 7, true, 8, 87},
    {"WrapsIn32Bits", 0xFFFFFFF0u, false, 0x20, 87},  // start + count wraps to 0x10
    // On a card reporting more sectors than 28 bits reach, a sector at or past 2^28 would be masked
    // onto a low one: such runs are refused, whatever the card's size.
    {"EndsAtTheLba28Limit", kLba28 - 8, false, 8, 0, kBeyondLba28},
    {"StartsAtTheLba28Limit", kLba28, false, 1, 87, kBeyondLba28},
    {"CrossesTheLba28Limit", kLba28 - 1, false, 2, 87, kBeyondLba28},
    {"LastSectorOfALargeCard", 1, true, 1, 87, kBeyondLba28},
};

class AtaRangeTest : public AtaTransferTest, public ::testing::WithParamInterface<RangeCase> {};

// The buffer always has the exact length for the count, so a refusal can come only from the range.
// Reads and writes must agree on each case, and a refused run must not reach the card at all.
TEST_P(AtaRangeTest, RangeIsCheckedWithoutWrap) {
    const RangeCase &c = GetParam();
    disk_->SetSectors(c.sectors);
    ASSERT_TRUE(StartAndOpen());
    DWORD start = c.fromEnd ? c.sectors - c.start : c.start;
    std::vector<uint8_t> buf(c.count * kSector + 1);
    RawRequest r = MakeRequest(start, c.count, {{buf.data() + 1, c.count * kSector}});
    for (DWORD code : {IOCTL_DISK_READ, IOCTL_DISK_WRITE}) {
        // Cleared for each code, otherwise the read's command would be counted with the write's.
        disk_->ClearCommands();
        EXPECT_EQ(Send(code, r, r.size), c.result) << code;
        std::vector<Cmd> sent = TransferCommands();
        ASSERT_EQ(sent.size(), c.result == 0 ? 1u : 0u) << code;
        if (!sent.empty()) {
            EXPECT_EQ(sent[0].lba, start);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaRangeTest, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase> &i) { return std::string(i.param.name); });

// The three lengths add up to 512 + 1024 + 2560 = 4096 bytes, or 8 sectors, and the third buffer
// begins at byte 1536 of the data. The spare byte between a and b keeps them from being adjacent,
// so treating the list as one continuous block would show as shifted data.
TEST_F(AtaTransferTest, ThreeBuffersFillInOrder) {
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> want = PatternData(40, 8, 9);
    for (uint32_t s = 0; s < 8; ++s) disk_->WriteSector(40 + s, want.data() + s * kSector);
    std::vector<uint8_t> space(4096 + 3);
    uint8_t *a = space.data() + 1;    // 512 bytes
    uint8_t *b = a + 512 + 1;         // 1024 bytes
    uint8_t *c = b + 1024;            // 2560 bytes
    RawRequest r = MakeRequest(40, 8, {{a, 512}, {b, 1024}, {c, 2560}});
    // Starts at 1 so that the 0 expected below has to come from the request.
    DWORD status = 1;
    ASSERT_EQ(Send(IOCTL_DISK_READ, r, r.size, 3, &status), 0u);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(memcmp(a, want.data(), 512), 0);
    EXPECT_EQ(memcmp(b, want.data() + 512, 1024), 0);
    EXPECT_EQ(memcmp(c, want.data() + 1536, 2560), 0);
}

struct ErrorCase {
    const char *name;
    bool write;
    DWORD failingSector;  // of the 8 sectors from 200
    uint8_t error;
    DWORD result;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// The error register decides the result: 0x10 (ID not found) gives 27, 0x40 (uncorrectable) and
// 0x80 (bad block) give 9, and 0x04 (aborted) gives 1127. Failing sectors 0 and 7 cover the two
// ends of the run; for a write, an error on the last sector shows up only after all the data has
// been handed over.
const ErrorCase kErrorCases[] = {
    {"ReadSectorNotFound", false, 3, 0x10, 27},  {"ReadUncorrectable", false, 0, 0x40, 9},
    {"ReadBadBlock", false, 7, 0x80, 9},         {"ReadAborted", false, 2, 0x04, 1127},
    {"WriteSectorNotFound", true, 3, 0x10, 27},  {"WriteUncorrectable", true, 0, 0x40, 9},
    {"WriteBadBlockLast", true, 7, 0x80, 9},     {"WriteAbortedLast", true, 7, 0x04, 1127},
};

class AtaErrorTest : public AtaTransferTest, public ::testing::WithParamInterface<ErrorCase> {};

// The same code must arrive twice, as the call's error and in the request's status field. The log
// line must carry the raw register value, for example error=0x40 where the result is 9, since two
// register values share that result.
TEST_P(AtaErrorTest, ErrorRegisterBecomesTheResult) {
    const ErrorCase &c = GetParam();
    ASSERT_TRUE(StartAndOpen());
    disk_->InjectError(200 + c.failingSector, c.error);
    std::vector<uint8_t> data = PatternData(200, 8);
    DWORD status = 0;
    std::vector<uint8_t> space(8 * kSector + 1);
    memcpy(space.data() + 1, data.data(), data.size());
    RawRequest r = MakeRequest(200, 8, {{space.data() + 1, 8 * kSector}});
    EXPECT_EQ(Send(c.write ? IOCTL_DISK_WRITE : IOCTL_DISK_READ, r, r.size, 1, &status), c.result);
    EXPECT_EQ(status, c.result);
    char line[64];
    snprintf(line, sizeof line, "Atapi!CATAPIEBIDisk::ATAWaitForDisk> error=0x%x\r\n", c.error);
    EXPECT_TRUE(kv::LogContains(line));
    // The sectors before the failing one are on the card.
    if (c.write && c.failingSector > 0) {
        uint8_t sector[kSector];
        disk_->ReadSector(200, sector);
        EXPECT_EQ(memcmp(sector, data.data(), kSector), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ErrorCase> &i) { return std::string(i.param.name); });

// The wait for ready comes before the command is written, so a device that stays busy gives 31
// (ERROR_GEN_FAILURE) with no command sent.
TEST_F(AtaTransferTest, DeviceStuckBusyTimesOut) {
    ASSERT_TRUE(StartAndOpen());
    disk_->SetStuckBusy(true);
    std::vector<uint8_t> data;
    EXPECT_EQ(Transfer(false, 0, 1, &data), 31u);
    EXPECT_TRUE(kv::LogContains("Atapi!CATAPIEBIDisk::ATAWaitForDisk> WAIT_TYPE_RDY_NOERR wait timed out\r\n"));
    EXPECT_TRUE(TransferCommands().empty());
    disk_->SetStuckBusy(false);
}

// Accesses to the window fault from number fromNth onward; the earlier ones succeed.
struct FaultCase {
    const char *name;
    bool write;
    uint32_t window;
    unsigned fromNth;
    DWORD result;
    const char *message;
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

// The window decides who reports the fault. Command block accesses fail in ATARead or ATAWrite,
// with 30 (ERROR_READ_FAULT) or 29 (ERROR_WRITE_FAULT); the waits poll the control block and fail
// in ATAWaitForDisk with 5, whatever the direction.
const FaultCase kFaultCases[] = {
    {"ReadCommandBlock", false, sim::ata::COMMAND_BASE, 1, 30,
     "Atapi!CATAPIEBIDisk::ATARead> exception accessing device registers\r\n"},
    {"WriteCommandBlock", true, sim::ata::COMMAND_BASE, 1, 29,
     "Atapi!CATAPIEBIDisk::ATAWrite> exception accessing device registers\r\n"},
    // The ready wait before the command passes; the data-request wait faults.
    {"ReadWaitAfterCommand", false, sim::ata::CONTROL_BASE, 2, 5,
     "Atapi!CATAPIEBIDisk::ATAWaitForDisk> exception accessing device registers\r\n"},
    {"WriteWaitAfterCommand", true, sim::ata::CONTROL_BASE, 2, 5,
     "Atapi!CATAPIEBIDisk::ATAWaitForDisk> exception accessing device registers\r\n"},
};

class AtaFaultTest : public AtaTransferTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(AtaFaultTest, RegisterFaultIsReported) {
    const FaultCase &c = GetParam();
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> data = PatternData(0, 4);
    kv::RegisterFaultSet(c.window, sim::ata::WINDOW, c.fromNth);
    EXPECT_EQ(Transfer(c.write, 0, 4, &data), c.result);
    // Cleared before the log check and the second transfer, which needs working registers to show
    // that the driver has recovered.
    kv::RegisterFaultClear();
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    // The card still answers afterwards once it has finished what was cut off.
    disk_->Reset();
    std::vector<uint8_t> back;
    EXPECT_EQ(Transfer(false, 8, 1, &back), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaFaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

// Size 0 leaves no room for even one sector. Reads then fall back to one command per sector, here
// 10, 11 and 12, while a write is refused with 29 before anything is sent. The message has the
// PCMCIADisk prefix, unlike the CATAPIEBIDisk ones expected elsewhere in these tests.
TEST_F(AtaTransferTest, DoubleBufferSizeZeroReadsSectorBySectorAndRefusesWrites) {
    KeyOptions o;
    o.doubleBufferSize = 0;
    ASSERT_TRUE(StartAndOpen(o));
    std::vector<uint8_t> data;
    ASSERT_EQ(Transfer(false, 10, 3, &data), 0u);
    EXPECT_EQ(TransferCommands(),
              (std::vector<Cmd>{{kRead, 10, 1, kLbaDev0}, {kRead, 11, 1, kLbaDev0}, {kRead, 12, 1, kLbaDev0}}));
    // Without this the identify and the three reads would still be in the list that must be empty
    // after the refused write.
    disk_->ClearCommands();
    data = PatternData(10, 3);
    EXPECT_EQ(Transfer(true, 10, 3, &data), 29u);
    EXPECT_TRUE(kv::LogContains("Atapi!PCMCIADisk::ATAWrite> invalid double buffer size 0\r\n"));
    EXPECT_TRUE(Commands().empty());
}

class AtaSpaceTest : public AtaTransferTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(AtaSpaceTest, WriteAndReadBackInBothRegisterSpaces) {
    KeyOptions o;
    o.ioSpace = GetParam();
    ASSERT_TRUE(StartAndOpen(o));
    std::vector<uint8_t> data = PatternData(5000, 16, 1);
    ASSERT_EQ(Transfer(true, 5000, 16, &data), 0u);
    std::vector<uint8_t> back;
    ASSERT_EQ(Transfer(false, 5000, 16, &back), 0u);
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Spaces, AtaSpaceTest, ::testing::Values(0u, 1u));

// Only the drivers are unloaded; the disk model stays, as a card left in its slot would. Data
// still held back in the driver at unload would be missing from the read after the second start.
TEST_F(AtaTransferTest, DataSurviveAReloadOfTheDrivers) {
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> data = PatternData(900, 24, 7);
    ASSERT_EQ(Transfer(true, 900, 24, &data), 0u);
    rig.Close(dsk_);
    ASSERT_TRUE(rig.Deactivate(ide_));
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> back;
    ASSERT_EQ(Transfer(false, 900, 24, &back), 0u);
    EXPECT_EQ(back, data);
}

}  // namespace
}  // namespace atatest
