// SD host controller driver for the multimedia-card interfaces under the SD bus driver: the generic
// controller (CSDHCBase) with its request path, the generic slot (CSDHCSlotBase), the DMA buffer queue
// and the card-interface register map.
#pragma once

#include <new>

#include "ce_platform.h"
#include "ce_sdbus.h"
#include "kv_cpu.h"
#include "kv_regs.h"
#include "sdcard_lib.h"
#include "sdhost_lib.h"

// ---- Card-interface registers ---------------------------------------------------------------------------
#define MCI_WINDOW_SIZE 0x128u

// Offsets are in bytes from the start of the mapped window. Read and Write add them to m_pMciRegs,
// so a new one must lie below MCI_WINDOW_SIZE.
#define MCI_CR 0x00u
#define MCI_MR 0x04u
#define MCI_DTOR 0x08u
#define MCI_SDCR 0x0Cu
#define MCI_ARGR 0x10u
#define MCI_CMDR 0x14u
#define MCI_BLKR 0x18u
#define MCI_RSPR 0x20u
#define MCI_SR 0x40u
#define MCI_IER 0x44u
#define MCI_IDR 0x48u
#define MCI_IMR 0x4Cu

#define MCI_CR_MCIEN 0x01u
#define MCI_CR_SWRST 0x80u

#define MCI_MR_CLKDIV_MASK 0xFFu
#define MCI_MR_PROOF 0x1800u  // read and write proof
#define MCI_MR_PDCFBYTE 0x2000u
#define MCI_MR_PDCMODE 0x8000u
#define MCI_MR_BLKLEN_MASK 0xFFFF0000u
// The block length sits in the upper half of its register: 512 bytes become 512 << 16 =
// 0x02000000, which MCI_MR_BLKLEN_MASK covers.
#define MCI_BLKLEN_SHIFT 16

#define MCI_DTOR_DEFAULT 0x7Fu

#define MCI_SDCR_SLOT_MASK 0x3u
#define MCI_SDCR_4BIT 0x80u

#define MCI_CMD_RSP_48 0x40u
#define MCI_CMD_RSP_136 0x80u
#define MCI_CMD_INIT 0x100u
#define MCI_CMD_OPEN_DRAIN 0x800u
#define MCI_CMD_MAXLAT 0x1000u
#define MCI_CMD_START_DATA 0x10000u
#define MCI_CMD_STOP_DATA 0x20000u
#define MCI_CMD_READ 0x40000u
#define MCI_CMD_MULTIPLE 0x80000u
#define MCI_CMD_SDIO_BYTE 0x200000u
// 0x280000 is MCI_CMD_SDIO_BYTE (0x200000) plus MCI_CMD_MULTIPLE (0x80000), so a plain bit test
// for either of those also matches an SDIO block transfer. Compare the whole field where the
// difference matters.
#define MCI_CMD_SDIO_BLOCK 0x280000u
#define MCI_CMD_INIT_SEQUENCE (MCI_CMD_INIT | MCI_CMD_OPEN_DRAIN)  // 0x900: 74 clocks, open drain

#define MCI_SR_CMDRDY 0x1u
#define MCI_SR_BLKE 0x8u
#define MCI_SR_NOTBUSY 0x20u
#define MCI_SR_ENDRX 0x40u
#define MCI_SR_ENDTX 0x80u
#define MCI_SR_SDIO_MASK 0xF00u
#define MCI_SR_SDIOIRQA 0x100u
#define MCI_SR_RXBUFF 0x4000u
#define MCI_SR_TXBUFE 0x8000u
#define MCI_SR_RINDE 0x10000u
#define MCI_SR_RDIRE 0x20000u
#define MCI_SR_RCRCE 0x40000u
#define MCI_SR_RENDE 0x80000u
#define MCI_SR_RTOE 0x100000u
#define MCI_SR_DCRCE 0x200000u
#define MCI_SR_DTOE 0x400000u
#define MCI_SR_OVRE 0x40000000u
#define MCI_SR_UNRE 0x80000000u
// This is the union of the two masks that follow: 0x1F0000 for the five response errors and
// 0xC0600000 for the four data errors. A new error bit has to go into one of them and in here.
#define MCI_SR_ERRORS 0xC07F0000u
#define MCI_SR_RESPONSE_ERRORS 0x1F0000u
#define MCI_SR_DATA_ERRORS 0xC0600000u
#define MCI_SR_RX (MCI_SR_ENDRX | MCI_SR_RXBUFF)  // 0x4040
#define MCI_SR_TX (MCI_SR_ENDTX | MCI_SR_TXBUFE)  // 0x8080
// Leaves out the four bits of MCI_SR_SDIO_MASK (0xF00), so card interrupts keep their setting
// while the other sources are turned off.
#define MCI_IDR_ALL_BUT_SDIO 0xFFFFF0FFu
#define MCI_IDR_ALL 0xFFFFFFFFu

