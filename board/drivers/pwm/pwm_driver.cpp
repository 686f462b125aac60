// PWM channel driver: stream entry points and device requests of "PWCn:". One instance drives the
// channel its device key names; requests run in the caller's thread.
#include "pwm_driver.h"
#include "kv_count.h"

#include <string.h>

#include "kv_pins.h"
#include "pio_lib.h"

extern "C" {
// Turns stream driver calls into register writes for one PWM output. Loading builds a device
// record from the registry key and two mapped register windows, then starts the controller and
// routes the channel's pin. Each open adds a small record that points to the device record and
// remembers whether that handle has configured the channel. Device requests pass from
// PWC_IOControl through Dispatch to the configure, start and stop handlers, while reads, writes
// and seeks fail. Handles share the device record and its channel, so what one programs or stops
// affects the others.
DBGPARAM dpCurSettings = {TEXT("PWC"), KV_PWM_ZONE_NAMES, KV_BUS_ZONE_MASK};
}

namespace {

// The output line of each channel, under peripheral B.
const T_PIN_DESCRIPTOR s_PwmPins[PWM_CHANNEL_COUNT] = {
    {"PWM0", 39, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"PWM1", 40, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"PWM2", 59, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
    {"PWM3", 61, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
};

PBYTE MapWindow(DWORD dwPhys, DWORD dwSize) {
    // The physical address goes in through the 64-bit member, so its upper half is zero. FALSE
    // asks for an uncached mapping: register accesses must reach the hardware and not a cache
    // line. The result is NULL on failure, and a mapping is undone with the same size in
    // FreeDevice.
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = dwPhys;
    return (PBYTE)MmMapIoSpace(pa, dwSize, FALSE);
}

BOOL ConfigurePioForPWM(DWORD dwChannel) {
    DEBUGMSG(ZONE_INIT, (TEXT("->ConfigurePioForPWM\n\r")));
    // Guards the table lookup below. PWC_Init passes an index that ReadChannel has already
    // checked, so this matters to a caller that skips that check.
    if (dwChannel >= PWM_CHANNEL_COUNT) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR,
                 (TEXT("<-ConfigurePioForPWM : Driver Index Not supported (index = %d)\n\r"), dwChannel));
        return FALSE;
    }
    // The count of 1 hands over just this channel's descriptor, so the pins of the other channels
    // keep their present function.
    if (!pio_setup(&s_PwmPins[dwChannel], 1)) {
        return FALSE;
    }
    DEBUGMSG(ZONE_INIT, (TEXT("<-ConfigurePioForPWM OK\n\r")));
    return TRUE;
}

// "Polarity": 0 or 1; a failed read or another value gives 1.
DWORD ReadPolarity(HKEY hKey) {
    DWORD dwPolarity = PWM_POLARITY_DEFAULT;
    // Polarity is optional, so neither a failed read nor a bad value stops the load. A stored 2,
    // for example, is logged and replaced by the default.
    if (!QueryDword(hKey, TEXT("Polarity"), &dwPolarity)) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("<-PWC_Init : RegQueryValueEx Polarity failed ! using default\r\n")));
        return PWM_POLARITY_DEFAULT;
    }
    if (dwPolarity != 0 && dwPolarity != 1) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("<-PWC_Init : Invalid Polarity failed ! using default\r\n")));
        return PWM_POLARITY_DEFAULT;
    }
    return dwPolarity;
}

BOOL ReadChannel(HKEY hKey, DWORD *pdwChannel) {
    // Unlike the polarity, the channel has no default: a missing or out-of-range index fails the
    // load, because a guess could drive a pin that belongs to something else. Later code relies on
    // this check when it shifts by the channel number or indexes the pin table.
    if (!QueryDword(hKey, TEXT("ChannelIndex"), pdwChannel)) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("<-PWC_Init KO : RegQueryValueEx ChannelIndex failed !\r\n")));
        return FALSE;
    }
    if (*pdwChannel >= PWM_CHANNEL_COUNT) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("<-PWC_Init KO : Invalid channel index !\r\n")));
        return FALSE;
    }
    return TRUE;
}

BOOL ClockRunning(PT_PWMDEVICE_STRUCTURE pDevice) {
    // Reads the clock status register, so the answer is only useful before StartController sets
    // the same bit.
    return (INREG32(pDevice->pPmcRegs + PMC_PCSR) & KV40_PWM_CLOCK_BIT) != 0;
}

// Clock on, the controller's mode word, every interrupt off.
void StartController(PT_PWMDEVICE_STRUCTURE pDevice) {
    OUTREG32(pDevice->pPmcRegs + PMC_PCER, KV40_PWM_CLOCK_BIT);
    // Polarity 0 sets the low-polarity bit; polarity 1 writes a mode word of zero.
    OUTREG32(pDevice->pPwmRegs + PWM_MR, pDevice->dwPolarity == 0 ? PWM_MR_POLARITY_LOW : 0);
    OUTREG32(pDevice->pPwmRegs + PWM_IDR, PWM_ALL_INTERRUPTS);
}

