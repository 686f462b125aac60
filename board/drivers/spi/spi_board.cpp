// Board layer of the SPI bus driver on the KV7140DK: the bus semaphore shared with the SD drivers, the
// pin tables of both controllers, the PIO line used as a chip select, and the touch converter read by
// driving the second controller's lines as PIO lines.
#include <string.h>

#include "pio_lib.h"
#include "spi_driver.h"

namespace {

const WCHAR kBusSemaphoreName[] = TEXT("SPIMCIBusSemaphore");
const LONG kBusSemaphoreCount = 1;

// Controller 0 shares MISO, MOSI, SPCK and NPCS0 (PA0, PA1, PA2, PA5) and NPCS1 (PA3) with the first
// card interface; controller 1 has lines of its own on port B.
const T_PIN_DESCRIPTOR kController0Pins[] = {
    {"MISO0", 0, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"MOSI0", 1, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"SPCK0", 2, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"NPCS00", 5, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"NPCS10", 3, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_B},
};

// Touch converter lines: the second controller's lines plus the converter's BUSY output.
const DWORD kTouchMiso = 44;
const DWORD kTouchMosi = 45;
const DWORD kTouchSpck = 46;
const DWORD kTouchCs = 47;
const DWORD kTouchBusy = 31;

const T_PIN_DESCRIPTOR kController1Pins[] = {
    {"MISO1", kTouchMiso, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"MOSI1", kTouchMosi, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"SPCK1", kTouchSpck, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"NPCS01", kTouchCs, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};

// Table A: all four lines as outputs at 1 (taken from the controller, and the state they go back
// through); table B: the lines of one conversion.
const T_PIN_DESCRIPTOR kTouchPinsA[] = {
    {"SPI1_NPCS0A", kTouchCs, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"SPI1_MOSI", kTouchMosi, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"SPI1_SPCK", kTouchSpck, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"SPI1_MISO", kTouchMiso, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
};
const T_PIN_DESCRIPTOR kTouchPinsB[] = {
    {"SPI1_MOSI", kTouchMosi, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"SPI1_SPCK", kTouchSpck, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"SPI1_NPCS0A", kTouchCs, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"SPI1_MISO", kTouchMiso, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT},
    {"BUSY", kTouchBusy, 1, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT},
};

const unsigned kCommandBits = 8;
const unsigned kResultBits = 12;
const DWORD kTouchDelayLoops = 300;
// BUSY is high for one clock on the converter; far more pulses than that mean it is stuck.
const unsigned kBusyPulseLimit = 64;

const DWORD kPioCsLevel = 1;  // the PIO chip select idles high

void TouchDelay() {
    for (volatile DWORD i = 0; i < kTouchDelayLoops; i = i + 1) {
    }
}

void TouchClock(int level) { pio_set_value(kTouchSpck, level); }

// Eight command bits on MOSI, most significant first; the converter latches each on the rising edge.
void TouchSendCommand(BYTE bCommand) {
    for (int bit = kCommandBits - 1; bit >= 0; --bit) {
        pio_set_value(kTouchMosi, (bCommand >> bit) & 1);
        TouchDelay();
        TouchClock(1);
        TouchDelay();
        TouchClock(0);
    }
    pio_set_value(kTouchMosi, 0);
    TouchDelay();
}

// Twelve result bits, one per clock pulse while BUSY is low. FALSE when BUSY stays high too long.
BOOL TouchReadResult(WORD *pResult) {
    WORD result = 0;
    unsigned bits = 0;
    unsigned busyPulses = 0;
    while (bits < kResultBits) {
        TouchDelay();
        TouchClock(1);
        if (pio_get_value(kTouchBusy) == 0) {
            result = (WORD)((result << 1) | (pio_get_value(kTouchMiso) ? 1 : 0));
            ++bits;
        } else {
            ++busyPulses;
        }
        TouchDelay();
        TouchClock(0);
        if (busyPulses == kBusyPulseLimit) {
            return FALSE;
        }
    }
    *pResult = result;
    return TRUE;
}

}  // namespace

HANDLE HWSPIControllerBoardSpecificOpenBus(void) {
    return CreateSemaphoreW(NULL, kBusSemaphoreCount, kBusSemaphoreCount, kBusSemaphoreName);
}

BOOL HWSPIControllerBoardSpecificGetBus(HANDLE hBusSemaphore) {
    if (hBusSemaphore == NULL) {
        NKDbgPrintfW(TEXT("HWSPIControllerBoardSpecificGetBus : Invalid Handle"));
        return FALSE;
    }
    return WaitForSingleObject(hBusSemaphore, INFINITE) == WAIT_OBJECT_0;
}

BOOL HWSPIControllerBoardSpecificReleaseBus(HANDLE hBusSemaphore) {
    if (hBusSemaphore == NULL) {
        NKDbgPrintfW(TEXT("HWSPIControllerBoardSpecificReleaseBus : Invalid Handle"));
        return FALSE;
    }
    return ReleaseSemaphore(hBusSemaphore, 1, NULL);
}

BOOL HWSPIControllerBoardSpecificPIOInitialization(DWORD dwControllerIndex, DWORD dwChipSelect) {
    switch (dwControllerIndex) {
        case 0:
            pio_setup(kController0Pins, dim(kController0Pins));
            return TRUE;
        case 1:
            pio_setup(kController1Pins, dim(kController1Pins));
            return TRUE;
        default:
            return FALSE;
    }
}

BOOL HWSPIControllerBoardSpecificPIOChipSelectInitialization(DWORD dwPin) {
    if (dwPin == SPI_NO_PIO_CS) {
        return FALSE;
    }
    T_PIN_DESCRIPTOR row = {"CS", dwPin, kPioCsLevel, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT};
    pio_setup(&row, 1);
    return TRUE;
}

BOOL SPI_TouchConversion(PT_SPIOPEN_STRUCTURE pOpen, BYTE bCommand, PBYTE pOut, DWORD dwOutLen) {
    PT_SPICONTROLLER_STRUCTURE pController = pOpen->pDevice->pController;
    EnterCriticalSection(&pController->csLock);
    pio_setup(kTouchPinsA, dim(kTouchPinsA));
    pio_setup(kTouchPinsB, dim(kTouchPinsB));

    pio_set_value(kTouchMosi, 0);
    TouchDelay();
    TouchClock(0);
    TouchDelay();
    pio_set_value(kTouchCs, 1);
    TouchDelay();

    pio_set_value(kTouchCs, 0);
    TouchSendCommand(bCommand);
    WORD result = 0;
    BOOL ok = TouchReadResult(&result);
    if (ok) {
        TouchDelay();
    }
    pio_set_value(kTouchCs, 1);
    if (ok) {
        memcpy(pOut, &result, sizeof(result));
    } else {
        NKDbgPrintfW(TEXT("SPI_TouchConversion - converter BUSY stays high, conversion 0x%02X dropped\r\n"),
                     bCommand);
        SetLastError(ERROR_TIMEOUT);
    }

    // The lines go back to the controller.
    pio_setup(kTouchPinsA, dim(kTouchPinsA));
    pio_setup(kController1Pins, dim(kController1Pins));
    LeaveCriticalSection(&pController->csLock);
    return ok;
}
