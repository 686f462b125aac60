// Device manager: activates stream drivers from their registry keys, names them "PFXn:", creates their
// active keys and routes file handles on the device names to the driver's entry points.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kv_internal.h"

namespace kv {
namespace {

// Loads driver libraries named by registry keys, runs their Init, and carries file calls on the
// resulting devices to the driver's functions until the device is taken down. Activation reserves
// a name, loads the library, resolves its entries, writes an active key and opens the device for
// use only after Init succeeds. Opening a device yields a File holding the driver's open context,
// and later calls on it run under a Call, which counts threads inside the driver. Deactivation
// first refuses new work, then waits for open handles and counted calls to go before Deinit and
// unloading. One mutex guards the shared list and the device states.
typedef DWORD (*PFN_INIT)(LPCWSTR, LPCVOID);
typedef BOOL (*PFN_CTX)(DWORD);
typedef DWORD (*PFN_OPEN)(DWORD, DWORD, DWORD);
typedef DWORD (*PFN_READ)(DWORD, LPVOID, DWORD);
typedef DWORD (*PFN_WRITE)(DWORD, LPCVOID, DWORD);
typedef DWORD (*PFN_SEEK)(DWORD, LONG, WORD);
typedef BOOL (*PFN_IOCTL)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
typedef void (*PFN_POWER)(DWORD);

// Device handles are this tag combined with the device id, so id 3 gives 0x00D00003. They name an
// activated device and are looked up in the device list, unlike the file handles that DeviceOpen
// returns.
const uintptr_t kDeviceHandleTag = 0x00D00000u;
// Limits only the automatic search for a free index; an index from the registry is not checked
// against it.
const DWORD kMaxIndex = 9;

// A null pointer means the driver has no such entry. Activation insists on init and deinit; the
// other entries are tested before each use.
struct Entries {
    PFN_INIT init = nullptr;
    // One signature serves two kinds of context: deinit and preDeinit get the device context from
    // Init, close and preClose get the open context from Open.
    PFN_CTX deinit = nullptr, preDeinit = nullptr, close = nullptr, preClose = nullptr;
    PFN_OPEN open = nullptr;
    PFN_READ read = nullptr;
    PFN_WRITE write = nullptr;
    PFN_SEEK seek = nullptr;
    PFN_IOCTL ioctl = nullptr;
    PFN_POWER powerUp = nullptr, powerDown = nullptr;
};

struct Device {
    unsigned id = 0;
    std::u16string deviceKey, activeKey, name, prefix, dll;
    DWORD index = 0;
    HMODULE module = nullptr;
    Entries e;
    DWORD context = 0;
    // Guarded by DevMgr::mu.
    bool active = false;     // false once deactivation starts: new opens and calls are refused
    bool deinitDue = false;  // deactivated: the deinit runs once no handle is open and no call is in flight
    unsigned inflight = 0;   // calls inside the driver that belong to no handle (power, the pre-deinit)
    unsigned openHandles = 0;  // opens in flight and handles whose driver close has not run yet
};

struct DevMgr {
    std::mutex mu;
    std::vector<std::shared_ptr<Device>> devices;  // active devices, in activation order: they own their names
    unsigned nextId = 1;
    unsigned nextActive = 1;
    std::vector<BootEntry> bootLog;
};
DevMgr &D() {
    // Never freed, so a handle closed late in process exit still finds the mutex and the list.
    static DevMgr *d = new DevMgr;
    return *d;
}

void FinishDeactivation(const std::shared_ptr<Device> &d);

// With the lock held: a deactivated device whose last handle closed and whose last call returned is
// finished by the caller (true), exactly once.
bool TakeFinish(Device &d) {
    if (!d.deinitDue || d.openHandles != 0 || d.inflight != 0) return false;
    d.deinitDue = false;
    return true;
}

// One handle or call of the device ends (count is openHandles or inflight); the last one of a
// deactivated device runs its deinit.
void Drop(const std::shared_ptr<Device> &dev, unsigned Device::*count) {
    bool finish;
    {
        std::lock_guard<std::mutex> lk(D().mu);
        --((*dev).*count);
        finish = TakeFinish(*dev);
    }
    if (finish) FinishDeactivation(dev);
}

// An open handle on a device. CloseHandle marks it closed and calls the driver's pre-close at once;
// the driver's close runs when the last call on the handle (the pre-close included) has returned.
class File : public KObject {
public:
    File(std::shared_ptr<Device> d, DWORD ctx) : KObject(ObjType::File), dev(std::move(d)), openCtx(ctx) {}
    std::shared_ptr<Device> dev;
    DWORD openCtx;
    bool closed = false;    // guarded by DevMgr::mu: no new call reaches the driver
    unsigned inflight = 0;  // guarded by DevMgr::mu: calls on this handle inside the driver
    void HandleClosed() override;
};

// The driver's close of an open context; the device's deinit follows when that was the last handle of
// a deactivated device.
void CloseContext(const std::shared_ptr<Device> &dev, DWORD openCtx) {
    if (dev->e.close) dev->e.close(openCtx);
    Drop(dev, &Device::openHandles);
}

// One call on a handle: refused (error 6) once the handle is closed or the device deactivated. The last
// call out of a closed handle runs the driver's close, keeping the call's own last error.
class FileCall {
public:
    explicit FileCall(File *f, bool closing = false) : f_(f) {
        std::lock_guard<std::mutex> lk(D().mu);
        if (closing) {
            f_->closed = true;
            ok_ = true;
        } else {
            ok_ = !f_->closed && f_->dev->active;
        }
        if (ok_) ++f_->inflight;
    }
    ~FileCall() {
        if (!ok_) return;
        bool last;
        {
            std::lock_guard<std::mutex> lk(D().mu);
            last = --f_->inflight == 0 && f_->closed;
        }
        if (last) {
            DWORD err = GetLastError();
            CloseContext(f_->dev, f_->openCtx);
            SetLastError(err);
        }
    }
    FileCall(const FileCall &) = delete;
    FileCall &operator=(const FileCall &) = delete;
    bool ok() const { return ok_; }

private:
    File *f_;
    bool ok_;
};

// A device call that belongs to no handle (power): refused once deactivation has started; the deinit
// waits for it.
class DeviceCall {
public:
    explicit DeviceCall(const std::shared_ptr<Device> &d) : d_(d) {
        std::lock_guard<std::mutex> lk(D().mu);
        ok_ = d_->active;
        if (ok_) ++d_->inflight;
    }
    ~DeviceCall() {
        if (ok_) Drop(d_, &Device::inflight);
    }
    DeviceCall(const DeviceCall &) = delete;
    DeviceCall &operator=(const DeviceCall &) = delete;
    bool ok() const { return ok_; }

private:
    std::shared_ptr<Device> d_;
    bool ok_;
};

// The pre-close runs at once, as a call on the handle, so the close waits for it as for any other call.
void File::HandleClosed() {
    FileCall c(this, true);
    if (dev->e.preClose) dev->e.preClose(openCtx);
}

std::u16string W(const char *s) { return Widen(s); }

bool QueryString(HKEY k, const char16_t *name, std::u16string *out) {
    WCHAR buf[MAX_PATH] = {};
    // One character of the zeroed buffer is held back, so the text is terminated even if the
    // stored value is not. A value that does not fit fails like a missing one.
    DWORD type = 0, size = sizeof(buf) - sizeof(WCHAR);
    if (RegQueryValueExW(k, name, nullptr, &type, (LPBYTE)buf, &size) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    *out = buf;
    return true;
}

bool QueryDword(HKEY k, const char16_t *name, DWORD *out) {
    DWORD type = 0, size = sizeof(DWORD), v = 0;
    // A failed read leaves *out alone, so callers' defaults stand, such as flags of 0 in Activate.
    if (RegQueryValueExW(k, name, nullptr, &type, (LPBYTE)&v, &size) != ERROR_SUCCESS || type != REG_DWORD)
        return false;
    *out = v;
    return true;
}

template <class F>
F Entry(HMODULE m, const std::u16string &prefix, const char *name) {
    // Prefix "COM" and name "Init" give "COM_Init"; with an empty prefix the plain "Init" is
    // looked up.
    std::u16string full = prefix.empty() ? W(name) : prefix + u"_" + W(name);
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddressW(m, full.c_str())));
}

void ResolveEntries(Device &d, bool naked) {
    // Naked entries drop the prefix only from the function names; the device name still uses it.
    std::u16string p = naked ? u"" : d.prefix;
    d.e.init = Entry<PFN_INIT>(d.module, p, "Init");
    d.e.deinit = Entry<PFN_CTX>(d.module, p, "Deinit");
    d.e.preDeinit = Entry<PFN_CTX>(d.module, p, "PreDeinit");
    d.e.open = Entry<PFN_OPEN>(d.module, p, "Open");
    d.e.close = Entry<PFN_CTX>(d.module, p, "Close");
    d.e.preClose = Entry<PFN_CTX>(d.module, p, "PreClose");
    d.e.read = Entry<PFN_READ>(d.module, p, "Read");
    d.e.write = Entry<PFN_WRITE>(d.module, p, "Write");
    d.e.seek = Entry<PFN_SEEK>(d.module, p, "Seek");
    d.e.ioctl = Entry<PFN_IOCTL>(d.module, p, "IOControl");
    d.e.powerUp = Entry<PFN_POWER>(d.module, p, "PowerUp");
    d.e.powerDown = Entry<PFN_POWER>(d.module, p, "PowerDown");
}

// The caller must hold the mutex. Devices still in Init or waiting for their last close are listed
// too, so their names count as taken.
bool NameTaken(const std::u16string &name) {
    for (auto &d : D().devices)
        if (_wcsicmp(d->name.c_str(), name.c_str()) == 0) return true;
    return false;
}

// Picks the device index (the registry's, else the first free one from 1) and reserves the name by
// listing the device; calls are refused until Init has returned.
bool Reserve(const std::shared_ptr<Device> &dp, bool haveIndex) {
    std::lock_guard<std::mutex> lk(D().mu);
    Device &d = *dp;
    // Runs under the lock taken above, so the name check and the listing are one step and two
    // activations cannot both get the same name.
    auto list = [&] {
        d.id = D().nextId++;
        D().devices.push_back(dp);
        return true;
    };
    // Without a prefix the device gets no name. It is listed with an id but cannot be opened
    // through CreateFileW, which demands a trailing colon.
    if (d.prefix.empty()) return list();
    // A registry index makes this a single try. Otherwise 1 to 9 are tried: with "COM1:" taken,
    // prefix "COM" gets "COM2:", and with all nine taken the activation fails.
    for (DWORD i = haveIndex ? d.index : 1; i <= (haveIndex ? d.index : kMaxIndex); ++i) {
        WCHAR name[16];
        swprintf(name, u"%s%u:", d.prefix.c_str(), i);
        if (!NameTaken(name)) {
            d.index = i;
            d.name = name;
            return list();
        }
    }
    return false;
}

// "Drivers\\Active\\NN" with "Key", "Name" and the caller's extra values.
bool CreateActiveKey(Device &d, const REGINI *reg, DWORD cReg) {
    unsigned n;
    {
        std::lock_guard<std::mutex> lk(D().mu);
        // The number is used up even if the activation fails later, so active key paths are not
        // reused within a run.
        n = D().nextActive++;
    }
    WCHAR path[64];
    // The number is padded to two digits: 7 gives "07", 12 gives "12".
    swprintf(path, u"%s\\%02u", DEVLOAD_ACTIVE_KEY, n);
    HKEY k = nullptr;
    DWORD disp = 0;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &k, &disp) != ERROR_SUCCESS)
        return false;
    // Set only once the key exists, because DeleteActiveKey takes an empty path to mean there is
    // nothing to delete.
    d.activeKey = path;
    RegSetValueExW(k, DEVLOAD_DEVKEY_VALNAME, 0, REG_SZ, (const BYTE *)d.deviceKey.c_str(),
                   (DWORD)((d.deviceKey.size() + 1) * sizeof(WCHAR)));
    if (!d.name.empty())
        RegSetValueExW(k, DEVLOAD_DEVNAME_VALNAME, 0, REG_SZ, (const BYTE *)d.name.c_str(),
                       (DWORD)((d.name.size() + 1) * sizeof(WCHAR)));
    // These come last, so an extra value with the same name as one written above replaces it.
    for (DWORD i = 0; reg && i < cReg; ++i)
        RegSetValueExW(k, reg[i].lpszVal, 0, reg[i].dwType, reg[i].pData, reg[i].dwLen);
    RegCloseKey(k);
    return true;
}

