/*
 * Answers a driver that works the converter through PIO lines, by following the level changes
 * OnLevel receives. Chip select low opens a command; rising clocks shift it in, and falling clocks
 * start the conversion, end the busy time and put out the result bit by bit. The phase in s_
 * decides what a clock edge means, and chip select high returns it to Idle from any phase.
 */
#include "sim/spi/touch_converter.h"

namespace sim {

namespace {

// Driver id of the converter's outputs on the PIO lines.
const uint32_t kDriverId = 0x70C4;
const uint16_t kByteMask = 0xFF;

}  // namespace

TouchConverter::TouchConverter(Pio &pio) : pio_(pio) {
    kv::BusGuard g;
    observer_ = pio_.AddObserver([this](unsigned pin, bool from, bool to) { OnLevel(pin, from, to); });
    Float();
    DrivePen();
}

TouchConverter::~TouchConverter() {
    kv::BusGuard g;
    // Goes first, so that releasing the lines cannot call OnLevel on an object being destroyed.
    pio_.RemoveObserver(observer_);
    pio_.ReleaseLine(touch::PIN_DOUT, kDriverId);
    pio_.ReleaseLine(touch::PIN_BUSY, kDriverId);
    pio_.ReleaseLine(touch::PIN_PENIRQ, kDriverId);
}

void TouchConverter::SetX(uint16_t x) {
    kv::BusGuard g;
    // Masked, not clamped: bits outside the mask are dropped. A conversion reads the position when
    // it starts, so a result being clocked out does not change.
    s_.x = x & touch::MAX_VALUE;
}

void TouchConverter::SetY(uint16_t y) {
    kv::BusGuard g;
    s_.y = y & touch::MAX_VALUE;
}

void TouchConverter::SetPosition(uint16_t x, uint16_t y) {
    kv::BusGuard g;
    // Holding the guard over both calls keeps other holders of it from seeing half a move; the
    // setters take it again inside.
    SetX(x);
    SetY(y);
}

void TouchConverter::SetPenDown(bool down) {
    kv::BusGuard g;
    s_.penDown = down;
    DrivePen();
}

bool TouchConverter::PenDown() const {
    kv::BusGuard g;
    return s_.penDown;
}

void TouchConverter::SetReply(ReplyFn fn) {
    kv::BusGuard g;
    reply_ = std::move(fn);
}

void TouchConverter::SetStuckBusy(bool stuck) {
    kv::BusGuard g;
    s_.stuckBusy = stuck;
}

unsigned TouchConverter::Conversions() const {
    kv::BusGuard g;
    return (unsigned)commands_.size();
}

std::vector<uint8_t> TouchConverter::Commands() const {
    kv::BusGuard g;
    return commands_;
}

void TouchConverter::ClearHistory() {
    kv::BusGuard g;
    commands_.clear();
}

void TouchConverter::Reset() {
    kv::BusGuard g;
    s_ = State();
    reply_ = nullptr;
    commands_.clear();
    Float();
    DrivePen();
}

void TouchConverter::OnLevel(unsigned pin, bool oldLevel, bool newLevel) {
    if (pin == touch::PIN_CS) {
        OnChipSelect(newLevel);
        return;
    }
    // Clock edges are ignored until chip select falls; chip select itself is handled above in
    // whatever phase.
    if (pin != touch::PIN_DCLK || s_.phase == Phase::Idle) {
        return;
    }
    if (newLevel && !oldLevel) {
        OnRisingClock();
    } else if (!newLevel && oldLevel) {
        OnFallingClock();
    }
}

void TouchConverter::OnChipSelect(bool level) {
    if (level) {
        s_.phase = Phase::Idle;
        Float();
        return;
    }
    s_.phase = Phase::Command;
    s_.command = 0;
    s_.commandBits = 0;
    DriveOutputs(false, false);
}

// The converter latches DIN on the rising edge; zeros before the start bit are not counted.
void TouchConverter::OnRisingClock() {
    if (s_.phase != Phase::Command || s_.commandBits == touch::COMMAND_BITS) {
        return;
    }
    bool din = pio_.Level(touch::PIN_DIN);
    // The first one is the start bit and is kept: DIN 0, 0, 1, 0, 1 gives a count of 3 and command
    // 0b101.
    if (s_.commandBits == 0 && !din) {
        return;
    }
    s_.command = uint8_t(((s_.command << 1) | (din ? 1 : 0)) & kByteMask);
    ++s_.commandBits;
}

// BUSY and DOUT change on the falling edge, so the controller reads them while the clock is high.
void TouchConverter::OnFallingClock() {
    switch (s_.phase) {
        case Phase::Command:
            if (s_.commandBits == touch::COMMAND_BITS) {
                StartConversion();
            }
            break;
        case Phase::Busy:
            // While stuck, BUSY stays high and falling clocks change nothing; otherwise the edge
            // that lowers BUSY also gives the first result bit.
            if (!s_.stuckBusy) {
                s_.phase = Phase::Data;
                GiveNextBit();
            }
            break;
        case Phase::Data:
            GiveNextBit();
            break;
        case Phase::Idle:
        case Phase::Done:
            break;
    }
}

void TouchConverter::StartConversion() {
    commands_.push_back(s_.command);
    s_.resultBits = (s_.command & touch::CMD_MODE_8BIT) ? touch::RESULT_BITS_8BIT : touch::RESULT_BITS;
    uint16_t value = Convert(s_.command) & touch::MAX_VALUE;
    // In 8-bit mode the converter gives the upper eight bits of the conversion.
    s_.result = uint16_t(value >> (touch::RESULT_BITS - s_.resultBits));
    s_.bitsGiven = 0;
    s_.phase = Phase::Busy;
    DriveOutputs(true, false);
}

void TouchConverter::GiveNextBit() {
    // Tested before giving a bit, so the last one holds until the next falling edge; that edge
    // lowers DOUT and ends the reply until chip select falls again.
    if (s_.bitsGiven == s_.resultBits) {
        s_.phase = Phase::Done;
        DriveOutputs(false, false);
        return;
    }
    // Most significant bit first: for an 8-bit result the shift runs from 7 down to 0.
    unsigned shift = s_.resultBits - 1 - s_.bitsGiven;
    ++s_.bitsGiven;
    DriveOutputs(false, ((s_.result >> shift) & 1) != 0);
}

uint16_t TouchConverter::Convert(uint8_t command) const {
    // A reply function gets the whole command byte and overrides the set position; StartConversion
    // still masks what it returns.
    if (reply_) {
        return reply_(command);
    }
    switch ((command & touch::CMD_CHANNEL_MASK) >> touch::CMD_CHANNEL_SHIFT) {
        case touch::CHANNEL_X:
            return s_.x;
        case touch::CHANNEL_Y:
            return s_.y;
        default:
            return 0;
    }
}

void TouchConverter::DriveOutputs(bool busy, bool dout) {
    pio_.DriveLine(touch::PIN_BUSY, kDriverId, busy);
    pio_.DriveLine(touch::PIN_DOUT, kDriverId, dout);
}

void TouchConverter::Float() {
    pio_.ReleaseLine(touch::PIN_BUSY, kDriverId);
    pio_.ReleaseLine(touch::PIN_DOUT, kDriverId);
}

// The pen line is open drain with a board pull-up: low while the pen is down.
void TouchConverter::DrivePen() { pio_.DriveLine(touch::PIN_PENIRQ, kDriverId, !s_.penDown); }

}  // namespace sim
