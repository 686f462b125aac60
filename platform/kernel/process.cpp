// Programs: CreateProcessW loads a program module ("calstart.exe" is libcalstart.so in the library
// directory) and runs its WinMain on a thread of its own inside this process, where the registry and
// the window system's stand-ins live. The process handle is a second handle to that thread: waiting on
// it waits for WinMain to return and its exit code is WinMain's result. The module is unloaded when
// WinMain returns.
#include <string>

#include "ce_kernel.h"
#include "ce_process.h"
#include "kv_internal.h"

namespace kv {
namespace {

const char16_t kProgramSuffix[] = u".exe";
const char16_t kLibrarySuffix[] = u".dll";
const char16_t kEntryName[] = u"WinMain";

struct ProgramStart {
    HMODULE module;
    PFN_WINMAIN entry;
    std::u16string commandLine;
};

// "\\Windows\\calstart.exe arg" -> "calstart.dll"; null when no program is named.
bool ModuleName(LPCWSTR application, LPCWSTR commandLine, std::u16string *name, std::u16string *args) {
    std::u16string program;
    if (application && *application) {
        program = application;
        if (commandLine) *args = commandLine;
    } else if (commandLine && *commandLine) {
        std::u16string line = commandLine;
        size_t space = line.find(u' ');
        program = line.substr(0, space);
        if (space != std::u16string::npos) *args = line.substr(space + 1);
    } else {
        return false;
    }
    size_t slash = program.find_last_of(u"\\/");
    if (slash != std::u16string::npos) program = program.substr(slash + 1);
    const size_t suffix = sizeof kProgramSuffix / sizeof kProgramSuffix[0] - 1;
    if (program.size() > suffix) {
        std::u16string tail = program.substr(program.size() - suffix);
        for (char16_t &c : tail) c = (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
        if (tail == kProgramSuffix) program.resize(program.size() - suffix);
    }
    if (program.empty()) return false;
    *name = program + kLibrarySuffix;
    return true;
}

DWORD RunProgram(LPVOID param) {
    ProgramStart *start = static_cast<ProgramStart *>(param);
    int code = start->entry(start->module, nullptr, &start->commandLine[0], SW_SHOWNORMAL);
    FreeLibrary(start->module);
    delete start;
    return DWORD(code);
}

}  // namespace
}  // namespace kv

using namespace kv;

extern "C" BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                               LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                               LPPROCESS_INFORMATION lpProcessInformation) {
    if (FaultCheck("CreateProcessW", lpApplicationName)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::u16string dll, args;
    if (!ModuleName(lpApplicationName, lpCommandLine, &dll, &args)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    PFN_WINMAIN entry =
        reinterpret_cast<PFN_WINMAIN>(reinterpret_cast<void (*)(void)>(GetProcAddressW(module, kEntryName)));
    if (!entry) {
        LogAppend("CreateProcessW: " + Narrow(dll.c_str()) + " has no WinMain\r\n");
        FreeLibrary(module);
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    ProgramStart *start = new ProgramStart{module, entry, args};
    DWORD tid = 0;
    HANDLE thread = CreateThread(nullptr, 0, RunProgram, start, CREATE_SUSPENDED, &tid);
    if (!thread) {
        DWORD err = GetLastError();
        delete start;
        FreeLibrary(module);
        SetLastError(err);
        return FALSE;
    }
    HANDLE process = nullptr;
    if (lpProcessInformation) {
        KObject *object = HandleGet(thread);  // the reference the second handle takes over
        process = object ? HandleOpen(object) : nullptr;
        if (!process) {
            // Nothing has run yet: the thread ends at once without entering the program.
            start->entry = [](HINSTANCE, HINSTANCE, LPWSTR, int) { return 0; };
            ResumeThread(thread);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    ResumeThread(thread);
    if (!lpProcessInformation) {
        CloseHandle(thread);
        return TRUE;
    }
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = tid;
    lpProcessInformation->dwThreadId = tid;
    return TRUE;
}

extern "C" BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    return GetExitCodeThread(hProcess, lpExitCode);
}
