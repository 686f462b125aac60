// The touch library: the TouchPanel entry points, the touch interrupt thread, calibration and the
// delivery of pen events. Every call into the touch panel layer runs under one critical section, except
// attach and detach (from the library entry) and the layer's disable at the start of each enable.
#include "touch_panel.h"

#include "ce_platform.h"
#include "touch_cal.h"

// Debug zones of the touch driver.
#define ZONE_BIT_INIT 0
#define ZONE_BIT_IST 1
#define ZONE_BIT_CALIBRATE 2
#define ZONE_BIT_SAMPLES 3
#define ZONE_BIT_WARNING 14
#define ZONE_BIT_ERROR 15
#define ZONE_INIT DEBUGZONE(ZONE_BIT_INIT)
#define ZONE_IST DEBUGZONE(ZONE_BIT_IST)
#define ZONE_CALIBRATE DEBUGZONE(ZONE_BIT_CALIBRATE)
#define ZONE_SAMPLES DEBUGZONE(ZONE_BIT_SAMPLES)
#define ZONE_WARNING DEBUGZONE(ZONE_BIT_WARNING)
#define ZONE_ERROR DEBUGZONE(ZONE_BIT_ERROR)

DBGPARAM dpCurSettings = {
    u"TouchPanel",
    {u"Init", u"Ist", u"Calibrate", u"Samples", u"", u"", u"", u"", u"", u"", u"", u"", u"", u"", u"Warning",
     u"Error"},
    (1u << ZONE_BIT_INIT) | (1u << ZONE_BIT_WARNING) | (1u << ZONE_BIT_ERROR)};

namespace {

const WCHAR kTouchKey[] = u"\\Drivers\\BuiltIn\\Touch";
const WCHAR kPriorityValue[] = u"Priority256";
const DWORD kDefaultIstPriority = 109;
const DWORD kLowestPriority256 = 255;
// The high-priority mode runs the interrupt thread one level above its configured priority.
const int kHighPriorityBoost = 1;

const DWORD kPenEvent = 0;      // index of the pen event in the thread's wait
const DWORD kChangedEvent = 1;  // index of the pen-changed event

// A touch being collected for TouchPanelReadCalibrationPoint.
struct CalibrationRead {
    bool busy;        // a reader waits (or has not yet picked up its result)
    bool collecting;  // samples go to the read instead of the callback
    bool done;        // a point was taken
    HANDLE event;     // the reader's, signalled when the read ends
    LONGLONG sumX, sumY;
    LONG samples;
    INT x, y;
};

struct TouchLib {
    CRITICAL_SECTION cs;          // around every layer call and the state the thread shares
    CRITICAL_SECTION enableLock;  // serialises enable and disable (held while the thread is joined)
    bool enabled;
    PFN_TOUCH_PANEL_CALLBACK callback;
    HANDLE events[2];  // pen event, pen-changed event (when the layer has one)
    DWORD eventCount;
    DWORD changedSysIntr;  // bound pen-changed system interrupt, SYSINTR_NOP when none
    HANDLE thread;
    volatile LONG stop;
    DWORD priority;  // "Priority256"
    bool highPriority;
    bool previousDown;
    TouchCalibration cal;
    INT displayWidth, displayHeight;  // from the last calibration-point answer; 0 = unknown
    CalibrationRead read;
};

TouchLib g;

bool HasChangedInterrupt() { return gIntrTouchChanged != SYSINTR_NOP && gIntrTouchChanged != SYSINTR_UNDEFINED; }

DWORD ReadIstPriority() {
    DWORD priority = kDefaultIstPriority;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTouchKey, 0, 0, &key) != ERROR_SUCCESS) return priority;
    DWORD value = 0, size = sizeof(value), type = 0;
    if (RegQueryValueExW(key, kPriorityValue, nullptr, &type, (LPBYTE)&value, &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof(value)) {
        if (value <= kLowestPriority256) {
            priority = value;
        } else {
            DEBUGMSG(ZONE_WARNING, (u"TouchPanel: Priority256 %u out of range, using %u\r\n", value, priority));
        }
    }
    RegCloseKey(key);
    return priority;
}

int EffectivePriority() {
    int p = (int)g.priority;
    if (g.highPriority && p >= kHighPriorityBoost) p -= kHighPriorityBoost;
    return p;
}

