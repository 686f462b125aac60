// Line control: divisors, receiver time-out, DCB validation and the mode register, on the model and on
// the wire.
#include "uart_fixture.h"

using namespace uarttest;

namespace {

// Sets the port's line through the application calls and checks the outcome in the modelled USART
// registers and, in the last test, in what a peer receives. A test loads the port with Start,
// opens it with OpenCom and applies a DCB or time-outs, then reads the registers through
// us().Regs(). Refused and no-change requests are checked in the model's access log: it is cleared
// and switched on just before the call and off after it, so Writes() counts that call's register
// writes alone.
class LineControl : public UartTest {
protected:
    LineControl() : UartTest(5.0) {}
    void TearDown() override {
        // The board's clock outlives the fixture's port, so it goes back before the base
        // tear-down; otherwise the last divisor case would leave 99532800 Hz for later tests.
        kv::BoardSetMasterClock(sim::usart::DEFAULT_MCK);
        UartTest::TearDown();
    }
    // Register writes the USART saw since the log was cleared.
    size_t Writes() {
        size_t n = 0;
        for (const sim::Model::Access &a : us().Log()) n += a.write ? 1 : 0;
        return n;
    }
};

struct DivisorCase {
    DWORD mck;
    DWORD baud;
    DWORD cd;  // 0: the DCB is refused
};

// The divisor is mck / (16 x baud), rounded to nearest: 99532800 / 2048000 = 48.6 gives 49 for
// 128000 baud. At 75 baud it would be 82944 or 83333, which does not fit 16 bits, so the DCB is
// refused.
const DivisorCase kDivisors[] = {
    {99532800, 9600, 648},  {99532800, 115200, 54}, {99532800, 57600, 108}, {99532800, 56000, 111},
    {99532800, 128000, 49}, {100000000, 9600, 651}, {100000000, 110, 56818}, {100000000, 75, 0},
    {99532800, 75, 0},
};

// The master clock is read when the port loads, so each case loads the port at its own clock.
TEST_F(LineControl, DivisorsAtBothMasterClocks) {
    for (const DivisorCase &c : kDivisors) {
        SCOPED_TRACE(std::to_string(c.mck) + " Hz, " + std::to_string(c.baud) + " baud");
        // The driver takes its clock from the board and the model keeps its own; both must agree,
        // and be set before Start.
        kv::BoardSetMasterClock(c.mck);
        us().SetMasterClock(c.mck);
        HANDLE dev = Start();
        ASSERT_TRUE(dev);
        HANDLE h = OpenCom();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        const DWORD before = us().Regs().brgr;
        us().LogClear();
        us().LogEnable(true);
        bool ok = SetLine(h, Line(c.baud));
        us().LogEnable(false);
        if (c.cd == 0) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
            EXPECT_EQ(Writes(), 0u);
            EXPECT_EQ(us().Regs().brgr, before);
            // The refused rate must not show up in the stored DCB either: it still holds the 9600
            // baud of the first open.
            DCB now = {};
            EXPECT_TRUE(GetCommState(h, &now));
            EXPECT_EQ(now.BaudRate, 9600u);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(us().Regs().brgr, c.cd);
        }
        // Without the unload the next case could not load the port at its own clock.
        rig.Close(h);
        rig.Deactivate(dev);
    }
}

struct RtorCase {
    DWORD baud;
    DWORD interval;
    DWORD rtor;
};

// Bit periods are baud x interval / 1000, capped at 0xFFFF: 9600 x 10 / 1000 = 96, while 115200 x
// 2000 / 1000 = 230400 is capped. With 0x80000000 ms a 32-bit product would wrap to 0 and switch
// the time-out off, so that row needs the wider result.
const RtorCase kRtors[] = {
    {9600, 10, 96}, {9600, 0, 0}, {115200, 2000, 0xFFFF}, {115200, 0x80000000u, 0xFFFF}, {9600, 0x0001B4E8u, 0xFFFF},
};

TEST_F(LineControl, ReceiverTimeoutInBitPeriods) {
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    for (const RtorCase &c : kRtors) {
        SCOPED_TRACE(std::to_string(c.baud) + " baud, " + std::to_string(c.interval) + " ms");
        ASSERT_TRUE(SetLine(h, Line(c.baud)));
        ASSERT_TRUE(SetTimeoutsOf(h, Timeouts(c.interval)));
        EXPECT_EQ(us().Regs().rtor, c.rtor);
        COMMTIMEOUTS back = {};
        ASSERT_TRUE(GetCommTimeouts(h, &back));
        // The cap applies to the register alone; the caller gets back the interval as it was set.
        EXPECT_EQ(back.ReadIntervalTimeout, c.interval);
    }
}

