// The disk base class: register layout, the default operations and the request handler for the disk
// requests that are not sector transfers.
#include <string.h>

#include "atapi_lib.h"

namespace {

// Command-block register indexes, multiplied by the stride.
enum : DWORD {
    REG_DATA = 0,
    REG_ERROR = 1,
    REG_SECTOR_COUNT = 2,
    REG_SECTOR_NUMBER = 3,
    REG_CYLINDER_LOW = 4,
    REG_CYLINDER_HIGH = 5,
    REG_DRIVE_HEAD = 6,
    REG_COMMAND = 7,
    REG_ALT_STATUS = 6,  // in the control block
};

// Copies a result record to the output buffer of a request.
DWORD CopyOut(PIOREQ req, const void *data, DWORD size, bool toInput) {
    // The direction flag picks both the pointer and its matching length, so the size check below
    // applies to the buffer that is really written.
    PBYTE dst = toInput ? req->pInBuf : req->pOutBuf;
    DWORD room = toInput ? req->dwInBufSize : req->dwOutBufSize;
    // A short buffer is refused outright and nothing is copied, so a caller never gets part of a
    // record.
    if (dst == nullptr || room < size) {
        return ERROR_INVALID_PARAMETER;
    }
    // The buffers belong to the caller, and CeSafeCopyMemory turns a faulting address into a FALSE
    // result, which becomes an error code here.
    if (!CeSafeCopyMemory(dst, data, size)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The byte count is optional and is written after the data. If only this second copy fails,
    // the request reports an error although the record has already been delivered.
    if (req->pBytesReturned != nullptr) {
        DWORD n = size;
        if (!CeSafeCopyMemory(req->pBytesReturned, &n, sizeof n)) {
            return ERROR_INVALID_PARAMETER;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

CDisk::CDisk(HKEY hDevKey) : m_hDevKey(hDevKey) { InitializeCriticalSection(&m_csDisk); }

// The registry key is not closed here, because the bus that opened it closes it after deleting the
// disk.
CDisk::~CDisk() {
    if (m_rgbDoubleBuffer != nullptr) {
        // A derived class must allocate the double buffer with LocalAlloc, since it is released
        // with LocalFree.
        LocalFree(m_rgbDoubleBuffer);
        m_rgbDoubleBuffer = nullptr;
    }
    DeleteCriticalSection(&m_csDisk);
}

// Each offset is the register index times the stride. With a stride of 4, the sector count lands
// at 8, the drive/head register at 24 and the command register at 28.
void CDisk::ConfigureRegisterBlock(DWORD dwStride) {
    m_dwDataOffset = REG_DATA * dwStride;
    m_dwErrorOffset = REG_ERROR * dwStride;
    m_dwSectorCountOffset = REG_SECTOR_COUNT * dwStride;
    m_dwSectorNumberOffset = REG_SECTOR_NUMBER * dwStride;
    m_dwCylinderLowOffset = REG_CYLINDER_LOW * dwStride;
    m_dwCylinderHighOffset = REG_CYLINDER_HIGH * dwStride;
    m_dwDriveHeadOffset = REG_DRIVE_HEAD * dwStride;
    m_dwCommandOffset = REG_COMMAND * dwStride;
    // Both offsets are the same because ATA puts the two registers at one address: a read gives
    // the alternate status and a write goes to device control.
    m_dwAltStatusOffset = REG_ALT_STATUS * dwStride;
    m_dwAltDeviceControlOffset = REG_ALT_STATUS * dwStride;
}

// The bring-up defaults report failure, and CreateDisk gives up when Init returns FALSE, so a
// usable disk class has to override Init.
BOOL CDisk::Init(HKEY) { return FALSE; }
BOOL CDisk::InitController(BOOL) { return FALSE; }
BOOL CDisk::ResetController(BOOL) { return FALSE; }
DWORD CDisk::GetDeviceInfo(PIOREQ) { return ERROR_NOT_SUPPORTED; }

// Handlers are called through virtual methods, so a derived class can replace one of them and keep
// this switch. DSK_IOControl holds m_csDisk during the call and turns a nonzero result into the
// last error.
DWORD CDisk::MainIoctl(PIOREQ pIOReq) {
    switch (pIOReq->dwCode) {
        case IOCTL_DISK_GETINFO:
        case DISK_IOCTL_GETINFO:
            return GetDiskInfo(pIOReq);
        case IOCTL_DISK_SETINFO:
            return SetDiskInfo(pIOReq);
        case DISK_IOCTL_GETNAME:
            return GetDiskName(pIOReq);
        case IOCTL_DISK_DEVICE_INFO:
            return GetDeviceInfo(pIOReq);
        case IOCTL_DISK_FLUSH_CACHE:
            return FlushCache(pIOReq);
        case IOCTL_POWER_CAPABILITIES:
        case IOCTL_POWER_GET:
        case IOCTL_POWER_SET:
        case IOCTL_POWER_QUERY:
            return PowerRequest(pIOReq);
        default:
            return ERROR_NOT_SUPPORTED;
    }
}

DWORD CDisk::GetDiskInfo(PIOREQ pIOReq) {
    // The old code carries the record in the input buffer, the newer one in the output buffer.
    return CopyOut(pIOReq, &m_DiskInfo, sizeof m_DiskInfo, pIOReq->dwCode == DISK_IOCTL_GETINFO);
}

// The record is read into a local first, so a short buffer or a failed copy leaves m_DiskInfo as
// it was.
DWORD CDisk::SetDiskInfo(PIOREQ pIOReq) {
    DISK_INFO info;
    if (pIOReq->pInBuf == nullptr || pIOReq->dwInBufSize < sizeof info ||
        !CeSafeCopyMemory(&info, pIOReq->pInBuf, sizeof info)) {
        return ERROR_INVALID_PARAMETER;
    }
    m_DiskInfo = info;
    return ERROR_SUCCESS;
}

DWORD CDisk::GetDiskName(PIOREQ pIOReq) {
    if (m_szDiskName == nullptr) {
        return ERROR_NOT_SUPPORTED;
    }
    // The size is in bytes and includes the terminator: a four-character name needs (4 + 1) * 2 =
    // 10 bytes.
    DWORD size = (DWORD)((wcslen(m_szDiskName) + 1) * sizeof(WCHAR));
    return CopyOut(pIOReq, m_szDiskName, size, false);
}

// The flush shares its code with the file systems' delete-sectors request, which carries a
// DELETE_SECTOR_INFO record: a request without one is refused. Nothing is cached and a deleted sector may
// keep its data, so a well-formed request has nothing left to do.
DWORD CDisk::FlushCache(PIOREQ pIOReq) {
    if (pIOReq->pInBuf == nullptr || pIOReq->dwInBufSize < sizeof(DELETE_SECTOR_INFO)) {
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

DWORD CDisk::PowerRequest(PIOREQ pIOReq) {
    switch (pIOReq->dwCode) {
        case IOCTL_POWER_CAPABILITIES: {
            POWER_CAPABILITIES caps;
            memset(&caps, 0, sizeof caps);
            // Each mask is one bit at the state's number, so D0 and D4 together give 0x01 | 0x10 =
            // 0x11.
            caps.DeviceDx = (UCHAR)(DX_MASK(D0) | DX_MASK(D4));
            return CopyOut(pIOReq, &caps, sizeof caps, false);
        }
        case IOCTL_POWER_GET:
            return CopyOut(pIOReq, &m_dwPowerState, sizeof m_dwPowerState, false);
        case IOCTL_POWER_SET: {
            DWORD state = 0;
            // The requested state arrives in the output buffer, which also carries the answer.
            // Values above D4 are refused before the disk sees them.
            if (pIOReq->pOutBuf == nullptr || pIOReq->dwOutBufSize < sizeof state ||
                !CeSafeCopyMemory(&state, pIOReq->pOutBuf, sizeof state) || state > D4) {
                return ERROR_INVALID_PARAMETER;
            }
            SetDevicePowerState(state);
            // The member is read again after the call, so the caller learns the state the disk has
            // recorded, not simply the one it asked for.
            return CopyOut(pIOReq, &m_dwPowerState, sizeof m_dwPowerState, false);
        }
        default:  // IOCTL_POWER_QUERY: every state is acceptable
            return ERROR_SUCCESS;
    }
}

void CDisk::PowerUp() {}
void CDisk::PowerDown() {}

// The base version only records the state; a class that really switches power must also update
// m_dwPowerState, because the power requests report that field.
BOOL CDisk::SetDevicePowerState(DWORD dwState) {
    m_dwPowerState = dwState;
    return TRUE;
}

// The interrupt and DMA defaults return FALSE, so a class that doesn't override them offers
// neither.
BOOL CDisk::WaitForInterrupt(DWORD) { return FALSE; }
void CDisk::EnableInterrupt() {}
BOOL CDisk::ConfigureDma() { return FALSE; }
BOOL CDisk::SetupDma(PSG_REQ, BOOL) { return FALSE; }
BOOL CDisk::BeginDma(BOOL) { return FALSE; }
BOOL CDisk::EndDma() { return FALSE; }
BOOL CDisk::AbortDma() { return FALSE; }
BOOL CDisk::ConfigPort() { return FALSE; }

HRESULT AtaOpenCallerBuffer(PVOID *ppMapped, PVOID pCaller, DWORD cbSize, DWORD dwAccess) {
    return CeOpenCallerBufferPtr(ppMapped, pCaller, cbSize, dwAccess, FALSE);
}

// The size and access flags must be the ones given to AtaOpenCallerBuffer for the same mapping.
HRESULT AtaCloseCallerBuffer(PVOID pMapped, PVOID pCaller, DWORD cbSize, DWORD dwAccess) {
    return CeCloseCallerBuffer(pMapped, pCaller, cbSize, dwAccess);
}
