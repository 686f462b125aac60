// Flash media driver entries for the flash abstraction layer: chip identification from the chip
// table, geometry, sector reads and programs with their sector information, block erase and the block
// marks kept in the spare of each block's first page.
#include <string.h>

#include "NandFlash.h"

namespace {

// Runs one NAND chip for the flash abstraction layer out of a single shared context.
// FMD_Initialize must succeed first: it maps the ports, sets up the bus with default timings,
// identifies the chip from the table and then applies that chip's own timings. The sector calls
// build or unpack a spare image here and leave command sequences and error codes to the NAND_
// functions. The block-state calls read and write the sector information of a block's first page
// through those sector calls, passing no data buffer. FMD_Deinitialize takes down whatever was set
// up.
NAND_CONTEXT g_Nand;  // all zero at load; its address is the handle

// The list ends at the entry whose two codes are both 0, so new chips go above it. Device codes
// repeat across makers (0xDA and 0x76 each stand here twice), so only the pair of codes names a
// chip.
const NAND_CHIP_INFO kChips[] = {
    {0xDA, 0xEC, 2048, 64, 64, 2048, 8, {10, 15, 30, 0, 50, 10, 15, 30, 0, 50}, TEXT("K9F2G08U0A")},
    {0xF1, 0xEC, 2048, 64, 64, 1024, 8, {0, 28, 56, 0, 60, 0, 28, 56, 0, 60}, TEXT("K9F1G08U0A")},
    {0x76, 0xEC, 512, 16, 32, 4096, 8, {0, 28, 56, 0, 60, 0, 28, 56, 0, 60}, TEXT("K9F1208U0A")},
    {0x79, 0x98, 512, 16, 32, 8192, 8, {0, 28, 56, 0, 60, 0, 28, 56, 0, 60}, TEXT("TC58DVG02A")},
    {0xAA, 0x20, 2048, 64, 64, 2048, 8, {20, 28, 56, 0, 80, 20, 28, 94, 0, 60}, TEXT("K9F2G08R0A")},
    {0x76, 0x20, 512, 16, 32, 4096, 8, {0, 28, 56, 0, 60, 0, 28, 56, 0, 60}, TEXT("NAND512W3A")},
    {0xCA, 0x2C, 2048, 64, 64, 2048, 16, {25, 15, 50, 0, 50, 25, 15, 50, 0, 50}, TEXT("MT29F2G16AAB")},
    {0xDA, 0x2C, 2048, 64, 64, 2048, 8, {50, 30, 100, 0, 100, 50, 30, 100, 0, 100}, TEXT("MT29F2G08AAD")},
    {0, 0, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, NULL},
};

// Used to talk to the chip before it is identified.
const DWORD kDefaultTimings[NAND_TIMINGS] = {0, 28, 56, 0, 60, 0, 28, 56, 0, 60};

const NAND_MAKER_INFO kMakers[] = {
    {0xEC, TEXT("Samsung")},
    {0x98, TEXT("Toshiba")},
    {0x20, TEXT("ST Micro")},
    {0x2C, TEXT("Micron")},
    {0, NULL},
};

const WCHAR kUnknownMaker[] = TEXT("Unknown Manufacturer");

// Both codes must match; a pair that is not in the table gives NULL. The entries are static, so
// the context can keep the returned pointer.
const NAND_CHIP_INFO *FindChip(WORD maker, WORD device) {
    for (const NAND_CHIP_INFO *c = kChips; c->dwDeviceCode != 0 || c->dwMakerCode != 0; ++c) {
        if (c->dwDeviceCode == device && c->dwMakerCode == maker) {
            return c;
        }
    }
    return NULL;
}

// Falls back to a fixed text instead of NULL, so the result can go straight into a log line.
const WCHAR *MakerName(WORD maker) {
    for (const NAND_MAKER_INFO *m = kMakers; m->wMakerCode != 0; ++m) {
        if (m->wMakerCode == maker) {
            return m->pszName;
        }
    }
    return kUnknownMaker;
}

// Tries all three windows even when one fails. A failed one is NULL in the context, which is how
// UnmapPort knows to skip it.
BOOL MapPorts(PNAND_CONTEXT ctx, const NAND_BOARD_CONFIG &cfg) {
    ctx->pDataPort = NAND_MapWindow(cfg.dwDataPhys, NAND_PORT_SIZE);
    ctx->pAddressPort = NAND_MapWindow(cfg.dwAddressPhys, NAND_PORT_SIZE);
    ctx->pCommandPort = NAND_MapWindow(cfg.dwCommandPhys, NAND_PORT_SIZE);
    return ctx->pDataPort && ctx->pAddressPort && ctx->pCommandPort;
}

// Clears the caller's pointer as well, so a repeated clean-up finds nothing left to unmap.
void UnmapPort(PUCHAR *port) {
    if (*port) {
        NAND_UnmapWindow(*port, NAND_PORT_SIZE);
    }
    *port = NULL;
}

// Works before any chip is known, since the reset and the ID read need neither page size nor row
// length. pChip is set only on a match.
BOOL Identify(PNAND_CONTEXT ctx) {
    NAND_Reset(ctx);
    WORD maker = 0, device = 0;
    NAND_ReadID(ctx, &maker, &device);
    const NAND_CHIP_INFO *chip = FindChip(maker, device);
    if (chip == NULL) {
        NKDbgPrintfW(TEXT("Unknown flash device : Manufacturer 0x%x - Model 0x%x\r\n"), maker, device);
        return FALSE;
    }
    ctx->pChip = chip;
    NKDbgPrintfW(TEXT("Found %s (0x%x)- %s (0x%x)\r\n"), MakerName(maker), maker, chip->pszName, device);
    // Rows count pages over the whole chip, and two address bytes reach 65536 of them. K9F2G08U0A
    // has 64 * 2048 = 131072 pages, which do not fit.
    ctx->dwThreeRowBytes = chip->dwPagesPerBlock * chip->dwBlocks > NAND_TWO_ROW_BYTES_MAX ? 1 : 0;
    ctx->dwMinimumWait = NAND_GetMinimumWait();
    return TRUE;
}

BOOL ApplyChipTimings(const NAND_CHIP_INFO *chip, DWORD divisor) {
    DWORD timings[NAND_TIMINGS];
    for (DWORD i = 0; i < NAND_TIMINGS; ++i) {
        // Multiplying first keeps what an early integer division would drop: with a scale of 10
        // and a divisor of 2, 15 gives 75 and not 70. FMD_Initialize has already refused a divisor
        // of 0.
        timings[i] = chip->dwTimings[i] * NAND_TIMING_SCALE / divisor;
    }
    // A failed clock request gives 0, which the timing calculator refuses like any clock below 0.5 MHz.
    if (!NAND_ConfigureSMC(NAND_GetMasterClock(), timings)) {
        return FALSE;
    }
    // Has to follow NAND_ConfigureSMC, which rewrites the mode register for 8 bits.
    if (chip->dwBusWidth == NAND_BUS_16) {
        NAND_SetBusWidth16();
    }
    return TRUE;
}

// Bytes that are not filled in stay erased and so program nothing. That includes the error code:
// NAND_WritePageAndSpare adds it for a write with data, while a spare-only write leaves the code
// on the chip as it was.
void FillSpareImage(const NAND_CHIP_INFO *chip, PBYTE spare, const SectorInfo *info) {
    memset(spare, NAND_SPARE_ERASED, NAND_SPARE_IMAGE);
    if (info) {
        NAND_PutBadBlockByte(chip, spare, info->bBadBlock);
        NAND_PutSectorInfo(chip, spare, info);
    }
}

}  // namespace

