// NAND access: the external-bus set-up of chip select 3, the chip's command sequences framed by the
// chip-enable line, the ready/busy waits, the data movers with the code computed in the same call,
// and the spare-area layout.
#include <string.h>

#include "NandFlash.h"
#include "kv_smc.h"

namespace {

// Drives the NAND chip through its memory-mapped data, address and command ports. A chip operation
// keeps one frame: chip enable, command, address bytes, a wait while the chip is busy, data or
// status, and a release on every way out. Geometry, bus width and row length come from the
// context, so operations other than the reset and the ID read need an identified chip. Page reads
// and writes get their error codes from the data movers, and the spare-layout functions decide
// where those codes lie. The three register windows declared here serve the bus set-up and must be
// mapped before it.
PUCHAR g_pMatrix = NULL;
PUCHAR g_pSmc = NULL;
PUCHAR g_pPmc = NULL;

// The movers transfer whole groups only, so a count has to be a multiple of 16; a remainder would
// be left out. Pages of 512 and 2048 bytes and spares of 16 and 64 bytes all fit.
const DWORD kGroup = 16;  // bytes moved per unrolled group
const DWORD kHalfwordsPerGroup = kGroup / sizeof(USHORT);
const DWORD kByteBits = 8;
const DWORD kByteMask = 0xFF;
const DWORD kLargeColumn16 = NAND_LARGE_PAGE / sizeof(USHORT);  // columns count words on a 16-bit bus

bool LargePage(const NAND_CHIP_INFO *chip) { return chip->dwPageSize == NAND_LARGE_PAGE; }
bool Bus16(const NAND_CHIP_INFO *chip) { return chip->dwBusWidth == NAND_BUS_16; }
// Three code bytes per 256-byte chunk: 24 for a 2048-byte page, 6 for a 512-byte page.
DWORD EccBytes(const NAND_CHIP_INFO *chip) { return chip->dwPageSize / NAND_ECC_CHUNK * NAND_ECC_BYTES; }

void Command(PNAND_CONTEXT ctx, DWORD cmd) { OUTREG8(ctx->pCommandPort, cmd); }
// Masks to the low byte, so callers can pass a shifted row or column without trimming it.
void Address(PNAND_CONTEXT ctx, DWORD byte) { OUTREG8(ctx->pAddressPort, byte & kByteMask); }
BYTE ReadByte(PNAND_CONTEXT ctx) { return INREG8(ctx->pDataPort); }

// The line is active low. The delays on both sides keep the edge apart from the port accesses
// before and after it.
void ChipEnable(PNAND_CONTEXT ctx) {
    NAND_Delay(NAND_FRAME_DELAY);
    pio_set_value(ctx->dwChipEnablePin, 0);
    NAND_Delay(NAND_FRAME_DELAY);
}

void ChipRelease(PNAND_CONTEXT ctx) {
    NAND_Delay(NAND_FRAME_DELAY);
    pio_set_value(ctx->dwChipEnablePin, 1);
    NAND_Delay(NAND_FRAME_DELAY);
}

// Column 0 of the page (one byte on small pages, two on large ones).
void ColumnZero(PNAND_CONTEXT ctx) {
    Address(ctx, 0);
    if (LargePage(ctx->pChip)) {
        Address(ctx, 0);
    }
}

// The spare area's column on a large page (two bytes, low first).
void SpareColumn(PNAND_CONTEXT ctx) {
    // A 2048-byte page puts the spare at column 2048 on an 8-bit bus, sent as 0x00, 0x08, and at
    // word 1024 on a 16-bit bus, sent as 0x00, 0x04.
    DWORD column = Bus16(ctx->pChip) ? kLargeColumn16 : NAND_LARGE_PAGE;
    Address(ctx, column);
    Address(ctx, column >> kByteBits);
}

// Low byte first. Row 70000 (0x11170) goes out as 0x70, 0x11, 0x01; the third byte is sent only if
// Identify found that the chip needs it.
void Row(PNAND_CONTEXT ctx, DWORD row) {
    Address(ctx, row);
    Address(ctx, row >> kByteBits);
    if (ctx->dwThreeRowBytes) {
        Address(ctx, row >> (2 * kByteBits));
    }
}

// count is in bytes for both bus widths. A NULL code skips the error code, as is done for the
// spare.
void ReadData(PNAND_CONTEXT ctx, PBYTE buf, DWORD count, PBYTE code) {
    if (Bus16(ctx->pChip)) {
        NAND_ReadData16(ctx->pDataPort, buf, count, code);
    } else {
        NAND_ReadData8(ctx->pDataPort, buf, count, code);
    }
}

void WriteData(PNAND_CONTEXT ctx, const BYTE *buf, DWORD count, PBYTE code) {
    if (Bus16(ctx->pChip)) {
        NAND_WriteData16(ctx->pDataPort, buf, count, code);
    } else {
        NAND_WriteData8(ctx->pDataPort, buf, count, code);
    }
}

// Takes full chunks only and writes the codes one after another, so the code buffer must hold
// EccBytes for the page.
void ComputeCodes(const BYTE *buf, DWORD count, PBYTE code) {
    for (DWORD off = 0; off + NAND_ECC_CHUNK <= count; off += NAND_ECC_CHUNK) {
        NAND_ComputeEcc(buf + off, code);
        code += NAND_ECC_BYTES;
    }
}

// Waits on the ready event for up to ms and acknowledges the interrupt.
void NAND_WaitReadyInterrupt(PNAND_CONTEXT ctx, DWORD ms) {
    WaitForSingleObject(ctx->hReadyEvent, ms);
    // Needed after a time-out as well as after a signal: Windows CE keeps the interrupt masked
    // until it is acknowledged.
    InterruptDone(ctx->dwSysIntr);
}

bool PinReady(PNAND_CONTEXT ctx) { return pio_get_value(ctx->dwReadyBusyPin) != 0; }

// The time-outs compare the unsigned elapsed time, so a tick-count wrap neither ends a wait early nor
// makes it endless.
BOOL WaitPin(PNAND_CONTEXT ctx, bool useEvent, DWORD timeout) {
    DWORD start = GetTickCount();
    for (;;) {
        if (PinReady(ctx)) {
            return TRUE;
        }
        // Unsigned subtraction survives the wrap: from 0xFFFFFFF0 to 0x10 gives 32 ms.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeout) {
            // Looks once more, since the thread may have been off the processor while the chip
            // became ready.
            return PinReady(ctx) ? TRUE : FALSE;
        }
        if (useEvent) {
            // Waits only for the time left. elapsed is below timeout here, so the difference
            // cannot wrap.
            NAND_WaitReadyInterrupt(ctx, timeout - elapsed);
        } else {
            Sleep(0);
        }
    }
}

