// Device requests of the PIO line driver ("PIOn:"), for applications: the line state record and the
// request codes. IOCTL_GPIO_CONFIGURE takes an array of T_PIN_DESCRIPTOR (kv_pins.h).
#pragma once

#include "ce_types.h"

#define GPIO_IOCTL_DEVICE_TYPE 0x22

#define IOCTL_GPIO_CONFIGURE CTL_CODE(GPIO_IOCTL_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_GPIO_SETSTATE CTL_CODE(GPIO_IOCTL_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS)
#define IOCTL_GPIO_GETSTATE CTL_CODE(GPIO_IOCTL_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS)

static_assert(IOCTL_GPIO_CONFIGURE == 0x0022A004, "request code");
static_assert(IOCTL_GPIO_SETSTATE == 0x0022A008, "request code");
static_assert(IOCTL_GPIO_GETSTATE == 0x0022600C, "request code");

typedef struct _T_GPIO_STATE {
    DWORD dwPin;    // port * 32 + line
    DWORD dwLevel;  // 0 low, nonzero high
} T_GPIO_STATE, *PT_GPIO_STATE;
static_assert(sizeof(T_GPIO_STATE) == 8, "line state record is 8 bytes");
