/*
 * Converts a byte to the levels of a character on the wire and samples such levels back into a
 * byte with error flags. Sender and receiver each bring their own frame and bit time, so
 * mismatched settings show up as wrong data or errors.
 */
#include "sim/usart/serial_line.h"

namespace sim {

namespace {

// 0x07 has three ones, so Even gives 1 and Odd gives 0.
bool ParityBit(Parity p, uint8_t data, unsigned dataBits) {
    unsigned ones = 0;
    for (unsigned i = 0; i < dataBits; ++i) {
        ones += (data >> i) & 1u;
    }
    switch (p) {
    case Parity::Even: return (ones & 1u) != 0;
    case Parity::Odd: return (ones & 1u) == 0;
    case Parity::Mark: return true;
    case Parity::Space:
    case Parity::None: break;
    }
    return false;
}

bool LevelAt(const WireChar &w, double t) {
    if (w.brk) {
        // A break is low for its whole length, then the line is idle.
        return t >= w.charNs;
    }
    unsigned index = unsigned(t / w.bitNs);
    return index >= w.bits || ((w.levels >> index) & 1u) != 0;
}

}  // namespace

WireChar EncodeChar(const Frame &f, double bitNs, uint8_t data, CharFaults faults) {
    WireChar w;
    unsigned bit = 1;  // the start bit (0) is bit 0
    for (unsigned i = 0; i < f.dataBits; ++i, ++bit) {
        w.levels |= uint32_t((data >> i) & 1u) << bit;
    }
    if (f.parity != Parity::None) {
        bool p = ParityBit(f.parity, data, f.dataBits) != faults.badParity;
        w.levels |= uint32_t(p) << bit++;
    }
    // One and a half stop bits (3 halves) take two levels; charNs keeps the true length.
    unsigned stopBits = (f.stopHalves + 1) / 2;
    for (unsigned i = 0; i < stopBits; ++i, ++bit) {
        if (!faults.badStop) {
            w.levels |= 1u << bit;
        }
    }
    w.bits = bit;
    w.bitNs = bitNs;
    w.charNs = f.CharNs(bitNs);
    return w;
}

WireChar EncodeBreak(const Frame &f, double bitNs) {
    WireChar w;
    w.bits = (f.HalfBits() + 1) / 2;
    w.bitNs = bitNs;
    w.charNs = f.CharNs(bitNs);
    w.brk = true;
    return w;
}

Decoded DecodeChar(const Frame &f, double bitNs, const WireChar &w) {
    Decoded d;
    // A receiver at twice the sender's rate samples its bit 1 at 0.75 of a sender bit, still
    // inside the start bit.
    auto sample = [&](unsigned bit) { return LevelAt(w, (bit + 0.5) * bitNs); };
    unsigned bit = 1;
    bool allLow = true;
    for (unsigned i = 0; i < f.dataBits; ++i, ++bit) {
        bool level = sample(bit);
        allLow = allLow && !level;
        d.data |= uint8_t(unsigned(level) << i);
    }
    if (f.parity != Parity::None) {
        bool level = sample(bit++);
        allLow = allLow && !level;
        d.parityError = level != ParityBit(f.parity, d.data, f.dataBits);
    }
    bool stop = sample(bit);
    d.frameError = !stop;
    // A zero byte with a good stop bit is data, not a break.
    d.brk = allLow && !stop;
    return d;
}

}  // namespace sim
