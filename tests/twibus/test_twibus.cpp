// twibus through the device manager and "I2C1:" against the two-wire controller model.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "twi_fixture.h"

namespace {

using namespace twitest;

const uint8_t kProbe = 0x3A;     // the recording device
const uint8_t kNobody = 0x3B;    // no device answers here
const DWORD kIadr = 0x123456;    // internal address of every sequence case
const uint8_t kFirstData = 0xA0; // bytes written: A0, A1, ...
const uint8_t kFirstRead = 0x40; // bytes the recorder sends: 40, 41, ...
// 100 MHz / (2 * 200 kHz) = 250, less the 6 the controller adds itself, leaves 244 = 0xF4, which
// stands in both low bytes: one for each half of the clock period.
const DWORD kWord200k = 0xF4F4;  // clock word of the fixture's 200 kHz at 100 MHz
// Set in the expected mode register word of a read and left out of that of a write.
const DWORD kMmrRead = 0x1000;

// Answers everything and writes the bus down: "Sw"/"Sr" for a start to write/read, each written byte
// in hex, "R" for each byte read, "P" for the stop.
class Recorder : public sim::TwiDevice {
public:
    // Returning true acknowledges the address, so a NACK in these tests comes from the fault hook
    // or from an address without a device.
    bool Start(bool read) override {
        Add(read ? "Sr" : "Sw");
        return true;
    }
    bool Write(uint8_t byte) override {
        char text[4];
        snprintf(text, sizeof text, "%02X", byte);
        Add(text);
        return true;
    }
    uint8_t Read() override {
        Add("R");
        // The counter is a byte and wraps from FF to 00, just as Pattern() does, so a read of 256
        // bytes can still be compared with it.
        return next_++;
    }
    void Stop() override { Add("P"); }

    // Takes the bus guard and returns a copy, so the text can be compared after the guard is gone.
    // The bus callbacks above append without taking the guard.
    std::string Transcript() const {
        kv::BusGuard g;
        return text_;
    }
    void Clear() {
        kv::BusGuard g;
        text_.clear();
        // The read counter restarts together with the text, so the first byte read after a Clear()
        // is 0x40 again.
        next_ = kFirstRead;
    }

private:
    void Add(const char *s) {
        // The separator goes in front of every entry but the first, so a transcript has no leading
        // or trailing space and can be compared as a whole string.
        text_ += (text_.empty() ? "" : " ");
        text_ += s;
    }
    std::string text_;
    uint8_t next_ = kFirstRead;
};

// Gives n consecutive byte values starting at 'first', modulo 256: with first = 0x40 and n = 256
// the values run 40..FF and then 00..3F.
std::vector<uint8_t> Pattern(DWORD n, uint8_t first) {
    std::vector<uint8_t> v(n);
    for (DWORD i = 0; i < n; ++i) {
        v[i] = (uint8_t)(first + i);
    }
    return v;
}

// Fixture with the recorder on the bus, the driver activated and one handle open. Tests that need
// their own registry contents, or no handle open beforehand, use TwiBoardTest directly.
class TwiBus : public TwiBoardTest {
protected:
    void SetUp() override {
        // The base set-up has to come first, since the lines below already use twi_ and the
        // registry.
        TwiBoardTest::SetUp();
        twi_->Bus().Connect(kProbe, &probe_);
        LoadImage(std::string(kI2CKey) + kAllZones);
        dev_ = Activate(u"Drivers\\BuiltIn\\I2C");
        ASSERT_NE(dev_, nullptr);
        h_ = Open(u"I2C1:");
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }

    // Builds the write record and sends it. 'size' is the internal-address size, while the data
    // length comes from the vector. kIadr is passed even with size 0, so such a case also shows
    // that the driver then ignores it. The returned count is not handed to the caller.
    static BOOL Write(HANDLE h, uint8_t address, DWORD size, std::vector<uint8_t> data, DWORD mask = 0) {
        T_I2C_WRITE_REQUEST req = {address, kIadr, size, (DWORD)data.size(), data.data(), mask};
        DWORD ret = 0;
        return DeviceIoControl(h, IOCTL_I2C_WRITE, &req, sizeof req, nullptr, 0, &ret, nullptr);
    }

    // Reads 'length' bytes into a buffer with guard bytes behind them.
    static BOOL Read(HANDLE h, uint8_t address, DWORD size, DWORD length, std::vector<uint8_t> *out, DWORD *ret,
                     DWORD mask = 0) {
        // The driver is told only 'length', while the vector is 8 bytes longer and filled with
        // 0xEE. Any change in the tail means that the driver wrote past the caller's buffer.
        out->assign(length + kGuard, kGuardByte);
        T_I2C_READ_REQUEST req = {address, kIadr, size, mask};
        return DeviceIoControl(h, IOCTL_I2C_READ, &req, sizeof req, out->data(), length, ret, nullptr);
    }

    // Passes no pointer for the returned count, which this request accepts, unlike a read.
    static BOOL SetRate(HANDLE h, DWORD rate) {
        return DeviceIoControl(h, IOCTL_I2C_TRANSFERT_RATE, &rate, sizeof rate, nullptr, 0, nullptr, nullptr);
    }

    static BOOL Simple(HANDLE h, DWORD code) { return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, nullptr, nullptr); }

    // Values written to one register since the log was cleared.
    std::vector<uint32_t> Written(uint32_t offset) const {
        std::vector<uint32_t> v;
        for (const auto &a : twi_->Log()) {
            if (a.write && a.offset == offset) {
                v.push_back(a.value);
            }
        }
        return v;
    }

    // Closes h_, the handle the tests lock the bus with, unless the test has closed it already.
    void CloseHolder() {
        if (h_ != INVALID_HANDLE_VALUE) {
            // h_ is invalidated before the close, so a second call, for instance from the
            // destructor of OtherThread after the test has closed the handle itself, does nothing
            // instead of closing it twice.
            HANDLE holder = h_;
            h_ = INVALID_HANDLE_VALUE;
            Close(holder);
        }
    }

