// LCDC4xhw, control side: the driver escapes (rotation, power manager requests), the power sequences of
// the LCD controller, the rotation, and the interrupt thread that restarts the controller after a FIFO
// underflow. The power path and the interrupt thread hold the display-register lock around their
// register sequences, so a restart never runs while the display is being switched off or is off.
#include <string.h>

#include "LCDC4xhw.h"
#include "ce_power.h"
#include "lcdc_private.h"
#include "lcdc_regs.h"

namespace {

const DWORD kRotationSupported = 0x700;  // 0, 90, 180 and 270 degrees
const DWORD kRotationCodeMask = 0xFF;
const ULONG kEscapeRangeError = (ULONG)-1;
const ULONG kEscapeBadRotation = (ULONG)-2;
const ULONG kSupportedEscapes[] = {ESCAPE_SET_ROTATION, ESCAPE_GET_ROTATION, IOCTL_POWER_CAPABILITIES,
                                   IOCTL_POWER_GET, IOCTL_POWER_SET, IOCTL_POWER_QUERY};
const UCHAR kSupportedStates = DX_MASK(D0) | DX_MASK(D1) | DX_MASK(D2) | DX_MASK(D3) | DX_MASK(D4);

const DWORD kThreadWaitMs = 1000;
const DWORD kPowerDownTimeoutMs = 500;
const DWORD kPowerDownPollMs = 1;

volatile LONG gDisplayThreadRun;

bool ValidRotation(ULONG code) {
    return code == DMDO_0 || code == DMDO_90 || code == DMDO_180 || code == DMDO_270;
}

bool ValidPowerState(DWORD state) { return state <= D4; }

}  // namespace

void SetDisplayThreadRunning(bool fRun) { InterlockedExchange(&gDisplayThreadRun, fRun ? 1 : 0); }

bool DisplayThreadRunning() { return InterlockedCompareExchange(&gDisplayThreadRun, 0, 0) != 0; }

// ---- Escapes ------------------------------------------------------------------------------------------
ULONG LCDC4xhw::DriverEscape(SURFOBJ *, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
    switch (iEsc) {
    case ESCAPE_QUERY_SUPPORT: return QuerySupport(cjIn, pvIn);
    case ESCAPE_SET_ROTATION:
        // The rotation code travels in the input length.
        if (!ValidRotation(cjIn)) return kEscapeBadRotation;
        SetRotation((int)cjIn);
        return 0;
    case ESCAPE_GET_ROTATION:
        if (pvOut && cjOut >= sizeof(DWORD)) {
            DWORD value = ((DWORD)m_iRotate & kRotationCodeMask) | kRotationSupported;
            memcpy(pvOut, &value, sizeof value);
        }
        return 0;
    case IOCTL_POWER_CAPABILITIES:
    case IOCTL_POWER_GET:
    case IOCTL_POWER_SET:
    case IOCTL_POWER_QUERY: return PowerEscape(iEsc, cjOut, pvOut);
    default: return 0;
    }
}

ULONG LCDC4xhw::QuerySupport(ULONG cjIn, PVOID pvIn) const {
    DWORD code = 0;
    if (pvIn && cjIn == sizeof code) {
        memcpy(&code, pvIn, sizeof code);
        for (ULONG supported : kSupportedEscapes)
            if (code == supported) return 1;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return kEscapeRangeError;
}

// The power requests carry their state in the output buffer, which must be exactly the record's size.
ULONG LCDC4xhw::PowerEscape(ULONG iEsc, ULONG cjOut, PVOID pvOut) {
    if (iEsc == IOCTL_POWER_CAPABILITIES) {
        if (!pvOut || cjOut != sizeof(POWER_CAPABILITIES)) return 0;
        RETAILMSG(1, (TEXT("LCDC4xhw: IOCTL_POWER_CAPABILITIES\r\n")));
        POWER_CAPABILITIES caps;
        memset(&caps, 0, sizeof caps);
        caps.DeviceDx = kSupportedStates;
        memcpy(pvOut, &caps, sizeof caps);
        return 1;
    }
    DWORD state = 0;
    if (!pvOut || cjOut != sizeof state) return 0;
    switch (iEsc) {
    case IOCTL_POWER_GET:
        memcpy(pvOut, &m_dwPowerState, sizeof m_dwPowerState);
        RETAILMSG(1, (TEXT("LCDC4xhw: IOCTL_POWER_GET: passing back %u\r\n"), m_dwPowerState));
        return 1;
    case IOCTL_POWER_SET:
        memcpy(&state, pvOut, sizeof state);
        if (!ValidPowerState(state)) return kEscapeRangeError;
        EnterCriticalSection(&m_csDisplayRegs);
        SetDisplayPower(state);
        m_dwPowerState = state;
        LeaveCriticalSection(&m_csDisplayRegs);
        return 1;
    default: {  // IOCTL_POWER_QUERY
        memcpy(&state, pvOut, sizeof state);
        bool ok = ValidPowerState(state);
        RETAILMSG(1, (TEXT("LCDC4xhw: IOCTL_POWER_QUERY %u %s\r\n"), state, ok ? TEXT("succeeded") : TEXT("failed")));
        return ok ? 1 : kEscapeRangeError;
    }
    }
}

// ---- Power sequences ----------------------------------------------------------------------------------
// Without the register page there is nothing to switch; the escape still records the state.
void LCDC4xhw::SetDisplayPower(DWORD dwState) {
    if (!m_pRegs) return;
    EnterCriticalSection(&m_csDisplayRegs);
    if (dwState == D0) {
        if (m_dwPowerState != D0) PowerUpController(true);
    } else if (ValidPowerState(dwState)) {
        if (m_dwPowerState == D0) PowerDownController();
    }
    LeaveCriticalSection(&m_csDisplayRegs);
}

// Bit 31 of power control reads 1 while the power-down sequence runs. The wait is bounded, measured as
// elapsed ticks so that it holds across the wrap of the tick count.
void LCDC4xhw::WaitPowerDownDone() const {
    DWORD start = GetTickCount();
    while (ReadReg(LCDC_PWRCON) & LCDC_PWRCON_BUSY) {
        if (GetTickCount() - start >= kPowerDownTimeoutMs) {
            RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: power-down sequence still running after %u ms\r\n"),
                          kPowerDownTimeoutMs));
            return;
        }
        Sleep(kPowerDownPollMs);
    }
}

