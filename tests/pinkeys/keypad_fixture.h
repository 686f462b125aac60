// The keypad driver on the test rig: the board's keys on their PIO lines, the board image's keypad key
// and helpers over the events the input system received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ce_input.h"
#include "ce_platform.h"
#include "keypad_ioctl.h"
#include "kv_host.h"
#include "kv_input.h"
#include "kv_rig.h"
#include "sim/keys/keys_board.h"

namespace keytest {

using sim::keys::PIN_KEY_ENTER;
using sim::keys::PIN_KEY_UP;

const char16_t kDevice[] = u"KBD1:";
const DWORD kPollMs = 15;
const BYTE kScanUp = 0x48;     // low byte of the up arrow's extended scan code 0xE048
const BYTE kScanEnter = 0x1C;  // enter
const DWORD kRealWaitMs = 5000;
// The keypad's device key without its keys, for tests that write their own.
const char kKeyPadHeader[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\KeyPad]
"Dll"="pinkeys.dll"
"Prefix"="KBD"
"Index"=dword:1
)";

class KeyPadTest : public kvtest::RigTest {
protected:
    // The input system's record outlives a test: each starts from none (several tests in one process).
    explicit KeyPadTest(double clockScale = 1.0) : kvtest::RigTest(clockScale), keys(sim::AddKeyDevices(rig.board())) {
        kv::KeyEventsClear();
    }

    void LoadBoard(const std::string &overrides = "") { ASSERT_TRUE(rig.LoadBoardImage(overrides)) << rig.Error(); }
    void LoadImage(const std::string &text) { ASSERT_TRUE(rig.LoadImage(text)) << rig.Error(); }
    HANDLE ActivateKeyPad() { return rig.ActivateBuiltIn("KeyPad"); }

    // Waits (real time) until the input system holds n events; returns them.
    std::vector<kv::KeyEvent> WaitEvents(size_t n) {
        kv::WaitUntil([n] { return kv::KeyEvents().size() >= n; }, kRealWaitMs);
        return kv::KeyEvents();
    }
    // Waits until the scripted key edges have run and the driver had time for two more scans.
    void SettleScripts() {
        kv::WaitUntil([this] { return keys.Pending() == 0; }, kRealWaitMs);
        Sleep(3 * kPollMs);
    }

    BOOL SetAutoRepeat(HANDLE h, LONG delay, LONG rate) {
        KEYPAD_AUTOREPEAT_SETTINGS s = {delay, rate, {0, 0}};
        kvtest::OddBuffer in = kvtest::OddBuffer::Of(s);
        return DeviceIoControl(h, IOCTL_HID_SET_AUTOREPEAT, in.data(), in.size(), nullptr, 0, nullptr, nullptr);
    }

    sim::Keys &keys;
};

// The events of one virtual key that are key-downs.
inline std::vector<kv::KeyEvent> Downs(const std::vector<kv::KeyEvent> &all, BYTE vk) {
    std::vector<kv::KeyEvent> out;
    for (const kv::KeyEvent &e : all)
        if (e.vk == vk && (e.flags & KEYEVENTF_KEYUP) == 0) out.push_back(e);
    return out;
}

}  // namespace keytest
