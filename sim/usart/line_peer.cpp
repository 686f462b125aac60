/*
 * Models the two far ends of a USART's line: one echoes the port's characters, handshake and modem
 * lines back to it, the other plays a queue of scripted characters and logs what the port sends.
 * The port hands over a finished character through OnChar, and characters for the port go in
 * through its Receive. Both ends register themselves with the port and the PIO controller on
 * construction and undo this on destruction. When paced, they use the port's single RHR-taken hook
 * to learn that there is room again. The scripted end runs as a cycle: StartNext plans the end of
 * a character, Finish delivers it and starts the next.
 */
#include "sim/usart/line_peer.h"

#include <math.h>

namespace sim {

namespace {

// Line times are doubles in nanoseconds because bit times are rarely whole microseconds: 9600 baud
// gives 104166.67 ns.
const double kNsPerUs = 1000.0;
const double kNsPerSecond = 1e9;
// Driver ids of the far side on the PIO lines.
const uint32_t kPlugDriver = 0x55A00000;
// The port's index is added to the id, so peers on different ports stay distinct drivers.
const uint32_t kPeerDriver = 0x55B00000;

}  // namespace

// ---- Loop-back plug ---------------------------------------------------------------------------

LoopbackPlug::LoopbackPlug(Usart &port, Pio &pio) : port_(port), pio_(pio) {
    kv::BusGuard g;
    const usart::Pins &pins = port_.PinsOf();
    observer_ = pio_.AddObserver([this, rts = pins.rts](unsigned pin, bool, bool) {
        if (pin == rts) FollowRts();
    });
    // Copies the level RTS has now, so CTS is right before the first change.
    FollowRts();
    port_.Connect(this);
    // Connect only stores the pointer and does not repeat the DTR state, so it is passed on here.
    OnDtr(port_.Regs().dtrAsserted);
}

LoopbackPlug::~LoopbackPlug() {
    kv::BusGuard g;
    // The hook and the observer capture this object, so both must be gone before it is.
    port_.SetRxTakenHook(std::function<void()>());
    port_.Connect(nullptr);
    pio_.RemoveObserver(observer_);
    pio_.ReleaseLine(port_.PinsOf().cts, kPlugDriver + port_.Index());
}

void LoopbackPlug::FollowRts() {
    const usart::Pins &pins = port_.PinsOf();
    pio_.DriveLine(pins.cts, kPlugDriver + port_.Index(), pio_.Level(pins.rts));
}

void LoopbackPlug::Paced(bool paced) {
    kv::BusGuard g;
    paced_ = paced;
    port_.SetRxTakenHook(paced ? std::function<void()>([this] { Deliver(); }) : std::function<void()>());
}

void LoopbackPlug::OnChar(const WireChar &c) {
    ++chars_;
    // A character also queues behind those already held, even if RHR is free, to keep the order.
    if (paced_ && (port_.RxHolding() || !held_.empty())) {
        ++heldBack_;
        held_.push_back(c);
        return;
    }
    port_.Receive(c);
}

// Receive can lead back here through the hook when the PDC takes the character at once. The nested
// call returns and the outer loop carries on, so the order holds and the stack does not grow.
void LoopbackPlug::Deliver() {
    if (delivering_) return;
    delivering_ = true;
    while (!held_.empty() && !port_.RxHolding()) {
        WireChar c = held_.front();
        held_.pop_front();
        port_.Receive(c);
    }
    delivering_ = false;
}

// The start of a break is echoed as one break character in the port's own frame and bit time; its
// end sends nothing.
void LoopbackPlug::OnBreak(bool on) {
    if (on) {
        port_.Receive(EncodeBreak(port_.LineFrame(), port_.BitNs()));
    }
}

void LoopbackPlug::OnDtr(bool asserted) {
    port_.SetDsr(asserted);
    port_.SetDcd(asserted);
}

// ---- Scripted peer ----------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(Usart &port, Pio &pio, uint32_t baud, Frame frame)
    : port_(port), pio_(pio), bitNs_(kNsPerSecond / baud), frame_(frame) {
    kv::BusGuard g;
    const usart::Pins &pins = port_.PinsOf();
    // An RTS change is the only wake-up for a queue that stopped because RTS was high.
    observer_ = pio_.AddObserver([this, rts = pins.rts](unsigned pin, bool, bool) {
        if (pin == rts) StartNext();
    });
    port_.Connect(this);
}

ScriptedPeer::~ScriptedPeer() {
    kv::BusGuard g;
    // The pending event captures this object and must not run after it is destroyed.
    if (event_) kv::SimCancel(event_);
    port_.SetRxTakenHook(std::function<void()>());
    port_.Connect(nullptr);
    pio_.RemoveObserver(observer_);
    pio_.ReleaseLine(port_.PinsOf().cts, kPeerDriver + port_.Index());
}

// The baud rate must not be zero. A character already on the line keeps its planned end but is
// encoded in Finish with the settings in force by then.
void ScriptedPeer::SetLine(uint32_t baud, Frame frame) {
    kv::BusGuard g;
    bitNs_ = kNsPerSecond / baud;
    frame_ = frame;
}

void ScriptedPeer::ObeyRts(bool obey) {
    kv::BusGuard g;
    obeyRts_ = obey;
    StartNext();
}

void ScriptedPeer::Paced(bool paced) {
    kv::BusGuard g;
    paced_ = paced;
    // The hook is Finish, not StartNext, because a character may already have arrived and be
    // waiting for RHR.
    port_.SetRxTakenHook(paced ? std::function<void()>([this] { Finish(); }) : std::function<void()>());
    StartNext();
}

void ScriptedPeer::Send(const std::vector<uint8_t> &bytes, uint64_t gapUs) {
    kv::BusGuard g;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only the first byte carries the gap: three bytes with gapUs 500 get gaps of 500, 0 and
        // 0.
        queue_.push_back(Item{bytes[i], CharFaults(), false, i == 0 ? gapUs : 0});
    }
    StartNext();
}

