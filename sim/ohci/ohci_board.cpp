/*
 * Creates the USB host controller from the board's clock and pin models.
 */
#include "sim/ohci/ohci_board.h"

#include <memory>

namespace sim {

Ohci &AddOhciDevices(Board &board) { return board.Add(std::make_unique<Ohci>(board.pmc(), board.pio())); }

}  // namespace sim
