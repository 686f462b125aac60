// An ATA device (a CompactFlash card in true-IDE mode) on chip select 4 of the external bus: the
// command block and the control block as two register windows, the card's reset line and its
// interrupt request line.
//
// The card is held in reset while its reset line (pin 30) is low; after the release it is busy for a
// settable time, then ready. Commands: IDENTIFY DEVICE, READ SECTORS and WRITE SECTORS in LBA28 (a
// sector count of 0 means 256). Data move through the 16-bit data register, one sector per data
// request, with the device busy between sectors (for a settable time, 0 by default: the next sector is
// ready at once). INTRQ (pin 42) is raised at each data request and at the end of a write or on an
// error, unless nIEN is set in the device control register; a status read drops it, an alternate
// status read does not.
//
// Only device 0 exists: with device 1 selected the status reads 0 and commands are not carried out.
// Without a card every register reads 0xFF. Storage is sparse (unwritten sectors read as zeros) and
// lives as long as the model. An access while chip select 4 is not assigned to the CompactFlash
// interface, or a data-register access while chip select 4 is in 8-bit mode, is a driver error.
//
// Simplifications: no CHS addressing, no multiple-sector or DMA commands, no soft reset, no power
// commands; an unknown command is aborted.
#pragma once

#include <stdint.h>

#include <array>
#include <map>
#include <vector>

#include "sim/matrix_smc.h"
#include "sim/model.h"
#include "sim/pio.h"

namespace sim {

namespace ata {

constexpr uint32_t COMMAND_BASE = 0x50C00000;  // the board image's "CommandBlock"
constexpr uint32_t CONTROL_BASE = 0x50E00000;  // the board image's "ControlBlock"
constexpr uint32_t WINDOW = 0x10;

// Command block (stride 1).
constexpr uint32_t DATA = 0;
constexpr uint32_t ERROR = 1;    // read: error, write: features
constexpr uint32_t COUNT = 2;
constexpr uint32_t LBA0 = 3;
constexpr uint32_t LBA1 = 4;
constexpr uint32_t LBA2 = 5;
constexpr uint32_t DEVHEAD = 6;
constexpr uint32_t STATUS = 7;   // read: status, write: command
// Control block.
constexpr uint32_t ALTSTATUS = 6;  // read: alternate status, write: device control

// Status bits.
constexpr uint8_t ST_BSY = 0x80;
constexpr uint8_t ST_DRDY = 0x40;
constexpr uint8_t ST_DSC = 0x10;
constexpr uint8_t ST_DRQ = 0x08;
constexpr uint8_t ST_ERR = 0x01;
constexpr uint8_t NO_CARD = 0xFF;

// Error bits.
constexpr uint8_t ERR_BBK = 0x80;
constexpr uint8_t ERR_UNC = 0x40;
constexpr uint8_t ERR_IDNF = 0x10;
constexpr uint8_t ERR_ABRT = 0x04;

// Device/head and device control bits.
constexpr uint8_t DH_DEVICE1 = 0x10;
constexpr uint8_t DH_LBA = 0x40;
constexpr uint8_t DH_LBA_TOP = 0x0F;
constexpr uint8_t DH_RESET = 0xA0;
constexpr uint8_t DC_NIEN = 0x02;
constexpr uint8_t DC_SRST = 0x04;

// Commands.
constexpr uint8_t CMD_IDENTIFY = 0xEC;
constexpr uint8_t CMD_READ = 0x20;
constexpr uint8_t CMD_WRITE = 0x30;

constexpr unsigned SECTOR = 512;
constexpr unsigned WORDS = SECTOR / 2;
constexpr unsigned MAX_COUNT = 256;
constexpr uint32_t DEFAULT_SECTORS = (64u << 20) / SECTOR;  // the board's 64 MiB card

// Board wiring.
constexpr unsigned PIN_RESET = 30;
constexpr unsigned PIN_INTRQ = 42;  // "PB10"
constexpr unsigned IRQ = pio::IRQ_BASE + PIN_INTRQ;
constexpr unsigned CHIP_SELECT = 4;
constexpr uint32_t EBI0CSA_CF = 0x10;
constexpr uint32_t SMC_MODE_DBW_MASK = 0x3000;
constexpr uint32_t SMC_MODE_DBW_8 = 0x0000;

constexpr uint64_t DEFAULT_RESET_BUSY_US = 2000;
constexpr uint64_t NEVER = ~uint64_t(0);

}  // namespace ata

class AtaDisk : public Model {
public:
    // One command carried out.
    struct Command {
        uint8_t command;
        uint32_t lba;
        uint32_t count;  // sectors (256 for a count register of 0)
        uint8_t devhead;
        bool operator==(const Command &o) const {
            return command == o.command && lba == o.lba && count == o.count && devhead == o.devhead;
        }
    };

