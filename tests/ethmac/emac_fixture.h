// The EMAC device on the board's EMAC, PHY and cable, brought up the way the miniport's initialisation
// does it, with a recording owner in place of the driver object and an NDIS adapter made for the test.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emacb.h"
#include "ethmac_test_common.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_ndis.h"
#include "kv_rig.h"
#include "sim/emac/emac_board.h"

namespace emactest {

// A frame to send: the owner copies its bytes into the node's buffer.
struct TestPacket {
    // DriverSend copies the whole vector into one node buffer of EMAC_TX_BUFFER_SIZE bytes, so a
    // packet's data has to fit in that.
    std::vector<BYTE> data;
    // The handle is this object's own address, which DriverSend casts back, so the packet must not
    // move or die before its send completes.
    PNDIS_PACKET Handle() { return reinterpret_cast<PNDIS_PACKET>(this); }
};

struct Completion {
    PNDIS_PACKET packet;
    NDIS_STATUS status;
};

// The driver object as the device sees it: completions and indications recorded, sends copied into
// nodes as the miniport's send does.
class RecordingOwner final : public NIC_DRIVER_OBJECT {
public:
    RecordingOwner(NDIS_HANDLE adapter, NDIS_HANDLE context) : NIC_DRIVER_OBJECT(adapter, context) {}

    void DriverInitialize(PNDIS_STATUS, PUINT, PNDIS_MEDIUM, UINT) override {}
    // BringUp must have set m_pDevice before this runs. The notice and blocked flags are cleared
    // ahead of StartDevice, so the device starts with neither left over from an earlier run.
    void DriverStart() override {
        m_ulNotice = 0;
        m_ulSendBlocked = 0;
        starts++;
        m_pDevice->StartDevice();
    }
    void DriverNotify(ULONG) override {}
    // The node's packet is read for NDIS and for the record before the node is queued as free.
    // Once it is on the queue, another DriverSend may take it and overwrite pPacket. A test that
    // sees the completion may therefore still be a moment ahead of the node's return.
    void DriverSendComplete(PT_TX_NODE node, NDIS_STATUS status) override {
        NdisMSendComplete(m_hAdapter, node->pPacket, status);
        {
            kv::BusGuard g;  // the test thread reads the list
            completions.push_back(Completion{node->pPacket, status});
        }
        QueueAppend(&m_FreeQueue, node);
    }
    void DriverIndicateReceive(NDIS_HANDLE context, PBYTE frame, UINT length) override {
        // Only the pointer is kept, not the bytes, so what it points to later depends on the owner
        // of the buffer.
        lastFrame = frame;
        // The header goes separately from the payload. Lookahead size and packet size are the same
        // number, so the receiver gets the whole payload at once and has nothing left to transfer.
        // The length must be at least EMAC_HEADER_SIZE, as the unsigned subtraction would wrap
        // below it.
        NdisMEthIndicateReceive(m_hAdapter, context, frame, EMAC_HEADER_SIZE, frame + EMAC_HEADER_SIZE,
                                length - EMAC_HEADER_SIZE, length - EMAC_HEADER_SIZE);
        NdisMEthIndicateReceiveComplete(m_hAdapter);
    }
    // The status read here is kept in m_ulSavedIsr, and DriverHandleInterrupt works from that
    // saved value instead of reading the register again. The interrupt is claimed and queued
    // whatever the status holds.
    void DriverIsr(PBOOLEAN recognized, PBOOLEAN queue) override {
        m_ulSavedIsr = m_pDevice->ReadInterruptStatus();
        *recognized = TRUE;
        *queue = TRUE;
    }
    void DriverHandleInterrupt() override { m_pDevice->LookupRxBuffers(m_ulSavedIsr); }
    NDIS_STATUS DriverQueryInformation(ULONG, PVOID, ULONG, PULONG, PULONG) override { return NDIS_STATUS_INVALID_OID; }
    NDIS_STATUS DriverSetInformation(ULONG, PVOID, ULONG, PULONG, PULONG) override { return NDIS_STATUS_INVALID_OID; }
    void DriverEnableInterrupt() override {}
    void DriverDisableInterrupt() override {}
    BOOL DriverCheckForHang() override { return FALSE; }
    void DriverHalt() override {}
    NDIS_STATUS DriverReset(PBOOLEAN) override { return NDIS_STATUS_PENDING; }
    // The link is checked before a node is taken, so a refused send costs no node. An empty free
    // queue gives NDIS_STATUS_RESOURCES. A node taken here comes back to the queue in
    // DriverSendComplete, which also reports the final status. Run it through EmacTest::Serial, as
    // Send does.
    NDIS_STATUS DriverSend(PNDIS_PACKET packet, UINT flags) override {
        if (m_pDevice->m_ulConnected != 1) return NDIS_STATUS_FAILURE;
        PT_TX_NODE node = QueueRemoveHead(&m_FreeQueue);
        if (!node) return NDIS_STATUS_RESOURCES;
        auto *p = reinterpret_cast<TestPacket *>(packet);
        memcpy(node->pBuffer, p->data.data(), p->data.size());
        node->pPacket = packet;
        node->ulSendFlags = flags;
        node->usLength = (USHORT)p->data.size();
        m_pDevice->Transmit(node);
        return NDIS_STATUS_PENDING;
    }
    BOOL DriverIsSendBlocked() override { return m_ulSendBlocked; }

