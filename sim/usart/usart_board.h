// The serial part of the KV7140DK: the three USARTs with their PDCs. What sits on each line's far side
// (a loop-back plug, a scripted peer) is the test's or the board simulator's choice.
#pragma once

#include "sim/board.h"
#include "sim/usart/usart.h"

namespace sim {

struct UsartDevices {
    Usart *port[usart::PORTS];
};

// Adds the models to the board (which owns them) and returns them.
UsartDevices AddUsartDevices(Board &board, uint32_t masterClockHz = usart::DEFAULT_MCK);

}  // namespace sim
