// Loading: the failure walk over an activation, the device-key checks, controller 1's resources, the
// device request entry and a master clock that cannot be read.
#include "mci_fixture.h"

using namespace mcitest;

class Init : public MciTest {};

// An empty problem list would also result if the walk had reached nothing. The sites it visited
// are therefore joined into one string, and the expected ones are looked up in it.
TEST_F(Init, EveryFailedStepOfAnActivationReleasesWhatItTook) {
    kvtest::WalkReport r = kvtest::WalkActivation(kvtest::BuiltInKey("SDHC0"));
    EXPECT_TRUE(r.problems.empty()) << Joined(r.problems);
    std::string sites;
    for (const std::string &s : r.sites) sites += s + " ";
    for (const char *site : {"MmMapIoSpace", "AllocPhysMem", "CreateSemaphoreW", "IOCTL_HAL_REQUEST_SYSINTR",
                             "CreateThread", "CreateEventW", "SDHCDGetHCFunctions"}) {
        EXPECT_NE(sites.find(site), std::string::npos) << site << " not walked: " << sites;
    }
}

// The value is a line of registry text that goes into the device key as it stands.
struct KeyCase {
    const char *name;
    const char *value;
};

// Activates the driver from a hand-written device key whose controller index it must reject.
class BadKey : public MciTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(BadKey, ControllerIndexMissingWrongTypeOrTooLargeFailsWithoutAMessage) {
    std::string image = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SDHCX]\n\"Dll\"=\"mcihost.dll\"\n\"Prefix\"=\"SHC\"\n"
                        "\"ObjectCreationProc\"=\"CreateSDHCObject\"\n" +
                        std::string(GetParam().value) + "\n";
    ASSERT_TRUE(rig.LoadImage(image)) << rig.Error();
    // Clearing the log here limits the message check below to this activation.
    kv::LogClear();
    EXPECT_EQ(rig.ActivateBuiltIn("SDHCX"), nullptr);
    // The refusal is silent: the caller sees a null handle, no failure text is logged and no host
    // is registered with the bus.
    EXPECT_FALSE(kv::LogContains("SDHC Failed"));
    EXPECT_EQ(bus::HostCount(), 0u);
}

// The index may be absent, stored as a string instead of a DWORD, or out of range. With
// controllers 0 and 1 in use, 2 is the first value that is too large.
INSTANTIATE_TEST_SUITE_P(Keys, BadKey,
                         ::testing::Values(KeyCase{"Missing", ""}, KeyCase{"NotADword", "\"controllerIndex\"=\"0\""},
                                           KeyCase{"Two", "\"controllerIndex\"=dword:2"}),
                         [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

// Loads controller 1 alone and checks that the clock, the pins and the commands of controller 0
// stay unused.
TEST_F(Init, Controller1UsesItsOwnWindowIdentifierAndPins) {
    sim::SdCard &card = NewCard();
    mci.sockets.Insert(1, &card);
    ASSERT_NE(Start(1), nullptr);
    // The bus slot is 0 although the card sits in socket 1. Slots follow the hosts registered with
    // the bus, and controller 1 is the only one here.
    EXPECT_EQ(bus::Slot(0).state, bus::SlotState::Ready);
    EXPECT_GT(mci.mci1.GetStats().commands, 0u);
    EXPECT_EQ(mci.mci0.GetStats().commands, 0u);
    EXPECT_TRUE(board().pmc().PeripheralClockOn(sim::mci::ID1));
    EXPECT_FALSE(board().pmc().PeripheralClockOn(sim::mci::ID0));
    // Pins 6 to 11 are the six lines of this interface and must be handed to peripheral A.
    for (unsigned pin = 6; pin <= 11; ++pin) {
        EXPECT_EQ(board().pio().Function(pin), sim::PinFunction::PeriphA) << pin;
    }
    EXPECT_EQ(board().pio().Function(0), sim::PinFunction::Input) << "MCI0 lines untouched";
    EXPECT_EQ(board().pio().Function(21), sim::PinFunction::Input);
    EXPECT_EQ(mci.mci1.GetStats().lineConflicts, 0u);
}

TEST_F(Init, TheDeviceRequestEntryFailsEveryCodeWith87) {
    ASSERT_NE(Start(0, false), nullptr);
    HANDLE h = rig.Open(u"SHC1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (DWORD code : {0u, 1u, 0x71C00u}) {
        uint8_t out[8];
        // Clearing the last error keeps the 87 of the previous round from satisfying the check. 87
        // is ERROR_INVALID_PARAMETER.
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, code, nullptr, 0, out, sizeof out, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), 87u);
    }
}

TEST_F(Init, AMasterClockThatCannotBeReadFailsTheSlot) {
    // Makes the first master clock request fail, which must end the activation with a null handle.
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    EXPECT_EQ(rig.ActivateBuiltIn("SDHC0"), nullptr);
    EXPECT_TRUE(kv::LogContains("SDHC: master clock request failed\n"));
    // The checks above do not abort the test when they fail, so the fault is lifted in either
    // case.
    kv::FaultReset();
}
