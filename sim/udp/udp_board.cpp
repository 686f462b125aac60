/*
 * Adds the port before the host, whose constructor already drives a line and registers its
 * observer.
 */
#include "sim/udp/udp_board.h"

#include <memory>

namespace sim {

UdpDevices AddUdpDevices(Board &board) {
    Udp &udp = board.Add(std::make_unique<Udp>(board.pmc()));
    UsbHost &host = board.Add(std::make_unique<UsbHost>(udp, board.pio()));
    return UdpDevices{udp, host};
}

}  // namespace sim