// Each step rests on the ones before it, and ok skips the rest after a failure: the bus needs
// timings and the pins need set-up before the chip can answer the ID read.
extern "C" PVOID FMD_Initialize(LPCWSTR, PVOID, PVOID) {
    PNAND_CONTEXT ctx = &g_Nand;
    NAND_BOARD_CONFIG cfg;
    NAND_GetBoardConfig(&cfg);
    ctx->dwChipEnablePin = cfg.dwChipEnablePin;
    ctx->dwReadyBusyPin = cfg.dwReadyBusyPin;
    // A window that does not map would fault at the first access: fail instead.
    BOOL ok = MapPorts(ctx, cfg);
    // Runs even if a port failed to map; the clean-up unmaps whichever windows came up.
    NAND_MapBusRegisters();
    ok = ok && NAND_BusRegistersMapped() && cfg.dwTimingDivisor != 0 &&
         NAND_ConfigureSMC(NAND_GetMasterClock(), kDefaultTimings);
    if (ok) {
        pio_setup(cfg.pPins, (int)cfg.dwPinCount);
        ok = NAND_SetupReadyInterrupt(cfg.dwReadyLogIntr, &ctx->dwSysIntr, &ctx->hReadyEvent);
    }
    ok = ok && Identify(ctx) && ApplyChipTimings(ctx->pChip, cfg.dwTimingDivisor);
    if (!ok) {
        FMD_Deinitialize(ctx);
        return NULL;
    }
    NKDbgPrintfW(TEXT("Using %s ECC\r\n"), TEXT("Software"));
    return ctx;
}

