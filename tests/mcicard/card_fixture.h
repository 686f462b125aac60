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
#include "sd_fixture.h"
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

using sdtest::BusSemaphoreFree;
using sdtest::Pattern;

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

    // The data at an odd address, split by the storage client into scatter-gather buffers.
    DWORD DiskWrite(kvos::DiskClient &disk, DWORD first, const std::vector<uint8_t> &data, DWORD buffers = 1) {
        return sdtest::OddDiskWrite(disk, first, data, buffers);
    }
    DWORD DiskRead(kvos::DiskClient &disk, DWORD first, std::vector<uint8_t> &data, DWORD buffers = 1) {
        return sdtest::OddDiskRead(disk, first, data, buffers);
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
