// The controller layer bound by the test acting as the USB function library: the interface record,
// null contexts, failed initialisation, addresses, endpoint descriptors, OUT queue and banks, stalls.
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "udc_fixture.h"

namespace {

using namespace udctest;

// Maps the Active path handed to Init to the key of the USBFN driver. Only number 90 exists here,
// which the last check of InitFailsCleanlyAtEveryStep relies on when it asks for 91.
const char kActive[] = "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\90]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\USBFN\"\n";
const char16_t kActiveKey[] = u"Drivers\\Active\\90";

// One finished transfer as it stood when Notify was called. The code and byte count are copied
// because the test owns the record and may let it go; rec then serves only to tell which record
// completed.
struct Completion {
    PT_UFN_TRANSFER rec;
    DWORD code;
    DWORD bytes;
};

class BindTest : public UdcTest {
protected:
    using InitFn = DWORD (*)(LPCWSTR, PVOID, PUFN_MDD_INTERFACE_INFO, PUFN_PDD_INTERFACE_INFO);

    void SetUp() override {
        UdcTest::SetUp();
        ASSERT_TRUE(rig.LoadImage(kActive));
        module = LoadLibraryW(u"udcport.dll");
        ASSERT_NE(module, nullptr);
        // The cast switches off type checking, so InitFn has to match the exported function
        // exactly.
        init = reinterpret_cast<InitFn>(reinterpret_cast<void *>(GetProcAddressW(module, u"UdcPdd_Init")));
        ASSERT_NE(init, nullptr);
        // Deinit must come before FreeLibrary, since pfnDeinit points into the module.
        rig.AtFinish([this] {
            Deinit();
            FreeLibrary(module);
        });
        mdd.dwVersion = UFN_VERSION;
        mdd.pfnNotify = Notify;
    }

    // Clearing the context makes a second call do nothing, so the failure walk can deinitialise
    // each round and the finish handler can still call this afterwards.
    void Deinit() {
        if (pdd.pvPddContext != nullptr) {
            pdd.pfnDeinit(pdd.pvPddContext);
            pdd.pvPddContext = nullptr;
        }
    }

    static BOOL Notify(PVOID ctx, DWORD msg, DWORD param) {
        BindTest *t = static_cast<BindTest *>(ctx);
        std::function<void(DWORD, DWORD)> react;
        {
            std::lock_guard<std::mutex> g(t->mu);
            if (msg == UFN_MSG_TRANSFER_COMPLETE) {
                PT_UFN_TRANSFER rec = (PT_UFN_TRANSFER)param;
                t->done.push_back({rec, rec->dwUsbError, rec->cbTransferred});
            } else {
                t->messages.push_back({msg, msg == UFN_MSG_SETUP_PACKET ? 0 : param});
            }
            react = t->react;
        }
        if (react) {
            react(msg, param);  // on the layer's thread, as the library's own handling runs
        }
        return TRUE;
    }

    // What the test, acting as the library, does with a message after recording it.
    void React(std::function<void(DWORD, DWORD)> fn) {
        std::lock_guard<std::mutex> g(mu);
        react = std::move(fn);
    }

    // Returns a copy, so a caller can index it without the lock while Notify goes on appending.
    std::vector<Completion> Done() {
        std::lock_guard<std::mutex> g(mu);
        return done;
    }
    // Searches everything received since the test began; nothing removes old messages, so an
    // earlier match also counts.
    bool HasMessage(DWORD msg, DWORD param) {
        std::lock_guard<std::mutex> g(mu);
        for (auto &m : messages) {
            if (m.first == msg && m.second == param) return true;
        }
        return false;
    }

    DWORD Start() { return init(kActiveKey, this, &mdd, &pdd); }

