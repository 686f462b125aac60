// The request path as the card interface sees it: one table of raw bus requests (class, block size,
// fast-path bit, the mode, block and command words and the PDC counts the driver writes), the 136-bit
// answer layout, a bad caller buffer, and the SDIO function's direct and extended transfers with its
// interrupt.
#include "mci_fixture.h"

using namespace mcitest;

namespace {

// Each row pairs one request with what the model must have logged for it. For command rows the
// test compares just handler and commandWord, so their zeros for the mode word, block word and
// counter are placeholders.
struct RawCase {
    const char *name;
    DWORD transferClass;
    UCHAR command;
    DWORD argument;
    DWORD blocks;
    DWORD blockSize;
    int fast;                 // 1: fast-path bit set, 0: clear
    // In every row 2 goes with the fast bit set and 1 with it clear.
    SD_API_STATUS handler;    // what the handler returns
    uint32_t commandWord;     // CMDR as written
    uint32_t modeBits;        // MR bits 8-31 as written
    uint32_t blockWord;       // BLKR
    // Counted in 32-bit words unless kByte is set: 512 bytes give 128, while a block size of 3
    // gives 3 bytes. Write8Bytes expects 3 although its data fills 2 words, so a write this short
    // is loaded with a longer count than its data.
    uint32_t counter;         // first PDC counter loaded (RCR or TCR)
};

// These bits are ORed with the command index to form the expected command word. kRead is also set
// in the command-only rows, so its absence marks the write rows. kMulti goes with block counts
// above 1.
const uint32_t kRead = 0x40000, kStart = 0x10000, kLat = 0x1000, kR48 = 0x40, kMulti = 0x80000;
// kByte is expected just for block size 3, the one size in the table that is not a multiple of 4.
const uint32_t kPdc = 0x8000, kByte = 0x2000, kProof = 0x1800;

std::vector<RawCase> Cases() {
    return {
        {"Cmd13Fast", SD_TRANSFER_COMMAND, 13, kRca, 0, 0, 1, 2, 13 | kLat | kR48 | kRead, 0, 0, 0},
        {"Cmd13Interrupt", SD_TRANSFER_COMMAND, 13, kRca, 0, 0, 0, 1, 13 | kLat | kR48 | kRead, 0, 0, 0},
        {"Read512Fast", SD_TRANSFER_READ, 17, 0, 1, 512, 1, 2, 17 | kLat | kR48 | kRead | kStart,
         kPdc | kProof | (512u << 16), (512u << 16) | 1, 128},
        {"Read512Interrupt", SD_TRANSFER_READ, 17, 0, 1, 512, 0, 1, 17 | kLat | kR48 | kRead | kStart,
         kPdc | kProof | (512u << 16), (512u << 16) | 1, 128},
        {"Read8Blocks", SD_TRANSFER_READ, 18, 512, 8, 512, 1, 2, 18 | kLat | kR48 | kRead | kStart | kMulti,
         kPdc | kProof | (512u << 16), (512u << 16) | 8, 1024},
        {"ReadBlockSize3", SD_TRANSFER_READ, 17, 0, 1, 3, 1, 2, 17 | kLat | kR48 | kRead | kStart,
         kPdc | kProof | kByte | (3u << 16), (3u << 16) | 1, 3},
        {"ReadBlockSize8", SD_TRANSFER_READ, 17, 0, 1, 8, 0, 1, 17 | kLat | kR48 | kRead | kStart,
         kPdc | kProof | (8u << 16), (8u << 16) | 1, 2},
        {"Write8Bytes", SD_TRANSFER_WRITE, 24, 0, 1, 8, 1, 2, 24 | kLat | kR48 | kStart,
         kPdc | kProof | (8u << 16), (8u << 16) | 1, 3},
        {"Write512Interrupt", SD_TRANSFER_WRITE, 24, 1024, 1, 512, 0, 1, 24 | kLat | kR48 | kStart,
         kPdc | kProof | (512u << 16), (512u << 16) | 1, 128},
        {"Write4Blocks", SD_TRANSFER_WRITE, 25, 4096, 4, 512, 0, 1, 25 | kLat | kR48 | kStart | kMulti,
         kPdc | kProof | (512u << 16), (512u << 16) | 4, 512},
    };
}

// Walks the whole log, so a later write to the same offset replaces an earlier one. Without any
// match the result is 0.
uint32_t LastWrite(const std::vector<sim::Model::Access> &log, uint32_t offset, bool *found = nullptr) {
    uint32_t v = 0;
    bool any = false;
    for (const auto &a : log) {
        if (a.write && a.offset == offset) {
            v = a.value;
            any = true;
        }
    }
    if (found != nullptr) *found = any;
    return v;
}

// The first nonzero write to a PDC counter.
uint32_t FirstCounter(const std::vector<sim::Model::Access> &log, uint32_t offset) {
    // Zero writes are skipped, and stopping at the first match keeps later loads in the same
    // request out of the result.
    for (const auto &a : log) {
        if (a.write && a.offset == offset && a.value != 0) return a.value;
    }
    // No data row expects 0, so a request that never loads its counter fails the comparison.
    return 0;
}

}  // namespace

