// NAND flash media driver: board record, chip rows, the driver context, the external-bus set-up, the
// chip operations, the spare-area layout and the software error-correcting code.
#pragma once

#include "ce_platform.h"
#include "fal.h"
#include "kv_pins.h"
#include "kv_regs.h"

// ---- Error-correcting code: three code bytes per 256 data bytes ------------------------------------
#define NAND_ECC_CHUNK 256u
#define NAND_ECC_BYTES 3u
#define NAND_ECC_OK 0u
#define NAND_ECC_CORRECTED 1u
#define NAND_ECC_CODE_DAMAGED 2u
#define NAND_ECC_UNCORRECTABLE 3u

// ---- Board ---------------------------------------------------------------------------------------
#define NAND_BOARD_DATA_PA 0x40000000u     // external bus chip select 3
#define NAND_BOARD_ADDRESS_PA 0x40200000u  // address line A21 high: address latch
#define NAND_BOARD_COMMAND_PA 0x40400000u  // address line A22 high: command latch
#define NAND_PORT_SIZE 4u
#define NAND_BOARD_CE_PIN 111u
#define NAND_BOARD_RB_PIN 62u
#define NAND_BOARD_TIMING_DIVISOR 33u
#define NAND_TIMING_SCALE 33u
#define NAND_RESERVED_AREA_END 0x2000000u  // the first 32 MiB belong to the boot software

typedef struct _NAND_BOARD_CONFIG {
    DWORD dwDataPhys;
    DWORD dwAddressPhys;
    DWORD dwCommandPhys;
    DWORD dwReadyLogIntr;
    DWORD dwPinCount;
    const T_PIN_DESCRIPTOR *pPins;
    DWORD dwChipEnablePin;
    DWORD dwReadyBusyPin;  // 0: the board has no ready/busy line
    DWORD dwTimingDivisor;
} NAND_BOARD_CONFIG, *PNAND_BOARD_CONFIG;

// ---- Chip rows -----------------------------------------------------------------------------------
// Bus timings in nanoseconds, in the row order.
enum {
    NAND_T_NWE_SETUP,
    NAND_T_NWE_PULSE,
    NAND_T_NWE_CYCLE,
    NAND_T_NCS_WR_SETUP,
    NAND_T_NCS_WR_PULSE,
    NAND_T_NRD_SETUP,
    NAND_T_NRD_PULSE,
    NAND_T_NRD_CYCLE,
    NAND_T_NCS_RD_SETUP,
    NAND_T_NCS_RD_PULSE,
    NAND_TIMINGS
};

typedef struct _NAND_CHIP_INFO {
    DWORD dwDeviceCode;
    DWORD dwMakerCode;
    DWORD dwPageSize;   // 512 or 2048
    DWORD dwSpareSize;  // 16 or 64
    DWORD dwPagesPerBlock;
    DWORD dwBlocks;
    DWORD dwBusWidth;   // 8 or 16
    DWORD dwTimings[NAND_TIMINGS];
    const WCHAR *pszName;
} NAND_CHIP_INFO, *PNAND_CHIP_INFO;

typedef struct _NAND_MAKER_INFO {
    WORD wMakerCode;
    const WCHAR *pszName;
} NAND_MAKER_INFO;

#define NAND_SMALL_PAGE 512u
#define NAND_LARGE_PAGE 2048u
#define NAND_SMALL_SPARE 16u
#define NAND_LARGE_SPARE 64u
#define NAND_SPARE_IMAGE 64u
#define NAND_MAX_PAGE_CHUNKS (NAND_LARGE_PAGE / NAND_ECC_CHUNK)
#define NAND_MAX_ECC_BYTES (NAND_MAX_PAGE_CHUNKS * NAND_ECC_BYTES)
#define NAND_BUS_16 16u
#define NAND_TWO_ROW_BYTES_MAX 0xFFFFu

// ---- Context -------------------------------------------------------------------------------------
#define NAND_NO_SYSINTR 0xFFFFFFFFu

typedef struct _NAND_CONTEXT {
    PUCHAR pDataPort;
    PUCHAR pAddressPort;
    PUCHAR pCommandPort;
    DWORD dwSysIntr;
    DWORD dwChipEnablePin;
    DWORD dwReadyBusyPin;
    HANDLE hReadyEvent;
    const NAND_CHIP_INFO *pChip;
    DWORD dwThreeRowBytes;
    DWORD dwMinimumWait;  // ms
} NAND_CONTEXT, *PNAND_CONTEXT;

// ---- Bus registers -------------------------------------------------------------------------------
#define NAND_CHIP_SELECT 3u
#define NAND_SMC_MODE_8BIT 0x00110003u  // strobe-controlled cycles, one data-float cycle, optimised float
#define NAND_SMC_MODE_DBW16 0x00001000u  // 16-bit data bus
#define NAND_PIO_CLOCKS ((1u << KV40_ID_PIOA) | (1u << KV40_ID_PIOB) | (1u << KV40_ID_PIOCDE))  // 0x1C

// ---- Commands and status -------------------------------------------------------------------------
#define NAND_CMD_READ0 0x00u
#define NAND_CMD_READ_START 0x30u
#define NAND_CMD_READ_SPARE 0x50u
#define NAND_CMD_PROGRAM 0x80u
#define NAND_CMD_PROGRAM_START 0x10u
#define NAND_CMD_ERASE 0x60u
#define NAND_CMD_ERASE_START 0xD0u
#define NAND_CMD_STATUS 0x70u
#define NAND_CMD_READ_ID 0x90u
#define NAND_CMD_RESET 0xFFu
#define NAND_STATUS_FAIL 0x01u
#define NAND_STATUS_READY 0x40u

