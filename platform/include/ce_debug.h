// Debug output and debug zones. Everything printed goes to one captured, thread-safe log.
#pragma once

#include "ce_types.h"

typedef struct _DBGPARAM {
    WCHAR lpszName[32];
    WCHAR rglpszZones[16][32];
    ULONG ulZoneMask;
} DBGPARAM, *LPDBGPARAM;
static_assert(sizeof(DBGPARAM) == 64 + 16 * 64 + 4, "debug zone record layout");

KV_BEGIN_C
void NKDbgPrintfW(LPCWSTR lpszFmt, ...);
void OutputDebugStringW(LPCWSTR lpOutputString);
// Records the module's zone record; a DWORD under HKLM "DebugZones" named after the module overrides
// the mask, as on the target.
BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam);
void KvDebugCheckFailed(LPCWSTR module, const char *file, int line);
void DebugBreak(void);
KV_END_C

// Every deliverable has a zone record: its own when it defines one, otherwise a default that the
// build supplies (weak), so DEBUGZONE and DEBUGCHK work everywhere.
extern "C" DBGPARAM dpCurSettings;

#define DEBUGZONE(n) (dpCurSettings.ulZoneMask & (0x00000001u << (n)))
#define DEBUGMSG(cond, printf_exp) ((void)((cond) ? (NKDbgPrintfW printf_exp), 1 : 0))
#define RETAILMSG(cond, printf_exp) ((void)((cond) ? (NKDbgPrintfW printf_exp), 1 : 0))
#define ERRORMSG(cond, printf_exp) ((void)((cond) ? (NKDbgPrintfW printf_exp), 1 : 0))
// A failed consistency check prints its message and execution goes on.
#define DEBUGCHK(exp) \
    ((void)((exp) ? 1 : (KvDebugCheckFailed(dpCurSettings.lpszName, __FILE__, __LINE__), 0)))
#define ASSERT(exp) DEBUGCHK(exp)
