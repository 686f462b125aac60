/*
 * Models the USB host controller as register handlers over one state struct, s_, shared with timed
 * events, pin observers and the test calls. Whatever changes an interrupt source or its mask ends
 * in Update, which works out the interrupt line afresh. Power, attachment and enable-pin changes
 * meet in SettlePort, which derives the connect state. A control-list-filled command runs
 * RunControlList inside the register write, and RunTd answers each descriptor from guest memory.
 * For a transfer to succeed, the port must be powered and have finished a reset, and the
 * controller must be operational, before that command is written.
 */
#include "sim/ohci/ohci.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kv_bus.h"

namespace sim {

namespace {

// The port number is added, so port 0 drives its line as 0x4F480000 and port 1 as 0x4F480001.
const uint32_t kFlagDriver = 0x4F480000;  // "OH": driver id on the over-current flag lines
// Descriptors are 16-byte aligned, which leaves the low four bits of a link free for flags such as
// halted and carry.
const uint32_t kPointerMask = ~0xFu;
const uint32_t kEdHalted = 0x1;
const uint32_t kEdCarry = 0x2;
const unsigned kTdPidShift = 19;
const uint32_t kTdPidMask = 0x3;
const uint32_t kPidSetup = 0, kPidOut = 1, kPidIn = 2;
const uint32_t kTdRounding = 1u << 18;
const unsigned kTdCcShift = 28;
const uint32_t kTdCcMask = 0xFu << kTdCcShift;
const uint32_t kCcNoError = 0, kCcStall = 4, kCcNotResponding = 5, kCcDataUnderrun = 9;
const unsigned kSetupSize = 8;
const uint32_t kRhDescriptorA = ohci::PORTS;  // two ports, power switched per port
const uint64_t kUsPerFrame = 1000;
const uint32_t kFrameNumberMask = 0xFFFF;
// Bounds one command, so a descriptor list that loops back on itself cannot hang the simulator;
// the rest stays queued at the ED's head.
const unsigned kMaxTdsPerRun = 64;

// Copied whole from and to guest memory, so the order and the 32-bit width of the fields are the
// hardware layout.
struct Ed {
    uint32_t control, tail, head, next;
};

// The device's configuration descriptor (its first 9 bytes).
std::vector<uint8_t> ConfigurationDescriptor(uint32_t powerMa) {
    const uint8_t kLength = 9, kTypeConfiguration = 2, kSelfPoweredNo = 0x80;
    // The total length is 9 as well, so the host has nothing more to fetch. Power is in 2 mA
    // units: 500 mA is stored as 250, and the byte ends at 255.
    return {kLength, kTypeConfiguration, kLength, 0, 0, 1, 0, kSelfPoweredNo, (uint8_t)(powerMa / 2)};
}

// The descriptor type is the high byte of the little-endian wValue, hence setup[3]; 80 06 00 02
// matches. The index in setup[2] is not looked at.
bool IsGetConfiguration(const uint8_t *setup) {
    const uint8_t kDeviceToHost = 0x80, kGetDescriptor = 6, kTypeConfiguration = 2;
    return setup[0] == kDeviceToHost && setup[1] == kGetDescriptor && setup[3] == kTypeConfiguration;
}

}  // namespace

Ohci::Ohci(Pmc &pmc, Pio &pio) : Model("ohci", ohci::BASE, ohci::WINDOW, ohci::ID), pmc_(pmc), pio_(pio) {
    OnRead(ohci::REVISION, "HcRevision", [] { return ohci::REVISION_VALUE; });
    OnRead(ohci::CONTROL, "HcControl", [this] { return s_.control; });
    OnWrite(ohci::CONTROL, "HcControl", [this](uint32_t v) { WriteControl(v); });
    OnRead(ohci::COMMAND_STATUS, "HcCommandStatus", [this] {
        // Must come before the test of resetPending, so that a poll after the due time already
        // reads 0.
        FinishResetWhenDue();
        return s_.resetPending ? ohci::CMD_HCR : 0u;
    });
    OnWrite(ohci::COMMAND_STATUS, "HcCommandStatus", [this](uint32_t v) { WriteCommand(v); });
    OnRead(ohci::INT_STATUS, "HcInterruptStatus", [this] { return s_.intStatus; });
    OnWrite(ohci::INT_STATUS, "HcInterruptStatus", [this](uint32_t v) {
        s_.intStatus &= ~v;
        Update();
    });
    OnRead(ohci::INT_ENABLE, "HcInterruptEnable", [this] { return s_.intEnable; });
    OnWrite(ohci::INT_ENABLE, "HcInterruptEnable", [this](uint32_t v) {
        s_.intEnable |= v & (ohci::INT_SOURCES | ohci::INT_MIE);
        Update();
    });
    OnRead(ohci::INT_DISABLE, "HcInterruptDisable", [this] { return s_.intEnable; });
    OnWrite(ohci::INT_DISABLE, "HcInterruptDisable", [this](uint32_t v) {
        s_.intEnable &= ~v;
        Update();
    });
    // The HCCA is 256-byte aligned, so its low eight bits are dropped.
    ReadBack(ohci::HCCA, "HcHCCA", &s_.hcca, ~0xFFu);
    ReadBack(ohci::PERIOD_CURRENT_ED, "HcPeriodCurrentED", &s_.periodCurrentEd, kPointerMask);
    ReadBack(ohci::CONTROL_HEAD_ED, "HcControlHeadED", &s_.controlHeadEd, kPointerMask);
    ReadBack(ohci::CONTROL_CURRENT_ED, "HcControlCurrentED", &s_.controlCurrentEd, kPointerMask);
    ReadBack(ohci::BULK_HEAD_ED, "HcBulkHeadED", &s_.bulkHeadEd, kPointerMask);
    ReadBack(ohci::BULK_CURRENT_ED, "HcBulkCurrentED", &s_.bulkCurrentEd, kPointerMask);
    OnRead(ohci::DONE_HEAD, "HcDoneHead", [this] { return s_.doneHead; });
    ReadBack(ohci::FM_INTERVAL, "HcFmInterval", &s_.fmInterval);
    OnRead(ohci::FM_NUMBER, "HcFmNumber", [this] { return FrameNumber(); });
    ReadBack(ohci::PERIODIC_START, "HcPeriodicStart", &s_.periodicStart, 0x3FFF);
    ReadBack(ohci::LS_THRESHOLD, "HcLSThreshold", &s_.lsThreshold, 0xFFF);
    OnRead(ohci::RH_DESCRIPTOR_A, "HcRhDescriptorA", [] { return kRhDescriptorA; });
    ReadBack(ohci::RH_DESCRIPTOR_B, "HcRhDescriptorB", &s_.rhDescriptorB);
    OnRead(ohci::RH_STATUS, "HcRhStatus", [] { return 0u; });
    static const char *const kPortNames[ohci::PORTS] = {"HcRhPortStatus1", "HcRhPortStatus2"};
    for (unsigned n = 0; n < ohci::PORTS; ++n) {
        OnRead(ohci::RH_PORT_STATUS + 4 * n, kPortNames[n], [this, n] { return PortStatus(n); });
        OnWrite(ohci::RH_PORT_STATUS + 4 * n, kPortNames[n], [this, n](uint32_t v) { WritePort(n, v); });
    }
    // Port power depends on both the pin's level and its function, so both observers below share
    // this handler.
    auto settleEnablePins = [this](unsigned pin) {
        for (unsigned n = 0; n < ohci::PORTS; ++n) {
            if (pin == ohci::PIN_ENABLE[n]) SettlePort(n);
        }
    };
    levelObserver_ = pio_.AddObserver([settleEnablePins](unsigned pin, bool, bool) { settleEnablePins(pin); });
    configObserver_ = pio_.AddConfigObserver(settleEnablePins);
    Reset();
}

Ohci::~Ohci() {
    Detach();
    kv::BusGuard g;
    // The observers capture this, so they must be gone before the object is.
    pio_.RemoveObserver(levelObserver_);
    pio_.RemoveObserver(configObserver_);
    for (unsigned n = 0; n < ohci::PORTS; ++n) {
        pio_.ReleaseLine(ohci::PIN_FLAG[n], kFlagDriver + n);
    }
}

bool Ohci::ClocksOn() const { return pmc_.SystemClockOn(ohci::SYSTEM_CLOCK) && pmc_.PeripheralClockOn(ohci::ID); }

uint32_t Ohci::BusRead(uint32_t offset, unsigned width) {
    if (!ClocksOn()) {
        // No handler runs here, so a read with the clocks off cannot finish a pending reset
        // either.
        kv::ModelError("ohci: register read at +0x" + std::to_string(offset) + " while the host port's clocks are off");
        return 0;
    }
    return Model::BusRead(offset, width);
}

void Ohci::BusWrite(uint32_t offset, uint32_t value, unsigned width) {
    if (!ClocksOn()) {
        kv::ModelError("ohci: register write at +0x" + std::to_string(offset) + " while the host port's clocks are off");
        return;
    }
    Model::BusWrite(offset, value, width);
}

void Ohci::WriteControl(uint32_t v) {
    uint32_t before = s_.control & ohci::CONTROL_HCFS_MASK;
    s_.control = v & ohci::CONTROL_MASK;
    // Frame counting restarts only on entry to operational; rewriting the register while
    // operational, say to enable a list, keeps the count going.
    if ((s_.control & ohci::CONTROL_HCFS_MASK) == ohci::HCFS_OPERATIONAL && before != ohci::HCFS_OPERATIONAL) {
        s_.operationalSinceUs = kv::SimNowUs();
    }
    Update();
}

void Ohci::WriteCommand(uint32_t v) {
    // A second request during a reset is ignored and does not push the due time back.
    if ((v & ohci::CMD_HCR) && !s_.resetPending) {
        s_.resetPending = true;
        s_.resetDueUs = kv::SimNowUs() + ohci::RESET_US;
        resetEvent_ = After(ohci::RESET_US, [this] {
            // The event has fired, so its handle is dropped first; otherwise FinishResetWhenDue
            // would cancel it.
            resetEvent_ = 0;
            FinishResetWhenDue();
        });
    }
    if (v & ohci::CMD_CLF) {
        RunControlList();
    }
    if (v & (ohci::CMD_BLF | ohci::CMD_OCR)) {
        NotModelled("bulk list and ownership change requests");
    }
}

uint32_t Ohci::FrameNumber() const {
    if ((s_.control & ohci::CONTROL_HCFS_MASK) != ohci::HCFS_OPERATIONAL) {
        return 0;
    }
    // Whole milliseconds: 2500 us after the start reads 2, and after 65536 ms the number wraps to
    // 0.
    return (uint32_t)((kv::SimNowUs() - s_.operationalSinceUs) / kUsPerFrame) & kFrameNumberMask;
}

// The reset ends at its simulated time, whether the time thread or a status read sees that first (a
// loaded host may run the event late; the driver's poll must not see a reset that never ends).
void Ohci::FinishResetWhenDue() {
    if (!s_.resetPending || kv::SimNowUs() < s_.resetDueUs) {
        return;
    }
    // A status read got here first, so the event is still scheduled and must not fire into a later
    // reset.
    if (resetEvent_ != 0) {
        Cancel(resetEvent_);
        resetEvent_ = 0;
    }
    ResetOperational();
    Update();
}

// The host controller's own registers; the root hub keeps its state.
void Ohci::ResetOperational() {
    Port ports[ohci::PORTS];
    std::copy(std::begin(s_.port), std::end(s_.port), ports);
    int addressZero = s_.addressZeroPort;
    // This also clears resetPending, which ends the reset for a polling driver. The list heads,
    // the HCCA and the interrupt mask are lost and must be programmed again.
    s_ = State{};
    std::copy(std::begin(ports), std::end(ports), s_.port);
    s_.addressZeroPort = addressZero;
    s_.fmInterval = 0x2EDF;  // 11999
    s_.control = ohci::HCFS_SUSPEND;  // a software reset leaves the controller suspended
}

// ---- Root hub ---------------------------------------------------------------------------------

bool Ohci::Powered(unsigned n) const {
    unsigned pin = ohci::PIN_ENABLE[n];
    // Worked out on demand and not stored, so SettlePort has to run after a change to any of these
    // inputs.
    return s_.port[n].switchedOn && pio_.Function(pin) == PinFunction::Output && !pio_.Level(pin);
}

uint32_t Ohci::PortStatus(unsigned n) const {
    const Port &p = s_.port[n];
    // Change bits are kept at their register positions and merged as they are. A device newly
    // connected on a powered port reads 0x00010101.
    return (p.connected ? ohci::PS_CCS : 0) | (p.enabled ? ohci::PS_PES : 0) | (p.suspended ? ohci::PS_PSS : 0) |
           (p.overCurrent ? ohci::PS_POCI : 0) | (p.inReset ? ohci::PS_PRS : 0) | (Powered(n) ? ohci::PS_PPS : 0) |
           p.changes;
}

// Leaves the interrupt line alone; the caller must follow with Update.
void Ohci::PortChange(unsigned n, uint32_t bits) {
    s_.port[n].changes |= bits;
    s_.intStatus |= ohci::INT_RHSC;
}

// Connect state from power and attachment.
void Ohci::SettlePort(unsigned n) {
    Port &p = s_.port[n];
    bool connected = p.device && Powered(n);
    // Acts on a change of state only, so calling it again with nothing changed raises no new
    // change bits.
    if (connected != p.connected) {
        p.connected = connected;
        PortChange(n, ohci::PS_CSC);
        if (!connected) {
            // Has to be tested before the next line clears the enable.
            if (p.enabled) PortChange(n, ohci::PS_PESC);
            p.enabled = p.suspended = p.inReset = false;
            // Left running, the event would enable a port that no longer has a device.
            if (p.resetEvent) {
                Cancel(p.resetEvent);
                p.resetEvent = 0;
            }
            if (s_.addressZeroPort == (int)n) s_.addressZeroPort = -1;
        }
    }
    Update();
}

void Ohci::WritePort(unsigned n, uint32_t v) {
    Port &p = s_.port[n];
    // Cleared first, so that a change caused by this same write, such as a disconnect from
    // switching power off, is still reported.
    p.changes &= ~(v & ohci::PS_CHANGES);
    if (v & ohci::PS_CCS) p.enabled = false;  // clear port enable
    if ((v & ohci::PS_PES) && p.connected) p.enabled = true;
    if ((v & ohci::PS_PSS) && p.enabled) p.suspended = true;
    if (v & ohci::PS_POCI) p.suspended = false;  // clear suspend status
    // A reset request on an empty port or during a reset has no effect.
    if ((v & ohci::PS_PRS) && p.connected && !p.inReset) {
        p.inReset = true;
        p.resetEvent = After(ohci::PORT_RESET_US, [this, n] {
            Port &q = s_.port[n];
            q.resetEvent = 0;
            q.inReset = false;
            q.enabled = true;
            // The last port to finish takes address 0: after resets of port 0 and then port 1,
            // transfers go to port 1.
            s_.addressZeroPort = (int)n;
            PortChange(n, ohci::PS_PRSC);
            Update();
        });
    }
    if (v & ohci::PS_PPS) p.switchedOn = true;
    if (v & ohci::PS_LSDA) p.switchedOn = false;  // clear port power
    // Comes last because the two lines above may have changed the power; it also calls Update for
    // the whole write.
    SettlePort(n);
}

// ---- Control list ------------------------------------------------------------------------------

void Ohci::RunControlList() {
    // The command is not remembered: if a condition is missing, the driver must write it again
    // once all of them hold.
    if (!(s_.control & ohci::CONTROL_CLE) || (s_.control & ohci::CONTROL_HCFS_MASK) != ohci::HCFS_OPERATIONAL ||
        s_.controlHeadEd == 0) {
        return;
    }
    Ed ed;
    if (!kv::PhysRead(s_.controlHeadEd, &ed, sizeof ed)) {
        kv::ModelError("ohci: control head ED outside memory");
        return;
    }
    // Head equal to tail means nothing is queued; the descriptor at the tail is a placeholder and
    // is not run.
    uint32_t head = ed.head & kPointerMask, tail = ed.tail & kPointerMask;
    bool halted = (ed.head & kEdHalted) != 0;
    // Kept across the descriptors of one run, so the data stage can use the length asked for in
    // the setup packet and continue where the last one stopped.
    uint8_t setup[kSetupSize] = {};
    unsigned dataSent = 0;
    uint32_t done = s_.doneHead;
    for (unsigned i = 0; head != tail && !halted && i < kMaxTdsPerRun; ++i) {
        Td td;
        if (!kv::PhysRead(head, &td, sizeof td)) {
            kv::ModelError("ohci: TD outside memory");
            return;
        }
        // Saved now, because the link is reused for the done queue below.
        uint32_t next = td.next & kPointerMask;
        bool ok = RunTd(&td, setup, &dataSent);
        // Retired descriptors are linked newest first: running A, B, C leaves C, B, A, and the
        // driver is handed C.
        td.next = done;
        kv::PhysWrite(head, &td, sizeof td);
        done = head;
        // A failed descriptor is retired too, and the head moves past it.
        halted = !ok;
        head = next;
        ++transfers_;
    }
    // If the descriptor at 0x1000 fails and its next is 0x1010, the head becomes 0x1011 with carry
    // clear. The halted bit stops later runs until the driver clears it.
    ed.head = head | (ed.head & kEdCarry) | (halted ? kEdHalted : 0);
    kv::PhysWrite(s_.controlHeadEd, &ed, sizeof ed);
    // Written before the interrupt is raised, so the driver finds the queue in place.
    if (s_.hcca != 0) {
        kv::PhysWrite(s_.hcca + ohci::HCCA_DONE_HEAD, &done, sizeof done);
    }
    // The driver now owns the queue, so the next run starts a new one.
    s_.doneHead = 0;
    s_.intStatus |= ohci::INT_WDH;
    Update();
}

// One general TD to the enumerating device; sets its completion code and buffer pointer.
bool Ohci::RunTd(Td *pTd, uint8_t *setup, unsigned *dataSent) {
    Td &td = *pTd;
    // The end address is inclusive: 0x1000 to 0x1007 is 8 bytes. A null buffer pointer means a
    // zero-length packet.
    uint32_t len = td.cbp ? td.be - td.cbp + 1 : 0;
    uint32_t pid = (td.control >> kTdPidShift) & kTdPidMask;
    int port = s_.addressZeroPort;
    // Without a port that has completed a reset and is still enabled, the descriptor ends as not
    // responding, which halts the endpoint.
    bool present = port >= 0 && s_.port[port].enabled && s_.port[port].device;
    uint32_t cc = kCcNoError;
    if (!present) {
        cc = kCcNotResponding;
    } else if (pid == kPidSetup) {
        if (len != kSetupSize || !kv::PhysRead(td.cbp, setup, kSetupSize)) {
            kv::ModelError("ohci: a setup TD without an 8-byte packet");
            cc = kCcStall;
        } else if (!IsGetConfiguration(setup)) {
            NotModelled("device requests other than GET_DESCRIPTOR (configuration)");
            cc = kCcStall;
        }
        *dataSent = 0;
        // A null pointer tells the driver that the whole buffer was used.
        td.cbp = 0;
    } else if (pid == kPidIn) {
        std::vector<uint8_t> answer = ConfigurationDescriptor(s_.port[port].powerMa);
        uint16_t wLength = (uint16_t)(setup[6] | (setup[7] << 8));
        size_t avail = std::min<size_t>(answer.size(), wLength);
        // Sends what is left of the answer, capped by wLength and by the buffer. With wLength 9
        // and 8-byte buffers, the first descriptor gets 8 bytes and the second 1.
        uint32_t n = (uint32_t)std::min<size_t>(len, avail > *dataSent ? avail - *dataSent : 0);
        if (n) kv::PhysWrite(td.cbp, answer.data() + *dataSent, n);
        *dataSent += n;
        if (n == len) {
            td.cbp = 0;
        } else if (td.control & kTdRounding) {
            // The pointer stays just past the last byte, so the driver can work out the length: 1
            // byte at 0x1000 leaves 0x1001.
            td.cbp += n;
        } else {
            // Without the rounding flag a short packet is an error, although its bytes have
            // already been written.
            cc = kCcDataUnderrun;
        }
    } else if (pid == kPidOut) {
        // A zero-length OUT is the status stage that ends a control read.
        if (len != 0) NotModelled("data OUT stages");
        td.cbp = 0;
    }
    td.control = (td.control & ~kTdCcMask) | (cc << kTdCcShift);
    return cc == kCcNoError;
}

// ---- Test side ---------------------------------------------------------------------------------

void Ohci::AttachDevice(unsigned port, uint32_t powerMa) {
    kv::BusGuard g;
    s_.port[port].device = true;
    s_.port[port].powerMa = powerMa;
    // On an unpowered port this reports nothing yet; the connect change comes when the driver
    // switches the power on.
    SettlePort(port);
}

void Ohci::DetachDevice(unsigned port) {
    kv::BusGuard g;
    s_.port[port].device = false;
    SettlePort(port);
}

void Ohci::SetOverCurrent(unsigned port, bool on) {
    kv::BusGuard g;
    // The change bit marks a transition, so repeating the same value raises no second interrupt.
    if (s_.port[port].overCurrent != on) {
        s_.port[port].overCurrent = on;
        PortChange(port, ohci::PS_OCIC);
    }
    // The flag line is active low. Port power is left as it is; switching it off is up to the
    // driver.
    pio_.DriveLine(ohci::PIN_FLAG[port], kFlagDriver + port, !on);
    Update();
}

void Ohci::SignalResume() {
    kv::BusGuard g;
    // Only the interrupt status is set; the functional state stays until the driver writes the
    // control register.
    s_.intStatus |= ohci::INT_RD;
    Update();
}

Ohci::State Ohci::Regs() const {
    kv::BusGuard g;
    // A copy, so later register activity does not alter what the caller holds.
    return s_;
}

uint32_t Ohci::FunctionalState() const {
    kv::BusGuard g;
    return s_.control & ohci::CONTROL_HCFS_MASK;
}

bool Ohci::PortPowered(unsigned port) const {
    kv::BusGuard g;
    return Powered(port);
}

bool Ohci::PortEnabled(unsigned port) const {
    kv::BusGuard g;
    return s_.port[port].enabled;
}

unsigned Ohci::ControlTransfers() const {
    kv::BusGuard g;
    // Counts descriptors, failed ones included: a setup, data and status sequence adds 3. Neither
    // kind of reset clears it.
    return transfers_;
}

void Ohci::Update() {
    // Status bits are recorded even while masked, so enabling a source later raises the line for
    // an event that already happened.
    bool line = ClocksOn() && (s_.intEnable & ohci::INT_MIE) && (s_.intStatus & s_.intEnable & ohci::INT_SOURCES);
    SetIrq(line);
}

void Ohci::Reset() {
    kv::BusGuard g;
    // Comes before the state is cleared, because the handles of running port resets are stored in
    // it.
    CancelEvents();
    // Unlike the software reset, this also clears the ports, so attached devices are gone, and it
    // leaves the functional state at reset and not suspend.
    s_ = State{};
    // Zero would name the first port, so the absence of a port needs its own value.
    s_.addressZeroPort = -1;
    s_.fmInterval = 0x2EDF;
    for (unsigned n = 0; n < ohci::PORTS; ++n) {
        pio_.DriveLine(ohci::PIN_FLAG[n], kFlagDriver + n, true);
    }
    Update();
}

}  // namespace sim
