// The two-wire bus of the KV7140DK: the controller and the serial EEPROM on it.
#pragma once

#include <stdint.h>

#include "sim/board.h"
#include "sim/twi/eeprom.h"
#include "sim/twi/twi.h"

namespace sim {

namespace twiboard {
constexpr uint8_t EEPROM_ADDRESS = 0x50;  // the board image's "I2CAddr"
constexpr uint32_t EEPROM_SIZE = 0x8000;  // "TotalSize"
constexpr uint32_t EEPROM_PAGE = 64;      // "PageSize"
}  // namespace twiboard

struct TwiBoardDevices {
    Twi &twi;
    Eeprom &eeprom;
};

// Adds the controller and the EEPROM (connected at its address) to the board.
TwiBoardDevices AddTwiDevices(Board &board);

}  // namespace sim