BOOL WaitStatus(PNAND_CONTEXT ctx, DWORD timeout) {
    DWORD start = GetTickCount();
    // One status command is enough: the chip then returns its current status on each further read.
    Command(ctx, NAND_CMD_STATUS);
    BYTE status = ReadByte(ctx);
    for (;;) {
        if (status & NAND_STATUS_READY) {
            return TRUE;
        }
        if (GetTickCount() - start >= timeout) {
            // A last read after the time is up, for the same reason as in WaitPin.
            status = ReadByte(ctx);
            if (status & NAND_STATUS_READY) {
                return TRUE;
            }
            NKDbgPrintfW(TEXT("NandFlash_WaitForReady:: %x"), status);
            return FALSE;
        }
        Sleep(0);
        status = ReadByte(ctx);
    }
}

// 0x70 and the status byte after a program or erase.
BYTE ReadStatus(PNAND_CONTEXT ctx) {
    Command(ctx, NAND_CMD_STATUS);
    return ReadByte(ctx);
}

}  // namespace

// ---- Bus set-up ------------------------------------------------------------------------------------

extern "C" PUCHAR NAND_MapWindow(DWORD dwPhys, DWORD dwSize) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = dwPhys;
    // Mapped uncached, so that each access reaches the device. A failure gives NULL, which the
    // callers have to check.
    return (PUCHAR)MmMapIoSpace(pa, dwSize, FALSE);
}

