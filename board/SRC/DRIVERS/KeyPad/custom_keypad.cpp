// The evaluation board's keypad class: registry, key lines, debounced scan and the wake-up interrupt.
#include "custom_keypad.h"

#include "kv_pins.h"
#include "pio_lib.h"

namespace {

const DWORD kWakeUpIrq = 133;
const DWORD kDefaultPollingTimeoutMs = 15;
const DWORD kPressedLevel = 0;
const DWORD kDebounceScans = 2;
const size_t kValueNameLength = 16;

const WCHAR s_szKeyFormat[] = TEXT("KEY%d");
const WCHAR s_szKeyPioFormat[] = TEXT("KEY%d_PIO");
const WCHAR s_szPollingTimeout[] = TEXT("PollingTimeout");

// The wake-up interrupt of the module and its event.
DWORD g_dwWakeSysIntr = SYSINTR_UNDEFINED;
HANDLE g_hWakeEvent = NULL;

BOOL ReadDword(HKEY hKey, LPCWSTR pName, DWORD *pValue) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegQueryValueExW(hKey, pName, NULL, &type, (LPBYTE)&value, &size) != ERROR_SUCCESS || type != REG_DWORD ||
        size != sizeof value) {
        return FALSE;
    }
    *pValue = value;
    return TRUE;
}

// Requests the wake-up interrupt, enables it as a wake source and binds it to its event. Failures are
// logged only: the keys are polled either way.
void SetupWakeUp() {
    g_hWakeEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (g_hWakeEvent == NULL) {
        NKDbgPrintfW(TEXT(" Cannot create interrupt Event, we're going to use polling ! \r\n"));
    }
    DWORD irq = kWakeUpIrq;
    DWORD sysIntr = SYSINTR_UNDEFINED;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysIntr, sizeof sysIntr, NULL)) {
        NKDbgPrintfW(TEXT("IOCTL_HAL_REQUEST_SYSINTR failed\n\r"));
        return;
    }
    g_dwWakeSysIntr = sysIntr;
    if (!KernelIoControl(IOCTL_HAL_ENABLE_WAKE, &sysIntr, sizeof sysIntr, NULL, 0, NULL)) {
        NKDbgPrintfW(TEXT("IOCTL_HAL_ENABLE_WAKE failed\n\r"));
    }
    if (g_hWakeEvent == NULL || !InterruptInitialize(sysIntr, g_hWakeEvent, NULL, 0)) {
        NKDbgPrintfW(TEXT(" Cannot initialize the interrupt ! \r\n"));
    }
}

// Unbinds the wake-up interrupt, releases it (which drops its wake enable) and closes its event.
void ReleaseWakeUp() {
    if (g_dwWakeSysIntr != SYSINTR_UNDEFINED) {
        InterruptDisable(g_dwWakeSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &g_dwWakeSysIntr, sizeof g_dwWakeSysIntr, NULL, 0, NULL);
        g_dwWakeSysIntr = SYSINTR_UNDEFINED;
    }
    if (g_hWakeEvent != NULL) {
        CloseHandle(g_hWakeEvent);
        g_hWakeEvent = NULL;
    }
}

void WakeUpDone() {
    if (g_dwWakeSysIntr != SYSINTR_UNDEFINED) {
        InterruptDone(g_dwWakeSysIntr);
    }
}

}  // namespace

CustomKeyPad::CustomKeyPad() : m_KeyPins(), m_pDebounce(NULL) {}

void CustomKeyPad::GetKeysAssignement(HKEY hKey) {
    for (DWORD i = 0; i < KEYPAD_MAX_KEYS; ++i) {
        WCHAR name[kValueNameLength];
        swprintf(name, s_szKeyFormat, i);
        DWORD vk = 0;
        if (!ReadDword(hKey, name, &vk)) {
            NKDbgPrintfW(TEXT("CustomKeyPad::GetKeysAssignement : No more Key descriptions available in registry : %d\r\n"), i);
            return;
        }
        m_VirtualKeys[i] = BYTE(vk);
        m_dwKeyCount = i + 1;
        NKDbgPrintfW(TEXT("CustomKeyPad::GetKeysAssignement : Key : %d, VKey : 0x%X\r\n"), i, m_VirtualKeys[i]);
    }
}

