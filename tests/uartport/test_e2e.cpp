// End to end through the application calls: a loop-back plug on "COM1:" and a scripted peer.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

// Real-time clock. The plug is paced: on this host a thread can lose the processor for longer than two
// character times while the receive channel is briefly stopped, which the silicon never does.
class EndToEnd : public UartTest {
protected:
    EndToEnd() : UartTest(1.0) {}
};

// 64 KiB out and back in at 115200 8N1 with RTS handshake, a writer and a reader thread.
TEST_F(EndToEnd, LoopbackCarries64KiBBothWays) {
    ASSERT_TRUE(Start());
    Plug().Paced(true);
    HANDLE h = OpenCom();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetLine(h, Line(115200, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 2000)));  // a lost byte ends the test instead of hanging it
    const size_t kSize = 64 * 1024;
    std::vector<uint8_t> out = PatternBytes(0, kSize);
    DWORD written = 0;
    std::thread writer([&] { written = Write(h, out); });
    std::vector<uint8_t> in;
    while (in.size() < kSize) {
        std::vector<uint8_t> part = Read(h, DWORD(std::min<size_t>(3000, kSize - in.size())));
        if (part.empty()) break;
        in.insert(in.end(), part.begin(), part.end());
    }
    EXPECT_EQ(in.size(), kSize) << "overruns " << us().Overruns() << " in queue " << InQueue(h) << " RPR "
                                << std::hex << Pdc(kPdcRpr) << " RCR " << Pdc(kPdcRcr) << " RNPR " << Pdc(kPdcRnpr)
                                << " RNCR " << Pdc(kPdcRncr) << " imr " << us().Regs().imr << " rts " << RtsHigh();
    writer.join();
    EXPECT_EQ(written, kSize);
    EXPECT_TRUE(in == out);
    EXPECT_EQ(us().Overruns(), 0u);
}

// Messages with gaps between them come back one per read under an interval time-out.
TEST_F(EndToEnd, IntervalTimeoutSplitsMessages) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(20)));
    const std::vector<std::string> msgs = {"first message", "second", "and the third one"};
    for (const std::string &m : msgs) {
        peer.Send(std::vector<uint8_t>(m.begin(), m.end()), 100000);
    }
    for (const std::string &m : msgs) {
        std::vector<uint8_t> got = Read(h, 256);
        EXPECT_EQ(std::string(got.begin(), got.end()), m);
    }
}

}  // namespace
