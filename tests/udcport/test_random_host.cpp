// A scripted host that drives the loop-back function the way hosts do, in a random order: bulk echoes of
// every size around the packet size, halts set and cleared (with an echo waiting or not), aborts through
// a configuration change, setups that cut a control read short, unplugs and bus resets. Every echoed
// byte, every length on interrupt IN and every descriptor read is checked, and at the end the client's
// own count of echoed bytes. KV_SEED replays one seed; KV_USB_STEPS sets the number of steps.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <sstream>

#include "udc_fixture.h"

namespace {

using namespace udctest;

const unsigned kDefaultSteps = 30;
const uint16_t kIndexBulkIn = 0x81, kIndexBulkOut = 0x02;
const uint16_t kFeatureRemoteWakeup = 1;
const unsigned kNoPacketMs = 20;  // how long the host waits to be sure nothing is armed

unsigned EnvOr(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return (v != nullptr && *v != 0) ? (unsigned)strtoul(v, nullptr, 0) : fallback;
}

class RandomHost : public UdcTest {
protected:
    // A size around a whole number of bulk packets, now and then any size up to 700 bytes.
    size_t PickSize() {
        if (rng() % 4 == 0) {
            return rng() % 701;
        }
        int k = (int)(rng() % 4), d = (int)(rng() % 3) - 1;
        int n = k * (int)sim::UsbHost::BULK_PACKET + d;
        return n < 0 ? 0 : (size_t)n;
    }

    // The echo of n bytes comes back whole and its length follows on interrupt IN.
    void StepEcho() {
        size_t n = PickSize();
        std::vector<uint8_t> data = Pattern(n, (uint8_t)rng());
        sim::UsbResult in = Echo(data);
        ASSERT_TRUE(in.ok()) << "echo of " << n << ", status " << (int)in.status;
        ASSERT_EQ(in.data, data) << "echo of " << n;
        ExpectLength(n);
        echoed += n;
    }

    void ExpectLength(size_t n) {
        sim::UsbResult len = host->InPacket(kIntIn);
        ASSERT_TRUE(len.ok()) << "length of " << n;
        uint32_t got = 0;
        ASSERT_EQ(len.data.size(), sizeof(got));
        memcpy(&got, len.data.data(), sizeof(got));
        ASSERT_EQ(got, n);
    }

    void ExpectNothingOn(unsigned ep) {
        EXPECT_EQ(host->InPacket(ep, kNoPacketMs).status, sim::UsbStatus::Timeout) << "endpoint " << ep;
    }

    void SetHalt(uint16_t index, bool set) {
        ASSERT_TRUE(host->Control(kEpOut, set ? kSetFeature : kClearFeature, 0, index, 0).ok());
        sim::UsbResult st = host->Control(0x82, kGetStatus, 0, index, 2);
        ASSERT_TRUE(st.ok());
        ASSERT_EQ(st.data.size(), 2u);
        ASSERT_EQ(st.data[0] & 1, set ? 1 : 0);
    }

    // Bulk IN halted and cleared, sometimes while an echo waits in its bank: that echo is dropped with
    // its transfer (aborted), its length still comes, and nothing of it reaches the host afterwards.
    void StepHaltIn() {
        bool loaded = rng() % 2 == 0;
        size_t n = PickSize();
        size_t aborted = kv::LogCount("transfer on endpoint 1 complete, code 0x101");
        if (loaded) {
            ASSERT_TRUE(host->BulkOut(kBulkOut, Pattern(n, 9)).ok());
            ASSERT_TRUE(kv::WaitUntil([this] { return udp->Regs().ep[kBulkIn].txArmed; }));
        }
        SetHalt(kIndexBulkIn, true);
        ASSERT_EQ(host->InPacket(kBulkIn).status, sim::UsbStatus::Stall);
        SetHalt(kIndexBulkIn, false);
        if (loaded) {
            ASSERT_TRUE(kv::WaitUntil([&] {
                return kv::LogCount("transfer on endpoint 1 complete, code 0x101") > aborted;
            }));
            ExpectLength(n);
        }
        ExpectNothingOn(kBulkIn);
    }

    // Bulk OUT halted: the host's packet is stalled; after the clear the data flows again.
    void StepHaltOut() {
        SetHalt(kIndexBulkOut, true);
        ASSERT_EQ(host->OutPacket(kBulkOut, Pattern(8)).status, sim::UsbStatus::Stall);
        SetHalt(kIndexBulkOut, false);
    }

