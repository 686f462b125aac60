// Serial EEPROM on the two-wire bus: 16-bit memory offsets (most significant byte first), page writes
// that roll over inside the page, sequential reads across the whole array, and an internal write cycle
// after each page write during which the chip does not acknowledge its address.
//
// Faults: a data line held low (the chip lost track of a transfer in the middle of a byte) that clears
// after nine clock pulses seen on the TWCK line while it is a PIO line; a corrupt write that stores the
// next page write with its first byte inverted.
//
// Simplification: a page write stores its bytes at the stop condition and the write cycle is timed on
// the platform's simulated time; a new start before the stop drops the bytes, as on the chip.
#pragma once

#include <stdint.h>

#include <vector>

#include "sim/pio.h"
#include "sim/twi/twi.h"

namespace sim {

namespace eeprom {
constexpr unsigned OFFSET_BYTES = 2;
constexpr unsigned RECOVERY_PULSES = 9;
constexpr uint32_t WRITE_CYCLE_MS = 5;  // typical of such a chip
}  // namespace eeprom

class Eeprom : public TwiDevice {
public:
    // One page write as the chip received it.
    struct PageWrite {
        uint32_t offset;  // first byte's offset
        uint32_t length;  // data bytes received
        uint32_t tick;    // GetTickCount at the stop
    };

    Eeprom(Pio &pio, uint32_t size, uint32_t pageSize);
    ~Eeprom() override;

    uint32_t Size() const { return (uint32_t)mem_.size(); }
    uint32_t PageSize() const { return pageSize_; }

    // Direct access to the array (fixtures and checks; no write cycle).
    std::vector<uint8_t> Contents() const;
    void Fill(uint32_t offset, const std::vector<uint8_t> &bytes);

    std::vector<PageWrite> PageWrites() const;
    void ClearPageWrites();
    unsigned RecoveryPulses() const;  // TWCK pulses seen since the data line got stuck

    void SetWriteCycleMs(uint32_t ms);
    void StickDataLine();       // holds TWD low until nine TWCK pulses
    bool DataLineStuck() const;
    void CorruptNextWrite();

    // TwiDevice
    bool Start(bool read) override;
    bool Write(uint8_t byte) override;
    uint8_t Read() override;
    void Stop() override;

private:
    bool Busy() const;
    void OnLevel(unsigned pin, bool oldLevel, bool newLevel);
    void Commit();

    Pio &pio_;
    std::vector<uint8_t> mem_;
    uint32_t pageSize_;
    uint32_t pointer_ = 0;          // address counter
    unsigned offsetBytes_ = 0;      // offset bytes received since the write start
    uint32_t offsetLatch_ = 0;      // the offset as it comes in
    bool writing_ = false;          // selected for writing
    std::vector<std::pair<uint32_t, uint8_t>> pending_;  // page buffer: (offset, byte) in order
    uint32_t pendingStart_ = 0;
    bool cycleRunning_ = false;
    uint64_t cycleStartUs_ = 0;  // simulated time of the last stop that started a write cycle
    uint32_t writeCycleMs_ = eeprom::WRITE_CYCLE_MS;
    bool stuck_ = false;
    unsigned pulses_ = 0;
    bool corruptNext_ = false;
    unsigned observer_ = 0;
    std::vector<PageWrite> writes_;
};

}  // namespace sim
