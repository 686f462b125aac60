/*
 * Keeps the system and peripheral clock enables as bit masks that register writes set or clear,
 * and logs those writes in order so that a user of the model can check the sequence.
 */
#include "sim/pmc.h"

namespace sim {

namespace {
const unsigned kPeripheralIds = 32;
}

Pmc::Pmc() : Model("pmc", pmc::BASE, pmc::WINDOW) {
    OnWrite(pmc::SCER, [this](uint32_t v) { Store(pmc::SCER, v); scsr_ |= v; });
    OnWrite(pmc::SCDR, [this](uint32_t v) { Store(pmc::SCDR, v); scsr_ &= ~v; });
    OnRead(pmc::SCSR, [this] { return scsr_; });
    OnWrite(pmc::PCER, [this](uint32_t v) { Store(pmc::PCER, v); pcsr_ |= v; });
    OnWrite(pmc::PCDR, [this](uint32_t v) { Store(pmc::PCDR, v); pcsr_ &= ~v; });
    OnRead(pmc::PCSR, [this] { return pcsr_; });
    OnWrite(pmc::REG50, [this](uint32_t v) { Store(pmc::REG50, v); reg50_ = v; });
    OnRead(pmc::REG50, [this] { return reg50_; });
}

Pmc::~Pmc() { Detach(); }

bool Pmc::PeripheralClockOn(unsigned id) const {
    kv::BusGuard g;
    // The range test comes first because shifting a 32-bit value by 32 or more is undefined; such
    // ids read as off.
    return id < kPeripheralIds && (pcsr_ & (1u << id)) != 0;
}

bool Pmc::SystemClockOn(uint32_t mask) const {
    kv::BusGuard g;
    // With mask 0x5 both bits must be set; an empty mask gives true.
    return (scsr_ & mask) == mask;
}

uint32_t Pmc::Reg50() const {
    kv::BusGuard g;
    return reg50_;
}

std::vector<Pmc::Write> Pmc::Writes() const {
    kv::BusGuard g;
    return writes_;
}

void Pmc::ClearWrites() {
    kv::BusGuard g;
    writes_.clear();
}

void Pmc::Reset() {
    kv::BusGuard g;
    // The write log is left alone.
    scsr_ = pmc::SC_PROCESSOR;
    pcsr_ = 0;
    reg50_ = 0;
}

void Pmc::Store(uint32_t offset, uint32_t value) { writes_.push_back(Write{offset, value}); }

}  // namespace sim
