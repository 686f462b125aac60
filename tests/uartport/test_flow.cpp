// Flow control against a peer that does not wait for the receiver: it sends a character every character
// time whatever the USART holds, and stops only for RTS. With RTS flow control on, a reader that pauses
// loses and duplicates nothing; with it off, the overrun is reported. Real time at 9600 baud: a
// character takes a millisecond, well above what this host may hold a thread off the processor.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

constexpr DWORD kBaud = 9600;
constexpr DWORD kRing = 4096;

class Flow : public UartTest {
protected:
    Flow() : UartTest(1.0) {}

    sim::ScriptedPeer &Unpaced(DWORD baud = kBaud) {
        sim::ScriptedPeer &peer = Peer(baud);
        peer.Paced(false);
        peer.ObeyRts(true);
        return peer;
    }
    // Simulated time stands still while the port's interrupt is in service, as on a target core that
    // serves it well within a character time: the characters that keep coming meanwhile are the ones a
    // late interrupt thread on a loaded host would otherwise lose.
    void HoldClockWhileServed() {
        for (DWORD si = SYSINTR_FIRMWARE; si < SYSINTR_MAXIMUM; ++si) {
            if (kv::SysIntrIrq(si) == us().Id()) {
                kv::ClockHoldWhileInService(si, true);
                return;
            }
        }
        ADD_FAILURE() << "the port has no system interrupt";
    }
};

TEST_F(Flow, RtsHandshakeLosesNothingWhileTheReaderPauses) {
    ASSERT_TRUE(Start(Dword("RxBufferSize", kRing)));
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(kBaud, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 3000)));  // a lost byte ends the test instead of hanging it
    HoldClockWhileServed();
    sim::ScriptedPeer &peer = Unpaced();
    const size_t kTotal = kRing;
    peer.Send(PatternBytes(0, kTotal));
    std::mt19937 rng(TestSeed());
    size_t got = 0;
    bool inOrder = true, rtsRose = false;
    while (got < kTotal) {
        // Pauses, the first long enough for the ring to pass its high level.
        if (got == 0 || std::uniform_int_distribution<int>(0, 3)(rng) == 0) {
            Sleep(got == 0 ? 3300 : std::uniform_int_distribution<DWORD>(10, 200)(rng));
            rtsRose = rtsRose || RtsHigh();
        }
        DWORD n = DWORD(std::min<size_t>(std::uniform_int_distribution<DWORD>(1, 1500)(rng), kTotal - got));
        std::vector<uint8_t> part = Read(h, n);
        ASSERT_EQ(part.size(), n) << "at " << got << ", overruns " << us().Overruns();
        inOrder = inOrder && part == PatternBytes(got, n);
        got += n;
    }
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(rtsRose);
    EXPECT_EQ(us().Overruns(), 0u);
    EXPECT_EQ(InQueue(h), 0u);
}

TEST_F(Flow, WithoutFlowControlTheOverrunIsReported) {
    ASSERT_TRUE(Start(Dword("RxBufferSize", kRing)));
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));  // losing bytes is the point here: no need to go slowly
    ASSERT_TRUE(SetCommMask(h, EV_ERR));
    sim::ScriptedPeer &peer = Unpaced(115200);
    DWORD events = 0;
    Bounded waiter([&] { EXPECT_TRUE(WaitCommEvent(h, &events, nullptr)); });
    peer.Send(PatternBytes(0, kRing + 100));
    waiter.Join(5000, "the wait for EV_ERR");
    EXPECT_EQ(events, (DWORD)EV_ERR);
    EXPECT_GT(us().Overruns(), 0u);
    EXPECT_TRUE(kv::LogContains("Error OverRun ..."));
    WaitSent(peer);
    EXPECT_LE(InQueue(h), kRing - 1);
}

}  // namespace