// With the lock held: the device leaves the list and its name is free.
void UnlistLocked(const std::shared_ptr<Device> &d) {
    auto it = std::find(D().devices.begin(), D().devices.end(), d);
    if (it != D().devices.end()) D().devices.erase(it);
}

void Unreserve(const std::shared_ptr<Device> &d) {
    std::lock_guard<std::mutex> lk(D().mu);
    UnlistLocked(d);
}

void DeleteActiveKey(const Device &d) {
    if (!d.activeKey.empty()) RegDeleteKeyW(HKEY_LOCAL_MACHINE, d.activeKey.c_str());
}

void Fail(std::string *why, const std::string &text) {
    if (why) *why = text;
}

HANDLE Activate(LPCWSTR devKey, const REGINI *reg, DWORD cReg, LPVOID param, std::string *why) {
    HKEY k = nullptr;
    if (!devKey || RegOpenKeyExW(HKEY_LOCAL_MACHINE, devKey, 0, 0, &k) != ERROR_SUCCESS) {
        Fail(why, "device key not found");
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto d = std::make_shared<Device>();
    d->deviceKey = devKey;
    DWORD flags = 0;
    bool haveDll = QueryString(k, DEVLOAD_DLLNAME_VALNAME, &d->dll);
    QueryString(k, DEVLOAD_PREFIX_VALNAME, &d->prefix);
    bool haveIndex = QueryDword(k, DEVLOAD_INDEX_VALNAME, &d->index);
    QueryDword(k, DEVLOAD_FLAGS_VALNAME, &flags);
    RegCloseKey(k);
    if (!haveDll) {
        Fail(why, "no \"Dll\" value");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!Reserve(d, haveIndex)) {
        Fail(why, "device name in use");
        SetLastError(ERROR_ALREADY_EXISTS);
        return nullptr;
    }
    d->module = LoadLibraryW(d->dll.c_str());
    if (!d->module) {
        Unreserve(d);
        Fail(why, "library not loaded");
        return nullptr;
    }
    ResolveEntries(*d, (flags & DEVFLAGS_NAKEDENTRIES) != 0 || d->prefix.empty());
    // Without its Deinit entry a driver could never be unloaded: both are required.
    if (!d->e.init || !d->e.deinit || !CreateActiveKey(*d, reg, cReg)) {
        Fail(why, !d->e.init ? "no Init entry" : !d->e.deinit ? "no Deinit entry" : "active key not created");
        Unreserve(d);
        FreeLibrary(d->module);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    d->context = d->e.init(d->activeKey.c_str(), param);
    if (d->context == 0) {
        DWORD err = GetLastError();
        Unreserve(d);
        DeleteActiveKey(*d);
        FreeLibrary(d->module);
        Fail(why, "Init failed");
        SetLastError(err != ERROR_SUCCESS ? err : (DWORD)ERROR_GEN_FAILURE);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lk(D().mu);
        d->active = true;
    }
    Track(RES_DEVICES, +1);
    return (HANDLE)(kDeviceHandleTag | d->id);
}

std::shared_ptr<Device> FindByHandle(HANDLE h) {
    std::lock_guard<std::mutex> lk(D().mu);
    for (auto &d : D().devices)
        if ((HANDLE)(kDeviceHandleTag | d->id) == h) return d;
    return nullptr;
}

// The driver's deinit, once the deactivated device has no handle open and no call in flight; then its
// active key and its library go.
void FinishDeactivation(const std::shared_ptr<Device> &d) {
    if (!d->e.deinit(d->context)) {
        LogAppend("DEVMGR: " + Narrow(d->deviceKey.c_str()) + ": Deinit refused with no handle open\r\n");
    }
    DeleteActiveKey(*d);
    FreeLibrary(d->module);
    d->module = nullptr;
    Track(RES_DEVICES, -1);
}

// The device takes no new opens or calls from now on and its name is free for a new activation at once.
// The driver's pre-deinit runs now; its deinit too when no handle is open and no call is in flight,
// otherwise the last close or the last call out runs it, and this returns at once.
bool Deactivate(const std::shared_ptr<Device> &d) {
    {
        std::lock_guard<std::mutex> lk(D().mu);
        if (!d->active) return false;
        d->active = false;
        d->deinitDue = true;
        ++d->inflight;  // the pre-deinit below
        UnlistLocked(d);
    }
    if (d->e.preDeinit) d->e.preDeinit(d->context);
    Drop(d, &Device::inflight);
    return true;
}

// Returns a copy, so callers can run driver code and deactivate devices without holding the lock
// or walking a list that changes.
std::vector<std::shared_ptr<Device>> ActiveDevices() {
    std::lock_guard<std::mutex> lk(D().mu);
    std::vector<std::shared_ptr<Device>> v;
    for (auto &d : D().devices)
        if (d->active) v.push_back(d);
    return v;
}

File *FileOf(HANDLE h) { return static_cast<File *>(HandleGetTyped(h, ObjType::File)); }

// The kernel checks a stream call's top-level buffers, and the word it returns a count in, before the
// driver sees them: a refused call never enters the driver. On refusal the file's reference is dropped
// and the call fails with ERROR_INVALID_PARAMETER.
bool BuffersReachable(File *f, const DWORD *count, const void *a, DWORD aSize, const void *b = nullptr,
                      DWORD bSize = 0) {
    if (!TopLevelBufferBad(count, sizeof(DWORD)) && !TopLevelBufferBad(a, aSize) && !TopLevelBufferBad(b, bSize))
        return true;
    ObjUnref(f);
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

// A caller's count word may sit at any address.
void StoreCount(LPDWORD p, DWORD n) {
    if (p) memcpy(p, &n, sizeof n);
}

// A transfer that fails has moved nothing: the caller's count says so whatever it held before (a count
// word the caller cannot own is left alone; the call is refused for it).
void ClearCount(LPDWORD p) {
    if (!TopLevelBufferBad(p, sizeof(DWORD))) StoreCount(p, 0);
}

}  // namespace

HANDLE DeviceOpen(LPCWSTR name, DWORD access, DWORD share) {
    // The handle counts from before the driver's open runs, so a deactivation meanwhile defers the deinit.
    std::shared_ptr<Device> dev;
    {
        std::lock_guard<std::mutex> lk(D().mu);
        for (auto &d : D().devices)
            if (d->active && _wcsicmp(d->name.c_str(), name) == 0) dev = d;
        if (dev && dev->e.open) ++dev->openHandles;
    }
    if (!dev || !dev->e.open) {
        SetLastError(dev ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    DWORD ctx = dev->e.open(dev->context, access, share);
    if (ctx == 0) {
        if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
        DWORD err = GetLastError();
        Drop(dev, &Device::openHandles);
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    bool active;
    {
        std::lock_guard<std::mutex> lk(D().mu);
        active = dev->active;
    }
    // A device deactivated while its open ran gives no handle: the driver gets its open context back.
    HANDLE h = active ? HandleOpen(new File(dev, ctx)) : nullptr;
    if (!h) {
        CloseContext(dev, ctx);
        SetLastError(active ? ERROR_NOT_ENOUGH_MEMORY : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

unsigned DevMgrBoot() {
    struct Key {
        std::u16string path;
        DWORD order;
        bool hasOrder;
        std::u16string dll;
        DWORD flags;
    };
    // All keys are gathered and the registry key closed before the first driver runs, so an Init
    // that changes the registry cannot disturb the enumeration.
    std::vector<Key> keys;
    HKEY root = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, DEVLOAD_BUILTIN_KEY, 0, 0, &root) == ERROR_SUCCESS) {
        WCHAR name[MAX_PATH];
        for (DWORD i = 0;; ++i) {
            // Reset on each pass, since the enumeration overwrites it with the length of the name
            // it found.
            DWORD cch = MAX_PATH;
            LONG r = RegEnumKeyExW(root, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
            if (r == ERROR_MORE_DATA) continue;  // a name longer than any key path can be: not a device
            if (r != ERROR_SUCCESS) break;
            HKEY k = nullptr;
            if (RegOpenKeyExW(root, name, 0, 0, &k) != ERROR_SUCCESS) continue;
            Key key{std::u16string(DEVLOAD_BUILTIN_KEY) + u"\\" + name, 0, false, u"", 0};
            key.hasOrder = QueryDword(k, DEVLOAD_LOADORDER_VALNAME, &key.order);
            QueryDword(k, DEVLOAD_FLAGS_VALNAME, &key.flags);
            bool hasDll = QueryString(k, DEVLOAD_DLLNAME_VALNAME, &key.dll);
            RegCloseKey(k);
            // A key without a library name is not treated as a driver and leaves no entry in the
            // boot log.
            if (hasDll) keys.push_back(key);
        }
        RegCloseKey(root);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        // Keys with an order come first, even an order of 0, then those without, sorted by path.
        // Orders 5, 1 and none load as 1, 5, none.
        if (a.hasOrder != b.hasOrder) return a.hasOrder;
        if (a.order != b.order) return a.order < b.order;
        return _wcsicmp(a.path.c_str(), b.path.c_str()) < 0;
    });
    std::vector<BootEntry> log;
    unsigned loaded = 0;
    for (const Key &k : keys) {
        BootEntry e{Narrow(k.path.c_str()), Narrow(k.dll.c_str()), "", false, ""};
        // Skipped drivers still go into the boot log, marked as not loaded rather than failed.
        if (k.flags & DEVFLAGS_NOLOAD) {
            e.notLoaded = true;
            e.why = "not loaded (Flags)";
            LogAppend("DEVMGR: " + e.deviceKey + " not loaded (" + e.dll + ", Flags)\r\n");
            log.push_back(e);
            continue;
        }
        LogAppend("DEVMGR: activating " + e.deviceKey + " (" + e.dll + ")\r\n");
        HANDLE h = Activate(k.path.c_str(), nullptr, 0, nullptr, &e.why);
        if (h) {
            auto d = FindByHandle(h);
            e.name = d ? Narrow(d->name.c_str()) : "";
            e.active = true;
            ++loaded;
            LogAppend("DEVMGR: " + e.deviceKey + " is " + (e.name.empty() ? "active" : e.name) + "\r\n");
        } else {
            LogAppend("DEVMGR: " + e.deviceKey + " failed: " + e.why + "\r\n");
        }
        log.push_back(e);
    }
    std::lock_guard<std::mutex> lk(D().mu);
    // Stored in one step at the end, replacing the log of an earlier boot; a reader during boot
    // still gets the previous one.
    D().bootLog = log;
    return loaded;
}

std::vector<BootEntry> DevMgrBootLog() {
    std::lock_guard<std::mutex> lk(D().mu);
    return D().bootLog;
}

void DevMgrShutdown() {
    auto devs = ActiveDevices();
    // The latest activated goes first, so a driver goes before those it may have relied on when it
    // started. A device with open handles is only marked here, and its Deinit waits for the last
    // close.
    for (auto it = devs.rbegin(); it != devs.rend(); ++it) Deactivate(*it);
}

void DevMgrPowerDown() {
    auto devs = ActiveDevices();
    for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
        DeviceCall c(*it);
        if (c.ok() && (*it)->e.powerDown) (*it)->e.powerDown((*it)->context);
    }
}

void DevMgrPowerUp() {
    for (auto &d : ActiveDevices()) {
        DeviceCall c(d);
        if (c.ok() && d->e.powerUp) d->e.powerUp(d->context);
    }
}

std::vector<DeviceInfo> Devices() {
    std::lock_guard<std::mutex> lk(D().mu);
    std::vector<DeviceInfo> v;
    for (auto &d : D().devices) {
        if (!d->active) continue;  // still in its Init
        v.push_back(DeviceInfo{Narrow(d->name.c_str()), Narrow(d->dll.c_str()), Narrow(d->deviceKey.c_str()),
                               Narrow(d->activeKey.c_str()), (HANDLE)(kDeviceHandleTag | d->id),
                               d->openHandles});
    }
    return v;
}

}  // namespace kv

using namespace kv;

extern "C" {

HANDLE ActivateDeviceEx(LPCWSTR lpszDevKey, const REGINI *lpReg, DWORD cReg, LPVOID lpvParam) {
    return Activate(lpszDevKey, lpReg, cReg, lpvParam, nullptr);
}

HANDLE ActivateDevice(LPCWSTR lpszDevKey, DWORD dwClientInfo) {
    // The number travels in the pointer argument itself; Init receives its value, not an address
    // to read from.
    return Activate(lpszDevKey, nullptr, 0, (LPVOID)(uintptr_t)dwClientInfo, nullptr);
}

BOOL DeactivateDevice(HANDLE hDevice) {
    auto d = FindByHandle(hDevice);
    if (!d || !Deactivate(d)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// Goes from the active key to the driver's own key through the "Key" value that CreateActiveKey
// stored. The caller owns the returned key and must close it; failure gives null.
HKEY OpenDeviceKey(LPCWSTR ActiveKey) {
    if (!ActiveKey || FaultCheck("OpenDeviceKey")) return nullptr;
    HKEY active = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ActiveKey, 0, 0, &active) != ERROR_SUCCESS) return nullptr;
    std::u16string key;
    bool ok = QueryString(active, DEVLOAD_DEVKEY_VALNAME, &key);
    RegCloseKey(active);
    HKEY dev = nullptr;
    if (!ok || RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, 0, &dev) != ERROR_SUCCESS) return nullptr;
    return dev;
}

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD, DWORD, HANDLE) {
    if (!lpFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (FaultCheck("CreateFileW", lpFileName)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    size_t n = wcslen(lpFileName);
    if (n == 0 || lpFileName[n - 1] != u':') {
        SetLastError(ERROR_FILE_NOT_FOUND);  // the host has devices only, no file system
        return INVALID_HANDLE_VALUE;
    }
    return DeviceOpen(lpFileName, dwDesiredAccess, dwShareMode);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED) {
    File *f = FileOf(hDevice);
    if (!f) return FALSE;
    if (!BuffersReachable(f, lpBytesReturned, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize)) return FALSE;
    BOOL r = FALSE;
    {
        FileCall c(f);
        if (!c.ok() || !f->dev->e.ioctl)
            SetLastError(ERROR_INVALID_HANDLE);
        else
            r = f->dev->e.ioctl(f->openCtx, dwIoControlCode, (PBYTE)lpInBuffer, nInBufferSize, (PBYTE)lpOutBuffer,
                                nOutBufferSize, lpBytesReturned);
    }
    ObjUnref(f);
    return r;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED) {
    ClearCount(lpRead);
    File *f = FileOf(hFile);
    if (!f) return FALSE;
    if (!BuffersReachable(f, lpRead, lpBuffer, n)) return FALSE;
    DWORD got = (DWORD)-1;
    {
        FileCall c(f);
        if (!c.ok() || !f->dev->e.read)
            SetLastError(ERROR_INVALID_HANDLE);
        else
            got = f->dev->e.read(f->openCtx, lpBuffer, n);
    }
    ObjUnref(f);
    if (got == (DWORD)-1) return FALSE;
    StoreCount(lpRead, got);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED) {
    ClearCount(lpWritten);
    File *f = FileOf(hFile);
    if (!f) return FALSE;
    if (!BuffersReachable(f, lpWritten, lpBuffer, n)) return FALSE;
    DWORD put = (DWORD)-1;
    {
        FileCall c(f);
        if (!c.ok() || !f->dev->e.write)
            SetLastError(ERROR_INVALID_HANDLE);
        else
            put = f->dev->e.write(f->openCtx, lpBuffer, n);
    }
    ObjUnref(f);
    if (put == (DWORD)-1) return FALSE;
    StoreCount(lpWritten, put);
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG, DWORD dwMoveMethod) {
    File *f = FileOf(hFile);
    if (!f) return INVALID_SET_FILE_POINTER;
    DWORD pos = INVALID_SET_FILE_POINTER;
    {
        FileCall c(f);
        if (!c.ok() || !f->dev->e.seek)
            SetLastError(ERROR_INVALID_HANDLE);
        else
            pos = f->dev->e.seek(f->openCtx, lDistanceToMove, (WORD)dwMoveMethod);
    }
    ObjUnref(f);
    return pos;
}

}  // extern "C"
