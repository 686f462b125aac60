// Device manager under races: closes and deactivations while calls are inside the driver, opens in
// flight during a deactivation, the name of a deactivated device, and a random mix of all of them.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv_host.h"
#include "kv_rig.h"

namespace {

const DWORD IOCTL_RCE_HOLD = CTL_CODE(0x8000, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
const DWORD IOCTL_RCE_OTHER = CTL_CODE(0x8000, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
const BYTE kHoldUntilReleased = 0;
const BYTE kWakeOnPreClose = 1;
const BYTE kWakeOnPreDeinit = 2;
const unsigned kBoundMs = 5000;  // every wait of these tests

std::string Image(DWORD openDelayMs) {
    return "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Rce]\n\"Dll\"=\"racedrv.dll\"\n\"Prefix\"=\"RCE\"\n"
           "\"Index\"=dword:1\n\"OpenDelay\"=dword:" +
           std::to_string(openDelayMs) + "\n";
}

// The driver's counters, read through a reference of the test's own on its library.
class Counters {
public:
    explicit Counters(HMODULE m) : m_(m) {}
    LONG &operator[](const char16_t *name) const {
        LONG *p = (LONG *)GetProcAddressW(m_, name);
        if (!p) {
            fprintf(stderr, "racedrv.dll exports no %s\n", kv::Narrow(name).c_str());
            abort();
        }
        return *p;
    }
    HANDLE &Release() const { return *(HANDLE *)GetProcAddressW(m_, u"RceRelease"); }

private:
    HMODULE m_;
};

// A call held inside the driver on its own thread.
class HeldCall {
public:
    HeldCall(const Counters &c, HANDLE h, BYTE wake) : c_(c) {
        LONG before = c_[u"RceHeld"];
        thread_ = std::thread([this, h, wake] {
            BYTE in = wake;
            result_ = DeviceIoControl(h, IOCTL_RCE_HOLD, &in, 1, nullptr, 0, nullptr, nullptr);
            done_ = true;
        });
        entered_ = kv::WaitUntil([&] { return c_[u"RceHeld"] > before; }, kBoundMs);
    }
    ~HeldCall() {
        if (thread_.joinable()) Join();
    }
    bool entered() const { return entered_; }
    bool Returned(unsigned ms = kBoundMs) {
        return kv::WaitUntil([&] { return done_.load(); }, ms);
    }
    BOOL Join() {
        SetEvent(c_.Release());  // bounded: a call the test failed to wake gives up on the release
        thread_.join();
        return result_;
    }

private:
    Counters c_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    BOOL result_ = FALSE;
    bool entered_ = false;
};

class DevMgrRaces : public kvtest::RigTest {
protected:
    void Start(DWORD openDelayMs = 0) {
        ASSERT_TRUE(rig.LoadImage(Image(openDelayMs))) << rig.Error();
        module_ = LoadLibraryW(u"racedrv.dll");
        ASSERT_NE(module_, nullptr);
        rig.AtFinish([this] {
            CloseHandle(c().Release());
            c().Release() = nullptr;
            FreeLibrary(module_);
        });
        c().Release() = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(c().Release(), nullptr);
    }
    Counters c() const { return Counters(module_); }
    // The faults a driver would see: its records freed while still in use.
    void ExpectNoEarlyTeardown() {
        EXPECT_EQ(c()[u"RceCloseWhileInside"], 0);
        EXPECT_EQ(c()[u"RceDeinitTooEarly"], 0);
        EXPECT_FALSE(kv::LogContains("Deinit refused"));
    }
    static BOOL Other(HANDLE h) {
        BYTE in = 0;
        return DeviceIoControl(h, IOCTL_RCE_OTHER, &in, 1, nullptr, 0, nullptr, nullptr);
    }
    HMODULE module_ = nullptr;
};

// CloseHandle calls the pre-close at once, which wakes what blocks on the handle; the close itself waits
// for the last call on the handle to return.
TEST_F(DevMgrRaces, CloseWaitsForTheLastCallOnTheHandle) {
    struct Case {
        const char *name;
        BYTE wake;
        bool wokenByPreClose;
    } cases[] = {
        {"woken by the pre-close", kWakeOnPreClose, true},
        {"still inside after the pre-close", kHoldUntilReleased, false},
    };
    Start();
    ASSERT_NE(rig.ActivateBuiltIn("Rce"), nullptr);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LONG closes = c()[u"RceCloses"], preCloses = c()[u"RcePreCloses"];
        ResetEvent(c().Release());
        HANDLE h = CreateFileW(u"RCE1:", kvtest::kReadWrite, kvtest::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        HeldCall call(c(), h, k.wake);
        ASSERT_TRUE(call.entered());

        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(c()[u"RcePreCloses"], preCloses + 1);
        if (k.wokenByPreClose) {
            EXPECT_TRUE(call.Returned());
        } else {
            EXPECT_FALSE(call.Returned(50));
            EXPECT_EQ(c()[u"RceCloses"], closes);  // a call is still inside on the handle
            EXPECT_EQ(Other(h), FALSE);            // nothing new reaches the driver
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        }
        EXPECT_TRUE(call.Join());
        EXPECT_EQ(c()[u"RceCloses"], closes + 1);
    }
    ExpectNoEarlyTeardown();
}

// A deactivation frees the name at once, so the same key activates again while an application still
// holds the old instance's handle; that handle fails with 6 and the old deinit waits for its last close
// and for the last call inside.
TEST_F(DevMgrRaces, DeactivationFreesTheNameAndDefersTheDeinit) {
    struct Case {
        const char *name;
        BYTE wake;
        bool wokenByPreDeinit;
    } cases[] = {
        {"woken by the pre-deinit", kWakeOnPreDeinit, true},
        {"still inside after the close", kHoldUntilReleased, false},
    };
    Start();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LONG deinits = c()[u"RceDeinits"], closes = c()[u"RceCloses"];
        ResetEvent(c().Release());
        HANDLE dev = ActivateDeviceEx(kvtest::BuiltInKey("Rce").c_str(), nullptr, 0, nullptr);
        ASSERT_NE(dev, nullptr);
        HANDLE old = CreateFileW(u"RCE1:", kvtest::kReadWrite, kvtest::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(old, INVALID_HANDLE_VALUE);
        HeldCall call(c(), old, k.wake);
        ASSERT_TRUE(call.entered());

        EXPECT_TRUE(DeactivateDevice(dev));
        EXPECT_EQ(c()[u"RceDeinits"], deinits);
        if (k.wokenByPreDeinit) {
            EXPECT_TRUE(call.Returned());
        }
        EXPECT_FALSE(DeactivateDevice(dev));

        HANDLE again = rig.ActivateBuiltIn("Rce");
        ASSERT_NE(again, nullptr) << GetLastError();
        EXPECT_EQ(kv::Devices().size(), 1u);
        EXPECT_EQ(kv::Devices()[0].name, "RCE1:");
        HANDLE fresh = rig.Open(u"RCE1:");
        EXPECT_NE(fresh, INVALID_HANDLE_VALUE);  // the new instance serves the name
        EXPECT_FALSE(Other(old));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

        EXPECT_TRUE(CloseHandle(old));
        if (!k.wokenByPreDeinit) {
            EXPECT_FALSE(call.Returned(50));
            EXPECT_EQ(c()[u"RceCloses"], closes);
            EXPECT_EQ(c()[u"RceDeinits"], deinits);
        }
        call.Join();
        EXPECT_EQ(c()[u"RceCloses"], closes + 1);
        EXPECT_EQ(c()[u"RceDeinits"], deinits + 1);
        EXPECT_TRUE(rig.Close(fresh));
        EXPECT_TRUE(rig.Deactivate(again));
    }
    ExpectNoEarlyTeardown();
}

// The open is counted before the driver's open runs: a deactivation meanwhile defers the deinit, and the
// open that finishes on a deactivated device gives its context back to the driver and no handle.
TEST_F(DevMgrRaces, AnOpenInFlightDuringADeactivationGetsNoHandleAndTheDeinitWaitsForIt) {
    const DWORD kOpenMs = 300;
    Start(kOpenMs);
    HANDLE dev = ActivateDeviceEx(kvtest::BuiltInKey("Rce").c_str(), nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    HANDLE opened = nullptr;
    DWORD error = 0;
    std::thread opener([&] {
        opened = CreateFileW(u"RCE1:", kvtest::kReadWrite, kvtest::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
        error = GetLastError();
    });
    ASSERT_TRUE(kv::WaitUntil([&] { return c()[u"RceOpens"] == 1; }, kBoundMs));
    EXPECT_TRUE(DeactivateDevice(dev));
    EXPECT_EQ(c()[u"RceDeinits"], 0);
    opener.join();
    EXPECT_EQ(opened, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(c()[u"RceCloses"], 1);
    EXPECT_EQ(c()[u"RceDeinits"], 1);
    ExpectNoEarlyTeardown();
}

// An open the driver refuses holds nothing: the device deinitialises at its deactivation.
TEST_F(DevMgrRaces, ARefusedOpenLeavesNothingThatHoldsTheDevice) {
    Start();
    HANDLE dev = ActivateDeviceEx(kvtest::BuiltInKey("Rce").c_str(), nullptr, 0, nullptr);
    ASSERT_NE(dev, nullptr);
    kv::FaultFailNth("LocalAlloc", 1);
    EXPECT_EQ(CreateFileW(u"RCE1:", kvtest::kReadWrite, kvtest::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    kv::FaultReset();
    EXPECT_EQ(kv::Devices()[0].openHandles, 0u);
    EXPECT_TRUE(DeactivateDevice(dev));
    EXPECT_EQ(c()[u"RceDeinits"], 1);
    ExpectNoEarlyTeardown();
}

// Applications open, call, hold and close while the device is deactivated and activated again under
// them. Whatever the interleaving, no record is freed while in use and nothing is left.
TEST_F(DevMgrRaces, RandomOpensCallsClosesAndDeactivations) {
    unsigned seed = std::random_device{}();
    if (const char *env = getenv("KV_SEED")) seed = (unsigned)strtoul(env, nullptr, 0);
    RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "seed %u (KV_SEED=%u replays it)\n", seed, seed);
    Start(1);
    const unsigned kApps = 4, kSteps = 40, kRounds = 12;
    std::atomic<bool> stop{false};
    std::vector<std::thread> apps;
    for (unsigned a = 0; a < kApps; ++a) {
        apps.emplace_back([&, a] {
            std::mt19937 rng(seed + a + 1);
            for (unsigned i = 0; i < kSteps && !stop; ++i) {
                HANDLE h =
                    CreateFileW(u"RCE1:", kvtest::kReadWrite, kvtest::kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
                if (h == INVALID_HANDLE_VALUE) {
                    Sleep(1);
                    continue;
                }
                std::thread holder;
                if (rng() % 2) {
                    BYTE wakes = kWakeOnPreClose | (rng() % 2 ? kWakeOnPreDeinit : 0);
                    holder = std::thread([h, wakes] {
                        BYTE in = wakes;
                        DeviceIoControl(h, IOCTL_RCE_HOLD, &in, 1, nullptr, 0, nullptr, nullptr);
                    });
                }
                Sleep(rng() % 3);
                CloseHandle(h);
                if (holder.joinable()) holder.join();
            }
        });
    }
    std::mt19937 rng(seed);
    for (unsigned r = 0; r < kRounds; ++r) {
        HANDLE dev = ActivateDeviceEx(kvtest::BuiltInKey("Rce").c_str(), nullptr, 0, nullptr);
        ASSERT_NE(dev, nullptr) << "round " << r << ": " << GetLastError();
        Sleep(1 + rng() % 5);
        EXPECT_TRUE(DeactivateDevice(dev));
    }
    stop = true;
    SetEvent(c().Release());
    for (auto &t : apps) t.join();
    EXPECT_TRUE(kv::WaitUntil([&] { return c()[u"RceDeinits"] == (LONG)kRounds; }, kBoundMs));
    EXPECT_EQ(c()[u"RceCloses"], c()[u"RceOpens"]);
    ExpectNoEarlyTeardown();
}

}  // namespace
