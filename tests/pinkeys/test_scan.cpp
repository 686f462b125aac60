// The scan on the key models: debounce, key order, latency and auto-repeat on simulated time.
#include "keypad_fixture.h"

namespace keytest {
namespace {

const uint32_t kStartMs = 20;
// Simulated time runs at a quarter of real time, so that the host's own delays (sanitizers, a loaded
// machine) stay small against the 15 ms poll and the bounds below hold.
const double kClockScale = 0.25;
// Upper bounds allow this much host delay in simulated milliseconds (each poll waits its period after
// the scan's own work); lower bounds are exact.
const DWORD kHostDelayMs = 5;
// Press-to-event latency: two polls and a tick of rounding; a third scan would take it past this.
const DWORD kLatencySlackMs = 2;

class KeyScan : public KeyPadTest {
protected:
    KeyScan() : KeyPadTest(kClockScale) {}
    void SetUp() override {
        LoadBoard();
        ASSERT_NE(ActivateKeyPad(), nullptr);
        kv::LogClear();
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
};

// A bounce is low on one scan at most: nothing. A press: key-down at the second low scan, 15 to 30 ms
// after the press; key-up at the first high scan.
TEST_F(KeyScan, DebouncesPressesAndReportsReleasesAtOnce) {
    WatchPortC();
    for (uint32_t i = 0; i < 6; ++i) keys.Bounce(PIN_KEY_UP, kStartMs + i * 40, 12);
    SettleScripts();
    EXPECT_TRUE(ScanSawLow(PIN_KEY_UP)) << "no scan saw a bounce";
    EXPECT_TRUE(kv::KeyEvents().empty());

    // Presses at different phases of the poll.
    const uint32_t kHeldMs = 100, kEveryMs = 217, kPresses = 4;
    for (uint32_t i = 0; i < kPresses; ++i) keys.Hold(PIN_KEY_UP, kStartMs + i * kEveryMs, kHeldMs);
    SettleScripts();
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    std::vector<uint32_t> pressed = keys.PressTicks(PIN_KEY_UP);
    ASSERT_EQ(pressed.size(), kPresses + 6);  // the bounces first
    ASSERT_EQ(ev.size(), 2 * kPresses);
    for (uint32_t i = 0; i < kPresses; ++i) {
        const kv::KeyEvent &down = ev[2 * i], &up = ev[2 * i + 1];
        const DWORD at = pressed[6 + i];
        EXPECT_EQ(down.flags & KEYEVENTF_KEYUP, 0u) << i;
        EXPECT_GE(down.tick - at, kPollMs) << i;
        EXPECT_LE(down.tick - at, 2 * kPollMs + kLatencySlackMs) << i;
        EXPECT_EQ(up.flags & KEYEVENTF_KEYUP, KEYEVENTF_KEYUP) << i;
        EXPECT_LE(up.tick - (at + kHeldMs), kPollMs + kHostDelayMs) << i;
    }
    EXPECT_TRUE(kv::LogContains("Key 0 has been Pressed (VKEY 38 / SCANCODE 57416)\r\n"));
    EXPECT_TRUE(kv::LogContains("Key 0 has been Released (VKEY 38 / SCANCODE 57416)\r\n"));
}

// The events carry the virtual key, the scan code's low byte and the flags: key-up 2, extended 1.
TEST_F(KeyScan, EventsCarryKeyScanByteAndFlags) {
    keys.Hold(PIN_KEY_UP, kStartMs, 60);
    keys.Hold(PIN_KEY_ENTER, kStartMs + 150, 60);
    std::vector<kv::KeyEvent> ev = WaitEvents(4);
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

// Held: the first repeat more than the initial delay after the down, then about every 60 ms at rate 20
// (the 50 ms interval served at the next 15 ms poll).
TEST_F(KeyScan, RepeatsTheHeldKeyAfterTheDelayAtTheRate) {
    keys.Hold(PIN_KEY_UP, kStartMs, 900);
    SettleScripts();
    std::vector<kv::KeyEvent> downs = Downs(kv::KeyEvents(), VK_UP);
    ASSERT_GE(downs.size(), 5u);
    const DWORD first = downs[1].tick - downs[0].tick;
    EXPECT_GT(first, 500u);
    EXPECT_LE(first, 500u + kPollMs + kHostDelayMs);
    for (size_t i = 2; i < downs.size(); ++i) {
        const DWORD gap = downs[i].tick - downs[i - 1].tick;
        EXPECT_GT(gap, 50u) << i;
        EXPECT_LE(gap, 4 * kPollMs + kHostDelayMs) << i;
    }
    // 900 ms held: the repeats at about 520, 580, ... 880 ms.
    EXPECT_GE(downs.size(), 6u);
    EXPECT_LE(downs.size(), 8u);
    EXPECT_EQ(kv::KeyEvents().back().flags & KEYEVENTF_KEYUP, KEYEVENTF_KEYUP);
}

// Keys changing in one pass go out in index order; the highest new one is the one that repeats.
TEST_F(KeyScan, KeysOfOnePassGoInIndexOrderAndTheHighestRepeats) {
    keys.Chord({PIN_KEY_ENTER, PIN_KEY_UP}, kStartMs, 700);
    SettleScripts();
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
    SettleScripts();
    std::vector<kv::KeyEvent> ev = kv::KeyEvents();
    std::vector<kv::KeyEvent> enter = Downs(ev, VK_RETURN);
    ASSERT_GE(enter.size(), 2u);
    EXPECT_LE(enter[1].tick - enter[0].tick, 4 * kPollMs + kHostDelayMs);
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
    SettleScripts();
    EXPECT_EQ(kv::KeyEvents().size(), 2u) << "key-down and key-up only";

    kv::KeyEventsClear();
    EXPECT_TRUE(SetAutoRepeat(h, 100, 50));  // 250 ms, 30 per second: 33 ms served at 45
    keys.Hold(PIN_KEY_UP, kStartMs, 500);
    SettleScripts();
    std::vector<kv::KeyEvent> downs = Downs(kv::KeyEvents(), VK_UP);
    ASSERT_GE(downs.size(), 3u);
    EXPECT_GT(downs[1].tick - downs[0].tick, 250u);
    EXPECT_LE(downs[1].tick - downs[0].tick, 250u + kPollMs + kHostDelayMs);
    EXPECT_GT(downs[2].tick - downs[1].tick, 33u);
    EXPECT_LE(downs[2].tick - downs[1].tick, 3 * kPollMs + kHostDelayMs);
}

}  // namespace
}  // namespace keytest
