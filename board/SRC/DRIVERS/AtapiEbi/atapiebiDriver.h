// The ATA disk on the external bus's CompactFlash chip select: the disk class under the platform ATA
// library, its bus set-up, and the register protocol and PIO sector transfer.
#pragma once

#include "atapi_lib.h"
#include "ce_except.h"
#include "ce_platform.h"

// ---- Results ----------------------------------------------------------------------------------
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_BLOCK
#define ERROR_INVALID_BLOCK 9L
#endif
#ifndef ERROR_DISK_OPERATION_FAILED
#define ERROR_DISK_OPERATION_FAILED 1127L
#endif

// ---- ATA registers and commands ---------------------------------------------------------------
#define ATA_STATUS_BUSY 0x80u
#define ATA_STATUS_READY 0x40u
#define ATA_STATUS_DATA_REQUEST 0x08u
#define ATA_STATUS_ERROR 0x01u
#define ATA_STATUS_LOW_NIBBLE 0x0Fu  // all set: nothing drives the bus

#define ATA_ERROR_ID_NOT_FOUND 0x10u
#define ATA_ERROR_UNCORRECTABLE 0x40u
#define ATA_ERROR_BAD_BLOCK 0x80u

#define ATA_CMD_IDENTIFY 0xECu
#define ATA_CMD_READ_SECTORS 0x20u
#define ATA_CMD_WRITE_SECTORS 0x30u

#define ATA_HEAD_LBA_DEVICE0 0xE0u  // LBA addressing, device 0
#define ATA_HEAD_LBA_MASK 0x0Fu     // LBA bits 24-27
#define ATA_LBA_TOP_SHIFT 24
#define ATA_LBA28_SECTORS 0x10000000ull  // sectors a 28-bit address reaches
#define ATA_BYTE_MASK 0xFFu
#define ATA_BITS_PER_BYTE 8
#define ATA_DEVICE_CONTROL_INTERRUPTS_ON 0x00u

#define ATA_WORDS_PER_SECTOR (ATA_SECTOR_SIZE / sizeof(USHORT))
#define ATA_READ_STAGING_SIZE 65536u
#define ATA_MAX_READ_CHUNK (ATA_READ_STAGING_SIZE / ATA_SECTOR_SIZE)  // 128 sectors
#define ATA_WRITE_CHUNK_WITHOUT_BUFFER 0u

// Identify block words.
#define ATA_ID_CYLINDERS 1
#define ATA_ID_HEADS 3
#define ATA_ID_SECTORS_PER_TRACK 6
#define ATA_ID_TOTAL_LOW 60
#define ATA_ID_TOTAL_HIGH 61

// Wait types; their names appear in the time-out message.
#define WAIT_TYPE_BUSY 1
#define WAIT_TYPE_NOT_BUSY 2
#define WAIT_TYPE_READY 3
#define WAIT_TYPE_DRQ 4
#define WAIT_TYPE_DRQ_NOERR 5
#define WAIT_TYPE_RDY_NOERR 6

// Time-outs in milliseconds.
#define ATA_IDENTIFY_TIMEOUT_MS 30000u
#define ATA_READY_TIMEOUT_MS 30000u
#define ATA_COMMAND_TIMEOUT_MS 9000u
#define ATA_INIT_TIMEOUT_MS 30000u
#define ATA_IDENTIFY_RETRY_MS 500u
#define ATA_READY_POLL_MS 10u

// ---- Device information -----------------------------------------------------------------------
#define ATA_DEVICE_INFO_SIZE 80u
#define ATA_DEVICE_TYPE (0x20u | 0x04u | 0x40000000u)
#define ATA_DEVICE_CLASS 1u
#define ATA_DEVICE_FLAGS 1u
#define ATA_PROFILE_BYTES 64u

