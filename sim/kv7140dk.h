// The whole KV7140DK as the board simulator builds it: the shared blocks of sim::Board plus the models
// of every driver's block and of the devices on the board. Tests build only what they need.
#pragma once

#include "sim/board.h"

namespace sim {

// Adds every driver's models to the board (one call per driver's model set).
void AddBoardDevices(Board &board);

}  // namespace sim
