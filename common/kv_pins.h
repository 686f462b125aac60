// The pin record every driver that owns lines fills in: it is the PIO library's own.
#pragma once

#include "pio_lib.h"
