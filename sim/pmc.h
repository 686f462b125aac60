// Power management controller: system clocks and peripheral clocks, switched by write-one-to-enable /
// write-one-to-disable pairs and read back from the status registers.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/model.h"

namespace sim {

namespace pmc {

constexpr uint32_t BASE = 0xFFFFFC00;
constexpr uint32_t WINDOW = 0x100;

constexpr uint32_t SCER = 0x00;  // system clock enable
constexpr uint32_t SCDR = 0x04;  // system clock disable
constexpr uint32_t SCSR = 0x08;  // system clock status
constexpr uint32_t PCER = 0x10;  // peripheral clock enable (one bit per peripheral identifier)
constexpr uint32_t PCDR = 0x14;  // peripheral clock disable
constexpr uint32_t PCSR = 0x18;  // peripheral clock status
// A clock set-up register written once at start; the model stores it and reads it back, nothing more.
constexpr uint32_t REG50 = 0x50;

// The processor clock: on at power-on.
constexpr uint32_t SC_PROCESSOR = 1u << 0;

}  // namespace pmc

class Pmc : public Model {
public:
    struct Write {
        uint32_t offset;
        uint32_t value;
        bool operator==(const Write &o) const { return offset == o.offset && value == o.value; }
    };

    Pmc();
    ~Pmc() override;

    bool PeripheralClockOn(unsigned id) const;
    bool SystemClockOn(uint32_t mask) const;  // every clock in mask is on
    uint32_t Reg50() const;

    // Every register write, in order (kept across Reset; cleared by ClearWrites).
    std::vector<Write> Writes() const;
    void ClearWrites();

    void Reset() override;

private:
    void Store(uint32_t offset, uint32_t value);

    uint32_t scsr_ = pmc::SC_PROCESSOR;
    uint32_t pcsr_ = 0;
    uint32_t reg50_ = 0;
    std::vector<Write> writes_;
};

}  // namespace sim
