// Cable, bus and power events through UFN_Init, bus power requests through "UFN1:", and the stop paths
// under the sanitizers: a removed interrupt cause, UFN_Deinit with packets the host never takes, unload
// and reload; halts cleared with an echo waiting, a setup arriving as endpoint 0's reset is released.
#include <string.h>

#include <algorithm>
#include <atomic>

#include "udc_fixture.h"

namespace {

using namespace udctest;

const uint32_t kRstEp = 0x28;


TEST_F(UdcTest, UnplugDetachesAndReinitialisesDataEndpoints) {
    LoadAndEnumerate();
    udp->LogClear();
    udp->LogEnable(true);
    // The bound is in simulated time; the clock runs slowly here so that the threads' real hand-off
    // latency under load stays far inside the slack (the 2000 ms pass alone takes 8 s of real time).
    const double kSlowScale = 0.25;
    rig.SetClockScale(kSlowScale);
    DWORD t0 = GetTickCount();
    host->Unplug();
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains(Notification(1, 0)); }, 20000));
    EXPECT_LE(GetTickCount() - t0, 2000u + 200u);
    rig.SetClockScale(kClockScale);
    // The re-initialisation follows the detach message: all interrupts masked, the endpoints reset, then
    // the port started again (endpoint 0's interrupt enabled after the masking).
    auto startedAgain = [this] {
        bool masked = false;
        for (const sim::Model::Access &a : udp->Log()) {
            if (a.write && a.offset == sim::udp::IDR && a.value == 0xFFFFFFFFu) masked = true;
            if (masked && a.write && a.offset == sim::udp::IER && (a.value & 1u)) return true;
        }
        return false;
    };
    ASSERT_TRUE(kv::WaitUntil(startedAgain));
    udp->LogEnable(false);
    unsigned mask = 0;
    for (const sim::Model::Access &a : udp->Log()) {
        if (a.write && a.offset == kRstEp) mask |= a.value;
    }
    EXPECT_EQ(mask, 0x0Eu);  // endpoints 1 to 3 (the claimed ones) reset, endpoint 0 untouched
    host->Plug();
    ASSERT_TRUE(host->WaitConnected());
    ASSERT_TRUE(host->Enumerate(kAddress));
    ASSERT_TRUE(WaitConfigured());
    EXPECT_TRUE(EchoWorks(100));
}

TEST_F(UdcTest, SuspendSendsNothingResumeReenablesEndpointZero) {
    LoadAndEnumerate();
    size_t before = Notifications().size();
    host->Suspend();
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().events & 0x100) == 0; }));
    EXPECT_EQ(Notifications().size(), before);
    udp->LogClear();
    udp->LogEnable(true);
    host->Resume();
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().events & 0x200) == 0; }));
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().ep[0].control & 0x8000) != 0; }));
    udp->LogEnable(false);
    bool reset0 = false;
    for (const sim::Model::Access &a : udp->Log()) {
        reset0 = reset0 || (a.write && a.offset == kRstEp && (a.value & 1u));
    }
    EXPECT_TRUE(reset0);
    EXPECT_EQ(Notifications().size(), before);
    sim::UsbResult r = host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18);
    EXPECT_TRUE(r.ok());
}

TEST_F(UdcTest, PowerDownAndUpSwitchesPortAndReenumerates) {
    LoadAndEnumerate();
    board().pmc().ClearWrites();
    kv::DevMgrPowerDown();
    sim::Udp::State s = udp->Regs();
    EXPECT_TRUE(s.txvc & 0x100);   // transceiver off
    EXPECT_FALSE(s.txvc & 0x200);  // disconnected
    EXPECT_FALSE(host->Connected());
    std::vector<sim::Pmc::Write> w = board().pmc().Writes();
    EXPECT_NE(std::find(w.begin(), w.end(), sim::Pmc::Write{0x04, 0x80}), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), sim::Pmc::Write{0x14, 1u << 24}), w.end());
    board().pmc().ClearWrites();
    kv::DevMgrPowerUp();
    w = board().pmc().Writes();
    EXPECT_NE(std::find(w.begin(), w.end(), sim::Pmc::Write{0x00, 0x80}), w.end());
    EXPECT_NE(std::find(w.begin(), w.end(), sim::Pmc::Write{0x10, 1u << 24}), w.end());
    ASSERT_TRUE(host->WaitConnected());
    ASSERT_TRUE(host->Enumerate(kAddress));
    ASSERT_TRUE(WaitConfigured());
    EXPECT_TRUE(EchoWorks(65));
}

