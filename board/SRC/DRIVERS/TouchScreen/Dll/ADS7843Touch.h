// The touch panel layer's module state: the pen filter and the sample-rate setting. The touch library
// reads gIntrTouch, gIntrTouchChanged and gTouchIstTimeout (declared with the library's interface).
#pragma once

#include "ce_types.h"

KV_BEGIN_C

extern DWORD gTouchSampleRate;  // samples per second as set by the sample-rate modes
extern DWORD gPenDownSamples;   // successful reads dropped since the last pen-up (stops at 2)
extern LONG gPrevSampleX;       // the previous sample past the drop count, accepted or not
extern LONG gPrevSampleY;
extern LONG gLastSampleX;       // the last accepted sample
extern LONG gLastSampleY;

KV_END_C
