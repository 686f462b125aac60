// The platform clock held while a system interrupt is in service, as the streams on simulated time use
// it: time stands from the signal until InterruptDone (or the unbinding), and a hold outliving its
// real-time limit lets time go on.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ce_platform.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"

namespace {

const DWORD kFreeLine = 30;  // a device line no model of this board drives

class ClockHold : public kvtest::RigTest {
protected:
    void SetUp() override {
        DWORD irq = kFreeLine, out = 0;
        ASSERT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &sysintr_, sizeof(sysintr_), &out));
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(event_, nullptr);
        ASSERT_TRUE(InterruptInitialize(sysintr_, event_, nullptr, 0));
    }
    void TearDown() override {
        kv::IrqSetLevel(kFreeLine, false);
        InterruptDisable(sysintr_);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr_, sizeof(sysintr_), nullptr, 0, nullptr);
        CloseHandle(event_);
        RigTest::TearDown();
    }
    // Raises the line and waits for the signal: the interrupt is in service from then on.
    void Signal() {
        kv::IrqSetLevel(kFreeLine, true);
        ASSERT_EQ(WaitForSingleObject(event_, 1000), WAIT_OBJECT_0);
        kv::IrqSetLevel(kFreeLine, false);
    }
    // Whether the clock moved across a real pause; MovesSoon: within a short real time.
    static bool Moves() {
        DWORD before = GetTickCount();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return GetTickCount() != before;
    }
    static bool MovesSoon() {
        return kv::WaitUntil([] { return Moves(); }, 500);  // well inside the hold limit
    }

    DWORD sysintr_ = 0;
    HANDLE event_ = nullptr;
};

TEST_F(ClockHold, TimeStandsFromTheSignalUntilInterruptDone) {
    kv::ClockHoldWhileInService(sysintr_, true);
    EXPECT_TRUE(Moves()) << "no interrupt in service: time runs";
    Signal();
    EXPECT_FALSE(Moves()) << "in service";
    EXPECT_FALSE(Moves()) << "still in service";
    InterruptDone(sysintr_);
    EXPECT_TRUE(MovesSoon()) << "done";
}

TEST_F(ClockHold, OffTheServiceTakesTime) {
    Signal();
    EXPECT_TRUE(Moves());
    InterruptDone(sysintr_);
}

// Turning the option off, or unbinding the interrupt, while it is in service ends the hold.
TEST_F(ClockHold, EndsWhenTurnedOffOrUnbound) {
    kv::ClockHoldWhileInService(sysintr_, true);
    Signal();
    ASSERT_FALSE(Moves());
    kv::ClockHoldWhileInService(sysintr_, false);
    EXPECT_TRUE(MovesSoon()) << "option off";
    InterruptDone(sysintr_);

    kv::ClockHoldWhileInService(sysintr_, true);
    Signal();
    ASSERT_FALSE(Moves());
    InterruptDisable(sysintr_);
    EXPECT_TRUE(MovesSoon()) << "unbound";
}

// A service that never ends (or waits on the clock itself) holds time no longer than the limit.
TEST_F(ClockHold, ALongHoldLetsTimeGoOnAfterItsLimit) {
    kv::ClockHoldWhileInService(sysintr_, true);
    Signal();
    DWORD before = GetTickCount();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(kv::WaitUntil([&] { return GetTickCount() != before; }, (unsigned)kv::CLOCK_HOLD_LIMIT_MS + 3000));
    std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - start;
    EXPECT_GE(held.count(), kv::CLOCK_HOLD_LIMIT_MS - 50.0);
    // A wait on the clock ends while the interrupt is still in service.
    EXPECT_EQ(WaitForSingleObject(event_, 20), (DWORD)WAIT_TIMEOUT);
    InterruptDone(sysintr_);
}

}  // namespace
