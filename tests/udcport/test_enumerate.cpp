// Enumeration through UFN_Init: bus events, chapter 9 through the controller layer, the line-coding pair,
// stalls and the zero-length packet rule of control reads.
#include "udc_fixture.h"

namespace {

using namespace udctest;

TEST_F(UdcTest, ResetAttachSpeedThenSecondResetOnlyReset) {
    device = rig.ActivateBuiltIn("USBFN");
    ASSERT_NE(device, nullptr);
    host->Plug();
    ASSERT_TRUE(host->WaitConnected());
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains(Notification(3, 1)); }));
    host->Reset();
    ASSERT_TRUE(kv::WaitUntil([] { return Notifications().size() >= 4; }));
    std::vector<std::string> expect = {"1/2", "1/1", "3/1", "1/2"};
    EXPECT_EQ(Notifications(), expect);
}

TEST_F(UdcTest, DetLowGivesResetWithoutAttach) {
    device = rig.ActivateBuiltIn("USBFN");
    ASSERT_NE(device, nullptr);
    host->Plug(true);  // connected, but the host waits
    host->Unplug();    // DET low again
    ASSERT_TRUE(kv::WaitUntil([this] { return udp->PullUpShows(); }));
    {
        kv::BusGuard g;
        udp->BusReset();
    }
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains(Notification(1, 2)); }));
    // The reset pass decides on the attach before it enables endpoint 0 again (the reset disabled it).
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().ep[0].control & sim::udp::CSR_EPEDS) != 0; }));
    EXPECT_FALSE(kv::LogContains(Notification(1, 1)));
}

TEST_F(UdcTest, DescriptorsComeInPacketsCutToLength) {
    LoadAndEnumerate();
    struct Row {
        uint16_t value, length;
        size_t bytes;
        unsigned packets;
    } rows[] = {
        {kDeviceDesc, 64, 18, 3},      // 8, 8, 2
        {kProductString, 255, 32, 5},  // four 8s and a zero-length packet
        {kProductString, 32, 32, 4},   // exactly wLength: no zero-length packet
        {kDeviceDesc, 8, 8, 1},        // the next read starts clean
        {kConfigDesc, 9, 9, 2},
    };
    for (const Row &r : rows) {
        sim::UsbResult res = host->Control(kStdIn, kGetDescriptor, r.value, 0, r.length);
        ASSERT_TRUE(res.ok()) << r.value << "/" << r.length;
        EXPECT_EQ(res.data.size(), r.bytes) << r.value << "/" << r.length;
        EXPECT_EQ(res.packets, r.packets) << r.value << "/" << r.length;
    }
    sim::UsbResult dev = host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(dev.data[0], 18);
    EXPECT_EQ(dev.data[1], 1);
}

TEST_F(UdcTest, SetAddressTakesEffectAfterStatusStage) {
    device = rig.ActivateBuiltIn("USBFN");
    ASSERT_NE(device, nullptr);
    host->Plug();
    ASSERT_TRUE(host->WaitConnected());
    // The status stage itself is answered at address 0.
    ASSERT_TRUE(host->Control(kStdOut, kSetAddress, kAddress, 0, 0).ok());
    // The address, then FADDEN: two writes of the layer, both after the status stage.
    EXPECT_TRUE(kv::WaitUntil([this] {
        sim::Udp::State s = udp->Regs();
        return (s.faddr & 0x7F) == kAddress && (s.glbStat & kGlbFadden) != 0;
    }));
    ASSERT_TRUE(host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18).ok());
    ASSERT_TRUE(host->Control(kStdOut, kSetConfiguration, 1, 0, 0).ok());
    ASSERT_TRUE(WaitConfigured());
    // Address 0 clears FADDEN and CONFG, again after the status stage (answered at the old address).
    ASSERT_TRUE(host->Control(kStdOut, kSetAddress, 0, 0, 0).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().glbStat & (kGlbFadden | kGlbConfg)) == 0; }));
    EXPECT_EQ(udp->Regs().faddr & 0x7F, 0u);
}

