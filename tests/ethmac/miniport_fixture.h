// ethmac loaded by the NDIS stand-in from the registry, on the board's EMAC, PHY and cable.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ce_ndis.h"
#include "ethmac_test_common.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_ndis.h"
#include "kv_rig.h"
#include "sim/emac/emac_board.h"

namespace miniporttest {

const char kService[] = R"(
[HKEY_LOCAL_MACHINE\Comm\EMACB]
"ImagePath"="ethmac.dll"
)";
const char kLinkage[] = R"(
[HKEY_LOCAL_MACHINE\Comm\EMACB\Linkage]
"Route"=multi_sz:"EMACB1"
)";
// The counts are hexadecimal: 20 is 32 transmit buffers and 10 is 16 receive buffers.
const char kParms[] = R"(
[HKEY_LOCAL_MACHINE\Comm\EMACB1\Parms]
"IrqNumber"=dword:15
"MemBaseAddress"=dword:FFFBC000
"XmitBuffer"=dword:20
"RecvBuffer"=dword:10
"NetworkAddress"="00-12-34-56-78-9a"
)";

using ethmactest::kMac;

// With step 13 and source tag 1, a frame of seed 5 has 5 + 12 * 13 = 161 at byte 12 and the source
// 02-00-00-00-01-05.
inline std::vector<BYTE> Frame(size_t size, BYTE seed) { return ethmactest::PatternFrame(size, seed, 13, kMac, 1); }

class MiniportTest : public kvtest::RigTest {
protected:
    // The adapter asks for a check every 3 s, and 3 s / 20 gives the 150 ms.
    static constexpr double kScale = 20.0;  // a check for hang every 150 ms of real time

    MiniportTest() : RigTest(kScale) {}

    void SetUp() override {
        sim::EmacDevices d = ethmactest::AddLinkedEmac(board());
        emac = &d.emac;
        phy = &d.phy;
        wire = &d.wire;
    }

    // The miniport is unloaded before the packets are freed, so no send still refers to one. The
    // allocation count is taken last, when both are gone.
    void TearDown() override {
        kvndis::UnloadMiniport();
        for (PNDIS_PACKET p : packets) kvndis::FreePacket(p);
        kvndis::ClearFailures();
        EXPECT_EQ(kvndis::LiveAllocations(), 0);
        RigTest::TearDown();
    }

    // The Parms key stands last so that extra lines without a header of their own belong to it.
    // Passing false for linkage leaves out the Route that names the adapter EMACB1.
    void LoadImage(const std::string &extra = "", bool linkage = true) {
        ASSERT_TRUE(rig.LoadImage(std::string(kService) + (linkage ? kLinkage : "") + kParms + extra));
    }

    // Loaded with its adapter up; the first check for hang connects it.
    void Load(const std::string &extra = "") {
        LoadImage(extra);
        ASSERT_TRUE(kvndis::LoadMiniport()) << kv::LogText();
        adapter = kvndis::FindAdapter("EMACB1");
        ASSERT_NE(adapter, nullptr) << kv::LogText();
    }
    // Runs the check directly instead of waiting for the timer. FALSE means that the miniport asks
    // for no reset.
    void Connect() { ASSERT_FALSE(kvndis::CheckForHang(adapter)); }

    // The fixture keeps each packet and frees it in TearDown, so tests must not free it
    // themselves.
    PNDIS_PACKET Packet(const std::vector<std::vector<BYTE>> &chunks, long total = -1) {
        PNDIS_PACKET p = kvndis::MakePacket(chunks, total);
        packets.push_back(p);
        return p;
    }

    std::vector<kvndis::SendCompletion> Completions() { return kvndis::SendCompletions(adapter); }
    bool WaitCompletions(size_t n) {
        return kv::WaitUntil([&] { return kvndis::SendCompletions(adapter).size() >= n; });
    }
    bool WaitSent(size_t n) {
        return kv::WaitUntil([&] { return wire->SentCount() >= n; });
    }
    // Gives the first completion recorded for the packet. NDIS_STATUS_PENDING also comes back for
    // a packet that was never sent, so wait for completions before relying on it.
    NDIS_STATUS StatusOf(PNDIS_PACKET p) {
        for (const auto &c : Completions())
            if (c.packet == p) return c.status;
        return NDIS_STATUS_PENDING;
    }

    // The starting value is a marker, so a query that succeeds without writing its result is easy
    // to spot. A failed expectation does not stop the test, and the marker may then be returned.
    ULONG QueryUlong(NDIS_OID oid) {
        ULONG v = 0xDEADBEEF, written = 0, needed = 0;
        EXPECT_EQ(kvndis::Query(adapter, oid, &v, sizeof v, &written, &needed), NDIS_STATUS_SUCCESS) << std::hex << oid;
        EXPECT_EQ(written, 4u);
        return v;
    }

    sim::Emac *emac = nullptr;
    sim::Phy *phy = nullptr;
    sim::Wire *wire = nullptr;
    NDIS_HANDLE adapter = nullptr;
    std::vector<PNDIS_PACKET> packets;
};

}  // namespace miniporttest
