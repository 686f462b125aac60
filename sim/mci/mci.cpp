/*
 * Turns register writes into commands to the card in the slot and moves data blocks between that
 * card and the PDC. A CMDR write goes through WriteCommand to Answer, which may call StartData;
 * Pump then repeats PumpRead or PumpWrite until the transfer ends or must wait. Register state
 * lives in s_, the transfer in x_. In clocked mode the same steps run from simulated events, whose
 * handles are cmdEvent_ and dataEvent_. Code that changes state behind a status bit has to end in
 * Update, which recomputes the interrupt line.
 */
#include "sim/mci/mci.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

const unsigned kPins0[] = {0, 1, 3, 4, 5, 12};
const unsigned kPins1[] = {6, 7, 8, 9, 10, 11};
const unsigned kCommandBits = 48;
const unsigned kLongAnswerBits = 136;
const unsigned kShortAnswerBits = 48;
const unsigned kBitsPerByte = 8;
const unsigned kDefaultBlock = 512;
const unsigned kMaxSurplusBytes = 8;
const unsigned kWordBytes = 4;
const uint64_t kUsPerSecond = 1000000;
const uint32_t kSdcrMask = mci::SDCR_SLOT_MASK | mci::SDCR_4BIT;
const uint32_t kDtorMask = 0x7F;
// IER can set only these bits in the mask: 0 to 11, 14 to 22, 30 and 31. They include every error
// bit in SR_ERRORS.
const uint32_t kIrqBits = 0xC07FCFFF;

}  // namespace

Mci::Mci(unsigned index, const Pmc &pmc, Pio &pio)
    : Model(index == 0 ? "mci0" : "mci1", index == 0 ? mci::BASE0 : mci::BASE1, mci::WINDOW,
            index == 0 ? mci::ID0 : mci::ID1),
      index_(index), pmc_(pmc), pio_(pio), pdc_(*this) {
    if (index == 0) {
        pins_.assign(std::begin(kPins0), std::end(kPins0));
    } else {
        pins_.assign(std::begin(kPins1), std::end(kPins1));
    }
    pdc_.SetWordSize(kWordBytes);
    // A transfer that paused for lack of PDC room or data resumes from here once the PDC changes.
    // The callback can also arrive while Pump itself is moving words, which is why Pump refuses to
    // nest.
    pdc_.SetOnChange([this] {
        Update();
        Pump();
    });
    OnWrite(mci::CR, "CR", [this](uint32_t v) { WriteControl(v); });
    OnRead(mci::CR, "CR", [] { return 0u; });  // write-only: reads as 0
    OnRead(mci::MR, "MR", [this] { return s_.mr; });
    OnWrite(mci::MR, "MR", [this](uint32_t v) {
        s_.mr = v;
        // The word size has to follow the byte bit at once, because PumpRead and PumpWrite take
        // their step and padding from the PDC.
        pdc_.SetWordSize((v & mci::MR_PDCFBYTE) ? 1 : kWordBytes);
        Update();
    });
    ReadBack(mci::DTOR, "DTOR", &s_.dtor, kDtorMask);
    ReadBack(mci::SDCR, "SDCR", &s_.sdcr, kSdcrMask);
    ReadBack(mci::ARGR, "ARGR", &s_.argr);
    OnWrite(mci::CMDR, "CMDR", [this](uint32_t v) { WriteCommand(v); });
    ReadBack(mci::BLKR, "BLKR", &s_.blkr);
    // Receive data: the PDC takes every word here, so a read sees nothing left (a driver's dummy read
    // before a transfer drops it).
    OnRead(mci::RDR, "RDR", [] { return 0u; });
    // The four addresses share one cursor, so reading one address four times gives the same words
    // as reading the four in turn.
    for (uint32_t i = 0; i < mci::RSPR_COUNT; ++i) {
        OnRead(mci::RSPR + 4 * i, "RSPR", [this] { return ReadResponse(); });
    }
    OnRead(mci::SR, "SR", [this] { return ReadStatus(); });
    OnWrite(mci::IER, "IER", [this](uint32_t v) {
        // Status bits that are already set raise the interrupt as soon as they are enabled, hence
        // the Update.
        s_.imr |= v & kIrqBits;
        Update();
    });
    OnWrite(mci::IDR, "IDR", [this](uint32_t v) {
        s_.imr &= ~v;
        Update();
    });
    OnRead(mci::IMR, "IMR", [this] { return s_.imr; });
    Reset();
}

