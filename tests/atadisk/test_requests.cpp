// The request dispatcher's checks before anything is opened, the device-information answer and the
// requests the library's base class answers.
#include "ata_fixture.h"

namespace atatest {
namespace {


// Each case varies one part of a read request. The header takes 20 bytes and each scatter pair 8,
// so one pair makes 28 bytes and a full request of eight pairs 20 + 8 * 8 = 84; 92 is room for a
// ninth. numSg and size are set independently, so a count can claim more pairs than the input
// holds: two pairs need 36 bytes, not 28.
struct InputCase {
    const char *name;
    DWORD numSg;
    DWORD size;
    DWORD bufferBytes;  // of the one 4096-byte buffer, as declared
    DWORD result;
    // Eight sectors of 512 bytes need exactly 4096 bytes, so a declared 4095 is one byte short.
    DWORD sectors = 8;
};

void PrintTo(const InputCase &c, std::ostream *os) { *os << c.name; }

// A read of sectors 0-7 with one 4096-byte buffer.
const InputCase kInputCases[] = {
    {"SizeOfOnePair", 1, 28, 4096, 0},
    {"HeaderOnly", 1, 20, 4096, 87},
    {"AboveAFullRequest", 1, 92, 4096, 87},
    {"NoBuffers", 0, 28, 4096, 87},
    {"NineBuffers", 9, 84, 4096, 87},
    {"ShortBuffer", 1, 28, 4095, 87},
    // A count of 0 with a pair in the input and nothing to move is still a bad request.
    {"NoBuffersNoSectors", 0, 28, 4096, 87, 0},
    // Two pairs declared, the input holding one: the second is not taken from what lies past the input.
    {"SecondPairPastTheInput", 2, 28, 4096, 87},
};

class AtaInputTest : public AtaTest, public ::testing::WithParamInterface<InputCase> {};

// An accepted case must reach the card as one command; a refused one must leave neither a command
// nor an open caller buffer.
TEST_P(AtaInputTest, RequestIsCheckedBeforeAnythingIsOpened) {
    const InputCase &c = GetParam();
    ASSERT_TRUE(StartAndOpen());
    // Drops the identify sent at load, so that the count below covers this request alone.
    disk_->ClearCommands();
    std::vector<uint8_t> buf(4097);
    RawRequest r = MakeRequest(0, c.sectors, {{buf.data() + 1, c.bufferBytes}});
    r.req.sr_num_sg = c.numSg;
    // A stale pair behind the first must never be used.
    r.req.sr_sglist[1] = SG_BUF{buf.data() + 1, 4096};
    long open = kv::Snapshot().n[kv::RES_CALLER_BUFFERS];
    std::vector<uint8_t> bytes(100);
    // The whole record is copied, also the part past c.size. In SecondPairPastTheInput the second
    // pair therefore does lie in memory right behind the 28 bytes, and a check of the count alone
    // would find it usable. The offset of 1 puts the record at an odd address.
    memcpy(bytes.data() + 1, &r.req, sizeof r.req);
    SetLastError(0);
    BOOL ok = DeviceIoControl(dsk_, IOCTL_DISK_READ, bytes.data() + 1, c.size, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(ok ? 0u : GetLastError(), c.result);
    EXPECT_EQ(disk_->Commands().size(), c.result == 0 ? 1u : 0u);
    EXPECT_EQ(kv::Snapshot().n[kv::RES_CALLER_BUFFERS], open);
}

// The case name becomes part of the test name, so GoogleTest needs it unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, AtaInputTest, ::testing::ValuesIn(kInputCases),
                         [](const ::testing::TestParamInfo<InputCase> &i) { return std::string(i.param.name); });

class AtaRequestTest : public AtaTest {};

// Null with a plausible size and a valid pointer with size 0 are tried separately, since a check
// for one does not catch the other.
TEST_F(AtaRequestTest, NullOrEmptyInputIsRefused) {
    ASSERT_TRUE(StartAndOpen());
    uint8_t b[4] = {};
    for (DWORD code : {(DWORD)IOCTL_DISK_READ, (DWORD)DISK_IOCTL_WRITE}) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(dsk_, code, nullptr, 28, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), 87u);
        EXPECT_FALSE(DeviceIoControl(dsk_, code, b, 0, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), 87u);
    }
}

// The good buffer stands first, so the request fails only because of its second pair. The
// open-buffer count must then be back at its earlier value, which covers a first buffer opened
// before the second was refused.
TEST_F(AtaRequestTest, BadDataBufferIsRefusedAndNothingStaysOpen) {
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> good(4096), bad(4096);
    kv::BadRangeAdd(bad.data(), bad.size());
    RawRequest r = MakeRequest(0, 16, {{good.data(), 4096}, {bad.data(), 4096}});
    long open = kv::Snapshot().n[kv::RES_CALLER_BUFFERS];
    EXPECT_EQ(Send(IOCTL_DISK_READ, r, r.size), 87u);
    EXPECT_EQ(kv::Snapshot().n[kv::RES_CALLER_BUFFERS], open);
    kv::BadRangesClear();
}

