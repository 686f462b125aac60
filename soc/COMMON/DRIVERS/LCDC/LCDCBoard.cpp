// The board display class and the driver's entry: DrvEnableDriver, and GetGPE and DrvGetMasks, through
// which the display framework reaches the one display object.
#include "LCDCBoard.h"

#include "VideoMemory.h"
#include "kv_pins.h"
#include "lcdc_private.h"
#include "pio_lib.h"

#define IOCTL_CONTRAST_SET 0x001CA000u

namespace {

// The LCD lines, applied in this order: the reset line driven high first.
const T_PIN_DESCRIPTOR kLcdPins[] = {
    {"RST", 30, 1, PIN_ATTR_NONE, {0}, PIN_TYPE_OUTPUT},
    {"HSYNC", 65, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"DOTCK", 66, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D2", 70, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D3", 71, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D4", 72, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D5", 73, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D6", 74, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D7", 75, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D10", 78, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D11", 79, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D12", 80, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D14", 82, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D15", 83, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D18", 86, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D19", 87, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D20", 88, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D22", 90, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D23", 91, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A},
    {"D13", 76, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_B},
    {"D21", 81, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_B},
    {"CC", 41, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_B},
};
static_assert(sizeof(kLcdPins) / sizeof(kLcdPins[0]) == 22, "22 LCD lines");

// The panel enable line, applied last.
const T_PIN_DESCRIPTOR kPanelEnablePin = {"EN", 67, 0, PIN_ATTR_NONE, {0}, PIN_TYPE_PERIPH_A};

const WCHAR kContrastKey[] = TEXT("Drivers\\BuiltIn\\Contrast");
const WCHAR kContrastValue[] = TEXT("Contrast");
const WCHAR kContrastDevice[] = TEXT("CTR1:");

// The one display object, created by the framework's first GetGPE call.
GPE *gpDisplay = NULL;

}  // namespace

LCDCBoard::LCDCBoard(DWORD dwVramPhysical, DWORD dwVramHeight, DWORD dwVramWidth, DWORD dwVramBusWidth)
    : LCDC40hw(dwVramPhysical, dwVramHeight, dwVramWidth, dwVramBusWidth) {
    BoardInit();
}

// The framework deletes the display object only before the library is unloaded; a later GetGPE must
// not hand out the deleted object.
LCDCBoard::~LCDCBoard() {
    if (gpDisplay == static_cast<GPE *>(this)) gpDisplay = NULL;
}

// Pins, controller, contrast, panel: the results of the pin set-up and of the contrast request change
// nothing.
BOOL LCDCBoard::BoardInit() {
    pio_setup(kLcdPins, (int)(sizeof(kLcdPins) / sizeof(kLcdPins[0])));
    if (HasRegisterPage()) {
        InitLCDC();
    }
    SendContrast();
    pio_setup(&kPanelEnablePin, 1);
    return TRUE;
}

void LCDCBoard::SendContrast() {
    DWORD contrast = 0;
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kContrastKey, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        if (!LcdcReadDword(hKey, kContrastValue, &contrast)) contrast = 0;
        RegCloseKey(hKey);
    }
    HANDLE hDevice = CreateFileW(kContrastDevice, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
    if (hDevice == INVALID_HANDLE_VALUE) return;
    DeviceIoControl(hDevice, IOCTL_CONTRAST_SET, &contrast, sizeof(contrast), NULL, 0, NULL, NULL);
    CloseHandle(hDevice);
}

GPE *GetGPE() {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> GetGPE\n\r")));
    if (gpDisplay == NULL) {
        VideoMemoryDescription vram = ReadVideoMemoryDescription();
        DEBUGMSG(ZONE_INIT, (TEXT("GetGPE::Creating a new LCDC4xhw\n\r")));
        gpDisplay = new LCDCBoard(vram.dwAddress, vram.dwHeightInPixel, vram.dwWidthInPixel, vram.dwBusWidth);
    }
    DEBUGMSG(ZONE_ENTER, (TEXT("<- GetGPE\n\r")));
    return gpDisplay;
}

ULONG *DrvGetMasks() {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> DrvGetMasks\n\r")));
    ULONG *masks = gpDisplay ? static_cast<LCDC4xhw *>(gpDisplay)->GetMasks() : NULL;
    DEBUGMSG(ZONE_ENTER, (TEXT("<- DrvGetMasks\n\r")));
    return masks;
}

extern "C" KV_EXPORT BOOL DrvEnableDriver(ULONG iEngineVersion, ULONG cj, DRVENABLEDATA *pded,
                                          PENGCALLBACKS pEngCallbacks) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> DrvEnableDriver\n\r")));
    DEBUGMSG(ZONE_ENTER, (TEXT("<- DrvEnableDriver\n\r")));
    return GPEEnableDriver(iEngineVersion, cj, pded, pEngCallbacks);
}

void GetFrameBufferView(GPE *pDisplay, void **ppAddress, DWORD *pSize) {
    ULONG phys = 0, size = 0;
    static_cast<DDGPE *>(pDisplay)->GetPhysicalVideoMemory(&phys, &size);
    GPESurf *primary = pDisplay->PrimarySurface();
    *ppAddress = primary ? primary->Buffer() : NULL;
    *pSize = size;
}
