// The ATA disk of the KV7140DK: a CompactFlash card in true-IDE mode on chip select 4.
#pragma once

#include "sim/ata/ata_disk.h"
#include "sim/board.h"

namespace sim {

struct AtaDevices {
    AtaDisk &disk;
    AtaControl &control;
};

// Adds the card (64 MiB unless told otherwise) with its command and control blocks to the board.
AtaDevices AddAtaDevices(Board &board, uint32_t sectors = ata::DEFAULT_SECTORS);

}  // namespace sim
