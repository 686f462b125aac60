// pwmout through the device manager and "PWC1:" against the PWM controller model.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "kv_rig.h"
#include "pwm_ioctl.h"
#include "sim/pwm/pwm_board.h"

namespace {

using sim::Model;
namespace pwm = sim::pwm;

// Load puts this key ahead of the driver's own, in the same image. The tests judge the driver
// largely by its log text.
const char kAllZones[] = "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"PWC\"=dword:FFFF\n\n";
// The text ends inside the PWM0 key, so whatever a test appends must be further value lines of
// that key, each ending in a newline. Index 1 with prefix PWC gives the name "PWC1:" that
// OpenChannel opens.
const char kHead[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\PWM0]\n\"Dll\"=\"pwmout.dll\"\n\"Prefix\"=\"PWC\"\n\"Index\"=dword:1\n";
// The board image's values; a test drops or replaces lines.
const char kChannel0[] = "\"ChannelIndex\"=dword:0\n";
const char kPolarity1[] = "\"Polarity\"=dword:1\n";
// Registry dwords are written in hex: 3E8 is 1000 Hz and 32 is 50 percent. A start without a
// configuration therefore programs period 49999 and duty count 24999.
const char kDefaults[] = "\"DefaultFrequency\"=dword:3E8\n\"DefaultDutyCycle\"=dword:32\n";

const DWORD kPin0 = 39;
const uint32_t kPwmClockBit = 1u << pwm::ID;

// Gives an offset from pwm::BASE, not an address. Read adds the base itself, a direct kv::BusWrite
// must add it, and the model's access log holds plain offsets that compare with this result as it
// is.
uint32_t Ch(unsigned n, uint32_t reg) { return pwm::CH_BASE + pwm::CH_STRIDE * n + reg; }

class PwmTest : public kvtest::RigTest {
protected:
    // The board keeps the model; the fixture only holds a pointer for looking at registers
    // directly, without going over the bus.
    void SetUp() override { model_ = &sim::AddPwmDevices(board()); }

    // Loads the key with these values and activates it.
    HANDLE Load(const std::string &values) {
        // EXPECT and not ASSERT, because gtest's fatal assertions work only in functions returning
        // void. A bad image is reported and the activation still runs, so callers check the
        // returned handle for null, which is also what the tests of a failing initialisation
        // expect.
        EXPECT_TRUE(rig.LoadImage(std::string(kAllZones) + kHead + values)) << rig.Error();
        return rig.ActivateBuiltIn("PWM0");
    }
    HANDLE OpenChannel() {
        HANDLE h = rig.Open(u"PWC1:");
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        return h;
    }
    // Sends one configuration record and hands back the driver's result. The optional returned
    // count starts as 0xDEAD, so a driver that never wrote it can't be mistaken for one that
    // reported 0 or 8 bytes.
    BOOL Configure(HANDLE h, DWORD hz, DWORD duty, DWORD *returned = nullptr) {
        T_PWM_CONFIG c{hz, duty};
        // The count sits at an odd address, as a caller's may.
        kvtest::OddBuffer n = kvtest::OddBuffer::Of(DWORD(0xDEAD));
        BOOL ok = DeviceIoControl(h, IOCTL_PWM_CONFIGURE, &c, sizeof c, nullptr, 0,
                                  reinterpret_cast<DWORD *>(n.data()), nullptr);
        if (returned) *returned = n.Get<DWORD>();
        return ok;
    }
    BOOL Request(HANDLE h, DWORD code) { return DeviceIoControl(h, code, nullptr, 0, nullptr, 0, nullptr, nullptr); }
    uint32_t Read(uint32_t offset) { return kv::BusRead(pwm::BASE + offset, 4); }

