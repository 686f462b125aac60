// Multimedia-card interface (MCI0 at 0xFFF80000, id 10; MCI1 at 0xFFF84000, id 11) with its PDC, and
// the card in its slot A.
//
// A command write clears command-ready and the error bits and sends the command: the card's answer (or
// none: response time-out) sets command-ready; R3/R4 answers have no CRC and set only the response CRC
// bit. The response registers give the answer word by word, most significant first, restarting at
// each command. A command with the start-transfer bit runs the data phase that the card opened: reads
// push the card's blocks into the receive PDC, writes send blocks taken from the transmit PDC once the
// transmitter is on; the PDC counts words or bytes after the mode register's byte bit. Block-ended
// rises after the last block (for a read once its last word is in memory). Read and write proof pause
// the card while the PDC has no room or no data; without them the block overruns or underruns. Up to 8
// surplus transmit bytes after the last block are dropped. Not-busy falls during a write's data phase,
// after a write block and after an R1b answer while the card programs, and rises when programming ends
// or the card goes. A bus width other than the card's gives a data CRC error; a card that sends
// nothing gives a data time-out at once, a card pulled mid-transfer one after the data time-out
// register's count of card clocks.
//
// Nothing moves without the interface enable bit and the peripheral clock. The card lines must be
// handed to peripheral A (MCI0: pins 0, 1, 3, 4, 5, 12; MCI1: 6 to 11), else the card hears nothing
// and a line conflict is counted.
//
// Modes: Instant completes each command and data phase inside the register access; Clocked spends
// the card clock's time on the simulated clock (48-bit command and answer, each block on 1 or 4 lines).
//
// Simplifications: slot A only, no stream transfers, no SDIO read-wait or suspend, the data time-out
// counter is not counted (a missing block times out at once, or after the block time when clocked).
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "sim/mci/sdcard.h"
#include "sim/model.h"
#include "sim/pdc.h"
#include "sim/pio.h"
#include "sim/pmc.h"

namespace sim {

namespace mci {

constexpr uint32_t BASE0 = 0xFFF80000;
constexpr uint32_t BASE1 = 0xFFF84000;
constexpr unsigned ID0 = 10;
constexpr unsigned ID1 = 11;
constexpr uint32_t WINDOW = 0x4000;

// Registers.
constexpr uint32_t CR = 0x00;
constexpr uint32_t MR = 0x04;
constexpr uint32_t DTOR = 0x08;
constexpr uint32_t SDCR = 0x0C;
constexpr uint32_t ARGR = 0x10;
constexpr uint32_t CMDR = 0x14;
constexpr uint32_t BLKR = 0x18;
constexpr uint32_t RSPR = 0x20;  // four addresses, one answer word each read
constexpr uint32_t RSPR_COUNT = 4;
constexpr uint32_t RDR = 0x30;
constexpr uint32_t TDR = 0x34;
constexpr uint32_t SR = 0x40;
constexpr uint32_t IER = 0x44;
constexpr uint32_t IDR = 0x48;
constexpr uint32_t IMR = 0x4C;

// Control.
constexpr uint32_t CR_MCIEN = 0x01;
constexpr uint32_t CR_MCIDIS = 0x02;
constexpr uint32_t CR_PWSEN = 0x04;
constexpr uint32_t CR_PWSDIS = 0x08;
constexpr uint32_t CR_SWRST = 0x80;

// Mode.
constexpr uint32_t MR_CLKDIV_MASK = 0xFF;
constexpr uint32_t MR_RDPROOF = 0x800;
constexpr uint32_t MR_WRPROOF = 0x1000;
constexpr uint32_t MR_PDCFBYTE = 0x2000;
constexpr uint32_t MR_PDCMODE = 0x8000;
constexpr uint32_t MR_BLKLEN_SHIFT = 16;

// SD card register.
constexpr uint32_t SDCR_SLOT_MASK = 0x3;
constexpr uint32_t SDCR_4BIT = 0x80;

// Command.
constexpr uint32_t CMD_INDEX_MASK = 0x3F;
constexpr uint32_t CMD_RSP_MASK = 0xC0;
constexpr uint32_t CMD_RSP_48 = 0x40;
constexpr uint32_t CMD_RSP_136 = 0x80;
constexpr uint32_t CMD_SPECIAL_MASK = 0x700;
constexpr uint32_t CMD_SPECIAL_INIT = 0x100;
constexpr uint32_t CMD_OPEN_DRAIN = 0x800;
constexpr uint32_t CMD_TRCMD_MASK = 0x30000;
constexpr uint32_t CMD_TRCMD_START = 0x10000;
constexpr uint32_t CMD_TRCMD_STOP = 0x20000;
constexpr uint32_t CMD_TRDIR_READ = 0x40000;
constexpr uint32_t CMD_TRTYP_MASK = 0x380000;
constexpr uint32_t CMD_TRTYP_MULTIPLE = 0x080000;
constexpr uint32_t CMD_TRTYP_SDIO_BYTE = 0x200000;
constexpr uint32_t CMD_TRTYP_SDIO_BLOCK = 0x280000;

// Block.
constexpr uint32_t BLKR_BCNT_MASK = 0xFFFF;
constexpr uint32_t BLKR_BLKLEN_SHIFT = 16;

// Status.
constexpr uint32_t SR_CMDRDY = 0x1;
constexpr uint32_t SR_RXRDY = 0x2;
constexpr uint32_t SR_TXRDY = 0x4;
constexpr uint32_t SR_BLKE = 0x8;
constexpr uint32_t SR_DTIP = 0x10;
constexpr uint32_t SR_NOTBUSY = 0x20;
constexpr uint32_t SR_ENDRX = 0x40;
constexpr uint32_t SR_ENDTX = 0x80;
constexpr uint32_t SR_SDIOIRQA = 0x100;
constexpr uint32_t SR_RXBUFF = 0x4000;
constexpr uint32_t SR_TXBUFE = 0x8000;
constexpr uint32_t SR_RINDE = 0x10000;
constexpr uint32_t SR_RDIRE = 0x20000;
constexpr uint32_t SR_RCRCE = 0x40000;
constexpr uint32_t SR_RENDE = 0x80000;
constexpr uint32_t SR_RTOE = 0x100000;
constexpr uint32_t SR_DCRCE = 0x200000;
constexpr uint32_t SR_DTOE = 0x400000;
constexpr uint32_t SR_OVRE = 0x40000000;
constexpr uint32_t SR_UNRE = 0x80000000;
constexpr uint32_t SR_ERRORS = 0xC07F0000;
constexpr uint32_t SR_RESPONSE_ERRORS = SR_RINDE | SR_RDIRE | SR_RCRCE | SR_RENDE | SR_RTOE;

constexpr unsigned INIT_CLOCKS = 74;
constexpr uint32_t MASTER_CLOCK = 100000000;

}  // namespace mci

class Mci : public Model {
public:
    enum class Mode { Instant, Clocked };

