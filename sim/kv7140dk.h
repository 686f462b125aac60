// The whole KV7140DK as the board simulator builds it: the shared blocks of sim::Board plus the models
// of every driver's block and of the devices on the board, returned by reference. Tests build only the
// model sets they need.
#pragma once

#include "sim/board.h"
#include "sim/ge2d/ge2d.h"
#include "sim/lcdc/lcdc.h"
#include "sim/spi/spi_board.h"
#include "sim/twi/twi_board.h"
#include "sim/usart/usart_board.h"

namespace sim {

// The board's models; each driver's model set is one member.
struct Kv7140dk {
    SpiDevices spi;
    TwiBoardDevices twi;
    Lcdc &lcdc;  // the LCD controller and the video memory
    Ge2d &ge2d;  // the 2D graphics engine
    UsartDevices usart;  // the three USARTs (nothing on their lines)
};

// Adds every driver's models to the board (which owns them) and returns them.
Kv7140dk AddBoardDevices(Board &board);

}  // namespace sim
