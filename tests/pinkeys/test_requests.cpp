// The device request, the stream entries and the stop of the key thread.
#include "keypad_fixture.h"

namespace keytest {
namespace {

// Sends requests to an activated keypad driver through an open KBD1: handle, calls its exported
// entries directly with a null object, and stops it with the key thread idle or blocked. SetUp
// activates the driver before it opens the stream, and clears the log last so that start-up
// messages cannot satisfy a test. The tests that deactivate the driver close the handle first.
// Most results are read from the log, so the tests depend on when it is cleared.
class KeyRequests : public KeyPadTest {
protected:
    void SetUp() override {
        LoadBoard();
        ASSERT_NE(dev = ActivateKeyPad(), nullptr);
        ASSERT_NE(h = rig.Open(kDevice), INVALID_HANDLE_VALUE);
        kv::LogClear();
    }
    HANDLE dev = nullptr;
    HANDLE h = INVALID_HANDLE_VALUE;
};

struct AutoRepeatCase {
    LONG delay, rate;
    DWORD wantDelay, wantRate;
};

TEST_F(KeyRequests, AutoRepeatIsClampedAppliedAndSucceeds) {
    // The delay is held to 250..1000 ms and the rate to 2..30 keys per second, so 100/50 becomes
    // 250/30 and 5000/1 becomes 1000/2. Rate 0 passes unchanged because it turns the repeat off,
    // but a negative rate is raised to 2.
    const AutoRepeatCase cases[] = {
        {100, 50, 250, 30}, {5000, 1, 1000, 2}, {500, 0, 500, 0}, {-7, -3, 250, 2}, {750, 10, 750, 10}};
    for (const AutoRepeatCase &c : cases) {
        // Needed for each case: delay 250 and rate 2 are both expected twice, and an old line
        // would satisfy the later case.
        kv::LogClear();
        EXPECT_TRUE(SetAutoRepeat(h, c.delay, c.rate)) << c.delay << "/" << c.rate;
        EXPECT_TRUE(kv::LogContains("IOControl: IOCTL_HID_SET_AUTOREPEAT\r\n"));
        // The line end closes the number, so 250 cannot match the start of a longer value.
        EXPECT_TRUE(kv::LogContains("Keypad : AutoRepeat intial delay = " + std::to_string(c.wantDelay) + "\r\n"))
            << kv::LogText();
        EXPECT_TRUE(kv::LogContains("Keypad : AutoRepeat keys/sec = " + std::to_string(c.wantRate) + "\r\n"))
            << kv::LogText();
    }
}

TEST_F(KeyRequests, MalformedRequestsAndOtherCodesFail) {
    kvtest::OddBuffer in(16);
    struct Bad {
        DWORD code;
        LPVOID buf;
        DWORD size;
        bool autoRepeat;
    };
    // The settings take exactly 16 bytes, so 8 and 17 both fail, as does a null buffer of the
    // right size. The last two rows have a good buffer but another code; they must fail without
    // the parameter message, which autoRepeat records.
    const Bad bad[] = {{IOCTL_HID_SET_AUTOREPEAT, in.data(), 8, true},
                       {IOCTL_HID_SET_AUTOREPEAT, in.data(), 17, true},
                       {IOCTL_HID_SET_AUTOREPEAT, nullptr, 16, true},
                       {IOCTL_HID_SET_AUTOREPEAT + 4, in.data(), 16, false},
                       {IOCTL_POWER_CAPABILITIES, in.data(), 16, false}};
    for (const Bad &b : bad) {
        kv::LogClear();
        EXPECT_FALSE(DeviceIoControl(h, b.code, b.buf, b.size, nullptr, 0, nullptr, nullptr)) << b.code;
        EXPECT_EQ(kv::LogContains("IOControl: ERROR_INVALID_PARAMETER\r\n"), b.autoRepeat) << b.code;
        EXPECT_FALSE(kv::LogContains("AutoRepeat intial delay")) << b.code;
    }
}

TEST_F(KeyRequests, ReadWriteAndSeekAreRefused) {
    BYTE buf[4] = {};
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 0), 0xFFFFFFFFu);
}

