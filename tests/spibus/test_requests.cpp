// Device requests other than the transfer: power, loopback, unknown codes, and the bus semaphore that
// every request takes and gives back.
#include <string.h>

#include <atomic>
#include <functional>
#include <thread>

#include "spi_fixture.h"

namespace {

using namespace spitest;

// Preset in output variables before a request, so a request that writes nothing can be told from
// one that writes a real value such as 0.
const DWORD kUntouched = 0xDEADBEEF;

// Two instances on controller 0 (h1 on chip select 0, h3 on chip select 1) and one on controller 1
// (h2, the touch converter). Comparing h1 with h3 separates instance state from controller state;
// comparing h1 with h2 shows whether a request stays on its own controller.
class Requests : public SpiFixture {
protected:
    void SetUp() override {
        // The base loads the registry image that the activations below read their keys from, so it
        // has to run first. A failed assertion here makes gtest skip the test body.
        SpiFixture::SetUp();
        ASSERT_NE(Activate("SPI0"), nullptr);
        ASSERT_NE(Activate("SPI0b"), nullptr);
        ASSERT_NE(Activate("SPI1"), nullptr);
        h1 = Open(u"SPI1:");
        h3 = Open(u"SPI3:");
        h2 = Open(u"SPI2:");
        ASSERT_NE(h1, INVALID_HANDLE_VALUE);
        ASSERT_NE(h3, INVALID_HANDLE_VALUE);
        ASSERT_NE(h2, INVALID_HANDLE_VALUE);
    }
    // If the request fails or writes nothing, the marker comes back; it equals none of D0 to D4,
    // so the caller's comparison fails too.
    DWORD PowerGet(HANDLE h) {
        DWORD state = kUntouched;
        EXPECT_TRUE(Request(h, IOCTL_POWER_GET, &state, sizeof state));
        return state;
    }
    // The new state travels in the output buffer: Request passes no input buffer, and
    // IOCTL_POWER_SET reads the state from there.
    BOOL PowerSet(HANDLE h, LONG state, DWORD len = sizeof(LONG)) {
        return Request(h, IOCTL_POWER_SET, &state, len);
    }
    HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
};

TEST_F(Requests, PowerCapabilities) {
    POWER_CAPABILITIES caps;
    // Filled with a non-zero pattern so that a byte the driver leaves unset shows up in the
    // comparison of the whole structure with zeros below.
    memset(&caps, 0xCC, sizeof caps);
    DWORD returned = kUntouched;
    ASSERT_TRUE(Request(h1, IOCTL_POWER_CAPABILITIES, &caps, sizeof caps, &returned));
    EXPECT_EQ(returned, sizeof(POWER_CAPABILITIES));
    POWER_CAPABILITIES expected;
    memset(&expected, 0, sizeof expected);
    // Bits 0 to 4, one for each of the states D0 to D4.
    expected.DeviceDx = 0x1F;
    EXPECT_EQ(memcmp(&caps, &expected, sizeof caps), 0);
    // A null returned-count pointer is fine.
    EXPECT_TRUE(Request(h1, IOCTL_POWER_CAPABILITIES, &caps, sizeof caps, nullptr));
}

// Wrong buffers do nothing and succeed; the returned count is left alone.
TEST_F(Requests, PowerRequestsWithWrongBuffersDoNothing) {
    const DWORD codes[] = {IOCTL_POWER_CAPABILITIES, IOCTL_POWER_GET, IOCTL_POWER_SET, IOCTL_POWER_QUERY};
    BYTE buf[64];
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        DWORD len = code == IOCTL_POWER_CAPABILITIES ? sizeof(POWER_CAPABILITIES) : sizeof(DWORD);
        // For the three DWORD requests this tries 3 and 5 bytes, so both a short and a long buffer
        // must be ignored.
        for (DWORD wrong : {len - 1, len + 1}) {
            memset(buf, 0x03, sizeof buf);  // a D3 request, if it were taken
            DWORD returned = kUntouched;
            EXPECT_TRUE(Request(h1, code, buf, wrong, &returned));
            EXPECT_EQ(returned, kUntouched);
            // The instance is in D0, so a state query that answered anyway would turn this byte
            // from 3 to 0.
            EXPECT_EQ(buf[0], 0x03);
        }
        DWORD returned = kUntouched;
        EXPECT_TRUE(Request(h1, code, nullptr, len, &returned));
        EXPECT_EQ(returned, kUntouched);
    }
    EXPECT_EQ(PowerGet(h1), (DWORD)D0);
    EXPECT_TRUE(board.pmc().PeripheralClockOn(sim::spi::ID0));
}