    struct Stats {
        unsigned statusReads;
        unsigned altStatusReads;
        unsigned intrqRaised;
        unsigned intrqAcked;     // INTRQ dropped by a status read
        unsigned resetPulses;    // releases of the reset line after a low phase
        uint64_t lastResetLowUs; // length of the last low phase
        unsigned dataReads;
        unsigned dataWrites;
    };

    AtaDisk(Pio &pio, Matrix &matrix, Smc &smc, uint32_t sectors = ata::DEFAULT_SECTORS);
    ~AtaDisk() override;

    // Test controls.
    void SetPresent(bool present);
    void SetSectors(uint32_t sectors);
    uint32_t Sectors() const;
    void SetResetBusyUs(uint64_t us);
    void SetSectorBusyUs(uint64_t us);
    // IDENTIFY answered this long after the command; ata::NEVER: never.
    void SetIdentifyDelayUs(uint64_t us);
    void SetStuckBusy(bool stuck);
    // The sector at lba fails with this error register value (with ERR): a read before its data, a
    // write after its data.
    void InjectError(uint32_t lba, uint8_t error);
    void ClearErrors();

    std::vector<Command> Commands() const;
    void ClearCommands();
    Stats GetStats() const;
    bool IntrqUp() const;
    bool InReset() const;
    uint8_t Status() const;
    uint8_t DeviceControl() const;

    // Storage backdoor.
    void ReadSector(uint32_t lba, uint8_t *out) const;
    void WriteSector(uint32_t lba, const uint8_t *in);

    // The control block's registers (served by AtaControl).
    uint8_t ReadAltStatus();
    void WriteDeviceControl(uint8_t value);

    void Update() override;
    void Reset() override;

private:
    enum class Phase { Idle, DataIn, DataOut };

    struct State {
        bool inReset;
        bool busy;  // reset recovery, identify pending or between sectors
        uint8_t error, features, count, lba0, lba1, lba2, devhead, devctl;
        Phase phase;
        bool drq, err, intrq;
        uint8_t command;
        uint32_t lba;       // current sector
        uint32_t left;      // sectors still to move
        unsigned word;      // next word of the sector buffer
        uint8_t buffer[ata::SECTOR];
        uint8_t status;     // derived by Update
        uint64_t resetLowAt;
        bool resetWasLow;
    };

    bool BusOk() const;
    bool DataWidthOk() const;
    uint8_t ReadStatusReg();
    uint16_t ReadData();
    void WriteData(uint16_t value);
    void WriteCommand(uint8_t value);
    void StartCommand();
    void FinishWithError(uint8_t error);
    void NextSector();
    void LoadSector();
    void RaiseIntrq();
    void BuildIdentify();
    void OnResetLine(bool level);
    uint32_t TaskLba() const;
    bool Device1() const { return (s_.devhead & ata::DH_DEVICE1) != 0; }

    Pio &pio_;
    Matrix &matrix_;
    Smc &smc_;
    uint32_t sectors_;
    bool present_ = true;
    bool stuckBusy_ = false;
    uint64_t resetBusyUs_ = ata::DEFAULT_RESET_BUSY_US;
    uint64_t sectorBusyUs_ = 0;
    uint64_t identifyDelayUs_ = 0;
    std::map<uint32_t, uint8_t> errors_;
    std::map<uint32_t, std::array<uint8_t, ata::SECTOR>> storage_;
    std::vector<Command> commands_;
    State s_{};
    Stats stats_{};
    kv::SimEvent pending_ = 0;
    unsigned observer_ = 0;
    bool lineUp_ = false;
};

// The control block window: alternate status and device control.
class AtaControl : public Model {
public:
    explicit AtaControl(AtaDisk &disk);
    ~AtaControl() override;
    void Reset() override {}
};

}  // namespace sim
