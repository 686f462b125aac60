#include "sim/spi/spi_board.h"

#include <memory>

namespace sim {

SpiDevices AddSpiDevices(Board &board) {
    SpiDevices d;
    d.spi0 = &board.Add(std::make_unique<Spi>("spi0", spi::BASE0, spi::ID0, &board.pmc()));
    // Controller 0 shares its lines with the first card interface.
    d.spi0->SetSharedLines(&board.pio(), {0, 1, 2, 3, 5});
    d.spi1 = &board.Add(std::make_unique<Spi>("spi1", spi::BASE1, spi::ID1, &board.pmc()));
    d.touch = &board.Add(std::make_unique<TouchConverter>(board.pio()));
    return d;
}

}  // namespace sim
