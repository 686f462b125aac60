// Host-side control of the input system and calibration screen stand-ins, and of system suspend, for the
// tests and the board simulator. Drivers never include this header.
#pragma once

#include <string>
#include <vector>

#include "ce_platform.h"

namespace kv {

// ---- Key events -------------------------------------------------------------------------------
// One keybd_event call as the input system received it.
struct KeyEvent {
    BYTE vk;
    BYTE scan;
    DWORD flags;
    DWORD extra;
    DWORD tick;  // GetTickCount when the event was taken (after any block)
};
std::vector<KeyEvent> KeyEvents();  // every event so far, in order
void KeyEventsClear();
// Every following keybd_event blocks the caller this many simulated milliseconds before it is taken
// (0: no block).
void KeyEventsSetBlock(DWORD ms);

// ---- Calibration screen -----------------------------------------------------------------------
unsigned TouchCalibrateCalls();  // TouchCalibrate calls so far

// ---- System suspend ---------------------------------------------------------------------------
struct WakeResult {
    bool woke;      // false: nothing woke the system within the time-out
    DWORD sysintr;  // the wake-enabled system interrupt that woke it
    DWORD irq;      // its interrupt number
};
// Powers every driver down, waits (up to timeoutMs simulated milliseconds) until the line of a
// wake-enabled system interrupt fires, powers every driver up and reports what woke the system.
WakeResult SystemSuspend(DWORD timeoutMs);

}  // namespace kv
