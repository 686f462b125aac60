// SD host slot: slot options, the clock divider, slot and bus-width selection, card insertion and
// removal.
#include <string.h>

#include "SDHC.h"

namespace {

// Used when the registry gives no MaxClockRate; half the master clock caps either value.
const DWORD kDefaultMaxClockRate = 25000000;
const DWORD kMaxBlockLen = 512;
// Largest clock divider. It gives the slowest clock, the master clock divided by 512.
const DWORD kMaxDivider = 255;
const DWORD kIdentificationRate = 100000;
const DWORD kSlotInfoRate = 400000;
const DWORD kSlotCapabilities = SD_SLOT_SD_4BIT_CAPABLE | SD_SLOT_SDIO_INT_4BIT;  // 0x0C
const DWORD kPowerUpDelayMs = 1;
const DWORD kInsertionPowerMs = 10;
const DWORD kInsertionSequenceMs = 100;
// Bounds of the search for a supply window: bits 4 to 23 of the voltage mask.
const DWORD kVddLowest = 0x10;
const DWORD kVddHighest = 0x800000;
// Brings a slot's SDIO interrupt bit down to bit 0, from where SelectSlot counts the slot number.
const DWORD kSlotSelectShift = 8;

// Indexed by option code. A NULL entry marks a code without an option and trips the debug check in
// the controller's SlotOptionHandler.
const WCHAR *const kOptionNames[SDHCD_OPTION_COUNT] = {
    TEXT("SDHCDSetSlotPower"),          TEXT("SDHCDSetSlotInterface"),     TEXT("SDHCDEnableSDIOInterrupts"),
    TEXT("SDHCDDisableSDIOInterrupts"), TEXT("SDHCDAckSDIOInterrupt"),     TEXT("SDHCDGetWriteProtectStatus"),
    TEXT("SDHCDQueryBlockCapability"),  TEXT("SDHCDSetClockStateDuringIdle"), TEXT("SDHCDSetSlotPowerState"),
    TEXT("SDHCDGetSlotPowerState"),     TEXT("SDHCDWakeOnSDIOInterrupts"), TEXT("SDHCDGetSlotInfo"),
    NULL,                               NULL,                              NULL,
};

// Data size each option requires (options 2 to 4 take none; 7 is refused whatever it carries).
const ULONG kOptionSizes[] = {sizeof(DWORD), sizeof(SD_CARD_INTERFACE), 0, 0, 0, sizeof(SD_CARD_INTERFACE),
                              sizeof(SD_HOST_BLOCK_CAPABILITY), 0, sizeof(DWORD), sizeof(DWORD), sizeof(DWORD),
                              sizeof(SDCARD_HC_SLOT_INFO)};

#define SLOT_TRACE_IN(name) DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCSlotBase : -->") TEXT(name) TEXT("\n\r")))
#define SLOT_TRACE_OUT(name) DEBUGMSG(SDHC_ZONE_INFO, (TEXT("SDHCSlotBase : <--") TEXT(name) TEXT("\n\r")))

}  // namespace

// ---- Controller side of the options -------------------------------------------------------------------------

SD_API_STATUS CSDHCBase::SlotOptionHandler(DWORD dwSlot, DWORD dwOption, PVOID pData, ULONG ulSize) {
    DEBUGCHK(dwOption < SDHCD_OPTION_COUNT && kOptionNames[dwOption] != NULL);
    SD_API_STATUS status = SD_API_STATUS_SUCCESS;
    // This also protects the lookup in kOptionSizes, whose last entry belongs to the slot
    // information option.
    if (dwOption > SDHCD_GET_SLOT_INFO) {
        return SD_API_STATUS_INVALID_PARAMETER;
    }
    CSDHCSlotBase *pSlot = GetSlot(dwSlot);
    switch (dwOption) {
    case SDHCD_ENABLE_SDIO_INTERRUPTS:
    case SDHCD_DISABLE_SDIO_INTERRUPTS:
    case SDHCD_ACK_SDIO_INTERRUPT:
        // These three options act on the controller's mask and take no data. Enable and
        // acknowledge do the same thing: both unmask the slot's bit, which HandleInterruptPass
        // masks when it reports a card interrupt.
        if (pData != NULL || ulSize != 0) {
            status = SD_API_STATUS_INVALID_PARAMETER;
        } else if (pSlot != NULL) {
            Write(dwOption == SDHCD_DISABLE_SDIO_INTERRUPTS ? MCI_IDR : MCI_IER, pSlot->SdioBit());
        }
        break;
    case SDHCD_SET_CLOCK_STATE_DURING_IDLE:
        status = SD_API_STATUS_INVALID_PARAMETER;
        break;
    default:
        // The size must match exactly, because the slot handler copies whole structures to and
        // from the buffer without further checks.
        if (pData == NULL || ulSize != kOptionSizes[dwOption]) {
            status = SD_API_STATUS_INVALID_PARAMETER;
        }
        break;
    }
    // The slot sees options that passed the checks. Without a slot object, the status reached so
    // far is returned.
    if (SD_API_SUCCESS(status) && pSlot != NULL) {
        status = pSlot->SlotOptionHandler(dwOption, pData, ulSize);
    }
    return status;
}

