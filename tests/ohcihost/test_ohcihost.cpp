// ohcihost through the device manager, and through the library's entry points called directly, against
// the OHCI controller model, the power management controller and the PIO lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_rig.h"
#include "ohci_glue.h"
#include "sim/ohci/ohci_board.h"

namespace {

namespace ohci = sim::ohci;

const char kZones[] = "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"OHCD\"=dword:FFFF\n\n";
const char kHead[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\OHCI]\n\"Dll\"=\"ohcihost.dll\"\n\"Prefix\"=\"HCD\"\n\"Index\"=dword:1\n";
// The fragments are joined into one image. This one and kPriority carry no section line, so their
// values land in the key opened last and must follow kHead. The sizes are hexadecimal: 65536 bytes
// in total less 16384 of high priority leaves 49152.
const char kSizes[] = "\"TotalAvailablePhysMem\"=dword:10000\n\"HighPrioPhysMem\"=dword:4000\n";
// Hexadecimal as well, so the priority is 101.
const char kPriority[] = "\"Priority256\"=dword:65\n";

// The model counts ports from 0 and the driver's log from 1, so an attach on kPort1 shows up as
// "port 1".
const unsigned kPort1 = 0, kPort2 = 1;
const DWORD kWaitMs = 10000;  // real milliseconds: only a failing wait takes that long

// These signatures are kept in step with the library's exports by hand. The exports are looked up
// by name at run time, so the compiler can't notice a mismatch.
typedef DWORD (*HcdInitFn)(LPCWSTR, LPCVOID);
typedef BOOL (*HcdDeinitFn)(DWORD);
typedef BOOL (*BudgetFn)(DWORD, DWORD, DWORD);
typedef DWORD (*OpenFn)(DWORD, DWORD, DWORD);
typedef BOOL (*CloseFn)(DWORD);
typedef DWORD (*ReadFn)(DWORD, LPVOID, DWORD);
typedef DWORD (*WriteFn)(DWORD, LPCVOID, DWORD);
typedef DWORD (*SeekFn)(DWORD, LONG, DWORD);
typedef BOOL (*IoctlFn)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);

// Going through void (*)(void) keeps compilers from warning about a cast between unrelated
// function types. A name that isn't exported comes back as null, so check the result before
// calling it.
template <class T>
T Export(HMODULE m, const char16_t *name) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)(void)>(GetProcAddressW(m, name)));
}

// Waits for a line in the log, bounded in real time so that a loaded host does not make it fail.
bool WaitForLog(const std::string &text, DWORD ms = kWaitMs) {
    // False means the time ran out. The tests here don't clear the log, so a line from an earlier
    // step would satisfy a later wait for the same text; vary the port or the power when waiting
    // twice.
    return kv::WaitUntil([&] { return kv::LogContains(text); }, ms);
}

class OhciTest : public kvtest::RigTest {
protected:
    OhciTest() : RigTest(10.0) {}
    // The model has to be on the board before a driver is loaded. The fixture only keeps its
    // address and never deletes it.
    void SetUp() override { model_ = &sim::AddOhciDevices(board()); }

    // Values are appended straight after kHead and so become values of the OHCI key. A refused
    // image is recorded as a failure but doesn't stop the test; a failed activation returns null,
    // which some tests expect, so callers judge the result themselves.
    HANDLE Load(const std::string &values) {
        EXPECT_TRUE(rig.LoadImage(std::string(kZones) + kHead + values)) << rig.Error();
        return rig.ActivateBuiltIn("OHCI");
    }
    bool ClocksOn() { return board().pmc().SystemClockOn(ohci::SYSTEM_CLOCK) && board().pmc().PeripheralClockOn(ohci::ID); }
    // Not the negation of ClocksOn: with just one of the two clocks running both functions return
    // false, so a half-finished start or stop fails either check.
    bool ClocksOff() {
        return !board().pmc().SystemClockOn(ohci::SYSTEM_CLOCK) && !board().pmc().PeripheralClockOn(ohci::ID);
    }
    // The library's entry points on a registry path of the test's choosing.
    struct Direct {
        HMODULE module;
        HcdInitFn init;
        HcdDeinitFn deinit;
    };
    // Goes round the device manager, so the test itself must pair init with deinit. The library is
    // freed when the rig finishes, and the pointers in the result are good until then. It can also
    // be called while the driver is active, to reach its other exports through the module.
    Direct LoadDirect() {
        HMODULE m = LoadLibraryW(u"ohcihost.dll");
        EXPECT_NE(m, nullptr);
        rig.AtFinish([m] { FreeLibrary(m); });
        Direct d{m, Export<HcdInitFn>(m, u"HCD_Init"), Export<HcdDeinitFn>(m, u"HCD_Deinit")};
        EXPECT_TRUE(d.init && d.deinit);
        return d;
    }
    // The value returned by HCD_Init is taken as an address, and the first word stored there as
    // the pointer to the glue. Rule out 0 first, and don't use it after deinit.
    static PT_OHCI_GLUE GlueOf(DWORD hcd) { return *(PT_OHCI_GLUE *)hcd; }

