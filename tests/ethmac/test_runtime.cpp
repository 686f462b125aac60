// Run time through the protocol-side client, NDIS, the miniport, the model and the peer: sends as
// buffer chains, held sends, received frames, the cable coming and going, and the reset.
#include "miniport_fixture.h"
#include "emacb.h"

namespace miniporttest {
namespace {

using RuntimeTest = MiniportTest;

// Connect() is deliberately left out. The send is refused with its return value instead of being
// left pending, so there is no completion to wait for, and the wire's count must still be 0.
TEST_F(RuntimeTest, SendsBeforeTheFirstCheckFail) {
    Load();
    PNDIS_PACKET p = Packet({Frame(100, 1)});
    EXPECT_EQ(kvndis::Send(adapter, p), NDIS_STATUS_FAILURE);
    EXPECT_EQ(wire->SentCount(), 0u);
}

// Rows run strictly one after another: each waits for its own completion, so the last frame on the
// wire is the one this row sent.
TEST_F(RuntimeTest, BufferChainsArriveExact) {
    Load();
    Connect();
    std::vector<BYTE> f = Frame(300, 7);
    // The range is half open, so 0-14, 14-100 and 100-300 join to exactly 300 bytes. The cut at 14
    // separates the Ethernet header from the payload.
    auto part = [&](size_t from, size_t to) { return std::vector<BYTE>(f.begin() + from, f.begin() + to); };
    struct Row {
        const char *name;
        std::vector<std::vector<BYTE>> chunks;
    };
    // The empty chunks stand at the start, in the middle and at the end of a chain, where a copy
    // loop could stop early. 1514 bytes is the largest untagged Ethernet frame without its
    // checksum: 14 of header and 1500 of payload.
    const Row rows[] = {
        {"one buffer", {f}},
        {"three buffers", {part(0, 14), part(14, 100), part(100, 300)}},
        {"zero-length buffers", {{}, part(0, 14), {}, part(14, 300), {}}},
        {"1514 bytes", {Frame(1514, 9)}},
    };
    size_t n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PNDIS_PACKET p = Packet(row.chunks);
        EXPECT_EQ(kvndis::Send(adapter, p), NDIS_STATUS_PENDING);
        // Completions add up over the whole test, so row k waits for a total of k.
        ASSERT_TRUE(WaitCompletions(++n));
        EXPECT_EQ(StatusOf(p), NDIS_STATUS_SUCCESS);
        std::vector<BYTE> whole;
        for (const auto &c : row.chunks) whole.insert(whole.end(), c.begin(), c.end());
        EXPECT_EQ(wire->Sent().back(), whole);
    }
}

TEST_F(RuntimeTest, OversizeAndMismatchedPacketsFailAndTheRingStaysInStep) {
    Load();
    Connect();
    struct Row {
        const char *name;
        std::vector<std::vector<BYTE>> chunks;
        long total;
        bool message;
    };
    const Row rows[] = {
        {"1515 bytes", {Frame(1515, 1)}, -1, true},
        {"chain shorter than its length", {Frame(100, 2)}, 120, false},
        {"chain longer than its length", {Frame(100, 3), Frame(1500, 4)}, 200, false},
    };
    NIC_DRIVER_OBJECT *driver = static_cast<NIC_DRIVER_OBJECT *>(kvndis::GetAttributes(adapter).context);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        kv::LogClear();
        // The buffer after the one the next send copies into: a refused chain must not reach it.
        PBYTE neighbour = nullptr;
        std::vector<BYTE> mark(EMAC_TX_BUFFER_SIZE, 0xA5);
        kvndis::Serialized(adapter, [&] {
            PT_TX_NODE head = QueuePeekHead(&driver->m_FreeQueue);
            ASSERT_NE(head, nullptr);
            ASSERT_LT(ULONG(head - driver->m_pNodes) + 1, driver->m_ulNodeCount);
            neighbour = head->pBuffer + EMAC_TX_BUFFER_SIZE;
            memcpy(neighbour, mark.data(), mark.size());
        });
        ASSERT_NE(neighbour, nullptr);
        PNDIS_PACKET bad = Packet(row.chunks, row.total);
        EXPECT_EQ(kvndis::Send(adapter, bad), NDIS_STATUS_FAILURE);
        EXPECT_EQ(StatusOf(bad), NDIS_STATUS_FAILURE);
        EXPECT_EQ(kv::LogContains("<EMACB:NDIS_STATUS_FAILURE>\r\n"), row.message);
        EXPECT_EQ(std::vector<BYTE>(neighbour, neighbour + mark.size()), mark);
        // The next frame still reaches the peer.
        size_t before = wire->SentCount();
        PNDIS_PACKET good = Packet({Frame(64, 5)});
        EXPECT_EQ(kvndis::Send(adapter, good), NDIS_STATUS_PENDING);
        ASSERT_TRUE(WaitSent(before + 1));
        ASSERT_TRUE(kv::WaitUntil([&] { return StatusOf(good) == NDIS_STATUS_SUCCESS; }));
        EXPECT_EQ(wire->Sent().back(), Frame(64, 5));
    }
}

