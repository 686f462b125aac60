// Stand-alone SD memory-card driver: the instance record, the card-interface registers it drives and
// the operations its three parts share (card protocol and sector transfer, block driver, device
// requests).
#pragma once

#include "ce_ddk.h"
#include "ce_debug.h"
#include "ce_devmgr.h"
#include "ce_disk.h"
#include "ce_hal.h"
#include "ce_kernel.h"
#include "ce_platform.h"
#include "ce_power.h"
#include "ce_registry.h"

// ---- Card interface ----------------------------------------------------------------------------------

#define MCI_CR 0x00u
// The lower half holds the mode bits and clock divider, the upper half the block length.
#define MCI_MR 0x04u
#define MCI_DTOR 0x08u
#define MCI_SDCR 0x0Cu
#define MCI_ARGR 0x10u
#define MCI_CMDR 0x14u
#define MCI_BLKR 0x18u
#define MCI_RSPR 0x20u  // four words, read in order
#define MCI_RDR 0x30u
#define MCI_SR 0x40u
#define MCI_IER 0x44u
#define MCI_IDR 0x48u
#define MCI_WINDOW_SIZE 0x128u

#define MCI_CR_ENABLE_RESET 0x81u
#define MCI_MR_INIT 0x80FFu  // DMA mode, divider 255 (identification clock)
#define MCI_MR_CLKDIV_MASK 0xFFu
#define MCI_MR_LOW_MASK 0xFFFFu
#define MCI_MR_RDPROOF 0x800u
#define MCI_MR_WRPROOF 0x1000u
#define MCI_MR_PDCMODE 0x8000u
#define MCI_BLKLEN_SHIFT 16
#define MCI_DTOR_INIT 0x7Fu
#define MCI_SDCR_4BIT 0x80u
#define MCI_ALL_INTERRUPTS 0xFFFFFFFFu

#define MCI_SR_CMDRDY 0x1u
#define MCI_SR_BLKE 0x8u
#define MCI_SR_NOTBUSY 0x20u
#define MCI_SR_ENDRX 0x40u
#define MCI_SR_TXBUFE 0x8000u
#define MCI_SR_RCRCE 0x40000u
#define MCI_SR_RESPONSE_ERRORS 0x1F0000u
// The union of the response errors, the read errors and the transmit underrun.
#define MCI_SR_ERRORS 0xC07F0000u
#define MCI_SR_READ_ERRORS 0x40600000u  // overrun, data time-out, data CRC
#define MCI_SR_UNRE 0x80000000u

// Command words.
#define MCI_CMD0 0x00000000u
// The low six bits are the command number: 0x1052 & 0x3F is 18. Bits 6 and 7 give the response
// size, and CMD2 and CMD9 ask for the long one that fills four words.
#define MCI_CMD2 0x00000082u
#define MCI_CMD3 0x00001043u
#define MCI_CMD7 0x00001047u
#define MCI_CMD9 0x00001089u
#define MCI_CMD12 0x0002104Cu
#define MCI_CMD13 0x0000104Du
#define MCI_CMD16 0x00001050u
#define MCI_CMD18 0x000D1052u
#define MCI_CMD25 0x00091059u
#define MCI_CMD55 0x00001077u
// The card takes this and ACMD41 as application commands only right after CMD55, so they go
// through KV40F_MCI_AppCommand.
#define MCI_ACMD6 0x00001046u
#define MCI_ACMD41 0x00000069u

// Bits 15 to 20, the supply range from 2.7 to 3.3 V. The high-capacity bit, 30, is clear.
#define SD_OCR_WINDOW 0x001F8000u
#define SD_OCR_BUSY_DONE 0x80000000u
#define SD_STATUS_READY_FOR_DATA 0x100u
#define SD_BUS_WIDTH_4 2u
#define SD_BUS_WIDTH_1 0u
#define SD_RCA_SHIFT 16

// Results.
#define MCI_CMD_TIMEOUT 0xFFFFFFFFu
#define MCI_INIT_DONE 2
#define MCI_INIT_FAILED 3
#define MCI_READ_DONE 4
#define MCI_READ_FAILED 5
#define MCI_WRITE_DONE 6
#define MCI_WRITE_FAILED 7

// Transfer state byte.
#define MCI_XFER_IDLE 0
// Set when a transfer starts and not cleared by the transfer routines. Any value but idle makes
// the next transfer fail its first check.
#define MCI_XFER_READ 3
#define MCI_XFER_WRITE 6

#define SD_BLOCK 512u
#define SD_ERROR_WRITE_PROTECT 19u
#define SD_ERROR_IO_PENDING 997u
#define SD_BOUNCE_BYTES 65536u
// 65536 / 512 = 128 sectors, the most one card command moves.
#define SD_CHUNK_SECTORS (SD_BOUNCE_BYTES / SD_BLOCK)

// ---- Instance ----------------------------------------------------------------------------------------

#define DISK_SIGNATURE 0xDD001133u
#define STATE_INITIALIZED 1u
#define STATE_CLOSED 2u
#define STATE_OPENED 3u
#define STATE_NO_MEDIA 4u

#define SLOT_A 0u
#define SLOT_B 1u
#define SLOT_NONE 0xFFFFFFFFu

