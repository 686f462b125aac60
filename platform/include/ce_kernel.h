// Kernel services: handles, synchronisation objects, threads, time, memory, libraries.
#pragma once

#include "ce_types.h"

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
// A wait reports the signalled handle as WAIT_OBJECT_0 plus its index. With at most 64 handles the
// index ends at 63 (0x3F), below WAIT_ABANDONED (0x80), so the two result ranges can't overlap.
#define MAXIMUM_WAIT_OBJECTS 64

// Thread creation and priorities.
#define CREATE_SUSPENDED 0x00000004u
// A thread that ends with this value (259) can't be told from a running one through
// GetExitCodeThread, so keep it out of exit codes.
#define STILL_ACTIVE 0x00000103u
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7
// THREAD_PRIORITY_NORMAL (3) becomes 248 + 3 = 251, the default below, and THREAD_PRIORITY_IDLE
// (7) becomes 255. A lower number is more urgent on both scales.
#define CE_THREAD_PRIO_256_BASE 248  // SetThreadPriority levels map onto 248..255
#define CE_THREAD_PRIO_DEFAULT 251

// LocalAlloc flags.
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
// 0x0042 is LMEM_ZEROINIT plus bit 0x0002, which has no name of its own here.
#define LHND 0x0042u

// Library entry reasons.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// Event operations of EventModify.
#define EVENT_PULSE 1
#define EVENT_RESET 2
#define EVENT_SET 3

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID lpParameter);
typedef BOOL (*PFN_DLL_ENTRY)(HANDLE hInstance, DWORD dwReason, LPVOID lpReserved);

// A recursive lock embedded in the caller's record; the platform keeps the lock itself.
typedef struct _CRITICAL_SECTION {
    void *impl;
    DWORD owner;
    DWORD depth;
    DWORD reserved[2];
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;
// Holds with 4-byte pointers: 4 + 4 + 4 + 8 = 20. An 8-byte pointer would make the record 24 bytes
// and stop the build.
static_assert(sizeof(CRITICAL_SECTION) == 20, "critical section record is 20 bytes");

KV_BEGIN_C

// Handles and waits.
BOOL CloseHandle(HANDLE hObject);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Releases threads that are already waiting and leaves the event reset; a thread that starts its
// wait just afterwards misses the pulse.
BOOL PulseEvent(HANDLE hEvent);
BOOL EventModify(HANDLE hEvent, DWORD func);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount, LONG lMaximumCount,
                        LPCWSTR lpName);
BOOL ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);

// Threads.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, DWORD dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                    LPDWORD lpThreadId);
DWORD ResumeThread(HANDLE hThread);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
void ExitThread(DWORD dwExitCode);
// Ends a thread that has not started running (created suspended); fails for a running thread.
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
HANDLE GetCurrentThread(void);
DWORD GetCurrentThreadId(void);
HANDLE GetCurrentProcess(void);
DWORD GetCurrentProcessId(void);
// Takes the full 0..255 scale, unlike SetThreadPriority. Passing THREAD_PRIORITY_NORMAL here asks
// for level 3, far more urgent than the 251 it stands for there.
BOOL CeSetThreadPriority(HANDLE hThread, int nPriority);
int CeGetThreadPriority(HANDLE hThread);
BOOL SetThreadPriority(HANDLE hThread, int nPriority);
int GetThreadPriority(HANDLE hThread);
BOOL CeSetThreadQuantum(HANDLE hThread, DWORD dwTime);

// Critical sections (recursive).
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Returns FALSE at once when another thread holds the lock. Each TRUE needs its own
// LeaveCriticalSection.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Time.
void Sleep(DWORD dwMilliseconds);
// The 32-bit count wraps after about 49.7 days. Measure spans by unsigned subtraction: from
// 0xFFFFFFF0 to 0x00000010 gives 0x20, 32 ms, across the wrap.
DWORD GetTickCount(void);

// Last error, per thread.
void SetLastError(DWORD dwErrCode);
DWORD GetLastError(void);

// Local heap.
HANDLE LocalAlloc(UINT uFlags, UINT uBytes);
HANDLE LocalFree(HANDLE hMem);
UINT LocalSize(HANDLE hMem);

// Interlocked operations.
LONG InterlockedIncrement(LONG volatile *lpAddend);
LONG InterlockedDecrement(LONG volatile *lpAddend);
LONG InterlockedExchange(LONG volatile *Target, LONG Value);
// Returns the value before the addition, whereas InterlockedIncrement and InterlockedDecrement
// return the new one.
LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value);
// Stores Exchange if the destination equals Comperand and returns the old value either way; the
// swap took place exactly when the result equals Comperand.
LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comperand);
PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comperand);
PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value);

// Libraries.
HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
BOOL FreeLibrary(HMODULE hLibModule);
FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName);
BOOL DisableThreadLibraryCalls(HMODULE hLibModule);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

KV_END_C

#define CreateEvent CreateEventW
#define CreateSemaphore CreateSemaphoreW
#define CreateMutex CreateMutexW
#define LoadLibrary LoadLibraryW
#define GetProcAddress GetProcAddressW
#define GetModuleFileName GetModuleFileNameW
