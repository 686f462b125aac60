// The interface between the touch library and a board's touch panel layer: the functions the library
// calls, the globals of the layer that it reads, and the records and flags they exchange.
#pragma once

#include "ce_types.h"

// Sample flags (one 32-bit word per sample).
typedef DWORD TOUCH_PANEL_SAMPLE_FLAGS, *PTOUCH_PANEL_SAMPLE_FLAGS;
#define TouchSampleValidFlag 0x01u
#define TouchSampleDownFlag 0x02u
#define TouchSampleIsCalibratedFlag 0x04u   // set by the library
#define TouchSamplePreviousDownFlag 0x08u   // set by the library
#define TouchSampleIgnore 0x10u

// Device capability queries and their records.
#define TPDC_SAMPLE_RATE_ID 0
#define TPDC_CALIBRATION_POINT_COUNT_ID 1
#define TPDC_CALIBRATION_POINT_ID 2

#define TPDC_SAMPLE_RATE_LOW 0
#define TPDC_SAMPLE_RATE_HIGH 1

typedef struct _TPDC_SAMPLE_RATE {
    INT SamplesPerSecondLow;
    INT SamplesPerSecondHigh;
    INT InputSampleRateSetting;  // TPDC_SAMPLE_RATE_LOW or _HIGH
} TPDC_SAMPLE_RATE, *PTPDC_SAMPLE_RATE;
static_assert(sizeof(TPDC_SAMPLE_RATE) == 12, "sample-rate record is 12 bytes");

typedef struct _TPDC_CALIBRATION_POINT_COUNT {
    DWORD flags;
    INT cCalibrationPoints;
} TPDC_CALIBRATION_POINT_COUNT, *PTPDC_CALIBRATION_POINT_COUNT;
static_assert(sizeof(TPDC_CALIBRATION_POINT_COUNT) == 8, "calibration-point count record is 8 bytes");

typedef struct _TPDC_CALIBRATION_POINT {
    INT PointNumber;
    INT cDisplayWidth;
    INT cDisplayHeight;
    INT CalibrationX;  // out
    INT CalibrationY;  // out
} TPDC_CALIBRATION_POINT, *PTPDC_CALIBRATION_POINT;
static_assert(sizeof(TPDC_CALIBRATION_POINT) == 20, "calibration-point record is 20 bytes");

// Modes of TouchPanelSetMode. The library serves the priority modes itself and passes the others on.
#define TPSM_SAMPLERATE_LOW_ID 0
#define TPSM_SAMPLERATE_HIGH_ID 1
#define TPSM_PRIORITY_HIGH_ID 2
#define TPSM_PRIORITY_NORMAL_ID 4

KV_BEGIN_C

// Implemented by the touch panel layer.
LONG DdsiTouchPanelAttach(void);  // the library refuses its load when the result is greater than 1
LONG DdsiTouchPanelDetach(void);
BOOL DdsiTouchPanelEnable(void);
void DdsiTouchPanelDisable(void);
BOOL DdsiTouchPanelGetDeviceCaps(INT iIndex, LPVOID lpOutput);
void DdsiTouchPanelGetPoint(TOUCH_PANEL_SAMPLE_FLAGS *pTipStateFlags, INT *pUncalX, INT *pUncalY);
void DdsiTouchPanelPowerHandler(BOOL bOff);
BOOL DdsiTouchPanelSetMode(INT iIndex, LPVOID lpInput);

// Defined by the touch panel layer, read by the library.
extern DWORD gIntrTouch;         // system interrupt of the pen; SYSINTR_UNDEFINED when none
extern DWORD gIntrTouchChanged;  // optional second (pen-changed) system interrupt; SYSINTR_NOP when none
extern DWORD gTouchIstTimeout;   // time-out of the interrupt thread's wait, in ms

KV_END_C