// The entries refuse a null object with the consistency message and do nothing else.
TEST_F(KeyRequests, EntriesRefuseANullObject) {
    HMODULE m = LoadLibraryW(u"pinkeys.dll");
    ASSERT_NE(m, nullptr);
    // Freeing is put off to the end of the test because the entry pointers below point into the
    // library. The handle is captured by value since the lambda outlives this function's locals.
    rig.AtFinish([m] { FreeLibrary(m); });
    // The step through void (*)(void) avoids the compiler's warning about casts between unrelated
    // function types.
    auto deinit = reinterpret_cast<BOOL (*)(DWORD)>(reinterpret_cast<void (*)(void)>(GetProcAddressW(m, u"KBD_Deinit")));
    auto down = reinterpret_cast<void (*)(DWORD)>(reinterpret_cast<void (*)(void)>(GetProcAddressW(m, u"KBD_PowerDown")));
    auto up = reinterpret_cast<void (*)(DWORD)>(reinterpret_cast<void (*)(void)>(GetProcAddressW(m, u"KBD_PowerUp")));
    auto ioctl = reinterpret_cast<BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD)>(
        reinterpret_cast<void (*)(void)>(GetProcAddressW(m, u"KBD_IOControl")));
    ASSERT_TRUE(deinit && down && up && ioctl);
    kvtest::OddBuffer in(16);
    EXPECT_FALSE(deinit(0));
    down(0);
    up(0);
    EXPECT_FALSE(ioctl(0, IOCTL_HID_SET_AUTOREPEAT, in.data(), 16, nullptr, 0, nullptr));
    // One failed check for each of the four calls above.
    EXPECT_EQ(kv::LogCount("DEBUGCHK failed in file"), 4u);
    EXPECT_FALSE(kv::LogContains("KeyPadPower"));
    EXPECT_FALSE(kv::LogContains("IOControl:"));
}

// A deinit while the thread is inside a key event that blocks for 300 ms logs the time-out and
// returns only after the thread has ended; the rig then finds nothing left.
TEST_F(KeyRequests, DeinitWaitsForABlockedKeyThread) {
    kv::KeyEventsSetBlock(300);
    keys.Press(PIN_KEY_UP);
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains("Key 0 has been Pressed"); }, kRealWaitMs));
    rig.Close(h);
    const DWORD before = GetTickCount();
    ASSERT_TRUE(rig.Deactivate(dev));
    EXPECT_GE(GetTickCount() - before, 250u);
    EXPECT_TRUE(kv::LogContains("KPD> Timeout - Failed to kill IST\r\n"));
    EXPECT_FALSE(kv::LogContains("KPD> IST thread killed"));
    // The event the thread was sending, and the key-up of the key still held, were taken before the
    // deinit returned.
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].flags & KEYEVENTF_KEYUP, (DWORD)KEYEVENTF_KEYUP);
    EXPECT_TRUE(kv::LogContains("KeyPadPowerOff customclass\r\n"));
    kv::KeyEventsSetBlock(0);
}

// A deinit while keys are held sends the key-up of each before the thread ends: the input system keeps
// no key down.
TEST_F(KeyRequests, DeinitReleasesEveryKeyHeld) {
    keys.Press(PIN_KEY_UP);
    keys.Press(PIN_KEY_ENTER);
    ASSERT_EQ(WaitEvents(2).size(), 2u);
    rig.Close(h);
    ASSERT_TRUE(rig.Deactivate(dev));
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].flags & KEYEVENTF_KEYUP, 0u);
    EXPECT_EQ(ev[1].flags & KEYEVENTF_KEYUP, 0u);
    EXPECT_EQ(ev[2].vk, (BYTE)VK_UP);
    EXPECT_EQ(ev[2].flags & KEYEVENTF_KEYUP, (DWORD)KEYEVENTF_KEYUP);
    EXPECT_EQ(ev[3].vk, (BYTE)VK_RETURN);
    EXPECT_EQ(ev[3].flags & KEYEVENTF_KEYUP, (DWORD)KEYEVENTF_KEYUP);
    keys.Release(PIN_KEY_UP);
    keys.Release(PIN_KEY_ENTER);
}

// The counterpart of the blocked case: an idle thread ends within the time allowed, so the kill
// message appears and the time-out does not.
TEST_F(KeyRequests, DeinitStopsTheThreadAndLogsIt) {
    rig.Close(h);
    ASSERT_TRUE(rig.Deactivate(dev));
    EXPECT_TRUE(kv::LogContains("KPD> IST thread killed\r\n"));
    EXPECT_FALSE(kv::LogContains("KPD> Timeout"));
}

}  // namespace
}  // namespace keytest
