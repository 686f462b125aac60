// The EEPROM's side of the two-wire bus: requests to "I2Cn:" with retries and the bus recovery.
#include "EepromDriver.h"

#include "kv_pins.h"
#include "pio_lib.h"

namespace {

// The bus lines as outputs (both driven low) while the recovery clocks them, then back to the
// controller open-drain, as the two-wire driver itself sets them.
const T_PIN_DESCRIPTOR s_RecoveryPins[] = {
    {"TWD", I2C_PIN_TWD, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"TWCK", I2C_PIN_TWCK, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
};
const T_PIN_DESCRIPTOR s_ControllerPins[] = {
    {"TWD", I2C_PIN_TWD, 0, PIN_ATTR_OPENDRAIN, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"TWCK", I2C_PIN_TWCK, 0, PIN_ATTR_OPENDRAIN, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};

BOOL Send(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwCode, PVOID pIn, DWORD dwInSize, PVOID pOut,
          DWORD dwOutSize) {
    DWORD dwReturned = 0;
    return DeviceIoControl(pDevice->hI2C, dwCode, pIn, dwInSize, pOut, dwOutSize, &dwReturned, NULL);
}

// Nine clock pulses let a device that holds the data line low finish the byte it thinks it sends.
void RecoverI2CBus() {
    pio_setup(s_RecoveryPins, dim(s_RecoveryPins));
    for (int i = 0; i < EEPROM_RECOVERY_PULSES; ++i) {
        Sleep(EEPROM_PULSE_HALF_MS);
        pio_set_value(I2C_PIN_TWCK, 0);
        Sleep(EEPROM_PULSE_HALF_MS);
        pio_set_value(I2C_PIN_TWCK, 1);
    }
    pio_setup(s_ControllerPins, dim(s_ControllerPins));
    Sleep(EEPROM_RECOVERY_SETTLE_MS);
}

// Holds the bus against other clients' transfers while the lines are clocked by hand.
void ResetEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice) {
    NKDbgPrintfW(TEXT("Reseting EEPROM"));
    if (!Send(pDevice, IOCTL_I2C_LOCK, NULL, 0, NULL, 0)) {
        NKDbgPrintfW(TEXT("ResetEEPROM: IOCTL_I2C_LOCK failed"));
        return;
    }
    RecoverI2CBus();
    if (!Send(pDevice, IOCTL_I2C_UNLOCK, NULL, 0, NULL, 0)) {
        NKDbgPrintfW(TEXT("ResetEEPROM: IOCTL_I2C_UNLOCK failed"));
    }
}

// One bus request with its retries: the bus is freed after the third failure.
BOOL SendWithRetries(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwCode, PVOID pIn, DWORD dwInSize, PVOID pOut,
                     DWORD dwOutSize, LPCWSTR pszFailure, DWORD dwPauseAfterFailure) {
    for (int iTry = 1; iTry <= EEPROM_TRIES; ++iTry) {
        if (Send(pDevice, dwCode, pIn, dwInSize, pOut, dwOutSize)) {
            return TRUE;
        }
        NKDbgPrintfW(pszFailure);
        if (dwPauseAfterFailure) {
            Sleep(dwPauseAfterFailure);
        }
        if (iTry == EEPROM_RESET_AFTER_TRY) {
            ResetEEPROM(pDevice);
        }
    }
    return FALSE;
}

}  // namespace

BOOL InitEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice) {
    pDevice->hI2C = CreateFileW(pDevice->szI2CDevice, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (pDevice->hI2C == INVALID_HANDLE_VALUE) {
        NKDbgPrintfW(TEXT("InitEEPROM : Unable to open I2C driver\r\n"));
        return FALSE;
    }
    return TRUE;
}

void DeinitEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice) {
    if (pDevice->hI2C != INVALID_HANDLE_VALUE) {
        CloseHandle(pDevice->hI2C);
        pDevice->hI2C = INVALID_HANDLE_VALUE;
    }
}

BOOL ReadEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwOffset, PBYTE pBuffer, DWORD dwLength) {
    T_I2C_READ_REQUEST req = {pDevice->dwI2CAddr, dwOffset, EEPROM_OFFSET_BYTES, EEPROM_MASK_INTERRUPTS};
    return SendWithRetries(pDevice, IOCTL_I2C_READ, &req, sizeof(req), pBuffer, dwLength,
                           TEXT("ReadEEPROM: IOCTL_I2C_READ failed"), 0);
}

BOOL WriteEEPROM(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwOffset, const BYTE *pData, DWORD dwLength) {
    T_I2C_WRITE_REQUEST req = {pDevice->dwI2CAddr, dwOffset, EEPROM_OFFSET_BYTES, dwLength, (PBYTE)pData,
                               EEPROM_MASK_INTERRUPTS};
    return SendWithRetries(pDevice, IOCTL_I2C_WRITE, &req, sizeof(req), NULL, 0,
                           TEXT("WriteEEPROM: IOCTL_I2C_WRITE failed"), EEPROM_WRITE_CYCLE_MS);
}
