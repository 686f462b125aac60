/*
 * Builds one USART model per port around the board's PMC and PIO; the returned pointers don't own
 * them.
 */
#include "sim/usart/usart_board.h"

#include <memory>

namespace sim {

UsartDevices AddUsartDevices(Board &board, uint32_t masterClockHz) {
    UsartDevices d;
    for (unsigned i = 0; i < usart::PORTS; ++i) {
        d.port[i] = &board.Add(std::make_unique<Usart>(i, board.pmc(), board.pio(), masterClockHz));
    }
    return d;
}

}  // namespace sim
