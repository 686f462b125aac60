// The video-memory description of the board, from HKLM "Drivers\\Display\\LCDC".
#pragma once

#include "ce_types.h"

struct VideoMemoryDescription {
    DWORD dwWidthInPixel;   // line length of video memory
    DWORD dwHeightInPixel;  // lines
    DWORD dwAddress;        // physical address
    DWORD dwBusWidth;       // data-bus width for the 2D engine
};

// The four values are taken together: when the key cannot be opened, "Bpp" is missing or any of them
// cannot be read (or a width or height is 0), all four defaults apply.
VideoMemoryDescription ReadVideoMemoryDescription();
