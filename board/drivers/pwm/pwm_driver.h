// PWM channel driver: controller registers, the device and open records, and the functions that the
// stream entries and the channel set-up share.
#pragma once

#include "ce_platform.h"
#include "kv_regs.h"
#include "kv_zones.h"
#include "pwm_ioctl.h"

// ---- Controller ---------------------------------------------------------------------------------
#define KV40_BASE_PWM 0xFFFB8000u
#define KV40_PWM_WINDOW_SIZE 0x600u
#define KV40_ID_PWM 20u
#define KV40_PWM_CLOCK_BIT (1u << KV40_ID_PWM)  // PMC_PCER: 0x100000

#define PWM_MR 0x00u   // mode
#define PWM_ENA 0x04u  // enable: 1 << channel starts it
#define PWM_DIS 0x08u  // disable: 1 << channel stops it
#define PWM_SR 0x0Cu   // status: bit n while channel n runs
#define PWM_IDR 0x14u  // interrupt disable

#define PWM_CHANNEL_BASE 0x200u
#define PWM_CHANNEL_STRIDE 0x20u
#define PWM_CMR(n) (PWM_CHANNEL_BASE + PWM_CHANNEL_STRIDE * (n) + 0x0u)   // prescaler, polarity
#define PWM_CDTY(n) (PWM_CHANNEL_BASE + PWM_CHANNEL_STRIDE * (n) + 0x4u)  // duty count
#define PWM_CPRD(n) (PWM_CHANNEL_BASE + PWM_CHANNEL_STRIDE * (n) + 0x8u)  // period count
#define PWM_CUPD(n) (PWM_CHANNEL_BASE + PWM_CHANNEL_STRIDE * (n) + 0x10u) // duty at the next period

#define PWM_ALL_INTERRUPTS 0xFFFFFFFFu
#define PWM_CPOL 0x200u              // channel mode: output starts high (polarity reversed)
#define PWM_MR_POLARITY_LOW PWM_CPOL // controller mode word for "Polarity" 0
#define PWM_CHANNEL_COUNT 4u
#define PWM_PRESCALER_MAX 10u        // divisor 2^10 = 1024
#define PWM_MIN_COUNTS_PER_PERIOD 100u  // C must exceed 100 x frequency
#define PWM_MAX_COUNTS_PER_PERIOD 0xFFFFu
#define PWM_PERCENT 100u

#define PWM_POLARITY_DEFAULT 1u

#ifndef DLL_PROCESS_EXITING
#define DLL_PROCESS_EXITING 4
#endif
#ifndef DLL_SYSTEM_STARTED
#define DLL_SYSTEM_STARTED 5
#endif

typedef struct _T_PWMDEVICE_STRUCTURE {
    PBYTE pPmcRegs;     // power management controller window
    PBYTE pPwmRegs;     // PWM controller window
    DWORD dwChannel;    // 0 to 3
    HKEY hDeviceKey;    // kept open for the default parameters
    DWORD dwPolarity;   // "Polarity": 0 sets PWM_CPOL in the channel mode register
} T_PWMDEVICE_STRUCTURE, *PT_PWMDEVICE_STRUCTURE;

typedef struct _T_PWMOPEN_STRUCTURE {
    PT_PWMDEVICE_STRUCTURE pDevice;
    DWORD dwConfigured;  // 1 after a successful configuration through this handle
} T_PWMOPEN_STRUCTURE, *PT_PWMOPEN_STRUCTURE;

// Programs the channel for the frequency and duty cycle (stops and restarts a running channel); FALSE
// with the registers untouched when the master clock, the duty cycle or the frequency is out of range.
BOOL ConfigurePWM(const T_PWM_CONFIG *pConfig, PT_PWMDEVICE_STRUCTURE pDevice);
// "DefaultFrequency" and "DefaultDutyCycle" from the device key; FALSE when either read fails.
BOOL GetDefaultParameters(T_PWM_CONFIG *pConfig, PT_PWMDEVICE_STRUCTURE pDevice);
// A REG_DWORD value of the key; FALSE when the key is missing or the value is absent or of another type.
BOOL QueryDword(HKEY hKey, LPCWSTR pszName, DWORD *pdwValue);
