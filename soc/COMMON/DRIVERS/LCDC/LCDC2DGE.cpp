/*
 * Drives the 2D engine through its mapped registers and feeds drawing commands into its FIFO. The
 * constructor maps the windows, starts the clock and optionally hooks the interrupt, but Push
 * refuses work until Configure has accepted a display mode. Push keeps a software count of free
 * FIFO entries under a lock and falls back on WaitForHWFifoEmpty when a command may not fit. The
 * waits are bounded by tick counts and report failure, so a stalled engine cannot hang the caller.
 */
#include "LCDC2DGE.h"

#include "kv_regs.h"

namespace {

// Bit 23, so the mask is 0x00800000.
const DWORD kPeripheralClock2DGE = 1u << KV40_ID_2DGE;

// Video-memory geometry codes: width in pixels, then bus width in bits.
const struct {
    DWORD pixels;
    DWORD code;
} kWidthCodes[] = {{512, 0}, {1024, 1}, {2048, 2}, {256, 3}};
// Bus codes are multiples of 4 and width codes stay below 4, so each sum identifies one pair.
const struct {
    DWORD bits;
    DWORD code;
} kBusCodes[] = {{8, 0}, {16, 4}, {32, 8}};

volatile BYTE *MapWindow(DWORD phys, DWORD size) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = phys;
    return (volatile BYTE *)MmMapIoSpace(pa, size, FALSE);
}

}  // namespace

LCDC2DGE::LCDC2DGE(PVOID lcdcRegs, BOOL useInterrupt)
    : m_sysIntr(0), m_lcdcRegs(lcdcRegs), m_regs(NULL), m_pmc(NULL), m_freeEntries(0), m_event(NULL),
      m_configured(FALSE) {
    NKDbgPrintfW(TEXT("-> LCDC2DGE constructor"));
    InitializeCriticalSection(&m_fifoLock);
    MapAndStart(useInterrupt);
    NKDbgPrintfW(TEXT("<- LCDC2DGE constructor"));
}

// Without either window the engine stays unusable and everything is drawn in software.
void LCDC2DGE::MapAndStart(BOOL useInterrupt) {
    m_pmc = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    if (m_pmc == NULL) {
        NKDbgPrintfW(TEXT("Unable to remap PMC ! Hardware Acceleration is disabled\r\n"));
        return;
    }
    // The clock is enabled before the engine window is mapped, so it is on by the time Configure
    // writes the first engine register.
    OUTREG32(m_pmc + PMC_PCER, kPeripheralClock2DGE);

    m_regs = MapWindow(KV40_BASE_2DGE, KV40_2DGE_WINDOW_SIZE);
    if (m_regs == NULL) {
        NKDbgPrintfW(TEXT("Unable to remap 2DGE ! Hardware Acceleration is disabled\r\n"));
        return;
    }
    if (useInterrupt) {
        SetUpInterrupt();
    }
    // The count starts at the full 64 entries; Push corrects it whenever the hardware reports an
    // empty FIFO.
    m_freeEntries = GE2D_FIFO_ENTRIES;
}

LCDC2DGE::~LCDC2DGE() {
    // The null and zero checks here and in ReleaseInterrupt let destruction follow a constructor
    // that stopped halfway.
    ReleaseInterrupt();
    if (m_regs != NULL) {
        MmUnmapIoSpace((PVOID)m_regs, KV40_2DGE_WINDOW_SIZE);
        m_regs = NULL;
    }
    if (m_pmc != NULL) {
        MmUnmapIoSpace((PVOID)m_pmc, KV40_PMC_WINDOW_SIZE);
        m_pmc = NULL;
    }
    DeleteCriticalSection(&m_fifoLock);
}

