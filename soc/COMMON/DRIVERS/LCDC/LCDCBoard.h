// LCDCBoard: the display object of the KV7140DK. It adds what belongs to the board rather than to the
// chip: the LCD pins, the LCD reset line, the panel enable line and the contrast sent to the outside
// contrast device "CTR1:". Everything else comes from LCDC40hw and LCDC4xhw.
#pragma once

#include "LCDC40hw.h"
#include "ce_ddhal.h"

class LCDCBoard : public LCDC40hw {
public:
    LCDCBoard(DWORD dwVramPhysical, DWORD dwVramHeight, DWORD dwVramWidth, DWORD dwVramBusWidth);
    ~LCDCBoard() override;

private:
    BOOL BoardInit();
    static void SendContrast();
};

// DirectDraw callbacks of the driver (in its surface callback table and its HAL information).
DWORD HalFlip(LPDDHAL_FLIPDATA pd);
DWORD HalGetDriverInfo(LPDDHAL_GETDRIVERINFODATA pd);

// The video-memory-base request of the driver-information callback: the virtual address of the
// primary surface's pixels and the video memory's size in bytes.
void GetFrameBufferView(GPE *pDisplay, void **ppAddress, DWORD *pSize);
