// The PIO library against the PIO controller models: pin set-up, line levels with pull-ups, open drain
// and external drivers, observers of a bit-banged bus, line interrupts and the card-interface query.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "kv_bus.h"
#include "pio_lib.h"
#include "sim/board.h"

namespace {

using sim::PinFunction;

// Rows carry a name pointer the library must never follow.
const char *const kBogusName = reinterpret_cast<const char *>(uintptr_t(1));

// The row is zeroed first, so a field not set here has a defined value. The defaults give a line
// with no attributes and level 0.
T_PIN_DESCRIPTOR Row(DWORD pin, DWORD type, BYTE attr = PIN_ATTR_NONE, DWORD level = 0) {
    T_PIN_DESCRIPTOR r = {};
    r.pszName = kBogusName;
    r.dwPin = pin;
    r.dwDefaultLevel = level;
    r.bAttribute = attr;
    r.dwType = type;
    return r;
}

// Takes the row by value and passes the address of that copy, which is valid only during the call.
int SetupOne(T_PIN_DESCRIPTOR row) { return pio_setup(&row, 1); }

// Ports are WINDOW bytes apart with LINES lines each. Pin 41 is found in window 1, and PortBit
// then picks its bit 9.
uint32_t PortReg(unsigned pin, uint32_t offset) {
    return kv::BusRead(sim::pio::BASE + (pin / sim::pio::LINES) * sim::pio::WINDOW + offset, 4);
}
bool PortBit(unsigned pin, uint32_t offset) { return (PortReg(pin, offset) >> (pin % sim::pio::LINES)) & 1; }

class PioTest : public ::testing::Test {
protected:
    void SetUp() override { kv::ModelErrorsClear(); }
    // Checks each test in the fixture for accesses the models did not know, so a call with an
    // invalid pin must not reach a register.
    void TearDown() override { EXPECT_EQ(0u, kv::ModelErrorCount()) << kv::ModelErrors(); }