// ---- Debug zones -------------------------------------------------------------------------------------------
#define SDHC_ZONE_INTERRUPTS DEBUGZONE(0)
#define SDHC_ZONE_SEND DEBUGZONE(1)
#define SDHC_ZONE_RESPONSES DEBUGZONE(2)
#define SDHC_ZONE_RECEIVE DEBUGZONE(3)
#define SDHC_ZONE_CLOCK DEBUGZONE(4)
#define SDHC_ZONE_TRANSMIT DEBUGZONE(5)
#define SDHC_ZONE_FUNCTIONS DEBUGZONE(11)
#define SDHC_ZONE_INFO DEBUGZONE(12)
#define SDHC_ZONE_INIT DEBUGZONE(13)
#define SDHC_ZONE_WARN DEBUGZONE(14)
#define SDHC_ZONE_ERROR DEBUGZONE(15)

// The "ERROR: file line N: " prefix printed ahead of a failure text.
#define SDHC_ERROR_PREFIX() NKDbgPrintfW(TEXT("ERROR: %hs line %d: "), __FILE__, __LINE__)

#define SDHC_NO_SYSINTR 0xFFFFFFFFu
#define SDHC_BUFFER_SIZE 65536u
#define SDHC_BUFFER_COUNT 2u
#define SDHC_DMA_AREA_SIZE (SDHC_BUFFER_SIZE * SDHC_BUFFER_COUNT)
// Equal to SDHC_BUFFER_COUNT, so one queue can hold all the buffers and Put finds room as long as
// a descriptor sits in one queue at a time. Raise both together.
#define SDHC_FIFO_CAPACITY 2u
#define SDHC_MAX_SLOTS 2u
#define SDHC_REQUEST_TIMEOUT_MS 2000u  // a request still running then is ended with a data time-out

// ---- DMA buffers --------------------------------------------------------------------------------------------
typedef struct _T_BUFFER {
    // pVirtual and dwPhysical name the same memory: the processor uses the first, the DMA hardware
    // needs the second. InitializeHardware sets both at the same offset into the DMA area.
    PBYTE pVirtual;
    DWORD dwPhysical;
    DWORD dwSize;
    DWORD dwIndex;
} T_BUFFER, *PT_BUFFER;
// Holds with 4-byte pointers: one pointer and three DWORDs make 4 * 4 = 16.
static_assert(sizeof(T_BUFFER) == 16, "buffer descriptor is 16 bytes");

// A ring of descriptor pointers with its own lock, so Get and Put do not depend on the controller
// lock. It stores pointers and leaves ownership of the descriptors to its user.
class CBufferFifo {
public:
    explicit CBufferFifo(DWORD dwCapacity);
    ~CBufferFifo();
    // The constructor cannot report a failed allocation, so a creator has to test this before the
    // first Put, which would otherwise write through a null array.
    BOOL IsValid() const { return m_ppCells != NULL; }
    BOOL Get(PT_BUFFER *ppBuffer);
    BOOL Put(PT_BUFFER pBuffer);
    // Reads the count without entering m_csLock, so the answer describes one moment and may have
    // changed by the time the caller acts on it.
    BOOL IsFull() const { return m_dwCount == m_dwCapacity; }

private:
    CRITICAL_SECTION m_csLock;
    DWORD m_dwCapacity;
    DWORD m_dwCount;
    // Head is the next cell to read and tail the next to write. They are equal both when the ring
    // is empty and when it is full, and m_dwCount tells these apart.
    DWORD m_dwHead;
    DWORD m_dwTail;
    PT_BUFFER *m_ppCells;
};

class CSDHCSlotBase;

