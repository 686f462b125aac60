// Device requests of the two-wire bus driver ("I2Cn:") and their request records, for its clients.
#pragma once

#include "ce_types.h"

#define IOCTL_I2C_READ 0x00056000u            // in: T_I2C_READ_REQUEST; out: the bytes read
#define IOCTL_I2C_WRITE 0x0005A004u           // in: T_I2C_WRITE_REQUEST
#define IOCTL_I2C_TRANSFERT_RATE 0x0005A008u  // in: 32-bit bus rate in Hz (not 0)
#define IOCTL_I2C_LOCK 0x0005A00Cu            // holds the bus for this handle's thread across requests
#define IOCTL_I2C_UNLOCK 0x0005A010u          // gives it back (only the holder may)

// The bus lines (PIO pins), for a client that frees a stuck bus by clocking it.
#define I2C_PIN_TWD 36u
#define I2C_PIN_TWCK 37u

// Size of the internal address (register or memory offset) sent before the data: 0 to 3 bytes.
#define I2C_INTERNAL_ADDRESS_MAX 3u

typedef struct _T_I2C_READ_REQUEST {
    DWORD dwSlaveAddress;         // 7-bit device address
    DWORD dwInternalAddress;      // register or memory offset in the device
    DWORD dwInternalAddressSize;  // 0 to 3 bytes (bits 0-1 used)
    DWORD dwMaskInterrupts;       // nonzero: run the transfer with the processor's interrupts masked
} T_I2C_READ_REQUEST, *PT_I2C_READ_REQUEST;
static_assert(sizeof(T_I2C_READ_REQUEST) == 16, "read request record is 16 bytes");

typedef struct _T_I2C_WRITE_REQUEST {
    DWORD dwSlaveAddress;
    DWORD dwInternalAddress;
    DWORD dwInternalAddressSize;
    DWORD dwLength;  // data bytes, at least 1
    PBYTE pData;     // the caller's data
    DWORD dwMaskInterrupts;
} T_I2C_WRITE_REQUEST, *PT_I2C_WRITE_REQUEST;
static_assert(sizeof(T_I2C_WRITE_REQUEST) == 24, "write request record is 24 bytes");
