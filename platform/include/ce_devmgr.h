// Device manager and stream I/O: stream drivers are activated from registry keys and reached through
// file handles on their device names ("SPI1:").
#pragma once

#include "ce_registry.h"
#include "ce_types.h"

#define DEVLOAD_DLLNAME_VALNAME TEXT("Dll")
#define DEVLOAD_PREFIX_VALNAME TEXT("Prefix")
#define DEVLOAD_INDEX_VALNAME TEXT("Index")
#define DEVLOAD_LOADORDER_VALNAME TEXT("Order")
#define DEVLOAD_FLAGS_VALNAME TEXT("Flags")
#define DEVLOAD_DEVKEY_VALNAME TEXT("Key")
#define DEVLOAD_DEVNAME_VALNAME TEXT("Name")
#define DEVLOAD_ACTIVE_KEY TEXT("Drivers\\Active")
#define DEVLOAD_BUILTIN_KEY TEXT("Drivers\\BuiltIn")
#define DEVFLAGS_NONE 0x00000000u
#define DEVFLAGS_NOLOAD 0x00000004u
#define DEVFLAGS_NAKEDENTRIES 0x00000008u

typedef struct _REGINI {
    LPCWSTR lpszVal;
    LPBYTE pData;
    DWORD dwLen;
    DWORD dwType;
} REGINI, *LPREGINI;

KV_BEGIN_C

HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, const REGINI *lpReg, DWORD cReg, LPVOID lpvParam);
HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD dwClientInfo);
BOOL DeactivateDevice(HANDLE hDevice);
// Opens the device key named by the "Key" value of an active key; close it with RegCloseKey.
HKEY OpenDeviceKey(LPCWSTR ActiveKey);

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped);
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);

KV_END_C

#define CreateFile CreateFileW