extern "C" void NAND_UnmapWindow(PUCHAR pAddress, DWORD dwSize) { MmUnmapIoSpace(pAddress, dwSize); }

// Reports nothing itself; NAND_BusRegistersMapped tells whether all three windows are there.
extern "C" void NAND_MapBusRegisters(void) {
    g_pMatrix = NAND_MapWindow(KV40_BASE_MATRIX, KV40_MATRIX_WINDOW_SIZE);
    g_pSmc = NAND_MapWindow(KV40_BASE_SMC, KV40_SMC_WINDOW_SIZE);
    g_pPmc = NAND_MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
}

extern "C" BOOL NAND_BusRegistersMapped(void) { return g_pMatrix && g_pSmc && g_pPmc; }

// Skips windows that never mapped and clears all pointers, so it can follow a partial mapping or
// be repeated.
extern "C" void NAND_UnmapBusRegisters(void) {
    if (g_pMatrix) NAND_UnmapWindow(g_pMatrix, KV40_MATRIX_WINDOW_SIZE);
    if (g_pSmc) NAND_UnmapWindow(g_pSmc, KV40_SMC_WINDOW_SIZE);
    if (g_pPmc) NAND_UnmapWindow(g_pPmc, KV40_PMC_WINDOW_SIZE);
    g_pMatrix = g_pSmc = g_pPmc = NULL;
}

// Called twice during start-up, with the default timings and then with the chip's own. The
// register windows must be mapped. If the timings are refused, it returns FALSE before the mode
// register and the clocks are written.
extern "C" BOOL NAND_ConfigureSMC(DWORD dwMasterClock, const DWORD *t) {
    // Sets its bits and keeps the others, because the register is not this driver's alone.
    SETREG32(g_pMatrix + MATRIX_EBI0CSA, MATRIX_EBI0CSA_CS3_NAND);
    DWORD done = SMC_SetChipSelectTimings(
        g_pSmc, NAND_CHIP_SELECT, dwMasterClock, t[NAND_T_NWE_SETUP], t[NAND_T_NCS_WR_SETUP], t[NAND_T_NRD_SETUP],
        t[NAND_T_NCS_RD_SETUP], t[NAND_T_NWE_PULSE], t[NAND_T_NCS_WR_PULSE], t[NAND_T_NRD_PULSE],
        t[NAND_T_NCS_RD_PULSE], t[NAND_T_NRD_CYCLE], t[NAND_T_NWE_CYCLE]);
    if (!done) {
        return FALSE;
    }
    // Replaces the whole mode, including any 16-bit setting, so NAND_SetBusWidth16 has to come
    // afterwards.
    OUTREG32(g_pSmc + SMC_MODE(NAND_CHIP_SELECT), NAND_SMC_MODE_8BIT);
    OUTREG32(g_pPmc + PMC_PCER, NAND_PIO_CLOCKS);
    return TRUE;
}

extern "C" void NAND_SetBusWidth16(void) { SETREG32(g_pSmc + SMC_MODE(NAND_CHIP_SELECT), NAND_SMC_MODE_DBW16); }