    // Returns a copy made under the guard, so the caller can walk it while further completions are
    // appended.
    std::vector<Completion> Completions() {
        kv::BusGuard g;
        return completions;
    }

    std::vector<Completion> completions;
    PBYTE lastFrame = nullptr;
    unsigned starts = 0;
};

const char kParms[] = R"(
[HKEY_LOCAL_MACHINE\COMM\EMACB1\Parms]
"IrqNumber"=dword:15
"MemBaseAddress"=dword:FFFBC000
"NetworkAddress"="00-12-34-56-78-9a"
)";

using ethmactest::kMac;

// A frame to the adapter (or from it, as the peer sees it) with a recognisable payload.
inline std::vector<BYTE> Frame(size_t size, BYTE seed, const BYTE *dest = kMac) {
    // Byte i is seed + 7 * i modulo 256, with the first 12 bytes then overwritten by the
    // addresses. For seed 3, byte 12 is 3 + 84 = 87. As 7 is odd, the pattern repeats only after
    // 256 bytes, so a shifted payload shows up.
    return ethmactest::PatternFrame(size, seed, 7, dest, 0);
}

// SetUp and TearDown own the adapter and the exception stack, which last for the whole test.
// BringUp makes the owner, device and nodes, and Halt releases them, so one test can run several
// bring-ups as long as Halt comes between them.
class EmacTest : public kvtest::RigTest {
protected:
    // Simulated time runs fast: the PHY's waits of seconds cost milliseconds.
    static constexpr double kScale = 100.0;

    EmacTest() : RigTest(kScale) {}

    void SetUp() override {
        sim::EmacDevices d = ethmactest::AddLinkedEmac(board());
        emac = &d.emac;
        phy = &d.phy;
        wire = &d.wire;
        // BringUp's ExceptionEnter works on this stack, so it has to exist before the first
        // bring-up.
        ASSERT_TRUE(ExceptionStackCreate());
        kvndis::Handlers h;
        // The handlers look up owner when they are called, not when they are made. The one adapter
        // can thus serve each owner that successive bring-ups create.
        h.isr = [this](BOOLEAN *r, BOOLEAN *q) { owner->DriverIsr(r, q); };
        h.handleInterrupt = [this] { owner->DriverHandleInterrupt(); };
        adapter = kvndis::CreateAdapter(h);
    }

    // Halt comes first because it still needs the adapter for Serial. The exception stack counts
    // as a live allocation, so it is freed before the count is expected to be zero.
    void TearDown() override {
        Halt();
        kvndis::DestroyAdapter(adapter);
        ExceptionStackFree();
        EXPECT_EQ(kvndis::LiveAllocations(), 0);
        kvndis::ClearFailures();
        RigTest::TearDown();
    }

    // The extra text follows kParms, so lines without a key header land in the Parms key and
    // replace a default of the same name.
    void Load(const std::string &extra = "") { ASSERT_TRUE(rig.LoadImage(std::string(kParms) + extra)); }

    // The initialisation's steps: configuration, attributes, address, buffers and nodes, hardware,
    // interrupts. Returns false (with the messages printed) when a step threw.
    bool BringUp() {
        owner = new RecordingOwner(adapter, kvndis::ConfigurationContext(adapter));
        device = CreateDeviceObject(owner);
        if (!device) return false;
        owner->m_pDevice = device;
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        NDIS_HANDLE config = nullptr;
        NdisOpenConfiguration(&st, &config, kvndis::ConfigurationContext(adapter));
        if (st != NDIS_STATUS_SUCCESS) return false;
        // Volatile because it changes between _setjmp and a possible longjmp; an ordinary local
        // would have an indeterminate value after the jump.
        volatile bool ok = false;
        jmp_buf *ctx = ExceptionEnter();
        // _setjmp gives 0 on the direct pass, and a throw inside Steps returns here with a nonzero
        // value and takes the other branch. Either way the configuration is closed below. What a
        // failed step had already made stays in the members for Halt to release.
        if (ctx && _setjmp(*ctx) == 0) {
            Steps(config);
            ExceptionLeave();
            ok = true;
        } else {
            ExceptionHandle();
        }
        NdisCloseConfiguration(config);
        return ok;
    }

