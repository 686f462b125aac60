// SPI_Init and SPI_Deinit: every failing step leaves nothing behind, instances share their controller,
// the registry values and their checks, and the teardown of the last instance.
#include <string.h>

#include "spi_fixture.h"

namespace {

using namespace spitest;

class Init : public SpiFixture {};

// Fails each failable platform call of an activation in turn (the device manager's and the driver's):
// the activation either fails or succeeds, and after deactivation nothing is left either way.
void FailEveryStep(const std::string &key) {
    kvtest::WalkReport walk = kvtest::WalkActivation(DevicePath(key));
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_GT(walk.steps, 20u);  // the walk went through the driver's own steps
}

TEST_F(Init, EveryFailingStepOfTheFirstInstanceLeavesNothing) { FailEveryStep("SPI0"); }

TEST_F(Init, EveryFailingStepOfASecondInstanceLeavesNothing) {
    HANDLE first = Activate("SPI0");
    ASSERT_NE(first, nullptr);
    FailEveryStep("SPI0b");
    // The first instance still works.
    HANDLE h = Open(u"SPI1:");
    sim::EchoSlave dev;
    spi.spi0->Connect(0, &dev);
    uint8_t out[2] = {9, 8}, in[2] = {};
    ASSERT_TRUE(Transfer(h, {{in, out, 2}}));
    EXPECT_EQ(memcmp(in, out, 2), 0);
}

// Deactivated while a client holds "SPI1:": the instance goes with the client's close.
TEST_F(Init, DeactivationUnderAnOpenHandleEndsAtItsClose) {
    EXPECT_EQ(kvtest::DeactivateUnderOpenHandle(DevicePath("SPI0"), u"SPI1:"), "");
}

// An open without a device context is refused, as the other drivers do.
TEST_F(Init, OpenWithoutADeviceContextIsRefused) {
    HMODULE m = LoadLibraryW(u"spibus.dll");
    ASSERT_NE(m, nullptr);
    auto open = reinterpret_cast<DWORD (*)(DWORD, DWORD, DWORD)>(
        reinterpret_cast<void (*)()>(GetProcAddressW(m, u"SPI_Open")));
    ASSERT_NE(open, nullptr);
    SetLastError(0);
    EXPECT_EQ(open(0, GENERIC_READ | GENERIC_WRITE, 0), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    FreeLibrary(m);
}

TEST_F(Init, StepFailureMessages) {
    const struct {
        const char *site;
        const char *message;
    } rows[] = {
        {"MmMapIoSpace", "SPI_Init - Failed to remap the registrers\r\n"},
        {"IOCTL_HAL_REQUEST_SYSINTR", "SPI_Init - IOCTL_HAL_REQUEST_SYSINTR failed\r\n"},
        {"CreateEventW", "SPI_Init - CreateEvent failed\r\n"},
        {"InterruptInitialize", "SPI_Init - InterruptInitialize failed\r\n"},
        {"HalAllocateCommonBuffer", "SPI_Init - pVirtTxBuffer allocation failed\r\n"},
        {"RegOpenKeyExW:Drivers\\SPIControler0", "SPI_Init - Failed to load registry (Controller)\r\n"},
    };
    kv::Resources base = kv::Snapshot();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.site);
        kv::LogClear();
        kv::FaultFailNth(row.site, 1);
        EXPECT_EQ(Activate("SPI0"), nullptr);
        EXPECT_TRUE(kv::FaultFired());
        EXPECT_TRUE(kv::LogContains(row.message)) << kv::LogText();
        EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
        kv::FaultReset();
    }
    kv::LogClear();
    kv::FaultFailNth("HalAllocateCommonBuffer", 2);
    EXPECT_EQ(Activate("SPI0"), nullptr);
    EXPECT_TRUE(kv::LogContains("SPI_Init - pVirtRxBuffer allocation failed\r\n"));
    EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
}