// Unmaps the windows and closes the device key; FALSE when the context cannot be freed.
BOOL FreeDevice(PT_PWMDEVICE_STRUCTURE pDevice) {
    // The record comes zeroed from LocalAlloc, so a window or key that was never obtained is still
    // null and is skipped. That lets PWC_Init call this after a failure at any step. The record
    // itself goes last, since the fields above are read from it.
    if (pDevice->pPwmRegs) {
        MmUnmapIoSpace(pDevice->pPwmRegs, KV40_PWM_WINDOW_SIZE);
    }
    if (pDevice->pPmcRegs) {
        MmUnmapIoSpace(pDevice->pPmcRegs, KV40_PMC_WINDOW_SIZE);
    }
    if (pDevice->hDeviceKey) {
        RegCloseKey(pDevice->hDeviceKey);
    }
    // LocalFree returns NULL on success and the handle itself on failure.
    return LocalFree(pDevice) == NULL;
}

// Returns FALSE so that a handler can log, set the error code and fail in one return statement.
BOOL InvalidParameters() {
    DEBUGMSG(ZONE_IOCTL || ZONE_ERROR, (TEXT("<-PWC_IOControl : Invalid parameters\r\n")));
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Start and stop carry no data: a stray pointer or a non-zero length in either direction gets the
// request refused.
BOOL NoBuffers(PBYTE pIn, DWORD dwLenIn, PBYTE pOut, DWORD dwLenOut) {
    return pIn == NULL && dwLenIn == 0 && pOut == NULL && dwLenOut == 0;
}

BOOL IoctlConfigure(PT_PWMOPEN_STRUCTURE pOpen, PBYTE pIn, DWORD dwLenIn, PBYTE pOut, DWORD dwLenOut,
                    PDWORD pdwActualOut) {
    // The input must be exactly one configuration record; a longer buffer is refused just like a
    // shorter one, and so is any output buffer.
    if (pIn == NULL || dwLenIn != sizeof(T_PWM_CONFIG) || pOut != NULL || dwLenOut != 0) {
        return InvalidParameters();
    }
    T_PWM_CONFIG config;
    // Working on a copy avoids any demand on the alignment of the caller's buffer and keeps the
    // checked frequency the same as the one programmed.
    memcpy(&config, pIn, sizeof(config));
    if (config.dwFrequency == 0) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR, (TEXT("<-PWC_IOControl : Frequency = 0 Hz !!\r\n")));
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ConfigurePWM(&config, pOpen->pDevice)) {
        return FALSE;
    }
    // Replaces the zero that PWC_IOControl stored beforehand. The count and the flag are set only
    // after the channel was programmed, so a failed first configuration still leaves a later start
    // to load the defaults.
    KvStoreCount(pdwActualOut, sizeof(T_PWM_CONFIG));
    pOpen->dwConfigured = 1;
    return TRUE;
}

// A handle that was never configured first programs the registry defaults; the channel is enabled
// whatever that gives.
BOOL IoctlStart(PT_PWMOPEN_STRUCTURE pOpen) {
    PT_PWMDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // The flag belongs to the handle, not to the channel: a start through a fresh handle programs
    // the defaults even if another handle configured the channel earlier. If the defaults cannot
    // be applied, the flag stays 0 and the next start tries again.
    if (!pOpen->dwConfigured) {
        T_PWM_CONFIG config = {0, 0};
        if (GetDefaultParameters(&config, pDevice) && ConfigurePWM(&config, pDevice)) {
            pOpen->dwConfigured = 1;
        }
    }
    // One bit per channel: channel 2 writes 0x4. Enable and disable are separate registers, so no
    // read-modify-write is needed.
    OUTREG32(pDevice->pPwmRegs + PWM_ENA, 1u << pDevice->dwChannel);
    return TRUE;
}

BOOL IoctlStop(PT_PWMOPEN_STRUCTURE pOpen) {
    PT_PWMDEVICE_STRUCTURE pDevice = pOpen->pDevice;
    // The handle's configured flag is kept, so a later start enables the channel without loading
    // the defaults again.
    OUTREG32(pDevice->pPwmRegs + PWM_DIS, 1u << pDevice->dwChannel);
    return TRUE;
}

