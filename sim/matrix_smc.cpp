/*
 * Keeps the bus matrix and static memory controller settings as plain register storage. The
 * constructors install a read and a write handler per register, each bound to its index, so bus
 * accesses work on the stored words. Tests and devices read the same words through guarded
 * getters, which return 0 for an argument out of range. CheckDataAccess derives the bus width from
 * the stored mode word at each call.
 */
#include "sim/matrix_smc.h"

#include <string>

namespace sim {

namespace {
const uint32_t kRegBytes = 4;
const uint32_t kSmcRegs[] = {smc::SETUP, smc::PULSE, smc::CYCLE, smc::MODE};
}  // namespace

// ---- Bus matrix -------------------------------------------------------------------------------

Matrix::Matrix() : Model("matrix", matrix::BASE, matrix::WINDOW) {
    for (unsigned i = 0; i < kRegs; ++i) {
        OnRead(i * kRegBytes, [this, i] { return regs_[i]; });
        OnWrite(i * kRegBytes, [this, i](uint32_t v) { regs_[i] = v; });
    }
}

Matrix::~Matrix() { Detach(); }

uint32_t Matrix::Reg(uint32_t offset) const {
    kv::BusGuard g;
    // The division drops the low two bits, so 0x120 and 0x122 both read regs_[72].
    return offset < matrix::WINDOW ? regs_[offset / kRegBytes] : 0;
}

void Matrix::Reset() {
    kv::BusGuard g;
    for (uint32_t &r : regs_) {
        r = 0;
    }
}

// ---- Static memory controller -----------------------------------------------------------------

Smc::Smc() : Model("smc", smc::BASE, smc::WINDOW) {
    // cs_ has no initialiser of its own, so this call gives it its first values.
    Reset();
    for (unsigned n = 0; n < smc::CHIP_SELECTS; ++n) {
        for (uint32_t reg : kSmcRegs) {
            // Chip select 3's CYCLE register, for example, lands at 0x10 * 3 + 0x8 = 0x38.
            uint32_t offset = smc::CS_STRIDE * n + reg;
            uint32_t ChipSelect::*field = Member(reg);
            OnRead(offset, [this, n, field] { return cs_[n].*field; });
            OnWrite(offset, [this, n, field](uint32_t v) { cs_[n].*field = v; });
        }
    }
}

Smc::~Smc() { Detach(); }

uint32_t Smc::ChipSelect::*Smc::Member(uint32_t reg) {
    switch (reg) {
        case smc::SETUP: return &ChipSelect::setup;
        case smc::PULSE: return &ChipSelect::pulse;
        case smc::CYCLE: return &ChipSelect::cycle;
        default: return &ChipSelect::mode;  // smc::MODE
    }
}

uint32_t Smc::Get(unsigned cs, uint32_t reg) const {
    kv::BusGuard g;
    return cs < smc::CHIP_SELECTS ? cs_[cs].*Member(reg) : 0;
}

unsigned Smc::DataBusBits(unsigned cs) const { return (Mode(cs) & smc::MODE_DBW_16) ? 16 : 8; }

void Smc::CheckDataAccess(unsigned cs, unsigned widthBytes, const char *device) const {
    const unsigned kBitsPerByte = 8;
    // A 2-byte access needs 16 bits and is reported on an 8-bit bus; single bytes pass on both
    // widths.
    if (widthBytes * kBitsPerByte > DataBusBits(cs)) {
        kv::ModelError(std::string(device) + ": " + std::to_string(widthBytes) + "-byte data access on chip select " +
                       std::to_string(cs) + " while SMC_MODE sets an 8-bit bus");
    }
}

void Smc::Reset() {
    kv::BusGuard g;
    for (ChipSelect &c : cs_) {
        c = ChipSelect{smc::SETUP_RESET, smc::PULSE_RESET, smc::CYCLE_RESET, smc::MODE_RESET};
    }
}

}  // namespace sim