// ---- Controller ------------------------------------------------------------------------------------------------
class CSDHCBase {
public:
    CSDHCBase();
    virtual ~CSDHCBase();

    static CSDHCBase *CreateSDHCControllerObject(LPCWSTR pszActiveKey);

    virtual BOOL Init(LPCWSTR pszActiveKey);
    virtual SD_API_STATUS Start();
    virtual SD_API_STATUS Stop();
    virtual BOOLEAN CancelIoHandler(DWORD dwSlot, PSD_BUS_REQUEST pRequest);
    virtual void FinishRequest(PSD_BUS_REQUEST pRequest, SD_API_STATUS status);
    virtual void EnableControllerInterrupt(BOOL fEnable);
    virtual SD_API_STATUS SubmitBusRequestHandler(PSD_BUS_REQUEST pRequest, BOOL fFast);
    virtual SD_API_STATUS BusRequestHandler(DWORD dwSlot, PSD_BUS_REQUEST pRequest);
    virtual SD_API_STATUS SlotOptionHandler(DWORD dwSlot, DWORD dwOption, PVOID pData, ULONG ulSize);
    virtual DWORD IOControl(DWORD dwCode, PBYTE pIn, DWORD dwIn, PBYTE pOut, DWORD dwOut, PDWORD pdwReturned);
    virtual void PowerDown();
    virtual void PowerUp();
    virtual void PreDeinit();
    virtual void (*GetDestructionProc())(CSDHCBase *) = 0;
    virtual void GetRegistersBaseAdress(DWORD *pdwMci, DWORD *pdwPmc) = 0;
    // Serves twice: as the source for which a system interrupt is requested, and as the bit number
    // in the PMC clock registers (1u << PID), so it must be below 32.
    virtual DWORD GetControllerPID() = 0;
    virtual BOOL SDHCBoardSpecificGetBus() { return TRUE; }
    virtual BOOL SDHCBoardSpecificReleaseBus() { return TRUE; }
    virtual BOOL SDHCBoardSpecificInitHard() { return TRUE; }
    // DeinitializeHardware calls this after a failed set-up as well, so an override must cope with
    // a board that was not, or only partly, initialised.
    virtual void SDHCBoardSpecificDeInitHard() {}
    virtual CSDHCSlotBase *AllocateSlotObjects(DWORD dwCount);
    virtual BOOL InitializeHardware();
    virtual BOOL DeinitializeHardware();
    virtual DWORD IST();
    virtual void HandleInterrupt();
    virtual DWORD DetermineRequiredControllerPowerState();
    virtual DWORD SetControllerPowerState(DWORD dwState);
    virtual CSDHCSlotBase *GetSlot(DWORD dwIndex);
    virtual void Lock();
    virtual void Unlock();

    // The board's slot count (the board class supplies it).
    virtual DWORD GetSlotCount() = 0;
    // The slot array's element access (the board class knows the element type).
    virtual CSDHCSlotBase *SlotAt(DWORD dwIndex) = 0;
    // Has to be called no later than the derived destructor: ~CSDHCBase checks that m_pSlots is
    // already NULL and can no longer reach the override.
    virtual void DestroySlotObjects() = 0;

    DWORD ControllerIndex() const { return m_dwControllerIndex; }
    HANDLE InterruptEvent() const { return m_hInterruptEvent; }
    PSDCARD_HC_CONTEXT HostContext() const { return m_pHCContext; }
    PBYTE Registers() const { return m_pMciRegs; }
    PSD_BUS_REQUEST CurrentRequest() const { return m_pCurrentRequest; }

protected:
    ULONG Read(DWORD dwOffset) { return INREG32(m_pMciRegs + dwOffset); }
    void Write(DWORD dwOffset, ULONG dwValue) { OUTREG32(m_pMciRegs + dwOffset, dwValue); }