extern "C" BOOL NAND_SetupReadyInterrupt(DWORD dwLogIntr, PDWORD pSysIntr, PHANDLE phEvent) {
    // No interrupt is not an error: the outputs stay untouched, and WaitPin polls when there is no
    // event.
    if (dwLogIntr == 0) {
        return TRUE;
    }
    // Auto-reset: a wait that sees the signal also consumes it.
    HANDLE event = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (event == NULL) {
        return FALSE;
    }
    DWORD sysIntr = NAND_NO_SYSINTR;
    DWORD returned = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwLogIntr, sizeof dwLogIntr, &sysIntr, sizeof sysIntr,
                         &returned)) {
        CloseHandle(event);
        return FALSE;
    }
    // From here a failure has to give back the system interrupt as well as the event. The outputs
    // are written only after full success, so the clean-up never releases something already
    // released.
    if (!InterruptInitialize(sysIntr, event, NULL, 0)) {
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysIntr, sizeof sysIntr, NULL, 0, NULL);
        CloseHandle(event);
        return FALSE;
    }
    *pSysIntr = sysIntr;
    *phEvent = event;
    return TRUE;
}

extern "C" void NAND_ReleaseReadyInterrupt(DWORD dwSysIntr, HANDLE hEvent) {
    // Disabled first, so that no interrupt can signal the event while it is being closed.
    InterruptDisable(dwSysIntr);
    KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &dwSysIntr, sizeof dwSysIntr, NULL, 0, NULL);
    CloseHandle(hEvent);
}

extern "C" DWORD NAND_GetMasterClock(void) {
    DWORD mck = 0;
    DWORD returned = 0;
    if (!KernelIoControl(IOCTL_HAL_MASTERCLOCK, NULL, 0, &mck, sizeof mck, &returned)) {
        // 0 stands for failure; the timing calculation refuses it, which makes NAND_ConfigureSMC
        // fail.
        return 0;
    }
    return mck;
}

extern "C" DWORD NAND_GetMinimumWait(void) { return NAND_MINIMUM_WAIT; }

extern "C" void NAND_Delay(DWORD dwLoops) {
    // volatile keeps the compiler from dropping the empty loop. The time it takes depends on the
    // processor's speed, not on a clock.
    for (volatile DWORD i = 0; i < dwLoops; i = i + 1) {
    }
}

// ---- Waits -----------------------------------------------------------------------------------------

extern "C" BOOL NandFlash_WaitForReady(PNAND_CONTEXT pCtx, DWORD dwMode, DWORD dwTimeout, BOOL bRead) {
    if (pCtx->dwReadyBusyPin == 0) {
        dwMode = NAND_WAIT_STATUS;
    }
    // A status command during a read would make the chip put out its status instead of the page
    // data that follows. A fixed delay takes its place, so this path cannot report a time-out.
    if (bRead && dwMode == NAND_WAIT_STATUS) {
        NAND_Delay(NAND_STATUS_MODE_DELAY);
        return TRUE;
    }
    // dwMinimumWait is a floor under the caller's time-out. It is still 0 during the first reset,
    // before Identify fills it in, and then the caller's value counts.
    DWORD timeout = dwTimeout > pCtx->dwMinimumWait ? dwTimeout : pCtx->dwMinimumWait;
    BOOL ready;
    if (dwMode == NAND_WAIT_STATUS) {
        ready = WaitStatus(pCtx, timeout);
    } else {
        // Without a ready event (no logical interrupt) programs and erases poll the pin as reads do.
        ready = WaitPin(pCtx, dwMode == NAND_WAIT_INTERRUPT && pCtx->hReadyEvent != NULL, timeout);
    }
    if (!ready) {
        NKDbgPrintfW(TEXT("<-NandFlash_WaitForReady returned FALSE\n\r"));
    }
    return ready;
}

// ---- Chip operations -------------------------------------------------------------------------------

extern "C" BOOL NAND_Reset(PNAND_CONTEXT pCtx) {
    ChipEnable(pCtx);
    Command(pCtx, NAND_CMD_RESET);
    // Gives the chip time to pull the line busy; a poll right after the command could still see it
    // ready.
    Sleep(1);
    BOOL ready = NandFlash_WaitForReady(pCtx, NAND_WAIT_POLL, NAND_RESET_TIMEOUT, TRUE);
    ChipRelease(pCtx);
    return ready;
}

