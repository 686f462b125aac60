/*
 * Turns key presses into low levels on PIO lines, at once or from events on simulated time. Each
 * change of a key ends in SetPressed, which updates the key sets, the press ticks and the line
 * under the bus lock. Scripts pass through Schedule, which keeps their event handles so that
 * CancelScripts can withdraw them.
 */
#include "sim/keys/keys.h"

#include "ce_kernel.h"

namespace sim {

namespace {

// Driver id of the keys on the PIO lines.
const uint32_t kDriverId = 0x4B45;
const uint64_t kUsPerMs = 1000;

}  // namespace

Keys::Keys(Pio &pio) : pio_(pio) {}

Keys::~Keys() {
    CancelScripts();
    kv::BusGuard guard;
    for (unsigned pin : touched_) {
        pio_.ReleaseLine(pin, kDriverId);
    }
}

// Pressing a key that is already down records another tick but keeps a single entry in pressed_.
void Keys::SetPressed(unsigned pin, bool pressed) {
    kv::BusGuard guard;
    touched_.insert(pin);
    if (pressed) {
        pressed_.insert(pin);
        pressTicks_[pin].push_back(GetTickCount());
        pio_.DriveLine(pin, kDriverId, false);
    } else {
        pressed_.erase(pin);
        pio_.ReleaseLine(pin, kDriverId);
    }
}

void Keys::Press(unsigned pin) { SetPressed(pin, true); }
void Keys::Release(unsigned pin) { SetPressed(pin, false); }

bool Keys::Pressed(unsigned pin) const {
    kv::BusGuard guard;
    return pressed_.count(pin) != 0;
}

void Keys::Schedule(const std::vector<unsigned> &pins, uint32_t delayMs, bool press) {
    kv::BusGuard guard;
    // The event removes itself from the pending set when it runs (with the bus lock held).
    auto id = std::make_shared<kv::SimEvent>(0);
    // The handle is known only when SimAfter returns, so the lambda shares a slot filled
    // afterwards. Holding the lock until the insert keeps the event from running before its handle
    // is stored.
    kv::SimEvent ev = kv::SimAfter(uint64_t(delayMs) * kUsPerMs, [this, pins, press, id] {
        events_.erase(*id);
        for (unsigned pin : pins) SetPressed(pin, press);
    });
    *id = ev;
    events_.insert(ev);
}

void Keys::PressAfter(unsigned pin, uint32_t delayMs) { Schedule({pin}, delayMs, true); }
void Keys::ReleaseAfter(unsigned pin, uint32_t delayMs) { Schedule({pin}, delayMs, false); }

void Keys::Hold(unsigned pin, uint32_t delayMs, uint32_t holdMs) { Chord({pin}, delayMs, holdMs); }

void Keys::Chord(const std::vector<unsigned> &pins, uint32_t delayMs, uint32_t holdMs) {
    // Two separate events: pins {68, 69} with delay 100 and hold 50 go down at 100 ms and up at
    // 150 ms.
    Schedule(pins, delayMs, true);
    Schedule(pins, delayMs + holdMs, false);
}

void Keys::Bounce(unsigned pin, uint32_t delayMs, uint32_t lowMs) { Hold(pin, delayMs, lowMs); }

std::vector<uint32_t> Keys::PressTicks(unsigned pin) const {
    kv::BusGuard guard;
    auto it = pressTicks_.find(pin);
    return it == pressTicks_.end() ? std::vector<uint32_t>() : it->second;
}

size_t Keys::Pending() const {
    kv::BusGuard guard;
    return events_.size();
}

// Cancelling between the two edges of a hold leaves the key pressed.
void Keys::CancelScripts() {
    std::set<kv::SimEvent> pending;
    {
        kv::BusGuard guard;
        pending.swap(events_);
    }
    for (kv::SimEvent ev : pending) {
        kv::SimCancel(ev);
    }
}

}  // namespace sim
