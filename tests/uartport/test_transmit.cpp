// The transmit channel: pieces through the two buffers, a write held by CTS, EV_TXEMPTY after a write.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

class Transmit : public UartTest {
protected:
    Transmit() : UartTest(5.0) {}
    static constexpr DWORD kTpr = 0x108, kTcr = 0x10C, kTnpr = 0x118, kTncr = 0x11C;
};

// 3000 bytes with TxBufferSize 1024: 1024, 1024 and 952 bytes through buffers 0, 1, 0.
TEST_F(Transmit, PiecesAlternateBetweenTheBuffers) {
    ASSERT_TRUE(Start(Dword("TxBufferSize", 1024)));
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    us().LogClear();
    us().LogEnable(true);
    std::vector<uint8_t> data = PatternBytes(0, 3000);
    EXPECT_EQ(Write(h, data), 3000u);
    us().LogEnable(false);
    std::vector<std::pair<DWORD, DWORD>> pieces;  // (pointer, count) of every nonzero piece loaded
    DWORD ptr = 0;
    for (const sim::Model::Access &a : us().Log()) {
        if (!a.write) continue;
        if (a.offset == kTpr || a.offset == kTnpr) ptr = a.value;
        if ((a.offset == kTcr || a.offset == kTncr) && a.value != 0) pieces.push_back({ptr, a.value});
    }
    ASSERT_EQ(pieces.size(), 3u);
    const DWORD p0 = pieces[0].first;
    EXPECT_EQ(pieces[0], std::make_pair(p0, DWORD(1024)));
    EXPECT_EQ(pieces[1], std::make_pair(p0 + 1024, DWORD(1024)));
    EXPECT_EQ(pieces[2], std::make_pair(p0, DWORD(952)));
    ASSERT_TRUE(kv::WaitUntil([&] { return peer.Bytes().size() == 3000; }));
    EXPECT_TRUE(peer.Bytes() == data);
}

// With RTS handshake the transmitter holds while CTS is high: the write ends at its total time-out and
// returns what went out.
TEST_F(Transmit, WriteHeldByCtsEndsAtItsTimeout) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    peer.DriveCts(true);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 0, 0, 200)));
    // CTS goes high as the 100th character has arrived.
    peer.DropCtsAfter(100);
    DWORD t0 = GetTickCount();
    DWORD put = Write(h, PatternBytes(0, 2000));
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 200u);
    EXPECT_LT(took, 1000u);
    size_t went = peer.Bytes().size();
    EXPECT_GE(went, 100u);
    EXPECT_LT(went, 2000u);  // CTS went high before the end of the write
    // What the write reports includes the characters already in the USART (holding and shift register).
    EXPECT_GE(put, went);
    EXPECT_LE(put, went + 2);
    EXPECT_TRUE(peer.Bytes() == PatternBytes(0, went));
}

TEST_F(Transmit, EveryWriteEndsWithTxEmpty) {
    ASSERT_TRUE(Start());
    Peer(115200);
    HANDLE h = OpenCom();
    HANDLE watcher = OpenCom(1, 0);
    ASSERT_NE(watcher, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetLine(h, Line(115200)));
    ASSERT_TRUE(SetCommMask(watcher, EV_TXEMPTY));
    for (int i = 0; i < 3; ++i) {
        DWORD events = 0;
        std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(watcher, &events, nullptr)); });
        EXPECT_EQ(Write(h, PatternBytes(i, 10)), 10u);
        waiter.join();
        EXPECT_EQ(events, (DWORD)EV_TXEMPTY);
    }
}

// A null buffer with a count is refused with 87; a count of 0 writes nothing, with a buffer or without.
TEST_F(Transmit, NullBufferAndEmptyWrites) {
    ASSERT_TRUE(Start());
    Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    kvtest::OddBuffer data(16);
    CheckNullBuffers([&](bool null, DWORD count, DWORD *put) {
        const uint64_t before = us().CharsSent();
        BOOL ok = WriteFile(h, null ? nullptr : data.data(), count, put, nullptr);
        Sleep(20);
        EXPECT_EQ(us().CharsSent(), before);
        return ok;
    });
}

// Multiplier x count past 32 bits: the write's total is capped, not wrapped to a few milliseconds, so a
// write held by CTS for a while still completes.
TEST_F(Transmit, TotalPast32BitsIsNotWrapped) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 0, 0x80000000u, 10)));  // 2 x 2^31 + 10 wraps to 10
    peer.DriveCts(false);
    DWORD put = 0;
    Bounded writer([&] { put = Write(h, PatternBytes(0, 2)); });
    Sleep(200);
    peer.DriveCts(true);
    writer.Join();
    EXPECT_EQ(put, 2u);
    ASSERT_TRUE(kv::WaitUntil([&] { return peer.Bytes().size() == 2; }));
}

}  // namespace