// With two transmit nodes the third packet finds none free. The test looks at this from both
// sides: the driver's own refusal, and NDIS hiding it from the client by holding the packet.
TEST_F(RuntimeTest, SendsBeyondTheNodesAreHeldUntilACompletion) {
    Load("\"XmitBuffer\"=dword:2\n");
    Connect();
    PNDIS_PACKET p[3] = {Packet({Frame(100, 1)}), Packet({Frame(100, 2)}), Packet({Frame(100, 3)})};
    NDIS_STATUS third = 0;
    // The miniport's context is the driver object, which lets the test call DriverSend without
    // NDIS queueing in between.
    NIC_DRIVER_OBJECT *driver = static_cast<NIC_DRIVER_OBJECT *>(kvndis::GetAttributes(adapter).context);
    kvndis::Serialized(adapter, [&] {
        EXPECT_EQ(kvndis::Send(adapter, p[0]), NDIS_STATUS_PENDING);
        EXPECT_EQ(kvndis::Send(adapter, p[1]), NDIS_STATUS_PENDING);
        // No completion can come while NDIS holds the miniport: no node is left.
        third = driver->DriverSend(p[2], 0);
        EXPECT_EQ(driver->DriverIsSendBlocked(), TRUE);
        // The driver did not keep the packet it refused, so the same one can go through NDIS. The
        // client sees an ordinary pending send, and the packet is counted as held.
        EXPECT_EQ(kvndis::Send(adapter, p[2]), NDIS_STATUS_PENDING);
        EXPECT_EQ(kvndis::HeldSends(adapter), 1u);
    });
    EXPECT_EQ(third, NDIS_STATUS_RESOURCES);
    ASSERT_TRUE(WaitCompletions(3));
    EXPECT_EQ(kvndis::HeldSends(adapter), 0u);
    std::vector<std::vector<BYTE>> sent = wire->Sent();
    ASSERT_EQ(sent.size(), 3u);
    // Fill values 1, 2, 3 must arrive in that order: holding a packet may delay it but not reorder
    // it.
    for (int i = 0; i < 3; i++) EXPECT_EQ(sent[i], Frame(100, BYTE(i + 1)));
}

