// A hostile application against every stream device the board image activates. The whole board boots
// as the board simulator boots it (both card sockets filled); each device is then opened and handed
// every request code it knows and random ones, with in/out sizes around the record and far beyond it,
// null, low, odd-address, unmapped and read-only buffers, null byte counts, odd reads, writes and seeks,
// odd open modes, a close from a second thread while a call is in flight, and a deactivation under open
// handles and calls in flight. A device passes when no call crashes, hangs (a watchdog ends the
// process naming the call), trips the sanitizers, leaks (the rig's Finish) or reports success on a
// request it must refuse.
//
// Seeds are printed and recorded; KV_SEED=<n> replays one. KV_HOSTILE_STEPS sets the requests per
// device (a few hundred by default), KV_HOSTILE_CALL_MS the watchdog's limit per call, KV_HOSTILE_TRACE
// prints every call before it is made. Faults found and not yet mended are listed in kKnownFaults: the
// random runs leave them out and their reproductions are skipped, naming the fault; KV_HOSTILE_KNOWN=1
// runs them.
#include "hostile_common.h"

namespace {

using namespace hostile;

// Every device the image activates is one the hostile client knows, and each of them came up: a device
// that does not boot is not tested by anything below.
TEST_F(HostileBoard, EveryActiveDeviceIsOneTheClientAttacks) {
    std::set<std::string> known;
    for (const Device &d : kDevices) known.insert(d.name);
    for (const kv::DeviceInfo &d : kv::Devices()) {
        if (!d.name.empty()) {
            EXPECT_TRUE(known.count(d.name)) << d.name << " (" << d.dll << ") is not attacked";
        }
    }
    for (const Device &d : kDevices) EXPECT_TRUE(Active(d.name)) << d.name << " did not come up" << BootLog();
}

// Random requests, reads, writes and seeks on one handle; now and then the handle is closed and
// opened again with another access and share mode.
TEST_P(HostileOpenDevice, SurvivesRandomRequestsAndRefusesNonsense) {
    Client c = MakeClient();
    const unsigned steps = EnvUnsigned("KV_HOSTILE_STEPS", kDefaultSteps);
    HANDLE h = c.Open(kReadWrite, kShareAll);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetParam().name << " does not open";
    for (unsigned i = 0; i < steps; ++i) {
        c.Step(h);
        if (c.rng()() % 64 == 0) {
            EXPECT_TRUE(c.Close(h));
            const DWORD modes[] = {0, GENERIC_READ, GENERIC_WRITE, kReadWrite};
            h = c.Open(modes[c.rng()() % 4], c.rng()() % 2 ? kShareAll : 0);
            if (h == INVALID_HANDLE_VALUE) h = c.Open(kReadWrite, kShareAll);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetParam().name << " does not open again";
        }
    }
    EXPECT_TRUE(c.Close(h));
    EXPECT_TRUE(c.Faults().empty()) << GetParam().name << " (KV_SEED=" << seed_ << "):" << List(c.Faults());
}

// Opens with every odd access and share mode, several at once: each either fails or gives a handle
// that takes requests and closes.
TEST_P(HostileDevice, OddOpensEitherFailOrServe) {
    Client c = MakeClient();
    const DWORD access[] = {0, GENERIC_READ, GENERIC_WRITE, kReadWrite, 0xFFFFFFFFu, 0x00000001u, 0x12345678u};
    const DWORD share[] = {0, FILE_SHARE_READ, FILE_SHARE_WRITE, kShareAll, 0xFFFFFFFFu};
    std::vector<HANDLE> open;
    for (DWORD a : access) {
        for (DWORD s : share) {
            HANDLE h = c.Open(a, s);
            if (h == INVALID_HANDLE_VALUE) continue;
            c.Step(h);
            open.push_back(h);
        }
    }
    for (HANDLE h : open) c.Step(h);
    for (HANDLE h : open) EXPECT_TRUE(c.Close(h));
    EXPECT_TRUE(c.Faults().empty()) << GetParam().name << " (KV_SEED=" << seed_ << "):" << List(c.Faults());
}

// wait for line events that never come): the close returns, the waiting call returns, and later calls
// on the handle are refused.
TEST_P(HostileOpenDevice, CloseFromAnotherThreadWhileInACall) {
    if (const KnownFault *k = KnownFailingTest(GetParam().name, "CloseFromAnotherThreadWhileInACall"))
        GTEST_SKIP() << k->device << ": " << k->fault;
    const unsigned rounds = EnvUnsigned("KV_HOSTILE_CLOSE_ROUNDS", kCloseRounds);
    for (unsigned round = 0; round < rounds && !HasFailure(); ++round) {
        Client worker = MakeClient(2 * round + 1), closer = MakeClient(2 * round + 2);
        HANDLE h = closer.Open(kReadWrite, kShareAll);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::atomic<bool> closed{false}, started{false};
        std::thread t([&] {
            const bool serial = GetParam().serial;
            for (unsigned i = 0; i < kThreadSteps && !closed; ++i) {
                started = true;
                if (serial && i % 16 == 0) {
                    DWORD mask = EV_RXCHAR | EV_BREAK;
                    DeviceIoControl(h, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0, nullptr, nullptr);
                    DWORD events = 0;
                    Watchdog::Guard g(*dog_, std::string(GetParam().name) + " IOCTL_SERIAL_WAIT_ON_MASK under a close");
                    DeviceIoControl(h, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, sizeof events, nullptr, nullptr);
                } else {
                    worker.Step(h);
                }
            }
        });
        kv::WaitUntil([&] { return started.load(); }, 2000);
        Sleep(closer.rng()() % 20);
        EXPECT_TRUE(closer.Close(h));
        closed = true;
        {
            Watchdog::Guard g(*dog_, std::string(GetParam().name) + " worker returning after the close");
            t.join();
        }
        ExpectRefusedAsClosed(closer, h, GetParam().name);
        EXPECT_TRUE(worker.Faults().empty())
            << GetParam().name << " (KV_SEED=" << seed_ << "):" << List(worker.Faults());
    }
}

// DeactivateDevice while two handles are open and two threads are inside calls on them: it returns,
// the calls come back, the handles are refused afterwards and close, the device takes no new open and
// nothing is left.
TEST_P(HostileDevice, DeactivatedUnderOpenHandlesAndCallsInFlight) {
    Client a = MakeClient(3), b = MakeClient(4), main = MakeClient(5);
    HANDLE device = DeviceHandle();
    ASSERT_NE(device, nullptr);
    if (!GetParam().opens) {
        EXPECT_EQ(main.Open(kReadWrite, kShareAll), INVALID_HANDLE_VALUE);
        EXPECT_TRUE(DeactivateDevice(device));
        return;
    }
    // A device that takes one open at a time (a serial line) gets the same handle twice.
    HANDLE h[2] = {main.Open(kReadWrite, kShareAll), main.Open(kReadWrite, kShareAll)};
    ASSERT_NE(h[0], INVALID_HANDLE_VALUE);
    const bool second = h[1] != INVALID_HANDLE_VALUE;
    if (!second) h[1] = h[0];
    std::atomic<bool> gone{false};
    std::atomic<unsigned> calls{0};
    auto hammer = [&](Client &c, HANDLE hh) {
        for (unsigned i = 0; i < kThreadSteps && !gone; ++i) {
            c.Step(hh);
            ++calls;
        }
    };
    std::thread ta(hammer, std::ref(a), h[0]), tb(hammer, std::ref(b), h[1]);
    kv::WaitUntil([&] { return calls.load() > 2; }, 2000);
    {
        Watchdog::Guard g(*dog_, std::string(GetParam().name) + " DeactivateDevice under calls in flight");
        EXPECT_TRUE(DeactivateDevice(device));
    }
    gone = true;
    {
        Watchdog::Guard g(*dog_, std::string(GetParam().name) + " workers returning after the deactivation");
        ta.join();
        tb.join();
    }
    for (HANDLE hh : h) ExpectRefusedAsClosed(main, hh, GetParam().name);
    EXPECT_TRUE(main.Close(h[0]));
    if (second) {
        EXPECT_TRUE(main.Close(h[1]));
    }
    EXPECT_EQ(main.Open(kReadWrite, kShareAll), INVALID_HANDLE_VALUE) << "a deactivated device opened";
    EXPECT_TRUE(a.Faults().empty()) << List(a.Faults());
    EXPECT_TRUE(b.Faults().empty()) << List(b.Faults());
}

// ---- Scatter-gather records that lie -----------------------------------------------------------------
// A disk request whose record disagrees with itself: no buffers or more than the record holds, a buffer
// shorter than the sectors it is given for, a run past the end or wrapping, buffer pointers that must
// be refused. Every buffer is a heap block of exactly its stated length, so a driver that moves more
// than that trips the sanitizer; each request must fail. One honest read shows the fixture serves.
struct SgCase {
    const char *what;
    DWORD numSg;       // sr_num_sg
    DWORD inSize;      // 0: the whole record
    DWORD sectors;     // sr_num_sec
    DWORD start;       // kFromEnd + n: n sectors before the end
    DWORD lenSectors;  // the buffer's length in sectors ...
    int lenExtra;      // ... plus this many bytes
    Buf buffer;        // what sb_buf points at (Good: the heap block)
    bool valid;
};
constexpr DWORD kFromEnd = 0x80000000u;

const SgCase kSgCases[] = {
    {"an honest one-sector request", 1, 0, 1, 0, 1, 0, Buf::Good, true},
    {"no buffers", 0, 0, 1, 0, 1, 0, Buf::Good, false},
    {"more buffers than the record holds", MAX_SG_BUF + 1, 0, 1, 0, 1, 0, Buf::Good, false},
    {"two buffers in a record sized for one", 2, kOneSg, 1, 0, 1, 0, Buf::Good, false},
    {"a buffer one byte short of its sector", 1, 0, 1, 0, 1, -1, Buf::Good, false},
    {"two sectors into a one-sector buffer", 1, 0, 2, 0, 1, 0, Buf::Good, false},
    {"a huge run into a one-sector buffer", 1, 0, 0x80000000u, 0, 1, 0, Buf::Good, false},
    {"a run that starts at the end", 1, 0, 1, kFromEnd, 1, 0, Buf::Good, false},
    {"a run that crosses the end", 1, 0, 2, kFromEnd + 1, 2, 0, Buf::Good, false},
    {"a run whose start wraps", 1, 0, 2, 0xFFFFFFFFu, 2, 0, Buf::Good, false},
    {"a null buffer", 1, 0, 1, 0, 1, 0, Buf::Null, false},
    {"a buffer below 64 KiB", 1, 0, 1, 0, 1, 0, Buf::Low100, false},
    {"an unmapped buffer", 1, 0, 1, 0, 1, 0, Buf::Unmapped, false},
};

class HostileDisk : public HostileDevice {};

std::vector<Device> Disks() {
    std::vector<Device> v;
    for (const Device &d : kDevices)
        if (&d.codes == &kDiskCodes) v.push_back(d);
    return v;
}

TEST_P(HostileDisk, RefusesScatterGatherRecordsThatLie) {
    Client c = MakeClient();
    HANDLE h = c.Open(kReadWrite, kShareAll);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DISK_INFO info = {};
    DWORD got = 0;
    {
        Watchdog::Guard g(*dog_, std::string(GetParam().name) + " IOCTL_DISK_GETINFO");
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GETINFO, nullptr, 0, &info, sizeof info, &got, nullptr));
    }
    ASSERT_GT(info.di_bytes_per_sect, 0u);
    ASSERT_GT(info.di_total_sectors, 2u);
    const DWORD codes[] = {IOCTL_DISK_READ, IOCTL_DISK_WRITE};
    for (DWORD code : codes) {
        for (const SgCase &k : kSgCases) {
            SCOPED_TRACE(std::string(GetParam().name) + (code == IOCTL_DISK_READ ? " read: " : " write: ") + k.what);
            const DWORD len = DWORD(int64_t(k.lenSectors) * info.di_bytes_per_sect + k.lenExtra);
            std::vector<uint8_t> data(len, 0xA5);
            std::vector<uint8_t> record(k.inSize ? k.inSize : sizeof(SG_REQ), 0);
            SG_REQ req = {};
            req.sr_start = k.start >= kFromEnd && k.start != 0xFFFFFFFFu ? info.di_total_sectors - (k.start - kFromEnd)
                                                                         : k.start;
            req.sr_num_sec = k.sectors;
            req.sr_num_sg = k.numSg;
            for (DWORD i = 0; i < MAX_SG_BUF; ++i) {
                req.sr_sglist[i].sb_buf = k.buffer == Buf::Good ? data.data() : arenas_.back()->Get(k.buffer, Arena::kData);
                req.sr_sglist[i].sb_len = len;
            }
            memcpy(record.data(), &req, std::min<size_t>(record.size(), sizeof req));
            BOOL ok;
            {
                Watchdog::Guard g(*dog_, std::string(GetParam().name) + " scatter-gather: " + k.what);
                ok = DeviceIoControl(h, code, record.data(), DWORD(record.size()), nullptr, 0, nullptr, nullptr);
            }
            EXPECT_EQ(ok != FALSE, k.valid);
        }
    }
    EXPECT_TRUE(c.Close(h));
}