    // Layer started with endpoint 0, bulk IN 1, bulk OUT 2; the host attached at address 0.
    void Attach() {
        // The order matters: endpoints are offered before pfnStart, the host plugs in after it,
        // and the data endpoints are initialised only once the bus speed message shows that the
        // reset is over. Initialised earlier, they would be disabled again by that reset.
        ASSERT_EQ(Start(), 0u);
        // The fields are length 7, descriptor type 5, address (bit 7 set for IN), attributes (2
        // for bulk), packet size and interval.
        USB_ENDPOINT_DESCRIPTOR ep0 = {7, 5, 0, 0, 8, 0};
        ASSERT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, 0, BS_FULL_SPEED, &ep0, 0, 0, 0), 0u);
        in = {7, 5, 0x81, 2, 64, 0};
        out = {7, 5, 0x02, 2, 64, 0};
        ASSERT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, 1, BS_FULL_SPEED, &in, 1, 0, 0), 0u);
        ASSERT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, 2, BS_FULL_SPEED, &out, 1, 0, 0), 0u);
        pdd.pfnStart(pdd.pvPddContext);
        host->Plug();
        ASSERT_TRUE(host->WaitConnected());
        ASSERT_TRUE(kv::WaitUntil([this] { return HasMessage(UFN_MSG_BUS_SPEED, BS_FULL_SPEED); }));
        // The bus reset disabled the data endpoints: as at SET_CONFIGURATION.
        ASSERT_EQ(pdd.pfnInitEndpoint(pdd.pvPddContext, 1, BS_FULL_SPEED, &in, nullptr, 1, 0, 0), 0u);
        ASSERT_EQ(pdd.pfnInitEndpoint(pdd.pvPddContext, 2, BS_FULL_SPEED, &out, nullptr, 1, 0, 0), 0u);
    }

    // The record only points at buf, so buf has to live until the transfer has completed or been
    // aborted. The error and transferred count start at zero.
    T_UFN_TRANSFER Record(DWORD flags, void *buf, DWORD len) {
        T_UFN_TRANSFER t = {};
        t.dwFlags = flags;
        t.pvBuffer = buf;
        t.cbBuffer = len;
        return t;
    }

    HMODULE module = nullptr;
    InitFn init = nullptr;
    UFN_MDD_INTERFACE_INFO mdd = {};
    UFN_PDD_INTERFACE_INFO pdd = {};
    USB_ENDPOINT_DESCRIPTOR in = {}, out = {};
    std::mutex mu;
    std::vector<std::pair<DWORD, DWORD>> messages;
    std::vector<Completion> done;
    std::function<void(DWORD, DWORD)> react;
};

TEST_F(BindTest, InterfaceRecordAndNullContexts) {
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(pdd.dwVersion, UFN_VERSION);
    EXPECT_EQ(pdd.dwCapabilities, 1u);
    EXPECT_EQ(pdd.dwEndpointCount, 5u);
    EXPECT_NE(pdd.pvPddContext, nullptr);
    // Reads the entries as an array beginning at pfnDeinit, which holds only while the function
    // pointers lie next to each other in the record, UFN_PDD_ENTRY_COUNT of them.
    const void *const *entries = (const void *const *)&pdd.pfnDeinit;
    for (int i = 0; i < UFN_PDD_ENTRY_COUNT; ++i) {
        EXPECT_NE(entries[i], nullptr) << i;
    }
    USB_ENDPOINT_DESCRIPTOR d = {7, 5, 0x81, 2, 64, 0};
    T_UFN_TRANSFER t = {};
    BOOL halted = FALSE;
    // With a null context an entry returns 87 (invalid parameter), except the configuration check,
    // register, deregister and remote wakeup, which return 0. The two power entries return nothing
    // to check and merely have to come back.
    EXPECT_EQ(pdd.pfnDeinit(nullptr), 87u);
    EXPECT_EQ(pdd.pfnIsConfigurationSupportable(nullptr, nullptr), 0u);
    EXPECT_EQ(pdd.pfnIsEndpointSupportable(nullptr, 1, 1, &d, 1, 0, 0), 87u);
    EXPECT_EQ(pdd.pfnInitEndpoint(nullptr, 1, 1, &d, nullptr, 1, 0, 0), 87u);
    EXPECT_EQ(pdd.pfnRegisterDevice(nullptr, nullptr), 0u);
    EXPECT_EQ(pdd.pfnDeregisterDevice(nullptr), 0u);
    EXPECT_EQ(pdd.pfnStart(nullptr), 87u);
    EXPECT_EQ(pdd.pfnStop(nullptr), 87u);
    EXPECT_EQ(pdd.pfnIssueTransfer(nullptr, 1, &t), 87u);
    EXPECT_EQ(pdd.pfnAbortTransfer(nullptr, 1, &t), 87u);
    EXPECT_EQ(pdd.pfnDeinitEndpoint(nullptr, 1), 87u);
    EXPECT_EQ(pdd.pfnStallEndpoint(nullptr, 1), 87u);
    EXPECT_EQ(pdd.pfnClearEndpointStall(nullptr, 1), 87u);
    EXPECT_EQ(pdd.pfnSendControlStatusHandshake(nullptr, 0), 87u);
    EXPECT_EQ(pdd.pfnSetAddress(nullptr, 1), 87u);
    EXPECT_EQ(pdd.pfnIsEndpointHalted(nullptr, 1, &halted), 87u);
    EXPECT_EQ(pdd.pfnInitiateRemoteWakeup(nullptr), 0u);
    pdd.pfnPowerDown(nullptr);
    pdd.pfnPowerUp(nullptr);
    EXPECT_EQ(pdd.pfnIOControl(nullptr, 2, IOCTL_BUS_GET_POWER_STATE, nullptr, 0, nullptr, 0, nullptr), 87u);
    // Forwarding to an empty slot, and a bus request from another source.
    EXPECT_EQ(pdd.pfnStallEndpoint(pdd.pvPddContext, 3), 87u);
    DWORD state = 0;
    CE_BUS_POWER_STATE rec = {nullptr, &state, nullptr};
    EXPECT_EQ(pdd.pfnIOControl(pdd.pvPddContext, 1, IOCTL_BUS_GET_POWER_STATE, (PBYTE)&rec, sizeof(rec), nullptr, 0,
                               nullptr),
              87u);
}