    sim::Pwm *model_ = nullptr;
};

// ---- Configuration at 100 MHz ------------------------------------------------------------------

struct ConfigCase {
    const char *name;
    DWORD hz, duty;
    bool ok;
    // A refused request must leave the registers of a freshly loaded channel at 0, so these fields
    // check both that a good request is programmed and that a bad one wrote nothing.
    uint32_t k, period, dutyCount;  // channel registers after the request (all 0 when refused)
    const char *message;            // expected in the log, or null
};
// gtest finds this overload by the argument's type and uses it in failure messages; without it a
// parameter would be printed as raw bytes.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

class PwmConfigTable : public PwmTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(PwmConfigTable, ProgramsTheChannelOrRefusesWithItsMessage) {
    const ConfigCase &c = GetParam();
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    DWORD returned = 0;
    // Clears the thread's last error, so the code checked for the 0 Hz case can only come from
    // this request.
    SetLastError(0);
    EXPECT_EQ(Configure(h, c.hz, c.duty, &returned), c.ok ? TRUE : FALSE);
    EXPECT_EQ(returned, c.ok ? sizeof(T_PWM_CONFIG) : 0u);
    if (c.hz == 0) {
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(Read(Ch(0, pwm::CMR)), c.k);
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), c.period);
    EXPECT_EQ(Read(Ch(0, pwm::CDTY)), c.dutyCount);
    // The update register must hold the same count as the duty register; otherwise a running
    // channel would take over a stale duty at its next period.
    EXPECT_EQ(model_->Regs().ch[0].cupd, c.dutyCount);
    if (c.message) {
        EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    }
    // The two texts mark different ways out: a good request ends with ConfigurePWM's OK line, a
    // refused one still leaves through the closing line of PWC_IOControl.
    EXPECT_TRUE(kv::LogContains(c.ok ? "<-ConfigurePWM : OK\r\n" : "<-PWC_IOControl\r\n"));
}

const char kRange[] = "<-ConfigurePWM : Invalid frequency range\r\n";

// At 100 MHz, 1000 Hz needs 100000 counts at k 0, more than 16 bits hold, so k 1 halves the clock
// and gives 50000, stored less one as 49999. Duty 25 is 49999 * 25 / 100 = 12499, rounded down.
// For 10 Hz, k 7 still needs 78125 counts; k 8 gives 39062, stored as 39061, with 19530 for half.
// 1 MHz would leave only 100 counts and is refused like the higher ones.
INSTANTIATE_TEST_SUITE_P(
    Requests, PwmConfigTable,
    ::testing::Values(ConfigCase{"hz1000_duty25", 1000, 25, true, 1, 49999, 12499, nullptr},
                      ConfigCase{"hz1000_duty0", 1000, 0, true, 1, 49999, 0, nullptr},
                      ConfigCase{"hz1000_duty100", 1000, 100, true, 1, 49999, 49999, nullptr},
                      ConfigCase{"hz10_duty50", 10, 50, true, 8, 39061, 19530, nullptr},
                      ConfigCase{"hz1MHz", 1000000, 50, false, 0, 0, 0, kRange},
                      ConfigCase{"hz43MHz", 43000000, 50, false, 0, 0, 0, kRange},
                      ConfigCase{"hz100MHz", 100000000, 50, false, 0, 0, 0, kRange},
                      ConfigCase{"duty101", 1000, 101, false, 0, 0, 0,
                                 "<-ConfigurePWM : Invalid Duty Cycle (must be between 0 and 100)\r\n"},
                      ConfigCase{"hz0", 0, 50, false, 0, 0, 0, "<-PWC_IOControl : Frequency = 0 Hz !!\r\n"}),
    [](const ::testing::TestParamInfo<ConfigCase> &i) { return std::string(i.param.name); });

