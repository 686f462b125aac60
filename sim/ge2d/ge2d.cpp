/*
 * Simulates a 2D drawing engine that takes blit and line commands through a FIFO of 16-bit words
 * and draws them into simulated memory. Words written to the data register queue up in s_.fifo;
 * PopCommand cuts them into whole commands, and Execute records each one, decodes the surface from
 * the registers and hands it to Blit or Line. The mode decides when this happens: inside the
 * register write, after a delay on simulated time, or not at all while stalled. Update has to
 * follow a change of the FIFO, the interrupt latch or the enable, because it detects the FIFO
 * running empty and drives the interrupt line.
 */
#include "sim/ge2d/ge2d.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <string>

namespace sim {

namespace {

using namespace ge2d;


void Error(const char *text) { kv::ModelError(std::string("ge2d: ") + text); }

// Blit and Line reject codes above OP_LAST before they get here, so the default case stands for
// XNOR. With s = 0xF0 and d = 0xCC, XOR gives 0x3C and NOR gives 0x03.
uint8_t Combine(uint16_t op, uint8_t s, uint8_t d) {
    switch (op) {
        case OP_COPY: return s;
        case OP_OR: return s | d;
        case OP_AND: return s & d;
        case OP_XOR: return s ^ d;
        case OP_NOT_SRC: return (uint8_t)~s;
        case OP_NOR: return (uint8_t) ~(s | d);
        case OP_NAND: return (uint8_t) ~(s & d);
        default: return (uint8_t) ~(s ^ d);  // OP_XNOR
    }
}

// Applies op to count bytes in increasing address order, each source byte read just before its
// destination byte is written (so an overlap shows).
void CombineBytes(uint16_t op, const uint8_t *src, uint8_t *dst, uint32_t count) {
    // Overlapping ranges must take the loop: copying a b c one byte upwards gives a a a, because
    // each write feeds the next read.
    if (op == OP_COPY && (dst + count <= src || src + count <= dst)) {
        memcpy(dst, src, count);  // the same bytes as the loop when the ranges do not meet
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        dst[i] = Combine(op, src[i], dst[i]);
    }
}

uint32_t WidthOf(uint32_t code) {
    switch (code) {
        case WIDTH_512: return 512;
        case WIDTH_1024: return 1024;
        case WIDTH_2048: return 2048;
        default: return 256;  // WIDTH_256
    }
}

// Bus width in bits; 0 for a code the engine does not have.
uint32_t BusOf(uint32_t code) {
    switch (code) {
        case BUS_8: return 8;
        case BUS_16: return 16;
        case BUS_32: return 32;
        default: return 0;
    }
}

// Bytes per pixel; 0 for a format the engine does not have.
uint32_t BytesOf(uint32_t format) {
    switch (format) {
        case FORMAT_8BPP: return 1;
        case FORMAT_16BPP: return 2;
        case FORMAT_24BPP: return 3;
        case FORMAT_32BPP: return 4;
        default: return 0;
    }
}

}  // namespace

Ge2d::Ge2d() : Model("ge2d", BASE, WINDOW, IRQ) {
    Reset();
    OnRead(CLIP_ENABLE, [this] { return s_.clipOn ? CLIP_ON : 0u; });
    OnWrite(CLIP_ENABLE, [this](uint32_t v) { s_.clipOn = (v & CLIP_ON) != 0; });
    const struct {
        uint32_t offset;
        uint32_t Clip::*field;
    } clipRegs[] = {{CLIP_MIN_Y, &Clip::minY}, {CLIP_MAX_Y, &Clip::maxY}, {CLIP_MIN_X, &Clip::minX},
                    {CLIP_MAX_X, &Clip::maxX}};
    for (const auto &r : clipRegs) {
        // A copy for the lambdas to capture by value: they outlive the clipRegs table, which ends
        // with the constructor.
        uint32_t Clip::*field = r.field;
        OnRead(r.offset, [this, field] { return s_.clip.*field; });
        OnWrite(r.offset, [this, field](uint32_t v) { s_.clip.*field = v & WORD_MASK; });
    }
    OnRead(STATUS, [this] { return ReadStatus(); });
    OnRead(GEOMETRY, [this] { return s_.geometry; });
    OnWrite(GEOMETRY, [this](uint32_t v) { s_.geometry = v; });
    OnWrite(INT_ACK, [this](uint32_t v) {
        // Writing the bit clears the latch. It stays clear while the FIFO merely remains empty;
        // only a new change from filled to empty sets it again.
        if (v & INT_FIFO_EMPTY) s_.intPending = false;
        Update();
    });
    OnRead(INT_ENABLE, [this] { return s_.intEnable; });
    OnWrite(INT_ENABLE, [this](uint32_t v) {
        s_.intEnable = v & INT_FIFO_EMPTY;
        // A latch that is already pending raises the line as soon as it is enabled.
        Update();
    });
    OnRead(PIXEL_FORMAT, [this] { return s_.pixelFormat; });
    OnWrite(PIXEL_FORMAT, [this](uint32_t v) { s_.pixelFormat = v; });
    // Empty means that no words wait. A deferred command leaves the FIFO when it starts, so this
    // can read empty while STATUS still shows busy.
    OnRead(FIFO_STATUS, [this] { return s_.fifo.empty() ? FIFO_EMPTY : 0u; });
    OnWrite(FIFO_DATA, [this](uint32_t v) { WriteFifo(v); });
    OnRead(VRAM_BASE, [this] { return s_.vramBase; });
    OnWrite(VRAM_BASE, [this](uint32_t v) { s_.vramBase = v; });
    OnRead(CONTROL, [this] { return s_.control; });
    OnWrite(CONTROL, [this](uint32_t v) { s_.control = v; });
}

// Detaches while the members used by the register lambdas still exist; the base destructor runs
// only after they are gone.
Ge2d::~Ge2d() { Detach(); }

Ge2d &AddGe2dDevices(Board &board) {
    Ge2d &engine = board.Add(std::unique_ptr<Ge2d>(new Ge2d()));
    return engine;
}


// ---- Test controls ----------------------------------------------------------------------------

void Ge2d::SetMode(Mode mode) {
    kv::BusGuard g;
    mode_ = mode;
    // Complete commands left from another mode run now; Wake below does the same job for deferred
    // mode and returns at once in the others.
    if (mode == Mode::Immediate) RunQueued();
    Update();
    Wake();
}

Ge2d::Mode Ge2d::GetMode() const {
    kv::BusGuard g;
    return mode_;
}

void Ge2d::SetCommandTimeUs(unsigned us) {
    kv::BusGuard g;
    commandTimeUs_ = us;
}

void Ge2d::SetBusyReads(unsigned reads) {
    kv::BusGuard g;
    busyReads_ = reads;
}

void Ge2d::SetDrawPixels(bool on) {
    kv::BusGuard g;
    drawPixels_ = on;
}

std::vector<Ge2d::Command> Ge2d::Executed() const {
    kv::BusGuard g;
    return executed_;
}

void Ge2d::ClearExecuted() {
    kv::BusGuard g;
    executed_.clear();
}

unsigned Ge2d::FifoWords() const {
    kv::BusGuard g;
    return (unsigned)s_.fifo.size();
}

uint64_t Ge2d::WordsWritten() const {
    kv::BusGuard g;
    return s_.wordsWritten;
}

unsigned Ge2d::Overflows() const {
    kv::BusGuard g;
    return s_.overflows;
}

bool Ge2d::IntPending() const {
    kv::BusGuard g;
    return s_.intPending;
}

uint32_t Ge2d::Geometry() const {
    kv::BusGuard g;
    return s_.geometry;
}

uint32_t Ge2d::VramBase() const {
    kv::BusGuard g;
    return s_.vramBase;
}

uint32_t Ge2d::PixelFormat() const {
    kv::BusGuard g;
    return s_.pixelFormat;
}

bool Ge2d::ClipEnabled() const {
    kv::BusGuard g;
    return s_.clipOn;
}

Ge2d::Clip Ge2d::ClipRect() const {
    kv::BusGuard g;
    return s_.clip;
}

// ---- State ------------------------------------------------------------------------------------

void Ge2d::Update() {
    bool empty = s_.fifo.empty();
    // Latches on the edge, not the level. WriteFifo therefore calls Update once after the push,
    // which records "not empty", and again after the commands have run, which sees the edge.
    if (empty && !s_.wasEmpty) s_.intPending = true;
    s_.wasEmpty = empty;
    bool up = s_.intPending && (s_.intEnable & INT_FIFO_EMPTY) != 0;
    if (up != IrqUp()) SetIrq(up);  // the line changes only with the latch or the enable
}

void Ge2d::Reset() {
    kv::BusGuard g;
    s_ = State();
    // Without this the empty FIFO of a fresh state would count as just drained and latch an
    // interrupt. The mode, timing and drawing settings lie outside s_ and survive a reset.
    s_.wasEmpty = true;
    executed_.clear();
    Update();
}

// Reading has a side effect: it uses up one of the busy readings left by an immediate command.
// With busyReads_ = 2, two reads after the command show busy and the third does not.
uint32_t Ge2d::ReadStatus() {
    uint32_t status = s_.busy;
    if (mode_ == Mode::Stalled && !s_.fifo.empty()) {
        // Parentheses make a one-word command from the code at the front, which is all BusyBits
        // looks at.
        status |= BusyBits(Command(1, s_.fifo.front()));
    }
    if (s_.busyReadsLeft != 0) {
        status |= s_.busyAfter;
        --s_.busyReadsLeft;
    }
    return status;
}

uint32_t Ge2d::BusyBits(const Command &cmd) {
    return cmd[0] == CMD_BLT ? STATUS_BUSY | STATUS_BLT_BUSY : STATUS_BUSY;
}

// ---- FIFO -------------------------------------------------------------------------------------

void Ge2d::WriteFifo(uint32_t value) {
    // Counts dropped words too, as it comes before the overflow check.
    ++s_.wordsWritten;
    if ((value & ~WORD_MASK) != 0) Error("FIFO word with bits above 15");
    if (s_.fifo.size() >= FIFO_WORDS) {
        ++s_.overflows;
        Error("FIFO overflow: word dropped");
        return;
    }
    s_.fifo.push_back((uint16_t)(value & WORD_MASK));
    Update();  // the FIFO is not empty now: its draining is an edge for the latch
    if (mode_ == Mode::Immediate) {
        RunQueued();
        Update();
    } else if (mode_ == Mode::Deferred) {
        Wake();
    }
}

// Takes one complete command off the front, or returns false and leaves an incomplete one queued
// until its remaining words arrive. An unknown code costs one word, then the next word is tried as
// a code.
bool Ge2d::PopCommand(Job *job) {
    while (!s_.fifo.empty()) {
        uint16_t code = s_.fifo.front();
        unsigned length = code == CMD_BLT ? BLT_WORDS : code == CMD_LINE ? LINE_WORDS : 0;
        if (length == 0) {
            char text[64];
            snprintf(text, sizeof text, "unknown command code %u dropped", (unsigned)code);
            Error(text);
            s_.fifo.pop_front();
            continue;
        }
        if (s_.fifo.size() < length) return false;
        job->cmd.assign(s_.fifo.begin(), s_.fifo.begin() + length);
        s_.fifo.erase(s_.fifo.begin(), s_.fifo.begin() + length);
        // The clip is fixed when the command is taken, so later clip writes do not affect it. The
        // other drawing registers are read only at execution, in DecodeSurface.
        job->clipOn = s_.clipOn;
        job->clip = s_.clip;
        return true;
    }
    return false;
}

void Ge2d::RunQueued() {
    Job job;
    while (PopCommand(&job)) {
        Execute(job);
        // When several commands run in one go, the last one decides what the following status
        // reads show.
        s_.busyAfter = BusyBits(job.cmd);
        s_.busyReadsLeft = busyReads_;
    }
}

// In deferred mode the engine takes the next queued command, stays busy with it for the command time
// on simulated time, then executes it and goes on with the next.
void Ge2d::Wake() {
    // PopCommand must come last in this test because it removes words and overwrites current_,
    // which belongs to the running command while commandEvent_ is set.
    if (commandEvent_ != 0 || mode_ != Mode::Deferred || !PopCommand(&current_)) {
        return;
    }
    s_.busy = BusyBits(current_.cmd);
    // Taking the command may have emptied the FIFO, so the interrupt can latch here, before the
    // command has been executed.
    Update();
    commandEvent_ = After(commandTimeUs_, [this] {
        // Cleared first, or the Wake at the end would see a command still running and never start
        // the next.
        commandEvent_ = 0;
        Execute(current_);
        s_.busy = 0;
        Update();
        Wake();
    });
}

// ---- Commands ---------------------------------------------------------------------------------

bool Ge2d::DecodeSurface(Surface *s) const {
    s->bytesPerPixel = BytesOf(s_.pixelFormat);
    s->busBits = BusOf(s_.geometry & GEOMETRY_BUS_MASK);
    s->width = WidthOf(s_.geometry & GEOMETRY_WIDTH_MASK);
    s->base = s_.vramBase << VRAM_BASE_SHIFT;
    return (s_.control & CONTROL_ENABLE) != 0 && s->bytesPerPixel != 0 && s->busBits != 0 &&
           (s_.geometry & ~(GEOMETRY_WIDTH_MASK | GEOMETRY_BUS_MASK)) == 0;
}

void Ge2d::Execute(const Job &job) {
    // Recorded before the checks, so Executed() also lists commands that are then rejected or not
    // drawn.
    executed_.push_back(job.cmd);
    Surface s;
    if (!DecodeSurface(&s)) {
        Error("command while the engine is not configured (enable, pixel format, geometry)");
        return;
    }
    if (!drawPixels_) return;
    if (job.cmd[0] == CMD_BLT) {
        Blit(job.cmd, s);
    } else {
        Line(job, s);
    }
}

// The count pixels must lie in one line. With a width of 1024 and 2 bytes per pixel, x = 3, y = 2
// is (2 * 1024 + 3) * 2 = 4102 bytes past the base. Callers check the result for null.
uint8_t *Ge2d::PixelAt(const Surface &s, uint32_t x, uint32_t y, uint32_t count) const {
    uint32_t phys = s.base + (y * s.width + x) * s.bytesPerPixel;
    return (uint8_t *)kv::PhysToHost(phys, count * s.bytesPerPixel);
}

// Gets the command without its job, so the clip rectangle does not apply to blits.
void Ge2d::Blit(const Command &c, const Surface &s) {
    if (c[BLT_W_FORMAT] != BLT_FORMAT || c[BLT_W_FIXED_A] != BLT_FIXED_A || c[BLT_W_FIXED_B] != BLT_FIXED_B ||
        c[BLT_W_END] != BLT_END || c[BLT_W_OP] > OP_LAST) {
        Error("malformed blit command");
        return;
    }
    uint32_t w = c[BLT_W_WIDTH], h = c[BLT_W_HEIGHT];
    uint32_t sx = c[BLT_W_SRC_X], sy = c[BLT_W_SRC_Y], dx = c[BLT_W_DST_X], dy = c[BLT_W_DST_Y];
    // The operands are 16-bit values, so the sums cannot wrap. On a 1024-pixel line, x = 1000
    // allows a width of 24 but not 25.
    if (sx + w > s.width || dx + w > s.width) {
        Error("blit rectangle beyond the video-memory line");
        return;
    }
    // The engine moves whole bus words: pixels that share a word must keep their place in it.
    if (s.bytesPerPixel * 8 < s.busBits && ((sx ^ dx) & 1) != 0) {
        Error("blit source and destination at different positions in a bus word");
    }
    // Rows go from top to bottom, so a copy onto the row just below its source repeats the first
    // row. Rows already done stay drawn if a later one fails.
    for (uint32_t row = 0; row < h; ++row) {
        const uint8_t *src = PixelAt(s, sx, sy + row, w);
        uint8_t *dst = PixelAt(s, dx, dy + row, w);
        if (!src || !dst) {
            Error("blit outside video memory");
            return;
        }
        CombineBytes(c[BLT_W_OP], src, dst, w * s.bytesPerPixel);
    }
}

void Ge2d::Line(const Job &job, const Surface &s) {
    const Command &c = job.cmd;
    if (c[LINE_W_FORMAT] != LINE_FORMAT || c[LINE_W_WIDTH] != LINE_WIDTH || c[LINE_W_END] != LINE_END ||
        c[LINE_W_OP] > OP_LAST) {
        Error("malformed line command");
        return;
    }
    uint32_t x0 = c[LINE_W_X0], y0 = c[LINE_W_Y0], x1 = c[LINE_W_X1], y1 = c[LINE_W_Y1];
    bool horizontal = y0 == y1 && x0 <= x1;
    bool vertical = x0 == x1 && y0 <= y1;
    if (!horizontal && !vertical) {
        Error("line is neither horizontal nor vertical from its first to its second end point");
        return;
    }
    uint8_t colour[4];
    // Low byte first: 0xF81F becomes 1F F8 00 00. The word has 16 bits, so the last two bytes are
    // 0.
    for (uint32_t i = 0; i < 4; ++i) colour[i] = (uint8_t)(c[LINE_W_COLOUR] >> (8 * i));
    // Both end points are drawn: 10 to 13 is 4 pixels, and equal points give one.
    uint32_t count = horizontal ? x1 - x0 + 1 : y1 - y0 + 1;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t x = horizontal ? x0 + i : x0;
        uint32_t y = horizontal ? y0 : y0 + i;
        // The pattern starts at its lowest bit on the first end point and repeats. It follows i,
        // so clipped pixels use up their bits as well.
        bool drawn = (c[LINE_W_PATTERN] >> (i % PATTERN_BITS)) & 1;
        bool inside = !job.clipOn || (x >= job.clip.minX && x <= job.clip.maxX && y >= job.clip.minY &&
                                      y <= job.clip.maxY);
        if (!drawn || !inside) continue;
        // An x beyond the width would land in the next line's memory, so it is caught before
        // PixelAt. Pixels skipped above never get this check.
        uint8_t *p = x < s.width ? PixelAt(s, x, y, 1) : nullptr;
        if (!p) {
            Error("line pixel outside video memory");
            return;
        }
        CombineBytes(c[LINE_W_OP], colour, p, s.bytesPerPixel);
    }
}

}  // namespace sim
