// A platform library that includes a driver-set header (by name, by a path, in angle brackets) and a
// host-control header.
#include "kv_shared.h"
#include "kv_bus.h"
#include "../../../common/kv_shared.h"
#include <kv_shared.h>
