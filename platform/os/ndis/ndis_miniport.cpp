// The NDIS stand-in's miniport side: wrapper and registration, loading a miniport and its adapters,
// check for hang and reset, sends held during a reset or for resources, packets and buffers, and the
// protocol-side client.
#include <string.h>

#include <map>
#include <memory>

#include "ce_hal.h"
#include "ce_platform.h"
#include "kv_host.h"
#include "ndis_internal.h"

namespace kvndis {
namespace {

// Loads one miniport driver, initialises an adapter for each route in its registry linkage, and
// then drives the driver's handlers the way a protocol would. LoadMiniport runs the driver's entry
// point, which calls back into NdisMInitializeWrapper and NdisMRegisterMiniport; both leave their
// results in the one MiniportState that loading then checks. Queries, sets, sends, hang checks and
// halts reach the driver through CallMiniport, so they never overlap on an adapter. Packets that
// cannot be sent yet wait in the adapter's held queue, in order, until FlushHeld. Adapters must be
// unbound before the driver's module is freed, because halting runs code in that module.
constexpr ULONG WRAPPER_MAGIC = 0x57524150;  // "WRAP"
constexpr UINT CHARACTERISTICS_SIZE = sizeof(NDIS_MINIPORT_CHARACTERISTICS);
constexpr UCHAR NDIS_MAJOR = 4;
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = 0xC0010004u;
constexpr DWORD MS_PER_SECOND = 1000;
constexpr size_t MAX_NAME_CHARS = 256;

struct WrapperRec {
    ULONG magic = WRAPPER_MAGIC;
    bool registered = false;
};

// One instance serves the whole process. The adapters point at chars and registryPath points into
// service, so neither may move or change while a miniport is loaded.
struct MiniportState {
    std::mutex lock;
    HMODULE module = nullptr;
    std::u16string service;
    NDIS_STRING registryPath{};
    WrapperRec *wrapper = nullptr;
    NDIS_MINIPORT_CHARACTERISTICS chars{};
    LoadReport report;
    std::map<std::string, AdapterRec *> adapters;
};

// Built on first use, and it stays at one address, which the pointers handed to adapters and to
// the driver rely on.
MiniportState &M() {
    static MiniportState m;
    return m;
}

AdapterRec *Adapter(NDIS_HANDLE h, const char *caller) { return Lookup(h, caller); }

// Check for hang every interval the miniport asked for, also while a reset is pending.
DWORD HangThread(LPVOID p) {
    auto *a = static_cast<AdapterRec *>(p);
    for (;;) {
        UINT seconds = GetAttributes(a).checkForHangSeconds;
        // The interval is read again on each pass, so a changed setting counts from the next wait.
        // A setting of 0 becomes 2 seconds, or 2000 ms; a setting of 5 gives 5000 ms.
        DWORD interval = (seconds ? seconds : 2) * MS_PER_SECOND;
        // The wait on the stop event doubles as the sleep. A time-out means a check is due; a
        // signalled or failed wait ends the thread.
        if (WaitForSingleObject(a->hangStop, interval) != WAIT_TIMEOUT) break;
        CheckForHang(a);
    }
    return 0;
}

// Returns the value with its stored terminators, so callers must trim trailing zeros or split on
// them. A missing value, or one longer than 256 characters, gives an empty string and leaves
// *typeOut untouched.
std::u16string ReadString(HKEY key, const char16_t *name, DWORD *typeOut = nullptr) {
    WCHAR buf[MAX_NAME_CHARS + 2] = {};
    // Offers the registry 512 of the buffer's 516 bytes, so two zero characters always remain
    // behind the data.
    DWORD type = 0, size = sizeof(buf) - 2 * sizeof(WCHAR);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) != ERROR_SUCCESS) return u"";
    if (typeOut) *typeOut = type;
    return std::u16string(buf, size / sizeof(WCHAR));
}

std::string Narrow(const std::u16string &s) {
    std::string n;
    for (char16_t c : s) n += char(c);
    return n;
}

// The event is closed only after the thread has ended, since the thread waits on it. Do not call
// this while holding the adapter's serial lock: the thread may be waiting for that lock inside
// CheckForHang, and the wait here has no limit. A second call does nothing, because the handles
// are cleared.
void StopHangThread(AdapterRec *a) {
    if (!a->hangThread) return;
    SetEvent(a->hangStop);
    WaitForSingleObject(a->hangThread, INFINITE);
    CloseHandle(a->hangThread);
    CloseHandle(a->hangStop);
    a->hangThread = a->hangStop = nullptr;
}

}  // namespace

// ---- Loading ----------------------------------------------------------------------------------

