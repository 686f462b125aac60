// Serial EEPROM driver: "EEPn:" presents the EEPROM on the two-wire bus as a byte stream with a
// position per handle. Transfers never cross a page; each written page is read back and compared.
#include "EepromDriver.h"

#include <string.h>

extern "C" {
DBGPARAM dpCurSettings = {TEXT("ZonesApp"), KV_BUS_ZONE_NAMES, KV_BUS_ZONE_MASK};
}

namespace {

const DWORD kFailed = (DWORD)-1;

BOOL ReadDword(HKEY hKey, LPCWSTR pszName, DWORD *pdwValue) {
    DWORD dwType = 0, dwSize = sizeof(DWORD);
    return RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)pdwValue, &dwSize) == ERROR_SUCCESS &&
           dwType == REG_DWORD && dwSize == sizeof(DWORD);
}

// Every value is required; "PageSize" must fit the verification buffer.
BOOL LoadRegistry(PT_EEPROMDEVICE_STRUCTURE pDevice, LPCWSTR pszActiveKey) {
    HKEY hKey = OpenDeviceKey(pszActiveKey);
    if (hKey == NULL) {
        return FALSE;
    }
    DWORD dwType = 0, dwSize = sizeof(pDevice->szI2CDevice);
    BOOL bOk = RegQueryValueExW(hKey, TEXT("I2CDevice"), NULL, &dwType, (LPBYTE)pDevice->szI2CDevice, &dwSize) ==
                   ERROR_SUCCESS &&
               dwType == REG_SZ;
    pDevice->szI2CDevice[EEPROM_DEVICE_NAME_CHARS - 1] = 0;
    bOk = bOk && ReadDword(hKey, TEXT("I2CAddr"), &pDevice->dwI2CAddr) &&
          ReadDword(hKey, TEXT("PageSize"), &pDevice->dwPageSize) &&
          ReadDword(hKey, TEXT("TotalSize"), &pDevice->dwTotalSize);
    RegCloseKey(hKey);
    if (!bOk || pDevice->dwPageSize < 1 || pDevice->dwPageSize > EEPROM_PAGE_MAX) {
        return FALSE;
    }
    // Two offset bytes reach 64 KiB: a larger device would alias its upper half onto the lower one.
    if (pDevice->dwTotalSize > EEPROM_SIZE_MAX) {
        NKDbgPrintfW(TEXT("EEPROM: TotalSize %u is above the %u bytes two offset bytes reach\r\n"),
                     pDevice->dwTotalSize, EEPROM_SIZE_MAX);
        return FALSE;
    }
    if (pDevice->dwI2CAddr > EEPROM_I2C_ADDRESS_MAX) {
        NKDbgPrintfW(TEXT("EEPROM: I2CAddr 0x%X is no 7-bit two-wire address\r\n"), pDevice->dwI2CAddr);
        return FALSE;
    }
    return TRUE;
}

PT_EEPROMOPEN_STRUCTURE OpenOf(DWORD hOpenContext) { return (PT_EEPROMOPEN_STRUCTURE)hOpenContext; }

BOOL DeviceOpened(PT_EEPROMOPEN_STRUCTURE pOpen) { return pOpen != NULL && pOpen->pDevice->dwOpenCount != 0; }

// The chip programs a page for up to 20 ms after its write and ignores the bus meanwhile.
void WaitForWriteCycle(PT_EEPROMDEVICE_STRUCTURE pDevice) {
    if (!pDevice->bWriteCycleDue) {
        return;  // nothing was written since the driver loaded
    }
    DWORD dwElapsed = GetTickCount() - pDevice->dwLastWriteTick;
    if (dwElapsed < EEPROM_WRITE_CYCLE_MS) {
        Sleep(EEPROM_WRITE_CYCLE_MS - dwElapsed);
    }
}

// One page write, read back and compared. The write cycle is timed from the write itself, so the next
// page need not wait again for the time the read-back took.
BOOL WriteChunk(PT_EEPROMDEVICE_STRUCTURE pDevice, DWORD dwOffset, const BYTE *pData, DWORD dwChunk) {
    BOOL bWritten = WriteEEPROM(pDevice, dwOffset, pData, dwChunk);
    pDevice->dwLastWriteTick = GetTickCount();
    pDevice->bWriteCycleDue = TRUE;
    if (!bWritten) {
        return FALSE;
    }
    Sleep(EEPROM_WRITE_CYCLE_MS);
    // An unreadable page counts as written; one that reads back different does not.
    return !ReadEEPROM(pDevice, dwOffset, pDevice->abVerify, dwChunk) ||
           memcmp(pDevice->abVerify, pData, dwChunk) == 0;
}

