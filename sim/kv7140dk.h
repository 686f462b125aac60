// The whole KV7140DK as the board simulator builds it: the shared blocks of sim::Board plus the models
// of every driver's block and of the devices on the board, returned by reference. Tests build only the
// model sets they need.
#pragma once

#include "sim/ata/ata_board.h"
#include "sim/ac97/ac97_board.h"
#include "sim/board.h"
#include "sim/emac/emac_board.h"
#include "sim/ge2d/ge2d.h"
#include "sim/keys/keys_board.h"
#include "sim/lcdc/lcdc.h"
#include "sim/ohci/ohci_board.h"
#include "sim/pwm/pwm_board.h"
#include "sim/nand/nand_board.h"
#include "sim/mci/mci_board.h"
#include "sim/spi/spi_board.h"
#include "sim/twi/twi_board.h"
#include "sim/udp/udp_board.h"
#include "sim/usart/usart_board.h"

namespace sim {

// The board's models; each driver's model set is one member.
struct Kv7140dk {
    SpiDevices spi;
    TwiBoardDevices twi;
    Lcdc &lcdc;  // the LCD controller and the video memory
    Ge2d &ge2d;  // the 2D graphics engine
    AtaDevices ata;  // the CompactFlash card on chip select 4
    Pwm &pwm;    // the PWM controller, its outputs on the channel pins
    Ohci &ohci;  // the USB host port and its two root-hub ports
    NandChip &nand;  // the NAND flash on chip select 3
    Ac97Devices audio;  // the AC97 controller and its codec
    Keys &keys;  // the keys on PIO lines
    MciDevices mci;  // both card interfaces and their sockets (empty: the board simulator puts cards in)
    EmacDevices ethernet;  // the EMAC, its PHY and the cable (unplugged)
    UdpDevices udp;  // the USB device port and the host on its cable
    UsartDevices usart;  // the three USARTs (nothing on their lines)
};

// Adds every driver's models to the board (which owns them) and returns them.
Kv7140dk AddBoardDevices(Board &board);

}  // namespace sim
