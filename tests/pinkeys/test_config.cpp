// Configuration from the device key, and every failure of the activation.
#include <sstream>

#include "keypad_fixture.h"

namespace keytest {
namespace {

const char *const kHeader = kKeyPadHeader;

// KEYn from..to with a pin on port D for each key in [pinFrom, pinTo].
std::string Keys(int from, int to, int pinFrom, int pinTo, int skipPin = -1) {
    // The two ranges are inclusive and independent, so a case can describe a key without a pin or
    // a pin without a key. Every key gets the same virtual key, 0x41.
    std::ostringstream s;
    s << kHeader;
    for (int i = from; i <= to; ++i) s << "\"KEY" << i << "\"=dword:41\n";
    // A dword in the image text is hexadecimal, so key 2 on pin 98 is written as 62. The stream
    // must go back to decimal after each pin, or key 10 would be named KEYa_PIO.
    for (int i = pinFrom; i <= pinTo; ++i)
        if (i != skipPin) s << "\"KEY" << i << "_PIO\"=dword:" << std::hex << (96 + i) << std::dec << "\n";
    return s.str();
}

// keys is the number of key descriptions read, even where the activation fails later; the number
// of pins read is compared with it only for an active driver.
struct ConfigCase {
    const char *name;
    std::string image;
    bool active;
    size_t keys;          // keys configured (lines read)
    const char *message;  // expected in the log
    const char *absent;   // never in the log (or null)
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }

class KeyPadConfig : public KeyPadTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(KeyPadConfig, ReadsTheKeysOfTheDeviceKey) {
    const ConfigCase &c = GetParam();
    LoadImage(c.image);
    HANDLE dev = ActivateKeyPad();
    EXPECT_EQ(dev != nullptr, c.active);
    if (c.active) {
        // MissingPin is left out of this count: it reads all four keys but stops at the pin of key
        // 2.
        EXPECT_EQ(kv::LogCount("CustomKeyPad::GetGPIOAssignement : Key : "), c.keys);
    }
    if (c.absent) {
        EXPECT_FALSE(kv::LogContains(c.absent)) << c.absent;
    }
    EXPECT_EQ(kv::LogCount("CustomKeyPad::GetKeysAssignement : Key : "), c.keys);
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    if (!c.active) {
        // After a failed activation there are no lines to look at, so the case ends here.
        EXPECT_TRUE(kv::LogContains("KPD> Failed to initialize keypad control object\r\n"));
        return;
    }
    // Every configured line is an input with its pull-up.
    for (size_t i = 0; i < c.keys; ++i) {
        // Pin 96 + i is the one Keys wrote for key i. With no keys configured the loop does not
        // run.
        EXPECT_EQ(rig.board().pio().Function(unsigned(96 + i)), sim::PinFunction::Input) << i;
        EXPECT_TRUE(rig.board().pio().PullUp(unsigned(96 + i))) << i;
    }
}

// FourKeys ends at the first missing description, KEY4, and must not ask for its pin. AtMost32
// describes 41 keys and stops at the limit, so the message about a missing description stays out.
// MissingPin must not go on to key 3, whose pin is 99. NoKeys lacks KEY0, so KEY1 to KEY3 are
// never read although they are there.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyPadConfig,
    ::testing::Values(
        ConfigCase{"FourKeys", Keys(0, 3, 0, 3), true, 4,
                   "CustomKeyPad::GetKeysAssignement : No more Key descriptions available in registry : 4\r\n", "KEY4_PIO"},
        ConfigCase{"AtMost32", Keys(0, 40, 0, 31), true, 32, "CustomKeyPad::GetKeysAssignement : Key : 31, VKey : 0x41\r\n",
                   "No more Key descriptions"},
        ConfigCase{"MissingPin", Keys(0, 3, 0, 3, 2), false, 4,
                   "CustomKeyPad::GetGPIOAssignement : No GPIO assigned to Key : 2\r\n", "GPIO : 99"},
        ConfigCase{"NoKeys", Keys(1, 3, 0, 3), true, 0,
                   "CustomKeyPad::GetKeysAssignement : No more Key descriptions available in registry : 0\r\n", "GPIO"}),
    [](const ::testing::TestParamInfo<ConfigCase> &i) { return std::string(i.param.name); });

TEST_F(KeyPadTest, ADriverWithoutKeysRunsAndSendsNothing) {
    LoadImage(Keys(1, 3, 0, 3));
    ASSERT_NE(ActivateKeyPad(), nullptr);
    // Pin 96 is given in the image as KEY0_PIO, but there is no KEY0 to use it.
    keys.Hold(96, 0, 100);
    SettleScripts();
    EXPECT_TRUE(kv::KeyEvents().empty());
}

TEST_F(KeyPadTest, WithoutTheDeviceKeyTheInitFails) {
    LoadBoard();
    // Set after the image is loaded and just before the activation, so that the failure hits the
    // driver's own call.
    kv::FaultFailNth("OpenDeviceKey", 1);
    EXPECT_EQ(ActivateKeyPad(), nullptr);
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::Initialize Unable to open device registry entry\r\n"));
    EXPECT_TRUE(kv::LogContains("ERROR: "));
}

// Without its debounce counters the scan could not run: the init fails and leaves nothing.
TEST_F(KeyPadTest, ALostCounterAllocationFailsTheInit) {
    LoadBoard();
    kv::FaultFailNth("LocalAlloc", 2);  // the first is the keypad object
    EXPECT_EQ(ActivateKeyPad(), nullptr);
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::Initialize Unable to allocate the debounce counters\r\n"));
    kv::FaultReset();
}

// A pin the controllers do not have would read as a key held for ever.
TEST_F(KeyPadTest, APinBeyondTheControllersFailsTheInit) {
    // The pin is hexadecimal: A0 is 160, while the keys in the table above go up to 127.
    LoadImage(std::string(kHeader) + "\"KEY0\"=dword:26\n\"KEY0_PIO\"=dword:A0\n");
    EXPECT_EQ(ActivateKeyPad(), nullptr);
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::Initialize Unable to set up the line of Key : 0\r\n"));
    EXPECT_TRUE(kv::KeyEvents().empty());
}

TEST_F(KeyPadTest, TheBoardImageConfiguresTwoKeysAndTheDefaultPoll) {
    LoadBoard();
    ASSERT_NE(ActivateKeyPad(), nullptr);
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::GetKeysAssignement : Key : 0, VKey : 0x26\r\n"));
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::GetKeysAssignement : Key : 1, VKey : 0xD\r\n"));
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::GetGPIOAssignement : Key : 0, GPIO : 68\r\n"));
    EXPECT_TRUE(kv::LogContains("CustomKeyPad::GetGPIOAssignement : Key : 1, GPIO : 69\r\n"));
    EXPECT_TRUE(kv::LogContains("Initialize: No sysintr available\r\n"));
}

// No wake-up interrupt stays enabled after a failed activation or a deactivation.
bool AnyWakeEnabled() {
    // The interrupt's id is handed out at run time and the test does not know it, so the whole
    // range from SYSINTR_FIRMWARE up to, but not including, SYSINTR_MAXIMUM is searched.
    for (DWORD id = SYSINTR_FIRMWARE; id < SYSINTR_MAXIMUM; ++id)
        if (kv::WakeEnabled(id)) return true;
    return false;
}

TEST_F(KeyPadTest, EveryFailedInitStepLeavesNothing) {
    LoadBoard();
    std::vector<std::string> wakeLeft;
    HANDLE dev = nullptr;
    // The first function tries an activation and the second cleans up after it. A failed step need
    // not fail the activation: without its interrupt event the driver goes on by polling. So a
    // device that did start is deactivated first, and only then are the wake-ups looked at. dev is
    // shared by reference to pass the handle from one to the other.
    kvtest::WalkReport walk = kvtest::WalkFailures(
        [&] { return (dev = rig.ActivateBuiltIn("KeyPad")) != nullptr; },
        [&](bool started) {
            if (started) rig.Deactivate(dev);
            if (AnyWakeEnabled()) wakeLeft.push_back(kv::FaultFiredSite());
        });
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_TRUE(wakeLeft.empty()) << ::testing::PrintToString(wakeLeft);
    // Proves that the walk reached each of these steps; an empty list of problems would say
    // nothing about a step that was never made to fail.
    for (const char *site : {"LocalAlloc", "CreateEventW", "IOCTL_HAL_REQUEST_SYSINTR", "InterruptInitialize",
                             "OpenDeviceKey", "RegQueryValueExW:KEY1_PIO", "CreateThread"}) {
        EXPECT_EQ(walk.sites.count(site), 1u) << site << " in " << ::testing::PrintToString(walk.sites);
    }
    // These messages come from different attempts, so the log spans the walk. The checks for
    // absent messages at the end therefore cover the attempts together, not just the last one.
    // Error 0x8 is ERROR_NOT_ENOUGH_MEMORY.
    EXPECT_TRUE(kv::LogContains("KPD> Failed to allocate keypad controller object (Error=0x8)\r\n"));
    EXPECT_TRUE(kv::LogContains("KPD> Failed to initialize keypad interrupt service thread\r\n"));
    EXPECT_TRUE(kv::LogContains(" Cannot create interrupt Event, we're going to use polling ! \r\n"));
    EXPECT_TRUE(kv::LogContains("IOCTL_HAL_REQUEST_SYSINTR failed\n\r"));
    EXPECT_TRUE(kv::LogContains(" Cannot initialize the interrupt ! \r\n"));
    // The stop path skips what was never created: no thread to wait for, no event to close.
    EXPECT_FALSE(kv::LogContains("KPD> Timeout - Failed to kill IST"));
    EXPECT_FALSE(kv::LogContains("KPD> Failed to delete interrupt event"));
    EXPECT_FALSE(kv::LogContains("InterruptDisable missing"));
}

}  // namespace
}  // namespace keytest
