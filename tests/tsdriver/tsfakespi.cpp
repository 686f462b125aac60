// A stream driver (prefix SPI) that stands in for the SPI driver's touch conversion: it answers
// IOCTL_SPI_TOUCH_CONVERSION from scripted answers, then from a fixed pen position, and records the
// command bytes and how it was opened.
#include <deque>
#include <mutex>
#include <vector>

#include "ce_platform.h"
#include "fakespi.h"

namespace {

const DWORD kIoctlTouchConversion = 0x001B2400;
const BYTE kCommandReadX = 0xD0;
const DWORD kShortReply = 1;

struct Answer {
    DWORD mode;
    DWORD value;
};

// Shared state behind both the test's control calls and the stream entry points. Each function
// that touches a field holds mu, so a test thread can queue answers while a driver is converting.
struct FakeSpi {
    std::mutex mu;
    std::deque<Answer> script;
    DWORD x = 0, y = 0;
    std::vector<BYTE> commands;
    LONG opens = 0;
    DWORD access = 0, share = 0;
};

FakeSpi &F() {
    static FakeSpi f;
    return f;
}

int g_device;  // address used as the device context

}  // namespace

extern "C" {

KV_EXPORT void FakeSpiSetPosition(DWORD x, DWORD y) {
    std::lock_guard<std::mutex> lk(F().mu);
    F().x = x;
    F().y = y;
}

// Answers are used up first in, first out, one per accepted conversion. In FAKESPI_FAIL mode the
// value is ignored.
KV_EXPORT void FakeSpiQueue(DWORD mode, DWORD value) {
    std::lock_guard<std::mutex> lk(F().mu);
    F().script.push_back({mode, value});
}

// Copies at most max bytes but returns the full number recorded, so a result above max tells the
// caller that the copy was cut short.
KV_EXPORT DWORD FakeSpiCommands(BYTE *out, DWORD max) {
    std::lock_guard<std::mutex> lk(F().mu);
    DWORD n = 0;
    for (; n < F().commands.size() && n < max; ++n) out[n] = F().commands[n];
    return (DWORD)F().commands.size();
}

// SPI_Close counts down again, so this is the number of handles open now, not the opens so far.
KV_EXPORT LONG FakeSpiOpenCount(void) {
    std::lock_guard<std::mutex> lk(F().mu);
    return F().opens;
}

KV_EXPORT void FakeSpiLastOpen(DWORD *access, DWORD *share) {
    std::lock_guard<std::mutex> lk(F().mu);
    *access = F().access;
    *share = F().share;
}

KV_EXPORT DWORD SPI_Init(LPCWSTR, LPCVOID) { return (DWORD)&g_device; }

KV_EXPORT BOOL SPI_Deinit(DWORD) { return TRUE; }

KV_EXPORT DWORD SPI_Open(DWORD ctx, DWORD access, DWORD share) {
    std::lock_guard<std::mutex> lk(F().mu);
    ++F().opens;
    F().access = access;
    F().share = share;
    return ctx;
}

KV_EXPORT BOOL SPI_Close(DWORD) {
    std::lock_guard<std::mutex> lk(F().mu);
    --F().opens;
    return TRUE;
}

KV_EXPORT BOOL SPI_IOControl(DWORD, DWORD code, PBYTE in, DWORD inSize, PBYTE out, DWORD outSize,
                             PDWORD returned) {
    // A refused request returns before the command is recorded and before a scripted answer is
    // taken.
    if (code != kIoctlTouchConversion || !in || inSize != 1 || !out || outSize < sizeof(WORD)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lk(F().mu);
    FakeSpi &f = F();
    f.commands.push_back(in[0]);
    // Only the X command selects x; any other command byte gets y. A queued answer replaces
    // either.
    Answer a = {FAKESPI_OK, in[0] == kCommandReadX ? f.x : f.y};
    if (!f.script.empty()) {
        a = f.script.front();
        f.script.pop_front();
    }
    if (a.mode == FAKESPI_FAIL) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    WORD word = (WORD)a.value;
    // Low byte first: 0x0ABC goes out as BC, 0A. Storing single bytes also works for an odd output
    // address.
    out[0] = (BYTE)word;
    out[1] = (BYTE)(word >> 8);
    // A short reply still stores both bytes; only the reported count drops to 1.
    if (returned) *returned = a.mode == FAKESPI_SHORT ? kShortReply : sizeof(WORD);
    return TRUE;
}

}  // extern "C"