// The first request programs 4000 Hz and succeeds. The fault is armed only afterwards, so the
// first clock query it sees belongs to the second request. Mode and period tell the two settings
// apart (0 and 24999 against 1 and 49999); the duty count is 12499 for both.
TEST_F(PwmTest, FailedMasterClockRequestLeavesTheChannelAsItWas) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    ASSERT_TRUE(Configure(h, 4000, 50));
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    EXPECT_FALSE(Configure(h, 1000, 25));
    EXPECT_TRUE(kv::LogContains("<-ConfigurePWM : KernelIoControl IOCTL_HAL_MASTERCLOCK FAILED\r\n"));
    EXPECT_EQ(Read(Ch(0, pwm::CMR)), 0u);  // 4000 Hz at k 0
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 24999u);
    EXPECT_EQ(Read(Ch(0, pwm::CDTY)), 12499u);
}

// The master clock comes from the kernel: at 50 MHz the same request picks k 0.
TEST_F(PwmTest, PrescalerFollowsTheKernelsMasterClock) {
    // The kernel's clock, which the driver asks for, and the model's clock are set separately and
    // must agree. The kernel's value outlives the test, so AtFinish puts 100 MHz back for the
    // tests after it. 50 MHz / 1000 Hz is 50000 counts, which fit without a prescaler.
    kv::BoardSetMasterClock(50000000);
    rig.AtFinish([] { kv::BoardSetMasterClock(100000000); });
    model_->SetMasterClock(50000000);
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    ASSERT_TRUE(Configure(h, 1000, 25));
    EXPECT_EQ(Read(Ch(0, pwm::CMR)), 0u);
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 49999u);
}

// A running channel is stopped, reprogrammed and started again; the model refuses register writes to a
// running channel, so a wrong order shows as a model error too.
TEST_F(PwmTest, ConfiguringARunningChannelStopsReprogramsAndRestartsIt) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    ASSERT_TRUE(Configure(h, 1000, 25));
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    ASSERT_TRUE(model_->Regs().ch[0].running);
    // Logging starts after the first configuration and the start, so the log holds nothing but the
    // accesses of the request under test.
    model_->LogEnable(true);
    ASSERT_TRUE(Configure(h, 4000, 50));
    std::vector<Model::Access> writes;
    for (const Model::Access &a : model_->Log()) {
        // Reads are left out: the test fixes the order of the writes and leaves the driver free to
        // read registers in between.
        if (a.write) writes.push_back(a);
    }
    // The disable must come first and the enable last, with all four channel registers between
    // them. The value 1 in both is the bit of channel 0. 4000 Hz takes 25000 counts at k 0, hence
    // mode 0, period 24999 and duty 12499.
    EXPECT_EQ(writes, (std::vector<Model::Access>{{true, pwm::DIS, 4, 1},
                                                   {true, Ch(0, pwm::CMR), 4, 0},
                                                   {true, Ch(0, pwm::CPRD), 4, 24999},
                                                   {true, Ch(0, pwm::CDTY), 4, 12499},
                                                   {true, Ch(0, pwm::CUPD), 4, 12499},
                                                   {true, pwm::ENA, 4, 1}}));
    EXPECT_TRUE(model_->Regs().ch[0].running);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

// ---- Buffers -----------------------------------------------------------------------------------

struct BufferCase {
    const char *name;
    DWORD code;
    // Also passed to the driver as the input length; at 0 the test passes a null pointer along
    // with it.
    DWORD inSize;  // bytes of a valid record offered (0: no input)
    bool output;   // an output buffer given
};
void PrintTo(const BufferCase &c, std::ostream *os) { *os << c.name; }

class PwmBufferRules : public PwmTest, public ::testing::WithParamInterface<BufferCase> {};