// Ignores its argument and works on the shared context. Resources are released only if held and
// their fields are then cleared, so it can follow a partial set-up or be called twice.
extern "C" BOOL FMD_Deinitialize(PVOID) {
    PNAND_CONTEXT ctx = &g_Nand;
    if (ctx->hReadyEvent) {
        NAND_ReleaseReadyInterrupt(ctx->dwSysIntr, ctx->hReadyEvent);
        ctx->hReadyEvent = NULL;
        ctx->dwSysIntr = NAND_NO_SYSINTR;
    }
    UnmapPort(&ctx->pCommandPort);
    UnmapPort(&ctx->pAddressPort);
    UnmapPort(&ctx->pDataPort);
    NAND_UnmapBusRegisters();
    ctx->pChip = NULL;  // nothing is identified once the ports are gone
    return FALSE;
}

// A sector of the abstraction layer is one page. K9F2G08U0A reports 64 sectors of 2048 bytes,
// 131072 bytes per block, with the spare left out.
extern "C" BOOL FMD_GetFlashInfo(PFlashInfo pFlashInfo) {
    const NAND_CHIP_INFO *chip = g_Nand.pChip;
    DEBUGCHK(chip != NULL);
    if (chip == NULL) {
        return FALSE;
    }
    pFlashInfo->flashType = NAND;
    pFlashInfo->dwNumBlocks = chip->dwBlocks;
    pFlashInfo->dwBytesPerBlock = chip->dwPagesPerBlock * chip->dwPageSize;
    pFlashInfo->wSectorsPerBlock = (WORD)chip->dwPagesPerBlock;
    pFlashInfo->wDataBytesPerSector = (WORD)chip->dwPageSize;
    return TRUE;
}

// Without a data buffer only the spare is read, and no error code is checked. The first failing
// sector ends the call; sectors before it are already in the caller's buffers.
extern "C" BOOL FMD_ReadSector(SECTOR_ADDR startSector, LPBYTE pSectorBuff, PSectorInfo pSectorInfoBuff,
                               DWORD dwNumSectors) {
    PNAND_CONTEXT ctx = &g_Nand;
    const NAND_CHIP_INFO *chip = ctx->pChip;
    BYTE spare[NAND_SPARE_IMAGE];
    for (DWORD i = 0; i < dwNumSectors; ++i) {
        SECTOR_ADDR sector = startSector + i;
        if (pSectorBuff) {
            DWORD r = NAND_ReadPageAndSpare(ctx, sector, pSectorBuff, spare);
            if (r == NAND_OP_TIMEOUT) {
                NKDbgPrintfW(TEXT("Read failed on timeout. Sector %d\r\n"), sector);
                return FALSE;
            }
            if (r == NAND_OP_UNCORRECTABLE) {
                NKDbgPrintfW(TEXT("More than one error detected, unable to correct. Sector %d\r\n"), sector);
                return FALSE;
            }
            if (r == NAND_OP_ECC_INVALID) {
                NKDbgPrintfW(TEXT("ECC is invalid. Sector %d\r\n"), sector);
                return FALSE;
            }
            // A corrected page counts as a good read: the data in the buffer is already repaired.
            if (r == NAND_OP_CORRECTED) {
                NKDbgPrintfW(TEXT("One error detected and corrected. Sector %d\r\n"), sector);
            }
            pSectorBuff += chip->dwPageSize;
        } else if (NAND_ReadSpare(ctx, sector, spare) == NAND_OP_TIMEOUT) {
            NKDbgPrintfW(TEXT("Read Spare failed on timeout. Sector %d\r\n"), sector);
            return FALSE;
        }
        if (pSectorInfoBuff) {
            pSectorInfoBuff->bBadBlock = NAND_GetBadBlockByte(chip, spare);
            NAND_GetSectorInfo(chip, spare, pSectorInfoBuff);
            ++pSectorInfoBuff;
        }
    }
    return TRUE;
}

