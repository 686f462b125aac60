// DMA memory: common buffers and AllocPhysMem from the DMA pool of RAM, by physical address.
#include <string.h>

#include "bus_internal.h"

namespace kv {
namespace busimpl {
namespace {

// ---- DMA pool (with Bus().mu held) ------------------------------------------------------------
// First fit in page granules at the given alignment; false when the pool has no room.
bool PoolAlloc(BusState &s, uint32_t length, uint64_t align, bool commonBuffer, uint32_t *phys) {
    if (!s.poolSet) return false;
    // The sums below are 64-bit, so a request near 4 GiB cannot wrap round and appear to fit.
    uint64_t need = PageRoundUp(length);
    uint64_t end = uint64_t(s.poolBase) + s.poolSize;
    uint64_t cand = AlignUp(s.poolBase, align);
    // Walks the blocks in address order and stops at the first gap that is wide enough. With the
    // pool at 0x1000000 and blocks at 0x1000000 (size 0x2000) and 0x1005000 (size 0x1000), a
    // request for 0x1800 bytes needs 0x2000; the candidate moves to 0x1002000, and since it ends
    // at 0x1004000 the loop breaks there.
    for (auto &b : s.dmaBlocks) {
        if (cand + need <= b.first) break;
        cand = AlignUp(uint64_t(b.first) + b.second.size, align);  // blocks are sorted
    }
    if (cand + need > end) return false;
    s.dmaBlocks[(uint32_t)cand] = DmaBlock{(uint32_t)need, commonBuffer};
    *phys = (uint32_t)cand;
    return true;
}

// Frees the block that starts at host address p; false when there is none of that kind.
bool PoolFree(BusState &s, const void *p, bool commonBuffer, uint32_t *phys) {
    if (!HostToPhysLocked(s, (uintptr_t)p, phys)) return false;
    // Only the exact start of a block matches; an address inside one is refused. A block of the
    // other kind stays allocated, so the two free functions cannot release each other's memory.
    auto it = s.dmaBlocks.find(*phys);
    if (it == s.dmaBlocks.end() || it->second.commonBuffer != commonBuffer) return false;
    s.dmaBlocks.erase(it);
    return true;
}

// Takes the bus mutex itself, so callers must not hold it. The pool has to lie inside RAM known to
// the bus, because the host pointer is derived from the block's Ram record.
void *PoolAllocZeroed(uint32_t length, uint64_t align, bool commonBuffer, uint32_t *phys) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!PoolAlloc(s, length, align, commonBuffer, phys)) return nullptr;
    Ram *r = FindRam(s, *phys, s.dmaBlocks[*phys].size);
    uint8_t *host = r->host + (*phys - r->phys);
    // Clears the whole rounded block, not just the requested length: PoolFree leaves old contents
    // behind, and the next owner would see them.
    memset(host, 0, s.dmaBlocks[*phys].size);
    return host;
}

}  // namespace
}  // namespace busimpl
}  // namespace kv

using namespace kv;
using namespace kv::busimpl;

// ---- DMA memory -------------------------------------------------------------------------------
namespace {
const USHORT DMA_ADAPTER_SIZE = sizeof(DMA_ADAPTER_OBJECT);
}

extern "C" PVOID HalAllocateCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length,
                                         PPHYSICAL_ADDRESS LogicalAddress, BOOLEAN CacheEnabled) {
    if (FaultCheck("HalAllocateCommonBuffer")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The size field must match exactly, which catches an adapter object the caller did not fill
    // in.
    if (!DmaAdapter || DmaAdapter->ObjectSize != DMA_ADAPTER_SIZE || !LogicalAddress || Length == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint32_t phys;
    void *p = PoolAllocZeroed(Length, PAGE_SIZE, true, &phys);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    LogicalAddress->QuadPart = phys;
    Track(RES_COMMON_BUFFERS, +1);
    return p;
}

extern "C" void HalFreeCommonBuffer(PDMA_ADAPTER_OBJECT DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                                    PVOID VirtualAddress, BOOLEAN CacheEnabled) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    uint32_t phys = 0;
    // The block is found by its virtual address alone. This runs before the logical address is
    // compared because it supplies the true physical address; a mismatch is only logged, and the
    // buffer is freed and counted down all the same.
    if (!PoolFree(s, VirtualAddress, true, &phys)) {
        LogF("HalFreeCommonBuffer: ERROR: 0x%08X is not a common buffer\r\n", (unsigned)(uintptr_t)VirtualAddress);
        return;
    }
    if (LogicalAddress.QuadPart != (LONGLONG)phys)
        LogF("HalFreeCommonBuffer: ERROR: logical address 0x%08X does not match the buffer at 0x%08X\r\n",
             LogicalAddress.LowPart, phys);
    Track(RES_COMMON_BUFFERS, -1);
}

extern "C" LPVOID AllocPhysMem(DWORD cbSize, DWORD fdwProtect, DWORD dwAlignmentMask, DWORD dwFlags,
                               PULONG pPhysicalAddress) {
    if (FaultCheck("AllocPhysMem")) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The mask must be of the form 2^n - 1; alignment is never finer than a page.
    bool maskOk = (dwAlignmentMask & (dwAlignmentMask + 1)) == 0;
    if (cbSize == 0 || !pPhysicalAddress || !maskOk) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Widened before adding 1, since a mask of 0xFFFFFFFF would otherwise wrap to 0 and quietly
    // become page alignment. A mask of 0xFFFF gives 64 KiB, and a mask of 0 gives one page.
    uint64_t align = std::max<uint64_t>(PAGE_SIZE, uint64_t(dwAlignmentMask) + 1);
    uint32_t phys;
    void *p = PoolAllocZeroed(cbSize, align, false, &phys);
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *pPhysicalAddress = phys;
    Track(RES_PHYS_MEM, +1);
    return p;
}

extern "C" BOOL FreePhysMem(LPVOID lpvAddress) {
    BusState &s = Bus();
    std::lock_guard<std::mutex> lk(s.mu);
    uint32_t phys;
    // Passing false restricts this to AllocPhysMem blocks; a common buffer ends up in the error
    // path and stays allocated.
    if (!PoolFree(s, lpvAddress, false, &phys)) {
        LogF("FreePhysMem: ERROR: 0x%08X is not physical memory\r\n", (unsigned)(uintptr_t)lpvAddress);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Track(RES_PHYS_MEM, -1);
    return TRUE;
}
