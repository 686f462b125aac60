/*
 * Creates the PWM model on the board's PIO and adds it.
 */
#include "sim/pwm/pwm_board.h"

#include <memory>

namespace sim {

Pwm &AddPwmDevices(Board &board) { return board.Add(std::make_unique<Pwm>(board.pio())); }

}  // namespace sim
