#include "sim/emac/emac_board.h"

#include <memory>

namespace sim {

EmacDevices AddEmacDevices(Board &board) {
    // The board removes what was added last first: the cable, then the EMAC, then the PHY they point at.
    Phy &phy = board.Add(std::make_unique<Phy>());
    Emac &emac = board.Add(std::make_unique<Emac>());
    Wire &wire = board.Add(std::make_unique<Wire>(emac, phy));
    emac.ConnectPhy(emacboard::PHY_ADDRESS, &phy, &phy);
    return EmacDevices{emac, phy, wire};
}

}  // namespace sim