    static constexpr DWORD kGuard = 8;
    static constexpr uint8_t kGuardByte = 0xEE;
    Recorder probe_;
    // Does nothing until a test inserts it in front of kProbe with InsertHook().
    sim::TwiFaultHook hook_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    HANDLE dev_ = nullptr;
};

// ---- Clock waveform ---------------------------------------------------------------------------

TEST_F(TwiBus, ClockWordFollowsTheRate) {
    // The divider is 100 MHz / (2 * rate) - 6. While it exceeds 255 it is halved, and the number
    // of halvings goes into the third byte. For 100 kHz: 500 - 6 = 494, halved once to 247 = 0xF7,
    // giving 0x0001F7F7. For 400 kHz: 125 - 6 = 119 = 0x77. For 1 kHz: 49994 is still 390 after
    // seven halvings, so the word saturates at 0x0007FFFF.
    struct Case {
        DWORD rate;
        DWORD word;
        bool invalid;  // "I2C : Invalid Frequency"
    } cases[] = {
        {200000, 0xF4F4, false},       // 250 - 6 = 244
        {100000, 0x0001F7F7, false},   // 494: one halving
        {400000, 0x7777, false},
        {1000, 0x0007FFFF, true},      // needs more than seven halvings: the slowest setting
        {8333334, 0, false},           // quotient 5: below the controller's 6, the fastest divider
        {10000000, 0, false},
        {0x80000000u, 0, false},       // twice the rate does not fit in 32 bits
        {0xFFFFFFFFu, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        // The log is emptied for each rate, or the "Invalid Frequency" message of the 1 kHz case
        // would still be found in the cases after it.
        kv::LogClear();
        // A rate out of reach is not refused: the request succeeds and the nearest possible
        // setting is used, at both ends of the range.
        ASSERT_TRUE(SetRate(h_, c.rate));
        EXPECT_EQ(twi_->Regs().cwgr, c.word);
        EXPECT_EQ(kv::LogContains("I2C : Invalid Frequency\r\n"), c.invalid);
        char text[96];
        // The rate is printed as a signed number, so the expected text for 0x80000000 and above
        // holds a negative value.
        snprintf(text, sizeof text, "I2C Driver: New transfert rate set to %d (ClkDiv = 0x%02x)\r\n", (int)c.rate,
                 (unsigned)c.word);
        EXPECT_TRUE(kv::LogContains(text)) << kv::LogText();
    }
}

TEST_F(TwiBus, RateRequestRefusesZeroAndAnUnknownMasterClock) {
    // Moves the handle away from the default 200 kHz, so that "kept its rate" can be told from
    // "fell back to the default" below.
    ASSERT_TRUE(SetRate(h_, 100000));
    DWORD zero = 0;
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_I2C_TRANSFERT_RATE, &zero, sizeof zero, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(kv::LogContains("I2C Driver: Bad parameters for IOCTL_I2C_TRANSFERT_RATE\r\n"));
    // Makes the next query of the master clock fail. Without that frequency no divider can be
    // computed, so the request has to fail as a whole.
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    EXPECT_FALSE(SetRate(h_, 400000));
    // The handle keeps its rate: the next transfer runs at 100 kHz.
    ASSERT_TRUE(Write(h_, kProbe, 0, {1}));
    // 0x7777 here would mean that the refused 400 kHz had been stored in the handle before the
    // clock query failed.
    EXPECT_EQ(twi_->Regs().cwgr, 0x0001F7F7u);
}

// A missing value and a value of 0 both lead to the 200 kHz default. Registry dwords are
// hexadecimal, so 186A0 is 100000. The word is checked before any handle is opened, so it is the
// activation that programs the clock.
TEST_F(TwiBoardTest, InitTakesTheRateFromTheRegistry) {
    struct Case {
        const char *rateLine;
        DWORD word;
    } cases[] = {
        {"", kWord200k},
        {"\"TransfertRate\"=dword:0\n", kWord200k},
        {"\"TransfertRate\"=dword:186A0\n", 0x0001F7F7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rateLine);
        // Each case starts from an empty registry, since a TransfertRate left by another case
        // would hide the default.
        kv::RegClear();
        LoadImage(std::string("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\I2C]\n\"Dll\"=\"twibus.dll\"\n"
                              "\"Prefix\"=\"I2C\"\n\"Index\"=dword:1\n") +
                  c.rateLine);
        HANDLE dev = Activate(u"Drivers\\BuiltIn\\I2C");
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(twi_->Regs().cwgr, c.word);
        // Besides the rate, the activation has to switch on the controller's peripheral clock,
        // hand the data pin to the peripheral and make the clock pin open drain.
        EXPECT_TRUE(board_->pmc().PeripheralClockOn(sim::twi::ID));
        EXPECT_EQ(board_->pio().Function(I2C_PIN_TWD), sim::PinFunction::PeriphA);
        EXPECT_TRUE(board_->pio().OpenDrain(I2C_PIN_TWCK));
        Deactivate(dev);
    }
}

// Every failable step of the activation fails in turn; each failure leaves nothing behind.
// Deactivated while a client holds "I2C1:": the instance goes with the client's close.
TEST_F(TwiBoardTest, DeactivationUnderAnOpenHandleEndsAtItsClose) {
    LoadImage(kI2CKey);
    // The helper reports a problem as text, so an empty string is the pass.
    EXPECT_EQ(kvtest::DeactivateUnderOpenHandle(u"Drivers\\BuiltIn\\I2C", u"I2C1:"), "");
}

TEST_F(TwiBoardTest, FailedInitLeavesNothingBehind) {
    LoadImage(std::string(kI2CKey) + kAllZones);
    kvtest::WalkReport walk = kvtest::WalkActivation(u"Drivers\\BuiltIn\\I2C");
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    // An empty problem list alone would also come from a walk that never got to these steps, so
    // the test checks that each of them was among the failed sites.
    for (const char *site : {"LocalAlloc", "CreateEventW", "MmMapIoSpace", "IOCTL_HAL_MASTERCLOCK"}) {
        EXPECT_EQ(walk.sites.count(site), 1u) << site;
    }
    EXPECT_TRUE(kv::LogContains("I2C Driver: Intialisation failed\r\n"));
}

// ---- Bus sequences ----------------------------------------------------------------------------

struct SeqCase {
    const char *name;
    bool read;
    DWORD length;
    DWORD size;                // internal-address size as requested
    std::vector<uint32_t> cr;  // control writes of the transfer
    const char *header;        // what the device sees before the data
};

// gtest finds this overload by argument lookup and prints the case name in messages, where it
// would otherwise dump the raw bytes of the struct.
void PrintTo(const SeqCase &c, std::ostream *os) { *os << c.name; }

class TwiSequence : public TwiBus, public ::testing::WithParamInterface<SeqCase> {};

TEST_P(TwiSequence, RunsOnTheBus) {
    const SeqCase &c = GetParam();
    twi_->LogEnable(true);
    // Drops what was logged before the transfer, so the exact comparisons of CR, MMR and IADR
    // below see this one request only.
    twi_->LogClear();
    std::string expected = c.header;
    std::vector<uint8_t> data;
    DWORD ret = 0;
    if (c.read) {
        ASSERT_TRUE(Read(h_, kProbe, c.size, c.length, &data, &ret));
        EXPECT_EQ(ret, c.length);
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + c.length), Pattern(c.length, kFirstRead));
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + c.length, data.end()), std::vector<uint8_t>(kGuard, kGuardByte));
        for (DWORD i = 0; i < c.length; ++i) {
            expected += " R";
        }
    } else {
        ASSERT_TRUE(Write(h_, kProbe, c.size, Pattern(c.length, kFirstData)));
        for (uint8_t b : Pattern(c.length, kFirstData)) {
            char text[4];
            snprintf(text, sizeof text, " %02X", b);
            expected += text;
        }
    }
    // There is a single stop at the very end. A read with an internal address goes from "Sw 34 56"
    // to "Sr" without a "P" between them, because a stop there would end the transaction before
    // the data phase.
    expected += " P";
    EXPECT_EQ(probe_.Transcript(), expected);
    EXPECT_EQ(Written(sim::twi::CR), c.cr);
    // Only the bits of I2C_INTERNAL_ADDRESS_MAX count. A requested size of 4 becomes 0, so that
    // case expects no internal address on the bus at all.
    DWORD size = c.size & I2C_INTERNAL_ADDRESS_MAX;
    // The mode register is written exactly once: device address from bit 16, internal-address size
    // from bit 8, and the read flag. Read1Iadr2 gives 0x3A0000 + 0x200 + 0x1000 = 0x3A1200.
    EXPECT_EQ(Written(sim::twi::MMR),
              std::vector<uint32_t>{((DWORD)kProbe << 16) | (size << 8) | (c.read ? kMmrRead : 0)});
    // With size 0 the internal address register must not be touched, although the request carries
    // kIadr.
    EXPECT_EQ(Written(sim::twi::IADR), size ? std::vector<uint32_t>{kIadr} : std::vector<uint32_t>{});
    if (c.read) {
        // The stop goes out before the last byte: after length - 1 bytes were taken.
        unsigned taken = 0, takenAtStop = ~0u;
        for (const auto &a : twi_->Log()) {
            taken += (!a.write && a.offset == sim::twi::RHR) ? 1 : 0;
            if (a.write && a.offset == sim::twi::CR && a.value == sim::twi::CR_STOP) {
                takenAtStop = taken;
            }
        }
        // Read4Iadr1 expects the stop after 3 bytes and Read256Iadr3 after 255. With a single byte
        // the stop is due before anything is taken. A later stop would let the controller fetch a
        // byte nobody asked for.
        EXPECT_EQ(takenAtStop, c.length > 1 ? c.length - 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwiSequence,
    ::testing::Values(SeqCase{"Write1", false, 1, 0, {7}, "Sw"},
                      SeqCase{"Write3", false, 3, 0, {5, 5, 5, 2}, "Sw"},
                      SeqCase{"Write2Iadr1", false, 2, 1, {5, 5, 2}, "Sw 56"},
                      SeqCase{"Write1Iadr2", false, 1, 2, {7}, "Sw 34 56"},
                      SeqCase{"Write1Iadr3", false, 1, 3, {7}, "Sw 12 34 56"},
                      SeqCase{"Write1Iadr4UsesTwoBits", false, 1, 4, {7}, "Sw"},
                      SeqCase{"Read1", true, 1, 0, {1, 2}, "Sr"},
                      SeqCase{"Read1Iadr2", true, 1, 2, {1, 2}, "Sw 34 56 Sr"},
                      SeqCase{"Read2", true, 2, 0, {5, 2}, "Sr"},
                      SeqCase{"Read4Iadr1", true, 4, 1, {5, 2}, "Sw 56 Sr"},
                      SeqCase{"Read256Iadr3", true, 256, 3, {5, 2}, "Sw 12 34 56 Sr"}),
    [](const ::testing::TestParamInfo<SeqCase> &i) { return std::string(i.param.name); });

// ---- Failures ---------------------------------------------------------------------------------

enum class Trouble { NackAddress, NackByte1, NackIadrByte, NoDevice, NeverComplete, RunsAhead, LateStop };

struct FailCase {
    const char *name;
    Trouble trouble;
    bool read;
    DWORD length;
    DWORD size;
    // Log text that tells which error the driver recognised. The request's return value alone is
    // the same FALSE for all of them.
    const char *message;
};

void PrintTo(const FailCase &c, std::ostream *os) { *os << c.name; }

class TwiFailure : public TwiBus, public ::testing::WithParamInterface<FailCase> {
protected:
    // Must run before the transfer, and Disarm() has to follow before a transfer that should
    // succeed. Device faults go through the hook in front of kProbe, controller faults through
    // SetFault().
    void Arm(Trouble t) {
        switch (t) {
            case Trouble::NackAddress:
                twi_->Bus().InsertHook(kProbe, &hook_);
                hook_.NackAddresses(1);
                break;
            case Trouble::NackByte1:
                twi_->Bus().InsertHook(kProbe, &hook_);
                // Written bytes count from 0 and include the internal address. With size 0, byte 1
                // is the second data byte.
                hook_.NackWrittenByte(1);
                break;
            case Trouble::NackIadrByte:
                twi_->Bus().InsertHook(kProbe, &hook_);
                // With an internal address of two bytes, byte 0 is its high byte, so the transfer
                // breaks before any data is read.
                hook_.NackWrittenByte(0);
                break;
            // Nothing to arm: the test sends this case to kNobody.
            case Trouble::NoDevice:
                break;
            case Trouble::NeverComplete:
                twi_->SetFault(sim::Twi::Fault::NeverComplete);
                break;
            case Trouble::RunsAhead:
                twi_->SetFault(sim::Twi::Fault::RunsAhead);
                break;
            case Trouble::LateStop:
                twi_->SetFault(sim::Twi::Fault::LateStop);
                break;
        }
    }
    // Undoes both kinds of trouble without asking which one was armed, so it also runs when no
    // hook was inserted.
    void Disarm() {
        twi_->Bus().RemoveHook(kProbe);
        twi_->SetFault(sim::Twi::Fault::None);
    }
    // Mask flag 1 runs every failing transfer with interrupts masked, so the test can see that the
    // error path unmasks them as well. A write leaves 'data' and 'ret' untouched.
    BOOL Run(const FailCase &c, uint8_t address, std::vector<uint8_t> *data, DWORD *ret) {
        return c.read ? Read(h_, address, c.size, c.length, data, ret, 1)
                      : Write(h_, address, c.size, Pattern(c.length, kFirstData), 1);
    }
};

TEST_P(TwiFailure, FailsResetsTheControllerAndRecovers) {
    const FailCase &c = GetParam();
    uint8_t address = c.trouble == Trouble::NoDevice ? kNobody : kProbe;
    Arm(c.trouble);
    // Counted from here, because resets made by the activation or by opening the handle are not of
    // interest.
    unsigned resets = twi_->GetStats().resets;
    twi_->LogEnable(true);
    twi_->LogClear();
    kv::LogClear();
    std::vector<uint8_t> data;
    DWORD ret = 0;
    EXPECT_FALSE(Run(c, address, &data, &ret));
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    // An error return that skipped the unmasking would leave interrupts off for the whole system.
    EXPECT_FALSE(kv::CpuIrqMasked());
    if (c.read) {
        EXPECT_EQ(ret, c.length);  // the request's length, as on success
        char text[96];
        snprintf(text, sizeof text, "I2C Driver: I2C read for device 0x%x failed in IOCTL_I2C_READ\r\n", address);
        EXPECT_TRUE(kv::LogContains(text));
        // Matters most for SurplusByteRead4, where the bus delivers more than the 4 bytes
        // requested: the extra byte must not land behind the buffer.
        EXPECT_EQ(std::vector<uint8_t>(data.begin() + c.length, data.end()), std::vector<uint8_t>(kGuard, kGuardByte));
    }
    // The controller was reset and brought back as master at the handle's rate.
    EXPECT_EQ(twi_->GetStats().resets, resets + 1);
    std::vector<uint32_t> cr = Written(sim::twi::CR);
    // Needed for the cr.end() - 2 below, which would be invalid with fewer than two entries.
    ASSERT_GE(cr.size(), 2u);
    // Only the last two control writes are compared, since the ones before them belong to the
    // transfer and differ by case. The order counts: a reset after the master enable would undo
    // it.
    EXPECT_EQ(std::vector<uint32_t>(cr.end() - 2, cr.end()),
              (std::vector<uint32_t>{sim::twi::CR_SWRST, sim::twi::CR_MSEN}));
    EXPECT_EQ(twi_->Regs().cwgr, kWord200k);
    // The next request on a sound bus succeeds.
    Disarm();
    // Repeats the same request, but to kProbe, so the NoDevice case also ends on a device that
    // answers.
    EXPECT_TRUE(Run(c, kProbe, &data, &ret));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwiFailure,
    ::testing::Values(
        FailCase{"NackAddressWrite1", Trouble::NackAddress, false, 1, 0, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NackAddressWrite3", Trouble::NackAddress, false, 3, 2, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NackAddressRead1", Trouble::NackAddress, true, 1, 0, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NackAddressRead4", Trouble::NackAddress, true, 4, 0, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NackSecondDataByteWrite3", Trouble::NackByte1, false, 3, 0, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NackInternalAddressRead4", Trouble::NackIadrByte, true, 4, 2, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NoDeviceWrite2", Trouble::NoDevice, false, 2, 1, "I2C Error: KV40C_TWI_NACK\r\n"},
        FailCase{"NeverCompletesWrite2", Trouble::NeverComplete, false, 2, 0, "I2C Error: Timeout\r\n"},
        FailCase{"NeverCompletesRead1", Trouble::NeverComplete, true, 1, 2, "I2C Error: Timeout\r\n"},
        FailCase{"OverrunRead4", Trouble::RunsAhead, true, 4, 0, "I2C Error: KV40C_TWI_OVRE\r\n"},
        FailCase{"UnderrunWrite3", Trouble::RunsAhead, false, 3, 0, "I2C Error: KV40C_TWI_UNRE\r\n"},
        FailCase{"SurplusByteRead4", Trouble::LateStop, true, 4, 1, "I2C Error: more bytes than requested\r\n"}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.name); });

