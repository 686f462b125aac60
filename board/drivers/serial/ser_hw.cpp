// USART register layer: windows, pins, clock, line settings, hardware open and close.
#include "ser_driver.h"

#include "pio_lib.h"

// Programs the three USARTs: pins, register windows, clock gate, line format and DMA pointers.
// HWInit must run first, because it derives the addresses from dwPortIndex and maps the windows
// that the register accessors use; HWOpen then powers the port and programs it from p->dcb,
// HWClose stops it and HWDeinit unmaps. While a port is open, KV40_HWSetDCB writes only the
// settings that differ from p->dcb. The field setters share the mode register and hold csRegs
// across their read and write. g_dwMasterClock must be set before a rate is programmed: at 0 the
// divisor comes out as 0 and HWSetBaudRate refuses it.
DWORD g_dwMasterClock = 0;

namespace {

// Row order matters: RtsPin picks the RTS row by SER_PIN_RTS_ROW. RTS is a plain output because
// software drives it, while the other three pins belong to the USART.
const T_PIN_DESCRIPTOR s_US0Pins[SER_PIN_COUNT] = {
    {"TXD0", 26, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"RXD0", 27, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"RTS0", 28, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"CTS0", 29, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
};
const T_PIN_DESCRIPTOR s_US1Pins[SER_PIN_COUNT] = {
    {"TXD1", 96, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"RXD1", 97, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"RTS1", 103, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"CTS1", 104, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
};
const T_PIN_DESCRIPTOR s_US2Pins[SER_PIN_COUNT] = {
    {"TXD2", 98, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"RXD2", 99, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"RTS2", 101, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"CTS2", 102, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
};
// Indexed by the result of PortOf, as is s_SetupMessages, so both must keep the order US0, US1,
// US2.
const T_PIN_DESCRIPTOR *const s_PortPins[SER_PORT_COUNT] = {s_US0Pins, s_US1Pins, s_US2Pins};
const WCHAR *const s_SetupMessages[SER_PORT_COUNT] = {
    TEXT("BSPSerialInit: setting US0 up.\r\n"),
    TEXT("BSPSerialInit: setting US1 up.\r\n"),
    TEXT("BSPSerialInit: setting US2 up.\r\n"),
};

// Rates must match exactly; one between two entries is refused by ValidDcb even if the divisor
// could produce it.
const DWORD s_ValidBauds[] = {75,    110,   300,   600,   1200,  2400,  4800,   7200,
                              9600,  14400, 19200, 38400, 56000, 57600, 115200, 128000};
#define SER_MAX_BYTESIZE 8u
#define SER_MIN_BYTESIZE 5u
#define SER_MAX_PARITY SPACEPARITY
#define SER_MAX_STOPBITS TWOSTOPBITS
#define SER_CONTROL_HANDSHAKE_BIT 0x2u  // fDtrControl / fRtsControl 2 or 3

// Port index of an identifier, or SER_PORT_COUNT.
DWORD PortOf(DWORD dwId) {
    // Identifiers 7 to 9 give ports 0 to 2. The lower bound is tested before the subtraction,
    // which is unsigned and would wrap for a smaller identifier.
    return (dwId >= KV40_ID_US0 && dwId < KV40_ID_US0 + SER_PORT_COUNT) ? dwId - KV40_ID_US0 : SER_PORT_COUNT;
}

PBYTE MapWindow(DWORD dwPhys, DWORD dwSize) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = dwPhys;
    // FALSE asks for an uncached mapping, so that every register access reaches the device. A
    // failed mapping yields NULL, which HWInit checks.
    return (PBYTE)MmMapIoSpace(pa, dwSize, FALSE);
}

// Skipping NULL and clearing the pointer afterwards lets HWDeinit run after a partly failed
// HWInit, or twice, without unmapping a window again.
void UnmapWindow(PBYTE *ppWindow, DWORD dwSize) {
    if (*ppWindow) {
        MmUnmapIoSpace(*ppWindow, dwSize);
        *ppWindow = NULL;
    }
}

// Both callers test PortOf first, so the 0 for an unknown identifier is never driven as a pin.
DWORD RtsPin(DWORD dwId) {
    DWORD dwPort = PortOf(dwId);
    return dwPort < SER_PORT_COUNT ? s_PortPins[dwPort][SER_PIN_RTS_ROW].dwPin : 0;
}

BOOL ValidBaud(DWORD dwBaud) {
    for (DWORD b : s_ValidBauds) {
        if (b == dwBaud) return TRUE;
    }
    return FALSE;
}

void PrintLine(const DCB *pDcb) {
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : BaudRate\t\t: %d\r\n"), pDcb->BaudRate));
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : ByteSize\t\t: %d\r\n"), pDcb->ByteSize));
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : Parity\t\t\t: %d\r\n"), pDcb->Parity));
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : StopBits\t\t: %d\r\n"), pDcb->StopBits));
}

// The two handshake checks differ: DTR handshake without the board capability makes the DCB
// invalid, while RTS handshake without it only logs a warning. BSPSerialInit reports RTS/CTS
// alone, so with those capabilities a DTR handshake request is turned down here.
BOOL ValidDcb(PCOM_INIT_CONTEXT p, const DCB *pDcb) {
    BOOL bValid = ValidBaud(pDcb->BaudRate) && pDcb->ByteSize >= SER_MIN_BYTESIZE &&
                  pDcb->ByteSize <= SER_MAX_BYTESIZE && pDcb->Parity <= SER_MAX_PARITY &&
                  pDcb->StopBits <= SER_MAX_STOPBITS;
    if ((pDcb->fDtrControl & SER_CONTROL_HANDSHAKE_BIT) && !(p->dwBoardCaps & SER_CAP_DTR_DSR)) {
        DEBUGMSG(ZONE_WARN, (TEXT(" DTR_CONTROL_HANDSHAKE not supported")));
        bValid = FALSE;
    }
    if ((pDcb->fRtsControl & SER_CONTROL_HANDSHAKE_BIT) && !(p->dwBoardCaps & SER_CAP_RTS_CTS)) {
        DEBUGMSG(ZONE_WARN, (TEXT(" Warning !!!! RTS_CONTROL_HANDSHAKE not supported")));
    }
    return bValid;
}

// MR with one field replaced, under the register lock.
void SetModeField(PCOM_INIT_CONTEXT p, DWORD dwMask, DWORD dwValue) {
    // The lock keeps the read and the write together; otherwise two threads changing different
    // fields could each write back the other's old value. dwValue is ORed in unshifted, so it must
    // already lie inside dwMask.
    EnterCriticalSection(&p->csRegs);
    UsWrite(p, US_MR, (UsRead(p, US_MR) & ~dwMask) | dwValue);
    LeaveCriticalSection(&p->csRegs);
}

}  // namespace

// ---- Register access ------------------------------------------------------------------------------

void UsWrite(PCOM_INIT_CONTEXT p, DWORD dwOffset, DWORD dwValue) { OUTREG32(p->pUsartRegs + dwOffset, dwValue); }

DWORD UsRead(PCOM_INIT_CONTEXT p, DWORD dwOffset) { return INREG32(p->pUsartRegs + dwOffset); }

// The PDC registers can be reached in two ways: here with PDCW_ offsets from the PDC window, or
// through UsRead and UsWrite with PDC_ offsets from the USART base, as the load functions do. The
// two sets of offsets are not interchangeable.
DWORD PdcRead(PCOM_INIT_CONTEXT p, DWORD dwOffset) { return INREG32(p->pPdcRegs + dwOffset); }

void PdcWrite(PCOM_INIT_CONTEXT p, DWORD dwOffset, DWORD dwValue) { OUTREG32(p->pPdcRegs + dwOffset, dwValue); }

// A current counter written 0 pulls a pending next pair in at once, so a whole load first clears the old
// next counter: otherwise a zero load would leave an old next chunk (or transmit piece) running.
void HWLoadRx(PCOM_INIT_CONTEXT p, DWORD dwPtr, DWORD dwCount, DWORD dwNext, DWORD dwNextCount) {
    UsWrite(p, PDC_RNCR, 0);
    // The pointer goes in before the counter, because a non-zero counter lets an enabled channel
    // start moving data at once.
    UsWrite(p, PDC_RPR, dwPtr);
    UsWrite(p, PDC_RCR, dwCount);
    HWLoadRxNext(p, dwNext, dwNextCount);
}

void HWLoadRxNext(PCOM_INIT_CONTEXT p, DWORD dwNext, DWORD dwNextCount) {
    // Pointer first again: the non-zero next count is what arms the pair, and the channel may
    // switch to it as soon as the current count runs out.
    UsWrite(p, PDC_RNPR, dwNext);
    UsWrite(p, PDC_RNCR, dwNextCount);
}

void HWLoadTx(PCOM_INIT_CONTEXT p, DWORD dwPtr, DWORD dwCount, DWORD dwNext, DWORD dwNextCount) {
    UsWrite(p, PDC_TNCR, 0);
    UsWrite(p, PDC_TPR, dwPtr);
    UsWrite(p, PDC_TCR, dwCount);
    HWLoadTxNext(p, dwNext, dwNextCount);
}

void HWLoadTxNext(PCOM_INIT_CONTEXT p, DWORD dwNext, DWORD dwNextCount) {
    UsWrite(p, PDC_TNPR, dwNext);
    UsWrite(p, PDC_TNCR, dwNextCount);
}

DWORD HWInterruptStatus(PCOM_INIT_CONTEXT p) {
    EnterCriticalSection(&p->csRegs);
    // Masking with US_IMR hides conditions that are raised but not enabled. If US_CSR holds 0x1008
    // while only overrun (0x20) is enabled, the result is 0 and the caller sees nothing to serve.
    DWORD dwStatus = UsRead(p, US_CSR) & UsRead(p, US_IMR);
    LeaveCriticalSection(&p->csRegs);
    return dwStatus;
}

void HWRxTimeoutOff(PCOM_INIT_CONTEXT p) {
    EnterCriticalSection(&p->csRegs);
    // US_IDR and US_IER act only on the bits written as 1, so the other interrupt enables stay as
    // they are and no read is needed.
    UsWrite(p, US_IDR, KV40C_US_TIMEOUT);
    LeaveCriticalSection(&p->csRegs);
}

void HWRxTimeoutOn(PCOM_INIT_CONTEXT p) { UsWrite(p, US_IER, KV40C_US_TIMEOUT); }

// ---- Init and pins ------------------------------------------------------------------------------

BOOL BSPSerialInit(PCOM_INIT_CONTEXT p) {
    // Relies on p->dwId, which HWInit sets just before the call.
    DWORD dwPort = PortOf(p->dwId);
    if (dwPort >= SER_PORT_COUNT) {
        return FALSE;
    }
    DEBUGMSG(ZONE_INIT, (s_SetupMessages[dwPort]));
    pio_setup(s_PortPins[dwPort], SER_PIN_COUNT);
    p->dwBoardCaps = SER_CAP_RTS_CTS;
    return TRUE;
}

BOOL BSPSerialDeinit(PCOM_INIT_CONTEXT) { return TRUE; }

BOOL BSPSetRTS(PCOM_INIT_CONTEXT p) {
    if (PortOf(p->dwId) >= SER_PORT_COUNT) return FALSE;
    // RTS is active low: 0 invites the other side to send, and the 1 written by BSPClearRTS holds
    // it off.
    pio_set_value(RtsPin(p->dwId), 0);
    return TRUE;
}

BOOL BSPClearRTS(PCOM_INIT_CONTEXT p) {
    if (PortOf(p->dwId) >= SER_PORT_COUNT) return FALSE;
    pio_set_value(RtsPin(p->dwId), 1);
    return TRUE;
}

// The three window pointers must be NULL on entry: each failure path, even the one for a bad port
// index, goes through HWDeinit, which unmaps whatever is not NULL.
BOOL HWInit(PCOM_INIT_CONTEXT p) {
    if (p->dwPortIndex >= SER_PORT_COUNT) {
        HWDeinit(p);
        return FALSE;
    }
    p->dwId = KV40_ID_US0 + p->dwPortIndex;
    // Port 2, for example, gets identifier 9 and base 0xFFF8C000 + 2 * 0x4000 = 0xFFF94000.
    p->dwUsartPhys = KV40_BASE_US0 + p->dwPortIndex * KV40_US_STRIDE;
    p->dwPdcPhys = p->dwUsartPhys + PDC_OFFSET;
    p->dwPmcPhys = KV40_BASE_PMC;
    BOOL bOk = BSPSerialInit(p);
    if (bOk) {
        p->pPmcRegs = MapWindow(p->dwPmcPhys, KV40_PMC_WINDOW_SIZE);
        p->pUsartRegs = MapWindow(p->dwUsartPhys, US_WINDOW_SIZE);
        p->pPdcRegs = MapWindow(p->dwPdcPhys, US_PDC_WINDOW_SIZE);
        // All three mappings are tried before the check, so a failure can leave some of them in
        // place; HWDeinit below releases those.
        bOk = p->pPmcRegs != NULL && p->pUsartRegs != NULL && p->pPdcRegs != NULL;
    }
    if (!bOk) {
        HWDeinit(p);
    }
    return bOk;
}

BOOL HWDeinit(PCOM_INIT_CONTEXT p) {
    if (p == NULL) {
        return FALSE;
    }
    UnmapWindow(&p->pPmcRegs, KV40_PMC_WINDOW_SIZE);
    UnmapWindow(&p->pUsartRegs, US_WINDOW_SIZE);
    UnmapWindow(&p->pPdcRegs, US_PDC_WINDOW_SIZE);
    BSPSerialDeinit(p);
    return TRUE;
}

// ---- Modem lines and break ------------------------------------------------------------------------

BOOL HWSetRTS(PCOM_INIT_CONTEXT p) {
    if (p == NULL) return FALSE;
    BOOL bOk = BSPSetRTS(p);
    // The end-of-buffer interrupts follow the RTS line. HWClearRTS turns them off while the sender
    // is held back, when a receive channel that has run out would keep raising them, and this call
    // turns them on again. Only the 0x1008 bits are touched, so overrun and time-out keep their
    // own enables.
    UsWrite(p, US_IER, US_INT_RX_END);
    return bOk;
}

BOOL HWClearRTS(PCOM_INIT_CONTEXT p) {
    if (p == NULL) return FALSE;
    BOOL bOk = BSPClearRTS(p);
    UsWrite(p, US_IDR, US_INT_RX_END);
    return bOk;
}

void HWSetBreak(PCOM_INIT_CONTEXT p) {
    if (p == NULL) return;
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+HWSetBreak (STTBRK) 0x%X\r\n"), p));
    // The transmitter is enabled in the same command because a break can only be sent while it is
    // on. HWClearBreak disables it again, which is also the state HWOpen leaves it in.
    UsWrite(p, US_CR, US_CR_STTBRK | US_CR_TXEN);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetBreak (STTBRK) 0x%X\r\n"), p));
}

void HWClearBreak(PCOM_INIT_CONTEXT p) {
    if (p == NULL) return;
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+HWClearBreak (STPBRK) 0x%X\r\n"), p));
    UsWrite(p, US_CR, US_CR_STPBRK | US_CR_TXDIS);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWClearBreak (STPBRK) 0x%X\r\n"), p));
}

void HWSetDTR(PCOM_INIT_CONTEXT p) {
    if (p == NULL) return;
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+HWSetDTR (DTREN) 0x%X\r\n"), p));
    // US_CR is a command register in which zero bits do nothing, so DTR can be switched without
    // reading it first or disturbing the receiver and transmitter.
    UsWrite(p, US_CR, US_CR_DTREN);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetDTR (DTREN) 0x%X\r\n"), p));
}

void HWClearDTR(PCOM_INIT_CONTEXT p) {
    if (p == NULL) return;
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+HWClearDTR (DTRDIS) 0x%X\r\n"), p));
    UsWrite(p, US_CR, US_CR_DTRDIS);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWClearDTR (DTRDIS) 0x%X\r\n"), p));
}

// ---- Line settings ------------------------------------------------------------------------------------

// A divisor the 16-bit field cannot hold (or 0) is refused before anything is written, so the rate
// reported as set is always the programmed one.
BOOL HWSetBaudRate(PCOM_INIT_CONTEXT p, DWORD dwBaud) {
    if (p == NULL || dwBaud == 0) {
        return FALSE;
    }
    // The divisor is clock / (16 * baud), taken in tenths so that it can be rounded to nearest.
    // With a 100 MHz clock and 38400 baud the tenths are 1627, giving 162 with remainder 7, so 163
    // is written. At 75 baud the result would be 83333, above 0xFFFF, and is refused. The product
    // is 32 bits wide, so the clock must stay below 429,496,730 Hz.
    DWORD dwTenths = (g_dwMasterClock * US_BAUD_ROUND) / (dwBaud * US_OVERSAMPLING);
    DWORD dwDivisor = dwTenths / US_BAUD_ROUND + ((dwTenths % US_BAUD_ROUND) >= US_BAUD_ROUND / 2 ? 1 : 0);
    if (dwDivisor == 0 || dwDivisor > US_BRGR_CD_MAX) {
        DEBUGMSG(ZONE_ERROR, (TEXT("-HWSetBaudRate 0x%X, no divisor for BaudRate = %d\r\n"), p, dwBaud));
        return FALSE;
    }
    EnterCriticalSection(&p->csRegs);
    UsWrite(p, US_BRGR, dwDivisor);
    LeaveCriticalSection(&p->csRegs);
    HWSetCommTimeouts(p, &p->timeouts);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetBaudRate 0x%X, BaudRate = %d\r\n"), p, dwBaud));
    return TRUE;
}

// RTOR in bit periods, computed in 64 bits and capped at the field's reach.
void HWSetCommTimeouts(PCOM_INIT_CONTEXT p, const COMMTIMEOUTS *pTimeouts) {
    if (p == NULL) {
        return;
    }
    ULONGLONG v = 0;
    if (pTimeouts->ReadIntervalTimeout != 0) {
        // Milliseconds times bits per second over 1000 gives bit periods: 10 ms at 9600 baud is
        // 96. An interval of 1000 ms at 115200 baud gives 115200 and is cut to 65535, about 569
        // ms. A zero interval leaves 0, which turns the receive time-out off.
        v = (ULONGLONG)pTimeouts->ReadIntervalTimeout * p->dcb.BaudRate / SER_MS_PER_SECOND;
    }
    DWORD dwRtor = v > US_RTOR_MAX ? US_RTOR_MAX : (DWORD)v;
    EnterCriticalSection(&p->csRegs);
    UsWrite(p, US_CR, US_CR_STTTO);
    UsWrite(p, US_RTOR, dwRtor);
    LeaveCriticalSection(&p->csRegs);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetCommTimeouts 0x%X, RTOR = 0x%08X\r\n"), p, dwRtor));
}

BOOL HWSetByteSize(PCOM_INIT_CONTEXT p, DWORD dwByteSize) {
    if (dwByteSize < SER_MIN_BYTESIZE || dwByteSize > SER_MAX_BYTESIZE) {
        return FALSE;
    }
    // The field counts up from five bits: 5 gives 0 and 8 gives 3 << 6 = 0xC0.
    DWORD dwChrl = (dwByteSize - SER_MIN_BYTESIZE) << US_MR_CHRL_SHIFT;
    EnterCriticalSection(&p->csRegs);
    // Adding equals ORing here, because the field has just been cleared and the range check keeps
    // dwChrl inside it.
    DWORD dwMode = (UsRead(p, US_MR) & ~US_MR_CHRL_MASK) + dwChrl;
    UsWrite(p, US_MR, dwMode);
    LeaveCriticalSection(&p->csRegs);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetByteSize 0x%X, CHRL = 0x%08X\r\n"), p, dwMode));
    return TRUE;
}

BOOL HWSetStopBits(PCOM_INIT_CONTEXT p, DWORD dwStopBits) {
    // Indexed by the DCB value: 0 is one stop bit, 1 is one and a half, 2 is two.
    static const DWORD s_Stop[] = {US_MR_NBSTOP_1, US_MR_NBSTOP_15, US_MR_NBSTOP_2};
    if (dwStopBits > SER_MAX_STOPBITS) {
        return FALSE;
    }
    SetModeField(p, US_MR_NBSTOP_MASK, s_Stop[dwStopBits]);
    return TRUE;
}

BOOL HWSetParity(PCOM_INIT_CONTEXT p, DWORD dwParity) {
    // Indexed by the DCB parity codes none, odd, even, mark, space. The register numbers them
    // differently, with even as 0, so a shift would not do and the order of this table must hold.
    static const DWORD s_Par[] = {US_MR_PAR_NONE, US_MR_PAR_ODD, US_MR_PAR_EVEN, US_MR_PAR_MARK, US_MR_PAR_SPACE};
    if (dwParity > SER_MAX_PARITY) {
        return FALSE;
    }
    EnterCriticalSection(&p->csRegs);
    DWORD dwMode = (UsRead(p, US_MR) & ~US_MR_PAR_MASK) | s_Par[dwParity];
    UsWrite(p, US_MR, dwMode);
    LeaveCriticalSection(&p->csRegs);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetParity 0x%X, PAR = 0x%08X\r\n"), p, dwMode));
    return TRUE;
}

BOOL HWSetMode(PCOM_INIT_CONTEXT p, DWORD dwRtsControl, DWORD dwDtrControl) {
    DWORD dwMode = UsRead(p, US_MR);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+HWSetMode 0x%X, Current mode = 0x%08X\r\n"), p, dwMode & US_MR_MODE_MASK));
    BOOL bOk = TRUE;
    // Only the exact handshake value counts. Enable, disable and toggle all read as no handshake
    // and, without DTR handshake, select normal mode.
    BOOL bRts = dwRtsControl == RTS_CONTROL_HANDSHAKE;
    BOOL bDtr = dwDtrControl == DTR_CONTROL_HANDSHAKE;
    if (!bRts && !bDtr) {
        UsWrite(p, US_MR, (dwMode & ~US_MR_MODE_MASK) | US_MR_MODE_NORMAL);
        DEBUGMSG(ZONE_FUNCTION, (TEXT(".HWSetMode 0x%X, Set new Usart mode NORMAL\r\n"), p));
    } else if (bRts && !bDtr) {
        UsWrite(p, US_MR, (dwMode & ~US_MR_MODE_MASK) | US_MR_MODE_HWHS);
        DEBUGMSG(ZONE_FUNCTION, (TEXT(".HWSetMode 0x%X, Set new Usart mode HARDWARE HANDSHAKING\r\n"), p));
    } else if (bRts && bDtr) {
        UsWrite(p, US_MR, (dwMode & ~US_MR_MODE_MASK) | US_MR_MODE_MODEM);
        DEBUGMSG(ZONE_FUNCTION, (TEXT(".HWSetMode 0x%X, Set new Usart mode MODEM\r\n"), p));
    } else {
        DEBUGMSG(ZONE_FUNCTION, (TEXT(".HWSetMode 0x%X, Unsupported mode check the DCB flags\r\n"), p));
        // DTR handshake without RTS handshake has no matching USART mode, so the mode register is
        // left untouched and the call fails.
        bOk = FALSE;
    }
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-HWSetMode 0x%X\r\n"), p));
    return bOk;
}

// The DCB is validated as a whole before any register is written, then each changed setting is
// programmed in turn until one fails. Settings written before such a failure stay in the hardware.
// p->dcb is read but never updated here, so storing the new DCB is left to the caller.
BOOL KV40_HWSetDCB(PCOM_INIT_CONTEXT p, const DCB *pDcb) {
    if (p == NULL || pDcb == NULL) {
        DEBUGMSG(ZONE_ERROR, (TEXT("+KV40_HWSetDCB : Bad parameters.\r\n")));
        return FALSE;
    }
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+KV40_HWSetDCB.\r\n")));
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : ------------ old ------------\r\n")));
    PrintLine(&p->dcb);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : ------------- new ------------\r\n")));
    PrintLine(pDcb);
    DEBUGMSG(ZONE_FUNCTION, (TEXT("KV40_HWSetDCB : ------------------------------\r\n")));
    if (!ValidDcb(p, pDcb)) {
        return FALSE;
    }
    // A reference, not a copy; the comparisons below hold because nothing in this function writes
    // p->dcb.
    const DCB &old = p->dcb;
    BOOL bOk = TRUE;
    if (pDcb->BaudRate != old.BaudRate) {
        bOk = HWSetBaudRate(p, pDcb->BaudRate);
        if (bOk) DEBUGMSG(ZONE_FUNCTION, (TEXT(" KV40_HWSetDCB : Set new Baud Rate = %d.\r\n"), pDcb->BaudRate));
    }
    if (bOk && pDcb->ByteSize != old.ByteSize) {
        bOk = HWSetByteSize(p, pDcb->ByteSize);
        if (bOk) DEBUGMSG(ZONE_FUNCTION, (TEXT(" KV40_HWSetDCB : Set new Byte Size = %d.\r\n"), pDcb->ByteSize));
    }
    if (bOk && pDcb->StopBits != old.StopBits) {
        bOk = HWSetStopBits(p, pDcb->StopBits);
        if (bOk) DEBUGMSG(ZONE_FUNCTION, (TEXT(" KV40_HWSetDCB : Set new Stop Bits = %d.\r\n"), pDcb->StopBits));
    }
    if (bOk && pDcb->Parity != old.Parity) {
        bOk = HWSetParity(p, pDcb->Parity);
        if (bOk) DEBUGMSG(ZONE_FUNCTION, (TEXT(" KV40_HWSetDCB : Set new Parity = %d.\r\n"), pDcb->Parity));
    }
    if (bOk && pDcb->fRtsControl != old.fRtsControl) {
        bOk = HWSetMode(p, pDcb->fRtsControl, pDcb->fDtrControl);
        if (bOk) {
            DEBUGMSG(ZONE_FUNCTION,
                     (TEXT(" KV40_HWSetDCB : Set new Mode = %X.\r\n"), UsRead(p, US_MR) & US_MR_MODE_MASK));
        }
    }
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-KV40_HWSetDCB.\r\n")));
    return bOk;
}

// ---- Hardware open and close --------------------------------------------------------------------------

BOOL HWOpen(PCOM_INIT_CONTEXT p) {
    DEBUGMSG(ZONE_OPEN, (TEXT("+HWOpen()")));
    if (p == NULL) {
        DEBUGMSG(ZONE_ERROR, (TEXT(" HWOpen() : Error, pInitContext parameters not valid")));
        return FALSE;
    }
    // The clock comes first because the USART needs it to take the register writes that follow.
    // The bit number is the peripheral identifier, so port 1 (identifier 8) uses 0x100.
    OUTREG32(p->pPmcRegs + PMC_PCER, 1u << p->dwId);
    EnterCriticalSection(&p->csRegs);
    // Interrupts are masked before the receiver and transmitter are stopped and reset, so the
    // reset cannot wake the interrupt thread with leftovers from an earlier open.
    UsWrite(p, US_IDR, US_INT_ALL);
    UsWrite(p, US_CR, US_CR_RXDIS | US_CR_TXDIS);
    UsWrite(p, US_CR, US_CR_RSTRX | US_CR_RSTTX | US_CR_RSTSTA | US_CR_STTTO);
    // Clears every mode field, so nothing from an earlier open survives; the setters below fill in
    // character length, stop bits and parity.
    UsWrite(p, US_MR, 0);
    LeaveCriticalSection(&p->csRegs);
    // All four settings are written unconditionally because the mode register was just cleared.
    // KV40_HWSetDCB later compares against p->dcb and so depends on the hardware having been
    // brought in line with it here.
    HWSetBaudRate(p, p->dcb.BaudRate);
    HWSetByteSize(p, p->dcb.ByteSize);
    HWSetStopBits(p, p->dcb.StopBits);
    HWSetParity(p, p->dcb.Parity);
    EnterCriticalSection(&p->csRegs);
    (void)UsRead(p, US_RHR);
    // The character read just above was stale and is dropped; this clears error flags left with it
    // before reception starts.
    UsWrite(p, US_CR, US_CR_RSTSTA);
    UsWrite(p, PDC_PTCR, PDC_PTCR_RXTEN);
    UsWrite(p, US_CR, US_CR_RXEN);
    HWRxLoadFirst(p);
    // An all-zero load empties both the current and the next transmit pair, so no piece from an
    // earlier open can be sent.
    HWLoadTx(p, 0, 0, 0, 0);
    UsWrite(p, US_CR, US_CR_RSTSTA);
    // RTS goes low only after the receive buffers are loaded, so the other side is not invited to
    // send before there is room. The call also enables the end-of-buffer interrupts, which would
    // fire at once on empty counters.
    HWSetRTS(p);
    // Of the 0x1028 bits, HWSetRTS has already enabled 0x1008; this adds overrun (0x20).
    UsWrite(p, US_IER, US_INT_RX);
    UsWrite(p, PDC_PTCR, PDC_PTCR_RXTEN);
    LeaveCriticalSection(&p->csRegs);
    DEBUGMSG(ZONE_OPEN, (TEXT("-HWOpen()")));
    return TRUE;
}

// RTS goes back low through the pin alone: the end-of-buffer interrupts stay off on a closed port, or a
// latched end flag would keep waking the interrupt thread.
BOOL HWClose(PCOM_INIT_CONTEXT p) {
    DEBUGMSG(ZONE_CLOSE, (TEXT("+HWClose(()")));
    if (p == NULL) {
        DEBUGMSG(ZONE_ERROR, (TEXT(" HWClose() : Error, pInitContext parameters not valid")));
        return FALSE;
    }
    EnterCriticalSection(&p->csRegs);
    // Shutdown runs from the outside in: interrupts off, receiver and transmitter off, then both
    // DMA channels, so nothing is still moving when the clock goes.
    UsWrite(p, US_IDR, US_INT_ALL);
    UsWrite(p, US_CR, US_CR_RXDIS | US_CR_TXDIS);
    UsWrite(p, PDC_PTCR, PDC_PTCR_BOTH_OFF);
    BSPSetRTS(p);
    // The clock is cut last, since the USART and PDC writes above still need it.
    OUTREG32(p->pPmcRegs + PMC_PCDR, 1u << p->dwId);
    LeaveCriticalSection(&p->csRegs);
    DEBUGMSG(ZONE_CLOSE, (TEXT("-HWClose(()")));
    return TRUE;
}
