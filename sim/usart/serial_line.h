// A serial line between a USART and its far side: character frames, one character as the levels it puts
// on the wire, and how a receiver with its own frame and bit time samples them.
//
// Level convention on every line of this model set: 1 = high = mark (idle) on TXD and RXD; on the
// handshake and modem lines (RTS, CTS, DTR, DSR, DCD) low = asserted, high = not asserted.
#pragma once

#include <stdint.h>

namespace sim {

enum class Parity : unsigned { Even = 0, Odd = 1, Space = 2, Mark = 3, None = 4 };

// One character's frame: 5 to 8 data bits, parity, 1, 1.5 or 2 stop bits (in half bits: 2, 3, 4).
struct Frame {
    unsigned dataBits = 8;
    Parity parity = Parity::None;
    unsigned stopHalves = 2;

    unsigned ParityBits() const { return parity == Parity::None ? 0u : 1u; }
    // Bit periods of one character, in half bits: start, data, parity, stop.
    unsigned HalfBits() const { return 2 * (1 + dataBits + ParityBits()) + stopHalves; }
    double CharNs(double bitNs) const { return bitNs * HalfBits() / 2.0; }
};

// One character on the wire: the levels of its bit periods, least significant first (start bit first).
struct WireChar {
    uint32_t levels = 0;
    unsigned bits = 0;     // bit periods in levels (a half stop bit counts as one)
    double bitNs = 0;      // length of one bit period
    double charNs = 0;     // length of the whole character
    bool brk = false;      // the line held low for the whole character and its stop bits
    double endNs = 0;      // simulated time at which the character ended on the line
};

// What a receiver makes of a character.
struct Decoded {
    uint8_t data = 0;
    bool frameError = false;
    bool parityError = false;
    bool brk = false;
};

// Faults a sender can put into a character.
struct CharFaults {
    bool badParity = false;
    bool badStop = false;
};

WireChar EncodeChar(const Frame &f, double bitNs, uint8_t data, CharFaults faults = {});
WireChar EncodeBreak(const Frame &f, double bitNs);
// Samples each bit in the middle of the receiver's own bit periods; past the sender's bits the line is
// idle (mark).
Decoded DecodeChar(const Frame &f, double bitNs, const WireChar &w);

}  // namespace sim
