// The PWM controller of the KV7140DK, its four channel outputs on PIO lines.
#pragma once

#include "sim/board.h"
#include "sim/pwm/pwm.h"

namespace sim {

Pwm &AddPwmDevices(Board &board);

}  // namespace sim
