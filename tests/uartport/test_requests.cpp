// Serial device requests and communication events.
#include "uart_fixture.h"

#include <atomic>

#include "ce_power.h"

using namespace uarttest;

namespace {

// Ioctl sends raw request codes with exact buffer sizes, so a test can go one byte under what a
// request needs; the other tests of this fixture use the ordinary comm calls.
class Requests : public UartTest {
protected:
    Requests() : UartTest(5.0) {}
    // A request with its buffers and the returned-bytes word at odd addresses.
    struct Result {
        BOOL ok;
        // Ioctl clears the last error before the request, so a nonzero value here was set during
        // the call.
        DWORD error;
        // Stays 0xDEAD when the driver leaves the count alone, which tells "not written" from
        // "wrote 0".
        DWORD returned;
        // Holds outSize bytes whatever count came back, so a test may copy the size it asked for
        // even after a failure.
        std::vector<uint8_t> out;
    };
    // A size of 0 passes a null pointer instead of an empty buffer. With withReturned false the
    // count pointer is null as well, and returned keeps its 0xDEAD.
    Result Ioctl(HANDLE h, DWORD code, const void *in, DWORD inSize, DWORD outSize, bool withReturned = true) {
        kvtest::OddBuffer inStore(inSize), outStore(outSize), returned(sizeof(DWORD));
        if (inSize) memcpy(inStore.data(), in, inSize);
        returned.Put(DWORD(0xDEAD));
        SetLastError(0);
        BOOL ok = DeviceIoControl(h, code, inSize ? inStore.data() : nullptr, inSize,
                                  outSize ? outStore.data() : nullptr, outSize,
                                  withReturned ? (LPDWORD)returned.data() : nullptr, nullptr);
        // The braces evaluate from left to right: GetLastError is read before the vector
        // allocates, so the allocation cannot disturb the error.
        return Result{ok, GetLastError(), returned.Get<DWORD>(),
                      std::vector<uint8_t>(outStore.data(), outStore.data() + outSize)};
    }
};

// One request and its outcome. A row gives sizes, not contents, because the input bytes all come
// from one block of zeros.
struct RequestCase {
    const char *name;
    DWORD code;
    DWORD inSize;
    DWORD outSize;
    BOOL ok;
    DWORD error;     // when !ok
    DWORD returned;  // when ok and the request returns data (0xDEAD: untouched)
};

TEST_F(Requests, Table) {
    ASSERT_TRUE(Start());
    Peer(115200);
    HANDLE h = OpenCom();
    DWORD mask = EV_ERR;
    ASSERT_TRUE(SetCommMask(h, mask));
    // The rows share one handle and run in order, so what one sets stays for the next. Size limits
    // come in pairs: status takes 16 bytes and is refused with 87 at 15. The two codes that are no
    // known request still succeed and leave the count at 0xDEAD.
    const RequestCase cases[] = {
        {"get wait mask", IOCTL_SERIAL_GET_WAIT_MASK, 0, 4, TRUE, 0, 4},
        {"get wait mask short", IOCTL_SERIAL_GET_WAIT_MASK, 0, 3, FALSE, 87, 0},
        {"set wait mask", IOCTL_SERIAL_SET_WAIT_MASK, 4, 0, TRUE, 0, 0xDEAD},
        {"set wait mask short", IOCTL_SERIAL_SET_WAIT_MASK, 3, 0, FALSE, 87, 0},
        {"status", IOCTL_SERIAL_GET_COMMSTATUS, 0, 16, TRUE, 0, 16},
        {"status short", IOCTL_SERIAL_GET_COMMSTATUS, 0, 15, FALSE, 87, 0},
        {"modem status", IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4, TRUE, 0, 4},
        {"properties", IOCTL_SERIAL_GET_PROPERTIES, 0, 64, TRUE, 0, 64},
        {"properties short", IOCTL_SERIAL_GET_PROPERTIES, 0, 63, FALSE, 87, 0},
        {"set time-outs", IOCTL_SERIAL_SET_TIMEOUTS, 20, 0, TRUE, 0, 0xDEAD},
        {"set time-outs short", IOCTL_SERIAL_SET_TIMEOUTS, 19, 0, FALSE, 87, 0},
        {"get time-outs", IOCTL_SERIAL_GET_TIMEOUTS, 0, 20, TRUE, 0, 20},
        {"purge", IOCTL_SERIAL_PURGE, 4, 0, TRUE, 0, 0xDEAD},
        {"purge short", IOCTL_SERIAL_PURGE, 3, 0, FALSE, 87, 0},
        {"queue size", IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0, TRUE, 0, 0xDEAD},
        {"queue size short", IOCTL_SERIAL_SET_QUEUE_SIZE, 7, 0, FALSE, 87, 0},
        {"immediate char", IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, TRUE, 0, 0xDEAD},
        {"immediate char missing", IOCTL_SERIAL_IMMEDIATE_CHAR, 0, 0, FALSE, 87, 0},
        {"get dcb", IOCTL_SERIAL_GET_DCB, 0, 28, TRUE, 0, 28},
        {"get dcb short", IOCTL_SERIAL_GET_DCB, 0, 27, FALSE, 87, 0},
        {"set dcb with no line", IOCTL_SERIAL_SET_DCB, 28, 0, FALSE, 87, 0},
        {"set dcb short", IOCTL_SERIAL_SET_DCB, 27, 0, FALSE, 87, 0},
        {"xon", IOCTL_SERIAL_SET_XON, 0, 0, TRUE, 0, 0xDEAD},
        {"xoff", IOCTL_SERIAL_SET_XOFF, 0, 0, TRUE, 0, 0xDEAD},
        {"enable ir", IOCTL_SERIAL_ENABLE_IR, 0, 0, TRUE, 0, 0xDEAD},
        {"disable ir", IOCTL_SERIAL_DISABLE_IR, 0, 0, TRUE, 0, 0xDEAD},
        {"serial code outside the table", 0x001B0100, 0, 0, TRUE, 0, 0xDEAD},
        {"other code", 0x00220000, 0, 0, TRUE, 0, 0xDEAD},
        {"power capabilities", IOCTL_POWER_CAPABILITIES, 0, sizeof(POWER_CAPABILITIES), TRUE, 0, 0xDEAD},
        {"power set", IOCTL_POWER_SET, 0, 4, TRUE, 0, 0xDEAD},
    };
    // The zeros matter as values: the wait mask row sets an empty mask, the purge row names no
    // queue, and the 28-byte DCB is refused for its contents although its size is right. The block
    // must be at least as long as the largest inSize in the table.
    const uint8_t filler[64] = {};
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Ioctl(h, c.code, filler, c.inSize, c.outSize);
        EXPECT_EQ(r.ok, c.ok);
        // The 0 in the returned column of a refused row is not compared, nor is the error of a row
        // that succeeds.
        if (!c.ok) {
            EXPECT_EQ(r.error, c.error);
        } else {
            EXPECT_EQ(r.returned, c.returned);
        }
    }
    ASSERT_TRUE(SetCommMask(h, mask));  // the table's own mask request cleared it
    // An out check needs the returned-length pointer too.
    EXPECT_FALSE(Ioctl(h, IOCTL_SERIAL_GET_DCB, nullptr, 0, 28, false).ok);
    // Results.
    DWORD got = 0;
    Result r = Ioctl(h, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, 4);
    memcpy(&got, r.out.data(), 4);
    EXPECT_EQ(got, (DWORD)EV_ERR);
    r = Ioctl(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, 4);
    memcpy(&got, r.out.data(), 4);
    EXPECT_EQ(got, 0u);
}