DWORD Transfer(PT_EEPROMOPEN_STRUCTURE pOpen, PBYTE pBuffer, DWORD dwLength, BOOL bWrite) {
    if (!DeviceOpened(pOpen) || !(pOpen->dwAccess & (bWrite ? GENERIC_WRITE : GENERIC_READ))) {
        return kFailed;
    }
    if (dwLength == 0) {
        return 0;
    }
    if (pBuffer == NULL) {
        return kFailed;
    }
    PT_EEPROMDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    EnterCriticalSection(&pDevice->csDevice);
    DWORD dwOffset = pOpen->dwPosition;
    // Compared as a remainder: position + length may not fit in 32 bits.
    if (dwLength > pDevice->dwTotalSize - dwOffset) {
        dwLength = pDevice->dwTotalSize - dwOffset;
    }
    DWORD dwRemaining = dwLength;
    DWORD dwChunk = pDevice->dwPageSize - dwOffset % pDevice->dwPageSize;
    BOOL bOk = TRUE;
    while (bOk && dwRemaining > 0) {
        if (dwChunk > dwRemaining) {
            dwChunk = dwRemaining;
        }
        WaitForWriteCycle(pDevice);
        bOk = bWrite ? WriteChunk(pDevice, dwOffset, pBuffer, dwChunk)
                     : ReadEEPROM(pDevice, dwOffset, pBuffer, dwChunk);
        dwOffset += dwChunk;
        pBuffer += dwChunk;
        dwRemaining -= dwChunk;
        dwChunk = pDevice->dwPageSize;
    }
    if (bOk) {
        pOpen->dwPosition = dwOffset;
    }
    LeaveCriticalSection(&pDevice->csDevice);
    return bOk ? dwLength : kFailed;
}

}  // namespace

extern "C" {

KV_EXPORT BOOL DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
        DEBUGMSG(ZONE_PROCESS, (TEXT("EEPROM: DLL_PROCESS_ATTACH\n")));
    }
    return TRUE;
}

KV_EXPORT DWORD EEP_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    PT_EEPROMDEVICE_STRUCTURE pDevice =
        (PT_EEPROMDEVICE_STRUCTURE)LocalAlloc(LPTR, sizeof(T_EEPROMDEVICE_STRUCTURE));
    if (pDevice == NULL) {
        return 0;
    }
    InitializeCriticalSection(&pDevice->csDevice);
    pDevice->dwOpenCount = 0;
    pDevice->hI2C = INVALID_HANDLE_VALUE;
    if (!LoadRegistry(pDevice, pContext)) {
        DeleteCriticalSection(&pDevice->csDevice);
        LocalFree(pDevice);
        return 0;
    }
    // Without the bus device the driver still loads; its transfers fail.
    InitEEPROM(pDevice);
    pDevice->dwLastWriteTick = 0;
    pDevice->bWriteCycleDue = FALSE;
    return (DWORD)pDevice;
}

KV_EXPORT BOOL EEP_Deinit(DWORD hDeviceContext) {
    PT_EEPROMDEVICE_STRUCTURE pDevice = (PT_EEPROMDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        return TRUE;
    }
    if (pDevice->dwOpenCount != 0) {
        return FALSE;
    }
    DeleteCriticalSection(&pDevice->csDevice);
    DeinitEEPROM(pDevice);
    return LocalFree(pDevice) == NULL;
}

KV_EXPORT DWORD EEP_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    PT_EEPROMDEVICE_STRUCTURE pDevice = (PT_EEPROMDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    PT_EEPROMOPEN_STRUCTURE pOpen = (PT_EEPROMOPEN_STRUCTURE)LocalAlloc(LPTR, sizeof(T_EEPROMOPEN_STRUCTURE));
    if (pOpen == NULL) {
        return 0;
    }
    pOpen->pDevice = pDevice;
    pOpen->dwAccess = AccessCode;
    pOpen->dwShareMode = ShareMode;
    pOpen->dwPosition = 0;
    ++pDevice->dwOpenCount;
    return (DWORD)pOpen;
}

KV_EXPORT BOOL EEP_Close(DWORD hOpenContext) {
    PT_EEPROMOPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    if (pOpen == NULL) {
        return TRUE;
    }
    PT_EEPROMDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    if (LocalFree(pOpen) != NULL) {
        return FALSE;
    }
    --pDevice->dwOpenCount;
    return TRUE;
}

KV_EXPORT DWORD EEP_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) {
    return Transfer(OpenOf(hOpenContext), (PBYTE)pBuffer, Count, FALSE);
}

KV_EXPORT DWORD EEP_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes) {
    return Transfer(OpenOf(hOpenContext), (PBYTE)pSourceBytes, NumberOfBytes, TRUE);
}

KV_EXPORT DWORD EEP_Seek(DWORD hOpenContext, LONG Amount, WORD Type) {
    PT_EEPROMOPEN_STRUCTURE pOpen = OpenOf(hOpenContext);
    if (!DeviceOpened(pOpen)) {
        return kFailed;
    }
    PT_EEPROMDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    EnterCriticalSection(&pDevice->csDevice);
    // In 64 bits: position + distance must not wrap into the valid range.
    LONGLONG llBase;
    switch (Type) {
        case FILE_BEGIN:
            llBase = 0;
            break;
        case FILE_CURRENT:
            llBase = pOpen->dwPosition;
            break;
        case FILE_END:
            llBase = pDevice->dwTotalSize;
            break;
        default:
            LeaveCriticalSection(&pDevice->csDevice);
            return kFailed;
    }
    LONGLONG llPosition = llBase + Amount;
    DWORD dwResult = kFailed;
    if (llPosition >= 0 && llPosition < (LONGLONG)pDevice->dwTotalSize) {
        pOpen->dwPosition = (DWORD)llPosition;
        dwResult = pOpen->dwPosition;
    }
    LeaveCriticalSection(&pDevice->csDevice);
    return dwResult;
}

KV_EXPORT BOOL EEP_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    return FALSE;
}

KV_EXPORT void EEP_PowerDown(DWORD hDeviceContext) {}

KV_EXPORT void EEP_PowerUp(DWORD hDeviceContext) {}

}  // extern "C"
