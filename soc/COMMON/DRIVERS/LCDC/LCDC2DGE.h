// The 2D graphics engine ("2DGE"): a command processor that draws rectangles and straight lines into
// video memory. This object owns the engine's register window, its clock, its optional interrupt and a
// software count of the free entries of the engine's 64-word command FIFO.
#pragma once

#include "ce_platform.h"

// Engine window and identifier (also its interrupt number).
#define KV40_BASE_2DGE 0xFFFC8000u
#define KV40_2DGE_WINDOW_SIZE 0x208u
#define KV40_ID_2DGE 23u

// Engine registers (offsets in the window).
#define GE2D_CLIP_ENABLE 0x040u
#define GE2D_CLIP_MIN_Y 0x044u
#define GE2D_CLIP_MAX_Y 0x048u
#define GE2D_CLIP_MIN_X 0x04Cu
#define GE2D_CLIP_MAX_X 0x050u
#define GE2D_STATUS 0x054u         // bits 0 and 1: engine busy
#define GE2D_GEOMETRY 0x058u       // video-memory width code + bus-width code
#define GE2D_INT_ACK 0x064u
#define GE2D_INT_ENABLE 0x068u
#define GE2D_PIXEL_FORMAT 0x070u
#define GE2D_FIFO_STATUS 0x07Cu    // bit 0: FIFO empty
#define GE2D_FIFO_DATA 0x080u      // one 16-bit command word per 32-bit write
#define GE2D_VRAM_BASE 0x200u      // video-memory physical address >> 20
#define GE2D_CONTROL 0x204u

#define GE2D_CLIP_ON 1u
#define GE2D_CLIP_OFF 0u
#define GE2D_STATUS_BUSY_MASK 0x3u
#define GE2D_INT_ACK_FIFO 1u
#define GE2D_INT_ENABLE_FIFO 1u
#define GE2D_FIFO_EMPTY 0x1u
#define GE2D_CONTROL_VALUE 0x80000000u
#define GE2D_VRAM_BASE_SHIFT 20
#define GE2D_VRAM_ALIGN_MASK 0x000FFFFFu  // the video memory must start on a megabyte

// Pixel-format codes of the display (8, 16, 24, 32 bits per pixel).
#define GE2D_FORMAT_8BPP 3u
#define GE2D_FORMAT_16BPP 4u
#define GE2D_FORMAT_24BPP 5u
#define GE2D_FORMAT_32BPP 6u

// The command FIFO and the two command lengths the engine takes.
#define GE2D_FIFO_ENTRIES 64u
#define GE2D_BLT_CMD_WORDS 12u
#define GE2D_LINE_CMD_WORDS 11u
#define GE2D_FIFO_TIMEOUT_MS 100u

class LCDC2DGE {
public:
    // lcdcRegs: the LCD controller's register page (kept, not used further).
    LCDC2DGE(PVOID lcdcRegs, BOOL useInterrupt);
    virtual ~LCDC2DGE();

    // Programs the engine for the display mode: format code, video-memory width in pixels, bus width in
    // bits, video-memory physical address.
    virtual void Configure(DWORD format, DWORD vramWidth, DWORD busWidth, DWORD vramPhys);

    // Writes one command (12 or 11 words); TRUE when all words were written.
    BOOL Push(const WORD *words, DWORD count, BOOL useInterrupt);
    // TRUE once the FIFO is empty, FALSE after GE2D_FIFO_TIMEOUT_MS.
    BOOL WaitForHWFifoEmpty(BOOL useInterrupt);
    // Waits while (status AND mask AND 3) is nonzero, at most limitMs.
    BOOL WaitWhileBusy(DWORD mask, DWORD limitMs);
    BOOL SetClipRect(WORD minX, WORD minY, WORD maxX, WORD maxY);
    BOOL EnableClip(BOOL on);

    // The window is mapped and the last Configure described a mode the engine can draw in. Until then
    // every blit and line has to be drawn in software.
    BOOL IsUsable() const { return m_regs != NULL && m_configured; }

private:
    LCDC2DGE(const LCDC2DGE &) = delete;
    LCDC2DGE &operator=(const LCDC2DGE &) = delete;

    void MapAndStart(BOOL useInterrupt);
    void SetUpInterrupt();
    void ReleaseInterrupt();
    BOOL FifoEmpty() const;
    // Geometry code for a width and a bus width; FALSE when the engine has none.
    static BOOL GeometryCode(DWORD vramWidth, DWORD busWidth, DWORD *code);

    DWORD m_sysIntr;          // 0 when the interrupt is not used
    PVOID m_lcdcRegs;
    volatile BYTE *m_regs;    // engine window, null when the mapping failed
    volatile BYTE *m_pmc;     // power management controller window, null when the mapping failed
    CRITICAL_SECTION m_fifoLock;
    DWORD m_freeEntries;
    HANDLE m_event;           // null when the interrupt is not used
    BOOL m_configured;
};
