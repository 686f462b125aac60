// The card-interface and card models at register level (they serve the memory-card driver too): no
// movement without clock and enable, the line check, the answer registers, R3 without CRC, the
// initialisation sequence, a bus-width mismatch and a read through the PDC.
#include "mci_fixture.h"

using namespace mcitest;

namespace {

const uint32_t kPioA = 0xFFFFF200;
const uint32_t kPmcPcer = 0xFFFFFC10;
// The interface lines on port A, bits 0, 1, 3, 4, 5 and 12, together 0x103B.
const uint32_t kMciPins = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 12);
// Flags added to the command number in the command register: a 48-bit answer, a 136-bit answer and
// open-drain drive. CMD55 with a short answer is 55 | 0x40 = 0x77.
const uint32_t kR48 = 0x40, kR136 = 0x80, kOpenDrain = 0x800;

}  // namespace

// Drives the interface registers directly, without the driver. A test inserts a card, calls
// PowerUp and LinesToInterface, and can then use Send. The tests that transfer data call Identify
// first.
class Models : public MciTest {
protected:
    void W(uint32_t off, uint32_t v) { kv::BusWrite(sim::mci::BASE0 + off, v, 4); }
    uint32_t R(uint32_t off) { return kv::BusRead(sim::mci::BASE0 + off, 4); }
    // Both steps are needed: the peripheral clock from the power controller and the enable bit of
    // the interface.
    void PowerUp() {
        kv::BusWrite(kPmcPcer, 1u << sim::mci::ID0, 4);
        W(sim::mci::CR, sim::mci::CR_MCIEN);
    }
    // The first write takes the pins away from the port controller, and the second selects
    // peripheral A for them.
    void LinesToInterface() {
        kv::BusWrite(kPioA + sim::pio::PDR, kMciPins, 4);
        kv::BusWrite(kPioA + sim::pio::ASR, kMciPins, 4);
    }
    // The argument must be in place first, because writing the command register starts the
    // command. The status is read once, straight afterwards, which relies on the interface
    // finishing the command at once.
    uint32_t Send(uint32_t cmd, uint32_t arg) {
        W(sim::mci::ARGR, arg);
        W(sim::mci::CMDR, cmd);
        return R(sim::mci::SR);
    }
    // Takes the standard card to the transfer state.
    void Identify() {
        Send(0, 0);
        // The card answers busy at first. Three rounds of CMD55 and ACMD41 are enough for it to
        // report ready, as the test of the answer registers confirms.
        for (int i = 0; i < 3; ++i) {
            Send(55 | kR48, 0);
            Send(41 | kR48, 0x00FF8000);
        }
        Send(2 | kR136, 0);
        Send(3 | kR48, 0);
        // CMD7 carries the card's address in the upper 16 bits, here 0xB368, the address the card
        // gives in its answer to CMD3.
        Send(7 | kR48, 0xB3680000);
    }
};

TEST_F(Models, NothingMovesWithoutClockAndEnable) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    LinesToInterface();
    // The lines are connected, but there is no clock and no enable, so the command neither
    // completes nor reaches the card.
    uint32_t sr = Send(0 | kOpenDrain, 0);
    EXPECT_EQ(sr & sim::mci::SR_CMDRDY, 0u);
    EXPECT_TRUE(card.CommandLog().empty());
    PowerUp();
    sr = Send(0 | kOpenDrain, 0);
    EXPECT_NE(sr & sim::mci::SR_CMDRDY, 0u);
    // One entry: the first attempt was lost and not kept for later.
    EXPECT_EQ(card.CommandLog().size(), 1u);
}