    // Deconfiguring aborts the client's transfers, an echo waiting in its bank included: nothing of it
    // is sent. Configuring again brings the echo back.
    void StepAbortByConfiguration() {
        ASSERT_TRUE(host->BulkOut(kBulkOut, Pattern(PickSize(), 11)).ok());
        ASSERT_TRUE(kv::WaitUntil([this] { return udp->Regs().ep[kBulkIn].txArmed; }));
        size_t before = kv::LogCount(kClientReceiving);
        ASSERT_TRUE(host->Control(kStdOut, kSetConfiguration, 0, 0, 0).ok());
        ASSERT_TRUE(kv::WaitUntil([this] { return !udp->Regs().ep[kBulkIn].txArmed; }));
        ExpectNothingOn(kBulkIn);
        ASSERT_TRUE(host->Control(kStdOut, kSetConfiguration, 1, 0, 0).ok());
        ASSERT_TRUE(kv::WaitUntil([before] { return kv::LogCount(kClientReceiving) > before; }));
        ExpectNothingOn(kIntIn);  // the lengths went with the configuration
    }

    // A control read cut short by the next setup: the next read gets exactly its own descriptor, and a
    // request without data after it gets its status stage.
    void StepSetupMidStage() {
        uint16_t length = (uint16_t)(9 + rng() % 31);
        ASSERT_TRUE(host->SetupOnly(kStdIn, kGetDescriptor, kConfigDesc, 0, length).ok());
        unsigned taken = rng() % 3;
        const size_t kPacket = sim::UsbHost::EP0_PACKET;
        for (size_t from = 0; from < kPacket * taken && from < length; from += kPacket) {
            size_t to = from + kPacket < length ? from + kPacket : length;
            sim::UsbResult p = host->ControlInPacket();
            ASSERT_TRUE(p.ok());
            ASSERT_EQ(p.data, std::vector<uint8_t>(kLoopConfig.begin() + from, kLoopConfig.begin() + to));
        }
        CheckDescriptors();
        uint8_t request = rng() % 2 ? kSetFeature : kClearFeature;
        ASSERT_TRUE(host->Control(kStdOut, request, kFeatureRemoteWakeup, 0, 0).ok());
    }

    // The device and configuration descriptors, read whole and cut to a random length.
    void CheckDescriptors() {
        sim::UsbResult dev = host->Control(kStdIn, kGetDescriptor, kDeviceDesc, 0, 64);
        ASSERT_TRUE(dev.ok());
        ASSERT_EQ(dev.data, kLoopDevice);
        uint16_t cut = (uint16_t)(1 + rng() % 64);
        sim::UsbResult cfg = host->Control(kStdIn, kGetDescriptor, kConfigDesc, 0, cut);
        ASSERT_TRUE(cfg.ok());
        size_t expect = cut < kLoopConfig.size() ? cut : kLoopConfig.size();
        ASSERT_EQ(cfg.data, std::vector<uint8_t>(kLoopConfig.begin(), kLoopConfig.begin() + expect)) << cut;
    }

    void StepUnplug() {
        size_t detached = kv::LogCount(Notification(1, 0));
        host->Unplug();
        ASSERT_TRUE(kv::WaitUntil([detached] { return kv::LogCount(Notification(1, 0)) > detached; }));
        host->Plug();
        ASSERT_TRUE(host->WaitConnected());
        ASSERT_TRUE(EnumerateAndWait());
        CheckDescriptors();
    }

    void StepBusReset() {
        host->Reset();
        ASSERT_TRUE(EnumerateAndWait());
        CheckDescriptors();
    }

    void Step(unsigned pick) {
        switch (pick) {
            case 0: case 1: case 2: case 3: return StepEcho();
            case 4: return StepHaltIn();
            case 5: return StepHaltOut();
            case 6: return StepAbortByConfiguration();
            case 7: case 8: return StepSetupMidStage();
            case 9: return StepUnplug();
            default: return StepBusReset();
        }
    }

    std::mt19937 rng;
    size_t echoed = 0;  // bytes the client has echoed whole
};

TEST_F(RandomHost, EchoesAndDescriptorsSurviveStallsAbortsSetupsUnplugsAndResets) {
    unsigned seed = EnvOr("KV_SEED", std::random_device{}());
    unsigned steps = EnvOr("KV_USB_STEPS", kDefaultSteps);
    RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "RandomHost seed %u (replay with KV_SEED=%u)\n", seed, seed);
    rng.seed(seed);
    LoadAndEnumerate();
    CheckDescriptors();
    const unsigned kKinds = 11;
    std::ostringstream trail;
    for (unsigned i = 0; i < steps && !HasFatalFailure(); ++i) {
        unsigned pick = rng() % kKinds;
        trail << pick << ' ';
        SCOPED_TRACE("seed " + std::to_string(seed) + ", steps " + trail.str());
        Step(pick);
        if (!HasFatalFailure()) {
            StepEcho();  // whatever happened, the function echoes again
        }
    }
    if (HasFatalFailure()) {
        return;
    }
    sim::UsbResult count = host->Control(kVendorIn, 1, 0, 0, 4);
    ASSERT_TRUE(count.ok());
    uint32_t total = 0;
    memcpy(&total, count.data.data(), sizeof(total));
    EXPECT_EQ(total, echoed);
}

}  // namespace