class RawRequests : public MciCardTest, public ::testing::WithParamInterface<RawCase> {};

TEST_P(RawRequests, ProgramTheInterfaceAsTheRequestAsks) {
    const RawCase &c = GetParam();
    // The payload starts at index 1, which takes one extra byte. ReadBlockSize3, for example, gets
    // 4 bytes and uses indexes 1 to 3.
    std::vector<uint8_t> data = Pattern(c.blocks * c.blockSize + 1, 4);
    if (c.transferClass == SD_TRANSFER_READ) {
        // A read needs known contents on the card first. The command argument serves as the byte
        // address here and again when written data is fetched back.
        card_->WriteData(c.argument, data.data() + 1, c.blocks * c.blockSize);
    }
    // Zero-filled, so data found here after a read must come from the transfer. It holds one lead
    // byte, the payload and one spare byte at the end.
    std::vector<uint8_t> raw(data.size() + 1, 0);
    if (c.transferClass == SD_TRANSFER_WRITE) {
        memcpy(raw.data() + 1, data.data() + 1, c.blocks * c.blockSize);
    }
    SD_BUS_REQUEST r;
    // Clears the request fields that the test does not set itself.
    memset(&r, 0, sizeof r);
    r.TransferClass = c.transferClass;
    r.CommandCode = c.command;
    r.CommandArgument = c.argument;
    r.CommandResponse.ResponseType = SD_RESPONSE_R1;
    r.NumBlocks = c.blocks;
    r.BlockSize = c.blockSize;
    // Offset 1 makes each row run with a caller buffer that is not word-aligned, whatever its
    // block size.
    r.pBlockBuffer = raw.data() + 1;  // odd address
    // Clearing the log drops accesses from card start-up, and enabling it just around the submit
    // keeps the later commands out. LastWrite and FirstCounter therefore see this request alone.
    mci.mci0.LogClear();
    mci.mci0.LogEnable(true);
    ASSERT_EQ(bus::Submit(0, 0, &r, c.fast), SD_API_STATUS_SUCCESS);
    mci.mci0.LogEnable(false);
    EXPECT_EQ(bus::GetCounters().lastHandlerResult, c.handler);
    auto log = mci.mci0.Log();
    EXPECT_EQ(LastWrite(log, sim::mci::CMDR), c.commandWord);
    if (c.transferClass != SD_TRANSFER_COMMAND) {
        // The low byte is masked off because it holds the clock divider, which depends on the rate
        // in force and not on the request.
        EXPECT_EQ(LastWrite(log, sim::mci::MR) & 0xFFFFFF00u, c.modeBits);
        EXPECT_EQ(LastWrite(log, sim::mci::BLKR), c.blockWord);
        // Reads load the receive counter and writes the transmit counter, so the direction selects
        // the register to search.
        uint32_t counter = FirstCounter(log, c.transferClass == SD_TRANSFER_READ ? sim::pdc::RCR : sim::pdc::TCR);
        EXPECT_EQ(counter, c.counter);
        std::vector<uint8_t> expect(data.begin() + 1, data.begin() + 1 + c.blocks * c.blockSize);
        if (c.transferClass == SD_TRANSFER_READ) {
            EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 1, raw.begin() + 1 + expect.size()), expect);
        } else {
            std::vector<uint8_t> stored(expect.size());
            // Written data is read from the card model itself, so the check does not depend on the
            // driver's read path.
            card_->ReadData(c.argument, stored.data(), stored.size());
            EXPECT_EQ(stored, expect);
        }
    } else {
        // Byte 2 holds status bits 8 to 15, and the state sits in bits 9 to 12. A status of 0x900
        // gives 0x09 here, and shifting right by 1 leaves 4.
        EXPECT_EQ(r.CommandResponse.ResponseBuffer[2] >> 1 & 0xF, 4u) << "card state tran in the R1 bytes 1-4";
    }
    // CMD18 and CMD25 run until they are stopped, and the raw request does not include the stop.
    // CMD12 ends the transfer before the fixture is torn down.
    if (c.blocks > 1 && c.transferClass != SD_TRANSFER_COMMAND) {
        EXPECT_EQ(Command(12, 0, SD_RESPONSE_R1B), SD_API_STATUS_SUCCESS);
    }
    // Each request must give back the bus semaphore, or the next user of the shared lines would
    // block.
    EXPECT_TRUE(BusSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(Table, RawRequests, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RawCase> &i) { return std::string(i.param.name); });

