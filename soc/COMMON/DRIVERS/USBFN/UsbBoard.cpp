// USB device port: the board class, the system-on-chip clock and address functions, and the interface
// record with the entry points that the USB function library calls.
#include <new>

#include "UsbDevice.h"
#include "kv_pins.h"
#include "kv_regs.h"

namespace {

// Ties the generic device object to one board and to the USB function library. UdcPdd_Init copies
// the entry table to the library, builds a C_USB_BoardDevice and runs its Init, which stores the
// object pointer in the record as the context. Entries that need the object cast that context back
// and forward the call to C_USB_DEVICE. The board class supplies the cable hooks: the detect pin
// level, the pull-up and the detect interrupt that the cable thread waits on. UdcPdd_Deinit
// deletes the object after joining its threads, so the context is dead once it returns.
const T_PIN_DESCRIPTOR s_DetPin[] = {
    {"DET", UDP_PIN_DET, 0, PIN_ATTR_PULLUP, {0, 0, 0}, PIN_TYPE_INPUT},
};

// Maps the clock controller just for this one write, so no mapping has to be kept or torn down.
void WritePmc(DWORD dwOffset, DWORD dwValue) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = KV40_BASE_PMC;
    PBYTE pPmc = (PBYTE)MmMapIoSpace(pa, KV40_PMC_WINDOW_SIZE, FALSE);
    if (pPmc == NULL) {
        return;  // the clocks stay as they are
    }
    OUTREG32(pPmc + dwOffset, dwValue);
    MmUnmapIoSpace(pPmc, KV40_PMC_WINDOW_SIZE);
}

// Writes the same two clock masks whether switching on or off; the offsets passed in decide which.
// If the mapping fails, neither register is written, so the pair is never left half done.
void WritePmcPair(DWORD dwSystemOffset, DWORD dwPeripheralOffset) {
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = KV40_BASE_PMC;
    PBYTE pPmc = (PBYTE)MmMapIoSpace(pa, KV40_PMC_WINDOW_SIZE, FALSE);
    if (pPmc == NULL) {
        return;
    }
    OUTREG32(pPmc + dwSystemOffset, KV40_UDP_SYSTEM_CLOCK);
    OUTREG32(pPmc + dwPeripheralOffset, KV40_UDP_PERIPHERAL_CLOCK);
    MmUnmapIoSpace(pPmc, KV40_PMC_WINDOW_SIZE);
}

// The cast is valid because C_USB_DEVICE::Init stores its own this pointer as the context; storing
// a derived pointer instead could break it.
C_USB_DEVICE *DeviceOf(PVOID pvPddContext) { return static_cast<C_USB_DEVICE *>(pvPddContext); }

}  // namespace

// ---- System-on-chip ---------------------------------------------------------------------------

extern "C" {

// On and off differ only in the register pair chosen. The masks name just the USB clocks, so no
// read-modify-write of a shared register is needed.
void KV40_UDP_ClockOn(void) { WritePmcPair(PMC_SCER, PMC_PCER); }
void KV40_UDP_ClockOff(void) { WritePmcPair(PMC_SCDR, PMC_PCDR); }
DWORD KV40_UDP_GetBaseAddress(void) { return KV40_BASE_UDP; }
DWORD KV40_UDP_GetIrq(void) { return KV40_ID_UDP; }

}  // extern "C"

// ---- Board class ------------------------------------------------------------------------------

C_USB_BoardDevice::C_USB_BoardDevice(LPCWSTR pszActiveKey) : C_USB_DEVICE(pszActiveKey) {
    // Started once the object is complete: the thread calls the board's cable hooks.
    m_bCableStop = FALSE;
    // The explicit upcast matters: VbusThread turns the raw pointer back into a C_USB_DEVICE, so
    // exactly that type must go in. The thread runs before Init, when the interrupt event may
    // still be NULL.
    m_hCableThread = CreateThread(NULL, 0, VbusThread, static_cast<C_USB_DEVICE *>(this), 0, NULL);
}