BOOL CustomKeyPad::GetGPIOAssignement(HKEY hKey) {
    for (DWORD i = 0; i < m_dwKeyCount; ++i) {
        WCHAR name[kValueNameLength];
        swprintf(name, s_szKeyPioFormat, i);
        if (!ReadDword(hKey, name, &m_KeyPins[i])) {
            KEYPAD_ERROR_PREFIX();
            NKDbgPrintfW(TEXT("CustomKeyPad::GetGPIOAssignement : No GPIO assigned to Key : %d\r\n"), i);
            return FALSE;
        }
        NKDbgPrintfW(TEXT("CustomKeyPad::GetGPIOAssignement : Key : %d, GPIO : %d\r\n"), i, m_KeyPins[i]);
    }
    return TRUE;
}

// One zeroed counter per key; with keys configured a failed allocation fails the set-up (the scan
// writes the counters).
BOOL CustomKeyPad::AllocateDebounceCounters() {
    if (m_dwKeyCount == 0) {
        return TRUE;
    }
    m_pDebounce = (DWORD *)LocalAlloc(LPTR, m_dwKeyCount * sizeof(DWORD));
    if (m_pDebounce == NULL) {
        KEYPAD_ERROR_PREFIX();
        NKDbgPrintfW(TEXT("CustomKeyPad::Initialize Unable to allocate the debounce counters\r\n"));
        return FALSE;
    }
    return TRUE;
}

void CustomKeyPad::ReadPollingTimeout(HKEY hKey) {
    if (!ReadDword(hKey, s_szPollingTimeout, &m_dwPollingTimeout)) {
        m_dwPollingTimeout = kDefaultPollingTimeoutMs;
    }
}

// One input row with pull-up per key. A pin the PIO controllers do not have would read as a key held
// down for ever: it fails the set-up.
BOOL CustomKeyPad::SetupKeyLines() {
    for (DWORD i = 0; i < m_dwKeyCount; ++i) {
        T_PIN_DESCRIPTOR row = {NULL, m_KeyPins[i], 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT};
        if (!pio_setup(&row, 1)) {
            KEYPAD_ERROR_PREFIX();
            NKDbgPrintfW(TEXT("CustomKeyPad::Initialize Unable to set up the line of Key : %d\r\n"), i);
            return FALSE;
        }
    }
    return TRUE;
}

BOOL CustomKeyPad::Initialize(LPCWSTR pActiveKey) {
    SetupWakeUp();
    HKEY hKey = OpenDeviceKey(pActiveKey);
    if (hKey == NULL) {
        KEYPAD_ERROR_PREFIX();
        NKDbgPrintfW(TEXT("CustomKeyPad::Initialize Unable to open device registry entry\r\n"));
        return FALSE;
    }
    GetKeysAssignement(hKey);
    BOOL result = AllocateDebounceCounters() && GetGPIOAssignement(hKey);
    if (result) {
        m_dwSysIntr = KEYPAD_NO_SYSINTR;
        ReadPollingTimeout(hKey);
        result = SetupKeyLines();
    }
    if (RegCloseKey(hKey) != ERROR_SUCCESS) {
        result = FALSE;
    }
    return result;
}

BOOL CustomKeyPad::Deinitialize() {
    if (m_pDebounce != NULL) {
        LocalFree(m_pDebounce);
        m_pDebounce = NULL;
    }
    ReleaseWakeUp();
    return TRUE;
}

BOOL CustomKeyPad::KeyPadPowerOff() {
    NKDbgPrintfW(TEXT("KeyPadPowerOff customclass\r\n"));
    WakeUpDone();
    return TRUE;
}

BOOL CustomKeyPad::KeyPadPowerOn() {
    NKDbgPrintfW(TEXT("KeyPadPowerOn customclass\r\n"));
    WakeUpDone();
    return TRUE;
}

// A key is down after two consecutive low readings and up at the first high one.
DWORD CustomKeyPad::ScanKeys() {
    DWORD mask = 0;
    for (DWORD i = 0; i < m_dwKeyCount; ++i) {
        if (DWORD(pio_get_value(m_KeyPins[i])) == kPressedLevel) {
            if (m_pDebounce[i] < kDebounceScans) {
                ++m_pDebounce[i];
            }
            if (m_pDebounce[i] >= kDebounceScans) {
                mask |= 1u << i;
            }
        } else {
            m_pDebounce[i] = 0;
        }
    }
    return mask;
}
