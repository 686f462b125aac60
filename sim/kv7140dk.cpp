/*
 * Assembles the full set of board models by calling each driver's add function in turn on the same
 * board, then bundles the results.
 */
#include "sim/kv7140dk.h"

namespace sim {

Kv7140dk AddBoardDevices(Board &board) {
    SpiDevices spi = AddSpiDevices(board);
    TwiBoardDevices twi = AddTwiDevices(board);
    Lcdc &lcdc = AddLcdcDevices(board);
    Ge2d &ge2d = AddGe2dDevices(board);
    AtaDevices ata = AddAtaDevices(board);
    Pwm &pwm = AddPwmDevices(board);
    Ohci &ohci = AddOhciDevices(board);
    NandChip &nand = AddNandDevices(board);
    Ac97Devices audio = AddAc97Devices(board);
    Keys &keys = AddKeyDevices(board);
    MciDevices mci = AddMciDevices(board);
    EmacDevices ethernet = AddEmacDevices(board);
    UdpDevices udp = AddUdpDevices(board);
    UsartDevices usart = AddUsartDevices(board);
    // Initialised by position, so the order here must match the member order of Kv7140dk.
    return Kv7140dk{spi, twi, lcdc, ge2d, ata, pwm, ohci, nand, audio, keys, mci, ethernet, udp, usart};
}

}  // namespace sim