// Teardown is called here, not left to the base destructor, because virtual calls reach the
// board's hooks only while this class is still alive.
C_USB_BoardDevice::~C_USB_BoardDevice() { Teardown(); }

DWORD C_USB_BoardDevice::Init(PVOID pvMddContext, PUFN_MDD_INTERFACE_INFO pMddInterfaceInfo,
                              PUFN_PDD_INTERFACE_INFO pPddInterfaceInfo) {
    WritePmc(PMC_SCER, KV40_UDP_SYSTEM_CLOCK);
    // The pin must be set up before the base Init, which resumes the interrupt thread that asks
    // for the cable state. With its pull-up, the line reads high unless something drives it low.
    pio_setup(s_DetPin, dim(s_DetPin));
    return C_USB_DEVICE::Init(pvMddContext, pMddInterfaceInfo, pPddInterfaceInfo);
}

// A high level on the detect pin means attached.
BOOL C_USB_BoardDevice::IsCableAttached() { return pio_get_value(UDP_PIN_DET) != 0; }

// Overwrites the whole register, so a transceiver-disable bit set by PowerSwitch is cleared too.
// The register window must be mapped by now.
void C_USB_BoardDevice::PullUpEnable() { WriteReg(UDP_TXVC, UDP_TXVC_PUON); }

// Disconnects from the bus: PUON cleared, the transceiver setting kept.
void C_USB_BoardDevice::PullUpDisable() {
    if (Mapped()) {
        WriteReg(UDP_TXVC, ReadReg(UDP_TXVC) & ~UDP_TXVC_PUON);
    }
}

BOOL C_USB_BoardDevice::VbusInterruptInit() {
    HANDLE hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (hEvent == NULL) {
        return FALSE;
    }
    // Published atomically because Teardown, on another thread, polls this field to find the event
    // it must signal. It is stored before the interrupt request so that the failure path can close
    // it through VbusInterruptDeinit.
    InterlockedExchangePointer((PVOID volatile *)&m_hCableEvent, hEvent);
    DWORD dwIrq = UDP_IRQ_DET;
    // The result goes to a local first; on failure the member stays 0 and VbusInterruptDeinit
    // skips the interrupt part.
    DWORD dwSysIntr = 0;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &dwIrq, sizeof(dwIrq), &dwSysIntr, sizeof(dwSysIntr), NULL)) {
        VbusInterruptDeinit();
        return FALSE;
    }
    m_dwCableSysIntr = dwSysIntr;
    InterruptInitialize(m_dwCableSysIntr, m_hCableEvent, NULL, 0);
    return TRUE;
}

// Undoes whatever part of VbusInterruptInit succeeded: 0 means no system interrupt and NULL no
// event. The interrupt is disabled before its number is released and before the event it signals
// is closed.
void C_USB_BoardDevice::VbusInterruptDeinit() {
    if (m_dwCableSysIntr != 0) {
        InterruptDisable(m_dwCableSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &m_dwCableSysIntr, sizeof(m_dwCableSysIntr), NULL, 0, NULL);
        m_dwCableSysIntr = 0;
    }
    // Taking the handle out by exchange means it is closed once and later readers of the field
    // find NULL.
    HANDLE hEvent = (HANDLE)InterlockedExchangePointer((PVOID volatile *)&m_hCableEvent, NULL);
    if (hEvent != NULL) {
        CloseHandle(hEvent);
    }
}

// ---- Interface entries ------------------------------------------------------------------------

extern "C" {

// Blocks until the cable and interrupt threads have ended, because the destructor runs Teardown,
// which waits for them without a time limit.
static DWORD UdcPdd_Deinit(PVOID pvPddContext) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    delete DeviceOf(pvPddContext);
    return ERROR_SUCCESS;
}