// The controller lock and every other resource go with the last instance, however often the controller
// is set up again.
TEST_F(Init, ReinitialisationLeavesNothingBehind) {
    kv::Resources base = kv::Snapshot();
    sim::EchoSlave dev;
    spi.spi0->Connect(0, &dev);
    for (int round = 0; round < 3; ++round) {
        HANDLE d = Activate("SPI0");
        ASSERT_NE(d, nullptr);
        HANDLE h = Open(u"SPI1:");
        uint8_t out[1] = {uint8_t(round)}, in[1] = {0xFF};
        ASSERT_TRUE(Transfer(h, {{in, out, 1}}));
        EXPECT_EQ(in[0], round);
        Close(h);
        ASSERT_TRUE(DeactivateDevice(d));
        EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "") << "round " << round;
    }
}

// The second instance of a controller touches only its own chip-select register and reads no
// controller key; the controller goes down with the last of its instances.
TEST_F(Init, TwoInstancesShareTheController) {
    kv::Resources base = kv::Snapshot();
    HANDLE first = Activate("SPI0");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(board.pmc().PeripheralClockOn(sim::spi::ID0));
    kv::Resources one = kv::Snapshot();

    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\SPIControler0"), ERROR_SUCCESS);
    spi.spi0->LogEnable(true);
    HANDLE second = Activate("SPI0b");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(spi.spi0->Log(), (std::vector<sim::Model::Access>{{true, sim::spi::CSR(1), 4, kSetup16 | kCsaat}}));
    spi.spi0->LogEnable(false);

    ASSERT_TRUE(DeactivateDevice(first));
    EXPECT_TRUE(board.pmc().PeripheralClockOn(sim::spi::ID0));
    EXPECT_EQ(kv::Snapshot().n[kv::RES_MAPPINGS], one.n[kv::RES_MAPPINGS]);
    HANDLE h = Open(u"SPI3:");
    sim::EchoSlave dev;
    spi.spi0->Connect(1, &dev);
    uint16_t out[2] = {0x1234, 0xBEEF}, in[2] = {};
    ASSERT_TRUE(Transfer(h, {{in, out, 2}}));
    EXPECT_EQ(memcmp(in, out, sizeof in), 0);
    Close(h);

    ASSERT_TRUE(DeactivateDevice(second));
    EXPECT_FALSE(board.pmc().PeripheralClockOn(sim::spi::ID0));
    EXPECT_FALSE(spi.spi0->Regs().enabled);
    EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
}

// The first instance resets the controller, clears the PDC, sets the mode and enables it, then sets up
// its own chip-select register; the last instance disables the controller. Register writes in order.
TEST_F(Init, ControllerSetUpAndTeardownWriteInOrder) {
    namespace s = sim::spi;
    namespace p = sim::pdc;
    using W = sim::Model::Access;
    spi.spi0->LogEnable(true);
    HANDLE dev = Activate("SPI0");
    ASSERT_NE(dev, nullptr);
    std::vector<W> writes;
    for (const W &a : spi.spi0->Log()) {
        if (a.write) writes.push_back(a);
    }
    const std::vector<W> expected = {
        {true, s::CR, 4, s::CR_SWRST},
        {true, s::CR, 4, s::CR_SWRST},
        {true, p::PTCR, 4, p::RXTDIS | p::TXTDIS},
        {true, p::RCR, 4, 0},
        {true, p::RPR, 4, 0},
        {true, p::TCR, 4, 0},
        {true, p::TPR, 4, 0},
        {true, p::RNCR, 4, 0},
        {true, p::RNPR, 4, 0},
        {true, p::TNCR, 4, 0},
        {true, p::TNPR, 4, 0},
        {true, s::MR, 4, s::MR_MSTR | s::MR_MODFDIS},  // "ModeFaultDetection" is 1 in the test image
        {true, s::CR, 4, s::CR_SPIEN},
        {true, s::CSR(0), 4, kSetup8 | kCsaat},
    };
    EXPECT_EQ(writes, expected);
    spi.spi0->LogClear();
    ASSERT_TRUE(DeactivateDevice(dev));
    writes.clear();
    for (const W &a : spi.spi0->Log()) {
        if (a.write) writes.push_back(a);
    }
    EXPECT_EQ(writes, (std::vector<W>{{true, s::CR, 4, s::CR_SPIDIS}}));
    spi.spi0->LogEnable(false);
}

template <class F>
F Entry(HMODULE lib, const char16_t *name) {
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddressW(lib, name)));
}

