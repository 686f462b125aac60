// A model that includes a driver header.
#include "spi_driver.h"
