// eepromdev through the whole chain: "EEP1:" -> eepromdev -> "I2C1:" -> twibus -> controller and EEPROM
// models.
#include <gtest/gtest.h>

#include "twi_fixture.h"

namespace {

using namespace twitest;

const DWORD kPage = 64;
const DWORD kTotal = 256;  // the driver's "TotalSize": four pages of the model's array
const DWORD kFailed = (DWORD)-1;
const unsigned kResetAfterFailures = 3;  // failed tries of one request before the bus is freed

std::string EepromKey(const char *name, const std::string &values) {
    return std::string("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\") + name +
           "]\n\"Dll\"=\"eepromdev.dll\"\n\"Prefix\"=\"EEP\"\n" + values;
}

const char kValues[] =
    "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n";

std::vector<uint8_t> Pattern(DWORD n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (DWORD i = 0; i < n; ++i) {
        v[i] = (uint8_t)(seed + i * 7);
    }
    return v;
}

class Eeprom : public TwiBoardTest {
protected:
    void SetUp() override {
        TwiBoardTest::SetUp();
        LoadImage(std::string(kI2CKey) + EepromKey("EEPROM", kValues) + kAllZones);
        bus_ = Activate(u"Drivers\\BuiltIn\\I2C");
        ASSERT_NE(bus_, nullptr);
        eep_ = Activate(u"Drivers\\BuiltIn\\EEPROM");
        ASSERT_NE(eep_, nullptr);
        h_ = Open(u"EEP1:");
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }

    static DWORD Seek(HANDLE h, LONG distance, DWORD method) { return SetFilePointer(h, distance, nullptr, method); }
    static DWORD Position(HANDLE h) { return Seek(h, 0, FILE_CURRENT); }

    static DWORD WriteAt(HANDLE h, DWORD pos, const std::vector<uint8_t> &data) {
        Seek(h, (LONG)pos, FILE_BEGIN);
        DWORD n = 0;
        return WriteFile(h, data.data(), (DWORD)data.size(), &n, nullptr) ? n : kFailed;
    }

    static DWORD ReadAt(HANDLE h, DWORD pos, std::vector<uint8_t> *out) {
        Seek(h, (LONG)pos, FILE_BEGIN);
        DWORD n = 0;
        return ReadFile(h, out->data(), (DWORD)out->size(), &n, nullptr) ? n : kFailed;
    }

    std::vector<uint8_t> ModelBytes(DWORD pos, DWORD n) const {
        std::vector<uint8_t> all = eeprom_->Contents();
        return std::vector<uint8_t>(all.begin() + pos, all.begin() + pos + n);
    }

    // The lines are back with the controller, open-drain, after a recovery.
    void ExpectLinesWithTheController() const {
        for (unsigned pin : {I2C_PIN_TWD, I2C_PIN_TWCK}) {
            EXPECT_EQ(board_->pio().Function(pin), sim::PinFunction::PeriphA) << pin;
            EXPECT_TRUE(board_->pio().OpenDrain(pin)) << pin;
        }
    }

    HANDLE bus_ = nullptr;
    HANDLE eep_ = nullptr;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    sim::TwiFaultHook hook_;
};

// ---- Page split -------------------------------------------------------------------------------

TEST_F(Eeprom, WritesAreSplitAtPagesAndReadBack) {
    struct Chunk {
        uint32_t offset, length;
        bool operator==(const Chunk &o) const { return offset == o.offset && length == o.length; }
    };
    struct Case {
        DWORD pos, length;
        std::vector<Chunk> chunks;
    } cases[] = {
        {60, 10, {{60, 4}, {64, 6}}},
        {0, 128, {{0, 64}, {64, 64}}},
        {63, 1, {{63, 1}}},
    };
    uint8_t seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.pos << " length " << c.length);
        eeprom_->ClearPageWrites();
        twi_->ClearStats();
        std::vector<uint8_t> data = Pattern(c.length, seed++);
        ASSERT_EQ(WriteAt(h_, c.pos, data), c.length);
        EXPECT_EQ(Position(h_), c.pos + c.length);
        std::vector<Chunk> chunks;
        for (const auto &w : eeprom_->PageWrites()) {
            chunks.push_back(Chunk{w.offset, w.length});
        }
        EXPECT_TRUE(chunks == c.chunks);
        // One write and one read-back per page.
        EXPECT_EQ(twi_->GetStats().transfers, 2 * c.chunks.size());
        EXPECT_EQ(ModelBytes(c.pos, c.length), data);
        std::vector<uint8_t> back(c.length);
        ASSERT_EQ(ReadAt(h_, c.pos, &back), c.length);
        EXPECT_EQ(back, data);
    }
}