    sim::Board board;
    // Bound to the board's own controller, so it has to be declared after board.
    sim::Pio &pio = board.pio();
};

// ---- pio_setup --------------------------------------------------------------------------------

struct SetupCase {
    T_PIN_DESCRIPTOR row;
    PinFunction function;
    bool pullUp;
    bool openDrain;
    // Expected level with nothing outside driving the line: the pull-up decides for inputs,
    // peripheral lines and a released open drain.
    bool level;
};

TEST_F(PioTest, SetupAppliesEveryTypeAndAttribute) {
    const SetupCase cases[] = {
        {Row(5, PIN_TYPE_PERIPH_A, PIN_ATTR_PULLUP), PinFunction::PeriphA, true, false, true},
        {Row(44, PIN_TYPE_PERIPH_B), PinFunction::PeriphB, false, false, false},
        {Row(36, PIN_TYPE_PERIPH_A, PIN_ATTR_OPENDRAIN), PinFunction::PeriphA, false, true, false},
        {Row(31, PIN_TYPE_INPUT, PIN_ATTR_PULLUP), PinFunction::Input, true, false, true},
        {Row(62, PIN_TYPE_INPUT), PinFunction::Input, false, false, false},
        {Row(30, PIN_TYPE_OUTPUT, PIN_ATTR_NONE, 1), PinFunction::Output, false, false, true},
        {Row(111, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 0), PinFunction::Output, true, false, false},
        {Row(159, PIN_TYPE_OUTPUT, PIN_ATTR_OPENDRAIN | PIN_ATTR_PULLUP, 1), PinFunction::Output, true, true, true},
    };
    // Start every line from the opposite settings, so each attribute and type must really be written.
    std::vector<T_PIN_DESCRIPTOR> before, table;
    for (const SetupCase &c : cases) {
        const BYTE both = PIN_ATTR_PULLUP | PIN_ATTR_OPENDRAIN;
        // Both attributes on and the default level inverted (1 becomes 0, 0 becomes 1). A row
        // without attributes therefore passes only if set-up switches them off.
        before.push_back(Row(c.row.dwPin, PIN_TYPE_OUTPUT, both, !c.row.dwDefaultLevel));
        table.push_back(c.row);
    }
    ASSERT_EQ(1, pio_setup(before.data(), int(before.size())));
    ASSERT_EQ(1, pio_setup(table.data(), int(table.size())));
    for (const SetupCase &c : cases) {
        unsigned pin = c.row.dwPin;
        EXPECT_EQ(c.function, pio.Function(pin)) << "pin " << pin;
        EXPECT_EQ(c.pullUp, pio.PullUp(pin)) << "pin " << pin;
        EXPECT_EQ(c.openDrain, pio.OpenDrain(pin)) << "pin " << pin;
        EXPECT_EQ(c.level, pio.Level(pin)) << "pin " << pin;
        // Compares the library's reading with the model's own level, so a mistake in the register
        // path cannot hide behind a correct model.
        EXPECT_EQ(c.level, pio_get_value(pin) != 0) << "pin " << pin;
    }
    EXPECT_EQ(PinFunction::Input, pio.Function(0));  // lines outside the table keep their power-on state
    EXPECT_TRUE(pio.PullUp(0));
}

struct FailureCase {
    const char *name;
    int badRow;         // row replaced by a bad one, -1 for none
    T_PIN_DESCRIPTOR bad;
    int count;
    bool nullTable;
    int result;
    int applied;        // rows that must be applied (the first ones); the rest must not be
};

class PioSetupFailureTest : public PioTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PioSetupFailureTest, StopsAtTheFirstBadRowAndKeepsTheRowsBefore) {
    const FailureCase &c = GetParam();
    const DWORD pins[] = {40, 41, 42, 43};
    std::vector<T_PIN_DESCRIPTOR> rows;
    // Peripheral B differs from the power-on function, which is input, so each line shows whether
    // its row was applied.
    for (DWORD pin : pins) rows.push_back(Row(pin, PIN_TYPE_PERIPH_B));
    if (c.badRow >= 0) rows[c.badRow] = c.bad;
    // The result is 1 for success and 0 for failure; the number of rows applied is not returned
    // and has to be read from the lines.
    EXPECT_EQ(c.result, pio_setup(c.nullTable ? nullptr : rows.data(), c.count));
    for (int i = 0; i < int(dim(pins)); ++i) {
        // Rows before the bad one keep their new function, as nothing is rolled back. With the bad
        // row at index 2, pins 40 and 41 are on peripheral B, and 42 and 43 are still inputs.
        PinFunction expected = i < c.applied ? PinFunction::PeriphB : PinFunction::Input;
        EXPECT_EQ(expected, pio.Function(pins[i])) << "row " << i;
    }
}

// Pin 160 is one past the highest valid pin. A bad row at or beyond count is not looked at, and a
// null table is accepted only with a count of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PioSetupFailureTest,
    ::testing::Values(FailureCase{"PinAboveMax", 2, Row(160, PIN_TYPE_PERIPH_B), 4, false, 0, 2},
                      FailureCase{"TypeAboveOutput", 1, Row(41, 4), 4, false, 0, 1},
                      FailureCase{"FirstRowBad", 0, Row(0xFFFFFFFF, PIN_TYPE_INPUT), 4, false, 0, 0},
                      FailureCase{"CountEndsBeforeBadRow", 2, Row(160, PIN_TYPE_PERIPH_B), 2, false, 1, 2},
                      FailureCase{"NullTableWithRows", -1, {}, 3, true, 0, 0},
                      FailureCase{"NullTableNoRows", -1, {}, 0, true, 1, 0},
                      FailureCase{"AllGood", -1, {}, 4, false, 1, 4}),
    [](const ::testing::TestParamInfo<FailureCase> &i) { return std::string(i.param.name); });

TEST_F(PioTest, OutputTakesItsDefaultLevelWithoutAGlitch) {
    std::vector<unsigned> edges;
    // Records the pin of each level edge on any line, so even a short drop that has ended by the
    // time set-up returns leaves an entry.
    pio.AddObserver([&](unsigned pin, bool, bool) { edges.push_back(pin); });
    ASSERT_TRUE(pio.Level(47));  // input with pull-up at power-on
    ASSERT_EQ(1, SetupOne(Row(47, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 1)));
    EXPECT_TRUE(edges.empty()) << "the line dropped while becoming a high output";
    EXPECT_TRUE(pio.Level(47));
    // Going from pulled up to a low output needs one edge; a second entry would mean that the line
    // bounced.
    ASSERT_EQ(1, SetupOne(Row(46, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 0)));
    EXPECT_EQ(std::vector<unsigned>{46}, edges);
    EXPECT_FALSE(pio.Level(46));
}