// Every application call with each of its records at an odd address: what comes back is what the
// driver holds, what goes in takes effect.
TEST_F(Requests, EveryCallTakesRecordsAtOddAddresses) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    kvtest::OddBuffer dcb = kvtest::OddBuffer::Of(Line(115200, 7, EVENPARITY));
    ASSERT_TRUE(SetCommState(h, (LPDCB)dcb.data()));
    kvtest::OddBuffer dcbOut(sizeof(DCB));
    ASSERT_TRUE(GetCommState(h, (LPDCB)dcbOut.data()));
    // The whole record is compared, so a field that the driver changed or dropped between set and
    // get would show.
    EXPECT_EQ(memcmp(dcbOut.data(), dcb.data(), sizeof(DCB)), 0);
    // The port now runs 7 data bits with even parity, so the peer has to change to the same frame
    // before it sends.
    peer.SetLine(115200, sim::Frame{7, sim::Parity::Even, 1});

    kvtest::OddBuffer to = kvtest::OddBuffer::Of(Timeouts(0, 0, 500, 0, 0));
    ASSERT_TRUE(SetCommTimeouts(h, (LPCOMMTIMEOUTS)to.data()));
    kvtest::OddBuffer toOut(sizeof(COMMTIMEOUTS));
    ASSERT_TRUE(GetCommTimeouts(h, (LPCOMMTIMEOUTS)toOut.data()));
    EXPECT_EQ(memcmp(toOut.data(), to.data(), sizeof(COMMTIMEOUTS)), 0);

    kvtest::OddBuffer prop(sizeof(COMMPROP));
    ASSERT_TRUE(GetCommProperties(h, (LPCOMMPROP)prop.data()));
    // Start was given no RxBufferSize here; PropertiesRecord passes 8192 and gets 8192 back.
    EXPECT_EQ(prop.Get<COMMPROP>().dwMaxRxQueue, 10240u);
    // Filled with 0xFF so that the 0 expected below must have been written by the call.
    kvtest::OddBuffer modem(sizeof(DWORD), 0xFF);
    ASSERT_TRUE(GetCommModemStatus(h, (LPDWORD)modem.data()));
    EXPECT_EQ(modem.Get<DWORD>(), 0u);

    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR | EV_ERR));
    kvtest::OddBuffer mask(sizeof(DWORD));
    ASSERT_TRUE(GetCommMask(h, (LPDWORD)mask.data()));
    EXPECT_EQ(mask.Get<DWORD>(), DWORD(EV_RXCHAR | EV_ERR));
    kvtest::OddBuffer events(sizeof(DWORD));
    // The wait blocks, so it needs its own thread. The send does not wait for that thread to get
    // going, so an event that comes before the wait begins must be kept for it. events is read
    // after the join.
    std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(h, (LPDWORD)events.data(), nullptr)); });
    peer.Send(PatternBytes(0, 3));
    waiter.join();
    EXPECT_EQ(events.Get<DWORD>(), (DWORD)EV_RXCHAR);
    // The first byte is enough to end the wait; all three must have arrived before the queue count
    // is checked.
    WaitSent(peer);

    kvtest::OddBuffer errors(sizeof(DWORD), 0xFF), stat(sizeof(COMSTAT), 0xFF);
    ASSERT_TRUE(ClearCommError(h, (LPDWORD)errors.data(), (LPCOMSTAT)stat.data()));
    EXPECT_EQ(errors.Get<DWORD>(), 0u);
    EXPECT_EQ(stat.Get<COMSTAT>().cbInQue, 3u);
    EXPECT_EQ(stat.Get<COMSTAT>().cbOutQue, 0u);
    EXPECT_TRUE(SetupComm(h, 4096, 4096));
    EXPECT_TRUE(TransmitCommChar(h, 'x'));
}