    // Request path.
    void HandleErrors(DWORD dwPending);
    void HandleCommandComplete(DWORD dwPending);
    void HandleTxDma(DWORD dwStatus, BOOL fEnable);
    void HandleRxDma(DWORD dwStatus, BOOL fEnable);
    DWORD TakeFinishedBuffers(DWORD dwStatus, DWORD dwEndFlag, DWORD dwBufferFlag, PT_BUFFER *ppEnd,
                              PT_BUFFER *ppBuffer);
    void ReturnFinishedBuffers(PT_BUFFER pEnd, PT_BUFFER pBuffer);
    PT_BUFFER QueueNextReady(DWORD dwNextPointer, DWORD dwNextCounter, DWORD dwEndFlag);
    void HandleTransferDone(DWORD dwStatus);
    void StageTxData(PSD_BUS_REQUEST pRequest);
    void ArmRxBuffers();
    void ResetController();
    BOOL WaitCardNotBusy(DWORD dwTimeoutMs);
    PSD_BUS_REQUEST GetCurrentRequest();
    void UnlockCurrentRequest(PSD_BUS_REQUEST pRequest);
    void AbandonRequest();
    BOOL RequestExpired() const;
    void ExpireRequest();
    void HandleInterruptPass(BOOL *pfSawWork);
    // In word mode the counter takes 32-bit units: 512 bytes give 128, against 512 in byte mode.
    // The division drops a remainder (10 bytes would count as 2 words), so word mode needs lengths
    // that are multiples of 4.
    DWORD CounterValue(DWORD dwBytes) const { return m_fWordMode ? dwBytes / sizeof(DWORD) : dwBytes; }
    void SweepBuffers();

    DWORD m_dwPollingThreshold;
    HKEY m_hRegistry;
    HANDLE m_hBusAccess;
    DWORD m_dwSlotCount;
    CSDHCSlotBase *m_pSlots;
    DWORD m_dwControllerIndex;
    PBYTE m_pPmcRegs;
    PBYTE m_pMciRegs;
    PSDCARD_HC_CONTEXT m_pHCContext;
    DWORD m_dwSysIntr;
    DWORD m_dwISTPriority;
    HANDLE m_hInterruptEvent;
    HANDLE m_hRequestEvent;  // set when an interrupt-path request starts: the thread takes up its deadline
    HANDLE m_hIST;
    // Set by Stop to end the interrupt thread and cleared by Start. PreDeinit also reads it to
    // decide whether to deregister.
    BOOL m_fStop;
    BOOL m_fHardwareInitialized;
    BOOL m_fRegistered;
    BOOL m_fInterruptInitialized;
    BOOL m_fControllerInterruptEnabled;
    // The interrupt thread reads this under Lock together with m_fFastPath and m_dwRequestStart to
    // work out its deadline, so change them under the same lock.
    PSD_BUS_REQUEST m_pCurrentRequest;
    DWORD m_dwCurrentSlot;
    BOOL m_fFastPath;
    SD_API_STATUS m_FastPathStatus;
    BOOL m_fCommandDone;
    BOOL m_fDataDone;
    DWORD m_dwDataOffset;
    DWORD m_dwBytesOutstanding;
    DWORD m_dwBytesNotStaged;
    BOOL m_fWordMode;
    // Both descriptors start in this queue. A descriptor may be in one queue at a time, because
    // DeinitializeHardware deletes whatever it finds in each of the four.
    CBufferFifo *m_pFreeFifo;
    CBufferFifo *m_pReadyFifo;
    CBufferFifo *m_pPdcFifo;
    CBufferFifo *m_pDoneFifo;
    ULONG m_dwDmaPhysical;
    PBYTE m_pDmaVirtual;
    DWORD m_dwBackOffMs;
    DWORD m_dwRequestStart;  // tick count at submission of the current request
    DWORD m_dwCurrentCommand;  // its command code, for messages once the request may be gone
    SD_API_STATUS m_CopyStatus;
};

// ---- Slot ------------------------------------------------------------------------------------------------------
class CSDHCSlotBase {
public:
    CSDHCSlotBase();
    virtual ~CSDHCSlotBase();