// The maker code comes out first, then the device code, so the two reads cannot be swapped.
extern "C" void NAND_ReadID(PNAND_CONTEXT pCtx, PWORD pMaker, PWORD pDevice) {
    ChipEnable(pCtx);
    Command(pCtx, NAND_CMD_READ_ID);
    Address(pCtx, 0);
    *pMaker = ReadByte(pCtx);
    *pDevice = ReadByte(pCtx);
    ChipRelease(pCtx);
}

// Reads data and spare in one pass, then repairs pPage in place. The spare itself is not covered
// by the code. On an uncorrectable or damaged code it returns at once: earlier chunks may already
// be repaired, later ones have not been looked at.
extern "C" DWORD NAND_ReadPageAndSpare(PNAND_CONTEXT pCtx, DWORD dwRow, PBYTE pPage, PBYTE pSpare) {
    const NAND_CHIP_INFO *chip = pCtx->pChip;
    BYTE computed[NAND_MAX_ECC_BYTES];
    BYTE stored[NAND_MAX_ECC_BYTES];
    ChipEnable(pCtx);
    Command(pCtx, NAND_CMD_READ0);
    ColumnZero(pCtx);
    Row(pCtx, dwRow);
    // Large-page chips start the read only on this second command; small ones start after the last
    // address byte.
    if (LargePage(chip)) {
        Command(pCtx, NAND_CMD_READ_START);
    }
    if (!NandFlash_WaitForReady(pCtx, NAND_WAIT_POLL, NAND_READ_TIMEOUT, TRUE)) {
        ChipRelease(pCtx);
        return NAND_OP_TIMEOUT;
    }
    ReadData(pCtx, pPage, chip->dwPageSize, computed);
    // Needs no new address, because the chip's column runs on from the page into the spare.
    ReadData(pCtx, pSpare, chip->dwSpareSize, NULL);
    ChipRelease(pCtx);

    DWORD codeBytes = EccBytes(chip);
    NAND_GetEccFromSpare(chip, pSpare, stored);
    // The usual case leaves here. An erased page passes too: the computed code of all-ones data is
    // all ones, the same as the erased code bytes.
    if (memcmp(stored, computed, codeBytes) == 0) {
        return NAND_OP_OK;
    }
    DWORD result = NAND_OP_OK;
    for (DWORD k = 0; k * NAND_ECC_BYTES < codeBytes; ++k) {
        // Chunk 3, for example, pairs code bytes 9 to 11 with data bytes 768 to 1023.
        DWORD r = NAND_CorrectEcc(stored + k * NAND_ECC_BYTES, computed + k * NAND_ECC_BYTES,
                                  pPage + k * NAND_ECC_CHUNK);
        if (r == NAND_ECC_CORRECTED) {
            result = NAND_OP_CORRECTED;
        } else if (r == NAND_ECC_UNCORRECTABLE) {
            return NAND_OP_UNCORRECTABLE;
        } else if (r == NAND_ECC_CODE_DAMAGED) {
            return NAND_OP_ECC_INVALID;
        }
    }
    return result;
}

extern "C" DWORD NAND_ReadSpare(PNAND_CONTEXT pCtx, DWORD dwRow, PBYTE pSpare) {
    const NAND_CHIP_INFO *chip = pCtx->pChip;
    ChipEnable(pCtx);
    // A large-page chip reaches the spare as a column beyond the data. A small one has its own
    // command for it, with a single column byte counted from the start of the spare.
    if (LargePage(chip)) {
        Command(pCtx, NAND_CMD_READ0);
        SpareColumn(pCtx);
        Row(pCtx, dwRow);
        Command(pCtx, NAND_CMD_READ_START);
    } else {
        Command(pCtx, NAND_CMD_READ_SPARE);
        Address(pCtx, 0);
        Row(pCtx, dwRow);
    }
    if (!NandFlash_WaitForReady(pCtx, NAND_WAIT_POLL, NAND_READ_TIMEOUT, TRUE)) {
        ChipRelease(pCtx);
        return NAND_OP_TIMEOUT;
    }
    ReadData(pCtx, pSpare, chip->dwSpareSize, NULL);
    ChipRelease(pCtx);
    return NAND_OP_OK;
}

