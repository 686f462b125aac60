#include "sim/mci/mci_board.h"

#include <memory>

namespace sim {

MciDevices AddMciDevices(Board &board) {
    Mci &mci0 = board.Add(std::make_unique<Mci>(0, board.pmc(), board.pio()));
    Mci &mci1 = board.Add(std::make_unique<Mci>(1, board.pmc(), board.pio()));
    // The sockets go before the interfaces (added later, removed first).
    CardSockets &sockets = board.Add(std::make_unique<CardSockets>(board.pio(), mci0, mci1));
    return MciDevices{mci0, mci1, sockets};
}

}  // namespace sim
