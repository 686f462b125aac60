// The wake-up interrupt: enabled as a wake source at init, wakes the suspended system when key 1's line
// changes, released (and so no longer a wake source) at deinit.
#include "keypad_fixture.h"

namespace keytest {
namespace {

const DWORD kWakeIrq = sim::keys::WAKE_IRQ;
const DWORD kSuspendTimeoutMs = 2000;

DWORD WakeSysIntr() {
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id)
        if (kv::SysIntrIrq(id) == kWakeIrq) return id;
    return SYSINTR_UNDEFINED;
}

class KeyWake : public KeyPadTest {
protected:
    void SetUp() override {
        LoadBoard();
        ASSERT_NE(dev = ActivateKeyPad(), nullptr);
        sysintr = WakeSysIntr();
        ASSERT_NE(sysintr, SYSINTR_UNDEFINED);
        kv::LogClear();
    }
    HANDLE dev = nullptr;
    DWORD sysintr = SYSINTR_UNDEFINED;
};

TEST_F(KeyWake, KeyOneWakesTheSuspendedSystemAndItsEventsFollow) {
    EXPECT_TRUE(kv::WakeEnabled(sysintr));
    keys.Hold(PIN_KEY_ENTER, 100, 80);
    kv::WakeResult r = kv::SystemSuspend(kSuspendTimeoutMs);
    ASSERT_TRUE(r.woke);
    EXPECT_EQ(r.sysintr, sysintr);
    EXPECT_EQ(r.irq, kWakeIrq);
    std::vector<kv::KeyEvent> ev = WaitEvents(2);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].vk, VK_RETURN);
    EXPECT_EQ(ev[0].flags, 0u);
    EXPECT_EQ(ev[1].vk, VK_RETURN);
    EXPECT_EQ(ev[1].flags, KEYEVENTF_KEYUP);
    const std::string log = kv::LogText();
    const char *order[] = {"KeyPadPowerOff customclass\r\n", "KeyPadPowerOff\r\n", "POWER: woken by system interrupt",
                           "KeyPadPowerOn customclass\r\n", "KeyPadPowerOn\r\n"};
    size_t at = 0;
    for (const char *line : order) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found;
    }
    // Woken again by the next press: the interrupt was re-armed at power-up.
    keys.Hold(PIN_KEY_ENTER, 100, 80);
    EXPECT_TRUE(kv::SystemSuspend(kSuspendTimeoutMs).woke);
}

// No key reaches the input system between power-down and power-up (the target's processor does not run
// then, here the scan thread does); the key still down at power-up is reported after it.
TEST_F(KeyWake, NoKeyIsReportedWhilePoweredDown) {
    kv::DevMgrPowerDown();
    keys.Press(PIN_KEY_ENTER);
    Sleep(10 * kPollMs);
    EXPECT_TRUE(kv::KeyEvents().empty()) << "a key was reported while the keypad was powered down";
    kv::DevMgrPowerUp();
    std::vector<kv::KeyEvent> ev = WaitEvents(1);
    keys.Release(PIN_KEY_ENTER);
    ASSERT_FALSE(ev.empty()) << "the key down at power-up was never reported";
    EXPECT_EQ(ev[0].vk, VK_RETURN);
    EXPECT_EQ(ev[0].flags, 0u);
    EXPECT_EQ(WaitEvents(2).size(), 2u);
}

TEST_F(KeyWake, TheOtherKeyDoesNotWakeTheSystem) {
    keys.Hold(PIN_KEY_UP, 50, 80);
    kv::WakeResult r = kv::SystemSuspend(300);
    EXPECT_FALSE(r.woke);
    EXPECT_TRUE(kv::LogContains("POWER: no wake-up within 300 ms\r\n"));
}

TEST_F(KeyWake, DeinitReleasesTheWakeUpInterrupt) {
    ASSERT_TRUE(rig.Deactivate(dev));
    EXPECT_EQ(kv::SysIntrIrq(sysintr), IRQ_UNDEFINED);
    EXPECT_FALSE(kv::WakeEnabled(sysintr));
    // Unbound before it was released.
    EXPECT_FALSE(kv::LogContains("InterruptDisable missing"));
}

// A released system interrupt keeps no wake enable: the next request of the same number starts without.
TEST(SysIntrWake, ReleasingASystemInterruptDropsItsWakeEnable) {
    DWORD irq = kWakeIrq, id = SYSINTR_UNDEFINED;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &id, sizeof id, nullptr));
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &id, sizeof id, nullptr, 0, nullptr));
    EXPECT_TRUE(kv::WakeEnabled(id));
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &id, sizeof id, nullptr, 0, nullptr));
    DWORD again = SYSINTR_UNDEFINED;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &again, sizeof again, nullptr));
    EXPECT_EQ(again, id);
    EXPECT_FALSE(kv::WakeEnabled(again));
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &again, sizeof again, nullptr, 0, nullptr));
}

}  // namespace
}  // namespace keytest