class Requests : public MciCardTest {};

TEST_F(Requests, A136BitAnswerFillsBytes0To15LastWordFirst) {
    // The card accepts CMD9 in stand-by only, so it has to be deselected first.
    Command(7, 0, SD_RESPONSE_NONE);  // deselect: the card goes back to stand-by
    SD_BUS_REQUEST r;
    ASSERT_EQ(Command(9, kRca, SD_RESPONSE_R2, &r), SD_API_STATUS_SUCCESS);
    std::array<uint32_t, 4> csd = card_->Csd();
    for (unsigned i = 0; i < 16; ++i) {
        // The model keeps the most significant word in csd[0], while the answer starts with the
        // least significant byte. Byte 0 is the low byte of csd[3], byte 5 is bits 8 to 15 of
        // csd[2], and byte 15 is the top byte of csd[0].
        uint32_t word = csd[3 - i / 4];
        EXPECT_EQ(r.CommandResponse.ResponseBuffer[i], uint8_t(word >> (8 * (i % 4)))) << "byte " << i;
    }
    // The 128 bits fill 16 bytes, and the one after them must stay zero.
    EXPECT_EQ(r.CommandResponse.ResponseBuffer[16], 0u);
}

TEST_F(Requests, ABadCallerBufferFailsTheReadWithAnAccessViolation) {
    for (int fast : {0, 1}) {
        std::vector<uint8_t> buf(1024);
        // The request covers buf[1] to buf[512], so the bad bytes 100 to 107 lie inside the block
        // and not at its start.
        kv::BadRangeAdd(buf.data() + 100, 8);
        SD_BUS_REQUEST r;
        memset(&r, 0, sizeof r);
        r.TransferClass = SD_TRANSFER_READ;
        r.CommandCode = 17;
        r.CommandResponse.ResponseType = SD_RESPONSE_R1;
        r.NumBlocks = 1;
        r.BlockSize = 512;
        r.pBlockBuffer = buf.data() + 1;
        EXPECT_EQ(bus::Submit(0, 0, &r, fast), SD_API_STATUS_ACCESS_VIOLATION) << "fast " << fast;
        // Removed before buf is freed at the end of the round, so that no later allocation at the
        // same address is taken for a bad range.
        kv::BadRangesClear();
        EXPECT_TRUE(BusSemaphoreFree());
    }
    // A failed copy must leave the controller and the card able to take the next command.
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1), SD_API_STATUS_SUCCESS);
}