// A card still in the slot may already be gone (tests own their cards): it is not touched here.
Mci::~Mci() { Detach(); }

// ---- Test side -----------------------------------------------------------------------------------

void Mci::SetCard(MciCard *card) {
    kv::BusGuard g;
    if (card_ != nullptr) {
        card_->SetOnChange(nullptr);
    }
    card_ = card;
    // Forgetting the old level lets an interrupt already pending on the new card count as a rising
    // edge at its first change notice.
    lastInterrupt_ = false;
    if (x_.active && card == nullptr) {
        // The card went mid-transfer: nothing more moves, and the data time-out counter runs out.
        if (dataEvent_ != 0) {
            Cancel(dataEvent_);
        }
        // The waiting flag stops Pump from moving anything until the time-out fires, and the
        // orphaned flag lets the next command of any kind discard the transfer.
        x_.waiting = true;
        x_.orphaned = true;
        writeBusy_ = false;
        dataEvent_ = After(DataTimeoutUs(), [this] {
            dataEvent_ = 0;
            EndData(mci::SR_DTOE);
        });
    }
    if (card_ != nullptr) {
        card_->SetOnChange([this] {
            bool irq = card_->InterruptPending();
            // Only a rising edge latches the status bit. A level that stays high after a status
            // read does not set it again.
            if (irq && !lastInterrupt_) {
                s_.status |= mci::SR_SDIOIRQA;
            }
            lastInterrupt_ = irq;
            Update();
            Pump();
        });
    }
    Update();
}

MciCard *Mci::Card() const {
    kv::BusGuard g;
    return card_;
}

void Mci::SetMode(Mode mode) {
    kv::BusGuard g;
    mode_ = mode;
}

void Mci::SetHung(bool hung) {
    kv::BusGuard g;
    hung_ = hung;
    // Cancelled events are not restarted on release. A clocked block that was pending leaves
    // x_.waiting set, so Pump stays stopped until x_ is replaced by a reset, a stop command or a
    // new data phase.
    if (hung) {
        if (cmdEvent_ != 0) Cancel(cmdEvent_);
        if (dataEvent_ != 0) Cancel(dataEvent_);
        cmdEvent_ = dataEvent_ = 0;
    }
    Update();
}

Mci::Mode Mci::GetMode() const {
    kv::BusGuard g;
    return mode_;
}

void Mci::SetMasterClock(uint32_t hz) {
    kv::BusGuard g;
    masterClock_ = hz;
}

uint32_t Mci::CardClock() const {
    kv::BusGuard g;
    // With a 100 MHz master clock, divider 0 gives 50 MHz, 1 gives 25 MHz and 124 gives 400 kHz.
    return masterClock_ / (2 * ((s_.mr & mci::MR_CLKDIV_MASK) + 1));
}

unsigned Mci::BusWidth() const {
    kv::BusGuard g;
    return (s_.sdcr & mci::SDCR_4BIT) ? 4 : 1;
}

void Mci::InjectResponseError(unsigned command, uint32_t bits, unsigned count) {
    kv::BusGuard g;
    // A new call replaces what was left for the same index. WriteCommand uses up one count per
    // command sent, even if the card gives no answer.
    rspFaults_[command] = {bits, count};
}

void Mci::InjectDataTimeout(unsigned count) {
    kv::BusGuard g;
    dataTimeouts_ = count;
}