TEST_F(Requests, PropertiesRecord) {
    ASSERT_TRUE(Start(Dword("TxBufferSize", 512) + Dword("RxBufferSize", 8192)));
    HANDLE h = OpenCom();
    COMMPROP p;
    // The 0xAA fill shows up any byte the driver leaves unwritten, while want starts from zeros,
    // so fields not named below must come back as 0.
    memset(&p, 0xAA, sizeof(p));
    ASSERT_TRUE(GetCommProperties(h, &p));
    COMMPROP want;
    memset(&want, 0, sizeof(want));
    want.dwServiceMask = 1;
    // The 512 asked for TxBufferSize is reported as 1024; the receive size comes back as it was
    // given.
    want.dwMaxTxQueue = want.dwCurrentTxQueue = 1024;
    want.dwMaxRxQueue = want.dwCurrentRxQueue = 8192;
    want.dwMaxBaud = 0x20000;
    want.dwProvSubType = 1;
    want.dwProvCapabilities = 0xC2;
    want.dwSettableParams = 0x1F;
    want.dwSettableBaud = 0x67F73;
    want.wSettableData = 0xF;
    want.wSettableStopParity = 0x707;
    EXPECT_EQ(memcmp(&p, &want, sizeof(COMMPROP)), 0);
}

// Queue counts, and the hold flags from the line levels: a line that is not asserted holds.
TEST_F(Requests, StatusFromThePeer) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    peer.Send(PatternBytes(0, 20));
    WaitSent(peer);
    COMSTAT st = {};
    // Starts nonzero, so the 0 below has to come from the call.
    DWORD errors = 1;
    peer.DriveCts(true);
    peer.SetDsr(true);
    peer.SetDcd(true);
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(st.cbInQue, 20u);
    EXPECT_EQ(st.cbOutQue, 0u);
    // These are one-bit flags, so a sum of 0 means that none of the three is set.
    EXPECT_EQ(st.fCtsHold + st.fDsrHold + st.fRlsdHold, 0u);
    peer.DriveCts(false);
    peer.SetDsr(false);
    peer.SetDcd(false);
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(st.fCtsHold, 1u);
    EXPECT_EQ(st.fDsrHold, 1u);
    EXPECT_EQ(st.fRlsdHold, 1u);
    // Purge flags: RXCLEAR empties the ring.
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    EXPECT_EQ(InQueue(h), 0u);
    // The pattern starts at 100 to tell these bytes from the purged 0 to 19: a reader left at its
    // old place would return the wrong ones.
    peer.Send(PatternBytes(100, 5));
    WaitSent(peer);
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 500)));
    EXPECT_TRUE(Read(h, 5) == PatternBytes(100, 5));
}