// profileLine is registry text added to the device key; with nothing added, the answer is PCMCIA.
struct InfoCase {
    const char *name;
    const char *profileLine;
    const char16_t *profile;
};

void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.name; }

const InfoCase kInfoCases[] = {
    {"DefaultProfile", "", u"PCMCIA"},
    {"ProfileFromTheDeviceKey", "\"Profile\"=\"CFCard\"\n", u"CFCard"},
};

class AtaInfoTest : public AtaTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(AtaInfoTest, DeviceInformationIsFilled) {
    KeyOptions o;
    o.extraDevice = GetParam().profileLine;
    ASSERT_TRUE(StartAndOpen(o));
    // The 0xAA fill makes a field the driver leaves out fail its comparison below. The record and
    // the returned count both start at odd addresses, hence the memcpy calls instead of plain
    // dereferences.
    std::vector<uint8_t> space(sizeof(STORAGEDEVICEINFO) + 1, 0xAA);
    uint8_t *at = space.data() + 1;
    DWORD cb = 0x1234;
    memcpy(at, &cb, sizeof cb);
    std::vector<uint8_t> ret(5);
    // The record is passed as the input buffer and the driver writes its answer into it. The size
    // that counts is the 80 given here, not cbSize, which holds 0x1234.
    ASSERT_TRUE(DeviceIoControl(dsk_, IOCTL_DISK_DEVICE_INFO, at, 80, nullptr, 0, (PDWORD)(ret.data() + 1), nullptr));
    DWORD returned;
    memcpy(&returned, ret.data() + 1, sizeof returned);
    EXPECT_EQ(returned, 80u);
    STORAGEDEVICEINFO info;
    memcpy(&info, at, sizeof info);
    EXPECT_EQ(info.cbSize, 0x1234u);  // left as the caller wrote it
    EXPECT_EQ(std::u16string(info.szProfile), std::u16string(GetParam().profile));
    EXPECT_EQ(info.dwDeviceClass, 1u);
    EXPECT_EQ(info.dwDeviceType, 0x40000024u);
    EXPECT_EQ(info.dwDeviceFlags, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AtaInfoTest, ::testing::ValuesIn(kInfoCases),
                         [](const ::testing::TestParamInfo<InfoCase> &i) { return std::string(i.param.name); });

// Half a record gives 122 (ERROR_INSUFFICIENT_BUFFER) and changes nothing: the returned count
// stays 7 and the fill stays whole. A null record with the full size gives 87
// (ERROR_INVALID_PARAMETER) instead.
TEST_F(AtaRequestTest, ShortOrNullDeviceInformationRecord) {
    ASSERT_TRUE(StartAndOpen());
    std::vector<uint8_t> rec(80, 0xAA);
    DWORD returned = 7;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(dsk_, IOCTL_DISK_DEVICE_INFO, rec.data(), 40, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(returned, 7u);
    EXPECT_EQ(rec, std::vector<uint8_t>(80, 0xAA));
    EXPECT_FALSE(DeviceIoControl(dsk_, IOCTL_DISK_DEVICE_INFO, nullptr, 80, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
}

TEST_F(AtaRequestTest, OtherCodesReachTheBaseClass) {
    ASSERT_TRUE(StartAndOpen());
    WCHAR name[32] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(dsk_, DISK_IOCTL_GETNAME, nullptr, 0, name, sizeof name, &returned, nullptr));
    EXPECT_EQ(std::u16string(name), u"PC Card ATA Disk");
    DISK_INFO info = {};
    ASSERT_TRUE(DeviceIoControl(dsk_, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info, &returned, nullptr));
    EXPECT_EQ(info.di_total_sectors, sim::ata::DEFAULT_SECTORS);
    // The library's flush is the delete-sectors request: it needs its record.
    DELETE_SECTOR_INFO del = {sizeof del, 8, 4};
    EXPECT_TRUE(DeviceIoControl(dsk_, IOCTL_DISK_DELETE_SECTORS, &del, sizeof del, nullptr, 0, nullptr, nullptr));
    struct {
        const char *what;
        void *in;
        DWORD size;
    } const noRecord[] = {{"null", nullptr, 0}, {"null with a size", nullptr, sizeof del}, {"short", &del, sizeof del - 1}};
    for (const auto &c : noRecord) {
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(dsk_, IOCTL_DISK_DELETE_SECTORS, c.in, c.size, nullptr, 0, nullptr, nullptr))
            << c.what;
        EXPECT_EQ(GetLastError(), 87u) << c.what;
    }
    // Starts at 0xFF so that the 0 expected below has to be written by the driver; 0 is D0, full
    // power.
    DWORD state = 0xFF;
    EXPECT_TRUE(DeviceIoControl(dsk_, IOCTL_POWER_GET, nullptr, 0, &state, sizeof state, &returned, nullptr));
    EXPECT_EQ(state, 0u);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(dsk_, IOCTL_DISK_FORMAT_MEDIA, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 50u);
    EXPECT_EQ(disk_->Commands().size(), 1u);  // the identify only
}

}  // namespace
}  // namespace atatest