// ---- Line access ------------------------------------------------------------------------------

TEST_F(PioTest, SetAndGetValue) {
    ASSERT_EQ(1, SetupOne(Row(103, PIN_TYPE_OUTPUT)));
    // Any nonzero value sets the line high, and reading gives exactly 1: setting 5 or -1 reads
    // back as 1.
    const struct {
        int set;
        int get;
    } steps[] = {{1, 1}, {0, 0}, {5, 1}, {0, 0}, {-1, 1}};
    for (const auto &s : steps) {
        pio_set_value(103, s.set);
        EXPECT_EQ(s.get, pio_get_value(103)) << "after setting " << s.set;
        EXPECT_EQ(s.get != 0, pio.OutputLevel(103));
    }
    pio_set_value(PIO_PIN_MAX + 1, 0);  // ignored: no register is touched
    EXPECT_EQ(0, pio_get_value(PIO_PIN_MAX + 1));
    EXPECT_EQ(0, pio_get_value(0xFFFFFFFF));
}

TEST_F(PioTest, LogicalInterruptNumbers) {
    // The logical number is the pin plus 64, so 25 gives 89 and 159 gives 223. From pin 160 on the
    // result is 0xFFFFFFFF, not 224.
    const struct {
        unsigned pin;
        unsigned irq;
    } cases[] = {{0, 64}, {15, 79}, {25, 89}, {62, 126}, {159, 223}, {160, 0xFFFFFFFF}, {0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.irq, pio_get_logintr(c.pin)) << "pin " << c.pin;
    }
}

struct LevelCase {
    const char *name;
    T_PIN_DESCRIPTOR row;
    std::vector<bool> drivers;  // external drivers, one level each
    bool level;
};

class PioLevelTest : public PioTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(PioLevelTest, LineIsTheWiredAndOfItsDrivers) {
    const LevelCase &c = GetParam();
    const unsigned pin = c.row.dwPin;
    ASSERT_EQ(1, SetupOne(c.row));
    // Each driver needs its own id to hold its level apart from the others. Ids here are the index
    // plus 1, and the release loop must use the same ones.
    for (size_t i = 0; i < c.drivers.size(); ++i) pio.DriveLine(pin, uint32_t(i + 1), c.drivers[i]);
    EXPECT_EQ(c.level, pio.Level(pin));
    EXPECT_EQ(c.level, pio_get_value(pin) != 0);
    // Released by everyone, the line floats to its pull-up level unless the PIO drives it.
    for (size_t i = 0; i < c.drivers.size(); ++i) pio.ReleaseLine(pin, uint32_t(i + 1));
    bool openDrain = (c.row.bAttribute & PIN_ATTR_OPENDRAIN) != 0;
    // The PIO itself holds the line as a push-pull output at either level, or as an open-drain
    // output at 0. An open-drain output at 1 lets go of it.
    bool driven = c.row.dwType == PIN_TYPE_OUTPUT && (!openDrain || !c.row.dwDefaultLevel);
    bool floating = (c.row.bAttribute & PIN_ATTR_PULLUP) != 0;
    // For an open-drain output at 1 with pull-up this expects the floating level, high; for the
    // same row at level 0 the PIO still holds the line low.
    EXPECT_EQ(driven ? c.row.dwDefaultLevel != 0 : floating, pio.Level(pin));
}

