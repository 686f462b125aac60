// The 2D engine model on its own: command decoding, the eight operations over video memory, lines with
// pattern and clipping, the FIFO, busy bits, the three modes and the FIFO-empty interrupt.
#include <gtest/gtest.h>

#include <vector>

#include "ge2d_rig.h"

namespace {

using namespace sim::ge2d;
using ge2dtest::kVramPhys;
using Mode = sim::Ge2d::Mode;

const uint32_t kWidth = 1024;  // pixels per line, 16 bits per pixel

void Wr(uint32_t offset, uint32_t v) { kv::BusWrite(BASE + offset, v, 4); }
uint32_t Rd(uint32_t offset) { return kv::BusRead(BASE + offset, 4); }

void Send(const std::vector<uint16_t> &words) {
    for (uint16_t w : words) Wr(FIFO_DATA, w);
}

std::vector<uint16_t> Blt(uint16_t w, uint16_t h, uint16_t sx, uint16_t sy, uint16_t dx, uint16_t dy,
                          uint16_t op) {
    return {CMD_BLT, BLT_FORMAT, h, w, sy, sx, dy, dx, BLT_FIXED_A, BLT_FIXED_B, op, BLT_END};
}

std::vector<uint16_t> Ln(uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1, uint16_t pattern, uint16_t colour,
                         uint16_t op) {
    return {CMD_LINE, LINE_FORMAT, y0, x0, y1, x1, LINE_WIDTH, pattern, colour, op, LINE_END};
}

class Ge2dModel : public ge2dtest::Ge2dTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Ge2dTest::SetUp());
        vram = Vram16();
        Configure(FORMAT_16BPP, WIDTH_1024 | BUS_16);
    }
    void Configure(uint32_t format, uint32_t geometry) {
        Wr(PIXEL_FORMAT, format);
        Wr(CONTROL, CONTROL_ENABLE);
        Wr(VRAM_BASE, kVramPhys >> VRAM_BASE_SHIFT);
        Wr(GEOMETRY, geometry);
    }
    uint16_t &Px(uint32_t x, uint32_t y) { return vram[y * kWidth + x]; }
    void FillRect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t (*f)(uint32_t, uint32_t)) {
        for (uint32_t j = 0; j < h; ++j)
            for (uint32_t i = 0; i < w; ++i) Px(x + i, y + j) = f(i, j);
    }

    uint16_t *vram = nullptr;
};

uint16_t Pattern(uint32_t i, uint32_t j) { return (uint16_t)(i * 7 + j * 131 + 0x1234); }
uint16_t RowId(uint32_t, uint32_t j) { return (uint16_t)(0x100 + j); }

struct OpCase {
    uint16_t op;
    uint16_t (*f)(uint16_t s, uint16_t d);
};
const OpCase kOps[] = {
    {OP_COPY, [](uint16_t s, uint16_t) { return s; }},
    {OP_OR, [](uint16_t s, uint16_t d) { return (uint16_t)(s | d); }},
    {OP_AND, [](uint16_t s, uint16_t d) { return (uint16_t)(s & d); }},
    {OP_XOR, [](uint16_t s, uint16_t d) { return (uint16_t)(s ^ d); }},
    {OP_NOT_SRC, [](uint16_t s, uint16_t) { return (uint16_t)~s; }},
    {OP_NOR, [](uint16_t s, uint16_t d) { return (uint16_t) ~(s | d); }},
    {OP_NAND, [](uint16_t s, uint16_t d) { return (uint16_t) ~(s & d); }},
    {OP_XNOR, [](uint16_t s, uint16_t d) { return (uint16_t) ~(s ^ d); }},
};