// The cable thread starts in the constructor and sets up its own interrupt while Init runs, so the two
// threads' failable calls interleave differently from run to run. The walk is split: first every call of
// Init itself fails in turn (the caller's thread only), then every call of the cable thread, Init's own
// calls passing; each failure must leave nothing behind.
TEST_F(BindTest, InitFailsCleanlyAtEveryStep) {
    kvtest::WalkReport own = kvtest::WalkFailures(
        [this] {
            // A local record, so a failed Init leaves pdd with the null context from the last
            // Deinit. Only a successful result is copied to pdd, where Deinit finds it.
            UFN_PDD_INTERFACE_INFO info = {};
            DWORD rc = init(kActiveKey, this, &mdd, &info);
            if (rc != 0) {
                EXPECT_EQ(rc, 87u);
                EXPECT_EQ(info.pvPddContext, nullptr);  // never the freed object
                return false;
            }
            pdd = info;
            return true;
        },
        [this](bool started) {
            if (started) Deinit();
        },
        2000, kv::FaultThreads::Caller);
    EXPECT_TRUE(own.problems.empty()) << ::testing::PrintToString(own.problems);
    // An empty problem list would also result from a walk that never reached these calls, so the
    // sites that were made to fail are checked by name.
    EXPECT_TRUE(own.sites.count("IOCTL_HAL_REQUEST_SYSINTR")) << ::testing::PrintToString(own.sites);
    EXPECT_TRUE(own.sites.count("CreateEventW"));
    EXPECT_TRUE(own.sites.count("MmMapIoSpace"));
    EXPECT_TRUE(own.sites.count("CreateThread"));  // the interrupt thread and the cable thread

    // The cable thread's steps: Init succeeds each time; its start waits until the thread has made its
    // failable calls (the event, the system interrupt, the binding) or one of them failed. The clock runs
    // slowly so that the interrupt thread's timed passes (which read the cable line) stay out of the walk.
    rig.SetClockScale(0.01);
    // The first walk bound interrupts too; left in the count, those could already exceed
    // kInitBindings and end the wait below at once.
    kv::FaultReset();  // call counts from this walk on
    const unsigned kInitBindings = 1;  // Init binds the port's interrupt; the cable thread binds its own
    kvtest::WalkReport cable = kvtest::WalkFailures(
        [this] {
            UFN_PDD_INTERFACE_INFO info = {};
            if (init(kActiveKey, this, &mdd, &info) != 0) {
                return false;
            }
            pdd = info;
            // Returning earlier would let Deinit stop the cable thread before it had made its
            // calls. The count alone is not enough: after an injected failure the thread may never
            // get as far as its binding, and FaultFired ends the wait then.
            EXPECT_TRUE(kv::WaitUntil([] {
                return kv::FaultFired() || kv::FaultCalls("InterruptInitialize") > kInitBindings;
            }));
            return true;
        },
        [this](bool started) {
            if (started) Deinit();
        },
        2000, kv::FaultThreads::Others);
    rig.SetClockScale(kClockScale);
    EXPECT_TRUE(cable.problems.empty()) << ::testing::PrintToString(cable.problems);
    std::set<std::string> cableSites = {"CreateEventW", "IOCTL_HAL_REQUEST_SYSINTR", "InterruptInitialize"};
    // Compared for equality, unlike the first walk: a new failable call on the cable thread has to
    // be added to the set, and a stray call from another thread shows up as an extra site.
    EXPECT_EQ(cable.sites, cableSites);

    // No device key behind the active key.
    UFN_PDD_INTERFACE_INFO info = {};
    EXPECT_EQ(init(u"Drivers\\Active\\91", this, &mdd, &info), 87u);
    EXPECT_EQ(info.pvPddContext, nullptr);
}

// The interrupt thread is the first thread the object starts; without it the port would never be served.
TEST_F(BindTest, InitFailsWithoutInterruptThread) {
    kv::FaultFailNth("CreateThread", 1);
    EXPECT_EQ(Start(), 87u);
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_EQ(pdd.pvPddContext, nullptr);
}

// The values 5 and 3 are chosen to share a bit: if the second address were merely ORed in, the
// register would read 7 instead of 3.
TEST_F(BindTest, SetAddressReplacesTheAddress) {
    ASSERT_EQ(Start(), 0u);
    pdd.pfnSetAddress(pdd.pvPddContext, 5);
    pdd.pfnSetAddress(pdd.pvPddContext, 3);
    EXPECT_EQ(udp->Regs().faddr & 0xFF, 3u);
    EXPECT_TRUE(udp->Regs().glbStat & kGlbFadden);
    EXPECT_TRUE(HasMessage(UFN_MSG_SET_ADDRESS, 3));
}

