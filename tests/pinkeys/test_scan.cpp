// The scan on the key models: debounce, key order, latency and auto-repeat on simulated time.
#include <functional>
#include <thread>

#include "keypad_fixture.h"

namespace keytest {
namespace {

const uint32_t kStartMs = 20;
// The clock is held (it barely moves on its own) and the test moves it in steps, each once the scan
// thread waits again: every scan, event tick and repeat then falls at an exact simulated time however
// late a loaded host runs the thread, and the bounds below are exact.
const double kHeldScale = 1e-9;
const unsigned kScanThreads = 1;  // the only thread of the keypad in a timed wait
// Waits end on whole milliseconds. Between steps the clock rests half-way between two, so the key edges
// (scripted in whole milliseconds from then) fall half-way too; each millisecond is run as two halves,
// first to the whole millisecond (the scan due there), then on to the edges.
const uint64_t kUsPerMs = 1000;
const uint64_t kHalfMsUs = 500;
const uint64_t kRoundingUs = 1;  // the held clock's own drift and rounding

class KeyScan : public KeyPadTest {
protected:
    void SetUp() override {
        LoadBoard();
        ASSERT_NE(ActivateKeyPad(), nullptr);
        kv::ClockSetScale(kHeldScale);
        kv::ClockAdvanceUs((kUsPerMs + kHalfMsUs - kv::SimNowUs() % kUsPerMs) % kUsPerMs);
        nowUs_ = kv::SimNowUs();
        ASSERT_TRUE(Settled());
        kv::LogClear();
    }
    void TearDown() override {
        kv::ClockSetScale(1.0);
        KeyPadTest::TearDown();
    }
    // Every key edge due has run and the scan thread, done with this instant, waits again. The clock
    // stands at a due edge until the edge has run and then moves on without waking the timed waits, so
    // once the edges ran a jump of 0 wakes them to look at the clock again.
    bool Settled() {
        if (!Within([this] { return kv::SimNowUs() + kRoundingUs >= nowUs_; })) return false;
        kv::ClockAdvance(0);
        return Within([] { return kv::ClockTimedWaiters() == kScanThreads; });
    }
    static bool Within(const std::function<bool()> &cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRealWaitMs);
        while (!cond()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::yield();
        }
        return true;
    }
    void RunFor(DWORD ms) {
        for (DWORD i = 0; i < 2 * ms; ++i) {
            kv::ClockAdvanceUs(kHalfMsUs);
            nowUs_ += kHalfMsUs;
            ASSERT_TRUE(Settled()) << "the scan thread did not wait again at " << nowUs_ << " us (clock at "
                                   << kv::SimNowUs() << ", " << kv::ClockTimedWaiters() << " timed waits)";
        }
    }
    // Runs the scripted key edges and two more scans after the last.
    void RunScripts() {
        while (keys.Pending() != 0 && !HasFatalFailure()) RunFor(1);
        RunFor(3 * kPollMs);
    }
    // Line levels the port's status register gave, for proof that a scan saw a bounce.
    void WatchPortC() {
        rig.board().pio().Port(2).LogEnable(true);
    }
    bool ScanSawLow(unsigned pin) {
        const uint32_t bit = 1u << (pin % 32);
        for (const sim::Model::Access &a : rig.board().pio().Port(2).Log())
            if (!a.write && a.offset == sim::pio::PDSR && (a.value & bit) == 0) return true;
        return false;
    }

    uint64_t nowUs_ = 0;  // where the test has moved the clock
};

// A bounce is low on one scan at most: nothing. A press: key-down at the second low scan, 15 to 30 ms
// after the press; key-up at the first high scan, at most a poll after the release.
TEST_F(KeyScan, DebouncesPressesAndReportsReleasesAtOnce) {
    WatchPortC();
    for (uint32_t i = 0; i < 6; ++i) keys.Bounce(PIN_KEY_UP, kStartMs + i * 40, 12);
    RunScripts();
    EXPECT_TRUE(ScanSawLow(PIN_KEY_UP)) << "no scan saw a bounce";
    EXPECT_TRUE(kv::KeyEvents().empty());

    // Presses at different phases of the poll.
    const uint32_t kHeldMs = 100, kEveryMs = 217, kPresses = 4;
    for (uint32_t i = 0; i < kPresses; ++i) keys.Hold(PIN_KEY_UP, kStartMs + i * kEveryMs, kHeldMs);
    RunScripts();
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    std::vector<uint32_t> pressed = keys.PressTicks(PIN_KEY_UP);
    ASSERT_EQ(pressed.size(), kPresses + 6);  // the bounces first
    ASSERT_EQ(ev.size(), 2 * kPresses);
    for (uint32_t i = 0; i < kPresses; ++i) {
        const kv::KeyEvent &down = ev[2 * i], &up = ev[2 * i + 1];
        const DWORD at = pressed[6 + i];
        EXPECT_EQ(down.flags & KEYEVENTF_KEYUP, 0u) << i;
        EXPECT_GE(down.tick - at, kPollMs) << i;
        EXPECT_LE(down.tick - at, 2 * kPollMs) << i;
        EXPECT_EQ(up.flags & KEYEVENTF_KEYUP, KEYEVENTF_KEYUP) << i;
        EXPECT_LE(up.tick - (at + kHeldMs), kPollMs) << i;
    }
    EXPECT_TRUE(kv::LogContains("Key 0 has been Pressed (VKEY 38 / SCANCODE 57416)\r\n"));
    EXPECT_TRUE(kv::LogContains("Key 0 has been Released (VKEY 38 / SCANCODE 57416)\r\n"));
}

// The events carry the virtual key, the scan code's low byte and the flags: key-up 2, extended 1.
TEST_F(KeyScan, EventsCarryKeyScanByteAndFlags) {
    keys.Hold(PIN_KEY_UP, kStartMs, 60);
    keys.Hold(PIN_KEY_ENTER, kStartMs + 150, 60);
    RunScripts();
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    ASSERT_EQ(ev.size(), 4u);
    struct Want {
        BYTE vk, scan;
        DWORD flags;
    };
    const Want want[] = {{VK_UP, kScanUp, KEYEVENTF_EXTENDEDKEY},
                         {VK_UP, kScanUp, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP},
                         {VK_RETURN, kScanEnter, 0},
                         {VK_RETURN, kScanEnter, KEYEVENTF_KEYUP}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ev[i].vk, want[i].vk) << i;
        EXPECT_EQ(ev[i].scan, want[i].scan) << i;
        EXPECT_EQ(ev[i].flags, want[i].flags) << i;
        EXPECT_EQ(ev[i].extra, 0u) << i;
    }
}

