// The library's OHCI controller object: bring-up, the interrupt thread, the root hub (connect, reset,
// the device's configuration power against the glue's budget), suspend and resume.
#include <string.h>

#include "ohci_internal.h"

namespace {

// Bounded waits, 1 ms apart, with room for a busy system: a reset takes 10 us, a port reset 10 ms.
const DWORD kResetPolls = 100;
const DWORD kPortResetPolls = 200;
const DWORD kTransferPolls = 100;
const DWORD kPollPeriodMs = 10;     // the thread's period without an interrupt
const DWORD kResumeSignalMs = 20;   // resume signalling before the controller goes operational

// One control transfer: endpoint descriptor, setup, data and status descriptors, the tail, the setup
// packet and the data buffer, each 16-byte aligned in one block of the pool.
const DWORD kEdOffset = 0x00;
const DWORD kSetupTdOffset = 0x10;
const DWORD kDataTdOffset = 0x20;
const DWORD kStatusTdOffset = 0x30;
const DWORD kTailTdOffset = 0x40;
const DWORD kSetupPacketOffset = 0x50;
const DWORD kDataOffset = 0x60;
const DWORD kTransferAreaSize = 0x70;
const DWORD kDescriptorAlign = 16;

// Descriptor words.
const DWORD kEdMpsShift = 16;
const DWORD kEdMaxPacket0 = 8;
const DWORD kTdBufferRounding = 1u << 18;
const DWORD kTdPidSetup = 0u << 19;
const DWORD kTdPidOut = 1u << 19;
const DWORD kTdPidIn = 2u << 19;
const DWORD kTdNoInterrupt = 7u << 21;
const DWORD kTdData0 = 2u << 24;
const DWORD kTdData1 = 3u << 24;
const DWORD kTdCcShift = 28;
const DWORD kTdCcNotAccessed = 0xFu << kTdCcShift;
const DWORD kTdCcNoError = 0;

// GET_DESCRIPTOR (configuration), the first 9 bytes; bMaxPower in 2 mA units.
const BYTE kGetConfiguration[8] = {0x80, 0x06, 0x00, 0x02, 0x00, 0x00, 0x09, 0x00};
const DWORD kConfigLength = 9;
const DWORD kMaxPowerOffset = 8;
const DWORD kMaPerPowerUnit = 2;

struct Td {
    DWORD dwControl, dwCbp, dwNext, dwBe;
};
struct Ed {
    DWORD dwControl, dwTail, dwHead, dwNext;
};

}  // namespace

struct _OHCI_CONTROLLER {
    LPVOID pvContext;  // the glue's record, for its hooks
    POHCI_MEMORY pMemory;
    PBYTE pRegs;
    DWORD dwSysIntr;
    HANDLE hEvent;
    HANDLE hThread;
    BOOL bIntrBound;
    volatile BOOL bStop;
    CRITICAL_SECTION cs;  // register access of the thread against suspend and resume
    BOOL bSuspended;
    BOOL bResuming;
    PBYTE pHcca;
    ULONG hccaPhys;
    PBYTE pXfer;
    ULONG xferPhys;
    DWORD dwPowerUsed;                 // mA of the accepted devices
    DWORD dwPortPower[OHCI_ROOT_PORTS];  // mA of each port's accepted device, 0 when none
};

