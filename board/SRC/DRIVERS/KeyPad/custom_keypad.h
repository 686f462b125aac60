// The evaluation board's keypad: one PIO line per key (low while pressed, pulled up), configured per key
// in the device key, debounced over two scans; the wake-up interrupt is enabled as a wake source.
#pragma once

#include "keypad.h"

class CustomKeyPad : public KeyPad {
public:
    CustomKeyPad();

    BOOL Initialize(LPCWSTR pActiveKey) override;
    BOOL Deinitialize() override;
    BOOL KeyPadPowerOff() override;
    BOOL KeyPadPowerOn() override;
    DWORD ScanKeys() override;

private:
    void GetKeysAssignement(HKEY hKey);
    BOOL GetGPIOAssignement(HKEY hKey);
    BOOL AllocateDebounceCounters();
    BOOL SetupKeyLines();
    void ReadPollingTimeout(HKEY hKey);

    DWORD m_KeyPins[KEYPAD_MAX_KEYS];
    DWORD *m_pDebounce;
};
