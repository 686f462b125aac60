// A platform library that includes a driver-set header and a host-control header.
#include "kv_shared.h"
#include "kv_bus.h"
