/*
 * Plays the USB host against the device port. Connection follows the cable and the pull-up: once
 * both are there, a debounced bus reset clears the address and toggles, and a recovery time must
 * pass before transfers, which WaitConnected waits for. Transfers are built from single tokens
 * that SetupStage, InStage and OutStage repeat each millisecond until one is settled or the
 * deadline passes. Connection state is guarded by the bus lock, which is released before any
 * sleep.
 */
#include "sim/udp/usb_host.h"

#include "kv_bus.h"
#include "kv_host.h"

namespace sim {

namespace {
const uint32_t kDetDriver = 0x55534248;  // "USBH"
const unsigned kRetryMs = 1;
const uint8_t kDirIn = 0x80;
const uint8_t kSetAddress = 5;
const uint8_t kSetConfiguration = 9;
const uint8_t kClearFeature = 1;
const uint8_t kGetDescriptor = 6;
const uint8_t kRecipientEndpoint = 0x02;
const uint16_t kDeviceDescriptor = 0x0100;
const uint16_t kConfigDescriptor = 0x0200;
const uint16_t kConfigHeader = 9;
const unsigned kTotalLengthOffset = 2;

// The signed difference keeps working when the tick count wraps. With a deadline of 5 and a count
// of 0xFFFFFFF0 it is -21, so the time is not yet up. Deadlines must lie less than 2^31 ms ahead.
bool Expired(unsigned deadline) { return (int)(GetTickCount() - deadline) >= 0; }
}  // namespace

UsbHost::UsbHost(Udp &udp, Pio &pio) : udp_(udp), pio_(pio) {
    DriveDet();
    udp_.SetPullUpObserver([this](bool shows) { OnPullUp(shows); });
}

UsbHost::~UsbHost() {
    // The observer goes first; otherwise a pull-up change could still schedule a reset event that
    // captures this object after the pending one was cancelled.
    udp_.SetPullUpObserver(nullptr);
    kv::BusGuard g;
    if (resetEvent_ != 0) {
        kv::SimCancel(resetEvent_);
        resetEvent_ = 0;
    }
    pio_.ReleaseLine(DET_PIN, kDetDriver);
}

void UsbHost::DriveDet() { pio_.DriveLine(DET_PIN, kDetDriver, plugged_); }

// With the bus lock held: a pull-up that shows on a plugged cable connects the host, which resets the
// bus after its debounce time unless told to wait.
void UsbHost::OnPullUp(bool shows) {
    // The connected_ test keeps a repeated report from scheduling a second reset.
    if (shows && plugged_ && !connected_) {
        connected_ = true;
        udp_.SetFramesRunning(true);
        if (!waitForReset_) {
            resetEvent_ = kv::SimAfter(CONNECT_DEBOUNCE_US, [this] {
                // Zero means that no reset is pending. It is cleared first because the event has
                // fired and must not be cancelled later; WaitConnected also waits for it.
                resetEvent_ = 0;
                ++resets_;
                address_ = 0;
                ResetToggles();
                udp_.BusReset();
                readyAtUs_ = kv::SimNowUs() + RESET_RECOVERY_MS * 1000ull;
            });
        }
    } else if (!shows && connected_) {
        connected_ = false;
        udp_.SetFramesRunning(false);
        // A pull-up that goes away within the debounce time cancels the reset, so the bus is never
        // reset for it.
        if (resetEvent_ != 0) {
            kv::SimCancel(resetEvent_);
            resetEvent_ = 0;
        }
        address_ = 0;
    }
}

void UsbHost::Plug(bool waitForReset) {
    kv::BusGuard g;
    plugged_ = true;
    waitForReset_ = waitForReset;
    DriveDet();
    // The observer hears only changes, so a pull-up that was on before the cable went in has to be
    // looked up here.
    if (udp_.PullUpShows()) {
        OnPullUp(true);
    }
}

void UsbHost::Unplug() {
    kv::BusGuard g;
    plugged_ = false;
    DriveDet();
    // The port's pull-up may well stay on; to the host, a pulled cable looks the same as a lost
    // pull-up.
    OnPullUp(false);
}

bool UsbHost::Connected() const {
    kv::BusGuard g;
    return connected_;
}

unsigned UsbHost::Resets() const {
    kv::BusGuard g;
    return resets_;
}

void UsbHost::Reset() {
    {
        // The lock covers the reset and its bookkeeping only, and is released before WaitRecovery
        // sleeps.
        kv::BusGuard g;
        ++resets_;
        address_ = 0;
        ResetToggles();
        udp_.BusReset();
        readyAtUs_ = kv::SimNowUs() + RESET_RECOVERY_MS * 1000ull;
    }
    WaitRecovery();
}

void UsbHost::Suspend() {
    // Frames stop first, so the driver finds the frame number frozen when it handles RXSUSP.
    udp_.SetFramesRunning(false);
    udp_.Suspend();
}

void UsbHost::Resume() {
    udp_.Resume();
    udp_.SetFramesRunning(true);
    Sleep(RESET_RECOVERY_MS);  // resume recovery before the next transfer
}

bool UsbHost::WaitConnected(unsigned timeoutMs) {
    unsigned deadline = GetTickCount() + timeoutMs;
    for (;;) {
        {
            kv::BusGuard g;
            // The connection alone is not enough: no reset may be pending, at least one must have
            // happened, and its recovery must be over. After Plug(true) someone has to call Reset,
            // or this runs into the timeout. Resets are counted over the host's whole life, not
            // per connection.
            if (connected_ && resetEvent_ == 0 && resets_ > 0 && kv::SimNowUs() >= readyAtUs_) {
                return true;
            }
        }
        if (Expired(deadline)) {
            return false;
        }
        Sleep(kRetryMs);
    }
}

// There is no timeout here; the loop ends when simulated time reaches readyAtUs_.
void UsbHost::WaitRecovery() {
    for (;;) {
        {
            kv::BusGuard g;
            if (kv::SimNowUs() >= readyAtUs_) {
                return;
            }
        }
        Sleep(kRetryMs);
    }
}

void UsbHost::StopTakingIn(bool stop) {
    kv::BusGuard g;
    stopIn_ = stop;
}

void UsbHost::ResetToggles() {
    for (unsigned i = 0; i < udp::ENDPOINTS; ++i) {
        ResetToggle(i);
    }
}

void UsbHost::ResetToggle(unsigned ep) {
    // False stands for DATA0, the PID that bulk traffic starts with after a reset or a new
    // configuration.
    inData1_[ep] = false;
    outData1_[ep] = false;
}

UsbStatus UsbHost::SetupStage(const uint8_t packet[8], unsigned deadline) {
    for (;;) {
        UsbHandshake h = udp_.Setup(address_, packet);
        if (h == UsbHandshake::Ack) {
            return UsbStatus::Ok;
        }
        // A refused and an unanswered setup are both retried. The deadline is checked after the
        // attempt, so at least one token goes out even if it has passed.
        if (Expired(deadline)) {
            return UsbStatus::Timeout;
        }
        Sleep(kRetryMs);
    }
}

UsbStatus UsbHost::InStage(unsigned ep, bool expectData1, std::vector<uint8_t> *data, unsigned deadline,
                           bool checkToggle) {
    for (;;) {
        bool stop;
        {
            kv::BusGuard g;
            // The switch is read again on each round, so another thread can stop or restart IN
            // tokens during a transfer. While stopped, the port sees no token and the call runs to
            // its deadline.
            stop = stopIn_;
        }
        if (!stop) {
            bool data1 = false;
            UsbHandshake h = udp_.In(address_, ep, data, &data1);
            if (h == UsbHandshake::Ack) {
                // A packet with the wrong PID has already been taken from the port, and its bytes
                // stay in *data.
                return (checkToggle && data1 != expectData1) ? UsbStatus::ToggleError : UsbStatus::Ok;
            }
            if (h == UsbHandshake::Stall) {
                return UsbStatus::Stall;
            }
        }
        if (Expired(deadline)) {
            return UsbStatus::Timeout;
        }
        Sleep(kRetryMs);
    }
}

UsbStatus UsbHost::OutStage(unsigned ep, bool data1, const uint8_t *data, size_t len, unsigned deadline) {
    for (;;) {
        UsbHandshake h = udp_.Out(address_, ep, data1, data, len);
        if (h == UsbHandshake::Ack) {
            return UsbStatus::Ok;
        }
        if (h == UsbHandshake::Stall) {
            return UsbStatus::Stall;
        }
        if (Expired(deadline)) {
            return UsbStatus::Timeout;
        }
        Sleep(kRetryMs);
    }
}

UsbResult UsbHost::SetupOnly(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                             uint16_t length) {
    // Multi-byte fields go low byte first: value 0x0100 becomes 0x00, 0x01.
    uint8_t packet[8] = {requestType, request, (uint8_t)value, (uint8_t)(value >> 8),
                         (uint8_t)index, (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
    UsbResult r;
    r.status = SetupStage(packet, GetTickCount() + CONTROL_TIMEOUT_MS);
    return r;
}

UsbResult UsbHost::ControlInPacket() {
    UsbResult r;
    // The expected PID depends on how many packets came before, which is not tracked here, so it
    // is not checked.
    r.status = InStage(0, true, &r.data, GetTickCount() + PACKET_TIMEOUT_MS, false);
    r.packets = r.ok() ? 1 : 0;
    return r;
}

UsbResult UsbHost::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                           const std::vector<uint8_t> &out) {
    // One deadline covers the setup, data and status stages together.
    unsigned deadline = GetTickCount() + CONTROL_TIMEOUT_MS;
    uint8_t packet[8] = {requestType, request, (uint8_t)value, (uint8_t)(value >> 8),
                         (uint8_t)index, (uint8_t)(index >> 8), (uint8_t)length, (uint8_t)(length >> 8)};
    UsbResult r;
    r.status = SetupStage(packet, deadline);
    if (!r.ok()) {
        return r;
    }
    bool in = (requestType & kDirIn) != 0;
    bool data1 = true;
    if (in && length > 0) {
        for (;;) {
            std::vector<uint8_t> p;
            r.status = InStage(0, data1, &p, deadline, true);
            if (!r.ok()) {
                return r;
            }
            data1 = !data1;
            ++r.packets;
            r.data.insert(r.data.end(), p.begin(), p.end());
            // A short packet ends the data early. With 8-byte packets, an 18-byte answer to a
            // request for 64 arrives as 8, 8 and 2. An answer of 16 bytes would need a zero-length
            // packet to end it.
            if (p.size() < EP0_PACKET || r.data.size() >= length) {
                break;
            }
        }
        // The status stage runs against the data direction, is empty and carries DATA1 whatever
        // the data stage ended on.
        r.status = OutStage(0, true, nullptr, 0, deadline);
    } else {
        // A request without data skips this loop and goes straight to the IN status stage.
        for (size_t done = 0; done < out.size(); done += EP0_PACKET) {
            size_t n = out.size() - done < EP0_PACKET ? out.size() - done : EP0_PACKET;
            r.status = OutStage(0, data1, out.data() + done, n, deadline);
            if (!r.ok()) {
                return r;
            }
            data1 = !data1;
            ++r.packets;
        }
        std::vector<uint8_t> status;
        r.status = InStage(0, true, &status, deadline, true);
        // A status packet must be empty; one that carries bytes is reported as a protocol error.
        if (r.ok() && !status.empty()) {
            r.status = UsbStatus::Protocol;
        }
    }
    // The new address counts only after the status stage, which still has to go to the old one.
    if (r.ok() && requestType == 0 && request == kSetAddress) {
        address_ = (uint8_t)value;
    }
    if (r.ok() && requestType == 0 && request == kSetConfiguration) {
        for (unsigned i = 1; i < udp::ENDPOINTS; ++i) {
            ResetToggle(i);
        }
    }
    if (r.ok() && requestType == kRecipientEndpoint && request == kClearFeature) {
        // The mask strips the direction bit from the endpoint address: 0x82 selects endpoint 2.
        ResetToggle(index & 0x7F);
    }
    return r;
}

// Expects a port fresh from a bus reset, answering at address 0. It stops at the first failed
// request and leaves the host address as it is by then.
bool UsbHost::Enumerate(uint8_t address) {
    if (!Control(kDirIn, kGetDescriptor, kDeviceDescriptor, 0, 64).ok()) {
        return false;
    }
    if (!Control(0, kSetAddress, address, 0, 0).ok()) {
        return false;
    }
    UsbResult head = Control(kDirIn, kGetDescriptor, kConfigDescriptor, 0, kConfigHeader);
    if (!head.ok() || head.data.size() < kConfigHeader) {
        return false;
    }
    // The 9-byte header is fetched first because it holds the full length, low byte first: 0x43,
    // 0x00 means 67 bytes, which the next request asks for.
    uint16_t total = (uint16_t)(head.data[kTotalLengthOffset] | (head.data[kTotalLengthOffset + 1] << 8));
    if (!Control(kDirIn, kGetDescriptor, kConfigDescriptor, 0, total).ok()) {
        return false;
    }
    return Control(0, kSetConfiguration, 1, 0, 0).ok();
}

UsbResult UsbHost::OutPacket(unsigned ep, const std::vector<uint8_t> &data) {
    UsbResult r;
    r.status = OutStage(ep, outData1_[ep], data.data(), data.size(), GetTickCount() + PACKET_TIMEOUT_MS);
    if (r.ok()) {
        // The toggle moves only after an ACK. A packet that timed out keeps its PID, so the next
        // attempt goes out under the same one.
        outData1_[ep] = !outData1_[ep];
        r.packets = 1;
    }
    return r;
}

UsbResult UsbHost::BulkOut(unsigned ep, const std::vector<uint8_t> &data, unsigned maxPacket) {
    UsbResult r;
    r.status = UsbStatus::Ok;
    size_t done = 0;
    for (;;) {
        size_t n = data.size() - done < maxPacket ? data.size() - done : maxPacket;
        if (n == 0 && done > 0 && data.size() % maxPacket != 0) {
            break;
        }
        std::vector<uint8_t> p(data.begin() + done, data.begin() + done + n);
        UsbResult one = OutPacket(ep, p);
        if (!one.ok()) {
            r.status = one.status;
            return r;
        }
        ++r.packets;
        done += n;
        // A short packet ends the transfer, and may be empty. With a maximum of 64, 130 bytes go
        // as 64, 64 and 2, 128 bytes as 64, 64 and 0, and no data as one empty packet.
        if (n < maxPacket) {
            break;
        }
    }
    return r;
}

UsbResult UsbHost::InPacket(unsigned ep, unsigned timeoutMs) {
    UsbResult r;
    r.status = InStage(ep, inData1_[ep], &r.data, GetTickCount() + timeoutMs, true);
    if (r.ok() || r.status == UsbStatus::ToggleError) {
        inData1_[ep] = !inData1_[ep];
    }
    r.packets = r.ok() ? 1 : 0;
    return r;
}

UsbResult UsbHost::BulkIn(unsigned ep, size_t expected, unsigned graceMs, unsigned maxPacket) {
    UsbResult r;
    for (;;) {
        UsbResult one = InPacket(ep);
        if (!one.ok()) {
            // Data and packet count gathered before the failure are returned with its status.
            r.status = one.status;
            return r;
        }
        ++r.packets;
        r.data.insert(r.data.end(), one.data.begin(), one.data.end());
        if (one.data.size() < maxPacket) {
            r.status = UsbStatus::Ok;
            return r;
        }
        // Enough full packets also end the transfer, but the device may still send an empty one to
        // close it. With 128 bytes expected in packets of 64, the grace read picks that up as a
        // third packet.
        if (r.data.size() >= expected) {
            break;
        }
    }
    r.status = UsbStatus::Ok;
    if (graceMs > 0) {
        UsbResult tail = InPacket(ep, graceMs);
        // A missing tail is not an error; the status stays Ok.
        if (tail.ok()) {
            ++r.packets;
            r.data.insert(r.data.end(), tail.data.begin(), tail.data.end());
        }
    }
    return r;
}

UsbHandshake UsbHost::DeliverOutNow(unsigned ep, const std::vector<uint8_t> &data) {
    // One attempt without retry or sleep, so it can be called from the port's access hook, where
    // the bus lock is held. After a NAK the same packet can be offered again with the same PID.
    UsbHandshake h = udp_.Out(address_, ep, outData1_[ep], data.data(), data.size());
    if (h == UsbHandshake::Ack) {
        outData1_[ep] = !outData1_[ep];
    }
    return h;
}

}  // namespace sim
