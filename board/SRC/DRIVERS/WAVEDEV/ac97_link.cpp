// AC-link codec access (locked by the "ACLINK" mutex or not), the codec's sample rates, stopping a DMA
// direction, and the small rings in which the DMA pages circulate.
#include <string.h>

#include "wavepdd.h"

PBYTE g_pAc97Regs = NULL;
HANDLE g_hAcLinkMutex = NULL;
// Access starts out locked, so codec calls fail until the mutex has been created or
// AC97_UseLockedAccess selects the direct functions.
PFN_CODEC_READ g_pfnReadCodec = AC97_ReadCodecLocked;
PFN_CODEC_WRITE g_pfnWriteCodec = AC97_WriteCodecLocked;
USHORT g_wDacRate = AC97_DEFAULT_RATE;
USHORT g_wAdcRate = AC97_DEFAULT_RATE;

namespace {

const DWORD kCodecTimeoutMs = 10;
const DWORD kAcLinkWaitMs = 500;
const int kCodecAttempts = 3;
const DWORD kDirectionCapture = 0;
const DWORD kDirectionPlayback = 1;

const DWORD kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// The signed difference keeps the test right across a tick wrap: with a deadline of 5 and a count
// of 0xFFFFFFFE it is -7, so the deadline has not passed.
bool Expired(DWORD deadline) { return (LONG)(GetTickCount() - deadline) >= 0; }

// Polls COSR until one of the bits is set; false when the deadline passes first.
bool WaitStatus(DWORD bits) {
    // Busy-waits without sleeping, for about 10 ms at most.
    DWORD deadline = GetTickCount() + kCodecTimeoutMs;
    for (;;) {
        if (INREG32(AC97_REG(AC97C_COSR)) & bits) return true;
        if (Expired(deadline)) return false;
    }
}

}  // namespace

void PDD_DebugCheckFailed(int line) { KvDebugCheckFailed(dpCurSettings.lpszName, "wavepdd", line); }

BOOL AC97_WriteCodec(BYTE bRegister, USHORT wValue) {
    if (bRegister > AC97_REGISTER_MAX) return FALSE;
    // The previous command must have left the holding register before a new one is written.
    if (!WaitStatus(AC97C_COSR_TXRDY)) return FALSE;
    OUTREG32(AC97_REG(AC97C_COTHR), ((ULONG)bRegister << AC97C_COTHR_INDEX_SHIFT) | wValue);
    return TRUE;
}

// Sends the register index with the read flag, then waits for the codec's answer to arrive in
// CORHR. *pValue is written only on success.
BOOL AC97_ReadCodec(BYTE bRegister, PUSHORT pValue) {
    (void)INREG32(AC97_REG(AC97C_COSR));  // clears a stale status
    if (pValue == NULL || bRegister > AC97_REGISTER_MAX) return FALSE;
    if (WaitStatus(AC97C_COSR_TXRDY)) {
        OUTREG32(AC97_REG(AC97C_COTHR), ((ULONG)bRegister << AC97C_COTHR_INDEX_SHIFT) + AC97C_COTHR_READ);
    }
    if (!WaitStatus(AC97C_COSR_RXRDY)) return FALSE;
    *pValue = (USHORT)(INREG32(AC97_REG(AC97C_CORHR)) & 0xFFFFu);
    return TRUE;
}

// Without a mutex this fails, so locked access never falls back to unlocked access.
static bool TakeAcLink() { return g_hAcLinkMutex && WaitForSingleObject(g_hAcLinkMutex, kAcLinkWaitMs) == WAIT_OBJECT_0; }

BOOL AC97_WriteCodecLocked(BYTE bRegister, USHORT wValue) {
    if (!TakeAcLink()) return FALSE;
    BOOL r = AC97_WriteCodec(bRegister, wValue);
    ReleaseMutex(g_hAcLinkMutex);
    return r;
}

BOOL AC97_ReadCodecLocked(BYTE bRegister, PUSHORT pValue) {
    if (!TakeAcLink()) return FALSE;
    BOOL r = AC97_ReadCodec(bRegister, pValue);
    ReleaseMutex(g_hAcLinkMutex);
    return r;
}

// Switches both directions together. The retry helpers go through these pointers, so they follow
// the change at once.
void AC97_UseLockedAccess(BOOL bLocked) {
    g_pfnReadCodec = bLocked ? AC97_ReadCodecLocked : AC97_ReadCodec;
    g_pfnWriteCodec = bLocked ? AC97_WriteCodecLocked : AC97_WriteCodec;
}

// Each attempt takes and releases the mutex by itself, letting other users in between. With locked
// access the worst case is about 3 x (500 + 10) ms, so this can block for a second and a half.
USHORT AC97_WriteCodecRetry(BYTE bRegister, USHORT wValue) {
    BOOL r = FALSE;
    for (int i = 0; i < kCodecAttempts && !r; ++i) r = g_pfnWriteCodec(bRegister, wValue);
    return (USHORT)r;
}

USHORT AC97_ReadCodecRetry(BYTE bRegister, PUSHORT pValue) {
    BOOL r = FALSE;
    for (int i = 0; i < kCodecAttempts && !r; ++i) r = g_pfnReadCodec(bRegister, pValue);
    return (USHORT)r;
}

// Only exact matches count: 44100 is accepted, 44000 is not.
BOOL PDD_RateSupported(DWORD dwRate) {
    for (DWORD rate : kRates) {
        if (rate == dwRate) return TRUE;
    }
    return FALSE;
}