INSTANTIATE_TEST_SUITE_P(Board, HostileDisk, ::testing::ValuesIn(Disks()), DeviceTestName);

// ---- Reproductions of the faults found --------------------------------------------------------------
// One request each, on the first device the fault names; skipped (naming the fault) until KV_HOSTILE_KNOWN=1.
class HostileKnownFault : public HostileBoard, public ::testing::WithParamInterface<KnownFault> {};

const Device *FirstDevice(const char *pattern) {
    for (const Device &d : kDevices)
        if (d.opens && DeviceMatches(pattern, d.name)) return &d;
    return nullptr;
}

TEST_P(HostileKnownFault, IsRefusedOrSurvived) {
    const KnownFault &k = GetParam();
    if (!RunKnownFaults()) GTEST_SKIP() << (*k.device ? k.device : "every device") << ": " << k.fault;
    const Device *d = FirstDevice(k.reproDevice ? k.reproDevice : k.device);
    ASSERT_NE(d, nullptr);
    const uint32_t seed = TestSeed();
    Watchdog dog(seed);
    Arena arena;
    Client c(*d, arena, dog, seed);
    const bool writeWithoutAccess = k.shows == Shows::Accepts && k.op == Op::Write;
    HANDLE h = c.Open(writeWithoutAccess ? GENERIC_READ : kReadWrite, kShareAll);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << d->name;
    if (k.op == Op::Ioctl) {
        EXPECT_FALSE(c.Ioctl(h, k.reproCode, k.in, k.inSize, k.out, k.outSize, true)) << d->name << ": " << k.fault;
    } else {
        c.ReadOrWrite(h, k.op, k.in, k.inSize, true);
        if (writeWithoutAccess) {
            DWORD put = 0;
            const char byte = 0x55;
            Watchdog::Guard g(dog, std::string(d->name) + " WriteFile without write access");
            EXPECT_FALSE(WriteFile(h, &byte, 1, &put, nullptr) && put > 0) << d->name << ": " << k.fault;
        }
    }
    EXPECT_TRUE(c.Faults().empty()) << List(c.Faults());
    EXPECT_TRUE(c.Close(h));
}