TEST_F(Requests, PowerStates) {
    // The rows run in order on one instance and build on each other. The out-of-range states 5 and
    // -1 follow D2: the request succeeds, yet D2 stays recorded and the clock stays off.
    const struct {
        LONG state;
        BOOL clockOn;  // of controller 0 after the request
        DWORD recorded;
    } rows[] = {
        {D3, FALSE, D3}, {D1, FALSE, D1}, {D0, TRUE, D0}, {D4, FALSE, D4},
        {D2, FALSE, D2}, {5, FALSE, D2},  {-1, FALSE, D2}, {D0, TRUE, D0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.state);
        DWORD returned = kUntouched;
        LONG s = row.state;
        EXPECT_TRUE(Request(h1, IOCTL_POWER_SET, &s, sizeof s, &returned));
        EXPECT_EQ(returned, kUntouched);
        EXPECT_EQ(board.pmc().PeripheralClockOn(sim::spi::ID0), row.clockOn != FALSE);
        EXPECT_EQ(PowerGet(h1), row.recorded);
    }
}

// The clock is the controller's: D3 on one instance stops it for the other, whose state stays its own;
// the other controller is not touched.
TEST_F(Requests, PowerStateIsPerInstanceAndClockPerController) {
    ASSERT_TRUE(PowerSet(h1, D3));
    EXPECT_FALSE(board.pmc().PeripheralClockOn(sim::spi::ID0));
    EXPECT_TRUE(board.pmc().PeripheralClockOn(sim::spi::ID1));
    EXPECT_EQ(PowerGet(h1), (DWORD)D3);
    EXPECT_EQ(PowerGet(h3), (DWORD)D0);
    // h3 is already in D0, but asking for D0 again must still restart the clock that h1 stopped. A
    // shortcut for an unchanged state would break this.
    ASSERT_TRUE(PowerSet(h3, D0));
    EXPECT_TRUE(board.pmc().PeripheralClockOn(sim::spi::ID0));
    EXPECT_EQ(PowerGet(h1), (DWORD)D3);
}

TEST_F(Requests, PowerSetFailsWhenTheClockCannotBeSwitched) {
    // Armed after the activations in SetUp, so that the mapping that fails is the one made by the
    // power request.
    kv::FaultFailNth("MmMapIoSpace:FFFFFC00", 1);  // the power management controller's window
    EXPECT_FALSE(PowerSet(h1, D4));
    EXPECT_TRUE(kv::FaultFired());
    // The state is recorded only if the clock was switched; otherwise the instance would report D4
    // with its clock still running.
    EXPECT_EQ(PowerGet(h1), (DWORD)D0);
    EXPECT_TRUE(board.pmc().PeripheralClockOn(sim::spi::ID0));
    EXPECT_TRUE(BusSemaphoreFree());
}

TEST_F(Requests, PowerQuery) {
    const struct {
        LONG state;
        BOOL ok;
    } rows[] = {{D0, TRUE}, {D4, TRUE}, {5, FALSE}, {-1, FALSE}};
    for (const auto &row : rows) {
        LONG s = row.state;
        EXPECT_EQ(Request(h1, IOCTL_POWER_QUERY, &s, sizeof s), row.ok) << row.state;
    }
    // A query for D4 succeeded above, but asking must not change the state.
    EXPECT_EQ(PowerGet(h1), (DWORD)D0);
}

