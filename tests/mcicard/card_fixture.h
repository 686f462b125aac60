// Shared fixture of the memory-card driver tests: both card interfaces with their sockets on the rig,
// the two slot keys, and helpers to load a slot and reach its disk.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ce_disk.h"
#include "ce_power.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "sim/mci/mci_board.h"

namespace cardtest {

constexpr uint64_t kCapacity = 8ull << 20;  // 16384 sectors
constexpr DWORD kSectors = DWORD(kCapacity / 512);
constexpr unsigned kSlotA = 0, kSlotB = 1;
// Slot A is the second card interface (socket 1), slot B the first (socket 0).
constexpr unsigned SocketOf(unsigned slot) { return slot == kSlotA ? 1 : 0; }

inline std::string SlotKey(unsigned slot, const std::string &extra = "") {
    char text[512];
    snprintf(text, sizeof text,
             "[HKEY_LOCAL_MACHINE\\Drivers\\sdmemSlot%c]\n\"Dll\"=\"mcicard.dll\"\n\"Prefix\"=\"DSK\"\n"
             "\"SlotID\"=dword:%u\n",
             slot == kSlotA ? 'A' : 'B', slot);
    return std::string(text) + extra + "\n";
}

inline std::u16string SlotPath(unsigned slot) {
    return slot == kSlotA ? u"Drivers\\sdmemSlotA" : u"Drivers\\sdmemSlotB";
}

// The bus semaphore as another driver sees it: its count is 1 when nobody holds it.
inline bool BusSemaphoreFree() {
    HANDLE h = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    bool free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (free) {
        ReleaseSemaphore(h, 1, nullptr);
    }
    CloseHandle(h);
    return free;
}

inline std::vector<uint8_t> Pattern(size_t bytes, unsigned seed) {
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

// A scatter-gather request built by hand, for the cases the storage client does not send.
struct SgRequest {
    SG_REQ req;
    SgRequest(DWORD first, DWORD count) {
        memset(&req, 0, sizeof req);
        req.sr_start = first;
        req.sr_num_sec = count;
    }
    void Add(void *buf, DWORD len) {
        req.sr_sglist[req.sr_num_sg].sb_buf = static_cast<PUCHAR>(buf);
        req.sr_sglist[req.sr_num_sg].sb_len = len;
        ++req.sr_num_sg;
    }
};

class CardTest : public kvtest::RigTest {
protected:
    explicit CardTest(double scale = 20.0) : kvtest::RigTest(scale) {}

    void SetUp() override { ASSERT_TRUE(rig.LoadImage(SlotKey(kSlotA) + SlotKey(kSlotB))) << rig.Error(); }

    sim::SdCard &NewCard(sim::SdCard::Kind kind = sim::SdCard::Kind::Sd, uint64_t capacity = kCapacity) {
        cards_.push_back(std::make_unique<sim::SdCard>(kind, capacity));
        return *cards_.back();
    }
    sim::SdCard &InsertCard(unsigned slot, bool writeProtect = false, uint64_t capacity = kCapacity) {
        sim::SdCard &card = NewCard(sim::SdCard::Kind::Sd, capacity);
        mci.sockets.Insert(SocketOf(slot), &card, writeProtect);
        return card;
    }
    sim::Mci &Interface(unsigned slot) { return slot == kSlotA ? mci.mci1 : mci.mci0; }

    // Loads the slot's driver and opens its disk; null when the activation fails.
    HANDLE Load(unsigned slot) {
        HANDLE h = rig.Activate(SlotPath(slot));
        if (h != nullptr) {
            std::vector<std::string> disks = kvos::ActiveDisks();
            name_ = disks.empty() ? "" : disks.back();
        }
        return h;
    }
    std::u16string DiskName() const { return kv::Widen(name_.c_str()); }
    HANDLE OpenDisk() { return rig.Open(DiskName().c_str()); }

    DWORD Ioctl(HANDLE h, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize, DWORD *bytes) {
        SetLastError(0);
        BOOL ok = DeviceIoControl(h, code, in, inSize, out, outSize, bytes, nullptr);
        return ok ? 0 : GetLastError();
    }

    // Scatter-gather buffers at odd addresses inside one allocation.
    DWORD DiskWrite(kvos::DiskClient &disk, DWORD first, const std::vector<uint8_t> &data, DWORD buffers = 1) {
        std::vector<uint8_t> raw(data.size() + 1);
        memcpy(raw.data() + 1, data.data(), data.size());
        return disk.Write(first, DWORD(data.size() / 512), raw.data() + 1, buffers);
    }
    DWORD DiskRead(kvos::DiskClient &disk, DWORD first, std::vector<uint8_t> &data, DWORD buffers = 1) {
        std::vector<uint8_t> raw(data.size() + 1);
        DWORD s = disk.Read(first, DWORD(data.size() / 512), raw.data() + 1, buffers);
        memcpy(data.data(), raw.data() + 1, data.size());
        return s;
    }

    sim::MciDevices mci = sim::AddMciDevices(board());
    std::vector<std::unique_ptr<sim::SdCard>> cards_;
    std::string name_;
};

// Commands the card saw (application commands as 100 + index), as text for messages.
inline std::string Commands(const std::vector<unsigned> &log) {
    std::string s;
    for (unsigned c : log) s += std::to_string(c) + " ";
    return s;
}

}  // namespace cardtest