void ScriptedPeer::SendFaulty(uint8_t byte, CharFaults faults, uint64_t gapUs) {
    Queue(Item{byte, faults, false, gapUs});
}

void ScriptedPeer::SendBreak(uint64_t gapUs) { Queue(Item{0, CharFaults(), true, gapUs}); }

void ScriptedPeer::Queue(const Item &item) {
    kv::BusGuard g;
    queue_.push_back(item);
    StartNext();
}

bool ScriptedPeer::RtsHigh() const { return pio_.Level(port_.PinsOf().rts); }

// The next character starts right after the previous one when the line has been busy (plus its gap),
// else now; a peer that obeys RTS starts none while RTS is high.
void ScriptedPeer::StartNext() {
    // Callers may try at any moment. The item stays at the front until Finish removes it, so
    // Pending() includes the character on the line.
    if (sending_ || queue_.empty() || (obeyRts_ && RtsHigh()) || (paced_ && port_.RxHolding())) {
        return;
    }
    const Item &item = queue_.front();
    const double now = double(kv::SimNowUs()) * kNsPerUs;
    // Right after the previous character (in line time, however late its end ran) or, after an idle
    // line, now.
    double start = continuing_ ? lastEndNs_ : (now > lastEndNs_ ? now : lastEndNs_);
    start += double(item.gapUs) * kNsPerUs;
    lastEndNs_ = start + frame_.CharNs(bitNs_);
    sending_ = true;
    // Rounded up so the event never precedes the end of the character. With 8N1 at 9600 baud a
    // character lasts 1041.67 us and its event runs after 1042; the next still starts at 1041.67,
    // so rounding does not add up.
    uint64_t delayUs = lastEndNs_ > now ? uint64_t(ceil((lastEndNs_ - now) / kNsPerUs)) : 0;
    event_ = kv::SimAfter(delayUs, [this] {
        event_ = 0;
        arrived_ = true;
        Finish();
    });
}

// The character has fully arrived; a paced peer holds it back while RHR is still taken.
void ScriptedPeer::Finish() {
    kv::BusGuard g;
    if (!arrived_ || (paced_ && port_.RxHolding())) {
        held_ = arrived_;
        if (!sending_) StartNext();
        return;
    }
    const bool held = held_;
    held_ = false;
    arrived_ = false;
    // The item is removed and the flags are cleared before Receive, which can re-enter Finish
    // through the hook and start the next character from there.
    Item item = queue_.front();
    queue_.pop_front();
    sending_ = false;
    ++sent_;
    continuing_ = !held;  // also for a start from inside the USART's handling of this character
    port_.Receive(item.brk ? EncodeBreak(frame_, bitNs_) : EncodeChar(frame_, bitNs_, item.data, item.faults));
    // Does nothing if a nested call has already started the next character.
    StartNext();
    continuing_ = false;
}

void ScriptedPeer::DriveCts(bool asserted) {
    kv::BusGuard g;
    pio_.DriveLine(port_.PinsOf().cts, kPeerDriver + port_.Index(), !asserted);
}

void ScriptedPeer::SetDsr(bool asserted) { port_.SetDsr(asserted); }

void ScriptedPeer::SetDcd(bool asserted) { port_.SetDcd(asserted); }

bool ScriptedPeer::Idle() const {
    kv::BusGuard g;
    return !sending_ && queue_.empty();
}

// Counted on hand-over, even if the port then drops the character.
uint64_t ScriptedPeer::Sent() const {
    kv::BusGuard g;
    return sent_;
}

size_t ScriptedPeer::Pending() const {
    kv::BusGuard g;
    return queue_.size();
}

std::vector<ScriptedPeer::Received> ScriptedPeer::Log() const {
    kv::BusGuard g;
    return log_;
}

std::vector<uint8_t> ScriptedPeer::Bytes() const {
    kv::BusGuard g;
    std::vector<uint8_t> out;
    for (const Received &r : log_) {
        if (!r.brk) out.push_back(r.data);
    }
    return out;
}

void ScriptedPeer::ClearLog() {
    kv::BusGuard g;
    log_.clear();
}

void ScriptedPeer::OnChar(const WireChar &c) {
    Decoded d = DecodeChar(frame_, bitNs_, c);
    log_.push_back(Received{d.data, d.frameError, d.parityError, d.brk, uint64_t(c.endNs / kNsPerUs)});
    // This runs before the port looks for its next character, so with handshaking on none follows.
    // Testing for equality drops CTS once, and a later DriveCts(true) stays in force.
    if (log_.size() == ctsDropAt_) {
        DriveCts(false);
    }
}

// The count is the log's length, so earlier entries count and ClearLog starts it again. A length
// already reached has no effect.
void ScriptedPeer::DropCtsAfter(size_t chars) {
    kv::BusGuard g;
    ctsDropAt_ = chars;
}

}  // namespace sim
