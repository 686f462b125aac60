// The window system's input and calibration calls that drivers and programs make: key events to the
// input system, the virtual-key to scan-code map and the touch calibration screen.
#pragma once

#include "ce_types.h"

// keybd_event flags.
#define KEYEVENTF_EXTENDEDKEY 0x0001u
#define KEYEVENTF_KEYUP 0x0002u

// MapVirtualKeyW map types.
#define MAPVK_VK_TO_VSC 0u

// Virtual keys the board's keys use.
#define VK_RETURN 0x0Du
#define VK_UP 0x26u

KV_BEGIN_C

// Sends one key event to the input system.
void keybd_event(BYTE bVk, BYTE bScan, DWORD dwFlags, DWORD dwExtraInfo);
// Map type 0: the scan code of a virtual key (extended keys answer above 0xFF: 0xE0xx); 0 when unknown.
UINT MapVirtualKeyW(UINT uCode, UINT uMapType);
// Runs the touch calibration screen.
BOOL TouchCalibrate(void);

KV_END_C

#define MapVirtualKey MapVirtualKeyW
