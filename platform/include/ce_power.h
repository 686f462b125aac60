// Device power management: power requests, capabilities, power-class interfaces.
#pragma once

#include "ce_types.h"

#define IOCTL_POWER_CAPABILITIES 0x00321000u
#define IOCTL_POWER_GET 0x00321004u
#define IOCTL_POWER_SET 0x00321008u
#define IOCTL_POWER_QUERY 0x0032100Cu
#define IOCTL_REGISTER_POWER_RELATIONSHIP 0x00321010u

typedef enum _CEDEVICE_POWER_STATE {
    // The explicit -1 keeps this value outside the 0 to 4 range, so check a state for range before
    // it indexes Power or Latency.
    PwrDeviceUnspecified = -1,
    D0 = 0,
    D1 = 1,
    D2 = 2,
    D3 = 3,
    D4 = 4,
    PwrDeviceMaximum = 5
} CEDEVICE_POWER_STATE, *PCEDEVICE_POWER_STATE;
static_assert(sizeof(CEDEVICE_POWER_STATE) == 4, "power states are 32-bit values");

// D0 gives 0x01 and D4 gives 0x10. The argument must not be PwrDeviceUnspecified, because shifting
// by a negative count is undefined.
#define DX_MASK(d) (0x01u << (d))

typedef struct _POWER_CAPABILITIES {
    UCHAR DeviceDx;
    UCHAR WakeFromDx;
    UCHAR InrushDx;
    DWORD Power[5];
    DWORD Latency[5];
    DWORD Flags;
} POWER_CAPABILITIES, *PPOWER_CAPABILITIES;
// The three bytes are followed by one padding byte, so Power starts at offset 4, Latency at 24 and
// Flags at 44.
static_assert(sizeof(POWER_CAPABILITIES) == 48, "power capabilities record is 48 bytes");

typedef struct _POWER_RELATIONSHIP {
    HANDLE hParent;
    LPCWSTR pwsParent;
    HANDLE hChild;
    LPCWSTR pwsChild;
} POWER_RELATIONSHIP, *PPOWER_RELATIONSHIP;

KV_BEGIN_C
// Recorded by the platform; tests read the records back.
DWORD AdvertiseInterface(const GUID *devclass, LPCWSTR name, BOOL fAdd);
KV_END_C