    struct State {
        bool enabled;
        uint32_t mr, dtor, sdcr, argr, cmdr, blkr, imr;
        uint32_t status;        // latched bits: command-ready, block-ended, SDIO, errors
        uint32_t rsp[4];        // the last answer, most significant word first
        unsigned rspWords, rspNext;
        bool cmdBusy;           // a command is on the line (clocked mode)
    };

    struct Stats {
        unsigned commands;
        unsigned initSequences;
        unsigned lineConflicts;
        unsigned blocksRead, blocksWritten;
        unsigned droppedTxBytes;
        unsigned resets;
        uint64_t clockedUs;  // card-bus time spent on the simulated clock (clocked mode)
    };

    // index 0 or 1; pmc and pio belong to the board.
    Mci(unsigned index, const Pmc &pmc, Pio &pio);
    ~Mci() override;

    // The card in slot A (null: empty); not owned. A card that goes mid-transfer ends it.
    void SetCard(MciCard *card);
    MciCard *Card() const;

    void SetMode(Mode mode);
    Mode GetMode() const;
    // Master clock the divider works from (Hz).
    void SetMasterClock(uint32_t hz);
    // The card clock now (Hz) and the bus width in use.
    uint32_t CardClock() const;
    unsigned BusWidth() const;
    // Response error bits added to the next count answers to this command index.
    void InjectResponseError(unsigned command, uint32_t bits, unsigned count = 1);
    // A data time-out for the next count data phases.
    void InjectDataTimeout(unsigned count = 1);
    // An interface that stops answering: while hung it takes register writes but carries out no command,
    // moves no data and raises no interrupt; what was on the line when it hung never ends. A software
    // reset after the release brings it back.
    void SetHung(bool hung);

    State Regs() const;
    Stats GetStats() const;
    uint32_t Status() const;
    bool LinesOk() const;
    Pdc &pdc() { return pdc_; }

    void Update() override;
    void Reset() override;

private:
    struct Transfer {
        bool active = false;
        bool read = false;
        unsigned blockLen = 0;
        unsigned blocks = 0;      // 0 = until stopped
        unsigned done = 0;        // blocks finished
        std::vector<uint8_t> buf; // the block in flight
        unsigned pos = 0;         // bytes of buf moved to or from the PDC
        bool haveBlock = false;   // buf holds a read block / a write block is being filled
        bool waiting = false;     // a clocked block time is pending
        bool crcError = false;
        bool orphaned = false;    // the card went mid-transfer
        bool paused = false;      // the data lines stood still since the last block
        bool cardPaused = false;  // ... because the card was programming
    };

    void WriteControl(uint32_t v);
    void WriteCommand(uint32_t v);
    uint32_t ReadStatus();
    uint32_t ReadResponse();
    void Answer(const CardAnswer &a, unsigned index, uint32_t rspBits);
    void StartData(bool read);
    void EndData(uint32_t errors);
    void Pump();
    bool PumpRead();
    bool PumpWrite();
    void DropSurplus();
    bool CanMove() const;
    bool WidthOk() const;
    uint64_t BitsUs(uint64_t bits) const;
    uint64_t BlockUs(unsigned len) const;
    uint64_t DataTimeoutUs() const;
    uint64_t NextBlockDelayUs();
    bool NotBusy() const;

    const unsigned index_;
    const Pmc &pmc_;
    Pio &pio_;
    Pdc pdc_;
    State s_{};
    Stats stats_{};
    Transfer x_;
    MciCard *card_ = nullptr;
    Mode mode_ = Mode::Instant;
    uint32_t masterClock_ = mci::MASTER_CLOCK;
    bool pumping_ = false;
    bool writeBusy_ = false;  // DAT0 held by a write's data phase
    bool lastInterrupt_ = false;
    bool hung_ = false;
    uint64_t lineFreeUs_ = 0;  // simulated time the data lines become free (clocked mode)
    kv::SimEvent cmdEvent_ = 0;
    kv::SimEvent dataEvent_ = 0;
    std::map<unsigned, std::pair<uint32_t, unsigned>> rspFaults_;
    unsigned dataTimeouts_ = 0;
    std::vector<unsigned> pins_;
    unsigned configObserver_ = 0;
};

}  // namespace sim
