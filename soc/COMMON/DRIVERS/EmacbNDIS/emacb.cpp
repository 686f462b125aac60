// EMACB: the controller's hardware operations (bring-up, interrupts, link check, reset, release) and
// EMACB_BOARD, the evaluation board's pins, clock and PHY.
#include <new>

#include "emacb.h"
#include "kv_pins.h"
#include "kv_regs.h"

namespace {
const UINT kNoFlags = 0;
// Wait between switching on the EMAC clock and setting up the pins in BoardInitPins.
const DWORD kClockSettleMs = 200;
const DWORD kMiiTimeoutMs = 10;
// Returned by MiiRead and MiiWrite when the management frame doesn't finish in time. A PHY
// register that really holds all ones gives the same value, so a caller can't tell the two apart.
const USHORT kMiiTimeoutValue = 0xFFFF;
const ULONG kPhyStatusRegister = 1;
const ULONG kMaxMulticast = 64;
// Accepted ranges of the two configured counts, both ends included. The defaults in kKeywords, 32
// and 16, lie inside them.
const LONG kXmitMin = 1, kXmitMax = 256;
const LONG kRecvMin = 12, kRecvMax = 1024;
// Configuration values ValidateConfiguration sets.
const LONG kCheckForHangSeconds = 3;
const LONG kInterruptLatched = 1;
const LONG kSharedInterrupt = 1;
const LONG kInterruptLevel = 15;
const LONG kAdapterTypeInternal = 1;

// Gives back one buffer area: unmapped when it is a fixed area from the registry, else freed as the
// common buffer it was allocated as.
void FreeArea(PBYTE area, ULONG phys, ULONG size, BOOL mapped) {
    // A null area is skipped, so an allocation that failed halfway can be released with the same
    // calls as a complete one.
    if (!area) return;
    if (mapped) {
        MmUnmapIoSpace(area, size);
        return;
    }
    // Describes the adapter the same way as in AllocateBuffers, where the common buffer came from.
    DMA_ADAPTER_OBJECT adapter = {sizeof(DMA_ADAPTER_OBJECT), Internal, 0};
    PHYSICAL_ADDRESS pa = {};
    pa.LowPart = phys;
    HalFreeCommonBuffer(&adapter, size, pa, area, FALSE);
}

// Each row is the m_Config index, the default and the registry value's name; the CFG_END row
// closes the table. A base address or interrupt number left at -1 makes ValidateConfiguration
// fail, which the defaults here avoid.
const T_CONFIG_KEYWORD kKeywords[] = {
    {CFG_CONNECTION_TYPE, -1, NDIS_STRING_CONST("ConnectionType")},
    {CFG_SLOT_NUMBER, -1, NDIS_STRING_CONST("SlotNumber")},
    {CFG_BUFFER_PHYSICAL_ADDRESS, 0, NDIS_STRING_CONST("BufferPhysicalAddress")},
    {CFG_XMIT_BUFFER, 32, NDIS_STRING_CONST("XmitBuffer")},
    {CFG_RECV_BUFFER, 16, NDIS_STRING_CONST("RecvBuffer")},
    {CFG_ADAPTER_NUMBER, 0, NDIS_STRING_CONST("AdapterNumber")},
    {CFG_MEM_BASE_ADDRESS, 0x300, NDIS_STRING_CONST("MemBaseAddress")},
    {CFG_VENDOR_ID, 1, NDIS_STRING_CONST("VendorID")},
    {CFG_PRODUCT_ID, 1, NDIS_STRING_CONST("ProductID")},
    {CFG_MEM_RANGE, 0x10, NDIS_STRING_CONST("MemRange")},
    {CFG_IRQ_NUMBER, 3, NDIS_STRING_CONST("IrqNumber")},
    {CFG_END, -1, {0, 0, nullptr}},
};

// The board's EMAC lines, in set-up order.
const T_PIN_DESCRIPTOR kEmacPins[] = {
    {"ETXCK", 149, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ECRS", 150, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ETX0", 151, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ETX1", 152, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ERX0", 153, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ERX1", 154, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ERXER", 155, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ETXEN", 156, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"EMDC", 157, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"EMDIO", 158, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"EF100", 159, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_A},
    {"ERXDV", 89, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_PERIPH_B},
};
}  // namespace

EMACB::EMACB(NIC_DRIVER_OBJECT *owner)
    : NIC_DEVICE_OBJECT(owner), m_ulControllerInitialized(0), m_bTxMapped(FALSE), m_bRxMapped(FALSE) {}

// ---- Register access --------------------------------------------------------------------------

ULONG EMACB::Reg(ULONG offset) { return INREG32(m_pRegisters + offset); }
void EMACB::SetReg(ULONG offset, ULONG value) { OUTREG32(m_pRegisters + offset, value); }
// SetBits and ClearBits read the register, change the bits and write it back, so another thread's
// write in between would be lost. Interrupt enables and disables go through SetReg instead, each
// to its own register.
void EMACB::SetBits(ULONG offset, ULONG bits) { SETREG32(m_pRegisters + offset, bits); }
void EMACB::ClearBits(ULONG offset, ULONG bits) { CLRREG32(m_pRegisters + offset, bits); }

// Maps physical registers or memory uncached; the upper address half stays zero. Returns null on
// failure. The caller owns the mapping and must unmap it with the same size.
PBYTE EMACB::MapWindow(ULONG phys, ULONG size) {
    PHYSICAL_ADDRESS pa = {};
    pa.LowPart = phys;
    return static_cast<PBYTE>(MmMapIoSpace(pa, size, FALSE));
}

// Enables the EMAC's peripheral clock through a window of the power management controller.
void EMACB::EnableClock() {
    // The window is needed for a single write, so it is mapped and unmapped here rather than kept
    // in the device.
    PBYTE pmc = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    if (!pmc) {
        ExceptionThrow(NDIS_STATUS_FAILURE, "Error in mapping registers");
        return;
    }
    OUTREG32(pmc + PMC_PCER, EMAC_PMC_CLOCK_BIT);
    MmUnmapIoSpace(pmc, KV40_PMC_WINDOW_SIZE);
}

// ---- Simple operations ------------------------------------------------------------------------

ULONG EMACB::ReadInterruptStatus() { return Reg(EMAC_ISR); }

const T_CONFIG_KEYWORD *EMACB::GetConfigKeywords() { return kKeywords; }

void EMACB::StartDevice() { EnableInterrupts(); }

void EMACB::EnableInterrupts() { SetReg(EMAC_IER, EMAC_INT_RUN_SET); }

void EMACB::DisableInterrupts() { SetReg(EMAC_IDR, EMAC_INT_ALL); }

// Only looks at the head of the owner's free queue and takes nothing, so the answer holds just for
// the moment of the call.
BOOL EMACB::NoFreeTransmitNode() { return QueuePeekHead(&m_pOwner->m_FreeQueue) == nullptr; }

void EMACB::ValidateConfiguration() {
    LONG x = m_Config[CFG_XMIT_BUFFER], r = m_Config[CFG_RECV_BUFFER];
    // Everything is checked before anything is stored. With the defaults, 32 and 16 pass; a
    // receive count of 8 is below 12 and throws.
    if (m_Config[CFG_MEM_BASE_ADDRESS] == -1 || m_Config[CFG_IRQ_NUMBER] == -1 || x < kXmitMin || x > kXmitMax ||
        r < kRecvMin || r > kRecvMax) {
        ExceptionThrow(NDIS_STATUS_FAILURE, "N/A");
        return;
    }
    m_Answers.TransmitBufferSpace = (ULONG)x * EMAC_MAX_FRAME;
    m_Answers.ReceiveBufferSpace = (ULONG)r * EMAC_MAX_FRAME;
    // These settings have no row in kKeywords; the fixed values here replace whatever m_Config
    // held.
    m_Config[CFG_CHECK_FOR_HANG_SECONDS] = kCheckForHangSeconds;
    m_Config[CFG_INTERRUPT_MODE] = kInterruptLatched;
    m_Config[CFG_SHARED_INTERRUPT] = kSharedInterrupt;
    m_Config[CFG_INTERRUPT_LEVEL] = kInterruptLevel;
    m_Config[CFG_ADAPTER_TYPE] = kAdapterTypeInternal;
    m_Config[CFG_BUS_MASTER] = 0;
    m_Answers.MaximumMulticastListSize = kMaxMulticast;
}

// ---- Bring-up ---------------------------------------------------------------------------------

void EMACB::InitializeAdapter(ULONG again) {
    // Mapping, pins, clock and PHY object are made once. A call with a nonzero argument keeps them
    // and only repeats the PHY search and link set-up below, so it needs a successful first call.
    if (again == 0) {
        m_pRegisters = MapWindow(EMAC_BASE_PHYS, EMAC_WINDOW_SIZE);
        if (!m_pRegisters) {
            ExceptionThrow(NDIS_STATUS_FAILURE, "Error in mapping registers");
            return;
        }
        BoardInitPins();
        EnableClock();
        CreatePhy();
        if (!m_pPhy) {
            ExceptionThrow(NDIS_STATUS_FAILURE, "Error in creating PHY");
            return;
        }
    }
    // The management port must be on before FindPhy and ConfigureLink, because the PHY is reached
    // through it.
    SetBits(EMAC_NCR, EMAC_NCR_MPE);
    SetReg(EMAC_IER, EMAC_INT_MFD);
    FindPhy();
    // Without a link configuration the controller isn't started, but nothing is thrown, so
    // bring-up still counts as done.
    if (ConfigureLink()) InitializeController();
}

// Opens the management port just for this check and closes it again. Code that reads the PHY
// afterwards has to set EMAC_NCR_MPE itself.
BOOL EMACB::CheckLink() {
    SetBits(EMAC_NCR, EMAC_NCR_MPE);
    BOOL up = m_pPhy->IsLinkUp();
    ClearBits(EMAC_NCR, EMAC_NCR_MPE);
    return up ? 1 : 0;
}

// Every frame handed to the controller and not yet completed completes with a failure.
void EMACB::FailPendingFrames() {
    // A node leaves the queue before it is completed, so it can't be completed twice. The lock is
    // taken per node, not around the whole loop.
    for (PT_TX_NODE node; (node = QueueRemoveHead(&m_PendingQueue)) != nullptr;) {
        EnterCriticalSection(&m_TxLock);
        m_pOwner->DriverSendComplete(node, NDIS_STATUS_FAILURE);
        LeaveCriticalSection(&m_TxLock);
    }
}

ULONG EMACB::DeviceReset() {
    // Set before the management frame starts, so that the interrupt it raises finds the reset
    // already pending.
    m_ulResetPending = 1;
    NKDbgPrintfW(TEXT("-->EMACB::DeviceReset\r\n"));
    FailPendingFrames();
    // One management frame with its interrupt enabled: the interrupt service then runs the reset
    // completion even when no frame arrives.
    SetBits(EMAC_NCR, EMAC_NCR_MPE);
    SetReg(EMAC_IER, EMAC_INT_MFD);
    // The value read is ignored; only the interrupt at the end of the frame matters. MiiRead waits
    // for the frame, so the port isn't closed in the middle of it.
    MiiRead(this, kPhyStatusRegister);
    ClearBits(EMAC_NCR, EMAC_NCR_MPE);
    return 0;
}

// ---- Release ----------------------------------------------------------------------------------

void EMACB::FreeAreas() {
    NIC_DRIVER_OBJECT *o = m_pOwner;
    // The sizes are worked out again from the configured counts, so these must not change between
    // AllocateBuffers and this call.
    ULONG x = XmitCount(), r = RecvCount();
    FreeArea(o->m_pTxDescriptors, o->m_ulTxDescriptorPhys, x * EMAC_DESCRIPTOR_SIZE, m_bTxMapped);
    FreeArea(o->m_pTxBuffer, o->m_ulTxBufferPhys, x * EMAC_TX_BUFFER_SIZE, m_bTxMapped);
    FreeArea(o->m_pRxArea, o->m_ulRxAreaPhys, r * EMAC_RX_UNIT, m_bRxMapped);
    o->m_pTxDescriptors = o->m_pTxBuffer = o->m_pRxArea = nullptr;
    o->m_ulTxDescriptorPhys = o->m_ulTxBufferPhys = o->m_ulRxAreaPhys = 0;
    // These point into the areas just released and own nothing, so they are only cleared.
    m_pTxDescriptors = m_pRxDescriptors = nullptr;
    m_pRxBuffers = nullptr;
}

void EMACB::HaltDevice() {
    if (m_pRegisters) {
        // The controller is stopped and its interrupts are masked first, because it accesses the
        // buffer areas that are released further down.
        SetReg(EMAC_NCR, 0);
        SetReg(EMAC_IDR, EMAC_INT_ALL);
    }
    // The flag lets a halt after an incomplete bring-up skip an interrupt that was never
    // registered; the steps around it test their own state likewise.
    if (m_bInterruptRegistered) {
        NdisMDeregisterInterrupt(&m_Interrupt);
        m_bInterruptRegistered = FALSE;
    }
    if (m_dwSysIntr != SYSINTR_UNDEFINED) {
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &m_dwSysIntr, sizeof m_dwSysIntr, nullptr, 0, nullptr);
        m_dwSysIntr = SYSINTR_UNDEFINED;
    }
    if (m_bTimerInitialized) CancelTimer();
    // No interrupt service runs any more: the frames still in the ring never complete on their own.
    FailPendingFrames();
    FreeAreas();
    if (m_pRegisters) {
        MmUnmapIoSpace(m_pRegisters, EMAC_WINDOW_SIZE);
        m_pRegisters = nullptr;
    }
    if (m_pPhy) {
        // The object was built with placement new in NDIS memory, so it is destroyed by hand and
        // freed with the size CreatePhy allocated.
        m_pPhy->~PHY_DEVICE();
        NdisFreeMemory(m_pPhy, sizeof(EMACB_PHY), kNoFlags);
        m_pPhy = nullptr;
    }
    m_ulControllerInitialized = 0;
    // The locks go last, since FailPendingFrames above still enters m_TxLock. These calls have no
    // guard, so a device is halted once.
    DeleteCriticalSection(&m_RxLock);
    DeleteCriticalSection(&m_TxLock);
    DeleteCriticalSection(&m_TimerLock);
    QueueFree(&m_PendingQueue);
}