bool LoadMiniport(const std::u16string &service) {
    MiniportState &m = M();
    {
        std::lock_guard<std::mutex> g(m.lock);
        // One miniport at a time: a second load is refused and leaves the first one's report
        // intact.
        if (m.module) return false;
        m.report = LoadReport{};
        m.service = service;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.c_str(), 0, 0, &key) != ERROR_SUCCESS) {
        kv::LogAppend("NDIS: no key " + Narrow(service) + "\r\n");
        return false;
    }
    std::u16string image = ReadString(key, u"ImagePath");
    RegCloseKey(key);
    while (!image.empty() && image.back() == 0) image.pop_back();
    HMODULE module = image.empty() ? nullptr : LoadLibraryW(image.c_str());
    if (!module) {
        kv::LogAppend("NDIS: cannot load the miniport of " + Narrow(service) + "\r\n");
        return false;
    }
    auto entry = reinterpret_cast<PFN_DRIVER_ENTRY>(reinterpret_cast<void *>(GetProcAddressW(module, u"DriverEntry")));
    if (!entry) {
        FreeLibrary(module);
        return false;
    }
    m.module = module;
    // Points at the stored copy of the name, not at the parameter, so the path stays valid after
    // this function returns. Lengths are in bytes: "Comm\EMACB" has 10 characters, so Length is 20
    // and MaximumLength, with the terminator, 22.
    m.registryPath.Buffer = const_cast<PWSTR>(m.service.c_str());
    m.registryPath.Length = USHORT(m.service.size() * sizeof(WCHAR));
    m.registryPath.MaximumLength = USHORT(m.registryPath.Length + sizeof(WCHAR));
    static int driverObject;  // the driver object NDIS passes is opaque to the miniport
    ULONG result = entry(&driverObject, &m.registryPath);
    m.report.entryResult = result;
    // A zero result is not enough. The driver must also have registered during the call, and
    // terminating the wrapper clears that flag again.
    if (result != 0 || !m.report.registered) {
        m.module = nullptr;
        FreeLibrary(module);
        return false;
    }
    m.report.loaded = true;
    // The adapters of the linkage.
    std::vector<std::u16string> routes;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (service + u"\\Linkage").c_str(), 0, 0, &key) == ERROR_SUCCESS) {
        std::u16string multi = ReadString(key, u"Route");
        RegCloseKey(key);
        std::u16string cur;
        // Splits the list at its zero characters: "A\0B\0\0" yields "A" and "B", and the empty
        // piece at the end is dropped.
        for (char16_t c : multi) {
            if (c == 0) {
                if (!cur.empty()) routes.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        // Picks up a last name that was stored without a terminator.
        if (!cur.empty()) routes.push_back(cur);
    }
    // An adapter that fails does not fail the load; its status lands in initResults, at the same
    // position as its route.
    for (const std::u16string &route : routes) {
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        InitializeAdapter(Narrow(route), {NdisMedium802_3}, &st);
        m.report.initResults.push_back(st);
    }
    return true;
}

void UnloadMiniport() {
    MiniportState &m = M();
    std::vector<AdapterRec *> adapters;
    // Works from a copy of the list, because UnbindAdapter erases from the map and would
    // invalidate the iterator.
    for (auto &kv : m.adapters) adapters.push_back(kv.second);
    for (AdapterRec *a : adapters) UnbindAdapter(a);
    if (m.module) {
        FreeLibrary(m.module);
        m.module = nullptr;
    }
    // Still set when the driver did not terminate the wrapper itself.
    if (m.wrapper) {
        delete m.wrapper;
        m.wrapper = nullptr;
    }
}

LoadReport GetLoadReport() { return M().report; }

NDIS_HANDLE InitializeAdapter(const std::string &name, const std::vector<NDIS_MEDIUM> &media, NDIS_STATUS *status,
                              UINT *selectedMedium) {
    MiniportState &m = M();
    *status = NDIS_STATUS_FAILURE;
    if (!m.module || !m.chars.InitializeHandler) return nullptr;
    // Builds the adapter's parameter key from its name: "EMACB1" gives "Comm\EMACB1\Parms".
    std::u16string parms = u"Comm\\";
    for (char c : name) parms += char16_t(c);
    parms += u"\\Parms";
    Handlers h;
    NDIS_HANDLE handle = CreateAdapter(h, parms);
    auto *a = static_cast<AdapterRec *>(handle);
    a->name = name;
    a->chars = &m.chars;
    // The context is looked up at each interrupt instead of being captured here, because the
    // driver has not had the chance to set it before its InitializeHandler runs.
    a->handlers.isr = [a](BOOLEAN *r, BOOLEAN *q) { a->chars->ISRHandler(r, q, GetAttributes(a).context); };
    a->handlers.handleInterrupt = [a] { a->chars->HandleInterruptHandler(GetAttributes(a).context); };
    NDIS_STATUS openError = 0;
    // Remains all ones when the driver chooses no medium, so a caller can tell that from index 0.
    UINT selected = ~0u;
    std::vector<NDIS_MEDIUM> array(media);
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    CallMiniport(a, [&] {
        // The same handle serves as the adapter handle and as the configuration context, the last
        // two arguments of the handler.
        st = m.chars.InitializeHandler(&openError, &selected, array.data(), UINT(array.size()), handle, handle);
    });
    Record(a, "InitializeHandler", st, selected);
    *status = st;
    if (selectedMedium) *selectedMedium = selected;
    // A driver that refuses is not halted. The record is destroyed before it gets a hang thread or
    // a place in the map.
    if (st != NDIS_STATUS_SUCCESS) {
        DestroyAdapter(handle);
        return nullptr;
    }
    // Manual-reset and initially unsignalled, so once set it stays set until StopHangThread closes
    // it.
    a->hangStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (a->hangStop) a->hangThread = CreateThread(nullptr, 0, HangThread, a, 0, nullptr);
    if (!a->hangThread && a->hangStop) {
        CloseHandle(a->hangStop);  // no periodic check: the adapter runs on the checks it is given
        a->hangStop = nullptr;
    }
    m.adapters[name] = a;
    m.report.adapters.push_back(name);
    return handle;
}

NDIS_HANDLE FindAdapter(const std::string &name) {
    auto it = M().adapters.find(name);
    return it != M().adapters.end() ? it->second : nullptr;
}

// Stops the checks, halts the driver, fails what is still queued and then destroys the record,
// after which the handle is dead. Adapters without a miniport behind them are left alone.
void UnbindAdapter(NDIS_HANDLE adapter) {
    AdapterRec *a = Adapter(adapter, "UnbindAdapter");
    if (!a || !a->chars) return;
    // Must come first: the thread uses this record and would otherwise call into a halted driver.
    StopHangThread(a);
    // Set before the halt so that work set off by an interrupt gives up instead of waiting for the
    // serial lock that the halt holds.
    a->halting = true;
    NDIS_HANDLE context = GetAttributes(a).context;
    CallMiniport(a, [&] { a->chars->HaltHandler(context); });
    // These packets were never accepted by the driver, so no completion will come from it.
    for (PNDIS_PACKET p : a->held) RecordCompletion(a, p, NDIS_STATUS_FAILURE);
    a->held.clear();
    M().adapters.erase(a->name);
    DestroyAdapter(a);
}

// Asks the driver whether it hangs and, if so, resets it within the same serialised call. The
// answer is returned even when a reset is already under way and no second one is started.
BOOLEAN CheckForHang(NDIS_HANDLE adapter) {
    AdapterRec *a = Adapter(adapter, "CheckForHang");
    if (!a || !a->chars) return FALSE;
    NDIS_HANDLE context = GetAttributes(a).context;
    BOOLEAN hung = FALSE;
    CallMiniport(a, [&] {
        hung = a->chars->CheckForHangHandler(context);
        Record(a, "CheckForHang", hung);
        if (!hung || a->resetPending) return;
        // Set before the handler runs, so that sends made in the meantime are held.
        a->resetPending = true;
        BOOLEAN addressing = FALSE;
        NDIS_STATUS st = a->chars->ResetHandler(&addressing, context);
        Record(a, "ResetHandler", st, addressing);
        // A pending reset leaves the flag set after this call, and Send keeps queueing. A reset
        // that finished at once clears it and defers the flush until the outermost handler call
        // has returned.
        if (st != NDIS_STATUS_PENDING) {
            a->resetPending = false;
            Defer(a, [a] { FlushHeld(a); });
        }
    });
    return hung;
}

bool ResetPending(NDIS_HANDLE adapter) {
    AdapterRec *a = Adapter(adapter, "ResetPending");
    if (!a) return false;
    // Waits for a running handler call on another thread; the lock is recursive, so a handler may
    // ask about its own adapter.
    std::lock_guard<std::recursive_timed_mutex> g(a->serial);
    return a->resetPending;
}

// ---- Sends ------------------------------------------------------------------------------------

void FlushHeld(AdapterRec *a) {
    // Sends one packet per serialised call and records its completion after that call, so the lock
    // is free between packets. It ends when the queue is empty, a reset is pending, the driver is
    // out of resources or the adapter is halting.
    for (;;) {
        PNDIS_PACKET p = nullptr;
        NDIS_STATUS st = NDIS_STATUS_PENDING;
        bool stop = false;
        bool ran = CallMiniportUnlessHalting(a, [&] {
            if (a->resetPending || a->held.empty()) {
                stop = true;
                return;
            }
            p = a->held.front();
            a->held.pop_front();
            st = a->chars->SendHandler(GetAttributes(a).context, p, 0);
            if (st == NDIS_STATUS_RESOURCES) {
                // Goes back to the front, so the packets behind it do not overtake it.
                a->held.push_front(p);
                stop = true;
            }
        });
        if (!ran || stop) return;
        if (st != NDIS_STATUS_PENDING) RecordCompletion(a, p, st);
    }
}

NDIS_STATUS Send(NDIS_HANDLE adapter, PNDIS_PACKET packet) {
    AdapterRec *a = Adapter(adapter, "Send");
    if (!a || !a->chars) return NDIS_STATUS_FAILURE;
    NDIS_STATUS st = NDIS_STATUS_PENDING;
    CallMiniport(a, [&] {
        // A non-empty queue also holds a new packet, even if the driver could take it now;
        // otherwise it would pass the earlier ones.
        if (a->resetPending || !a->held.empty()) {
            a->held.push_back(packet);
            return;
        }
        st = a->chars->SendHandler(GetAttributes(a).context, packet, 0);
        if (st == NDIS_STATUS_RESOURCES) {
            a->held.push_back(packet);
            // The caller sees a shortage of resources as an ordinary pending send, because the
            // packet is kept and tried again by FlushHeld.
            st = NDIS_STATUS_PENDING;
        }
    });
    // A send that finishes at once is recorded like a later completion, so SendCompletions covers
    // both kinds.
    if (st != NDIS_STATUS_PENDING) RecordCompletion(a, packet, st);
    return st;
}

std::vector<SendCompletion> SendCompletions(NDIS_HANDLE adapter) {
    AdapterRec *a = Adapter(adapter, "SendCompletions");
    if (!a) return {};
    std::lock_guard<std::mutex> g(a->state);
    return a->completions;
}

size_t HeldSends(NDIS_HANDLE adapter) {
    AdapterRec *a = Adapter(adapter, "HeldSends");
    if (!a) return 0;
    // The queue is guarded by the serial lock, unlike the completions, which are under the state
    // lock.
    std::lock_guard<std::recursive_timed_mutex> g(a->serial);
    return a->held.size();
}

NDIS_STATUS Query(NDIS_HANDLE adapter, NDIS_OID oid, void *buffer, ULONG length, ULONG *written, ULONG *needed) {
    AdapterRec *a = Adapter(adapter, "Query");
    if (!a || !a->chars) return NDIS_STATUS_FAILURE;
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    // The buffer and both counters go straight to the driver, which fills them in; they stay
    // untouched when the handle is refused.
    CallMiniport(a, [&] {
        st = a->chars->QueryInformationHandler(GetAttributes(a).context, oid, buffer, length, written, needed);
    });
    return st;
}

NDIS_STATUS Set(NDIS_HANDLE adapter, NDIS_OID oid, void *buffer, ULONG length, ULONG *read, ULONG *needed) {
    AdapterRec *a = Adapter(adapter, "Set");
    if (!a || !a->chars) return NDIS_STATUS_FAILURE;
    NDIS_STATUS st = NDIS_STATUS_FAILURE;
    CallMiniport(a, [&] {
        st = a->chars->SetInformationHandler(GetAttributes(a).context, oid, buffer, length, read, needed);
    });
    return st;
}

// ---- Packets ----------------------------------------------------------------------------------

PNDIS_PACKET MakePacket(const std::vector<std::vector<BYTE>> &chunks, long totalOverride) {
    // Each chunk becomes one buffer in the chain, copied, so the caller's data may go away. Chunks
    // of 14 and 46 bytes give a count of 2 and a total of 60.
    auto *p = new _NDIS_PACKET{nullptr, 0, 0};
    _NDIS_BUFFER **tail = &p->head;
    for (const auto &c : chunks) {
        auto *b = new _NDIS_BUFFER{nullptr, UINT(c.size()), nullptr};
        // An empty chunk still gets one byte of storage, so its address is not null while its
        // length is 0.
        b->va = new BYTE[c.size() ? c.size() : 1];
        if (!c.empty()) memcpy(b->va, c.data(), c.size());
        *tail = b;
        tail = &b->next;
        p->count++;
        p->total += UINT(c.size());
    }
    // Zero or more replaces the total without touching the buffers, so a packet can claim a length
    // that differs from its contents; a negative value keeps the sum.
    if (totalOverride >= 0) p->total = UINT(totalOverride);
    return p;
}

// Frees the chain that MakePacket built. Send and the held queue keep the bare pointer, so free a
// packet only once it has completed.
void FreePacket(PNDIS_PACKET packet) {
    if (!packet) return;
    for (_NDIS_BUFFER *b = packet->head; b;) {
        _NDIS_BUFFER *next = b->next;
        delete[] static_cast<BYTE *>(b->va);
        delete b;
        b = next;
    }
    delete packet;
}

}  // namespace kvndis