    sim::Ohci *model_ = nullptr;
};

TEST_F(OhciTest, BringsThePortUpOperationalWithPoweredPorts) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    EXPECT_TRUE(ClocksOn());
    sim::Ohci::State s = model_->Regs();
    EXPECT_EQ(model_->FunctionalState(), (uint32_t)ohci::HCFS_OPERATIONAL);
    EXPECT_NE(s.hcca, 0u);
    // OHCI requires the communication area to be aligned to at least 256 bytes; the low eight bits
    // of its address register don't hold an address.
    EXPECT_EQ(s.hcca % 256, 0u);
    // The low 14 bits hold the frame length in bit times less one: 12 Mbit/s for 1 ms is 12000, so
    // 11999.
    EXPECT_EQ(s.fmInterval & 0x3FFF, 11999u);
    // Compared for equality, so an extra interrupt source left enabled fails the test just as a
    // missing one does.
    EXPECT_EQ(s.intEnable, ohci::INT_MIE | ohci::INT_RHSC | ohci::INT_RD);
    EXPECT_TRUE(model_->PortPowered(kPort1));
    EXPECT_TRUE(model_->PortPowered(kPort2));
    // The enable outputs are low while both ports are powered.
    for (unsigned pin : {24u, 21u}) {
        EXPECT_EQ(board().pio().Function(pin), sim::PinFunction::Output) << pin;
        EXPECT_FALSE(board().pio().Level(pin)) << pin;
        EXPECT_FALSE(board().pio().PullUp(pin)) << pin;
    }
    for (unsigned pin : {23u, 20u}) {
        EXPECT_EQ(board().pio().Function(pin), sim::PinFunction::Input) << pin;
        EXPECT_TRUE(board().pio().Level(pin)) << pin;  // no over-current
    }
    EXPECT_TRUE(kv::LogContains("USB:OhcdPdd_Init\r\n"));
    EXPECT_TRUE(kv::LogContains("++InitializeOHCI\r\n"));
    EXPECT_TRUE(kv::LogContains("--InitializeOHCI\r\n"));
}

// Configuration power against the 500 mA budget, through attaches on the model. Descriptors carry the
// power in 2 mA units, so the budget's edge is tried with 400 + 102 and 398 + 102.
TEST_F(OhciTest, AttachedDevicesAreAcceptedWithinThePowerBudget) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    model_->AttachDevice(kPort1, 500);
    ASSERT_TRUE(WaitForLog("device on port 1 accepted, 500 mA"));  // 500 + 0
    EXPECT_TRUE(model_->PortEnabled(kPort1));
    model_->DetachDevice(kPort1);
    ASSERT_TRUE(WaitForLog("device on port 1 removed"));

    model_->AttachDevice(kPort1, 102);
    ASSERT_TRUE(WaitForLog("device on port 1 accepted, 102 mA"));
    model_->AttachDevice(kPort2, 400);
    ASSERT_TRUE(WaitForLog("device on port 2 refused, 400 mA"));  // 400 + 102
    EXPECT_FALSE(model_->PortEnabled(kPort2));
    // There is no wait between this detach and the next attach, so the service may find both
    // changes together. It must still ask the new device for its power: 398 + 102 is exactly 500
    // and fits.
    model_->DetachDevice(kPort2);
    model_->AttachDevice(kPort2, 398);
    ASSERT_TRUE(WaitForLog("device on port 2 accepted, 398 mA"));  // 398 + 102
    EXPECT_TRUE(model_->PortEnabled(kPort2));
    EXPECT_GE(model_->ControlTransfers(), 9u);  // setup, data and status per device asked
}

