// SD and MMC cards on the card bus, as the card interface sees them: a command gets an answer (or none),
// a data phase moves blocks of bytes, and the card signals busy on DAT0 while it programs.
//
// SdCard follows the SD Physical Layer's card states (idle, ready, ident, stby, tran, data, rcv, prg,
// dis) for the commands the SD bus driver and the memory-card driver send. Variants: a standard card
// (version-1 CSD, byte addresses, no answer to CMD8), a high-capacity card (answers CMD8, stays busy
// to ACMD41 without the high-capacity bit, version-2 CSD, block addresses), an MMC (no CMD55/ACMD41,
// CMD1, RCA set by CMD3, 1-bit bus, 20 MHz) and an SDIO function (CMD5, CMD52, CMD53 in byte and block
// mode, an interrupt on DAT1). Illegal commands are not answered and set the illegal-command bit of
// the next status. Storage is sparse in memory or an image file.
//
// Programming time: each written block keeps the card busy for the set time on the simulated clock
// (0: done at once). Faults: removal (by the socket), no answer, response or data CRC errors, stuck
// busy, slow programming, failed write.
//
// Simplifications: no erase, lock or password commands (CMD42 and CMD27 take their data block and
// ignore it), no switch function, one SDIO function with a flat register space.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kv_bus.h"

namespace sim {

namespace sd {

// R1 card status bits.
constexpr uint32_t ST_OUT_OF_RANGE = 1u << 31;
constexpr uint32_t ST_ADDRESS_ERROR = 1u << 30;
constexpr uint32_t ST_BLOCK_LEN_ERROR = 1u << 29;
constexpr uint32_t ST_WP_VIOLATION = 1u << 26;
constexpr uint32_t ST_COM_CRC_ERROR = 1u << 23;
constexpr uint32_t ST_ILLEGAL_COMMAND = 1u << 22;
constexpr uint32_t ST_ERROR = 1u << 19;
constexpr uint32_t ST_STATE_SHIFT = 9;
constexpr uint32_t ST_READY_FOR_DATA = 1u << 8;
constexpr uint32_t ST_APP_CMD = 1u << 5;
// Bits cleared once they have been reported.
constexpr uint32_t ST_REPORTED_ONCE = ST_OUT_OF_RANGE | ST_ADDRESS_ERROR | ST_BLOCK_LEN_ERROR |
                                      ST_WP_VIOLATION | ST_COM_CRC_ERROR | ST_ILLEGAL_COMMAND | ST_ERROR;

// OCR.
constexpr uint32_t OCR_READY = 1u << 31;
constexpr uint32_t OCR_HIGH_CAPACITY = 1u << 30;
constexpr uint32_t OCR_VOLTAGES = 0x00FF8000;

// SDIO R4: ready, one function, no memory.
constexpr uint32_t IO_OCR_READY = 1u << 31;
constexpr uint32_t IO_OCR_FUNCTIONS_SHIFT = 28;

// Card states (the CURRENT_STATE field).
enum State : uint32_t { IDLE = 0, READY = 1, IDENT = 2, STBY = 3, TRAN = 4, DATA = 5, RCV = 6, PRG = 7, DIS = 8 };

constexpr unsigned BLOCK = 512;

}  // namespace sd

// What a card answers to one command.
struct CardAnswer {
    enum class Data { None, Read, Write };
    bool answered = false;
    bool longResponse = false;  // 136 bits: words[0..3], most significant first
    bool noCrc = false;         // R3 and R4 carry no CRC
    bool crcError = false;      // injected: the answer arrives with a bad CRC
    uint32_t words[4] = {};     // a 48-bit answer's content is words[0]
    Data data = Data::None;     // the data phase that follows
};

// The card interface's side of a card.
class MciCard {
public:
    virtual ~MciCard() = default;
    virtual CardAnswer Command(unsigned index, uint32_t argument) = 0;
    // Data phase, one block (or the whole byte run of an SDIO byte transfer) at a time. ReadBlock: false
    // when the card sends nothing (data time-out); crcError set when the block arrives damaged.
    virtual bool ReadBlock(uint8_t *dst, unsigned len, bool *crcError) = 0;
    // WriteBlock: false when the card refuses the block (CRC status error).
    virtual bool WriteBlock(const uint8_t *src, unsigned len) = 0;
    virtual bool Busy() const = 0;          // programming (DAT0 low)
    virtual unsigned BusWidth() const = 0;  // 1 or 4, as the card was told
    virtual bool InterruptPending() const { return false; }
    // How long the last programming took (simulated microseconds; 0 when not known).
    virtual uint64_t LastBusyUs() const { return 0; }
    // The simulated time the block about to be written ended on the lines (the clocked interface tells
    // it, so programming counts from there even when the block's event ran late).
    virtual void SetBlockEnd(uint64_t us) { (void)us; }
    // Called (bus lock held) when Busy() or InterruptPending() change on their own.
    void SetOnChange(std::function<void()> fn) { onChange_ = std::move(fn); }

protected:
    void Changed() {
        if (onChange_) {
            onChange_();
        }
    }

private:
    std::function<void()> onChange_;
};

class SdCard : public MciCard {
public:
    enum class Kind { Sd, HighCapacity, Mmc, Sdio };

