// The SPI part of the KV7140DK: both SPI controllers with their PDCs and the touch converter on the
// second controller's lines (driven as PIO lines) with its pen line.
#pragma once

#include "sim/board.h"
#include "sim/spi/spi.h"
#include "sim/spi/touch_converter.h"

namespace sim {

struct SpiDevices {
    Spi *spi0;
    Spi *spi1;
    TouchConverter *touch;
};

// Adds the models to the board (which owns them) and returns them for the tests.
SpiDevices AddSpiDevices(Board &board);

}  // namespace sim