const BYTE kOdPu = PIN_ATTR_OPENDRAIN | PIN_ATTR_PULLUP;
// In the two push-pull rows the PIO's level wins over an outside driver of the opposite level. In
// the open-drain and input rows one low driver is enough to pull the line down.
INSTANTIATE_TEST_SUITE_P(
    Cases, PioLevelTest,
    ::testing::Values(
        LevelCase{"OpenDrainReleasedPulledUp", Row(36, PIN_TYPE_OUTPUT, kOdPu, 1), {}, true},
        LevelCase{"OpenDrainReleasedDeviceLow", Row(36, PIN_TYPE_OUTPUT, kOdPu, 1), {false}, false},
        LevelCase{"OpenDrainLowDeviceHigh", Row(36, PIN_TYPE_OUTPUT, kOdPu, 0), {true}, false},
        LevelCase{"OpenDrainReleasedDeviceHigh", Row(36, PIN_TYPE_OUTPUT, PIN_ATTR_OPENDRAIN, 1), {true}, true},
        LevelCase{"OpenDrainReleasedFloating", Row(36, PIN_TYPE_OUTPUT, PIN_ATTR_OPENDRAIN, 1), {}, false},
        LevelCase{"PushPullHighOverDevice", Row(37, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 1), {false}, true},
        LevelCase{"PushPullLowOverDevice", Row(37, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 0), {true}, false},
        LevelCase{"InputTwoDriversOneLow", Row(21, PIN_TYPE_INPUT, PIN_ATTR_PULLUP), {true, false}, false},
        LevelCase{"InputDriverHighNoPullUp", Row(21, PIN_TYPE_INPUT), {true}, true},
        LevelCase{"InputFloatingPulledUp", Row(21, PIN_TYPE_INPUT, PIN_ATTR_PULLUP), {}, true},
        LevelCase{"InputFloatingNoPullUp", Row(21, PIN_TYPE_INPUT), {}, false},
        LevelCase{"PeripheralLineDrivenLow", Row(0, PIN_TYPE_PERIPH_A, PIN_ATTR_PULLUP), {false}, false},
        LevelCase{"PeripheralLineFloatingPulledUp", Row(0, PIN_TYPE_PERIPH_B, PIN_ATTR_PULLUP), {}, true},
        LevelCase{"PeripheralLineFloatingNoPullUp", Row(0, PIN_TYPE_PERIPH_B), {}, false}),
    [](const ::testing::TestParamInfo<LevelCase> &i) { return std::string(i.param.name); });

TEST_F(PioTest, PullUpStatusReadsOneWhenDisabled) {
    ASSERT_EQ(1, SetupOne(Row(70, PIN_TYPE_INPUT, PIN_ATTR_PULLUP)));
    ASSERT_EQ(1, SetupOne(Row(71, PIN_TYPE_INPUT)));
    // The status bit is inverted: 0 means that the pull-up is on. The level bits below run the
    // other way, high with the pull-up and low without.
    EXPECT_FALSE(PortBit(70, sim::pio::PUSR));
    EXPECT_TRUE(PortBit(71, sim::pio::PUSR));
    EXPECT_TRUE(PortBit(70, sim::pio::PDSR));
    EXPECT_FALSE(PortBit(71, sim::pio::PDSR));
}

// ---- Observers --------------------------------------------------------------------------------

// A shift-register device on bit-banged lines: samples MOSI on each rising clock edge and shifts its
// answer out on MISO after each falling edge, driving the line from inside the notification.
class ShiftDevice {
public:
    static const unsigned kMiso = 44, kMosi = 45, kClock = 46;
    static const uint32_t kDriver = 0x5D;

    ShiftDevice(sim::Pio &pio, uint8_t answer) : pio_(pio), answer_(answer) {
        // The first answer bit must be on the line before the first rising edge. Driving it before
        // the observer is added also keeps this edge out of misoEdges.
        pio_.DriveLine(kMiso, kDriver, Bit(0));
        id_ = pio_.AddObserver([this](unsigned pin, bool from, bool to) { OnEdge(pin, from, to); });
    }
    // The observer captures this, so it has to be gone before the device is.
    ~ShiftDevice() { pio_.RemoveObserver(id_); }

