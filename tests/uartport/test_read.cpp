// COM_Read and the platform's time-out rules.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

class ReadTimeouts : public UartTest {
protected:
    ReadTimeouts() : UartTest(2.0) {}
};

struct Burst {
    size_t bytes;
    uint64_t gapUs;  // silence before the burst
};

struct ReadCase {
    const char *name;
    COMMTIMEOUTS timeouts;
    std::vector<Burst> script;
    DWORD count;
    size_t expected;
    DWORD minMs, maxMs;  // simulated time the read takes
};

TEST_F(ReadTimeouts, Table) {
    const ReadCase cases[] = {
        {"all zero: the full count", Timeouts(0), {{10, 0}, {10, 30000}, {10, 30000}}, 30, 30, 60, 1000},
        {"constant 100, nothing comes", Timeouts(0, 0, 100), {}, 50, 0, 100, 400},
        // The receiver time-out starts with a character that comes after the read began.
        {"interval 20: what came before the silence", Timeouts(20), {{10, 20000}, {10, 200000}}, 100, 10, 40, 215},
        {"interval 0xFFFFFFFF: 0xFFFF bit periods", Timeouts(0xFFFFFFFFu), {{10, 20000}}, 100, 10, 580, 1500},
        {"count 0", Timeouts(0), {}, 0, 0, 0, 100},
        {"multiplier x count + constant", Timeouts(0, 2, 40), {{5, 0}}, 30, 5, 100, 400},
    };
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    size_t sent = 0;
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetTimeoutsOf(h, c.timeouts));
        PurgeComm(h, PURGE_RXCLEAR);
        DWORD t0 = GetTickCount();
        for (const Burst &b : c.script) {
            peer.Send(PatternBytes(sent, b.bytes), b.gapUs);
            sent += b.bytes;
        }
        std::vector<uint8_t> got = Read(h, c.count);
        DWORD took = GetTickCount() - t0;
        EXPECT_EQ(got.size(), c.expected);
        EXPECT_GE(took, c.minMs);
        EXPECT_LE(took, c.maxMs);
        WaitSent(peer);
    }
    EXPECT_EQ(us().Overruns(), 0u);
}

// Multiplier x count past 32 bits: the read's total is capped, not wrapped to a few milliseconds.
TEST_F(ReadTimeouts, TotalPast32BitsIsNotWrapped) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0x80000000u, 10)));  // 2 x 2^31 + 10 wraps to 10
    peer.Send(PatternBytes(0, 2), 200000);
    EXPECT_TRUE(Read(h, 2) == PatternBytes(0, 2));
}

// A wait that fails ends the read with what it has, even with no total time-out.
TEST_F(ReadTimeouts, FailedWaitEndsTheRead) {
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    char site[64];
    snprintf(site, sizeof site, "WaitForSingleObject:%08X", (unsigned)GetCurrentThreadId());
    kv::FaultFailNth(site, 1);
    DWORD got = 123;
    char buffer[16];
    EXPECT_TRUE(ReadFile(h, buffer + 1, 10, &got, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(kv::FaultFired());
    kv::FaultReset();
}

// A null buffer with a count is refused with 87 and leaves what waits in the ring; a count of 0 reads
// nothing, with a buffer or without.
TEST_F(ReadTimeouts, NullBufferAndEmptyReads) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 100)));
    const size_t kWaiting = 8;
    peer.Send(PatternBytes(0, kWaiting), 0);
    WaitSent(peer);
    ASSERT_EQ(InQueue(h), kWaiting);
    kvtest::OddBuffer data(16);
    CheckNullBuffers([&](bool null, DWORD count, DWORD *got) {
        BOOL ok = ReadFile(h, null ? nullptr : data.data(), count, got, nullptr);
        EXPECT_EQ(InQueue(h), kWaiting);
        return ok;
    });
    EXPECT_TRUE(Read(h, kWaiting) == PatternBytes(0, kWaiting));
}

}  // namespace
