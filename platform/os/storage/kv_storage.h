// The storage client: what the file systems do with a disk "DSKn:" (a host-side stand-in for the tests
// and the board simulator, never linked into a deliverable). It opens the disk, reads its information
// and reads and writes runs of sectors through scatter-gather requests, as a file system would.
#pragma once

#include <string>
#include <vector>

#include "ce_disk.h"
#include "ce_platform.h"

namespace kvos {

class DiskClient {
public:
    DiskClient() = default;
    ~DiskClient() { Close(); }
    DiskClient(const DiskClient &) = delete;
    DiskClient &operator=(const DiskClient &) = delete;

    // Opens "DSKn:" for reading and writing; false (with the platform's error) when it cannot.
    bool Open(const char16_t *name);
    void Close();
    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Handle() const { return handle_; }

    // IOCTL_DISK_GETINFO (the newer code), else DISK_IOCTL_GETINFO.
    bool GetInfo(DISK_INFO *info);

    // Reads or writes count sectors from sector first, into or from buf (count * sector size bytes),
    // split into at most buffers scatter-gather buffers of whole sectors. The newer request codes are
    // used unless oldCodes. Returns the request's Win32 status (0 on success); a failed request call
    // with a zero status gives the platform's last error.
    DWORD Read(DWORD first, DWORD count, void *buf, DWORD buffers = 1, bool oldCodes = false);
    DWORD Write(DWORD first, DWORD count, const void *buf, DWORD buffers = 1, bool oldCodes = false);

    DWORD SectorSize() const { return sectorSize_; }
    void SetSectorSize(DWORD bytes) { sectorSize_ = bytes; }

private:
    DWORD Transfer(DWORD code, DWORD first, DWORD count, void *buf, DWORD buffers);

    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD sectorSize_ = 512;
};

// The names of the active disks ("DSK1:", ...), in activation order.
std::vector<std::string> ActiveDisks();

}  // namespace kvos
