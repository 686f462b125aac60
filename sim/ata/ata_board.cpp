#include "sim/ata/ata_board.h"

#include <memory>

namespace sim {

AtaDevices AddAtaDevices(Board &board, uint32_t sectors) {
    // The disk first: the board removes the control block, which points at it, before it.
    AtaDisk &disk = board.Add(std::make_unique<AtaDisk>(board.pio(), board.matrix(), board.smc(), sectors));
    AtaControl &control = board.Add(std::make_unique<AtaControl>(disk));
    return AtaDevices{disk, control};
}

}  // namespace sim
