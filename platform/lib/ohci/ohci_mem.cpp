// The library's DMA pool: one physically contiguous block from physical memory, its top part kept for
// high-priority transfers, the rest handed out from the bottom.
#include <string.h>

#include "ohci_internal.h"

// Hands out blocks of one uncached, physically contiguous buffer by moving a fill mark, cbUsed,
// upward under the pool's lock. Single blocks are not returned; the memory goes back as a whole
// with the pool, so whoever uses its blocks must have finished by then.
struct _OHCI_MEMORY {
    PBYTE pVirt;
    ULONG phys;
    DWORD cbTotal;
    DWORD cbHighPriority;
    DWORD cbUsed;  // of the normal part
    CRITICAL_SECTION cs;
};

namespace {
const DWORD kPoolAlignMask = 0xFFFu;  // page aligned
}

extern "C" {

POHCI_MEMORY OhciLib_CreateMemoryObject(DWORD cbTotal, DWORD cbHighPriority) {
    // The first test keeps the unsigned subtraction from wrapping. With 65536 bytes in total and
    // 57344 of them high-priority, exactly 8192 remain, which is still refused.
    if (cbTotal <= cbHighPriority || cbTotal - cbHighPriority <= OHCI_MIN_NORMAL_POOL) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: pool of %u bytes leaves too little beside %u high-priority bytes\r\n"),
                                   cbTotal, cbHighPriority));
        return NULL;
    }
    POHCI_MEMORY pMemory = (POHCI_MEMORY)LocalAlloc(LPTR, sizeof(OHCI_MEMORY));
    if (pMemory == NULL) {
        return NULL;
    }
    pMemory->pVirt =
        (PBYTE)AllocPhysMem(cbTotal, PAGE_READWRITE | PAGE_NOCACHE, kPoolAlignMask, 0, &pMemory->phys);
    if (pMemory->pVirt == NULL) {
        DEBUGMSG(OHCD_ZONE_ERROR, (TEXT("OHCD: no physical memory for a pool of %u bytes\r\n"), cbTotal));
        LocalFree(pMemory);
        return NULL;
    }
    memset(pMemory->pVirt, 0, cbTotal);
    pMemory->cbTotal = cbTotal;
    pMemory->cbHighPriority = cbHighPriority;
    InitializeCriticalSection(&pMemory->cs);
    return pMemory;
}

void OhciLib_DeleteMemoryObject(POHCI_MEMORY pMemory) {
    if (pMemory == NULL) {
        return;
    }
    FreePhysMem(pMemory->pVirt);
    DeleteCriticalSection(&pMemory->cs);
    LocalFree(pMemory);
}

}  // extern "C"

void *OhciMem_Alloc(POHCI_MEMORY pMemory, DWORD cbSize, DWORD cbAlign, ULONG *pPhys) {
    EnterCriticalSection(&pMemory->cs);
    // cbAlign must be a power of two. Only the offset is rounded, so the page-aligned base limits
    // the guarantee to 4096 bytes. With 368 bytes used, an alignment of 256 gives offset 512.
    DWORD dwOffset = (pMemory->cbUsed + cbAlign - 1) & ~(cbAlign - 1);
    void *p = NULL;
    // A request that does not fit leaves cbUsed and *pPhys unchanged.
    if (dwOffset + cbSize <= pMemory->cbTotal - pMemory->cbHighPriority) {
        p = pMemory->pVirt + dwOffset;
        *pPhys = pMemory->phys + dwOffset;
        pMemory->cbUsed = dwOffset + cbSize;
    }
    LeaveCriticalSection(&pMemory->cs);
    return p;
}