    uint8_t received = 0;
    unsigned risingEdges = 0;
    unsigned misoEdges = 0;

private:
    // Bits go out highest first: index 0 is bit 7 of the answer and index 7 is bit 0.
    bool Bit(unsigned i) const { return (answer_ >> (7 - i)) & 1; }
    void OnEdge(unsigned pin, bool from, bool to) {
        // Driving MISO from the clock branch below notifies this observer again, inside the first
        // call. That inner call only counts the edge and returns, so it cannot recurse further.
        if (pin == kMiso) {
            ++misoEdges;
        }
        if (pin != kClock) {
            return;
        }
        if (!from && to) {
            ++risingEdges;
            // Shifts the new bit in from the right, so after eight edges the first bit sampled is
            // the highest.
            received = uint8_t(received << 1 | (pio_.Level(kMosi) ? 1 : 0));
        } else if (++sent_ < 8) {
            // The index is raised before it is used because bit 0 went out in the constructor. The
            // eighth falling edge makes it 8 and drives nothing, which keeps the shift in Bit from
            // going negative.
            pio_.DriveLine(kMiso, kDriver, Bit(sent_));
        }
    }

    sim::Pio &pio_;
    uint8_t answer_;
    unsigned sent_ = 0;
    unsigned id_;
};

TEST_F(PioTest, ObserversFollowABitBangedClockAndMayDriveLines) {
    const T_PIN_DESCRIPTOR lines[] = {
        Row(ShiftDevice::kMosi, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 1),
        Row(ShiftDevice::kClock, PIN_TYPE_OUTPUT, PIN_ATTR_PULLUP, 0),
        Row(ShiftDevice::kMiso, PIN_TYPE_INPUT, PIN_ATTR_PULLUP),
    };
    ASSERT_EQ(1, pio_setup(lines, int(dim(lines))));
    // Created after the pin set-up, so the edges made while the lines are configured are not
    // counted.
    ShiftDevice device(pio, 0x3C);  // 0011 1100: MISO changes twice during the byte
    const uint8_t command = 0xA5;
    uint8_t answer = 0;
    std::vector<unsigned> misoEdgesAfterBit;
    for (int bit = 7; bit >= 0; --bit) {
        // MOSI must be settled before the clock rises, as the device samples it on that edge.
        pio_set_value(ShiftDevice::kMosi, (command >> bit) & 1);
        pio_set_value(ShiftDevice::kClock, 1);
        // Read while the clock is still high: the falling edge below already puts the next bit on
        // the line.
        answer = uint8_t(answer << 1 | pio_get_value(ShiftDevice::kMiso));
        pio_set_value(ShiftDevice::kClock, 0);
        misoEdgesAfterBit.push_back(device.misoEdges);
    }
    EXPECT_EQ(8u, device.risingEdges);
    EXPECT_EQ(command, device.received);
    EXPECT_EQ(0x3C, answer);
    // A MISO edge made inside the falling-edge notification reaches the observers before the clock
    // write returns: after the second and the sixth falling edge.
    EXPECT_EQ((std::vector<unsigned>{0, 1, 1, 1, 1, 2, 2, 2}), misoEdgesAfterBit);
}

TEST_F(PioTest, ConfigObserversSeeFunctionChangesOnly) {
    std::vector<unsigned> pins;
    std::vector<PinFunction> seen;
    pio.AddConfigObserver([&](unsigned pin) {
        pins.push_back(pin);
        // Asks for the function from inside the notification, which shows whether the new setting
        // is already visible to an observer.
        seen.push_back(pio.Function(pin));
    });
    ASSERT_EQ(1, SetupOne(Row(40, PIN_TYPE_PERIPH_B)));
    ASSERT_FALSE(pins.empty());
    // Set-up may notify more than once for a line, but each call must name pin 40.
    EXPECT_EQ(std::vector<unsigned>(pins.size(), 40u), pins);
    EXPECT_EQ(PinFunction::PeriphB, seen.back());

    ASSERT_EQ(1, SetupOne(Row(41, PIN_TYPE_OUTPUT)));
    pins.clear();
    pio_set_value(41, 1);  // a level change is not a configuration change
    // Window 1, bit 9 is pin 41, the same line as above: enabling its interrupt is not a
    // configuration change either.
    kv::BusWrite(sim::pio::BASE + 1 * sim::pio::WINDOW + sim::pio::IER, 1u << 9, 4);
    EXPECT_TRUE(pins.empty());
    // The line stays an output and only open drain is switched on, yet that counts as a change and
    // is reported once.
    ASSERT_EQ(1, SetupOne(Row(41, PIN_TYPE_OUTPUT, PIN_ATTR_OPENDRAIN)));
    EXPECT_EQ(std::vector<unsigned>{41}, pins);
}