// A device pulled from one port while another is plugged into the other: the new one is judged against
// the power that is left once the pulled one is gone, whichever port the service looks at first.
TEST_F(OhciTest, APortsDepartureIsCountedBeforeAnotherPortsNewDeviceIsJudged) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    model_->AttachDevice(kPort2, 400);
    ASSERT_TRUE(WaitForLog("device on port 2 accepted, 400 mA"));
    {
        // Judged before the departure is counted, the new device would make 400 + 400 = 800 mA and
        // be refused; afterwards it is 400 + 0. The arrival is on the lower port, so a plain scan
        // in port order would meet it first. The guard's scope ends before the waits, since the
        // service needs the bus to see the changes.
        kv::BusGuard g;  // both changes are there when the service reads the ports
        model_->DetachDevice(kPort2);
        model_->AttachDevice(kPort1, 400);
    }
    ASSERT_TRUE(WaitForLog("device on port 2 removed"));
    EXPECT_TRUE(WaitForLog("device on port 1 accepted, 400 mA")) << kv::LogText();
    // Catches a device that is refused at first and accepted on a later pass, which the wait above
    // would let through.
    EXPECT_FALSE(kv::LogContains("device on port 1 refused")) << kv::LogText();
}

TEST_F(OhciTest, PowerBudgetEdges) {
    // Called directly because descriptors can only express even values, while the edge needs odd
    // ones: 400 + 101 = 501 is refused and 399 + 101 = 500 fits.
    auto budget = Export<BudgetFn>(LoadDirect().module, u"OhcdPdd_CheckPowerBudget");
    ASSERT_NE(budget, nullptr);
    EXPECT_TRUE(budget(1, 500, 0));
    EXPECT_FALSE(budget(2, 400, 101));
    EXPECT_TRUE(budget(2, 399, 101));
    // Added in 32 bits this would wrap to 1 and pass as well within 500.
    EXPECT_FALSE(budget(1, 0xFFFFFFFFu, 2));  // no wrap-around
}

// Power-down suspends the controller before its clocks stop; power-up starts them before the controller
// resumes. The model refuses any register access while the clocks are off, so the order is checked too.
TEST_F(OhciTest, PowerHooksOrderTheControllerAgainstItsClocks) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    // Drops the writes made while the driver was loaded, so that the list compared below holds
    // those of the power hooks alone.
    board().pmc().ClearWrites();
    kv::DevMgrPowerDown();
    // Regs looks into the model without a bus access, so it works with the clocks stopped and adds
    // no model error.
    EXPECT_EQ(model_->Regs().control & ohci::CONTROL_HCFS_MASK, (uint32_t)ohci::HCFS_SUSPEND);
    EXPECT_TRUE(ClocksOff());
    Sleep(50);  // the thread must leave the suspended controller alone
    kv::DevMgrPowerUp();
    EXPECT_TRUE(ClocksOn());
    kv::WaitUntil([&] { return model_->FunctionalState() == ohci::HCFS_OPERATIONAL; });
    EXPECT_EQ(model_->FunctionalState(), (uint32_t)ohci::HCFS_OPERATIONAL);
    using W = sim::Pmc::Write;
    // Each pair is a register offset and the value written. The first two stop the system clock
    // and the clock of peripheral 29, the last two start them again in the same order; any further
    // write would fail the comparison.
    EXPECT_EQ(board().pmc().Writes(), (std::vector<W>{{0x04, 0x40}, {0x14, 1u << 29}, {0x00, 0x40}, {0x10, 1u << 29}}));
    model_->AttachDevice(kPort2, 100);
    EXPECT_TRUE(WaitForLog("device on port 2 accepted, 100 mA"));
    // This count is what checks the controller against its clocks: a register access after the
    // stop or before the start would have been recorded as an error.
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

