#include "sim/twi/twi_board.h"

#include <memory>

namespace sim {

TwiBoardDevices AddTwiDevices(Board &board) {
    // The EEPROM first: the board removes the controller, which points at it, before it.
    Eeprom &eeprom =
        board.Add(std::make_unique<Eeprom>(board.pio(), twiboard::EEPROM_SIZE, twiboard::EEPROM_PAGE));
    Twi &twi = board.Add(std::make_unique<Twi>(board.pio()));
    twi.Bus().Connect(twiboard::EEPROM_ADDRESS, &eeprom);
    return TwiBoardDevices{twi, eeprom};
}

}  // namespace sim
