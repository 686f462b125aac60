// Error records thrown through a stack of saved contexts during the initialisation.
#include <string.h>

#include "emacb.h"

PT_EXCEPTION_STACK g_pExceptionStack = nullptr;

namespace {
const UINT kNoFlags = 0;
const size_t kMessageChars = 128;
}  // namespace

// The zeroed block has null records, but lLevel needs its own start value: 0 would mean that the
// first level is active.
BOOL ExceptionStackCreate(void) {
    PVOID p = nullptr;
    if (NdisAllocateMemory(&p, sizeof(T_EXCEPTION_STACK), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    NdisZeroMemory(p, sizeof(T_EXCEPTION_STACK));
    g_pExceptionStack = static_cast<PT_EXCEPTION_STACK>(p);
    g_pExceptionStack->lLevel = -1;
    return TRUE;
}

void ExceptionStackFree(void) {
    if (!g_pExceptionStack) return;
    NdisFreeMemory(g_pExceptionStack, sizeof(T_EXCEPTION_STACK), kNoFlags);
    g_pExceptionStack = nullptr;
}

jmp_buf *ExceptionEnter(void) {
    PT_EXCEPTION_STACK s = g_pExceptionStack;
    // Levels run from 0 to 255. At lLevel 255 the sum reaches EXCEPTION_LEVELS, so null is
    // returned and the level stays unchanged.
    if (!s || s->lLevel + 1 >= EXCEPTION_LEVELS) return nullptr;
    s->lLevel++;
    s->pRecords[s->lLevel] = nullptr;
    return &s->Contexts[s->lLevel];
}

void ExceptionLeave(void) {
    if (g_pExceptionStack && g_pExceptionStack->lLevel >= 0) g_pExceptionStack->lLevel--;
}

// Returns only when no protected block is active, so callers follow it with their own return. The
// level is left as it is for ExceptionHandle to drop.
void ExceptionThrow(NDIS_STATUS status, const char *message) {
    PT_EXCEPTION_STACK s = g_pExceptionStack;
    if (!s || s->lLevel < 0) {
        // No protected block to reach: the caller is outside the initialisation's error protocol.
        NKDbgPrintfW(TEXT("%hs"), message);
        return;
    }
    PVOID p = nullptr;
    PEMAC_EXCEPTION record = nullptr;
    if (NdisAllocateMemory(&p, sizeof(EMAC_EXCEPTION), kNoFlags, NDIS_PHYSICAL_ADDRESS{}) == NDIS_STATUS_SUCCESS) {
        record = static_cast<PEMAC_EXCEPTION>(p);
        record->Status = status;
        NdisInitializeString(&record->Message, reinterpret_cast<const UCHAR *>(message));
    }
    s->pRecords[s->lLevel] = record;
    // The non-zero value makes _setjmp select the handler branch. No cleanup code between here and
    // that block runs.
    longjmp(s->Contexts[s->lLevel], -1);
}

NDIS_STATUS ExceptionHandle(void) {
    PT_EXCEPTION_STACK s = g_pExceptionStack;
    if (!s || s->lLevel < 0) return NDIS_STATUS_FAILURE;
    LONG level = s->lLevel;
    PEMAC_EXCEPTION record = s->pRecords[level];
    s->pRecords[level] = nullptr;
    // Dropped early, so that a later throw reaches the next outer block.
    s->lLevel--;
    if (!record) return NDIS_STATUS_FAILURE;
    NDIS_STATUS status = record->Status;
    WCHAR text[kMessageChars + 1] = {};
    // Length counts bytes: "Error in mapping registers" has 52, which gives n = 26. Longer texts
    // are cut at 128, and the extra zeroed element ends the string.
    size_t n = record->Message.Buffer ? record->Message.Length / sizeof(WCHAR) : 0;
    if (n > kMessageChars) n = kMessageChars;
    if (n) memcpy(text, record->Message.Buffer, n * sizeof(WCHAR));
    NKDbgPrintfW(TEXT("EMAC Exception Level(%d)"), level);
    NKDbgPrintfW(TEXT("%s"), text);
    // The text has its own allocation, made by NdisInitializeString, and must go while the record
    // still holds its pointer and size.
    if (record->Message.Buffer) NdisFreeMemory(record->Message.Buffer, record->Message.MaximumLength, kNoFlags);
    NdisFreeMemory(record, sizeof(EMAC_EXCEPTION), kNoFlags);
    return status;
}