TEST_F(UdcTest, BusPowerRequestsThroughTheStream) {
    device = rig.ActivateBuiltIn("USBFN");
    ASSERT_NE(device, nullptr);
    HANDLE h = rig.Open(u"UFN1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Record and state at odd addresses.
    alignas(4) BYTE store[64];
    BYTE *stateAt = store + 1;
    BYTE *recAt = store + 13;
    struct Row {
        DWORD code, state;
        BOOL ok;
        DWORD error;
        DWORD after;
    } rows[] = {
        {IOCTL_BUS_GET_POWER_STATE, 7, TRUE, 0, 0xFFFFFFFFu},
        {IOCTL_BUS_SET_POWER_STATE, 4, TRUE, 0, 4},
        {IOCTL_BUS_SET_POWER_STATE, 5, FALSE, 87, 5},
        {0x00220194, 0, FALSE, 87, 0},
    };
    for (const Row &r : rows) {
        memcpy(stateAt, &r.state, sizeof(DWORD));
        CE_BUS_POWER_STATE rec = {nullptr, (PDWORD)stateAt, nullptr};
        memcpy(recAt, &rec, sizeof(rec));
        SetLastError(0);
        BOOL ok = DeviceIoControl(h, r.code, recAt, sizeof(rec), nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(ok, r.ok) << std::hex << r.code;
        if (!r.ok) {
            EXPECT_EQ(GetLastError(), r.error);
        }
        DWORD after;
        memcpy(&after, stateAt, sizeof(after));
        EXPECT_EQ(after, r.after) << std::hex << r.code;
    }
    // A short record.
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_BUS_GET_POWER_STATE, recAt, 8, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
}

// The interrupt is signalled, but another thread removed its cause before the thread read the status.
TEST_F(UdcTest, InterruptWhoseCauseWasRemovedKeepsServing) {
    LoadAndEnumerate();
    std::atomic<bool> armed{true};
    const uint32_t csr2 = sim::udp::CSR0 + 4 * kBulkOut;
    // On the interrupt thread's status read once the packet is in bank 0 (an earlier pass of the thread,
    // still busy with enumeration, must not take the hook).
    udp->SetAccessHook([&](bool write, uint32_t offset, uint32_t) {
        if (!write && offset == sim::udp::ISR && (udp->Regs().ep[kBulkOut].flags & sim::udp::CSR_RX_DATA_BK0) &&
            armed.exchange(false)) {
            uint32_t v = kv::BusRead(sim::udp::BASE + csr2, 4);
            kv::BusWrite(sim::udp::BASE + csr2, (v | sim::udp::CSR_FLAGS) & ~(sim::udp::CSR_RX_DATA_BK0 |
                                                                        sim::udp::CSR_TXPKTRDY), 4);
        }
    });
    ASSERT_TRUE(host->OutPacket(kBulkOut, Pattern(10)).ok());
    bool fired = kv::WaitUntil([&] { return !armed; });
    udp->SetAccessHook(nullptr);
    ASSERT_TRUE(fired);
    EXPECT_TRUE(EchoWorks(20));
}

// With packets loaded that the host never takes (a status packet on endpoint 0, an echo on bulk IN), the
// unload does not wait for the host.
TEST_F(UdcTest, DeinitWhileHostTakesNoInPackets) {
    LoadAndEnumerate();
    host->StopTakingIn(true);
    ASSERT_TRUE(host->BulkOut(kBulkOut, Pattern(10)).ok());
    ASSERT_TRUE(host->SetupOnly(kStdIn, kGetDescriptor, kConfigDesc, 0, 39).ok());
    ASSERT_TRUE(kv::WaitUntil([this] {
        sim::Udp::State s = udp->Regs();
        return s.ep[0].txArmed && s.ep[kBulkIn].txArmed;
    }));
    // The next setup cancels the stage; its status packet then stays loaded.
    ASSERT_TRUE(host->SetupOnly(kStdOut, kSetFeature, 1, 0, 0).ok());
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains("transfer on endpoint 0 complete, code 0x101"); }));
    ASSERT_TRUE(kv::WaitUntil([this] {
        sim::Udp::Endpoint e = udp->Regs().ep[0];
        return e.txArmed && e.tx.empty();
    }));
    DWORD t0 = GetTickCount();
    ASSERT_TRUE(rig.Deactivate(device));
    device = nullptr;
    const DWORD kTransmitPollMs = 1500;
    EXPECT_LT(GetTickCount() - t0, kTransmitPollMs);
}

