// Shared fixture of the device-port tests: the port model and the scripted host on the rig's board, the
// device key and the function-driver keys, and helpers for the notification lines of the library.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "kv_host.h"
#include "ce_usbfn.h"
#include "kv_rig.h"
#include "sim/udp/udp_board.h"

namespace udctest {

const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\USBFN]
"Dll"="udcport.dll"
"Prefix"="UFN"
"Index"=dword:1
"Priority256"=dword:64

[HKEY_LOCAL_MACHINE\Drivers\USB\FunctionDrivers]
"DefaultClientDriver"="LoopBack"

[HKEY_LOCAL_MACHINE\Drivers\USB\FunctionDrivers\LoopBack]
"Dll"="usbloop.dll"
)";

// Simulated milliseconds per real one. The host's USB bounds (500 ms per packet, 5 s per control
// transfer) are simulated time, so the clock runs at real speed: a faster clock shrinks the real time
// the driver's threads get for a packet, and under load a scheduling delay then looks like a dead port.
const double kClockScale = 1.0;

const uint8_t kAddress = 5;
const uint8_t kStdIn = 0x80, kStdOut = 0x00, kEpOut = 0x02, kVendorIn = 0xC0;
const uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
              kGetConfiguration = 8, kSetConfiguration = 9;
const uint16_t kDeviceDesc = 0x0100, kConfigDesc = 0x0200, kProductString = 0x0302;
const unsigned kBulkIn = 1, kBulkOut = 2, kIntIn = 3;
const uint32_t kGlbFadden = 0x1, kGlbConfg = 0x2;

// What the loop-back client announces (its descriptors as the host reads them).
const std::vector<uint8_t> kLoopDevice = {18, 1, 0x10, 0x01, 0xFF, 0x00, 0x00, 8, 0x56,
                                          0x4B, 0x40, 0x71, 0x00, 0x01, 1,    2,    0, 1};
const std::vector<uint8_t> kLoopConfig = {
    9, 2, 39, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 3, 0xFF, 0, 0, 0, 7, 5,
    0x81, 2, 64, 0, 0, 7, 5, 0x02, 2, 64, 0, 0, 7, 5, 0x83, 3, 8, 0, 10};
const char kClientReceiving[] = "OUT transfers issued";

inline std::string Notification(unsigned msg, unsigned param) {
    char text[64];
    snprintf(text, sizeof text, "UsbFn: notification %u parameter 0x%x", msg, param);
    return text;
}

// The library's notification lines of the log, in order, as "msg/param".
inline std::vector<std::string> Notifications() {
    std::vector<std::string> out;
    std::string log = kv::LogText();
    const std::string key = "UsbFn: notification ";
    for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1)) {
        unsigned msg = 0, param = 0;
        if (sscanf(log.c_str() + pos, "UsbFn: notification %u parameter 0x%x", &msg, &param) == 2) {
            char text[32];
            snprintf(text, sizeof text, "%u/%x", msg, param);
            out.push_back(text);
        }
    }
    return out;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    }
    return v;
}

class UdcTest : public kvtest::RigTest {
protected:
    UdcTest() : RigTest(kClockScale) {}
    void SetUp() override {
        sim::UdpDevices d = sim::AddUdpDevices(board());
        udp = &d.udp;
        host = &d.host;
        ASSERT_TRUE(rig.LoadImage(kImage)) << rig.Error();
        kv::LogClear();
    }

    // Loads the driver, plugs the host in and enumerates at kAddress.
    void LoadAndEnumerate() {
        device = rig.ActivateBuiltIn("USBFN");
        ASSERT_NE(device, nullptr);
        host->Plug();
        ASSERT_TRUE(host->WaitConnected());
        ASSERT_TRUE(EnumerateAndWait());
    }

    // Enumerates at kAddress and waits until the client has issued its OUT transfers for the new
    // configuration (before that, OUT data would find no transfer and be dropped).
    bool EnumerateAndWait() {
        size_t before = kv::LogCount(kClientReceiving);
        return host->Enumerate(kAddress) && WaitConfigured() &&
               kv::WaitUntil([before] { return kv::LogCount(kClientReceiving) > before; });
    }

    bool WaitConfigured() {
        // Configured, and the client's OUT transfers are issued (the endpoint's interrupt is on).
        return kv::WaitUntil([this] {
            sim::Udp::State s = udp->Regs();
            return (s.glbStat & kGlbConfg) != 0 && (s.imr & (1u << kBulkOut)) != 0;
        });
    }

    // Takes one IN transfer of the loop-back client from bulk IN: its data packets, then any trailing
    // zero-length packet, until the library reports the transfer complete. The device arms a trailing
    // packet only after the host took the last data packet, so a fixed grace time would race with it;
    // the completion comes only once no packet is left. `completedBefore` is the count of bulk IN
    // completions in the log before the transfer began (InCompletions()).
    sim::UsbResult TakeEcho(size_t n, size_t completedBefore) {
        sim::UsbResult in = host->BulkIn(kBulkIn, n, 0);
        if (!in.ok()) {
            return in;
        }
        bool done = kv::WaitUntil([&] {
            if (InCompletions() > completedBefore) {
                return true;
            }
            if (udp->Regs().ep[kBulkIn].txArmed) {
                sim::UsbResult tail = host->InPacket(kBulkIn);
                if (!tail.ok()) {
                    in.status = tail.status;
                    return true;
                }
                ++in.packets;
                in.data.insert(in.data.end(), tail.data.begin(), tail.data.end());
            }
            return false;
        });
        if (!done) {
            in.status = sim::UsbStatus::Timeout;
        }
        return in;
    }

    // Bulk IN transfers the library has completed, from its log.
    static size_t InCompletions() { return kv::LogCount(kInComplete); }

    // BulkOut of n bytes of the pattern, then the echo taken whole.
    sim::UsbResult Echo(const std::vector<uint8_t> &data) {
        size_t before = InCompletions();
        sim::UsbResult out = host->BulkOut(kBulkOut, data);
        if (!out.ok()) {
            return out;
        }
        return TakeEcho(data.size(), before);
    }

    // An echo of n bytes of the pattern comes back whole, and its length on interrupt IN.
    bool EchoWorks(size_t n) {
        std::vector<uint8_t> data = Pattern(n, 77);
        sim::UsbResult in = Echo(data);
        if (!in.ok() || in.data != data) return false;
        return host->InPacket(kIntIn).ok();
    }

    static constexpr const char *kInComplete = "UsbFn: transfer on endpoint 1 complete";

    sim::Udp *udp = nullptr;
    sim::UsbHost *host = nullptr;
    HANDLE device = nullptr;
};

}  // namespace udctest
