// The flash abstraction layer: presents the flash as a disk of page-sized sectors. Sectors are written
// out of place into the next free page of the block being filled; the old copy is marked stale with a
// spare-only program. The map from logical sectors to pages is rebuilt from the pages' sector
// information at every load. When free blocks run out, the block with the fewest live pages is
// reclaimed; a block whose program or erase fails has its live sectors moved and is marked bad.
#include <string.h>

#include <new>
#include <vector>

#include "ce_disk.h"
#include "ce_platform.h"
#include "fal.h"

namespace {

const DWORD kNone = 0xFFFFFFFFu;
const DWORD kLost = 0xFFFFFFFEu;  // a sector whose data could not be read back while it was moved
const DWORD kFreeBlocksKept = 1;  // a reclaim needs a block to copy live sectors into
const DWORD kErrorDiskFull = 112;
const WORD kStatusErased = 0xFFFF;
const BYTE kMarkErased = 0xFF;
const WCHAR kProfile[] = TEXT("FlashDisk");

enum class BlockUse { Unusable, Free, InUse };

struct Block {
    BlockUse use;
    DWORD live;  // pages holding the current copy of a sector
};

struct Fal {
    FMDInterface fmd;
    PVOID hFmd;
    FlashInfo info;
    CRITICAL_SECTION lock;
    DWORD pagesPerBlock;
    DWORD pageSize;
    DWORD logicalSectors;
    std::vector<DWORD> map;    // logical sector -> page, kNone, kLost
    std::vector<DWORD> owner;  // page -> logical sector of its live copy, kNone
    std::vector<Block> blocks;
    std::vector<BYTE> bounce;  // one sector
    DWORD freeBlocks;
    DWORD active;  // block being filled, kNone
    DWORD nextPage;
    DWORD nextFree;  // where the search for a free block starts (spreads the wear)
    bool reclaiming;
};

class Locked {
public:
    explicit Locked(Fal *f) : f_(f) { EnterCriticalSection(&f_->lock); }
    ~Locked() { LeaveCriticalSection(&f_->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    Fal *f_;
};

DWORD BlockOf(const Fal *f, DWORD page) { return page / f->pagesPerBlock; }

SectorInfo Info(DWORD logical, WORD status) {
    SectorInfo si;
    si.dwReserved1 = logical;
    si.bOEMReserved = kMarkErased;
    si.bBadBlock = kMarkErased;
    si.wReserved2 = status;
    return si;
}

bool Write(Fal *f, DWORD logical, LPBYTE data);

// Drops the live copy at page from the map's bookkeeping.
void ForgetPage(Fal *f, DWORD page) {
    f->owner[page] = kNone;
    --f->blocks[BlockOf(f, page)].live;
}

// Moves the sector held in a physical page to a fresh page by writing it again, through data (a page of room).
// A page holding no sector has nothing to move; an unreadable one loses its sector. False only when the write
// failed.
bool MoveLiveSector(Fal *f, DWORD page, LPBYTE data) {
    DWORD logical = f->owner[page];
    if (logical == kNone) {
        return true;
    }
    if (!f->fmd.pReadSector(page, data, NULL, 1)) {
        ForgetPage(f, page);
        f->map[logical] = kLost;
        return true;
    }
    return Write(f, logical, data);
}

// Moves the live sectors of a block elsewhere and marks it bad.
void Retire(Fal *f, DWORD block) {
    f->blocks[block].use = BlockUse::Unusable;
    if (f->active == block) {
        f->active = kNone;
    }
    DWORD first = block * f->pagesPerBlock;
    std::vector<BYTE> data(f->pageSize);
    for (DWORD page = first; page < first + f->pagesPerBlock; ++page) {
        MoveLiveSector(f, page, data.data());  // a failure leaves the sector where it is
    }
    f->fmd.pSetBlockStatus(block, BLOCK_STATUS_BAD);
}

// Marks an old copy stale on the flash; a block that cannot take the mark is retired.
void MarkStale(Fal *f, DWORD page, DWORD logical) {
    SectorInfo si = Info(logical, (WORD)(kStatusErased & ~(FAL_SECTOR_WRITTEN | FAL_SECTOR_STALE)));
    if (!f->fmd.pWriteSector(page, NULL, &si, 1)) {
        Retire(f, BlockOf(f, page));
    }
}

bool Reclaim(Fal *f);

// Makes a block with free pages the active one: reclaims first when free blocks run short (not while a
// reclaim is copying), then erases the next free block.
bool OpenBlock(Fal *f) {
    for (;;) {
        if (!f->reclaiming) {
            while (f->freeBlocks <= kFreeBlocksKept && Reclaim(f)) {
            }
        }
        DWORD count = (DWORD)f->blocks.size();
        DWORD block = kNone;
        for (DWORD i = 0; i < count && block == kNone; ++i) {
            DWORD b = (f->nextFree + i) % count;
            if (f->blocks[b].use == BlockUse::Free) {
                block = b;
            }
        }
        if (block == kNone) {
            return false;
        }
        f->blocks[block].use = BlockUse::InUse;
        f->blocks[block].live = 0;
        --f->freeBlocks;
        f->nextFree = (block + 1) % count;
        if (!f->fmd.pEraseBlock(block)) {
            f->blocks[block].use = BlockUse::Unusable;
            f->fmd.pSetBlockStatus(block, BLOCK_STATUS_BAD);
            continue;
        }
        f->active = block;
        f->nextPage = 0;
        return true;
    }
}

// Writes one sector into the next free page.
bool Write(Fal *f, DWORD logical, LPBYTE data) {
    for (;;) {
        if ((f->active == kNone || f->nextPage >= f->pagesPerBlock) && !OpenBlock(f)) {
            return false;
        }
        DWORD block = f->active;
        DWORD page = block * f->pagesPerBlock + f->nextPage++;
        SectorInfo si = Info(logical, (WORD)(kStatusErased & ~FAL_SECTOR_WRITTEN));
        if (!f->fmd.pWriteSector(page, data, &si, 1)) {
            Retire(f, block);
            continue;
        }
        DWORD old = f->map[logical];
        f->map[logical] = page;
        f->owner[page] = logical;
        ++f->blocks[block].live;
        if (old != kNone && old != kLost) {
            ForgetPage(f, old);
            // A block being retired is never read again: its old copies need no mark.
            if (f->blocks[BlockOf(f, old)].use != BlockUse::Unusable) {
                MarkStale(f, old, logical);
            }
        }
        return true;
    }
}

// Frees the in-use block with the fewest live pages; false when no block has a page to gain.
bool Reclaim(Fal *f) {
    DWORD victim = kNone;
    DWORD fewest = f->pagesPerBlock;
    for (DWORD b = 0; b < f->blocks.size(); ++b) {
        if (f->blocks[b].use == BlockUse::InUse && b != f->active && f->blocks[b].live < fewest) {
            victim = b;
            fewest = f->blocks[b].live;
        }
    }
    if (victim == kNone) {
        return false;
    }
    f->reclaiming = true;
    DWORD first = victim * f->pagesPerBlock;
    std::vector<BYTE> data(f->pageSize);
    bool moved = true;
    for (DWORD page = first; page < first + f->pagesPerBlock && moved; ++page) {
        moved = MoveLiveSector(f, page, data.data());
    }
    f->reclaiming = false;
    if (!moved || f->blocks[victim].use != BlockUse::InUse) {
        return false;  // no room to copy into, or the victim went bad meanwhile
    }
    if (!f->fmd.pEraseBlock(victim)) {
        f->blocks[victim].use = BlockUse::Unusable;
        f->fmd.pSetBlockStatus(victim, BLOCK_STATUS_BAD);
        return true;
    }
    f->blocks[victim].use = BlockUse::Free;
    f->blocks[victim].live = 0;
    ++f->freeBlocks;
    return true;
}

// Rebuilds the map from the sector information of every page of the usable blocks.
bool Scan(Fal *f) {
    DWORD blocks = f->info.dwNumBlocks;
    DWORD ppb = f->pagesPerBlock;
    f->blocks.assign(blocks, Block{BlockUse::Unusable, 0});
    DWORD usable = 0;
    for (DWORD b = 0; b < blocks; ++b) {
        if (f->fmd.pGetBlockStatus(b) == 0) {
            f->blocks[b].use = BlockUse::Free;
            ++usable;
        }
    }
    DWORD reserve = FAL_SPARE_RESERVE_MIN + usable / FAL_SPARE_RESERVE_DIVISOR;
    if (usable <= reserve) {
        return false;
    }
    f->logicalSectors = (usable - reserve) * ppb;
    f->map.assign(f->logicalSectors, kNone);
    f->owner.assign(blocks * ppb, kNone);
    std::vector<SectorInfo> infos(ppb);
    f->freeBlocks = 0;
    for (DWORD b = 0; b < blocks; ++b) {
        Block &blk = f->blocks[b];
        if (blk.use != BlockUse::Free) {
            continue;
        }
        // Blocks are filled from their first page on: a block whose first page is unwritten is free.
        bool readable = f->fmd.pReadSector(b * ppb, NULL, infos.data(), 1);
        if (readable && (infos[0].wReserved2 & FAL_SECTOR_WRITTEN)) {
            ++f->freeBlocks;
            continue;
        }
        if (!readable || !f->fmd.pReadSector(b * ppb + 1, NULL, infos.data() + 1, ppb - 1)) {
            blk.use = BlockUse::Unusable;  // unreadable now: left alone this session
            continue;
        }
        bool written = false;
        for (DWORD i = 0; i < ppb; ++i) {
            const SectorInfo &si = infos[i];
            if (si.wReserved2 & FAL_SECTOR_WRITTEN) {
                continue;
            }
            written = true;
            DWORD logical = si.dwReserved1;
            if ((si.wReserved2 & FAL_SECTOR_STALE) && logical < f->logicalSectors && f->map[logical] == kNone) {
                f->map[logical] = b * ppb + i;
                f->owner[b * ppb + i] = logical;
                ++blk.live;
            }
        }
        if (written) {
            blk.use = BlockUse::InUse;
        } else {
            ++f->freeBlocks;
        }
    }
    f->active = kNone;
    f->nextPage = 0;
    f->nextFree = 0;
    return true;
}

// ---- Requests ----------------------------------------------------------------------------------------

DWORD ReadSector(Fal *f, DWORD logical, LPBYTE data) {
    DWORD page = f->map[logical];
    if (page == kNone) {
        memset(data, kMarkErased, f->pageSize);
        return ERROR_SUCCESS;
    }
    if (page == kLost || !f->fmd.pReadSector(page, data, NULL, 1)) {
        return ERROR_READ_FAULT;
    }
    return ERROR_SUCCESS;
}

// One caller buffer of a scatter-gather request, mapped for the request.
struct MappedBuf {
    PVOID caller;
    PUCHAR mapped;
    DWORD len;
};

DWORD Transfer(Fal *f, SG_REQ *req, const std::vector<MappedBuf> &bufs, bool write) {
    DWORD buf = 0, offset = 0;
    for (DWORD s = 0; s < req->sr_num_sec; ++s) {
        DWORD logical = req->sr_start + s;
        if (!write) {
            DWORD r = ReadSector(f, logical, f->bounce.data());
            if (r != ERROR_SUCCESS) {
                return r;
            }
        }
        // Scatter or gather one sector across the caller buffers.
        for (DWORD done = 0; done < f->pageSize;) {
            while (offset == bufs[buf].len) {
                ++buf;
                offset = 0;
            }
            DWORD n = bufs[buf].len - offset;
            if (n > f->pageSize - done) {
                n = f->pageSize - done;
            }
            if (write) {
                memcpy(f->bounce.data() + done, bufs[buf].mapped + offset, n);
            } else {
                memcpy(bufs[buf].mapped + offset, f->bounce.data() + done, n);
            }
            done += n;
            offset += n;
        }
        if (write && !Write(f, logical, f->bounce.data())) {
            return kErrorDiskFull;
        }
    }
    return ERROR_SUCCESS;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL ScatterGather(Fal *f, PBYTE pIn, DWORD inSize, bool write) {
    const DWORD header = (DWORD)offsetof(SG_REQ, sr_sglist);
    if (pIn == NULL || inSize < header) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SG_REQ req;
    memset(&req, 0, sizeof req);
    memcpy(&req, pIn, header);
    if (req.sr_num_sg == 0 || req.sr_num_sg > MAX_SG_BUF || inSize < header + req.sr_num_sg * sizeof(SG_BUF)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    memcpy(req.sr_sglist, pIn + header, req.sr_num_sg * sizeof(SG_BUF));
    DWORD status = ERROR_SUCCESS;
    ULONGLONG bytes = 0;
    for (DWORD i = 0; i < req.sr_num_sg; ++i) {
        bytes += req.sr_sglist[i].sb_len;
    }
    if (req.sr_num_sec == 0 || req.sr_start >= f->logicalSectors ||
        req.sr_num_sec > f->logicalSectors - req.sr_start || bytes != (ULONGLONG)req.sr_num_sec * f->pageSize) {
        status = ERROR_INVALID_PARAMETER;
    }
    std::vector<MappedBuf> bufs;
    for (DWORD i = 0; i < req.sr_num_sg && status == ERROR_SUCCESS; ++i) {
        MappedBuf m = {req.sr_sglist[i].sb_buf, NULL, req.sr_sglist[i].sb_len};
        PVOID mapped = NULL;
        if (m.len != 0 && FAILED(CeOpenCallerBufferPtr(&mapped, m.caller, m.len, write ? ARG_I_PTR : ARG_O_PTR,
                                                       FALSE))) {
            status = ERROR_INVALID_PARAMETER;
            break;
        }
        m.mapped = (PUCHAR)mapped;
        bufs.push_back(m);
    }
    if (status == ERROR_SUCCESS) {
        Locked l(f);
        status = Transfer(f, &req, bufs, write);
    }
    for (const MappedBuf &m : bufs) {
        if (m.mapped) {
            CeCloseCallerBuffer(m.mapped, m.caller, m.len, write ? ARG_I_PTR : ARG_O_PTR);
        }
    }
    memcpy(pIn + offsetof(SG_REQ, sr_status), &status, sizeof status);
    return status == ERROR_SUCCESS ? TRUE : Fail(status);
}

void FillDiskInfo(const Fal *f, DISK_INFO *di) {
    memset(di, 0, sizeof *di);
    di->di_total_sectors = f->logicalSectors;
    di->di_bytes_per_sect = f->pageSize;
    di->di_cylinders = 1;
    di->di_heads = 1;
    di->di_sectors = f->logicalSectors;
    di->di_flags = DISK_INFO_FLAG_CHS_UNCERTAIN | DISK_INFO_FLAG_PAGEABLE;
}

BOOL GetInfo(Fal *f, PBYTE out, DWORD size, PDWORD pRet) {
    if (out == NULL || size < sizeof(DISK_INFO)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    DISK_INFO di;
    FillDiskInfo(f, &di);
    memcpy(out, &di, sizeof di);
    if (pRet) {
        *pRet = sizeof di;
    }
    return TRUE;
}

BOOL DeviceInfo(PBYTE in, DWORD size, PDWORD pRet) {
    if (in == NULL || size < sizeof(STORAGEDEVICEINFO)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    STORAGEDEVICEINFO sdi;
    memset(&sdi, 0, sizeof sdi);
    sdi.cbSize = sizeof sdi;
    memcpy(sdi.szProfile, kProfile, sizeof kProfile);
    sdi.dwDeviceClass = STORAGE_DEVICE_CLASS_BLOCK;
    sdi.dwDeviceType = STORAGE_DEVICE_TYPE_UNKNOWN;
    sdi.dwDeviceFlags = STORAGE_DEVICE_FLAG_READWRITE;
    memcpy(in, &sdi, sizeof sdi);
    if (pRet) {
        *pRet = sizeof sdi;
    }
    return TRUE;
}

BOOL DeleteSectors(Fal *f, PBYTE in, DWORD size) {
    DELETE_SECTOR_INFO dsi;
    if (in == NULL || size < sizeof dsi) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    memcpy(&dsi, in, sizeof dsi);
    if (dsi.startsector >= f->logicalSectors || dsi.numsectors > f->logicalSectors - dsi.startsector) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    Locked l(f);
    for (DWORD s = dsi.startsector; s < dsi.startsector + dsi.numsectors; ++s) {
        DWORD page = f->map[s];
        f->map[s] = kNone;
        if (page != kNone && page != kLost) {
            ForgetPage(f, page);
            MarkStale(f, page, s);
        }
    }
    return TRUE;
}

void Release(Fal *f) {
    if (f->hFmd) {
        f->fmd.pDeInit(f->hFmd);
    }
    DeleteCriticalSection(&f->lock);
    delete f;
}

}  // namespace

extern "C" void FAL_GetMediaInterface(PFMDInterface pInterface) {
    memset(pInterface, 0, sizeof *pInterface);
    pInterface->cbSize = sizeof *pInterface;
    pInterface->pInit = FMD_Initialize;
    pInterface->pDeInit = FMD_Deinitialize;
    pInterface->pGetInfo = FMD_GetFlashInfo;
    pInterface->pGetBlockStatus = FMD_GetBlockState;
    pInterface->pSetBlockStatus = FMD_SetBlockState;
    pInterface->pReadSector = FMD_ReadSector;
    pInterface->pWriteSector = FMD_WriteSector;
    pInterface->pEraseBlock = FMD_EraseBlock;
    pInterface->pPowerUp = FMD_PowerOn;
    pInterface->pPowerDown = FMD_PowerOff;
    pInterface->pOEMIoControl = FMD_OemControl;
    FMDInterface offered = *pInterface;
    DWORD returned = 0;
    if (FMD_OemControl(IOCTL_FMD_GET_INTERFACE, NULL, 0, (PBYTE)&offered, sizeof offered, &returned) &&
        offered.cbSize == sizeof offered) {
        *pInterface = offered;
    }
}

extern "C" KV_EXPORT DWORD DSK_Init(LPCWSTR pContext, LPCVOID) {
    Fal *f = new (std::nothrow) Fal();
    if (f == NULL) {
        return 0;
    }
    InitializeCriticalSection(&f->lock);
    FAL_GetMediaInterface(&f->fmd);
    f->hFmd = f->fmd.pInit(pContext, NULL, NULL);
    if (f->hFmd == NULL || !f->fmd.pGetInfo(&f->info) || f->info.wSectorsPerBlock == 0 ||
        f->info.wDataBytesPerSector == 0) {
        Release(f);
        return 0;
    }
    f->pagesPerBlock = f->info.wSectorsPerBlock;
    f->pageSize = f->info.wDataBytesPerSector;
    f->bounce.assign(f->pageSize, 0);
    if (!Scan(f)) {
        Release(f);
        return 0;
    }
    return (DWORD)(UINT_PTR)f;
}

extern "C" KV_EXPORT BOOL DSK_Deinit(DWORD hDevice) {
    if (hDevice == 0) {
        return FALSE;
    }
    Release((Fal *)(UINT_PTR)hDevice);
    return TRUE;
}

extern "C" KV_EXPORT DWORD DSK_Open(DWORD hDevice, DWORD, DWORD) { return hDevice; }

extern "C" KV_EXPORT BOOL DSK_Close(DWORD hOpen) { return hOpen != 0; }

extern "C" KV_EXPORT DWORD DSK_Read(DWORD, LPVOID, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return (DWORD)-1;
}

extern "C" KV_EXPORT DWORD DSK_Write(DWORD, LPCVOID, DWORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return (DWORD)-1;
}

extern "C" KV_EXPORT DWORD DSK_Seek(DWORD, LONG, WORD) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return (DWORD)-1;
}

extern "C" KV_EXPORT BOOL DSK_IOControl(DWORD hOpen, DWORD dwCode, PBYTE pIn, DWORD inSize, PBYTE pOut,
                                        DWORD outSize, PDWORD pRet) {
    Fal *f = (Fal *)(UINT_PTR)hOpen;
    if (f == NULL) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    switch (dwCode) {
        case IOCTL_DISK_GETINFO: return GetInfo(f, pOut, outSize, pRet);
        case DISK_IOCTL_GETINFO: return GetInfo(f, pIn, inSize, pRet);
        case IOCTL_DISK_DEVICE_INFO: return DeviceInfo(pIn, inSize, pRet);
        case IOCTL_DISK_READ:
        case DISK_IOCTL_READ: return ScatterGather(f, pIn, inSize, false);
        case IOCTL_DISK_WRITE:
        case DISK_IOCTL_WRITE: return ScatterGather(f, pIn, inSize, true);
        case IOCTL_DISK_DELETE_SECTORS: return DeleteSectors(f, pIn, inSize);
        default: return Fail(ERROR_NOT_SUPPORTED);
    }
}

extern "C" KV_EXPORT void DSK_PowerUp(DWORD hDevice) {
    Fal *f = (Fal *)(UINT_PTR)hDevice;
    if (f) {
        f->fmd.pPowerUp();
    }
}

extern "C" KV_EXPORT void DSK_PowerDown(DWORD hDevice) {
    Fal *f = (Fal *)(UINT_PTR)hDevice;
    if (f) {
        f->fmd.pPowerDown();
    }
}