// A power-up whose clocks cannot be started leaves the suspended controller alone: no register access
// without the clocks. The next power-up resumes it.
TEST_F(OhciTest, PowerUpWithoutClocksSkipsTheResume) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    kv::DevMgrPowerDown();
    ASSERT_EQ(model_->FunctionalState(), (uint32_t)ohci::HCFS_SUSPEND);
    board().pmc().ClearWrites();
    // The power-up can't start the clocks when this mapping fails. FaultFired below confirms that
    // the fault was really met, otherwise the checks after it would prove nothing.
    kv::FaultFailNth("MmMapIoSpace:FFFFFC00", 1);
    kv::DevMgrPowerUp();
    EXPECT_TRUE(kv::FaultFired());
    kv::FaultReset();
    EXPECT_TRUE(ClocksOff());
    EXPECT_TRUE(board().pmc().Writes().empty());
    Sleep(50);  // the thread must not touch the controller either
    EXPECT_EQ(model_->FunctionalState(), (uint32_t)ohci::HCFS_SUSPEND);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
    kv::DevMgrPowerUp();
    EXPECT_TRUE(ClocksOn());
    EXPECT_TRUE(kv::WaitUntil([&] { return model_->FunctionalState() == ohci::HCFS_OPERATIONAL; }));
}

// What makes the order test able to fail: without its clocks the controller does not answer.
TEST_F(OhciTest, ModelRefusesRegisterAccessWithoutTheClocks) {
    // No driver is loaded here; the test drives the bus itself. The refused read gives 0 and is
    // counted as an error.
    EXPECT_EQ(kv::BusRead(ohci::BASE + ohci::REVISION, 4), 0u);
    EXPECT_EQ(kv::ModelErrorCount(), 1u);
    // The error was provoked on purpose. Clearing it lets the final count of zero speak for the
    // read made with both clocks running.
    kv::ModelErrorsClear();
    kv::BusWrite(sim::pmc::BASE + sim::pmc::SCER, ohci::SYSTEM_CLOCK, 4);
    kv::BusWrite(sim::pmc::BASE + sim::pmc::PCER, 1u << ohci::ID, 4);
    EXPECT_EQ(kv::BusRead(ohci::BASE + ohci::REVISION, 4), ohci::REVISION_VALUE);
    EXPECT_EQ(kv::ModelErrorCount(), 0u);
}

TEST_F(OhciTest, ResumeDetectedCallsTheResumeHook) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    model_->SignalResume();
    EXPECT_TRUE(WaitForLog("OHCD: resume detected\r\n"));
    // The log line may come before the status bit is acknowledged, so the bit gets a wait of its
    // own. The result is dropped because the check below reports the outcome.
    kv::WaitUntil([&] { return (model_->Regs().intStatus & ohci::INT_RD) == 0; });
    EXPECT_EQ(model_->Regs().intStatus & ohci::INT_RD, 0u);
}

