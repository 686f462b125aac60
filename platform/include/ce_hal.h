// The kernel's board layer and the interrupt controller.
#pragma once

#include "ce_types.h"

#define IOCTL_HAL_REQUEST_SYSINTR 0x01010098u
#define IOCTL_HAL_ENABLE_WAKE 0x010100A0u
#define IOCTL_HAL_DISABLE_WAKE 0x010100A4u
#define IOCTL_HAL_RELEASE_SYSINTR 0x010100D8u
#define IOCTL_HAL_MASTERCLOCK 0x01010408u
#define IOCTL_HAL_BOOT_NETWORK_CONFIG 0x01010418u

// First word of the 12-byte form of a system-interrupt request: {0xFFFFFFFF, flags, interrupt number}.
#define IRQ_REQUEST_FORM_EXTENDED 0xFFFFFFFFu
#define SYSINTR_NOP 0u
#define SYSINTR_UNDEFINED 0xFFFFFFFFu
#define SYSINTR_FIRMWARE 16u
#define SYSINTR_MAXIMUM 72u
#define IRQ_UNDEFINED 0xFFFFFFFFu
#define IRQ_PIO_BASE 64u  // interrupt number of PIO line p is 64 + p

KV_BEGIN_C

BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                     DWORD nOutBufSize, LPDWORD lpBytesReturned);
// A request to a kernel library module. The core module (1) serves request 12: set the memory attributes
// of a virtual range (in: the address, in size: the range's size, out: the physical address >> 8, out
// size: the attribute); attributes have no effect on the host, the request only succeeds.
BOOL KernelLibIoControl(HANDLE hModule, DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                        DWORD nOutBufSize, LPDWORD lpBytesReturned);

BOOL InterruptInitialize(DWORD idInt, HANDLE hEvent, LPVOID pvData, DWORD cbData);
void InterruptDone(DWORD idInt);
void InterruptDisable(DWORD idInt);
void InterruptMask(DWORD idInt, BOOL fDisable);
void SetInterruptEvent(DWORD idInt);

KV_END_C
