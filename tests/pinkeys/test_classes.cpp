// The keypad classes called directly, where no key on a line can show the fault: a key index past the
// configured keys.
#include <gtest/gtest.h>

#include "custom_keypad.h"
#include "kv_host.h"
#include "kv_input.h"
#include "kv_rig.h"
#include "sim/keys/keys_board.h"

extern "C" {
DBGPARAM dpCurSettings = {u"pinkeys", {}, 0};
}

namespace {

class KeyPadClasses : public kvtest::RigTest {
protected:
    KeyPadClasses() { sim::AddKeyDevices(rig.board()); }
};

TEST_F(KeyPadClasses, AKeyIndexOutOfBoundsPrintsItsMessageAndSendsNothing) {
    ASSERT_TRUE(rig.LoadBoardImage());
    HANDLE dev = rig.ActivateBuiltIn("KeyPad");  // for an active key path of the device key
    ASSERT_NE(dev, nullptr);
    std::string active;
    for (const kv::DeviceInfo &d : kv::Devices())
        if (d.name == "KBD1:") active = d.activeKey;
    ASSERT_FALSE(active.empty());
    CustomKeyPad pad;
    ASSERT_TRUE(pad.Initialize(kv::Widen(active.c_str()).c_str()));
    kv::KeyEventsClear();
    pad.KeyPadSendKey(2, TRUE);
    pad.KeyPadSendKey(32, FALSE);
    EXPECT_TRUE(kv::LogContains("Key id is out of bouds (2)"));
    EXPECT_TRUE(kv::LogContains("Key id is out of bouds (32)"));
    EXPECT_TRUE(kv::LogContains("ERROR: "));
    pad.KeyPadSendKey(1, TRUE);
    ASSERT_EQ(kv::KeyEvents().size(), 1u);
    EXPECT_EQ(kv::KeyEvents()[0].vk, 0x0D);
    pad.Deinitialize();
}

}  // namespace