Mci::State Mci::Regs() const {
    kv::BusGuard g;
    return s_;
}

Mci::Stats Mci::GetStats() const {
    kv::BusGuard g;
    return stats_;
}

bool Mci::LinesOk() const {
    for (unsigned pin : pins_) {
        if (pio_.Function(pin) != PinFunction::PeriphA) {
            return false;
        }
    }
    return true;
}

// ---- Registers ------------------------------------------------------------------------------------

void Mci::Reset() {
    kv::BusGuard g;
    // Events go first, since their callbacks would otherwise act on the cleared state. The card,
    // mode, master clock, hang flag, statistics and injected faults are kept.
    CancelEvents();
    cmdEvent_ = dataEvent_ = 0;
    s_ = State{};
    s_.status = mci::SR_CMDRDY;
    x_ = Transfer{};
    writeBusy_ = false;
    pdc_.Reset();
    pdc_.SetWordSize(kWordBytes);
    Update();
}

void Mci::WriteControl(uint32_t v) {
    // The reset is handled before the enable bits, so one write can reset and enable. A reset
    // alone leaves the interface disabled, and when both enable bits are set, disable wins.
    if (v & mci::CR_SWRST) {
        ++stats_.resets;
        CancelEvents();
        cmdEvent_ = dataEvent_ = 0;
        uint32_t imr = 0;
        s_ = State{};
        s_.imr = imr;
        s_.status = mci::SR_CMDRDY;
        x_ = Transfer{};
        writeBusy_ = false;
        pdc_.SetWordSize(kWordBytes);
    }
    if (v & mci::CR_MCIDIS) {
        s_.enabled = false;
    } else if (v & mci::CR_MCIEN) {
        s_.enabled = true;
    }
    if (v & (mci::CR_PWSEN | mci::CR_PWSDIS)) {
        NotModelled("power-save mode");
    }
    Update();
    // Enabling again lets a transfer that stopped in CanMove go on from where it was.
    Pump();
}

bool Mci::CanMove() const { return !hung_ && s_.enabled && pmc_.PeripheralClockOn(Irq()); }

bool Mci::WidthOk() const {
    // Both ends must agree. Changing the width on only one of them makes each following block end
    // in a data CRC error.
    return card_ != nullptr && ((s_.sdcr & mci::SDCR_4BIT) ? 4u : 1u) == card_->BusWidth();
}

uint64_t Mci::BitsUs(uint64_t bits) const {
    uint32_t clock = masterClock_ / (2 * ((s_.mr & mci::MR_CLKDIV_MASK) + 1));
    // Rounds up to whole microseconds and never returns 0. At 25 MHz, 96 bits take 3.84 us and
    // count as 4; a 512-byte block takes 164 us on one line and 41 us on four.
    uint64_t us = (bits * kUsPerSecond + clock - 1) / clock;
    return us == 0 ? 1 : us;
}

// Blocks follow each other on the data lines without gaps: a block starts when the line is free (or
// now, after a pause), so a late event does not push the blocks after it.
// While the transfer streams, each block starts where the previous one ended (even if its event ran a
// little late); after a pause (no PDC room or data, or the card programming) it starts when the pause
// ended: now, or at the end of the card's programming.
uint64_t Mci::NextBlockDelayUs() {
    uint64_t now = kv::SimNowUs();
    // Example with 41 us blocks: the first starts at 1000 and frees the line at 1041. If its event
    // runs at 1045, the second still starts at 1041, ends at 1082 and gets a delay of 37, so
    // lateness does not add up.
    uint64_t start = lineFreeUs_;
    if (!x_.read && x_.done > 0 && card_ != nullptr) {
        start += card_->LastBusyUs();  // the card holds DAT0 that long after each written block
    }
    // A pause caused by the card does not move the start to now, because its programming time has
    // already been added above.
    if ((x_.paused && !x_.cardPaused) || x_.done == 0) {
        start = start > now ? start : now;
    }
    x_.paused = x_.cardPaused = false;
    lineFreeUs_ = start + BlockUs(x_.blockLen);
    return lineFreeUs_ > now ? lineFreeUs_ - now : 0;
}

