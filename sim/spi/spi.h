// SPI controller (master mode) with its peripheral DMA controller.
//
// Full duplex: every word sent yields one word received, from the slave on the selected chip select,
// from the transmitted word itself in local loopback, or all ones when no slave answers. Stages of one
// word: the transmit PDC fills the holding register (TDR), the word is shifted, the received word lands
// in RDR with RDRF set, and the receive PDC takes it from there one step later. A CPU read of RDR
// clears RDRF, so a read while the receive PDC is running can take a word away from it, as on the chip.
//
// Chip selects: fixed peripheral select only (MR.PCS, one line low per chip select 0..3; in decode
// mode MR.PCS is the device number 0..14 for an outside decoder and chip-select register PCS / 4 holds
// its settings). A chip select is asserted by the first word sent to it, stays asserted while words
// follow (and after the last one when its CSAAT bit is set), and is released by LASTXFER, by a word to
// another chip select, or by disabling the controller.
//
// Modes: Instant (default) runs every transfer to its end inside the register access that starts it;
// Clocked moves one word per step on simulated time, so a driver really waits for its interrupt.
// Words move only while the controller is enabled and its peripheral clock (in the PMC) is on.
//
// Simplifications: no serial timing (clock divider and delays are stored, not applied); TXEMPTY
// equals TDRE (no separate shifter stage); variable peripheral select, slave mode and mode-fault
// detection are not modelled (setting MR.PS or clearing MR.MSTR with words to send is a model error).
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/model.h"
#include "sim/pdc.h"
#include "sim/pio.h"
#include "sim/pmc.h"
#include "sim/spi/spi_slave.h"

namespace sim {

namespace spi {

constexpr uint32_t BASE0 = 0xFFFA4000;
constexpr uint32_t BASE1 = 0xFFFA8000;
constexpr uint32_t WINDOW = 0x4000;
constexpr unsigned ID0 = 14;  // peripheral identifier = interrupt number = clock bit
constexpr unsigned ID1 = 15;

// Registers.
constexpr uint32_t CR = 0x00;   // control (write-only)
constexpr uint32_t MR = 0x04;   // mode
constexpr uint32_t RDR = 0x08;  // receive data (read-only)
constexpr uint32_t TDR = 0x0C;  // transmit data (write-only)
constexpr uint32_t SR = 0x10;   // status (read-only)
constexpr uint32_t IER = 0x14;  // interrupt enable (write-only)
constexpr uint32_t IDR = 0x18;  // interrupt disable (write-only)
constexpr uint32_t IMR = 0x1C;  // interrupt mask (read-only)
constexpr uint32_t CSR0 = 0x30;  // chip-select registers 0..3, 4 bytes apart
constexpr unsigned CSR_COUNT = 4;
constexpr uint32_t CSR(unsigned n) { return CSR0 + 4 * n; }

// CR bits.
constexpr uint32_t CR_SPIEN = 1u << 0;
constexpr uint32_t CR_SPIDIS = 1u << 1;
constexpr uint32_t CR_SWRST = 1u << 7;
constexpr uint32_t CR_LASTXFER = 1u << 24;

// MR bits and fields.
constexpr uint32_t MR_MSTR = 1u << 0;
constexpr uint32_t MR_PS = 1u << 1;
constexpr uint32_t MR_PCSDEC = 1u << 2;
constexpr uint32_t MR_MODFDIS = 1u << 4;
constexpr uint32_t MR_LLB = 1u << 7;
constexpr unsigned MR_PCS_SHIFT = 16;
constexpr uint32_t MR_PCS_MASK = 0xFu << MR_PCS_SHIFT;
constexpr unsigned MR_DLYBCS_SHIFT = 24;
constexpr uint32_t PCS_NONE = 0xF;  // no chip select (plain) / no device (decode)

// SR bits (also the interrupt bits of IER/IDR/IMR).
constexpr uint32_t SR_RDRF = 1u << 0;
constexpr uint32_t SR_TDRE = 1u << 1;
constexpr uint32_t SR_MODF = 1u << 2;
constexpr uint32_t SR_OVRES = 1u << 3;
constexpr uint32_t SR_ENDRX = 1u << 4;
constexpr uint32_t SR_ENDTX = 1u << 5;
constexpr uint32_t SR_RXBUFF = 1u << 6;
constexpr uint32_t SR_TXBUFE = 1u << 7;
constexpr uint32_t SR_NSSR = 1u << 8;
constexpr uint32_t SR_TXEMPTY = 1u << 9;
constexpr uint32_t SR_SPIENS = 1u << 16;
constexpr uint32_t SR_IRQ_BITS = 0x3FF;

// CSR bits and fields.
constexpr uint32_t CSR_CPOL = 1u << 0;
constexpr uint32_t CSR_NCPHA = 1u << 1;
constexpr uint32_t CSR_CSAAT = 1u << 3;
constexpr unsigned CSR_BITS_SHIFT = 4;
constexpr uint32_t CSR_BITS_MASK = 0xFu << CSR_BITS_SHIFT;  // 0 = 8 bits ... 8 = 16 bits
constexpr unsigned CSR_SCBR_SHIFT = 8;
constexpr uint32_t CSR_SCBR_MASK = 0xFFu << CSR_SCBR_SHIFT;

constexpr unsigned MIN_BITS = 8;
constexpr unsigned MAX_BITS = 16;
constexpr unsigned DECODED_DEVICES = 15;  // device numbers 0..14 behind a decoder
constexpr int NO_CS = -1;

}  // namespace spi

class Spi : public Model {
public:
    enum class Mode { Instant, Clocked };

