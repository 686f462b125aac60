/*
 * Register writes, external drivers and resets all lead to one settling loop that turns changed
 * line levels into latched interrupts and observer calls. A set or clear write goes through
 * WriteBits, which snapshots the affected configurations, edits the register and hands over to
 * AfterWrite; DriveLine and ReleaseLine edit the driver map and mark the line dirty. Settle then
 * compares the level Compute derives from registers and drivers with level_, the level last
 * reported. Level and PDSR call Compute directly, so they can show a change before its observers
 * have heard of it.
 */
#include "sim/pio.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "kv_host.h"

namespace sim {

namespace {

const uint32_t kAllLines = 0xFFFFFFFF;
// Observers that keep driving lines from their notifications must come to rest within this many rounds.
const unsigned kMaxSettleRounds = 1000;

// The write-one-to-set / write-one-to-clear registers and the status register they change.
struct Triple {
    uint32_t set;
    uint32_t clear;
    uint32_t status;
    // A pointer to member names the register without naming a port, so one table serves all the
    // controllers.
    uint32_t PioPort::State::*reg;
};
const Triple kTriples[] = {
    {pio::PER, pio::PDR, pio::PSR, &PioPort::State::psr},
    {pio::OER, pio::ODR, pio::OSR, &PioPort::State::osr},
    {pio::IFER, pio::IFDR, pio::IFSR, &PioPort::State::ifsr},
    {pio::SODR, pio::CODR, pio::ODSR, &PioPort::State::odsr},
    {pio::IER, pio::IDR, pio::IMR, &PioPort::State::imr},
    {pio::MDER, pio::MDDR, pio::MDSR, &PioPort::State::mdsr},
    {pio::PUDR, pio::PUER, pio::PUSR, &PioPort::State::pusr},  // the status bit means "disabled"
    {pio::BSR, pio::ASR, pio::ABSR, &PioPort::State::absr},    // the status bit means "peripheral B"
};

uint32_t Bit(unsigned pin) { return 1u << (pin % pio::LINES); }

std::string PortName(unsigned index) { return std::string("pio-") + char('a' + index); }

}  // namespace

// ---- One controller ---------------------------------------------------------------------------

PioPort::PioPort(Pio &owner, unsigned index)
    : Model(PortName(index), pio::BASE + index * pio::WINDOW, pio::WINDOW), pio_(owner), index_(index) {
    // s_ has no initialiser of its own, and the Pio constructor computes line levels from these
    // registers right after building the ports.
    Reset();
    for (const Triple &t : kTriples) {
        uint32_t State::*reg = t.reg;
        OnWrite(t.set, [this, reg](uint32_t v) { WriteBits(reg, v, true); });
        OnWrite(t.clear, [this, reg](uint32_t v) { WriteBits(reg, v, false); });
        OnRead(t.status, [this, reg] { return s_.*reg; });
    }
    OnRead(pio::PDSR, [this] {
        uint32_t levels = 0;
        for (unsigned line = 0; line < pio::LINES; ++line) {
            levels |= pio_.Compute(index_ * pio::LINES + line) ? 1u << line : 0;
        }
        return levels;
    });
    OnRead(pio::ISR, [this] {
        uint32_t latched = s_.isr;
        s_.isr = 0;
        return latched;
    });
}

PioPort::~PioPort() { Detach(); }

void PioPort::Reset() {
    // Zero already means pull-ups enabled, because pusr holds the disabled state; only psr needs
    // ones, to put the lines under PIO control.
    s_ = State{};
    s_.psr = kAllLines;
}

// Only the entries of before whose bit is set get filled, and AfterWrite reads just those. The
// snapshot has to precede the register change, or no configuration difference could be seen.
void PioPort::WriteBits(uint32_t State::*reg, uint32_t bits, bool set) {
    Pio::Config before[pio::LINES];
    for (unsigned line = 0; line < pio::LINES; ++line) {
        if (bits & (1u << line)) before[line] = pio_.ConfigOf(index_ * pio::LINES + line);
    }
    if (set) {
        s_.*reg |= bits;
    } else {
        s_.*reg &= ~bits;
    }
    pio_.AfterWrite(index_, bits, before);
}

// ---- The five controllers and the lines -------------------------------------------------------

Pio::Pio() {
    for (unsigned p = 0; p < pio::PORTS; ++p) {
        ports_[p].reset(new PioPort(*this, p));
    }
    for (unsigned pin = 0; pin < pio::PINS; ++pin) {
        // Seeds the reported levels so that power-on itself is no edge: with no drivers and the
        // pull-ups enabled, the lines start at 1. The ports must exist first, since Compute reads
        // their registers.
        level_[pin] = Compute(pin);
    }
}

Pio::~Pio() { Detach(); }

bool Pio::Attach() {
    bool ok = true;
    for (auto &port : ports_) {
        // Attach stands left of the && so that the remaining ports are still attached after one
        // has failed.
        ok = port->Attach() && ok;
    }
    return ok;
}

// The windows go: a linked library that holds a mapping of them gives it back first (its next use
// maps the windows of the next board).
void Pio::Detach() {
    kv::ReleaseLibraryMappings();
    for (auto &port : ports_) {
        port->Detach();
    }
}

void Pio::Reset() {
    kv::BusGuard g;
    for (auto &port : ports_) {
        port->Reset();
    }
    // level_ keeps its values from before the reset, so a line that the reset moves counts as an
    // edge and can set the freshly cleared isr again.
    for (uint32_t &d : dirty_) d = kAllLines;
    Settle();
}

bool Pio::ValidPin(unsigned pin) const {
    if (pin < pio::PINS) {
        return true;
    }
    kv::ModelError("pio: pin " + std::to_string(pin) + " out of range");
    return false;
}

void Pio::DriveLine(unsigned pin, uint32_t driverId, bool level) {
    if (!ValidPin(pin)) {
        return;
    }
    kv::BusGuard g;
    // Driving again with the same id replaces that driver's earlier level instead of adding a
    // second driver.
    drivers_[pin][driverId] = level;
    MarkDirty(pin);
    Settle();
}

void Pio::ReleaseLine(unsigned pin, uint32_t driverId) {
    if (!ValidPin(pin)) {
        return;
    }
    kv::BusGuard g;
    drivers_[pin].erase(driverId);
    MarkDirty(pin);
    Settle();
}

unsigned Pio::AddObserver(LevelObserver fn) {
    kv::BusGuard g;
    // Both observer maps draw ids from one counter, so an id lives in just one of them and
    // RemoveObserver can erase it from both.
    levelObservers_[nextObserver_] = std::move(fn);
    return nextObserver_++;
}

unsigned Pio::AddConfigObserver(ConfigObserver fn) {
    kv::BusGuard g;
    configObservers_[nextObserver_] = std::move(fn);
    return nextObserver_++;
}

void Pio::RemoveObserver(unsigned id) {
    kv::BusGuard g;
    levelObservers_.erase(id);
    configObservers_.erase(id);
}

Pio::Config Pio::ConfigOf(unsigned pin) const {
    const PioPort::State &s = ports_[pin / pio::LINES]->s_;
    uint32_t bit = Bit(pin);
    Config c;
    // osr matters only under PIO control: changing the direction of a line handed to a peripheral
    // leaves its Config equal and notifies nobody.
    if (s.psr & bit) {
        c.function = (s.osr & bit) ? PinFunction::Output : PinFunction::Input;
    } else {
        c.function = (s.absr & bit) ? PinFunction::PeriphB : PinFunction::PeriphA;
    }
    c.pullUp = (s.pusr & bit) == 0;
    c.openDrain = (s.mdsr & bit) != 0;
    return c;
}

// The order of the checks is the priority. A push-pull output hides the drivers completely, while
// an open-drain output at 1 falls through: with drivers at 1 and 0 it reads 0, with none it
// follows the pull-up.
bool Pio::Compute(unsigned pin) const {
    const PioPort::State &s = ports_[pin / pio::LINES]->s_;
    uint32_t bit = Bit(pin);
    bool pioOutput = (s.psr & bit) && (s.osr & bit);
    if (pioOutput) {
        bool out = (s.odsr & bit) != 0;
        if (!(s.mdsr & bit) || !out) {
            return out;  // push-pull drives both levels, open drain only a 0
        }
    }
    const std::map<uint32_t, bool> &drivers = drivers_[pin];
    for (const auto &d : drivers) {
        if (!d.second) {
            return false;  // wired-AND: any 0 wins
        }
    }
    if (!drivers.empty()) {
        return true;
    }
    return (s.pusr & bit) == 0;  // floating: the pull-up, if enabled, holds it high
}

void Pio::AfterWrite(unsigned port, uint32_t bits, const Config (&before)[pio::LINES]) {
    for (unsigned line = 0; line < pio::LINES; ++line) {
        unsigned pin = port * pio::LINES + line;
        // Setting a bit that was already set leaves the configuration equal and is not reported.
        // Configuration observers run before this write's lines are marked and settled, so they
        // normally hear of a new function ahead of the level change it causes.
        if ((bits & (1u << line)) && ConfigOf(pin) != before[line]) {
            NotifyConfig(pin);
        }
    }
    dirty_[port] |= bits;  // a line's level depends only on its own registers and drivers
    Settle();
}

bool Pio::AnyDirty() const {
    for (uint32_t d : dirty_)
        if (d) return true;
    return false;
}

// Finds the lines whose level changed, latches each change and tells the observers; repeats while
// observers changed something meanwhile. Re-entrant calls only mark another round as needed.
void Pio::Settle() {
    // A call from inside an observer returns before its change has been reported; the outer loop
    // picks it up in its next round.
    if (settling_) {
        pending_ = true;
        return;
    }
    settling_ = true;
    unsigned rounds = 0;
    do {
        pending_ = false;
        struct Edge {
            unsigned pin;
            bool from;
            bool to;
        };
        // The round's edges are gathered before any observer runs, so level_ and the latches are
        // already up to date for all ports at the first call.
        std::vector<Edge> edges;
        for (unsigned port = 0; port < pio::PORTS; ++port) {
            uint32_t lines = dirty_[port];
            // Cleared before the levels are computed and the observers run, so marks they add
            // survive for the next round.
            dirty_[port] = 0;
            for (unsigned line = 0; lines != 0; ++line, lines >>= 1) {
                if (!(lines & 1)) continue;
                unsigned pin = port * pio::LINES + line;
                bool now = Compute(pin);
                // Only the net change counts: a line driven to 0 and back to 1 within one
                // notification round produces no edge.
                if (now != level_[pin]) {
                    edges.push_back(Edge{pin, level_[pin], now});
                    level_[pin] = now;
                    ports_[port]->s_.isr |= Bit(pin);
                    kv::IrqLatch(pio::IRQ_BASE + pin);
                }
            }
        }
        for (const Edge &e : edges) {
            NotifyLevel(e.pin, e.from, e.to);
        }
        if (++rounds >= kMaxSettleRounds) {
            kv::ModelError("pio: line levels do not come to rest (observers keep changing them)");
            // Dropping the marks ends the loop; these lines keep their last reported level_ until
            // something marks them dirty again.
            for (uint32_t &d : dirty_) d = 0;
            break;
        }
    } while (pending_ || AnyDirty());
    settling_ = false;
}

// Iterates over a snapshot of the ids because observers may add or remove entries in the map. One
// removed meanwhile is skipped by the lookup, and one added meanwhile first hears of the next
// edge.
void Pio::NotifyLevel(unsigned pin, bool oldLevel, bool newLevel) {
    std::vector<unsigned> ids;
    for (const auto &o : levelObservers_) {
        ids.push_back(o.first);
    }
    for (unsigned id : ids) {
        auto it = levelObservers_.find(id);
        if (it != levelObservers_.end()) {
            LevelObserver fn = it->second;  // a copy: the observer may remove itself
            fn(pin, oldLevel, newLevel);
        }
    }
}

// Uses the same id snapshot and copied function as NotifyLevel, for the same reason.
void Pio::NotifyConfig(unsigned pin) {
    std::vector<unsigned> ids;
    for (const auto &o : configObservers_) {
        ids.push_back(o.first);
    }
    for (unsigned id : ids) {
        auto it = configObservers_.find(id);
        if (it != configObservers_.end()) {
            ConfigObserver fn = it->second;
            fn(pin);
        }
    }
}

bool Pio::Level(unsigned pin) const {
    if (!ValidPin(pin)) {
        return false;
    }
    kv::BusGuard g;
    return Compute(pin);
}

PinFunction Pio::Function(unsigned pin) const {
    if (!ValidPin(pin)) {
        return PinFunction::Input;
    }
    kv::BusGuard g;
    return ConfigOf(pin).function;
}

bool Pio::PullUp(unsigned pin) const {
    if (!ValidPin(pin)) {
        return false;
    }
    kv::BusGuard g;
    return ConfigOf(pin).pullUp;
}

bool Pio::OpenDrain(unsigned pin) const {
    if (!ValidPin(pin)) {
        return false;
    }
    kv::BusGuard g;
    return ConfigOf(pin).openDrain;
}

// Returns the output data bit, not the line: an input with odsr 0 gives false here even while its
// pull-up makes Level true.
bool Pio::OutputLevel(unsigned pin) const {
    if (!ValidPin(pin)) {
        return false;
    }
    kv::BusGuard g;
    return (ports_[pin / pio::LINES]->s_.odsr & Bit(pin)) != 0;
}

}  // namespace sim