TEST_F(BindTest, EndpointDescriptorsChecked) {
    ASSERT_EQ(Start(), 0u);
    USB_ENDPOINT_DESCRIPTOR big = {7, 5, 0x02, 2, 512, 0};
    // An oversized packet size is not refused but lowered in the caller's descriptor, here from
    // 512 to 64; a smaller one, 32 below, stays as it is.
    EXPECT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, 2, BS_FULL_SPEED, &big, 1, 0, 0), 0u);
    EXPECT_EQ(big.wMaxPacketSize, 64);
    EXPECT_EQ(big.bEndpointAddress, 0x02);
    USB_ENDPOINT_DESCRIPTOR small = {7, 5, 0x81, 2, 32, 0};
    EXPECT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, 1, BS_FULL_SPEED, &small, 1, 0, 0), 0u);
    EXPECT_EQ(small.wMaxPacketSize, 32);
    EXPECT_EQ(small.bEndpointAddress, 0x81);
    // Each row breaks one rule: index 5 is beyond the five endpoints 0 to 4; high speed is not
    // supported; endpoint 2 was already taken by the call above; address 0x83 names endpoint 3,
    // not 4; address 0x00 names endpoint 0, not 3.
    struct Row {
        DWORD index, speed;
        BYTE address;
    } bad[] = {{5, BS_FULL_SPEED, 0x85}, {3, BS_HIGH_SPEED, 0x83}, {2, BS_FULL_SPEED, 0x02}, {4, BS_FULL_SPEED, 0x83},
               {3, BS_FULL_SPEED, 0x00}};
    for (const Row &r : bad) {
        USB_ENDPOINT_DESCRIPTOR d = {7, 5, r.address, 2, 64, 0};
        EXPECT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, r.index, r.speed, &d, 1, 0, 0), 87u) << r.index;
    }
    EXPECT_EQ(pdd.pfnIsEndpointSupportable(pdd.pvPddContext, 3, BS_FULL_SPEED, nullptr, 1, 0, 0), 87u);
    // Endpoint 2 was accepted above, so these results come from the null record: abort answers 87,
    // issue answers 13.
    EXPECT_EQ(pdd.pfnAbortTransfer(pdd.pvPddContext, 2, nullptr), 87u);
    EXPECT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, nullptr), 13u);
}

TEST_F(BindTest, OutTransferEndsAtShortPacketOrOverflow) {
    Attach();
    BYTE buf[100];
    T_UFN_TRANSFER t = Record(USB_OUT_TRANSFER, buf, sizeof(buf));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t), 0u);
    std::vector<uint8_t> a = Pattern(64, 1), b = Pattern(36, 2);
    // 64 + 36 bytes fill the 100-byte buffer exactly, and the second packet is also a short one,
    // so the transfer ends without error.
    ASSERT_TRUE(host->OutPacket(kBulkOut, a).ok());
    ASSERT_TRUE(host->OutPacket(kBulkOut, b).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 1; }));
    EXPECT_EQ(Done()[0].code, 0u);
    EXPECT_EQ(Done()[0].bytes, 100u);
    EXPECT_EQ(memcmp(buf, a.data(), 64), 0);
    EXPECT_EQ(memcmp(buf + 64, b.data(), 36), 0);
    T_UFN_TRANSFER t2 = Record(USB_OUT_TRANSFER, buf, sizeof(buf));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t2), 0u);
    ASSERT_TRUE(host->OutPacket(kBulkOut, a).ok());
    // After the first packet 36 bytes of room are left, too few for another 64. The transfer ends
    // with 0x104 and counts only the 64 bytes of the packet that fitted.
    ASSERT_TRUE(host->OutPacket(kBulkOut, a).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 2; }));
    EXPECT_EQ(Done()[1].code, 0x104u);
    EXPECT_EQ(Done()[1].bytes, 64u);
}