// Covers both directions with and without an error. The controller model counts the phases of a
// transfer and how many of them ran with interrupts masked.
TEST_F(TwiBus, MaskFlagMasksTheTransferAndIsClearedAfterIt) {
    struct Case {
        DWORD mask;
        bool nack;
    } cases[] = {{1, false}, {1, true}, {0, false}, {0, true}};
    twi_->Bus().InsertHook(kProbe, &hook_);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mask " << c.mask << " nack " << c.nack);
        for (bool read : {false, true}) {
            // Set again for each transfer, so the read of a pair gets the same trouble as the
            // write before it.
            hook_.NackAddresses(c.nack ? 1 : 0);
            twi_->ClearStats();
            std::vector<uint8_t> data;
            DWORD ret = 0;
            BOOL ok = read ? Read(h_, kProbe, 2, 3, &data, &ret, c.mask) : Write(h_, kProbe, 2, {1, 2, 3}, c.mask);
            EXPECT_EQ(ok != FALSE, !c.nack);
            sim::Twi::Stats s = twi_->GetStats();
            // Without any phases the comparison below would be 0 == 0 and prove nothing.
            EXPECT_GT(s.phases, 0u);
            // All or none: an interrupt window in the middle of a masked transfer fails as much as
            // masking that was not asked for.
            EXPECT_EQ(s.maskedPhases, c.mask ? s.phases : 0u);
            EXPECT_FALSE(kv::CpuIrqMasked());
        }
    }
}