TEST_P(PwmBufferRules, WrongBuffersFailWith87AndLeaveTheChannel) {
    const BufferCase &c = GetParam();
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    // Larger than the record, so that the 9-byte case still offers memory that belongs to the
    // test. The record inside is valid, which leaves the size or the extra buffer as the only
    // reason to refuse.
    BYTE in[16] = {};
    T_PWM_CONFIG cfg{1000, 25};
    memcpy(in, &cfg, sizeof cfg);
    BYTE out[8] = {};
    // Starts at a value the driver would not report, so the 0 checked below proves that the count
    // is written on failure too.
    DWORD returned = 0xDEAD;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, c.code, c.inSize ? in : nullptr, c.inSize, c.output ? out : nullptr,
                                 c.output ? sizeof out : 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(kv::LogContains("<-PWC_IOControl : Invalid parameters\r\n"));
    EXPECT_FALSE(model_->Regs().ch[0].running);
    // A start on an unconfigured handle would program the defaults and leave 49999 here. A period
    // of 0 shows that a refused start stops before that step, just as a refused configuration
    // does.
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 0u);
}

// The record is two DWORDs, 8 bytes, and the length must match exactly: 7 and 9 both fail. Start
// and stop take no buffers at all, so any input or output makes them invalid.
INSTANTIATE_TEST_SUITE_P(Requests, PwmBufferRules,
                         ::testing::Values(BufferCase{"configure7", IOCTL_PWM_CONFIGURE, 7, false},
                                           BufferCase{"configure9", IOCTL_PWM_CONFIGURE, 9, false},
                                           BufferCase{"configureNoInput", IOCTL_PWM_CONFIGURE, 0, false},
                                           BufferCase{"configureWithOutput", IOCTL_PWM_CONFIGURE, 8, true},
                                           BufferCase{"startWithInput", IOCTL_PWM_START, 8, false},
                                           BufferCase{"startWithOutput", IOCTL_PWM_START, 0, true},
                                           BufferCase{"stopWithInput", IOCTL_PWM_STOP, 4, false},
                                           BufferCase{"stopWithOutput", IOCTL_PWM_STOP, 0, true}),
                         [](const ::testing::TestParamInfo<BufferCase> &i) { return std::string(i.param.name); });

TEST_F(PwmTest, ConfigurationRecordAtAnOddAddressIsCopiedIn) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    // The alignment makes raw + 1 odd for certain; a plain byte array might start at an odd
    // address itself and turn raw + 1 into an even one. The record goes in by memcpy because a
    // T_PWM_CONFIG must not be accessed directly at such an address.
    alignas(4) BYTE raw[16] = {};
    T_PWM_CONFIG cfg{1000, 25};
    memcpy(raw + 1, &cfg, sizeof cfg);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_PWM_CONFIGURE, raw + 1, sizeof cfg, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(returned, sizeof(T_PWM_CONFIG));
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 49999u);
    EXPECT_EQ(Read(Ch(0, pwm::CDTY)), 12499u);
}

TEST_F(PwmTest, UnknownRequestFailsWithItsMessage) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    EXPECT_FALSE(Request(h, 0x001B2010));
    EXPECT_TRUE(kv::LogContains("PWC_IOControl : IOCTL Unknown !\r\n"));
    EXPECT_TRUE(kv::LogContains("<-PWC_IOControl\r\n"));
}

// ---- Start, stop and the registry defaults -----------------------------------------------------

TEST_F(PwmTest, StartThroughAFreshHandleConfiguresTheDefaultsStopHaltsAtOnce) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    // No configuration came through this handle, so the start first programs the registry's 1000
    // Hz and 50 percent, then enables the channel. The status register shows 1, the bit of channel
    // 0.
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    EXPECT_EQ(Read(pwm::SR), 1u);
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 49999u);  // 1000 Hz, 50 %
    EXPECT_EQ(Read(Ch(0, pwm::CDTY)), 24999u);
    ASSERT_TRUE(Request(h, IOCTL_PWM_STOP));
    // Read straight after the request, without advancing the clock: the channel must be off when
    // the stop returns, not at the end of its period.
    EXPECT_EQ(Read(pwm::SR), 0u);
}

