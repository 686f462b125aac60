// Bus matrix and static memory controller: configuration storage that the external-bus drivers
// program and tests read back.
#pragma once

#include <stdint.h>

#include "sim/model.h"

namespace sim {

namespace matrix {

constexpr uint32_t BASE = 0xFFFFEC00;
constexpr uint32_t WINDOW = 0x200;
constexpr uint32_t EBI0CSA = 0x120;  // external-bus chip-select assignment

}  // namespace matrix

// Bus matrix. Nothing in the board depends on the matrix settings, so every 32-bit register of the
// window is plain read/write storage (power-on value 0); matrix::EBI0CSA is the one drivers use.
class Matrix : public Model {
public:
    Matrix();
    ~Matrix() override;

    uint32_t Ebi0Csa() const { return Reg(matrix::EBI0CSA); }
    uint32_t Reg(uint32_t offset) const;

    void Reset() override;

private:
    static const unsigned kRegs = matrix::WINDOW / 4;
    uint32_t regs_[kRegs] = {};
};

namespace smc {

constexpr uint32_t BASE = 0xFFFFE400;
constexpr uint32_t WINDOW = 0x80;
constexpr unsigned CHIP_SELECTS = 8;
constexpr uint32_t CS_STRIDE = 0x10;  // chip select n at 0x10 * n
constexpr uint32_t SETUP = 0x0;
constexpr uint32_t PULSE = 0x4;
constexpr uint32_t CYCLE = 0x8;
constexpr uint32_t MODE = 0xC;

// Power-on values of a chip select's registers.
constexpr uint32_t SETUP_RESET = 0x01010101;
constexpr uint32_t PULSE_RESET = 0x01010101;
constexpr uint32_t CYCLE_RESET = 0x00030003;
constexpr uint32_t MODE_RESET = 0x10000003;

// SMC_MODE: data bus width (set: 16 bits, clear: 8 bits).
constexpr uint32_t MODE_DBW_16 = 0x00001000;

}  // namespace smc

// Static memory controller: per chip select the set-up, pulse, cycle and mode registers, stored as
// written. The model does not time the external bus; the devices behind it answer at once.
class Smc : public Model {
public:
    Smc();
    ~Smc() override;

    uint32_t Setup(unsigned cs) const { return Get(cs, smc::SETUP); }
    uint32_t Pulse(unsigned cs) const { return Get(cs, smc::PULSE); }
    uint32_t Cycle(unsigned cs) const { return Get(cs, smc::CYCLE); }
    uint32_t Mode(unsigned cs) const { return Get(cs, smc::MODE); }

    // The mode query of the devices on the external bus: the data-bus width of chip select cs in bits
    // (16 when its SMC_MODE sets smc::MODE_DBW_16, else 8).
    unsigned DataBusBits(unsigned cs) const;
    // Checks one data access of widthBytes by a device on chip select cs: a halfword access on an 8-bit
    // chip select is a driver error, reported with kv::ModelError in the device's name.
    void CheckDataAccess(unsigned cs, unsigned widthBytes, const char *device) const;

    void Reset() override;

private:
    struct ChipSelect {
        uint32_t setup, pulse, cycle, mode;
    };
    static uint32_t ChipSelect::*Member(uint32_t reg);
    uint32_t Get(unsigned cs, uint32_t reg) const;

    ChipSelect cs_[smc::CHIP_SELECTS];
};

}  // namespace sim
