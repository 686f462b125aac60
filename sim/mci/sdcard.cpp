/*
 * Acts as an SD, high-capacity, MMC or SDIO card behind the interface. Command checks each command
 * against the card state, builds the answer and, for data commands, sets op_, which tells
 * ReadBlock or WriteBlock what the following blocks mean. Written blocks start programming, which
 * ends at once or through a simulated event and then notifies the interface. Contents live in an
 * image file or in a sparse map of blocks. Test settings can withhold answers, damage data, refuse
 * chosen blocks or keep the card busy.
 */
#include "sim/mci/sdcard.h"

#include <string.h>

#include <algorithm>

namespace sim {

namespace {

// Commands.
const unsigned GO_IDLE = 0, SEND_OP_COND = 1, ALL_SEND_CID = 2, SEND_RELATIVE_ADDR = 3, IO_SEND_OP_COND = 5,
               SELECT_CARD = 7, SEND_IF_COND = 8, SEND_CSD = 9, SEND_CID = 10, STOP = 12, SEND_STATUS = 13,
               SET_BLOCKLEN = 16, READ_SINGLE = 17, READ_MULTI = 18, WRITE_SINGLE = 24, WRITE_MULTI = 25,
               PROGRAM_CSD = 27, LOCK_UNLOCK = 42, IO_RW_DIRECT = 52, IO_RW_EXTENDED = 53, APP_CMD = 55,
               GEN_CMD = 56;
// Application commands.
const unsigned ACMD_SET_BUS_WIDTH = 6, ACMD_SD_STATUS = 13, ACMD_SEND_OP_COND = 41, ACMD_SEND_SCR = 51;
// Application commands are logged with this offset, so ACMD41 appears as 141 and can be told from
// a plain command 41.
const unsigned kAppLogBase = 100;

const uint32_t kIfCondEcho = 0xFFF;
// Must not be 0, because SELECT_CARD treats address 0 as deselecting the card.
const uint16_t kSdRca = 0xB368;
const unsigned kScrBytes = 8;
const uint8_t kScr[kScrBytes] = {0x01, 0x25, 0, 0, 0, 0, 0, 0};  // physical layer version 1.10, 1- and 4-bit bus
const unsigned kBusWidthArgMask = 3, kBusWidth4Arg = 2;
const unsigned kBlockLenMax = 2048;

// CSD fields.
const uint32_t kTranSpeedSd = 0x32;   // 25 MHz
const uint32_t kTranSpeedMmc = 0x2A;  // 20 MHz
const uint32_t kTaac = 0x26, kNsac = 0x00, kCcc = 0x5B5;
const unsigned kCsizeMult = 7;
const uint64_t kHcUnit = 512 * 1024;

// SDIO.
const uint32_t IO_WRITE = 1u << 31, IO_FUNCTION_SHIFT = 28, IO_FUNCTION_MASK = 7, IO_RAW = 1u << 27,
               IO_ADDRESS_SHIFT = 9, IO_ADDRESS_MASK = 0x1FFFF, IO_DATA_MASK = 0xFF, IO_BLOCK_MODE = 1u << 27,
               IO_INCREMENT = 1u << 26;
// Only functions 0 and 1 exist; io_ is indexed with the function number, so it must be checked
// against this first.
const unsigned kIoFunctions = 2;
const uint32_t kR5StateCmd = 0x1000, kR5StateTrn = 0x2000;

// Sets a field of a 128-bit register held most significant word first.
void SetBits(std::array<uint32_t, 4> &r, unsigned hi, unsigned lo, uint32_t value) {
    // Works bit by bit because a field may cross a word border: bits 73 to 62 lie partly in word 1
    // and partly in word 2. Bit 127 is the top of word 0 and bit 0 the bottom of word 3.
    for (unsigned bit = lo; bit <= hi; ++bit) {
        unsigned word = 3 - bit / 32;
        uint32_t mask = 1u << (bit % 32);
        if ((value >> (bit - lo)) & 1) {
            r[word] |= mask;
        } else {
            r[word] &= ~mask;
        }
    }
}

}  // namespace

SdCard::SdCard(Kind kind, uint64_t capacity, const std::string &image) : kind_(kind), capacity_(capacity) {
    if (!image.empty()) {
        // Opening for update keeps an existing image. The second mode creates the file but would
        // empty one that exists, so it is tried only after the first fails.
        image_ = fopen(image.c_str(), "r+b");
        if (image_ == nullptr) {
            image_ = fopen(image.c_str(), "w+b");
        }
        if (image_ == nullptr) {
            kv::ModelError("sdcard: cannot open image " + image);
        }
    }
}

SdCard::~SdCard() {
    // The event's callback uses this object, so it must not outlive it.
    if (programEvent_ != 0) {
        kv::SimCancel(programEvent_);
    }
    if (image_ != nullptr) {
        fclose(image_);
    }
}

void SdCard::SetBusyCount(unsigned n) {
    kv::BusGuard g;
    // The count is kept as well as the remainder, since PowerCycle loads busyLeft_ from it again.
    // With 2, the first two operating-condition requests report not ready and the third reports
    // ready.
    busyCount_ = busyLeft_ = n;
}

void SdCard::SetProgramTimeUs(uint64_t us) {
    kv::BusGuard g;
    programUs_ = us;
}

void SdCard::SetFaults(const Faults &f) {
    kv::BusGuard g;
    bool wasStuck = faults_.stuckBusy;
    faults_ = f;
    // A card stuck in programming has no event left to end it, so clearing the fault finishes the
    // programming here. If an event is still pending, that event does it.
    if (wasStuck && !f.stuckBusy && programming_ && programEvent_ == 0) {
        ProgramDone();
    }
}

void SdCard::FailData(bool write, unsigned nth, unsigned count, unsigned after) {
    kv::BusGuard g;
    // nth counts commands from 1, count is how many commands in a row fail, and after is the
    // number of blocks that pass before the failure. Reads and writes are counted apart.
    dataFail_[write ? 1 : 0] = DataFailure{nth, count, after};
}

// A read or write command starts its data phase: it fails when it is one of the aimed commands.
void SdCard::ArmDataFailure(bool write) {
    DataFailure &f = dataFail_[write ? 1 : 0];
    // -1 means that no failure is armed. Setting it first drops what an earlier command left over.
    failAfter_ = -1;
    if (f.nth == 0 || f.count == 0) {
        return;
    }
    if (--f.nth > 0) {
        return;
    }
    failAfter_ = int(f.after);
    // With nth 3, count 2 and after 1, two commands pass, then the third and fourth each fail at
    // their second block. Setting nth to 1 makes the very next command fail too.
    if (--f.count > 0) {
        f.nth = 1;
    }
}

SdCard::Faults SdCard::GetFaults() const {
    kv::BusGuard g;
    return faults_;
}

SdCard::Stats SdCard::GetStats() const {
    kv::BusGuard g;
    return stats_;
}

uint32_t SdCard::Rca() const {
    kv::BusGuard g;
    return rca_;
}

sd::State SdCard::CardState() const {
    kv::BusGuard g;
    return state_;
}

std::vector<unsigned> SdCard::CommandLog() const {
    kv::BusGuard g;
    return log_;
}

void SdCard::ClearCommandLog() {
    kv::BusGuard g;
    log_.clear();
}

void SdCard::PowerCycle() {
    kv::BusGuard g;
    // GO_IDLE comes through here as well, so it also ends programming and drops the address and
    // the 4-bit width. Stored data, fault settings, the command log and the SDIO registers stay.
    if (programEvent_ != 0) {
        kv::SimCancel(programEvent_);
        programEvent_ = 0;
    }
    state_ = sd::IDLE;
    status_ = 0;
    appNext_ = false;
    ready_ = false;
    busyLeft_ = busyCount_;
    rca_ = 0;
    width_ = 1;
    blockLen_ = sd::BLOCK;
    op_ = Op::None;
    programming_ = false;
    interrupt_ = false;
}

// ---- Storage ---------------------------------------------------------------------------------------

void SdCard::Load(uint64_t offset, uint8_t *dst, size_t len) const {
    if (image_ != nullptr) {
        // Cleared first, so that a read past the end of a short image file gives zeros.
        memset(dst, 0, len);
        if (fseek(image_, (long)offset, SEEK_SET) == 0) {
            size_t got = fread(dst, 1, len, image_);
            (void)got;
        }
        return;
    }
    while (len > 0) {
        uint64_t block = offset / sd::BLOCK;
        size_t in = offset % sd::BLOCK;
        // Each round stops at a block border: 100 bytes at offset 500 become 12 from block 0 and
        // 88 from block 1. Blocks never written read as zeros and are not added to the map.
        size_t n = std::min(len, sd::BLOCK - in);
        auto it = blocks_.find(block);
        if (it == blocks_.end()) {
            memset(dst, 0, n);
        } else {
            memcpy(dst, it->second.data() + in, n);
        }
        dst += n;
        offset += n;
        len -= n;
    }
}

void SdCard::Store(uint64_t offset, const uint8_t *src, size_t len) {
    if (image_ != nullptr) {
        if (fseek(image_, (long)offset, SEEK_SET) == 0 && fwrite(src, 1, len, image_) == len) {
            // Flushed after each write, so the file holds the data even while the card is still in
            // use.
            fflush(image_);
        }
        return;
    }
    while (len > 0) {
        uint64_t block = offset / sd::BLOCK;
        size_t in = offset % sd::BLOCK;
        size_t n = std::min(len, sd::BLOCK - in);
        auto it = blocks_.find(block);
        if (it == blocks_.end()) {
            // A new block starts as zeros, so a partial write leaves defined bytes around it.
            it = blocks_.emplace(block, std::array<uint8_t, sd::BLOCK>{}).first;
        }
        memcpy(it->second.data() + in, src, n);
        src += n;
        offset += n;
        len -= n;
    }
}

void SdCard::ReadData(uint64_t offset, void *dst, size_t len) const {
    kv::BusGuard g;
    // Direct access for tests: the card state, the capacity and the fault settings play no part,
    // and WriteData likewise starts no programming.
    Load(offset, static_cast<uint8_t *>(dst), len);
}

void SdCard::WriteData(uint64_t offset, const void *src, size_t len) {
    kv::BusGuard g;
    Store(offset, static_cast<const uint8_t *>(src), len);
}

// ---- Registers --------------------------------------------------------------------------------------

std::array<uint32_t, 4> SdCard::Cid() const {
    // Manufacturer 0x1D, "KV", product "SIMCD", revision 1.0, serial 0x00C0FFEE, date 2026-12.
    return {0x1D4B5653u, 0x494D4344u, 0x1000C0FFu, 0xEE01AC01u};
}

std::array<uint32_t, 4> SdCard::Csd() const {
    std::array<uint32_t, 4> r{};
    // The lowest bit of the register is a fixed 1. Fields not set here stay 0.
    SetBits(r, 0, 0, 1);
    SetBits(r, 119, 112, kTaac);
    SetBits(r, 111, 104, kNsac);
    SetBits(r, 103, 96, kind_ == Kind::Mmc ? kTranSpeedMmc : kTranSpeedSd);
    SetBits(r, 95, 84, kCcc);
    if (kind_ == Kind::HighCapacity) {
        SetBits(r, 127, 126, 1);
        SetBits(r, 83, 80, 9);
        // The size is stored as units of 512 KiB less one: 8 GiB gives 16384 units and the value
        // 16383.
        SetBits(r, 69, 48, (uint32_t)(capacity_ / kHcUnit - 1));
        SetBits(r, 25, 22, 9);
        return r;
    }
    // Version 1: capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
    unsigned blLen = 9;
    uint64_t units = capacity_ >> (blLen + kCsizeMult + 2);
    // The size field has 12 bits, so at most 4096 units fit. For 2 GiB, 512-byte blocks give 8192
    // units; one step to 1024-byte blocks gives 4096, stored as 4095. A 64 MiB card needs no step:
    // 256 units, stored as 255.
    while (units > 4096 && blLen < 11) {
        ++blLen;
        units = capacity_ >> (blLen + kCsizeMult + 2);
    }
    SetBits(r, 127, 126, kind_ == Kind::Mmc ? 2 : 0);
    SetBits(r, 83, 80, blLen);
    SetBits(r, 79, 79, 1);
    // The test for 0 keeps a very small capacity from wrapping round to the largest size.
    SetBits(r, 73, 62, (uint32_t)(units == 0 ? 0 : units - 1));
    SetBits(r, 49, 47, kCsizeMult);
    SetBits(r, 25, 22, blLen);
    return r;
}

uint32_t SdCard::Status() {
    // The state is the one at the time of the call, so a command that changes state_ before
    // building its answer reports the new state, and one that changes it afterwards reports the
    // old.
    uint32_t s = status_ | (uint32_t(state_) << sd::ST_STATE_SHIFT);
    if ((state_ == sd::TRAN || state_ == sd::STBY) && !programming_ && !faults_.neverReady) {
        s |= sd::ST_READY_FOR_DATA;
    }
    if (appNext_) {
        s |= sd::ST_APP_CMD;
    }
    // Cleared after s is built, so these bits appear in exactly one answer.
    status_ &= ~sd::ST_REPORTED_ONCE;
    return s;
}

CardAnswer SdCard::R1(uint32_t extra) {
    CardAnswer a;
    a.answered = true;
    // Merged before Status runs, so the extra bits show in this very answer.
    status_ |= extra;
    a.words[0] = Status();
    return a;
}

CardAnswer SdCard::Illegal() {
    ++stats_.illegal;
    // The card stays silent, so the host sees a time-out now and this flag in the next answer that
    // carries the status.
    status_ |= sd::ST_ILLEGAL_COMMAND;
    appNext_ = false;
    return CardAnswer{};
}

bool SdCard::AddressOk(uint32_t argument, uint64_t *byteOffset) {
    // High-capacity cards are addressed in 512-byte blocks, the others in bytes: argument 8 means
    // byte 4096 on the first and byte 8 on the others.
    uint64_t offset = kind_ == Kind::HighCapacity ? uint64_t(argument) * sd::BLOCK : argument;
    // Checks only the first block; BlockInRange checks each block as it is moved.
    if (offset + blockLen_ > capacity_) {
        status_ |= sd::ST_OUT_OF_RANGE | sd::ST_ADDRESS_ERROR;
        return false;
    }
    *byteOffset = offset;
    return true;
}

// ---- Commands ----------------------------------------------------------------------------------------

CardAnswer SdCard::Command(unsigned index, uint32_t argument) {
    ++stats_.commands;
    bool app = appNext_;
    // Logged before the faults are looked at, so tests also see commands that the card then
    // ignores.
    log_.push_back(app ? kAppLogBase + index : index);
    if (faults_.noAnswer) {
        return CardAnswer{};
    }
    CardAnswer a;
    // An SDIO card handles every command except GO_IDLE by its own rules, and so never reaches the
    // memory commands below.
    if (kind_ == Kind::Sdio && index != GO_IDLE) {
        a = IoCommand(index, argument);
    } else if (app) {
        // The APP_CMD prefix covers one command only, whether that command succeeds or not.
        appNext_ = false;
        a = AppCommand(index, argument);
    } else {
        a = [&]() -> CardAnswer {
            switch (index) {
            case GO_IDLE:
                PowerCycle();
                return CardAnswer{};
            case SEND_OP_COND: {
                if (kind_ != Kind::Mmc || state_ != sd::IDLE) return Illegal();
                CardAnswer r;
                r.answered = r.noCrc = true;
                if (busyLeft_ > 0) {
                    --busyLeft_;
                } else {
                    ready_ = true;
                    state_ = sd::READY;
                }
                r.words[0] = sd::OCR_VOLTAGES | (ready_ ? sd::OCR_READY : 0);
                return r;
            }
            case ALL_SEND_CID: {
                if (state_ != sd::READY) return Illegal();
                state_ = sd::IDENT;
                CardAnswer r;
                r.answered = r.longResponse = true;
                auto cid = Cid();
                std::copy(cid.begin(), cid.end(), r.words);
                return r;
            }
            case SEND_RELATIVE_ADDR: {
                if (state_ != sd::IDENT && state_ != sd::STBY) return Illegal();
                if (kind_ == Kind::Mmc) {
                    // An MMC card takes the address the host chooses; the other kinds below
                    // publish their own.
                    rca_ = uint16_t(argument >> 16);
                    state_ = sd::STBY;
                    return R1();
                }
                rca_ = kSdRca;
                state_ = sd::STBY;
                CardAnswer r;
                r.answered = true;
                // The answer holds the address in the upper half and the low 13 status bits below
                // it.
                r.words[0] = (uint32_t(rca_) << 16) | (Status() & 0x1FFF);
                return r;
            }
            case SELECT_CARD:
                // Selecting another address, or 0, deselects this card, and a deselected card does
                // not answer.
                if ((argument >> 16) != rca_ || rca_ == 0) {
                    if (state_ == sd::TRAN || state_ == sd::DATA) state_ = sd::STBY;
                    return CardAnswer{};
                }
                if (state_ != sd::STBY && state_ != sd::TRAN) return Illegal();
                state_ = sd::TRAN;
                return R1();
            case SEND_IF_COND: {
                if (kind_ != Kind::HighCapacity || state_ != sd::IDLE) return Illegal();
                // ACMD41 needs this: a high-capacity card stays not ready until the host has sent
                // SEND_IF_COND. Other kinds treat the command as illegal, which lets a host tell
                // them apart.
                highCapacityHost_ = true;
                CardAnswer r;
                r.answered = true;
                r.words[0] = argument & kIfCondEcho;
                return r;
            }
            case SEND_CSD:
            case SEND_CID: {
                if (state_ != sd::STBY || (argument >> 16) != rca_) return Illegal();
                CardAnswer r;
                r.answered = r.longResponse = true;
                auto reg = index == SEND_CSD ? Csd() : Cid();
                std::copy(reg.begin(), reg.end(), r.words);
                return r;
            }
            case STOP:
                if (state_ == sd::DATA) {
                    state_ = sd::TRAN;
                } else if (state_ == sd::RCV) {
                    // If the last block is still being programmed, the card goes to PRG and
                    // ProgramDone later moves it to TRAN.
                    state_ = programming_ ? sd::PRG : sd::TRAN;
                } else {
                    return Illegal();
                }
                op_ = Op::None;
                return R1();
            case SEND_STATUS:
                // Relies on the order of sd::State: the states before STBY have no address yet.
                if ((argument >> 16) != rca_ || state_ < sd::STBY) return Illegal();
                return R1();
            case SET_BLOCKLEN:
                if (state_ != sd::TRAN) return Illegal();
                if (argument == 0 || argument > kBlockLenMax ||
                    (kind_ == Kind::HighCapacity && argument != sd::BLOCK)) {
                    // A refused length is answered with an error bit, and the old length stays in
                    // force.
                    return R1(sd::ST_BLOCK_LEN_ERROR);
                }
                blockLen_ = argument;
                return R1();
            case READ_SINGLE:
            case READ_MULTI: {
                if (state_ != sd::TRAN || programming_) return Illegal();
                uint64_t offset = 0;
                // The answer carries the range error but opens no data phase, so the interface
                // reports a data time-out.
                if (!AddressOk(argument, &offset)) return R1();
                // Built before state_ changes, so the host sees the state in which the command
                // arrived.
                CardAnswer r = R1();
                address_ = offset;
                // Comes after the address check, so a command refused for its address does not
                // count towards nth.
                ArmDataFailure(false);
                op_ = index == READ_SINGLE ? Op::ReadSingle : Op::ReadMulti;
                state_ = sd::DATA;
                r.data = CardAnswer::Data::Read;
                return r;
            }
            case WRITE_SINGLE:
            case WRITE_MULTI:
            case PROGRAM_CSD:
            case LOCK_UNLOCK:
            case GEN_CMD: {
                if (state_ == sd::RCV && op_ == Op::WriteMulti) {
                    // Still receiving after a multiple-block write without a stop: the new command is
                    // not heard, and the blocks that follow continue the old run.
                    CardAnswer r = Illegal();
                    // The interface looks at the direction even when the answer is missing, so the
                    // host gets a response time-out while its blocks still go to the old run.
                    r.data = CardAnswer::Data::Write;
                    return r;
                }
                if (state_ != sd::TRAN || programming_) return Illegal();
                uint64_t offset = 0;
                // The other three commands take one block and throw it away, so their argument is
                // not checked as an address.
                bool storage = index == WRITE_SINGLE || index == WRITE_MULTI;
                if (storage && !AddressOk(argument, &offset)) return R1();
                CardAnswer r = R1();
                address_ = offset;
                if (storage) {
                    ArmDataFailure(true);
                }
                op_ = index == WRITE_SINGLE ? Op::WriteSingle : index == WRITE_MULTI ? Op::WriteMulti : Op::Discard;
                state_ = sd::RCV;
                r.data = CardAnswer::Data::Write;
                return r;
            }
            case APP_CMD:
                if (kind_ == Kind::Mmc) return Illegal();
                appNext_ = true;
                return R1();
            default:
                return Illegal();
            }
        }();
    }
    // Compares the bare index, so a setting of 13 hits both SEND_STATUS and ACMD13. Silent
    // commands are left as they are.
    if (a.answered && index == faults_.responseCrcCommand) {
        a.crcError = true;
    }
    return a;
}

CardAnswer SdCard::AppCommand(unsigned index, uint32_t argument) {
    switch (index) {
    case ACMD_SET_BUS_WIDTH:
        if (state_ != sd::TRAN) return Illegal();
        // The interface must switch its own bus width too, or its width check turns the following
        // blocks into CRC errors.
        width_ = (argument & kBusWidthArgMask) == kBusWidth4Arg ? 4 : 1;
        return R1();
    case ACMD_SD_STATUS:
        return R1();
    case ACMD_SEND_OP_COND: {
        if (state_ != sd::IDLE) return Illegal();
        ++stats_.acmd41;
        CardAnswer r;
        r.answered = r.noCrc = true;
        bool hostHc = (argument & sd::OCR_HIGH_CAPACITY) != 0;
        if (busyLeft_ > 0) {
            // A high-capacity card becomes ready only if the host sets the capacity bit and has
            // sent SEND_IF_COND before. Otherwise it keeps answering without the ready bit and
            // stays in IDLE.
            --busyLeft_;
        } else if (kind_ != Kind::HighCapacity || (hostHc && highCapacityHost_)) {
            ready_ = true;
            state_ = sd::READY;
        }
        r.words[0] = sd::OCR_VOLTAGES;
        if (ready_) {
            r.words[0] |= sd::OCR_READY | (kind_ == Kind::HighCapacity ? sd::OCR_HIGH_CAPACITY : 0);
        }
        return r;
    }
    case ACMD_SEND_SCR: {
        if (state_ != sd::TRAN) return Illegal();
        CardAnswer r = R1();
        op_ = Op::Scr;
        state_ = sd::DATA;
        r.data = CardAnswer::Data::Read;
        return r;
    }
    default:
        return Illegal();
    }
}

CardAnswer SdCard::IoCommand(unsigned index, uint32_t argument) {
    CardAnswer r;
    switch (index) {
    case IO_SEND_OP_COND:
        r.answered = r.noCrc = true;
        // An argument of 0 only asks for the voltages: it uses up no busy count and does not make
        // the card ready.
        if (argument != 0) {
            if (busyLeft_ > 0) {
                --busyLeft_;
            } else {
                ready_ = true;
                state_ = sd::READY;
            }
        }
        r.words[0] = sd::OCR_VOLTAGES | (1u << sd::IO_OCR_FUNCTIONS_SHIFT) | (ready_ ? sd::IO_OCR_READY : 0);
        return r;
    case SEND_RELATIVE_ADDR:
        if (!ready_) return Illegal();
        rca_ = kSdRca;
        state_ = sd::STBY;
        r.answered = true;
        r.words[0] = uint32_t(rca_) << 16;
        return r;
    case SELECT_CARD:
        if ((argument >> 16) != rca_ || rca_ == 0) return CardAnswer{};
        state_ = sd::TRAN;
        r.answered = true;
        r.words[0] = uint32_t(state_) << sd::ST_STATE_SHIFT;
        return r;
    case IO_RW_DIRECT: {
        if (state_ != sd::TRAN) return Illegal();
        unsigned fn = (argument >> IO_FUNCTION_SHIFT) & IO_FUNCTION_MASK;
        uint32_t addr = (argument >> IO_ADDRESS_SHIFT) & IO_ADDRESS_MASK;
        if (fn >= kIoFunctions) return Illegal();
        if (argument & IO_WRITE) {
            io_[fn][addr] = uint8_t(argument & IO_DATA_MASK);
            // Without the read-back bit a write answers with 0 as data. With it, the code goes on
            // and returns the value just stored.
            if (!(argument & IO_RAW)) {
                r.answered = true;
                r.words[0] = kR5StateCmd;
                return r;
            }
        }
        r.answered = true;
        // Uses find so that reading an unwritten register gives 0 without creating an entry.
        auto it = io_[fn].find(addr);
        r.words[0] = kR5StateCmd | (it == io_[fn].end() ? 0u : it->second);
        return r;
    }
    case IO_RW_EXTENDED: {
        if (state_ != sd::TRAN) return Illegal();
        ioFunction_ = (argument >> IO_FUNCTION_SHIFT) & IO_FUNCTION_MASK;
        if (ioFunction_ >= kIoFunctions) return Illegal();
        ioAddress_ = (argument >> IO_ADDRESS_SHIFT) & IO_ADDRESS_MASK;
        ioIncrement_ = (argument & IO_INCREMENT) != 0;
        bool write = (argument & IO_WRITE) != 0;
        // Neither state_ nor the byte count is kept for an SDIO transfer: the card stays in TRAN,
        // and the interface decides how many blocks to move.
        op_ = write ? Op::IoWrite : Op::IoRead;
        r.answered = true;
        r.words[0] = kR5StateTrn;
        r.data = write ? CardAnswer::Data::Write : CardAnswer::Data::Read;
        return r;
    }
    default:
        return Illegal();
    }
}

// ---- Data ------------------------------------------------------------------------------------------

// Whether a block of len bytes at the current address lies on the card; flags OUT_OF_RANGE when it does not.
bool SdCard::BlockInRange(unsigned len) {
    // A block that ends exactly at the capacity is accepted.
    if (address_ + len > capacity_) {
        status_ |= sd::ST_OUT_OF_RANGE;
        return false;
    }
    return true;
}

bool SdCard::ReadBlock(uint8_t *dst, unsigned len, bool *crcError) {
    *crcError = faults_.dataCrc;
    switch (op_) {
    case Op::Scr:
        memset(dst, 0, len);
        // The register has 8 bytes; a longer block is filled with zeros and a shorter one gets its
        // first bytes.
        memcpy(dst, kScr, std::min(len, kScrBytes));
        op_ = Op::None;
        state_ = sd::TRAN;
        return true;
    case Op::ReadSingle:
    case Op::ReadMulti:
        // With failAfter_ at 2, two blocks pass while it counts down to 0, and the third fails.
        // The state stays DATA, so the host must send STOP before the next read.
        if (failAfter_ == 0) {
            failAfter_ = -1;
            return false;  // the aimed failure: nothing more comes
        }
        if (failAfter_ > 0) {
            --failAfter_;
        }
        if (!BlockInRange(len)) {
            return false;
        }
        Load(address_, dst, len);
        // Moves on by the length the interface asked for, which need not equal blockLen_.
        address_ += len;
        ++stats_.blocksRead;
        if (op_ == Op::ReadSingle) {
            op_ = Op::None;
            state_ = sd::TRAN;
        }
        return true;
    case Op::IoRead:
        for (unsigned i = 0; i < len; ++i) {
            auto it = io_[ioFunction_].find(ioAddress_);
            dst[i] = it == io_[ioFunction_].end() ? 0 : it->second;
            // Without increment, every byte comes from the same register, as with a FIFO.
            if (ioIncrement_) ++ioAddress_;
        }
        return true;
    default:
        return false;
    }
}

bool SdCard::WriteBlock(const uint8_t *src, unsigned len) {
    // A refused block is not stored and starts no programming. The interface reports a data CRC
    // error, and the next status shows ST_ERROR.
    if (faults_.dataCrc || faults_.failWrite) {
        status_ |= sd::ST_ERROR;
        return false;
    }
    switch (op_) {
    case Op::WriteSingle:
    case Op::WriteMulti:
        if (failAfter_ == 0) {
            failAfter_ = -1;
            status_ |= sd::ST_ERROR;
            return false;  // the aimed failure: this block is refused, the card keeps receiving
        }
        if (failAfter_ > 0) {
            --failAfter_;
        }
        if (!BlockInRange(len)) {
            return false;
        }
        Store(address_, src, len);
        address_ += len;
        ++stats_.blocksWritten;
        // Must come before StartProgramming, which uses an empty op_ to tell that no more blocks
        // follow.
        if (op_ == Op::WriteSingle) {
            op_ = Op::None;
        }
        StartProgramming();
        return true;
    case Op::Discard:
        op_ = Op::None;
        StartProgramming();
        return true;
    case Op::IoWrite:
        for (unsigned i = 0; i < len; ++i) {
            io_[ioFunction_][ioAddress_] = src[i];
            if (ioIncrement_) ++ioAddress_;
        }
        return true;
    default:
        return false;
    }
}

void SdCard::StartProgramming() {
    programming_ = true;
    // Between the blocks of a multiple write the state stays RCV, and only programming_ shows that
    // the card is busy.
    if (op_ == Op::None) {
        state_ = sd::PRG;
    }
    uint64_t us = programUs_ + faults_.slowProgramUs;
    // No event is set here, so the card stays busy until SetFaults clears the fault or a power
    // cycle.
    if (faults_.stuckBusy) {
        return;
    }
    if (us == 0) {
        ProgramDone();
        return;
    }
    if (programEvent_ != 0) {
        kv::SimCancel(programEvent_);
    }
    stats_.programUs += us;
    lastProgramUs_ = us;
    // Programming runs from the end of the block on the lines.
    uint64_t now = kv::SimNowUs();
    // Example: a block ends on the lines at 1041, this runs at 1045 and programming takes 200 us.
    // It ends at 1241, so the delay is 196 and not 200. Without an earlier block end, the time
    // counts from now.
    uint64_t end = (blockEndUs_ != 0 && blockEndUs_ < now ? blockEndUs_ : now) + us;
    blockEndUs_ = 0;
    if (end <= now) {
        ProgramDone();
        return;
    }
    programEvent_ = kv::SimAfter(end - now, [this] {
        programEvent_ = 0;
        // If the stuck fault was set while the event was pending, programming_ stays true, and
        // SetFaults ends it later.
        if (!faults_.stuckBusy) {
            ProgramDone();
        }
    });
}

void SdCard::ProgramDone() {
    programming_ = false;
    // A multiple write stays in RCV, ready for its next block.
    if (state_ == sd::PRG) {
        state_ = sd::TRAN;
    }
    // Called last, because the interface's callback reads Busy and may send the next block
    // straight away.
    Changed();
}

bool SdCard::Busy() const { return programming_; }

bool SdCard::InterruptPending() const { return interrupt_; }

// ---- SDIO --------------------------------------------------------------------------------------------

uint8_t SdCard::IoRegister(unsigned function, uint32_t address) const {
    kv::BusGuard g;
    if (function >= kIoFunctions) return 0;
    auto it = io_[function].find(address);
    return it == io_[function].end() ? 0 : it->second;
}

void SdCard::SetIoRegister(unsigned function, uint32_t address, uint8_t value) {
    kv::BusGuard g;
    if (function < kIoFunctions) io_[function][address] = value;
}

void SdCard::RaiseInterrupt() {
    kv::BusGuard g;
    // The level stays up until ClearInterrupt or a power cycle. The interface latches only the
    // rising edge, so raising it twice without clearing counts once.
    interrupt_ = true;
    Changed();
}

void SdCard::ClearInterrupt() {
    kv::BusGuard g;
    interrupt_ = false;
    // The interface has to see the level fall, or the next raise would not look like an edge.
    Changed();
}

}  // namespace sim
