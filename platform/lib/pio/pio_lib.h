// The PIO library: sets up lines from pin records and reads and drives them. Every call goes to the PIO
// controllers' registers; the library maps each controller's window at its first use and keeps it
// until the module that links it unloads. It keeps no line state of its own.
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

KV_BEGIN_C

// Applies the rows in order. Returns 1 when every row was applied; 0 at the first row with a pin above
// PIO_PIN_MAX or an unknown type (the rows before it stay applied), and for a null table with count > 0.
int pio_setup(const T_PIN_DESCRIPTOR *table, int count);
// Drives an output line high (level nonzero) or low; a pin above PIO_PIN_MAX is ignored.
void pio_set_value(unsigned pin, int level);
// The line's level, 0 or 1; 0 for a pin above PIO_PIN_MAX.
int pio_get_value(unsigned pin);
// The line's interrupt number (64 + pin); 0xFFFFFFFF for a pin above PIO_PIN_MAX.
unsigned pio_get_logintr(unsigned pin);
// 1 when the line already carries its card-interface function (peripheral A, under the peripheral).
int pio_get_configuration(unsigned pin);

KV_END_C