namespace {

// The end of a program: 0x10, the wait, 0x70 and the status. 0, 1 (wait failed) or 2 (status failed).
DWORD FinishProgram(PNAND_CONTEXT pCtx, const WCHAR *failText) {
    Command(pCtx, NAND_CMD_PROGRAM_START);
    if (!NandFlash_WaitForReady(pCtx, NAND_WAIT_INTERRUPT, NAND_PROGRAM_TIMEOUT, FALSE)) {
        ChipRelease(pCtx);
        return NAND_OP_TIMEOUT;
    }
    // Ready only means that the program has ended; the fail bit tells whether it succeeded. It
    // must be read before the release.
    BYTE status = ReadStatus(pCtx);
    ChipRelease(pCtx);
    if (status & NAND_STATUS_FAIL) {
        NKDbgPrintfW(failText, status);
        return NAND_OP_PROGRAM_FAILED;
    }
    return NAND_OP_OK;
}

}  // namespace

// Changes pSpare: the code computed while the data goes out is placed in it before it is sent.
// Data and spare then go to the chip in a single program operation.
extern "C" DWORD NAND_WritePageAndSpare(PNAND_CONTEXT pCtx, DWORD dwRow, const BYTE *pPage, PBYTE pSpare) {
    const NAND_CHIP_INFO *chip = pCtx->pChip;
    BYTE code[NAND_MAX_ECC_BYTES];
    ChipEnable(pCtx);
    // Small-page chips remember the area chosen by the last read command, so an earlier spare read
    // would otherwise send the data into the spare.
    if (!LargePage(chip)) {
        Command(pCtx, NAND_CMD_READ0);  // pointer to the data area
    }
    Command(pCtx, NAND_CMD_PROGRAM);
    ColumnZero(pCtx);
    Row(pCtx, dwRow);
    WriteData(pCtx, pPage, chip->dwPageSize, code);
    NAND_PutEccToSpare(chip, pSpare, code);
    WriteData(pCtx, pSpare, chip->dwSpareSize, NULL);
    return FinishProgram(pCtx, TEXT("NAND_WritePageAndSpare failed. status = 0x%x\r\n"));
}

// Sends the image as it is, error code bytes included. They must be in the erased state if the
// code already on the page is to survive.
extern "C" DWORD NAND_WriteSpare(PNAND_CONTEXT pCtx, DWORD dwRow, const BYTE *pSpare) {
    const NAND_CHIP_INFO *chip = pCtx->pChip;
    ChipEnable(pCtx);
    if (LargePage(chip)) {
        Command(pCtx, NAND_CMD_PROGRAM);
        SpareColumn(pCtx);
    } else {
        Command(pCtx, NAND_CMD_READ_SPARE);  // pointer to the spare area
        Command(pCtx, NAND_CMD_PROGRAM);
        Address(pCtx, 0);
    }
    Row(pCtx, dwRow);
    WriteData(pCtx, pSpare, chip->dwSpareSize, NULL);
    return FinishProgram(pCtx, TEXT("NAND_WriteSpare failed status = 0x%x\r\n"));
}

extern "C" BOOL LLD_ERASEBLOCK(PNAND_CONTEXT pCtx, DWORD dwBlock) {
    ChipEnable(pCtx);
    Command(pCtx, NAND_CMD_ERASE);
    // An erase takes a row and no column. Block 5 with 64 pages per block is row 320, its first
    // page.
    Row(pCtx, dwBlock * pCtx->pChip->dwPagesPerBlock);
    Command(pCtx, NAND_CMD_ERASE_START);
    // A failed wait is a failed erase too: the status read after it shows the chip still busy.
    BOOL ready = NandFlash_WaitForReady(pCtx, NAND_WAIT_INTERRUPT, NAND_PROGRAM_TIMEOUT, FALSE);
    BYTE status = ReadStatus(pCtx);
    ChipRelease(pCtx);
    if (!ready || (status & NAND_STATUS_FAIL)) {
        NKDbgPrintfW(TEXT("LLD_ERASEBLOCK::Block erasing has failed on block physical 0x%X (status 0x%x)\n\r"),
                     dwBlock, status);
        return FALSE;
    }
    return TRUE;
}

