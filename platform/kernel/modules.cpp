// Libraries: "name.dll" stands for lib<name>.so in the library directory. The library entry recorded by
// the build is called with attach on the first load and detach on the last unload.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>

#include "kv_internal.h"

// Loads shared objects for callers that ask for a DLL by name and hands out the address of a
// KvModule_ record as the module handle. LoadLibraryW reduces the name to a key, looks it up in
// one map and either raises the count of the record found or opens the file and runs its entry.
// FreeLibrary undoes this once the count reaches zero. The other calls that take a module handle
// look it up through Find before they touch the record. One recursive mutex guards the map, the
// records and the library directory.
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_DLL_INIT_FAILED 1114L

struct KvModule_ {
    std::string dllName;  // lower case, "spibus.dll"
    void *dl = nullptr;
    unsigned refs = 0;
    PFN_DLL_ENTRY entry = nullptr;
    bool threadCallsDisabled = false;
};

namespace kv {
namespace {
struct Modules {
    std::recursive_mutex mu;  // a library entry may load other libraries
    std::map<std::string, KvModule_ *> byName;
    std::string libDir;
};
Modules &M() {
    static Modules *m = new Modules;
    return *m;
}

std::string DefaultLibDir() {
    // KV_LIBDIR wins when it is set and not empty.
    const char *env = getenv("KV_LIBDIR");
    if (env && *env) return env;
    Dl_info info;
    // dladdr names the image that contains this function, so libraries are looked for beside it:
    // /opt/kv/libhost.so yields /opt/kv.
    if (dladdr((void *)&DefaultLibDir, &info) && info.dli_fname) {
        std::string path = info.dli_fname;
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) return path.substr(0, slash);
    }
    return ".";
}

// "\\Windows\\SPIBus.DLL" -> "spibus.dll"; a name without extension gets ".dll".
std::string DllKey(const std::u16string &name) {
    std::string n = Narrow(name.c_str());
    size_t slash = n.find_last_of("\\/");
    if (slash != std::string::npos) n = n.substr(slash + 1);
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return (char)tolower(c); });
    // The length test comes first because size() - 4 would wrap for a shorter name. Another
    // extension is kept, so foo.drv becomes foo.drv.dll.
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".dll") != 0) n += ".dll";
    return n;
}

// Compares addresses without dereferencing h, so a stale handle gives null instead of a read of
// freed memory. Call it with the mutex held.
KvModule_ *Find(HMODULE h) {
    for (auto &kv : M().byName)
        if (kv.second == h) return kv.second;
    return nullptr;
}
}  // namespace

void SetLibraryDir(const std::string &dir) {
    std::lock_guard<std::recursive_mutex> lk(M().mu);
    M().libDir = dir;
}

std::string LibraryDir() {
    std::lock_guard<std::recursive_mutex> lk(M().mu);
    // An empty directory means none has been chosen yet; the default is then worked out and kept
    // for later loads.
    if (M().libDir.empty()) M().libDir = DefaultLibDir();
    return M().libDir;
}

}  // namespace kv

using namespace kv;

extern "C" {

HMODULE LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (FaultCheck("LoadLibraryW", lpLibFileName)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string key = DllKey(lpLibFileName);
    std::lock_guard<std::recursive_mutex> lk(M().mu);
    auto it = M().byName.find(key);
    if (it != M().byName.end()) {
        ++it->second->refs;
        return it->second;
    }
    // The last four characters are the .dll that DllKey guarantees: spibus.dll becomes
    // libspibus.so in the library directory.
    std::string path = LibraryDir() + "/lib" + key.substr(0, key.size() - 4) + ".so";
    void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        LogAppend("LoadLibraryW: cannot load " + key + ": " + dlerror() + "\r\n");
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    KvModule_ *m = new KvModule_;
    m->dllName = key;
    m->dl = dl;
    m->refs = 1;
    // The symbol is a variable that holds the entry's address, hence the extra dereference. A
    // library without it still loads, with no attach or detach call.
    auto entry = (const PFN_DLL_ENTRY *)dlsym(dl, "KvLibraryEntry");
    m->entry = entry ? *entry : nullptr;
    // Registered before the entry runs, so a nested load of the same name finds this record and
    // does not open the library twice.
    M().byName[key] = m;
    Track(RES_MODULES, +1);
    if (m->entry && !m->entry((HANDLE)m, DLL_PROCESS_ATTACH, nullptr)) {
        LogAppend("LoadLibraryW: the entry of " + key + " refused the attach\r\n");
        M().byName.erase(key);
        dlclose(dl);
        delete m;
        Track(RES_MODULES, -1);
        SetLastError(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    return m;
}

BOOL FreeLibrary(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> lk(M().mu);
    KvModule_ *m = Find(hLibModule);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (--m->refs > 0) return TRUE;
    // The detach must run while the library is still mapped, and the map entry must go before the
    // record that holds its key is deleted.
    if (m->entry) m->entry((HANDLE)m, DLL_PROCESS_DETACH, nullptr);
    M().byName.erase(m->dllName);
    dlclose(m->dl);
    delete m;
    Track(RES_MODULES, -1);
    return TRUE;
}

FARPROC GetProcAddressW(HMODULE hModule, LPCWSTR lpProcName) {
    if (!lpProcName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (FaultCheck("GetProcAddressW", lpProcName)) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lk(M().mu);
    KvModule_ *m = Find(hModule);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    void *p = dlsym(m->dl, Narrow(lpProcName).c_str());
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return (FARPROC)p;
}

BOOL DisableThreadLibraryCalls(HMODULE hLibModule) {
    std::lock_guard<std::recursive_mutex> lk(M().mu);
    KvModule_ *m = Find(hLibModule);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    m->threadCallsDisabled = true;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string name;
    {
        std::lock_guard<std::recursive_mutex> lk(M().mu);
        KvModule_ *m = hModule ? Find(hModule) : nullptr;
        if (hModule && !m) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        name = m ? "\\Windows\\" + m->dllName : "\\Windows\\kvboard.exe";
    }
    std::u16string w = Widen(name.c_str());
    if (!lpFilename || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The terminator needs room too: a 19-character name fits in 20 units. With nSize 5, four
    // characters and a null are written and 5 is returned.
    if (w.size() + 1 > nSize) {
        std::copy(w.begin(), w.begin() + (nSize - 1), lpFilename);
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::copy(w.begin(), w.end(), lpFilename);
    lpFilename[w.size()] = 0;
    return (DWORD)w.size();
}

}  // extern "C"
