// The keys of the KV7140DK: up arrow on PC4 and enter on PC5 (the wake-up line).
#pragma once

#include "sim/board.h"
#include "sim/keys/keys.h"

namespace sim {

// Adds the keys to the board (which owns them) and returns them.
Keys &AddKeyDevices(Board &board);

}  // namespace sim