// Accepts every configuration; the real limits are checked endpoint by endpoint in
// IsEndpointSupportable.
static DWORD UdcPdd_IsConfigurationSupportable(PVOID, PVOID) { return ERROR_SUCCESS; }

// More than a query: on success the device has created the endpoint object and stored it in its
// table, ready for UdcPdd_InitEndpoint.
static DWORD UdcPdd_IsEndpointSupportable(PVOID pvPddContext, DWORD dwEndpoint, DWORD dwSpeed,
                                          PUSB_ENDPOINT_DESCRIPTOR pDesc, BYTE bConfig, BYTE bInterface,
                                          BYTE bAlternate) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeviceOf(pvPddContext)->IsEndpointSupportable(dwEndpoint, dwSpeed, pDesc, bConfig, bInterface, bAlternate);
}

static DWORD UdcPdd_InitEndpoint(PVOID pvPddContext, DWORD dwEndpoint, DWORD dwSpeed, PUSB_ENDPOINT_DESCRIPTOR pDesc,
                                 PVOID, BYTE bConfig, BYTE bInterface, BYTE bAlternate) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeviceOf(pvPddContext)->InitEndpoint(dwEndpoint, dwSpeed, pDesc, bConfig, bInterface, bAlternate);
}

static DWORD UdcPdd_RegisterDevice(PVOID, PVOID) { return ERROR_SUCCESS; }

// Drops the endpoints but keeps the device object, so new ones can be created later through
// IsEndpointSupportable. A NULL context still counts as success.
static DWORD UdcPdd_DeregisterDevice(PVOID pvPddContext) {
    if (pvPddContext != NULL) {
        DeviceOf(pvPddContext)->RemoveAllEndpoints();
    }
    return ERROR_SUCCESS;
}

static DWORD UdcPdd_Start(PVOID pvPddContext) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    DeviceOf(pvPddContext)->Start();
    return ERROR_SUCCESS;
}

static DWORD UdcPdd_Stop(PVOID pvPddContext) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    DeviceOf(pvPddContext)->Stop();
    return ERROR_SUCCESS;
}

static DWORD UdcPdd_IssueTransfer(PVOID pvPddContext, DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer) {
    return pvPddContext ? DeviceOf(pvPddContext)->IssueTransfer(dwEndpoint, pTransfer) : ERROR_INVALID_PARAMETER;
}

static DWORD UdcPdd_AbortTransfer(PVOID pvPddContext, DWORD dwEndpoint, PT_UFN_TRANSFER pTransfer) {
    return pvPddContext ? DeviceOf(pvPddContext)->AbortTransfer(dwEndpoint, pTransfer) : ERROR_INVALID_PARAMETER;
}

static DWORD UdcPdd_DeinitEndpoint(PVOID pvPddContext, DWORD dwEndpoint) {
    return pvPddContext ? DeviceOf(pvPddContext)->DeinitEndpoint(dwEndpoint) : ERROR_INVALID_PARAMETER;
}

static DWORD UdcPdd_StallEndpoint(PVOID pvPddContext, DWORD dwEndpoint) {
    return pvPddContext ? DeviceOf(pvPddContext)->StallEndpoint(dwEndpoint) : ERROR_INVALID_PARAMETER;
}

static DWORD UdcPdd_ClearEndpointStall(PVOID pvPddContext, DWORD dwEndpoint) {
    return pvPddContext ? DeviceOf(pvPddContext)->ClearEndpointStall(dwEndpoint) : ERROR_INVALID_PARAMETER;
}

// The endpoint number is passed on, but the device sends the handshake on endpoint 0 whatever its
// value.
static DWORD UdcPdd_SendControlStatusHandshake(PVOID pvPddContext, DWORD dwEndpoint) {
    return pvPddContext ? DeviceOf(pvPddContext)->SendControlStatusHandshake(dwEndpoint) : ERROR_INVALID_PARAMETER;
}

static DWORD UdcPdd_SetAddress(PVOID pvPddContext, BYTE bAddress) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    DeviceOf(pvPddContext)->SetAddress(bAddress);
    return ERROR_SUCCESS;
}