// Any failure leaves the engine on polling, with nothing of the interrupt held.
void LCDC2DGE::SetUpInterrupt() {
    DWORD irq = KV40_ID_2DGE;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &m_sysIntr, sizeof(m_sysIntr), NULL)) {
        NKDbgPrintfW(TEXT("Unable to request Sysintr for LCDC !\r\n"));
        // Zero means no interrupt is held, so ReleaseInterrupt and Configure skip their interrupt
        // work.
        m_sysIntr = 0;
        return;
    }
    // Auto-reset and initially unsignalled: one signal releases one wait in WaitForHWFifoEmpty.
    m_event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (m_event == NULL) {
        NKDbgPrintfW(TEXT("Unable to create event for LCDC interrupt!\r\n"));
        ReleaseInterrupt();
        return;
    }
    if (!InterruptInitialize(m_sysIntr, m_event, NULL, 0)) {
        NKDbgPrintfW(TEXT("Failed to initialize LCDC interrupt!\r\n"));
        ReleaseInterrupt();
    }
}

void LCDC2DGE::ReleaseInterrupt() {
    if (m_sysIntr != 0) {
        // The interrupt is disabled before its identifier is given back and its event closed, so
        // the kernel no longer signals a handle that is gone.
        InterruptDisable(m_sysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &m_sysIntr, sizeof(m_sysIntr), NULL, 0, NULL);
        m_sysIntr = 0;
    }
    if (m_event != NULL) {
        CloseHandle(m_event);
        m_event = NULL;
    }
}

// Adds the two table codes: 1024 pixels on a 16-bit bus gives 1 + 4 = 5. When no pair matches,
// code is left untouched.
BOOL LCDC2DGE::GeometryCode(DWORD vramWidth, DWORD busWidth, DWORD *code) {
    for (const auto &w : kWidthCodes) {
        if (w.pixels != vramWidth) continue;
        for (const auto &b : kBusCodes) {
            if (b.bits == busWidth) {
                *code = w.code + b.code;
                return TRUE;
            }
        }
    }
    return FALSE;
}

// The registers are programmed as before even for a set-up the engine cannot draw in (24 bits per
// pixel, a video memory off a megabyte boundary, an unknown geometry); the engine is then marked
// unusable, so that its users draw in software instead of into the wrong memory or with the wrong line
// length, until a Configure with a valid set-up.
void LCDC2DGE::Configure(DWORD format, DWORD vramWidth, DWORD busWidth, DWORD vramPhys) {
    if (m_regs == NULL) {
        return;
    }
    BOOL valid = format == GE2D_FORMAT_8BPP || format == GE2D_FORMAT_16BPP || format == GE2D_FORMAT_32BPP;
    if (format == GE2D_FORMAT_24BPP) {
        NKDbgPrintfW(TEXT("24 BPP format selected !!! not yet implemented !\r\n"));
    }
    OUTREG32(m_regs + GE2D_PIXEL_FORMAT, format);
    OUTREG32(m_regs + GE2D_CONTROL, GE2D_CONTROL_VALUE);

    if ((vramPhys & GE2D_VRAM_ALIGN_MASK) != 0) {
        NKDbgPrintfW(TEXT("LCDC2DGE::Configure !!! WARNING !!! Video RAM should be 1 MB aligned \r\n"));
        valid = FALSE;
    }
    // The shift keeps the megabyte number: 0x20100000 becomes 0x201. Lower address bits are lost,
    // which is why an unaligned address makes the mode invalid.
    OUTREG32(m_regs + GE2D_VRAM_BASE, vramPhys >> GE2D_VRAM_BASE_SHIFT);

    DWORD geometry = 0;
    if (GeometryCode(vramWidth, busWidth, &geometry)) {
        OUTREG32(m_regs + GE2D_GEOMETRY, geometry);
    } else {
        NKDbgPrintfW(TEXT("Invalid 2DGE configuration ! Review Bus Width and Video Mem width\r\n"));
        valid = FALSE;
    }
    if (m_sysIntr != 0) {
        OUTREG32(m_regs + GE2D_INT_ENABLE, GE2D_INT_ENABLE_FIFO);
    }
    m_configured = valid;
}

BOOL LCDC2DGE::FifoEmpty() const { return (INREG32(m_regs + GE2D_FIFO_STATUS) & GE2D_FIFO_EMPTY) != 0; }

