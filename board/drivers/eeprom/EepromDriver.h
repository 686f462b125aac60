// Serial EEPROM driver: the device and open records and the bus functions behind the stream entries.
#pragma once

#include "ce_platform.h"
#include "i2c_requests.h"
#include "kv_zones.h"

#define EEPROM_PAGE_MAX 1024u          // bytes of the verification buffer
#define EEPROM_WRITE_CYCLE_MS 20u      // the chip's internal write cycle, waited for after each page
#define EEPROM_TRIES 6                 // attempts of one bus request
#define EEPROM_RESET_AFTER_TRY 3       // the bus is freed after this failed attempt
#define EEPROM_OFFSET_BYTES 2u         // 16-bit memory offsets
#define EEPROM_MASK_INTERRUPTS 1u
#define EEPROM_RECOVERY_PULSES 9       // clock pulses that let a stuck device finish its byte
#define EEPROM_PULSE_HALF_MS 1
#define EEPROM_RECOVERY_SETTLE_MS 100
#define EEPROM_DEVICE_NAME_CHARS 6     // a stream device name of up to five characters and its end
#define EEPROM_SIZE_MAX 0x10000u       // what two offset bytes address
#define EEPROM_I2C_ADDRESS_MAX 0x7Fu   // 7-bit two-wire addresses

typedef struct _T_EEPROMDEVICE_STRUCTURE {
    DWORD dwOpenCount;
    CRITICAL_SECTION csDevice;  // serialises reads, writes and seeks of all handles
    DWORD dwPageSize;
    DWORD dwTotalSize;
    HANDLE hI2C;  // the two-wire stream device
    DWORD dwI2CAddr;
    WCHAR szI2CDevice[EEPROM_DEVICE_NAME_CHARS];
    DWORD dwLastWriteTick;  // GetTickCount when the last page write went out
    BOOL bWriteCycleDue;    // a page was written since load: its write cycle may still run
    BYTE abVerify[EEPROM_PAGE_MAX];
} T_EEPROMDEVICE_STRUCTURE, *PT_EEPROMDEVICE_STRUCTURE;

typedef struct _T_EEPROMOPEN_STRUCTURE {
    PT_EEPROMDEVICE_STRUCTURE pDevice;
    DWORD dwAccess;
    DWORD dwShareMode;
    DWORD dwPosition;
} T_EEPROMOPEN_STRUCTURE, *PT_EEPROMOPEN_STRUCTURE;

BOOL InitEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice);
void DeinitEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice);
BOOL ReadEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwOffset, PBYTE pBuffer, DWORD dwLength);
BOOL WriteEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwOffset, const BYTE *pData, DWORD dwLength);