TEST_F(Ge2dModel, EachOperationCombinesSourceAndDestination) {
    for (const OpCase &c : kOps) {
        SCOPED_TRACE(c.op);
        FillRect(10, 10, 20, 5, Pattern);
        FillRect(100, 40, 20, 5, [](uint32_t i, uint32_t j) { return (uint16_t)(0xF0F0 ^ (i << 3) ^ j); });
        Px(99, 40) = Px(120, 40) = 0x5A5A;  // just outside the destination
        Send(Blt(20, 5, 10, 10, 100, 40, c.op));
        for (uint32_t j = 0; j < 5; ++j)
            for (uint32_t i = 0; i < 20; ++i)
                ASSERT_EQ(Px(100 + i, 40 + j), c.f(Pattern(i, j), (uint16_t)(0xF0F0 ^ (i << 3) ^ j)))
                    << i << "," << j;
        EXPECT_EQ(Px(99, 40), 0x5A5A);
        EXPECT_EQ(Px(120, 40), 0x5A5A);
    }
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

// Rows run top down in place: copying 10 rows down by 3 in one command re-reads rows it has written,
// so the first three rows repeat; the same copy in bands of 3 from the bottom up is right.
TEST_F(Ge2dModel, OverlappingRowsShowTheFixedOrder) {
    FillRect(0, 0, 8, 13, RowId);
    Send(Blt(8, 10, 0, 0, 0, 3, OP_COPY));
    for (uint32_t j = 3; j < 13; ++j) EXPECT_EQ(Px(5, j), 0x100 + (j - 3) % 3) << j;

    FillRect(0, 0, 8, 13, RowId);
    const uint16_t bands[][2] = {{7, 3}, {4, 3}, {1, 3}, {0, 1}};  // source y, height, lowest first
    for (const auto &b : bands) Send(Blt(8, b[1], 0, b[0], 0, (uint16_t)(b[0] + 3), OP_COPY));
    for (uint32_t j = 3; j < 13; ++j) EXPECT_EQ(Px(5, j), 0x100 + j - 3) << j;
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

TEST_F(Ge2dModel, LinesFollowThePatternAndTheInclusiveClip) {
    // Horizontal, pattern bit i for pixel i from the first end point, XOR.
    for (uint32_t x = 0; x < 40; ++x) Px(x, 5) = 0x00FF;
    Send(Ln(2, 5, 33, 5, 0xAAAA, 0x0F0F, OP_XOR));
    EXPECT_EQ(Px(1, 5), 0x00FF);
    EXPECT_EQ(Px(2, 5), 0x00FF);           // i = 0: bit 0 of 0xAAAA is clear
    EXPECT_EQ(Px(3, 5), 0x00FF ^ 0x0F0F);  // i = 1
    EXPECT_EQ(Px(33, 5), 0x00FF ^ 0x0F0F); // i = 31
    EXPECT_EQ(Px(34, 5), 0x00FF);

    // Vertical, solid, copy, clipped to rows 12..14 inclusive and columns 7..7.
    Wr(CLIP_MIN_X, 7);
    Wr(CLIP_MAX_X, 7);
    Wr(CLIP_MIN_Y, 12);
    Wr(CLIP_MAX_Y, 14);
    Wr(CLIP_ENABLE, CLIP_ON);
    Send(Ln(7, 10, 7, 20, 0xFFFF, 0x1234, OP_COPY));
    Send(Ln(8, 10, 8, 20, 0xFFFF, 0x1234, OP_COPY));  // entirely outside the clip
    for (uint32_t y = 10; y <= 20; ++y) {
        EXPECT_EQ(Px(7, y), y >= 12 && y <= 14 ? 0x1234 : 0) << y;
        EXPECT_EQ(Px(8, y), 0) << y;
    }
    // Blits are not clipped.
    Px(0, 0) = 0x7777;
    Send(Blt(1, 1, 0, 0, 100, 100, OP_COPY));
    EXPECT_EQ(Px(100, 100), 0x7777);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

TEST_F(Ge2dModel, EightAndThirtyTwoBitPixels) {
    Configure(FORMAT_8BPP, WIDTH_512 | BUS_8);
    uint8_t *v8 = (uint8_t *)vram;
    v8[512 * 3 + 4] = 0x3C;
    Send(Blt(1, 1, 4, 3, 9, 6, OP_NOT_SRC));
    EXPECT_EQ(v8[512 * 6 + 9], 0xC3);
    Send(Ln(0, 1, 3, 1, 0xFFFF, 0xAB, OP_COPY));
    EXPECT_EQ(v8[512 + 3], 0xAB);
    EXPECT_EQ(v8[512 + 4], 0);

    Configure(FORMAT_32BPP, WIDTH_256 | BUS_32);
    uint32_t *v32 = (uint32_t *)vram;
    v32[256 * 2 + 1] = 0x11223344;
    Send(Blt(1, 1, 1, 2, 5, 5, OP_COPY));
    EXPECT_EQ(v32[256 * 5 + 5], 0x11223344u);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

struct BadCommand {
    const char *what;
    std::vector<uint16_t> words;
    const char *error;
};

TEST_F(Ge2dModel, DriverErrorsAreModelErrors) {
    const BadCommand cases[] = {
        {"unknown code", {3}, "unknown command code"},
        {"blit end word", {CMD_BLT, BLT_FORMAT, 1, 1, 0, 0, 0, 0, BLT_FIXED_A, BLT_FIXED_B, 0, 0}, "malformed blit"},
        {"blit operation", Blt(1, 1, 0, 0, 1, 1, 8), "malformed blit"},
        {"line width word", {CMD_LINE, LINE_FORMAT, 0, 0, 0, 5, 2, 0xFFFF, 1, 0, LINE_END}, "malformed line"},
        {"diagonal line", Ln(0, 0, 5, 5, 0xFFFF, 1, OP_COPY), "neither horizontal nor vertical"},
        {"backward line", Ln(5, 0, 0, 0, 0xFFFF, 1, OP_COPY), "neither horizontal nor vertical"},
        {"beyond the line", Blt(10, 1, 1020, 0, 0, 0, OP_COPY), "beyond the video-memory line"},
        {"outside vram", Blt(10, 10, 0, 2040, 0, 0, OP_COPY), "outside video memory"},
        {"bus word position", Blt(4, 1, 3, 0, 10, 0, OP_COPY), "bus word"},
    };
    Configure(FORMAT_16BPP, WIDTH_1024 | BUS_32);
    for (const BadCommand &c : cases) {
        SCOPED_TRACE(c.what);
        kv::ModelErrorsClear();
        Send(c.words);
        EXPECT_EQ(kv::ModelErrorCount(), 1u) << kv::ModelErrors();
        EXPECT_NE(kv::ModelErrors().find(c.error), std::string::npos) << kv::ModelErrors();
        EXPECT_EQ(model.FifoWords(), 0u);
    }
    // Same parity on a wide bus is fine.
    kv::ModelErrorsClear();
    Send(Blt(4, 1, 3, 0, 11, 0, OP_COPY));
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();

    // An engine without enable, format or geometry draws nothing.
    model.Reset();
    Px(0, 0) = 0x4321;
    Send(Blt(1, 1, 0, 0, 1, 0, OP_COPY));
    EXPECT_EQ(Px(1, 0), 0);
    EXPECT_NE(kv::ModelErrors().find("not configured"), std::string::npos);
    kv::ModelErrorsClear();  // the driver errors above were provoked
}

TEST_F(Ge2dModel, StalledFifoFillsAndOverflowIsAnError) {
    model.SetMode(Mode::Stalled);
    EXPECT_EQ(Rd(FIFO_STATUS) & FIFO_EMPTY, FIFO_EMPTY);
    EXPECT_EQ(Rd(STATUS), 0u);
    for (int i = 0; i < 5; ++i) Send(Blt(1, 1, 0, 0, 1, 0, OP_COPY));
    Send({CMD_BLT, BLT_FORMAT, 1, 1});  // 64 words now
    EXPECT_EQ(model.FifoWords(), FIFO_WORDS);
    EXPECT_EQ(Rd(FIFO_STATUS) & FIFO_EMPTY, 0u);
    EXPECT_EQ(Rd(STATUS), STATUS_BUSY | STATUS_BLT_BUSY);
    EXPECT_EQ(kv::ModelErrorCount(), 0u);
    Wr(FIFO_DATA, 0);
    EXPECT_EQ(model.Overflows(), 1u);
    EXPECT_NE(kv::ModelErrors().find("FIFO overflow"), std::string::npos);
    EXPECT_EQ(model.Executed().size(), 0u);

    // Released, the engine runs the five whole commands and keeps the partial one.
    kv::ModelErrorsClear();
    model.SetMode(Mode::Immediate);
    EXPECT_EQ(model.Executed().size(), 5u);
    EXPECT_EQ(model.FifoWords(), 4u);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

TEST_F(Ge2dModel, FifoEmptyInterruptIsLatchedAckedAndMasked) {
    const std::vector<uint16_t> cmd = Blt(2, 2, 0, 0, 4, 0, OP_COPY);
    Send(cmd);  // disabled: latched, line down
    EXPECT_TRUE(model.IntPending());
    EXPECT_FALSE(kv::IrqLevel(IRQ));
    Wr(INT_ENABLE, INT_FIFO_EMPTY);
    EXPECT_TRUE(kv::IrqLevel(IRQ));
    Wr(INT_ACK, INT_FIFO_EMPTY);
    EXPECT_FALSE(kv::IrqLevel(IRQ));
    // A partial command keeps the FIFO non-empty: no interrupt until its last word.
    Send(std::vector<uint16_t>(cmd.begin(), cmd.end() - 1));
    EXPECT_FALSE(kv::IrqLevel(IRQ));
    Send({cmd.back()});
    EXPECT_TRUE(kv::IrqLevel(IRQ));
}

TEST_F(Ge2dModel, ImmediateBusyBitsLastTheSetNumberOfReads) {
    model.SetBusyReads(2);
    Send(Ln(0, 0, 3, 0, 0xFFFF, 1, OP_COPY));
    EXPECT_EQ(Rd(STATUS), STATUS_BUSY);
    EXPECT_EQ(Rd(STATUS), STATUS_BUSY);
    EXPECT_EQ(Rd(STATUS), 0u);
    Send(Blt(1, 1, 0, 0, 1, 0, OP_COPY));
    EXPECT_EQ(Rd(STATUS), STATUS_BUSY | STATUS_BLT_BUSY);
}

TEST_F(Ge2dModel, DeferredModeRunsCommandsOnItsOwnThread) {
    model.SetCommandTimeUs(20000);
    model.SetMode(Mode::Deferred);
    Wr(INT_ENABLE, INT_FIFO_EMPTY);
    Wr(INT_ACK, INT_FIFO_EMPTY);
    Px(0, 0) = 0x2222;
    Send(Blt(1, 1, 0, 0, 3, 3, OP_COPY));
    Send(Blt(1, 1, 3, 3, 6, 6, OP_COPY));  // reads what the first one writes
    // The FIFO drains before the last command has finished: busy then, pixels later.
    ASSERT_TRUE(kv::WaitUntil([&] { return (Rd(FIFO_STATUS) & FIFO_EMPTY) != 0; }));
    EXPECT_TRUE(kv::IrqLevel(IRQ));
    EXPECT_EQ(Rd(STATUS), STATUS_BUSY | STATUS_BLT_BUSY);
    EXPECT_EQ(Px(6, 6), 0);
    ASSERT_TRUE(kv::WaitUntil([&] { return Rd(STATUS) == 0; }));
    EXPECT_EQ(Px(3, 3), 0x2222);
    EXPECT_EQ(Px(6, 6), 0x2222);
    EXPECT_EQ(model.Executed().size(), 2u);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

TEST_F(Ge2dModel, RegistersReadBackAndUnknownOffsetsAreErrors) {
    Wr(CLIP_MIN_X, 0x10001);  // 16-bit registers
    Wr(CLIP_MAX_Y, 77);
    EXPECT_EQ(Rd(CLIP_MIN_X), 1u);
    EXPECT_EQ(Rd(CLIP_MAX_Y), 77u);
    EXPECT_EQ(Rd(GEOMETRY), WIDTH_1024 | BUS_16);
    EXPECT_EQ(Rd(VRAM_BASE), kVramPhys >> VRAM_BASE_SHIFT);
    EXPECT_EQ(kv::ModelErrorCount(), 0u);
    Rd(0x060);
    Wr(STATUS, 1);
    EXPECT_EQ(kv::ModelErrorCount(), 2u) << kv::ModelErrors();
    kv::ModelErrorsClear();  // the driver errors above were provoked
}

}  // namespace
