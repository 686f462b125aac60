// Pin record of the PIO library and its constants, shared by every driver that owns lines.
#pragma once

#include "ce_types.h"

// One line to set up: pin = port * 32 + line (PA0 = 0, PB0 = 32, PC0 = 64, PD0 = 96, PE0 = 128).
typedef struct _T_PIN_DESCRIPTOR {
    const char *pszName;   // informational only, never dereferenced by the library
    DWORD dwPin;
    DWORD dwDefaultLevel;  // level an output is driven to when set up (nonzero = high)
    BYTE bAttribute;       // PIN_ATTR_* bits
    BYTE bReserved[3];     // zero in constant tables
    DWORD dwType;          // PIN_TYPE_*
} T_PIN_DESCRIPTOR, *PT_PIN_DESCRIPTOR;
static_assert(sizeof(T_PIN_DESCRIPTOR) == 20, "pin record is 20 bytes");

// Pin types.
#define PIN_TYPE_PERIPH_A 0
#define PIN_TYPE_PERIPH_B 1
#define PIN_TYPE_INPUT 2
#define PIN_TYPE_OUTPUT 3

// Pin attributes (bits of bAttribute).
#define PIN_ATTR_NONE 0x00
#define PIN_ATTR_PULLUP 0x01
#define PIN_ATTR_OPENDRAIN 0x04

// Highest pin number (PE31).
#define PIO_PIN_MAX 159
