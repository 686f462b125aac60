// Device requests of the memory-card driver: disk requests of the file systems, storage information
// and the power manager's requests.
#include <string.h>

#include "SDMemory.h"
#include "kv_count.h"

namespace {

// The fixed part of a scatter/gather request and the smallest size Transfer accepts. A request
// with two buffers needs this plus 2 * sizeof(SG_BUF).
const DWORD kSgHeaderBytes = sizeof(SG_REQ) - MAX_SG_BUF * sizeof(SG_BUF);  // 20
const DWORD kDeviceInfoBytes = sizeof(STORAGEDEVICEINFO);                   // 80
// A 16-byte STORAGE_IDENTIFICATION followed by the 16-byte CID.
const DWORD kStorageIdBytes = 32;
const DWORD kCidBytes = 16;
const DWORD kPowerCapsBytes = sizeof(POWER_CAPABILITIES);  // 48
const BYTE kSupportedPowerStates = 0x1F;                   // D0 to D4
const DWORD kProfileBytes = PROFILENAMESIZE * sizeof(WCHAR);
const DWORD kDeviceTypeRemovable = STORAGE_DEVICE_TYPE_REMOVABLE_MEDIA | STORAGE_DEVICE_TYPE_UNKNOWN;
const DWORD kDiskFlagsReported = DISK_INFO_FLAG_CHS_UNCERTAIN | DISK_INFO_FLAG_PAGEABLE;
const DWORD kPowerStateLast = 4;  // D4
const DWORD kNameTraceChars = 64;

BOOL IsDiskTransfer(DWORD dwCode) {
    return dwCode == DISK_IOCTL_READ || dwCode == DISK_IOCTL_WRITE || dwCode == IOCTL_DISK_READ ||
           dwCode == IOCTL_DISK_WRITE;
}

// 0 when the request's buffers are what its code needs.
DWORD CheckRequest(DWORD dwCode, PBYTE pIn, DWORD dwInSize, PBYTE pOut, PDWORD pBytes) {
    // Checks that the needed pointers are there; apart from device info, sizes are left to the
    // handlers. Unknown codes end here, so the default branch in Serve sees only transfers and
    // power requests. A new code has to be added in both places.
    switch (dwCode) {
    case DISK_IOCTL_GETINFO:
    case DISK_IOCTL_READ:
    case DISK_IOCTL_WRITE:
    case DISK_IOCTL_INITIALIZED:
    case IOCTL_DISK_SETINFO:
    case IOCTL_DISK_READ:
    case IOCTL_DISK_WRITE:
        return pIn != NULL ? 0 : ERROR_INVALID_PARAMETER;
    case IOCTL_DISK_GETINFO:
    case DISK_IOCTL_GETNAME:
        return pOut != NULL ? 0 : ERROR_INVALID_PARAMETER;
    case IOCTL_DISK_DEVICE_INFO:
        // Device info is returned through the input buffer, which must have exactly the size of
        // the structure.
        return pIn != NULL && dwInSize == kDeviceInfoBytes ? 0 : ERROR_INVALID_PARAMETER;
    case IOCTL_DISK_GET_STORAGEID:
        return pOut != NULL && pBytes != NULL ? 0 : ERROR_INVALID_PARAMETER;
    case DISK_IOCTL_FORMAT_MEDIA:
    case IOCTL_DISK_FORMAT_MEDIA:
        RETAILMSG(1, (TEXT("DSK_IOControl (format) \r\n")));
        return 0;
    case IOCTL_POWER_CAPABILITIES:
    case IOCTL_POWER_GET:
    case IOCTL_POWER_SET:
    case IOCTL_POWER_QUERY:
        return 0;
    default:
        DEBUGMSG(ZONE_FUNCTION, (TEXT("-DSK_IOControl (default) \r\n")));
        return ERROR_INVALID_PARAMETER;
    }
}

DWORD GetInfo(PDISK pDisk, PBYTE pDest, DWORD dwSize, PDWORD pBytes) {
    if (dwSize < sizeof(DISK_INFO)) {
        return ERROR_INVALID_PARAMETER;
    }
    // The extra flags go into a copy, so they are reported without being stored in the disk's own
    // information.
    DISK_INFO info = pDisk->info;
    info.di_flags |= kDiskFlagsReported;
    if (!CeSafeCopyMemory(pDest, &info, sizeof info)) {
        return ERROR_INVALID_PARAMETER;
    }
    KvStoreCount(pBytes, sizeof info);
    return 0;
}

DWORD SetInfo(PDISK pDisk, PBYTE pIn, DWORD dwInSize) {
    DISK_INFO info;
    // The caller's data is read into a local first, so a failed copy leaves the disk's information
    // as it was.
    if (dwInSize < sizeof info || !CeSafeCopyMemory(&info, pIn, sizeof info)) {
        return ERROR_INVALID_PARAMETER;
    }
    pDisk->info = info;
    return 0;
}

DWORD Transfer(PDISK pDisk, DWORD dwCode, PBYTE pIn, DWORD dwInSize, PDWORD pBytes) {
    if (dwInSize > sizeof(SG_REQ) || dwInSize < kSgHeaderBytes) {
        return ERROR_INVALID_PARAMETER;
    }
    // The I/O works on a private copy, so the caller cannot change the buffer list while it runs.
    // LPTR zeroes the block, leaving entries beyond dwInSize empty.
    PSG_REQ pReq = (PSG_REQ)LocalAlloc(LPTR, sizeof(SG_REQ));
    if (pReq == NULL) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    DWORD dwResult = 0;
    if (!CeSafeCopyMemory(pReq, pIn, dwInSize)) {
        dwResult = ERROR_INVALID_PARAMETER;
    } else if (pReq->sr_num_sg <= MAX_SG_BUF && dwInSize < kSgHeaderBytes + pReq->sr_num_sg * sizeof(SG_BUF)) {
        // The buffer list the count names must be in the request.
        dwResult = ERROR_INVALID_PARAMETER;
    } else {
        DoDiskIO(pDisk, dwCode, pReq);
        // DoDiskIO leaves its result in the private copy; the caller gets it as the last error.
        // The count is sectors times SD_BLOCK on success and 0 on failure.
        dwResult = pReq->sr_status;
        KvStoreCount(pBytes, dwResult != 0 ? 0 : pReq->sr_num_sec * SD_BLOCK);
    }
    LocalFree(pReq);
    return dwResult;
}

// Returns NULL when the disk has no active key; otherwise the caller has to close the key.
HKEY OpenKey(PDISK pDisk) { return pDisk->pszActiveKey != NULL ? OpenDeviceKey(pDisk->pszActiveKey) : NULL; }

DWORD GetName(PDISK pDisk, PBYTE pOut, DWORD dwOutSize, PDWORD pBytes) {
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-DSK_IOControl (name) \r\n")));
    HKEY hKey = OpenKey(pDisk);
    // GetName returns 0 on every path. Without a key the count is left untouched; a failed query
    // or copy sets it to 0.
    if (hKey == NULL) {
        return 0;
    }
    // The value is read into a private buffer of the caller's size and then copied out. A size of
    // zero allocates nothing and ends as a count of 0.
    PBYTE pName = dwOutSize > 0 ? (PBYTE)LocalAlloc(LPTR, dwOutSize) : NULL;
    DWORD dwBytes = dwOutSize;
    DWORD dwType = 0;
    LONG lResult = pName != NULL ? RegQueryValueExW(hKey, TEXT("Folder"), NULL, &dwType, pName, &dwBytes)
                                 : ERROR_NOT_ENOUGH_MEMORY;
    if (lResult == ERROR_SUCCESS && !CeSafeCopyMemory(pOut, pName, dwBytes)) {
        lResult = ERROR_INVALID_PARAMETER;
    }
    if (lResult != ERROR_SUCCESS) {
        RETAILMSG(1, (TEXT("RAM:GetFolderName - RegQueryValueEx(Folder) returned %d\r\n"), lResult));
        dwBytes = 0;
    } else {
        // A registry string may lack its terminator, so the trace uses at most 63 characters in a
        // zeroed array.
        WCHAR szTrace[kNameTraceChars] = {0};
        DWORD dwChars = dwBytes / sizeof(WCHAR);
        memcpy(szTrace, pName, (dwChars < kNameTraceChars - 1 ? dwChars : kNameTraceChars - 1) * sizeof(WCHAR));
        RETAILMSG(1, (TEXT("RAM:GetFolderName - FolderName = %s, length = %d\r\n"), szTrace, dwBytes));
    }
    KvStoreCount(pBytes, dwBytes);
    if (pName != NULL) {
        LocalFree(pName);
    }
    RegCloseKey(hKey);
    return 0;
}

DWORD DeviceInfo(PDISK pDisk, PBYTE pIn, PDWORD pBytes) {
    DEBUGMSG(ZONE_FUNCTION, (TEXT("-DSK_IOControl (device info) \r\n")));
    STORAGEDEVICEINFO info;
    memset(&info, 0, sizeof info);
    // This name stands unless the key holds a Profile value that is a string and fits. A longer
    // one makes the query fail and leaves the default.
    wcscpy(info.szProfile, TEXT("Default"));
    HKEY hKey = OpenKey(pDisk);
    if (hKey != NULL) {
        WCHAR szProfile[PROFILENAMESIZE] = {0};
        DWORD dwSize = kProfileBytes, dwType = 0;
        if (RegQueryValueExW(hKey, TEXT("Profile"), NULL, &dwType, (LPBYTE)szProfile, &dwSize) == ERROR_SUCCESS &&
            dwType == REG_SZ) {
            // The query does not guarantee a terminator, so the last character is forced to zero.
            szProfile[PROFILENAMESIZE - 1] = 0;
            memcpy(info.szProfile, szProfile, sizeof szProfile);
        }
        RegCloseKey(hKey);
    }
    info.dwDeviceClass = STORAGE_DEVICE_CLASS_BLOCK;
    info.dwDeviceType = kDeviceTypeRemovable;
    info.dwDeviceFlags =
        IsCardWriteProtected(pDisk->dwSlotId) ? STORAGE_DEVICE_FLAG_READONLY : STORAGE_DEVICE_FLAG_READWRITE;
    if (!CeSafeCopyMemory(pIn, &info, sizeof info)) {
        return ERROR_INVALID_PARAMETER;
    }
    KvStoreCount(pBytes, sizeof info);
    return 0;
}

DWORD StorageId(PDISK pDisk, PBYTE pOut, DWORD dwOutSize, PDWORD pBytes) {
    // The count is stored before the size check, so a caller with too small a buffer learns that
    // 32 bytes are needed.
    KvStoreCount(pBytes, kStorageIdBytes);
    if (dwOutSize < kStorageIdBytes) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    BYTE abId[kStorageIdBytes];
    // The fields give the total size, mark the manufacturer id as invalid with offset 0, and set
    // the serial number offset to 16, where the CID is copied next.
    STORAGE_IDENTIFICATION id = {kStorageIdBytes, MANUFACTUREID_INVALID, 0, sizeof id};
    memcpy(abId, &id, sizeof id);
    memcpy(abId + sizeof id, pDisk->adwCid, kCidBytes);
    return CeSafeCopyMemory(pOut, abId, sizeof abId) ? 0 : ERROR_INVALID_PARAMETER;
}

BOOL ReadPowerState(PBYTE pOut, DWORD dwOutSize, DWORD *pdwState) {
    // The power manager passes the requested state in the output buffer, so that is where it is
    // read from. Any size other than a DWORD is refused.
    return pOut != NULL && dwOutSize == sizeof(DWORD) && CeSafeCopyMemory(pdwState, pOut, sizeof(DWORD));
}

DWORD Power(PDISK pDisk, DWORD dwCode, PBYTE pOut, DWORD dwOutSize, PDWORD pBytes) {
    DWORD dwState = 0;
    switch (dwCode) {
    case IOCTL_POWER_CAPABILITIES:
        // A missing buffer or one of another size is not an error here: the request returns 0 with
        // nothing written and no count stored.
        if (pOut != NULL && dwOutSize == kPowerCapsBytes) {
            BYTE abCaps[kPowerCapsBytes] = {0};
            abCaps[0] = kSupportedPowerStates;
            if (CeSafeCopyMemory(pOut, abCaps, sizeof abCaps)) {
                KvStoreCount(pBytes, kPowerCapsBytes);
                RETAILMSG(1, (TEXT("SDMemory Driver: IOCTL_POWER_CAPABILITIES\r\n")));
            }
        }
        return 0;
    case IOCTL_POWER_GET:
        if (pOut != NULL && dwOutSize == sizeof(DWORD) &&
            CeSafeCopyMemory(pOut, &pDisk->dwPowerState, sizeof(DWORD))) {
            KvStoreCount(pBytes, sizeof(DWORD));
            RETAILMSG(1, (TEXT("SDMemory Driver: IOCTL_POWER_GET to %x\r\n"), pDisk->dwPowerState));
        }
        return 0;
    case IOCTL_POWER_SET:
        if (!ReadPowerState(pOut, dwOutSize, &dwState)) {
            return ERROR_INVALID_PARAMETER;
        }
        RETAILMSG(1, (TEXT("SDMemory Driver: IOCTL_POWER_SET to %x\r\n"), dwState));
        // An unknown state is refused before the clock or the stored state changes.
        if (dwState > kPowerStateLast) {
            return ERROR_INVALID_PARAMETER;
        }
        // D0 turns the clock on, D3 and D4 turn it off. D1 and D2 leave the clock as it is and are
        // only recorded.
        if (dwState == D0) {
            SetMCIClock(pDisk, TRUE);
        } else if (dwState == D3 || dwState == D4) {
            SetMCIClock(pDisk, FALSE);
        }
        pDisk->dwPowerState = dwState;
        return 0;
    default:  // IOCTL_POWER_QUERY
        RETAILMSG(1, (TEXT("SDMemory Driver: IOCTL_POWER_QUERY\r\n")));
        // Only a state that can be read and lies above D4 is refused. A query changes nothing.
        if (ReadPowerState(pOut, dwOutSize, &dwState) && dwState > kPowerStateLast) {
            return ERROR_INVALID_PARAMETER;
        }
        return 0;
    }
}

// Returns 0 or a Win32 error code for DSK_IOControl to set. The buffers have passed CheckRequest
// by now.
DWORD Serve(PDISK pDisk, DWORD dwCode, PBYTE pIn, DWORD dwInSize, PBYTE pOut, DWORD dwOutSize, PDWORD pBytes) {
    switch (dwCode) {
    case DISK_IOCTL_GETINFO:
        // This older code has its answer written to the input buffer, while IOCTL_DISK_GETINFO
        // uses the output buffer.
        return GetInfo(pDisk, pIn, dwInSize, pBytes);
    case IOCTL_DISK_GETINFO:
        return GetInfo(pDisk, pOut, dwOutSize, pBytes);
    case IOCTL_DISK_SETINFO:
        return SetInfo(pDisk, pIn, dwInSize);
    case DISK_IOCTL_INITIALIZED:
        return 0;
    case DISK_IOCTL_FORMAT_MEDIA:
    case IOCTL_DISK_FORMAT_MEDIA:
        DEBUGMSG(ZONE_FUNCTION, (TEXT("DSK_IOControl (format) \r\n")));
        // Formatting needs no work in this driver, so the request simply succeeds.
        return 0;
    case DISK_IOCTL_GETNAME:
        return GetName(pDisk, pOut, dwOutSize, pBytes);
    case IOCTL_DISK_DEVICE_INFO:
        return DeviceInfo(pDisk, pIn, pBytes);
    case IOCTL_DISK_GET_STORAGEID:
        return StorageId(pDisk, pOut, dwOutSize, pBytes);
    default:
        if (IsDiskTransfer(dwCode)) {
            return Transfer(pDisk, dwCode, pIn, dwInSize, pBytes);
        }
        return Power(pDisk, dwCode, pOut, dwOutSize, pBytes);
    }
}

}  // namespace