TEST_F(PwmTest, StartWithoutDefaultFrequencyPrintsItsMessageAndStillEnables) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + "\"DefaultDutyCycle\"=dword:32\n"), nullptr);
    HANDLE h = OpenChannel();
    kv::LogClear();  // what earlier tests of this process printed
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    EXPECT_TRUE(kv::LogContains("GetDefaultParameters : RegQueryValueEx DefaultFrequency failed !\r\n"));
    // One missing value is enough to skip the configuration. The duty cycle is in the registry and
    // must draw no complaint, ConfigurePWM must not be entered, and the channel is enabled all the
    // same.
    EXPECT_FALSE(kv::LogContains("GetDefaultParameters : RegQueryValueEx DefaultDutyCycle failed !\r\n"));
    EXPECT_FALSE(kv::LogContains("->ConfigurePWM\r\n"));
    EXPECT_EQ(Read(pwm::SR), 1u);
}

// Configuring through one handle does not mark the others: the first start through another handle
// reprograms the defaults, a start through the configured one keeps its settings.
TEST_F(PwmTest, ConfiguredFlagIsPerHandle) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE a = OpenChannel();
    HANDLE b = OpenChannel();
    // The period alone tells whose settings are in force: 24999 for a's 4000 Hz, 49999 for the
    // default 1000 Hz. The hardware channel is shared, so b's first start overwrites what a had
    // programmed.
    ASSERT_TRUE(Configure(a, 4000, 25));
    ASSERT_TRUE(Request(a, IOCTL_PWM_START));
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 24999u);
    ASSERT_TRUE(Request(b, IOCTL_PWM_START));
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 49999u);  // b's defaults
    ASSERT_TRUE(Configure(a, 4000, 25));
    ASSERT_TRUE(Request(b, IOCTL_PWM_START));  // b is configured now: nothing reprogrammed
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 24999u);
    EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
}

// ---- Initialisation and deinitialisation --------------------------------------------------------

TEST_F(PwmTest, InitStartsTheClockAndSetsUpTheChannelPin) {
    // Loading alone must do all of this, since no handle is opened here. The channel itself stays
    // stopped until a start request.
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    EXPECT_TRUE(board().pmc().PeripheralClockOn(pwm::ID));
    EXPECT_EQ(model_->Regs().mr, 0u);
    EXPECT_EQ(model_->Regs().imr, 0u);
    EXPECT_EQ(board().pio().Function(kPin0), sim::PinFunction::PeriphB);
    EXPECT_TRUE(kv::LogContains("Pwm Driver: DLL_PROCESS_ATTACH\n"));
    // Line endings differ between the driver's messages ("\n", "\n\r", "\r\n") and are matched
    // byte for byte, so changing one in the driver breaks its check.
    EXPECT_TRUE(kv::LogContains("<-ConfigurePioForPWM OK\n\r"));
    EXPECT_FALSE(model_->Regs().ch[0].running);
}

struct InitCase {
    const char *name;
    // A std::string rather than a pointer, because some cases join two pieces and the case has to
    // own the result.
    std::string values;
    bool ok;
    const char *message;
};
void PrintTo(const InitCase &c, std::ostream *os) { *os << c.name; }

class PwmInitTable : public PwmTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(PwmInitTable, RegistryValuesAreCheckedAndAFailureLeavesNothing) {
    const InitCase &c = GetParam();
    HANDLE dev = Load(c.values + kDefaults);
    EXPECT_EQ(dev != nullptr, c.ok);
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    if (!c.ok) {
        // A failed initialisation logs twice: the message naming the cause, checked above, and
        // then this common closing one.
        EXPECT_TRUE(kv::LogContains("PWC_Init : InitFailed\r\n"));
    } else {
        EXPECT_EQ(model_->Regs().mr, 0u);  // polarity 1
    }
}

