// The USB host library's interface with a board's host-port glue: the library objects the glue creates
// and deletes, the glue functions the library calls by their fixed names, and the library's zones.
#pragma once

#include "ce_platform.h"

// Zones of the library's debug record (the glue prints under them too).
#define OHCD_ZONE_INIT DEBUGZONE(0)
#define OHCD_ZONE_DEINIT DEBUGZONE(1)
#define OHCD_ZONE_POWER DEBUGZONE(2)
#define OHCD_ZONE_HUB DEBUGZONE(3)
#define OHCD_ZONE_WARNING DEBUGZONE(14)
#define OHCD_ZONE_ERROR DEBUGZONE(15)

// The high-priority part of the pool must leave more than this for the rest.
#define OHCI_MIN_NORMAL_POOL 8192u
// Port numbers the glue sees are 1-based.
#define OHCI_ROOT_PORTS 2u

typedef struct _OHCI_MEMORY OHCI_MEMORY, *POHCI_MEMORY;
typedef struct _OHCI_CONTROLLER OHCI_CONTROLLER, *POHCI_CONTROLLER;

KV_BEGIN_C

// ---- Library objects (called by the glue) -------------------------------------------------------
// The DMA pool from physical memory; null when the total does not exceed the high-priority part by more
// than OHCI_MIN_NORMAL_POOL or the memory is short.
POHCI_MEMORY OhciLib_CreateMemoryObject(DWORD cbTotal, DWORD cbHighPriority);
void OhciLib_DeleteMemoryObject(POHCI_MEMORY pMemory);
// Checks the controller's revision, resets it, sets the HCCA from the pool, makes it operational,
// powers the root-hub ports and serves its interrupt on a thread (dwSysIntr 0xFFFFFFFF: polled every
// 10 ms). pvContext is handed back to the glue's hooks. Null on failure, with nothing left.
POHCI_CONTROLLER OhciLib_CreateController(LPVOID pvContext, POHCI_MEMORY pMemory, LPCWSTR szDriverKey,
                                          PBYTE pRegs, DWORD dwSysIntr);
// Stops the thread and resets the controller.
void OhciLib_DeleteController(POHCI_CONTROLLER pController);
// Suspend / resume of the controller (no register access while suspended).
void OhciLib_PowerDown(POHCI_CONTROLLER pController);
void OhciLib_PowerUp(POHCI_CONTROLLER pController);

// ---- The glue (defined by the board, called by the library) --------------------------------------
BOOL OhcdPdd_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved);
LPVOID OhcdPdd_Init(LPCWSTR szDriverKey);
BOOL OhcdPdd_Deinit(LPVOID pvContext);
void OhcdPdd_PowerUp(LPVOID pvContext);
void OhcdPdd_PowerDown(LPVOID pvContext);
// TRUE when a device configuration asking dwConfigPower mA fits beside dwTotalPower mA in use.
BOOL OhcdPdd_CheckPowerBudget(DWORD dwPort, DWORD dwConfigPower, DWORD dwTotalPower);
void OhcdPdd_ResumeHook(LPVOID pvContext);
DWORD OhcdPdd_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode);
BOOL OhcdPdd_Close(DWORD hOpenContext);
DWORD OhcdPdd_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count);
DWORD OhcdPdd_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes);
DWORD OhcdPdd_Seek(DWORD hOpenContext, LONG Amount, DWORD Type);
BOOL OhcdPdd_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                       DWORD dwLenOut, PDWORD pdwActualOut);

KV_END_C
