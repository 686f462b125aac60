// A board with the two-wire controller and its EEPROM, a registry image, and the devices and handles a
// test opens: all closed and deactivated at the end, which must leave no resource and no model error.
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

const DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Simulated milliseconds per real one: the drivers' settle times and page waits pass quickly.
const double kClockScale = 10.0;

class TwiBoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        kv::ClockSetScale(kClockScale);
        kv::ModelErrorsClear();
        board_ = std::make_unique<sim::Board>();
        sim::TwiBoardDevices d = sim::AddTwiDevices(*board_);
        twi_ = &d.twi;
        eeprom_ = &d.eeprom;
        base_ = kv::Snapshot();
    }

    void TearDown() override {
        for (HANDLE h : handles_) {
            CloseHandle(h);
        }
        for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
            DeactivateDevice(*it);
        }
        EXPECT_EQ(kv::Snapshot(), base_) << kv::ResourceDiff(base_, kv::Snapshot());
        EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
        board_.reset();
    }

    void LoadImage(const std::string &text) {
        std::string err;
        ASSERT_TRUE(kv::RegLoadText(text, &err)) << err;
    }

    HANDLE Activate(const char16_t *key) {
        HANDLE dev = ActivateDeviceEx(key, nullptr, 0, nullptr);
        if (dev) {
            devices_.push_back(dev);
        }
        return dev;
    }

    void Deactivate(HANDLE dev) {
        devices_.erase(std::remove(devices_.begin(), devices_.end(), dev), devices_.end());
        EXPECT_TRUE(DeactivateDevice(dev));
    }

    HANDLE Open(const char16_t *name, DWORD access = kReadWrite, DWORD share = kShareAll) {
        HANDLE h = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handles_.push_back(h);
        }
        return h;
    }

    void Close(HANDLE h) {
        handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
        EXPECT_TRUE(CloseHandle(h));
    }

    std::unique_ptr<sim::Board> board_;
    sim::Twi *twi_ = nullptr;
    sim::Eeprom *eeprom_ = nullptr;
    kv::Resources base_;
    std::vector<HANDLE> devices_;
    std::vector<HANDLE> handles_;
};

}  // namespace twitest
