// Two threads on one port: a close, a purge, a mask change or a deinit while a read, a write or an event
// wait is blocked in another thread, each at a random moment. Every call returns, the counts are what
// the line carried, and nothing is left behind.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

constexpr unsigned kRounds = 4;
constexpr DWORD kWriteSize = 3000;

class Races : public UartTest {
protected:
    Races() : UartTest(5.0) {}
    void SetUp() override {
        UartTest::SetUp();
        rng_.seed(TestSeed());
    }
    unsigned Pick(unsigned lo, unsigned hi) { return std::uniform_int_distribution<unsigned>(lo, hi)(rng_); }
    // A random pause of up to maxMs simulated milliseconds.
    void Pause(unsigned maxMs = 20) { Sleep(Pick(0, maxMs)); }

    // The peer takes CTS away after `chars` characters (at once for 0): the write then blocks with a
    // character in the holding register.
    void HoldCtsAfter(sim::ScriptedPeer &peer, size_t chars) {
        peer.ClearLog();
        peer.DriveCts(chars != 0);
        if (chars != 0) peer.DropCtsAfter(chars);
    }
    // Waits until the held write stands still: its first `chars` characters have arrived and CTS holds
    // the next one.
    void WaitHeld(sim::ScriptedPeer &peer, size_t chars) {
        ASSERT_TRUE(kv::WaitUntil([&] { return peer.Bytes().size() >= chars && us().Regs().thrFull; }));
    }
    // Lets CTS go again and checks that what the write reported is exactly what the peer got: nothing
    // more goes out after the write has ended.
    void ExpectWireMatches(sim::ScriptedPeer &peer, DWORD put) {
        peer.DriveCts(true);
        Sleep(30);
        EXPECT_EQ(peer.Bytes().size(), put);
        EXPECT_TRUE(peer.Bytes() == PatternBytes(0, peer.Bytes().size()));
    }

    // Direct calls may only be made on a handle that is open: waits until the read has armed its chunk
    // and the event wait has begun (the waits so far counted).
    void WaitInside(DWORD readCount, size_t waits) {
        ASSERT_TRUE(kv::WaitUntil([&] {
            return Pdc(kPdcRcr) == readCount && kv::LogCount("+WaitCommEvent") >= waits;
        }));
    }

    std::mt19937 rng_;
};

// A read blocked on a handle that is closed while another handle keeps the port open returns what it
// had; or, closed before it began, it fails with 6.
TEST_F(Races, CloseEndsABlockedReadOnItsHandle) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE keeper = OpenCom(1, GENERIC_WRITE);
    ASSERT_TRUE(SetLine(keeper, Line(115200)));
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(PurgeComm(keeper, PURGE_RXCLEAR));
        HANDLE h = OpenCom(1, GENERIC_READ);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const size_t sent = Pick(0, 40);
        peer.Send(PatternBytes(0, sent));
        WaitSent(peer, 5);
        kvtest::OddBuffer buffer(4096);
        BOOL ok = FALSE;
        DWORD got = 0, error = 0;
        Bounded reader([&] {
            ok = ReadFile(h, buffer.data(), buffer.size(), &got, nullptr);
            error = GetLastError();
        });
        Pause();
        rig.Close(h);
        reader.Join();
        if (ok) {
            EXPECT_EQ(got, sent);
            EXPECT_TRUE(std::vector<uint8_t>(buffer.data(), buffer.data() + got) == PatternBytes(0, sent));
        } else {
            EXPECT_EQ(error, (DWORD)ERROR_INVALID_HANDLE);
        }
    }
}

