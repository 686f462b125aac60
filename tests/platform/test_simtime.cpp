// The simulated-time service: model events follow the platform clock's scale and ClockAdvance, not
// real time, run in deadline order, and go away with their model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ce_platform.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/model.h"

namespace {

using Clock = std::chrono::steady_clock;

// Host time in milliseconds; it comes from the steady clock, not the platform clock, so it shows
// what a simulated wait really costs.
double RealMs(Clock::time_point since) {
    return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

class SimTime : public kvtest::RigTest {};

TEST_F(SimTime, AnEventTenMillisecondsAheadFiresOnClockAdvanceWithoutRealWait) {
    rig.SetClockScale(1e-4);  // ten real seconds to the deadline otherwise
    std::atomic<bool> fired{false};
    kv::SimAfter(10000, [&] { fired = true; });
    Sleep(0);
    EXPECT_FALSE(fired);
    Clock::time_point start = Clock::now();
    kv::ClockAdvance(10);
    // The callback may run on another thread after ClockAdvance returns, so the flag is atomic and
    // polled.
    EXPECT_TRUE(kv::WaitUntil([&] { return fired.load(); }, 2000));
    EXPECT_LT(RealMs(start), 1000.0);
}

TEST_F(SimTime, AtScaleFiftyADriversOneSecondWaitCostsAboutTwentyMilliseconds) {
    rig.SetClockScale(50.0);
    Clock::time_point start = Clock::now();
    Sleep(1000);
    double ms = RealMs(start);
    // 1000 ms at scale 50 is 20 ms; the lower bound shows that Sleep did wait.
    EXPECT_GE(ms, 15.0);
    EXPECT_LT(ms, 250.0);  // room for a loaded machine; a real second would be 1000
}

TEST_F(SimTime, EventsRunInDeadlineOrderAndEqualDeadlinesInTheOrderScheduled) {
    rig.SetClockScale(1e-4);
    std::mutex mu;
    std::vector<int> order;
    auto note = [&](int n) {
        // n is captured by value because it is gone once note returns; mu and order are locals of
        // the test.
        return [&, n] {
            std::lock_guard<std::mutex> lk(mu);
            order.push_back(n);
        };
    };
    kv::SimAfter(3000, note(3));
    kv::SimAfter(1000, note(1));
    kv::SimAfter(2000, note(2));
    kv::SimAfter(2000, note(22));
    // One 5 ms jump makes all four events due together, so the order seen cannot come from time
    // passing between them.
    kv::ClockAdvance(5);
    ASSERT_TRUE(kv::WaitUntil([&] {
        std::lock_guard<std::mutex> lk(mu);
        return order.size() == 4;
    }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3}));
}

TEST_F(SimTime, ACancelledEventNeverRuns) {
    rig.SetClockScale(1e-4);
    std::atomic<int> runs{0};
    kv::SimEvent ev = kv::SimAfter(1000, [&] { ++runs; });
    kv::SimEvent other = kv::SimAfter(2000, [&] { runs += 10; });
    EXPECT_TRUE(kv::SimPending(ev));
    EXPECT_TRUE(kv::SimCancel(ev));
    EXPECT_FALSE(kv::SimPending(ev));
    EXPECT_FALSE(kv::SimCancel(ev));
    kv::ClockAdvance(5);
    // The later event is the marker: once it is done the cancelled deadline has passed too, and a
    // run of that event would have made the total 11.
    ASSERT_TRUE(kv::WaitUntil([&] { return !kv::SimPending(other); }));
    EXPECT_EQ(runs, 10);
}

// The clock reads no further than a running event's deadline until the event returns, however long it
// runs in real time, and no further than a pending deadline before that event ran; it goes on after.
TEST_F(SimTime, TheClockHoldsAtARunningEventsDeadlineUntilItReturns) {
    const uint64_t kFirstUs = 2000, kSecondUs = 4000;
    const auto kRunFor = std::chrono::milliseconds(40);  // ten times the second event's distance
    std::atomic<bool> running{false}, release{false}, secondRan{false};
    kv::SimAfter(kFirstUs, [&] {
        running = true;
        kv::WaitUntil([&] { return release.load(); }, 5000);
    });
    // Both read after the scheduling: the deadline is no later than either plus kFirstUs, however late
    // a loaded host ran this thread around the call.
    uint64_t scheduled = kv::SimNowUs();
    DWORD tick = GetTickCount();
    kv::SimAfter(kSecondUs, [&] { secondRan = true; });
    ASSERT_TRUE(kv::WaitUntil([&] { return running.load(); }));
    std::this_thread::sleep_for(kRunFor);
    EXPECT_LE(kv::SimNowUs(), scheduled + kFirstUs);
    EXPECT_LE(GetTickCount() - tick, (DWORD)(kFirstUs / 1000 + 1));
    release = true;
    ASSERT_TRUE(kv::WaitUntil([&] { return secondRan.load(); }));
    EXPECT_GE(kv::SimNowUs(), scheduled + kSecondUs);
}

// A sleep whose deadline passed while the clock stood at a long event's deadline ends as soon as the
// event returns, not at the end of the real wait it worked out while the clock stood.
TEST_F(SimTime, ASleepThatEndedBehindARunningEventWakesWhenItReturns) {
    const DWORD kSleepMs = 1000;
    std::atomic<bool> running{false}, release{false}, woke{false};
    kv::SimAfter(1000, [&] {
        running = true;
        kv::WaitUntil([&] { return release.load(); }, 10000);
    });
    ASSERT_TRUE(kv::WaitUntil([&] { return running.load(); }));
    std::thread sleeper([&] {
        Sleep(kSleepMs);
        woke = true;
    });
    // Past the sleep's deadline in real time: the sleeper has woken once, found the clock standing and
    // waits again.
    std::this_thread::sleep_for(std::chrono::milliseconds(kSleepMs * 3 / 2));
    EXPECT_FALSE(woke);
    Clock::time_point returned = Clock::now();
    release = true;
    EXPECT_TRUE(kv::WaitUntil([&] { return woke.load(); }, 5000));
    EXPECT_LT(RealMs(returned), kSleepMs / 4.0) << "the sleeper woke only at the end of its own wait";
    sleeper.join();
}

// A model that counts its events.
class Ticker : public sim::Model {
public:
    Ticker() : Model("ticker", 0xF0000000, 0x100) {}
    // Detaches while ticks still exists, since the scheduled lambdas hold a pointer to this
    // object.
    ~Ticker() override { Detach(); }
    void Start(uint64_t us) {
        kv::BusGuard g;
        After(us, [this] { ++ticks; });
    }
    void Reset() override {}
    std::atomic<int> ticks{0};
};

TEST_F(SimTime, AModelsEventsGoWithTheModel) {
    rig.SetClockScale(1e-4);
    auto ticker = std::make_unique<Ticker>();
    ticker->Attach();
    ticker->Start(1000);
    // The first event falls inside the 2 ms advance below and this one, a second away, does not,
    // so one tick is expected.
    ticker->Start(1000000);
    kv::ClockAdvance(2);
    ASSERT_TRUE(kv::WaitUntil([&] { return ticker->ticks.load() == 1; }));
    ticker.reset();  // the second event is cancelled with it
    kv::ClockAdvance(2000);
    std::atomic<bool> after{false};
    // Scheduled after the jump, so its deadline sorts behind the dead model's; when it runs, the
    // queue has passed the point where that event would have fired.
    kv::SimAfter(0, [&] { after = true; });
    EXPECT_TRUE(kv::WaitUntil([&] { return after.load(); }));
}

}  // namespace