// DTOR: cycle count (bits 0-3) times the multiplier (bits 4-6), in card clocks.
uint64_t Mci::DataTimeoutUs() const {
    static const uint32_t kMultipliers[] = {1, 16, 128, 256, 1024, 4096, 65536, 1048576};
    // For example, 0x7F gives 15 * 1048576 = 15728640 clocks, which is 629146 us at 25 MHz.
    uint64_t cycles = uint64_t(s_.dtor & 0xF) * kMultipliers[(s_.dtor >> 4) & 7];
    return BitsUs(cycles);
}

uint64_t Mci::BlockUs(unsigned len) const {
    unsigned width = (s_.sdcr & mci::SDCR_4BIT) ? 4 : 1;
    return BitsUs(uint64_t(len) * kBitsPerByte / width);
}

void Mci::WriteCommand(uint32_t v) {
    s_.cmdr = v;
    ++stats_.commands;
    // The SDIO interrupt bit is left alone here, so a new command cannot lose a card interrupt
    // that the driver has not read yet.
    s_.status &= ~(mci::SR_CMDRDY | mci::SR_ERRORS | mci::SR_BLKE);
    s_.rspWords = s_.rspNext = 0;
    // A command written while another is on the line replaces it. The card has already acted on
    // the earlier one, but its answer is dropped.
    if (cmdEvent_ != 0) {
        Cancel(cmdEvent_);
        cmdEvent_ = 0;
    }
    // A stop discards the transfer, including a block partly moved, and does not set block-ended.
    // It happens before the CanMove test, so it works without a clock too.
    if ((v & mci::CMD_TRCMD_STOP) || x_.orphaned) {
        if (dataEvent_ != 0) {
            Cancel(dataEvent_);
            dataEvent_ = 0;
        }
        x_ = Transfer{};
        writeBusy_ = false;
    }
    Update();
    if (!CanMove()) {
        return;  // no clock: the command waits in the register
    }
    // The initialization sequence only spends 74 card clocks, 185 us at 400 kHz. No card command
    // is sent and no answer is taken.
    if ((v & mci::CMD_SPECIAL_MASK) == mci::CMD_SPECIAL_INIT) {
        ++stats_.initSequences;
        auto done = [this] {
            cmdEvent_ = 0;
            s_.status |= mci::SR_CMDRDY;
            Update();
        };
        if (mode_ == Mode::Clocked) {
            cmdEvent_ = After(BitsUs(mci::INIT_CLOCKS), done);
        } else {
            done();
        }
        return;
    }
    if ((v & mci::CMD_SPECIAL_MASK) != 0) {
        NotModelled("special command " + std::to_string((v & mci::CMD_SPECIAL_MASK) >> 8));
    }
    unsigned index = v & mci::CMD_INDEX_MASK;
    // A default answer counts as no answer, so an empty slot or wrongly assigned pins end in a
    // response time-out when a response was asked for.
    CardAnswer a;
    if (!LinesOk()) {
        ++stats_.lineConflicts;
    } else if (card_ != nullptr) {
        // The card acts at once in both modes; clocked mode delays only the delivery of its
        // answer.
        a = card_->Command(index, s_.argr);
    }
    uint32_t bits = 0;
    auto f = rspFaults_.find(index);
    if (f != rspFaults_.end() && f->second.second > 0) {
        bits = f->second.first;
        if (--f->second.second == 0) {
            rspFaults_.erase(f);
        }
    }
    if (mode_ == Mode::Clocked) {
        // Commands without a response or without an answer are charged as 48 bits too. At 25 MHz a
        // short exchange of 96 bits takes 4 us and a long one of 184 bits takes 8 us.
        uint64_t answerBits = (v & mci::CMD_RSP_MASK) == mci::CMD_RSP_136 ? kLongAnswerBits : kShortAnswerBits;
        s_.cmdBusy = true;
        stats_.clockedUs += BitsUs(kCommandBits + answerBits);
        cmdEvent_ = After(BitsUs(kCommandBits + answerBits), [this, a, index, bits] {
            cmdEvent_ = 0;
            s_.cmdBusy = false;
            Answer(a, index, bits);
        });
    } else {
        Answer(a, index, bits);
    }
}

