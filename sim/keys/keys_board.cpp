/*
 * Builds the key model on the board's PIO controller.
 */
#include "sim/keys/keys_board.h"

#include <memory>

namespace sim {

Keys &AddKeyDevices(Board &board) { return board.Add(std::make_unique<Keys>(board.pio())); }

}  // namespace sim
