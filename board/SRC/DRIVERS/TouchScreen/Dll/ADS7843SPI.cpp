/*
 * Keeps one handle to the SPI driver for the whole module and turns each axis reading into one
 * device request on it. InitializeSPIDriver must succeed before a reading can; without a handle a
 * transfer fails at once and leaves the result untouched.
 */
#include "ADS7843SPI.h"

extern "C" {

HANDLE gSPIHandle = 0;

BOOL InitializeSPIDriver(LPCWSTR deviceName) {
    // Closes a handle left by an earlier call, so initializing twice does not leak it.
    DeinitializeSPIDriver();
    HANDLE h = CreateFileW(deviceName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        TOUCH_ERROR_LOCATION();
        NKDbgPrintfW(u"InitializeSPIDriver - Failed to load driver %s\r\n", deviceName);
        gSPIHandle = 0;
        return FALSE;
    }
    gSPIHandle = h;
    NKDbgPrintfW(u"InitializeSPIDriver - Driver %s loaded\r\n", deviceName);
    return TRUE;
}

void DeinitializeSPIDriver(void) {
    if (gSPIHandle) {
        CloseHandle(gSPIHandle);
        gSPIHandle = 0;
    }
}

BOOL ADS7843Transfer(DWORD command, DWORD *result) {
    if (!gSPIHandle) return FALSE;
    BYTE commandByte = (BYTE)(command & 0xFF);
    WORD conversion = 0;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(gSPIHandle, IOCTL_SPI_TOUCH_CONVERSION, &commandByte, sizeof(commandByte),
                              &conversion, sizeof(conversion), &returned, nullptr);
    // A short answer counts as a failure even when the request itself succeeded.
    if (!ok || returned != sizeof(conversion)) return FALSE;
    *result = conversion;
    return TRUE;
}

BOOL ADS7843ReadX(DWORD *x) { return ADS7843Transfer(ADS7843_CMD_READ_X, x); }

BOOL ADS7843ReadY(DWORD *y) { return ADS7843Transfer(ADS7843_CMD_READ_Y, y); }

BOOL ADS7843ReadXY(DWORD *x, DWORD *y) { return ADS7843ReadX(x) && ADS7843ReadY(y); }

}  // extern "C"
