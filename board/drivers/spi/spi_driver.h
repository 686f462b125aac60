// SPI bus driver: controller and instance records, register map, and the functions that the core and
// the board layer give each other.
#pragma once

#include "ce_platform.h"
#include "kv_pins.h"
#include "kv_regs.h"
#include "spi_ioctl.h"

// ---- Controllers ----------------------------------------------------------------------------------
#define SPI_CONTROLLER_COUNT 2
#define SPI_CHIP_SELECT_COUNT 4
#define KV40_BASE_SPI0 0xFFFA4000u
#define KV40_BASE_SPI1 0xFFFA8000u
#define KV40_ID_SPI0 14u
#define KV40_ID_SPI1 15u
#define SPI_WINDOW_SIZE PDC_WINDOW_END  // 0x128: the SPI registers and the PDC
#define SPI_TOUCH_CONTROLLER 1u         // the touch converter sits on the second controller

// ---- Registers --------------------------------------------------------------------------------------
#define SPI_CR 0x00u
#define SPI_MR 0x04u
#define SPI_RDR 0x08u
#define SPI_SR 0x10u
#define SPI_IER 0x14u
#define SPI_IDR 0x18u
#define SPI_CSR(n) (0x30u + 4u * (n))

#define SPI_CR_SPIEN 0x00000001u
#define SPI_CR_SPIDIS 0x00000002u
#define SPI_CR_SWRST 0x00000080u
#define SPI_CR_LASTXFER 0x01000000u

#define SPI_MR_MSTR 0x00000001u
#define SPI_MR_PCSDEC 0x00000004u
#define SPI_MR_MODFDIS 0x00000010u
#define SPI_MR_LLB 0x00000080u
#define SPI_MR_PCS_SHIFT 16
#define SPI_MR_PCS_MASK 0x000F0000u
#define SPI_MR_DLYBCS_SHIFT 24

#define SPI_SR_TDRE 0x00000002u
#define SPI_SR_ENDRX 0x00000010u
#define SPI_SR_ENDTX 0x00000020u
#define SPI_SR_RXBUFF 0x00000040u
#define SPI_SR_TXBUFE 0x00000080u
#define SPI_SR_END_BOTH (SPI_SR_ENDRX | SPI_SR_ENDTX)      // 0x30
#define SPI_SR_BUFFERS_DONE (SPI_SR_RXBUFF | SPI_SR_TXBUFE)  // 0xC0
#define SPI_INTERRUPTS_ALL 0xFFFFFFFFu

#define SPI_CSR_CSAAT 0x00000008u  // keep the chip select active after the last word
#define SPI_CSR_BITS_MASK 0x000000F0u
#define SPI_CSR_SCBR_SHIFT 8
#define SPI_CSR_SCBR_MASK 0x0000FF00u

// ---- Records ------------------------------------------------------------------------------------------
#define SPI_HALVES 2

// One per controller, shared by all its instances.
typedef struct _T_SPICONTROLLER_STRUCTURE {
    PBYTE pRegisters;  // mapped controller window, null when not mapped
    HANDLE hInterruptEvent;
    DWORD dwPeripheralId;
    DWORD dwSysIntr;  // SYSINTR_NOP (0) when none is held
    WORD wInstanceCount;
    CRITICAL_SECTION csLock;
    BOOL bLockInitialised;
    DWORD dwTxBufferSize;
    PBYTE pVirtTxBuffer[SPI_HALVES];
    DWORD dwPhysTxBuffer[SPI_HALVES];
    DWORD dwRxBufferSize;
    PBYTE pVirtRxBuffer[SPI_HALVES];
    DWORD dwPhysRxBuffer[SPI_HALVES];
    DWORD dwChipSelectDecode;
    DWORD dwModeFaultDetection;
    DWORD dwLoopBackEnable;
    DWORD dwDelayBetweenChipSelects;
} T_SPICONTROLLER_STRUCTURE, *PT_SPICONTROLLER_STRUCTURE;

#define SPI_NO_PIO_CS 0xFFFFFFFFu

// One per instance (chip select on a controller): the device context.
typedef struct _T_SPIDEVICE_STRUCTURE {
    WORD wOpenCount;
    WORD wChipSelect;
    WORD wDecodedChipSelect;
    DWORD dwChipSelectRegister;
    PT_SPICONTROLLER_STRUCTURE pController;
    DWORD dwControllerIndex;
    DWORD dwPioChipSelectPin;  // SPI_NO_PIO_CS when none
    CEDEVICE_POWER_STATE powerState;
    HANDLE hBusSemaphore;  // null when it could not be opened
} T_SPIDEVICE_STRUCTURE, *PT_SPIDEVICE_STRUCTURE;

// One per open handle.
typedef struct _T_SPIOPEN_STRUCTURE {
    PT_SPIDEVICE_STRUCTURE pDevice;
} T_SPIOPEN_STRUCTURE, *PT_SPIOPEN_STRUCTURE;

// ---- Core ---------------------------------------------------------------------------------------------
BOOL SPI_LoadRegistry(PT_SPIDEVICE_STRUCTURE pDevice, LPCWSTR pActiveKey);
BOOL SPI_LoadControllerRegistry(PT_SPICONTROLLER_STRUCTURE pController, DWORD dwIndex);
BOOL SPI_SetupController(PT_SPICONTROLLER_STRUCTURE pController);
void SPI_StopController(PT_SPICONTROLLER_STRUCTURE pController);
void SPI_SetupChipSelectRegister(PT_SPIDEVICE_STRUCTURE pDevice);
void SPI_SetChipSelect(PBYTE pRegisters, DWORD dwChipSelect);
BOOL SPI_SetPeripheralClock(DWORD dwPeripheralId, BOOL bOn);
void SPI_ReleaseControllerContext(PT_SPICONTROLLER_STRUCTURE pController);
BOOL SPI_HandleIOControl(PT_SPIOPEN_STRUCTURE pOpen, DWORD dwCode, PBYTE pIn, DWORD dwInLen, PBYTE pOut,
                         DWORD dwOutLen, PDWORD pReturned);
BOOL SPI_DoTransferList(PT_SPIOPEN_STRUCTURE pOpen, PT_SPI_TRANSFER pList, DWORD dwCount);
// Bytes per word of the instance's chip select: 2 when its bits-per-word field is nonzero, else 1.
DWORD SPI_WordSize(PT_SPIDEVICE_STRUCTURE pDevice);
// Serves IOCTL_SPI_TRANSFER: checks and maps the caller's list, then runs it.
BOOL SPI_Transfer(PT_SPIOPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwInLen);

// ---- Board layer --------------------------------------------------------------------------------------
HANDLE HWSPIControllerBoardSpecificOpenBus(void);
BOOL HWSPIControllerBoardSpecificGetBus(HANDLE hBusSemaphore);
BOOL HWSPIControllerBoardSpecificReleaseBus(HANDLE hBusSemaphore);
BOOL HWSPIControllerBoardSpecificPIOInitialization(DWORD dwControllerIndex, DWORD dwChipSelect);
BOOL HWSPIControllerBoardSpecificPIOChipSelectInitialization(DWORD dwPin);
BOOL SPI_TouchConversion(PT_SPIOPEN_STRUCTURE pOpen, BYTE bCommand, PBYTE pOut, DWORD dwOutLen);

// Register access within a controller window.
static inline ULONG SPI_Read(PBYTE pRegisters, DWORD dwOffset) { return INREG32(pRegisters + dwOffset); }
static inline void SPI_Write(PBYTE pRegisters, DWORD dwOffset, ULONG dwValue) {
    OUTREG32(pRegisters + dwOffset, dwValue);
}