// ---- Slot ------------------------------------------------------------------------------------------------------

CSDHCSlotBase::CSDHCSlotBase()
    : m_dwSdioBit(0), m_pMciRegs(NULL), m_dwSlot(0), m_dwControllerIndex(0), m_hRegistry(NULL), m_pHCContext(NULL),
      m_dwSysIntr(SDHC_NO_SYSINTR), m_hBusAccess(NULL), m_dwVoltageWindows(0), m_dwClockDivider(0),
      m_dwMaxClockRate(0), m_dwMasterClock(0), m_dwMaxBlockLen(kMaxBlockLen), m_dwField1(0), m_dwField2(0),
      m_fCardPresent(FALSE), m_fNeedsServicing(FALSE), m_f4BitMode(FALSE), m_fMasterClockKnown(FALSE) {
    SLOT_TRACE_IN("CSDHCSlotBase");
    SLOT_TRACE_OUT("CSDHCSlotBase");
}

CSDHCSlotBase::~CSDHCSlotBase() {
    SLOT_TRACE_IN("~CSDHCSlotBase");
    SLOT_TRACE_OUT("~CSDHCSlotBase");
}

// Finds the controller through the context, so it yields NULL until Init has stored one.
CSDHCBase *CSDHCSlotBase::Controller() const {
    return m_pHCContext != NULL ? static_cast<CSDHCBase *>(m_pHCContext->pHCSpecificContext) : NULL;
}

BOOL CSDHCSlotBase::Init(DWORD dwSlot, DWORD dwControllerIndex, PSDCARD_HC_CONTEXT pHCContext, DWORD dwSysIntr,
                         HANDLE hBusAccess, DWORD, DWORD, HKEY hRegistry, PBYTE pMciRegs) {
    SLOT_TRACE_IN("Init");
    m_dwSlot = dwSlot;
    m_dwControllerIndex = dwControllerIndex;
    m_pHCContext = pHCContext;
    m_dwSysIntr = dwSysIntr;
    m_hBusAccess = hBusAccess;
    m_hRegistry = hRegistry;
    m_pMciRegs = pMciRegs;
    // Starting as absent makes a card that is already in the slot count as an insertion at the
    // first CheckPresence.
    m_fCardPresent = FALSE;
    m_dwVoltageWindows = DetermineVddWindows();
    // Needs the registry key stored above. It also reads the master clock and sets the flag that
    // decides the result of Init.
    m_dwMaxClockRate = DetermineMaxClockRate();
    m_dwMaxBlockLen = DetermineMaxBlockLen();
    // An unknown master clock is the one failure reported here, and the fields are filled in even
    // then.
    BOOL fResult = m_fMasterClockKnown;
    if (!fResult) {
        DEBUGMSG(SDHC_ZONE_ERROR, (TEXT("SDHC: master clock request failed\n")));
    }
    SLOT_TRACE_OUT("Init");
    return fResult;
}

