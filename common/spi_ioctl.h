// Device requests of the SPI bus driver ("SPIn:"), for its clients: the transfer list record and the
// request codes.
#pragma once

#include "ce_types.h"

#define SPI_IOCTL_DEVICE_TYPE 0x1B

// Runs a list of T_SPI_TRANSFER records on the instance's chip select (input: the list).
#define IOCTL_SPI_TRANSFER CTL_CODE(SPI_IOCTL_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Clear / set the controller's local loopback (no buffers).
#define IOCTL_SPI_LOOPBACK_DISABLE CTL_CODE(SPI_IOCTL_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SPI_LOOPBACK_ENABLE CTL_CODE(SPI_IOCTL_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// One touch-converter conversion on the second controller: input the command byte (0xD0 reads X,
// 0x90 reads Y), output a 16-bit word holding the 12-bit result. Only on an instance of controller 1.
#define IOCTL_SPI_TOUCH_CONVERSION CTL_CODE(SPI_IOCTL_DEVICE_TYPE, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_SPI_TRANSFER == 0x001B2004, "request code");
static_assert(IOCTL_SPI_LOOPBACK_DISABLE == 0x001B2008, "request code");
static_assert(IOCTL_SPI_LOOPBACK_ENABLE == 0x001B200C, "request code");
static_assert(IOCTL_SPI_TOUCH_CONVERSION == 0x001B2400, "request code");

// One element of an IOCTL_SPI_TRANSFER list. Both directions move dwCount words (1 byte each for
// chip selects of up to 8 bits per word, else 2 bytes); a null pointer leaves that direction out
// (words received are dropped; zeros are sent). A record with dwCount 0 or both pointers null is
// skipped. A record moves at most one DMA half-buffer ("RxBufferSize" bytes received, "TxBufferSize"
// bytes sent): a longer one fails the request.
typedef struct _T_SPI_TRANSFER {
    PVOID pRxBuffer;
    PVOID pTxBuffer;
    DWORD dwCount;
} T_SPI_TRANSFER, *PT_SPI_TRANSFER;
static_assert(sizeof(T_SPI_TRANSFER) == 12, "transfer record is 12 bytes");
