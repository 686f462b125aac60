// PWM channel set-up: the prescaler search, the channel registers and the registry defaults.
#include "pwm_driver.h"

namespace {

// Turns a frequency and a duty percentage into register values for one PWM channel. ConfigurePWM
// reads the master clock, checks the request, lets FindSettings fill this structure, and passes it
// to WriteChannel, stopping a running channel around the writes. GetDefaultParameters fills the
// same kind of request from the registry through QueryDword, ready for a later ConfigurePWM call.
struct ChannelSettings {
    DWORD dwPrescaler;  // k: the channel clock is the master clock / 2^k
    DWORD dwPeriod;
    DWORD dwDuty;
};

BOOL GetMasterClock(DWORD *pdwMck) {
    DWORD dwReturned = 0;
    return KernelIoControl(IOCTL_HAL_MASTERCLOCK, NULL, 0, pdwMck, sizeof(*pdwMck), &dwReturned);
}

// The first prescaler whose clock gives more than 100 counts and fewer than 0xFFFF per period. The
// products are taken in 64 bits: 100 x a frequency above 42.9 MHz does not fit in 32.
BOOL FindSettings(DWORD dwMck, const T_PWM_CONFIG &config, ChannelSettings *pOut) {
    // Trying k upwards picks the fastest usable clock, hence the finest duty steps. With a 100 MHz
    // master clock and 1000 Hz, k = 0 gives 100000 counts, too many; k = 1 gives 50000, so the
    // period is 49999 and a 25% duty is 12499. The frequency must not be 0, as it is the divisor.
    for (DWORD k = 0; k <= PWM_PRESCALER_MAX; ++k) {
        DWORD dwClock = dwMck >> k;
        if ((ULONGLONG)dwClock > (ULONGLONG)PWM_MIN_COUNTS_PER_PERIOD * config.dwFrequency &&
            dwClock / config.dwFrequency < PWM_MAX_COUNTS_PER_PERIOD) {
            pOut->dwPrescaler = k;
            pOut->dwPeriod = dwClock / config.dwFrequency - 1;
            // The period is at most 65533 here and the duty at most 100, so the product fits in 32
            // bits and the result never exceeds the period.
            pOut->dwDuty = pOut->dwPeriod * config.dwDutyCycle / PWM_PERCENT;
            return TRUE;
        }
    }
    return FALSE;
}

void WriteChannel(PT_PWMDEVICE_STRUCTURE pDevice, const ChannelSettings &s) {
    PBYTE pRegs = pDevice->pPwmRegs;
    DWORD n = pDevice->dwChannel;
    // The prescaler is at most 10 and so stays clear of the polarity bit: k = 10 with polarity 0
    // gives 0x20A.
    DWORD dwMode = s.dwPrescaler | (pDevice->dwPolarity == 0 ? PWM_CPOL : 0);
    OUTREG32(pRegs + PWM_CMR(n), dwMode);
    OUTREG32(pRegs + PWM_CPRD(n), s.dwPeriod);
    OUTREG32(pRegs + PWM_CDTY(n), s.dwDuty);
    // Given the same duty as PWM_CDTY, so the update at the next period changes nothing.
    OUTREG32(pRegs + PWM_CUPD(n), s.dwDuty);
}

}  // namespace

BOOL QueryDword(HKEY hKey, LPCWSTR pszName, DWORD *pdwValue) {
    DWORD dwValue = 0, dwType = 0, dwSize = sizeof(dwValue);
    // The value goes through a local, so the caller's variable keeps its content on failure.
    if (hKey == NULL ||
        RegQueryValueExW(hKey, pszName, NULL, &dwType, (LPBYTE)&dwValue, &dwSize) != ERROR_SUCCESS ||
        dwType != REG_DWORD || dwSize != sizeof(dwValue)) {
        return FALSE;
    }
    *pdwValue = dwValue;
    return TRUE;
}

BOOL ConfigurePWM(const T_PWM_CONFIG *pConfig, PT_PWMDEVICE_STRUCTURE pDevice) {
    DEBUGMSG(ZONE_IOCTL, (TEXT("->ConfigurePWM\r\n")));
    DWORD dwMck = 0;
    if (!GetMasterClock(&dwMck)) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR,
                 (TEXT("<-ConfigurePWM : KernelIoControl IOCTL_HAL_MASTERCLOCK FAILED\r\n")));
        return FALSE;
    }
    if (pConfig->dwDutyCycle > PWM_PERCENT) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR,
                 (TEXT("<-ConfigurePWM : Invalid Duty Cycle (must be between 0 and 100)\r\n")));
        return FALSE;
    }
    // IoctlConfigure already refuses 0, but registry defaults arrive here without that check.
    if (pConfig->dwFrequency == 0) {
        return FALSE;
    }
    ChannelSettings settings = {};
    if (!FindSettings(dwMck, *pConfig, &settings)) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR, (TEXT("<-ConfigurePWM : Invalid frequency range\r\n")));
        return FALSE;
    }
    DWORD dwBit = 1u << pDevice->dwChannel;
    // Remembered before the stop, so that a channel that was idle stays idle after being
    // configured.
    BOOL bRunning = (INREG32(pDevice->pPwmRegs + PWM_SR) & dwBit) != 0;
    if (bRunning) {
        OUTREG32(pDevice->pPwmRegs + PWM_DIS, dwBit);
    }
    WriteChannel(pDevice, settings);
    if (bRunning) {
        OUTREG32(pDevice->pPwmRegs + PWM_ENA, dwBit);
    }
    DEBUGMSG(ZONE_IOCTL, (TEXT("<-ConfigurePWM : OK\r\n")));
    return TRUE;
}

BOOL GetDefaultParameters(T_PWM_CONFIG *pConfig, PT_PWMDEVICE_STRUCTURE pDevice) {
    DEBUGMSG(ZONE_IOCTL, (TEXT("->GetDefaultParameters\r\n")));
    // Both values are tried even if the first fails, so each missing one is logged; on FALSE the
    // structure may be half filled.
    BOOL bOk = TRUE;
    if (!QueryDword(pDevice->hDeviceKey, TEXT("DefaultFrequency"), &pConfig->dwFrequency)) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR,
                 (TEXT("GetDefaultParameters : RegQueryValueEx DefaultFrequency failed !\r\n")));
        bOk = FALSE;
    }
    if (!QueryDword(pDevice->hDeviceKey, TEXT("DefaultDutyCycle"), &pConfig->dwDutyCycle)) {
        DEBUGMSG(ZONE_IOCTL || ZONE_ERROR,
                 (TEXT("GetDefaultParameters : RegQueryValueEx DefaultDutyCycle failed !\r\n")));
        bOk = FALSE;
    }
    DEBUGMSG(ZONE_IOCTL, (TEXT("<-GetDefaultParameters\r\n")));
    return bOk;
}