TEST_F(Models, LinesOffTheInterfaceLeaveTheCardDeafAndCountAConflict) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    PowerUp();
    uint32_t sr = Send(55 | kR48, 0);
    // The interface finishes the command and reports a missing answer, so ready and timeout are
    // set together.
    EXPECT_NE(sr & sim::mci::SR_RTOE, 0u);
    EXPECT_NE(sr & sim::mci::SR_CMDRDY, 0u);
    EXPECT_EQ(mci.mci0.GetStats().lineConflicts, 1u);
    EXPECT_TRUE(card.CommandLog().empty());
    LinesToInterface();
    sr = Send(55 | kR48, 0);
    EXPECT_EQ(sr & sim::mci::SR_ERRORS, 0u);
}

TEST_F(Models, AnswersReadWordByWordAndR3CarriesNoCrc) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    PowerUp();
    LinesToInterface();
    // This command word is counted as the initialisation sequence.
    EXPECT_NE(Send(0x900, 0) & sim::mci::SR_CMDRDY, 0u);
    EXPECT_EQ(mci.mci0.GetStats().initSequences, 1u);
    Send(55 | kR48, 0);
    uint32_t sr = Send(41 | kR48, 0x00FF8000);
    // The whole error mask is compared, so no other error bit may be set. R3 has no CRC to check,
    // and software has to ignore this bit for it.
    EXPECT_EQ(sr & sim::mci::SR_ERRORS, sim::mci::SR_RCRCE) << "R3 sets only the response CRC bit";
    Send(55 | kR48, 0);
    Send(41 | kR48, 0x00FF8000);
    Send(55 | kR48, 0);
    Send(41 | kR48, 0x00FF8000);
    // This is the third ACMD41, and the card now reports that it is ready.
    EXPECT_NE(R(sim::mci::RSPR) & sim::sd::OCR_READY, 0u);
    sr = Send(2 | kR136, 0);
    EXPECT_EQ(sr & sim::mci::SR_ERRORS, 0u);
    auto cid = card.Cid();
    // The long answer fills four words, read at consecutive register offsets.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(R(sim::mci::RSPR + 4 * i), cid[i]) << i;
    // A new command restarts at the first word.
    Send(3 | kR48, 0);
    EXPECT_EQ(R(sim::mci::RSPR) >> 16, 0xB368u);
}

TEST_F(Models, ABusWidthOtherThanTheCardsGivesADataCrcError) {
    sim::SdCard &card = NewCard();
    std::vector<uint8_t> block = Pattern(512, 3);
    // Puts the block straight into the card, so that the read has known data to be compared with.
    card.WriteData(0, block.data(), block.size());
    mci.sockets.Insert(0, &card);
    PowerUp();
    LinesToInterface();
    Identify();
    void *host = nullptr;
    ULONG phys = 0;
    // The processor uses the returned pointer, while the PDC needs the physical address of the
    // same memory.
    host = AllocPhysMem(1024, 0x204, 0, 0, &phys);
    ASSERT_NE(host, nullptr);
    // The card stays on one line throughout. The wide round must therefore fail, and the narrow
    // round shows that the same set-up otherwise works.
    for (bool wide : {true, false}) {
        // Clears what the failed round may have left, so a match can only come from the narrow
        // read.
        memset(host, 0, 1024);
        W(sim::mci::SDCR, wide ? sim::mci::SDCR_4BIT : 0);
        W(sim::mci::MR, sim::mci::MR_PDCMODE | sim::mci::MR_RDPROOF | (512u << 16));
        W(sim::mci::BLKR, (512u << 16) | 1);
        kv::BusWrite(sim::mci::BASE0 + sim::pdc::RPR, phys, 4);
        // The PDC counts 32-bit words: 128 * 4 = 512 bytes, one block.
        kv::BusWrite(sim::mci::BASE0 + sim::pdc::RCR, 128, 4);
        // Receiving must be enabled before the command, since the data arrives while Send is still
        // running.
        kv::BusWrite(sim::mci::BASE0 + sim::pdc::PTCR, sim::pdc::RXTEN, 4);
        uint32_t sr = Send(17 | kR48 | 0x1000 | sim::mci::CMD_TRCMD_START | sim::mci::CMD_TRDIR_READ, 0);
        if (wide) {
            EXPECT_NE(sr & sim::mci::SR_DCRCE, 0u) << "the card was never told 4 bits";
        } else {
            EXPECT_EQ(sr & sim::mci::SR_ERRORS, 0u);
            EXPECT_NE(sr & sim::mci::SR_BLKE, 0u);
            EXPECT_NE(sr & sim::mci::SR_RXBUFF, 0u);
            EXPECT_EQ(memcmp(host, block.data(), 512), 0);
        }
    }
    FreePhysMem(host);
}

