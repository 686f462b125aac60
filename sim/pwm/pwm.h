// PWM controller: four channels, each with a prescaled clock, a period and a duty count, and its output
// on a PIO line under peripheral B.
//
// A channel runs from a write of its bit to the enable register until a write to the disable register,
// which stops it at once. While it runs, its mode, period and duty registers are locked: a write to
// them is ignored and reported as a driver error. The update register holds a duty count that takes
// effect at the start of the next period (at the enable when the channel is stopped).
//
// Waveform: the channel clock is the master clock / 2^k (k = the prescaler field, 0 to 10). A period
// lasts CPRD channel clocks. With the polarity bit (0x200) clear the output is low for the first CDTY
// clocks of the period and high for the rest; with it set the output is high for the duty and low for
// the rest. A period count of 0 gives no waveform: the output stays high with the polarity bit clear,
// low with it set. A stopped channel drives its line low. The level is driven on the channel's pin only while
// the line is handed to peripheral B; edges fall on simulated time, rounded to whole microseconds.
//
// Simplifications: left-aligned periods only; the prescaler's two divided clocks (fields 11 and 12) and
// waveforms whose period is under 20 us on the pin are not modelled (the
// registers still read back). The period interrupt flags latch at each period end and clear on read.
#pragma once

#include <stdint.h>

#include "sim/model.h"
#include "sim/pio.h"

namespace sim {

namespace pwm {

constexpr uint32_t BASE = 0xFFFB8000;
constexpr uint32_t WINDOW = 0x600;
constexpr unsigned ID = 20;  // peripheral identifier and interrupt number
constexpr unsigned CHANNELS = 4;
constexpr uint32_t DEFAULT_MCK = 100000000;

// Registers.
constexpr uint32_t MR = 0x00;   // mode (stored)
constexpr uint32_t ENA = 0x04;  // enable (write only)
constexpr uint32_t DIS = 0x08;  // disable (write only)
constexpr uint32_t SR = 0x0C;   // status: bit n while channel n runs
constexpr uint32_t IER = 0x10;  // interrupt enable
constexpr uint32_t IDR = 0x14;  // interrupt disable
constexpr uint32_t IMR = 0x18;  // interrupt mask
constexpr uint32_t ISR = 0x1C;  // period-end flags, cleared by a read

constexpr uint32_t CH_BASE = 0x200;
constexpr uint32_t CH_STRIDE = 0x20;
constexpr uint32_t CMR = 0x00;   // channel mode: prescaler, polarity
constexpr uint32_t CDTY = 0x04;  // duty count
constexpr uint32_t CPRD = 0x08;  // period count
constexpr uint32_t CCNT = 0x0C;  // counter (read only)
constexpr uint32_t CUPD = 0x10;  // duty at the next period

constexpr uint32_t CMR_CPRE_MASK = 0xF;
constexpr uint32_t CMR_CPRE_MAX = 10;
constexpr uint32_t CMR_CPOL = 0x200;
constexpr uint32_t CMR_MASK = CMR_CPRE_MASK | CMR_CPOL;
constexpr uint32_t COUNT_MASK = 0xFFFF;
constexpr uint32_t CHANNEL_MASK = (1u << CHANNELS) - 1;

constexpr unsigned PINS[CHANNELS] = {39, 40, 59, 61};

}  // namespace pwm

class Pwm : public Model {
public:
    struct Channel {
        uint32_t cmr, cdty, cprd, cupd;
        bool updatePending;
        bool running;
        uint64_t startUs;      // simulated time of the enable
        double periodStartUs;  // start of the running period (pin waveform)
        bool level;            // level the channel drives now
        double levelSinceUs;   // simulated time the waveform gave that level
        kv::SimEvent edge;     // next edge of the pin waveform, 0 when none
    };

    struct State {
        uint32_t mr, imr, isr;
        Channel ch[pwm::CHANNELS];
    };

    // The waveform a channel's registers give.
    struct Waveform {
        bool running;
        uint32_t clockHz;       // channel clock
        uint32_t periodCounts;
        uint32_t highCounts;    // counts of the period the output is high
        double frequencyHz;
        double highTimeUs;
    };

    explicit Pwm(Pio &pio);
    ~Pwm() override;

    // The master clock the channel clocks divide (the board's, 100 MHz by default).
    void SetMasterClock(uint32_t hz);
    State Regs() const;
    Waveform Wave(unsigned channel) const;
    // The level the channel drives now (on its pin while the line is under peripheral B).
    bool OutputLevel(unsigned channel) const;
    // When the waveform's last edge was due (the time thread runs it at or after that time).
    double LastEdgeUs(unsigned channel) const;

    void Update() override;
    void Reset() override;

private:
    uint32_t ChannelOffset(unsigned n, uint32_t reg) const { return pwm::CH_BASE + pwm::CH_STRIDE * n + reg; }
    void AddChannel(unsigned n);
    void WriteLocked(unsigned n, uint32_t *field, uint32_t value, const char *name);
    void Enable(uint32_t bits);
    void Disable(uint32_t bits);
    uint32_t Counter(unsigned n) const;
    uint32_t ClockHz(const Channel &c) const;
    double PeriodUs(const Channel &c) const;
    bool DutyLevel(const Channel &c) const { return (c.cmr & pwm::CMR_CPOL) != 0; }
    void StartPeriod(unsigned n);
    void EndDuty(unsigned n);
    void ScheduleAt(unsigned n, double atUs, void (Pwm::*step)(unsigned));
    void SetLevel(unsigned n, bool level, double atUs);
    void DrivePin(unsigned n);

    Pio &pio_;
    State s_{};
    uint32_t mck_ = pwm::DEFAULT_MCK;
    unsigned configObserver_ = 0;
};

}  // namespace sim