// Every FALSE return comes before the first FIFO write, so a failed call leaves no partial command
// in the engine.
BOOL LCDC2DGE::Push(const WORD *words, DWORD count, BOOL useInterrupt) {
    if (!IsUsable() || words == NULL) {
        return FALSE;
    }
    if (count != GE2D_BLT_CMD_WORDS && count != GE2D_LINE_CMD_WORDS) {
        NKDbgPrintfW(TEXT("FIFO::Push : Unknown CMD!\r\n"));
        return FALSE;
    }
    // The lock covers both the count and the whole run of writes, so the words of two threads'
    // commands cannot interleave.
    EnterCriticalSection(&m_fifoLock);
    if (FifoEmpty()) {
        m_freeEntries = GE2D_FIFO_ENTRIES;
    }
    // The status bit used here tells only empty or not, so the count is a cautious lower limit.
    // After five 12-word commands without an observed empty FIFO, 4 entries remain; a sixth waits
    // for empty, then leaves 52.
    if (m_freeEntries < count) {
        if (!WaitForHWFifoEmpty(useInterrupt)) {
            LeaveCriticalSection(&m_fifoLock);
            return FALSE;
        }
        m_freeEntries = GE2D_FIFO_ENTRIES;
    }
    for (DWORD i = 0; i < count; ++i) {
        OUTREG32(m_regs + GE2D_FIFO_DATA, (DWORD)words[i]);
    }
    m_freeEntries -= count;
    LeaveCriticalSection(&m_fifoLock);
    return TRUE;
}

BOOL LCDC2DGE::WaitForHWFifoEmpty(BOOL useInterrupt) {
    if (m_regs == NULL) {
        return FALSE;
    }
    const DWORD start = GetTickCount();
    // Unsigned subtraction keeps the elapsed time right when the tick counter wraps: from
    // 0xFFFFFFF0 to 0x10 is 32 ms.
    while (!FifoEmpty() && GetTickCount() - start < GE2D_FIFO_TIMEOUT_MS) {
        // Without an event, or when the caller declines the interrupt, the loop simply polls the
        // status register.
        if (m_event != NULL && useInterrupt) {
            WaitForSingleObject(m_event, GE2D_FIFO_TIMEOUT_MS);
            // The engine's request is acknowledged before InterruptDone lets the kernel deliver
            // the next one.
            OUTREG32(m_regs + GE2D_INT_ACK, GE2D_INT_ACK_FIFO);
            InterruptDone(m_sysIntr);
        }
    }
    if (!FifoEmpty()) {
        NKDbgPrintfW(TEXT("WaitForHWFifoEmpty: FIFO not empty even after the interrupt !"));
        return FALSE;
    }
    return TRUE;
}

BOOL LCDC2DGE::WaitWhileBusy(DWORD mask, DWORD limitMs) {
    if (m_regs == NULL) {
        return FALSE;
    }
    const DWORD start = GetTickCount();
    // Only the two busy bits count; a mask with neither of them makes the wait succeed at once.
    mask &= GE2D_STATUS_BUSY_MASK;
    while ((INREG32(m_regs + GE2D_STATUS) & mask) != 0 && GetTickCount() - start < limitMs) {
        Sleep(0);
    }
    // Still busy at the limit is a failed wait: the caller must not reprogram what the engine still uses.
    return (INREG32(m_regs + GE2D_STATUS) & mask) == 0;
}

// Sets the bounds only; clipping is switched separately by EnableClip. It needs the mapped window
// but not a valid Configure.
BOOL LCDC2DGE::SetClipRect(WORD minX, WORD minY, WORD maxX, WORD maxY) {
    if (m_regs == NULL) {
        return FALSE;
    }
    OUTREG32(m_regs + GE2D_CLIP_MIN_X, minX);
    OUTREG32(m_regs + GE2D_CLIP_MIN_Y, minY);
    OUTREG32(m_regs + GE2D_CLIP_MAX_X, maxX);
    OUTREG32(m_regs + GE2D_CLIP_MAX_Y, maxY);
    return TRUE;
}

BOOL LCDC2DGE::EnableClip(BOOL on) {
    if (m_regs == NULL) {
        return FALSE;
    }
    OUTREG32(m_regs + GE2D_CLIP_ENABLE, on ? GE2D_CLIP_ON : GE2D_CLIP_OFF);
    return TRUE;
}