// Bad bytes from the peer go into the ring: framing and parity errors stay off.
TEST_F(Requests, LineErrorsAreNotReported) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200, sim::Frame{7, sim::Parity::Even, 2});
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200, 7, EVENPARITY)));
    ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(0, 0, 500)));
    ASSERT_TRUE(SetCommMask(h, EV_ERR));
    peer.SendFaulty('a', sim::CharFaults{true, false});
    peer.SendFaulty('b', sim::CharFaults{false, true});
    WaitSent(peer);
    EXPECT_TRUE(Read(h, 2) == (std::vector<uint8_t>{'a', 'b'}));
    // The USART did see both faults, so the silence of the driver is not for want of an error.
    EXPECT_TRUE(us().Regs().pare);
    EXPECT_TRUE(us().Regs().frame);
    // The faults came before this wait. Had they been kept as EV_ERR, it would show beside
    // EV_RXCHAR; 'c' gives the wait something to end on.
    ASSERT_TRUE(SetCommMask(h, EV_ERR | EV_RXCHAR));
    DWORD events = 0;
    std::thread waiter([&] { EXPECT_TRUE(WaitCommEvent(h, &events, nullptr)); });
    peer.Send({'c'});
    waiter.join();
    EXPECT_EQ(events, (DWORD)EV_RXCHAR);
}

TEST_F(Requests, WaitsOnEvents) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    DWORD events = 0xFF;
    // No mask: refused at once.
    EXPECT_FALSE(WaitCommEvent(h, &events, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // EV_RXCHAR on the first byte, no read pending.
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    std::thread first([&] { EXPECT_TRUE(WaitCommEvent(h, &events, nullptr)); });
    peer.Send({'x'});
    first.join();
    EXPECT_EQ(events, (DWORD)EV_RXCHAR);
    // EV_CTS warns and never fires; a mask change from another thread ends the wait with TRUE and 0.
    ASSERT_TRUE(SetCommMask(h, EV_CTS));
    // Atomic because this thread reads it while the waiter may still run; ok and events are plain
    // and are read after the join.
    std::atomic<bool> done{false};
    BOOL ok = FALSE;
    std::thread second([&] {
        ok = WaitCommEvent(h, &events, nullptr);
        done = true;
    });
    // The log line proves that the wait has been entered. Without it the CTS pulse could be over
    // before the wait began, and the test would show nothing.
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains("WaitCommEvents EV_CTS not suppported"); }));
    peer.DriveCts(true);
    peer.DriveCts(false);
    Sleep(100);
    EXPECT_FALSE(done);
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    second.join();
    EXPECT_TRUE(ok);
    // events still held EV_RXCHAR from the first wait, so this 0 was written by the second.
    EXPECT_EQ(events, 0u);
}

// Closing one handle while another waits returns once that wait has its event; a close ends its own
// handle's wait.
TEST_F(Requests, ClosesAndWaits) {
    ASSERT_TRUE(Start());
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE h = OpenCom();
    HANDLE other = OpenCom(1, GENERIC_WRITE);
    ASSERT_TRUE(SetLine(h, Line(115200)));
    ASSERT_TRUE(SetCommMask(h, EV_RXCHAR));
    DWORD events = 0;
    std::atomic<bool> waited{false}, closed{false};
    std::thread waiter([&] {
        EXPECT_TRUE(WaitCommEvent(h, &events, nullptr));
        waited = true;
    });
    // The log is not cleared in this test, so the count runs on: 1 for this wait, 2 for the
    // watcher's.
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogCount("+WaitCommEvent") == 1; }));
    std::thread closer([&] {
        rig.Close(other);
        closed = true;
    });
    // Gives the closer time to finish wrongly; it must still be blocked, as 'z' has not been sent.
    Sleep(100);
    EXPECT_FALSE(closed);
    peer.Send({'z'});
    waiter.join();
    closer.join();
    EXPECT_TRUE(waited);
    EXPECT_EQ(events, (DWORD)EV_RXCHAR);

    HANDLE watcher = OpenCom(1, 0);
    ASSERT_TRUE(SetCommMask(watcher, EV_RXCHAR));
    BOOL ok = TRUE;
    std::thread own([&] { ok = WaitCommEvent(watcher, &events, nullptr); });
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogCount("+WaitCommEvent") == 2; }));
    // The log line shows that the call has begun; the pause lets it get as far as waiting before
    // the handle is closed.
    Sleep(20);
    rig.Close(watcher);
    own.join();
    // The first wait left EV_RXCHAR here, so the wait ended by the close must have written the 0.
    EXPECT_EQ(events, 0u);
}

