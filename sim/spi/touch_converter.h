// The board's resistive touch-screen converter (a 12-bit serial ADC) wired to the second SPI
// controller's lines, plus its pen-down line.
//
// The converter watches the lines through the PIO model, whatever function they carry: with chip
// select (pin 47) low it takes eight command bits from DIN (pin 45) on rising DCLK edges (pin 46),
// most significant first, leading zeros before the start bit ignored. On the falling edge after the
// eighth bit it starts the conversion: BUSY (pin 31) goes high for one clock, then DOUT (pin 44) gives
// the result on the following falling edges, most significant bit first (12 bits, or 8 in 8-bit
// mode), and zeros after it. With chip select high DOUT and BUSY float (they read 1 with the PIO
// pull-ups). The pen line (pin 15, interrupt 79) is low while the pen is down.
//
// Simplifications: the conversion is instant (no acquisition time); channels other than X and Y
// convert to 0; the pen line does not change during a conversion.
//
// Test use: SetPenDown() and SetPosition() (or SetX/SetY) between samples; SetReply() scripts the
// value of every conversion; SetStuckBusy() keeps BUSY high after the command.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

#include "sim/pio.h"

namespace sim {

namespace touch {

// Lines of the converter (pin numbers; port * 32 + line).
constexpr unsigned PIN_DOUT = 44;    // converter out, the controller's MISO
constexpr unsigned PIN_DIN = 45;     // converter in, MOSI
constexpr unsigned PIN_DCLK = 46;    // serial clock, SPCK
constexpr unsigned PIN_CS = 47;      // chip select (NPCS0 of the second controller), active low
constexpr unsigned PIN_BUSY = 31;    // high while the conversion runs
constexpr unsigned PIN_PENIRQ = 15;  // low while the pen is down
constexpr unsigned PEN_IRQ = pio::IRQ_BASE + PIN_PENIRQ;  // 79

// Command byte: S A2 A1 A0 MODE SER/DFR PD1 PD0.
constexpr uint8_t CMD_START = 0x80;
constexpr uint8_t CMD_CHANNEL_MASK = 0x70;
constexpr unsigned CMD_CHANNEL_SHIFT = 4;
constexpr uint8_t CMD_MODE_8BIT = 0x08;
constexpr unsigned CHANNEL_Y = 1;  // command 0x90
constexpr unsigned CHANNEL_X = 5;  // command 0xD0
constexpr uint8_t COMMAND_X = 0xD0;
constexpr uint8_t COMMAND_Y = 0x90;

constexpr unsigned COMMAND_BITS = 8;
constexpr unsigned RESULT_BITS = 12;
constexpr unsigned RESULT_BITS_8BIT = 8;
constexpr uint16_t MAX_VALUE = 0xFFF;

}  // namespace touch

class TouchConverter {
public:
    // Returns the 12-bit value of one conversion for a command byte.
    using ReplyFn = std::function<uint16_t(uint8_t command)>;

    explicit TouchConverter(Pio &pio);
    ~TouchConverter();
    TouchConverter(const TouchConverter &) = delete;
    TouchConverter &operator=(const TouchConverter &) = delete;

    // Pen position (12-bit values; higher bits are dropped) and pen line.
    void SetX(uint16_t x);
    void SetY(uint16_t y);
    void SetPosition(uint16_t x, uint16_t y);
    void SetPenDown(bool down);
    bool PenDown() const;

    // Scripted values: when set, every conversion asks it instead of using X and Y.
    void SetReply(ReplyFn fn);
    // Fault: BUSY stays high after the command until chip select rises; no bit is given.
    void SetStuckBusy(bool stuck);

    // What the converter has seen.
    unsigned Conversions() const;           // commands with a start bit, completed or not
    std::vector<uint8_t> Commands() const;  // their command bytes, in order
    void ClearHistory();

    // Idle, pen up, position 0, no fault, no history.
    void Reset();

private:
    enum class Phase { Idle, Command, Busy, Data, Done };
    // One state record for the converter.
    struct State {
        Phase phase = Phase::Idle;
        uint8_t command = 0;
        unsigned commandBits = 0;
        uint16_t result = 0;
        unsigned resultBits = 0;
        unsigned bitsGiven = 0;
        uint16_t x = 0;
        uint16_t y = 0;
        bool penDown = false;
        bool stuckBusy = false;
    };

    void OnLevel(unsigned pin, bool oldLevel, bool newLevel);
    void OnChipSelect(bool level);
    void OnRisingClock();
    void OnFallingClock();
    void StartConversion();
    void GiveNextBit();
    uint16_t Convert(uint8_t command) const;
    void DriveOutputs(bool busy, bool dout);
    void Float();
    void DrivePen();

    Pio &pio_;
    unsigned observer_ = 0;
    State s_;
    ReplyFn reply_;
    std::vector<uint8_t> commands_;
};

}  // namespace sim
