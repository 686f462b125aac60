// The kernel's board layer: KernelIoControl and its request table, and the board settings the tests set
// (master clock, the boot loader's network configuration). A driver that needs a board-layer request
// adds one handler and one row of the table here.
#include <string.h>

#include <vector>

#include "kv_internal.h"

namespace kv {
namespace {

// Serves KernelIoControl by finding the request code in a static table and calling that row's
// handler with the caller's buffers packed in one record. A handler checks the buffers, moves
// values with memcpy and sets the returned count; on failure it leaves through Fail, which sets
// the last error. Interrupt requests pass on to the SysIntr functions, while the clock and the
// boot configuration live in one mutex-guarded state that the board setters write.
const DWORD DEFAULT_MASTER_CLOCK_HZ = 100000000;
const DWORD REQUEST_SHORT_SIZE = sizeof(DWORD);
const DWORD REQUEST_LONG_SIZE = 3 * sizeof(DWORD);
const unsigned REQUEST_LONG_IRQ_WORD = 2;

// mu guards the fields below it. haveBootConfig is separate from the vector because a
// configuration of zero bytes still counts as present.
struct BoardState {
    std::mutex mu;
    DWORD masterClock = DEFAULT_MASTER_CLOCK_HZ;
    bool haveBootConfig = false;
    std::vector<uint8_t> bootConfig;
};

BoardState &Board() {
    static BoardState *s = new BoardState;  // never destroyed: driver threads may outlive main
    return *s;
}

// returned starts at 0 and is set by handlers that write output; KernelIoControl copies it to the
// caller's optional count.
struct IoctlArgs {
    LPVOID in;
    DWORD inSize;
    LPVOID out;
    DWORD outSize;
    DWORD returned;
};

BOOL Fail(DWORD err) {
    SetLastError(err);
    return FALSE;
}

// The size must match exactly; a larger buffer is refused too. memcpy puts no alignment demand on
// the caller's buffer.
bool ReadDwordIn(const IoctlArgs &a, DWORD *v) {
    if (!a.in || a.inSize != sizeof(DWORD)) return false;
    memcpy(v, a.in, sizeof(DWORD));
    return true;
}

// The short form is the interrupt number alone; the long one {form, reserved, interrupt number}.
bool ParseRequest(const IoctlArgs &a, DWORD *irq) {
    if (!a.in) return false;
    DWORD words[REQUEST_LONG_SIZE / sizeof(DWORD)];
    // The input size selects the form: 4 bytes are the number itself, 12 bytes need the form
    // marker in word 0 and give the number in word 2. Word 1 is not looked at, and a size such as
    // 8 is refused.
    if (a.inSize == REQUEST_SHORT_SIZE) {
        memcpy(irq, a.in, sizeof(DWORD));
        return true;
    }
    if (a.inSize != REQUEST_LONG_SIZE) return false;
    memcpy(words, a.in, sizeof words);
    if (words[0] != IRQ_REQUEST_FORM_EXTENDED) return false;
    *irq = words[REQUEST_LONG_IRQ_WORD];
    return true;
}

// ---- Requests ---------------------------------------------------------------------------------
BOOL RequestSysIntr(IoctlArgs &a) {
    if (FaultCheck("IOCTL_HAL_REQUEST_SYSINTR")) return Fail(ERROR_GEN_FAILURE);
    DWORD irq;
    // The output buffer is checked before the allocation; otherwise a bad buffer would leave an id
    // allocated that the caller never learns.
    if (!ParseRequest(a, &irq) || !IrqNumberValid(irq) || !a.out || a.outSize < sizeof(DWORD))
        return Fail(ERROR_INVALID_PARAMETER);
    DWORD id;
    if (!SysIntrAllocate(irq, &id)) return Fail(ERROR_GEN_FAILURE);
    memcpy(a.out, &id, sizeof id);
    a.returned = sizeof id;
    return TRUE;
}

BOOL ReleaseSysIntr(IoctlArgs &a) {
    DWORD id;
    // A wrong input size and an id that SysIntrRelease refuses give the same error.
    if (!ReadDwordIn(a, &id) || !SysIntrRelease(id)) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL SetWake(IoctlArgs &a, bool on) {
    DWORD id;
    if (!ReadDwordIn(a, &id) || !SysIntrSetWake(id, on)) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}
// Table rows need one-argument functions, so these two wrappers fix the flag for SetWake.
BOOL EnableWake(IoctlArgs &a) { return SetWake(a, true); }
BOOL DisableWake(IoctlArgs &a) { return SetWake(a, false); }

BOOL MasterClock(IoctlArgs &a) {
    if (FaultCheck("IOCTL_HAL_MASTERCLOCK")) return Fail(ERROR_GEN_FAILURE);
    if (!a.out || a.outSize < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    BoardState &s = Board();
    std::lock_guard<std::mutex> lk(s.mu);
    memcpy(a.out, &s.masterClock, sizeof(DWORD));
    a.returned = sizeof(DWORD);
    return TRUE;
}

BOOL BootNetworkConfig(IoctlArgs &a) {
    if (FaultCheck("IOCTL_HAL_BOOT_NETWORK_CONFIG")) return Fail(ERROR_GEN_FAILURE);
    BoardState &s = Board();
    std::lock_guard<std::mutex> lk(s.mu);
    // Tested before the buffer, so without a configuration the caller gets ERROR_NOT_SUPPORTED
    // whatever buffer it passed.
    if (!s.haveBootConfig) return Fail(ERROR_NOT_SUPPORTED);
    if (!a.out || a.outSize < s.bootConfig.size()) return Fail(ERROR_INVALID_PARAMETER);
    memcpy(a.out, s.bootConfig.data(), s.bootConfig.size());
    // Reports the stored size, which may be smaller than the caller's buffer.
    a.returned = (DWORD)s.bootConfig.size();
    return TRUE;
}

struct Ioctl {
    DWORD code;
    BOOL (*handler)(IoctlArgs &a);
};
// One row per request the board layer serves.
const Ioctl kIoctls[] = {
    {IOCTL_HAL_REQUEST_SYSINTR, RequestSysIntr},
    {IOCTL_HAL_RELEASE_SYSINTR, ReleaseSysIntr},
    {IOCTL_HAL_ENABLE_WAKE, EnableWake},
    {IOCTL_HAL_DISABLE_WAKE, DisableWake},
    {IOCTL_HAL_MASTERCLOCK, MasterClock},
    {IOCTL_HAL_BOOT_NETWORK_CONFIG, BootNetworkConfig},
};

}  // namespace

// ---- Board settings ---------------------------------------------------------------------------
void BoardSetMasterClock(DWORD hz) {
    BoardState &s = Board();
    std::lock_guard<std::mutex> lk(s.mu);
    s.masterClock = hz;
}

void BoardSetBootNetworkConfig(const void *data, DWORD size) {
    BoardState &s = Board();
    std::lock_guard<std::mutex> lk(s.mu);
    s.haveBootConfig = data != nullptr;
    const uint8_t *b = (const uint8_t *)data;
    // The bytes are copied, so the caller keeps its buffer. Null data gives the empty range b to b
    // and clears the old configuration, whatever size says.
    s.bootConfig.assign(b, data ? b + size : b);
}

}  // namespace kv

using namespace kv;

extern "C" BOOL KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize, LPVOID lpOutBuf,
                                DWORD nOutBufSize, LPDWORD lpBytesReturned) {
    for (const Ioctl &c : kIoctls) {
        if (c.code != dwIoControlCode) continue;
        IoctlArgs a{lpInBuf, nInBufSize, lpOutBuf, nOutBufSize, 0};
        BOOL ok = c.handler(a);
        // A failed request reports 0 bytes, even if its handler had already set a count.
        if (lpBytesReturned) *lpBytesReturned = ok ? a.returned : 0;
        return ok;
    }
    if (lpBytesReturned) *lpBytesReturned = 0;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

extern "C" BOOL KernelLibIoControl(HANDLE hModule, DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize,
                                   LPVOID lpOutBuf, DWORD nOutBufSize, LPDWORD lpBytesReturned) {
    const uintptr_t kCoreModule = 1;
    const DWORD kSetRangeAttributes = 12;
    (void)lpOutBuf;
    (void)nOutBufSize;
    // Cleared first, so success and failure alike report 0 bytes. The one accepted module and code
    // pair has its input checked for presence, and nothing is written to the output buffer.
    if (lpBytesReturned) *lpBytesReturned = 0;
    if (FaultCheck("KernelLibIoControl")) return Fail(ERROR_GEN_FAILURE);
    if ((uintptr_t)hModule != kCoreModule || dwIoControlCode != kSetRangeAttributes) return Fail(ERROR_NOT_SUPPORTED);
    if (!lpInBuf || nInBufSize == 0) return Fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}
