// A driver that breaks every rule a deliverable has: the layering check must name each include.
#include "kv_host.h"
#include "sim/x/model.h"
#include "../../../../board/drivers/spi/spi_driver.h"
#include "spi_driver.h"
#include <../host/kv_host.h>
#include <spi_driver.h>
#include <stdio.h>
