// The card part of the KV7140DK: both card interfaces, their sockets on the shared detect and
// write-protect lines, and (when asked) a card in each socket.
#pragma once

#include <stdint.h>

#include "sim/board.h"
#include "sim/mci/mci.h"
#include "sim/mci/sdcard.h"
#include "sim/mci/socket.h"

namespace sim {

namespace mciboard {
constexpr uint64_t CARD_CAPACITY = 64ull << 20;  // the cards the board simulator puts in
}

struct MciDevices {
    Mci &mci0;
    Mci &mci1;
    CardSockets &sockets;
};

// Adds the interfaces and the sockets (empty) to the board.
MciDevices AddMciDevices(Board &board);

}  // namespace sim