TEST_F(BindTest, OutQueueOfTenAbortsAndDroppedData) {
    Attach();
    static BYTE bufs[12][64];
    T_UFN_TRANSFER t[12];
    for (int i = 0; i < 12; ++i) {
        t[i] = Record(USB_OUT_TRANSFER, bufs[i], 64);
        // Record 0 becomes the current transfer and records 1 to 10 fill the queue of ten, so the
        // twelfth issue, i = 11, is refused with 21.
        EXPECT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t[i]), i < 11 ? 0u : 21u) << i;
    }
    // A queued record is taken out and completed as aborted.
    EXPECT_EQ(pdd.pfnAbortTransfer(pdd.pvPddContext, 2, &t[5]), 0u);
    // Checked without waiting: the completion is notified before pfnAbortTransfer returns.
    ASSERT_EQ(Done().size(), 1u);
    EXPECT_EQ(Done()[0].rec, &t[5]);
    EXPECT_EQ(Done()[0].code, 0x101u);
    // Aborting the current one starts the next: the next packet lands in record 1.
    EXPECT_EQ(pdd.pfnAbortTransfer(pdd.pvPddContext, 2, &t[0]), 0u);
    // Record 0 is neither current nor queued any more. The refused abort adds no completion, which
    // the count of 3 below depends on: records 5, 0 and 1.
    EXPECT_EQ(pdd.pfnAbortTransfer(pdd.pvPddContext, 2, &t[0]), 13u);
    std::vector<uint8_t> p = Pattern(10, 9);
    ASSERT_TRUE(host->OutPacket(kBulkOut, p).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 3; }));
    EXPECT_EQ(Done()[2].rec, &t[1]);
    EXPECT_EQ(Done()[2].bytes, 10u);
    // Empties the endpoint: records 2 to 10 without 5, which is already out. Record 11 was never
    // accepted.
    for (int i = 2; i < 11; ++i) {
        if (i != 5) {
            EXPECT_EQ(pdd.pfnAbortTransfer(pdd.pvPddContext, 2, &t[i]), 0u) << i;
        }
    }
    // No transfer now: data is dropped once the endpoint's IST runs; the next transfer gets only new data.
    ASSERT_TRUE(host->OutPacket(kBulkOut, Pattern(5, 3)).ok());
    // Issuing the next transfer before both of these flags are clear could hand it the five old
    // bytes.
    ASSERT_TRUE(kv::WaitUntil([this] { return (udp->Regs().ep[2].flags & 0x42) == 0; }));
    BYTE fresh[64];
    T_UFN_TRANSFER f = Record(USB_OUT_TRANSFER, fresh, sizeof(fresh));
    // Taken before the issue, so that the new completion cannot slip into the starting count.
    size_t before = Done().size();
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &f), 0u);
    std::vector<uint8_t> q = Pattern(7, 40);
    ASSERT_TRUE(host->OutPacket(kBulkOut, q).ok());
    ASSERT_TRUE(kv::WaitUntil([&] { return Done().size() == before + 1; }));
    // The lengths tell the packets apart: 5 would mean the dropped data had reached the new
    // transfer.
    EXPECT_EQ(Done().back().bytes, 7u);
    EXPECT_EQ(memcmp(fresh, q.data(), 7), 0);
}

TEST_F(BindTest, PacketInsideReadModifyWriteWindowIsKept) {
    Attach();
    BYTE buf[256];
    T_UFN_TRANSFER t = Record(USB_OUT_TRANSFER, buf, sizeof(buf));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t), 0u);
    std::vector<uint8_t> a = Pattern(64, 1), b = Pattern(64, 2), c = Pattern(10, 3);
    // Lets the hook deliver one packet only. It is atomic because the hook can run on a driver
    // thread while the test polls it.
    std::atomic<bool> armed{true};
    // The second packet arrives between the read and the write that releases the first bank.
    udp->SetAccessHook([&](bool write, uint32_t offset, uint32_t) {
        // The exchange must stay last in the condition; placed earlier, it would disarm the hook
        // on an access that is not the wanted write.
        if (write && offset == sim::udp::CSR0 + 4 * kBulkOut && armed.exchange(false)) {
            host->DeliverOutNow(kBulkOut, b);
        }
    });
    ASSERT_TRUE(host->OutPacket(kBulkOut, a).ok());
    bool fired = kv::WaitUntil([&] { return !armed; });
    // The hook refers to locals of this test, so it is removed before the assertion below can
    // leave the function.
    udp->SetAccessHook(nullptr);
    ASSERT_TRUE(fired);
    ASSERT_TRUE(host->OutPacket(kBulkOut, c).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 1; }));
    // 64 + 64 + 10 bytes. Had the release written back a stale register value and lost the second
    // packet, the count would be 74.
    EXPECT_EQ(Done()[0].bytes, 138u);
    EXPECT_EQ(memcmp(buf + 64, b.data(), 64), 0);
    EXPECT_EQ(memcmp(buf + 128, c.data(), 10), 0);
}

TEST_F(BindTest, StallWhileDataStageCurrentCompletesWith5) {
    Attach();
    // Sends the setup stage alone, leaving the control transfer open in its data stage with 18
    // bytes requested.
    ASSERT_TRUE(host->SetupOnly(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return HasMessage(UFN_MSG_SETUP_PACKET, 0); }));
    BYTE data[32] = {1, 2, 3};
    T_UFN_TRANSFER t = Record(USB_IN_TRANSFER, data, sizeof(data));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 0, &t), 0u);
    // The host has not asked for an IN packet yet, so the record is still current when the stall
    // arrives. The host then sees the stall instead of data, and the record completes with 5.
    ASSERT_EQ(pdd.pfnStallEndpoint(pdd.pvPddContext, 0), 0u);
    EXPECT_EQ(host->ControlInPacket().status, sim::UsbStatus::Stall);
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 1; }));
    EXPECT_EQ(Done()[0].code, 5u);
}

