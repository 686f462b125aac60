// The Ethernet of the KV7140DK: the EMAC, the PHY on its management bus and the cable to a peer.
#pragma once

#include "sim/board.h"
#include "sim/emac/emac.h"

namespace sim {

namespace emacboard {
constexpr unsigned PHY_ADDRESS = 0;
}  // namespace emacboard

struct EmacDevices {
    Emac &emac;
    Phy &phy;
    Wire &wire;
};

// Adds the EMAC, the PHY at its address and the cable (unplugged) to the board.
EmacDevices AddEmacDevices(Board &board);

}  // namespace sim
