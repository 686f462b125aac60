#include "sim/kv7140dk.h"

namespace sim {

Kv7140dk AddBoardDevices(Board &board) {
    SpiDevices spi = AddSpiDevices(board);
    TwiBoardDevices twi = AddTwiDevices(board);
    Lcdc &lcdc = AddLcdcDevices(board);
    Ge2d &ge2d = AddGe2dDevices(board);
    UsartDevices usart = AddUsartDevices(board);
    return Kv7140dk{spi, twi, lcdc, ge2d, usart};
}

}  // namespace sim
