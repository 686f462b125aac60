/*
 * Simulates a serial memory chip that the two-wire controller drives through its start, write,
 * read and stop calls. A write transfer first loads the address counter, then collects data in a
 * page buffer, and the stop moves that buffer into the array and begins a timed cycle in which
 * starts are refused. Reads begin wherever the counter stands, so a random read is an offset-only
 * write followed by a read start. Apart from transfers, a PIO observer counts clock edges to end
 * the stuck-line fault.
 */
#include "sim/twi/eeprom.h"

#include "ce_platform.h"
#include "kv_bus.h"

namespace sim {

namespace {
const uint8_t kErased = 0xFF;
const unsigned kBitsPerByte = 8;
// Driver id of the EEPROM on the data line.
const uint32_t kEepromDriver = 0x45450000;  // "EE"
}  // namespace

Eeprom::Eeprom(Pio &pio, uint32_t size, uint32_t pageSize) : pio_(pio), mem_(size, kErased), pageSize_(pageSize) {
    observer_ = pio_.AddObserver([this](unsigned pin, bool o, bool n) { OnLevel(pin, o, n); });
}

Eeprom::~Eeprom() {
    pio_.RemoveObserver(observer_);
    if (stuck_) {
        pio_.ReleaseLine(twi::PIN_TWD, kEepromDriver);
    }
}

std::vector<uint8_t> Eeprom::Contents() const {
    kv::BusGuard g;
    return mem_;
}

void Eeprom::Fill(uint32_t offset, const std::vector<uint8_t> &bytes) {
    kv::BusGuard g;
    for (size_t i = 0; i < bytes.size() && offset + i < mem_.size(); ++i) {
        mem_[offset + i] = bytes[i];
    }
}

std::vector<Eeprom::PageWrite> Eeprom::PageWrites() const {
    kv::BusGuard g;
    return writes_;
}

void Eeprom::ClearPageWrites() {
    kv::BusGuard g;
    writes_.clear();
}

unsigned Eeprom::RecoveryPulses() const {
    kv::BusGuard g;
    return pulses_;
}

void Eeprom::SetWriteCycleMs(uint32_t ms) {
    kv::BusGuard g;
    writeCycleMs_ = ms;
}

void Eeprom::StickDataLine() {
    kv::BusGuard g;
    stuck_ = true;
    pulses_ = 0;
    pio_.DriveLine(twi::PIN_TWD, kEepromDriver, false);
}

bool Eeprom::DataLineStuck() const {
    kv::BusGuard g;
    return stuck_;
}

void Eeprom::CorruptNextWrite() {
    kv::BusGuard g;
    corruptNext_ = true;
}

// Rising edges of the clock line, counted while the data line is stuck.
void Eeprom::OnLevel(unsigned pin, bool oldLevel, bool newLevel) {
    if (!stuck_ || pin != twi::PIN_TWCK || oldLevel || !newLevel) {
        return;
    }
    // The ninth edge lets go of the line, and pulses_ then stays at 9 until the line is stuck
    // again.
    if (++pulses_ >= eeprom::RECOVERY_PULSES) {
        stuck_ = false;
        pio_.ReleaseLine(twi::PIN_TWD, kEepromDriver);
    }
}

const uint64_t kUsPerMs = 1000;

bool Eeprom::Busy() const {
    // A 5 ms cycle is 5000 us: at 4999 us elapsed the chip is busy, at 5000 us it answers.
    return cycleRunning_ && kv::SimNowUs() - cycleStartUs_ < (uint64_t)writeCycleMs_ * kUsPerMs;
}

bool Eeprom::Start(bool read) {
    if (Busy()) {
        return false;  // the write cycle runs: no acknowledge
    }
    cycleRunning_ = false;
    pending_.clear();  // a start before the stop drops an unfinished page write
    writing_ = !read;
    offsetBytes_ = 0;
    offsetLatch_ = 0;
    return true;
}

bool Eeprom::Write(uint8_t byte) {
    if (!writing_) {
        return false;
    }
    if (offsetBytes_ < eeprom::OFFSET_BYTES) {
        // Bytes 0x12 and 0x34 build 0x1234; in a 4096-byte array the counter then becomes 0x234.
        offsetLatch_ = (offsetLatch_ << kBitsPerByte) | byte;
        if (++offsetBytes_ == eeprom::OFFSET_BYTES) {
            pointer_ = offsetLatch_ % (uint32_t)mem_.size();  // offset bits above the array are ignored
            pendingStart_ = pointer_;
        }
        return true;
    }
    pending_.emplace_back(pointer_, byte);
    // The address counter rolls over inside the page.
    uint32_t pageBase = pointer_ - pointer_ % pageSize_;
    // With 32-byte pages, offset 63 has base 32 and wraps to 32, not 64.
    pointer_ = pageBase + (pointer_ + 1 - pageBase) % pageSize_;
    return true;
}

uint8_t Eeprom::Read() {
    uint8_t b = mem_[pointer_];
    pointer_ = (pointer_ + 1) % (uint32_t)mem_.size();
    return b;
}

void Eeprom::Stop() {
    // An offset-only write starts no cycle and leaves the counter set for a following read.
    if (writing_ && !pending_.empty()) {
        Commit();
    }
    writing_ = false;
}

void Eeprom::Commit() {
    // Arrival order matters: past a full page, the later byte wins at a repeated offset.
    for (const auto &w : pending_) {
        mem_[w.first] = w.second;
    }
    if (corruptNext_) {
        corruptNext_ = false;
        // Runs after the loop, which would otherwise overwrite the inverted byte (0x12 is stored
        // as 0xED).
        mem_[pending_.front().first] = (uint8_t)~pending_.front().second;
    }
    writes_.push_back(PageWrite{pendingStart_, (uint32_t)pending_.size(), GetTickCount()});
    pending_.clear();
    cycleRunning_ = true;
    cycleStartUs_ = kv::SimNowUs();
}

}  // namespace sim
