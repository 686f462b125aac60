#include "sim/kv7140dk.h"

#include "sim/ge2d/ge2d.h"
#include "sim/lcdc/lcdc.h"
#include "sim/spi/spi_board.h"
#include "sim/twi/twi_board.h"

namespace sim {

void AddBoardDevices(Board &board) {
    (void)board;
    // Each driver's model set joins here.
    AddSpiDevices(board);
    AddTwiDevices(board);
    AddLcdcDevices(board);  // the LCD controller and the video memory
    AddGe2dDevices(board);  // the 2D graphics engine
}

}  // namespace sim