TEST_F(Requests, AResponseTypeAboveR6IsRefusedOnBothPathsAndFreesTheBus) {
    for (int fast : {0, 1}) {
        // 8 stands for a response type outside the accepted range. The refusal must come back as
        // an error with the semaphore released, since a leak would stall the valid command after
        // the loop.
        EXPECT_EQ(Command(13, kRca, 8, nullptr, fast), SD_API_STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(BusSemaphoreFree()) << "fast " << fast;
    }
    EXPECT_EQ(Command(13, kRca, SD_RESPONSE_R1, nullptr, 0), SD_API_STATUS_SUCCESS);
}

// Runs the driver with an SDIO card that is inserted before the start, so that the bus has
// recognised its type before a test body begins.
class Sdio : public MciTest {
protected:
    void SetUp() override {
        MciTest::SetUp();
        card_ = &NewCard(sim::SdCard::Kind::Sdio);
        mci.sockets.Insert(0, card_);
        ASSERT_NE(Start(0), nullptr);
        ASSERT_EQ(bus::Slot(0).type, bus::CardType::Sdio) << Joined(bus::Log());
    }
    // Sends one CMD53. In byte mode the request is a single block, so blockSize must be the real
    // byte count, and 512 bytes are coded as count 0. In block mode count is the number of blocks,
    // for example 4 blocks of 64 bytes.
    SD_API_STATUS Extended(bool write, bool blockMode, DWORD count, DWORD blockSize, uint8_t *buf, int fast) {
        SD_BUS_REQUEST r;
        memset(&r, 0, sizeof r);
        r.TransferClass = write ? SD_TRANSFER_WRITE : SD_TRANSFER_READ;
        r.CommandCode = 53;
        // Function 1, incrementing address 0x100, the count in bits 0-8.
        r.CommandArgument = (write ? 1u << 31 : 0) | (1u << 28) | (blockMode ? 1u << 27 : 0) | (1u << 26) |
                            (0x100u << 9) | (count & 0x1FF);
        r.CommandResponse.ResponseType = SD_RESPONSE_R5;
        r.NumBlocks = blockMode ? count : 1;
        r.BlockSize = blockSize;
        r.pBlockBuffer = buf;
        return bus::Submit(0, 0, &r, fast);
    }
    sim::SdCard *card_ = nullptr;
};

TEST_F(Sdio, DirectAndExtendedTransfersReachTheFunction) {
    SD_BUS_REQUEST r;
    // CMD52 write with read-after-write to function 1, register 0x10.
    ASSERT_EQ(Command(52, (1u << 31) | (1u << 28) | (1u << 27) | (0x10u << 9) | 0x5A, SD_RESPONSE_R5, &r),
              SD_API_STATUS_SUCCESS);
    // Byte 1 is the low byte of the R5 answer, which carries the register value read back after
    // the write.
    EXPECT_EQ(r.CommandResponse.ResponseBuffer[1], 0x5Au);
    EXPECT_EQ(card_->IoRegister(1, 0x10), 0x5Au);
    std::vector<uint8_t> out = Pattern(513, 8);
    mci.mci0.LogClear();
    mci.mci0.LogEnable(true);
    ASSERT_EQ(Extended(true, false, 0, 512, out.data() + 1, 1), SD_API_STATUS_SUCCESS);
    auto log = mci.mci0.Log();
    EXPECT_EQ(LastWrite(log, sim::mci::BLKR), 0u) << "byte mode of 512 bytes writes 0";
    // The mask selects the transfer type in bits 19 to 21: 0x200000 is type 4, SDIO byte mode, and
    // 0x280000 below is type 5, SDIO block mode.
    EXPECT_EQ(LastWrite(log, sim::mci::CMDR) & 0x380000u, 0x200000u);
    for (unsigned i = 0; i < 512; ++i) {
        ASSERT_EQ(card_->IoRegister(1, 0x100 + i), out[1 + i]) << i;
    }
    std::vector<uint8_t> in(4 * 64 + 1);
    // Logging is still on from the write, so clearing is enough to leave just the read's accesses.
    mci.mci0.LogClear();
    ASSERT_EQ(Extended(false, true, 4, 64, in.data() + 1, 0), SD_API_STATUS_SUCCESS);
    log = mci.mci0.Log();
    mci.mci0.LogEnable(false);
    EXPECT_EQ(LastWrite(log, sim::mci::CMDR) & 0x380000u, 0x280000u);
    EXPECT_EQ(LastWrite(log, sim::mci::BLKR), (64u << 16) | 4);
    // Four blocks of 64 bytes return the first 256 of the 512 bytes written, starting at the same
    // register address.
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 1, in.end()), std::vector<uint8_t>(out.begin() + 1, out.begin() + 257));
}

TEST_F(Sdio, TheFunctionInterruptArrivesAsEvent3AndIsReArmedByOption4) {
    // The second round proves the re-arming, because its interrupt arrives only if the first was
    // acknowledged.
    for (unsigned n = 1; n <= 2; ++n) {
        // Without this the second round could find the first round's EVENT3.
        bus::ClearLog();
        card_->RaiseInterrupt();
        ASSERT_TRUE(kv::WaitUntil([&] { return bus::Slot(0).sdioInterrupts == n; })) << n;
        ASSERT_TRUE(bus::WaitIdle());
        std::vector<std::string> log = bus::Log();
        auto ev = std::find(log.begin(), log.end(), "EVENT3");
        ASSERT_NE(ev, log.end());
        // The search starts at the event, so an OPT4 logged before it does not count.
        EXPECT_NE(std::find(ev, log.end(), "OPT4"), log.end());
        EXPECT_NE(mci.mci0.Regs().imr & 0x100u, 0u) << "re-armed";
        // The card must drop its request before the next round can raise a new one.
        card_->ClearInterrupt();
    }
}
