#include "sim/kv7140dk.h"

namespace sim {

void AddBoardDevices(Board &board) {
    (void)board;
    // Each driver's model set joins here.
}

}  // namespace sim
