// The touch panel layer under the touch library: the pen interrupt, the converter reads through the
// SPI driver, the filter that decides which pen-down samples count, capabilities and the calibration
// targets.
#include "ADS7843Touch.h"

#include "ADS7843SPI.h"
#include "pio_lib.h"
#include "touch_ddsi.h"

namespace {

const WCHAR kSpiDeviceName[] = u"SPI2:";
const unsigned kPenPin = 15;  // PA15, "PIO_ADS7843_PENIRQ": low while the pen is down
const DWORD kPenIrq = IRQ_PIO_BASE + kPenPin;

const DWORD kSettleMs = 6;           // pen settling time before each read
const DWORD kPenDownTimeoutMs = 3;   // next read while the pen stays down
const DWORD kDroppedSamples = 2;     // successful reads dropped after each pen-down
const LONG kMaxJump = 40;            // largest accepted move between two samples, per axis

// Sample-rate settings. The capability record reports 30 as the lowest and 10 as the highest rate; the
// low-rate mode selects 10 and the high-rate mode 30. Sampling itself never depends on the setting.
const DWORD kSampleRate30 = 30;
const DWORD kSampleRate10 = 10;
const INT kCalibrationPoints = 5;
const INT kTargetMarginDivisor = 10;  // targets sit 2 x (size / 10) from the edges
const INT kTargetMarginTenths = 2;

bool PenDown() { return pio_get_value(kPenPin) == 0; }

LONG Distance(LONG a, LONG b) { return a > b ? a - b : b - a; }

// A sample too far from the previous one is a glitch; a previous coordinate of 0 disables the test.
bool Jumped(LONG x, LONG y) {
    if (gPrevSampleX == 0 || gPrevSampleY == 0) return false;
    return Distance(gPrevSampleX, x) > kMaxJump || Distance(gPrevSampleY, y) > kMaxJump;
}

TOUCH_PANEL_SAMPLE_FLAGS PenDownSample(INT *x, INT *y) {
    if (!ADS7843ReadXY((DWORD *)x, (DWORD *)y)) return TouchSampleIgnore;
    if (gPenDownSamples < kDroppedSamples) {
        ++gPenDownSamples;
        return TouchSampleIgnore;
    }
    TOUCH_PANEL_SAMPLE_FLAGS flags = TouchSampleIgnore;
    if (!Jumped(*x, *y)) {
        flags = TouchSampleValidFlag | TouchSampleDownFlag;
        gLastSampleX = *x;
        gLastSampleY = *y;
    }
    gPrevSampleX = *x;
    gPrevSampleY = *y;
    return flags;
}

TOUCH_PANEL_SAMPLE_FLAGS PenUpSample(INT *x, INT *y) {
    *x = gLastSampleX;
    *y = gLastSampleY;
    gPrevSampleX = 0;
    gPrevSampleY = 0;
    gPenDownSamples = 0;
    return TouchSampleValidFlag;
}

void InvalidCapsParameter() {
    TOUCH_ERROR_LOCATION();
    NKDbgPrintfW(u"TouchPanelGetDeviceCaps: invalid parameter.\r\n");
    SetLastError(ERROR_INVALID_PARAMETER);
}

BOOL GetCalibrationPoint(TPDC_CALIBRATION_POINT *point) {
    INT w = point->cDisplayWidth, h = point->cDisplayHeight;
    INT m = kTargetMarginTenths * (w / kTargetMarginDivisor);
    INT n = kTargetMarginTenths * (h / kTargetMarginDivisor);
    switch ((DWORD)point->PointNumber) {
        case 0:
            point->CalibrationX = w / 2;
            point->CalibrationY = h / 2;
            return TRUE;
        case 1:
            point->CalibrationX = m;
            point->CalibrationY = n;
            return TRUE;
        case 2:
            point->CalibrationX = m;
            point->CalibrationY = h - n;
            return TRUE;
        case 3:
            point->CalibrationX = w - m;
            point->CalibrationY = h - n;
            return TRUE;
        case 4:
            point->CalibrationX = w - m;
            point->CalibrationY = n;
            return TRUE;
        default:
            point->CalibrationX = w / 2;
            point->CalibrationY = h / 2;
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
    }
}

}  // namespace

