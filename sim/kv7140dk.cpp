#include "sim/kv7140dk.h"

#include "sim/spi/spi_board.h"
#include "sim/twi/twi_board.h"

namespace sim {

void AddBoardDevices(Board &board) {
    (void)board;
    // Each driver's model set joins here.
    AddSpiDevices(board);
    AddTwiDevices(board);
}

}  // namespace sim
