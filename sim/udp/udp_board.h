// The USB device port of the KV7140DK and the scripted host on its cable.
#pragma once

#include "sim/board.h"
#include "sim/udp/udp.h"
#include "sim/udp/usb_host.h"

namespace sim {

struct UdpDevices {
    Udp &udp;
    UsbHost &host;  // unplugged until a test or the board simulator plugs it in
};

// Adds the port and the host (the host goes first when the board is taken down).
UdpDevices AddUdpDevices(Board &board);

}  // namespace sim