typedef struct _CARD_INFO {
    // Zero until the card has published its address with CMD3; commands carry it in the upper 16
    // bits of their argument.
    DWORD dwRca;
    // Both lengths are set to SD_BLOCK once the capacity has been worked out, so they then no
    // longer show what the CSD reported.
    DWORD dwReadBlockLen;
    DWORD dwWriteBlockLen;
    // When set, a transfer may be shorter than one block.
    BYTE bReadPartial;
    BYTE bWritePartial;
    ULONGLONG ullCapacity;  // bytes (a 4 GiB card does not fit 32 bits)
} CARD_INFO;

// One piece of memory under two addresses: the processor copies through pVirtual, the DMA channel
// uses Physical. Only the low part of the physical address is programmed, so the buffer must lie
// below 4 GiB.
typedef struct _BOUNCE_BUFFER {
    PBYTE pVirtual;
    PHYSICAL_ADDRESS Physical;
} BOUNCE_BUFFER;

typedef struct _DISK {
    CRITICAL_SECTION cs;
    DWORD dwState;
    DISK_INFO info;
    DWORD dwOpenCount;
    LPWSTR pszActiveKey;
    DWORD dwSignature;
    DWORD dwSysIntr;
    // Signalled by the interrupt dwSysIntr; WaitStatus sleeps on it and acknowledges the interrupt
    // after each wake-up.
    HANDLE hInterruptEvent;
    DWORD dwSlotId;
    DWORD dwPowerState;
    HANDLE hBusSemaphore;
    // Card context.
    BYTE bTransferState;
    // 4 selects four data lines, any other value one. It has to be set before KV40F_MCI_InitCard.
    BYTE bBusWidth;
    CARD_INFO card;
    DWORD adwCid[4];
    PBYTE pMciRegs;
    // Points 0x100 above pMciRegs; the DMA register offsets count from here.
    PBYTE pDmaRegs;
    // There is one buffer for each direction and one transfer state per instance. The transfer
    // code takes no lock itself, so requests must arrive one at a time.
    BOUNCE_BUFFER writeBuffer;
    BOUNCE_BUFFER readBuffer;
    DMA_ADAPTER_OBJECT adapter;
} DISK, *PDISK;

// Debug zones of the record "RAM Disk".
#define ZONE_ERROR DEBUGZONE(0)
#define ZONE_WARNING DEBUGZONE(1)
#define ZONE_FUNCTION DEBUGZONE(2)
#define ZONE_INIT DEBUGZONE(3)
#define ZONE_IO DEBUGZONE(5)
#define ZONE_MISC DEBUGZONE(6)

// ---- Card protocol and sector transfer -----------------------------------------------------------------

BOOL WaitForStatus(PDISK pDisk, DWORD dwMask, DWORD dwErrors, DWORD dwTimeoutMs);
// Returns 0 on success and a nonzero value on failure.
DWORD KV40F_MCI_IssueCommand(PDISK pDisk, DWORD dwCommand, DWORD dwArgument);
DWORD KV40F_MCI_AppCommand(PDISK pDisk, DWORD dwCommand, DWORD dwArgument);
DWORD KV40F_MCI_CardStatus(PDISK pDisk, DWORD dwRca);
DWORD KV40F_MCI_ReadCID(PDISK pDisk, DWORD *pdwCid);
DWORD KV40F_MCI_ReadCSD(PDISK pDisk, DWORD dwRca, DWORD *pdwCsd);
DWORD KV40F_MCI_Select(PDISK pDisk, DWORD dwRca);
DWORD KV40F_MCI_BlockLength(PDISK pDisk, DWORD dwLength);
DWORD KV40F_MCI_WaitOCR(PDISK pDisk);
DWORD KV40F_MCI_BusWidth(PDISK pDisk);
// Gives FALSE when the card is still busy at the limit.
BOOL KV40F_MCI_WaitNotBusy(PDISK pDisk, DWORD dwTimeoutMs);
DWORD KV40F_MCI_InitCard(PDISK pDisk);
// For both transfers dwAddress is a byte address on the card and dwBuffer a physical address.
// dwLength should be whole blocks, as the block count is rounded down.
DWORD KV40F_MCI_ReadMultipleBlock(PDISK pDisk, DWORD dwAddress, DWORD dwBuffer, DWORD dwLength);
DWORD KV40F_MCI_WriteMultipleBlock(PDISK pDisk, DWORD dwAddress, DWORD dwBuffer, DWORD dwLength);
// Decodes a version-1 CSD (four response words as read) into the card information.
void DecodeCsd(const DWORD *pdwCsd, CARD_INFO *pInfo);
// Both return SD_BLOCK on success and 0 on failure, and leave the Win32 status in sr_status.
DWORD SDMemRead(PDISK pDisk, PSG_REQ pReq);
DWORD SDMemWrite(PDISK pDisk, PSG_REQ pReq);

// ---- Block driver --------------------------------------------------------------------------------------

DWORD DoDiskIO(PDISK pDisk, DWORD dwCode, PSG_REQ pReq);
BOOL HWSPIControllerBoardSpecificGetBus(PDISK pDisk);
BOOL HWSPIControllerBoardSpecificReleaseBus(PDISK pDisk);
void SetMCIClock(PDISK pDisk, BOOL fOn);
BOOL IsCardWriteProtected(DWORD dwSlotId);
BOOL IsValidDisk(PDISK pDisk);