namespace {

DWORD Rd(POHCI_CONTROLLER p, DWORD dwOffset) { return INREG32(p->pRegs + dwOffset); }
void Wr(POHCI_CONTROLLER p, DWORD dwOffset, DWORD dwValue) { OUTREG32(p->pRegs + dwOffset, dwValue); }

void SetFunctionalState(POHCI_CONTROLLER p, DWORD dwState) {
    Wr(p, HC_CONTROL, (Rd(p, HC_CONTROL) & ~HC_CONTROL_HCFS_MASK) | dwState);
}

BOOL ResetController(POHCI_CONTROLLER p) {
    Wr(p, HC_COMMAND_STATUS, HC_CMD_HCR);
    for (DWORD i = 0; i < kResetPolls; ++i) {
        if (!(Rd(p, HC_COMMAND_STATUS) & HC_CMD_HCR)) {
            return TRUE;
        }
        Sleep(1);
    }
    return FALSE;
}

void StartController(POHCI_CONTROLLER p) {
    Wr(p, HC_INTERRUPT_DISABLE, HC_INT_ALL);
    Wr(p, HC_INTERRUPT_STATUS, HC_INT_ALL);
    Wr(p, HC_FM_INTERVAL, (HC_FSMPS << HC_FSMPS_SHIFT) | HC_FRAME_INTERVAL);
    Wr(p, HC_PERIODIC_START, HC_PERIODIC_START_VALUE);
    Wr(p, HC_HCCA, p->hccaPhys);
    Wr(p, HC_CONTROL_HEAD_ED, 0);
    Wr(p, HC_INTERRUPT_ENABLE, HC_INT_MIE | HC_INT_RHSC | HC_INT_RD);
    SetFunctionalState(p, HC_HCFS_OPERATIONAL);
    for (DWORD n = 0; n < OHCI_ROOT_PORTS; ++n) {
        Wr(p, HC_RH_PORT_STATUS(n), RH_PS_PPS);
    }
}

void PutTd(PBYTE pArea, DWORD dwOffset, const Td &td) { memcpy(pArea + dwOffset, &td, sizeof td); }

// GET_DESCRIPTOR (configuration) to the device at address 0 on the control list; the device's
// configuration power in mA, FALSE when the transfer fails.
BOOL ReadConfigurationPower(POHCI_CONTROLLER p, DWORD *pdwMa) {
    PBYTE a = p->pXfer;
    ULONG phys = p->xferPhys;
    memset(a, 0, kTransferAreaSize);
    memcpy(a + kSetupPacketOffset, kGetConfiguration, sizeof kGetConfiguration);
    PutTd(a, kSetupTdOffset, Td{kTdPidSetup | kTdNoInterrupt | kTdData0 | kTdCcNotAccessed, phys + kSetupPacketOffset,
                               phys + kDataTdOffset, phys + kSetupPacketOffset + sizeof kGetConfiguration - 1});
    PutTd(a, kDataTdOffset, Td{kTdPidIn | kTdBufferRounding | kTdNoInterrupt | kTdData1 | kTdCcNotAccessed,
                              phys + kDataOffset, phys + kStatusTdOffset, phys + kDataOffset + kConfigLength - 1});
    PutTd(a, kStatusTdOffset, Td{kTdPidOut | kTdNoInterrupt | kTdData1 | kTdCcNotAccessed, 0, phys + kTailTdOffset, 0});
    Ed ed = {kEdMaxPacket0 << kEdMpsShift, phys + kTailTdOffset, phys + kSetupTdOffset, 0};
    memcpy(a + kEdOffset, &ed, sizeof ed);

    Wr(p, HC_INTERRUPT_STATUS, HC_INT_WDH);
    Wr(p, HC_CONTROL_HEAD_ED, phys + kEdOffset);
    Wr(p, HC_CONTROL, Rd(p, HC_CONTROL) | HC_CONTROL_CLE);
    Wr(p, HC_COMMAND_STATUS, HC_CMD_CLF);
    BOOL bDone = FALSE;
    for (DWORD i = 0; i < kTransferPolls && !bDone; ++i) {
        bDone = (Rd(p, HC_INTERRUPT_STATUS) & HC_INT_WDH) != 0;
        if (!bDone) {
            Sleep(1);
        }
    }
    Wr(p, HC_CONTROL, Rd(p, HC_CONTROL) & ~HC_CONTROL_CLE);
    Wr(p, HC_CONTROL_HEAD_ED, 0);
    if (!bDone) {
        return FALSE;
    }
    Wr(p, HC_INTERRUPT_STATUS, HC_INT_WDH);
    for (DWORD dwOffset : {kSetupTdOffset, kDataTdOffset, kStatusTdOffset}) {
        Td td;
        memcpy(&td, a + dwOffset, sizeof td);
        if ((td.dwControl >> kTdCcShift) != kTdCcNoError) {
            return FALSE;
        }
    }
    *pdwMa = a[kDataOffset + kMaxPowerOffset] * kMaPerPowerUnit;
    return TRUE;
}

BOOL ResetPort(POHCI_CONTROLLER p, DWORD n) {
    Wr(p, HC_RH_PORT_STATUS(n), RH_PS_PRS);
    for (DWORD i = 0; i < kPortResetPolls; ++i) {
        DWORD dwStatus = Rd(p, HC_RH_PORT_STATUS(n));
        if (dwStatus & RH_PS_PRSC) {
            Wr(p, HC_RH_PORT_STATUS(n), RH_PS_PRSC);
            return (dwStatus & RH_PS_PES) != 0;
        }
        Sleep(1);
    }
    return FALSE;
}

void AcceptOrRefuse(POHCI_CONTROLLER p, DWORD n) {
    DWORD dwPort = n + 1;
    DWORD dwMa = 0;
    if (!ResetPort(p, n) || !ReadConfigurationPower(p, &dwMa)) {
        DEBUGMSG(OHCD_ZONE_WARNING, (TEXT("OHCD: device on port %u does not answer\r\n"), dwPort));
        Wr(p, HC_RH_PORT_STATUS(n), RH_PS_CLEAR_ENABLE);
        return;
    }
    if (!OhcdPdd_CheckPowerBudget(dwPort, dwMa, p->dwPowerUsed)) {
        // The port goes off before the refusal is reported, so whoever reads the report sees it off.
        Wr(p, HC_RH_PORT_STATUS(n), RH_PS_CLEAR_ENABLE);
        NKDbgPrintfW(TEXT("OHCD: device on port %u refused, %u mA\r\n"), dwPort, dwMa);
        return;
    }
    p->dwPortPower[n] = dwMa;
    p->dwPowerUsed += dwMa;
    NKDbgPrintfW(TEXT("OHCD: device on port %u accepted, %u mA\r\n"), dwPort, dwMa);
}

void Disconnected(POHCI_CONTROLLER p, DWORD n) {
    if (p->dwPortPower[n] != 0) {
        p->dwPowerUsed -= p->dwPortPower[n];
        p->dwPortPower[n] = 0;
        NKDbgPrintfW(TEXT("OHCD: device on port %u removed\r\n"), n + 1);
    }
}

// Every port's changes are taken and every departure counted out of the power budget before a new
// device is judged, so a device plugged in while another is pulled is judged against the power left.
void ServicePorts(POHCI_CONTROLLER p) {
    BOOL abConnect[OHCI_ROOT_PORTS] = {};
    for (DWORD n = 0; n < OHCI_ROOT_PORTS; ++n) {
        DWORD dwChanges = Rd(p, HC_RH_PORT_STATUS(n)) & RH_PS_CHANGES;
        if (dwChanges) {
            Wr(p, HC_RH_PORT_STATUS(n), dwChanges);
        }
        if (!(dwChanges & RH_PS_CSC)) {
            continue;
        }
        // The connection as it is once the changes seen are cleared: a connect that came between the
        // read and the clear is served now, one after it raises a new change.
        abConnect[n] = (Rd(p, HC_RH_PORT_STATUS(n)) & RH_PS_CCS) != 0;
        Disconnected(p, n);
    }
    for (DWORD n = 0; n < OHCI_ROOT_PORTS; ++n) {
        if (abConnect[n]) {
            AcceptOrRefuse(p, n);
        }
    }
}

void Service(POHCI_CONTROLLER p) {
    EnterCriticalSection(&p->cs);
    if (p->bResuming) {
        Sleep(kResumeSignalMs);
        SetFunctionalState(p, HC_HCFS_OPERATIONAL);
        p->bResuming = FALSE;
        p->bSuspended = FALSE;
        ServicePorts(p);
    }
    if (!p->bSuspended) {
        DWORD dwStatus = Rd(p, HC_INTERRUPT_STATUS) & Rd(p, HC_INTERRUPT_ENABLE) & ~HC_INT_MIE;
        if (dwStatus) {
            Wr(p, HC_INTERRUPT_STATUS, dwStatus);
        }
        if (dwStatus & HC_INT_RD) {
            DEBUGMSG(OHCD_ZONE_POWER, (TEXT("OHCD: resume detected\r\n")));
            OhcdPdd_ResumeHook(p->pvContext);
        }
        if (dwStatus & HC_INT_RHSC) {
            ServicePorts(p);
        }
    }
    LeaveCriticalSection(&p->cs);
}

DWORD WINAPI InterruptThread(LPVOID pv) {
    POHCI_CONTROLLER p = (POHCI_CONTROLLER)pv;
    DWORD dwWait = p->bIntrBound ? INFINITE : kPollPeriodMs;
    while (!p->bStop) {
        WaitForSingleObject(p->hEvent, dwWait);
        if (p->bStop) {
            break;
        }
        Service(p);
        if (p->bIntrBound) {
            InterruptDone(p->dwSysIntr);
        }
    }
    return 0;
}

// Thread, interrupt binding and event; each only where it was created.
void ReleaseController(POHCI_CONTROLLER p) {
    if (p->hThread) {
        p->bStop = TRUE;
        SetEvent(p->hEvent);
        WaitForSingleObject(p->hThread, INFINITE);
        CloseHandle(p->hThread);
    }
    if (p->bIntrBound) {
        InterruptDisable(p->dwSysIntr);
    }
    if (p->hEvent) {
        CloseHandle(p->hEvent);
    }
    DeleteCriticalSection(&p->cs);
    LocalFree(p);
}

BOOL StartThread(POHCI_CONTROLLER p) {
    p->hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (p->hEvent == NULL) {
        return FALSE;
    }
    if (p->dwSysIntr != SYSINTR_UNDEFINED) {
        if (!InterruptInitialize(p->dwSysIntr, p->hEvent, NULL, 0)) {
            return FALSE;
        }
        p->bIntrBound = TRUE;
    }
    p->hThread = CreateThread(NULL, 0, InterruptThread, p, 0, NULL);
    if (p->hThread == NULL) {
        return FALSE;
    }
    CeSetThreadPriority(p->hThread, (int)OhciLib_InitPriority());
    return TRUE;
}

}  // namespace