    // CSDHCBase::Init passes its own registry key, bus handle, system interrupt and register
    // window, and 0 for both unused arguments. The controller closes and unmaps these itself, so a
    // slot must not use them after that.
    virtual BOOL Init(DWORD dwSlot, DWORD dwControllerIndex, PSDCARD_HC_CONTEXT pHCContext, DWORD dwSysIntr,
                      HANDLE hBusAccess, DWORD dwUnused1, DWORD dwUnused2, HKEY hRegistry, PBYTE pMciRegs);
    // Runs before the controller enables its peripheral clock and sets MCI_CR_MCIEN. A failure
    // here makes the controller undo its own start.
    virtual SD_API_STATUS Start() = 0;
    // CSDHCBase::Stop calls this on each slot even when Start failed part-way, so it must accept a
    // slot that was not started.
    virtual SD_API_STATUS Stop() = 0;
    virtual void SelectSlot();
    virtual SD_API_STATUS SlotOptionHandler(DWORD dwOption, PVOID pData, ULONG ulSize);
    virtual DWORD GetField1() { return m_dwField1; }
    virtual DWORD GetField2() { return m_dwField2; }
    virtual void PowerDown();
    virtual void PowerUp();
    virtual BOOL NeedsServicing();
    virtual DWORD DetermineMaxClockRate();
    virtual DWORD DetermineMaxBlockLen();
    virtual void SetVoltage(DWORD dwVoltageMask);
    virtual void SetInterface(PSD_CARD_INTERFACE pInterface);
    virtual void SetPowerState(DWORD dwState);
    virtual SD_API_STATUS GetSlotInfo(PSDCARD_HC_SLOT_INFO pInfo);
    virtual DWORD GetDesiredVddWindow();
    virtual DWORD GetMaxVddWindow();
    virtual BOOL IsWriteProtected() = 0;
    virtual BOOL IsPresent() = 0;
    virtual DWORD GetPowerSettleDelay() { return 0; }
    virtual void Reserved1() {}
    virtual void IndicateSlotStateChange(DWORD dwEvent);
    virtual void PowerUpDown(BOOL fPowerUp, BOOL fKeepPower);
    virtual void SetClockRate(PDWORD pdwRate);
    virtual void Reserved2() {}
    virtual void Reserved3() {}
    virtual DWORD DetermineVddWindows() = 0;
    // Sets the event tied to the system interrupt, which wakes the controller's thread as a
    // hardware interrupt would and sends it through HandleInterrupt.
    virtual void SignalSlotInterrupt() { SetInterruptEvent(m_dwSysIntr); }
    virtual void Lock();
    virtual void Unlock();

    BOOL CheckPresence();
    void HandleInsertion();
    void HandleRemoval();
    CSDHCBase *Controller() const;
    void DumpCurrentRequest(PSD_BUS_REQUEST pRequest, BOOL fEnabled);
    DWORD SdioBit() const { return m_dwSdioBit; }
    DWORD ClockDivider() const { return m_dwClockDivider; }
    DWORD MaxClockRate() const { return m_dwMaxClockRate; }
    BOOL CardPresent() const { return m_fCardPresent; }

protected:
    ULONG Read(DWORD dwOffset) { return INREG32(m_pMciRegs + dwOffset); }
    void Write(DWORD dwOffset, ULONG dwValue) { OUTREG32(m_pMciRegs + dwOffset, dwValue); }

    DWORD m_dwSdioBit;
    PBYTE m_pMciRegs;
    DWORD m_dwSlot;
    DWORD m_dwControllerIndex;
    HKEY m_hRegistry;
    PSDCARD_HC_CONTEXT m_pHCContext;
    DWORD m_dwSysIntr;
    HANDLE m_hBusAccess;
    DWORD m_dwVoltageWindows;
    DWORD m_dwClockDivider;
    DWORD m_dwMaxClockRate;
    DWORD m_dwMasterClock;
    DWORD m_dwMaxBlockLen;
    DWORD m_dwField1;
    DWORD m_dwField2;
    BOOL m_fCardPresent;
    BOOL m_fNeedsServicing;
    BOOL m_f4BitMode;
    BOOL m_fMasterClockKnown;
};

// Handlers given to the SD bus driver.
SD_API_STATUS SDHCInitialize(PSDCARD_HC_CONTEXT pHCContext);
// Like its neighbours, this handler finds the controller through pHCSpecificContext, so that field
// must be set before the context is registered.
SD_API_STATUS SDHCDeinitialize(PSDCARD_HC_CONTEXT pHCContext);
SD_API_STATUS SDHCBusRequestHandler(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot, PSD_BUS_REQUEST pRequest);
BOOLEAN SDHCCancelIoHandler(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot, PSD_BUS_REQUEST pRequest);
SD_API_STATUS SDHCSlotOptionHandler(PSDCARD_HC_CONTEXT pHCContext, DWORD dwSlot, DWORD dwOption, PVOID pData,
                                    ULONG ulSize);