// Pages go out one write cycle apart: no sooner, and no later than the cycle plus the read-back.
// Reads and writes with the caller's buffer at an odd address.
TEST_F(Eeprom, TransfersWithTheBufferAtAnOddAddress) {
    kvtest::OddBuffer out(5), in(5, 0xEE);
    for (size_t i = 0; i < 5; ++i) {
        out.Put<uint8_t>((uint8_t)(0xC0 + i), i);
    }
    DWORD n = 0;
    Seek(h_, 3, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h_, out.data(), out.size(), &n, nullptr));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(ModelBytes(3, 5), (std::vector<uint8_t>{0xC0, 0xC1, 0xC2, 0xC3, 0xC4}));
    Seek(h_, 3, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(h_, in.data(), in.size(), &n, nullptr));
    EXPECT_EQ(memcmp(in.data(), out.data(), 5), 0);
}

TEST_F(Eeprom, PagesAreSpacedByOneWriteCycle) {
    kv::ClockSetScale(1.0);
    ASSERT_EQ(WriteAt(h_, 0, Pattern(kTotal, 3)), kTotal);
    std::vector<sim::Eeprom::PageWrite> writes = eeprom_->PageWrites();
    ASSERT_EQ(writes.size(), kTotal / kPage);
    for (size_t i = 1; i < writes.size(); ++i) {
        uint32_t gap = writes[i].tick - writes[i - 1].tick;
        EXPECT_GE(gap, 20u) << i;
        EXPECT_LT(gap, 40u) << i;
    }
}

// The first write after the driver loaded waits for no earlier write cycle: one page costs one cycle.
TEST_F(TwiBoardTest, FirstWriteAfterLoadDoesNotWait) {
    kv::ClockSetScale(1.0);
    LoadImage(std::string(kI2CKey) + EepromKey("EEPROM", kValues));
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\EEPROM"), nullptr);
    HANDLE h = Open(u"EEP1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE b = 0x5A;
    DWORD n = 0;
    kv::ClockSetTick(0);  // as at boot: a write cycle taken from tick 0 would still seem to run
    DWORD start = GetTickCount();
    ASSERT_TRUE(WriteFile(h, &b, 1, &n, nullptr));
    DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 20u);  // the page's own write cycle
    EXPECT_LT(took, 35u);  // and no second one in front of it
}

// ---- End of device and seek -------------------------------------------------------------------

TEST_F(Eeprom, SeekStaysInsideTheDevice) {
    struct Case {
        LONG distance;
        DWORD method;
        DWORD result;    // kFailed: refused
        DWORD position;  // afterwards
    } cases[] = {
        {255, FILE_BEGIN, 255, 255},
        {-1, FILE_END, 255, 255},
        {0, FILE_END, kFailed, 255},
        {10, FILE_BEGIN, 10, 10},
        {5, FILE_CURRENT, 15, 15},
        {-16, FILE_CURRENT, kFailed, 15},
        {0x7FFFFFFF, FILE_CURRENT, kFailed, 15},
        {-1, FILE_BEGIN, kFailed, 15},
        {256, FILE_BEGIN, kFailed, 15},
        {0, 3, kFailed, 15},
        {5, 0x10000, 5, 5},  // the method's low 16 bits: FILE_BEGIN
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " from " << c.method);
        EXPECT_EQ(Seek(h_, c.distance, c.method), c.result);
        EXPECT_EQ(Position(h_), c.position);
    }
}

TEST_F(Eeprom, TransfersStopAtTheEndOfTheDevice) {
    std::vector<uint8_t> data = Pattern(10, 9);
    EXPECT_EQ(WriteAt(h_, kTotal - 1, data), 1u);
    EXPECT_EQ(ModelBytes(kTotal - 1, 1), std::vector<uint8_t>(1, data[0]));
    // At the end a read returns nothing.
    std::vector<uint8_t> buf(10);
    DWORD n = 99;
    EXPECT_TRUE(ReadFile(h_, buf.data(), 10, &n, nullptr));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ReadAt(h_, kTotal - 6, &buf), 6u);
    // A length near 2^32 is cut to what is left, not wrapped past the check.
    std::vector<uint8_t> all(kTotal);
    Seek(h_, 16, FILE_BEGIN);
    EXPECT_TRUE(ReadFile(h_, all.data(), 0xFFFFFFF0u, &n, nullptr));
    EXPECT_EQ(n, kTotal - 16);
    EXPECT_TRUE(ReadFile(h_, all.data(), 1, &n, nullptr));
    EXPECT_EQ(n, 0u);
}