TEST_F(UdcTest, SetConfigurationSendsPacketThenZeroRecord) {
    LoadAndEnumerate();
    std::vector<std::string> n = Notifications();
    // SET_CONFIGURATION 1: message 5 with the packet, then the all-zero record once CONFG is set.
    auto it = std::find(n.begin(), n.end(), "1/1");
    ASSERT_NE(it, n.end());
    size_t fives = std::count_if(n.begin(), n.end(), [](const std::string &s) { return s.rfind("5/", 0) == 0; });
    EXPECT_EQ(fives, 3u);  // SET_ADDRESS, SET_CONFIGURATION, the zero record
    EXPECT_TRUE(udp->Regs().glbStat & kGlbConfg);
    sim::UsbResult cfg = host->Control(kStdIn, kGetConfiguration, 0, 0, 1);
    ASSERT_TRUE(cfg.ok());
    ASSERT_EQ(cfg.data.size(), 1u);
    EXPECT_EQ(cfg.data[0], 1);
}

TEST_F(UdcTest, RemoteWakeupSetAndClearedWithStatusStage) {
    LoadAndEnumerate();
    // Device-recipient SET_FEATURE and CLEAR_FEATURE need the library's status stage.
    ASSERT_TRUE(host->Control(kStdOut, kSetFeature, 1, 0, 0).ok());
    sim::UsbResult st = host->Control(kStdIn, kGetStatus, 0, 0, 2);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.data[0] & 0x2, 0x2);
    ASSERT_TRUE(host->Control(kStdOut, kClearFeature, 1, 0, 0).ok());
    st = host->Control(kStdIn, kGetStatus, 0, 0, 2);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.data[0] & 0x2, 0);
}

TEST_F(UdcTest, LineCodingReadSetAndReadBack) {
    LoadAndEnumerate();
    sim::UsbResult r = host->Control(0xA1, 0x21, 0, 0, 7);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08}));
    std::vector<uint8_t> coding = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
    ASSERT_TRUE(host->Control(0x21, 0x20, 0, 0, 7, coding).ok());
    r = host->Control(0xA1, 0x21, 0, 0, 7);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, coding);
}

TEST_F(UdcTest, UnknownRequestStalledAndNextSetupWorks) {
    LoadAndEnumerate();
    EXPECT_EQ(host->Control(kStdIn, 0x33, 0, 0, 4).status, sim::UsbStatus::Stall);
    EXPECT_EQ(host->Control(kVendorIn, 0x7E, 0, 0, 4).status, sim::UsbStatus::Stall);
    sim::UsbResult r = host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18);
    ASSERT_TRUE(r.ok()) << (int)r.status;
    EXPECT_EQ(r.data.size(), 18u);
}

// The new setup ends the read with 0x101, and nothing of it is left for the host: the next read gets
// exactly its own descriptor and the request after it its status stage.
TEST_F(UdcTest, SetupDuringInStageCancelsIt) {
    LoadAndEnumerate();
    ASSERT_TRUE(host->SetupOnly(kStdIn, kGetDescriptor, kConfigDesc, 0, 39).ok());
    sim::UsbResult first = host->ControlInPacket();  // the first 8 bytes; the stage stays current
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.data, std::vector<uint8_t>(kLoopConfig.begin(), kLoopConfig.begin() + 8));
    ASSERT_TRUE(kv::WaitUntil([this] { return udp->Regs().ep[0].txArmed; }));  // the next 8 wait
    kv::LogClear();
    sim::UsbResult r = host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, kLoopDevice);
    EXPECT_TRUE(kv::LogContains("transfer on endpoint 0 complete, code 0x101"));
    EXPECT_TRUE(host->Control(kStdOut, kSetFeature, 1, 0, 0).ok());
}

TEST_F(UdcTest, VendorRequestAnsweredByClient) {
    LoadAndEnumerate();
    sim::UsbResult r = host->Control(kVendorIn, 1, 0, 0, 4);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