// ---- Bus set-up -------------------------------------------------------------------------------
KV_BEGIN_C
// Programs chip select 4 as the CompactFlash interface and releases the card's reset. Returns 1, or 0
// with nothing left mapped.
DWORD KV40_IDEConfigure(void);
// Undoes one successful KV40_IDEConfigure; the last one unmaps the windows.
void KV40_IDEUnconfigure(void);
KV_EXPORT CDisk *CreateATAPIEBI(HKEY hDevKey);
KV_END_C

// ---- The disk ---------------------------------------------------------------------------------
class CATAPIEBIDisk : public CDisk {
public:
    explicit CATAPIEBIDisk(HKEY hDevKey);
    ~CATAPIEBIDisk() override;

    BOOL Init(HKEY hActiveKey) override;
    BOOL InitController(BOOL fForce) override;
    DWORD GetDeviceInfo(PIOREQ pIOReq) override;
    DWORD MainIoctl(PIOREQ pIOReq) override;
    BOOL WaitForInterrupt(DWORD dwTimeoutMs) override;
    void EnableInterrupt() override;
    BOOL ConfigureDma() override;
    BOOL SetupDma(PSG_REQ pSgReq, BOOL fRead) override;
    BOOL BeginDma(BOOL fRead) override;
    BOOL EndDma() override;
    BOOL AbortDma() override;
    BOOL ConfigPort() override;

    // Register protocol.
    DWORD ATAWaitForDisk(DWORD dwTimeoutMs, BYTE bWaitType);
    BOOL ATAIssueIdentify(PBYTE pBuffer);
    DWORD ATASetSector(DWORD dwStart, DWORD dwCount, BYTE bCommand);
    DWORD WaitForDataRequest(BYTE bWaitType, LPCTSTR pszCaller);
    DWORD StartChunk(DWORD dwStart, DWORD dwCount, BYTE bCommand, BYTE bWaitType, DWORD dwFault, LPCTSTR pszCaller);
    DWORD ATARead(PSG_REQ pRequest);
    DWORD ATAWrite(PSG_REQ pRequest);

private:
    static DWORD WINAPI InterruptThread(LPVOID pvPort);
    void StopInterruptThread();
    BOOL ApplyIstPriority();
    void DisconnectInterrupt(BOOL fCloseEvent);

    DWORD DeviceError(BYTE bStatus);
    DWORD WaitForWriteDone();
    DWORD CheckTransferRequest(PSG_REQ pRequest) const;
    DWORD ReadChunkSectors() const;
    DWORD DoubleBufferSize() const;
    void StageToRequest(PSG_REQ pRequest, DWORD *pBuffer, DWORD *pOffset, const BYTE *pData, DWORD cbData);
    void RequestToStage(PSG_REQ pRequest, DWORD *pBuffer, DWORD *pOffset, BYTE *pData, DWORD cbData);
    DWORD CopyInRequest(PIOREQ pIOReq, PSG_REQ *ppRequest);
    DWORD OpenRequestBuffers(PSG_REQ pRequest, BOOL fRead, PUCHAR *pCallerBuffers, DWORD *pdwOpened);
    DWORD CloseRequestBuffers(PSG_REQ pRequest, BOOL fRead, PUCHAR *pCallerBuffers, DWORD dwOpened);

    // Register access: port accessors in I/O space, memory-register accessors otherwise.
    UCHAR ReadByte(DWORD dwAddress) const;
    void WriteByte(DWORD dwAddress, UCHAR bValue) const;
    USHORT ReadWord(DWORD dwAddress) const;
    void WriteWord(DWORD dwAddress, USHORT wValue) const;
    UCHAR ReadAltStatus() const { return ReadByte(m_dwRegAlt + m_bAltStatusOffset); }

    BYTE m_rgbReadStaging[ATA_READ_STAGING_SIZE];
    HANDLE m_hIST = nullptr;
    DWORD m_fInterruptDriven = 0;
    BYTE m_bAltStatusOffset = 2;
    BYTE m_bDeviceControlOffset = 2;
    BOOL m_fIoSpace = FALSE;
    BOOL m_fBusConfigured = FALSE;  // this disk's KV40_IDEConfigure succeeded
};
