// Hostile input against the keypad driver: device keys with values of the wrong type, pins no
// controller has, every key on one pin, polling times of 0 and for ever; then a flood of chattering,
// held and chorded keys on all 32 lines. Activation succeeds or fails as the key says, the
// deactivation returns, nothing is left behind, the events of every key pair up (no release without a
// press, every key released at the end) and afterwards a press arrives.
//
// KV_SEED replays one seed; KV_HOSTILE_STEPS raises the number of scripted key edges.
#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "keypad_fixture.h"
#include "kv_hostile.h"

namespace keytest {
namespace {

constexpr unsigned kDefaultSteps = 200;
constexpr unsigned kFirstPin = 96;  // port D: 32 lines
constexpr unsigned kLines = 32;
constexpr BYTE kFirstVk = 0x41;     // 'A' and on

const char *const kHeader = kKeyPadHeader;

// 32 keys 'A'... on the lines of port D, pin 'samePin' for all of them when given.
std::string AllLines(int samePin = -1, const std::string &extra = "") {
    std::ostringstream s;
    s << kHeader << extra;
    for (unsigned i = 0; i < kLines; ++i) {
        s << "\"KEY" << i << "\"=dword:" << std::hex << unsigned(kFirstVk + i) << "\n";
        s << "\"KEY" << std::dec << i << "_PIO\"=dword:" << std::hex << (samePin >= 0 ? unsigned(samePin) : kFirstPin + i)
          << std::dec << "\n";
    }
    return s.str();
}

class HostileKeys : public KeyPadTest {
protected:
    HostileKeys() : KeyPadTest(10.0) {}
    HANDLE Activate(const char *what) {
        kvtest::CallWatchdog::Guard g(run_.watchdog, std::string("ActivateDeviceEx ") + what);
        return ActivateKeyPad();
    }
    void Deactivate(HANDLE dev, const char *what) {
        kvtest::CallWatchdog::Guard g(run_.watchdog, std::string("DeactivateDevice ") + what);
        EXPECT_TRUE(rig.Deactivate(dev)) << what;
    }
    // Every release follows a press of its key and every key is up at the end.
    static void ExpectPaired(const std::vector<kv::KeyEvent> &events) {
        std::map<BYTE, bool> down;
        for (const kv::KeyEvent &e : events) {
            const bool up = (e.flags & KEYEVENTF_KEYUP) != 0;
            if (up) {
                EXPECT_TRUE(down[e.vk]) << "release of 0x" << std::hex << int(e.vk) << " without a press";
            }
            down[e.vk] = !up;
        }
        for (const auto &d : down) EXPECT_FALSE(d.second) << "0x" << std::hex << int(d.first) << " left down";
    }

    kvtest::HostileRun run_{"pinkeys hostile"};
};

TEST_F(HostileKeys, NonsenseDeviceKeys) {
    struct Row {
        const char *name;
        std::string image;
        bool active;
    };
    const Row rows[] = {
        {"a key as text", std::string(kHeader) + "\"KEY0\"=\"A\"\n\"KEY0_PIO\"=dword:60\n", true},
        {"a pin as text", std::string(kHeader) + "\"KEY0\"=dword:41\n\"KEY0_PIO\"=\"96\"\n", false},
        {"a pin as binary", std::string(kHeader) + "\"KEY0\"=dword:41\n\"KEY0_PIO\"=hex:60,00,00,00\n", false},
        {"pin 4 G", std::string(kHeader) + "\"KEY0\"=dword:41\n\"KEY0_PIO\"=dword:FFFFFFFF\n", false},
        {"pin 2 G", std::string(kHeader) + "\"KEY0\"=dword:41\n\"KEY0_PIO\"=dword:80000060\n", false},
        {"the 33rd key without a pin", AllLines() + "\"KEY32\"=dword:5A\n", true},
        {"polling every 0 ms", AllLines(-1, "\"PollingTimeout\"=dword:0\n"), true},
        {"polling never", AllLines(-1, "\"PollingTimeout\"=dword:FFFFFFFF\n"), true},
        {"polling as text", AllLines(-1, "\"PollingTimeout\"=\"15\"\n"), true},
        {"every key on one pin", AllLines(int(kFirstPin)), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kv::KeyEventsClear();
        LoadImage(row.image);
        HANDLE dev = Activate(row.name);
        EXPECT_EQ(dev != nullptr, row.active);
        if (dev) {
            keys.Hold(kFirstPin, 0, 100);
            SettleScripts();
            Deactivate(dev, row.name);
            ExpectPaired(kv::KeyEvents());
        }
    }
}

TEST_F(HostileKeys, AFloodOfChatteringHeldAndChordedKeys) {
    LoadImage(AllLines());
    HANDLE dev = Activate("flood");
    ASSERT_NE(dev, nullptr);
    // Auto-repeat at its fastest, so held keys repeat during the flood.
    {
        kvtest::CallWatchdog::Guard g(run_.watchdog, "IOCTL_HID_SET_AUTOREPEAT");
        HANDLE h = rig.Open(kDevice);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(SetAutoRepeat(h, 1, 1000));
    }
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps);
    for (unsigned i = 0; i < steps; ++i) {
        const unsigned pin = kFirstPin + run_.rng() % kLines;
        const uint32_t at = run_.rng() % 2000;
        switch (run_.rng() % 3) {
        case 0: keys.Bounce(pin, at, 1 + run_.rng() % 40); break;
        case 1: keys.Hold(pin, at, 1 + run_.rng() % 400); break;
        default: {
            std::vector<unsigned> chord;
            for (unsigned n = 2 + run_.rng() % 8; n > 0; --n) chord.push_back(kFirstPin + run_.rng() % kLines);
            std::sort(chord.begin(), chord.end());
            chord.erase(std::unique(chord.begin(), chord.end()), chord.end());
            keys.Chord(chord, at, 1 + run_.rng() % 300);
        }
        }
    }
    SettleScripts();
    ExpectPaired(kv::KeyEvents());
    for (const kv::KeyEvent &e : kv::KeyEvents())
        EXPECT_TRUE(e.vk >= kFirstVk && e.vk < kFirstVk + kLines) << "an event of a key nobody has: " << int(e.vk);
    // A press after it arrives. The key stays down until the scan reports it: a press of a fixed length
    // can fall between two scans of a thread that a loaded host runs late.
    const size_t before = kv::KeyEvents().size();
    const BYTE vk = BYTE(kFirstVk + 5);
    auto pressed = [&] {
        std::vector<kv::KeyEvent> after = kv::KeyEvents();
        after.erase(after.begin(), after.begin() + long(std::min(before, after.size())));
        return !Downs(after, vk).empty();
    };
    keys.Press(kFirstPin + 5);
    const bool seen = kv::WaitUntil(pressed, kRealWaitMs);
    keys.Release(kFirstPin + 5);
    SettleScripts();
    ASSERT_TRUE(seen) << "seed " << run_.seed;
    ExpectPaired(kv::KeyEvents());
    Deactivate(dev, "flood");
}

}  // namespace
}  // namespace keytest