// ---- Buffer areas -----------------------------------------------------------------------------

void EMACB::AllocateBuffers(NIC_DRIVER_OBJECT *owner) {
    // The counts come from m_Config, which must therefore be read and validated before this runs.
    ULONG x = XmitCount(), r = RecvCount();
    HKEY key = nullptr;
    DWORD txFixed = 0, rxFixed = 0;
    BOOL haveTx = FALSE, haveRx = FALSE;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TEXT("COMM\\EMACB1\\Parms"), 0, 0, &key) == ERROR_SUCCESS) {
        DWORD type = 0, size = sizeof txFixed;
        // A fixed address counts only if the value exists and is a REG_DWORD; otherwise that
        // direction falls back to a common buffer. Transmit and receive are decided separately.
        haveTx = RegQueryValueExW(key, TEXT("VramXmitBuffer"), nullptr, &type, (LPBYTE)&txFixed, &size) ==
                     ERROR_SUCCESS &&
                 type == REG_DWORD;
        // The query overwrites size with the length it found, so it is set again before the second
        // one.
        size = sizeof rxFixed;
        haveRx = RegQueryValueExW(key, TEXT("VramRecvBuffer"), nullptr, &type, (LPBYTE)&rxFixed, &size) ==
                     ERROR_SUCCESS &&
                 type == REG_DWORD;
        RegCloseKey(key);
    }
    DMA_ADAPTER_OBJECT adapter = {sizeof(DMA_ADAPTER_OBJECT), Internal, 0};
    PHYSICAL_ADDRESS pa = {};
    BOOL ok = TRUE;
    // Recorded before the areas are obtained, so that FreeAreas picks the right way to release
    // them even if a later step fails.
    m_bTxMapped = haveTx;
    if (haveTx) {
        owner->m_ulTxDescriptorPhys = txFixed;
        // One fixed address covers both transmit areas: descriptors first, buffers right behind.
        // With 32 nodes the buffers start 32 * EMAC_DESCRIPTOR_SIZE bytes after txFixed.
        owner->m_ulTxBufferPhys = txFixed + x * EMAC_DESCRIPTOR_SIZE;
        owner->m_pTxDescriptors = MapWindow(owner->m_ulTxDescriptorPhys, x * EMAC_DESCRIPTOR_SIZE);
        owner->m_pTxBuffer = MapWindow(owner->m_ulTxBufferPhys, x * EMAC_TX_BUFFER_SIZE);
    } else {
        owner->m_pTxDescriptors =
            static_cast<PBYTE>(HalAllocateCommonBuffer(&adapter, x * EMAC_DESCRIPTOR_SIZE, &pa, FALSE));
        // pa is reused by the next allocation, so its address is saved straight away.
        owner->m_ulTxDescriptorPhys = pa.LowPart;
        owner->m_pTxBuffer = static_cast<PBYTE>(HalAllocateCommonBuffer(&adapter, x * EMAC_TX_BUFFER_SIZE, &pa, FALSE));
        owner->m_ulTxBufferPhys = pa.LowPart;
    }
    // A failure is only noted here and thrown once at the end. Areas already obtained stay
    // recorded in the owner, where FreeAreas finds them.
    if (!owner->m_pTxDescriptors || !owner->m_pTxBuffer) ok = FALSE;
    m_bRxMapped = haveRx;
    if (haveRx) {
        owner->m_ulRxAreaPhys = rxFixed;
        owner->m_pRxArea = MapWindow(rxFixed, r * EMAC_RX_UNIT);
    } else {
        owner->m_pRxArea = static_cast<PBYTE>(HalAllocateCommonBuffer(&adapter, r * EMAC_RX_UNIT, &pa, FALSE));
        owner->m_ulRxAreaPhys = pa.LowPart;
    }
    if (!owner->m_pRxArea) ok = FALSE;
    if (!ok) {
        NKDbgPrintfW(TEXT("Error in TX buffer and DMA descriptor\r\n"));
        ExceptionThrow(NDIS_STATUS_FAILURE, "Error in TX buffer and DMA descriptor\r\n");
        return;
    }
    m_pTxDescriptors = reinterpret_cast<volatile ULONG *>(owner->m_pTxDescriptors);
    m_pRxDescriptors = reinterpret_cast<volatile ULONG *>(owner->m_pRxArea);
    // The receive area is one block holding the descriptors and then the buffers: with 16
    // descriptors, the first buffer lies 16 * EMAC_DESCRIPTOR_SIZE bytes in.
    m_pRxBuffers = owner->m_pRxArea + r * EMAC_DESCRIPTOR_SIZE;
}