TEST_F(RuntimeTest, PeerFramesReachTheClient) {
    Load();
    Connect();
    // 16 receive pieces: frames of 1000 bytes (8 pieces) land in place and then wrapped.
    std::vector<std::vector<BYTE>> frames = {Frame(60, 1), Frame(1000, 2), Frame(1000, 3), Frame(1514, 4)};
    for (size_t i = 0; i < frames.size(); i++) {
        // Frames go in one at a time. The first three together would need 1 + 8 + 8 = 17 pieces,
        // one more than the ring has.
        wire->Inject(frames[i]);
        ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::Receives(adapter).size() == i + 1; })) << i;
    }
    std::vector<kvndis::Receive> got = kvndis::Receives(adapter);
    for (size_t i = 0; i < frames.size(); i++) {
        // The lookahead is as long as the packet, so the whole payload comes with the indication
        // and nothing is left to transfer. For the 1514-byte frame that is 14 + 1500.
        EXPECT_EQ(got[i].header.size(), 14u);
        EXPECT_EQ(got[i].lookahead.size(), frames[i].size() - 14);
        EXPECT_EQ(got[i].packetSize, frames[i].size() - 14);
        EXPECT_EQ(got[i].Frame(), frames[i]) << i;
    }
    // One receive-complete per frame, since each frame was delivered before the next was injected.
    EXPECT_EQ(kvndis::CallCount(adapter, "NdisMEthIndicateReceiveComplete"), frames.size());
}

TEST_F(RuntimeTest, CableOutAndBackIn) {
    Load();
    Connect();
    EXPECT_TRUE(kv::LogContains("cable attached\r\n"));
    // Drops the calls made during bring-up, so the counts below start at zero.
    kvndis::ClearCalls(adapter);
    wire->Plug(false);
    // Frames queued in the controller when the reset comes fail.
    kvndis::Serialized(adapter, [&] {
        // Both sends and the check share one serialized section, so neither send can complete
        // before the check finds the link gone and asks for a reset.
        for (int i = 0; i < 2; i++) kvndis::Send(adapter, Packet({Frame(100, BYTE(i))}));
        EXPECT_TRUE(kvndis::CheckForHang(adapter));
    });
    EXPECT_TRUE(kv::LogContains("cable detached\r\n"));
    EXPECT_TRUE(kvndis::ResetPending(adapter));
    // While the cable is out further checks still report a hang, but the reset already pending
    // must not be started again: ResetHandler stays at one call.
    EXPECT_TRUE(kvndis::CheckForHang(adapter));
    EXPECT_TRUE(kvndis::CheckForHang(adapter));
    EXPECT_EQ(kvndis::CallCount(adapter, "ResetHandler"), 1u);
    std::vector<kvndis::Call> calls = kvndis::Calls(adapter);
    size_t disconnects = 0;
    // Each comparison adds 0 or 1. The repeated checks must not repeat the disconnect indication.
    for (const auto &c : calls) disconnects += c.name == "NdisMIndicateStatus" && c.status == NDIS_STATUS_MEDIA_DISCONNECT;
    EXPECT_EQ(disconnects, 1u);
    ASSERT_TRUE(WaitCompletions(2));
    for (const auto &c : Completions()) EXPECT_EQ(c.status, NDIS_STATUS_FAILURE);
    // A send during the reset is held.
    PNDIS_PACKET held = Packet({Frame(200, 9)});
    EXPECT_EQ(kvndis::Send(adapter, held), NDIS_STATUS_PENDING);
    EXPECT_EQ(kvndis::HeldSends(adapter), 1u);
    // Back in: connected, no hang, the reset completes and the held frame goes.
    wire->Plug(true);
    EXPECT_FALSE(kvndis::CheckForHang(adapter));
    EXPECT_TRUE(kv::LogContains("cable attached\r\n"));
    ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::CallCount(adapter, "NdisMResetComplete") == 1; }));
    for (const auto &c : kvndis::Calls(adapter)) {
        if (c.name == "NdisMResetComplete") {
            EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
            // TRUE tells NDIS that the addressing settings have to be restored after the reset.
            EXPECT_EQ(c.arg, ULONG(TRUE));
        }
        if (c.name == "ResetHandler") {
            EXPECT_EQ(c.status, NDIS_STATUS_PENDING);
        }
    }
    // The held frame is sent once the reset completes (it fails when the completion came before the
    // check that saw the link again: sends wait for that check).
    ASSERT_TRUE(kv::WaitUntil([&] { return StatusOf(held) != NDIS_STATUS_PENDING; }));
    // The held frame may end either way, so a fresh frame proves that sending works again.
    PNDIS_PACKET after = Packet({Frame(300, 10)});
    EXPECT_EQ(kvndis::Send(adapter, after), NDIS_STATUS_PENDING);
    ASSERT_TRUE(kv::WaitUntil([&] { return StatusOf(after) == NDIS_STATUS_SUCCESS; }));
    EXPECT_EQ(wire->Sent().back(), Frame(300, 10));
    EXPECT_EQ(QueryUlong(0x00010114), 0u);
}

