// Debug output: one captured, thread-safe log that keeps everything printed, as UTF-8, exactly as it
// was printed (no separators are added), optionally echoed to stderr; and the debug-zone records of the
// loaded modules.
#include <stdio.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "ce_debug.h"
#include "ce_registry.h"
#include "ce_wstr.h"
#include "kv_internal.h"
#include "wformat.h"

namespace {

struct DebugLog {
    std::mutex lock;
    std::string text;
    std::atomic<bool> echo{false};
    std::atomic<FILE *> sink{nullptr};  // null: stderr
};

// Never destroyed: threads and static destructors of other modules may still print at exit.
DebugLog &Log() {
    static DebugLog *log = new DebugLog;
    return *log;
}

struct ZoneRecords {
    std::mutex lock;
    std::map<HMODULE, LPDBGPARAM> byModule;
};

ZoneRecords &Zones() {
    static ZoneRecords *zones = new ZoneRecords;
    return *zones;
}

const WCHAR kDebugZonesKey[] = u"DebugZones";
const size_t kModuleNameChars = sizeof(DBGPARAM::lpszName) / sizeof(WCHAR);

// The zone mask that HKLM "DebugZones" sets for the module, if it has a DWORD value for it.
bool ZoneMaskOverride(const WCHAR *moduleName, DWORD &mask) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDebugZonesKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = REG_NONE, value = 0, size = sizeof(value);
    LONG rc = RegQueryValueExW(key, moduleName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return false;
    mask = value;
    return true;
}

}  // namespace

namespace kv {

void LogAppend(const std::string &text) {
    DebugLog &log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    log.text += text;
    if (log.echo.load()) {
        FILE *out = log.sink.load();
        out = out ? out : stderr;
        fwrite(text.data(), 1, text.size(), out);
        fflush(out);
    }
}

std::string LogText() {
    DebugLog &log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    return log.text;
}

bool LogContains(const std::string &text) {
    DebugLog &log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    return log.text.find(text) != std::string::npos;
}

// Non-overlapping occurrences; an empty text occurs nowhere.
size_t LogCount(const std::string &text) {
    if (text.empty()) return 0;
    DebugLog &log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    size_t count = 0;
    for (size_t at = log.text.find(text); at != std::string::npos; at = log.text.find(text, at + text.size()))
        ++count;
    return count;
}

void LogClear() {
    DebugLog &log = Log();
    std::lock_guard<std::mutex> g(log.lock);
    log.text.clear();
}

void LogSetEcho(bool echo) { Log().echo.store(echo); }

void LogSetEchoStream(FILE *stream) { Log().sink.store(stream); }

}  // namespace kv

void NKDbgPrintfW(LPCWSTR lpszFmt, ...) {
    std::u16string text;
    va_list ap;
    va_start(ap, lpszFmt);
    int n = kv::FormatW(text, lpszFmt, ap);
    va_end(ap);
    if (n > 0) kv::LogAppend(kv::Utf16ToUtf8(text.data(), text.size()));
}

void OutputDebugStringW(LPCWSTR lpOutputString) {
    if (lpOutputString) kv::LogAppend(kv::Narrow(lpOutputString));
}

BOOL RegisterDbgZones(HMODULE hMod, LPDBGPARAM lpdbgparam) {
    if (!lpdbgparam) return FALSE;
    {
        ZoneRecords &zones = Zones();
        std::lock_guard<std::mutex> g(zones.lock);
        zones.byModule[hMod] = lpdbgparam;
    }
    // The record's name need not be terminated within its array.
    WCHAR name[kModuleNameChars + 1] = {};
    wcsncpy(name, lpdbgparam->lpszName, kModuleNameChars);
    DWORD mask = 0;
    if (name[0] && ZoneMaskOverride(name, mask)) lpdbgparam->ulZoneMask = mask;
    return TRUE;
}

void KvDebugCheckFailed(LPCWSTR module, const char *file, int line) {
    NKDbgPrintfW(u"%s: DEBUGCHK failed in file %hs at line %d \r\n", module, file, line);
}

void DebugBreak(void) { kv::LogAppend("DebugBreak\r\n"); }
