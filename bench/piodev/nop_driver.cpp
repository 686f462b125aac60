// A stream driver that does nothing ("NOP1:"): every request succeeds at once. The benchmarks' measure
// of the device manager's own path.
#include "ce_platform.h"

extern "C" {

KV_EXPORT DWORD NOP_Init(LPCWSTR, LPCVOID) { return 1; }
KV_EXPORT BOOL NOP_Deinit(DWORD) { return TRUE; }
KV_EXPORT DWORD NOP_Open(DWORD, DWORD, DWORD) { return 1; }
KV_EXPORT BOOL NOP_Close(DWORD) { return TRUE; }
KV_EXPORT BOOL NOP_IOControl(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) { return TRUE; }

}  // extern "C"
