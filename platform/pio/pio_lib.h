// The PIO library: sets up lines from pin records and reads and drives them. Every call goes straight to
// the PIO controllers' registers; the library keeps no state.
#pragma once

#include "ce_types.h"
#include "kv_pins.h"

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
