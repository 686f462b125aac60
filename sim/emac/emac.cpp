/*
 * Joins three parts of a simulated Ethernet port: register handlers that move frames between
 * descriptor rings in simulated RAM and a cable, a PHY that answers management frames, and the
 * cable with its peer. A register write drives a send through the ring walk to the cable, and an
 * echoed or injected frame comes back through the receive path into the receive ring. Handlers
 * change the shared register state first and then call Update, which recomputes the interrupt line
 * from it. Entry points meant for tests take the bus guard themselves; the register handlers take
 * none of their own. Guards nest here, so the guard must allow its holder to take it again.
 */
#include "sim/emac/emac.h"

#include <string.h>

#include <string>

#include "kv_bus.h"

namespace sim {

namespace {
const uint64_t kUsPerMs = 1000;
// An empty management address reads as all ones.
const uint32_t kMiiAbsent = 0xFFFF;
const uint8_t kMulticastBit = 0x01;
const unsigned kMacBytes = 6;
const unsigned kBitsPerByte = 8;
const unsigned kByteShift = 8;
// Wire time of a frame: preamble, check sequence and gap around it, at 100 Mbit/s (bits per us).
const unsigned kFrameOverhead = 8 + 4 + 12;
const unsigned kBitsPerUs100 = 100;
const uint64_t kManFrameUs = 1;  // a 64-bit management frame at 2.5 MHz takes about 26 us; keep it short
}  // namespace

// ---- PHY --------------------------------------------------------------------------------------

Phy::Phy() = default;

// Completion is worked out from the clock on demand, so no event is scheduled. With a start at
// 5000 us and a delay of 3 ms it is done from 8000 us on. NEVER has to be tested first, because as
// a plain number it would only be a very long delay.
bool Phy::AutonegDone() const {
    if (!cable_ || autonegMs_ == NEVER) return false;
    return kv::SimNowUs() >= autonegStartUs_ + uint64_t(autonegMs_) * kUsPerMs;
}

void Phy::StartAutoneg() { autonegStartUs_ = kv::SimNowUs(); }

uint16_t Phy::MiiRead(unsigned reg) {
    ++reads_;
    switch (reg) {
    case CONTROL:
        return control_;
    case STATUS: {
        uint16_t v = STATUS_ABILITIES;
        // Both conditions are needed: the latch reports a past drop, the cable the present state.
        // After an unplug and replug with no read between, the first read shows no link and the
        // second shows it.
        if (latchedLink_ && cable_) v |= STATUS_LINK;
        latchedLink_ = true;  // a drop stays latched until this read
        if ((control_ & CONTROL_AUTONEG) && AutonegDone()) v |= STATUS_AN_DONE;
        return v;
    }
    case ID_HIGH:
        return uint16_t(id_ >> 16);
    case ID_LOW: {
        uint32_t low = id_ & 0xFFFF;
        // The read counter moves only while the identifier is unstable. With the default
        // identifier the low half then reads 0xB880, 0xB881, 0xB880 and so on.
        if (unstable_ && (idReads_++ & 1)) low ^= 1;  // every other reading differs
        return uint16_t(low);
    }
    case PARTNER:
        return cable_ ? partner_ : 0;
    case VENDOR:
        return vendor_;
    default:
        return 0;
    }
}

void Phy::MiiWrite(unsigned reg, uint16_t value) {
    if (reg == CONTROL) {
        // The restart bit is a strobe: it acts once and is never stored, so it does not read back
        // as set.
        control_ = uint16_t(value & ~CONTROL_RESTART);
        if (value & CONTROL_RESTART) StartAutoneg();
    } else if (reg == VENDOR) {
        vendor_ = value;
    }
}

void Phy::SetId(uint32_t id) {
    kv::BusGuard g;
    id_ = id;
}
void Phy::SetUnstableId(bool unstable) {
    kv::BusGuard g;
    unstable_ = unstable;
}
void Phy::SetPartner(uint16_t abilities) {
    kv::BusGuard g;
    partner_ = abilities;
}
// Stores the value as it is: unlike a management write, it neither strips the restart bit nor
// starts autonegotiation.
void Phy::SetControl(uint16_t control) {
    kv::BusGuard g;
    control_ = control;
}
void Phy::SetRmii(bool rmii) {
    kv::BusGuard g;
    vendor_ = rmii ? uint16_t(vendor_ | VENDOR_RMII) : uint16_t(vendor_ & ~VENDOR_RMII);
}
void Phy::SetAutonegMs(uint32_t ms) {
    kv::BusGuard g;
    autonegMs_ = ms;
}

void Phy::SetCable(bool plugged) {
    kv::BusGuard g;
    // Only a change from unplugged to plugged restarts the autonegotiation time; plugging in again
    // while connected leaves it running. This test must come before cable_ is overwritten.
    if (plugged && !cable_) StartAutoneg();
    cable_ = plugged;
    if (!plugged) latchedLink_ = false;
}

// The link is up as soon as the cable is in, whether or not autonegotiation has completed. With
// autonegotiation on, speed and duplex come from the partner's abilities, so the default 0x01E1
// gives 100 Mbit/s full duplex; with it off, the control register decides.
LinkState Phy::Link() const {
    LinkState l{};
    l.up = cable_;
    l.rmii = (vendor_ & VENDOR_RMII) != 0;
    if (control_ & CONTROL_AUTONEG) {
        l.speed100 = (partner_ & (PARTNER_100FD | PARTNER_100HD)) != 0;
        l.fullDuplex = (partner_ & (PARTNER_100FD | PARTNER_10FD)) != 0;
    } else {
        l.speed100 = (control_ & CONTROL_100) != 0;
        l.fullDuplex = (control_ & CONTROL_FULL) != 0;
    }
    return l;
}

// ---- EMAC -------------------------------------------------------------------------------------

Emac::Emac() : Model("EMAC", emac::BASE, emac::WINDOW, emac::ID) {
    using namespace emac;
    OnRead(NCR, "NCR", [this] { return s_.ncr; });
    OnWrite(NCR, "NCR", [this](uint32_t v) { WriteControl(v); });
    ReadBack(NCFG, "NCFG", &s_.ncfg);
    OnRead(NSR, "NSR", [this] {
        // A management frame whose time has passed ends here, whether or not its event has run yet.
        if (s_.manBusy && kv::SimNowUs() >= manDoneUs_) FinishMan();
        return s_.manBusy ? 0u : NSR_IDLE;
    });
    OnRead(TSR, "TSR", [this] { return s_.tsr; });
    OnWrite(TSR, "TSR", [this](uint32_t v) {
        s_.tsr &= ~(v & TSR_MASK);
        Update();
    });
    OnRead(RBQP, "RBQP", [this] { return s_.rbqCur; });
    // The low two bits are dropped. The base is kept apart from the moving pointer because a wrap,
    // or turning receive off, goes back to it.
    OnWrite(RBQP, "RBQP", [this](uint32_t v) { s_.rbqBase = s_.rbqCur = v & ~3u; });
    OnRead(TBQP, "TBQP", [this] { return s_.tbqCur; });
    OnWrite(TBQP, "TBQP", [this](uint32_t v) { s_.tbqBase = s_.tbqCur = v & ~3u; });
    OnRead(RSR, "RSR", [this] { return s_.rsr; });
    OnWrite(RSR, "RSR", [this](uint32_t v) {
        s_.rsr &= ~(v & RSR_MASK);
        Update();
    });
    OnRead(ISR, "ISR", [this] {
        uint32_t v = s_.isr;
        // The value is saved before the clear, and Update then drops the line, since no source is
        // left pending.
        s_.isr = 0;
        Update();
        return v;
    });
    OnWrite(IER, "IER", [this](uint32_t v) {
        s_.imr &= ~(v & INT_ALL);
        Update();
    });
    OnWrite(IDR, "IDR", [this](uint32_t v) {
        s_.imr |= v & INT_ALL;
        Update();
    });
    OnRead(IMR, "IMR", [this] { return s_.imr; });
    OnRead(MAN, "MAN", [this] { return s_.man; });
    OnWrite(MAN, "MAN", [this](uint32_t v) { WriteMan(v); });
    ReadBack(TUND, "TUND", &s_.tund, 0xFF);
    ReadBack(SA1B, "SA1B", &s_.sa1b);
    ReadBack(SA1T, "SA1T", &s_.sa1t, 0xFFFF);
    ReadBack(USRIO, "USRIO", &s_.usrio, USRIO_RMII | USRIO_CLKEN);
    // A zeroed state would mean every interrupt is enabled, so the constructor needs Reset to set
    // the mask.
    Reset();
}

Emac::~Emac() { Detach(); }

// Returns registers, engine flags and armed faults to their start values. The PHY and cable
// connections, the clocked and hold settings and the statistics survive.
void Emac::Reset() {
    s_ = State{};
    s_.imr = emac::INT_ALL;
    txRunning_ = false;
    txStartWaiting_ = false;
    underrunAt_ = 0;
    overrunNext_ = false;
    overrideLength_ = false;
    Update();
}

void Emac::Update() { SetIrq((s_.isr & ~s_.imr) != 0); }

void Emac::ConnectPhy(unsigned address, MiiDevice *phy, Phy *linkSource) {
    kv::BusGuard g;
    if (phy) {
        mii_[address] = phy;
    } else {
        mii_.erase(address);
    }
    linkSource_ = linkSource;
}

void Emac::SetClocked(bool clocked) {
    kv::BusGuard g;
    clocked_ = clocked;
}

Emac::State Emac::Regs() const {
    kv::BusGuard g;
    return s_;
}

Emac::Stats Emac::GetStats() const {
    kv::BusGuard g;
    Stats s = stats_;
    // The access count is kept by the base class and not cleared here, so it is reported as the
    // difference from the value at the last ClearStats.
    s.accesses = unsigned(Accesses() - accessesBase_);
    return s;
}

void Emac::ClearStats() {
    kv::BusGuard g;
    stats_ = Stats{};
    accessesBase_ = Accesses();
}

void Emac::UnderrunFrame(unsigned nth) {
    kv::BusGuard g;
    underrunAt_ = nth;
}

void Emac::OverrunNext() {
    kv::BusGuard g;
    overrunNext_ = true;
}

void Emac::OverrideNextLength(uint32_t length) {
    kv::BusGuard g;
    overrideLength_ = true;
    nextLength_ = length;
}

void Emac::HoldTransmit(bool hold) {
    kv::BusGuard g;
    // The flag must change before the start below, or StartTransmit would only note the start as
    // waiting again.
    txHeld_ = hold;
    if (hold || !txStartWaiting_) return;
    txStartWaiting_ = false;
    if (s_.ncr & emac::NCR_TE) StartTransmit();
    Update();
}

uint32_t Emac::ReadWord(uint32_t phys) const {
    uint32_t v = 0;
    if (!kv::PhysRead(phys, &v, sizeof v)) kv::ModelError("EMAC: descriptor at " + std::to_string(phys) + " is not RAM");
    return v;
}

void Emac::WriteWord(uint32_t phys, uint32_t value) {
    if (!kv::PhysWrite(phys, &value, sizeof value))
        kv::ModelError("EMAC: descriptor at " + std::to_string(phys) + " is not RAM");
}

// ---- Control and management -------------------------------------------------------------------

void Emac::WriteControl(uint32_t v) {
    using namespace emac;
    // Taken before the register is overwritten, because the transmit queue goes back to its base
    // only when transmit goes from on to off. The receive pointer, in contrast, goes back on every
    // write with receive off.
    bool txWasOn = (s_.ncr & NCR_TE) != 0;
    s_.ncr = v & NCR_STORED;
    if (txWasOn && !(v & NCR_TE)) {
        s_.tbqCur = s_.tbqBase;  // transmit off resets the queue pointer
        txRunning_ = false;
        txStartWaiting_ = false;
    }
    if (!(v & NCR_RE)) s_.rbqCur = s_.rbqBase;
    // The start strobe counts only if the same write has transmit enabled. It comes after the
    // store because TransmitOne checks the stored enable bit.
    if ((v & NCR_TSTART) && (v & NCR_TE)) StartTransmit();
    Update();
}

void Emac::WriteMan(uint32_t v) {
    using namespace emac;
    if (!(s_.ncr & NCR_MPE)) {
        kv::ModelError("EMAC: MAN written while the management port is off");
        return;
    }
    if (s_.manBusy) {
        kv::ModelError("EMAC: MAN written while a management frame runs");
        return;
    }
    s_.man = v;
    ++stats_.manFrames;
    if (clocked_) {
        s_.manBusy = true;
        manDoneUs_ = kv::SimNowUs() + kManFrameUs;
        manEvent_ = After(kManFrameUs, [this] {
            // Cleared first, since the event is already running and FinishMan would otherwise try
            // to cancel it.
            manEvent_ = 0;
            if (s_.manBusy) FinishMan();
        });
    } else {
        FinishMan();
    }
}

void Emac::FinishMan() {
    using namespace emac;
    if (manEvent_) {
        Cancel(manEvent_);
        manEvent_ = 0;
    }
    uint32_t v = s_.man;
    // For example, 0x60860000 is a read of register 1 at PHY address 1. The result replaces the
    // low 16 bits and the rest of MAN stays as written.
    unsigned phy = (v >> MAN_PHY_SHIFT) & MAN_FIELD_MASK;
    unsigned reg = (v >> MAN_REG_SHIFT) & MAN_FIELD_MASK;
    auto it = mii_.find(phy);
    MiiDevice *dev = it != mii_.end() ? it->second : nullptr;
    if ((v & MAN_CODE) != MAN_CODE || !(v & MAN_SOF)) {
        kv::ModelError("EMAC: malformed management frame");
    } else if ((v & MAN_OP_MASK) == MAN_OP_READ) {
        uint32_t data = dev ? dev->MiiRead(reg) : kMiiAbsent;
        s_.man = (v & ~MAN_DATA_MASK) | (data & MAN_DATA_MASK);
    } else if ((v & MAN_OP_MASK) == MAN_OP_WRITE) {
        if (dev) dev->MiiWrite(reg, uint16_t(v & MAN_DATA_MASK));
    }
    s_.manBusy = false;
    s_.isr |= INT_MFD;
    Update();
}

// ---- Transmit ---------------------------------------------------------------------------------

void Emac::StartTransmit() {
    if (txHeld_) {
        txStartWaiting_ = true;
        return;
    }
    // A start during a run needs no action: the engine reads the next descriptor afresh at each
    // step and so finds frames queued meanwhile.
    if (txRunning_) return;
    txRunning_ = true;
    if (!clocked_) {
        // Ends at the first used descriptor, an underrun or transmit turned off; each of these
        // also clears txRunning_.
        while (TransmitOne()) {
        }
        return;
    }
    TransmitStep();
}

// Clocked: one frame per step, each after its wire time.
void Emac::TransmitStep() {
    if (!txRunning_) return;
    // The length must be read before TransmitOne moves the pointer on. The frame goes out at once
    // and the delay comes before the next one: 1514 bytes give (1514 + 24) * 8 / 100 + 1 = 124 us.
    uint32_t len = ReadWord(s_.tbqCur + 4) & emac::TX_LENGTH_MASK;
    if (TransmitOne()) After(uint64_t(len + kFrameOverhead) * kBitsPerByte / kBitsPerUs100 + 1, [this] { TransmitStep(); });
}

void Emac::CheckLinkSettings() {
    using namespace emac;
    // Nothing is compared without a PHY as link source or while its link is down.
    if (!linkSource_) return;
    LinkState l = linkSource_->Link();
    if (!l.up) return;
    bool speed = (s_.ncfg & NCFG_SPD) != 0, full = (s_.ncfg & NCFG_FD) != 0, rmii = (s_.usrio & USRIO_RMII) != 0;
    if (speed != l.speed100 || full != l.fullDuplex || rmii != l.rmii || !(s_.usrio & USRIO_CLKEN)) {
        kv::ModelError("EMAC: frame sent with NCFG " + std::to_string(s_.ncfg) + " USRIO " + std::to_string(s_.usrio) +
                       " while the PHY's link is " + (l.speed100 ? "100" : "10") + (l.fullDuplex ? " full" : " half") +
                       (l.rmii ? " RMII" : " MII"));
    }
}

bool Emac::TransmitOne() {
    using namespace emac;
    if (!(s_.ncr & NCR_TE)) {
        txRunning_ = false;
        return false;
    }
    uint32_t desc = s_.tbqCur;
    uint32_t w0 = ReadWord(desc), w1 = ReadWord(desc + 4);
    if (w1 & TX_USED) {
        s_.tsr |= TSR_UBR;
        s_.isr |= INT_TXUBR;
        txRunning_ = false;
        Update();
        return false;
    }
    // Only descriptors ready to send are counted. With 3 armed, two frames go out and the third
    // underruns; 0 means nothing is armed.
    if (underrunAt_ && --underrunAt_ == 0) {
        WriteWord(desc + 4, w1 | TX_UNDERRUN);
        s_.tsr |= TSR_UND;
        s_.isr |= INT_TUND | INT_TXUBR;
        s_.tund = (s_.tund + 1) & 0xFF;
        ++stats_.underruns;
        s_.tbqCur = s_.tbqBase;
        txRunning_ = false;
        Update();
        return false;
    }
    if (!(w1 & TX_LAST)) NotModelled("a transmit frame in more than one buffer");
    uint32_t len = w1 & TX_LENGTH_MASK;
    // Zero-filled to the minimum: a length of 42 gives 60 bytes with 18 zeros at the end.
    std::vector<uint8_t> frame(len < MIN_FRAME ? MIN_FRAME : len, 0);
    if (len && !kv::PhysRead(w0, frame.data(), len)) kv::ModelError("EMAC: transmit buffer is not RAM");
    CheckLinkSettings();
    ++stats_.framesSent;
    WriteWord(desc + 4, w1 | TX_USED);
    s_.tsr |= TSR_COMP;
    s_.isr |= INT_TCOMP;
    s_.tbqCur = (w1 & TX_WRAP) ? s_.tbqBase : desc + DESCRIPTOR_SIZE;
    Update();
    // Handed over last, because an echoing cable calls Receive from inside this call; the
    // descriptor, pointer and status are complete by then.
    if (wire_) wire_->Transmitted(frame);
    return true;
}

// ---- Receive ----------------------------------------------------------------------------------

bool Emac::Accepts(const std::vector<uint8_t> &frame) const {
    if (frame.size() < kMacBytes) return false;
    bool broadcast = true;
    for (unsigned i = 0; i < kMacBytes; i++) broadcast = broadcast && frame[i] == 0xFF;
    if (broadcast) return true;
    if (frame[0] & kMulticastBit) return false;  // the hash filter is never enabled
    uint8_t sa[kMacBytes];
    // SA1B holds the first four bytes, lowest byte first: 0x33221102 stands for 02 11 22 33, and
    // SA1T 0x5544 adds 44 55.
    for (unsigned i = 0; i < 4; i++) sa[i] = uint8_t(s_.sa1b >> (i * kByteShift));
    sa[4] = uint8_t(s_.sa1t);
    sa[5] = uint8_t(s_.sa1t >> kByteShift);
    return memcmp(frame.data(), sa, kMacBytes) == 0;
}

void Emac::Receive(const std::vector<uint8_t> &frame) {
    using namespace emac;
    kv::BusGuard g;
    // The faults armed for the next frame belong to the next frame off the cable, taken or not: a
    // frame dropped while receive is off does not hand them on to a later one.
    const bool overrun = overrunNext_;
    const bool lie = overrideLength_;
    overrunNext_ = false;
    overrideLength_ = false;
    if (!(s_.ncr & NCR_RE) || !Accepts(frame)) {
        ++stats_.filtered;
        return;
    }
    if (overrun) {
        s_.rsr |= RSR_OVR;
        s_.isr |= INT_ROVR;
        ++stats_.overruns;
        Update();
        return;
    }
    uint32_t size = uint32_t(frame.size());
    // Only the reported length is altered; the true size still governs how much is copied and how
    // many pieces are used.
    uint32_t lengthField = lie ? nextLength_ : size;
    // Rounds up: 300 bytes take three pieces of 128, 128 and 44.
    uint32_t pieces = size ? (size + RX_PIECE - 1) / RX_PIECE : 1;
    for (uint32_t k = 0; k < pieces; k++) {
        uint32_t desc = s_.rbqCur;
        uint32_t w0 = ReadWord(desc);
        if (w0 & RX_OWNERSHIP) {
            s_.rsr |= RSR_BNA;
            s_.isr |= INT_RXUBR;
            ++stats_.bna;
            Update();
            return;
        }
        uint32_t off = k * RX_PIECE;
        uint32_t n = size - off < RX_PIECE ? size - off : RX_PIECE;
        if (n && !kv::PhysWrite(w0 & RX_ADDRESS_MASK, frame.data() + off, n))
            kv::ModelError("EMAC: receive buffer is not RAM");
        uint32_t w1 = 0;
        if (k == 0) w1 |= RX_SOF;
        if (k + 1 == pieces) w1 |= RX_EOF | (lengthField & RX_LENGTH_MASK);
        WriteWord(desc + 4, w1);
        // Written after the data and word 1, so a driver that sees the piece owned finds both in
        // place.
        WriteWord(desc, w0 | RX_OWNERSHIP);
        s_.rbqCur = (w0 & RX_WRAP) ? s_.rbqBase : desc + DESCRIPTOR_SIZE;
    }
    ++stats_.framesReceived;
    s_.rsr |= RSR_REC;
    s_.isr |= INT_RCOMP;
    Update();
}

// ---- Wire -------------------------------------------------------------------------------------

Wire::Wire(Emac &emac, Phy &phy) : emac_(emac), phy_(phy) { emac_.SetWire(this); }

Wire::~Wire() {
    kv::BusGuard g;
    // The scheduled event holds a pointer to this object, so it must not outlive it.
    if (pending_) kv::SimCancel(pending_);
    emac_.SetWire(nullptr);
}

void Wire::Plug(bool plugged) {
    kv::BusGuard g;
    plugged_ = plugged;
    phy_.SetCable(plugged);
}

void Wire::Transmitted(const std::vector<uint8_t> &frame) {
    if (!plugged_) {
        ++lost_;
        return;
    }
    // Counted even when frames are not kept, so the count can exceed the number of stored frames.
    ++sentCount_;
    if (keep_) sent_.push_back(frame);
    if (echo_) {
        std::vector<uint8_t> back(frame);
        if (back.size() >= 2 * kMacBytes) {
            // Swaps destination and source, so that the echo is addressed to the sender and can
            // pass its address filter.
            for (unsigned i = 0; i < kMacBytes; i++) std::swap(back[i], back[kMacBytes + i]);
        }
        emac_.Receive(back);
    }
}

void Wire::Inject(const std::vector<uint8_t> &frame) {
    kv::BusGuard g;
    if (plugged_) emac_.Receive(frame);
}

void Wire::InjectBurst(const std::vector<uint8_t> &frame, unsigned count) {
    // Held over the whole burst, so no other holder of the guard gets in between two frames.
    kv::BusGuard g;
    for (unsigned i = 0; i < count; i++) Inject(frame);
}

void Wire::InjectNext(std::vector<uint8_t> frame, unsigned remaining, uint64_t intervalUs) {
    pending_ = 0;
    Inject(frame);
    // The remaining count includes the frame just injected: 3 gives calls with 3, 2 and 1. While
    // unplugged the train keeps its timing, but the frames due are dropped.
    if (remaining > 1) {
        pending_ = kv::SimAfter(intervalUs, [this, frame, remaining, intervalUs] {
            InjectNext(frame, remaining - 1, intervalUs);
        });
    }
}

void Wire::InjectAtRate(const std::vector<uint8_t> &frame, unsigned count, uint64_t intervalUs) {
    kv::BusGuard g;
    // A new train replaces one still running, and a count of 0 just stops it. The first frame
    // comes one interval after the call, not at once.
    if (pending_) kv::SimCancel(pending_);
    pending_ = 0;
    if (count) {
        pending_ = kv::SimAfter(intervalUs, [this, frame, count, intervalUs] { InjectNext(frame, count, intervalUs); });
    }
}

std::vector<std::vector<uint8_t>> Wire::Sent() const {
    kv::BusGuard g;
    return sent_;
}

size_t Wire::SentCount() const {
    kv::BusGuard g;
    return sentCount_;
}

void Wire::ClearSent() {
    kv::BusGuard g;
    sent_.clear();
    sentCount_ = 0;
}

}  // namespace sim