void Mci::Answer(const CardAnswer &a, unsigned index, uint32_t bits) {
    (void)index;
    uint32_t type = s_.cmdr & mci::CMD_RSP_MASK;
    // With no response type selected, silence from the card is not an error. Injected error bits
    // are still set.
    if (type != 0) {
        if (!a.answered) {
            bits |= mci::SR_RTOE;
        } else {
            unsigned words = type == mci::CMD_RSP_136 ? 4 : 1;
            std::copy(a.words, a.words + words, s_.rsp);
            s_.rspWords = words;
            if (a.noCrc || a.crcError) {
                bits |= mci::SR_RCRCE;
            }
        }
    }
    s_.status |= mci::SR_CMDRDY | bits;
    // The data phase depends only on the direction the card opened, so a response error does not
    // prevent it. If the card opened none, or the other direction, the data time-out bit is set at
    // once.
    if (s_.cmdr & mci::CMD_TRCMD_START) {
        bool read = (s_.cmdr & mci::CMD_TRDIR_READ) != 0;
        CardAnswer::Data want = read ? CardAnswer::Data::Read : CardAnswer::Data::Write;
        if (a.data == want) {
            StartData(read);
        } else {
            s_.status |= mci::SR_DTOE;
        }
    }
    Update();
}

uint32_t Mci::ReadResponse() {
    if (s_.rspNext >= s_.rspWords) {
        return 0;
    }
    return s_.rsp[s_.rspNext++];
}

uint32_t Mci::Status() const {
    // Latched bits come from s_.status; the busy, transfer and PDC bits are worked out afresh at
    // each call. Nothing is cleared here, so Update can call it freely.
    uint32_t sr = s_.status;
    if (!writeBusy_ && !(card_ != nullptr && card_->Busy())) {
        sr |= mci::SR_NOTBUSY;
    }
    if (x_.active) {
        sr |= mci::SR_DTIP;
    } else {
        sr |= mci::SR_TXRDY;
    }
    if (pdc_.EndRx()) sr |= mci::SR_ENDRX;
    if (pdc_.EndTx()) sr |= mci::SR_ENDTX;
    if (pdc_.RxBufferFull()) sr |= mci::SR_RXBUFF;
    if (pdc_.TxBufferEmpty()) sr |= mci::SR_TXBUFE;
    return sr;
}

uint32_t Mci::ReadStatus() {
    // Block-ended and error bits survive the read and stay until the next command or a reset.
    uint32_t sr = Status();
    // The SDIO interrupt bit is latched on the card's interrupt edge and cleared by this read.
    if (sr & mci::SR_SDIOIRQA) {
        s_.status &= ~mci::SR_SDIOIRQA;
        Update();
    }
    return sr;
}

// The line follows the level of enabled status bits: it falls as soon as none of them is set, with
// no separate acknowledge.
void Mci::Update() { SetIrq(!hung_ && (Status() & s_.imr) != 0); }

// ---- Data phase -------------------------------------------------------------------------------------

