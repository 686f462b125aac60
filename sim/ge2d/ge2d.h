// The 2D graphics engine: a command processor that draws rectangles and horizontal or vertical lines
// into video memory. Commands arrive as 16-bit words through a 64-word FIFO (one word per 32-bit write
// of the FIFO data register); the engine takes a command from the FIFO once all its words are there.
//
// Blit command, 12 words: {BLT, BLT_FORMAT, height, width, source y, source x, destination y,
// destination x, BLT_FIXED_A, BLT_FIXED_B, operation, BLT_END}. The operation combines source S and
// destination D bit by bit (OP_*). Rows run from the top down and pixels from left to right, reading and
// writing video memory in place with no buffer between them, so an overlapping copy in the wrong order
// shows as wrong pixels, as on the silicon.
//
// Line command, 11 words: {LINE, LINE_FORMAT, y0, x0, y1, x1, LINE_WIDTH, pattern, colour, operation,
// LINE_END}. Horizontal (y0 = y1, x0 <= x1) or vertical (x0 = x1, y0 <= y1) only. Pixel i from (x0, y0)
// is drawn when bit (i mod 16) of the pattern is set, with the operation applied to (colour, D). While
// clipping is enabled only pixels inside the clip rectangle (bounds inclusive) are drawn; clipping
// applies to lines only.
//
// Modes: immediate (a command runs inside the write of its last word), deferred (the commands run one
// after another on simulated time, each taking a set time during which the busy bits are up), stalled
// (nothing runs: the FIFO fills and never drains, and the busy bits show the command at its head).
// Interrupt: the FIFO-empty latch is set whenever the FIFO becomes empty and cleared by INT_ACK; the line
// is latch AND INT_ENABLE. Driver errors (FIFO overflow, malformed commands, drawing outside video
// memory, an unconfigured engine) are model errors.
//
// Simplifications: a command loads its parameters, the clip rectangle included, when it leaves the
// FIFO; in deferred mode its pixels are written in one step at the end of its time.
#pragma once

#include <stdint.h>

#include <deque>
#include <vector>

#include "sim/board.h"
#include "sim/model.h"

namespace sim {

namespace ge2d {

constexpr uint32_t BASE = 0xFFFC8000;
constexpr uint32_t WINDOW = 0x208;
constexpr unsigned IRQ = 23;

// Registers.
constexpr uint32_t CLIP_ENABLE = 0x040;   // bit 0: clip lines
constexpr uint32_t CLIP_MIN_Y = 0x044;    // 16-bit, inclusive
constexpr uint32_t CLIP_MAX_Y = 0x048;
constexpr uint32_t CLIP_MIN_X = 0x04C;
constexpr uint32_t CLIP_MAX_X = 0x050;
constexpr uint32_t STATUS = 0x054;        // busy bits (read only)
constexpr uint32_t GEOMETRY = 0x058;      // width code + bus code
constexpr uint32_t INT_ACK = 0x064;       // write 1: clear the FIFO-empty latch
constexpr uint32_t INT_ENABLE = 0x068;    // bit 0: FIFO-empty interrupt
constexpr uint32_t PIXEL_FORMAT = 0x070;  // FORMAT_*
constexpr uint32_t FIFO_STATUS = 0x07C;   // bit 0: FIFO empty (read only)
constexpr uint32_t FIFO_DATA = 0x080;     // one 16-bit command word per write (write only)
constexpr uint32_t VRAM_BASE = 0x200;     // video memory physical address >> 20
constexpr uint32_t CONTROL = 0x204;       // bit 31: engine enable

// Register bits and values.
constexpr uint32_t CLIP_ON = 1u << 0;
constexpr uint32_t STATUS_BUSY = 1u << 0;      // a command is executing
constexpr uint32_t STATUS_BLT_BUSY = 1u << 1;  // the executing command is a blit
constexpr uint32_t INT_FIFO_EMPTY = 1u << 0;   // INT_ENABLE and INT_ACK
constexpr uint32_t FIFO_EMPTY = 1u << 0;
constexpr uint32_t CONTROL_ENABLE = 1u << 31;
constexpr unsigned VRAM_BASE_SHIFT = 20;
constexpr uint32_t WORD_MASK = 0xFFFF;  // clip registers and FIFO words are 16 bits wide

constexpr uint32_t GEOMETRY_WIDTH_MASK = 0x3;
constexpr uint32_t WIDTH_512 = 0x0;
constexpr uint32_t WIDTH_1024 = 0x1;
constexpr uint32_t WIDTH_2048 = 0x2;
constexpr uint32_t WIDTH_256 = 0x3;
constexpr uint32_t GEOMETRY_BUS_MASK = 0xC;
constexpr uint32_t BUS_8 = 0x0;
constexpr uint32_t BUS_16 = 0x4;
constexpr uint32_t BUS_32 = 0x8;

constexpr uint32_t FORMAT_8BPP = 3;
constexpr uint32_t FORMAT_16BPP = 4;
constexpr uint32_t FORMAT_24BPP = 5;
constexpr uint32_t FORMAT_32BPP = 6;

constexpr unsigned FIFO_WORDS = 64;

// Commands: word 0 is the command code.
constexpr uint16_t CMD_BLT = 0;
constexpr unsigned BLT_WORDS = 12;
constexpr uint16_t BLT_FORMAT = 6;
constexpr uint16_t BLT_FIXED_A = 36;
constexpr uint16_t BLT_FIXED_B = 2;
constexpr uint16_t BLT_END = 180;
// Word positions of a blit.
constexpr unsigned BLT_W_FORMAT = 1, BLT_W_HEIGHT = 2, BLT_W_WIDTH = 3, BLT_W_SRC_Y = 4, BLT_W_SRC_X = 5,
                   BLT_W_DST_Y = 6, BLT_W_DST_X = 7, BLT_W_FIXED_A = 8, BLT_W_FIXED_B = 9, BLT_W_OP = 10,
                   BLT_W_END = 11;

constexpr uint16_t CMD_LINE = 8;
constexpr unsigned LINE_WORDS = 11;
constexpr uint16_t LINE_FORMAT = 9;
constexpr uint16_t LINE_WIDTH = 1;
constexpr uint16_t LINE_END = 0xD5;
constexpr unsigned PATTERN_BITS = 16;
// Word positions of a line.
constexpr unsigned LINE_W_FORMAT = 1, LINE_W_Y0 = 2, LINE_W_X0 = 3, LINE_W_Y1 = 4, LINE_W_X1 = 5,
                   LINE_W_WIDTH = 6, LINE_W_PATTERN = 7, LINE_W_COLOUR = 8, LINE_W_OP = 9, LINE_W_END = 10;

// Operations (S = source or line colour, D = destination).
constexpr uint16_t OP_COPY = 0;     // S
constexpr uint16_t OP_OR = 1;       // S | D
constexpr uint16_t OP_AND = 2;      // S & D
constexpr uint16_t OP_XOR = 3;      // S ^ D
constexpr uint16_t OP_NOT_SRC = 4;  // ~S
constexpr uint16_t OP_NOR = 5;      // ~(S | D)
constexpr uint16_t OP_NAND = 6;     // ~(S & D)
constexpr uint16_t OP_XNOR = 7;     // ~(S ^ D)
constexpr uint16_t OP_LAST = OP_XNOR;

}  // namespace ge2d

class Ge2d : public Model {
public:
    enum class Mode { Immediate, Deferred, Stalled };
    using Command = std::vector<uint16_t>;