// The endpoints' resets share one register. A data endpoint set up while a bus reset holds endpoint 0 in
// reset must not write back endpoint 0's bit after endpoint 0 was released (every setup would then be
// refused). The hook holds the data endpoint's write back until the interrupt thread has released
// endpoint 0, when it can (it cannot while the write is made under the lock the release needs).
TEST_F(BindTest, EndpointResetsDoNotUndoEachOther) {
    Attach();
    const std::thread::id setupThread = std::this_thread::get_id();
    const unsigned kRounds = 10, kWindowMs = 300;
    const uint32_t kEp0 = 1;
    std::atomic<bool> ep0Held{false}, ep0Released{false}, windowed{false};
    udp->SetAccessHook([&](bool write, uint32_t offset, uint32_t value) {
        if (!write || offset != sim::udp::RST_EP) return;
        if (std::this_thread::get_id() != setupThread) {
            if (value & kEp0) {
                ep0Held = true;
            } else if (ep0Held) {
                ep0Released = true;
            }
            return;
        }
        // The data endpoint's hold, made from a read that saw endpoint 0 held.
        if ((value & kEp0) && ep0Held && !ep0Released && !windowed.exchange(true)) {
            kv::BusLockRelease();
            kv::WaitUntil([&] { return ep0Released.load(); }, kWindowMs);
            kv::BusLockAcquire();
        }
    });
    for (unsigned round = 0; round < kRounds && !windowed; ++round) {
        ep0Held = false;
        ep0Released = false;
        {
            kv::BusGuard g;
            udp->BusReset();
        }
        ASSERT_TRUE(kv::WaitUntil([&] { return ep0Held.load(); }));
        ASSERT_EQ(pdd.pfnInitEndpoint(pdd.pvPddContext, 1, BS_FULL_SPEED, &in, nullptr, 1, 0, 0), 0u);
        ASSERT_TRUE(kv::WaitUntil([&] { return ep0Released.load(); }));
    }
    udp->SetAccessHook(nullptr);
    ASSERT_TRUE(windowed) << "no set-up ran while endpoint 0 was held";
    EXPECT_EQ(udp->Regs().rstEp, 0u) << "an endpoint is left in reset";
    EXPECT_TRUE(host->SetupOnly(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18).ok());
}

TEST_F(BindTest, DeregisterDuringTraffic) {
    Attach();
    static BYTE bufs[2][4096];
    std::atomic<bool> stop{false};
    T_UFN_TRANSFER t[2];
    for (int i = 0; i < 2; ++i) {
        // Each record takes 64 full packets, so the eight packets awaited below leave transfers
        // outstanding for the deregistration to interrupt.
        t[i] = Record(USB_OUT_TRANSFER, bufs[i], sizeof(bufs[i]));
        ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t[i]), 0u);
    }
    // Starts the packet count from zero, so the wait below measures the sender's packets alone.
    udp->ClearStats();
    std::thread sender([&] {
        while (!stop) {
            // Leaves the loop by itself when a packet is no longer accepted, as may happen once
            // the device is deregistered; stop ends it otherwise.
            if (!host->OutPacket(kBulkOut, Pattern(64)).ok()) break;
        }
    });
    // Traffic is flowing: the port has taken packets into its banks.
    const unsigned kFlowing = 8;
    EXPECT_TRUE(kv::WaitUntil([this] { return udp->GetStats().outPackets[kBulkOut] >= kFlowing; }));
    EXPECT_EQ(pdd.pfnDeregisterDevice(pdd.pvPddContext), 0u);
    stop = true;
    sender.join();
    // Deregistering has emptied the endpoint slots, so endpoint 2 now answers like one that was
    // never set up.
    EXPECT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t[0]), 87u);
}


// Aborting an IN transfer whose first packet is loaded: the host must not receive the aborted bytes, and
// the next transfer starts at once.
TEST_F(BindTest, AbortInDropsItsLoadedPacket) {
    Attach();
    std::vector<uint8_t> aborted = Pattern(130, 5), next = Pattern(10, 60);
    T_UFN_TRANSFER a = Record(USB_IN_TRANSFER, aborted.data(), (DWORD)aborted.size());
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 1, &a), 0u);
    ASSERT_TRUE(udp->Regs().ep[kBulkIn].txArmed);
    ASSERT_EQ(pdd.pfnAbortTransfer(pdd.pvPddContext, 1, &a), 0u);
    ASSERT_EQ(Done().size(), 1u);
    EXPECT_EQ(Done()[0].code, 0x101u);
    EXPECT_EQ(host->InPacket(kBulkIn, 20).status, sim::UsbStatus::Timeout);  // nothing left to take
    T_UFN_TRANSFER b = Record(USB_IN_TRANSFER, next.data(), (DWORD)next.size());
    DWORD t0 = GetTickCount();
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 1, &b), 0u);
    const DWORD kTransmitPollMs = 1500;  // what a wait for a bank the host never empties would take
    EXPECT_LT(GetTickCount() - t0, kTransmitPollMs / 2);
    sim::UsbResult r = host->InPacket(kBulkIn);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.data, next);
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 2; }));
    EXPECT_EQ(Done()[1].rec, &b);
    EXPECT_EQ(Done()[1].code, 0u);
}

