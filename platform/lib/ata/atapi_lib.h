// The platform ATA library: the bus ("IDEn:") and disk ("DSKn:") entry points, the port and controller
// records, and the disk base class whose virtual operations a board's disk class overrides. The
// library reads the controller and device keys, maps the register blocks, requests the port's system
// interrupt, creates the disk through the export named by "SpawnFunction", and serves the disk
// requests that are not sector transfers.
#pragma once

#include "ce_disk.h"
#include "ce_platform.h"

// ---- Debug zones of the library's "ATAPI" record ---------------------------------------------
#define ATAPI_ZONE_INIT_BIT 0
#define ATAPI_ZONE_IO_BIT 3
#define ATAPI_ZONE_WARNING_BIT 12
#define ATAPI_ZONE_ERROR_BIT 13
#define ZONE_INIT DEBUGZONE(ATAPI_ZONE_INIT_BIT)
#define ZONE_IO DEBUGZONE(ATAPI_ZONE_IO_BIT)
#define ZONE_WARNING DEBUGZONE(ATAPI_ZONE_WARNING_BIT)
#define ZONE_ERROR DEBUGZONE(ATAPI_ZONE_ERROR_BIT)
#define ATAPI_DEFAULT_ZONE_MASK 0x3000u

// ---- Registry ---------------------------------------------------------------------------------
#define ATA_REG_COMMAND_BLOCK u"CommandBlock"          // physical address of the command block
#define ATA_REG_CONTROL_BLOCK u"ControlBlock"          // physical address of the control block
#define ATA_REG_IO_SPACE u"IoSpace"                    // 1: registers in I/O space, 0: memory space
#define ATA_REG_IRQ u"Irq"                             // interrupt number of the port
#define ATA_REG_STRIDE u"RegisterStride"               // bytes between command-block registers
#define ATA_REG_ALT_STATUS u"AlternateStatusOffset"    // in the control block
#define ATA_REG_DEVICE_CONTROL u"DeviceControlOffset"  // in the control block
#define ATA_REG_SPAWN u"SpawnFunction"                 // factory export of the disk class
#define ATA_REG_DEVICE_KEY u"Device0"                  // device key under the controller key
#define ATA_REG_INTERRUPT_DRIVEN u"InterruptDriven"
#define ATA_REG_DOUBLE_BUFFER u"DoubleBufferSize"
#define ATA_REG_IST_PRIORITY u"IstPriority256"

#define ATA_SECTOR_SIZE 512u
#define ATA_MAX_DOUBLE_BUFFER 131072u
#define ATA_SPAWN_NAME_CHARS 64u
#define ATA_KEY_PATH_CHARS 260u
#define ATA_REQUEST_COPY_SIZE 84u  // a full SG_REQ

// Port flags.
#define ATA_PORT_FLAG_STOP_IST 0x1u

// ---- Requests ---------------------------------------------------------------------------------
#ifndef IOCTL_DISK_FLUSH_CACHE
#define IOCTL_DISK_FLUSH_CACHE 0x00071C18u
#endif

// One disk request as the library hands it to the disk.
typedef struct _IOREQ {
    DWORD dwCode;
    PBYTE pInBuf;
    DWORD dwInBufSize;
    PBYTE pOutBuf;
    DWORD dwOutBufSize;
    PDWORD pBytesReturned;
} IOREQ, *PIOREQ;

// ---- Records ----------------------------------------------------------------------------------
// The controller key.
typedef struct _T_ATA_CONTROLLER_REG {
    DWORD dwCommandBlock;
    DWORD dwControlBlock;
    DWORD dwIoSpace;
    DWORD dwIrq;
    DWORD dwRegisterStride;
    DWORD dwAlternateStatusOffset;
    DWORD dwDeviceControlOffset;
    WCHAR szSpawnFunction[ATA_SPAWN_NAME_CHARS];
} T_ATA_CONTROLLER_REG;

// A device key.
typedef struct _T_ATA_DEVICE_REG {
    DWORD dwInterruptDriven;
    DWORD dwDoubleBufferSize;
    BOOL fHasIstPriority;
    DWORD dwIstPriority256;
    WCHAR szKeyPath[ATA_KEY_PATH_CHARS];
} T_ATA_DEVICE_REG;

class CDisk;

// The controller: its registry record and whether its registers are in I/O space.
struct CController {
    T_ATA_CONTROLLER_REG reg;
    BOOL fIoSpace;
};

#define ATA_MAX_DEVICES 2