void Mci::StartData(bool read) {
    x_ = Transfer{};
    // BLKR's length wins over the one in MR, and 512 is used when both are 0.
    uint32_t len = s_.blkr >> mci::BLKR_BLKLEN_SHIFT;
    if (len == 0) {
        len = s_.mr >> mci::MR_BLKLEN_SHIFT;
    }
    unsigned count = s_.blkr & mci::BLKR_BCNT_MASK;
    switch (s_.cmdr & mci::CMD_TRTYP_MASK) {
    case mci::CMD_TRTYP_SDIO_BYTE:
        // In byte mode the count field holds bytes: a count of 4 becomes one block of 4 bytes, and
        // 0 means 512.
        len = count == 0 ? kDefaultBlock : count;
        count = 1;
        break;
    case mci::CMD_TRTYP_SDIO_BLOCK:
    case mci::CMD_TRTYP_MULTIPLE:
        break;
    case 0:
        count = 1;
        break;
    default:
        NotModelled("transfer type " + std::to_string((s_.cmdr & mci::CMD_TRTYP_MASK) >> 19));
        count = 1;
        break;
    }
    if (len == 0) {
        len = kDefaultBlock;
    }
    // An injected time-out leaves x_ inactive, so nothing is pumped and the card keeps the data
    // phase it opened.
    if (dataTimeouts_ > 0) {
        --dataTimeouts_;
        s_.status |= mci::SR_DTOE;
        return;
    }
    x_.active = true;
    x_.read = read;
    x_.blockLen = len;
    x_.blocks = count;
    writeBusy_ = !read;
    // In instant mode the whole transfer can finish inside this call.
    Pump();
}

void Mci::EndData(uint32_t errors) {
    x_.active = false;
    x_.haveBlock = false;
    writeBusy_ = false;
    if (dataEvent_ != 0) {
        Cancel(dataEvent_);
        dataEvent_ = 0;
    }
    // Block-ended and errors exclude each other: a failed phase reports only its error bits.
    s_.status |= errors == 0 ? mci::SR_BLKE : errors;
    Update();
}

void Mci::Pump() {
    // PDC and card callbacks can call Pump while the loop below runs. The inner call returns, and
    // the loop sees the new state on its next test.
    if (pumping_) {
        return;
    }
    pumping_ = true;
    while (x_.active && (x_.read ? PumpRead() : PumpWrite())) {
    }
    pumping_ = false;
    Update();
}

bool Mci::PumpRead() {
    // A true result means that a block is finished and another may follow. False means that the
    // transfer ended or waits for an event, the PDC or the clock.
    if (!CanMove() || x_.waiting) {
        return false;
    }
    // After a pause the block is still in buf, so the move continues at pos instead of asking the
    // card again.
    if (!x_.haveBlock) {
        auto fetch = [this] {
            x_.buf.assign(x_.blockLen, 0);
            bool crc = false;
            if (card_ == nullptr || !card_->ReadBlock(x_.buf.data(), x_.blockLen, &crc)) {
                EndData(mci::SR_DTOE);
                return false;
            }
            // A bad block is still passed to the PDC; the CRC error ends the transfer only after
            // its last word.
            x_.crcError = crc || !WidthOk();
            x_.haveBlock = true;
            x_.pos = 0;
            ++stats_.blocksRead;
            return true;
        };
        if (mode_ == Mode::Clocked) {
            x_.waiting = true;
            stats_.clockedUs += BlockUs(x_.blockLen);
            dataEvent_ = After(NextBlockDelayUs(), [this, fetch] {
                dataEvent_ = 0;
                x_.waiting = false;
                // On success the block is in buf, so Pump goes straight to moving it. On failure
                // EndData has already run.
                if (x_.active && fetch()) {
                    Pump();
                }
            });
            return false;
        }
        if (!fetch()) {
            return false;
        }
    }
    unsigned w = pdc_.WordSize();
    while (x_.pos < x_.blockLen) {
        if (!pdc_.RxActive()) {
            if (s_.mr & mci::MR_RDPROOF) {
                x_.paused = true;
                return false;  // the card waits for room
            }
            s_.status |= mci::SR_OVRE;
            // An overrun loses the rest of this block, but the block counts as done and the
            // transfer goes on.
            x_.pos = x_.blockLen;
            break;
        }
        // Rounds up to whole PDC words. A 10-byte block in 4-byte words needs 3 words and a
        // 12-byte buffer, and pos ends at 12, which is why the loop tests for less than rather
        // than equality.
        unsigned words = (x_.blockLen - x_.pos + w - 1) / w;
        x_.buf.resize(x_.pos + words * w);  // a short last word is padded
        x_.pos += w * pdc_.PushRxBlock(x_.buf.data() + x_.pos, words);
    }
    x_.haveBlock = false;
    ++x_.done;
    if (x_.crcError) {
        EndData(mci::SR_DCRCE);
        return false;
    }
    // A block count of 0 never ends here; such a transfer runs until a stop or an error.
    if (x_.blocks != 0 && x_.done == x_.blocks) {
        EndData(0);
        return false;
    }
    return true;
}

