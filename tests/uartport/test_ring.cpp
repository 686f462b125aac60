// The receive ring: marks, chunk placement, early wrap, reads across the wrap end, flow control and
// overrun recovery. The peer is paced (no character is lost however late the driver takes one), so each
// case is about what the ring does with the bytes, not about host timing.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

class Ring : public UartTest {
protected:
    Ring() : UartTest(10.0) {}

    HANDLE OpenRing(DWORD size, DWORD rts = RTS_CONTROL_DISABLE) {
        EXPECT_TRUE(Start(Dword("RxBufferSize", size)));
        size_ = size;
        HANDLE h = OpenCom();
        start_ = Pdc(kPdcRpr);
        EXPECT_TRUE(SetLine(h, Line(115200, 8, NOPARITY, ONESTOPBIT, rts)));
        Peer(115200);
        return h;
    }
    // The ring's invariants as they show from outside: the channel stays inside [S, E) and the ring
    // never holds more than RxBufferSize - 1 bytes.
    void CheckRing(HANDLE h) {
        const DWORD e = start_ + size_;
        DWORD rpr = Pdc(kPdcRpr), rcr = Pdc(kPdcRcr), rnpr = Pdc(kPdcRnpr), rncr = Pdc(kPdcRncr);
        EXPECT_TRUE(rpr >= start_ && rpr + rcr <= e) << std::hex << rpr << " " << rcr;
        EXPECT_TRUE(rncr == 0 || (rnpr >= start_ && rnpr + rncr <= e)) << std::hex << rnpr << " " << rncr;
        EXPECT_LE(InQueue(h), size_ - 1);
    }
    std::vector<uint8_t> Expect(size_t from, size_t n) { return PatternBytes(from, n); }
    void Send(size_t from, size_t n, uint64_t gapUs = 0) { peer_->Send(PatternBytes(from, n), gapUs); }

    DWORD size_ = 0;
    DWORD start_ = 0;
};

TEST_F(Ring, MarksAndOpenLoad) {
    struct Case {
        DWORD size, high, low, half;
    };
    for (Case c : {Case{10240, 7168, 5120, 5120}, Case{4096, 2863, 2045, 2048}}) {
        SCOPED_TRACE(c.size);
        kv::LogClear();
        HANDLE dev = Start(Dword("RxBufferSize", c.size));
        ASSERT_TRUE(dev);
        EXPECT_TRUE(kv::LogContains("RX flow control high limit = " + std::to_string(c.high) + " buffers"));
        EXPECT_TRUE(kv::LogContains("RX flow control low limit = " + std::to_string(c.low) + " buffers"));
        HANDLE h = OpenCom();
        DWORD s = Pdc(kPdcRpr);
        // Half a ring, then the rest short of closing up to the reader at S.
        EXPECT_EQ(Pdc(kPdcRcr), c.half);
        EXPECT_EQ(Pdc(kPdcRnpr), s + c.half);
        EXPECT_EQ(Pdc(kPdcRncr), c.size - c.half - 1);
        rig.Close(h);
        rig.Deactivate(dev);
    }
}

// A full ring with no read pending: 4095 bytes in the ring and one in RHR; a read of 4096 gets them all
// once, and the next read gets new bytes, not the first ones again.
TEST_F(Ring, FullRingIsReadOnce) {
    HANDLE h = OpenRing(4096);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(0, 4096);
    WaitSent(*peer_);
    CheckRing(h);
    EXPECT_EQ(InQueue(h), 4095u);
    EXPECT_TRUE(Read(h, 4096) == Expect(0, 4096));
    CheckRing(h);
    Send(4096, 100);
    EXPECT_TRUE(Read(h, 100) == Expect(4096, 100));
    EXPECT_EQ(us().Overruns(), 0u);
}

// Early wrap with the reader one byte in: the chunk that ends past the 80 % mark becomes the wrap end and
// there is no room at S; the read that wraps the reader, asking for more than is there, does not hand
// out the first bytes again.
TEST_F(Ring, EarlyWrapWithTheReaderOneByteIn) {
    HANDLE h = OpenRing(4096);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 10)));
    EXPECT_TRUE(Read(h, 1500).empty());
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(0, 1);
    WaitSent(*peer_);
    EXPECT_TRUE(Read(h, 1) == Expect(0, 1));  // copied from the ring: the 1500-byte chunk stays armed
    Send(1, 1499);
    WaitSent(*peer_);
    EXPECT_EQ(Pdc(kPdcRpr), start_ + 1500);
    EXPECT_EQ(Pdc(kPdcRcr), 2048u);
    EXPECT_EQ(Pdc(kPdcRncr), 0u);  // the next chunk would start at S, one byte short of the reader
    Send(1500, 2048);
    WaitSent(*peer_);
    CheckRing(h);
    // A read asking for more than there is gets each waiting byte once: the channel standing at the wrap
    // end is at S, not at the end of a ring of fresh bytes.
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 200)));
    EXPECT_TRUE(Read(h, 8000) == Expect(1, 3547));
    CheckRing(h);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(3548, 100);
    EXPECT_TRUE(Read(h, 100) == Expect(3548, 100));
    EXPECT_EQ(us().Overruns(), 0u);
}

