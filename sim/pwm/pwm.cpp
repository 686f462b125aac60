/*
 * Produces PWM waveforms as timed events in simulated time. Enable starts a channel, after which
 * StartPeriod and EndDuty take turns scheduling each other through ScheduleAt until Disable
 * cancels the pending edge. Edge times are derived from periodStartUs, the exact start of the
 * period, and not from the time an event ran, so rounding to whole microseconds does not add up.
 * SetLevel records each level and DrivePin passes it to the Pio while the pin belongs to
 * peripheral B. Period flags gather in isr, and Update derives the interrupt line from them and
 * the mask.
 */
#include "sim/pwm/pwm.h"

#include <math.h>

#include <string>

#include "kv_bus.h"

namespace sim {

namespace {
const uint32_t kPinDriver = 0x50574D00;  // "PWM" + channel: driver id on the channel pins
const double kUsPerSecond = 1e6;
const double kMinPinPeriodUs = 20.0;  // faster waveforms are not put on the pin
}  // namespace

Pwm::Pwm(Pio &pio) : Model("pwm", pwm::BASE, pwm::WINDOW, pwm::ID), pio_(pio) {
    ReadBack(pwm::MR, "MR", &s_.mr);
    OnWrite(pwm::ENA, "ENA", [this](uint32_t v) { Enable(v & pwm::CHANNEL_MASK); });
    OnWrite(pwm::DIS, "DIS", [this](uint32_t v) { Disable(v & pwm::CHANNEL_MASK); });
    OnRead(pwm::SR, "SR", [this] {
        uint32_t sr = 0;
        for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
            sr |= s_.ch[n].running ? 1u << n : 0;
        }
        return sr;
    });
    OnWrite(pwm::IER, "IER", [this](uint32_t v) { s_.imr |= v & pwm::CHANNEL_MASK; Update(); });
    OnWrite(pwm::IDR, "IDR", [this](uint32_t v) { s_.imr &= ~v; Update(); });
    OnRead(pwm::IMR, "IMR", [this] { return s_.imr; });
    // Reading takes the flags and clears them, so Update has to follow to drop the interrupt line.
    OnRead(pwm::ISR, "ISR", [this] {
        uint32_t v = s_.isr;
        s_.isr = 0;
        Update();
        return v;
    });
    for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
        AddChannel(n);
    }
    // A pin can change hands while its channel runs or rests; this adds or withdraws the channel's
    // driver at that moment instead of at the next edge.
    configObserver_ = pio_.AddConfigObserver([this](unsigned pin) {
        for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
            if (pwm::PINS[n] == pin) {
                DrivePin(n);
            }
        }
    });
    Reset();
}

Pwm::~Pwm() {
    Detach();
    kv::BusGuard g;
    // The observer goes first, so that no pin change caused by releasing the lines can make this
    // object drive them again.
    pio_.RemoveObserver(configObserver_);
    for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
        pio_.ReleaseLine(pwm::PINS[n], kPinDriver + n);
    }
}

void Pwm::AddChannel(unsigned n) {
    static const char *const kNames[pwm::CHANNELS][5] = {
        {"CMR0", "CDTY0", "CPRD0", "CCNT0", "CUPD0"},
        {"CMR1", "CDTY1", "CPRD1", "CCNT1", "CUPD1"},
        {"CMR2", "CDTY2", "CPRD2", "CCNT2", "CUPD2"},
        {"CMR3", "CDTY3", "CPRD3", "CCNT3", "CUPD3"},
    };
    // The callbacks keep this reference. It stays valid because Reset assigns into s_ and never
    // moves it.
    Channel &c = s_.ch[n];
    OnWrite(ChannelOffset(n, pwm::CMR), kNames[n][0],
            [this, n, &c](uint32_t v) { WriteLocked(n, &c.cmr, v & pwm::CMR_MASK, "CMR"); });
    OnRead(ChannelOffset(n, pwm::CMR), kNames[n][0], [&c] { return c.cmr; });
    OnWrite(ChannelOffset(n, pwm::CDTY), kNames[n][1],
            [this, n, &c](uint32_t v) { WriteLocked(n, &c.cdty, v & pwm::COUNT_MASK, "CDTY"); });
    OnRead(ChannelOffset(n, pwm::CDTY), kNames[n][1], [&c] { return c.cdty; });
    OnWrite(ChannelOffset(n, pwm::CPRD), kNames[n][2],
            [this, n, &c](uint32_t v) { WriteLocked(n, &c.cprd, v & pwm::COUNT_MASK, "CPRD"); });
    OnRead(ChannelOffset(n, pwm::CPRD), kNames[n][2], [&c] { return c.cprd; });
    OnRead(ChannelOffset(n, pwm::CCNT), kNames[n][3], [this, n] { return Counter(n); });
    // The value waits here until StartPeriod takes it over as the new duty; a second write before
    // then replaces the first.
    OnWrite(ChannelOffset(n, pwm::CUPD), kNames[n][4], [this, &c](uint32_t v) {
        c.cupd = v & pwm::COUNT_MASK;
        c.updatePending = true;
    });
}

