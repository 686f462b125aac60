// The flash abstraction layer linked into a flash block driver. It owns the disk entry points (DSK_*)
// and presents the flash as a disk of page-sized sectors; the flash media driver linked beside it
// serves it through a table of functions (the FMD_* routines below, which that driver defines).
//
// On-flash use of the sector information (per page):
//   dwReserved1  bits 0-17: logical sector number of the page's data; bits 18-31: the disk's size in
//                blocks (0 on pages written before the size was recorded there)
//   wReserved2   bits 0-1: the layer's status bits, active low (they only go from 1 to 0):
//                FAL_SECTOR_WRITTEN clear: the page holds a sector;
//                FAL_SECTOR_STALE   clear: a newer copy exists elsewhere (set by a spare-only program);
//                bits 2-15: the sector's write sequence, inverted (all ones, sequence 0, on older pages):
//                of two live copies of one sector the newer sequence wins.
//   bOEMReserved and bBadBlock are left 0xFF on every page the layer writes.
// Only blocks whose state is 0 are used. A disk without a recorded size keeps FAL_SPARE_RESERVE_MIN
// blocks plus one in FAL_SPARE_RESERVE_DIVISOR of those out of its size as room for reclaim and for
// blocks that go bad; the size is then kept, and blocks that go bad come out of that reserve. One lock
// serialises every read, write and delete request with the reclaim work inside it, so the media driver
// is never entered twice at once.
#pragma once

#include "ce_types.h"

// Status bits of wReserved2.
#define FAL_SECTOR_WRITTEN 0x0001u
#define FAL_SECTOR_STALE 0x0002u
#define FAL_SPARE_RESERVE_MIN 4u
#define FAL_SPARE_RESERVE_DIVISOR 64u

// The media driver's interface query (FMD_OemControl code); a driver that refuses it keeps the table
// the layer filled.
#define IOCTL_FMD_GET_INTERFACE 0x00071F8Cu

// Block status bits (FMD_GetBlockState / FMD_SetBlockState).
#define BLOCK_STATUS_UNKNOWN 0x01u
#define BLOCK_STATUS_BAD 0x02u
#define BLOCK_STATUS_READONLY 0x04u
#define BLOCK_STATUS_RESERVED 0x08u

typedef DWORD SECTOR_ADDR;
typedef DWORD BLOCK_ID;

typedef enum _FLASH_TYPE { NAND = 0, NOR = 1 } FLASH_TYPE;

typedef struct _FlashInfo {
    FLASH_TYPE flashType;
    DWORD dwNumBlocks;
    DWORD dwBytesPerBlock;
    WORD wSectorsPerBlock;
    WORD wDataBytesPerSector;
} FlashInfo, *PFlashInfo;
static_assert(sizeof(FlashInfo) == 16, "flash information is 16 bytes");

typedef struct _SectorInfo {
    DWORD dwReserved1;
    BYTE bOEMReserved;
    BYTE bBadBlock;
    WORD wReserved2;
} SectorInfo, *PSectorInfo;
static_assert(sizeof(SectorInfo) == 8, "sector information is 8 bytes");

typedef PVOID (*PFN_INIT)(LPCWSTR lpActiveReg, PVOID pRegIn, PVOID pRegOut);
typedef BOOL (*PFN_DEINIT)(PVOID hFMD);
typedef BOOL (*PFN_GETINFO)(PFlashInfo pFlashInfo);
typedef DWORD (*PFN_GETBLOCKSTATUS)(BLOCK_ID blockID);
typedef BOOL (*PFN_SETBLOCKSTATUS)(BLOCK_ID blockID, DWORD dwStatus);
typedef BOOL (*PFN_READSECTOR)(SECTOR_ADDR startSector, LPBYTE pSectorBuff, PSectorInfo pSectorInfoBuff,
                               DWORD dwNumSectors);
typedef BOOL (*PFN_WRITESECTOR)(SECTOR_ADDR startSector, LPBYTE pSectorBuff, PSectorInfo pSectorInfoBuff,
                                DWORD dwNumSectors);
typedef BOOL (*PFN_ERASEBLOCK)(BLOCK_ID blockID);
typedef VOID (*PFN_POWERUP)(VOID);
typedef VOID (*PFN_POWERDOWN)(VOID);
typedef PVOID PFN_RESERVED;
typedef BOOL (*PFN_OEMIOCONTROL)(DWORD dwIoControlCode, PBYTE pInBuf, DWORD nInBufSize, PBYTE pOutBuf,
                                 DWORD nOutBufSize, PDWORD pBytesReturned);

// The function table (56 bytes).
typedef struct _FMDInterface {
    DWORD cbSize;
    PFN_INIT pInit;
    PFN_DEINIT pDeInit;
    PFN_GETINFO pGetInfo;
    PFN_GETBLOCKSTATUS pGetBlockStatus;
    PFN_SETBLOCKSTATUS pSetBlockStatus;
    PFN_READSECTOR pReadSector;
    PFN_WRITESECTOR pWriteSector;
    PFN_ERASEBLOCK pEraseBlock;
    PFN_POWERUP pPowerUp;
    PFN_POWERDOWN pPowerDown;
    PFN_RESERVED pReserved1;
    PFN_RESERVED pReserved2;
    PFN_OEMIOCONTROL pOEMIoControl;
} FMDInterface, *PFMDInterface;
static_assert(sizeof(FMDInterface) == 56, "the media driver's function table is 56 bytes");

KV_BEGIN_C

// The media driver's routines, defined by the driver linked with the layer.
PVOID FMD_Initialize(LPCWSTR lpActiveReg, PVOID pRegIn, PVOID pRegOut);
BOOL FMD_Deinitialize(PVOID hFMD);
BOOL FMD_GetFlashInfo(PFlashInfo pFlashInfo);
DWORD FMD_GetBlockState(BLOCK_ID blockID);
BOOL FMD_SetBlockState(BLOCK_ID blockID, DWORD dwStatus);
BOOL FMD_ReadSector(SECTOR_ADDR startSector, LPBYTE pSectorBuff, PSectorInfo pSectorInfoBuff, DWORD dwNumSectors);
BOOL FMD_WriteSector(SECTOR_ADDR startSector, LPBYTE pSectorBuff, PSectorInfo pSectorInfoBuff, DWORD dwNumSectors);
BOOL FMD_EraseBlock(BLOCK_ID blockID);
VOID FMD_PowerOn(VOID);
VOID FMD_PowerOff(VOID);
BOOL FMD_OemControl(DWORD dwIoControlCode, PBYTE pInBuf, DWORD nInBufSize, PBYTE pOutBuf, DWORD nOutBufSize,
                      PDWORD pBytesReturned);

// Fills the table with the routines above and then offers the media driver the interface query; the
// table stays as filled when the driver refuses it. (The layer's own start; tests use it to reach the
// media driver as the layer does.)
void FAL_GetMediaInterface(PFMDInterface pInterface);

KV_END_C