// Checks the handle, then the card state, then the buffers, and only then serves the request. The
// first failure sets the last error and returns FALSE.
extern "C" KV_EXPORT BOOL DSK_IOControl(DWORD hOpen, DWORD dwCode, PBYTE pIn, DWORD dwInSize, PBYTE pOut,
                                        DWORD dwOutSize, PDWORD pBytes) {
    PDISK pDisk = (PDISK)(uintptr_t)hOpen;
    DEBUGMSG(ZONE_FUNCTION, (TEXT("+DSK_IOControl (%d) \r\n"), dwCode));
    // The handle is the disk's address as a number, so it has to be validated before anything is
    // read through it.
    if (!IsValidDisk(pDisk)) {
        DEBUGMSG(ZONE_FUNCTION, (TEXT("-DSK_IOControl (invalid disk) \r\n")));
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A disk that is not open gets no requests through, power requests included. An absent card
    // reads as not ready, any other state as a general failure.
    if (pDisk->dwState != STATE_OPENED) {
        DEBUGMSG(ZONE_FUNCTION, (TEXT("-DSK_IOControl (disk card state) \r\n")));
        SetLastError(pDisk->dwState == STATE_NO_MEDIA ? ERROR_NOT_READY : ERROR_GEN_FAILURE);
        return FALSE;
    }
    DWORD dwResult = CheckRequest(dwCode, pIn, dwInSize, pOut, pBytes);
    if (dwResult == 0) {
        dwResult = Serve(pDisk, dwCode, pIn, dwInSize, pOut, dwOutSize, pBytes);
    }
    if (dwResult != 0) {
        SetLastError(dwResult);
        return FALSE;
    }
    return TRUE;
}
