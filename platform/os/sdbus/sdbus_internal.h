// Inside the SD bus driver stand-in: hosts, slots, requests in flight and the bus thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kv_sdbus.h"

namespace kvos {
namespace sdbus {

const DWORD kMaxSlots = 2;

struct BusSlot;

// A request between its submission and its completion.
struct Pending {
    SD_BUS_REQUEST *req = nullptr;
    BusSlot *slot = nullptr;
    bool completed = false;
    bool cancelled = false;
    bool locked = false;
    SD_API_STATUS status = SD_API_STATUS_PENDING;
};

struct Host;

struct BusSlot {
    Host *host = nullptr;
    DWORD index = 0;
    SlotInfo info;              // guarded by the bus's stateMu
    bool highCapacity = false;
    bool appNext = false;       // the last command was CMD55
    Pending *current = nullptr; // guarded by reqMu
    HANDLE disk = nullptr;      // the active disk device
    unsigned diskGeneration = 0;  // guarded by ioMu: changes when a disk starts or is ejected
    std::mutex requestMu;       // one request at a time
    std::mutex ioMu;            // held by a disk transfer
};

// Kept alive by its context and by each disk started on one of its slots: a disk's last call may still
// be running when the host driver deletes its context.
struct Host {
    SDCARD_HC_CONTEXT *ctx = nullptr;  // gone once the context is deleted; used only while a disk is live
    DWORD slotCount = 0;
    bool registered = false;
    BusSlot slots[kMaxSlots];
    std::atomic<unsigned> refs{1};
};

void HoldHost(Host *host);
void ReleaseHost(Host *host);

struct Work {
    Host *host;
    DWORD slot;
    DWORD event;
};

class Bus {
public:
    SD_API_STATUS Register(Host *host);
    SD_API_STATUS Deregister(Host *host);
    void Post(Host *host, DWORD slot, DWORD event);
    void Complete(Host *host, PSD_BUS_REQUEST req, SD_API_STATUS status);
    PSD_BUS_REQUEST GetAndLock(Host *host, DWORD slot);
    void Unlock(Host *host, PSD_BUS_REQUEST req);
    SD_API_STATUS Request(BusSlot &slot, SD_BUS_REQUEST *req, int fastPath);
    SD_API_STATUS Command(BusSlot &slot, UCHAR code, DWORD arg, DWORD type, SD_BUS_REQUEST *out);
    SD_API_STATUS Option(BusSlot &slot, DWORD option, PVOID data, ULONG size);
    bool Cancel(BusSlot &slot, Pending *p, SD_API_STATUS status);
    void CancelPending(BusSlot &slot, SD_API_STATUS status);
    Host *HostAt(unsigned index);
    void Note(const std::string &line);

    // Disk (sdbus_disk.cpp).
    void StartDisk(BusSlot &slot);

    std::mutex mu;  // hosts, queue, worker
    std::condition_variable cv, idleCv;
    std::vector<Host *> hosts;
    std::deque<Work> queue;
    Host *busyHost = nullptr;
    bool stop = false;
    std::thread worker;

    std::mutex reqMu;  // requests in flight, counters
    std::condition_variable reqCv;
    Counters counters{};

    std::mutex stateMu;  // slot information, settings
    Settings settings;

    std::mutex logMu;
    std::vector<std::string> log;

private:
    void Run();
    void Drop(Host *host);
    void Eject(BusSlot &slot, bool logged);
    bool Enumerate(BusSlot &slot);
    static std::string Describe(const SD_BUS_REQUEST &r, bool app);
};

Bus &TheBus();

}  // namespace sdbus
}  // namespace kvos