// ---- Data movers -----------------------------------------------------------------------------------

extern "C" void NAND_ReadData8(PUCHAR pPort, PBYTE pBuf, DWORD dwCount, PBYTE pCode) {
    PBYTE p = pBuf;
    for (DWORD g = 0; g < dwCount / kGroup; ++g, p += kGroup) {
        p[0] = INREG8(pPort); p[1] = INREG8(pPort); p[2] = INREG8(pPort); p[3] = INREG8(pPort);
        p[4] = INREG8(pPort); p[5] = INREG8(pPort); p[6] = INREG8(pPort); p[7] = INREG8(pPort);
        p[8] = INREG8(pPort); p[9] = INREG8(pPort); p[10] = INREG8(pPort); p[11] = INREG8(pPort);
        p[12] = INREG8(pPort); p[13] = INREG8(pPort); p[14] = INREG8(pPort); p[15] = INREG8(pPort);
    }
    if (pCode) {
        ComputeCodes(pBuf, dwCount, pCode);
    }
}

// Storing byte by byte puts no alignment demand on the buffer.
extern "C" void NAND_ReadData16(PUCHAR pPort, PBYTE pBuf, DWORD dwCount, PBYTE pCode) {
    PBYTE p = pBuf;
    for (DWORD g = 0; g < dwCount / kGroup; ++g) {
        for (DWORD h = 0; h < kHalfwordsPerGroup; ++h, p += sizeof(USHORT)) {
            USHORT v = INREG16(pPort);
            p[0] = (BYTE)v;  // byte 2n is the low byte of word n
            p[1] = (BYTE)(v >> kByteBits);
        }
    }
    if (pCode) {
        ComputeCodes(pBuf, dwCount, pCode);
    }
}

extern "C" void NAND_WriteData8(PUCHAR pPort, const BYTE *pBuf, DWORD dwCount, PBYTE pCode) {
    // Computed before the transfer and from memory, so the code describes what was meant to be
    // written.
    if (pCode) {
        ComputeCodes(pBuf, dwCount, pCode);
    }
    const BYTE *p = pBuf;
    for (DWORD g = 0; g < dwCount / kGroup; ++g, p += kGroup) {
        OUTREG8(pPort, p[0]); OUTREG8(pPort, p[1]); OUTREG8(pPort, p[2]); OUTREG8(pPort, p[3]);
        OUTREG8(pPort, p[4]); OUTREG8(pPort, p[5]); OUTREG8(pPort, p[6]); OUTREG8(pPort, p[7]);
        OUTREG8(pPort, p[8]); OUTREG8(pPort, p[9]); OUTREG8(pPort, p[10]); OUTREG8(pPort, p[11]);
        OUTREG8(pPort, p[12]); OUTREG8(pPort, p[13]); OUTREG8(pPort, p[14]); OUTREG8(pPort, p[15]);
    }
}

extern "C" void NAND_WriteData16(PUCHAR pPort, const BYTE *pBuf, DWORD dwCount, PBYTE pCode) {
    if (pCode) {
        ComputeCodes(pBuf, dwCount, pCode);
    }
    const BYTE *p = pBuf;
    for (DWORD g = 0; g < dwCount / kGroup; ++g) {
        for (DWORD h = 0; h < kHalfwordsPerGroup; ++h, p += sizeof(USHORT)) {
            // Mirrors the read: bytes 0x34, 0x12 go out as 0x1234.
            OUTREG16(pPort, (USHORT)(p[0] | p[1] << kByteBits));
        }
    }
}

// ---- Spare layout ----------------------------------------------------------------------------------