// One port (channel): its register blocks, interrupt and the disk that owns it.
struct CPort {
    volatile DWORD m_dwFlags;  // ATA_PORT_FLAG_*
    DWORD m_dwRegBase;         // command block (mapped)
    DWORD m_dwRegAlt;          // control block (mapped)
    HANDLE m_hIRQEvent;
    DWORD m_dwSysIntr;
    CDisk *m_pDisk;
    CController *m_pController;
    T_ATA_DEVICE_REG *m_pDskReg[ATA_MAX_DEVICES];
};

// ---- Disk base class --------------------------------------------------------------------------
class CDisk {
public:
    explicit CDisk(HKEY hDevKey);
    // Slot 0.
    virtual ~CDisk();
    // Slot 1: register offsets for the stride s.
    virtual void ConfigureRegisterBlock(DWORD dwStride);
    virtual BOOL Init(HKEY hActiveKey);
    virtual BOOL InitController(BOOL fForce);
    virtual BOOL ResetController(BOOL fSoftReset);
    virtual DWORD GetDeviceInfo(PIOREQ pIOReq);
    // The request handler: get-info, disk name, device info (through GetDeviceInfo), flush and power;
    // every other code gives ERROR_NOT_SUPPORTED. Returns a Win32 code (0 = success).
    virtual DWORD MainIoctl(PIOREQ pIOReq);
    // Slots 7 to 14.
    virtual DWORD GetDiskInfo(PIOREQ pIOReq);
    virtual DWORD SetDiskInfo(PIOREQ pIOReq);
    virtual DWORD GetDiskName(PIOREQ pIOReq);
    virtual DWORD FlushCache(PIOREQ pIOReq);
    virtual DWORD PowerRequest(PIOREQ pIOReq);
    virtual void PowerUp();
    virtual void PowerDown();
    virtual BOOL SetDevicePowerState(DWORD dwState);
    // Slots 15 to 21: interrupt waiting and DMA.
    virtual BOOL WaitForInterrupt(DWORD dwTimeoutMs);
    virtual void EnableInterrupt();
    virtual BOOL ConfigureDma();
    virtual BOOL SetupDma(PSG_REQ pSgReq, BOOL fRead);
    virtual BOOL BeginDma(BOOL fRead);
    virtual BOOL EndDma();
    virtual BOOL AbortDma();
    // Slot 22.
    virtual BOOL ConfigPort();

    // Library state the disk classes read and write.
    CPort *m_pPort = nullptr;
    DWORD m_dwDeviceId = 0;
    DWORD m_dwRegBase = 0;  // command block
    DWORD m_dwRegAlt = 0;   // control block
    BOOL m_f16Bit = FALSE;
    BOOL m_fLBAMode = FALSE;
    HKEY m_hDevKey;
    WCHAR m_szDeviceKey[ATA_KEY_PATH_CHARS] = {};
    BYTE m_Id[ATA_SECTOR_SIZE] = {};  // identify block
    DISK_INFO m_DiskInfo = {};
    LPCWSTR m_szDiskName = nullptr;
    PBYTE m_rgbDoubleBuffer = nullptr;
    PBYTE m_pSterileIoRequest = nullptr;  // the request copy area (ATA_REQUEST_COPY_SIZE bytes)
    DWORD m_dwPowerState = 0;

    // Register offsets from the command block (ConfigureRegisterBlock) and the control block.
    DWORD m_dwDataOffset = 0;
    DWORD m_dwErrorOffset = 0;
    DWORD m_dwSectorCountOffset = 0;
    DWORD m_dwSectorNumberOffset = 0;
    DWORD m_dwCylinderLowOffset = 0;
    DWORD m_dwCylinderHighOffset = 0;
    DWORD m_dwDriveHeadOffset = 0;
    DWORD m_dwCommandOffset = 0;
    DWORD m_dwAltStatusOffset = 0;
    DWORD m_dwAltDeviceControlOffset = 0;

    CRITICAL_SECTION m_csDisk;  // one request at a time

    CDisk(const CDisk &) = delete;
    CDisk &operator=(const CDisk &) = delete;
};

// The factory an export named by "SpawnFunction" is.
typedef CDisk *(*PFN_SPAWN_DISK)(HKEY hDevKey);

// ---- Library services for the disk classes ----------------------------------------------------
// Maps a caller buffer for one request (ARG_I_PTR to read it, ARG_O_PTR to write it) and unmaps it.
HRESULT AtaOpenCallerBuffer(PVOID *ppMapped, PVOID pCaller, DWORD cbSize, DWORD dwAccess);
HRESULT AtaCloseCallerBuffer(PVOID pMapped, PVOID pCaller, DWORD cbSize, DWORD dwAccess);
// The two identify reports: model, serial, firmware, geometry and capacity; then features and modes.
void AtaPrintIdentifyInfo(const BYTE *pId);
void AtaPrintTransferModes(const BYTE *pId);