// ---- Retries, recovery, verification ----------------------------------------------------------

struct RetryCase {
    const char *name;
    bool write;
    unsigned nacks;  // address phases refused
    bool succeeds;
    size_t failures;  // failure messages
};

void PrintTo(const RetryCase &c, std::ostream *os) { *os << c.name; }

class EepromRetry : public Eeprom, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(EepromRetry, RetriesAndFreesTheBusOnce) {
    const RetryCase &c = GetParam();
    twi_->Bus().InsertHook(sim::twiboard::EEPROM_ADDRESS, &hook_);
    std::vector<uint8_t> data = Pattern(8, 5);
    eeprom_->Fill(4, data);
    ASSERT_EQ(Seek(h_, 4, FILE_BEGIN), 4u);
    kv::LogClear();
    hook_.NackAddresses(c.nacks);
    std::vector<uint8_t> buf(8);
    DWORD n = 0;
    BOOL ok = c.write ? WriteFile(h_, data.data(), 8, &n, nullptr) : ReadFile(h_, buf.data(), 8, &n, nullptr);
    EXPECT_EQ(ok != FALSE, c.succeeds);
    const std::string failure = c.write ? "WriteEEPROM: IOCTL_I2C_WRITE failed" : "ReadEEPROM: IOCTL_I2C_READ failed";
    EXPECT_EQ(kv::LogCount(failure), c.failures);
    EXPECT_EQ(kv::LogCount("Reseting EEPROM"), 1u);
    // The bus is freed after the third failed try, before the fourth.
    std::string log = kv::LogText();
    size_t reset = log.find("Reseting EEPROM");
    ASSERT_NE(reset, std::string::npos);
    size_t before = 0;
    for (size_t at = log.find(failure); at < reset; at = log.find(failure, at + 1)) {
        ++before;
    }
    EXPECT_EQ(before, (size_t)kResetAfterFailures);
    EXPECT_FALSE(kv::LogContains("ResetEEPROM: IOCTL_I2C_LOCK failed"));
    EXPECT_FALSE(kv::LogContains("ResetEEPROM: IOCTL_I2C_UNLOCK failed"));
    ExpectLinesWithTheController();
    if (c.succeeds) {
        EXPECT_EQ(n, 8u);
        EXPECT_EQ(Position(h_), 12u);
        if (!c.write) {
            EXPECT_EQ(buf, data);
        }
    } else {
        EXPECT_EQ(Position(h_), 4u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EepromRetry,
                         ::testing::Values(RetryCase{"ReadThreeFailuresThenSuccess", false, 3, true, 3},
                                           RetryCase{"WriteThreeFailuresThenSuccess", true, 3, true, 3},
                                           RetryCase{"ReadSixFailures", false, 100, false, 6},
                                           RetryCase{"WriteSixFailures", true, 100, false, 6}),
                         [](const ::testing::TestParamInfo<RetryCase> &i) { return std::string(i.param.name); });

// A chip that lost track of a transfer holds the data line low; nine pulses on the clock line free it.
TEST_F(Eeprom, StuckDataLineIsFreedByNineClockPulses) {
    std::vector<uint8_t> data = Pattern(4, 0x30);
    eeprom_->Fill(0, data);
    eeprom_->StickDataLine();
    kv::LogClear();
    std::vector<uint8_t> buf(4);
    ASSERT_EQ(ReadAt(h_, 0, &buf), 4u);
    EXPECT_EQ(buf, data);
    EXPECT_EQ(kv::LogCount("I2C Error: Timeout\r\n"), 3u);
    EXPECT_EQ(kv::LogCount("Reseting EEPROM"), 1u);
    EXPECT_EQ(eeprom_->RecoveryPulses(), 9u);
    EXPECT_FALSE(eeprom_->DataLineStuck());
    ExpectLinesWithTheController();
}

TEST_F(Eeprom, VerificationMismatchFailsTheWrite) {
    eeprom_->CorruptNextWrite();
    std::vector<uint8_t> data = Pattern(100, 2);
    EXPECT_EQ(WriteAt(h_, 0, data), kFailed);
    EXPECT_EQ(Position(h_), 0u);
    // The first page was written (wrongly) and nothing after it; no retry.
    ASSERT_EQ(eeprom_->PageWrites().size(), 1u);
    EXPECT_EQ(ModelBytes(0, 1), std::vector<uint8_t>(1, (uint8_t)~data[0]));
    EXPECT_FALSE(kv::LogContains("WriteEEPROM: IOCTL_I2C_WRITE failed"));
}

// A chip whose write cycle outlasts the driver's wait refuses the read-back for a while; the retries
// ride it out.
TEST_F(Eeprom, WriteCycleLongerThanTheWaitIsRidden) {
    // Real time, and a cycle well past the driver's 20 ms wait but shorter than one bus recovery
    // (about 118 ms), so a busy host cannot make the first read-back miss the cycle.
    kv::ClockSetScale(1.0);
    eeprom_->SetWriteCycleMs(100);
    kv::LogClear();
    std::vector<uint8_t> data = Pattern(10, 4);
    EXPECT_EQ(WriteAt(h_, 0, data), 10u);
    EXPECT_GE(kv::LogCount("ReadEEPROM: IOCTL_I2C_READ failed"), 1u);
    EXPECT_EQ(ModelBytes(0, 10), data);
}

// A read-back that fails all its tries cannot show the page wrong: the page counts as written.
TEST_F(Eeprom, UnreadablePageCountsAsWritten) {
    // Longer than the six tries of the read-back with their one recovery (about 150 ms).
    eeprom_->SetWriteCycleMs(10000);
    kv::LogClear();
    std::vector<uint8_t> data = Pattern(10, 6);
    EXPECT_EQ(WriteAt(h_, 0, data), 10u);
    EXPECT_EQ(Position(h_), 10u);
    EXPECT_EQ(kv::LogCount("ReadEEPROM: IOCTL_I2C_READ failed"), 6u);
    EXPECT_EQ(kv::LogCount("Reseting EEPROM"), 1u);
    EXPECT_FALSE(kv::LogContains("WriteEEPROM: IOCTL_I2C_WRITE failed"));
    EXPECT_EQ(ModelBytes(0, 10), data);
}

// ---- Initialisation, access, reload -----------------------------------------------------------

TEST_F(TwiBoardTest, EepromInitNeedsItsRegistryValues) {
    struct Case {
        const char *key;
        const char *values;
        bool loads;
    } cases[] = {
        {"E1", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:0\n\"TotalSize\"=dword:100\n", false},
        {"E2", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:401\n\"TotalSize\"=dword:100\n", false},
        {"E3", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:1\n\"TotalSize\"=dword:100\n", true},
        {"E4", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:400\n\"TotalSize\"=dword:100\n", true},
        {"E5", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n", false},
        {"E6", "\"I2CDevice\"=\"I2C1:\"\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n", false},
        {"E7", "\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n", false},
        {"E8", "\"I2CDevice\"=\"I2C10:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n",
         false},
        {"E9", "\"I2CDevice\"=dword:1\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n",
         false},
        // Two offset bytes reach 64 KiB; a two-wire address has seven bits.
        {"EA", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:10000\n",
         true},
        {"EB", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:10001\n",
         false},
        {"EC", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:7F\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n",
         true},
        {"ED", "\"I2CDevice\"=\"I2C1:\"\n\"I2CAddr\"=dword:80\n\"PageSize\"=dword:40\n\"TotalSize\"=dword:100\n",
         false},
    };
    std::string image = std::string(kI2CKey) + kAllZones;
    for (const Case &c : cases) {
        image += EepromKey(c.key, c.values);
    }
    LoadImage(image);
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        kv::Resources before = kv::Snapshot();
        HANDLE dev = ActivateDeviceEx(kv::Widen((std::string("Drivers\\BuiltIn\\") + c.key).c_str()).c_str(),
                                      nullptr, 0, nullptr);
        EXPECT_EQ(dev != nullptr, c.loads);
        if (dev) {
            EXPECT_TRUE(DeactivateDevice(dev));
        }
        EXPECT_EQ(kv::Snapshot(), before) << kv::ResourceDiff(before, kv::Snapshot());
    }
    EXPECT_TRUE(kv::LogContains("EEPROM: TotalSize 65537 is above the 65536 bytes two offset bytes reach\r\n"));
    EXPECT_TRUE(kv::LogContains("EEPROM: I2CAddr 0x80 is no 7-bit two-wire address\r\n"));
}

TEST_F(TwiBoardTest, EepromFailedInitLeavesNothingBehind) {
    LoadImage(std::string(kI2CKey) + EepromKey("EEPROM", kValues));
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    kvtest::WalkReport walk = kvtest::WalkActivation(u"Drivers\\BuiltIn\\EEPROM");
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
}

// Deactivated while a client holds "EEP1:": the instance goes with the client's close.
TEST_F(TwiBoardTest, EepromDeactivationUnderAnOpenHandleEndsAtItsClose) {
    LoadImage(std::string(kI2CKey) + EepromKey("EEPROM", kValues));
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    EXPECT_EQ(kvtest::DeactivateUnderOpenHandle(u"Drivers\\BuiltIn\\EEPROM", u"EEP1:"), "");
}

// The bus driver deactivated first, while the EEPROM driver holds "I2C1:": the bus driver goes when
// the EEPROM driver's deinit closes its handle, and nothing is left.
TEST_F(TwiBoardTest, BusDeactivatedUnderTheEepromDriversHandleGoesWithIt) {
    LoadImage(std::string(kI2CKey) + EepromKey("EEPROM", kValues));
    kv::Resources before = kv::Snapshot();
    HANDLE i2c = ActivateDeviceEx(u"Drivers\\BuiltIn\\I2C", nullptr, 0, nullptr);
    HANDLE eep = ActivateDeviceEx(u"Drivers\\BuiltIn\\EEPROM", nullptr, 0, nullptr);
    ASSERT_NE(i2c, nullptr);
    ASSERT_NE(eep, nullptr);
    EXPECT_TRUE(DeactivateDevice(i2c));
    EXPECT_EQ(CreateFileW(u"I2C1:", kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_TRUE(DeactivateDevice(eep));
    EXPECT_EQ(kv::Snapshot(), before) << kv::ResourceDiff(before, kv::Snapshot());
}

TEST_F(TwiBoardTest, EepromWithoutItsBusDeviceLoadsAndFails) {
    LoadImage(std::string(kI2CKey) + kAllZones +
              EepromKey("EEPROM", "\"I2CDevice\"=\"I2C9:\"\n\"I2CAddr\"=dword:50\n\"PageSize\"=dword:40\n"
                                  "\"TotalSize\"=dword:100\n"));
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    kv::LogClear();
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\EEPROM"), nullptr);
    EXPECT_TRUE(kv::LogContains("InitEEPROM : Unable to open I2C driver\r\n"));
    HANDLE h = Open(u"EEP1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE buf[4];
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(kv::LogCount("ReadEEPROM: IOCTL_I2C_READ failed"), 6u);
    // Without the bus lock the lines are left alone.
    EXPECT_TRUE(kv::LogContains("ResetEEPROM: IOCTL_I2C_LOCK failed"));
    EXPECT_EQ(board_->pio().Function(I2C_PIN_TWCK), sim::PinFunction::PeriphA);
    EXPECT_EQ(twi_->GetStats().transfers, 0u);
}

TEST_F(Eeprom, AccessRightsAndRequests) {
    HANDLE readOnly = Open(u"EEP1:", GENERIC_READ);
    HANDLE writeOnly = Open(u"EEP1:", GENERIC_WRITE);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
    BYTE b[2] = {1, 2};
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(readOnly, b, 2, &n, nullptr));
    EXPECT_FALSE(ReadFile(writeOnly, b, 2, &n, nullptr));
    EXPECT_TRUE(ReadFile(readOnly, b, 2, &n, nullptr));
    EXPECT_TRUE(WriteFile(writeOnly, b, 2, &n, nullptr));
    // Each handle has its own position.
    EXPECT_EQ(Position(readOnly), 2u);
    EXPECT_EQ(Position(writeOnly), 2u);
    EXPECT_EQ(Position(h_), 0u);
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_I2C_READ, nullptr, 0, nullptr, 0, nullptr, nullptr));
}

TEST_F(Eeprom, DataSurviveAReloadOfTheDrivers) {
    std::vector<uint8_t> data = Pattern(100, 0x11);
    ASSERT_EQ(WriteAt(h_, 30, data), 100u);
    Close(h_);
    Deactivate(eep_);
    Deactivate(bus_);
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\EEPROM"), nullptr);
    h_ = Open(u"EEP1:");
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> back(100);
    ASSERT_EQ(ReadAt(h_, 30, &back), 100u);
    EXPECT_EQ(back, data);
}

}  // namespace