// A write held by CTS with no time-out ends when its handle is closed, with another handle open and as
// the last one, and reports exactly what went out.
TEST_F(Races, CloseEndsAWriteHeldByCts) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    const std::vector<uint8_t> data = PatternBytes(0, kWriteSize);
    for (bool lastHandle : {false, true}) {
        HANDLE keeper = lastHandle ? nullptr : OpenCom(1, 0);
        for (unsigned round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(lastHandle ? "last handle" : "another handle open") + " round " +
                         std::to_string(round));
            HANDLE h = OpenCom();
            ASSERT_TRUE(SetLine(h, Line(115200, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
            const size_t held = Pick(0, 2500);
            HoldCtsAfter(peer, held);
            BOOL ok = FALSE;
            DWORD put = 0;
            Bounded writer([&] { ok = WriteFile(h, data.data(), kWriteSize, &put, nullptr); });
            WaitHeld(peer, held);
            Pause();
            rig.Close(h);
            writer.Join();
            EXPECT_TRUE(ok);
            ExpectWireMatches(peer, put);
        }
        if (keeper) rig.Close(keeper);
    }
}

// An event wait ends with an empty mask when its handle is closed.
TEST_F(Races, CloseEndsAnEventWait) {
    ASSERT_TRUE(Start());
    HANDLE keeper = OpenCom();
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        HANDLE watcher = OpenCom(1, 0);
        ASSERT_TRUE(SetCommMask(watcher, EV_BREAK));
        DWORD events = 0xFFFF;
        Bounded waiter([&] { WaitCommEvent(watcher, &events, nullptr); });
        Pause();
        rig.Close(watcher);
        waiter.Join();
        EXPECT_TRUE(events == 0 || events == 0xFFFF) << events;  // 0xFFFF: closed before the wait began
    }
    (void)keeper;
}

// A transmit purge from another handle ends a write at once, held by CTS anywhere in its three pieces
// or still moving, and the write reports exactly what went out.
TEST_F(Races, PurgeEndsTheWriteWithTheBytesSent) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    HANDLE other = OpenCom(1, GENERIC_WRITE);
    ASSERT_TRUE(SetLine(h, Line(115200, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE)));
    const std::vector<uint8_t> data = PatternBytes(0, kWriteSize);
    for (bool heldByCts : {true, false}) {
        for (unsigned round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(heldByCts ? "held by CTS" : "moving") + " round " + std::to_string(round));
            const size_t held = heldByCts ? Pick(0, 2500) : kWriteSize + 1;
            HoldCtsAfter(peer, held);
            BOOL ok = FALSE;
            DWORD put = 0;
            Bounded writer([&] { ok = WriteFile(h, data.data(), kWriteSize, &put, nullptr); });
            if (heldByCts) {
                WaitHeld(peer, held);
            } else {
                ASSERT_TRUE(kv::WaitUntil([&] { return !peer.Bytes().empty(); }));
            }
            Pause(5);
            ASSERT_TRUE(PurgeComm(other, PURGE_TXABORT));
            writer.Join(2000, "the purged write");
            EXPECT_TRUE(ok);
            EXPECT_LT(put, kWriteSize);
            ExpectWireMatches(peer, put);
        }
    }
}

// Random line settings, flow control and time-outs, then a 4096-byte write: purges from another thread
// end it whatever holds it, and its count is what the USART put on the line.
TEST_F(Races, PurgeEndsAWriteWhateverTheSettings) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    HANDLE other = OpenCom(1, GENERIC_WRITE);
    const DWORD bauds[] = {300, 1200, 9600, 57600, 115200};
    const DWORD rts[] = {RTS_CONTROL_DISABLE, RTS_CONTROL_ENABLE, RTS_CONTROL_HANDSHAKE};
    const std::vector<uint8_t> data = PatternBytes(0, 4096);
    for (unsigned round = 0; round < 2 * kRounds; ++round) {
        SCOPED_TRACE(round);
        DCB d = Line(bauds[Pick(0, 4)], BYTE(Pick(5, 8)), BYTE(Pick(0, 4)), BYTE(Pick(0, 2)), rts[Pick(0, 2)]);
        ASSERT_TRUE(SetLine(h, d));
        const bool writeLimit = Pick(0, 1) != 0;
        ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(Pick(0, 50), Pick(0, 3), Pick(0, 100), writeLimit ? Pick(0, 3) : 0,
                                              writeLimit ? Pick(1, 500) : 0)));
        peer.DriveCts(Pick(0, 1) != 0);
        const uint64_t before = us().CharsSent();
        BOOL ok = FALSE;
        DWORD put = 0;
        Bounded writer([&] { ok = WriteFile(h, data.data(), DWORD(data.size()), &put, nullptr); });
        Pause(50);
        EXPECT_TRUE(kv::WaitUntil([&] {
            PurgeComm(other, PURGE_TXABORT);
            return writer.Done();
        }, 3000)) << "the write was not ended by the purges";
        writer.Join(1000, "the purged write");
        EXPECT_TRUE(ok);
        EXPECT_LE(put, data.size());
        peer.DriveCts(true);
        // What the USART still held when the write ended goes out within two characters.
        EXPECT_TRUE(kv::WaitUntil([&] { return us().CharsSent() - before >= put; }));
        Sleep(2 * 1000 * 12 / d.BaudRate + 5);
        EXPECT_EQ(us().CharsSent() - before, put);
    }
}

