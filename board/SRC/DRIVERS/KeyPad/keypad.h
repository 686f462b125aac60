// Keypad base class: the key thread that polls the keys through ScanKeys, sends key-down and key-up
// events and repeats the key pressed last while it is held. A board class supplies the key lines.
#pragma once

#include <atomic>

#include "ce_platform.h"

#define KEYPAD_MAX_KEYS 32
#define KEYPAD_NO_SYSINTR 0xFFFFFFFFu

class KeyPad {
public:
    KeyPad();
    virtual ~KeyPad() = default;
    KeyPad(const KeyPad &) = delete;
    KeyPad &operator=(const KeyPad &) = delete;

    // Reads the configuration from the active key and sets up the lines.
    virtual BOOL Initialize(LPCWSTR pActiveKey) = 0;
    // Releases what Initialize took.
    virtual BOOL Deinitialize() = 0;
    virtual BOOL KeyPadPowerOff();
    virtual BOOL KeyPadPowerOn();
    // Bit i set: key i is down (debounced).
    virtual DWORD ScanKeys() = 0;

    // Initialize, then the stop event and the optional key interrupt, then the key thread.
    BOOL Start(LPCWSTR pActiveKey);
    // Ends the thread and releases everything Start took; skips what was never created.
    void Stop();
    // IOCTL_HID_SET_AUTOREPEAT with the record's two values.
    void SetAutoRepeat(LONG lInitialDelay, LONG lRepeatRate);
    // Sends the event of key dwIndex.
    void KeyPadSendKey(DWORD dwIndex, BOOL fPressed);
    // Between the system's power-down and power-up no key is reported, as on the target, whose
    // processor does not run then: a key still down at power-up is reported by the next scan.
    void SetPoweredDown(BOOL bDown) { m_bPoweredDown = bDown; }

protected:
    BYTE m_VirtualKeys[KEYPAD_MAX_KEYS];
    DWORD m_dwKeyCount;
    DWORD m_dwSysIntr;
    DWORD m_dwPollingTimeout;


private:
    friend DWORD KeyPadThread(LPVOID pParam);
    BOOL CreateStopEvent();
    BOOL StartThread();
    void WaitForThread();
    DWORD RunThread();
    void SendChangedKeys(DWORD dwCurrent, DWORD dwChanged);
    void RepeatLastKey(DWORD dwCurrent);

    DWORD m_dwLastKey;
    DWORD m_dwLastKeyTime;
    std::atomic<DWORD> m_dwInitialDelay;
    std::atomic<DWORD> m_dwRepeatRate;
    std::atomic<DWORD> m_dwRepeatInterval;
    HANDLE m_hThread;
    std::atomic<DWORD> m_dwStop;
    HANDLE m_hStopEvent;
    DWORD m_dwPreviousMask;
    DWORD m_dwCurrentMask;
    std::atomic<BOOL> m_bPoweredDown;
};

DWORD KeyPadThread(LPVOID pParam);

// "ERROR: <file> line <n>: " before an error message.
#define KEYPAD_ERROR_PREFIX() NKDbgPrintfW(TEXT("ERROR: %s line %d: "), u"" __FILE__, __LINE__)