extern "C" {

POHCI_CONTROLLER OhciLib_CreateController(LPVOID pvContext, POHCI_MEMORY pMemory, LPCWSTR szDriverKey,
                                          PBYTE pRegs, DWORD dwSysIntr) {
    if (pMemory == NULL || pRegs == NULL) {
        return NULL;
    }
    POHCI_CONTROLLER p = (POHCI_CONTROLLER)LocalAlloc(LPTR, sizeof(OHCI_CONTROLLER));
    if (p == NULL) {
        return NULL;
    }
    InitializeCriticalSection(&p->cs);
    p->pvContext = pvContext;
    p->pMemory = pMemory;
    p->pRegs = pRegs;
    p->dwSysIntr = dwSysIntr;
    DWORD dwRevision = Rd(p, HC_REVISION) & HC_REVISION_MASK;
    if (dwRevision != HC_REVISION_1_0) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: controller revision %x not supported\r\n"), dwRevision));
        ReleaseController(p);
        return NULL;
    }
    // The pool's blocks go back with the pool.
    p->pHcca = (PBYTE)OhciMem_Alloc(pMemory, HCCA_SIZE, HCCA_ALIGN, &p->hccaPhys);
    p->pXfer = (PBYTE)OhciMem_Alloc(pMemory, kTransferAreaSize, kDescriptorAlign, &p->xferPhys);
    if (p->pHcca == NULL || p->pXfer == NULL) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: pool too small for the controller\r\n")));
        ReleaseController(p);
        return NULL;
    }
    memset(p->pHcca, 0, HCCA_SIZE);
    if (!ResetController(p)) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: controller reset timed out\r\n")));
        ReleaseController(p);
        return NULL;
    }
    StartController(p);
    if (!StartThread(p)) {
        ResetController(p);
        ReleaseController(p);
        return NULL;
    }
    DEBUGMSG(OHCD_ZONE_INIT, (TEXT("OHCD: controller operational (%s)\r\n"), szDriverKey ? szDriverKey : TEXT("")));
    return p;
}

