// The touch driver's exports, as the graphics system and its calibration screen call them. Calibrated
// coordinates are display pixels.
#pragma once

#include "touch_ddsi.h"

// Receives every pen sample the library delivers (pen-down samples and the pen-up that ends them). It
// runs on the touch interrupt thread and must not call TouchPanelEnable, TouchPanelDisable or
// TouchPanelSetMode, which wait for that thread.
typedef BOOL (*PFN_TOUCH_PANEL_CALLBACK)(TOUCH_PANEL_SAMPLE_FLAGS Flags, INT X, INT Y);

KV_BEGIN_C

BOOL TouchPanelEnable(PFN_TOUCH_PANEL_CALLBACK pfnCallback);
void TouchPanelDisable(void);
BOOL TouchPanelGetDeviceCaps(INT iIndex, LPVOID lpOutput);
BOOL TouchPanelSetMode(INT iIndex, LPVOID lpInput);
void TouchPanelPowerHandler(BOOL bOff);
void TouchPanelCalibrateAPoint(INT UncalX, INT UncalY, INT *pCalX, INT *pCalY);
// Waits for one touch (pen down, then up) and returns its raw position; FALSE when aborted, when the
// panel is not enabled or when another read is in progress.
BOOL TouchPanelReadCalibrationPoint(INT *pUncalX, INT *pUncalY);
void TouchPanelReadCalibrationAbort(void);
BOOL TouchPanelSetCalibration(INT cCalibrationPoints, INT *pScreenXBuffer, INT *pScreenYBuffer,
                              INT *pUncalXBuffer, INT *pUncalYBuffer);

// Library entry of the touch driver.
BOOL TouchPanelDllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved);

KV_END_C

// Pointer types for hosts that look the exports up by name.
typedef BOOL (*PFN_TOUCH_PANEL_ENABLE)(PFN_TOUCH_PANEL_CALLBACK);
typedef void (*PFN_TOUCH_PANEL_DISABLE)(void);
typedef BOOL (*PFN_TOUCH_PANEL_GET_DEVICE_CAPS)(INT, LPVOID);
typedef BOOL (*PFN_TOUCH_PANEL_SET_MODE)(INT, LPVOID);
typedef void (*PFN_TOUCH_PANEL_POWER_HANDLER)(BOOL);
typedef void (*PFN_TOUCH_PANEL_CALIBRATE_A_POINT)(INT, INT, INT *, INT *);
typedef BOOL (*PFN_TOUCH_PANEL_READ_CALIBRATION_POINT)(INT *, INT *);
typedef void (*PFN_TOUCH_PANEL_READ_CALIBRATION_ABORT)(void);
typedef BOOL (*PFN_TOUCH_PANEL_SET_CALIBRATION)(INT, INT *, INT *, INT *, INT *);
