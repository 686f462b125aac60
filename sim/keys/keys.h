// Push keys on PIO lines: a key drives its line low while pressed and lets the line's pull-up have it
// when released. Scripts of presses, holds and bounces run on simulated time (kv::SimAfter), so a test
// places each edge at a simulated instant. A bounce is a short low pulse, shorter than the reader's
// sampling period, so that at most one sample sees it low.
//
// Test use: Press()/Release() now, or PressAfter(), ReleaseAfter(), Hold(), Bounce() from now;
// PressTicks() gives the tick of each press of a key.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kv_bus.h"
#include "sim/pio.h"

namespace sim {

namespace keys {

// The board's keys (pin numbers, port * 32 + line).
constexpr unsigned PIN_KEY_UP = 68;     // PC4, "KEY0" (up arrow)
constexpr unsigned PIN_KEY_ENTER = 69;  // PC5, "KEY1" (enter); its line is the wake-up interrupt
constexpr unsigned WAKE_IRQ = pio::IRQ_BASE + PIN_KEY_ENTER;  // 133

}  // namespace keys

class Keys {
public:
    explicit Keys(Pio &pio);
    ~Keys();
    Keys(const Keys &) = delete;
    Keys &operator=(const Keys &) = delete;

    // Now (the caller may hold the bus lock or not).
    void Press(unsigned pin);
    void Release(unsigned pin);
    bool Pressed(unsigned pin) const;

    // Scripts, delays in simulated milliseconds from now.
    void PressAfter(unsigned pin, uint32_t delayMs);
    void ReleaseAfter(unsigned pin, uint32_t delayMs);
    // Pressed after delayMs, released holdMs later.
    void Hold(unsigned pin, uint32_t delayMs, uint32_t holdMs);
    // Low after delayMs for lowMs only.
    void Bounce(unsigned pin, uint32_t delayMs, uint32_t lowMs);
    // Several keys pressed at the same instant after delayMs and released together holdMs later.
    void Chord(const std::vector<unsigned> &pins, uint32_t delayMs, uint32_t holdMs);

    // GetTickCount of each press of the pin, in order.
    std::vector<uint32_t> PressTicks(unsigned pin) const;
    // Scripted edges not yet run.
    size_t Pending() const;
    void CancelScripts();

private:
    void Schedule(const std::vector<unsigned> &pins, uint32_t delayMs, bool press);
    void SetPressed(unsigned pin, bool pressed);

    Pio &pio_;
    std::set<unsigned> pressed_;
    std::set<unsigned> touched_;  // every pin ever driven, released at the end
    std::map<unsigned, std::vector<uint32_t>> pressTicks_;
    std::set<kv::SimEvent> events_;  // guarded by the bus lock
};

}  // namespace sim