bool Mci::PumpWrite() {
    if (!CanMove() || x_.waiting || card_ == nullptr) {
        return false;
    }
    if (!x_.haveBlock) {
        // The card's change notice at the end of programming calls Pump again.
        if (card_->Busy()) {
            x_.paused = x_.cardPaused = true;
            return false;  // the card still programs the previous block
        }
        x_.buf.assign(x_.blockLen, 0);
        x_.pos = 0;
        x_.haveBlock = true;
    }
    unsigned w = pdc_.WordSize();
    while (x_.pos < x_.blockLen) {
        if (!pdc_.TxActive()) {
            // Without write proof, waiting is allowed only before the first byte and while the
            // transmitter is off. Running dry at any other time is an underrun.
            if ((s_.mr & mci::MR_WRPROOF) || (!pdc_.TxEnabled() && x_.pos == 0)) {
                x_.paused = true;
                return false;  // the card waits for data
            }
            EndData(mci::SR_UNRE);
            return false;
        }
        unsigned words = (x_.blockLen - x_.pos + w - 1) / w;
        x_.buf.resize(x_.pos + words * w);
        x_.pos += w * pdc_.PopTxBlock(x_.buf.data() + x_.pos, words);
    }
    auto finish = [this] {
        x_.haveBlock = false;
        if (mode_ == Mode::Clocked) {
            // The card must know when the block left the lines before WriteBlock runs, since it
            // counts programming time from there.
            card_->SetBlockEnd(lineFreeUs_);
        }
        // With a width mismatch the card is not given the block at all, so nothing is stored.
        if (!WidthOk() || !card_->WriteBlock(x_.buf.data(), x_.blockLen)) {
            EndData(mci::SR_DCRCE);
            return false;
        }
        ++x_.done;
        ++stats_.blocksWritten;
        if (x_.blocks != 0 && x_.done == x_.blocks) {
            // Surplus words go before block-ended is set, so the interrupt for it finds the PDC in
            // its final state.
            DropSurplus();
            EndData(0);
            return false;
        }
        return true;
    };
    if (mode_ == Mode::Clocked) {
        // Writes take their data from the PDC first and then spend the line time; reads spend the
        // time first and then fill the PDC.
        x_.waiting = true;
        stats_.clockedUs += BlockUs(x_.blockLen);
        dataEvent_ = After(NextBlockDelayUs(), [this, finish] {
            dataEvent_ = 0;
            x_.waiting = false;
            if (x_.active && card_ != nullptr && finish()) {
                Pump();
            }
        });
        return false;
    }
    return finish();
}

void Mci::DropSurplus() {
    unsigned dropped = 0;
    uint32_t word = 0;
    // The limit is tested before each pop: at most two 4-byte words or eight single bytes go.
    while (dropped < kMaxSurplusBytes && pdc_.TxActive() && pdc_.PopTx(word)) {
        dropped += pdc_.WordSize();
    }
    stats_.droppedTxBytes += dropped;
}

}  // namespace sim