TEST_F(OhciTest, StreamStubsAnswerAsTheGlueSays) {
    ASSERT_NE(Load(std::string(kSizes) + kPriority), nullptr);
    HANDLE h = rig.Open(u"HCD1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    BYTE b[4] = {};
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, b, sizeof b, &n, nullptr));
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_FALSE(DeviceIoControl(h, 0x00220000, nullptr, 0, nullptr, 0, nullptr, nullptr));
    // The same stubs again, now without the device manager in between, to see the raw return
    // values.
    HMODULE m = LoadDirect().module;
    auto read = Export<ReadFn>(m, u"OhcdPdd_Read");
    auto write = Export<WriteFn>(m, u"OhcdPdd_Write");
    auto seek = Export<SeekFn>(m, u"OhcdPdd_Seek");
    auto ioctl = Export<IoctlFn>(m, u"OhcdPdd_IOControl");
    auto open = Export<OpenFn>(m, u"OhcdPdd_Open");
    auto close = Export<CloseFn>(m, u"OhcdPdd_Close");
    ASSERT_TRUE(read && write && seek && ioctl && open && close);
    EXPECT_EQ(read(1, b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(write(1, b, 4), 0xFFFFFFFFu);
    EXPECT_EQ(seek(1, 0, 0), 0xFFFFFFFFu);
    EXPECT_FALSE(ioctl(1, 0, nullptr, 0, nullptr, 0, nullptr));
    // Open has to answer something other than 0, which the device manager would take as a failed
    // open. The 1 is also the handle passed to the other stubs.
    EXPECT_EQ(open(0, 0, 0), 1u);
    EXPECT_EQ(close(1), 1);
}

// ---- Registry sizes ----------------------------------------------------------------------------

TEST_F(OhciTest, WithoutADriverKeyTheDefaultSizesServe) {
    // The active key names a driver key that isn't in the image, so opening it fails. The device
    // manager couldn't find the library without that key, hence the direct call.
    ASSERT_TRUE(rig.LoadImage(std::string(kZones) +
                              "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\77]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\NoSuchKey\"\n"));
    Direct d = LoadDirect();
    DWORD hcd = d.init(u"Drivers\\Active\\77", nullptr);
    ASSERT_NE(hcd, 0u);
    EXPECT_TRUE(kv::LogContains("Failed to open device key, Using default buffer sizes\r\n"));
    EXPECT_EQ(model_->FunctionalState(), (uint32_t)ohci::HCFS_OPERATIONAL);
    EXPECT_TRUE(d.deinit(hcd));
    EXPECT_TRUE(ClocksOff());
}

struct SizeCase {
    const char *name;
    std::string values;
    bool ok;
    std::vector<std::string> messages;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SizeCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

class OhciSizes : public OhciTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(OhciSizes, MissingValuesAreNamedAndSizesTooCloseFail) {
    const SizeCase &c = GetParam();
    HANDLE dev = Load(c.values);
    EXPECT_EQ(dev != nullptr, c.ok);
    for (const std::string &m : c.messages) {
        EXPECT_TRUE(kv::LogContains(m)) << m << "\n" << kv::LogText();
    }
    if (!c.ok) {
        EXPECT_TRUE(ClocksOff());
    }
}

// The total must exceed the high priority part by more than 8192 bytes: 0x4000 - 0x2000 is exactly
// 8192 and fails, 0x4001 - 0x2000 is 8193 and serves. The first field becomes part of the test's
// name, so it must be unique and contain only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Registry, OhciSizes,
    ::testing::Values(
        SizeCase{"totalMissing", "\"HighPrioPhysMem\"=dword:4000\n", true,
                 {"Failed to get TotalAvailablePhysMem value, Using default 'Total Available Physical Memory' size\r\n"}},
        SizeCase{"highMissing", "\"TotalAvailablePhysMem\"=dword:10000\n", true,
                 {"Failed to get HighPrioPhysMem value, Using default 'High Priority Physical Memory' size\r\n"}},
        SizeCase{"tooClose", "\"TotalAvailablePhysMem\"=dword:4000\n\"HighPrioPhysMem\"=dword:2000\n", false,
                 {"OHCD: Memory Object FAILED\r\n", "--InitializeOHCI FAILED!!!\r\n"}},
        SizeCase{"justEnough", "\"TotalAvailablePhysMem\"=dword:4001\n\"HighPrioPhysMem\"=dword:2000\n", true, {}}),
    [](const ::testing::TestParamInfo<SizeCase> &i) { return std::string(i.param.name); });

// ---- Failures ----------------------------------------------------------------------------------

TEST_F(OhciTest, FailedSysIntrRequestPollsAndReleasesNone) {
    ASSERT_TRUE(rig.LoadImage(std::string(kZones) + kHead + kSizes +
                              "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\78]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\OHCI\"\n"));
    Direct d = LoadDirect();
    // Taken before init, so that the two later comparisons show that nothing was gained by the
    // failed request and that deinit doesn't release an interrupt it never got.
    const long before = kv::Snapshot().n[kv::RES_SYSINTRS];
    kv::FaultFailNth("IOCTL_HAL_REQUEST_SYSINTR", 1);
    DWORD hcd = d.init(u"Drivers\\Active\\78", nullptr);
    ASSERT_NE(hcd, 0u);
    EXPECT_TRUE(kv::LogContains("ERROR: Failed to request the serial sysintr for USB Device (logintr :29).\r\n"));
    EXPECT_EQ(GlueOf(hcd)->dwSysIntr, SYSINTR_UNDEFINED);
    EXPECT_EQ(kv::Snapshot().n[kv::RES_SYSINTRS], before);
    model_->AttachDevice(kPort1, 100);  // served by polling
    EXPECT_TRUE(WaitForLog("device on port 1 accepted, 100 mA"));
    EXPECT_TRUE(d.deinit(hcd));
    EXPECT_EQ(kv::Snapshot().n[kv::RES_SYSINTRS], before);
    EXPECT_TRUE(ClocksOff());
}

// Every failing step of the activation undoes what it took, the clocks included.
TEST_F(OhciTest, EveryFailedStepUndoesEverythingAndStopsTheClocks) {
    ASSERT_TRUE(rig.LoadImage(std::string(kHead) + kSizes + kPriority));
    HANDLE dev = nullptr;
    std::vector<std::string> clocksLeft;
    kvtest::WalkReport r = kvtest::WalkFailures(
        [&] {
            dev = ActivateDeviceEx(kvtest::BuiltInKey("OHCI").c_str(), nullptr, 0, nullptr);
            return dev != nullptr;
        },
        [&](bool started) {
            // An activation can succeed although a step failed, as with the refused interrupt
            // request above, so it has to be undone before the clocks are judged.
            if (started) {
                DeactivateDevice(dev);
            }
            // Collected rather than asserted on the spot, so that one run names each failing step
            // that left a clock on.
            if (!ClocksOff()) clocksLeft.push_back(kv::FaultFiredSite());
        });
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    EXPECT_TRUE(clocksLeft.empty()) << ::testing::PrintToString(clocksLeft);
    // Guards against an empty walk: without these sites among those met, a report free of problems
    // would say little.
    for (const char *site : {"MmMapIoSpace", "AllocPhysMem", "LocalAlloc", "CreateThread", "InterruptInitialize"}) {
        EXPECT_TRUE(r.sites.count(site)) << site << ": " << ::testing::PrintToString(r.sites);
    }
}

TEST_F(OhciTest, DeinitStopsTheThreadResetsTheControllerAndStopsTheClocks) {
    HANDLE dev = Load(std::string(kSizes) + kPriority);
    ASSERT_NE(dev, nullptr) << kv::LogText();
    ASSERT_TRUE(rig.Deactivate(dev));
    EXPECT_TRUE(ClocksOff());
    // Read from the model because the clocks are already off, when a bus read would return 0 and
    // count as an error.
    EXPECT_NE(model_->Regs().control & ohci::CONTROL_HCFS_MASK, (uint32_t)ohci::HCFS_OPERATIONAL);
}

// ---- The board image ---------------------------------------------------------------------------

TEST_F(OhciTest, BoardImageLeavesPin21ToTheCardDetectUnlessTheFlagIsCleared) {
    ASSERT_TRUE(rig.LoadBoardImage());
    kv::DevMgrBoot();
    // Registered right after the boot, so the shutdown also happens when a later check ends the
    // test early.
    rig.AtFinish([] { kv::DevMgrShutdown(); });
    bool listed = false;
    for (const kv::BootEntry &e : kv::DevMgrBootLog()) {
        if (e.dll == "ohcihost.dll") {
            listed = true;
            EXPECT_FALSE(e.active);
            EXPECT_TRUE(e.notLoaded);
        }
    }
    // Without this the test would pass if the image didn't mention the driver at all, since the
    // loop would check nothing.
    EXPECT_TRUE(listed);
    EXPECT_NE(board().pio().Function(21), sim::PinFunction::Output);
    EXPECT_FALSE(ClocksOn());
}

TEST_F(OhciTest, LoadedFromTheBoardImagePin21IsAnOutputDrivenLow) {
    // The extra text sets Flags to 0 in the driver's key, which lets the boot load it and hands it
    // pin 21.
    ASSERT_TRUE(rig.LoadBoardImage("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\OHCI]\n\"Flags\"=dword:0\n"));
    kv::DevMgrBoot();
    rig.AtFinish([] { kv::DevMgrShutdown(); });
    EXPECT_EQ(board().pio().Function(21), sim::PinFunction::Output);
    EXPECT_FALSE(board().pio().Level(21));
    EXPECT_EQ(model_->FunctionalState(), (uint32_t)ohci::HCFS_OPERATIONAL);
}

}  // namespace