// SPI_Deinit with an open handle is refused and changes nothing (called directly: the device manager
// tears a device down whatever its deinit says).
TEST_F(Init, DeinitWithAnOpenHandleIsRefused) {
    LoadImage("[HKEY_LOCAL_MACHINE\\Drivers\\Active\\90]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\SPI0\"\n");
    kv::Resources base = kv::Snapshot();
    HMODULE lib = LoadLibraryW(u"spibus.dll");
    ASSERT_NE(lib, nullptr);
    auto init = Entry<DWORD (*)(LPCWSTR, LPCVOID)>(lib, u"SPI_Init");
    auto deinit = Entry<BOOL (*)(DWORD)>(lib, u"SPI_Deinit");
    auto open = Entry<DWORD (*)(DWORD, DWORD, DWORD)>(lib, u"SPI_Open");
    auto close = Entry<BOOL (*)(DWORD)>(lib, u"SPI_Close");
    auto ioctl = Entry<BOOL (*)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD)>(lib, u"SPI_IOControl");
    ASSERT_TRUE(init && deinit && open && close && ioctl);

    DWORD ctx = init(u"Drivers\\Active\\90", nullptr);
    ASSERT_NE(ctx, 0u);
    DWORD o = open(ctx, 0, 0);
    ASSERT_NE(o, 0u);
    kv::Resources live = kv::Snapshot();
    EXPECT_FALSE(deinit(ctx));
    EXPECT_TRUE(kv::LogContains("SPI_Deinit Failed. Open Count is not 0\r\n"));
    EXPECT_EQ(kv::ResourceDiff(live, kv::Snapshot()), "");
    EXPECT_TRUE(ioctl(o, IOCTL_SPI_LOOPBACK_ENABLE, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(spi.spi0->Loopback());

    EXPECT_TRUE(close(o));
    EXPECT_FALSE(close(0));
    EXPECT_TRUE(kv::LogContains("SPIDriver - SPI_Close Failed.  Invalid pointer\r\n"));
    EXPECT_TRUE(deinit(ctx));
    FreeLibrary(lib);
    EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
}

// ---- Registry ------------------------------------------------------------------------------------

struct PioCsRow {
    const char *name;
    const char *value;  // the .reg value text after "UsePIOCS"=
    bool loads;
    int pin;  // -1: no PIO chip select
};
const PioCsRow kPioCsRows[] = {
    {"LowerCase", "\"c5\"", true, 69},
    {"UpperCase", "\"C5\"", true, 69},
    {"LastLine", "\"e31\"", true, 159},
    {"FirstLine", "\"a0\"", true, 0},
    {"PortOutsideAtoE", "\"f1\"", false, -1},
    {"LineAbove31", "\"a32\"", false, -1},
    {"NegativeLine", "\"b-1\"", false, -1},
    {"LetterOnly", "\"c\"", true, -1},
    {"Empty", "\"\"", true, -1},
    {"FourCharactersCountAsAbsent", "\"c123\"", true, -1},
    // Eight bytes without a terminator ("b199"): read as four characters, not beyond.
    {"Unterminated", "hex:62,00,31,00,39,00,39,00", false, -1},
    {"UnterminatedValid", "hex:62,00,31,00,37,00", true, 49},
};

void PrintTo(const PioCsRow &row, std::ostream *os) { *os << row.name; }

class UsePioCs : public SpiFixture, public ::testing::WithParamInterface<PioCsRow> {};

TEST_P(UsePioCs, SelectsThePinOrFails) {
    const PioCsRow &row = GetParam();
    LoadImage(DeviceKey("SPI0c", 4, 0, 2, kSetup8, std::string("\"UsePIOCS\"=") + row.value + "\n"));
    kv::Resources base = kv::Snapshot();
    HANDLE dev = Activate("SPI0c");
    EXPECT_EQ(dev != nullptr, row.loads);
    if (!row.loads) {
        EXPECT_TRUE(kv::LogContains("Failed to get SPI registry values, Error 0x0\r\n"));
        EXPECT_TRUE(kv::LogContains("SPI_Init - Failed to load registry (CS)\r\n"));
        EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
        return;
    }
    if (row.pin < 0) {
        // No line of port A..E was made an output by the instance.
        for (unsigned pin = 0; pin < sim::pio::PINS; ++pin) {
            ASSERT_NE(board.pio().Function(pin), sim::PinFunction::Output) << "pin " << pin;
        }
        return;
    }
    EXPECT_TRUE(kv::LogContains("Using PIO as a SPI Chip Select line for SPI CS 2 on Controller 0\r\n"));
    EXPECT_EQ(board.pio().Function(row.pin), sim::PinFunction::Output);
    EXPECT_TRUE(board.pio().Level(row.pin));
}

INSTANTIATE_TEST_SUITE_P(Values, UsePioCs, ::testing::ValuesIn(kPioCsRows),
                         [](const ::testing::TestParamInfo<PioCsRow> &info) { return std::string(info.param.name); });

TEST_F(Init, MissingOrOutOfRangeValuesFailTheLoad) {
    const struct {
        const char *name;
        std::string image;
        const char *message;
    } rows[] = {
        {"NoCSSetup",
         "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\X]\n\"Dll\"=\"spibus.dll\"\n\"Prefix\"=\"SPI\"\n\"Index\"=dword:5\n"
         "\"SPIController\"=dword:0\n\"SPICS\"=dword:0\n",
         "Failed to get SPI registry values, Error 0x2\r\n"},
        {"ControllerTwo", DeviceKey("X", 5, 2, 0, kSetup8), "SPI_Init - Failed to load registry (CS)\r\n"},
        {"ChipSelectFour", DeviceKey("X", 5, 0, 4, kSetup8), "SPI_Init - Failed to load registry (CS)\r\n"},
    };
    kv::Resources base = kv::Snapshot();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        kv::LogClear();
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\X");  // a fresh key for each row
        LoadImage(row.image);
        EXPECT_EQ(Activate("X"), nullptr);
        EXPECT_TRUE(kv::LogContains(row.message)) << kv::LogText();
        EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
    }
}

