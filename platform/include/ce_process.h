// Programs: a program module is started with CreateProcessW; its process handle is waitable and gives
// the exit code of the program's WinMain.
#pragma once

#include "ce_types.h"

#define SW_SHOWNORMAL 1

typedef struct _STARTUPINFOW {
    DWORD cb;
    DWORD reserved[16];
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

// The entry of a program module.
typedef int (*PFN_WINMAIN)(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);

KV_BEGIN_C

// Starts the program named by lpApplicationName (or by the first word of lpCommandLine), "name.exe":
// its WinMain runs on a thread of its own. On the host a program is the module lib<name>.so.
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles, DWORD dwCreationFlags,
                    LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                    LPPROCESS_INFORMATION lpProcessInformation);
// STILL_ACTIVE while the program runs, then the value its WinMain returned.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

KV_END_C

#define CreateProcess CreateProcessW
