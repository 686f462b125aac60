// The flash abstraction layer: presents the flash as a disk of page-sized sectors. Sectors are written
// out of place into the next free page of the block being filled; the old copy is marked stale with a
// spare-only program. The map from logical sectors to pages is rebuilt from the pages' sector
// information at every load. When free blocks run short, the block with the fewest live pages is
// reclaimed; a block whose erase fails is marked bad, and one whose program fails takes no more writes
// and is marked bad once a reclaim has moved its live sectors out. No block is erased or marked bad
// while it holds a sector's only copy.
#include <string.h>

#include <new>
#include <vector>

#include "ce_disk.h"
#include "ce_platform.h"
#include "fal.h"

namespace {

// The count may sit at any address the caller chose: stored with memcpy, never a word store.
void SetReturned(PDWORD pReturned, DWORD dwBytes) {
    if (pReturned != NULL) {
        memcpy(pReturned, &dwBytes, sizeof dwBytes);
    }
}

const DWORD kNone = 0xFFFFFFFFu;
// Reclaim starts while no more than two blocks are free: a reclaim copies into one, the other takes a
// failed erase or program during the copy. A request's write may still open a block when no reclaim
// gains a page, as long as the one block a reclaim needs stays free.
const DWORD kFreeBlocksKept = 2;
const DWORD kReclaimNeeds = 1;
const DWORD kReadTries = 3;  // a read that fails is tried again before its sector counts as unreadable
const DWORD kErrorDiskFull = 112;
const WORD kStatusErased = 0xFFFF;
const BYTE kMarkErased = 0xFF;
const WCHAR kProfile[] = TEXT("FlashDisk");

// dwReserved1: the logical sector in the low bits, the disk size in blocks above it (0: not recorded,
// as pages written before the size was recorded have it).
const unsigned kSizeShift = 18;
const DWORD kSectorMask = (1u << kSizeShift) - 1;
const DWORD kSizeMax = 0xFFFFFFFFu >> kSizeShift;
// wReserved2 bits 2-15: the sector's write sequence, inverted, so that an unrecorded one reads 0.
const unsigned kSeqShift = 2;
const WORD kSeqMask = 0x3FFF;
const WORD kSeqHalf = 0x2000;

enum class BlockUse { Unusable, Free, InUse };

struct Block {
    BlockUse use;
    DWORD live;    // pages holding the current copy of a sector
    bool failing;  // a program or mark failed: its sectors are moved out and it is marked bad
    bool stuck;    // holds a sector that could not be read: not reclaimed until that sector is rewritten
};

struct Fal {
    FMDInterface fmd;
    PVOID hFmd;
    FlashInfo info;
    CRITICAL_SECTION lock;
    DWORD pagesPerBlock;
    DWORD pageSize;
    DWORD diskBlocks;
    DWORD logicalSectors;
    std::vector<DWORD> map;    // logical sector -> page, kNone
    std::vector<WORD> seq;     // logical sector -> sequence of its current copy
    std::vector<DWORD> owner;  // page -> logical sector of its live copy, kNone
    std::vector<Block> blocks;
    std::vector<BYTE> bounce;  // one sector of a request
    std::vector<BYTE> moving;  // one sector being moved by a reclaim
    DWORD freeBlocks;
    DWORD active;  // block being filled, kNone
    DWORD nextPage;
    DWORD nextFree;  // where the search for a free block starts (spreads the wear)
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

SectorInfo Info(const Fal *f, DWORD logical, WORD sequence, WORD status) {
    SectorInfo si;
    si.dwReserved1 = logical | f->diskBlocks << kSizeShift;
    si.bOEMReserved = kMarkErased;
    si.bBadBlock = kMarkErased;
    si.wReserved2 = (WORD)(status & ~(kSeqMask << kSeqShift)) | (WORD)((~sequence & kSeqMask) << kSeqShift);
    return si;
}

WORD SequenceOf(const SectorInfo &si) { return (WORD)(~(si.wReserved2 >> kSeqShift) & kSeqMask); }

// Sequences wrap: a is newer than b when it is less than half the range ahead.
bool Newer(WORD a, WORD b) {
    WORD ahead = (WORD)((a - b) & kSeqMask);
    return ahead != 0 && ahead < kSeqHalf;
}

// Reads one page's data or sector information, trying again after a failure.
bool ReadTried(Fal *f, DWORD page, LPBYTE data, SectorInfo *si) {
    for (DWORD i = 0; i < kReadTries; ++i) {
        if (f->fmd.pReadSector(page, data, si, 1)) {
            return true;
        }
    }
    return false;
}

bool ReadPage(Fal *f, DWORD page, LPBYTE data) { return ReadTried(f, page, data, NULL); }
bool ReadPageInfo(Fal *f, DWORD page, SectorInfo *si) { return ReadTried(f, page, NULL, si); }

// Drops the live copy at page from the map's bookkeeping.
void ForgetPage(Fal *f, DWORD page) {
    Block &b = f->blocks[BlockOf(f, page)];
    f->owner[page] = kNone;
    --b.live;
    b.stuck = false;  // whatever could not be read there may have been this copy
}

// Takes a block out of use for good. A block whose mark does not program is erased instead (it holds
// no live sector by now), so that nothing of it is taken for data at the next load.
void MarkBad(Fal *f, DWORD block) {
    f->blocks[block].use = BlockUse::Unusable;
    f->blocks[block].live = 0;
    if (f->active == block) {
        f->active = kNone;
    }
    if (!f->fmd.pSetBlockStatus(block, BLOCK_STATUS_BAD)) {
        NKDbgPrintfW(TEXT("FAL: block %u could not be marked bad\r\n"), block);
        f->fmd.pEraseBlock(block);
    }
}

// A block that failed a program or a mark takes no more writes; its sectors stay readable where
// they are until a reclaim moves them.
void SetFailing(Fal *f, DWORD block) {
    f->blocks[block].failing = true;
    if (f->active == block) {
        f->active = kNone;
    }
}

// Marks an old copy stale on the flash.
void MarkStale(Fal *f, DWORD page, DWORD logical) {
    DWORD block = BlockOf(f, page);
    if (f->blocks[block].use != BlockUse::InUse) {
        return;
    }
    // Sequence 0 is stored as all ones: the program leaves the recorded sequence as it is.
    SectorInfo si = Info(f, logical, 0, (WORD)(kStatusErased & ~(FAL_SECTOR_WRITTEN | FAL_SECTOR_STALE)));
    if (!f->fmd.pWriteSector(page, NULL, &si, 1)) {
        SetFailing(f, block);
    }
}

// Erases the next free block and makes it the active one while more than keep free blocks are left.
bool OpenBlock(Fal *f, DWORD keep) {
    DWORD count = (DWORD)f->blocks.size();
    while (f->freeBlocks > keep) {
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
        --f->freeBlocks;
        f->nextFree = (block + 1) % count;
        f->blocks[block] = Block{BlockUse::InUse, 0, false, false};
        if (!f->fmd.pEraseBlock(block)) {
            MarkBad(f, block);
            continue;
        }
        f->active = block;
        f->nextPage = 0;
        return true;
    }
    return false;
}

bool Reclaim(Fal *f);

bool ActiveHasRoom(const Fal *f) { return f->active != kNone && f->nextPage < f->pagesPerBlock; }

// Makes room for one page: a request's own write first reclaims until two blocks are free again (a
// failure during a reclaim may have taken one), and before it opens a block that would leave fewer; a
// reclaim's copy may use every free block. Each reclaim gains a page or retires a block, so this ends.
bool Room(Fal *f, bool request) {
    if (!request) {
        return ActiveHasRoom(f) || OpenBlock(f, 0);
    }
    for (;;) {
        if (f->freeBlocks < kFreeBlocksKept && Reclaim(f)) {
            continue;
        }
        if (ActiveHasRoom(f)) {
            return true;
        }
        if (f->freeBlocks <= kFreeBlocksKept && Reclaim(f)) {
            continue;
        }
        return OpenBlock(f, kReclaimNeeds);
    }
}

// Writes one sector into the next free page; the old copy is marked stale.
bool Write(Fal *f, DWORD logical, LPBYTE data, bool request) {
    for (;;) {
        if (!Room(f, request)) {
            return false;
        }
        DWORD block = f->active;
        DWORD page = block * f->pagesPerBlock + f->nextPage++;
        // Every attempt takes a new sequence: a program reported failed may still have taken.
        WORD sequence = (WORD)((f->seq[logical] + 1) & kSeqMask);
        f->seq[logical] = sequence;
        SectorInfo si = Info(f, logical, sequence, (WORD)(kStatusErased & ~FAL_SECTOR_WRITTEN));
        if (!f->fmd.pWriteSector(page, data, &si, 1)) {
            SetFailing(f, block);
            continue;
        }
        DWORD old = f->map[logical];
        f->map[logical] = page;
        f->owner[page] = logical;
        ++f->blocks[block].live;
        if (old != kNone) {
            ForgetPage(f, old);
            MarkStale(f, old, logical);
        }
        return true;
    }
}

// Blocks to open for moving live pages beside the room left in the active block.
DWORD BlocksNeeded(const Fal *f, DWORD live) {
    DWORD room = ActiveHasRoom(f) ? f->pagesPerBlock - f->nextPage : 0;
    return live <= room ? 0 : (live - room + f->pagesPerBlock - 1) / f->pagesPerBlock;
}

bool Candidate(const Fal *f, DWORD b) {
    const Block &blk = f->blocks[b];
    return blk.use == BlockUse::InUse && b != f->active && !blk.stuck;
}

// A failing block when there is room to empty it and still keep a block for a failure, else the block
// with the fewest live pages that has a page to gain.
DWORD PickVictim(const Fal *f) {
    DWORD count = (DWORD)f->blocks.size();
    for (DWORD b = 0; b < count; ++b) {
        if (Candidate(f, b) && f->blocks[b].failing && f->freeBlocks > BlocksNeeded(f, f->blocks[b].live)) {
            return b;
        }
    }
    DWORD victim = kNone;
    DWORD fewest = f->pagesPerBlock;
    for (DWORD b = 0; b < count; ++b) {
        if (Candidate(f, b) && f->blocks[b].live < fewest) {
            victim = b;
            fewest = f->blocks[b].live;
        }
    }
    return victim;
}

// Moves a block's live sectors elsewhere. A sector that cannot be read leaves the block as it is: it
// holds that sector's only copy.
bool MoveLiveSectors(Fal *f, DWORD block, bool *unreadable) {
    DWORD first = block * f->pagesPerBlock;
    for (DWORD page = first; page < first + f->pagesPerBlock; ++page) {
        DWORD logical = f->owner[page];
        if (logical == kNone) {
            continue;
        }
        if (!ReadPage(f, page, f->moving.data())) {
            *unreadable = true;
            return false;
        }
        if (!Write(f, logical, f->moving.data(), false)) {
            return false;
        }
    }
    return true;
}

// Empties one block: a failing one is then marked bad, any other erased and freed. False when nothing
// could be done (no victim, or no room to copy into).
bool Reclaim(Fal *f) {
    DWORD victim = PickVictim(f);
    if (victim == kNone) {
        return false;
    }
    bool unreadable = false;
    if (!MoveLiveSectors(f, victim, &unreadable)) {
        if (!unreadable) {
            return false;
        }
        f->blocks[victim].stuck = true;  // try another victim
        return true;
    }
    Block &blk = f->blocks[victim];
    if (blk.use != BlockUse::InUse) {
        return true;
    }
    if (blk.failing || !f->fmd.pEraseBlock(victim)) {
        MarkBad(f, victim);
        return true;
    }
    blk = Block{BlockUse::Free, 0, false, false};
    ++f->freeBlocks;
    return true;
}

DWORD BlockState(Fal *f, DWORD block) {
    DWORD state = f->fmd.pGetBlockStatus(block);
    for (DWORD i = 1; i < kReadTries && (state & BLOCK_STATUS_UNKNOWN); ++i) {
        state = f->fmd.pGetBlockStatus(block);
    }
    return state;
}

// Reads the sector information of every page of a block; false when a page's cannot be read.
bool ReadBlockInfo(Fal *f, DWORD block, SectorInfo *infos) {
    DWORD first = block * f->pagesPerBlock;
    if (f->fmd.pReadSector(first, NULL, infos, f->pagesPerBlock)) {
        return true;
    }
    for (DWORD i = 0; i < f->pagesPerBlock; ++i) {
        if (!ReadPageInfo(f, first + i, infos + i)) {
            return false;
        }
    }
    return true;
}

bool Written(const SectorInfo &si) { return (si.wReserved2 & FAL_SECTOR_WRITTEN) == 0; }
bool Live(const SectorInfo &si) { return Written(si) && (si.wReserved2 & FAL_SECTOR_STALE) != 0; }

// Rebuilds the map from the sector information of every page of the usable blocks. The disk keeps the
// size recorded in its pages; a disk without a recorded size is sized from the blocks good now less
// the reserve. Of two live copies of a sector the one with the newer sequence wins.
bool Scan(Fal *f) {
    const DWORD blocks = f->info.dwNumBlocks;
    const DWORD ppb = f->pagesPerBlock;
    f->blocks.assign(blocks, Block{BlockUse::Unusable, 0, false, false});
    std::vector<SectorInfo> infos((size_t)blocks * ppb);
    DWORD usable = 0, recorded = 0;
    for (DWORD b = 0; b < blocks; ++b) {
        if (BlockState(f, b) != 0) {
            continue;
        }
        ++usable;
        SectorInfo *bi = &infos[(size_t)b * ppb];
        // Blocks are filled from their first page on: a block whose first page is unwritten is free.
        if (!ReadPageInfo(f, b * ppb, bi)) {
            continue;  // unreadable now: left alone this session
        }
        if (!Written(bi[0])) {
            f->blocks[b].use = BlockUse::Free;
            continue;
        }
        if (!ReadBlockInfo(f, b, bi)) {
            continue;
        }
        f->blocks[b].use = BlockUse::InUse;
        for (DWORD i = 0; i < ppb; ++i) {
            DWORD size = bi[i].dwReserved1 >> kSizeShift;
            if (Written(bi[i]) && size > recorded) {
                recorded = size;
            }
        }
    }
    DWORD reserve = FAL_SPARE_RESERVE_MIN + usable / FAL_SPARE_RESERVE_DIVISOR;
    f->diskBlocks = recorded != 0 ? recorded : (usable > reserve ? usable - reserve : 0);
    if (f->diskBlocks == 0 || f->diskBlocks > kSizeMax || (ULONGLONG)f->diskBlocks * ppb > kSectorMask + 1ull) {
        return false;
    }
    f->logicalSectors = f->diskBlocks * ppb;
    f->map.assign(f->logicalSectors, kNone);
    f->seq.assign(f->logicalSectors, 0);
    f->owner.assign((size_t)blocks * ppb, kNone);
    std::vector<DWORD> older;  // pages of copies that a newer one replaced
    f->freeBlocks = 0;
    for (DWORD b = 0; b < blocks; ++b) {
        Block &blk = f->blocks[b];
        if (blk.use == BlockUse::Free) {
            ++f->freeBlocks;
        }
        if (blk.use != BlockUse::InUse) {
            continue;
        }
        for (DWORD i = 0; i < ppb; ++i) {
            const SectorInfo &si = infos[(size_t)b * ppb + i];
            DWORD logical = si.dwReserved1 & kSectorMask;
            if (!Live(si) || logical >= f->logicalSectors) {
                continue;
            }
            DWORD page = b * ppb + i;
            DWORD current = f->map[logical];
            if (current != kNone) {
                if (!Newer(SequenceOf(si), f->seq[logical])) {
                    older.push_back(page);
                    continue;
                }
                ForgetPage(f, current);
                older.push_back(current);
            }
            f->map[logical] = page;
            f->seq[logical] = SequenceOf(si);
            f->owner[page] = logical;
            ++blk.live;
        }
    }
    f->active = kNone;
    f->nextPage = 0;
    f->nextFree = 0;
    for (DWORD page : older) {
        MarkStale(f, page, infos[page].dwReserved1 & kSectorMask);
    }
    return true;
}

// ---- Requests ----------------------------------------------------------------------------------------

DWORD ReadSector(Fal *f, DWORD logical, LPBYTE data) {
    DWORD page = f->map[logical];
    if (page == kNone) {
        memset(data, kMarkErased, f->pageSize);
        return ERROR_SUCCESS;
    }
    return ReadPage(f, page, data) ? ERROR_SUCCESS : ERROR_READ_FAULT;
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
        if (write && !Write(f, logical, f->bounce.data(), true)) {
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
        req.sr_num_sec > f->logicalSectors - req.sr_start || bytes < (ULONGLONG)req.sr_num_sec * f->pageSize) {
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
    SetReturned(pRet, sizeof di);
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
    SetReturned(pRet, sizeof sdi);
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
        if (page != kNone) {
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
    f->moving.assign(f->pageSize, 0);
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