BOOL Dispatch(PT_PWMOPEN_STRUCTURE pOpen, DWORD dwCode, PBYTE pIn, DWORD dwLenIn, PBYTE pOut, DWORD dwLenOut,
              PDWORD pdwActualOut) {
    switch (dwCode) {
        case IOCTL_PWM_CONFIGURE:
            return IoctlConfigure(pOpen, pIn, dwLenIn, pOut, dwLenOut, pdwActualOut);
        case IOCTL_PWM_START:
            return NoBuffers(pIn, dwLenIn, pOut, dwLenOut) ? IoctlStart(pOpen) : InvalidParameters();
        case IOCTL_PWM_STOP:
            return NoBuffers(pIn, dwLenIn, pOut, dwLenOut) ? IoctlStop(pOpen) : InvalidParameters();
        default:
            DEBUGMSG(ZONE_IOCTL || ZONE_ERROR, (TEXT("PWC_IOControl : IOCTL Unknown !\r\n")));
            return FALSE;
    }
}

const WCHAR *ReasonText(DWORD dwReason) {
    switch (dwReason) {
        case DLL_PROCESS_ATTACH: return TEXT("Pwm Driver: DLL_PROCESS_ATTACH\n");
        case DLL_PROCESS_DETACH: return TEXT("Pwm Driver: DLL_PROCESS_DETACH\n");
        case DLL_THREAD_ATTACH: return TEXT("Pwm Driver: DLL_THREAD_ATTACH\n");
        case DLL_THREAD_DETACH: return TEXT("Pwm Driver: DLL_THREAD_DETACH\n");
        case DLL_PROCESS_EXITING: return TEXT("Pwm Driver: DLL_PROCESS_EXITING\n");
        case DLL_SYSTEM_STARTED: return TEXT("Pwm Driver: DLL_SYSTEM_STARTED\n");
        default: return NULL;
    }
}

}  // namespace

extern "C" {

KV_EXPORT BOOL PWC_DllEntry(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    if (dwReason == DLL_PROCESS_ATTACH) {
        // Comes before the first trace below, because DEBUGMSG tests the zone mask that is
        // registered here.
        RegisterDbgZones((HMODULE)hInstance, &dpCurSettings);
    }
    // A reason without a text gives NULL and is not traced.
    const WCHAR *pszText = ReasonText(dwReason);
    if (pszText) {
        DEBUGMSG(ZONE_INFO, (TEXT("%s"), pszText));
    }
    return TRUE;
}

KV_EXPORT DWORD PWC_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    DEBUGMSG(ZONE_INIT, (TEXT("->PWC_Init\r\n")));
    // Declared ahead of the first goto, because C++ does not let a jump to Failed pass over an
    // initialised variable.
    BOOL bClockWasRunning = FALSE;
    PT_PWMDEVICE_STRUCTURE pDevice = (PT_PWMDEVICE_STRUCTURE)LocalAlloc(LPTR, sizeof(T_PWMDEVICE_STRUCTURE));
    if (pDevice == NULL) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("<-PWC_Init KO : pDeviceContext NULL pointer !\r\n")));
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("PWC_Init : InitFailed\r\n")));
        return 0;
    }
    // Mappings and registry values come first and the hardware is touched last, so a failure up to
    // the second mapping needs only FreeDevice and leaves clock and pins as they were.
    pDevice->pPmcRegs = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    if (pDevice->pPmcRegs == NULL) {
        goto Failed;
    }
    pDevice->hDeviceKey = OpenDeviceKey(pContext);
    if (pDevice->hDeviceKey == NULL) {
        goto Failed;
    }
    pDevice->dwPolarity = ReadPolarity(pDevice->hDeviceKey);
    if (!ReadChannel(pDevice->hDeviceKey, &pDevice->dwChannel)) {
        goto Failed;
    }
    pDevice->pPwmRegs = MapWindow(KV40_BASE_PWM, KV40_PWM_WINDOW_SIZE);
    if (pDevice->pPwmRegs == NULL) {
        goto Failed;
    }
    // A clock this initialisation turns on is turned off again if the channel pin cannot be set up;
    // one already running serves other channels and stays on.
    bClockWasRunning = ClockRunning(pDevice);
    StartController(pDevice);
    if (!ConfigurePioForPWM(pDevice->dwChannel)) {
        DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("PWC_init : ConfigurePioForPWM failed\r\n")));
        if (!bClockWasRunning) {
            OUTREG32(pDevice->pPmcRegs + PMC_PCDR, KV40_PWM_CLOCK_BIT);
        }
        goto Failed;
    }
    return (DWORD)pDevice;

Failed:
    DEBUGMSG(ZONE_INIT || ZONE_ERROR, (TEXT("PWC_Init : InitFailed\r\n")));
    FreeDevice(pDevice);
    return 0;
}

