// Caller buffers: pointers found inside request records, checked and optionally duplicated for the
// duration of one request. Tests mark host ranges bad so the drivers' bad-pointer paths can run.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "kv_internal.h"

namespace kv {
namespace {

struct Range {
    uintptr_t begin;
    uintptr_t end;  // one past the last byte
};

// One record per successful open. When duplicated is false, dest is the caller's own pointer and
// closing has nothing to copy or free.
struct OpenBuffer {
    void *dest;
    void *src;
    DWORD size;
    DWORD descriptor;
    bool duplicated;
};

struct CallerBufState {
    std::mutex mu;
    std::vector<Range> bad;
    std::vector<OpenBuffer> open;
};

CallerBufState &State() {
    static CallerBufState *s = new CallerBufState;  // never destroyed: driver threads may outlive main
    return *s;
}

// The lowest 64 KiB is never a caller's memory: a pointer there is a small integer taken for one.
const uintptr_t kLowestCallerAddress = 0x10000;

// Accepts exactly these three values, so the bit tests on open and close see no other
// combinations.
bool ValidDescriptor(DWORD d) { return d == ARG_I_PTR || d == ARG_O_PTR || d == ARG_IO_PTR; }

// With the state lock held: true when [p, p + size) starts in the lowest 64 KiB, wraps or touches a bad
// range.
bool IsBad(const CallerBufState &s, const void *p, DWORD size) {
    uintptr_t b = (uintptr_t)p;
    uintptr_t e = b + size;
    if (b < kLowestCallerAddress || e < b) return true;
    for (const Range &r : s.bad)
        if (b < r.end && r.begin < (size ? e : b + 1)) return true;
    return false;
}

}  // namespace

void BadRangeAdd(const void *p, size_t size) {
    CallerBufState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    uintptr_t b = (uintptr_t)p;
    // A size of 0 still marks one byte; with an empty range, a buffer starting exactly at p would
    // pass the check.
    s.bad.push_back(Range{b, b + std::max<size_t>(size, 1)});
}

bool TopLevelBufferBad(const void *p, DWORD size) {
    // A null buffer is a missing one, which each driver answers itself; a size past the end of the address
    // space is the driver's to clip.
    if (!p || size == 0) return false;
    uintptr_t b = (uintptr_t)p;
    DWORD room = (DWORD)std::min<uintptr_t>(size, UINTPTR_MAX - b);
    CallerBufState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    return IsBad(s, p, std::max<DWORD>(room, 1));
}

void BadRangesClear() {
    CallerBufState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    s.bad.clear();
}

}  // namespace kv

using namespace kv;

extern "C" HRESULT CeOpenCallerBufferPtr(PVOID *ppDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                         DWORD ArgumentDescriptor, BOOL ForceDuplicate) {
    if (FaultCheck("CeOpenCallerBufferPtr")) return E_FAIL;
    // A null source is accepted only with size 0. It yields a null destination but is still
    // recorded, so it needs a matching close.
    if (!ppDestMarshalled || (!pSrcUnmarshalled && cbSrc != 0) || !ValidDescriptor(ArgumentDescriptor))
        return E_INVALIDARG;
    CallerBufState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    if (pSrcUnmarshalled && IsBad(s, pSrcUnmarshalled, cbSrc)) return E_ACCESSDENIED;
    void *dest = pSrcUnmarshalled;
    bool duplicate = ForceDuplicate && pSrcUnmarshalled;
    if (duplicate) {
        // Asks for at least one byte, since calloc may return null for size 0 and that would look
        // like a failure. The zeroed memory means an output-only buffer starts as zeros and not as
        // the caller's data.
        dest = calloc(1, std::max<DWORD>(cbSrc, 1));
        if (!dest) return E_FAIL;
        if (ArgumentDescriptor & ARG_I_PTR) memcpy(dest, pSrcUnmarshalled, cbSrc);
    }
    s.open.push_back(OpenBuffer{dest, pSrcUnmarshalled, cbSrc, ArgumentDescriptor, duplicate});
    Track(RES_CALLER_BUFFERS, +1);
    *ppDestMarshalled = dest;
    return S_OK;
}

extern "C" HRESULT CeCloseCallerBuffer(PVOID pDestMarshalled, PVOID pSrcUnmarshalled, DWORD cbSrc,
                                       DWORD ArgumentDescriptor) {
    CallerBufState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    // All four values must equal those of the open. If identical opens exist, one record is closed
    // per call.
    auto it = std::find_if(s.open.begin(), s.open.end(), [&](const OpenBuffer &b) {
        return b.dest == pDestMarshalled && b.src == pSrcUnmarshalled && b.size == cbSrc &&
               b.descriptor == ArgumentDescriptor;
    });
    if (it == s.open.end()) {
        LogAppend("CeCloseCallerBuffer: ERROR: no such open caller buffer\r\n");
        return E_INVALIDARG;
    }
    if (it->duplicated) {
        // Results reach the caller's memory only now, so a duplicated output buffer that is never
        // closed loses them.
        if (it->descriptor & ARG_O_PTR) memcpy(it->src, it->dest, it->size);
        free(it->dest);
    }
    s.open.erase(it);
    Track(RES_CALLER_BUFFERS, -1);
    return S_OK;
}

extern "C" BOOL CeSafeCopyMemory(LPVOID pDest, LPCVOID pSrc, DWORD cbSize) {
    if (FaultCheck("CeSafeCopyMemory")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Succeeds before the pointers are looked at, so null pointers are fine when nothing is
    // copied.
    if (cbSize == 0) return TRUE;
    CallerBufState &s = State();
    {
        // The lock covers only the range checks and is released before the copy, so a long copy
        // does not hold up other requests.
        std::lock_guard<std::mutex> lk(s.mu);
        if (!pDest || !pSrc || IsBad(s, pDest, cbSize) || IsBad(s, pSrc, cbSize)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    // memmove, because source and destination may overlap.
    memmove(pDest, pSrc, cbSize);
    return TRUE;
}