// The cable and PHY are set before Load() because the bring-up runs inside it and has to give up
// without a link.
TEST_F(RuntimeTest, LinkUpAfterTheBringUpIsInitialisedByAReset) {
    wire->Plug(false);
    phy->SetControl(0x2100);  // no autonegotiation: the bring-up waits 5 s for a link
    Load();
    EXPECT_TRUE(kv::LogContains("No Link\r\n"));
    wire->Plug(true);
    // The link is up, but the rings were never built: the check asks for a reset.
    EXPECT_TRUE(kvndis::CheckForHang(adapter));
    EXPECT_TRUE(kv::LogContains("cable attached\r\n"));
    ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::CallCount(adapter, "NdisMResetComplete") == 1; }));
    // The reset built the rings, so the next check finds nothing to repair. One frame each way
    // then proves both rings.
    EXPECT_FALSE(kvndis::CheckForHang(adapter));
    PNDIS_PACKET p = Packet({Frame(100, 1)});
    EXPECT_EQ(kvndis::Send(adapter, p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitSent(1));
    wire->Inject(Frame(120, 2));
    ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::Receives(adapter).size() == 1; }));
}

TEST_F(RuntimeTest, NotifyCodes) {
    Load("\"XmitBuffer\"=dword:1\n");
    Connect();
    NIC_DRIVER_OBJECT *driver = static_cast<NIC_DRIVER_OBJECT *>(kvndis::GetAttributes(adapter).context);
    // Everything runs in one serialized section: a completion between two steps would free the
    // single node and change the blocked state under test.
    kvndis::Serialized(adapter, [&] {
        kvndis::ClearCalls(adapter);
        driver->DriverNotify(0);  // nothing blocked: no notice
        EXPECT_EQ(kvndis::CallCount(adapter, "NdisMSendResourcesAvailable"), 0u);
        kvndis::Send(adapter, Packet({Frame(100, 1)}));
        // The first send took the only node, so this one is refused, and the refusal is what marks
        // sending as blocked.
        EXPECT_EQ(driver->DriverSend(Packet({Frame(100, 2)}), 0), NDIS_STATUS_RESOURCES);
        EXPECT_TRUE(driver->DriverIsSendBlocked());
        // The same code 0 that did nothing above now clears the blocked state and tells NDIS once
        // that resources are back.
        driver->DriverNotify(0);
        EXPECT_FALSE(driver->DriverIsSendBlocked());
        EXPECT_EQ(kvndis::CallCount(adapter, "NdisMSendResourcesAvailable"), 1u);
        for (ULONG code : {0x8000u, 0x8001u}) {
            // Cleared on each pass, or the second code would pass on the mark left by the first.
            driver->m_ulNotice = 0;
            driver->DriverNotify(code);
            EXPECT_EQ(driver->m_ulNotice, 1u) << code;
        }
        driver->m_ulNotice = 0;
        // A code that is none of the above must leave the notice untouched.
        driver->DriverNotify(0x1234);
        EXPECT_EQ(driver->m_ulNotice, 0u);
    });
}

}  // namespace
}  // namespace miniporttest
