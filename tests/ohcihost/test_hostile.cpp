// Hostile configuration and a hostile bus against the USB host port: pool sizes of nonsense in the
// driver key (none, inverted, at the library's edge, beyond any memory, of the wrong type), and attach
// and detach storms on both root ports with configurations asking for any power and over-currents
// coming and going, the port's power cycled between. Activation succeeds or fails cleanly, no call
// hangs, nothing is left behind, and afterwards a device is accepted.
//
// KV_SEED replays one seed; KV_HOSTILE_STEPS raises the number of bus events.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kv_host.h"
#include "kv_hostile.h"
#include "kv_rig.h"
#include "sim/ohci/ohci_board.h"

namespace {

constexpr unsigned kDefaultSteps = 120;
constexpr DWORD kWaitMs = 10000;  // real milliseconds: only a failing wait takes that long

const char kHead[] =
    "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"OHCD\"=dword:FFFF\n\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\OHCI]\n\"Dll\"=\"ohcihost.dll\"\n\"Prefix\"=\"HCD\"\n\"Index\"=dword:1\n";

class HostileUsbHost : public kvtest::RigTest {
protected:
    HostileUsbHost() : RigTest(10.0) {}
    void SetUp() override {
        model_ = &sim::AddOhciDevices(board());
    }
    HANDLE Activate(const std::string &values, const std::string &what) {
        EXPECT_TRUE(rig.LoadImage(std::string(kHead) + values)) << rig.Error();
        kvtest::CallWatchdog::Guard g(run_.watchdog, "ActivateDeviceEx " + what);
        return rig.ActivateBuiltIn("OHCI");
    }
    void Deactivate(HANDLE dev, const std::string &what) {
        kvtest::CallWatchdog::Guard g(run_.watchdog, "DeactivateDevice " + what);
        EXPECT_TRUE(rig.Deactivate(dev)) << what;
    }
    // A device of 100 mA on port 1 is accepted.
    void ExpectAccepts(const std::string &what) {
        model_->DetachDevice(0);
        model_->DetachDevice(1);
        model_->SetOverCurrent(0, false);
        model_->SetOverCurrent(1, false);
        kv::LogClear();
        model_->AttachDevice(0, 100);
        EXPECT_TRUE(kv::WaitUntil([] { return kv::LogContains("device on port 1 accepted, 100 mA"); }, kWaitMs))
            << what << ", seed " << run_.seed << "\n"
            << kv::LogText();
    }

    sim::Ohci *model_ = nullptr;
    kvtest::HostileRun run_{"ohcihost hostile", kWaitMs};
};

TEST_F(HostileUsbHost, NonsensePoolSizes) {
    struct Row {
        const char *name;
        const char *values;
        bool serves;  // false: the activation fails
    };
    const Row rows[] = {
        {"no memory", "\"TotalAvailablePhysMem\"=dword:0\n\"HighPrioPhysMem\"=dword:0\n", false},
        {"high priority above the total", "\"TotalAvailablePhysMem\"=dword:4000\n\"HighPrioPhysMem\"=dword:10000\n", false},
        {"exactly 8192 beyond", "\"TotalAvailablePhysMem\"=dword:6000\n\"HighPrioPhysMem\"=dword:4000\n", false},
        {"8193 beyond", "\"TotalAvailablePhysMem\"=dword:6001\n\"HighPrioPhysMem\"=dword:4000\n", true},
        {"4 GiB", "\"TotalAvailablePhysMem\"=dword:FFFFFFFF\n\"HighPrioPhysMem\"=dword:4000\n", false},
        {"sizes that wrap", "\"TotalAvailablePhysMem\"=dword:1000\n\"HighPrioPhysMem\"=dword:FFFFF000\n", false},
        {"sizes as text", "\"TotalAvailablePhysMem\"=\"65536\"\n\"HighPrioPhysMem\"=\"16384\"\n", true},
        {"sizes of two bytes", "\"TotalAvailablePhysMem\"=hex:00,01\n\"HighPrioPhysMem\"=hex:00,40\n", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE dev = Activate(row.values, row.name);
        EXPECT_EQ(dev != nullptr, row.serves) << kv::LogText();
        if (dev) {
            ExpectAccepts(row.name);
            Deactivate(dev, row.name);
        }
        EXPECT_FALSE(board().pmc().PeripheralClockOn(sim::ohci::ID)) << "clocks left running";
    }
}

TEST_F(HostileUsbHost, AttachAndDetachStormsWithPowerCycles) {
    HANDLE dev = Activate("\"TotalAvailablePhysMem\"=dword:10000\n\"HighPrioPhysMem\"=dword:4000\n", "storm");
    ASSERT_NE(dev, nullptr);
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps);
    for (unsigned i = 0; i < steps; ++i) {
        const unsigned port = run_.rng() % 2;
        const unsigned what = run_.rng() % 10;
        kvtest::CallWatchdog::Guard g(run_.watchdog, "storm step " + std::to_string(i) + " kind " + std::to_string(what));
        switch (what) {
        case 0: model_->SetOverCurrent(port, run_.rng() % 2 == 0); break;
        case 1: {
            // The port's power goes and comes back with devices and changes pending.
            kv::DevMgrPowerDown();
            kv::DevMgrPowerUp();
            break;
        }
        case 2:
        case 3:
        case 4: model_->DetachDevice(port); break;
        default: model_->AttachDevice(port, run_.rng() % 4 ? run_.rng() % 600 : 510); break;
        }
        if (run_.rng() % 4 == 0) Sleep(run_.rng() % 3);
    }
    ExpectAccepts("after the storm");
    Deactivate(dev, "storm");
}

}  // namespace