void Pwm::WriteLocked(unsigned n, uint32_t *field, uint32_t value, const char *name) {
    // A running channel's period and duty feed the edge times already in progress, so they are
    // locked; the duty can still change through CUPD.
    if (s_.ch[n].running) {
        kv::ModelError("pwm: " + std::string(name) + std::to_string(n) + " written while channel " +
                       std::to_string(n) + " runs (ignored)");
        return;
    }
    *field = value;
    Update();
}

void Pwm::Enable(uint32_t bits) {
    for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
        Channel &c = s_.ch[n];
        // Enabling a channel that already runs leaves its phase and counter undisturbed.
        if (!(bits & (1u << n)) || c.running) {
            continue;
        }
        // ClockHz gives 0 for such a clock, so the channel counts as running but gets no edges and
        // its counter stays at 0.
        if ((c.cmr & pwm::CMR_CPRE_MASK) > pwm::CMR_CPRE_MAX) {
            NotModelled("channel " + std::to_string(n) + " enabled on a divided clock");
        }
        c.running = true;
        c.startUs = kv::SimNowUs();
        c.periodStartUs = (double)c.startUs;
        StartPeriod(n);
    }
    Update();
}

void Pwm::Disable(uint32_t bits) {
    for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
        Channel &c = s_.ch[n];
        if (!(bits & (1u << n)) || !c.running) {
            continue;
        }
        c.running = false;
        // A nonzero edge is a pending event. It is cancelled so that it cannot act on a later run
        // of the channel.
        if (c.edge) {
            Cancel(c.edge);
            c.edge = 0;
        }
        // A stopped channel goes to 0 whatever its polarity.
        SetLevel(n, false, (double)kv::SimNowUs());
    }
    Update();
}

uint32_t Pwm::ClockHz(const Channel &c) const {
    uint32_t k = c.cmr & pwm::CMR_CPRE_MASK;
    // The prescaler value k divides by 2^k, so 3 gives mck_ / 8.
    return k <= pwm::CMR_CPRE_MAX ? mck_ >> k : 0;
}

double Pwm::PeriodUs(const Channel &c) const {
    uint32_t hz = ClockHz(c);
    return hz ? c.cprd * kUsPerSecond / hz : 0.0;
}

uint32_t Pwm::Counter(unsigned n) const {
    const Channel &c = s_.ch[n];
    if (!c.running || c.cprd == 0) {
        return 0;
    }
    // The count is derived from the time since the enable, not stepped: at 2 MHz with a period of
    // 1000, 1250 us give 2500 clocks and a counter of 500.
    uint64_t clocks = (uint64_t)((double)(kv::SimNowUs() - c.startUs) * ClockHz(c) / kUsPerSecond);
    return (uint32_t)(clocks % c.cprd);
}

// One period: the update register's duty takes effect, the duty part drives the duty level, and the
// next edge is scheduled. Periods too short for the pin hold the level the duty gives.
void Pwm::StartPeriod(unsigned n) {
    Channel &c = s_.ch[n];
    c.edge = 0;
    // Taken over before the level and the duty edge are worked out, so the new duty holds for this
    // whole period.
    if (c.updatePending) {
        c.cdty = c.cupd;
        c.updatePending = false;
    }
    // Only a duty strictly inside the period has an edge of its own. With a period of 100, a duty
    // of 25 splits it, while 0 or 100 holds one level throughout.
    bool split = c.cdty > 0 && c.cdty < c.cprd;
    SetLevel(n, c.cdty > 0 && c.cprd > 0 ? DutyLevel(c) : !DutyLevel(c), c.periodStartUs);
    double periodUs = PeriodUs(c);
    // Nothing is scheduled and no period flag is set on this path, which also covers a period of
    // 0.
    if (periodUs < kMinPinPeriodUs) {
        if (periodUs > 0 && pio_.Function(pwm::PINS[n]) == PinFunction::PeriphB) {
            NotModelled("channel " + std::to_string(n) + ": a period under 20 us on the pin");
        }
        return;
    }
    if (split) {
        // A 1000 us period with duty 25 of 100 ends its duty part 250 us after the start.
        ScheduleAt(n, c.periodStartUs + periodUs * c.cdty / c.cprd, &Pwm::EndDuty);
    } else {
        c.periodStartUs += periodUs;
        ScheduleAt(n, c.periodStartUs, &Pwm::StartPeriod);
        // A period with one level has no later step, so it is flagged right at its start.
        s_.isr |= 1u << n;
        Update();
    }
}