// A reader that drains a full ring to R = RPR = E - 1 leaves the channel running towards E.
TEST_F(Ring, DrainedRingKeepsReceiving) {
    HANDLE h = OpenRing(4096);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(0, 4095);
    WaitSent(*peer_);
    EXPECT_TRUE(Read(h, 4095) == Expect(0, 4095));
    EXPECT_EQ(Pdc(kPdcRpr), start_ + 4095);
    CheckRing(h);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD events = 0;
    std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(h, &events, nullptr)); });
    Send(4095, 10);
    waiter.join();
    EXPECT_EQ(events, (DWORD)EV_RXCHAR);
    EXPECT_TRUE(Read(h, 10) == Expect(4095, 10));
    EXPECT_EQ(us().Overruns(), 0u);
}

TEST_F(Ring, ReadArmsItsOwnChunk) {
    HANDLE h = OpenRing(10240);
    std::vector<uint8_t> got;
    std::thread reader([&] { got = Read(h, 100); });
    ASSERT_TRUE(kv::WaitUntil([&] { return Pdc(kPdcRcr) == 100 && Pdc(kPdcRpr) == start_; }));
    Send(0, 100);
    reader.join();
    EXPECT_TRUE(got == Expect(0, 100));
}

TEST_F(Ring, FirstCharacterWaiterGetsOneByteChunks) {
    HANDLE h = OpenRing(10240);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    EXPECT_EQ(Pdc(kPdcRcr), 1u);
    EXPECT_EQ(Pdc(kPdcRncr), 1u);
    DWORD events = 0;
    std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(h, &events, nullptr)); });
    Send(0, 1);
    waiter.join();
    EXPECT_EQ(events, (DWORD)EV_RXCHAR);
}

TEST_F(Ring, ReadAcrossTheWrapEnd) {
    HANDLE h = OpenRing(4096);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(0, 3000);
    std::vector<uint8_t> first = Read(h, 3000);
    EXPECT_TRUE(first == Expect(0, 3000)) << first.size() << " " << us().Overruns() << " " << peer_->Sent();
    Send(3000, 2000);
    WaitSent(*peer_);
    CheckRing(h);
    EXPECT_TRUE(Read(h, 2000) == Expect(3000, 2000));
}

// 1 MiB through a 4096-byte ring in reads of varied size: every byte once and in order.
TEST_F(Ring, OneMebibyteThroughASmallRing) {
    HANDLE h = OpenRing(4096);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 60000)));  // only so that a lost byte cannot hang the test
    const size_t kTotal = 1u << 20;
    Send(0, kTotal);
    const DWORD sizes[] = {1, 7, 100, 1500, 4095, 5000, 333, 2048, 4096};
    size_t got = 0, step = 0;
    bool inOrder = true;
    while (got < kTotal) {
        DWORD n = DWORD(std::min<size_t>(sizes[step++ % (sizeof(sizes) / sizeof(sizes[0]))], kTotal - got));
        std::vector<uint8_t> part = Read(h, n);
        ASSERT_EQ(part.size(), n) << "at " << got;
        inOrder = inOrder && part == Expect(got, n);
        got += n;
        if (step % 64 == 0) CheckRing(h);
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(us().Overruns(), 0u);
}

// RTS handshake: RTS goes high once 7168 bytes wait and holds the peer back; it goes low again when a
// read leaves fewer than 5120; nothing is lost. The peer sends up to the level and goes on only after
// the interrupt thread has served it, so a late thread cannot let more bytes in than the test expects.
TEST_F(Ring, RtsFollowsTheFlowLevels) {
    const DWORD kHigh = 7168, kLow = 5120, kTotal = 9000;
    HANDLE h = OpenRing(10240, RTS_CONTROL_HANDSHAKE);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(0, kHigh - 1);
    WaitSent(*peer_);
    EXPECT_FALSE(RtsHigh()) << "raised below the level";
    Send(kHigh - 1, 1);
    ASSERT_TRUE(kv::WaitUntil([&] { return RtsHigh(); }));
    Send(kHigh, kTotal - kHigh);
    Sleep(50);
    EXPECT_EQ(InQueue(h), kHigh);
    EXPECT_EQ(peer_->Pending(), kTotal - kHigh) << "the peer went on while RTS was high";
    EXPECT_TRUE(Read(h, kHigh - kLow) == Expect(0, kHigh - kLow));
    EXPECT_TRUE(RtsHigh());  // 5120 left: not fewer than the low level
    EXPECT_TRUE(Read(h, 1) == Expect(kHigh - kLow, 1));
    EXPECT_FALSE(RtsHigh());
    const DWORD kRest = kTotal - (kHigh - kLow + 1);
    EXPECT_TRUE(Read(h, kRest) == Expect(kHigh - kLow + 1, kRest));
    EXPECT_EQ(us().Overruns(), 0u);
}

// An overrun with 3000 bytes waiting gives up the oldest 1024 and wakes a waiter for EV_ERR.
TEST_F(Ring, OverrunDropsATenth) {
    HANDLE h = OpenRing(10240);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    Send(0, 3000);
    WaitSent(*peer_);
    ASSERT_EQ(InQueue(h), 3000u);
    ASSERT_TRUE(SetCommMask(h, EV_ERR));
    DWORD events = 0;
    std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(h, &events, nullptr)); });
    Sleep(20);
    us().InjectOverrun();
    waiter.join();
    EXPECT_EQ(events, (DWORD)EV_ERR);
    EXPECT_EQ(InQueue(h), 1976u);
    EXPECT_TRUE(Read(h, 1976) == Expect(1024, 1976));
    EXPECT_TRUE(kv::LogContains("Error OverRun ..."));
}

}  // namespace