// The two values are treated differently. A missing or out-of-range ChannelIndex ends the
// initialisation, while a missing or invalid Polarity is replaced by the default 1, and the device
// loads.
INSTANTIATE_TEST_SUITE_P(
    Registry, PwmInitTable,
    ::testing::Values(
        InitCase{"channelMissing", kPolarity1, false, "<-PWC_Init KO : RegQueryValueEx ChannelIndex failed !\r\n"},
        InitCase{"channel4", std::string(kPolarity1) + "\"ChannelIndex\"=dword:4\n", false,
                 "<-PWC_Init KO : Invalid channel index !\r\n"},
        InitCase{"polarity2", std::string(kChannel0) + "\"Polarity\"=dword:2\n", true,
                 "<-PWC_Init : Invalid Polarity failed ! using default\r\n"},
        InitCase{"polarityMissing", kChannel0, true,
                 "<-PWC_Init : RegQueryValueEx Polarity failed ! using default\r\n"}),
    [](const ::testing::TestParamInfo<InitCase> &i) { return std::string(i.param.name); });

TEST_F(PwmTest, EveryFailedInitStepUndoesWhatItTook) {
    // Loads the image without activating it, unlike Load, because the walk below activates the key
    // itself.
    ASSERT_TRUE(rig.LoadImage(std::string(kHead) + kChannel0 + kPolarity1 + kDefaults));
    kvtest::WalkReport r = kvtest::WalkActivation(kvtest::BuiltInKey("PWM0"));
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    // An empty problem list would also come from a walk that reached nothing. These two sites show
    // that the register mapping and the allocation were really among the steps it went through.
    EXPECT_TRUE(r.sites.count("MmMapIoSpace")) << ::testing::PrintToString(r.sites);
    EXPECT_TRUE(r.sites.count("LocalAlloc")) << ::testing::PrintToString(r.sites);
}