    // A throw leaves by longjmp, which runs no destructors, so keep locals that own something out
    // of this function. The transmit count is read after validation, and the nodes are built after
    // AllocateBuffers because they take their addresses from the areas it records in the owner.
    void Steps(NDIS_HANDLE config) {
        device->SetDefaults();
        device->ReadConfiguration(config);
        device->ValidateConfiguration();
        device->SetAttributes();
        device->ReadNetworkAddress(config);
        device->AllocateBuffers(owner);
        ULONG x = device->XmitCount();
        PVOID p = nullptr;
        if (NdisAllocateMemory(&p, x * sizeof(T_TX_NODE), 0, NDIS_PHYSICAL_ADDRESS{}) != NDIS_STATUS_SUCCESS) {
            ExceptionThrow(NDIS_STATUS_FAILURE, "Insufficient memory");
        }
        // Stored in the members at once, so that Halt can free the nodes if a later step throws.
        nodes = static_cast<PT_TX_NODE>(p);
        nodeCount = x;
        for (ULONG k = 0; k < x; k++) {
            T_TX_NODE &n = nodes[k];
            memset(&n, 0, sizeof n);
            // Physical and virtual addresses advance by the same steps, so both name the same
            // memory. With 1520-byte buffers and 8-byte descriptors, node 1 has its buffer at
            // offset 1520 and its descriptor at offset 8.
            n.ulBufferPhys = owner->m_ulTxBufferPhys + k * EMAC_TX_BUFFER_SIZE;
            n.ulDescriptorPhys = owner->m_ulTxDescriptorPhys + k * EMAC_DESCRIPTOR_SIZE;
            n.pBuffer = owner->m_pTxBuffer + k * EMAC_TX_BUFFER_SIZE;
            n.pDescriptor = reinterpret_cast<volatile ULONG *>(owner->m_pTxDescriptors + k * EMAC_DESCRIPTOR_SIZE);
            QueueAppend(&owner->m_FreeQueue, &n);
        }
        device->InitializeAdapter(0);
        device->EnableInterrupts();
        device->RegisterInterrupt();
    }

    // Brought up, started and connected, as the first check for hang leaves it.
    void Start() {
        Load();
        StartLoaded();
    }
    void StartLoaded() {
        ASSERT_TRUE(BringUp()) << kv::LogText();
        // DriverSend refuses packets until m_ulConnected is 1. Setting it in the same serialized
        // call as the start keeps the adapter's handlers from running between the two.
        Serial([&] {
            owner->DriverStart();
            device->m_ulConnected = 1;
        });
    }

    // Works after a full, partial or missing bring-up and may be repeated, since each pointer is
    // tested or harmless when null and is cleared afterwards. The device goes first, because it
    // was created on the owner and uses the nodes.
    void Halt() {
        if (device) {
            Serial([&] {});  // no service runs while the device stops
            device->HaltDevice();
            DeleteDeviceObject(device);
            device = nullptr;
        }
        if (nodes) NdisFreeMemory(nodes, nodeCount * sizeof(T_TX_NODE), 0);
        nodes = nullptr;
        delete owner;
        owner = nullptr;
    }

    // Runs fn under the adapter's serialization, so it does not overlap the miniport handlers. Use
    // it for calls that touch the driver object's queues or flags.
    void Serial(const std::function<void()> &fn) { kvndis::Serialized(adapter, fn); }

    NDIS_STATUS Send(TestPacket &p) {
        NDIS_STATUS st = 0;
        Serial([&] { st = owner->DriverSend(p.Handle(), 0); });
        return st;
    }

    // The waits ask for at least n, so a test that needs an exact count must check it separately.
    bool WaitCompletions(size_t n) {
        return kv::WaitUntil([&] { return owner->Completions().size() >= n; });
    }
    bool WaitReceives(size_t n) {
        return kv::WaitUntil([&] { return kvndis::Receives(adapter).size() >= n; });
    }
    bool WaitSent(size_t n) {
        return kv::WaitUntil([&] { return wire->SentCount() >= n; });
    }

    sim::Emac *emac = nullptr;
    sim::Phy *phy = nullptr;
    sim::Wire *wire = nullptr;
    NDIS_HANDLE adapter = nullptr;
    RecordingOwner *owner = nullptr;
    EMACB_BOARD *device = nullptr;
    PT_TX_NODE nodes = nullptr;
    ULONG nodeCount = 0;
};

}  // namespace emactest