// ---- Opens, rates and the bus lock ------------------------------------------------------------

TEST_F(TwiBoardTest, OpenShareRules) {
    LoadImage(std::string(kI2CKey) + kAllZones);
    ASSERT_NE(Activate(u"Drivers\\BuiltIn\\I2C"), nullptr);
    struct Case {
        DWORD firstShare, secondShare;
        bool secondOpens;
        const char *message;
    } cases[] = {
        {kShareAll, kShareAll, true, nullptr},
        {FILE_SHARE_READ, FILE_SHARE_WRITE, true, nullptr},
        {kShareAll, 0, false, "I2C Driver: this device is already open \r\n"},
        {0, kShareAll, false, "I2C Driver: No share access for this device\r\n"},
        {0, 0, false, "I2C Driver: No share access for this device\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.firstShare << " then " << c.secondShare);
        kv::LogClear();
        HANDLE first = Open(u"I2C1:", kReadWrite, c.firstShare);
        ASSERT_NE(first, INVALID_HANDLE_VALUE);
        HANDLE second = Open(u"I2C1:", kReadWrite, c.secondShare);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
        if (second != INVALID_HANDLE_VALUE) {
            Close(second);
        } else {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
            EXPECT_TRUE(kv::LogContains(c.message));
        }
        Close(first);
        // Alone on the device, any open succeeds.
        second = Open(u"I2C1:", kReadWrite, c.secondShare);
        EXPECT_NE(second, INVALID_HANDLE_VALUE);
        if (second != INVALID_HANDLE_VALUE) {
            Close(second);
        }
    }
}

// There is a single clock register for all handles, so each transfer has to load the rate of its
// own handle. The two writes in turn would show a stale rate left by the other handle.
TEST_F(TwiBus, RateIsPerHandle) {
    HANDLE slow = Open(u"I2C1:");
    ASSERT_NE(slow, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetRate(slow, 100000));
    EXPECT_EQ(twi_->Regs().cwgr, 0x0001F7F7u);
    ASSERT_TRUE(Write(h_, kProbe, 0, {1}));
    EXPECT_EQ(twi_->Regs().cwgr, kWord200k);
    ASSERT_TRUE(Write(slow, kProbe, 0, {1}));
    EXPECT_EQ(twi_->Regs().cwgr, 0x0001F7F7u);
    // A new handle starts at the device's rate.
    HANDLE fresh = Open(u"I2C1:");
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    // The register held the slow handle's word until now, so the open itself programs the default,
    // without any transfer.
    EXPECT_EQ(twi_->Regs().cwgr, kWord200k);
}

// Paid in full each time a thread is expected to stay blocked, so it is kept short. kThroughMs is
// only an upper limit, since a successful wait ends as soon as the read is done.
const unsigned kBlockedMs = 150;  // real time another thread is given to get through a held lock
const unsigned kThroughMs = 5000;

// A read of another thread through its own handle; Finished() tells whether it got through. A read
// still blocked on a held bus when the test ends is a failure, not a hang: freeBus (the holder's close,
// which gives the bus back) lets it through so the thread can be joined, and when even that does not
// free it the test process ends at once.
class OtherThread {
public:
    // The thread starts inside the initialiser list, so 'freeBus_', 'done_' and 'ok_' have to be
    // declared before 'thread_'. Otherwise the read could store its result in members not yet
    // initialised. The handle is captured by value, so h_ may be cleared while the read is
    // waiting.
    OtherThread(HANDLE h, std::function<void()> freeBus)
        : freeBus_(std::move(freeBus)), thread_([this, h] {
              T_I2C_READ_REQUEST req = {kProbe, 0, 0, 0};
              BYTE b = 0;
              DWORD ret = 0;
              ok_ = DeviceIoControl(h, IOCTL_I2C_READ, &req, sizeof req, &b, 1, &ret, nullptr) != FALSE;
              // Set last: whoever sees done_ can rely on the value of ok_.
              done_ = true;
          }) {}
    ~OtherThread() {
        if (!done_) {
            ADD_FAILURE() << "another thread's read is still blocked on the bus";
            freeBus_();
            if (!Finished(kThroughMs)) {
                fprintf(stderr, "another thread's read stays blocked after the holder's close\n");
                // _Exit() neither flushes the streams nor runs destructors. The flushes keep the
                // test output written so far, and skipping the destructors avoids the join that
                // would never return.
                fflush(stdout);
                fflush(stderr);
                _Exit(1);
            }
        }
        // Has to happen on every path, as destroying a std::thread that is still joinable
        // terminates the program.
        thread_.join();
    }
    bool Finished(unsigned realMs) { return kv::WaitUntil([this] { return done_.load(); }, realMs); }
    // Meaningful only after Finished() returned true; until then it is false.
    bool Ok() const { return ok_; }

private:
    std::function<void()> freeBus_;
    std::atomic<bool> done_{false};
    std::atomic<bool> ok_{false};
    std::thread thread_;
};

// The lock nests: lock, lock, unlock leaves one level, so the other thread stays blocked until the
// second unlock.
TEST_F(TwiBus, LockKeepsOtherThreadsOffTheBus) {
    HANDLE other = Open(u"I2C1:");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    OtherThread t(other, [this] { CloseHolder(); });
    EXPECT_FALSE(t.Finished(kBlockedMs));
    // The holder's own requests run meanwhile, also a second lock of its own.
    EXPECT_TRUE(Write(h_, kProbe, 0, {1, 2}));
    EXPECT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    EXPECT_TRUE(Simple(h_, IOCTL_I2C_UNLOCK));
    EXPECT_FALSE(t.Finished(kBlockedMs));
    EXPECT_TRUE(Simple(h_, IOCTL_I2C_UNLOCK));
    EXPECT_TRUE(t.Finished(kThroughMs));
    EXPECT_TRUE(t.Ok());
}

// The hold belongs to a thread and a handle together. Each of the three refused callers misses at
// least one of the two, and all get ERROR_INVALID_PARAMETER.
TEST_F(TwiBus, OnlyTheHolderUnlocks) {
    HANDLE other = Open(u"I2C1:");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    // Nobody holds the bus: nothing to give back.
    EXPECT_FALSE(Simple(h_, IOCTL_I2C_UNLOCK));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    // Another handle of the holder's thread may not unlock, nor take a lock that nobody would own.
    EXPECT_FALSE(Simple(other, IOCTL_I2C_UNLOCK));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Refused at once rather than left waiting: the thread that would have to release the bus is
    // the one asking.
    EXPECT_FALSE(Simple(other, IOCTL_I2C_LOCK));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Nor may another thread with the holder's handle.
    DWORD error = 0;
    BOOL unlocked = TRUE;
    std::thread([&] {
        unlocked = Simple(h_, IOCTL_I2C_UNLOCK);
        // The last error is kept per thread, so it has to be fetched inside the thread that made
        // the call.
        error = GetLastError();
    }).join();
    EXPECT_FALSE(unlocked);
    EXPECT_EQ(error, (DWORD)ERROR_INVALID_PARAMETER);
    OtherThread t(other, [this] { CloseHolder(); });
    // Shows that none of the refused unlocks above let go of the bus.
    EXPECT_FALSE(t.Finished(kBlockedMs));
    // The holder closes without unlocking: the bus is free again.
    CloseHolder();
    EXPECT_TRUE(t.Finished(kThroughMs));
    EXPECT_TRUE(t.Ok());
}

// A request through the holder's handle from another thread waits for the hold; the holder's close
// gives the bus back at once, so that request gets through and the close, which waits for it, ends.
TEST_F(TwiBus, HoldersCloseEndsAWaitOnItsOwnHandle) {
    ASSERT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    // The thread got its own copy of h_, so CloseHolder() may clear the member. There is no other
    // holder to close, hence the empty function.
    OtherThread t(h_, [] {});
    EXPECT_FALSE(t.Finished(kBlockedMs));
    CloseHolder();
    EXPECT_TRUE(t.Finished(kThroughMs));
    EXPECT_TRUE(t.Ok());
}

// Deactivated while one client holds the bus and another client's request waits for the hold: the hold
// goes with the device, so the waiting request ends (and with it the wait of the deinit for its call).
TEST_F(TwiBus, DeactivationEndsAWaitForTheBusHold) {
    HANDLE other = Open(u"I2C1:");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    OtherThread t(other, [this] { CloseHolder(); });
    EXPECT_FALSE(t.Finished(kBlockedMs));
    ASSERT_TRUE(rig.Deactivate(dev_));
    EXPECT_TRUE(t.Finished(kThroughMs)) << "the wait for the bus hold outlives the deactivation";
}

// The holder's own unlock frees the bus even after another handle of its thread tried to lock it.
TEST_F(TwiBus, HoldersUnlockFreesTheBusAfterARefusedSecondLock) {
    HANDLE other = Open(u"I2C1:");
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    EXPECT_FALSE(Simple(other, IOCTL_I2C_LOCK));
    ASSERT_TRUE(Simple(h_, IOCTL_I2C_UNLOCK));
    // Had the refused lock raised the nesting count, the single unlock above would leave one level
    // held and this read would block.
    OtherThread t(other, [this] { CloseHolder(); });
    EXPECT_TRUE(t.Finished(kThroughMs));
    EXPECT_TRUE(t.Ok());
}

// ---- Refused requests -------------------------------------------------------------------------

TEST_F(TwiBus, RefusesBadRequests) {
    HANDLE readOnly = Open(u"I2C1:", GENERIC_READ);
    HANDLE writeOnly = Open(u"I2C1:", GENERIC_WRITE);
    ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
    ASSERT_NE(writeOnly, INVALID_HANDLE_VALUE);
    // The arrays have a second element so that the sizes one byte too long (17, 25 and 5) still
    // lie within valid memory, and the refusal is due to the size alone.
    T_I2C_READ_REQUEST rd[2] = {{kProbe, 0, 0, 0}, {}};
    BYTE bytes[4] = {1, 2, 3, 4};
    BYTE outBuf[4] = {};
    T_I2C_WRITE_REQUEST wr[2] = {{kProbe, 0, 0, 4, bytes, 0}, {}};
    T_I2C_WRITE_REQUEST wrEmpty = {kProbe, 0, 0, 0, bytes, 0};
    BYTE bad[4] = {};
    T_I2C_WRITE_REQUEST wrBad = {kProbe, 0, 0, 4, bad, 0};
    // From here on the driver's check of this buffer fails. The range is removed again after the
    // loop.
    kv::BadRangeAdd(bad, sizeof bad);
    DWORD ret = 0;
    DWORD rate[2] = {100000, 0};
    // Each row spoils exactly one thing in a request that is otherwise valid, so error and message
    // can be tied to it. 16 and 24 are the accepted sizes of the read and the write record. A null
    // message means that the text is not checked.
    struct Case {
        const char *name;
        HANDLE h;
        DWORD code;
        void *in;
        DWORD inSize;
        void *out;
        DWORD outSize;
        DWORD *ret;
        DWORD error;
        const char *message;
    } cases[] = {
        {"read without read access", writeOnly, IOCTL_I2C_READ, rd, 16, outBuf, 4, &ret, ERROR_INVALID_ACCESS,
         "I2C Driver: No read access right for IOCTL_I2C_READ\r\n"},
        {"read record of 15", h_, IOCTL_I2C_READ, rd, 15, outBuf, 4, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_READ\r\n"},
        {"read record of 17", h_, IOCTL_I2C_READ, rd, 17, outBuf, 4, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_READ\r\n"},
        {"read without output", h_, IOCTL_I2C_READ, rd, 16, nullptr, 4, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_READ\r\n"},
        {"read of 0 bytes", h_, IOCTL_I2C_READ, rd, 16, outBuf, 0, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_READ\r\n"},
        {"read without returned count", h_, IOCTL_I2C_READ, rd, 16, outBuf, 4, nullptr, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_READ\r\n"},
        {"write without write access", readOnly, IOCTL_I2C_WRITE, wr, 24, nullptr, 0, &ret, ERROR_INVALID_ACCESS,
         "I2C Driver: No write access right for IOCTL_I2C_WRITE\r\n"},
        {"write record of 23", h_, IOCTL_I2C_WRITE, wr, 23, nullptr, 0, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_WRITE\r\n"},
        {"write record of 25", h_, IOCTL_I2C_WRITE, wr, 25, nullptr, 0, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_WRITE\r\n"},
        {"write of 0 bytes", h_, IOCTL_I2C_WRITE, &wrEmpty, 24, nullptr, 0, &ret, ERROR_INVALID_PARAMETER, nullptr},
        {"write data unreadable", h_, IOCTL_I2C_WRITE, &wrBad, 24, nullptr, 0, &ret, ERROR_INVALID_PARAMETER,
         nullptr},
        {"rate of 3 bytes", h_, IOCTL_I2C_TRANSFERT_RATE, &rate, 3, nullptr, 0, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_TRANSFERT_RATE\r\n"},
        {"rate of 5 bytes", h_, IOCTL_I2C_TRANSFERT_RATE, &rate, 5, nullptr, 0, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_TRANSFERT_RATE\r\n"},
        {"rate without input", h_, IOCTL_I2C_TRANSFERT_RATE, nullptr, 4, nullptr, 0, &ret, ERROR_INVALID_PARAMETER,
         "I2C Driver: Bad parameters for IOCTL_I2C_TRANSFERT_RATE\r\n"},
        {"unknown request", h_, 0x0005A014, nullptr, 0, nullptr, 0, &ret, ERROR_INVALID_PARAMETER, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kv::LogClear();
        probe_.Clear();
        // Clears the error of the previous case, which is often the same code and would otherwise
        // pass for this one.
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(c.h, c.code, c.in, c.inSize, c.out, c.outSize, c.ret, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        if (c.message) {
            EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
        }
        EXPECT_EQ(probe_.Transcript(), "");  // nothing reached the bus
        EXPECT_EQ(twi_->Regs().cwgr, kWord200k);  // nor the clock
    }
    kv::BadRangesClear();
    // The stream calls are not served.
    BYTE b;
    DWORD n;
    EXPECT_FALSE(ReadFile(writeOnly, &b, 1, &n, nullptr));
    EXPECT_TRUE(kv::LogContains("I2C Driver: No read access right\r\n"));
    EXPECT_FALSE(WriteFile(readOnly, &b, 1, &n, nullptr));
    EXPECT_TRUE(kv::LogContains("I2C Driver: No write access right\r\n"));
    EXPECT_EQ(SetFilePointer(h_, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // A request without an open handle.
    HMODULE m = LoadLibraryW(u"twibus.dll");
    ASSERT_NE(m, nullptr);
    auto ioctl = reinterpret_cast<BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD)>(
        reinterpret_cast<void *>(GetProcAddressW(m, u"I2C_IOControl")));
    ASSERT_NE(ioctl, nullptr);
    kv::LogClear();
    EXPECT_FALSE(ioctl(0, IOCTL_I2C_LOCK, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(kv::LogContains("I2C Driver: No device opened\r\n"));
    FreeLibrary(m);
}

// ---- Power ------------------------------------------------------------------------------------

// Every request with its records, buffers and count at odd addresses: the driver copies them in and out.
TEST_F(TwiBus, EveryRequestWorksWithItsBuffersAtAnOddAddress) {
    using kvtest::OddBuffer;
    // The write record points to this buffer, so the data itself is misaligned as well as the
    // record.
    OddBuffer data(3);
    data.Put<uint8_t>(0x11, 0);
    data.Put<uint8_t>(0x22, 1);
    data.Put<uint8_t>(0x33, 2);
    OddBuffer write = OddBuffer::Of(T_I2C_WRITE_REQUEST{kProbe, kIadr, 1, 3, data.data(), 0});
    OddBuffer count(sizeof(DWORD));  // the count of bytes returned, at an odd address too
    DWORD *ret = reinterpret_cast<DWORD *>(count.data());
    probe_.Clear();
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_I2C_WRITE, write.data(), write.size(), nullptr, 0, ret, nullptr));
    // Looks for the tail only, because the start and the internal-address byte come before the
    // data.
    EXPECT_NE(probe_.Transcript().find("11 22 33 P"), std::string::npos) << probe_.Transcript();

    OddBuffer read = OddBuffer::Of(T_I2C_READ_REQUEST{kProbe, kIadr, 1, 0});
    // Filled with 0xEE, so the two values below can only come from the transfer. The counter of
    // the recorder was reset by the Clear() above, hence 40 and 41.
    OddBuffer out(2, kGuardByte);
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_I2C_READ, read.data(), read.size(), out.data(), out.size(), ret, nullptr));
    EXPECT_EQ(count.Get<DWORD>(), 2u);
    EXPECT_EQ(out.Get<uint8_t>(0), kFirstRead);
    EXPECT_EQ(out.Get<uint8_t>(1), kFirstRead + 1);

    OddBuffer rate = OddBuffer::Of(DWORD(100000));
    EXPECT_TRUE(DeviceIoControl(h_, IOCTL_I2C_TRANSFERT_RATE, rate.data(), rate.size(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(twi_->Regs().cwgr, 0x0001F7F7u);  // 100 kHz at 100 MHz

    EXPECT_TRUE(Simple(h_, IOCTL_I2C_LOCK));
    EXPECT_TRUE(Simple(h_, IOCTL_I2C_UNLOCK));

    OddBuffer caps(sizeof(POWER_CAPABILITIES), 0xAA);
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_POWER_CAPABILITIES, nullptr, 0, caps.data(), caps.size(), ret, nullptr));
    EXPECT_EQ(caps.Get<POWER_CAPABILITIES>().DeviceDx, 0x1F);
    // The power requests pass the state in the output buffer, also for set and query where the
    // driver reads it.
    OddBuffer state = OddBuffer::Of(DWORD(D2));
    EXPECT_TRUE(DeviceIoControl(h_, IOCTL_POWER_SET, nullptr, 0, state.data(), state.size(), ret, nullptr));
    // Starts with a value that is no power state, so a request that succeeds without storing
    // anything is noticed.
    OddBuffer got = OddBuffer::Of(DWORD(0xFF));
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_POWER_GET, nullptr, 0, got.data(), got.size(), ret, nullptr));
    EXPECT_EQ(got.Get<DWORD>(), (DWORD)D2);
    OddBuffer query = OddBuffer::Of(LONG(5));
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_POWER_QUERY, nullptr, 0, query.data(), query.size(), ret, nullptr));
    query.Put(LONG(D0));
    EXPECT_TRUE(DeviceIoControl(h_, IOCTL_POWER_QUERY, nullptr, 0, query.data(), query.size(), ret, nullptr));
}

TEST_F(TwiBus, PowerRequests) {
    POWER_CAPABILITIES caps;
    // The filling makes the comparison below strict: the driver has to write the whole structure,
    // zeros included, and not just DeviceDx.
    memset(&caps, 0xAA, sizeof caps);
    DWORD ret = 0;
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof caps, &ret, nullptr));
    EXPECT_EQ(ret, sizeof caps);
    POWER_CAPABILITIES expected = {};
    // One bit for each of the states D0 to D4.
    expected.DeviceDx = 0x1F;
    EXPECT_EQ(memcmp(&caps, &expected, sizeof caps), 0);
    EXPECT_TRUE(kv::LogContains("I2C Driver: IOCTL_POWER_CAPABILITIES\r\n"));
    // One byte short is refused, so the driver never fills the structure partly.
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_POWER_CAPABILITIES, nullptr, 0, &caps, sizeof caps - 1, &ret, nullptr));

    // The rows run in order on one device and build on each other: D1 finds the clock off because
    // D4 stopped it, and the two ignored requests still show the D3 set before them. Only D0, D3
    // and D4 change the clock here.
    struct Case {
        DWORD set;
        DWORD setSize;
        DWORD state;  // IOCTL_POWER_GET afterwards
        bool clockOn;
    } cases[] = {
        {D2, 4, D2, true},   // recorded only
        {D4, 4, D4, false},  // clock stopped
        {D1, 4, D1, false},  // recorded only: the clock stays off
        {D0, 4, D0, true},   // clock started
        {D3, 4, D3, false},
        {7, 4, D3, false},   // out of range: nothing changes
        {D0, 3, D3, false},  // wrong buffer: nothing changes
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "set " << c.set << " size " << c.setSize);
        DWORD state = c.set;
        // Succeeds even for a state out of range or a wrong size, so only the state read back
        // tells whether the request took effect.
        EXPECT_TRUE(DeviceIoControl(h_, IOCTL_POWER_SET, nullptr, 0, &state, c.setSize, &ret, nullptr));
        DWORD got = 0xFF;
        ASSERT_TRUE(DeviceIoControl(h_, IOCTL_POWER_GET, nullptr, 0, &got, sizeof got, &ret, nullptr));
        EXPECT_EQ(got, c.state);
        EXPECT_EQ(board_->pmc().PeripheralClockOn(sim::twi::ID), c.clockOn);
    }
    EXPECT_TRUE(kv::LogContains("I2C Driver: IOCTL_POWER_SET to 2\r\n"));
    EXPECT_TRUE(kv::LogContains("I2C Driver: IOCTL_POWER_GET to 3\r\n"));
    DWORD got;
    // The count pointer is required, even though the buffer itself is fine.
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_POWER_GET, nullptr, 0, &got, sizeof got, nullptr, nullptr));

    // The range is checked only when the size is right: 5 with 4 bytes is refused, while the same
    // 5 with 2 bytes is not looked at and the query returns TRUE. The state is signed, so -1
    // covers the lower bound.
    struct Query {
        LONG state;
        DWORD size;
        BOOL ok;
    } queries[] = {{D0, 4, TRUE}, {D4, 4, TRUE}, {5, 4, FALSE}, {-1, 4, FALSE}, {5, 2, TRUE}};
    for (const Query &q : queries) {
        SCOPED_TRACE(q.state);
        LONG state = q.state;
        EXPECT_EQ(DeviceIoControl(h_, IOCTL_POWER_QUERY, nullptr, 0, &state, q.size, &ret, nullptr), q.ok);
    }
    EXPECT_TRUE(kv::LogContains("I2C Driver: IOCTL_POWER_QUERY\r\n"));
}

}  // namespace