// Carries out an option the controller has already checked. Data is copied through local
// structures, so the caller's buffer needs no particular alignment.
SD_API_STATUS CSDHCSlotBase::SlotOptionHandler(DWORD dwOption, PVOID pData, ULONG ulSize) {
    SD_API_STATUS status = SD_API_STATUS_SUCCESS;
    if (dwOption <= SDHCD_GET_SLOT_INFO && dwOption != SDHCD_SET_CLOCK_STATE_DURING_IDLE) {
        DEBUGCHK(ulSize == kOptionSizes[dwOption]);
    }
    switch (dwOption) {
    case SDHCD_SET_SLOT_POWER: {
        DWORD dwMask;
        memcpy(&dwMask, pData, sizeof dwMask);
        SetVoltage(dwMask);
        break;
    }
    case SDHCD_SET_SLOT_INTERFACE: {
        SD_CARD_INTERFACE ci;
        memcpy(&ci, pData, sizeof ci);
        DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotBase::SlotOptionHandler: Clock Setting: %d\n"), ci.ClockRate));
        SetInterface(&ci);
        // SetInterface replaces the requested clock rate with the one really set, and the copy
        // returns it to the caller.
        memcpy(pData, &ci, sizeof ci);
        break;
    }
    case SDHCD_GET_WRITE_PROTECT_STATUS: {
        SD_CARD_INTERFACE ci;
        memcpy(&ci, pData, sizeof ci);
        ci.WriteProtected = IsWriteProtected();
        memcpy(pData, &ci, sizeof ci);
        break;
    }
    case SDHCD_QUERY_BLOCK_CAPABILITY: {
        SD_HOST_BLOCK_CAPABILITY cap;
        memcpy(&cap, pData, sizeof cap);
        DEBUGMSG(SDHC_ZONE_INFO, (TEXT("CSDHCSlotBase::SlotOptionHandler: Read Block Length: %d , Read Blocks: %d\n"),
                                  cap.ReadBlockSize, cap.ReadBlocks));
        DEBUGMSG(SDHC_ZONE_INFO,
                 (TEXT("CSDHCSlotBase::SlotOptionHandler: Write Block Length: %d , Write Blocks: %d\n"),
                  cap.WriteBlockSize, cap.WriteBlocks));
        // Block lengths are forced into the range 1 to m_dwMaxBlockLen: with a limit of 512, a
        // length of 0 becomes 1 and 2048 becomes 512. The block counts are returned unchanged.
        if (cap.ReadBlockSize < 1) cap.ReadBlockSize = 1;
        if (cap.ReadBlockSize > m_dwMaxBlockLen) cap.ReadBlockSize = (USHORT)m_dwMaxBlockLen;
        if (cap.WriteBlockSize < 1) cap.WriteBlockSize = 1;
        if (cap.WriteBlockSize > m_dwMaxBlockLen) cap.WriteBlockSize = (USHORT)m_dwMaxBlockLen;
        memcpy(pData, &cap, sizeof cap);
        break;
    }
    case SDHCD_GET_SLOT_INFO: {
        SDCARD_HC_SLOT_INFO info;
        // Asking for the slot information also reprograms the clock, see GetSlotInfo.
        status = GetSlotInfo(&info);
        memcpy(pData, &info, sizeof info);
        break;
    }
    case SDHCD_SET_CLOCK_STATE_DURING_IDLE:
        status = SD_API_STATUS_INVALID_PARAMETER;
        break;
    default:
        // The SDIO interrupt options arrive here too and succeed without further work, since the
        // controller has already changed the mask.
        if (dwOption > SDHCD_GET_SLOT_INFO) {
            DEBUGCHK(dwOption <= SDHCD_GET_SLOT_INFO);
            status = SD_API_STATUS_INVALID_PARAMETER;
        }
        break;
    }
    return status;
}

void CSDHCSlotBase::PowerDown() {
    SLOT_TRACE_IN("PowerDown");
    SLOT_TRACE_OUT("PowerDown");
}

void CSDHCSlotBase::PowerUp() {
    SLOT_TRACE_IN("PowerUp");
    SLOT_TRACE_OUT("PowerUp");
}

BOOL CSDHCSlotBase::NeedsServicing() {
    SLOT_TRACE_IN("NeedsServicing");
    // Compares the live state with the one CheckPresence recorded and leaves that record alone, so
    // the change is still handled later. Once set, the flag is not cleared here.
    if (IsPresent() != m_fCardPresent) {
        m_fNeedsServicing = TRUE;
    }
    SLOT_TRACE_OUT("NeedsServicing");
    return m_fNeedsServicing;
}

