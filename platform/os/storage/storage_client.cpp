/*
 * Turns sector reads and writes on a disk device into one scatter/gather request each, and lists
 * the devices whose names mark them as disks. Open has to succeed first, because the requests go
 * to the handle it leaves in handle_. Read and Write only pick a control code; Transfer then
 * splits the caller's memory into pieces and returns the request's status or a system error.
 */
#include "kv_storage.h"

#include <string.h>

#include "kv_host.h"

namespace kvos {

bool DiskClient::Open(const char16_t *name) {
    Close();
    handle_ = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    return IsOpen();
}

void DiskClient::Close() {
    if (IsOpen()) {
        CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }
}

// When the first code fails, the second is tried with the same structure passed as the input
// buffer, and that result decides.
bool DiskClient::GetInfo(DISK_INFO *info) {
    DWORD returned = 0;
    if (DeviceIoControl(handle_, IOCTL_DISK_GETINFO, nullptr, 0, info, sizeof *info, &returned, nullptr)) {
        return true;
    }
    return DeviceIoControl(handle_, DISK_IOCTL_GETINFO, info, sizeof *info, nullptr, 0, &returned, nullptr) != FALSE;
}

DWORD DiskClient::Read(DWORD first, DWORD count, void *buf, DWORD buffers, bool oldCodes) {
    return Transfer(oldCodes ? DISK_IOCTL_READ : IOCTL_DISK_READ, first, count, buf, buffers);
}

DWORD DiskClient::Write(DWORD first, DWORD count, const void *buf, DWORD buffers, bool oldCodes) {
    return Transfer(oldCodes ? DISK_IOCTL_WRITE : IOCTL_DISK_WRITE, first, count, const_cast<void *>(buf), buffers);
}

DWORD DiskClient::Transfer(DWORD code, DWORD first, DWORD count, void *buf, DWORD buffers) {
    if (buffers == 0 || buffers > MAX_SG_BUF) {
        return ERROR_INVALID_PARAMETER;
    }
    // Gives every buffer at least one sector: 8 buffers for 3 sectors become 3. A count of 0 keeps
    // its buffers, each with length 0.
    if (buffers > count && count > 0) {
        buffers = count;
    }
    SG_REQ req;
    memset(&req, 0, sizeof req);
    req.sr_start = first;
    req.sr_num_sec = count;
    req.sr_num_sg = buffers;
    req.sr_status = 0;
    // Whole sectors per buffer; the last buffer takes the remainder.
    PUCHAR p = static_cast<PUCHAR>(buf);
    DWORD left = count;
    for (DWORD i = 0; i < buffers; ++i) {
        // 10 sectors in 3 buffers are split 3, 3 and 4.
        DWORD sectors = i + 1 == buffers ? left : count / buffers;
        req.sr_sglist[i].sb_buf = p;
        req.sr_sglist[i].sb_len = sectors * sectorSize_;
        p += sectors * sectorSize_;
        left -= sectors;
    }
    // Covers only the entries filled above, not the whole array.
    DWORD size = (DWORD)(offsetof(SG_REQ, sr_sglist) + buffers * sizeof(SG_BUF));
    DWORD returned = 0;
    SetLastError(0);
    BOOL ok = DeviceIoControl(handle_, code, &req, size, nullptr, 0, &returned, nullptr);
    if (ok) {
        return req.sr_status;
    }
    // A status left in the request takes precedence over the general system error.
    return req.sr_status != 0 ? req.sr_status : GetLastError();
}

std::vector<std::string> ActiveDisks() {
    std::vector<std::string> names;
    for (const kv::DeviceInfo &d : kv::Devices()) {
        if (d.name.compare(0, 3, "DSK") == 0) {
            names.push_back(d.name);
        }
    }
    return names;
}

}  // namespace kvos