extern "C" {

DWORD gIntrTouch = SYSINTR_UNDEFINED;
DWORD gIntrTouchChanged = SYSINTR_NOP;
DWORD gTouchIstTimeout = INFINITE;
DWORD gTouchSampleRate = kSampleRate30;
DWORD gPenDownSamples = 0;
LONG gPrevSampleX = 0;
LONG gPrevSampleY = 0;
LONG gLastSampleX = 0;
LONG gLastSampleY = 0;

LONG DdsiTouchPanelAttach(void) { return 0; }

LONG DdsiTouchPanelDetach(void) { return 0; }

BOOL DdsiTouchPanelEnable(void) {
    DWORD irq = kPenIrq;
    SetLastError(0);
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof(irq), &gIntrTouch, sizeof(gIntrTouch), nullptr)) {
        NKDbgPrintfW(u"ERROR: Failed to request the gIntrTouch sysintr, errorcode = %d \r\n", GetLastError());
        gIntrTouch = SYSINTR_UNDEFINED;
        return FALSE;
    }
    if (!InitializeSPIDriver(kSpiDeviceName)) {
        DdsiTouchPanelDisable();
        return FALSE;
    }
    return TRUE;
}

void DdsiTouchPanelDisable(void) {
    DeinitializeSPIDriver();
    if (gIntrTouch != SYSINTR_UNDEFINED) {
        if (!KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &gIntrTouch, sizeof(gIntrTouch), nullptr, 0, nullptr)) {
            TOUCH_ERROR_LOCATION();
            NKDbgPrintfW(u"ERROR: Failed to release the gIntrTouch sysintr (PIO_ADS7843_PENIRQ)\r\n");
        }
        gIntrTouch = SYSINTR_UNDEFINED;
    }
}

BOOL DdsiTouchPanelGetDeviceCaps(INT iIndex, LPVOID lpOutput) {
    if (!lpOutput) {
        InvalidCapsParameter();
        return FALSE;
    }
    switch (iIndex) {
        case TPDC_SAMPLE_RATE_ID: {
            TPDC_SAMPLE_RATE *rate = (TPDC_SAMPLE_RATE *)lpOutput;
            rate->SamplesPerSecondLow = kSampleRate30;
            rate->SamplesPerSecondHigh = kSampleRate10;
            rate->InputSampleRateSetting =
                gTouchSampleRate == kSampleRate30 ? TPDC_SAMPLE_RATE_LOW : TPDC_SAMPLE_RATE_HIGH;
            return TRUE;
        }
        case TPDC_CALIBRATION_POINT_COUNT_ID: {
            TPDC_CALIBRATION_POINT_COUNT *count = (TPDC_CALIBRATION_POINT_COUNT *)lpOutput;
            count->flags = 0;
            count->cCalibrationPoints = kCalibrationPoints;
            return TRUE;
        }
        case TPDC_CALIBRATION_POINT_ID:
            return GetCalibrationPoint((TPDC_CALIBRATION_POINT *)lpOutput);
        default:
            InvalidCapsParameter();
            return FALSE;
    }
}

void DdsiTouchPanelGetPoint(TOUCH_PANEL_SAMPLE_FLAGS *pTipStateFlags, INT *pUncalX, INT *pUncalY) {
    Sleep(kSettleMs);
    if (PenDown()) {
        *pTipStateFlags = PenDownSample(pUncalX, pUncalY);
        gTouchIstTimeout = kPenDownTimeoutMs;
    } else {
        *pTipStateFlags = PenUpSample(pUncalX, pUncalY);
        gTouchIstTimeout = INFINITE;
    }
    InterruptDone(gIntrTouch);
}

void DdsiTouchPanelPowerHandler(BOOL) {}

BOOL DdsiTouchPanelSetMode(INT iIndex, LPVOID) {
    switch (iIndex) {
        case TPSM_SAMPLERATE_LOW_ID:
            gTouchSampleRate = kSampleRate10;
            return TRUE;
        case TPSM_SAMPLERATE_HIGH_ID:
            gTouchSampleRate = kSampleRate30;
            return TRUE;
        default:
            return FALSE;
    }
}

}  // extern "C"