// Returns the upper limit for SetClockRate and, as a side effect, stores the master clock that
// SetClockRate divides.
DWORD CSDHCSlotBase::DetermineMaxClockRate() {
    SLOT_TRACE_IN("DetermineMaxClockRate");
    DWORD dwRate = kDefaultMaxClockRate;
    DWORD dwValue = 0;
    DWORD dwSize = sizeof dwValue;
    if (m_hRegistry != NULL &&
        RegQueryValueExW(m_hRegistry, TEXT("MaxClockRate"), NULL, NULL, (LPBYTE)&dwValue, &dwSize) == ERROR_SUCCESS) {
        dwRate = dwValue;
    }
    DWORD dwMaster = 0;
    // A clock of 0 counts as unknown, just like a failed call.
    m_fMasterClockKnown =
        KernelIoControl(IOCTL_HAL_MASTERCLOCK, NULL, 0, &dwMaster, sizeof dwMaster, NULL) && dwMaster != 0;
    m_dwMasterClock = m_fMasterClockKnown ? dwMaster : 0;
    // Even divider 0 halves the master clock, so a 48 MHz master caps the rate at 24 MHz. An
    // unknown master gives a limit of 0, which SetClockRate handles.
    if (m_dwMasterClock / 2 < dwRate) {
        dwRate = m_dwMasterClock / 2;
    }
    SLOT_TRACE_OUT("DetermineMaxClockRate");
    return dwRate;
}

DWORD CSDHCSlotBase::DetermineMaxBlockLen() {
    SLOT_TRACE_IN("DetermineMaxBlockLen");
    SLOT_TRACE_OUT("DetermineMaxBlockLen");
    return kMaxBlockLen;
}

void CSDHCSlotBase::SetVoltage(DWORD dwVoltageMask) {
    SLOT_TRACE_IN("SetVoltage");
    // A mask of 0 asks for no voltage, so there is nothing to settle. This base version does
    // nothing but wait.
    if (dwVoltageMask != 0) {
        Sleep(GetPowerSettleDelay());
    }
    SLOT_TRACE_OUT("SetVoltage");
}

void CSDHCSlotBase::SetInterface(PSD_CARD_INTERFACE pInterface) {
    SLOT_TRACE_IN("SetInterface");
    DEBUGCHK(pInterface != NULL);
    if (pInterface != NULL) {
        if (pInterface->InterfaceMode == SD_INTERFACE_1BIT) {
            // Read and write back, so the slot selection held in the same register survives a
            // change of bus width.
            Write(MCI_SDCR, Read(MCI_SDCR) & ~MCI_SDCR_4BIT);
            m_f4BitMode = FALSE;
            DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SHCSDSlotOptionHandler - Setting for 1 bit mode \n")));
        } else if (pInterface->InterfaceMode == SD_INTERFACE_4BIT) {
            Write(MCI_SDCR, Read(MCI_SDCR) | MCI_SDCR_4BIT);
            m_f4BitMode = TRUE;
            DEBUGMSG(SDHC_ZONE_INIT, (TEXT("SHCSDSlotOptionHandler - Setting for 4 bit mode \n")));
        } else {
            DEBUGCHK(FALSE);
        }
        // The clock is set whatever the mode was, and the caller's ClockRate receives the actual
        // rate.
        SetClockRate(&pInterface->ClockRate);
    }
    SLOT_TRACE_OUT("SetInterface");
}

void CSDHCSlotBase::SetPowerState(DWORD) {
    SLOT_TRACE_IN("SetPowerState");
    SLOT_TRACE_OUT("SetPowerState");
}

SD_API_STATUS CSDHCSlotBase::GetSlotInfo(PSDCARD_HC_SLOT_INFO pInfo) {
    SLOT_TRACE_IN("GetSlotInfo");
    pInfo->Capabilities = kSlotCapabilities;
    pInfo->VoltageWindowMask = m_dwVoltageWindows;
    pInfo->DesiredVoltageMask = GetDesiredVddWindow();
    // The reported maximum is the rate the divider really gives for a 400 kHz request: a 48 MHz
    // master gives divider 59 and exactly 400 kHz. The slot is left running at that clock.
    DWORD dwRate = kSlotInfoRate;
    SetClockRate(&dwRate);
    pInfo->MaxClockRate = dwRate;
    pInfo->PowerUpDelay = kPowerUpDelayMs;
    SLOT_TRACE_OUT("GetSlotInfo");
    return SD_API_STATUS_SUCCESS;
}

// Returns the lowest supported window as a single bit, or 0 if none lies in the range. A mask of
// 0x1F8000 gives 0x8000.
DWORD CSDHCSlotBase::GetDesiredVddWindow() {
    SLOT_TRACE_IN("GetDesiredVddWindow");
    DEBUGCHK(m_dwVoltageWindows != 0);
    DWORD dwResult = 0;
    for (DWORD bit = kVddLowest; bit <= kVddHighest; bit <<= 1) {
        if (m_dwVoltageWindows & bit) {
            dwResult = bit;
            break;
        }
    }
    SLOT_TRACE_OUT("GetDesiredVddWindow");
    return dwResult;
}

