// The board simulator's boot: the default image loads "PWC1:" and "PIO1:" and leaves the USB host port
// unloaded; --usb-host gives pin 21 to the host port, which comes up and accepts a device.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "board_run.h"
#include "kv_bus.h"
#include "kv_host.h"

namespace {

std::string Boot(bool usbHost) {
    kvboard::Options opt;
    opt.echoLog = false;
    opt.usbHost = usbHost;
    std::ostringstream out;
    EXPECT_EQ(kvboard::Run(opt, out), 0);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
    EXPECT_EQ(kv::ModelNotModelledCount(), 0u) << kv::ModelNotModelledText();
    return out.str();
}

TEST(KvBoard, DefaultBootLeavesTheUsbHostPortUnloaded) {
    std::string out = Boot(false);
    EXPECT_NE(out.find("PWC1:   pwmout.dll"), std::string::npos) << out;
    EXPECT_NE(out.find("PIO1:   piodev.dll"), std::string::npos) << out;
    EXPECT_NE(out.find("Drivers\\BuiltIn\\OHCI                not loaded (Flags)"), std::string::npos) << out;
    EXPECT_EQ(out.find("HCD1:"), std::string::npos) << out;
    EXPECT_EQ(out.find("pin 21: USB host"), std::string::npos) << out;
}

TEST(KvBoard, UsbHostBootBringsThePortUpAndAcceptsADevice) {
    std::string out = Boot(true);
    EXPECT_NE(out.find("HCD1:   ohcihost.dll"), std::string::npos) << out;
    EXPECT_NE(out.find("pin 21: USB host port B enable (ohcihost)"), std::string::npos) << out;
    EXPECT_NE(out.find("usb host: device on port 2 accepted, 100 mA"), std::string::npos) << out;
    EXPECT_TRUE(kv::LogContains("kvboard: pin 21 owned by USB host port B enable (ohcihost)"));
}

}  // namespace