std::vector<KnownFault> ReproducibleFaults() {
    std::vector<KnownFault> v;
    for (const KnownFault &k : kKnownFaults)
        if (k.shows != Shows::Test) v.push_back(k);
    return v;
}

std::string FaultTestName(const ::testing::TestParamInfo<KnownFault> &info) {
    std::string n = std::to_string(info.index) + "_" + (*info.param.device ? info.param.device : "Platform");
    n.erase(std::remove(n.begin(), n.end(), ':'), n.end());
    return n;
}

INSTANTIATE_TEST_SUITE_P(Found, HostileKnownFault, ::testing::ValuesIn(ReproducibleFaults()), FaultTestName);

// The caller-buffer checks refuse every pointer below 64 KiB, as the platform promises drivers: a driver
// that checks a record's pointer with them must not be handed (void*)0x100 as mapped.
TEST(HostilePlatform, CallerBufferChecksRefuseTheLowest64KiB) {
    PVOID const low = reinterpret_cast<PVOID>(uintptr_t(0x100));
    const DWORD kBytes = sizeof(DWORD);
    PVOID mapped = nullptr;
    HRESULT hr = CeOpenCallerBufferPtr(&mapped, low, kBytes, ARG_I_PTR, FALSE);
    EXPECT_NE(hr, S_OK);
    if (hr == S_OK) CeCloseCallerBuffer(mapped, low, kBytes, ARG_I_PTR);
    DWORD value = 0;
    EXPECT_FALSE(CeSafeCopyMemory(&value, low, kBytes));
}


INSTANTIATE_TEST_SUITE_P(Board, HostileDevice, ::testing::ValuesIn(kDevices), DeviceTestName);
INSTANTIATE_TEST_SUITE_P(Board, HostileOpenDevice, ::testing::ValuesIn(OpenableDevices()), DeviceTestName);

}  // namespace