// The search runs on to the end and keeps the highest supported bit, 0x100000 for a mask of
// 0x1F8000. HandleInsertion powers the card with it.
DWORD CSDHCSlotBase::GetMaxVddWindow() {
    SLOT_TRACE_IN("GetMaxVddWindow");
    DEBUGCHK(m_dwVoltageWindows != 0);
    DWORD dwResult = 0;
    for (DWORD bit = kVddLowest; bit <= kVddHighest; bit <<= 1) {
        if (m_dwVoltageWindows & bit) {
            dwResult = bit;
        }
    }
    SLOT_TRACE_OUT("GetMaxVddWindow");
    return dwResult;
}

void CSDHCSlotBase::IndicateSlotStateChange(DWORD dwEvent) {
    SLOT_TRACE_IN("IndicateSlotStateChange");
    SDHCDIndicateSlotStateChange(m_pHCContext, m_dwSlot & 0xFF, dwEvent);
    SLOT_TRACE_OUT("IndicateSlotStateChange");
}

void CSDHCSlotBase::PowerUpDown(BOOL fPowerUp, BOOL fKeepPower) {
    SLOT_TRACE_IN("PowerUpDown");
    SDHCDPowerUpDown(m_pHCContext, fPowerUp, fKeepPower, m_dwSlot & 0xFF);
    SLOT_TRACE_OUT("PowerUpDown");
}

// Picks the divider for the rate master / (2 * (divider + 1)), at or below the request where the
// range allows, and writes the actual rate back through the pointer.
void CSDHCSlotBase::SetClockRate(PDWORD pdwRate) {
    SLOT_TRACE_IN("SetClockRate");
    DWORD dwRate = *pdwRate < m_dwMaxClockRate ? *pdwRate : m_dwMaxClockRate;
    DWORD dwDivider = kMaxDivider;
    // A rate of 0 (or no usable maximum) runs the slowest clock instead of dividing by zero.
    if (dwRate != 0) {
        DWORD dwQuotient = m_dwMasterClock / (2 * dwRate);
        // Subtracting 1 from a quotient of 0 would wrap to a huge divider, so 0 is kept as the
        // fastest setting.
        dwDivider = dwQuotient == 0 ? 0 : dwQuotient - 1;
        // With a 100 MHz master, a 100 kHz request would need divider 499. It is held at 255 and
        // runs at 195312 Hz, above the request.
        if (dwDivider > kMaxDivider) {
            dwDivider = kMaxDivider;
        }
    }
    DWORD dwActual = m_dwMasterClock / (2 * (dwDivider + 1));
    // Integer division can leave the clock too fast. With a 100 MHz master and 20 MHz asked, the
    // quotient 2 gives divider 1 and 25 MHz, so one more step brings it down to 16.67 MHz.
    if (dwRate < dwActual && dwDivider < kMaxDivider) {
        ++dwDivider;
        dwActual = m_dwMasterClock / (2 * (dwDivider + 1));
    }
    // Kept for SelectSlot, which writes it again before each request of this slot.
    m_dwClockDivider = dwDivider;
    Write(MCI_MR, (Read(MCI_MR) & ~MCI_MR_CLKDIV_MASK) | dwDivider);
    *pdwRate = dwActual;
    RETAILMSG(1, (TEXT("SDHCSetRate - Actual clock rate = %d\n"), dwActual));
    SLOT_TRACE_OUT("SetClockRate");
}

// The slots share one divider field and one selection field, so both are loaded before a slot is
// used. BusRequestHandler does this for each request.
void CSDHCSlotBase::SelectSlot() {
    Write(MCI_MR, (Read(MCI_MR) & ~MCI_MR_CLKDIV_MASK) | m_dwClockDivider);
    DWORD dwSlotNumber = 0;
    // The slot number is the position of the SDIO bit above bit 8: bit 8 gives 0 and bit 9 gives
    // 1.
    for (DWORD bit = m_dwSdioBit >> kSlotSelectShift; bit > 1; bit >>= 1) {
        ++dwSlotNumber;
    }
    Write(MCI_SDCR, (Read(MCI_SDCR) & ~MCI_SDCR_SLOT_MASK) | (dwSlotNumber & MCI_SDCR_SLOT_MASK));
}

