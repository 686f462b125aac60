// The NAND flash of the KV7140DK: the chip behind chip select 3 (a "K9F2G08U0A" on the board).
#pragma once

#include <string>

#include "sim/board.h"
#include "sim/nand/nand.h"

namespace sim {

namespace nandboard {
constexpr const char *CHIP = "K9F2G08U0A";
}  // namespace nandboard

// Adds the chip of that chip-table row to the board.
NandChip &AddNandDevices(Board &board, const std::string &chip = nandboard::CHIP);

}  // namespace sim