// Held: the first repeat more than the initial delay after the down, at the first poll past it (510 ms),
// then every 60 ms at rate 20 (the 50 ms interval served at the next 15 ms poll).
TEST_F(KeyScan, RepeatsTheHeldKeyAfterTheDelayAtTheRate) {
    keys.Hold(PIN_KEY_UP, kStartMs, 900);
    RunScripts();
    std::vector<kv::KeyEvent> downs = Downs(kv::KeyEvents(), VK_UP);
    ASSERT_GE(downs.size(), 5u);
    const DWORD first = downs[1].tick - downs[0].tick;
    EXPECT_GT(first, 500u);
    EXPECT_LE(first, 500u + kPollMs);
    for (size_t i = 2; i < downs.size(); ++i) {
        const DWORD gap = downs[i].tick - downs[i - 1].tick;
        EXPECT_GT(gap, 50u) << i;
        EXPECT_LE(gap, 4 * kPollMs) << i;
    }
    // 900 ms held: the repeats at about 510, 570, ... 870 ms.
    EXPECT_GE(downs.size(), 6u);
    EXPECT_LE(downs.size(), 8u);
    EXPECT_EQ(kv::KeyEvents().back().flags & KEYEVENTF_KEYUP, KEYEVENTF_KEYUP);
}

// Keys changing in one pass go out in index order; the highest new one is the one that repeats.
TEST_F(KeyScan, KeysOfOnePassGoInIndexOrderAndTheHighestRepeats) {
    keys.Chord({PIN_KEY_ENTER, PIN_KEY_UP}, kStartMs, 700);
    RunScripts();
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    ASSERT_GE(ev.size(), 4u);
    EXPECT_EQ(ev[0].vk, VK_UP);
    EXPECT_EQ(ev[1].vk, VK_RETURN);
    EXPECT_EQ(ev[1].tick, ev[0].tick);
    EXPECT_EQ(Downs(ev, VK_UP).size(), 1u);
    EXPECT_GE(Downs(ev, VK_RETURN).size(), 3u);
    // Both released in one pass, in index order.
    EXPECT_EQ(ev[ev.size() - 2].vk, VK_UP);
    EXPECT_EQ(ev.back().vk, VK_RETURN);
}

// Key 2 pressed while key 1 repeats repeats after the short interval; releasing key 2 stops every
// repeat although key 1 is still held.
TEST_F(KeyScan, ASecondKeyTakesOverTheShortRepeatAndItsReleaseStopsAll) {
    keys.Hold(PIN_KEY_UP, kStartMs, 1200);
    keys.Hold(PIN_KEY_ENTER, kStartMs + 650, 250);
    RunScripts();
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    std::vector<kv::KeyEvent> enter = Downs(ev, VK_RETURN);
    ASSERT_GE(enter.size(), 2u);
    EXPECT_LE(enter[1].tick - enter[0].tick, 4 * kPollMs);
    // After the release of key 2 nothing but the final key-up of key 1.
    size_t enterUp = 0;
    for (size_t i = 0; i < ev.size(); ++i)
        if (ev[i].vk == VK_RETURN && (ev[i].flags & KEYEVENTF_KEYUP)) enterUp = i;
    ASSERT_GT(enterUp, 0u);
    ASSERT_EQ(ev.size(), enterUp + 2) << "repeats after the release of key 2";
    EXPECT_EQ(ev.back().vk, VK_UP);
    EXPECT_EQ(ev.back().flags & KEYEVENTF_KEYUP, KEYEVENTF_KEYUP);
}

// Rate 0 turns the repeat off; other settings take effect at once.
TEST_F(KeyScan, SettingsFromTheRequestApply) {
    HANDLE h = rig.Open(kDevice);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(SetAutoRepeat(h, 500, 0));
    keys.Hold(PIN_KEY_UP, kStartMs, 800);
    RunScripts();
    EXPECT_EQ(kv::KeyEvents().size(), 2u) << "key-down and key-up only";

    kv::KeyEventsClear();
    EXPECT_TRUE(SetAutoRepeat(h, 100, 50));  // 250 ms, 30 per second: 33 ms served at 45
    keys.Hold(PIN_KEY_UP, kStartMs, 500);
    RunScripts();
    std::vector<kv::KeyEvent> downs = Downs(kv::KeyEvents(), VK_UP);
    ASSERT_GE(downs.size(), 3u);
    EXPECT_GT(downs[1].tick - downs[0].tick, 250u);
    EXPECT_LE(downs[1].tick - downs[0].tick, 250u + kPollMs);
    EXPECT_GT(downs[2].tick - downs[1].tick, 33u);
    EXPECT_LE(downs[2].tick - downs[1].tick, 3 * kPollMs);
}

}  // namespace
}  // namespace keytest
