// The calibration starter: at boot, runs the touch calibration screen once when no calibration data are
// stored. The value "CalibrationData" under HKLM "HARDWARE\\DEVICEMAP\\TOUCH" is the sign that they are;
// its type and contents are not read.
#include "ce_input.h"
#include "ce_platform.h"
#include "ce_process.h"

namespace {

const WCHAR s_szTouchKey[] = TEXT("HARDWARE\\DEVICEMAP\\TOUCH");
const WCHAR s_szCalibrationData[] = TEXT("CalibrationData");

BOOL IsTouchCalibrated() {
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, s_szTouchKey, 0, 0, &hKey) != ERROR_SUCCESS) {
        return FALSE;
    }
    LONG rc = RegQueryValueExW(hKey, s_szCalibrationData, NULL, NULL, NULL, NULL);
    RegCloseKey(hKey);
    return rc == ERROR_SUCCESS;
}

}  // namespace

extern "C" KV_EXPORT int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow) {
    (void)hInstance;
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nCmdShow;
    if (!IsTouchCalibrated()) {
        TouchCalibrate();
    }
    return 0;
}
