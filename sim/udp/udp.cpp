/*
 * Models the device port from two sides that share one State: register callbacks for the driver,
 * and token calls (Setup, Out, In) for the host. A received packet fills a bank and raises a flag
 * in the endpoint. The driver reads it out through FDR and frees the bank by writing that flag as
 * 0 in CSR. In the other direction FDR writes collect a packet, TXPKTRDY arms it and In takes it.
 * Changes to flags, events or the mask end in Update, which recomputes the interrupt line.
 */
#include "sim/udp/udp.h"

#include <string>

#include "kv_bus.h"

namespace sim {

namespace {
const unsigned kEp0Packet = 8;
const unsigned kDataPacket = 64;
const uint32_t kByteMask = 0xFF;
const uint32_t kFrameMask = 0x7FF;
const uint64_t kUsPerFrame = 1000;

uint32_t CsrOffset(unsigned n) { return udp::CSR0 + 4 * n; }
uint32_t FdrOffset(unsigned n) { return udp::FDR0 + 4 * n; }
}  // namespace

Udp::Udp(Pmc &pmc) : Model("udp", udp::BASE, udp::WINDOW, udp::ID), pmc_(pmc) {
    Reset();
    OnRead(udp::FRM_NUM, "FRM_NUM", [this] { return FrameNumber(); });
    ReadBack(udp::GLB_STAT, "GLB_STAT", &s_.glbStat, udp::GLB_MASK);
    ReadBack(udp::FADDR, "FADDR", &s_.faddr, udp::FADDR_WRITABLE);
    OnWrite(udp::IER, "IER", [this](uint32_t v) { s_.imr |= v & udp::INT_MASK; Update(); });
    OnWrite(udp::IDR, "IDR", [this](uint32_t v) { s_.imr &= ~v; Update(); });
    OnRead(udp::IMR, "IMR", [this] { return s_.imr; });
    OnRead(udp::ISR, "ISR", [this] { return Isr(); });
    // Endpoint bits in ISR are derived from CSR flags, so ICR cannot clear them; they fall when
    // the driver clears the flags.
    OnWrite(udp::ICR, "ICR", [this](uint32_t v) { s_.events &= ~(v & udp::INT_EVENTS); Update(); });
    OnRead(udp::RST_EP, "RST_EP", [this] { return s_.rstEp; });
    OnWrite(udp::RST_EP, "RST_EP", [this](uint32_t v) { WriteRstEp(v); });
    // The callbacks outlive the loop, so each captures its own copy of n. Endpoint 4, for example,
    // gets CSR at 0x40 and FDR at 0x60.
    for (unsigned n = 0; n < udp::ENDPOINTS; ++n) {
        OnRead(CsrOffset(n), "CSR", [this, n] { return ReadCsr(n); });
        OnWrite(CsrOffset(n), "CSR", [this, n](uint32_t v) { WriteCsr(n, v); });
        OnRead(FdrOffset(n), "FDR", [this, n] { return ReadFdr(n); });
        OnWrite(FdrOffset(n), "FDR", [this, n](uint32_t v) { WriteFdr(n, v); });
    }
    OnRead(udp::TXVC, "TXVC", [this] { return s_.txvc; });
    OnWrite(udp::TXVC, "TXVC", [this](uint32_t v) { WriteTxvc(v); });
}

Udp::~Udp() { Detach(); }

// Statistics, the pull-up observer and the access hook are not part of State and survive a reset.
void Udp::Reset() {
    kv::BusGuard g;
    s_ = State{};
    framesRunning_ = false;
    frozenFrame_ = 0;
    Update();
}

// The hook runs before the register is read, so a packet it delivers already shows in the value
// returned.
uint32_t Udp::BusRead(uint32_t offset, unsigned width) {
    if (hook_) {
        hook_(false, offset, 0);
    }
    return Model::BusRead(offset, width);
}

void Udp::BusWrite(uint32_t offset, uint32_t value, unsigned width) {
    if (hook_) {
        hook_(true, offset, value);
    }
    Model::BusWrite(offset, value, width);
}

bool Udp::ClocksOn() const { return pmc_.SystemClockOn(udp::SYSTEM_CLOCK) && pmc_.PeripheralClockOn(udp::ID); }

unsigned Udp::MaxPacket(unsigned n) const { return n == 0 ? kEp0Packet : kDataPacket; }

// Endpoint n's bit is up while it has a flag to report.
uint32_t Udp::Isr() const {
    uint32_t isr = s_.events;
    for (unsigned n = 0; n < udp::ENDPOINTS; ++n) {
        if (s_.ep[n].flags & udp::CSR_FLAGS) {
            isr |= 1u << n;
        }
    }
    return isr;
}

// ENDBUSRES is ORed into the mask, so a bus reset interrupts even with IMR at 0, and disabling it
// through IDR has no effect on the line.
void Udp::Update() { SetIrq((Isr() & (s_.imr | udp::INT_ENDBUSRES)) != 0); }

uint32_t Udp::FrameNumber() const {
    if (!framesRunning_) {
        return frozenFrame_;
    }
    return (uint32_t)(((kv::SimNowUs() - frameBaseUs_) / kUsPerFrame) & kFrameMask);
}

// Counting resumes where it stopped: frozen at frame 5, the base is set 5000 us back, so 3 ms
// later FrameNumber gives 8. The number wraps to 0 after 2047.
void Udp::SetFramesRunning(bool on) {
    kv::BusGuard g;
    if (on == framesRunning_) {
        return;
    }
    if (on) {
        frameBaseUs_ = kv::SimNowUs() - (uint64_t)frozenFrame_ * kUsPerFrame;
    } else {
        // FrameNumber must run while framesRunning_ is still true, or it would return the old
        // frozen value.
        frozenFrame_ = FrameNumber();
    }
    framesRunning_ = on;
}

bool Udp::BankFull(unsigned n, unsigned bank) const {
    const Endpoint &e = s_.ep[n];
    for (unsigned b : e.full) {
        if (b == bank) {
            return true;
        }
    }
    return false;
}

uint32_t Udp::ReadCsr(unsigned n) const {
    const Endpoint &e = s_.ep[n];
    uint32_t v = e.flags | e.control;
    v |= e.txArmed ? udp::CSR_TXPKTRDY : 0;
    v |= e.dtgle ? udp::CSR_DTGLE : 0;
    // The count is the oldest bank's full size and does not shrink as FDR is read; an 8-byte
    // packet adds 0x80000.
    if (!e.full.empty()) {
        v |= (uint32_t)e.bank[e.full.front()].size() << udp::CSR_RXBYTECNT_SHIFT;
    }
    return v;
}

void Udp::ReleaseBank(unsigned n, unsigned bank) {
    Endpoint &e = s_.ep[n];
    for (auto it = e.full.begin(); it != e.full.end(); ++it) {
        if (*it == bank) {
            bool front = it == e.full.begin();
            e.full.erase(it);
            // readPos belongs to the oldest bank, so freeing the newer one must not disturb a read
            // in progress.
            if (front) {
                e.readPos = 0;
            }
            break;
        }
    }
    e.bank[bank].clear();
}

void Udp::WriteCsr(unsigned n, uint32_t v) {
    Endpoint &e = s_.ep[n];
    // This tests the control bits stored by an earlier write, so setting DIR in the same write
    // that clears RXSETUP is too late.
    if (n == 0 && (e.flags & udp::CSR_RXSETUP) && !(v & udp::CSR_RXSETUP) && e.setupIn &&
        !(e.control & udp::CSR_DIR)) {
        kv::ModelError("udp: RXSETUP cleared before DIR is set for a device-to-host request");
    }
    // With flags 0x42 up, writing 0x40 clears 0x02 and frees bank 0 alone. A written 1 never
    // raises a flag.
    uint32_t cleared = e.flags & ~v & udp::CSR_FLAGS;
    e.flags &= ~cleared;
    if (cleared & (udp::CSR_RXSETUP | udp::CSR_RX_DATA_BK0)) {
        // Endpoint 0's single bank holds both setup packets and data.
        if (n == 0 || (cleared & udp::CSR_RX_DATA_BK0)) {
            ReleaseBank(n, 0);
        }
    }
    if (cleared & udp::CSR_RX_DATA_BK1) {
        ReleaseBank(n, 1);
    }
    // Arming with nothing written to FDR is valid and makes In return a zero-length packet.
    if ((v & udp::CSR_TXPKTRDY) && !e.txArmed) {
        e.txArmed = true;
    }
    // The control bits are replaced as a whole, so a write that leaves out EPEDS disables the
    // endpoint.
    e.control = v & udp::CSR_CONTROL;
    Update();
}

uint32_t Udp::ReadFdr(unsigned n) {
    Endpoint &e = s_.ep[n];
    if (e.full.empty()) {
        kv::ModelError("udp: FIFO of endpoint " + std::to_string(n) + " read with no full bank");
        return 0;
    }
    std::vector<uint8_t> &bank = e.bank[e.full.front()];
    if (e.readPos >= bank.size()) {
        kv::ModelError("udp: FIFO of endpoint " + std::to_string(n) + " read past its count");
        return 0;
    }
    // Reading the last byte does not free the bank; that takes the CSR write that clears its flag.
    return bank[e.readPos++];
}

void Udp::WriteFdr(unsigned n, uint32_t v) {
    Endpoint &e = s_.ep[n];
    if (e.txArmed || e.tx.size() >= MaxPacket(n)) {
        kv::ModelError("udp: FIFO overrun on endpoint " + std::to_string(n));
        return;
    }
    e.tx.push_back((uint8_t)(v & kByteMask));
}

// Endpoint 0's toggles belong to the control transfer that its last SETUP began (DATA1 for the data and
// status stages), so a reset of its FIFO leaves them; a data endpoint restarts at DATA0.
void Udp::ResetEndpoint(unsigned n) {
    Endpoint &e = s_.ep[n];
    uint32_t control = e.control;
    bool inData1 = e.inData1, outData1 = e.outData1;
    e = Endpoint{};
    e.control = control;
    if (n == 0) {
        e.inData1 = inData1;
        e.outData1 = outData1;
    }
}

void Udp::WriteRstEp(uint32_t v) {
    s_.rstEp = v & udp::INT_EP_MASK;
    for (unsigned n = 0; n < udp::ENDPOINTS; ++n) {
        if (s_.rstEp & (1u << n)) {
            ResetEndpoint(n);
        }
    }
    Update();
}

void Udp::NotifyPullUp(bool before) {
    bool now = PullUpShows();
    if (now != before && pullUpObserver_) {
        pullUpObserver_(now);
    }
}

void Udp::WriteTxvc(uint32_t v) {
    // The state must be sampled before txvc changes, since NotifyPullUp reports only a difference.
    bool before = PullUpShows();
    s_.txvc = v & udp::TXVC_MASK;
    NotifyPullUp(before);
}

bool Udp::PullUpShows() const {
    kv::BusGuard g;
    return (s_.txvc & udp::TXVC_PUON) && !(s_.txvc & udp::TXVC_TXVDIS);
}

// The lock is taken again inside PullUpShows, so this relies on BusGuard being re-entrant. With
// FADDR 0x105 the port answers address 0 until FADDEN is set, then address 5.
bool Udp::Answers(uint8_t address) const {
    kv::BusGuard g;
    if (!ClocksOn() || !PullUpShows() || !(s_.faddr & udp::FADDR_FEN)) {
        return false;
    }
    uint8_t mine = (s_.glbStat & udp::GLB_FADDEN) ? (uint8_t)(s_.faddr & udp::FADDR_MASK) : 0;
    return address == mine;
}

// IMR, TXVC, RST_EP and other pending events are kept. Endpoint 0 is disabled too, so Setup gets
// NAK until the driver sets EPEDS again.
void Udp::BusReset() {
    kv::BusGuard g;
    s_.faddr = 0;
    s_.glbStat = 0;
    for (unsigned n = 0; n < udp::ENDPOINTS; ++n) {
        s_.ep[n] = Endpoint{};
    }
    s_.events |= udp::INT_ENDBUSRES;
    Update();
}

void Udp::Suspend() {
    kv::BusGuard g;
    s_.events |= udp::INT_RXSUSP;
    Update();
}

void Udp::Resume() {
    kv::BusGuard g;
    s_.events |= udp::INT_RXRSM;
    Update();
}

UsbHandshake Udp::Setup(uint8_t address, const uint8_t packet[8]) {
    kv::BusGuard g;
    if (!Answers(address)) {
        return UsbHandshake::None;
    }
    Endpoint &e = s_.ep[0];
    // RefusesData is not used here because a force-stalled endpoint must still take a SETUP.
    if (!(e.control & udp::CSR_EPEDS) || !e.full.empty() || (s_.rstEp & 1u)) {
        return UsbHandshake::Nak;
    }
    e.bank[0].assign(packet, packet + kEp0Packet);
    e.full.push_back(0);
    e.readPos = 0;
    e.flags |= udp::CSR_RXSETUP;
    // Bit 7 of the first setup byte is the direction: 0x80 asks for device-to-host data, 0x00 does
    // not.
    e.setupIn = (packet[0] & 0x80) != 0;
    e.dtgle = false;
    e.inData1 = true;
    e.outData1 = true;
    Update();
    return UsbHandshake::Ack;
}

// The answers an OUT and an IN token share before any data moves: none for an endpoint past the table or
// another address, NAK while the endpoint is disabled, holds a setup packet or is held in reset, and STALL
// (with ISOERROR set) while it is force-stalled. Returns true with *reply set when the token ends here.
bool Udp::RefusesData(uint8_t address, unsigned ep, UsbHandshake *reply) {
    if (ep >= udp::ENDPOINTS || !Answers(address)) {
        *reply = UsbHandshake::None;
        return true;
    }
    Endpoint &e = s_.ep[ep];
    if (!(e.control & udp::CSR_EPEDS) || (e.flags & udp::CSR_RXSETUP) || (s_.rstEp & (1u << ep))) {
        *reply = UsbHandshake::Nak;
        return true;
    }
    if (e.control & udp::CSR_FORCESTALL) {
        e.flags |= udp::CSR_ISOERROR;
        Update();
        *reply = UsbHandshake::Stall;
        return true;
    }
    return false;
}

UsbHandshake Udp::Out(uint8_t address, unsigned ep, bool data1, const uint8_t *data, size_t len) {
    kv::BusGuard g;
    UsbHandshake refusal = UsbHandshake::None;
    if (RefusesData(address, ep, &refusal)) {
        return refusal;
    }
    Endpoint &e = s_.ep[ep];
    unsigned bank = ep == 0 ? 0 : e.nextFill;
    // Fullness is tested before the toggle, so even a repeated packet gets NAK while the next bank
    // is occupied.
    if (BankFull(ep, bank)) {
        return UsbHandshake::Nak;
    }
    if (ep != 0 && data1 != e.outData1) {
        return UsbHandshake::Ack;  // a repeated packet: acknowledged and dropped
    }
    e.bank[bank].assign(data, data + len);
    // If an older bank is still being read, its position must stay; ReleaseBank rewinds when that
    // bank goes.
    if (e.full.empty()) {
        e.readPos = 0;
    }
    e.full.push_back(bank);
    e.flags |= bank == 0 ? udp::CSR_RX_DATA_BK0 : udp::CSR_RX_DATA_BK1;
    e.dtgle = data1;
    // Bank and toggle advance only for a stored packet, keeping the port in step with the host
    // after a NAK or a repeat. Endpoint 0 stays on bank 0.
    if (ep != 0) {
        e.nextFill ^= 1u;
        e.outData1 = !e.outData1;
    }
    ++stats_.outPackets[ep];
    Update();
    return UsbHandshake::Ack;
}

UsbHandshake Udp::In(uint8_t address, unsigned ep, std::vector<uint8_t> *data, bool *data1) {
    kv::BusGuard g;
    UsbHandshake refusal = UsbHandshake::None;
    if (RefusesData(address, ep, &refusal)) {
        return refusal;
    }
    Endpoint &e = s_.ep[ep];
    if (!e.txArmed) {
        return UsbHandshake::Nak;
    }
    *data = e.tx;
    *data1 = e.inData1;
    // The packet counts as delivered at once: the toggle flips and the bank empties, so it cannot
    // be sent again.
    e.inData1 = !e.inData1;
    ++stats_.inPackets[ep];
    stats_.inZeroLength[ep] += e.tx.empty() ? 1 : 0;
    e.tx.clear();
    e.txArmed = false;
    e.flags |= udp::CSR_TXCOMP;
    Update();
    return UsbHandshake::Ack;
}

void Udp::SetPullUpObserver(std::function<void(bool)> fn) {
    kv::BusGuard g;
    pullUpObserver_ = std::move(fn);
}

void Udp::SetAccessHook(AccessHook hook) {
    kv::BusGuard g;
    hook_ = std::move(hook);
}

Udp::Stats Udp::GetStats() const {
    kv::BusGuard g;
    Stats s = stats_;
    // The base class counter keeps running, so the count is taken relative to the value saved by
    // ClearStats.
    s.accesses = Accesses() - accessesBase_;
    return s;
}

void Udp::ClearStats() {
    kv::BusGuard g;
    stats_ = Stats{};
    accessesBase_ = Accesses();
}

Udp::State Udp::Regs() const {
    kv::BusGuard g;
    return s_;
}

}  // namespace sim
