/*
 * Simulates a two-wire master controller whose bus moves only when the driver reads the status
 * register. Control and holding-register writes just record requests in the state record; each
 * status read then runs a phase, first the queued header phases and then data, calling the
 * addressed device directly. Devices are looked up by address, with a fault hook taking precedence
 * over the device behind it. PIO observers keep a cached view of the two lines, which must be free
 * before a phase can run. Changes to status or mask are followed by a recomputation of the
 * interrupt line.
 */
#include "sim/twi/twi.h"

#include "kv_bus.h"

namespace sim {

namespace {
const unsigned kBitsPerByte = 8;
const uint32_t kByteMask = 0xFF;
// Driver id of the board's pull-up resistors on the bus lines.
const uint32_t kPullUpDriver = 0x54570000;  // "TW"
}  // namespace

// ---- Fault hook -------------------------------------------------------------------------------

bool TwiFaultHook::Start(bool read) {
    // Refused starts are counted too, but the device behind the hook does not see them.
    ++starts_;
    byteIndex_ = 0;
    if (nackAddresses_ > 0) {
        --nackAddresses_;
        return false;
    }
    return inner_ != nullptr && inner_->Start(read);
}

bool TwiFaultHook::Write(uint8_t byte) {
    ++bytesWritten_;
    // The refused byte is not passed on, though the stop that follows is. With index 3 in front of
    // the EEPROM, bytes 0 and 1 set the offset, byte 2 is buffered, byte 3 is refused, and the
    // stop then stores the single buffered byte.
    if (byteIndex_++ == nackByte_) {
        return false;
    }
    return inner_ != nullptr && inner_->Write(byte);
}

// With no device behind the hook nothing pulls the line low, so the master reads all ones.
uint8_t TwiFaultHook::Read() { return inner_ != nullptr ? inner_->Read() : kByteMask; }

void TwiFaultHook::Stop() {
    if (inner_ != nullptr) {
        inner_->Stop();
    }
}

// ---- Bus --------------------------------------------------------------------------------------

void TwiBus::Connect(uint8_t address, TwiDevice *device) {
    kv::BusGuard g;
    devices_[address] = device;
    auto h = hooks_.find(address);
    if (h != hooks_.end()) {
        h->second->inner_ = device;
    }
}

void TwiBus::Disconnect(uint8_t address) {
    kv::BusGuard g;
    devices_.erase(address);
    auto h = hooks_.find(address);
    if (h != hooks_.end()) {
        h->second->inner_ = nullptr;
    }
}

void TwiBus::InsertHook(uint8_t address, TwiFaultHook *hook) {
    kv::BusGuard g;
    auto d = devices_.find(address);
    hook->inner_ = d != devices_.end() ? d->second : nullptr;
    hooks_[address] = hook;
}

void TwiBus::RemoveHook(uint8_t address) {
    kv::BusGuard g;
    hooks_.erase(address);
}

TwiDevice *TwiBus::Find(uint8_t address) const {
    auto h = hooks_.find(address);
    if (h != hooks_.end()) {
        return h->second;
    }
    auto d = devices_.find(address);
    return d != devices_.end() ? d->second : nullptr;
}

// ---- Controller -------------------------------------------------------------------------------

Twi::Twi(Pio &pio) : Model("twi", twi::BASE, twi::WINDOW, twi::ID), pio_(pio), pullUpId_(kPullUpDriver) {
    Reset();
    OnWrite(twi::CR, [this](uint32_t v) { WriteControl(v); });                 // control
    OnRead(twi::MMR, [this] { return s_.mmr; });                               // master mode
    OnWrite(twi::MMR, [this](uint32_t v) { s_.mmr = v & twi::MMR_MASK; });
    OnRead(twi::IADR, [this] { return s_.iadr; });                             // internal address
    OnWrite(twi::IADR, [this](uint32_t v) { s_.iadr = v & twi::IADR_MASK; });
    OnRead(twi::CWGR, [this] { return s_.cwgr; });                             // clock waveform
    OnWrite(twi::CWGR, [this](uint32_t v) { s_.cwgr = v & twi::CWGR_MASK; });
    OnRead(twi::SR, [this] { return ReadStatus(); });                          // status
    OnWrite(twi::IER, [this](uint32_t v) { s_.imr |= v & twi::INT_MASK; Update(); });   // interrupt enable
    OnWrite(twi::IDR, [this](uint32_t v) { s_.imr &= ~v; Update(); });         // interrupt disable
    OnRead(twi::IMR, [this] { return s_.imr; });                               // interrupt mask
    OnRead(twi::RHR, [this] { return ReadHolding(); });                        // receive holding
    OnWrite(twi::THR, [this](uint32_t v) { WriteHolding(v); });                // transmit holding
    auto onLine = [this](unsigned pin) {
        if (pin == twi::PIN_TWD || pin == twi::PIN_TWCK) {
            RefreshLines();
        }
    };
    // Both kinds of change matter: a level change can block or free the bus, and a configuration
    // change can hand a line over or take it away.
    levelObserver_ = pio_.AddObserver([onLine](unsigned pin, bool, bool) { onLine(pin); });
    configObserver_ = pio_.AddConfigObserver(onLine);
    pio_.DriveLine(twi::PIN_TWD, pullUpId_, true);
    pio_.DriveLine(twi::PIN_TWCK, pullUpId_, true);
    // Sets the cached flags even if driving the pull-ups changed no level and so called no
    // observer.
    RefreshLines();
}

Twi::~Twi() {
    Detach();
    // The observers go before the pull-ups are released, so the level changes this causes do not
    // call back into an object being destroyed.
    pio_.RemoveObserver(levelObserver_);
    pio_.RemoveObserver(configObserver_);
    pio_.ReleaseLine(twi::PIN_TWD, pullUpId_);
    pio_.ReleaseLine(twi::PIN_TWCK, pullUpId_);
}

void Twi::SetFault(Fault f) {
    kv::BusGuard g;
    fault_ = f;
}

Twi::Stats Twi::GetStats() const {
    kv::BusGuard g;
    return stats_;
}

void Twi::ClearStats() {
    kv::BusGuard g;
    stats_ = Stats{};
}

Twi::State Twi::Regs() const {
    kv::BusGuard g;
    return s_;
}

void Twi::Reset() {
    kv::BusGuard g;
    // The fault setting, the statistics and the connected devices are outside this record and
    // survive a reset.
    s_ = State{};
    Update();
}

uint32_t Twi::Status() const {
    uint32_t sr = s_.errors;
    // An idle controller with empty registers reads 0x005, TXCOMP and TXRDY.
    sr |= s_.busy ? 0 : twi::SR_TXCOMP;
    sr |= s_.rxFull ? twi::SR_RXRDY : 0;
    sr |= s_.thrFull ? 0 : twi::SR_TXRDY;
    return sr;
}

void Twi::Update() {
    bool up = (Status() & s_.imr) != 0;
    if (up != IrqUp()) {
        SetIrq(up);
    }
}

void Twi::WriteControl(uint32_t v) {
    // The bits are handled in this order so that one write can combine them. MSEN with START
    // (0x05) enables and starts at once; START with STOP (0x03) requests the stop on the transfer
    // just begun, which in read mode makes a one-byte read. With both MSDIS and MSEN set, the
    // controller ends up enabled.
    if (v & twi::CR_SWRST) {
        ++stats_.resets;
        s_ = State{};
    }
    if (v & twi::CR_MSDIS) {
        s_.masterEnabled = false;
    }
    if (v & twi::CR_MSEN) {
        s_.masterEnabled = true;
    }
    if ((v & twi::CR_START) && s_.masterEnabled && !s_.busy) {
        BeginTransfer();
    }
    if ((v & twi::CR_STOP) && s_.busy && !s_.stopRequested) {
        s_.stopRequested = true;
        s_.stopDelay = (fault_ == Fault::LateStop && s_.read) ? 1 : 0;
    }
    Update();
}

void Twi::WriteHolding(uint32_t v) {
    s_.thr = (uint8_t)(v & kByteMask);
    s_.thrFull = true;
    // In write mode the first byte in the holding register starts a transfer by itself.
    if (s_.masterEnabled && !s_.busy && !(s_.mmr & twi::MMR_MREAD)) {
        BeginTransfer();
    }
    Update();
}

uint32_t Twi::ReadHolding() {
    // Emptying the register lets a stalled receiver go on at the next status read; rhr itself
    // keeps its value.
    s_.rxFull = false;
    Update();
    return s_.rhr;
}

uint32_t Twi::ReadStatus() {
    ++stats_.statusReads;
    Advance();
    uint32_t sr = Status();
    // Cleared only after sr is taken, so an error raised by this very phase is still returned
    // once.
    s_.errors = 0;
    Update();
    return sr;
}

void Twi::BeginTransfer() {
    ++stats_.transfers;
    s_.busy = true;
    s_.read = (s_.mmr & twi::MMR_MREAD) != 0;
    // Address and direction are copied here, so later mode writes do not redirect a running
    // transfer.
    s_.address = (uint8_t)((s_.mmr & twi::MMR_DADR_MASK) >> twi::MMR_DADR_SHIFT);
    s_.stopRequested = false;
    s_.stopDelay = 0;
    s_.device = nullptr;
    s_.lineErrorReported = false;
    unsigned internalBytes = (s_.mmr & twi::MMR_IADRSZ_MASK) >> twi::MMR_IADRSZ_SHIFT;
    unsigned n = 0;
    // The header array lists the phases before data. A read with two internal-address bytes queues
    // write address, two offset bytes and read address, four entries; three such bytes fill all
    // five. A plain read queues only the read address.
    if (!s_.read || internalBytes > 0) {
        s_.header[n++] = ADDRESS_WRITE;
    }
    for (unsigned i = 0; i < internalBytes; ++i) {
        s_.header[n++] = INTERNAL_BYTE0 + i;
    }
    if (s_.read) {
        s_.header[n++] = ADDRESS_READ;
    }
    s_.headerCount = n;
    s_.headerDone = 0;
}

void Twi::EndTransfer(uint32_t errors) {
    // Added to the latched bits so that an earlier overrun is not lost. rxFull is left alone, so
    // the last received byte can still be read after the transfer has ended.
    s_.errors |= errors;
    s_.busy = false;
    s_.device = nullptr;
}

void Twi::RefreshLines() {
    const unsigned pins[] = {twi::PIN_TWD, twi::PIN_TWCK};
    linesFree_ = true;
    linesOpenDrain_ = true;
    for (unsigned pin : pins) {
        linesFree_ = linesFree_ && pio_.Function(pin) == PinFunction::PeriphA && pio_.Level(pin);
        linesOpenDrain_ = linesOpenDrain_ && pio_.OpenDrain(pin);
    }
}

// The lines must be handed to the controller and free (high) before anything moves on the bus.
bool Twi::LinesReady() {
    if (!linesFree_) {
        return false;
    }
    // Reported once per transfer, since BeginTransfer clears the flag; the phase still goes ahead.
    if (!linesOpenDrain_ && !s_.lineErrorReported) {
        s_.lineErrorReported = true;
        kv::ModelError("twi: the bus lines are not open-drain");
    }
    return true;
}

void Twi::Advance() {
    unsigned steps = fault_ == Fault::RunsAhead ? 2 : 1;
    for (unsigned i = 0; i < steps; ++i) {
        // Stops at the first phase that cannot move, so the statistics count only real progress.
        if (!Step()) {
            return;
        }
        ++stats_.phases;
        stats_.maskedPhases += kv::CpuIrqMasked() ? 1 : 0;
    }
}

// One bus phase; false when nothing could move.
bool Twi::Step() {
    // The line check comes last, so wrong line settings are reported only while a transfer is
    // trying to move.
    if (!s_.busy || !s_.masterEnabled || fault_ == Fault::NeverComplete || !LinesReady()) {
        return false;
    }
    bool waitsForNothing = fault_ == Fault::RunsAhead;
    if (s_.headerDone < s_.headerCount) {
        // A refused phase still counts as movement. headerDone then stays put, which does no harm
        // because the transfer is over and the next one restarts it at 0.
        if (HeaderPhase(s_.header[s_.headerDone])) {
            ++s_.headerDone;
        }
        return true;
    }
    if (s_.read) {
        if (s_.rxFull && !waitsForNothing) {
            return false;  // an unread byte stalls the receiver
        }
        ReadPhase();
        return true;
    }
    if (!s_.thrFull && !s_.stopRequested && !waitsForNothing) {
        return false;  // the clock is held until there is a byte or a stop
    }
    WritePhase();
    return true;
}

// One phase before the data; false when it ended the transfer with a missing acknowledge.
bool Twi::HeaderPhase(unsigned kind) {
    bool ack;
    if (kind == ADDRESS_WRITE || kind == ADDRESS_READ) {
        s_.device = bus_.Find(s_.address);
        ack = s_.device != nullptr && s_.device->Start(kind == ADDRESS_READ);
        if (!ack) {
            EndTransfer(twi::SR_NACK);  // nobody answered: nobody to send a stop to
            return false;
        }
        return true;
    }
    unsigned internalBytes = (s_.mmr & twi::MMR_IADRSZ_MASK) >> twi::MMR_IADRSZ_SHIFT;
    // With two internal bytes and IADR 0x1234, the first shift is 8 and sends 0x12, the second is
    // 0 and sends 0x34.
    unsigned shift = (internalBytes - 1 - (kind - INTERNAL_BYTE0)) * kBitsPerByte;  // most significant first
    ack = s_.device->Write((uint8_t)((s_.iadr >> shift) & kByteMask));
    if (!ack) {
        s_.device->Stop();
        EndTransfer(twi::SR_NACK);
        return false;
    }
    return true;
}

void Twi::WritePhase() {
    // The held byte goes before the stop, so a driver may write its last byte and request STOP
    // straight away.
    if (s_.thrFull) {
        s_.thrFull = false;
        if (!s_.device->Write(s_.thr)) {
            s_.device->Stop();
            EndTransfer(twi::SR_NACK);
        }
        return;
    }
    if (s_.stopRequested) {
        s_.device->Stop();
        EndTransfer(0);
        return;
    }
    // RunsAhead: the byte time passed with nothing to send.
    s_.errors |= twi::SR_UNRE;
}

void Twi::ReadPhase() {
    if (s_.rxFull) {
        s_.errors |= twi::SR_OVRE;  // RunsAhead: the unread byte is lost
    }
    s_.rhr = s_.device->Read();
    s_.rxFull = true;
    // Checked after the byte is received. For a one-byte read without internal address, the first
    // status read sends the address; the second receives the byte, stops and returns 0x007:
    // complete, byte ready, transmit register empty.
    if (StopDue()) {
        s_.device->Stop();  // the master does not acknowledge the last byte and stops
        EndTransfer(0);
    }
}

// A read-mode stop ends the transfer after the byte that follows the request.
bool Twi::StopDue() {
    if (!s_.stopRequested) {
        return false;
    }
    // Under LateStop the delay is 1: the first byte after the request uses it up and the second
    // ends the transfer.
    if (s_.stopDelay > 0) {
        --s_.stopDelay;
        return false;
    }
    return true;
}

}  // namespace sim
