// What the modules of the display driver share: debug zones, registry keys and small helpers.
#pragma once

#include "ce_platform.h"
#include "kv_regs.h"

// Debug zones of the library's zone record ("DDI_7130").
#define ZONE_ERROR DEBUGZONE(0)
#define ZONE_WARNING DEBUGZONE(1)
#define ZONE_PERF DEBUGZONE(2)
#define ZONE_TEMP DEBUGZONE(3)
#define ZONE_ENTER DEBUGZONE(4)
#define ZONE_INIT DEBUGZONE(5)
#define ZONE_BLT_HI DEBUGZONE(6)
#define ZONE_BLT_LO DEBUGZONE(7)
#define ZONE_SURF DEBUGZONE(8)
#define ZONE_FLIP DEBUGZONE(9)
#define ZONE_LINE DEBUGZONE(10)
#define ZONE_HW DEBUGZONE(11)
#define ZONE_POLY DEBUGZONE(12)
#define ZONE_CURSOR DEBUGZONE(13)

// Registry of the display.
#define LCDC_REG_KEY TEXT("Drivers\\Display\\LCDC")
#define LCDC_ROTATION_KEY TEXT("SYSTEM\\GDI\\ROTATION")

// Reads a 32-bit value; false unless it exists as a 4-byte REG_DWORD.
bool LcdcReadDword(HKEY hKey, LPCWSTR pszName, DWORD *pValue);

// The power management controller's window, mapped for one use.
class PmcWindow {
public:
    PmcWindow();
    ~PmcWindow();
    PmcWindow(const PmcWindow &) = delete;
    PmcWindow &operator=(const PmcWindow &) = delete;
    explicit operator bool() const { return m_pRegs != nullptr; }
    void Write(DWORD offset, DWORD value) const;

private:
    volatile BYTE *m_pRegs;
};

// The interrupt thread's run flag (process-wide: one display object per process).
void SetDisplayThreadRunning(bool fRun);
bool DisplayThreadRunning();