TEST_F(Requests, LoopbackTurnsOnAndOff) {
    ASSERT_TRUE(Request(h1, IOCTL_SPI_LOOPBACK_ENABLE));
    EXPECT_TRUE(spi.spi0->Loopback());
    EXPECT_FALSE(spi.spi1->Loopback());
    // No device answers on chip select 0: the words come back only through the loopback.
    uint8_t out[3] = {0x10, 0x20, 0x30}, in[3] = {};
    ASSERT_TRUE(Transfer(h1, {{in, out, 3}}));
    EXPECT_EQ(memcmp(in, out, 3), 0);
    ASSERT_TRUE(Request(h1, IOCTL_SPI_LOOPBACK_DISABLE));
    EXPECT_FALSE(spi.spi0->Loopback());
    // The buffer still holds 0x10 from the loopback transfer, so 0xFF can only come from this one.
    ASSERT_TRUE(Transfer(h1, {{in, out, 3}}));
    EXPECT_EQ(in[0], 0xFF);  // MISO floats high
}

// Every request with its list, records, data, power records and count of bytes returned at odd addresses.
TEST_F(Requests, EveryRequestWorksWithItsBuffersAtAnOddAddress) {
    using kvtest::OddBuffer;
    ASSERT_TRUE(Request(h1, IOCTL_SPI_LOOPBACK_ENABLE));
    OddBuffer out(3), in(3, 0xEE);
    out.Put<uint8_t>(0x10, 0);
    out.Put<uint8_t>(0x20, 1);
    out.Put<uint8_t>(0x30, 2);
    OddBuffer list(2 * sizeof(T_SPI_TRANSFER));
    // Two records split three bytes: the first moves bytes 0 and 1, the second moves byte 2, so
    // its pointers start two bytes further on.
    list.Put(T_SPI_TRANSFER{in.data(), out.data(), 2});
    list.Put(T_SPI_TRANSFER{in.data() + 2, out.data() + 2, 1}, sizeof(T_SPI_TRANSFER));
    ASSERT_TRUE(DeviceIoControl(h1, IOCTL_SPI_TRANSFER, list.data(), list.size(), nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(memcmp(in.data(), out.data(), 3), 0);
    ASSERT_TRUE(Request(h1, IOCTL_SPI_LOOPBACK_DISABLE));

    spi.touch->SetX(0x321);
    OddBuffer command = OddBuffer::Of(BYTE(sim::touch::COMMAND_X));
    OddBuffer word(2, 0xAA);
    // The same count variable serves three requests. Its expected value changes each time (2, the
    // size of the capabilities, then 4), so a count left over from the request before would be
    // noticed.
    OddBuffer count = OddBuffer::Of(DWORD(kUntouched));
    DWORD *returned = reinterpret_cast<DWORD *>(count.data());
    ASSERT_TRUE(DeviceIoControl(h2, IOCTL_SPI_TOUCH_CONVERSION, command.data(), command.size(), word.data(),
                                word.size(), returned, nullptr));
    EXPECT_EQ(word.Get<WORD>(), 0x321);
    EXPECT_EQ(count.Get<DWORD>(), 2u);

    OddBuffer caps(sizeof(POWER_CAPABILITIES), 0xCC);
    ASSERT_TRUE(Request(h1, IOCTL_POWER_CAPABILITIES, caps.data(), caps.size(), returned));
    EXPECT_EQ(caps.Get<POWER_CAPABILITIES>().DeviceDx, 0x1F);
    EXPECT_EQ(count.Get<DWORD>(), (DWORD)sizeof(POWER_CAPABILITIES));
    // D2 stops the clock of controller 0, so the transfer on h1 is done before this point.
    OddBuffer state = OddBuffer::Of(LONG(D2));
    EXPECT_TRUE(Request(h1, IOCTL_POWER_SET, state.data(), state.size()));
    OddBuffer got = OddBuffer::Of(DWORD(kUntouched));
    ASSERT_TRUE(Request(h1, IOCTL_POWER_GET, got.data(), got.size(), returned));
    EXPECT_EQ(got.Get<DWORD>(), (DWORD)D2);
    EXPECT_EQ(count.Get<DWORD>(), (DWORD)sizeof(DWORD));
    OddBuffer query = OddBuffer::Of(LONG(5));
    EXPECT_FALSE(Request(h1, IOCTL_POWER_QUERY, query.data(), query.size()));
}

TEST_F(Requests, UnknownCodeFails) {
    DWORD returned = kUntouched;
    // Cleared first, so that the error checked below cannot be left over from an earlier call.
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h1, 0x001B2010, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(returned, kUntouched);
}

// Every request gives the bus semaphore back, whatever its result.
TEST_F(Requests, BusSemaphoreIsFreeAfterEveryRequest) {
    uint8_t out[2] = {1, 2}, in[2];
    BYTE command = 0xD0;
    WORD word = 0;
    LONG state = D0;
    // The lambdas hold references to the locals above, which must outlive the loop that runs them.
    // The rows mix successes and failures, because an early return in the driver could skip the
    // release.
    const struct {
        const char *name;
        std::function<void()> run;
    } rows[] = {
        {"Transfer", [&] { EXPECT_TRUE(Transfer(h1, {{in, out, 2}})); }},
        {"RejectedTransfer", [&] { EXPECT_FALSE(Transfer(h1, {{in, out, kHalf + 1}})); }},
        {"TransferWithoutInput",
         [&] { EXPECT_FALSE(DeviceIoControl(h1, IOCTL_SPI_TRANSFER, nullptr, 0, nullptr, 0, nullptr, nullptr)); }},
        {"Loopback", [&] { EXPECT_TRUE(Request(h1, IOCTL_SPI_LOOPBACK_ENABLE)); }},
        {"Power", [&] { EXPECT_TRUE(Request(h3, IOCTL_POWER_SET, &state, sizeof state)); }},
        {"Unknown", [&] { EXPECT_FALSE(Request(h1, 0x12345678)); }},
        {"Touch",
         [&] {
             EXPECT_TRUE(DeviceIoControl(h2, IOCTL_SPI_TOUCH_CONVERSION, &command, 1, &word, 2, nullptr, nullptr));
         }},
        {"TouchTooShort",
         [&] {
             // One byte is too small for the WORD result, yet the request succeeds.
             EXPECT_TRUE(DeviceIoControl(h2, IOCTL_SPI_TOUCH_CONVERSION, &command, 1, &word, 1, nullptr, nullptr));
         }},
        {"TouchStuck",
         [&] {
             spi.touch->SetStuckBusy(true);
             EXPECT_FALSE(DeviceIoControl(h2, IOCTL_SPI_TOUCH_CONVERSION, &command, 1, &word, 2, nullptr, nullptr));
             // Reset here so that the converter does not stay busy after this row.
             spi.touch->SetStuckBusy(false);
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
        // The probe takes the semaphore without waiting and gives it back, so checking does not
        // disturb the next row.
        EXPECT_TRUE(BusSemaphoreFree());
    }
}

// A holder of "SPIMCIBusSemaphore" (the SD drivers) holds requests on both controllers off until it
// lets go.
TEST_F(Requests, HolderOfTheBusSemaphoreBlocksRequests) {
    // The driver has already created this name, so the call opens the existing semaphore and its
    // initial count is ignored. The last error has to be read before another call can change it.
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_TRUE(Request(h1, IOCTL_SPI_LOOPBACK_ENABLE));
        done = true;
    });
    Sleep(100);
    EXPECT_FALSE(done);
    // The request must wait before it touches the controller, not just before it returns.
    EXPECT_FALSE(spi.spi0->Loopback());
    ReleaseSemaphore(sem, 1, nullptr);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(spi.spi0->Loopback());

    // The same for a touch conversion on the second controller.
    ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
    // Reset before the second thread starts, or the check after the sleep would see the first
    // thread's result.
    done = false;
    std::thread t2([&] {
        BYTE command = 0x90;
        WORD word = 0;
        EXPECT_TRUE(DeviceIoControl(h2, IOCTL_SPI_TOUCH_CONVERSION, &command, 1, &word, 2, nullptr, nullptr));
        done = true;
    });
    Sleep(100);
    EXPECT_FALSE(done);
    EXPECT_EQ(spi.touch->Conversions(), 0u);
    ReleaseSemaphore(sem, 1, nullptr);
    t2.join();
    // The conversion held off above has now run, exactly once.
    EXPECT_EQ(spi.touch->Conversions(), 1u);
    CloseHandle(sem);
}

}  // namespace
