// The disk of an enumerated SD or MMC memory card: "DSKn:", 512-byte sectors, the disk information
// request and scatter-gather reads and writes turned into bus requests.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ce_disk.h"
#include "kv_host.h"
#include "sdbus_internal.h"

namespace kvos {
namespace sdbus {

namespace {

// The count may sit at any address the caller chose: stored with memcpy, never a word store.
void SetReturned(PDWORD pReturned, DWORD dwBytes) {
    if (pReturned != nullptr) {
        memcpy(pReturned, &dwBytes, sizeof dwBytes);
    }
}

// A buffer pointer that can be no caller's memory: null, a small integer (the lowest 64 KiB) or a range
// that runs past the end of the address space. Such a request is refused before the card hears anything.
const uintptr_t kLowestCallerAddress = 0x10000;
bool WildBuffer(const SG_BUF &sg) {
    uintptr_t b = (uintptr_t)sg.sb_buf;
    return b < kLowestCallerAddress || b + sg.sb_len < b;
}

const DWORD kSectorBytes = 512;
const DWORD kErrorWriteProtect = 19;  // the medium is write-protected
const UCHAR READ_SINGLE = 17, READ_MULTI = 18, WRITE_SINGLE = 24, WRITE_MULTI = 25, STOP = 12, SEND_STATUS = 13;
const DWORD kRcaShift = 16;
const DWORD kStatusErrors = 0xFDF90008u;  // the R1 error bits
const DWORD kStateShift = 9, kStateMask = 0xF;  // CURRENT_STATE in the R1 status
const DWORD kStateData = 5, kStateRcv = 6;      // sending or receiving blocks
const DWORD kSignature = 0x4B534453;      // "SDSK"
const WCHAR kDiskKeyBase[] = u"Drivers\\SDCARD\\ClientDrivers\\Slot";
const size_t kSgHeader = offsetof(SG_REQ, sr_sglist);

struct Disk {
    DWORD signature;
    BusSlot *slot;
    unsigned generation;  // the slot's disk generation this disk belongs to
};

// With the slot's ioMu held: false once the disk has been ejected (its host may be gone).
bool Live(const Disk &d) { return d.generation == d.slot->diskGeneration; }

DWORD Win32Status(SD_API_STATUS s) {
    if (SD_API_SUCCESS(s)) return ERROR_SUCCESS;
    if (s == SD_API_STATUS_DEVICE_REMOVED) return ERROR_NOT_READY;
    return ERROR_GEN_FAILURE;
}

// The card's R1 status (CMD13).
SD_API_STATUS CardStatus(BusSlot &slot, DWORD *card) {
    Bus &bus = TheBus();
    DWORD rca;
    {
        std::lock_guard<std::mutex> g(bus.stateMu);
        rca = slot.info.rca;
    }
    SD_BUS_REQUEST st;
    memset(&st, 0, sizeof st);
    SD_API_STATUS s = bus.Command(slot, SEND_STATUS, rca << kRcaShift, SD_RESPONSE_R1, &st);
    const UCHAR *b = st.CommandResponse.ResponseBuffer;
    *card = DWORD(b[1]) | (DWORD(b[2]) << 8) | (DWORD(b[3]) << 16) | (DWORD(b[4]) << 24);
    return s;
}

// After a failed single-block transfer the card may still be sending or receiving (a block refused
// with a CRC error token leaves it in rcv): stop it, or it hears no read or write command again.
void EndFailedTransfer(BusSlot &slot) {
    DWORD card = 0;
    if (!SD_API_SUCCESS(CardStatus(slot, &card))) return;
    DWORD state = (card >> kStateShift) & kStateMask;
    if (state == kStateData || state == kStateRcv) {
        TheBus().Command(slot, STOP, 0, SD_RESPONSE_R1B, nullptr);
    }
}

SD_API_STATUS Transfer(BusSlot &slot, bool write, DWORD sector, DWORD count, PUCHAR buf) {
    Bus &bus = TheBus();
    SD_BUS_REQUEST r;
    memset(&r, 0, sizeof r);
    r.TransferClass = write ? SD_TRANSFER_WRITE : SD_TRANSFER_READ;
    r.CommandCode = count == 1 ? (write ? WRITE_SINGLE : READ_SINGLE) : (write ? WRITE_MULTI : READ_MULTI);
    r.CommandArgument = slot.highCapacity ? sector : sector * kSectorBytes;
    r.CommandResponse.ResponseType = SD_RESPONSE_R1;
    r.NumBlocks = count;
    r.BlockSize = kSectorBytes;
    r.pBlockBuffer = buf;
    SD_API_STATUS s = bus.Request(slot, &r, -1);
    if (count > 1) {
        SD_API_STATUS stop = bus.Command(slot, STOP, 0, SD_RESPONSE_R1B, nullptr);
        if (SD_API_SUCCESS(s)) s = stop;
    } else if (!SD_API_SUCCESS(s) && s != SD_API_STATUS_DEVICE_REMOVED) {
        EndFailedTransfer(slot);
    }
    if (write && SD_API_SUCCESS(s)) {
        DWORD card = 0;
        s = CardStatus(slot, &card);
        if (SD_API_SUCCESS(s) && (card & kStatusErrors) != 0) s = SD_API_STATUS_UNSUCCESSFUL;
    }
    return s;
}

// Moves the position (buffer, offset in it) bytes further through the request's buffers.
void Advance(const SG_REQ &req, DWORD *buffer, DWORD *offset, DWORD bytes) {
    while (bytes > 0 && *buffer < req.sr_num_sg) {
        DWORD room = req.sr_sglist[*buffer].sb_len - *offset;
        DWORD n = bytes < room ? bytes : room;
        *offset += n;
        bytes -= n;
        if (*offset == req.sr_sglist[*buffer].sb_len) {
            ++*buffer;
            *offset = 0;
        }
    }
}

// Gathers one sector from the buffers at the position into bounce (gather) or scatters it back; the
// caller's bytes are reached through the guarded copy.
bool CopySector(const SG_REQ &req, DWORD buffer, DWORD offset, UCHAR *bounce, bool gather) {
    DWORD done = 0;
    while (done < kSectorBytes && buffer < req.sr_num_sg) {
        const SG_BUF &sg = req.sr_sglist[buffer];
        DWORD room = sg.sb_len - offset;
        DWORD n = kSectorBytes - done < room ? kSectorBytes - done : room;
        BOOL ok = gather ? CeSafeCopyMemory(bounce + done, sg.sb_buf + offset, n)
                         : CeSafeCopyMemory(sg.sb_buf + offset, bounce + done, n);
        if (!ok) return false;
        done += n;
        ++buffer;
        offset = 0;
    }
    return done == kSectorBytes;
}

// A failed query counts as not protected, so a host that cannot answer does not block writes.
bool WriteProtected(BusSlot &slot) {
    SD_CARD_INTERFACE ci;
    memset(&ci, 0, sizeof ci);
    SD_API_STATUS s = TheBus().Option(slot, SDHCD_GET_WRITE_PROTECT_STATUS, &ci, sizeof ci);
    return SD_API_SUCCESS(s) && ci.WriteProtected != 0;
}

DWORD DiskIo(const Disk &d, bool write, PBYTE pIn, DWORD inSize) {
    BusSlot &slot = *d.slot;
    SG_REQ req;
    memset(&req, 0, sizeof req);
    if (pIn == nullptr || inSize < kSgHeader || inSize > sizeof req) return ERROR_INVALID_PARAMETER;
    memcpy(&req, pIn, inSize);
    if (req.sr_num_sg == 0 || req.sr_num_sg > MAX_SG_BUF || inSize < kSgHeader + req.sr_num_sg * sizeof(SG_BUF)) {
        return ERROR_INVALID_PARAMETER;
    }
    DWORD sectors;
    {
        std::lock_guard<std::mutex> g(TheBus().stateMu);
        sectors = slot.info.sectors;
    }
    uint64_t total = 0;
    for (DWORD i = 0; i < req.sr_num_sg; ++i) {
        if (WildBuffer(req.sr_sglist[i])) return ERROR_INVALID_PARAMETER;
        total += req.sr_sglist[i].sb_len;
    }
    // The buffers together hold at least the run; it fills them in order and what is past it stays.
    if (total < uint64_t(req.sr_num_sec) * kSectorBytes) return ERROR_INVALID_PARAMETER;
    if (uint64_t(req.sr_start) + req.sr_num_sec > sectors) return ERROR_SECTOR_NOT_FOUND;
    DWORD maxBlocks = GetSettings().maxBlocksPerRequest;
    if (maxBlocks == 0) maxBlocks = 1;
    std::lock_guard<std::mutex> io(slot.ioMu);
    if (!Live(d)) return ERROR_NOT_READY;
    if (write && WriteProtected(slot)) return kErrorWriteProtect;
    DWORD sector = req.sr_start;
    DWORD left = req.sr_num_sec;
    DWORD buffer = 0;
    DWORD offset = 0;  // into the current buffer
    while (left > 0) {
        const SG_BUF &sg = req.sr_sglist[buffer];
        DWORD whole = (sg.sb_len - offset) / kSectorBytes;
        if (whole == 0 && sg.sb_len == offset) {
            ++buffer;
            offset = 0;
            continue;
        }
        SD_API_STATUS s;
        DWORD n;
        if (whole > 0) {
            // Whole sectors in this buffer go straight to the card.
            n = std::min(std::min(whole, left), maxBlocks);
            s = Transfer(slot, write, sector, n, sg.sb_buf + offset);
        } else {
            // A sector that straddles buffers goes through a bounce sector.
            n = 1;
            UCHAR bounce[kSectorBytes];
            // A caller byte that cannot be reached fails the request as the host's own guarded copy does;
            // the sectors before it are done.
            if (write && !CopySector(req, buffer, offset, bounce, true)) {
                return Win32Status(SD_API_STATUS_ACCESS_VIOLATION);
            }
            s = Transfer(slot, write, sector, n, bounce);
            if (SD_API_SUCCESS(s) && !write && !CopySector(req, buffer, offset, bounce, false)) {
                return Win32Status(SD_API_STATUS_ACCESS_VIOLATION);
            }
        }
        if (!SD_API_SUCCESS(s)) return Win32Status(s);
        sector += n;
        left -= n;
        Advance(req, &buffer, &offset, n * kSectorBytes);
    }
    return ERROR_SUCCESS;
}

}  // namespace

void Bus::StartDisk(BusSlot &slot) {
    char index[16];
    snprintf(index, sizeof index, "%u%u", (unsigned)(std::find(hosts.begin(), hosts.end(), slot.host) - hosts.begin()),
             (unsigned)slot.index);
    std::u16string key = std::u16string(kDiskKeyBase) + kv::Widen(index);
    ++slot.diskGeneration;  // the disk about to start is the slot's live one (ioMu held by Enumerate)
    HKEY k = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &k, &disposition) !=
        ERROR_SUCCESS) {
        kv::LogAppend("SDBus: cannot create the disk key\r\n");
        return;
    }
    const char16_t dll[] = u"sdbus.dll";
    const char16_t prefix[] = u"DSK";
    RegSetValueExW(k, u"Dll", 0, REG_SZ, (const BYTE *)dll, sizeof dll);
    RegSetValueExW(k, u"Prefix", 0, REG_SZ, (const BYTE *)prefix, sizeof prefix);
    RegCloseKey(k);
    HANDLE device = ActivateDeviceEx(key.c_str(), nullptr, 0, &slot);
    if (device == nullptr) {
        kv::LogAppend("SDBus: the disk did not start\r\n");
        return;
    }
    std::string name;
    for (const kv::DeviceInfo &d : kv::Devices()) {
        if (d.handle == device) name = d.name;
    }
    std::lock_guard<std::mutex> g(stateMu);
    slot.disk = device;
    slot.info.disk = name;
}

}  // namespace sdbus
}  // namespace kvos