using namespace kvndis;

extern "C" {

// ---- Wrapper and registration -----------------------------------------------------------------

KV_EXPORT void NdisMInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                                      PVOID SystemSpecific3) {
    MiniportState &m = M();
    // A repeated call returns the existing wrapper.
    if (!m.wrapper) m.wrapper = new WrapperRec;
    *NdisWrapperHandle = m.wrapper;
}

KV_EXPORT NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                            PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                            UINT CharacteristicsLength) {
    MiniportState &m = M();
    auto *w = static_cast<WrapperRec *>(NdisWrapperHandle);
    if (!w || w != m.wrapper || !MiniportCharacteristics) return NDIS_STATUS_FAILURE;
    // Recorded before any check, so the report also shows what a refused driver passed in. The
    // copy below takes the shorter of the two lengths.
    m.report.characteristicsLength = CharacteristicsLength;
    memcpy(&m.report.characteristics, MiniportCharacteristics,
           CharacteristicsLength < CHARACTERISTICS_SIZE ? CharacteristicsLength : CHARACTERISTICS_SIZE);
    NDIS_STATUS st;
    if (ShouldFail("NdisMRegisterMiniport", &st)) return st;
    if (CharacteristicsLength != CHARACTERISTICS_SIZE || MiniportCharacteristics->MajorNdisVersion != NDIS_MAJOR)
        return NDIS_STATUS_BAD_VERSION;
    // Copied by value, since the driver may have built the structure on its stack.
    m.chars = *MiniportCharacteristics;
    w->registered = true;
    m.report.registered = true;
    return NDIS_STATUS_SUCCESS;
}

