// Bus set-up of the CompactFlash interface: chip select 4 assigned to the card, its timings and mode,
// the card's reset line, the chip-select lines and the card's interrupt line.
#include "atapiebiDriver.h"
#include "kv_regs.h"
#include "kv_smc.h"
#include "pio_lib.h"

namespace {

const DWORD kChipSelect = 4;
const DWORD kModeStrobesAnd16Bit = 0x1003;  // read and write cycles by the strobes, 16-bit data bus

// Bus timings in nanoseconds.
const DWORD kNweSetup = 10;
const DWORD kNcsWrSetup = 0;
const DWORD kNrdSetup = 10;
const DWORD kNcsRdSetup = 0;
const DWORD kNwePulse = 40;
const DWORD kNcsWrPulse = 100;
const DWORD kNrdPulse = 40;
const DWORD kNcsRdPulse = 100;
const DWORD kNrdCycle = 120;
const DWORD kNweCycle = 120;

const DWORD kResetPin = 30;
const DWORD kResetHoldMs = 10;
const DWORD kResetRelease = 1;

const T_PIN_DESCRIPTOR kPins[] = {
    {"RESET", kResetPin, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},  // card held in reset
    {"EBI0_CFCE1", 104, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"EBI0_CFCE2", 105, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"PB11", 43, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_INPUT},
    {"PB10", 42, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_INPUT},  // the card's interrupt request
};
const int kPinCount = (int)(sizeof kPins / sizeof kPins[0]);

// Module state: users of the set-up and the two mapped windows.
DWORD g_dwConfigured = 0;
volatile BYTE *g_pMatrix = nullptr;
volatile BYTE *g_pSMC = nullptr;

volatile BYTE *MapWindow(DWORD phys, DWORD size) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = phys;
    return (volatile BYTE *)MmMapIoSpace(pa, size, FALSE);
}

void UnmapWindows() {
    if (g_pSMC != nullptr) {
        MmUnmapIoSpace((PVOID)g_pSMC, KV40_SMC_WINDOW_SIZE);
        g_pSMC = nullptr;
    }
    if (g_pMatrix != nullptr) {
        MmUnmapIoSpace((PVOID)g_pMatrix, KV40_MATRIX_WINDOW_SIZE);
        g_pMatrix = nullptr;
    }
}

// Chip select 4's timings and mode for the current master clock; false when the clock is unusable.
bool ProgramChipSelect() {
    DWORD mck = 0;
    if (!KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &mck, sizeof mck, nullptr)) {
        mck = 0;  // the calculator refuses it
    }
    if (!SMC_SetChipSelectTimings(g_pSMC, kChipSelect, mck, kNweSetup, kNcsWrSetup, kNrdSetup, kNcsRdSetup,
                                  kNwePulse, kNcsWrPulse, kNrdPulse, kNcsRdPulse, kNrdCycle, kNweCycle)) {
        return false;
    }
    OUTREG32(g_pSMC + SMC_MODE(kChipSelect), kModeStrobesAnd16Bit);
    return true;
}

}  // namespace

extern "C" DWORD KV40_IDEConfigure(void) {
    if (g_dwConfigured != 0) {
        // A second disk, or a disk created again: the windows stay, the chip select is programmed again
        // and the card is not reset a second time.
        RETAILMSG(1, (TEXT("->IDE registers were already initialized. It is done a new time\n\r")));
        if (!ProgramChipSelect()) {
            return 0;
        }
        ++g_dwConfigured;
        return 1;
    }
    RETAILMSG(1, (TEXT("->KV40_IDEConfigure\n\r")));
    g_pMatrix = MapWindow(KV40_BASE_MATRIX, KV40_MATRIX_WINDOW_SIZE);
    g_pSMC = MapWindow(KV40_BASE_SMC, KV40_SMC_WINDOW_SIZE);
    if (g_pMatrix == nullptr || g_pSMC == nullptr) {
        UnmapWindows();
        return 0;
    }
    SETREG32(g_pMatrix + MATRIX_EBI0CSA, MATRIX_EBI0CSA_CS4_CF);
    if (!ProgramChipSelect() || !pio_setup(kPins, kPinCount)) {
        UnmapWindows();
        return 0;
    }
    Sleep(kResetHoldMs);
    pio_set_value(kResetPin, kResetRelease);
    RETAILMSG(1, (TEXT("<-KV40_IDEConfigure\n\r")));
    g_dwConfigured = 1;
    return 1;
}

extern "C" void KV40_IDEUnconfigure(void) {
    if (g_dwConfigured == 0) {
        return;
    }
    if (--g_dwConfigured == 0) {
        UnmapWindows();
    }
}