void OhciLib_DeleteController(POHCI_CONTROLLER p) {
    if (p == NULL) {
        return;
    }
    // The thread first: it must not touch the controller while it is reset.
    if (p->hThread) {
        p->bStop = TRUE;
        SetEvent(p->hEvent);
        WaitForSingleObject(p->hThread, INFINITE);
        CloseHandle(p->hThread);
        p->hThread = NULL;
    }
    if (!p->bSuspended) {
        ResetController(p);
    }
    ReleaseController(p);
}

void OhciLib_PowerDown(POHCI_CONTROLLER p) {
    if (p == NULL) {
        return;
    }
    EnterCriticalSection(&p->cs);
    SetFunctionalState(p, HC_HCFS_SUSPEND);
    p->bSuspended = TRUE;
    p->bResuming = FALSE;
    LeaveCriticalSection(&p->cs);
}

// Resume signalling starts here; the thread makes the controller operational once it has lasted.
void OhciLib_PowerUp(POHCI_CONTROLLER p) {
    if (p == NULL) {
        return;
    }
    EnterCriticalSection(&p->cs);
    SetFunctionalState(p, HC_HCFS_RESUME);
    p->bResuming = TRUE;
    LeaveCriticalSection(&p->cs);
    SetEvent(p->hEvent);
}

}  // extern "C"
