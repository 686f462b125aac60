// The platform as the drivers see it.
#pragma once

#include "ce_types.h"
#include "ce_kernel.h"
#include "ce_wstr.h"
#include "ce_debug.h"
#include "ce_registry.h"
#include "ce_devmgr.h"
#include "ce_hal.h"
#include "ce_ddk.h"
#include "ce_power.h"