// After the last close nothing wakes the interrupt thread, whatever the PDC's end flags show.
TEST_F(Requests, ClosedPortStaysQuiet) {
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200)));
    rig.Close(h);
    EXPECT_EQ(us().Regs().imr, 0u);
    EXPECT_FALSE(us().IrqUp());
    // At least one end flag is up while the mask is 0, so the line is quiet because of the mask
    // and not for lack of a cause.
    EXPECT_NE(us().Status() & (sim::usart::ENDRX | sim::usart::RXBUFF | sim::usart::ENDTX), 0u);
    // Cleared after the close, so a match below can come only from something that ran later.
    kv::LogClear();
    Sleep(200);
    EXPECT_FALSE(kv::LogContains("device was closed"));
    EXPECT_FALSE(board().pio().Level(sim::usart::PINS[0].rts));  // RTS left low, by the pin alone
}

// Deinit with handles open and the peer streaming ends promptly and leaves nothing behind.
TEST_F(Requests, DeinitWithHandlesOpen) {
    HANDLE dev = Start();
    sim::ScriptedPeer &peer = Peer(115200);
    HANDLE a = OpenCom();
    HANDLE b = OpenCom(1, 0);
    ASSERT_TRUE(SetLine(a, Line(115200)));
    ASSERT_TRUE(SetCommMask(b, EV_RXCHAR));
    // At ten bits a character, 20000 characters take about 1.7 s at 115200, so the peer is still
    // sending when the device goes down 30 ms later.
    peer.Send(PatternBytes(0, 20000));
    Sleep(30);
    DWORD t0 = GetTickCount();
    EXPECT_TRUE(rig.Deactivate(dev));
    EXPECT_LT(GetTickCount() - t0, 1000u);
    (void)a;
    (void)b;
}

}  // namespace

namespace {

// Uses the loop-back plug in place of a scripted peer, so the port's own outputs drive its inputs.
class ModemLines : public UartTest {};

// DTR and break through the loop-back plug: DTR comes back as DSR and DCD, a break as a received break.
TEST_F(ModemLines, DtrAndBreakThroughThePlug) {
    ASSERT_TRUE(Start());
    Plug();
    HANDLE h = OpenCom();
    COMSTAT st = {};
    DWORD errors = 0;
    ASSERT_TRUE(EscapeCommFunction(h, SETDTR));
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    EXPECT_EQ(st.fDsrHold + st.fRlsdHold, 0u);
    ASSERT_TRUE(EscapeCommFunction(h, CLRDTR));
    ASSERT_TRUE(ClearCommError(h, &errors, &st));
    // The inputs follow DTR through the plug: with DTR dropped they are not asserted, which the
    // status reports as hold.
    EXPECT_EQ(st.fDsrHold, 1u);
    EXPECT_EQ(st.fRlsdHold, 1u);
    ASSERT_TRUE(SetCommBreak(h));
    EXPECT_TRUE(us().Regs().breakOn);
    // The break travels back through the plug, so the receiver flags it while the transmitter is
    // still sending it.
    EXPECT_TRUE(us().Regs().rxbrk);
    ASSERT_TRUE(ClearCommBreak(h));
    EXPECT_FALSE(us().Regs().breakOn);
    // RTS by request: high, then low again.
    ASSERT_TRUE(EscapeCommFunction(h, CLRRTS));
    // RtsHigh tells the pin level and RTS is active low: clearing RTS raises the pin, setting it
    // pulls the pin down.
    EXPECT_TRUE(RtsHigh());
    ASSERT_TRUE(EscapeCommFunction(h, SETRTS));
    EXPECT_FALSE(RtsHigh());
}

}  // namespace