    struct Faults {
        bool noAnswer = false;          // the card answers no command
        unsigned responseCrcCommand = ~0u;  // this command's answers arrive with a bad CRC
        bool dataCrc = false;           // read blocks arrive damaged, written blocks are refused
        bool stuckBusy = false;         // programming never ends
        bool failWrite = false;         // written blocks are refused
        uint64_t slowProgramUs = 0;     // added to every block's programming time
        bool neverReady = false;        // the status never shows ready-for-data
    };

    struct Stats {
        unsigned commands;
        unsigned illegal;
        unsigned blocksRead;
        unsigned blocksWritten;
        unsigned acmd41;
        uint64_t programUs;  // programming time spent on the simulated clock
    };

    // capacity in bytes (a multiple of 512); image: a file that backs the storage ("" = sparse memory).
    SdCard(Kind kind, uint64_t capacity, const std::string &image = "");
    ~SdCard() override;

    Kind GetKind() const { return kind_; }
    uint64_t Capacity() const { return capacity_; }
    // ACMD41 (or CMD1) answers busy this many times before ready.
    void SetBusyCount(unsigned n);
    void SetProgramTimeUs(uint64_t us);
    void SetFaults(const Faults &f);
    // The nth read (or write) command from now (1 = the next one) and the count - 1 after it fail their
    // data phase after `after` blocks: a read sends nothing more (data time-out), a write refuses the
    // block. The card stays in its data state until told to stop, as a real card does.
    void FailData(bool write, unsigned nth, unsigned count = 1, unsigned after = 0);
    Faults GetFaults() const;
    Stats GetStats() const;
    uint32_t Rca() const;
    sd::State CardState() const;
    std::vector<unsigned> CommandLog() const;  // command indices seen (ACMDs as 100 + index)
    void ClearCommandLog();

    // Storage, for tests.
    void ReadData(uint64_t offset, void *dst, size_t len) const;
    void WriteData(uint64_t offset, const void *src, size_t len);

    // SDIO function: registers (function 0..1, 17-bit address) and the interrupt on DAT1.
    uint8_t IoRegister(unsigned function, uint32_t address) const;
    void SetIoRegister(unsigned function, uint32_t address, uint8_t value);
    void RaiseInterrupt();
    void ClearInterrupt();

    // The socket's view: the card lost power (removed) or got it back (inserted).
    void PowerCycle();

    // MciCard
    CardAnswer Command(unsigned index, uint32_t argument) override;
    bool ReadBlock(uint8_t *dst, unsigned len, bool *crcError) override;
    bool WriteBlock(const uint8_t *src, unsigned len) override;
    bool Busy() const override;
    unsigned BusWidth() const override { return width_; }
    bool InterruptPending() const override;
    uint64_t LastBusyUs() const override { return lastProgramUs_; }
    void SetBlockEnd(uint64_t us) override { blockEndUs_ = us; }

    // The 128-bit registers, most significant word first.
    std::array<uint32_t, 4> Cid() const;
    std::array<uint32_t, 4> Csd() const;

private:
    CardAnswer R1(uint32_t extra = 0);
    CardAnswer Illegal();
    CardAnswer AppCommand(unsigned index, uint32_t argument);
    CardAnswer IoCommand(unsigned index, uint32_t argument);
    bool AddressOk(uint32_t argument, uint64_t *byteOffset);
    void StartProgramming();
    void ProgramDone();
    uint32_t Status();
    bool BlockInRange(unsigned len);
    void Load(uint64_t offset, uint8_t *dst, size_t len) const;
    void Store(uint64_t offset, const uint8_t *src, size_t len);

    const Kind kind_;
    const uint64_t capacity_;
    FILE *image_ = nullptr;
    std::map<uint64_t, std::array<uint8_t, sd::BLOCK>> blocks_;  // sparse storage
    sd::State state_ = sd::IDLE;
    uint32_t status_ = 0;      // sticky error bits
    bool appNext_ = false;     // the next command is an application command
    bool highCapacityHost_ = false;
    unsigned busyCount_ = 2;
    unsigned busyLeft_ = 2;
    bool ready_ = false;
    uint16_t rca_ = 0;
    unsigned width_ = 1;
    uint32_t blockLen_ = sd::BLOCK;
    // Data phase.
    enum class Op { None, ReadSingle, ReadMulti, WriteSingle, WriteMulti, Scr, Discard, IoRead, IoWrite };
    Op op_ = Op::None;
    uint64_t address_ = 0;   // byte offset of the next block
    unsigned ioFunction_ = 0;
    uint32_t ioAddress_ = 0;
    bool ioIncrement_ = false;
    // Programming.
    bool programming_ = false;
    uint64_t programUs_ = 0;
    kv::SimEvent programEvent_ = 0;
    uint64_t lastProgramUs_ = 0;
    uint64_t blockEndUs_ = 0;
    bool interrupt_ = false;
    std::map<uint32_t, uint8_t> io_[2];
    Faults faults_;
    struct DataFailure {
        unsigned nth = 0;    // commands of this direction until the first failing one (0 = none)
        unsigned count = 0;  // failing commands from there
        unsigned after = 0;  // blocks each failing command moves before it fails
    };
    DataFailure dataFail_[2];  // read, write
    int failAfter_ = -1;       // blocks until the running data phase fails (-1: it does not)
    void ArmDataFailure(bool write);
    Stats stats_{};
    std::vector<unsigned> log_;
};

}  // namespace sim