    Ge2d();
    ~Ge2d() override;

    // Switching to immediate runs what the FIFO holds at once. Switch while no deferred command runs.
    void SetMode(Mode mode);
    Mode GetMode() const;
    // Time one command takes in deferred mode (simulated microseconds).
    void SetCommandTimeUs(unsigned us);
    // The busy bits of a command finished in immediate mode stay up for this many status reads.
    void SetBusyReads(unsigned reads);
    // Off: commands are decoded, checked and recorded but video memory is not touched (benchmarks).
    void SetDrawPixels(bool on);

    // Commands taken from the FIFO and run, in order.
    std::vector<Command> Executed() const;
    void ClearExecuted();
    unsigned FifoWords() const;
    uint64_t WordsWritten() const;  // FIFO data writes since reset
    unsigned Overflows() const;
    bool IntPending() const;
    uint32_t Geometry() const;
    uint32_t VramBase() const;
    uint32_t PixelFormat() const;
    bool ClipEnabled() const;
    struct Clip {
        uint32_t minX, minY, maxX, maxY;
    };
    Clip ClipRect() const;

    void Update() override;
    void Reset() override;

private:
    struct State {
        bool clipOn;
        Clip clip;
        uint32_t geometry, intEnable, pixelFormat, vramBase, control;
        bool intPending;     // FIFO-empty latch
        bool wasEmpty;       // FIFO state at the last Update, for the latch's edge
        uint32_t busy;       // busy bits of the command running in deferred mode
        uint32_t busyAfter;  // busy bits shown for busyReadsLeft more reads
        unsigned busyReadsLeft;
        std::deque<uint16_t> fifo;
        uint64_t wordsWritten;
        unsigned overflows;
    };
    // A command with the set-up it runs under.
    struct Job {
        Command cmd;
        bool clipOn;
        Clip clip;
    };
    // The drawing set-up the registers describe.
    struct Surface {
        uint32_t base;  // physical address
        uint32_t width;  // pixels per line
        uint32_t bytesPerPixel;
        uint32_t busBits;
    };

    void WriteFifo(uint32_t value);
    uint32_t ReadStatus();
    // Takes the next whole command from the FIFO; an unknown command code is dropped with an error.
    bool PopCommand(Job *job);
    void RunQueued();
    void Execute(const Job &job);
    bool DecodeSurface(Surface *s) const;
    void Blit(const Command &cmd, const Surface &s);
    void Line(const Job &job, const Surface &s);
    uint8_t *PixelAt(const Surface &s, uint32_t x, uint32_t y, uint32_t count) const;
    static uint32_t BusyBits(const Command &cmd);
    void Wake();

    State s_;
    Mode mode_ = Mode::Immediate;
    unsigned commandTimeUs_ = 200;  // simulated microseconds per command in deferred mode
    unsigned busyReads_ = 0;
    bool drawPixels_ = true;
    std::vector<Command> executed_;
    Job current_;                   // the command the engine is busy with
    kv::SimEvent commandEvent_ = 0;  // its end on simulated time
};

// Puts the engine on the board.
Ge2d &AddGe2dDevices(Board &board);

}  // namespace sim