INT Clamp(INT v, INT limit) {
    if (limit <= 0) return v;
    if (v < 0) return 0;
    return v >= limit ? limit - 1 : v;
}

// With g.cs held: the raw point in display pixels when calibrated; false when not calibrated.
bool Calibrate(INT rawX, INT rawY, INT *x, INT *y) {
    if (!g.cal.valid) return false;
    TouchCalApply(g.cal, rawX, rawY, x, y);
    *x = Clamp(*x, g.displayWidth);
    *y = Clamp(*y, g.displayHeight);
    return true;
}

// With g.cs held: ends a calibration read and wakes its reader.
void FinishRead(bool tookPoint) {
    g.read.collecting = false;
    g.read.done = tookPoint;
    SetEvent(g.read.event);
}

// With g.cs held: a calibration read takes the pen-down samples and ends at pen-up with their mean.
void CollectForRead(bool down, INT x, INT y) {
    if (down) {
        g.read.sumX += x;
        g.read.sumY += y;
        ++g.read.samples;
    } else if (g.read.samples > 0) {
        g.read.x = (INT)(g.read.sumX / g.read.samples);
        g.read.y = (INT)(g.read.sumY / g.read.samples);
        DEBUGMSG(ZONE_CALIBRATE, (u"TouchPanel: calibration point %d,%d\r\n", g.read.x, g.read.y));
        FinishRead(true);
    }
}

// Takes one sample from the layer and hands it on: to a calibration read, or calibrated to the callback.
void ServeSample() {
    TOUCH_PANEL_SAMPLE_FLAGS flags = 0;
    INT x = 0, y = 0;
    PFN_TOUCH_PANEL_CALLBACK callback = nullptr;
    EnterCriticalSection(&g.cs);
    DdsiTouchPanelGetPoint(&flags, &x, &y);
    bool deliver = false;
    if ((flags & TouchSampleValidFlag) && !(flags & TouchSampleIgnore)) {
        bool down = (flags & TouchSampleDownFlag) != 0;
        bool wasDown = g.previousDown;
        g.previousDown = down;
        // A pen-up after a pen-up (a late edge of the same release) carries nothing new.
        if (down || wasDown) {
            if (g.read.collecting) {
                CollectForRead(down, x, y);
            } else {
                if (wasDown) flags |= TouchSamplePreviousDownFlag;
                if (Calibrate(x, y, &x, &y)) flags |= TouchSampleIsCalibratedFlag;
                callback = g.callback;
                deliver = callback != nullptr;
            }
        }
    }
    LeaveCriticalSection(&g.cs);
    if (deliver) {
        DEBUGMSG(ZONE_SAMPLES, (u"TouchPanel: sample 0x%02x %d,%d\r\n", flags, x, y));
        callback(flags, x, y);
    }
}

DWORD TouchIst(LPVOID) {
    DEBUGMSG(ZONE_IST, (u"TouchPanel: interrupt thread running\r\n"));
    for (;;) {
        DWORD wait = WaitForMultipleObjects(g.eventCount, g.events, FALSE, gTouchIstTimeout);
        if (g.stop) break;
        if (wait == WAIT_FAILED) {
            DEBUGMSG(ZONE_ERROR, (u"TouchPanel: interrupt wait failed (%u)\r\n", GetLastError()));
            break;
        }
        ServeSample();
        if (wait == WAIT_OBJECT_0 + kChangedEvent) InterruptDone(g.changedSysIntr);
    }
    DEBUGMSG(ZONE_IST, (u"TouchPanel: interrupt thread ends\r\n"));
    return 0;
}

void CloseEvents() {
    for (DWORD i = 0; i < g.eventCount; ++i) CloseHandle(g.events[i]);
    g.eventCount = 0;
}

// With g.cs held: binds the layer's interrupts to the thread's events; on failure nothing stays bound.
bool BindInterrupts() {
    if (!InterruptInitialize(gIntrTouch, g.events[kPenEvent], nullptr, 0)) {
        DEBUGMSG(ZONE_ERROR, (u"TouchPanelEnable: InterruptInitialize(%u) failed\r\n", gIntrTouch));
        return false;
    }
    if (g.eventCount > kChangedEvent) {
        if (!InterruptInitialize(gIntrTouchChanged, g.events[kChangedEvent], nullptr, 0)) {
            DEBUGMSG(ZONE_ERROR, (u"TouchPanelEnable: InterruptInitialize(%u) failed\r\n", gIntrTouchChanged));
            InterruptDisable(gIntrTouch);
            return false;
        }
        g.changedSysIntr = gIntrTouchChanged;
    }
    return true;
}

