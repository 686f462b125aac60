// Where the NAND chip sits on this board: chip select 3 with its latch windows, the chip-enable and
// ready/busy lines, and the area the boot software keeps.
#include <string.h>

#include "NandFlash.h"

namespace {

const T_PIN_DESCRIPTOR kNandPins[] = {
    {"NANDCS", NAND_BOARD_CE_PIN, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"RDYBSY", NAND_BOARD_RB_PIN, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT},
};

}  // namespace

extern "C" void NAND_GetBoardConfig(PNAND_BOARD_CONFIG pConfig) {
    memset(pConfig, 0, sizeof *pConfig);
    pConfig->dwDataPhys = NAND_BOARD_DATA_PA;
    pConfig->dwAddressPhys = NAND_BOARD_ADDRESS_PA;
    pConfig->dwCommandPhys = NAND_BOARD_COMMAND_PA;
    pConfig->dwReadyLogIntr = pio_get_logintr(NAND_BOARD_RB_PIN);
    pConfig->dwPinCount = sizeof kNandPins / sizeof kNandPins[0];
    pConfig->pPins = kNandPins;
    pConfig->dwChipEnablePin = NAND_BOARD_CE_PIN;
    pConfig->dwReadyBusyPin = NAND_BOARD_RB_PIN;
    pConfig->dwTimingDivisor = NAND_BOARD_TIMING_DIVISOR;
}

extern "C" BOOL NAND_IsReservedArea(DWORD dwByteAddress) { return dwByteAddress < NAND_RESERVED_AREA_END; }
