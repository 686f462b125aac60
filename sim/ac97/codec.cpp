/*
 * Keeps the codec's registers and applies their special rules on access: some are read-only, some
 * are computed when read, and the sample rates depend on the variable-rate bit. The controller
 * reaches it through Read and Write for commands, and through the DAC sink and ADC source for
 * samples. Registers have even indexes, so index >> 1 is the array position, such as 0x26 at 19.
 */
#include "sim/ac97/codec.h"

namespace sim {

namespace {

struct ResetValue {
    uint8_t index;
    uint16_t value;
};
// AC'97 reset values of the registers the board's codec has; the others reset to 0.
const ResetValue kResetValues[] = {
    {0x00, 0x0D50}, {0x02, 0x8000}, {0x04, 0x8000}, {0x06, 0x8000}, {0x0A, 0x0000}, {0x0C, 0x8008},
    {0x0E, 0x8008}, {0x10, 0x8808}, {0x12, 0x8808}, {0x14, 0x8808}, {0x16, 0x8808}, {0x18, 0x8808},
    {0x1A, 0x0000}, {0x1C, 0x8000}, {0x20, 0x0000}, {0x26, 0x0000}, {0x28, 0x0001}, {0x2A, 0x0000},
    {0x2C, codec::FIXED_RATE}, {0x32, codec::FIXED_RATE}, {0x7C, codec::VENDOR1}, {0x7E, codec::VENDOR2},
};

}  // namespace

Codec::Codec() { Reset(); }

// Restores registers only; recorded pairs, underruns and the ADC source's position stay.
void Codec::Reset() {
    for (uint16_t &r : regs_) r = 0;
    for (const ResetValue &rv : kResetValues) regs_[rv.index >> 1] = rv.value;
}

uint16_t Codec::Read(uint8_t index) const {
    // The modulo keeps an index above 0x7F inside the array: 0x80 gives 64 % 64 = 0.
    uint16_t v = regs_[(index >> 1) % codec::REGISTERS];
    switch (index) {
    case codec::POWERDOWN: {
        // Ready bits follow the power-down bits; the analogue and reference sections are always ready.
        uint16_t ready = codec::READY_ANL | codec::READY_REF;
        // With only the DAC powered down, a stored 0x0200 reads as 0x020D.
        if (!(v & codec::PD_ADC)) ready |= codec::READY_ADC;
        if (!(v & codec::PD_DAC)) ready |= codec::READY_DAC;
        return (uint16_t)((v & codec::PD_MASK) | ready);
    }
    case codec::DAC_RATE:
    case codec::ADC_RATE:
        return VariableRate() ? v : codec::FIXED_RATE;
    default:
        return v;
    }
}

void Codec::Write(uint8_t index, uint16_t value) {
    switch (index) {
    case codec::RESET:
        Reset();
        return;
    case codec::EXT_AUDIO_ID:
    case codec::VENDOR_ID1:
    case codec::VENDOR_ID2:
        return;  // read-only
    case codec::POWERDOWN:
        regs_[index >> 1] = value & codec::PD_MASK;
        return;
    case codec::EXT_AUDIO_CTRL:
        regs_[index >> 1] = value;
        // Turning variable rate off discards the programmed rates, so turning it on again starts
        // from 48000.
        if (!(value & codec::VRA)) {
            regs_[codec::DAC_RATE >> 1] = codec::FIXED_RATE;
            regs_[codec::ADC_RATE >> 1] = codec::FIXED_RATE;
        }
        return;
    case codec::DAC_RATE:
    case codec::ADC_RATE:
        if (VariableRate()) regs_[index >> 1] = value;  // fixed at 48000 without variable rate
        return;
    default:
        regs_[(index >> 1) % codec::REGISTERS] = value;
        return;
    }
}

void Codec::DacPair(int16_t left, int16_t right) {
    // Stores the rate, volume and underrun count with the pair, since later writes may change
    // them.
    pairs_.push_back(Pair{left, right, DacRate(), regs_[codec::OUTPUT_VOLUME >> 1], underruns_});
}

void Codec::ClearSink() {
    pairs_.clear();
    underruns_ = 0;
}

int16_t Codec::SourceSample(uint64_t position) const {
    if (sequence_.empty()) return RampSample(position);
    // The sequence repeats: with 3 samples, position 7 returns sample 1.
    return sequence_[position % sequence_.size()];
}

}  // namespace sim
