// Device request of the keypad driver ("KBDn:"), for its clients: the auto-repeat settings.
#pragma once

#include "ce_types.h"

#define HID_IOCTL_DEVICE_TYPE 0x0B

// Sets the auto-repeat: input one KEYPAD_AUTOREPEAT_SETTINGS record, exactly its size.
#define IOCTL_HID_SET_AUTOREPEAT CTL_CODE(HID_IOCTL_DEVICE_TYPE, 0x002, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_HID_SET_AUTOREPEAT == 0x000B0008, "request code");

typedef struct _KEYPAD_AUTOREPEAT_SETTINGS {
    LONG lInitialDelay;  // ms before the first repeat (250..1000)
    LONG lRepeatRate;    // repeats per second (2..30); 0 turns the repeat off
    DWORD reserved[2];   // not read
} KEYPAD_AUTOREPEAT_SETTINGS;
static_assert(sizeof(KEYPAD_AUTOREPEAT_SETTINGS) == 16, "auto-repeat record is 16 bytes");