// ---- Line interrupts --------------------------------------------------------------------------

TEST_F(PioTest, LineChangeLatchesItsKernelInterrupt) {
    const unsigned pin = 25;
    ASSERT_EQ(1, SetupOne(Row(pin, PIN_TYPE_INPUT, PIN_ATTR_PULLUP)));
    DWORD irq = pio_get_logintr(pin);
    DWORD sysintr = SYSINTR_UNDEFINED;
    ASSERT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, sizeof sysintr, nullptr));
    // An auto-reset event: a successful wait consumes the signal, so each later wait sees only a
    // new interrupt.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    ASSERT_TRUE(InterruptInitialize(sysintr, event, nullptr, 0));
    PortReg(pin, sim::pio::ISR);  // clear what set-up latched

    // A timeout of 0 only polls. The waits below therefore require the event to be set already
    // when the line change returns.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    pio.DriveLine(pin, 1, false);  // the cable pulls the line low
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    // This read also clears the latch, which is why the next one must give 0.
    EXPECT_TRUE(PortBit(pin, sim::pio::ISR));
    EXPECT_EQ(0u, PortReg(pin, sim::pio::ISR)) << "a read clears the latch";
    // Tells the kernel that the interrupt has been handled; without it the next one would not be
    // delivered.
    InterruptDone(sysintr);

    pio.DriveLine(pin, 1, false);  // no change, no interrupt
    pio.DriveLine(pin + 1, 1, false);  // another line
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    // Without its outside driver the line goes back up through the pull-up, so a rising change
    // interrupts just as the falling one did.
    pio.ReleaseLine(pin, 1);  // back up: a change again
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));

    // The interrupt is detached from the event before its number is released and the event handle
    // closed.
    InterruptDisable(sysintr);
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, sizeof sysintr, nullptr, 0, nullptr));
    CloseHandle(event);
}

// ---- Card-interface lines ---------------------------------------------------------------------

struct ConfigurationCase {
    const char *name;
    DWORD setupType;  // ~0u: leave the line at power-on
    unsigned pin;
    int expected;
};

class PioConfigurationTest : public PioTest, public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(PioConfigurationTest, TrueOnlyForCardInterfaceLinesOnPeripheralA) {
    const ConfigurationCase &c = GetParam();
    // The power-on case skips set-up, so it checks the line as the board leaves it.
    if (c.setupType != ~0u) {
        ASSERT_EQ(1, SetupOne(Row(c.pin, c.setupType)));
    }
    EXPECT_EQ(c.expected, pio_get_configuration(c.pin));
}

// A line must pass two tests: it belongs to a card interface and it is on peripheral A. Pin 33 has
// the same position in the second port as pin 1 in the first, so its 0 shows that the port counts
// as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, PioConfigurationTest,
    ::testing::Values(ConfigurationCase{"PowerOn", ~0u, 1, 0},
                      ConfigurationCase{"FirstInterfaceCommand", PIN_TYPE_PERIPH_A, 1, 1},
                      ConfigurationCase{"FirstInterfaceClock", PIN_TYPE_PERIPH_A, 12, 1},
                      ConfigurationCase{"SecondInterface", PIN_TYPE_PERIPH_A, 6, 1},
                      ConfigurationCase{"SecondInterfaceLast", PIN_TYPE_PERIPH_A, 11, 1},
                      ConfigurationCase{"PeripheralB", PIN_TYPE_PERIPH_B, 1, 0},
                      ConfigurationCase{"PioInput", PIN_TYPE_INPUT, 6, 0},
                      ConfigurationCase{"PioOutput", PIN_TYPE_OUTPUT, 1, 0},
                      ConfigurationCase{"NotACardLine", PIN_TYPE_PERIPH_A, 2, 0},
                      ConfigurationCase{"PastTheCardLines", PIN_TYPE_PERIPH_A, 13, 0},
                      ConfigurationCase{"OtherPort", PIN_TYPE_PERIPH_A, 33, 0}),
    [](const ::testing::TestParamInfo<ConfigurationCase> &i) { return std::string(i.param.name); });

}  // namespace
