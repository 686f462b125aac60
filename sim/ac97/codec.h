// An AC'97 codec on the AC-link: 64 16-bit registers with their reset values, converter power with its
// ready bits, variable-rate DAC and ADC, a DAC sink that records every sample pair it is given (with the
// rate and the output volume register at that moment) and counts the frames it starved, and an ADC
// source (a ramp or a test sequence) that records its position whenever capture starts.
//
// Simplifications: no analogue mixing (the volume registers are stored and recorded, not applied), no
// slot-request signalling, no secondary codec; the vendor identification is made up.
#pragma once

#include <stdint.h>

#include <vector>

namespace sim {

namespace codec {
constexpr unsigned REGISTERS = 64;  // 0x00 to 0x7E, even indexes
constexpr uint8_t RESET = 0x00;
constexpr uint8_t OUTPUT_VOLUME = 0x04;
constexpr uint8_t RECORD_GAIN = 0x1C;
constexpr uint8_t POWERDOWN = 0x26;
constexpr uint8_t EXT_AUDIO_ID = 0x28;
constexpr uint8_t EXT_AUDIO_CTRL = 0x2A;
constexpr uint8_t DAC_RATE = 0x2C;
constexpr uint8_t ADC_RATE = 0x32;
constexpr uint8_t VENDOR_ID1 = 0x7C;
constexpr uint8_t VENDOR_ID2 = 0x7E;

constexpr uint16_t VENDOR1 = 0x4B56;  // "KV"
constexpr uint16_t VENDOR2 = 0x3741;  // "7A"
constexpr uint16_t MUTE = 0x8000;
constexpr uint16_t ATTENUATION = 0x3F3F;
constexpr uint16_t VRA = 0x0001;
constexpr uint16_t PD_ADC = 0x0100;
constexpr uint16_t PD_DAC = 0x0200;
constexpr uint16_t PD_MASK = 0xFF00;
constexpr uint16_t READY_ADC = 0x0001;
constexpr uint16_t READY_DAC = 0x0002;
constexpr uint16_t READY_ANL = 0x0004;
constexpr uint16_t READY_REF = 0x0008;
constexpr uint16_t FIXED_RATE = 48000;
constexpr int16_t RAMP_STEP = 37;
}  // namespace codec

class Codec {
public:
    // One sample pair the DAC received.
    struct Pair {
        int16_t left, right;
        uint16_t rate;        // DAC rate in effect
        uint16_t volume;      // register 0x04 in effect (mute bit 15, attenuation 0x3F3F)
        uint64_t underruns;   // starved frames before this pair
        bool Muted() const { return (volume & codec::MUTE) != 0; }
        uint16_t Attenuation() const { return volume & codec::ATTENUATION; }
    };

    Codec();
    void Reset();

    uint16_t Read(uint8_t index) const;
    void Write(uint8_t index, uint16_t value);
    // The raw stored value (no read side logic), for tests.
    uint16_t Stored(uint8_t index) const { return regs_[(index >> 1) % codec::REGISTERS]; }

    bool VariableRate() const { return (regs_[codec::EXT_AUDIO_CTRL >> 1] & codec::VRA) != 0; }
    bool DacPowered() const { return (regs_[codec::POWERDOWN >> 1] & codec::PD_DAC) == 0; }
    bool AdcPowered() const { return (regs_[codec::POWERDOWN >> 1] & codec::PD_ADC) == 0; }
    uint16_t DacRate() const { return Read(codec::DAC_RATE); }
    uint16_t AdcRate() const { return Read(codec::ADC_RATE); }

    // DAC sink.
    void DacPair(int16_t left, int16_t right);
    void DacUnderrun() { ++underruns_; }
    const std::vector<Pair> &Received() const { return pairs_; }
    uint64_t Underruns() const { return underruns_; }
    void ClearSink();

    // ADC source: a ramp (the default) or a repeating test sequence.
    static int16_t RampSample(uint64_t position) { return (int16_t)(uint16_t)(position * codec::RAMP_STEP); }
    void SetSequence(std::vector<int16_t> samples) { sequence_ = std::move(samples); }
    int16_t SourceSample(uint64_t position) const;
    int16_t NextAdc() { return SourceSample(position_++); }
    uint64_t Position() const { return position_; }
    void MarkCaptureStart() { starts_.push_back(position_); }
    const std::vector<uint64_t> &CaptureStarts() const { return starts_; }

private:
    uint16_t regs_[codec::REGISTERS];
    std::vector<Pair> pairs_;
    uint64_t underruns_ = 0;
    std::vector<int16_t> sequence_;
    uint64_t position_ = 0;
    std::vector<uint64_t> starts_;
};

}  // namespace sim
