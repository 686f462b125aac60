// PIO controllers A..E: 32 lines each, pin = port * 32 + line. Each line is under PIO control (input or
// output, push-pull or open drain) or handed to peripheral A or B, with an optional pull-up.
//
// Line level: a push-pull PIO output drives its output level; an open-drain output drives only a 0 and
// otherwise leaves the line to the external drivers; an input or peripheral line follows the external
// drivers. External drivers (tests, device models, and the peripheral models of lines handed to a
// peripheral) combine as a wired-AND; a line nobody drives reads 1 with its pull-up, else 0.
//
// Every level change latches pio::ISR and kv::IrqLatch(64 + pin). The per-port interrupt of the
// controller is not modelled: the kernel takes each line's change as an interrupt of its own.
//
// Observers run synchronously with the bus lock held. They may drive lines and access PIO registers;
// changes made from inside an observer are settled after the current round of notifications.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>

#include "sim/model.h"

namespace sim {

namespace pio {

constexpr uint32_t BASE = 0xFFFFF200;  // port A; port p at BASE + p * WINDOW
constexpr uint32_t WINDOW = 0x200;
constexpr unsigned PORTS = 5;
constexpr unsigned LINES = 32;
constexpr unsigned PINS = PORTS * LINES;
constexpr unsigned IRQ_BASE = 64;  // interrupt number of pin p is 64 + p

// Registers: set / clear / status triples.
constexpr uint32_t PER = 0x00;   // PIO enable (line under PIO control)
constexpr uint32_t PDR = 0x04;   // PIO disable (line to the peripheral)
constexpr uint32_t PSR = 0x08;   // 1 = PIO, 0 = peripheral
constexpr uint32_t OER = 0x10;   // output enable
constexpr uint32_t ODR = 0x14;   // output disable
constexpr uint32_t OSR = 0x18;   // 1 = output
constexpr uint32_t IFER = 0x20;  // glitch filter enable (stored only)
constexpr uint32_t IFDR = 0x24;
constexpr uint32_t IFSR = 0x28;
constexpr uint32_t SODR = 0x30;  // set output data
constexpr uint32_t CODR = 0x34;  // clear output data
constexpr uint32_t ODSR = 0x38;  // output data status
constexpr uint32_t PDSR = 0x3C;  // line levels
constexpr uint32_t IER = 0x40;   // interrupt enable
constexpr uint32_t IDR = 0x44;
constexpr uint32_t IMR = 0x48;
constexpr uint32_t ISR = 0x4C;   // level change latch; a read clears it
constexpr uint32_t MDER = 0x50;  // multi-drive (open drain) enable
constexpr uint32_t MDDR = 0x54;
constexpr uint32_t MDSR = 0x58;
// The pull-up status reads 1 for a DISABLED pull-up, as on the silicon family this controller follows.
constexpr uint32_t PUDR = 0x60;  // pull-up disable
constexpr uint32_t PUER = 0x64;  // pull-up enable
constexpr uint32_t PUSR = 0x68;  // 1 = pull-up disabled
constexpr uint32_t ASR = 0x70;   // select peripheral A
constexpr uint32_t BSR = 0x74;   // select peripheral B
constexpr uint32_t ABSR = 0x78;  // 0 = A, 1 = B

}  // namespace pio

enum class PinFunction { PeriphA, PeriphB, Input, Output };

class Pio;

// One controller's register window. Power-on: every line under PIO control as an input, pull-ups
// enabled, push-pull, output data 0, peripheral A selected, interrupts masked.
class PioPort : public Model {
public:
    struct State {
        uint32_t psr, osr, ifsr, odsr, imr, isr, mdsr, pusr, absr;
    };

    PioPort(Pio &owner, unsigned index);
    ~PioPort() override;
    void Reset() override;  // registers only; Pio::Reset also settles the lines

    const State &Regs() const { return s_; }

private:
    friend class Pio;
    void WriteBits(uint32_t State::*reg, uint32_t bits, bool set);

    Pio &pio_;
    unsigned index_;
    State s_;
};

class Pio {
public:
    using LevelObserver = std::function<void(unsigned pin, bool oldLevel, bool newLevel)>;
    using ConfigObserver = std::function<void(unsigned pin)>;

    Pio();
    ~Pio();
    Pio(const Pio &) = delete;
    Pio &operator=(const Pio &) = delete;

    bool Attach();
    void Detach();
    void Reset();  // every port to power-on; the external drivers stay
    PioPort &Port(unsigned index) { return *ports_[index]; }

    // External drivers of a line (wired-AND); a driver is any id its user picks.
    void DriveLine(unsigned pin, uint32_t driverId, bool level);
    void ReleaseLine(unsigned pin, uint32_t driverId);

    // Observers of level changes and of function/direction/pull-up/open-drain changes; the returned id
    // removes them (a device model does so before it goes away).
    unsigned AddObserver(LevelObserver fn);
    unsigned AddConfigObserver(ConfigObserver fn);
    void RemoveObserver(unsigned id);

    // Queries.
    bool Level(unsigned pin) const;
    PinFunction Function(unsigned pin) const;
    bool PullUp(unsigned pin) const;
    bool OpenDrain(unsigned pin) const;
    bool OutputLevel(unsigned pin) const;

private:
    friend class PioPort;
    struct Config {
        PinFunction function;
        bool pullUp;
        bool openDrain;
        bool operator!=(const Config &o) const {
            return function != o.function || pullUp != o.pullUp || openDrain != o.openDrain;
        }
    };
    bool ValidPin(unsigned pin) const;
    Config ConfigOf(unsigned pin) const;
    bool Compute(unsigned pin) const;
    // Called by a port after a register write: notifies configuration changes, then settles the levels.
    void AfterWrite(unsigned port, uint32_t bits, const Config (&before)[pio::LINES]);
    void MarkDirty(unsigned pin) { dirty_[pin / pio::LINES] |= 1u << (pin % pio::LINES); }
    bool AnyDirty() const;
    void Settle();
    void NotifyLevel(unsigned pin, bool oldLevel, bool newLevel);
    void NotifyConfig(unsigned pin);

    std::unique_ptr<PioPort> ports_[pio::PORTS];
    std::map<uint32_t, bool> drivers_[pio::PINS];
    bool level_[pio::PINS] = {};
    std::map<unsigned, LevelObserver> levelObservers_;
    std::map<unsigned, ConfigObserver> configObservers_;
    unsigned nextObserver_ = 1;
    uint32_t dirty_[pio::PORTS] = {};  // lines whose level may have changed since the last settle
    bool settling_ = false;
    bool pending_ = false;
};

}  // namespace sim
