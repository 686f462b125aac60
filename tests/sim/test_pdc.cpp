// The peripheral DMA controller on an owner block: pointer and counter advance, the next pair, the
// end and buffer flags, transfer control, DMA faults and the owner's view through its change callback.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kv_bus.h"
#include "sim/board.h"
#include "sim/pdc.h"

namespace {

namespace pdc = sim::pdc;

// An owner block whose status register shows the PDC flags; status & mask drives its line.
class DmaBlock : public sim::Model {
public:
    static const uint32_t kBase = 0xF0010000;
    static const unsigned kIrq = 9;
    static const uint32_t kSr = 0x10;
    static const uint32_t kImr = 0x14;
    static const uint32_t kEndRx = 1u << 0;
    static const uint32_t kEndTx = 1u << 1;
    static const uint32_t kRxBuff = 1u << 2;
    static const uint32_t kTxBufe = 1u << 3;

    // The PDC gets its owner by reference and puts its registers in the owner's window, which is
    // why the tests reach them at kBase plus a pdc offset.
    DmaBlock() : Model("dmablock", kBase, 0x200, kIrq), pdc(*this) {
        // PushRx and PopTx change the flags without any bus write. This callback is what makes the
        // interrupt line follow them.
        pdc.SetOnChange([this] { Update(); });
        OnRead(kSr, [this] { return Status(); });
        OnWrite(kImr, [this](uint32_t v) { imr = v; Update(); });
    }
    ~DmaBlock() override { Detach(); }
    // Worked out from the PDC on each call and not stored, so the register and the interrupt line
    // cannot disagree about a flag.
    uint32_t Status() const {
        return (pdc.EndRx() ? kEndRx : 0) | (pdc.EndTx() ? kEndTx : 0) | (pdc.RxBufferFull() ? kRxBuff : 0) |
               (pdc.TxBufferEmpty() ? kTxBufe : 0);
    }
    void Update() override { SetIrq((Status() & imr) != 0); }
    // The flags are set again once the counters are zero, so imr has to be cleared before Update;
    // with the old mask the line could go up.
    void Reset() override {
        pdc.Reset();
        imr = 0;
        Update();
    }

    sim::Pdc pdc;
    uint32_t imr = 0;
};

// One direction of the PDC, so that a case runs for receive and transmit alike.
struct Direction {
    const char *name;
    bool rx;
    // Offsets of the current pointer and counter, then of the next pair.
    uint32_t pr, cr, npr, ncr;
    // Bits for PTCR. The enable bit is also the one that PTSR shows while the direction is on.
    uint32_t enable, disable;
};
const Direction kRx{"Rx", true, pdc::RPR, pdc::RCR, pdc::RNPR, pdc::RNCR, pdc::RXTEN, pdc::RXTDIS};
const Direction kTx{"Tx", false, pdc::TPR, pdc::TCR, pdc::TNPR, pdc::TNCR, pdc::TXTEN, pdc::TXTDIS};

const uint32_t kBufA = sim::board::SDRAM_BASE + 0x1000;
const uint32_t kBufB = sim::board::SDRAM_BASE + 0x2000;
const uint32_t kBufC = sim::board::SDRAM_BASE + 0x3000;
// An address where the PDC must find no RAM, used to provoke a DMA fault.
const uint32_t kNotRam = 0x10000000;

class PdcTest : public ::testing::Test {
protected:
    void SetUp() override { kv::ModelErrorsClear(); }

    void W(uint32_t offset, uint32_t v) { kv::BusWrite(DmaBlock::kBase + offset, v, 4); }
    uint32_t R(uint32_t offset) { return kv::BusRead(DmaBlock::kBase + offset, 4); }
    // One transfer in direction d: a received word stored, or a word to send taken.
    bool Step(const Direction &d) {
        // Receives the word that PopTx takes. The direction tests check counters and flags only,
        // so it is dropped.
        uint32_t word = 0;
        return d.rx ? block.pdc.PushRx(0x5A) : block.pdc.PopTx(word);
    }
    bool End(const Direction &d) { return d.rx ? block.pdc.EndRx() : block.pdc.EndTx(); }
    // True when the current and the next counter are both used up, whereas End only tells that a
    // buffer has finished.
    bool Exhausted(const Direction &d) { return d.rx ? block.pdc.RxBufferFull() : block.pdc.TxBufferEmpty(); }

