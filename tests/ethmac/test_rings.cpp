// Frames through the descriptor rings: transmit order and completion, the receive walk (in place,
// wrapped, bad lengths), a full ring, an overrun and an underrun.
#include "emac_fixture.h"

namespace emactest {
namespace {

using RingTest = EmacTest;

TEST_F(RingTest, FramesGoOutExactAndCompleteInOrder) {
    Start();
    std::vector<TestPacket> packets;
    for (size_t size : {60, 64, 1514, 14, 100}) packets.push_back(TestPacket{Frame(size, BYTE(size))});
    for (TestPacket &p : packets) EXPECT_EQ(Send(p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitCompletions(packets.size()));
    std::vector<std::vector<BYTE>> sent = wire->Sent();
    ASSERT_EQ(sent.size(), packets.size());
    for (size_t i = 0; i < packets.size(); i++) {
        std::vector<BYTE> expected = packets[i].data;
        expected.resize(std::max<size_t>(expected.size(), 60), 0);  // the controller pads short frames
        EXPECT_EQ(sent[i], expected) << i;
        EXPECT_EQ(owner->Completions()[i].packet, packets[i].Handle());
        EXPECT_EQ(owner->Completions()[i].status, NDIS_STATUS_SUCCESS);
    }
    // All completed: the used-bit-read source is off again.
    EXPECT_TRUE(kv::WaitUntil([&] { return (emac->Regs().imr & EMAC_INT_TXUBR) != 0; }));
}

TEST_F(RingTest, ClockedControllerTakesWireTime) {
    // Management frames and transmissions take their time on the clock; at real speed, so that the
    // 10 ms management wait is a real 10 ms.
    rig.SetClockScale(1.0);
    emac->SetClocked(true);
    Start();
    std::vector<TestPacket> packets;
    for (size_t size : {60, 1514, 300}) packets.push_back(TestPacket{Frame(size, BYTE(size))});
    for (TestPacket &p : packets) EXPECT_EQ(Send(p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitCompletions(3));
    std::vector<std::vector<BYTE>> sent = wire->Sent();
    ASSERT_EQ(sent.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(sent[i], packets[i].data);
    wire->Inject(Frame(500, 5));
    ASSERT_TRUE(WaitReceives(1));
    EXPECT_FALSE(kv::LogContains("EMACB: MII timeout"));
}

TEST_F(RingTest, FreeQueueFollowsTheRingOverManyWraps) {
    Load("\"XmitBuffer\"=dword:3\n");
    StartLoaded();
    TestPacket p{Frame(80, 9)};
    for (unsigned i = 0; i < 20; i++) {
        ASSERT_EQ(Send(p), NDIS_STATUS_PENDING) << i;
        ASSERT_TRUE(WaitCompletions(i + 1)) << i;
        Serial([&] {
            ASSERT_EQ(QueueCount(&owner->m_FreeQueue), 3u);
            EXPECT_EQ(QueuePeekHead(&owner->m_FreeQueue)->ulDescriptorPhys, emac->Regs().tbqCur) << i;
        });
    }
    EXPECT_EQ(wire->SentCount(), 20u);
}

TEST_F(RingTest, ConnectedFlagClearMovesNothing) {
    Start();
    Serial([&] { device->m_ulConnected = 0; });
    TestPacket p{Frame(60, 1)};
    PT_TX_NODE node = nullptr;
    Serial([&] {
        node = QueueRemoveHead(&owner->m_FreeQueue);
        memcpy(node->pBuffer, p.data.data(), p.data.size());
        node->usLength = 60;
        node->pPacket = p.Handle();
        device->Transmit(node);
    });
    EXPECT_EQ(QueueCount(&device->m_PendingQueue), 0u);
    EXPECT_EQ(wire->SentCount(), 0u);
    wire->Inject(Frame(64, 2));
    Sleep(100);
    EXPECT_TRUE(kvndis::Receives(adapter).empty());
    EXPECT_EQ(device->m_ulRxIndex, 0u);
    QueueAddHead(&owner->m_FreeQueue, node);
}

// The receive walk over descriptors written by hand: the ring of 16 at a chosen index.
struct WalkRow {
    const char *name;
    ULONG index;            // receive index before the walk
    ULONG start, pieces;    // the frame's descriptors
    ULONG length;           // length field of its end-of-frame descriptor
    LONG earlierStart;      // a start of frame without an end before it, or -1
    bool indicated;
    bool inPlace;
    ULONG indexAfter;
};

TEST_F(RingTest, ReceiveWalk) {
    const WalkRow rows[] = {
        {"1514 bytes wrapping from 10", 10, 10, 12, 1514, -1, true, false, 6},
        {"ending in the last descriptor", 13, 13, 3, 300, -1, true, true, 0},
        {"in place", 2, 2, 1, 60, -1, true, true, 3},
        {"double start", 4, 6, 2, 200, 4, true, true, 8},
        {"length 0", 0, 0, 1, 0, -1, false, false, 1},
        {"length 13", 0, 0, 1, 13, -1, false, false, 1},
        {"length 14", 0, 0, 1, 14, -1, true, true, 1},
        {"length 1515", 3, 3, 12, 1515, -1, false, false, 15},
        {"length 2047 wrapping", 8, 8, 16, 2047, -1, false, false, 8},
        {"longer than its pieces", 5, 5, 2, 257, -1, false, false, 7},
    };
    Load();
    StartLoaded();
    ASSERT_EQ(device->RecvCount(), 16u);
    volatile ULONG *d = reinterpret_cast<volatile ULONG *>(owner->m_pRxArea);
    PBYTE buffers = owner->m_pRxArea + 16 * 8;
    for (const WalkRow &row : rows) {
        SCOPED_TRACE(row.name);
        kvndis::ClearReceives(adapter);
        kv::LogClear();
        std::vector<BYTE> frame = Frame(std::min<ULONG>(row.pieces * 128, 2048), BYTE(row.start));
        Serial([&] {
            device->m_ulRxIndex = row.index;
            ULONG first = row.earlierStart >= 0 ? ULONG(row.earlierStart) : row.start;
            for (ULONG k = first; k != row.start; k = (k + 1) % 16) {
                d[2 * k] |= RX_DESC_OWNERSHIP;
                d[2 * k + 1] = k == first ? RX_DESC_SOF : 0;
            }
            for (ULONG i = 0; i < row.pieces; i++) {
                ULONG k = (row.start + i) % 16;
                memcpy(buffers + k * 128, frame.data() + i * 128, 128);
                d[2 * k + 1] = (i == 0 ? RX_DESC_SOF : 0) | (i + 1 == row.pieces ? RX_DESC_EOF | row.length : 0);
                d[2 * k] |= RX_DESC_OWNERSHIP;
            }
            owner->lastFrame = nullptr;
            EXPECT_EQ(device->ReceiveFrames(), 1u);
        });
        std::vector<kvndis::Receive> got = kvndis::Receives(adapter);
        ASSERT_EQ(got.size(), row.indicated ? 1u : 0u);
        if (row.indicated) {
            frame.resize(row.length);
            EXPECT_EQ(got[0].Frame(), frame);
            EXPECT_EQ(got[0].header.size(), 14u);
            EXPECT_EQ(got[0].packetSize, row.length - 14);
            EXPECT_EQ(owner->lastFrame == buffers + row.start * 128, row.inPlace);
        } else {
            EXPECT_TRUE(kv::LogContains("ReceiveFrames : bad frame length " + std::to_string(row.length) + "\r\n"));
        }
        EXPECT_EQ(device->m_ulRxIndex, row.indexAfter);
        for (ULONG k = 0; k < 16; k++) EXPECT_EQ(d[2 * k] & RX_DESC_OWNERSHIP, 0u) << "descriptor " << k;
    }
}

TEST_F(RingTest, FramesFromThePeerArriveExact) {
    Start();
    std::vector<std::vector<BYTE>> frames;
    for (size_t size : {60, 64, 1514, 129, 1000}) frames.push_back(Frame(size, BYTE(size)));
    for (size_t i = 0; i < frames.size(); i++) {
        wire->Inject(frames[i]);  // one at a time: together they need more pieces than the ring has
        ASSERT_TRUE(WaitReceives(i + 1)) << i;
    }
    std::vector<kvndis::Receive> got = kvndis::Receives(adapter);
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(got[i].Frame(), frames[i]) << i;
    // Broadcast arrives; other unicast and multicast frames are dropped by the controller.
    const BYTE broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const BYTE other[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9b};
    const BYTE multicast[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
    wire->Inject(Frame(70, 1, other));
    wire->Inject(Frame(70, 2, multicast));
    wire->Inject(Frame(70, 3, broadcast));
    ASSERT_TRUE(WaitReceives(frames.size() + 1));
    Sleep(50);
    got = kvndis::Receives(adapter);
    ASSERT_EQ(got.size(), frames.size() + 1);
    EXPECT_EQ(got.back().Frame(), Frame(70, 3, broadcast));
}

TEST_F(RingTest, FullRingIsDrainedAndReceptionGoesOn) {
    Load("\"RecvBuffer\"=dword:C\n");
    StartLoaded();
    // The service is held off while 13 frames arrive: the 13th finds the ring full.
    Serial([&] {
        for (int i = 0; i < 13; i++) wire->Inject(Frame(100, BYTE(i)));
    });
    ASSERT_TRUE(WaitReceives(12));
    EXPECT_TRUE(kv::WaitUntil([] { return kv::LogContains("LookupRxBuffers : Error BNA!!\r\n"); }));
    std::vector<kvndis::Receive> got = kvndis::Receives(adapter);
    for (int i = 0; i < 12; i++) EXPECT_EQ(got[i].Frame(), Frame(100, BYTE(i)));
    // The service that indicated them turns reception back on after it: the next frame comes once it ended.
    Serial([] {});
    wire->Inject(Frame(300, 50));
    ASSERT_TRUE(WaitReceives(13));
    EXPECT_EQ(kvndis::Receives(adapter)[12].Frame(), Frame(300, 50));
    // Read once the handler that indicated the frame has ended: it moves the index after indicating.
    ULONG index = 0;
    Serial([&] { index = device->m_ulRxIndex; });
    EXPECT_EQ(index, 3u);
}

TEST_F(RingTest, RingFilledWhileDisconnectedIsRevivedAfterConnecting) {
    Load("\"RecvBuffer\"=dword:C\n");
    StartLoaded();
    Serial([&] { device->m_ulConnected = 0; });
    unsigned serviced = kvndis::GetInterrupt(adapter).serviced;
    for (int i = 0; i < 14; i++) wire->Inject(Frame(100, BYTE(i)));
    EXPECT_GE(emac->GetStats().bna, 1u);
    // The interrupt of those frames is serviced while disconnected (it moves nothing) before the link
    // check connects.
    ASSERT_TRUE(kv::WaitUntil([&] {
        return kvndis::GetInterrupt(adapter).serviced > serviced && emac->Regs().isr == 0;
    }));
    Serial([&] {
        EXPECT_EQ(emac->Regs().isr, 0u);
        EXPECT_TRUE(kvndis::Receives(adapter).empty());
        device->m_ulConnected = 1;
    });
    wire->Inject(Frame(100, 60));                // finds the ring full: only the ring-full source rises
    EXPECT_TRUE(kv::WaitUntil([] { return kv::LogContains("LookupRxBuffers : Error BNA!!\r\n"); }));
    ASSERT_TRUE(WaitReceives(12));
    Serial([] {});  // the service that indicated them has turned reception back on
    wire->Inject(Frame(100, 61));
    ASSERT_TRUE(WaitReceives(13));
    EXPECT_EQ(kvndis::Receives(adapter)[12].Frame(), Frame(100, 61));
}

TEST_F(RingTest, OverrunIsReportedAndFramesStillArrive) {
    Start();
    emac->OverrunNext();
    wire->Inject(Frame(100, 1));
    EXPECT_TRUE(kv::WaitUntil([] { return kv::LogContains("Error Overrun\r\n"); }));
    wire->Inject(Frame(100, 2));
    ASSERT_TRUE(WaitReceives(1));
    EXPECT_EQ(kvndis::Receives(adapter)[0].Frame(), Frame(100, 2));
    EXPECT_EQ(emac->Regs().rsr & 4u, 0u);
}

// A fault armed for the next frame off the cable belongs to that frame: one the filter drops does not
// hand it on to the frame after.
TEST_F(RingTest, AFaultArmedForADroppedFrameDoesNotReachTheNext) {
    Start();
    const BYTE nobody[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
    emac->OverrideNextLength(14);
    emac->OverrunNext();
    wire->Inject(Frame(100, 1, nobody));
    wire->Inject(Frame(100, 2));
    ASSERT_TRUE(WaitReceives(1));
    EXPECT_EQ(kvndis::Receives(adapter)[0].Frame(), Frame(100, 2));
    EXPECT_FALSE(kv::LogContains("Error Overrun\r\n"));
}

TEST_F(RingTest, UnderrunResendsTheFrameThatUnderran) {
    Load("\"XmitBuffer\"=dword:4\n");
    StartLoaded();
    TestPacket p1{Frame(100, 1)}, p2{Frame(200, 2)}, p3{Frame(300, 3)};
    emac->UnderrunFrame(2);
    // Three pending before the service runs: the first is sent, the second underruns and stops the
    // engine, the third is never read.
    Serial([&] {
        EXPECT_EQ(owner->DriverSend(p1.Handle(), 0), NDIS_STATUS_PENDING);
        EXPECT_EQ(owner->DriverSend(p2.Handle(), 0), NDIS_STATUS_PENDING);
        EXPECT_EQ(owner->DriverSend(p3.Handle(), 0), NDIS_STATUS_PENDING);
    });
    ASSERT_TRUE(WaitCompletions(3));
    EXPECT_TRUE(kv::LogContains("UND\r\n"));
    std::vector<Completion> c = owner->Completions();
    EXPECT_EQ(c[0].packet, p1.Handle());
    EXPECT_EQ(c[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c[1].packet, p3.Handle());
    EXPECT_EQ(c[1].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(c[2].packet, p2.Handle());
    EXPECT_EQ(c[2].status, NDIS_STATUS_SUCCESS);
    std::vector<std::vector<BYTE>> sent = wire->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], p1.data);
    EXPECT_EQ(sent[1], p2.data);
    EXPECT_EQ(emac->Regs().tund, 0u);
    // Frames still go out afterwards, and the free queue is back in ring order.
    TestPacket p4{Frame(64, 4)};
    EXPECT_EQ(Send(p4), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitCompletions(4));
    EXPECT_EQ(wire->Sent().back(), p4.data);
    Serial([&] { EXPECT_EQ(QueuePeekHead(&owner->m_FreeQueue)->ulDescriptorPhys, emac->Regs().tbqCur); });
}

TEST_F(RingTest, UnderrunWithoutMemoryFailsTheFrame) {
    Load("\"XmitBuffer\"=dword:4\n");
    StartLoaded();
    TestPacket p1{Frame(100, 1)}, p2{Frame(200, 2)};
    emac->UnderrunFrame(2);
    Serial([&] {
        kvndis::FailNth("NdisAllocateMemory", 1);  // the recovery's arrays
        owner->DriverSend(p1.Handle(), 0);
        owner->DriverSend(p2.Handle(), 0);
    });
    ASSERT_TRUE(WaitCompletions(2));
    std::vector<Completion> c = owner->Completions();
    EXPECT_EQ(c[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(c[1].packet, p2.Handle());
    EXPECT_EQ(c[1].status, NDIS_STATUS_FAILURE);
    Serial([&] { EXPECT_EQ(QueueCount(&owner->m_FreeQueue), 4u); });
}

}  // namespace
}  // namespace emactest