// Clearing the halt of bulk IN while an echo waits in its bank: the re-initialisation drops that packet,
// so its transfer ends (aborted) and the next echo comes whole.
TEST_F(UdcTest, ClearHaltWithEchoLoadedOnBulkIn) {
    LoadAndEnumerate();
    ASSERT_TRUE(host->BulkOut(kBulkOut, Pattern(10, 3)).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return udp->Regs().ep[kBulkIn].txArmed; }));
    ASSERT_TRUE(host->Control(kEpOut, kSetFeature, 0, 0x81, 0).ok());
    ASSERT_TRUE(host->Control(kEpOut, kClearFeature, 0, 0x81, 0).ok());
    EXPECT_TRUE(kv::WaitUntil([] { return kv::LogContains("transfer on endpoint 1 complete, code 0x101"); }));
    EXPECT_FALSE(udp->Regs().ep[kBulkIn].txArmed);
    sim::UsbResult len = host->InPacket(kIntIn);  // the length of the dropped echo was sent before
    ASSERT_TRUE(len.ok());
    EXPECT_EQ(len.data, (std::vector<uint8_t>{10, 0, 0, 0}));
    EXPECT_TRUE(EchoWorks(20));
    EXPECT_TRUE(EchoWorks(64));
}

// A setup that arrives just as endpoint 0's reset (at a resume) is released must be refused and sent
// again, not taken and then wiped by the clearing of the endpoint.
TEST_F(UdcTest, SetupAtResetReleaseIsNotLost) {
    LoadAndEnumerate();
    const uint8_t packet[8] = {kStdIn, kGetDescriptor, 0, 1, 0, 0, 18, 0};
    const uint8_t address = host->Address();
    std::atomic<int> stage{0};  // 0: waiting for the release, 1: deliver at the next access, 2: done
    udp->SetAccessHook([&](bool write, uint32_t offset, uint32_t value) {
        if (stage == 1) {
            stage = 2;
            udp->Setup(address, packet);
        } else if (stage == 0 && write && offset == kRstEp && (value & 1u) == 0 && (udp->Regs().rstEp & 1u)) {
            stage = 1;
        }
    });
    host->Suspend();
    host->Resume();
    bool fired = kv::WaitUntil([&] { return stage == 2; });
    udp->SetAccessHook(nullptr);
    ASSERT_TRUE(fired);
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().ep[0].control & sim::udp::CSR_EPEDS) != 0; }));
    sim::UsbResult r = host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, kLoopDevice);
}

TEST_F(UdcTest, LoadEnumerateUnloadReload) {
    LoadAndEnumerate();
    EXPECT_TRUE(EchoWorks(130));
    ASSERT_TRUE(rig.Deactivate(device));
    ASSERT_TRUE(kv::WaitUntil([this] { return !host->Connected(); }));
    kv::LogClear();
    LoadAndEnumerate();
    EXPECT_TRUE(EchoWorks(64));
}

TEST_F(UdcTest, HaltedEndpointStallsUntilClearedThenData0) {
    LoadAndEnumerate();
    ASSERT_TRUE(host->Control(kEpOut, kSetFeature, 0, 0x81, 0).ok());
    EXPECT_EQ(host->InPacket(kBulkIn).status, sim::UsbStatus::Stall);
    sim::UsbResult st = host->Control(0x82, kGetStatus, 0, 0x81, 2);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st.data[0] & 1, 1);
    ASSERT_TRUE(host->Control(kEpOut, kClearFeature, 0, 0x81, 0).ok());
    // The host's toggle is back at DATA0, and so is the port's: the echo passes the toggle check.
    EXPECT_TRUE(EchoWorks(10));
}

}  // namespace