    sim::Board board;
    // The board owns the block and this is just a reference to it. It must be declared after
    // board, because its initializer calls Add.
    DmaBlock &block = board.Add(std::make_unique<DmaBlock>());
};

// ---- Word sizes -------------------------------------------------------------------------------

class PdcWordSizeTest : public PdcTest, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PdcWordSizeTest, TransmitReadsWordsAndAdvancesByTheWordSize) {
    const unsigned size = GetParam();
    block.pdc.SetWordSize(size);
    // The largest case moves 3 words of 4 bytes, 12 in all, so 16 bytes cover every size with some
    // to spare.
    uint8_t bytes[16];
    for (unsigned i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(0x10 + i);
    ASSERT_TRUE(kv::PhysWrite(kBufA, bytes, sizeof bytes));
    W(pdc::TPR, kBufA);
    W(pdc::TCR, 3);
    W(pdc::PTCR, pdc::TXTEN);
    for (unsigned i = 0; i < 3; ++i) {
        uint32_t expected = 0;
        // Words are little-endian in memory. With size 2, word 1 is made of bytes 0x12 and 0x13
        // and must read 0x1312.
        for (unsigned b = 0; b < size; ++b) expected |= uint32_t(bytes[i * size + b]) << (8 * b);
        uint32_t word = 0;
        ASSERT_TRUE(block.pdc.PopTx(word)) << "word " << i;
        EXPECT_EQ(expected, word) << "word " << i;
    }
    // The pointer counts bytes and the counter counts words: for size 4 the pointer moves by 12
    // while the counter falls by 3.
    EXPECT_EQ(kBufA + 3 * size, R(pdc::TPR));
    EXPECT_EQ(0u, R(pdc::TCR));
    uint32_t word = 0;
    EXPECT_FALSE(block.pdc.PopTx(word));
    // Transmit is still enabled in PTCR, so being active takes words to send as well as the enable
    // bit.
    EXPECT_FALSE(block.pdc.TxActive());
}

TEST_P(PdcWordSizeTest, ReceiveStoresWordsAndAdvancesByTheWordSize) {
    const unsigned size = GetParam();
    block.pdc.SetWordSize(size);
    uint8_t canary[16];
    // A known fill makes a store past the last word visible, such as one that wrote 4 bytes where
    // the word size is 1.
    memset(canary, 0xEE, sizeof canary);
    ASSERT_TRUE(kv::PhysWrite(kBufA, canary, sizeof canary));
    W(pdc::RPR, kBufA);
    W(pdc::RCR, 3);
    W(pdc::PTCR, pdc::RXTEN);
    for (uint32_t i = 0; i < 3; ++i) {
        // The bytes of the value all differ, so a wrong order or width shows. Size 1 stores 0xD0,
        // 0xD1, 0xD2; size 2 stores 0xD0 0xC3 for the first word.
        EXPECT_TRUE(block.pdc.PushRx(0xA1B2C3D0 + i));
    }
    EXPECT_FALSE(block.pdc.PushRx(0xFF));  // buffer full
    uint8_t got[16];
    ASSERT_TRUE(kv::PhysRead(kBufA, got, sizeof got));
    for (unsigned i = 0; i < 3; ++i) {
        for (unsigned b = 0; b < size; ++b) {
            EXPECT_EQ(uint8_t((0xA1B2C3D0 + i) >> (8 * b)), got[i * size + b]) << "word " << i << " byte " << b;
        }
    }
    // For size 4 this is index 12, still inside the 16 bytes read back.
    EXPECT_EQ(0xEE, got[3 * size]);  // nothing written past the buffer
    EXPECT_EQ(kBufA + 3 * size, R(pdc::RPR));
    EXPECT_EQ(0u, R(pdc::RCR));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PdcWordSizeTest, ::testing::Values(1u, 2u, 4u),
                         [](const ::testing::TestParamInfo<unsigned> &i) {
                             return std::to_string(i.param) + "Bytes";
                         });

// ---- Counters, next pair and flags, for each direction ----------------------------------------

class PdcDirectionTest : public PdcTest, public ::testing::WithParamInterface<Direction> {};

TEST_P(PdcDirectionTest, NextPairMovesInAndTheEndFlagLatchesUntilACounterWrite) {
    const Direction &d = GetParam();
    const unsigned size = 2;
    block.pdc.SetWordSize(size);
    // The order is pointer, counter, next pointer, next counter and only then the enable, so no
    // transfer can start on a half-written set-up.
    W(d.pr, kBufA);
    W(d.cr, 2);
    W(d.npr, kBufB);
    W(d.ncr, 3);
    W(pdc::PTCR, d.enable);
    EXPECT_FALSE(End(d));

    ASSERT_TRUE(Step(d));
    EXPECT_EQ(kBufA + size, R(d.pr));
    EXPECT_EQ(1u, R(d.cr));
    ASSERT_TRUE(Step(d));  // the current buffer is done: the next pair moves in
    EXPECT_EQ(kBufB, R(d.pr));
    EXPECT_EQ(3u, R(d.cr));
    EXPECT_EQ(0u, R(d.ncr));
    // The flag records that a buffer ended, although the current counter already reads 3 again
    // from the next pair.
    EXPECT_TRUE(End(d));
    // Three words are still to go, so the direction is not exhausted.
    EXPECT_FALSE(Exhausted(d));

    ASSERT_TRUE(Step(d));
    EXPECT_TRUE(End(d)) << "stays latched while the next buffer runs";

    W(d.npr, kBufC);
    EXPECT_TRUE(End(d)) << "a pointer write does not clear it";
    W(d.ncr, 1);
    EXPECT_FALSE(End(d));

    // One of the three words at kBufB went before the refill. These two finish the buffer, and the
    // refilled pair moves in.
    ASSERT_TRUE(Step(d));
    ASSERT_TRUE(Step(d));
    EXPECT_EQ(kBufC, R(d.pr));
    EXPECT_EQ(1u, R(d.cr));
    EXPECT_TRUE(End(d));
    ASSERT_TRUE(Step(d));
    EXPECT_TRUE(Exhausted(d));
    // With no next pair left the pointer stays just past the last word.
    EXPECT_EQ(kBufC + size, R(d.pr));
    EXPECT_FALSE(Step(d));
    EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors();
}

TEST_P(PdcDirectionTest, OnlyACounterWriteThatLeavesWorkClearsTheEndFlag) {
    const Direction &d = GetParam();
    struct Write {
        uint32_t offset;
        uint32_t value;
        bool endAfter;
    };
    // Order matters, since the state carries over from row to row: the one write that clears the
    // flag comes last, after the rows that must leave it set.
    const Write writes[] = {
        {d.pr, kBufB, true},   {d.npr, kBufC, true}, {pdc::PTCR, d.enable, true},
        {d.cr, 0, true},       {d.ncr, 0, true},     {d.cr, 4, false},
    };
    W(d.pr, kBufA);
    // A single word with no next pair, so one step both latches the end flag and exhausts the
    // direction.
    W(d.cr, 1);
    W(pdc::PTCR, d.enable);
    ASSERT_TRUE(Step(d));
    ASSERT_TRUE(End(d));
    ASSERT_TRUE(Exhausted(d));
    for (const Write &w : writes) {
        W(w.offset, w.value);
        EXPECT_EQ(w.endAfter, End(d)) << "after writing 0x" << std::hex << w.value << " to 0x" << w.offset;
    }
    EXPECT_FALSE(Exhausted(d));

    // From the exhausted state, a next counter alone is loaded at once.
    while (Step(d)) {
    }
    ASSERT_TRUE(End(d));
    // The pointer has to go first: the counter write moves the pair in at once and takes whatever
    // pointer is there.
    W(d.npr, kBufC);
    W(d.ncr, 2);
    EXPECT_FALSE(End(d));
    EXPECT_EQ(kBufC, R(d.pr));
    EXPECT_EQ(2u, R(d.cr));
    // The next counter reads 0 because its 2 words have already become the current counter.
    EXPECT_EQ(0u, R(d.ncr));
}

TEST_P(PdcDirectionTest, AZeroCounterWriteLeavesTheEndFlagOfARunningBuffer) {
    const Direction &d = GetParam();
    W(d.pr, kBufA);
    W(d.cr, 1);
    W(d.npr, kBufB);
    W(d.ncr, 4);
    W(pdc::PTCR, d.enable);
    ASSERT_TRUE(Step(d));  // first buffer done: the next pair runs and the flag is latched
    ASSERT_TRUE(End(d));
    ASSERT_EQ(4u, R(d.cr));
    // Four words are still pending here, so work being left is not enough to clear the flag; the
    // value written must itself be nonzero.
    W(d.ncr, 0);
    EXPECT_TRUE(End(d)) << "only a nonzero counter write clears it";
    W(d.ncr, 2);
    EXPECT_FALSE(End(d));
}

TEST_P(PdcDirectionTest, DmaOutsideRamIsAModelErrorAndStopsThatDirection) {
    const Direction &d = GetParam();
    W(d.pr, kNotRam);
    W(d.cr, 2);
    // Both directions are switched on, so the status afterwards shows that the fault stopped only
    // the one that caused it.
    W(pdc::PTCR, pdc::RXTEN | pdc::TXTEN);
    EXPECT_FALSE(Step(d));
    EXPECT_EQ(1u, kv::ModelErrorCount());
    // The message starts with the owner's model name, since the PDC reports through the block it
    // belongs to.
    EXPECT_NE(std::string::npos, kv::ModelErrors().find("dmablock: PDC")) << kv::ModelErrors();
    const uint32_t other = d.rx ? pdc::TXTEN : pdc::RXTEN;
    EXPECT_EQ(other, R(pdc::PTSR));
    // The failed word is not counted and the pointer does not move, so both registers still show
    // where the fault happened.
    EXPECT_EQ(2u, R(d.cr));
    EXPECT_EQ(kNotRam, R(d.pr));
}

INSTANTIATE_TEST_SUITE_P(Directions, PdcDirectionTest, ::testing::Values(kRx, kTx),
                         [](const ::testing::TestParamInfo<Direction> &i) { return std::string(i.param.name); });

// ---- Transfer control -------------------------------------------------------------------------

TEST_F(PdcTest, EachControlBitActsOnItsOwnDirection) {
    struct Control {
        uint32_t ptcr;
        uint32_t ptsr;
    };
    // Each row starts from the state the one before left. A bit written as 0 leaves its direction
    // alone, which is why writing 0 at the end keeps transmit on.
    const Control steps[] = {
        {0x101, pdc::RXTEN | pdc::TXTEN},
        {pdc::RXTDIS, pdc::TXTEN},
        {pdc::RXTEN, pdc::RXTEN | pdc::TXTEN},
        {pdc::TXTDIS, pdc::RXTEN},
        {0x202, 0},
        {pdc::TXTEN, pdc::TXTEN},
        {pdc::RXTEN | pdc::RXTDIS, pdc::TXTEN},  // disable wins over enable
        {0, pdc::TXTEN},
    };
    for (const Control &c : steps) {
        W(pdc::PTCR, c.ptcr);
        EXPECT_EQ(c.ptsr, R(pdc::PTSR)) << "after PTCR = 0x" << std::hex << c.ptcr;
    }
    // Transmit runs while receive stays off with work queued.
    W(pdc::RPR, kBufA);
    W(pdc::RCR, 1);
    W(pdc::TPR, kBufB);
    W(pdc::TCR, 1);
    EXPECT_FALSE(block.pdc.RxActive());
    EXPECT_FALSE(block.pdc.PushRx(1));
    // A refused word must not use up the counter.
    EXPECT_EQ(1u, R(pdc::RCR));
    uint32_t word = 0;
    EXPECT_TRUE(block.pdc.PopTx(word));
}

TEST_F(PdcTest, PowerOnStateAndReset) {
    // With all counters at zero each buffer counts as ended and empty, so the four flags are set
    // at power-on.
    const uint32_t idle = DmaBlock::kEndRx | DmaBlock::kEndTx | DmaBlock::kRxBuff | DmaBlock::kTxBufe;
    EXPECT_EQ(0u, R(pdc::PTSR));
    EXPECT_EQ(idle, R(DmaBlock::kSr));
    W(pdc::RPR, kBufA);
    W(pdc::RCR, 5);
    // Only the next counter is written. It is moved in at once, which is why both transmit flags
    // read 0 below and why TCR is checked after the reset.
    W(pdc::TNCR, 5);
    W(pdc::PTCR, 0x101);
    EXPECT_EQ(0u, R(DmaBlock::kSr));
    block.Reset();
    EXPECT_EQ(0u, R(pdc::PTSR));
    EXPECT_EQ(0u, R(pdc::RPR));
    EXPECT_EQ(0u, R(pdc::RCR));
    EXPECT_EQ(0u, R(pdc::TCR));
    EXPECT_EQ(idle, R(DmaBlock::kSr));
}

// ---- The owner follows every change -----------------------------------------------------------

TEST_F(PdcTest, OwnerInterruptFollowsTransfersAndCounterWrites) {
    W(pdc::RPR, kBufA);
    W(pdc::RCR, 2);
    // Unmasked only after RCR is nonzero: the end flag is set at power-on and would raise the line
    // straight away.
    W(DmaBlock::kImr, DmaBlock::kEndRx);
    W(pdc::PTCR, pdc::RXTEN);
    EXPECT_FALSE(kv::IrqLevel(DmaBlock::kIrq));
    ASSERT_TRUE(block.pdc.PushRx(1));
    EXPECT_FALSE(kv::IrqLevel(DmaBlock::kIrq));
    // The counter reaches zero here. No register is written, so the line can only rise through the
    // change callback.
    ASSERT_TRUE(block.pdc.PushRx(2));
    EXPECT_TRUE(kv::IrqLevel(DmaBlock::kIrq));
    W(pdc::RCR, 1);
    EXPECT_FALSE(kv::IrqLevel(DmaBlock::kIrq));
    W(pdc::TCR, 1);  // transmit flags change too: TXBUFE drops, the line stays as it is
    // TXBUFE was made low by the counter write just before, so unmasking it leaves the line down.
    W(DmaBlock::kImr, DmaBlock::kTxBufe);
    EXPECT_FALSE(kv::IrqLevel(DmaBlock::kIrq));
    // A zero counter with no next pair empties transmit again, and the line follows through the
    // same callback.
    W(pdc::TCR, 0);
    EXPECT_TRUE(kv::IrqLevel(DmaBlock::kIrq));
}

}  // namespace
