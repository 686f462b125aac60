// Access to the ADS7843 touch converter through the SPI driver: one device request per conversion.
#pragma once

#include "ce_platform.h"
#include "spi_ioctl.h"  // IOCTL_SPI_TOUCH_CONVERSION: one command byte in, one 16-bit word out

// Converter control bytes: start bit, 12-bit mode, differential reference, power-down between
// conversions with the pen interrupt left enabled; channel X or Y.
#define ADS7843_CMD_READ_X 0xD0u
#define ADS7843_CMD_READ_Y 0x90u

KV_BEGIN_C

extern HANDLE gSPIHandle;  // stream handle of the SPI driver instance; 0 = not open

BOOL InitializeSPIDriver(LPCWSTR deviceName);
void DeinitializeSPIDriver(void);
// Sends the command's low byte; *result gets the 16-bit conversion only on success.
BOOL ADS7843Transfer(DWORD command, DWORD *result);
BOOL ADS7843ReadX(DWORD *x);
BOOL ADS7843ReadY(DWORD *y);
// TRUE only when X and then Y were read; Y is not tried after a failed X.
BOOL ADS7843ReadXY(DWORD *x, DWORD *y);

KV_END_C

// Prints the source location that starts an error message of the touch layer.
#define TOUCH_ERROR_LOCATION() NKDbgPrintfW(u"ERROR: %hs line %d: ", __FILE__, __LINE__)
