// Shared fixture of the SD host driver tests: both card interfaces with their sockets on the rig, the
// controllers' device keys, and helpers for enumeration, raw bus requests and the disk.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "kv_rig.h"
#include "kv_sdbus.h"
#include "kv_storage.h"
#include "sd_fixture.h"
#include "sim/mci/mci_board.h"

namespace mcitest {

namespace bus = kvos::sdbus;

constexpr uint64_t kCapacity = 32ull << 20;  // 65536 sectors
constexpr DWORD kSectors = DWORD(kCapacity / 512);
constexpr DWORD kRca = 0xB368u << 16;  // the card's relative address in the argument's upper half

inline std::string ControllerKey(const std::string &name, unsigned index, const std::string &extra = "") {
    char text[512];
    snprintf(text, sizeof text,
             "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\%s]\n\"Dll\"=\"mcihost.dll\"\n\"Prefix\"=\"SHC\"\n"
             "\"ObjectCreationProc\"=\"CreateSDHCObject\"\n\"controllerIndex\"=dword:%u\n",
             name.c_str(), index);
    return std::string(text) + extra + "\n";
}

inline std::string DefaultImage() { return ControllerKey("SDHC0", 0) + ControllerKey("SDHC1", 1); }

using sdtest::BusSemaphoreFree;
using sdtest::Pattern;

class MciTest : public kvtest::RigTest {
protected:
    explicit MciTest(double scale = 1.0) : kvtest::RigTest(scale) {}

    void SetUp() override {
        bus::SetSettings(bus::Settings{});
        bus::ClearLog();
        ASSERT_TRUE(rig.LoadImage(DefaultImage())) << rig.Error();
    }

    sim::SdCard &NewCard(sim::SdCard::Kind kind = sim::SdCard::Kind::Sd, uint64_t capacity = kCapacity) {
        cards_.push_back(std::make_unique<sim::SdCard>(kind, capacity));
        return *cards_.back();
    }

    // Activates a controller and waits for its slot's first enumeration when a card is in.
    HANDLE Start(unsigned controller = 0, bool expectCard = true) {
        HANDLE h = rig.ActivateBuiltIn(controller == 0 ? "SDHC0" : "SDHC1");
        if (h != nullptr && expectCard) {
            // The host just registered is the last one on the bus.
            EXPECT_TRUE(bus::WaitEnumerations(bus::HostCount() - 1, 0, 1)) << "no enumeration";
        }
        return h;
    }


    SD_API_STATUS Command(UCHAR code, DWORD arg, DWORD type, SD_BUS_REQUEST *out = nullptr, int fast = -1,
                          unsigned host = 0) {
        SD_BUS_REQUEST r;
        memset(&r, 0, sizeof r);
        r.TransferClass = SD_TRANSFER_COMMAND;
        r.CommandCode = code;
        r.CommandArgument = arg;
        r.CommandResponse.ResponseType = type;
        SD_API_STATUS s = bus::Submit(host, 0, &r, fast);
        if (out != nullptr) *out = r;
        return s;
    }
    // A block request of 512-byte blocks with an R1 answer on the first host's slot.
    SD_API_STATUS Transfer(DWORD cls, UCHAR command, DWORD arg, DWORD blocks, uint8_t *buf, int fast) {
        SD_BUS_REQUEST r;
        memset(&r, 0, sizeof r);
        r.TransferClass = cls;
        r.CommandCode = command;
        r.CommandArgument = arg;
        r.CommandResponse.ResponseType = SD_RESPONSE_R1;
        r.NumBlocks = blocks;
        r.BlockSize = 512;
        r.pBlockBuffer = buf;
        return bus::Submit(0, 0, &r, fast);
    }

    // The data at an odd address, split by the storage client into scatter-gather buffers.
    DWORD DiskWrite(kvos::DiskClient &disk, DWORD first, const std::vector<uint8_t> &data, DWORD buffers) {
        return sdtest::OddDiskWrite(disk, first, data, buffers);
    }
    DWORD DiskRead(kvos::DiskClient &disk, DWORD first, std::vector<uint8_t> &data, DWORD buffers) {
        return sdtest::OddDiskRead(disk, first, data, buffers);
    }

    sim::MciDevices mci = sim::AddMciDevices(board());
    std::vector<std::unique_ptr<sim::SdCard>> cards_;
};

// A card in the first socket and the first controller started with it enumerated.
class MciCardTest : public MciTest {
protected:
    void SetUp() override {
        MciTest::SetUp();
        card_ = &NewCard();
        mci.sockets.Insert(0, card_);
        ASSERT_NE(Start(0), nullptr);
    }
    sim::SdCard *card_ = nullptr;
};

inline std::string Joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + "\n";
    return s;
}

}  // namespace mcitest