// ---- MII --------------------------------------------------------------------------------------

BOOL EMACB::WaitManagementIdle() {
    // Polls without sleeping, for little more than kMiiTimeoutMs at worst.
    DWORD start = GetTickCount();
    while (!(Reg(EMAC_NSR) & EMAC_NSR_IDLE)) {
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFFB to 6 is 11 ms,
        // which is over the limit of 10.
        if (GetTickCount() - start > kMiiTimeoutMs) {
            NKDbgPrintfW(TEXT("EMACB: MII timeout\r\n"));
            return FALSE;
        }
    }
    return TRUE;
}

// Static so that it fits PFN_MII_READ; CreatePhy hands it to the PHY object. The management port
// must already be on.
USHORT EMACB::MiiRead(EMACB *device, ULONG reg) {
    // Writing EMAC_MAN starts the frame. The PHY address is masked to its field but reg is not, so
    // the caller must keep it within the field's range.
    device->SetReg(EMAC_MAN, EMAC_MAN_READ | (device->m_ulPhyAddress & EMAC_MAN_PHY_MASK) << EMAC_MAN_PHY_SHIFT |
                                 reg << EMAC_MAN_REG_SHIFT);
    if (!device->WaitManagementIdle()) return kMiiTimeoutValue;
    return (USHORT)(device->Reg(EMAC_MAN) & EMAC_MAN_DATA_MASK);
}

