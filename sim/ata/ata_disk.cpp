/*
 * Simulates an ATA disk as two register windows over one shared state, s_. Bus handlers set up in
 * the constructor decode register accesses: WriteCommand logs a command and hands it to
 * StartCommand, which fills or requests a sector buffer that ReadData and WriteData move word by
 * word, and NextSector steps on until the count runs out. Delays run as one pending event that
 * clears busy and continues the work. Status and the interrupt line are derived in Update, so code
 * that changes s_ must call it afterwards. The test controls take the bus guard and alter the same
 * state.
 */
#include "sim/ata/ata_disk.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "kv_bus.h"

namespace sim {

namespace {

const uint32_t kIntrqDriver = 0x41544100;  // "ATA"
const unsigned kBitsPerByte = 8;

// Identify block.
const uint16_t kIdConfigCompactFlash = 0x848A;
const unsigned kIdHeads = 16;
const unsigned kIdSectorsPerTrack = 63;
const unsigned kIdMaxCylinders = 16383;
const uint16_t kIdCapLba = 0x0200;
const uint16_t kIdPioModes = 0x0003;  // PIO 3 and 4
const uint16_t kIdValidFields = 0x0003;
const char kSerial[] = "KV40CF00000001";
const char kFirmware[] = "KV1.00";
const char kModel[] = "KV7140DK CompactFlash";

enum IdWord : unsigned {
    ID_CONFIG = 0,
    ID_CYLINDERS = 1,
    ID_HEADS = 3,
    ID_SECTORS_PER_TRACK = 6,
    ID_SERIAL = 10,
    ID_SERIAL_WORDS = 10,
    ID_FIRMWARE = 23,
    ID_FIRMWARE_WORDS = 4,
    ID_MODEL = 27,
    ID_MODEL_WORDS = 20,
    ID_CAPABILITIES = 49,
    ID_VALID = 53,
    ID_TOTAL_LOW = 60,
    ID_TOTAL_HIGH = 61,
    ID_PIO_MODES = 64,
};

void PutWord(uint8_t *buf, unsigned word, uint16_t v) {
    buf[2 * word] = (uint8_t)(v & 0xFF);
    buf[2 * word + 1] = (uint8_t)(v >> kBitsPerByte);
}

// ATA strings: two characters per word, the first in the high byte, padded with blanks.
void PutString(uint8_t *buf, unsigned word, unsigned words, const char *text) {
    // The byte index is swapped within each word: for word 27 the first character lands in byte 55
    // and the second in byte 54, so a halfword read returns the first one in its high byte. Text
    // longer than the field is cut off.
    size_t n = strlen(text);
    for (unsigned i = 0; i < words * 2; ++i) {
        uint8_t c = i < n ? (uint8_t)text[i] : (uint8_t)' ';
        buf[2 * (word + i / 2) + (i % 2 == 0 ? 1 : 0)] = c;
    }
}

}  // namespace

// ---- Command block ----------------------------------------------------------------------------

AtaDisk::AtaDisk(Pio &pio, Matrix &matrix, Smc &smc, uint32_t sectors)
    : Model("ata", ata::COMMAND_BASE, ata::WINDOW), pio_(pio), matrix_(matrix), smc_(smc), sectors_(sectors) {
    Reset();
    // The field is passed as a member pointer, so one lambda serves all plain byte registers.
    // These reads don't look at busy or the device select; only the status does.
    auto reg8 = [this](uint8_t State::*field) {
        return [this, field] { return BusOk() ? (uint32_t)(present_ ? s_.*field : ata::NO_CARD) : 0u; };
    };
    auto set8 = [this](uint8_t State::*field) {
        return [this, field](uint32_t v) {
            if (BusOk() && present_) {
                s_.*field = (uint8_t)v;
                Update();  // the device select decides who answers
            }
        };
    };
    OnRead(ata::DATA, "DATA", [this] { return (uint32_t)ReadData(); }, ACCESS_16);
    OnWrite(ata::DATA, "DATA", [this](uint32_t v) { WriteData((uint16_t)v); }, ACCESS_16);
    OnRead(ata::ERROR, "ERROR", reg8(&State::error), ACCESS_8);
    OnWrite(ata::ERROR, "FEATURES", set8(&State::features), ACCESS_8);
    OnRead(ata::COUNT, "COUNT", reg8(&State::count), ACCESS_8);
    OnWrite(ata::COUNT, "COUNT", set8(&State::count), ACCESS_8);
    OnRead(ata::LBA0, "LBA0", reg8(&State::lba0), ACCESS_8);
    OnWrite(ata::LBA0, "LBA0", set8(&State::lba0), ACCESS_8);
    OnRead(ata::LBA1, "LBA1", reg8(&State::lba1), ACCESS_8);
    OnWrite(ata::LBA1, "LBA1", set8(&State::lba1), ACCESS_8);
    OnRead(ata::LBA2, "LBA2", reg8(&State::lba2), ACCESS_8);
    OnWrite(ata::LBA2, "LBA2", set8(&State::lba2), ACCESS_8);
    OnRead(ata::DEVHEAD, "DEVHEAD", reg8(&State::devhead), ACCESS_8);
    OnWrite(ata::DEVHEAD, "DEVHEAD", set8(&State::devhead), ACCESS_8);
    OnRead(ata::STATUS, "STATUS", [this] { return (uint32_t)ReadStatusReg(); }, ACCESS_8);
    OnWrite(ata::STATUS, "COMMAND", [this](uint32_t v) { WriteCommand((uint8_t)v); }, ACCESS_8);
    observer_ = pio_.AddObserver([this](unsigned pin, bool, bool level) {
        if (pin == ata::PIN_RESET) {
            OnResetLine(level);
        }
    });
    kv::BusGuard g;
    // Update drives the line only when its level changes, and lineUp_ starts out false, so the
    // initial low level has to be driven here.
    pio_.DriveLine(ata::PIN_INTRQ, kIntrqDriver, false);
    // The observer hears about later changes only; a reset line that is already low must be picked
    // up by reading it once. With a high line this call returns without effect.
    OnResetLine(pio_.Level(ata::PIN_RESET));
    s_.busy = false;  // powered up before the simulation starts
    Update();
}

AtaDisk::~AtaDisk() {
    // The register handlers and the pin observer capture this, so both are removed before the
    // members they use are destroyed.
    Detach();
    pio_.RemoveObserver(observer_);
    pio_.ReleaseLine(ata::PIN_INTRQ, kIntrqDriver);
}

void AtaDisk::Reset() {
    kv::BusGuard g;
    // The level of the reset line belongs to the pin, not to the card, so its three fields survive
    // the wipe. Otherwise a reset during a low phase would make OnResetLine ignore the release.
    // Storage, injected errors, the command log and the statistics are not part of State and stay
    // as well.
    bool low = s_.inReset;
    uint64_t lowAt = s_.resetLowAt;
    bool wasLow = s_.resetWasLow;
    s_ = State{};
    s_.devhead = ata::DH_RESET;
    s_.inReset = low;
    s_.resetLowAt = lowAt;
    s_.resetWasLow = wasLow;
    Update();
}

// Each register handler asks this first. On failure the error is reported, reads return 0 and
// writes are dropped without touching the state.
bool AtaDisk::BusOk() const {
    if ((matrix_.Ebi0Csa() & ata::EBI0CSA_CF) == 0) {
        kv::ModelError("ata: access while chip select 4 is not assigned to the CompactFlash interface");
        return false;
    }
    return true;
}

bool AtaDisk::DataWidthOk() const {
    if ((smc_.Mode(ata::CHIP_SELECT) & ata::SMC_MODE_DBW_MASK) == ata::SMC_MODE_DBW_8) {
        kv::ModelError("ata DATA: halfword access while chip select 4 is in 8-bit mode");
        return false;
    }
    return true;
}

// Derives the status byte by priority: no card, then busy, then an absent device 1, and only then
// the real bits. An idle disk shows 0x50, one with a data request 0x58, and one after an error
// 0x51. Busy hides DRQ and ERR but does not clear them.
void AtaDisk::Update() {
    uint8_t st;
    if (!present_) {
        st = ata::NO_CARD;
    } else if (s_.inReset || s_.busy || stuckBusy_) {
        st = ata::ST_BSY;
    } else if (Device1()) {
        st = 0;
    } else {
        st = ata::ST_DRDY | ata::ST_DSC;
        st |= s_.drq ? ata::ST_DRQ : 0;
        st |= s_.err ? ata::ST_ERR : 0;
    }
    s_.status = st;
    // nIEN gates only the pin. The request stays latched in s_.intrq, so clearing nIEN later
    // raises the line for a request that is still unread.
    bool line = present_ && s_.intrq && (s_.devctl & ata::DC_NIEN) == 0;
    if (line != lineUp_) {
        lineUp_ = line;
        pio_.DriveLine(ata::PIN_INTRQ, kIntrqDriver, line);
    }
}

// Counts only the change from clear to set: a second request before the status is read adds
// nothing to the statistics. The pin follows at the caller's next Update.
void AtaDisk::RaiseIntrq() {
    if (!s_.intrq) {
        ++stats_.intrqRaised;
    }
    s_.intrq = true;
}

uint8_t AtaDisk::ReadStatusReg() {
    if (!BusOk()) {
        return 0;
    }
    ++stats_.statusReads;
    uint8_t st = s_.status;
    // The latch is dropped even while nIEN keeps the pin low, so polling the status with
    // interrupts disabled also counts as an acknowledge.
    if (s_.intrq) {
        s_.intrq = false;
        ++stats_.intrqAcked;
        Update();
    }
    return st;
}

uint8_t AtaDisk::ReadAltStatus() {
    if (!BusOk()) {
        return 0;
    }
    ++stats_.altStatusReads;
    return s_.status;
}

void AtaDisk::WriteDeviceControl(uint8_t value) {
    if (!BusOk() || !present_) {
        return;
    }
    if (value & ata::DC_SRST) {
        NotModelled("soft reset through the device control register");
    }
    s_.devctl = value;
    Update();
}

void AtaDisk::OnResetLine(bool level) {
    if (!level) {
        if (!s_.inReset) {
            s_.inReset = true;
            s_.resetWasLow = true;
            s_.resetLowAt = kv::SimNowUs();
            // The waiting event would otherwise clear busy or deliver data for a command that the
            // reset has ended.
            Cancel(pending_);
            pending_ = 0;
        }
        Update();
        return;
    }
    if (!s_.inReset) {
        return;
    }
    // Saved first because the wipe below clears them, along with inReset. A line that went low at
    // 1000 us and is released at 1500 us gives a lastResetLowUs of 500.
    uint64_t lowAt = s_.resetLowAt;
    bool wasLow = s_.resetWasLow;
    s_ = State{};
    s_.devhead = ata::DH_RESET;
    if (wasLow) {
        ++stats_.resetPulses;
        stats_.lastResetLowUs = kv::SimNowUs() - lowAt;
    }
    s_.busy = true;
    // A time of 0 makes the card ready within this call, with no event that the simulated clock
    // would have to reach first.
    if (resetBusyUs_ == 0) {
        s_.busy = false;
    } else {
        pending_ = After(resetBusyUs_, [this] {
            pending_ = 0;
            s_.busy = false;
            Update();
        });
    }
    Update();
}

uint32_t AtaDisk::TaskLba() const {
    // Registers 0x34, 0x12 and 0x00 with a device/head value of 0xE1 give sector 0x01001234: only
    // the low four bits of device/head take part.
    return (uint32_t)s_.lba0 | (uint32_t)s_.lba1 << 8 | (uint32_t)s_.lba2 << 16 |
           (uint32_t)(s_.devhead & ata::DH_LBA_TOP) << 24;
}

void AtaDisk::WriteCommand(uint8_t value) {
    if (!BusOk() || !present_ || s_.inReset || s_.busy || stuckBusy_ || Device1()) {
        return;  // nobody to carry it out
    }
    s_.command = value;
    uint32_t count = s_.count == 0 ? ata::MAX_COUNT : s_.count;
    // Logged before the command is checked, so the list also holds commands that end in an abort
    // or an address error. Those dropped above never appear.
    commands_.push_back(Command{value, TaskLba(), count, s_.devhead});
    s_.err = false;
    s_.error = 0;
    s_.drq = false;
    s_.phase = Phase::Idle;
    StartCommand();
    Update();
}

// Starts the command in s_.command and leaves Update to the caller, except in the delayed
// identify, whose event runs after the caller has finished and must update by itself.
void AtaDisk::StartCommand() {
    uint32_t count = s_.count == 0 ? ata::MAX_COUNT : s_.count;
    switch (s_.command) {
        case ata::CMD_IDENTIFY:
            // No event is queued, so the device stays busy until a reset clears the state.
            if (identifyDelayUs_ == ata::NEVER) {
                s_.busy = true;
                return;
            }
            if (identifyDelayUs_ == 0) {
                BuildIdentify();
                return;
            }
            s_.busy = true;
            pending_ = After(identifyDelayUs_, [this] {
                pending_ = 0;
                s_.busy = false;
                BuildIdentify();
                Update();
            });
            return;
        case ata::CMD_READ:
        case ata::CMD_WRITE: {
            uint32_t lba = TaskLba();
            if ((s_.devhead & ata::DH_LBA) == 0) {
                NotModelled("CHS addressing");
                FinishWithError(ata::ERR_ABRT);
                return;
            }
            // Written as a subtraction so that lba + count cannot overflow. With 131072 sectors,
            // LBA 131071 and count 1 passes, while count 2 fails because 2 > 1. The first test
            // keeps the subtraction from going below zero.
            if (lba >= sectors_ || count > sectors_ - lba) {
                FinishWithError(ata::ERR_IDNF);
                return;
            }
            s_.lba = lba;
            s_.left = count;
            if (s_.command == ata::CMD_READ) {
                s_.phase = Phase::DataIn;
                LoadSector();
            } else {
                s_.phase = Phase::DataOut;
                s_.word = 0;
                s_.drq = true;
                RaiseIntrq();
            }
            return;
        }
        default:
            NotModelled("ATA command 0x" + std::to_string(s_.command));
            FinishWithError(ata::ERR_ABRT);
            return;
    }
}

void AtaDisk::FinishWithError(uint8_t error) {
    s_.phase = Phase::Idle;
    s_.drq = false;
    s_.err = true;
    s_.error = error;
    RaiseIntrq();
}

void AtaDisk::BuildIdentify() {
    memset(s_.buffer, 0, sizeof s_.buffer);
    // The default 131072 sectors divided by 1008 per cylinder give 130 cylinders; the remainder is
    // visible only through the LBA total. That total, 0x20000, is split below into a low word of 0
    // and a high word of 2.
    uint32_t cylinders = std::min<uint32_t>(sectors_ / (kIdHeads * kIdSectorsPerTrack), kIdMaxCylinders);
    PutWord(s_.buffer, ID_CONFIG, kIdConfigCompactFlash);
    PutWord(s_.buffer, ID_CYLINDERS, (uint16_t)cylinders);
    PutWord(s_.buffer, ID_HEADS, kIdHeads);
    PutWord(s_.buffer, ID_SECTORS_PER_TRACK, kIdSectorsPerTrack);
    PutString(s_.buffer, ID_SERIAL, ID_SERIAL_WORDS, kSerial);
    PutString(s_.buffer, ID_FIRMWARE, ID_FIRMWARE_WORDS, kFirmware);
    PutString(s_.buffer, ID_MODEL, ID_MODEL_WORDS, kModel);
    PutWord(s_.buffer, ID_CAPABILITIES, kIdCapLba);
    PutWord(s_.buffer, ID_VALID, kIdValidFields);
    PutWord(s_.buffer, ID_TOTAL_LOW, (uint16_t)(sectors_ & 0xFFFF));
    PutWord(s_.buffer, ID_TOTAL_HIGH, (uint16_t)(sectors_ >> 16));
    PutWord(s_.buffer, ID_PIO_MODES, kIdPioModes);
    // From here the block travels the same path as a read sector: with left at 1, NextSector ends
    // the command after the last word.
    s_.phase = Phase::DataIn;
    s_.left = 1;
    s_.word = 0;
    s_.drq = true;
    RaiseIntrq();
}

// The data of the current read sector, or its injected error.
void AtaDisk::LoadSector() {
    // An injected error sets the phase to Idle, so the sectors after it are not transferred.
    auto e = errors_.find(s_.lba);
    if (e != errors_.end()) {
        FinishWithError(e->second);
        return;
    }
    // Looked up with find, because operator[] would create an entry for each unwritten sector that
    // is read.
    auto it = storage_.find(s_.lba);
    if (it != storage_.end()) {
        memcpy(s_.buffer, it->second.data(), ata::SECTOR);
    } else {
        memset(s_.buffer, 0, ata::SECTOR);
    }
    s_.word = 0;
    s_.drq = true;
    RaiseIntrq();
}

// One sector moved: the next one after the busy time, or the end of the command.
void AtaDisk::NextSector() {
    // For a read of two sectors at LBA 10, the first call moves to LBA 11 with one left and loads
    // it; the second brings left to 0 and ends the command. A finished read raises no further
    // interrupt, a finished write does.
    s_.drq = false;
    ++s_.lba;
    if (--s_.left == 0) {
        if (s_.phase == Phase::DataOut) {
            RaiseIntrq();  // the write is complete
        }
        s_.phase = Phase::Idle;
        return;
    }
    auto ready = [this] {
        if (s_.phase == Phase::DataIn) {
            LoadSector();
        } else {
            s_.word = 0;
            s_.drq = true;
            RaiseIntrq();
        }
    };
    if (sectorBusyUs_ == 0) {
        ready();
        return;
    }
    s_.busy = true;
    // The caller's Update has already run and shown busy, so the event needs its own once the next
    // sector is ready.
    pending_ = After(sectorBusyUs_, [this, ready] {
        pending_ = 0;
        s_.busy = false;
        ready();
        Update();
    });
}

uint16_t AtaDisk::ReadData() {
    if (!BusOk() || !DataWidthOk()) {
        return 0;
    }
    if (!present_) {
        return 0xFFFF;
    }
    if (s_.phase != Phase::DataIn || !s_.drq) {
        kv::ModelError("ata DATA: read without a data request");
        return 0;
    }
    ++stats_.dataReads;
    // Fetched before NextSector, which may load the next sector into the same buffer at once.
    uint16_t v = (uint16_t)(s_.buffer[2 * s_.word] | s_.buffer[2 * s_.word + 1] << kBitsPerByte);
    if (++s_.word == ata::WORDS) {
        NextSector();
        Update();
    }
    return v;
}

void AtaDisk::WriteData(uint16_t value) {
    if (!BusOk() || !DataWidthOk() || !present_) {
        return;
    }
    if (s_.phase != Phase::DataOut || !s_.drq) {
        kv::ModelError("ata DATA: write without a data request");
        return;
    }
    ++stats_.dataWrites;
    s_.buffer[2 * s_.word] = (uint8_t)(value & 0xFF);
    s_.buffer[2 * s_.word + 1] = (uint8_t)(value >> kBitsPerByte);
    if (++s_.word < ata::WORDS) {
        return;
    }
    // A failing sector is not stored, and NextSector is skipped, so the rest of the write is
    // dropped.
    auto e = errors_.find(s_.lba);
    if (e != errors_.end()) {
        FinishWithError(e->second);  // reported once the sector's data are in
    } else {
        std::array<uint8_t, ata::SECTOR> &sector = storage_[s_.lba];
        memcpy(sector.data(), s_.buffer, ata::SECTOR);
        NextSector();
    }
    Update();
}

// ---- Test controls ----------------------------------------------------------------------------

void AtaDisk::SetPresent(bool present) {
    kv::BusGuard g;
    // The state is kept while the card is out: Update forces the status to 0xFF and the line low,
    // and reinserting shows the earlier state again.
    present_ = present;
    Update();
}

void AtaDisk::SetSectors(uint32_t sectors) {
    kv::BusGuard g;
    // Used by the next range check or identify block; a transfer that is already running keeps the
    // range it was started with.
    sectors_ = sectors;
}

uint32_t AtaDisk::Sectors() const {
    kv::BusGuard g;
    return sectors_;
}

void AtaDisk::SetResetBusyUs(uint64_t us) {
    kv::BusGuard g;
    resetBusyUs_ = us;
}

void AtaDisk::SetSectorBusyUs(uint64_t us) {
    kv::BusGuard g;
    sectorBusyUs_ = us;
}

void AtaDisk::SetIdentifyDelayUs(uint64_t us) {
    kv::BusGuard g;
    identifyDelayUs_ = us;
}

void AtaDisk::SetStuckBusy(bool stuck) {
    kv::BusGuard g;
    // Laid over the real state without changing it, so clearing it brings back the status from
    // before. Commands written meanwhile are dropped.
    stuckBusy_ = stuck;
    Update();
}

void AtaDisk::InjectError(uint32_t lba, uint8_t error) {
    kv::BusGuard g;
    // Stays in force for each later access until ClearErrors; a second call for the same sector
    // replaces the value.
    errors_[lba] = error;
}

void AtaDisk::ClearErrors() {
    kv::BusGuard g;
    errors_.clear();
}

std::vector<AtaDisk::Command> AtaDisk::Commands() const {
    kv::BusGuard g;
    return commands_;
}

void AtaDisk::ClearCommands() {
    kv::BusGuard g;
    commands_.clear();
}

AtaDisk::Stats AtaDisk::GetStats() const {
    kv::BusGuard g;
    return stats_;
}

bool AtaDisk::IntrqUp() const {
    kv::BusGuard g;
    return lineUp_;
}

bool AtaDisk::InReset() const {
    kv::BusGuard g;
    return s_.inReset;
}

uint8_t AtaDisk::Status() const {
    kv::BusGuard g;
    return s_.status;
}

uint8_t AtaDisk::DeviceControl() const {
    kv::BusGuard g;
    return s_.devctl;
}

void AtaDisk::ReadSector(uint32_t lba, uint8_t *out) const {
    // Goes straight to the storage, past the card size, injected errors and presence. The caller's
    // buffer must hold ata::SECTOR bytes.
    kv::BusGuard g;
    auto it = storage_.find(lba);
    if (it != storage_.end()) {
        memcpy(out, it->second.data(), ata::SECTOR);
    } else {
        memset(out, 0, ata::SECTOR);
    }
}

void AtaDisk::WriteSector(uint32_t lba, const uint8_t *in) {
    kv::BusGuard g;
    memcpy(storage_[lba].data(), in, ata::SECTOR);
}

// ---- Control block ----------------------------------------------------------------------------

AtaControl::AtaControl(AtaDisk &disk) : Model("ata-control", ata::CONTROL_BASE, ata::WINDOW) {
    // The handlers keep a reference to the disk, which must therefore outlive this block. The
    // block has no state of its own.
    OnRead(ata::ALTSTATUS, "ALTSTATUS", [&disk] { return (uint32_t)disk.ReadAltStatus(); }, ACCESS_8);
    OnWrite(ata::ALTSTATUS, "DEVCTL", [&disk](uint32_t v) { disk.WriteDeviceControl((uint8_t)v); }, ACCESS_8);
}

AtaControl::~AtaControl() { Detach(); }

}  // namespace sim