    // Register state, as the block holds it.
    struct State {
        bool enabled = false;
        uint32_t mr = 0;
        uint32_t imr = 0;
        uint32_t csr[spi::CSR_COUNT] = {};
        uint32_t rdr = 0;
        bool rdrf = false;
        uint32_t tdr = 0;
        bool tdrFull = false;
        bool overrun = false;
        int activeCs = spi::NO_CS;   // chip select now asserted
        bool releaseAfterWord = false;  // LASTXFER while a word was pending
    };

    // pmc may be null: the peripheral clock is then taken as always on.
    Spi(std::string name, uint32_t base, unsigned id, const Pmc *pmc);
    ~Spi() override;

    // Devices on the chip selects (0..3 plain, 0..14 behind a decoder); not owned; null removes.
    void Connect(unsigned cs, SpiSlave *slave);

    void SetMode(Mode mode, unsigned wordMicros = 20);
    Mode GetMode() const;
    // Fault: the serial clock stops; no word moves until it is cleared.
    void SetStalled(bool stalled);
    // Lines the controller shares with another block: while a word moves they must be on peripheral B,
    // otherwise the word reads all ones, the device hears nothing and a line conflict is counted.
    void SetSharedLines(const Pio *pio, std::vector<unsigned> pins);
    unsigned LineConflicts() const;

    // Inspection.
    State Regs() const;
    uint32_t Status() const;
    bool Loopback() const;
    int AssertedChipSelect() const;  // spi::NO_CS when none
    unsigned WordsMoved() const;
    Pdc &pdc() { return pdc_; }

    void Update() override;
    void Reset() override;

private:
    void WriteControl(uint32_t value);
    void WriteMode(uint32_t value);
    void WriteTransmit(uint32_t value);
    uint32_t ReadReceive();
    uint32_t ReadStatus();
    uint32_t ComputeStatus() const;
    void Changed();
    void Kick();
    bool CanMove() const;
    bool Step();
    void ShiftWord();
    int SelectedCs() const;
    unsigned CsrIndex(int cs) const;
    unsigned Bits(int cs) const;
    void Assert(int cs);
    void Release();
    void ScheduleWord();

    bool SharedLinesOk() const;

    const unsigned id_;
    const Pmc *pmc_;
    const Pio *sharedPio_ = nullptr;
    std::vector<unsigned> sharedPins_;
    unsigned lineConflicts_ = 0;
    Pdc pdc_;
    State s_;
    SpiSlave *slaves_[spi::DECODED_DEVICES] = {};
    bool stalled_ = false;
    bool running_ = false;  // a Step loop is on the stack (instant mode)
    unsigned wordsMoved_ = 0;

    // Clocked mode: the next word's event on simulated time.
    Mode mode_ = Mode::Instant;
    unsigned wordMicros_ = 20;
    kv::SimEvent clockEvent_ = 0;
};

}  // namespace sim