static DWORD UdcPdd_IsEndpointHalted(PVOID pvPddContext, DWORD dwEndpoint, PBOOL pfHalted) {
    return pvPddContext ? DeviceOf(pvPddContext)->IsEndpointHalted(dwEndpoint, pfHalted) : ERROR_INVALID_PARAMETER;
}

static DWORD UdcPdd_InitiateRemoteWakeup(PVOID) { return ERROR_SUCCESS; }

static void UdcPdd_PowerDown(PVOID pvPddContext) {
    if (pvPddContext != NULL) {
        DeviceOf(pvPddContext)->PowerDown();
    }
}

static void UdcPdd_PowerUp(PVOID pvPddContext) {
    if (pvPddContext != NULL) {
        DeviceOf(pvPddContext)->PowerUp();
    }
}

static DWORD UdcPdd_IOControl(PVOID pvPddContext, DWORD dwSource, DWORD dwCode, PBYTE pbIn, DWORD cbIn, PBYTE pbOut,
                              DWORD cbOut, PDWORD pcbActualOut) {
    if (pvPddContext == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    return DeviceOf(pvPddContext)->IOControl(dwSource, dwCode, pbIn, cbIn, pbOut, cbOut, pcbActualOut);
}

// The initializers are positional, so their order must match the structure's fields exactly. The
// NULL is the context slot, filled in the caller's copy by C_USB_DEVICE::Init.
static const UFN_PDD_INTERFACE_INFO UdcPdd_InterfaceTemplate = {
    UFN_VERSION,
    BS_FULL_SPEED,
    UDP_ENDPOINT_COUNT,
    NULL,
    UdcPdd_Deinit,
    UdcPdd_IsConfigurationSupportable,
    UdcPdd_IsEndpointSupportable,
    UdcPdd_InitEndpoint,
    UdcPdd_RegisterDevice,
    UdcPdd_DeregisterDevice,
    UdcPdd_Start,
    UdcPdd_Stop,
    UdcPdd_IssueTransfer,
    UdcPdd_AbortTransfer,
    UdcPdd_DeinitEndpoint,
    UdcPdd_StallEndpoint,
    UdcPdd_ClearEndpointStall,
    UdcPdd_SendControlStatusHandshake,
    UdcPdd_SetAddress,
    UdcPdd_IsEndpointHalted,
    UdcPdd_InitiateRemoteWakeup,
    UdcPdd_PowerDown,
    UdcPdd_PowerUp,
    UdcPdd_IOControl,
};

BOOL UdcPdd_DllEntry(HANDLE, DWORD, LPVOID) { return TRUE; }

DWORD UdcPdd_Init(LPCWSTR pszActiveKey, PVOID pvMddContext, PUFN_MDD_INTERFACE_INFO pMddInterfaceInfo,
                  PUFN_PDD_INTERFACE_INFO pPddInterfaceInfo) {
    if (pMddInterfaceInfo == NULL || pPddInterfaceInfo == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    // Copied before Init runs, since Init writes the context into this record and a later copy
    // would wipe it out.
    memcpy(pPddInterfaceInfo, &UdcPdd_InterfaceTemplate, sizeof(UdcPdd_InterfaceTemplate));
    C_USB_BoardDevice *pDevice = new (std::nothrow) C_USB_BoardDevice(pszActiveKey);
    if (pDevice != NULL && pDevice->Init(pvMddContext, pMddInterfaceInfo, pPddInterfaceInfo) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    // Deleting also cleans up after a partly finished Init and joins the cable thread started by
    // the constructor. The caller gets one error code for every failure, even where Init returned
    // ERROR_INVALID_DATA.
    delete pDevice;
    pPddInterfaceInfo->pvPddContext = NULL;  // never leave the freed object behind
    return ERROR_INVALID_PARAMETER;
}

}  // extern "C"