// Wait modes and time-outs (ms).
#define NAND_WAIT_INTERRUPT 0u
#define NAND_WAIT_POLL 1u
#define NAND_WAIT_STATUS 2u
#define NAND_RESET_TIMEOUT 100u
#define NAND_READ_TIMEOUT 10u
#define NAND_PROGRAM_TIMEOUT 400u
#define NAND_MINIMUM_WAIT 1u
#define NAND_FRAME_DELAY 10u
#define NAND_STATUS_MODE_DELAY 1000u

// Operation results.
#define NAND_OP_OK 0u
#define NAND_OP_TIMEOUT 1u
#define NAND_OP_UNCORRECTABLE 2u  // reads
#define NAND_OP_PROGRAM_FAILED 2u  // programs
#define NAND_OP_ECC_INVALID 3u
#define NAND_OP_CORRECTED 4u

// ---- Spare layout --------------------------------------------------------------------------------
#define NAND_SPARE_ERASED 0xFFu
#define NAND_SP_BAD_SMALL_8 5u
#define NAND_SP_BAD_SMALL_16 11u
#define NAND_SP_BAD_LARGE 0u
#define NAND_SP_OEM 9u
#define NAND_SP_RESERVED2 10u
#define NAND_SP_RESERVED1 12u
#define NAND_SP_ECC_SMALL_A 0u  // code bytes 0-3
#define NAND_SP_ECC_SMALL_A_LEN 4u
#define NAND_SP_ECC_SMALL_B 6u  // code bytes 4-5
#define NAND_SP_ECC_LARGE 40u
#define NAND_OEM_READONLY 0x04u  // active low
#define NAND_OEM_RESERVED 0x08u  // active low
#define NAND_BAD_BLOCK_MARK 0x00u

KV_BEGIN_C

// Error-correcting code.
void NAND_ComputeEcc(const BYTE *pChunk, BYTE *pCode);
DWORD NAND_CorrectEcc(BYTE *pStored, BYTE *pComputed, BYTE *pChunk);

// Board layer.
void NAND_GetBoardConfig(PNAND_BOARD_CONFIG pConfig);
BOOL NAND_IsReservedArea(DWORD dwByteAddress);

// Bus set-up.
void NAND_MapBusRegisters(void);
void NAND_UnmapBusRegisters(void);
BOOL NAND_BusRegistersMapped(void);  // all three windows mapped
// FALSE when the timing calculator refuses the master clock (below 0.5 MHz; 0 from a failed request).
BOOL NAND_ConfigureSMC(DWORD dwMasterClock, const DWORD *pTimings);
void NAND_SetBusWidth16(void);
PUCHAR NAND_MapWindow(DWORD dwPhys, DWORD dwSize);
void NAND_UnmapWindow(PUCHAR pAddress, DWORD dwSize);
BOOL NAND_SetupReadyInterrupt(DWORD dwLogIntr, PDWORD pSysIntr, PHANDLE phEvent);
void NAND_ReleaseReadyInterrupt(DWORD dwSysIntr, HANDLE hEvent);
DWORD NAND_GetMasterClock(void);
DWORD NAND_GetMinimumWait(void);
void NAND_Delay(DWORD dwLoops);

// Chip operations.
BOOL NAND_Reset(PNAND_CONTEXT pCtx);
void NAND_ReadID(PNAND_CONTEXT pCtx, PWORD pMaker, PWORD pDevice);
BOOL NandFlash_WaitForReady(PNAND_CONTEXT pCtx, DWORD dwMode, DWORD dwTimeout, BOOL bRead);
DWORD NAND_ReadPageAndSpare(PNAND_CONTEXT pCtx, DWORD dwRow, PBYTE pPage, PBYTE pSpare);
DWORD NAND_ReadSpare(PNAND_CONTEXT pCtx, DWORD dwRow, PBYTE pSpare);
DWORD NAND_WritePageAndSpare(PNAND_CONTEXT pCtx, DWORD dwRow, const BYTE *pPage, PBYTE pSpare);
DWORD NAND_WriteSpare(PNAND_CONTEXT pCtx, DWORD dwRow, const BYTE *pSpare);
BOOL LLD_ERASEBLOCK(PNAND_CONTEXT pCtx, DWORD dwBlock);

// Data movers: count bytes (a multiple of 16) between the data port and the buffer, with the codes of
// every 256-byte chunk into pCode when it is not null.
void NAND_ReadData8(PUCHAR pPort, PBYTE pBuf, DWORD dwCount, PBYTE pCode);
void NAND_ReadData16(PUCHAR pPort, PBYTE pBuf, DWORD dwCount, PBYTE pCode);
void NAND_WriteData8(PUCHAR pPort, const BYTE *pBuf, DWORD dwCount, PBYTE pCode);
void NAND_WriteData16(PUCHAR pPort, const BYTE *pBuf, DWORD dwCount, PBYTE pCode);

// Spare image <-> sector information.
void NAND_GetSectorInfo(const NAND_CHIP_INFO *pChip, const BYTE *pSpare, PSectorInfo pInfo);
void NAND_PutSectorInfo(const NAND_CHIP_INFO *pChip, PBYTE pSpare, const SectorInfo *pInfo);
BYTE NAND_GetBadBlockByte(const NAND_CHIP_INFO *pChip, const BYTE *pSpare);
void NAND_PutBadBlockByte(const NAND_CHIP_INFO *pChip, PBYTE pSpare, BYTE bValue);
void NAND_GetEccFromSpare(const NAND_CHIP_INFO *pChip, const BYTE *pSpare, PBYTE pCode);
void NAND_PutEccToSpare(const NAND_CHIP_INFO *pChip, PBYTE pSpare, const BYTE *pCode);

KV_END_C