namespace {

// The mark's place depends on page size and, for small pages, also on bus width. Reading and
// writing both come through here and so agree.
DWORD BadBlockOffset(const NAND_CHIP_INFO *chip) {
    if (LargePage(chip)) {
        return NAND_SP_BAD_LARGE;
    }
    return Bus16(chip) ? NAND_SP_BAD_SMALL_16 : NAND_SP_BAD_SMALL_8;
}

// These helpers go byte by byte, low byte first, because a spare offset need not be aligned:
// 0x11223344 is stored as 44 33 22 11.
DWORD Get32(const BYTE *p) { return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24; }
void Put32(PBYTE p, DWORD v) {
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
    p[2] = (BYTE)(v >> 16);
    p[3] = (BYTE)(v >> 24);
}
WORD Get16(const BYTE *p) { return (WORD)(p[0] | p[1] << 8); }
void Put16(PBYTE p, WORD v) {
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
}

}  // namespace

// Leaves bBadBlock alone, since its offset varies with the chip; FMD_ReadSector fills it through
// NAND_GetBadBlockByte. The offsets used here are the same for all chips.
extern "C" void NAND_GetSectorInfo(const NAND_CHIP_INFO *, const BYTE *pSpare, PSectorInfo pInfo) {
    pInfo->dwReserved1 = Get32(pSpare + NAND_SP_RESERVED1);
    pInfo->wReserved2 = Get16(pSpare + NAND_SP_RESERVED2);
    pInfo->bOEMReserved = pSpare[NAND_SP_OEM];
}

extern "C" void NAND_PutSectorInfo(const NAND_CHIP_INFO *, PBYTE pSpare, const SectorInfo *pInfo) {
    Put32(pSpare + NAND_SP_RESERVED1, pInfo->dwReserved1);
    Put16(pSpare + NAND_SP_RESERVED2, pInfo->wReserved2);
    pSpare[NAND_SP_OEM] = pInfo->bOEMReserved;
}

extern "C" BYTE NAND_GetBadBlockByte(const NAND_CHIP_INFO *pChip, const BYTE *pSpare) {
    return pSpare[BadBlockOffset(pChip)];
}

extern "C" void NAND_PutBadBlockByte(const NAND_CHIP_INFO *pChip, PBYTE pSpare, BYTE bValue) {
    pSpare[BadBlockOffset(pChip)] = bValue;
}

// Small pages keep the code in two pieces, joined here into one run of 6 bytes in chunk order.
extern "C" void NAND_GetEccFromSpare(const NAND_CHIP_INFO *pChip, const BYTE *pSpare, PBYTE pCode) {
    if (LargePage(pChip)) {
        memcpy(pCode, pSpare + NAND_SP_ECC_LARGE, EccBytes(pChip));
    } else {
        memcpy(pCode, pSpare + NAND_SP_ECC_SMALL_A, NAND_SP_ECC_SMALL_A_LEN);
        memcpy(pCode + NAND_SP_ECC_SMALL_A_LEN, pSpare + NAND_SP_ECC_SMALL_B,
               EccBytes(pChip) - NAND_SP_ECC_SMALL_A_LEN);
    }
}

// Exact reverse of NAND_GetEccFromSpare. Changing one without the other would make good pages fail
// their check.
extern "C" void NAND_PutEccToSpare(const NAND_CHIP_INFO *pChip, PBYTE pSpare, const BYTE *pCode) {
    if (LargePage(pChip)) {
        memcpy(pSpare + NAND_SP_ECC_LARGE, pCode, EccBytes(pChip));
    } else {
        memcpy(pSpare + NAND_SP_ECC_SMALL_A, pCode, NAND_SP_ECC_SMALL_A_LEN);
        memcpy(pSpare + NAND_SP_ECC_SMALL_B, pCode + NAND_SP_ECC_SMALL_A_LEN,
               EccBytes(pChip) - NAND_SP_ECC_SMALL_A_LEN);
    }
}
