/*
 * Solves the least-squares equations in double, on deviations from the means, then rounds the
 * coefficients to fixed point. The raw-point sums do not depend on the display axis, so
 * TouchCalFit computes them once for both FitAxis calls. Applying a calibration uses integers
 * only.
 */
#include "touch_cal.h"

#include <limits.h>
#include <math.h>

namespace {

const double kFixedOne = (double)(1u << TOUCH_CAL_FRAC_BITS);
// Bounds that keep a * rawX + b * rawY + c inside 64 bits for any 32-bit raw point.
const double kMaxScale = (double)(1u << 14);
const double kMaxOffset = (double)INT_MAX;
// Raw points closer to one line than this (relative) give no usable fit.
const double kMinDeterminantRatio = 1e-6;

// Sums of the raw points and one display axis, taken about their means.
struct Moments {
    // uu, vv and uv are sums of products of deviations, not divided by the count.
    double meanU, meanV, uu, vv, uv;
};

Moments RawMoments(INT n, const INT *u, const INT *v) {
    Moments m = {};
    for (INT i = 0; i < n; ++i) {
        m.meanU += u[i];
        m.meanV += v[i];
    }
    m.meanU /= n;
    m.meanV /= n;
    for (INT i = 0; i < n; ++i) {
        double du = u[i] - m.meanU, dv = v[i] - m.meanV;
        m.uu += du * du;
        m.vv += dv * dv;
        m.uv += du * dv;
    }
    return m;
}

bool FitAxis(INT n, const Moments &m, const INT *u, const INT *v, const INT *target, TouchCalAxis *axis) {
    double mean = 0, ut = 0, vt = 0;
    for (INT i = 0; i < n; ++i) mean += target[i];
    mean /= n;
    for (INT i = 0; i < n; ++i) {
        double dt = target[i] - mean;
        ut += (u[i] - m.meanU) * dt;
        vt += (v[i] - m.meanV) * dt;
    }
    // Cramer's rule for uu*a + uv*b = ut and uv*a + vv*b = vt; TouchCalFit has already rejected a
    // zero determinant.
    double det = m.uu * m.vv - m.uv * m.uv;
    double a = (ut * m.vv - vt * m.uv) / det;
    double b = (vt * m.uu - ut * m.uv) / det;
    double c = mean - a * m.meanU - b * m.meanV;
    if (!isfinite(a) || !isfinite(b) || !isfinite(c) || fabs(a) > kMaxScale || fabs(b) > kMaxScale ||
        fabs(c) > kMaxOffset) {
        return false;
    }
    axis->a = llround(a * kFixedOne);
    axis->b = llround(b * kFixedOne);
    axis->c = llround(c * kFixedOne);
    return true;
}

INT ApplyAxis(const TouchCalAxis &axis, INT u, INT v) {
    // Each product stays within 2^30 * 2^31 = 2^61, so the sum fits. The added half rounds: 2.5 is
    // 163840, plus 32768 is 196608, which shifts to 3; -2.5 gives -2.
    int64_t sum = axis.a * u + axis.b * v + axis.c + (int64_t(1) << (TOUCH_CAL_FRAC_BITS - 1));
    int64_t value = sum >> TOUCH_CAL_FRAC_BITS;  // arithmetic shift: rounds half up
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (INT)value;
}

}  // namespace

bool TouchCalFit(INT count, const INT *screenX, const INT *screenY, const INT *rawX, const INT *rawY,
                 TouchCalibration *out) {
    if (count < TOUCH_CAL_MIN_POINTS || !screenX || !screenY || !rawX || !rawY || !out) return false;
    Moments m = RawMoments(count, rawX, rawY);
    double det = m.uu * m.vv - m.uv * m.uv;
    // Comparing with uu * vv makes the test independent of scale. Raw points (0,0), (1,1), (2,2)
    // give uu = vv = uv = 2 and a determinant of 0, so they fail; identical points fail too, as 0
    // > 0 is false.
    if (!(det > kMinDeterminantRatio * m.uu * m.vv)) return false;
    TouchCalibration cal = {};
    if (!FitAxis(count, m, rawX, rawY, screenX, &cal.x) || !FitAxis(count, m, rawX, rawY, screenY, &cal.y)) {
        return false;
    }
    cal.valid = true;
    *out = cal;
    return true;
}

void TouchCalApply(const TouchCalibration &cal, INT rawX, INT rawY, INT *x, INT *y) {
    *x = ApplyAxis(cal.x, rawX, rawY);
    *y = ApplyAxis(cal.y, rawX, rawY);
}