USHORT EMACB::MiiWrite(EMACB *device, ULONG reg, USHORT value) {
    device->SetReg(EMAC_MAN, EMAC_MAN_WRITE | (device->m_ulPhyAddress & EMAC_MAN_PHY_MASK) << EMAC_MAN_PHY_SHIFT |
                                 reg << EMAC_MAN_REG_SHIFT | value);
    if (!device->WaitManagementIdle()) return kMiiTimeoutValue;
    return (USHORT)(device->Reg(EMAC_MAN) & EMAC_MAN_DATA_MASK);
}

// ---- Board ------------------------------------------------------------------------------------

void EMACB_BOARD::BoardInitPins() {
    PBYTE pmc = MapWindow(KV40_BASE_PMC, KV40_PMC_WINDOW_SIZE);
    if (!pmc) {
        ExceptionThrow(NDIS_STATUS_FAILURE, "Error in mapping registers");
        return;
    }
    OUTREG32(pmc + PMC_PCER, EMAC_PMC_CLOCK_BIT);
    // The clock gets time to settle before the pins are handed to the EMAC.
    Sleep(kClockSettleMs);
    pio_setup(kEmacPins, sizeof kEmacPins / sizeof kEmacPins[0]);
    MmUnmapIoSpace(pmc, KV40_PMC_WINDOW_SIZE);
}

void EMACB_BOARD::CreatePhy() {
    PVOID p = nullptr;
    // Cleared first, so a failed allocation leaves null, which InitializeAdapter turns into an
    // exception.
    m_pPhy = nullptr;
    if (NdisAllocateMemory(&p, sizeof(EMACB_PHY), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS) return;
    m_pPhy = new (p) EMACB_PHY(this, MiiRead, MiiWrite);
}

EMACB_BOARD *CreateDeviceObject(NIC_DRIVER_OBJECT *owner) {
    PVOID p = nullptr;
    if (NdisAllocateMemory(&p, sizeof(EMACB_BOARD), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS) {
        return nullptr;
    }
    // Placement new in NDIS memory: the object must be released through DeleteDeviceObject, not
    // with delete.
    return new (p) EMACB_BOARD(owner);
}

void DeleteDeviceObject(EMACB_BOARD *device) {
    // Null is accepted, so the result of a failed CreateDeviceObject can be passed in. Hardware,
    // buffers and locks are not touched here; HaltDevice releases them beforehand.
    if (!device) return;
    device->~EMACB_BOARD();
    NdisFreeMemory(device, sizeof(EMACB_BOARD), kNoFlags);
}