// With g.cs held.
void UnbindInterrupts() {
    InterruptDisable(gIntrTouch);
    if (g.changedSysIntr != SYSINTR_NOP) {
        InterruptDisable(g.changedSysIntr);
        g.changedSysIntr = SYSINTR_NOP;
    }
}

// With g.enableLock held: stops the thread, unbinds, disables the layer and ends a calibration read.
void DisableLocked() {
    if (g.thread) {
        InterlockedExchange(&g.stop, 1);
        SetEvent(g.events[kPenEvent]);
        WaitForSingleObject(g.thread, INFINITE);
        CloseHandle(g.thread);
        g.thread = nullptr;
        g.stop = 0;
    }
    EnterCriticalSection(&g.cs);
    if (g.read.collecting) FinishRead(false);
    if (g.enabled) UnbindInterrupts();
    DdsiTouchPanelDisable();
    g.enabled = false;
    g.callback = nullptr;
    g.previousDown = false;
    LeaveCriticalSection(&g.cs);
    CloseEvents();
}

bool CreateEvents() {
    DWORD wanted = HasChangedInterrupt() ? 2 : 1;
    for (g.eventCount = 0; g.eventCount < wanted; ++g.eventCount) {
        g.events[g.eventCount] = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!g.events[g.eventCount]) {
            CloseEvents();
            return false;
        }
    }
    return true;
}

bool EnableLocked(PFN_TOUCH_PANEL_CALLBACK callback) {
    if (g.enabled || g.thread) DisableLocked();
    DdsiTouchPanelDisable();
    if (!CreateEvents()) {
        DEBUGMSG(ZONE_ERROR, (u"TouchPanelEnable: cannot create the interrupt events\r\n"));
        return false;
    }
    EnterCriticalSection(&g.cs);
    bool ok = DdsiTouchPanelEnable() != FALSE;
    if (ok && !BindInterrupts()) {
        DdsiTouchPanelDisable();
        ok = false;
    }
    if (ok) {
        g.callback = callback;
        g.previousDown = false;
        g.enabled = true;
    }
    LeaveCriticalSection(&g.cs);
    if (!ok) {
        CloseEvents();
        return false;
    }
    g.priority = ReadIstPriority();
    g.thread = CreateThread(nullptr, 0, TouchIst, nullptr, CREATE_SUSPENDED, nullptr);
    if (!g.thread) {
        DEBUGMSG(ZONE_ERROR, (u"TouchPanelEnable: cannot create the interrupt thread\r\n"));
        DisableLocked();
        return false;
    }
    CeSetThreadPriority(g.thread, EffectivePriority());
    ResumeThread(g.thread);
    DEBUGMSG(ZONE_INIT, (u"TouchPanelEnable: enabled, interrupt thread priority %d\r\n", EffectivePriority()));
    return true;
}

}  // namespace

