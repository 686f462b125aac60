// A scripted USB host on the device port's cable, on simulated time: the cable-detect line DET (pin 25)
// is low while unplugged and high when plugged; once plugged, the host connects when the port's pull-up
// shows and resets the bus (unless told to wait). Transfers run in packets from the calling thread:
// NAKs are retried every simulated millisecond within USB's bounds (5 s per control transfer, 500 ms per
// packet), toggles are checked, and each call reports data, STALL, time-out or a toggle error.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/pio.h"
#include "sim/udp/udp.h"

namespace sim {

enum class UsbStatus { Ok, Stall, Timeout, ToggleError, Protocol };

struct UsbResult {
    UsbStatus status = UsbStatus::Timeout;
    std::vector<uint8_t> data;
    unsigned packets = 0;  // data packets moved (zero-length ones included)
    bool ok() const { return status == UsbStatus::Ok; }
};

class UsbHost {
public:
    static constexpr unsigned DET_PIN = 25;
    static constexpr unsigned CONTROL_TIMEOUT_MS = 5000;
    static constexpr unsigned PACKET_TIMEOUT_MS = 500;
    static constexpr unsigned CONNECT_DEBOUNCE_US = 100000;
    static constexpr unsigned RESET_RECOVERY_MS = 10;
    static constexpr unsigned BULK_PACKET = 64;
    static constexpr unsigned EP0_PACKET = 8;

    UsbHost(Udp &udp, Pio &pio);
    ~UsbHost();
    UsbHost(const UsbHost &) = delete;
    UsbHost &operator=(const UsbHost &) = delete;

    // Cable.
    void Plug(bool waitForReset = false);
    void Unplug();
    bool Connected() const;
    unsigned Resets() const;  // bus resets the host has driven
    // Bus states.
    void Reset();
    void Suspend();
    void Resume();
    // Waits (simulated time) until the host has connected and its reset has ended.
    bool WaitConnected(unsigned timeoutMs = 2000);

    // Faults.
    void StopTakingIn(bool stop);

    // Control transfers on endpoint 0 at the current address.
    UsbResult Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                      const std::vector<uint8_t> &out = {});
    // Only the setup stage of a control transfer.
    UsbResult SetupOnly(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length);
    // Only the IN data packets of a control read (after SetupOnly), without a status stage.
    UsbResult ControlInPacket();
    // GET_DESCRIPTOR (device), SET_ADDRESS, GET_DESCRIPTOR (configuration), SET_CONFIGURATION 1.
    bool Enumerate(uint8_t address);

    // Bulk and interrupt transfers: packets of maxPacket bytes (a zero-length packet ends an OUT
    // transfer that is a whole number of packets, none included). BulkIn reads until a short packet
    // or `expected` bytes, then waits graceMs for a trailing zero-length packet.
    UsbResult BulkOut(unsigned ep, const std::vector<uint8_t> &data, unsigned maxPacket = BULK_PACKET);
    UsbResult OutPacket(unsigned ep, const std::vector<uint8_t> &data);
    UsbResult BulkIn(unsigned ep, size_t expected, unsigned graceMs = 50, unsigned maxPacket = BULK_PACKET);
    UsbResult InPacket(unsigned ep, unsigned timeoutMs = PACKET_TIMEOUT_MS);
    // One OUT packet handed to the port at once (from an access hook), with the host's toggle.
    UsbHandshake DeliverOutNow(unsigned ep, const std::vector<uint8_t> &data);

    uint8_t Address() const { return address_; }
    void ResetToggles();
    void ResetToggle(unsigned ep);

private:
    void OnPullUp(bool shows);
    void DriveDet();
    void WaitRecovery();
    UsbStatus SetupStage(const uint8_t packet[8], unsigned deadline);
    UsbStatus InStage(unsigned ep, bool expectData1, std::vector<uint8_t> *data, unsigned deadline, bool checkToggle);
    UsbStatus OutStage(unsigned ep, bool data1, const uint8_t *data, size_t len, unsigned deadline);

    Udp &udp_;
    Pio &pio_;
    // Guarded by the bus lock (the pull-up observer and the reset event run on other threads).
    bool plugged_ = false;
    bool waitForReset_ = false;
    bool connected_ = false;
    kv::SimEvent resetEvent_ = 0;
    uint64_t readyAtUs_ = 0;
    unsigned resets_ = 0;
    bool stopIn_ = false;
    uint8_t address_ = 0;
    bool inData1_[udp::ENDPOINTS] = {};
    bool outData1_[udp::ENDPOINTS] = {};
};

}  // namespace sim