// Stops at the first failure, with earlier sectors already programmed. Programming NAND only
// clears bits, so the pages must be erased beforehand.
extern "C" BOOL FMD_WriteSector(SECTOR_ADDR startSector, LPBYTE pSectorBuff, PSectorInfo pSectorInfoBuff,
                                DWORD dwNumSectors) {
    if (pSectorBuff == NULL && pSectorInfoBuff == NULL) {
        return FALSE;
    }
    PNAND_CONTEXT ctx = &g_Nand;
    const NAND_CHIP_INFO *chip = ctx->pChip;
    BYTE spare[NAND_SPARE_IMAGE];
    for (DWORD i = 0; i < dwNumSectors; ++i) {
        SECTOR_ADDR sector = startSector + i;
        FillSpareImage(chip, spare, pSectorInfoBuff);
        if (pSectorInfoBuff) {
            ++pSectorInfoBuff;
        }
        if (pSectorBuff) {
            DWORD r = NAND_WritePageAndSpare(ctx, sector, pSectorBuff, spare);
            if (r == NAND_OP_TIMEOUT) {
                NKDbgPrintfW(TEXT("Write Page failed on timeout. Sector %d\r\n"), sector);
            }
            if (r != NAND_OP_OK) {
                return FALSE;
            }
            pSectorBuff += chip->dwPageSize;
        } else {
            DWORD r = NAND_WriteSpare(ctx, sector, spare);
            if (r == NAND_OP_TIMEOUT) {
                NKDbgPrintfW(TEXT("Write Spare failed on timeout. Sector %d\r\n"), sector);
            }
            if (r != NAND_OP_OK) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

// Flags are stored inverted: a cleared bit in bOEMReserved means the flag is set, so a freshly
// erased block reads as unmarked.
extern "C" DWORD FMD_GetBlockState(BLOCK_ID blockID) {
    const NAND_CHIP_INFO *chip = g_Nand.pChip;
    DWORD status = 0;
    SECTOR_ADDR sector = blockID * chip->dwPagesPerBlock;
    // Decided by address alone, so it holds even if the spare cannot be read. Block 10 with 64
    // pages of 2048 bytes starts at sector 640, byte 1310720.
    if (NAND_IsReservedArea(sector * chip->dwPageSize)) {
        status |= BLOCK_STATUS_RESERVED;
    }
    SectorInfo info;
    if (!FMD_ReadSector(sector, NULL, &info, 1)) {
        return status | BLOCK_STATUS_UNKNOWN;
    }
    if (info.bBadBlock != NAND_SPARE_ERASED) {
        status |= BLOCK_STATUS_BAD;
    }
    if (!(info.bOEMReserved & NAND_OEM_READONLY)) {
        status |= BLOCK_STATUS_READONLY;
    }
    if (!(info.bOEMReserved & NAND_OEM_RESERVED)) {
        status |= BLOCK_STATUS_RESERVED;
    }
    return status;
}

// Reads the present information, clears bits in it and programs it back. Marks can only be added:
// a flag missing from dwStatus leaves its old mark in place, and only an erase removes it.
extern "C" BOOL FMD_SetBlockState(BLOCK_ID blockID, DWORD dwStatus) {
    const NAND_CHIP_INFO *chip = g_Nand.pChip;
    SECTOR_ADDR sector = blockID * chip->dwPagesPerBlock;
    SectorInfo info;
    if (!FMD_ReadSector(sector, NULL, &info, 1)) {
        return FALSE;
    }
    if (dwStatus & BLOCK_STATUS_BAD) {
        info.bBadBlock = NAND_BAD_BLOCK_MARK;
    }
    if (dwStatus & BLOCK_STATUS_READONLY) {
        info.bOEMReserved &= (BYTE)~NAND_OEM_READONLY;
    }
    if (dwStatus & BLOCK_STATUS_RESERVED) {
        info.bOEMReserved &= (BYTE)~NAND_OEM_RESERVED;
    }
    return FMD_WriteSector(sector, NULL, &info, 1);
}

// An erase also wipes the spare, and with it the marks that FMD_SetBlockState stored. The block
// state is not looked up here.
extern "C" BOOL FMD_EraseBlock(BLOCK_ID blockID) { return LLD_ERASEBLOCK(&g_Nand, blockID); }

extern "C" VOID FMD_PowerOn(VOID) {}

extern "C" VOID FMD_PowerOff(VOID) {}

extern "C" BOOL FMD_OemControl(DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return FALSE; }
