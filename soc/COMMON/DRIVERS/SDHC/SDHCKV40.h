// Board classes of the SD host driver on the KV7140DK: the controller table, pins, the bus semaphore
// shared with the SPI and memory-card drivers, and the slot with its card-detect thread.
#pragma once

#include "SDHC.h"
#include "kv_pins.h"

#define KV40_BASE_MCI0 0xFFF80000u
#define KV40_BASE_MCI1 0xFFF84000u
#define KV40_ID_MCI0 10u
#define KV40_ID_MCI1 11u
#define KV40_PIN_DETECT 21u
#define KV40_PIN_WP 16u
#define KV40_NO_PIN 0xFFFFFFFFu
#define KV40_VDD_WINDOWS 0x1F8000u  // 2.7 V to 3.3 V

class CSDHCSlotKV40 : public CSDHCSlotBase {
public:
    CSDHCSlotKV40();
    ~CSDHCSlotKV40() override;

    BOOL Init(DWORD dwSlot, DWORD dwControllerIndex, PSDCARD_HC_CONTEXT pHCContext, DWORD dwSysIntr,
              HANDLE hBusAccess, DWORD dwUnused1, DWORD dwUnused2, HKEY hRegistry, PBYTE pMciRegs) override;
    SD_API_STATUS Start() override;
    SD_API_STATUS Stop() override;
    void SetVoltage(DWORD dwVoltageMask) override;
    BOOL IsWriteProtected() override;
    BOOL IsPresent() override;
    DWORD DetermineVddWindows() override;
    virtual DWORD CardDetectIST();

    void SignalController();

private:
    BOOL m_fDetectState;
    HANDLE m_hDetectEvent;
    DWORD m_dwDetectSysIntr;
    DWORD m_dwDetectPin;
    DWORD m_dwWpPin;
    HANDLE m_hDetectThread;
    volatile BOOL m_fDetectStop;
};

class SDHCKV40 : public CSDHCBase {
public:
    SDHCKV40();
    ~SDHCKV40() override;

    void (*GetDestructionProc())(CSDHCBase *) override;
    void GetRegistersBaseAdress(DWORD *pdwMci, DWORD *pdwPmc) override;
    DWORD GetControllerPID() override;
    BOOL SDHCBoardSpecificGetBus() override;
    BOOL SDHCBoardSpecificReleaseBus() override;
    BOOL SDHCBoardSpecificInitHard() override;
    void SDHCBoardSpecificDeInitHard() override;
    CSDHCSlotBase *AllocateSlotObjects(DWORD dwCount) override;
    DWORD GetSlotCount() override;
    virtual void ValidateSlotCount();
    virtual BOOL SetupMCIPins();

    CSDHCSlotBase *SlotAt(DWORD dwIndex) override;
    void DestroySlotObjects() override;

private:
    // One handle per controller object (each opens the shared semaphore by name).
    HANDLE m_hBusSemaphore;
};

void DestroySDHCKV40Object(CSDHCBase *pObject);