TEST_F(LineControl, RefusedLinesWriteNothing) {
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    // Each DCB has one bad field. 230400 baud is refused although its divisor, about 27 at 100
    // MHz, would fit the register.
    DCB baud = Line(230400), bits = Line(9600, 9), parity = Line(9600, 8, 5), stop = Line(9600, 8, 0, 3);
    DCB dtr = Line(115200);
    dtr.fDtrControl = DTR_CONTROL_HANDSHAKE;
    for (DCB d : {baud, bits, parity, stop, dtr}) {
        us().LogClear();
        us().LogEnable(true);
        EXPECT_FALSE(SetCommState(h, &d));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        us().LogEnable(false);
        EXPECT_EQ(Writes(), 0u);
    }
    DCB now = {};
    ASSERT_TRUE(GetCommState(h, &now));
    DCB def = Line(9600);
    // Comparing the whole record shows that no field of a refused DCB was kept.
    EXPECT_EQ(memcmp(&now, &def, sizeof(DCB)), 0);
    // The line in force again: nothing to write, and TRUE.
    us().LogClear();
    us().LogEnable(true);
    EXPECT_TRUE(SetCommState(h, &now));
    us().LogEnable(false);
    EXPECT_EQ(Writes(), 0u);
}

// Stop bits are counted in halves in the frame, so 2, 3 and 4 stand for 1, 1.5 and 2 stop bits.
struct ModeCase {
    DWORD rts;
    BYTE bits, parity, stop;
    uint32_t mode;     // MR bits 0-3
    sim::Frame frame;  // what the model decodes from MR
};

TEST_F(LineControl, ModeRegisterTable) {
    const ModeCase cases[] = {
        {RTS_CONTROL_HANDSHAKE, 7, EVENPARITY, ONESTOPBIT, sim::usart::MODE_HWHS, {7, sim::Parity::Even, 2}},
        {RTS_CONTROL_DISABLE, 8, NOPARITY, TWOSTOPBITS, sim::usart::MODE_NORMAL, {8, sim::Parity::None, 4}},
        {RTS_CONTROL_ENABLE, 5, ODDPARITY, ONE5STOPBITS, sim::usart::MODE_NORMAL, {5, sim::Parity::Odd, 3}},
        {RTS_CONTROL_HANDSHAKE, 6, MARKPARITY, ONESTOPBIT, sim::usart::MODE_HWHS, {6, sim::Parity::Mark, 2}},
        {RTS_CONTROL_DISABLE, 8, SPACEPARITY, ONESTOPBIT, sim::usart::MODE_NORMAL, {8, sim::Parity::Space, 2}},
    };
    ASSERT_TRUE(Start());
    HANDLE h = OpenCom();
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(int(c.bits));
        ASSERT_TRUE(SetLine(h, Line(115200, c.bits, c.parity, c.stop, c.rts)));
        EXPECT_EQ(us().Regs().mr & sim::usart::MR_MODE_MASK, c.mode);
        sim::Frame f = us().LineFrame();
        EXPECT_EQ(f.dataBits, c.frame.dataBits);
        EXPECT_EQ(f.parity, c.frame.parity);
        EXPECT_EQ(f.stopHalves, c.frame.stopHalves);
    }
    // fDtrControl alone reprograms nothing; DTR handshake is refused on every port.
    DCB d = Line(115200, 6, MARKPARITY, ONESTOPBIT, RTS_CONTROL_HANDSHAKE);
    // This puts the line in force first, so that the next call differs from it in fDtrControl
    // only.
    ASSERT_TRUE(SetCommState(h, &d));
    d.fDtrControl = DTR_CONTROL_ENABLE;
    us().LogClear();
    us().LogEnable(true);
    EXPECT_TRUE(SetCommState(h, &d));
    us().LogEnable(false);
    EXPECT_EQ(Writes(), 0u);
}

// A 7E1 peer at 115200 gets what a 7E1 port sends, one character per character time; a peer at another
// rate sees framing errors and wrong bytes.
TEST_F(LineControl, SevenEvenOneOnTheWire) {
    ASSERT_TRUE(Start());
    sim::Frame f7e1{7, sim::Parity::Even, 2};
    sim::ScriptedPeer &peer = Peer(115200, f7e1);
    HANDLE h = OpenCom();
    ASSERT_TRUE(SetLine(h, Line(115200, 7, EVENPARITY, ONESTOPBIT)));
    const std::vector<uint8_t> text = {'H', 'e', 'l', 'l', 'o', 0x00, 0x7F, 0x2A};
    EXPECT_EQ(Write(h, text), text.size());
    ASSERT_TRUE(kv::WaitUntil([&] { return peer.Log().size() == text.size(); }));
    std::vector<sim::ScriptedPeer::Received> log = peer.Log();
    // The ten bits are start, seven data, parity and stop. An extra bit time between characters,
    // 8.64 us, would break the 1.5 us tolerance.
    const double charUs = 10 * 16.0 * 54 / 100.0;  // 10 bits at CD 54, 100 MHz: 86.4 us
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].data, text[i]);
        EXPECT_FALSE(log[i].frameError || log[i].parityError);
        if (i > 0) {
            EXPECT_NEAR(double(log[i].atUs - log[i - 1].atUs), charUs, 1.5);
        }
    }
    // At twice the rate, a zero character's nine low bits (start, seven data, even parity 0) last
    // eighteen of the peer's bit times, so the peer finds the line low where it expects a stop
    // bit.
    peer.SetLine(230400, sim::Frame());
    peer.ClearLog();
    const std::vector<uint8_t> zeros(4, 0x00);
    EXPECT_EQ(Write(h, zeros), zeros.size());
    ASSERT_TRUE(kv::WaitUntil([&] { return peer.Log().size() == zeros.size(); }));
    for (const sim::ScriptedPeer::Received &r : peer.Log()) {
        EXPECT_TRUE(r.frameError);
    }
}

}  // namespace
