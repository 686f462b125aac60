// Affine calibration of raw touch coordinates: each display axis is a * rawX + b * rawY + c, fitted by
// least squares to the calibration points. Coefficients are kept in fixed point, so applying them costs
// a few integer multiplications per sample.
#pragma once

#include <stdint.h>

#include "ce_types.h"

constexpr unsigned TOUCH_CAL_FRAC_BITS = 16;
constexpr INT TOUCH_CAL_MIN_POINTS = 3;

struct TouchCalAxis {
    int64_t a, b, c;  // TOUCH_CAL_FRAC_BITS fractional bits
};

struct TouchCalibration {
    bool valid;
    TouchCalAxis x, y;
};

// Fits the mapping from count raw points to their display points. Returns false, leaving *out alone,
// for fewer than TOUCH_CAL_MIN_POINTS points, raw points on one line, or a mapping out of range.
bool TouchCalFit(INT count, const INT *screenX, const INT *screenY, const INT *rawX, const INT *rawY,
                 TouchCalibration *out);

// Applies a valid calibration to one raw point.
void TouchCalApply(const TouchCalibration &cal, INT rawX, INT rawY, INT *x, INT *y);
