// AC97 controller: mode, slot assignment, channel A with its PDC (16-bit units), the codec channel and
// the AC-link frames that move samples between channel A and the codec.
//
// Channel A status: UNRUN latches when the DAC wants a sample and the transmit side is empty, OVRUN when
// an ADC sample arrives and the receive side is full (or stopped); both clear when CASR is read. ENDTX /
// ENDRX are the PDC's latched end flags, TXBUFE / RXBUFF live. The line is up while CASR & CAMR & 0xCC24
// is not 0 and IMR has the channel A event bit.
//
// Codec channel: a command written to COTHR (bits 16-22 index, bit 23 read, bits 0-15 value) goes to
// the codec at once; a read is answered in CORHR with RXRDY in COSR. Reading COSR returns the status and
// clears RXRDY (a stale answer), TXRDY is set while the channel is free. Faults: TXRDY never set, reads
// never answered, answers late (after a delay on simulated time), writes dropped.
//
// Frames: 48000 per second, either on simulated time (the default: due frames run every simulated
// millisecond) or stepped by the test. With variable rate on in MR and in the codec, a direction moves
// one sample in rate/48000 of the frames, otherwise in every frame: a left/right pair from channel A to
// the DAC when OCA gives slots 3 and 4 to channel A, an ADC sample to channel A when ICA gives it slot 3,
// only while MR enables the link, CAMR the channel and the converter is powered.
//
// The block runs on its peripheral clock: enabling the link while the clock is stopped is a driver error.
//
// Simplifications: channel A only (no channel B, no codec-channel interrupts), 16-bit samples only, the
// link's slot timing is not modelled (a frame is one step).
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/ac97/codec.h"
#include "sim/model.h"
#include "sim/pdc.h"
#include "sim/pmc.h"

namespace sim {

namespace ac97 {

constexpr uint32_t BASE = 0xFFFA0000;
constexpr uint32_t WINDOW = 0x128;
constexpr unsigned ID = 18;

// Registers.
constexpr uint32_t MR = 0x08;     // mode
constexpr uint32_t ICA = 0x10;    // input channel assignment
constexpr uint32_t OCA = 0x14;    // output channel assignment
constexpr uint32_t CASR = 0x28;   // channel A status (UNRUN, OVRUN clear on read)
constexpr uint32_t CAMR = 0x2C;   // channel A mode
constexpr uint32_t CORHR = 0x40;  // codec channel receive holding
constexpr uint32_t COTHR = 0x44;  // codec channel transmit holding
constexpr uint32_t COSR = 0x48;   // codec channel status
constexpr uint32_t IER = 0x54;    // interrupt enable
constexpr uint32_t IDR = 0x58;    // interrupt disable
constexpr uint32_t IMR = 0x5C;    // interrupt mask

constexpr uint32_t MR_ENA = 0x1;
constexpr uint32_t MR_VRA = 0x4;
constexpr uint32_t SLOT_MASK = 0x7;      // 3 bits per slot in ICA / OCA
constexpr uint32_t SLOT_CHANNEL_A = 0x1;
constexpr unsigned SLOT4_SHIFT = 3;

constexpr uint32_t CAMR_SIZE_MASK = 0x30000;
constexpr uint32_t CAMR_SIZE_16 = 0x20000;
constexpr uint32_t CAMR_CEN = 0x200000;
constexpr uint32_t CAMR_PDCEN = 0x400000;

constexpr uint32_t UNRUN = 0x4;
constexpr uint32_t OVRUN = 0x20;
constexpr uint32_t ENDTX = 0x400;
constexpr uint32_t TXBUFE = 0x800;
constexpr uint32_t ENDRX = 0x4000;
constexpr uint32_t RXBUFF = 0x8000;
constexpr uint32_t EVENTS = 0xCC24;

constexpr uint32_t COSR_TXRDY = 0x1;
constexpr uint32_t COSR_RXRDY = 0x10;
constexpr uint32_t COTHR_READ = 0x800000;
constexpr unsigned COTHR_INDEX_SHIFT = 16;
constexpr uint32_t COTHR_INDEX_MASK = 0x7F;
constexpr uint32_t COTHR_VALUE_MASK = 0xFFFF;

constexpr uint32_t IMR_CAEVT = 0x8;
constexpr uint32_t INT_MASK = 0xFF;

constexpr unsigned FRAME_RATE = 48000;
constexpr uint64_t TICK_US = 1000;        // timed frames run every simulated millisecond
constexpr uint64_t LATE_ANSWER_US = 20000;

}  // namespace ac97

class Ac97c : public Model {
public:
    enum class CodecFault {
        None,
        NeverTxReady,  // COSR never shows TXRDY: no command is taken
        NoAnswer,      // reads are never answered
        LateAnswer,    // reads are answered after LATE_ANSWER_US
        IgnoreWrites,  // write commands are taken and dropped
    };
    enum class Frames { Timed, Stepped };

    struct State {
        uint32_t mr, ica, oca, camr, imr;
        bool unrun, ovrun;  // latched until CASR is read
        uint32_t corhr;
        bool rxrdy;
    };

    Ac97c(Codec &codec, const Pmc &pmc);
    ~Ac97c() override;

    Codec &codec() { return codec_; }
    Pdc &pdc() { return pdc_; }

    void SetCodecFault(CodecFault f) { fault_ = f; }
    // Every word written to COTHR, in order.
    const std::vector<uint32_t> &Commands() const { return commands_; }
    void ClearCommands() { commands_.clear(); }

    void SetFrameMode(Frames mode);
    // Runs n frames now (stepped mode, or a test moving time by hand).
    void RunFrames(uint64_t n);
    uint64_t FramesRun() const { return frames_; }

    State Regs() const;
    uint32_t Status() const;

    void Update() override;
    void Reset() override;

private:
    uint32_t ReadStatus();
    uint32_t ReadCodecStatus();
    void WriteCommand(uint32_t v);
    void Answer(uint16_t value);
    void Frame();
    void PlaybackSample(bool vra);
    void CaptureSample(bool vra);
    void StartTicks();
    void Tick();
    void PdcChanged();

    void WriteMode(uint32_t v);

    Codec &codec_;
    const Pmc &pmc_;
    Pdc pdc_;
    State s_{};
    CodecFault fault_ = CodecFault::None;
    std::vector<uint32_t> commands_;
    Frames mode_ = Frames::Timed;
    uint64_t frames_ = 0;
    uint64_t tickStartUs_ = 0;
    uint64_t tickFrames_ = 0;
    kv::SimEvent tick_ = 0;
    uint32_t dacPhase_ = 0;
    uint32_t adcPhase_ = 0;
    bool rxWasEnabled_ = false;
    bool inUpdate_ = false;
};

}  // namespace sim
