// The reset: queued frames fail at once, the interrupt service rebuilds the rings once the link is
// configured and reports the reset complete; with the cable out each attempt returns.
#include <thread>

#include "emac_fixture.h"

namespace emactest {
namespace {

using ResetTest = EmacTest;

TEST_F(ResetTest, QueuedFramesFailAndTheNextInterruptCompletesTheReset) {
    Start();
    std::vector<TestPacket> packets = {TestPacket{Frame(100, 1)}, TestPacket{Frame(100, 2)}, TestPacket{Frame(100, 3)}};
    ULONG result = 99;
    Serial([&] {
        for (TestPacket &p : packets) owner->DriverSend(p.Handle(), 0);
        result = device->DeviceReset();
        // The three queued frames are given back at once, with failure.
        ASSERT_EQ(owner->Completions().size(), 3u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(owner->Completions()[i].packet, packets[i].Handle());
            EXPECT_EQ(owner->Completions()[i].status, NDIS_STATUS_FAILURE);
        }
        EXPECT_EQ(device->m_ulResetPending, 1u);
    });
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(kv::LogContains("-->EMACB::DeviceReset\r\n"));
    // No frame arrives: the management frame of the reset brings the interrupt.
    ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::CallCount(adapter, "NdisMResetComplete") == 1; }));
    std::vector<kvndis::Call> calls = kvndis::Calls(adapter);
    for (const kvndis::Call &c : calls) {
        if (c.name == "NdisMResetComplete") {
            EXPECT_EQ(c.status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(c.arg, ULONG(TRUE));
        }
    }
    Serial([&] {
        EXPECT_EQ(device->m_ulResetPending, 0u);
        EXPECT_EQ(owner->starts, 2u);
        EXPECT_EQ(device->m_ulRxIndex, 0u);
        EXPECT_EQ(QueuePeekHead(&owner->m_FreeQueue)->ulDescriptorPhys, owner->m_ulTxDescriptorPhys);
    });
    // Frames flow both ways again.
    wire->ClearSent();
    TestPacket p{Frame(200, 7)};
    EXPECT_EQ(Send(p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(wire->Sent()[0], p.data);
    wire->Inject(Frame(300, 8));
    ASSERT_TRUE(WaitReceives(1));
    EXPECT_EQ(kvndis::Receives(adapter)[0].Frame(), Frame(300, 8));
}

TEST_F(ResetTest, WithTheCableOutEachAttemptReturnsAndALinkCheckFinishesIt) {
    Start();
    wire->Plug(false);
    Serial([&] {
        EXPECT_FALSE(device->CheckLink());
        device->DeviceReset();
    });
    // The attempt fails (autonegotiation never completes without a cable) and the service returns: the
    // adapter's lock is free again.
    ASSERT_TRUE(kv::WaitUntil([] { return kv::LogContains("Autonegociation failed\r\n"); }));
    bool returned = false;
    Serial([&] { returned = true; });
    EXPECT_TRUE(returned);
    EXPECT_EQ(kvndis::CallCount(adapter, "NdisMResetComplete"), 0u);
    size_t attempts = kv::LogCount("Autonegociation failed\r\n");
    Sleep(200);  // no attempt runs on its own
    EXPECT_EQ(kv::LogCount("Autonegociation failed\r\n"), attempts);
    // A link check with the cable out brings one more attempt, which fails again.
    Serial([&] { device->CheckLink(); });
    ASSERT_TRUE(kv::WaitUntil([&] { return kv::LogCount("Autonegociation failed\r\n") == attempts + 1; }));
    // The cable comes back: the next link check's management frame completes the reset, with no traffic.
    wire->Plug(true);
    Serial([&] { EXPECT_TRUE(device->CheckLink()); });
    ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::CallCount(adapter, "NdisMResetComplete") == 1; }));
    EXPECT_EQ(device->m_ulControllerInitialized, 1u);
    TestPacket p{Frame(100, 5)};
    EXPECT_EQ(Send(p), NDIS_STATUS_PENDING);
    ASSERT_TRUE(WaitSent(1));
}

TEST_F(ResetTest, ALinkDownAtStartIsInitialisedByTheFirstReset) {
    Load();
    wire->Plug(false);
    phy->SetControl(0x2100);
    ASSERT_TRUE(BringUp());
    EXPECT_EQ(device->m_ulControllerInitialized, 0u);
    Serial([&] {
        owner->DriverStart();
        device->m_ulConnected = 1;
    });
    wire->Plug(true);
    Serial([&] { device->DeviceReset(); });
    ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::CallCount(adapter, "NdisMResetComplete") == 1; }));
    EXPECT_EQ(device->m_ulControllerInitialized, 1u);
    wire->Inject(Frame(100, 9));
    ASSERT_TRUE(WaitReceives(1));
}

// A device whose periodic work is counted.
class CountingDevice : public EMACB_BOARD {
public:
    explicit CountingDevice(NIC_DRIVER_OBJECT *owner) : EMACB_BOARD(owner) {}
    void TimerWork() override { runs++; }
    int runs = 0;
};

TEST_F(ResetTest, TimerCallbackSkipsWhileItsLockIsHeld) {
    RecordingOwner o(adapter, kvndis::ConfigurationContext(adapter));
    CountingDevice d(&o);
    NIC_DEVICE_OBJECT::TimerCallback(nullptr, &d, nullptr, nullptr);
    EXPECT_EQ(d.runs, 1);
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        EnterCriticalSection(&d.m_TimerLock);
        SetEvent(held);
        WaitForSingleObject(release, INFINITE);
        LeaveCriticalSection(&d.m_TimerLock);
    });
    WaitForSingleObject(held, INFINITE);
    NIC_DEVICE_OBJECT::TimerCallback(nullptr, &d, nullptr, nullptr);
    EXPECT_EQ(d.runs, 1);
    SetEvent(release);
    holder.join();
    NIC_DEVICE_OBJECT::TimerCallback(nullptr, &d, nullptr, nullptr);
    EXPECT_EQ(d.runs, 2);
    // Through NDIS's timer as well.
    d.InitializeTimer();
    d.SetTimer(10);
    EXPECT_TRUE(kv::WaitUntil([&] { return d.runs == 3; }));
    CloseHandle(held);
    CloseHandle(release);
    d.HaltDevice();
}

}  // namespace
}  // namespace emactest
