// The video-memory description.
#include "VideoMemory.h"

#include "lcdc_private.h"

namespace {
// Initialised by position, so the values must stay in the member order of the struct: width,
// height, address, bus width.
const VideoMemoryDescription kDefaultVideoMemory = {1024, 1024, 0x70000000, 16};
}

VideoMemoryDescription ReadVideoMemoryDescription() {
    VideoMemoryDescription d = kDefaultVideoMemory;
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LCDC_REG_KEY, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS) {
        DEBUGMSG(ZONE_ERROR, (TEXT("An error occured while attempting to read registry\n\r")));
        return d;
    }
    // Only the presence of this value matters here; what is read is not returned. If it is
    // missing, d still holds the untouched defaults.
    DWORD bpp = 0;
    if (!LcdcReadDword(hKey, TEXT("Bpp"), &bpp)) {
        RETAILMSG(1, (TEXT("An error occured while attempting to read registry : No Bpp format specified\n\r")));
    } else if (!(LcdcReadDword(hKey, TEXT("VRAMWidthInPixel"), &d.dwWidthInPixel) && d.dwWidthInPixel != 0 &&
                 LcdcReadDword(hKey, TEXT("VRAMHeightInPixel"), &d.dwHeightInPixel) && d.dwHeightInPixel != 0 &&
                 LcdcReadDword(hKey, TEXT("VRAMAddress"), &d.dwAddress) &&
                 LcdcReadDword(hKey, TEXT("VRAMBusWidth"), &d.dwBusWidth))) {
        RETAILMSG(1, (TEXT("An error occured while attempting to read registry : Invalid Video Memory description. "
                           "Using default settings\n\r")));
        // The reads write straight into d, so a late failure leaves it mixed: width 800 followed
        // by height 0 would give 800 x 0 at the default address.
        d = kDefaultVideoMemory;
    }
    RegCloseKey(hKey);
    return d;
}