extern "C" {

BOOL TouchPanelEnable(PFN_TOUCH_PANEL_CALLBACK pfnCallback) {
    if (!pfnCallback) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnterCriticalSection(&g.enableLock);
    bool ok = EnableLocked(pfnCallback);
    LeaveCriticalSection(&g.enableLock);
    return ok ? TRUE : FALSE;
}

void TouchPanelDisable(void) {
    EnterCriticalSection(&g.enableLock);
    DisableLocked();
    LeaveCriticalSection(&g.enableLock);
    DEBUGMSG(ZONE_INIT, (u"TouchPanelDisable: disabled\r\n"));
}

BOOL TouchPanelGetDeviceCaps(INT iIndex, LPVOID lpOutput) {
    EnterCriticalSection(&g.cs);
    BOOL ok = DdsiTouchPanelGetDeviceCaps(iIndex, lpOutput);
    if (ok && iIndex == TPDC_CALIBRATION_POINT_ID) {
        const TPDC_CALIBRATION_POINT *point = (const TPDC_CALIBRATION_POINT *)lpOutput;
        g.displayWidth = point->cDisplayWidth;
        g.displayHeight = point->cDisplayHeight;
    }
    LeaveCriticalSection(&g.cs);
    return ok;
}

BOOL TouchPanelSetMode(INT iIndex, LPVOID lpInput) {
    if (iIndex == TPSM_PRIORITY_HIGH_ID || iIndex == TPSM_PRIORITY_NORMAL_ID) {
        EnterCriticalSection(&g.enableLock);
        g.highPriority = iIndex == TPSM_PRIORITY_HIGH_ID;
        if (g.thread) CeSetThreadPriority(g.thread, EffectivePriority());
        LeaveCriticalSection(&g.enableLock);
        return TRUE;
    }
    EnterCriticalSection(&g.cs);
    BOOL ok = DdsiTouchPanelSetMode(iIndex, lpInput);
    LeaveCriticalSection(&g.cs);
    return ok;
}

void TouchPanelPowerHandler(BOOL bOff) {
    EnterCriticalSection(&g.cs);
    DdsiTouchPanelPowerHandler(bOff);
    LeaveCriticalSection(&g.cs);
}

void TouchPanelCalibrateAPoint(INT UncalX, INT UncalY, INT *pCalX, INT *pCalY) {
    INT x = UncalX, y = UncalY;
    EnterCriticalSection(&g.cs);
    Calibrate(UncalX, UncalY, &x, &y);
    LeaveCriticalSection(&g.cs);
    if (pCalX) *pCalX = x;
    if (pCalY) *pCalY = y;
}

BOOL TouchPanelSetCalibration(INT cCalibrationPoints, INT *pScreenXBuffer, INT *pScreenYBuffer,
                              INT *pUncalXBuffer, INT *pUncalYBuffer) {
    TouchCalibration cal;
    if (!TouchCalFit(cCalibrationPoints, pScreenXBuffer, pScreenYBuffer, pUncalXBuffer, pUncalYBuffer, &cal)) {
        DEBUGMSG(ZONE_WARNING, (u"TouchPanelSetCalibration: %d points give no calibration\r\n", cCalibrationPoints));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnterCriticalSection(&g.cs);
    g.cal = cal;
    LeaveCriticalSection(&g.cs);
    DEBUGMSG(ZONE_CALIBRATE, (u"TouchPanelSetCalibration: calibrated from %d points\r\n", cCalibrationPoints));
    return TRUE;
}

BOOL TouchPanelReadCalibrationPoint(INT *pUncalX, INT *pUncalY) {
    if (!pUncalX || !pUncalY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!event) return FALSE;
    EnterCriticalSection(&g.cs);
    bool start = g.enabled && !g.read.busy;
    if (start) {
        g.read = CalibrationRead();
        g.read.busy = true;
        g.read.collecting = true;
        g.read.event = event;
    }
    LeaveCriticalSection(&g.cs);
    if (!start) {
        CloseHandle(event);
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    WaitForSingleObject(event, INFINITE);
    EnterCriticalSection(&g.cs);
    bool done = g.read.done;
    if (done) {
        *pUncalX = g.read.x;
        *pUncalY = g.read.y;
    }
    g.read = CalibrationRead();
    LeaveCriticalSection(&g.cs);
    CloseHandle(event);
    return done ? TRUE : FALSE;
}

void TouchPanelReadCalibrationAbort(void) {
    EnterCriticalSection(&g.cs);
    if (g.read.collecting) FinishRead(false);
    LeaveCriticalSection(&g.cs);
}

BOOL TouchPanelDllEntry(HANDLE hInstance, DWORD dwReason, LPVOID) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls((HMODULE)hInstance);
            RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
            if (DdsiTouchPanelAttach() > 1) {
                DEBUGMSG(ZONE_ERROR, (u"TouchPanel: the touch panel layer refused the attach\r\n"));
                return FALSE;
            }
            InitializeCriticalSection(&g.cs);
            InitializeCriticalSection(&g.enableLock);
            g.priority = kDefaultIstPriority;
            g.changedSysIntr = SYSINTR_NOP;
            break;
        case DLL_PROCESS_DETACH:
            // A host that unloads without disabling must not leave the thread running in freed code.
            if (g.enabled || g.thread) TouchPanelDisable();
            DdsiTouchPanelDetach();
            DeleteCriticalSection(&g.enableLock);
            DeleteCriticalSection(&g.cs);
            break;
        default:
            break;
    }
    return TRUE;
}

}  // extern "C"