void CSDHCSlotBase::Lock() { SDHCDAcquireHCLock(m_pHCContext); }

void CSDHCSlotBase::Unlock() { SDHCDReleaseHCLock(m_pHCContext); }

// ---- Insertion and removal ----------------------------------------------------------------------------------------

BOOL CSDHCSlotBase::CheckPresence() {
    BOOL fPresent = IsPresent();
    if (fPresent == m_fCardPresent) {
        return FALSE;
    }
    // The new state is recorded before the handler runs, so another check finds no change and the
    // event is handled once.
    m_fCardPresent = fPresent;
    if (fPresent) {
        HandleInsertion();
    } else {
        HandleRemoval();
    }
    return TRUE;
}

// The order matters: power first, then a slow clock on the selected slot, then the initialisation
// sequence. The fixed waits add 110 ms to the voltage settling time.
void CSDHCSlotBase::HandleInsertion() {
    SLOT_TRACE_IN("HandleInsertion");
    m_fCardPresent = TRUE;
    SetVoltage(GetMaxVddWindow());
    Sleep(kInsertionPowerMs);
    DWORD dwRate = kIdentificationRate;
    SetClockRate(&dwRate);
    // The sequence below is written straight to the command register, so this slot must be
    // selected first.
    SelectSlot();
    Write(MCI_CMDR, MCI_CMD_INIT_SEQUENCE);
    Sleep(kInsertionSequenceMs);
    // Reported last, because the bus driver may start sending commands to the card as soon as it
    // knows of it.
    IndicateSlotStateChange(SD_EVENT_CARD_INSERTED);
    SLOT_TRACE_OUT("HandleInsertion");
}

void CSDHCSlotBase::HandleRemoval() {
    SLOT_TRACE_IN("HandleRemoval");
    m_fCardPresent = FALSE;
    m_f4BitMode = FALSE;
    m_dwField1 = 0;
    // The request comes back locked, so it has to be either finished or unlocked below.
    PSD_BUS_REQUEST pRequest = SDHCDGetAndLockCurrentRequest(m_pHCContext, m_dwSlot & 0xFF);
    CSDHCBase *pController = Controller();
    Lock();
    if (pRequest != NULL && pController != NULL) {
        DEBUGMSG(SDHC_ZONE_WARN, (TEXT("Card Removal Detected - Canceling current request: 0x%08X, command: %d\n"),
                                  (DWORD)(uintptr_t)pRequest, pRequest->CommandCode));
        DumpCurrentRequest(pRequest, SDHC_ZONE_SEND || SDHC_ZONE_RECEIVE);
        // The controller may have ended this request or moved on to another in the meantime. It is
        // finished as removed only if it is still the current one; otherwise just its lock is
        // given back.
        if (pController->CurrentRequest() == pRequest) {
            pController->FinishRequest(pRequest, SD_API_STATUS_DEVICE_REMOVED);
        } else {
            SDHCDUnlockRequest(m_pHCContext, pRequest);
        }
    }
    Unlock();
    // Sent after the running request has ended, so the bus driver hears of its failure before the
    // removal.
    IndicateSlotStateChange(SD_EVENT_CARD_EJECTED);
    SLOT_TRACE_OUT("HandleRemoval");
}

// Prints the request to the debug output if the caller's flag is set; HandleRemoval ties that flag
// to the send and receive debug zones.
void CSDHCSlotBase::DumpCurrentRequest(PSD_BUS_REQUEST pRequest, BOOL fEnabled) {
    DEBUGCHK(pRequest != NULL);
    if (!fEnabled || pRequest == NULL) {
        return;
    }
    NKDbgPrintfW(TEXT("DumpCurrentRequest: 0x%08X\n"), (DWORD)(uintptr_t)pRequest);
    NKDbgPrintfW(TEXT("\t Command: %d\n"), pRequest->CommandCode);
    NKDbgPrintfW(TEXT("\t Argument: 0x%08x\n"), pRequest->CommandArgument);
    NKDbgPrintfW(TEXT("\t ResponseType: %d\n"), pRequest->CommandResponse.ResponseType);
    NKDbgPrintfW(TEXT("\t NumBlocks: %d\n"), pRequest->NumBlocks);
    NKDbgPrintfW(TEXT("\t BlockSize: %d\n"), pRequest->BlockSize);
    NKDbgPrintfW(TEXT("\t HCParam: %d\n"), pRequest->HCParam);
}