TEST_F(Models, IllegalCommandsGoUnansweredAndAreReportedInTheNextStatus) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    PowerUp();
    LinesToInterface();
    Send(0, 0);
    // The card is still idle after CMD0, where a read is not allowed, so it stays silent and the
    // interface reports a timeout.
    EXPECT_NE(Send(17 | kR48, 0) & sim::mci::SR_RTOE, 0u) << "no read in the idle state";
    Send(55 | kR48, 0);
    // The answer to the next legal command carries the error bit, and reading it that way clears
    // it.
    EXPECT_NE(R(sim::mci::RSPR) & sim::sd::ST_ILLEGAL_COMMAND, 0u);
    Send(55 | kR48, 0);
    EXPECT_EQ(R(sim::mci::RSPR) & sim::sd::ST_ILLEGAL_COMMAND, 0u) << "reported once";
}

// After a multiple-block write without a stop the card keeps receiving: the next write command is not
// heard, and its block continues the old run.
TEST_F(Models, AMultipleBlockWriteWithoutStopTakesLaterBlocksAsAContinuation) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(0, &card);
    PowerUp();
    LinesToInterface();
    Identify();
    ULONG phys = 0;
    void *host = AllocPhysMem(1024, 0x204, 0, 0, &phys);
    ASSERT_NE(host, nullptr);
    std::vector<uint8_t> data = Pattern(1024, 5);
    memcpy(host, data.data(), data.size());
    for (unsigned i = 0; i < 2; ++i) {
        W(sim::mci::MR, sim::mci::MR_PDCMODE | sim::mci::MR_WRPROOF | (512u << 16));
        W(sim::mci::BLKR, (512u << 16) | 1);
        // The second round sends the second half of the buffer.
        kv::BusWrite(sim::mci::BASE0 + sim::pdc::TPR, phys + 512 * i, 4);
        kv::BusWrite(sim::mci::BASE0 + sim::pdc::TCR, 128, 4);
        // The second command names address 0 but is not heard. Its block lands at 4096 + 512 =
        // 4608, right behind the first.
        uint32_t sr = Send(25 | kR48 | 0x1000 | sim::mci::CMD_TRCMD_START | sim::mci::CMD_TRTYP_MULTIPLE,
                           i == 0 ? 4096 : 0);
        EXPECT_EQ((sr & sim::mci::SR_RTOE) != 0, i == 1) << "second command unheard";
        // For a write the PDC is started after the command, so the block goes out even in the
        // round where the command got no answer.
        kv::BusWrite(sim::mci::BASE0 + sim::pdc::PTCR, sim::pdc::TXTEN, 4);
        EXPECT_NE(R(sim::mci::SR) & sim::mci::SR_BLKE, 0u) << i;
    }
    std::vector<uint8_t> stored(1024);
    card.ReadData(4096, stored.data(), stored.size());
    EXPECT_EQ(stored, data);
    // The card is still receiving after both blocks. Only the stop command below takes it back to
    // the transfer state.
    EXPECT_EQ(card.CardState(), sim::sd::RCV);
    Send(12 | kR48 | sim::mci::CMD_TRCMD_STOP, 0);
    EXPECT_EQ(card.CardState(), sim::sd::TRAN);
    FreePhysMem(host);
}
