// The test stand-in for the SPI driver's "SPI2:" instance: what the touch layer's tests set and read.
#pragma once

#include "ce_types.h"

// How the stand-in answers one touch conversion.
enum FakeSpiMode : DWORD {
    FAKESPI_OK = 0,     // TRUE, 2 bytes
    FAKESPI_FAIL = 1,   // FALSE
    FAKESPI_SHORT = 2,  // TRUE, but 1 byte
};

// Exports of fakespi.dll (looked up by name).
typedef void (*PFN_FAKESPI_SET_POSITION)(DWORD x, DWORD y);  // answers while no scripted answer is left
typedef void (*PFN_FAKESPI_QUEUE)(DWORD mode, DWORD value);  // one scripted answer, first in first out
typedef DWORD (*PFN_FAKESPI_COMMANDS)(BYTE *out, DWORD max);  // command bytes received, oldest first
typedef LONG (*PFN_FAKESPI_OPEN_COUNT)(void);
typedef void (*PFN_FAKESPI_LAST_OPEN)(DWORD *access, DWORD *share);