// A receive abort sent on a write-only handle ends the read in progress on the port.
TEST_F(Races, ReceiveAbortFromAnyHandleEndsTheRead) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    HANDLE writer = OpenCom(1, GENERIC_WRITE);
    ASSERT_TRUE(SetLine(h, Line(115200)));
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const size_t sent = Pick(0, 40);
        peer.Send(PatternBytes(0, sent));
        WaitSent(peer, 5);
        kvtest::OddBuffer buffer(1000);
        DWORD got = 0;
        Bounded reader([&] { EXPECT_TRUE(ReadFile(h, buffer.data(), buffer.size(), &got, nullptr)); });
        ASSERT_TRUE(kv::WaitUntil([&] { return Pdc(kPdcRcr) == 1000 - sent; }));  // the read armed its chunk
        Pause();
        ASSERT_TRUE(PurgeComm(writer, PURGE_RXABORT));
        reader.Join(2000, "the aborted read");
        EXPECT_EQ(got, sent);
        EXPECT_TRUE(std::vector<uint8_t>(buffer.data(), buffer.data() + got) == PatternBytes(0, sent));
    }
}

// A mask change from another thread ends a wait with TRUE and no events.
TEST_F(Races, SetCommMaskEndsTheWait) {
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(SetCommMask(h, EV_BREAK));
        BOOL ok = FALSE;
        DWORD events = 0xFFFF;
        Bounded waiter([&] { ok = WaitCommEvent(h, &events, nullptr); });
        Pause();
        // A change that comes before the wait began only sets the mask: the next one ends the wait.
        EXPECT_TRUE(kv::WaitUntil([&] {
            SetCommMask(h, EV_BREAK | EV_ERR);
            return waiter.Done();
        }, 2000));
        waiter.Join(1000, "the wait");
        EXPECT_TRUE(ok);
        EXPECT_EQ(events, 0u);
    }
}

// Mask changes from another thread while a read waits for its bytes re-plan the receive channel under
// it: the read still gets every byte once and in order.
TEST_F(Races, MaskChangesDuringABlockedReadLoseNothing) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    HANDLE watcher = OpenCom(1, 0);
    ASSERT_TRUE(SetLine(h, Line(115200)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 5000)));
    size_t sent = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const DWORD n = Pick(1, 3000);
        std::vector<uint8_t> got;
        Bounded reader([&] { got = Read(h, n); });
        peer.Send(PatternBytes(sent, n), Pick(0, 20000));
        const DWORD masks[] = {0, EV_RXCHAR, EV_RXCHAR | EV_ERR, EV_BREAK};
        while (!reader.Done()) {
            ASSERT_TRUE(SetCommMask(watcher, masks[Pick(0, 3)]));
            Pause(5);
        }
        reader.Join();
        EXPECT_TRUE(got == PatternBytes(sent, n)) << got.size() << " of " << n;
        sent += n;
    }
    EXPECT_EQ(us().Overruns(), 0u);
}

