#include "sim/ac97/ac97_board.h"

#include <memory>

namespace sim {

Ac97Devices AddAc97Devices(Board &board) {
    // The codec first: the board removes the controller, which points at it, before it.
    Codec &codec = board.Add(std::make_unique<Codec>());
    Ac97c &ac97 = board.Add(std::make_unique<Ac97c>(codec, board.pmc()));
    return Ac97Devices{ac97, codec};
}

}  // namespace sim
