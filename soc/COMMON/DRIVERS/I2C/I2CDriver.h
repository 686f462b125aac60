// Two-wire master driver: registers of the controller, the device and open records, and the functions
// shared by the stream entries and the transfer code.
#pragma once

#include "ce_platform.h"
#include "i2c_requests.h"
#include "kv_zones.h"

// ---- Controller -------------------------------------------------------------------------------
#define KV40_BASE_TWI 0xFFF88000u
#define KV40_TWI_WINDOW_SIZE 0x38u
#define KV40_ID_TWI 13u
#define KV40_TWI_CLOCK_BIT (1u << KV40_ID_TWI)  // PMC_PCER / PMC_PCDR

#define KV40C_TWI_CR 0x00u    // control
#define KV40C_TWI_MMR 0x04u   // master mode
#define KV40C_TWI_IADR 0x0Cu  // internal address
#define KV40C_TWI_CWGR 0x10u  // clock waveform
#define KV40C_TWI_SR 0x20u    // status
#define KV40C_TWI_IDR 0x28u   // interrupt disable
#define KV40C_TWI_RHR 0x30u   // receive holding
#define KV40C_TWI_THR 0x34u   // transmit holding

#define KV40C_TWI_START 0x01u
#define KV40C_TWI_STOP 0x02u
#define KV40C_TWI_MSEN 0x04u
#define KV40C_TWI_SWRST 0x80u
#define KV40C_TWI_START_MSEN (KV40C_TWI_START | KV40C_TWI_MSEN)                         // 5
#define KV40C_TWI_START_STOP_MSEN (KV40C_TWI_START | KV40C_TWI_STOP | KV40C_TWI_MSEN)  // 7

#define KV40C_TWI_IADRSZ_SHIFT 8
#define KV40C_TWI_IADRSZ_MASK 0x300u
#define KV40C_TWI_MREAD 0x1000u
#define KV40C_TWI_DADR_SHIFT 16

#define KV40C_TWI_CKDIV_SHIFT 16
#define KV40C_TWI_CHDIV_SHIFT 8
#define KV40C_TWI_DIV_MAX 255u
#define KV40C_TWI_CKDIV_MAX 7u
#define KV40C_TWI_DIV_OFFSET 6u  // the controller adds 6 master clocks to each half period

#define KV40C_TWI_TXCOMP 0x001u
#define KV40C_TWI_RXRDY 0x002u
#define KV40C_TWI_TXRDY 0x004u
#define KV40C_TWI_OVRE 0x040u
#define KV40C_TWI_UNRE 0x080u
#define KV40C_TWI_NACK 0x100u
#define KV40C_TWI_ERRORS (KV40C_TWI_OVRE | KV40C_TWI_UNRE | KV40C_TWI_NACK)  // 0x1C0
#define KV40C_TWI_INIT_IDR 0x1C7u
#define KV40C_TWI_ALL_INTERRUPTS 0xFFFFFFFFu

// Status reads a wait may take before it gives up.
#define I2C_POLL_BUDGET 1000000L
#define I2C_DEFAULT_RATE 200000u
#define I2C_RESET_SETTLE_MS 4
#define I2C_RATE_SETTLE_MS 2
#define I2C_SHARE_DEFAULT (FILE_SHARE_READ | FILE_SHARE_WRITE)
#define I2C_POWER_STATES 0x1Fu  // D0 to D4

struct _T_I2COPEN_STRUCTURE;

typedef struct _T_I2CDEVICE_STRUCTURE {
    PBYTE pTwiRegs;   // two-wire controller window
    PBYTE pPmcRegs;   // power management controller window
    CRITICAL_SECTION csDevice;  // serialises transfers, controller resets, clock changes and the hold below
    DWORD dwOpenCount;
    DWORD dwShareMode;  // share argument of the last successful open
    DWORD dwClockWord;  // from "TransfertRate"
    DWORD dwPowerState;
    // The bus hold of IOCTL_I2C_LOCK: the holding handle and its thread, how often it locked, and an
    // event that is set while nobody holds the bus.
    struct _T_I2COPEN_STRUCTURE *pLockHolder;
    DWORD dwLockThread;
    DWORD dwLockDepth;
    HANDLE hBusFree;
} T_I2CDEVICE_STRUCTURE, *PT_I2CDEVICE_STRUCTURE;

typedef struct _T_I2COPEN_STRUCTURE {
    PT_I2CDEVICE_STRUCTURE pDevice;
    DWORD dwAccess;
    DWORD dwClockWord;  // this handle's rate
} T_I2COPEN_STRUCTURE, *PT_I2COPEN_STRUCTURE;

// Device lock: entered once no other thread holds the bus.
void I2CEnterDevice(PT_I2CDEVICE_STRUCTURE pDevice);
void I2CLeaveDevice(PT_I2CDEVICE_STRUCTURE pDevice);

// Rate in Hz to the clock waveform word; FALSE when the master clock is unknown or the rate is 0.
BOOL ComputeClockWaveform(DWORD dwRate, DWORD *pdwClockWord);
int ResetI2CController(PT_I2CDEVICE_STRUCTURE pDevice, DWORD dwClockWord);
BOOL ReadI2CDevice(PT_I2COPEN_STRUCTURE pOpen, DWORD dwAddress, DWORD dwInternalAddress, DWORD dwSize,
                   DWORD dwMask, PBYTE pBuffer, DWORD dwCount);
BOOL WriteI2CDevice(PT_I2COPEN_STRUCTURE pOpen, DWORD dwAddress, DWORD dwInternalAddress, DWORD dwSize,
                    DWORD dwMask, const BYTE *pData, DWORD dwCount);