KV_EXPORT void NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific) {
    MiniportState &m = M();
    // A stale or null handle is ignored. Clearing the registration below makes LoadMiniport treat
    // the load as failed if this happens during the entry point.
    if (NdisWrapperHandle != m.wrapper || !m.wrapper) return;
    delete m.wrapper;
    m.wrapper = nullptr;
    m.report.wrapperTerminated = true;
    m.report.registered = false;
}

// ---- Packets and buffers ----------------------------------------------------------------------

KV_EXPORT void NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                               PNDIS_BUFFER *FirstBuffer, PUINT TotalPacketLength) {
    // Each output is optional. Every buffer counts as one physical buffer, so both counts are
    // equal.
    if (PhysicalBufferCount) *PhysicalBufferCount = Packet->count;
    if (BufferCount) *BufferCount = Packet->count;
    if (FirstBuffer) *FirstBuffer = Packet->head;
    if (TotalPacketLength) *TotalPacketLength = Packet->total;
}

KV_EXPORT void NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID *VirtualAddress, PUINT Length) {
    if (VirtualAddress) *VirtualAddress = Buffer->va;
    if (Length) *Length = Buffer->length;
}

KV_EXPORT void NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER *NextBuffer) {
    *NextBuffer = CurrentBuffer ? CurrentBuffer->next : nullptr;
}

// ---- Loading by the device manager ------------------------------------------------------------
// A built-in key with "Dll"="kvndis.dll" and "Prefix"="NDS" loads NDIS at boot; its "Miniport" value
// names the miniport's key (default "Comm\\EMACB").

KV_EXPORT DWORD NDS_Init(LPCWSTR activeKey, LPVOID) {
    std::u16string service = u"Comm\\EMACB";
    HKEY key = OpenDeviceKey(activeKey);
    if (key) {
        DWORD type = 0;
        std::u16string v = ReadString(key, u"Miniport", &type);
        while (!v.empty() && v.back() == 0) v.pop_back();
        // The type stays 0 when the value is missing, so the default key is replaced only by a
        // non-empty string value.
        if (type == REG_SZ && !v.empty()) service = v;
        RegCloseKey(key);
    }
    // The device manager takes a zero context as a failed initialisation.
    return LoadMiniport(service) ? 1 : 0;
}

KV_EXPORT BOOL NDS_Deinit(DWORD context) {
    // The context is not needed, as there is one miniport per process.
    UnloadMiniport();
    return TRUE;
}

}  // extern "C"