// The channel keeps running and its clock stays on.
KV_EXPORT BOOL PWC_Deinit(DWORD hDeviceContext) {
    DEBUGMSG(ZONE_DEINIT, (TEXT("->PWC_Deinit\r\n")));
    PT_PWMDEVICE_STRUCTURE pDevice = (PT_PWMDEVICE_STRUCTURE)hDeviceContext;
    if (pDevice == NULL) {
        DEBUGMSG(ZONE_DEINIT || ZONE_ERROR, (TEXT("PWC_Deinit : pDeviceContext = NULL pointer\r\n")));
        return FALSE;
    }
    BOOL bOk = FreeDevice(pDevice);
    if (!bOk) {
        DEBUGMSG(ZONE_DEINIT || ZONE_ERROR, (TEXT("PWC_Deinit : LocalFree FAILED\r\n")));
    }
    DEBUGMSG(ZONE_DEINIT, (TEXT("<-PWC_Deinit\r\n")));
    return bOk;
}

KV_EXPORT DWORD PWC_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    DEBUGMSG(ZONE_OPEN, (TEXT("->PWC_Open\r\n")));
    PT_PWMOPEN_STRUCTURE pOpen = (PT_PWMOPEN_STRUCTURE)LocalAlloc(LPTR, sizeof(T_PWMOPEN_STRUCTURE));
    if (pOpen == NULL) {
        DEBUGMSG(ZONE_OPEN || ZONE_ERROR, (TEXT("PWC_Open : pOpenContext NULL pointer\r\n")));
        DEBUGMSG(ZONE_OPEN || ZONE_ERROR, (TEXT("PWC_Open : OpenFailedr\r\n")));
        DEBUGMSG(ZONE_OPEN || ZONE_ERROR, (TEXT("<-PWC_Open KO\r\n")));
        return 0;
    }
    // Only the pointer is stored, so the device record has to outlive every handle opened on it.
    pOpen->pDevice = (PT_PWMDEVICE_STRUCTURE)hDeviceContext;
    pOpen->dwConfigured = 0;
    DEBUGMSG(ZONE_OPEN, (TEXT("<-PWC_Open OK\r\n")));
    return (DWORD)pOpen;
}

// The channel is not stopped.
KV_EXPORT BOOL PWC_Close(DWORD hOpenContext) {
    DEBUGMSG(ZONE_CLOSE, (TEXT("->PWC_Close\r\n")));
    BOOL bOk = TRUE;
    // A zero handle counts as already closed and gives TRUE.
    if (hOpenContext != 0 && LocalFree((PVOID)hOpenContext) != NULL) {
        DEBUGMSG(ZONE_CLOSE || ZONE_ERROR, (TEXT("PWC_Close : LocalFree FAILED\r\n")));
        bOk = FALSE;
    }
    DEBUGMSG(ZONE_CLOSE, (TEXT("<-PWC_Close\r\n")));
    return bOk;
}

// The channel has no data stream: read, write and seek all return -1, the stream interface's
// failure value.
KV_EXPORT DWORD PWC_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) {
    DEBUGMSG(ZONE_READ, (TEXT("->PWC_Read\r\n")));
    DEBUGMSG(ZONE_READ, (TEXT("<-PWC_Read\r\n")));
    return (DWORD)-1;
}

KV_EXPORT DWORD PWC_Write(DWORD hOpenContext, LPCVOID pSourceBytes, DWORD NumberOfBytes) {
    DEBUGMSG(ZONE_WRITE, (TEXT("->PWC_Write\r\n")));
    DEBUGMSG(ZONE_WRITE, (TEXT("<-PWC_Write\r\n")));
    return (DWORD)-1;
}

KV_EXPORT DWORD PWC_Seek(DWORD hOpenContext, LONG Amount, WORD Type) {
    DEBUGMSG(ZONE_SEEK, (TEXT("->PWC_Seek\r\n")));
    DEBUGMSG(ZONE_SEEK, (TEXT("<-PWC_Seek\r\n")));
    return (DWORD)-1;
}

KV_EXPORT BOOL PWC_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    DEBUGMSG(ZONE_IOCTL, (TEXT("->PWC_IOControl\r\n")));
    // Clears the count first, so every failing request, as well as start and stop, reports zero
    // bytes.
    KvStoreCount(pdwActualOut, 0);
    PT_PWMOPEN_STRUCTURE pOpen = (PT_PWMOPEN_STRUCTURE)hOpenContext;
    if (pOpen == NULL) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR, (TEXT("PWC_IOControl : pOpenContext NULL pointer\r\n")));
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR, (TEXT("<-PWC_IOControl KO\r\n")));
        return FALSE;
    }
    BOOL bOk = Dispatch(pOpen, dwCode, pBufIn, dwLenIn, pBufOut, dwLenOut, pdwActualOut);
    DEBUGMSG(ZONE_IOCTL, (TEXT("<-PWC_IOControl\r\n")));
    return bOk;
}

// Both power callbacks are empty, so the driver neither stops the channel before a suspend nor
// programs it again afterwards.
KV_EXPORT void PWC_PowerDown(DWORD hDeviceContext) {}

KV_EXPORT void PWC_PowerUp(DWORD hDeviceContext) {}

}  // extern "C"