// The library may end the device from a completion, on the interrupt thread: the endpoint whose IST sent
// it must outlive the removal until that IST has returned.
TEST_F(BindTest, DeregisterFromCompletionKeepsRunningEndpointAlive) {
    Attach();
    BYTE buf[64];
    T_UFN_TRANSFER t = Record(USB_OUT_TRANSFER, buf, sizeof(buf));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t), 0u);
    std::atomic<bool> deregistered{false};
    React([this, &deregistered](DWORD msg, DWORD) {
        if (msg == UFN_MSG_TRANSFER_COMPLETE && !deregistered.exchange(true)) {
            pdd.pfnDeregisterDevice(pdd.pvPddContext);
        }
    });
    ASSERT_TRUE(host->OutPacket(kBulkOut, Pattern(5)).ok());
    ASSERT_TRUE(kv::WaitUntil([&] { return deregistered.load(); }));
    React(nullptr);
    EXPECT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &t), 87u);  // the slot is empty
}

// A stall that the host met on an IN endpoint is acknowledged: the port's level interrupt would otherwise
// keep the interrupt thread passing without pause.
TEST_F(BindTest, StallMetOnInEndpointIsAcknowledged) {
    Attach();
    BYTE data[10] = {1, 2, 3};
    T_UFN_TRANSFER t = Record(USB_IN_TRANSFER, data, sizeof(data));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 1, &t), 0u);  // leaves the endpoint's interrupt on
    ASSERT_TRUE(host->InPacket(kBulkIn).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 1; }));
    ASSERT_EQ(pdd.pfnStallEndpoint(pdd.pvPddContext, 1), 0u);
    ASSERT_EQ(host->InPacket(kBulkIn).status, sim::UsbStatus::Stall);
    EXPECT_TRUE(kv::WaitUntil([this] { return (udp->Regs().ep[kBulkIn].flags & sim::udp::CSR_ISOERROR) == 0; }));
    std::atomic<unsigned> passes{0};
    udp->SetAccessHook([&](bool write, uint32_t offset, uint32_t) {
        if (!write && offset == sim::udp::ISR) ++passes;
    });
    Sleep(100);
    udp->SetAccessHook(nullptr);
    const unsigned kIdlePasses = 5;  // an idle thread waits 2000 ms between passes
    EXPECT_LE(passes.load(), kIdlePasses);
}

// A reset restarts the port at receive bank 0: with the endpoint's own idea of the next bank left at 1,
// two full banks would be released in the wrong order (the first packet read twice, the second lost).
TEST_F(BindTest, ResetRestartsBankOrder) {
    Attach();
    BYTE first[16];
    T_UFN_TRANSFER a = Record(USB_OUT_TRANSFER, first, sizeof(first));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &a), 0u);
    ASSERT_TRUE(host->OutPacket(kBulkOut, Pattern(5, 1)).ok());  // bank 0: bank 1 expected next
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 1; }));
    ASSERT_EQ(pdd.pfnInitEndpoint(pdd.pvPddContext, 2, BS_FULL_SPEED, &out, nullptr, 1, 0, 0), 0u);
    host->ResetToggle(kBulkOut);
    // No transfer current: the endpoint's interrupt is off and both packets wait in the banks.
    std::vector<uint8_t> p0 = Pattern(64, 20), p1 = Pattern(10, 90);
    ASSERT_TRUE(host->OutPacket(kBulkOut, p0).ok());
    ASSERT_TRUE(host->OutPacket(kBulkOut, p1).ok());
    ASSERT_EQ(udp->Regs().ep[kBulkOut].flags & (sim::udp::CSR_RX_DATA_BK0 | sim::udp::CSR_RX_DATA_BK1),
              sim::udp::CSR_RX_DATA_BK0 | sim::udp::CSR_RX_DATA_BK1);
    BYTE buf[200];
    T_UFN_TRANSFER b = Record(USB_OUT_TRANSFER, buf, sizeof(buf));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 2, &b), 0u);
    ASSERT_TRUE(kv::WaitUntil([this] { return Done().size() == 2; }));
    EXPECT_EQ(Done()[1].bytes, 74u);
    EXPECT_EQ(memcmp(buf, p0.data(), 64), 0);
    EXPECT_EQ(memcmp(buf + 64, p1.data(), 10), 0);
}