void Pwm::EndDuty(unsigned n) {
    Channel &c = s_.ch[n];
    c.edge = 0;
    double periodUs = PeriodUs(c);
    // periodStartUs must still be the start of the current period here; it moves on in the next
    // statement.
    SetLevel(n, !DutyLevel(c), c.periodStartUs + periodUs * c.cdty / c.cprd);
    c.periodStartUs += periodUs;
    ScheduleAt(n, c.periodStartUs, &Pwm::StartPeriod);
    s_.isr |= 1u << n;  // flagged at the period's last edge; the next period starts at its deadline
    Update();
}

void Pwm::ScheduleAt(unsigned n, double atUs, void (Pwm::*step)(unsigned)) {
    double now = (double)kv::SimNowUs();
    // Rounded up so that an edge never comes early: at time 100, an edge due at 250.4 waits 151
    // us. One already overdue runs with delay 0.
    uint64_t delay = atUs > now ? (uint64_t)ceil(atUs - now) : 0;
    s_.ch[n].edge = After(delay, [this, n, step] {
        if (s_.ch[n].running) {
            (this->*step)(n);
        }
    });
}

void Pwm::SetLevel(unsigned n, bool level, double atUs) {
    // Recorded even while the pin is used otherwise, so DrivePin can put out the right level when
    // the pin is handed over. The time is the exact edge time, which may lie slightly before the
    // current one.
    s_.ch[n].level = level;
    s_.ch[n].levelSinceUs = atUs;
    DrivePin(n);
}

void Pwm::DrivePin(unsigned n) {
    unsigned pin = pwm::PINS[n];
    if (pio_.Function(pin) == PinFunction::PeriphB) {
        pio_.DriveLine(pin, kPinDriver + n, s_.ch[n].level);
    } else {
        pio_.ReleaseLine(pin, kPinDriver + n);
    }
}

void Pwm::SetMasterClock(uint32_t hz) {
    kv::BusGuard g;
    // An edge already scheduled keeps its time; the new clock counts from the next calculation.
    mck_ = hz;
}

Pwm::State Pwm::Regs() const {
    kv::BusGuard g;
    return s_;
}

Pwm::Waveform Pwm::Wave(unsigned channel) const {
    kv::BusGuard g;
    const Channel &c = s_.ch[channel];
    Waveform w{};
    w.running = c.running;
    w.clockHz = ClockHz(c);
    w.periodCounts = c.cprd;
    // Clipped so that the subtraction below cannot wrap: a duty of 150 in a period of 100 counts
    // as 100, leaving 0 for the other level.
    uint32_t duty = c.cdty < c.cprd ? c.cdty : c.cprd;
    w.highCounts = DutyLevel(c) ? duty : c.cprd - duty;
    if (w.clockHz && c.cprd) {
        w.frequencyHz = (double)w.clockHz / c.cprd;
        w.highTimeUs = w.highCounts * kUsPerSecond / w.clockHz;
    }
    return w;
}

bool Pwm::OutputLevel(unsigned channel) const {
    kv::BusGuard g;
    return s_.ch[channel].level;
}

double Pwm::LastEdgeUs(unsigned channel) const {
    kv::BusGuard g;
    return s_.ch[channel].levelSinceUs;
}

void Pwm::Update() { SetIrq((s_.isr & s_.imr) != 0); }

void Pwm::Reset() {
    kv::BusGuard g;
    // Events go before the state, since clearing s_ also loses the edge handles.
    CancelEvents();
    s_ = State{};
    // The pins are driven again to bring the lines into step with the cleared levels.
    for (unsigned n = 0; n < pwm::CHANNELS; ++n) {
        DrivePin(n);
    }
    Update();
}

}  // namespace sim