BOOL PDD_SetSampleRate(USHORT wRate, DWORD dwDirection) {
    if (!PDD_RateSupported(wRate)) {
        PDD_DebugCheckFailed(__LINE__);
        return FALSE;
    }
    // Any direction other than playback sets the capture rate.
    if (dwDirection == kDirectionPlayback) {
        g_wDacRate = wRate;
        return AC97_WriteCodecRetry(AC97_DAC_RATE, wRate);
    }
    g_wAdcRate = wRate;
    return AC97_WriteCodecRetry(AC97_ADC_RATE, wRate);
}

// Each direction has its own disable bit, so stopping one leaves the other running. The page
// queues are not touched; the start functions reset them.
BOOL PDD_StopDma(DWORD dwDirection) {
    if (dwDirection == kDirectionCapture) {
        OUTREG32(AC97_REG(PDC_PTCR), PDC_PTCR_RXTDIS);
        return TRUE;
    }
    if (dwDirection == kDirectionPlayback) {
        OUTREG32(AC97_REG(PDC_PTCR), PDC_PTCR_TXTDIS);
        return TRUE;
    }
    return FALSE;
}

// ---- Queues -------------------------------------------------------------------------------------------

BOOL QUEUE_Init(DWORD dwCapacity, PAUDIO_QUEUE pQueue) {
    if (pQueue == NULL || dwCapacity == 0) return FALSE;
    pQueue->ppItems = (PAUDIO_PAGE *)LocalAlloc(LMEM_ZEROINIT, dwCapacity * sizeof(PAUDIO_PAGE));
    if (pQueue->ppItems == NULL) return FALSE;
    pQueue->dwSize = dwCapacity;
    // Set up only after the allocation succeeded, so a failed call leaves no critical section to
    // delete. The other queue functions take a non-null ppItems as the sign that the queue is
    // ready.
    InitializeCriticalSection(&pQueue->cs);
    pQueue->dwCount = pQueue->dwRead = pQueue->dwWrite = 0;
    return TRUE;
}

BOOL QUEUE_Reset(PAUDIO_QUEUE pQueue) {
    if (pQueue == NULL || pQueue->ppItems == NULL) return FALSE;
    EnterCriticalSection(&pQueue->cs);
    // Forgets the pages without clearing the slots or touching the pages themselves; the caller
    // must push them again.
    pQueue->dwCount = pQueue->dwRead = pQueue->dwWrite = 0;
    LeaveCriticalSection(&pQueue->cs);
    return TRUE;
}

BOOL QUEUE_Push(PAUDIO_QUEUE pQueue, PAUDIO_PAGE pPage) {
    if (pQueue == NULL || pQueue->ppItems == NULL) return FALSE;
    EnterCriticalSection(&pQueue->cs);
    BOOL r = FALSE;
    // A full ring refuses the page instead of overwriting the oldest. The count decides this,
    // since dwRead equals dwWrite both when the ring is empty and when it is full.
    if (pQueue->dwCount < pQueue->dwSize) {
        pQueue->ppItems[pQueue->dwWrite] = pPage;
        // Wraps at the end: with 4 slots, index 3 is followed by 0.
        pQueue->dwWrite = (pQueue->dwWrite + 1) % pQueue->dwSize;
        ++pQueue->dwCount;
        r = TRUE;
    }
    LeaveCriticalSection(&pQueue->cs);
    return r;
}

// Takes the oldest page. NULL means the queue is empty or was never set up.
PAUDIO_PAGE QUEUE_Pop(PAUDIO_QUEUE pQueue) {
    if (pQueue == NULL || pQueue->ppItems == NULL) return NULL;
    EnterCriticalSection(&pQueue->cs);
    PAUDIO_PAGE p = NULL;
    if (pQueue->dwCount > 0) {
        p = pQueue->ppItems[pQueue->dwRead];
        pQueue->dwRead = (pQueue->dwRead + 1) % pQueue->dwSize;
        --pQueue->dwCount;
    }
    LeaveCriticalSection(&pQueue->cs);
    return p;
}

DWORD QUEUE_CountLoaded(PAUDIO_QUEUE pQueue) {
    if (pQueue == NULL || pQueue->ppItems == NULL) return 0;
    EnterCriticalSection(&pQueue->cs);
    DWORD n = 0;
    for (DWORD i = 0; i < pQueue->dwCount; ++i) {
        // Walks from the oldest page and wraps: with 4 slots, dwRead 3 and dwCount 2 it looks at
        // slots 3 and 0. Queued pages are dereferenced here, so a null page must never be pushed.
        if (pQueue->ppItems[(pQueue->dwRead + i) % pQueue->dwSize]->dwBytes != 0) ++n;
    }
    LeaveCriticalSection(&pQueue->cs);
    return n;
}

// Frees the slot array, not the pages it points to. No lock is taken, so all users of the queue
// must have finished. A second call finds ppItems null and returns FALSE.
BOOL QUEUE_Free(PAUDIO_QUEUE pQueue) {
    if (pQueue == NULL || pQueue->ppItems == NULL) return FALSE;
    LocalFree(pQueue->ppItems);
    pQueue->ppItems = NULL;
    pQueue->dwSize = pQueue->dwCount = pQueue->dwRead = pQueue->dwWrite = 0;
    DeleteCriticalSection(&pQueue->cs);
    return TRUE;
}