using namespace kvos::sdbus;

extern "C" {

KV_EXPORT DWORD DSK_Init(LPCWSTR, LPVOID pContext) {
    if (pContext == nullptr) return 0;
    BusSlot *slot = static_cast<BusSlot *>(pContext);
    unsigned generation = slot->diskGeneration;  // started from StartDisk, ioMu held
    HoldHost(slot->host);
    Disk *d = new Disk{kSignature, slot, generation};
    return (DWORD)(uintptr_t)d;
}

KV_EXPORT BOOL DSK_Deinit(DWORD hContext) {
    Disk *d = (Disk *)(uintptr_t)hContext;
    if (d == nullptr || d->signature != kSignature) return FALSE;
    d->signature = 0;
    Host *host = d->slot->host;
    delete d;
    ReleaseHost(host);
    return TRUE;
}

// Every open shares the device's single Disk, so DSK_Close has nothing to release.
KV_EXPORT DWORD DSK_Open(DWORD hContext, DWORD, DWORD) { return hContext; }

KV_EXPORT BOOL DSK_Close(DWORD) { return TRUE; }

KV_EXPORT BOOL DSK_IOControl(DWORD hContext, DWORD code, PBYTE pIn, DWORD inSize, PBYTE pOut, DWORD outSize,
                             PDWORD pReturned) {
    Disk *d = (Disk *)(uintptr_t)hContext;
    if (d == nullptr || d->signature != kSignature) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    BusSlot &slot = *d->slot;
    DWORD status = ERROR_SUCCESS;
    switch (code) {
    case DISK_IOCTL_GETINFO:
    case IOCTL_DISK_GETINFO: {
        PBYTE dst = code == DISK_IOCTL_GETINFO ? pIn : pOut;
        DWORD size = code == DISK_IOCTL_GETINFO ? inSize : outSize;
        if (dst == nullptr || size < sizeof(DISK_INFO)) {
            status = ERROR_INVALID_PARAMETER;
            break;
        }
        DISK_INFO info;
        memset(&info, 0, sizeof info);
        {
            std::lock_guard<std::mutex> g(TheBus().stateMu);
            info.di_total_sectors = slot.info.sectors;
        }
        info.di_bytes_per_sect = kSectorBytes;
        info.di_flags = DISK_INFO_FLAG_CHS_UNCERTAIN;
        memcpy(dst, &info, sizeof info);
        SetReturned(pReturned, sizeof info);
        break;
    }
    case DISK_IOCTL_READ:
    case IOCTL_DISK_READ:
    case DISK_IOCTL_WRITE:
    case IOCTL_DISK_WRITE: {
        bool write = code == DISK_IOCTL_WRITE || code == IOCTL_DISK_WRITE;
        status = DiskIo(*d, write, pIn, inSize);
        if (pIn != nullptr && inSize >= kSgHeader) {
            DWORD st = status;
            memcpy(pIn + offsetof(SG_REQ, sr_status), &st, sizeof st);
        }
        break;
    }
    case DISK_IOCTL_INITIALIZED:
        break;
    case IOCTL_DISK_DEVICE_INFO: {
        if (pIn == nullptr || inSize != sizeof(STORAGEDEVICEINFO)) {
            status = ERROR_INVALID_PARAMETER;
            break;
        }
        STORAGEDEVICEINFO info;
        memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        const char16_t profile[] = u"SDMemory";
        memcpy(info.szProfile, profile, sizeof profile);
        info.dwDeviceClass = STORAGE_DEVICE_CLASS_BLOCK;
        info.dwDeviceType = STORAGE_DEVICE_TYPE_REMOVABLE_MEDIA | STORAGE_DEVICE_TYPE_UNKNOWN;
        {
            std::lock_guard<std::mutex> io(slot.ioMu);
            if (!Live(*d)) {
                status = ERROR_NOT_READY;
                break;
            }
            info.dwDeviceFlags =
                WriteProtected(slot) ? STORAGE_DEVICE_FLAG_READONLY : STORAGE_DEVICE_FLAG_READWRITE;
        }
        memcpy(pIn, &info, sizeof info);
        SetReturned(pReturned, sizeof info);
        break;
    }
    default:
        status = ERROR_INVALID_PARAMETER;
        break;
    }
    if (status != ERROR_SUCCESS) {
        SetLastError(status);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"
