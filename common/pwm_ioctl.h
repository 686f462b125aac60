// Device requests of the PWM driver ("PWCn:"), for its clients: the configuration record and the request
// codes.
#pragma once

#include "ce_types.h"

#define PWM_IOCTL_DEVICE_TYPE 0x1B

// Sets the channel's frequency and duty cycle (input: T_PWM_CONFIG, no output).
#define IOCTL_PWM_CONFIGURE CTL_CODE(PWM_IOCTL_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Starts / stops the channel (no buffers).
#define IOCTL_PWM_START CTL_CODE(PWM_IOCTL_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PWM_STOP CTL_CODE(PWM_IOCTL_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_PWM_CONFIGURE == 0x001B2004, "request code");
static_assert(IOCTL_PWM_START == 0x001B2008, "request code");
static_assert(IOCTL_PWM_STOP == 0x001B200C, "request code");

typedef struct _T_PWM_CONFIG {
    DWORD dwFrequency;  // Hz, not 0
    DWORD dwDutyCycle;  // percent, 0 to 100
} T_PWM_CONFIG, *PT_PWM_CONFIG;
static_assert(sizeof(T_PWM_CONFIG) == 8, "configuration record is 8 bytes");