// A setup ends a stall of endpoint 0 by itself: a library that has not cleared it yet still gets its
// data stage through.
TEST_F(BindTest, SetupEndsEndpointZeroStall) {
    Attach();
    ASSERT_EQ(pdd.pfnStallEndpoint(pdd.pvPddContext, 0), 0u);
    ASSERT_TRUE(host->SetupOnly(kStdIn, kGetDescriptor, kDeviceDesc, 0, 18).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return HasMessage(UFN_MSG_SETUP_PACKET, 0); }));
    BYTE data[18] = {18, 1, 2, 3, 4, 5, 6, 7, 8};
    T_UFN_TRANSFER t = Record(USB_IN_TRANSFER, data, sizeof(data));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 0, &t), 0u);
    sim::UsbResult r = host->ControlInPacket();
    ASSERT_EQ(r.status, sim::UsbStatus::Ok);
    EXPECT_EQ(r.data, std::vector<uint8_t>(data, data + 8));
    BOOL halted = TRUE;
    EXPECT_EQ(pdd.pfnIsEndpointHalted(pdd.pvPddContext, 0, &halted), 0u);
    EXPECT_FALSE(halted);
    Deinit();  // the stage is still current on the record
}

// The deinit waits for whatever the interrupt thread is doing (here a library callback that takes
// 1500 ms) before anything that thread uses goes away; it never gives up on the thread at a time limit.
TEST_F(BindTest, DeinitWaitsForTheInterruptThread) {
    Attach();
    std::atomic<bool> inside{false}, left{false};
    const DWORD kBusyMs = 1500;
    React([&](DWORD msg, DWORD) {
        if (msg == UFN_MSG_SETUP_PACKET && !inside.exchange(true)) {
            Sleep(kBusyMs);
            left = true;
        }
    });
    ASSERT_TRUE(host->SetupOnly(kVendorIn, 1, 0, 0, 4).ok());
    ASSERT_TRUE(kv::WaitUntil([&] { return inside.load(); }));
    Deinit();
    EXPECT_TRUE(left);
    EXPECT_FALSE(kv::LogContains("not terminated"));
}


// Endpoint 0 takes a packet that arrives while the deregistration waits for its lock: the lock must not
// be held for a time per packet (a host that keeps the bank full would hold the unload that long).
TEST_F(BindTest, DeregisterWhileEndpointZeroTakesPackets) {
    Attach();
    const unsigned kPackets = 200;
    std::atomic<unsigned> sent{0};
    const std::vector<uint8_t> p = Pattern(8);
    // Each driver access that finds the bank empty delivers the next packet at once.
    udp->SetAccessHook([&](bool, uint32_t, uint32_t) {
        sim::Udp::Endpoint e = udp->Regs().ep[0];
        if (sent < kPackets && e.full.empty() && host->DeliverOutNow(0, p) == sim::UsbHandshake::Ack) {
            ++sent;
        }
    });
    if (host->DeliverOutNow(0, p) == sim::UsbHandshake::Ack) {
        ++sent;
    }
    const unsigned kRunning = 5;
    bool running = kv::WaitUntil([&] { return sent >= kRunning; });
    DWORD t0 = GetTickCount();
    EXPECT_EQ(pdd.pfnDeregisterDevice(pdd.pvPddContext), 0u);
    DWORD took = GetTickCount() - t0;
    udp->SetAccessHook(nullptr);
    ASSERT_TRUE(running);
    const DWORD kBoundMs = 300;
    EXPECT_LT(took, kBoundMs);
}


// The library's status handshake while its IN data stage still has a packet loaded: the stage ends
// (0x103) and the host gets the zero-length status packet at once, not the stage's bytes.
TEST_F(BindTest, StatusHandshakeDropsTheStagePacket) {
    Attach();
    ASSERT_TRUE(host->SetupOnly(kVendorIn, 1, 0, 0, 16).ok());
    ASSERT_TRUE(kv::WaitUntil([this] { return HasMessage(UFN_MSG_SETUP_PACKET, 0); }));
    BYTE data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    T_UFN_TRANSFER t = Record(USB_IN_TRANSFER, data, sizeof(data));
    ASSERT_EQ(pdd.pfnIssueTransfer(pdd.pvPddContext, 0, &t), 0u);
    DWORD t0 = GetTickCount();
    ASSERT_EQ(pdd.pfnSendControlStatusHandshake(pdd.pvPddContext, 0), 0u);
    const DWORD kTransmitPollMs = 1500;
    EXPECT_LT(GetTickCount() - t0, kTransmitPollMs / 2);
    ASSERT_EQ(Done().size(), 1u);
    EXPECT_EQ(Done()[0].code, 0x103u);
    sim::UsbResult r = host->ControlInPacket();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.data.empty());
}

}  // namespace
