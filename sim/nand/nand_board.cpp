/*
 * Builds the NAND model from the board's parts and a chip-table row, and hands it to the board.
 */
#include "sim/nand/nand_board.h"

#include <memory>

namespace sim {

NandChip &AddNandDevices(Board &board, const std::string &chip) {
    return board.Add(std::make_unique<NandChip>(board.pio(), board.matrix(), board.smc(), NandChipByName(chip)));
}

}  // namespace sim
