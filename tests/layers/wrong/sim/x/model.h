// A model that includes a driver header, by its name and by a path into the driver's directory.
#include "spi_driver.h"
#include "../../board/drivers/spi/spi_driver.h"
#include <spi_driver.h>