// The close entry called on its own, with a read and an event wait still inside on that handle: it
// ends them and returns once they have left.
TEST_F(Races, CloseEntryEndsTheCallsStillInside) {
    const DWORD port = StartDirect();
    ASSERT_NE(port, 0u);
    const DWORD keeper = com.open(port, 0, 0);
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const DWORD h = com.open(port, kvtest::kReadWrite, 0);
        ASSERT_NE(h, 0u);
        DWORD mask = EV_BREAK;
        kvtest::OddBuffer maskIn = kvtest::OddBuffer::Of(mask), events(sizeof(DWORD)), in(64);
        ASSERT_TRUE(com.Ioctl(h, IOCTL_SERIAL_SET_WAIT_MASK, maskIn.data(), maskIn.size()));
        DWORD got = 1;
        const DWORD count = in.size() - round;  // each read arms a chunk of its own size
        Bounded reader([&] { got = com.read(h, in.data(), count); });
        Bounded waiter([&] { com.Ioctl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, events.data(), events.size()); });
        WaitInside(count, round + 1);
        Pause();
        BOOL closed = FALSE;
        Bounded(([&] { closed = com.close(h); })).Join(5000, "COM_Close");
        reader.Join(1000, "the read");
        waiter.Join(1000, "the wait");
        EXPECT_TRUE(closed);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(events.Get<DWORD>(), 0u);
    }
    EXPECT_TRUE(com.close(keeper));
    EXPECT_TRUE(com.deinit(port));
}

// The deinit entry itself, with handles open and a read, a write held by CTS and an event wait in place
// on them: every call returns, the deinit returns, nothing is left. It never waits holding what the
// calls need on their way out.
TEST_F(Races, DeinitEndsEveryCall) {
    sim::ScriptedPeer &peer = Peer(115200);
    ASSERT_TRUE(LoadDirect());
    const kv::Resources before = kv::Snapshot();
    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const DWORD port = StartDirect();
        ASSERT_NE(port, 0u);
        const DWORD a = com.open(port, kvtest::kReadWrite, 0);
        const DWORD b = com.open(port, 0, 0);
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        DCB line = Line(115200, 8, NOPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE);
        kvtest::OddBuffer dcb = kvtest::OddBuffer::Of(line);
        ASSERT_TRUE(com.Ioctl(a, IOCTL_SERIAL_SET_DCB, dcb.data(), dcb.size()));
        DWORD mask = EV_BREAK;
        kvtest::OddBuffer maskIn = kvtest::OddBuffer::Of(mask);
        ASSERT_TRUE(com.Ioctl(b, IOCTL_SERIAL_SET_WAIT_MASK, maskIn.data(), maskIn.size()));
        const size_t held = Pick(0, 1500);
        HoldCtsAfter(peer, held);
        const std::vector<uint8_t> data = PatternBytes(0, kWriteSize);
        kvtest::OddBuffer in(100), events(sizeof(DWORD));
        DWORD got = 0, put = 0;
        Bounded reader([&] { got = com.read(a, in.data(), in.size()); });
        Bounded writer([&] { put = com.write(a, data.data(), kWriteSize); });
        Bounded waiter([&] { com.Ioctl(b, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, events.data(), events.size()); });
        WaitHeld(peer, held);
        WaitInside(in.size(), round + 1);
        Pause();
        BOOL deinit = FALSE;
        Bounded(([&] { deinit = com.deinit(port); })).Join(5000, "COM_Deinit");
        reader.Join();
        writer.Join();
        waiter.Join();
        EXPECT_TRUE(deinit);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(events.Get<DWORD>(), 0u);
        ExpectWireMatches(peer, put);
        EXPECT_EQ(kv::ResourceDiff(before, kv::Snapshot()), "");
    }
}

// After the pre-close a handle takes no new call: each fails with 6, and the close then frees it.
TEST_F(Races, PreClosedHandleRefusesCalls) {
    const DWORD port = StartDirect();
    ASSERT_NE(port, 0u);
    const DWORD h = com.open(port, kvtest::kReadWrite, 0);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(com.preClose(h));
    kvtest::OddBuffer buffer(8);
    SetLastError(0);
    EXPECT_EQ(com.read(h, buffer.data(), 8), (DWORD)-1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(com.write(h, buffer.data(), 8), (DWORD)-1);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(com.Ioctl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, buffer.data(), 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_TRUE(com.close(h));
    EXPECT_TRUE(com.deinit(port));
}

}  // namespace
