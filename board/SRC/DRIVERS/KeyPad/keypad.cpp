// Keypad base class and the stream entry points of "KBDn:".
#include "keypad.h"

#include <new>
#include <string.h>

#include "ce_input.h"
#include "custom_keypad.h"
#include "keypad_ioctl.h"

namespace {

// Repeat settings in force until SetAutoRepeat replaces them: the first repeat comes after 500 ms,
// later ones every 1000 / 20 = 50 ms.
const DWORD kDefaultInitialDelayMs = 500;
const DWORD kDefaultRepeatRate = 20;
const DWORD kMsPerSecond = 1000;
const LONG kMinInitialDelayMs = 250;
const LONG kMaxInitialDelayMs = 1000;
const LONG kMinRepeatRate = 2;
const LONG kMaxRepeatRate = 30;
const DWORD kStopWaitMs = 250;
const DWORD kScanCodeExtended = 0xFF00;
const DWORD kScanCodeLowByte = 0xFF;
const DWORD kStreamUnsupported = 0xFFFFFFFFu;

// Expects lo <= hi; both bounds are themselves allowed results.
LONG Clamp(LONG v, LONG lo, LONG hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// ---- KeyPad -----------------------------------------------------------------------------------

KeyPad::KeyPad()
    : m_VirtualKeys(),
      m_dwKeyCount(0),
      m_dwSysIntr(KEYPAD_NO_SYSINTR),
      m_dwPollingTimeout(0),
      m_dwLastKey(0),
      m_dwLastKeyTime(0),
      m_dwInitialDelay(kDefaultInitialDelayMs),
      m_dwRepeatRate(kDefaultRepeatRate),
      m_dwRepeatInterval(kDefaultInitialDelayMs),
      m_hThread(NULL),
      m_dwStop(0),
      m_hStopEvent(NULL),
      m_dwPreviousMask(0),
      m_dwCurrentMask(0),
      m_bPoweredDown(FALSE) {}

// Default for a board with nothing to switch. Stop calls this hook too, so an override runs at
// shutdown as well as at power-down.
BOOL KeyPad::KeyPadPowerOff() {
    NKDbgPrintfW(TEXT("KeyPadPowerOff class\r\n"));
    return TRUE;
}

BOOL KeyPad::KeyPadPowerOn() {
    NKDbgPrintfW(TEXT("KeyPadPowerOn class\r\n"));
    return TRUE;
}

// One auto-reset event serves two purposes: Stop signals it to end the thread, and the key
// interrupt, if there is one, signals it to start a scan early.
BOOL KeyPad::CreateStopEvent() {
    m_hStopEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (m_hStopEvent == NULL) {
        return FALSE;
    }
    if (m_dwSysIntr == KEYPAD_NO_SYSINTR) {
        NKDbgPrintfW(TEXT("Initialize: No sysintr available\r\n"));
        // Having no interrupt is not an error: the thread then scans only when its wait times out.
        return TRUE;
    }
    // From here on the kernel signals the event at each key interrupt, so the event has to exist
    // first.
    if (!InterruptInitialize(m_dwSysIntr, m_hStopEvent, NULL, 0)) {
        KEYPAD_ERROR_PREFIX();
        NKDbgPrintfW(TEXT("Initialize: Faile to initialize interrupt with sysintr (%d)\r\n"), m_dwSysIntr);
        // Not bound: the stop path must not disable it.
        m_dwSysIntr = KEYPAD_NO_SYSINTR;
        return FALSE;
    }
    return TRUE;
}

BOOL KeyPad::StartThread() {
    // Cleared before the thread exists, because RunThread tests it before its first scan.
    m_dwStop = 0;
    m_hThread = CreateThread(NULL, 0, KeyPadThread, this, 0, NULL);
    return m_hThread != NULL;
}

// On failure nothing is undone here; whatever was already created stays in the members, and the
// caller must call Stop to release it, as KBD_Init does through DestroyKeyPad.
BOOL KeyPad::Start(LPCWSTR pActiveKey) {
    m_hStopEvent = NULL;
    if (!Initialize(pActiveKey) || !CreateStopEvent()) {
        NKDbgPrintfW(TEXT("KPD> Failed to initialize keypad control object\r\n"));
        return FALSE;
    }
    if (!StartThread()) {
        NKDbgPrintfW(TEXT("KPD> Failed to initialize keypad interrupt service thread\r\n"));
        return FALSE;
    }
    return TRUE;
}

// The thread is waited for until it has ended: the object it uses is freed after the stop.
void KeyPad::WaitForThread() {
    if (WaitForSingleObject(m_hThread, kStopWaitMs) == WAIT_OBJECT_0) {
        NKDbgPrintfW(TEXT("KPD> IST thread killed\r\n"));
        return;
    }
    NKDbgPrintfW(TEXT("KPD> Timeout - Failed to kill IST\r\n"));
    WaitForSingleObject(m_hThread, INFINITE);
}

void KeyPad::Stop() {
    // The flag goes up before the event is signalled. In the other order the thread could wake,
    // still read 0 and go back to waiting for a full timeout.
    m_dwStop = 1;
    if (m_hStopEvent != NULL) {
        SetEvent(m_hStopEvent);
    }
    if (m_hThread != NULL) {
        WaitForThread();
    }
    // The interrupt is unbound while its event is still open and after the thread has ended, so no
    // InterruptDone can follow the disable.
    if (m_dwSysIntr != KEYPAD_NO_SYSINTR) {
        InterruptDisable(m_dwSysIntr);
    }
    if (m_hStopEvent != NULL) {
        if (!CloseHandle(m_hStopEvent)) {
            NKDbgPrintfW(TEXT("KPD> Failed to delete interrupt event\r\n"));
        }
        m_hStopEvent = NULL;
    }
    // Also reached when Start failed half way, so the board's overrides of these two must cope
    // with an Initialize that did not finish.
    KeyPadPowerOff();
    Deinitialize();
    if (m_hThread != NULL) {
        CloseHandle(m_hThread);
        m_hThread = NULL;
    }
}

// Out-of-range values are pulled to the nearest limit, not refused: a delay of 100 and a rate of
// 50 become 250 ms and 30 per second. The caller's thread runs this while the key thread reads the
// same fields, which is why they are atomic.
void KeyPad::SetAutoRepeat(LONG lInitialDelay, LONG lRepeatRate) {
    LONG delay = Clamp(lInitialDelay, kMinInitialDelayMs, kMaxInitialDelayMs);
    // A rate of 0 turns the repeat off.
    LONG rate = lRepeatRate == 0 ? 0 : Clamp(lRepeatRate, kMinRepeatRate, kMaxRepeatRate);
    m_dwInitialDelay = DWORD(delay);
    m_dwRepeatInterval = DWORD(delay);
    m_dwRepeatRate = DWORD(rate);
    NKDbgPrintfW(TEXT("Keypad : AutoRepeat intial delay = %u\r\n"), DWORD(delay));
    NKDbgPrintfW(TEXT("Keypad : AutoRepeat keys/sec = %u\r\n"), DWORD(rate));
}

void KeyPad::KeyPadSendKey(DWORD dwIndex, BOOL fPressed) {
    // A scan mask has room for 32 keys, but only the first m_dwKeyCount have a virtual key
    // assigned.
    if (dwIndex >= m_dwKeyCount) {
        KEYPAD_ERROR_PREFIX();
        NKDbgPrintfW(TEXT("Key id is out of bouds (%d)"), dwIndex);
        return;
    }
    BYTE vk = m_VirtualKeys[dwIndex];
    UINT scan = MapVirtualKeyW(vk, MAPVK_VK_TO_VSC);
    NKDbgPrintfW(TEXT("Key %d has been %s (VKEY %d / SCANCODE %d)\r\n"), dwIndex,
                 fPressed ? TEXT("Pressed") : TEXT("Released"), vk, scan);
    DWORD flags = fPressed ? 0 : KEYEVENTF_KEYUP;
    // A non-zero high byte marks an extended key. keybd_event takes one byte of scan code, so the
    // prefix travels as a flag: 0xE04B is sent as 0x4B with KEYEVENTF_EXTENDEDKEY.
    if (scan & kScanCodeExtended) {
        flags |= KEYEVENTF_EXTENDEDKEY;
    }
    keybd_event(vk, BYTE(scan & kScanCodeLowByte), flags, 0);
}

// Sends every changed key in index order; of the keys that went down the highest one becomes the key
// to repeat.
void KeyPad::SendChangedKeys(DWORD dwCurrent, DWORD dwChanged) {
    // With a previous mask of 0x1 and a current one of 0x6, the changed mask is 0x7: key 0 goes
    // up, keys 1 and 2 go down, and key 2 is the one left to repeat.
    for (DWORD i = 0; i < KEYPAD_MAX_KEYS; ++i) {
        DWORD bit = 1u << i;
        if ((dwChanged & bit) == 0) {
            continue;
        }
        BOOL pressed = (dwCurrent & bit) != 0;
        KeyPadSendKey(i, pressed);
        if (pressed) {
            m_dwLastKey = i;
            m_dwLastKeyTime = GetTickCount();
        }
    }
}

// Repeats only the key that went down last. Once that key is released, nothing repeats, even if an
// older key is still held.
void KeyPad::RepeatLastKey(DWORD dwCurrent) {
    DWORD rate = m_dwRepeatRate;
    if (rate == 0 || (dwCurrent & (1u << m_dwLastKey)) == 0) {
        return;
    }
    DWORD now = GetTickCount();
    // The unsigned difference stays right when the tick count wraps to 0.
    if (now - m_dwLastKeyTime > m_dwRepeatInterval) {
        // The first repeat ends the long initial delay; from then on the interval follows the
        // rate, for example 1000 / 30 = 33 ms in whole milliseconds.
        m_dwRepeatInterval = kMsPerSecond / rate;
        m_dwLastKeyTime = now;
        KeyPadSendKey(m_dwLastKey, TRUE);
    }
}

DWORD KeyPad::RunThread() {
    DWORD wait = m_dwPollingTimeout;
    while (m_dwStop == 0) {
        if (WaitForSingleObject(m_hStopEvent, wait) == WAIT_OBJECT_0 && m_dwSysIntr != KEYPAD_NO_SYSINTR) {
            InterruptDone(m_dwSysIntr);
        }
        m_dwCurrentMask = ScanKeys();
        if (m_bPoweredDown) {
            continue;  // the keys as they stand are reported after the power-up
        }
        DWORD changed = m_dwCurrentMask ^ m_dwPreviousMask;
        if (changed != 0) {
            SendChangedKeys(m_dwCurrentMask, changed);
        } else {
            RepeatLastKey(m_dwCurrentMask);
        }
        m_dwPreviousMask = m_dwCurrentMask;
        if (m_dwCurrentMask == 0) {
            wait = m_dwPollingTimeout;
            m_dwRepeatInterval = m_dwInitialDelay.load();
        } else {
            DWORD interval = m_dwRepeatInterval;
            wait = interval < m_dwPollingTimeout ? interval : m_dwPollingTimeout;
        }
    }
    // No scan follows: the input system would keep every key still down for ever.
    SendChangedKeys(0, m_dwPreviousMask);
    m_dwPreviousMask = 0;
    return 1;
}

DWORD KeyPadThread(LPVOID pParam) { return static_cast<KeyPad *>(pParam)->RunThread(); }

// ---- Stream entry points ----------------------------------------------------------------------

namespace {

// Stops the object and frees it.
void DestroyKeyPad(CustomKeyPad *pKeyPad) {
    // Stop has to run before the destructor, while the virtual calls it makes still reach the
    // board class and the thread may still be using the object.
    pKeyPad->Stop();
    // The object was built by placement new in LocalAlloc memory, so it is destroyed explicitly
    // and freed with LocalFree; delete would not match.
    pKeyPad->~CustomKeyPad();
    LocalFree(pKeyPad);
}

}  // namespace

extern "C" {

KV_EXPORT BOOL DllMain(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved) {
    (void)lpReserved;
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls((HMODULE)hInstance);
    }
    return TRUE;
}

KV_EXPORT DWORD KBD_Init(LPCWSTR pContext, LPCVOID lpvBusContext) {
    (void)lpvBusContext;
    void *memory = LocalAlloc(LPTR, sizeof(CustomKeyPad));
    if (memory == NULL) {
        NKDbgPrintfW(TEXT("KPD> Failed to allocate keypad controller object (Error=0x%x)\r\n"), GetLastError());
        return 0;
    }
    CustomKeyPad *pKeyPad = new (memory) CustomKeyPad();
    if (!pKeyPad->Start(pContext)) {
        DestroyKeyPad(pKeyPad);
        return 0;
    }
    // The object's address is the device context handed back to the other entry points, which
    // leaves 0 free to report failure. It has to fit in 32 bits.
    return (DWORD)(uintptr_t)pKeyPad;
}

KV_EXPORT BOOL KBD_Deinit(DWORD hDeviceContext) {
    CustomKeyPad *pKeyPad = (CustomKeyPad *)(uintptr_t)hDeviceContext;
    DEBUGCHK(pKeyPad != NULL);
    if (pKeyPad == NULL) {
        return FALSE;
    }
    DestroyKeyPad(pKeyPad);
    return TRUE;
}

KV_EXPORT DWORD KBD_Open(DWORD hDeviceContext, DWORD AccessCode, DWORD ShareMode) {
    (void)AccessCode;
    (void)ShareMode;
    // Opens share the device context and allocate nothing, so KBD_Close has nothing to release and
    // KBD_IOControl can cast its handle straight back to the object.
    return hDeviceContext;
}

KV_EXPORT BOOL KBD_Close(DWORD hOpenContext) {
    (void)hOpenContext;
    return TRUE;
}

KV_EXPORT DWORD KBD_Read(DWORD hOpenContext, LPVOID pBuffer, DWORD Count) {
    (void)hOpenContext;
    (void)pBuffer;
    (void)Count;
    return kStreamUnsupported;
}

KV_EXPORT DWORD KBD_Write(DWORD hOpenContext, LPCVOID pBuffer, DWORD Count) {
    (void)hOpenContext;
    (void)pBuffer;
    (void)Count;
    return kStreamUnsupported;
}

KV_EXPORT DWORD KBD_Seek(DWORD hOpenContext, LONG Amount, DWORD Type) {
    (void)hOpenContext;
    (void)Amount;
    (void)Type;
    return kStreamUnsupported;
}

KV_EXPORT void KBD_PowerDown(DWORD hDeviceContext) {
    CustomKeyPad *pKeyPad = (CustomKeyPad *)(uintptr_t)hDeviceContext;
    DEBUGCHK(pKeyPad != NULL);
    if (pKeyPad == NULL) {
        return;
    }
    pKeyPad->SetPoweredDown(TRUE);
    pKeyPad->KeyPadPowerOff();
    NKDbgPrintfW(TEXT("KeyPadPowerOff\r\n"));
}

KV_EXPORT void KBD_PowerUp(DWORD hDeviceContext) {
    CustomKeyPad *pKeyPad = (CustomKeyPad *)(uintptr_t)hDeviceContext;
    DEBUGCHK(pKeyPad != NULL);
    if (pKeyPad == NULL) {
        return;
    }
    pKeyPad->KeyPadPowerOn();
    NKDbgPrintfW(TEXT("KeyPadPowerOn\r\n"));
    pKeyPad->SetPoweredDown(FALSE);
}

KV_EXPORT BOOL KBD_IOControl(DWORD hOpenContext, DWORD dwCode, PBYTE pBufIn, DWORD dwLenIn, PBYTE pBufOut,
                             DWORD dwLenOut, PDWORD pdwActualOut) {
    (void)pBufOut;
    (void)dwLenOut;
    (void)pdwActualOut;
    CustomKeyPad *pKeyPad = (CustomKeyPad *)(uintptr_t)hOpenContext;
    DEBUGCHK(pKeyPad != NULL);
    if (pKeyPad == NULL || dwCode != IOCTL_HID_SET_AUTOREPEAT) {
        return FALSE;
    }
    NKDbgPrintfW(TEXT("IOControl: IOCTL_HID_SET_AUTOREPEAT\r\n"));
    KEYPAD_AUTOREPEAT_SETTINGS settings;
    // The length must match exactly; a longer buffer is refused just like a short one.
    if (pBufIn == NULL || dwLenIn != sizeof settings) {
        NKDbgPrintfW(TEXT("IOControl: ERROR_INVALID_PARAMETER\r\n"));
        return FALSE;
    }
    // Copying into a local record avoids relying on the alignment of the caller's byte buffer.
    memcpy(&settings, pBufIn, sizeof settings);
    pKeyPad->SetAutoRepeat(settings.lInitialDelay, settings.lRepeatRate);
    return TRUE;
}

}  // extern "C"
