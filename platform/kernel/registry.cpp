// The registry: one in-memory tree under HKEY_LOCAL_MACHINE.
//
// - Only HKEY_LOCAL_MACHINE has a tree. The other predefined roots are refused with
//   ERROR_INVALID_HANDLE; closing any predefined root is a harmless success.
// - Key and value names compare case-insensitively (ASCII folding) and keep the case they were created
//   with. Sub-key paths split on '\\'; empty components (leading, trailing or doubled separators) are
//   ignored. Sub-keys and values enumerate in insertion order.
// - Opened keys are handles of this module's own table, each counted as RES_REG_KEYS. A handle holds
//   its key alive: when the key (or a parent) is deleted, the handle stays valid for RegCloseKey and every
//   other call on it gives ERROR_FILE_NOT_FOUND. RegClear deletes the whole tree the same way.
// - Access rights (samDesired) are accepted and not enforced.
// - One mutex guards the tree and the handle table.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "ce_platform.h"
#include "kv_internal.h"

namespace {

constexpr WCHAR kPathSeparator = u'\\';
// Handles of this table: multiples of four from here, clear of the predefined roots (0x8000000x).
constexpr uintptr_t kHandleBase = 0x10000000u;
constexpr uintptr_t kHandleStep = 4;

struct Value {
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

struct Key {
    std::u16string name;
    std::vector<std::shared_ptr<Key>> subkeys;  // insertion order
    std::vector<Value> values;                  // insertion order
    bool deleted = false;
};
using KeyPtr = std::shared_ptr<Key>;

struct Registry {
    std::mutex lock;
    KeyPtr hklm = std::make_shared<Key>();
    std::unordered_map<uintptr_t, KeyPtr> handles;
    uintptr_t lastId = 0;
};

// Never destroyed, so that libraries unloading at exit can still close their keys.
Registry &Reg() {
    static Registry *reg = new Registry;
    return *reg;
}

WCHAR FoldAscii(WCHAR c) { return (c >= u'A' && c <= u'Z') ? WCHAR(c - u'A' + u'a') : c; }

bool NamesEqual(const std::u16string &a, const std::u16string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

std::u16string ValueName(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

std::vector<std::u16string> SplitPath(LPCWSTR path) {
    std::vector<std::u16string> parts;
    if (!path) return parts;
    std::u16string part;
    for (const WCHAR *p = path;; ++p) {
        if (*p == kPathSeparator || *p == 0) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (*p == 0) break;
        } else {
            part.push_back(*p);
        }
    }
    return parts;
}

// With the registry lock held: the key behind a handle, or null for an unknown handle.
KeyPtr Resolve(Registry &reg, HKEY h) {
    if (h == HKEY_LOCAL_MACHINE) return reg.hklm;
    auto it = reg.handles.find(reinterpret_cast<uintptr_t>(h));
    return it == reg.handles.end() ? nullptr : it->second;
}

bool IsPredefined(HKEY h) {
    return h == HKEY_CLASSES_ROOT || h == HKEY_CURRENT_USER || h == HKEY_LOCAL_MACHINE || h == HKEY_USERS;
}

// Index of the named sub-key, or -1.
long FindSubkey(const Key &key, const std::u16string &name) {
    for (size_t i = 0; i < key.subkeys.size(); ++i) {
        if (NamesEqual(key.subkeys[i]->name, name)) return long(i);
    }
    return -1;
}

Value *FindValue(Key &key, const std::u16string &name) {
    for (Value &v : key.values) {
        if (NamesEqual(v.name, name)) return &v;
    }
    return nullptr;
}

// Follows parts[0..count) from key; null when a component is missing.
KeyPtr Walk(KeyPtr key, const std::vector<std::u16string> &parts, size_t count) {
    for (size_t i = 0; i < count && key; ++i) {
        long idx = FindSubkey(*key, parts[i]);
        key = idx < 0 ? nullptr : key->subkeys[size_t(idx)];
    }
    return key;
}

// Marks a detached sub-tree deleted and drops its contents; open handles keep their own key records.
void MarkDeleted(Key &key) {
    key.deleted = true;
    key.values.clear();
    for (KeyPtr &sub : key.subkeys) MarkDeleted(*sub);
    key.subkeys.clear();
}

// Enters key into the handle table (may throw bad_alloc, leaving the table as it was).
HKEY NewHandle(Registry &reg, const KeyPtr &key) {
    uintptr_t h = kHandleBase + (reg.lastId + 1) * kHandleStep;
    reg.handles.emplace(h, key);
    ++reg.lastId;
    kv::Track(kv::RES_REG_KEYS, +1);
    return reinterpret_cast<HKEY>(h);
}

// Looks up a live key for an operation: ERROR_INVALID_HANDLE or ERROR_FILE_NOT_FOUND when there is none.
LONG LiveKey(Registry &reg, HKEY h, KeyPtr *out) {
    *out = Resolve(reg, h);
    if (!*out) return ERROR_INVALID_HANDLE;
    if ((*out)->deleted) return ERROR_FILE_NOT_FOUND;
    return ERROR_SUCCESS;
}

// The platform's rules for returning value data into (lpData, lpcbData). Writes nothing when the
// buffer is short.
LONG CopyData(const Value &v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    DWORD size = DWORD(v.data.size());
    if (lpType) *lpType = v.type;
    if (!lpcbData) return ERROR_SUCCESS;
    if (!lpData) {
        *lpcbData = size;
        return ERROR_SUCCESS;
    }
    if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
    }
    if (size) std::memcpy(lpData, v.data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
}

// Copies a name into a caller buffer of *lpcch characters (room for the terminator included). On
// success *lpcch is the length without the terminator; when the buffer is short nothing is written
// and *lpcch is the size needed, terminator included.
bool NameFits(const std::u16string &name, DWORD cch) { return cch > name.size(); }

void CopyName(const std::u16string &name, LPWSTR out, LPDWORD lpcch) {
    std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
    out[name.size()] = 0;
    *lpcch = DWORD(name.size());
}

}  // namespace

extern "C" {

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
    if (kv::FaultCheck("RegOpenKeyExW", lpSubKey)) return ERROR_FILE_NOT_FOUND;
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Registry &reg = Reg();
    try {
        std::vector<std::u16string> parts = SplitPath(lpSubKey);
        std::lock_guard<std::mutex> g(reg.lock);
        KeyPtr base;
        LONG rc = LiveKey(reg, hKey, &base);
        if (rc != ERROR_SUCCESS) return rc;
        KeyPtr key = Walk(base, parts, parts.size());
        if (!key) return ERROR_FILE_NOT_FOUND;
        *phkResult = NewHandle(reg, key);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition) {
    if (kv::FaultCheck("RegCreateKeyExW", lpSubKey)) return ERROR_NOT_ENOUGH_MEMORY;
    if (!phkResult || !lpSubKey) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Registry &reg = Reg();
    try {
        std::vector<std::u16string> parts = SplitPath(lpSubKey);
        std::lock_guard<std::mutex> g(reg.lock);
        KeyPtr base;
        LONG rc = LiveKey(reg, hKey, &base);
        if (rc != ERROR_SUCCESS) return rc;
        // Deepest existing key on the path.
        size_t have = 0;
        KeyPtr parent = base;
        while (have < parts.size()) {
            long idx = FindSubkey(*parent, parts[have]);
            if (idx < 0) break;
            parent = parent->subkeys[size_t(idx)];
            ++have;
        }
        if (have == parts.size()) {
            *phkResult = NewHandle(reg, parent);
            if (lpdwDisposition) *lpdwDisposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        // Build the missing part of the path off the tree, so that a failed allocation leaves the tree
        // as it was, then attach it in one step that cannot fail.
        KeyPtr top = std::make_shared<Key>();
        top->name = parts[have];
        KeyPtr leaf = top;
        for (size_t i = have + 1; i < parts.size(); ++i) {
            KeyPtr next = std::make_shared<Key>();
            next->name = parts[i];
            leaf->subkeys.push_back(next);
            leaf = next;
        }
        parent->subkeys.reserve(parent->subkeys.size() + 1);
        *phkResult = NewHandle(reg, leaf);
        parent->subkeys.push_back(top);
        if (lpdwDisposition) *lpdwDisposition = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (kv::FaultCheck("RegQueryValueExW", lpValueName)) return ERROR_FILE_NOT_FOUND;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    Registry &reg = Reg();
    try {
        std::u16string name = ValueName(lpValueName);
        std::lock_guard<std::mutex> g(reg.lock);
        KeyPtr key;
        LONG rc = LiveKey(reg, hKey, &key);
        if (rc != ERROR_SUCCESS) return rc;
        const Value *v = FindValue(*key, name);
        if (!v) return ERROR_FILE_NOT_FOUND;
        return CopyData(*v, lpType, lpData, lpcbData);
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                    DWORD cbData) {
    if (kv::FaultCheck("RegSetValueExW", lpValueName)) return ERROR_NOT_ENOUGH_MEMORY;
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    Registry &reg = Reg();
    try {
        std::u16string name = ValueName(lpValueName);
        std::vector<BYTE> bytes(lpData, lpData + cbData);
        std::lock_guard<std::mutex> g(reg.lock);
        KeyPtr key;
        LONG rc = LiveKey(reg, hKey, &key);
        if (rc != ERROR_SUCCESS) return rc;
        if (Value *v = FindValue(*key, name)) {
            v->type = dwType;
            v->data.swap(bytes);
        } else {
            key->values.push_back(Value{std::move(name), dwType, std::move(bytes)});
        }
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                   LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime) {
    if (!lpName || !lpcchName) return ERROR_INVALID_PARAMETER;
    Registry &reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    KeyPtr key;
    LONG rc = LiveKey(reg, hKey, &key);
    if (rc != ERROR_SUCCESS) return rc;
    if (dwIndex >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
    const std::u16string &name = key->subkeys[dwIndex]->name;
    if (!NameFits(name, *lpcchName)) {
        *lpcchName = DWORD(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    CopyName(name, lpName, lpcchName);
    // Keys carry no class and no write time.
    if (lpClass && lpcchClass && *lpcchClass) lpClass[0] = 0;
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = FILETIME{};
    return ERROR_SUCCESS;
}

LONG RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (!lpValueName || !lpcchValueName) return ERROR_INVALID_PARAMETER;
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    Registry &reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    KeyPtr key;
    LONG rc = LiveKey(reg, hKey, &key);
    if (rc != ERROR_SUCCESS) return rc;
    if (dwIndex >= key->values.size()) return ERROR_NO_MORE_ITEMS;
    const Value &v = key->values[dwIndex];
    // Both checks first, so that a short buffer of either kind leaves both buffers untouched.
    bool nameFits = NameFits(v.name, *lpcchValueName);
    bool dataFits = !lpData || *lpcbData >= v.data.size();
    if (!nameFits || !dataFits) {
        if (!nameFits) *lpcchValueName = DWORD(v.name.size() + 1);
        if (!dataFits) *lpcbData = DWORD(v.data.size());
        if (lpType) *lpType = v.type;
        return ERROR_MORE_DATA;
    }
    CopyName(v.name, lpValueName, lpcchValueName);
    return CopyData(v, lpType, lpData, lpcbData);
}

LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey) {
    Registry &reg = Reg();
    try {
        std::vector<std::u16string> parts = SplitPath(lpSubKey);
        // The key a handle names cannot delete itself, nor can a root be deleted.
        if (parts.empty()) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> g(reg.lock);
        KeyPtr base;
        LONG rc = LiveKey(reg, hKey, &base);
        if (rc != ERROR_SUCCESS) return rc;
        KeyPtr parent = Walk(base, parts, parts.size() - 1);
        if (!parent) return ERROR_FILE_NOT_FOUND;
        long idx = FindSubkey(*parent, parts.back());
        if (idx < 0) return ERROR_FILE_NOT_FOUND;
        KeyPtr victim = parent->subkeys[size_t(idx)];
        parent->subkeys.erase(parent->subkeys.begin() + idx);
        MarkDeleted(*victim);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
    Registry &reg = Reg();
    try {
        std::u16string name = ValueName(lpValueName);
        std::lock_guard<std::mutex> g(reg.lock);
        KeyPtr key;
        LONG rc = LiveKey(reg, hKey, &key);
        if (rc != ERROR_SUCCESS) return rc;
        auto it = std::find_if(key->values.begin(), key->values.end(),
                               [&](const Value &v) { return NamesEqual(v.name, name); });
        if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
        key->values.erase(it);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

LONG RegCloseKey(HKEY hKey) {
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    Registry &reg = Reg();
    KeyPtr released;  // freed after the lock is dropped
    {
        std::lock_guard<std::mutex> g(reg.lock);
        auto it = reg.handles.find(reinterpret_cast<uintptr_t>(hKey));
        if (it == reg.handles.end()) return ERROR_INVALID_HANDLE;
        released = std::move(it->second);
        reg.handles.erase(it);
    }
    kv::Track(kv::RES_REG_KEYS, -1);
    return ERROR_SUCCESS;
}

}  // extern "C"

namespace kv {

// Deletes every key and value. Keys still open stay valid handles on deleted keys.
void RegClear() {
    Registry &reg = Reg();
    std::lock_guard<std::mutex> g(reg.lock);
    Key &root = *reg.hklm;
    root.values.clear();
    for (KeyPtr &sub : root.subkeys) MarkDeleted(*sub);
    root.subkeys.clear();
}

}  // namespace kv