TEST_F(Init, MissingControllerKeyFailsTheFirstInstance) {
    ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Drivers\\SPIControler1"), ERROR_SUCCESS);
    kv::Resources base = kv::Snapshot();
    EXPECT_EQ(Activate("SPI1"), nullptr);
    EXPECT_TRUE(kv::LogContains("Failed to open Drivers\\SPIControler1, Error 0x2\r\n"));
    EXPECT_TRUE(kv::LogContains("SPI_Init - Failed to load registry (Controller)\r\n"));
    EXPECT_EQ(kv::ResourceDiff(base, kv::Snapshot()), "");
}

// Controller values go to the mode register: decode, mode fault, loopback, delay between chip selects.
TEST_F(Init, ControllerValuesSetTheModeRegister) {
    LoadImage(
        "[HKEY_LOCAL_MACHINE\\Drivers\\SPIControler1]\n\"ChipSelectDecode\"=dword:1\n\"ModeFaultDetection\"=dword:0\n"
        "\"LoopBackEnable\"=dword:1\n\"DelayBetweenChipSelects\"=dword:2A\n");
    ASSERT_NE(Activate("SPI1"), nullptr);
    uint32_t mr = spi.spi1->Regs().mr;
    EXPECT_EQ(mr & 0xFF0000FF, 0x2A000000u | 0x1 | 0x4 | 0x80);
    EXPECT_TRUE(spi.spi1->Regs().enabled);
}

// Without the bus semaphore the instance still serves requests, with the board layer's messages.
TEST_F(Init, InstanceWithoutBusSemaphoreStillServes) {
    kv::FaultFailNth("CreateSemaphoreW", 1);
    ASSERT_NE(Activate("SPI0"), nullptr);
    HANDLE h = Open(u"SPI1:");
    EXPECT_TRUE(Request(h, IOCTL_SPI_LOOPBACK_ENABLE));
    EXPECT_TRUE(spi.spi0->Loopback());
    EXPECT_TRUE(kv::LogContains("HWSPIControllerBoardSpecificGetBus : Invalid Handle"));
    EXPECT_TRUE(kv::LogContains("HWSPIControllerBoardSpecificReleaseBus : Invalid Handle"));
}

}  // namespace
