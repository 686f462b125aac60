// The two-wire controller and its EEPROM on the test rig, with the registry keys of both drivers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "i2c_requests.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/twi/twi_board.h"

namespace twitest {

// Every zone of both drivers on, so that each message is in the log.
const char kAllZones[] = R"(
[HKEY_LOCAL_MACHINE\DebugZones]
"I2C"=dword:FFFF
"ZonesApp"=dword:FFFF
)";

const char kI2CKey[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\I2C]
"Dll"="twibus.dll"
"Prefix"="I2C"
"Index"=dword:1
"TransfertRate"=dword:30D40
)";

using kvtest::kReadWrite;
using kvtest::kShareAll;
// Simulated milliseconds per real one: the drivers' settle times and page waits pass quickly.
const double kClockScale = 10.0;

// The two-wire models on the rig's board; the rig closes, deactivates and checks at tear-down.
class TwiBoardTest : public kvtest::RigTest {
protected:
    TwiBoardTest() : kvtest::RigTest(kClockScale), board_(&rig.board()) {
        sim::TwiBoardDevices d = sim::AddTwiDevices(rig.board());
        twi_ = &d.twi;
        eeprom_ = &d.eeprom;
    }

    void LoadImage(const std::string &text) { ASSERT_TRUE(rig.LoadImage(text)) << rig.Error(); }
    HANDLE Activate(const char16_t *key) { return rig.Activate(key); }
    void Deactivate(HANDLE dev) { EXPECT_TRUE(rig.Deactivate(dev)); }
    HANDLE Open(const char16_t *name, DWORD access = kReadWrite, DWORD share = kShareAll) {
        return rig.Open(name, access, share);
    }
    void Close(HANDLE h) { EXPECT_TRUE(rig.Close(h)); }

    sim::Board *board_;
    sim::Twi *twi_ = nullptr;
    sim::Eeprom *eeprom_ = nullptr;
};

}  // namespace twitest
