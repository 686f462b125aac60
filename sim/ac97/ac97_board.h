// The audio devices of the KV7140DK: the AC97 controller and the codec on its AC-link.
#pragma once

#include "sim/ac97/ac97c.h"
#include "sim/ac97/codec.h"
#include "sim/board.h"

namespace sim {

struct Ac97Devices {
    Ac97c &ac97;
    Codec &codec;
};

// Adds the codec and the controller (connected to it) to the board.
Ac97Devices AddAc97Devices(Board &board);

}  // namespace sim
