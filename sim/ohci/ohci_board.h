// The USB host port of the KV7140DK: the OHCI controller with its two root-hub ports.
#pragma once

#include "sim/board.h"
#include "sim/ohci/ohci.h"

namespace sim {

Ohci &AddOhciDevices(Board &board);

}  // namespace sim