void LCDC4xhw::PowerDownController() const {
    ClearRegBits(LCDC_DMACON, LCDC_DMACON_DMAEN);
    WriteReg(LCDC_PWRCON, LCDC_PWRCON_OFF);
    WaitPowerDownDone();
    ClearRegBits(LCDC_CONTRAST_CTR, LCDC_CONTRAST_CTR_ENA);
    WritePmc(PMC_PCDR, LCDC_PMC_PERIPHERAL_CLOCK);
}

// The DMA enable is cleared first on a power-up from a low-power state; a restart after an underflow
// finds it cleared by the power-down half.
void LCDC4xhw::PowerUpController(bool fResetDma) const {
    WritePmc(PMC_PCER, LCDC_PMC_PERIPHERAL_CLOCK);
    SetRegBits(LCDC_CONTRAST_CTR, LCDC_CONTRAST_CTR_ENA);
    if (fResetDma) ClearRegBits(LCDC_DMACON, LCDC_DMACON_DMAEN);
    SetRegBits(LCDC_DMACON, LCDC_DMACON_DMAEN);
    WriteReg(LCDC_PWRCON, LCDC_PWRCON_ON);
}

void LCDC4xhw::RestartAfterUnderflow() {
    PowerDownController();
    PowerUpController(false);
}

// ---- Interrupt thread ---------------------------------------------------------------------------------
// The underflow restart runs only while the display is on (D0); otherwise the status is only cleared.
void LCDC4xhw::ServeInterrupt() {
    EnterCriticalSection(&m_csDisplayRegs);
    DWORD status = ReadReg(LCDC_ISR);
    if ((status & LCDC_INT_UFLW) && m_dwPowerState == D0) RestartAfterUnderflow();
    WriteReg(LCDC_ICR, status);
    LeaveCriticalSection(&m_csDisplayRegs);
    InterruptDone(m_dwSysIntr);
}

DWORD LCDC4xhw::DisplayInterruptThread(LPVOID pvDisplay) {
    LCDC4xhw *pDisplay = static_cast<LCDC4xhw *>(pvDisplay);
    while (DisplayThreadRunning()) {
        DWORD wait = WaitForSingleObject(pDisplay->m_hIntrEvent, kThreadWaitMs);
        if (!DisplayThreadRunning()) return 1;
        if (wait != WAIT_OBJECT_0) continue;
        RETAILMSG(1, (TEXT("IT LCDC")));
        pDisplay->ServeInterrupt();
    }
    return 0;
}

// ---- Rotation -------------------------------------------------------------------------------------------
int LCDC4xhw::ReadRotation() {
    const DWORD kAngle90 = 90, kAngle180 = 180, kAngle270 = 270;
    HKEY hKey = nullptr;
    DWORD angle = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LCDC_ROTATION_KEY, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        if (!LcdcReadDword(hKey, TEXT("ANGLE"), &angle)) angle = 0;
        RegCloseKey(hKey);
    }
    switch (angle) {
    case kAngle90: return DMDO_90;
    case kAngle180: return DMDO_180;
    case kAngle270: return DMDO_270;
    default: return DMDO_0;
    }
}

// The controller is not reprogrammed: the framework draws rotated into the primary surface, which keeps
// the physical size. A cursor on screen is taken off at its old place first and drawn again at the
// rotated one after.
SCODE LCDC4xhw::SetRotation(int iRotate) {
    if (iRotate == m_iRotate) return S_OK;
    EnterCriticalSection(&m_csCursor);
    const bool cursorShown = m_fCursorDrawn != FALSE;
    EraseCursor();
    m_iRotate = iRotate;
    bool swapped = iRotate == DMDO_90 || iRotate == DMDO_270;
    m_nScreenWidth = swapped ? m_nPhysicalHeight : m_nPhysicalWidth;
    m_nScreenHeight = swapped ? m_nPhysicalWidth : m_nPhysicalHeight;
    m_ModeInfo.width = m_nScreenWidth;
    m_ModeInfo.height = m_nScreenHeight;
    if (m_pPrimarySurface) m_pPrimarySurface->SetRotation(m_nScreenWidth, m_nScreenHeight, m_iRotate);
    if (cursorShown) DrawCursor();
    LeaveCriticalSection(&m_csCursor);
    return S_OK;
}