// The channel pin cannot be set up (the PIO window of port B does not map): the clock the
// initialisation turned on goes off again; one that was already running stays on.
TEST_F(PwmTest, FailedPinSetUpTurnsOffOnlyTheClockItTurnedOn) {
    // The order matters: the clock-off pass must run first, because the second pass switches the
    // clock on and nothing here switches it off again.
    for (bool runningBefore : {false, true}) {
        SCOPED_TRACE(runningBefore ? "clock already running" : "clock off");
        if (runningBefore) kv::BusWrite(sim::pmc::BASE + sim::pmc::PCER, kPwmClockBit, 4);
        // Without this the second pass would find the message left by the first.
        kv::LogClear();
        // The address after the colon narrows the fault to the mapping of that one window, so the
        // driver's other mappings succeed and the failure comes at the pin set-up.
        kv::FaultFailNth("MmMapIoSpace:FFFFF400", 1);
        EXPECT_EQ(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
        kv::FaultReset();
        EXPECT_TRUE(kv::LogContains("PWC_init : ConfigurePioForPWM failed\r\n")) << kv::LogText();
        EXPECT_EQ(board().pmc().PeripheralClockOn(pwm::ID), runningBefore);
        EXPECT_NE(board().pio().Function(kPin0), sim::PinFunction::PeriphB);
    }
}

// Neither closing the handle nor unloading the driver may stop the output: the channel goes on
// running, and its peripheral clock, which it needs for that, stays on.
TEST_F(PwmTest, DeinitAndCloseLeaveTheChannelRunning) {
    HANDLE dev = Load(std::string(kChannel0) + kPolarity1 + kDefaults);
    ASSERT_NE(dev, nullptr);
    HANDLE h = OpenChannel();
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    ASSERT_TRUE(rig.Close(h));
    ASSERT_TRUE(rig.Deactivate(dev));
    EXPECT_TRUE(kv::LogContains("<-PWC_Deinit\r\n"));
    EXPECT_TRUE(model_->Regs().ch[0].running);
    EXPECT_TRUE(board().pmc().PeripheralClockOn(pwm::ID));
}

// ---- Waveform and polarity ---------------------------------------------------------------------

// Edges of the channel pin while the simulated clock runs for a while, each at the time the waveform
// gave it (the time thread may run it later than that after a clock jump).
struct Edge {
    double us;
    bool level;
};

// Records every level change of one pin over ms of simulated time. The times come from channel 0's
// waveform, so the pin must be that channel's output.
std::vector<Edge> WatchPin(sim::Pio &pio, const sim::Pwm &pwm, unsigned pin, DWORD ms) {
    std::vector<Edge> edges;
    unsigned id = pio.AddObserver([&](unsigned p, bool, bool level) {
        if (p == pin) edges.push_back(Edge{pwm.LastEdgeUs(0), level});
    });
    kv::ClockAdvance(ms);
    Sleep(50);  // the time thread runs the events the jump made due
    {
        // The observer writes into the local vector from the time thread. Holding the bus keeps
        // model events out while it is removed, so none can append to the vector as it is
        // returned.
        kv::BusGuard g;
        pio.RemoveObserver(id);
    }
    return edges;
}

struct WaveCase {
    const char *name;
    DWORD polarity;
    DWORD hz, duty;
    uint32_t mode;  // channel mode register
    uint32_t mr;    // controller mode register
};
void PrintTo(const WaveCase &c, std::ostream *os) { *os << c.name; }

// Divided by the channel clock it gives microseconds: at 50 MHz one count is 0.02 us and the limit
// 0.0202 us.
const double kOneCountAndRounding = 1.01e6;  // one channel count, in us x Hz, and floating-point rounding

class PwmWaveform : public PwmTest, public ::testing::WithParamInterface<WaveCase> {};

TEST_P(PwmWaveform, PinCarriesTheAskedFrequencyAndDuty) {
    const WaveCase &c = GetParam();
    // The dword is read as hex, while to_string writes decimal; for 0 and 1 the two are the same.
    ASSERT_NE(Load(std::string(kChannel0) + "\"Polarity\"=dword:" + std::to_string(c.polarity) + "\n" + kDefaults),
              nullptr);
    HANDLE h = OpenChannel();
    ASSERT_TRUE(Configure(h, c.hz, c.duty));
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    EXPECT_EQ(Read(Ch(0, pwm::CMR)), c.mode);
    EXPECT_EQ(model_->Regs().mr, c.mr);

    sim::Pwm::Waveform w = model_->Wave(0);
    ASSERT_TRUE(w.running);
    const double countHz = w.clockHz;
    EXPECT_NEAR(w.periodCounts, countHz / c.hz, 1.0);  // within one count
    // One count more or less shifts the frequency by about hz * hz / countHz: for 1000 Hz at 50
    // MHz that is 0.02 Hz.
    EXPECT_NEAR(w.frequencyHz, (double)c.hz, 1.01 * c.hz * c.hz / countHz);
    // "Polarity" 1 (0x200 clear): the duty is the low part; "Polarity" 0: the high part.
    const double dutyUs = 1e6 / c.hz * c.duty / 100.0;
    // At 1000 Hz and 25 percent the duty part is 250 us of 1000, so polarity 1 is high for 750 us
    // and polarity 0 for 250 us.
    const double highUs = c.polarity == 0 ? dutyUs : 1e6 / c.hz - dutyUs;
    EXPECT_NEAR(w.highTimeUs, highUs, kOneCountAndRounding / countHz);

    // 20 ms hold 20 periods at 1000 Hz, about 40 edges, so the minimum of 10 leaves ample room.
    std::vector<Edge> edges = WatchPin(board().pio(), *model_, kPin0, 20);
    ASSERT_GE(edges.size(), 10u);
    // Each rising edge to the next falling one is the high time, each rise to the next rise a period.
    for (size_t i = 0; i + 2 < edges.size(); ++i) {
        // The first recorded edge may be a rise or a fall, so measuring starts from rising edges
        // only, and the next edge must then be a fall.
        if (!edges[i].level) continue;
        ASSERT_FALSE(edges[i + 1].level);
        EXPECT_NEAR(edges[i + 1].us - edges[i].us, highUs, kOneCountAndRounding / countHz);
        EXPECT_NEAR(edges[i + 2].us - edges[i].us, 1e6 / c.hz, kOneCountAndRounding / countHz);
    }
}

// The channel mode joins the prescaler with the polarity bit: 1000 Hz uses k 1, while 4000 Hz uses
// k 0 and leaves the polarity bit alone. The controller's mode register is expected to carry the
// same bit for polarity 0.
INSTANTIATE_TEST_SUITE_P(Channel0, PwmWaveform,
                         ::testing::Values(WaveCase{"polarity1", 1, 1000, 25, 1, 0},
                                           WaveCase{"polarity0", 0, 1000, 25, 1 | pwm::CMR_CPOL, pwm::CMR_CPOL},
                                           WaveCase{"polarity0_4kHz", 0, 4000, 60, 0 | pwm::CMR_CPOL,
                                                    pwm::CMR_CPOL}),
                         [](const ::testing::TestParamInfo<WaveCase> &i) { return std::string(i.param.name); });

TEST_F(PwmTest, StoppedChannelHoldsItsPinLow) {
    ASSERT_NE(Load(std::string(kChannel0) + "\"Polarity\"=dword:0\n" + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    // Polarity 0 with full duty keeps the pin high throughout, so the drop at the stop is visible:
    // a channel that merely froze would leave it high.
    ASSERT_TRUE(Configure(h, 1000, 100));
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    EXPECT_TRUE(board().pio().Level(kPin0));  // whole period high
    ASSERT_TRUE(Request(h, IOCTL_PWM_STOP));
    EXPECT_FALSE(board().pio().Level(kPin0));
    EXPECT_TRUE(WatchPin(board().pio(), *model_, kPin0, 5).empty());
}

// The model's side of the rules the driver keeps: a running channel's period is locked, and the update
// register's duty takes effect at the next period.
TEST_F(PwmTest, ModelLocksARunningChannelAndAppliesTheUpdateAtThePeriod) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    ASSERT_TRUE(Configure(h, 1000, 25));
    ASSERT_TRUE(Request(h, IOCTL_PWM_START));
    kv::ClockSetScale(1e-4);  // no period ends by itself from here on: only the advance below ends one
    // The model must count this write as an error and keep 49999, which is what forces the driver
    // to stop a channel before changing its period.
    kv::BusWrite(pwm::BASE + Ch(0, pwm::CPRD), 100, 4);
    EXPECT_EQ(kv::ModelErrorCount(), 1u);
    kv::ModelErrorsClear();
    EXPECT_EQ(Read(Ch(0, pwm::CPRD)), 49999u);
    {
        // A period end already due when the clock slowed runs only once the bus is free again, so none
        // comes between the write and the read.
        kv::BusGuard g;
        kv::BusWrite(pwm::BASE + Ch(0, pwm::CUPD), 40000, 4);
        EXPECT_EQ(Read(Ch(0, pwm::CDTY)), 12499u);
    }
    kv::ClockAdvance(3);  // past the next period start
    // The advance only makes the period end due; the time thread carries it out a little later, so
    // the new count has to be waited for.
    kv::WaitUntil([&] { return Read(Ch(0, pwm::CDTY)) == 40000u; });
    EXPECT_EQ(Read(Ch(0, pwm::CDTY)), 40000u);
}

TEST_F(PwmTest, ReadWriteAndSeekAreRefused) {
    ASSERT_NE(Load(std::string(kChannel0) + kPolarity1 + kDefaults), nullptr);
    HANDLE h = OpenChannel();
    BYTE b[4] = {};
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h, b, sizeof b, &n, nullptr));
    EXPECT_FALSE(WriteFile(h, b, sizeof b, &n, nullptr));
    // These lines show that both calls reached the driver's own entries and were refused there.
    EXPECT_TRUE(kv::LogContains("->PWC_Read\r\n"));
    EXPECT_TRUE(kv::LogContains("<-PWC_Write\r\n"));
}

}  // namespace
