// piodev through the device manager and "PIO1:" against the PIO controller models, and its entry points
// called directly where the device manager cannot reach a case.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "gpio_ioctl.h"
#include "kv_pins.h"
#include "kv_rig.h"

namespace {

// Activates the GPIO driver from a small registry image, opens PIO1: and sends it configure, set
// and get requests, then compares the answers with the state of the simulated PIO controllers.
// Many buffers are placed at odd addresses on purpose, so the driver has to cope with unaligned
// records. Tests that expect a bad-parameter message first call EnableZones, since that message is
// not printed under the default zone mask. Null objects and the open count are tested through the
// exported entries, looked up in the loaded library.
const char kGpioKey[] =
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\GPIO]\n\"Dll\"=\"piodev.dll\"\n\"Prefix\"=\"PIO\"\n\"Index\"=dword:1\n\n";
// Having the mask in the image is not enough: it takes effect once PIO_DllEntry has run.
const char kAllZones[] = "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"ZonesApp\"=dword:FFFF\n\n";

const DWORD kOut = 70;   // PC6
const DWORD kIn = 71;    // PC7
const DWORD kSpare = 72; // PC8
// Names the test as the driver of a line; the same value must be given to release it.
const uint32_t kTestDriver = 0x7E570000;

typedef BOOL (*DllEntryFn)(HANDLE, DWORD, LPVOID);
// The entries pass their objects as DWORD values: PIO_Init's result goes to PIO_Open and
// PIO_Deinit, and PIO_Open's result goes to PIO_Close and PIO_IOControl. Zero means failure.
typedef DWORD (*InitFn)(LPCWSTR, LPCVOID);
typedef BOOL (*DeinitFn)(DWORD);
typedef DWORD (*OpenFn)(DWORD, DWORD, DWORD);
typedef BOOL (*CloseFn)(DWORD);
typedef BOOL (*IoctlFn)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);

// A missing export gives null, so callers assert the pointer before they use it. The step through
// void (*)(void) avoids the compiler's warning about casts between unrelated function types.
template <class T>
T Export(HMODULE m, const char16_t *name) {
    return reinterpret_cast<T>(reinterpret_cast<void (*)(void)>(GetProcAddressW(m, name)));
}

class PioTest : public kvtest::RigTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig.LoadImage(std::string(kGpioKey) + kAllZones)) << rig.Error();
        ASSERT_NE(rig.ActivateBuiltIn("GPIO"), nullptr);
        h_ = rig.Open(u"PIO1:");
        ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    }
    // The library's own handle, released at the end.
    HMODULE Module() {
        HMODULE m = LoadLibraryW(u"piodev.dll");
        EXPECT_NE(m, nullptr);
        // Each call to Module loads once and registers one release, so repeated calls stay
        // balanced and the entry pointers stay valid until the test ends.
        rig.AtFinish([m] { FreeLibrary(m); });
        return m;
    }
    // PIO_DllEntry is not the library entry: the zones stay at their default mask until it is called.
    void EnableZones() {
        auto entry = Export<DllEntryFn>(Module(), u"PIO_DllEntry");
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry(nullptr, DLL_PROCESS_ATTACH, nullptr));
        EXPECT_TRUE(kv::LogContains("GPIO Driver: DLL_PROCESS_ATTACH\n"));
    }
    // Pin records at an odd address of a byte buffer.
    static void PutRows(BYTE *dst, const T_PIN_DESCRIPTOR *rows, size_t n) { memcpy(dst, rows, n * sizeof *rows); }

    sim::Pio &pio() { return board().pio(); }
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// One row takes 20 bytes, and the sizes in the tests below count on that. SPARE asks for an
// output, which differs from the untouched state of its pin, so a row applied by mistake shows.
const T_PIN_DESCRIPTOR kRows[] = {
    {"OUT", kOut, 1, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
    {"IN", kIn, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_INPUT},
    {"SPARE", kSpare, 1, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT},
};

TEST_F(PioTest, ConfigureAppliesWholeRowsAndIgnoresTheRemainder) {
    // The alignment makes buf + 1 certain to be an odd address; a plain byte array could start
    // anywhere.
    alignas(4) BYTE buf[80] = {};
    PutRows(buf + 1, kRows, 3);
    DWORD returned = 0xDEAD;
    // 45 bytes are two rows of 20 and a remainder of 5.
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_GPIO_CONFIGURE, buf + 1, 45, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(pio().Function(kOut), sim::PinFunction::Output);
    EXPECT_TRUE(pio().Level(kOut));
    // The IN row has no attribute, so configuring it switches the pull-up off. SPARE still has its
    // pull-up below, which shows that its row was not applied.
    EXPECT_FALSE(pio().PullUp(kIn));
    EXPECT_EQ(pio().Function(kIn), sim::PinFunction::Input);
    EXPECT_EQ(pio().Function(kSpare), sim::PinFunction::Input);  // the 5 bytes of the third row: not applied
    EXPECT_TRUE(pio().PullUp(kSpare));
}

TEST_F(PioTest, ShortTableFailsWithItsMessage) {
    EnableZones();
    alignas(4) BYTE buf[24] = {};
    PutRows(buf + 1, kRows, 1);
    // One byte short of a single row, so there is no whole row to apply.
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_GPIO_CONFIGURE, buf + 1, 19, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(kv::LogContains("GPIO Driver: Bad parameters for IOCTL_GPIO_CONFIGURE\r\n"));
    EXPECT_EQ(pio().Function(kOut), sim::PinFunction::Input);
}

// The library refuses a pin above 159 or an unknown type: the request fails with 87, the rows before
// the refused one stay applied and the ones after it are not.
TEST_F(PioTest, RefusedRowFailsWith87AfterTheRowsBeforeIt) {
    const DWORD kBadPin = 160;
    const DWORD kBadType = 9;
    // The first pass refuses the middle row for its pin, the second for its type.
    for (int badType = 0; badType < 2; ++badType) {
        T_PIN_DESCRIPTOR rows[3] = {kRows[0], kRows[1], kRows[2]};
        if (badType) {
            rows[1].dwType = kBadType;
        } else {
            rows[1].dwPin = kBadPin;
        }
        // Row 0 drives low in the first pass and high in the second. With a constant level the
        // second pass could succeed on the state the first one left.
        rows[0].dwDefaultLevel = (DWORD)badType;
        alignas(4) BYTE buf[64] = {};
        PutRows(buf + 1, rows, 3);
        // Clears the code left by the previous pass, so the 87 must come from this request.
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h_, IOCTL_GPIO_CONFIGURE, buf + 1, sizeof rows, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(pio().Function(kOut), sim::PinFunction::Output);
        EXPECT_EQ(pio().Level(kOut), badType != 0);
        EXPECT_EQ(pio().Function(kSpare), sim::PinFunction::Input);
    }
}

TEST_F(PioTest, SetAndGetStateThroughOddBuffersLeaveTheReturnedCount) {
    alignas(4) BYTE rows[24] = {};
    PutRows(rows + 1, kRows, 1);
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_GPIO_CONFIGURE, rows + 1, 20, nullptr, 0, nullptr, nullptr));
    for (DWORD level : {0u, 1u}) {
        // Input and output sit at different odd offsets, 1 and 3, so neither record is aligned.
        alignas(4) BYTE in[12] = {}, out[12] = {};
        T_GPIO_STATE s{kOut, level};
        memcpy(in + 1, &s, sizeof s);
        DWORD returned = 0xDEAD;
        ASSERT_TRUE(DeviceIoControl(h_, IOCTL_GPIO_SETSTATE, in + 1, 8, nullptr, 0, &returned, nullptr));
        EXPECT_EQ(pio().Level(kOut), level != 0);
        // A junk level in the request: the answer must come from the pin and not be copied from
        // the input. The pass with level 0 shows this, as an echoed 0x55 would read as high.
        s.dwLevel = 0x55;
        memcpy(in + 1, &s, sizeof s);
        ASSERT_TRUE(DeviceIoControl(h_, IOCTL_GPIO_GETSTATE, in + 1, 8, out + 3, 8, &returned, nullptr));
        T_GPIO_STATE got;
        memcpy(&got, out + 3, sizeof got);
        EXPECT_EQ(got.dwPin, kOut);
        EXPECT_EQ(got.dwLevel != 0, level != 0);
        // The count still holds its starting value after both requests, so callers cannot learn
        // the answer's size from it.
        EXPECT_EQ(returned, 0xDEADu);
    }
    // An input follows what drives the line from outside.
    pio().DriveLine(kIn, kTestDriver, false);
    // Both levels start at 1, so a 0 in the answer can only come from the line driven low. This
    // pin was not configured here; it is an input from the start.
    T_GPIO_STATE in{kIn, 1}, out{0, 1};
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_GPIO_GETSTATE, &in, 8, &out, 8, nullptr, nullptr));
    EXPECT_EQ(out.dwLevel, 0u);
    pio().ReleaseLine(kIn, kTestDriver);
}

// The library maps a controller's window at the first request on one of its lines and keeps it: later
// requests map nothing, and the tracker counts the windows as the library's, not as mappings left by
// the requests. The module's unload gives them back; a release on the kernel's request is mapped again.
TEST_F(PioTest, LibraryMapsEachControllerOnceAndHoldsItAsItsOwn) {
    const DWORD pins[] = {kOut, 5, 130};  // ports C, A and E
    auto request = [&](DWORD pin) {
        T_GPIO_STATE in{pin, 0}, out{0, 0};
        return DeviceIoControl(h_, IOCTL_GPIO_GETSTATE, &in, 8, &out, 8, nullptr, nullptr) != FALSE;
    };
    const long before = kv::LibraryMappings();
    const kv::Resources taken = kv::Snapshot();
    kv::FaultReset();
    for (int round = 0; round < 20; ++round) {
        for (DWORD pin : pins) ASSERT_TRUE(request(pin)) << pin;
    }
    EXPECT_EQ(kv::FaultCalls("MmMapIoSpace"), 3u);
    EXPECT_EQ(kv::LibraryMappings(), before + 3);
    EXPECT_EQ(kv::ResourceDiff(taken, kv::Snapshot()), "");

    kv::ReleaseLibraryMappings();
    EXPECT_EQ(kv::LibraryMappings(), 0);
    pio().DriveLine(kIn, kTestDriver, true);
    T_GPIO_STATE in{kIn, 0}, out{0, 0};
    ASSERT_TRUE(DeviceIoControl(h_, IOCTL_GPIO_GETSTATE, &in, 8, &out, 8, nullptr, nullptr));
    EXPECT_EQ(out.dwLevel, 1u);
    pio().ReleaseLine(kIn, kTestDriver);
    EXPECT_EQ(kv::LibraryMappings(), 1);

    rig.Finish();  // closes the handle and unloads the driver
    EXPECT_EQ(kv::LibraryMappings(), 0);
    EXPECT_EQ(kv::ResourceDiff(rig.Baseline(), kv::Snapshot()), "");
}

// An outSize of 0 also makes the test pass a null output buffer.
struct BadStateCase {
    const char *name;
    DWORD code, inSize, outSize;
    const char *message;
};
void PrintTo(const BadStateCase &c, std::ostream *os) { *os << c.name; }

class PioBadState : public PioTest, public ::testing::WithParamInterface<BadStateCase> {};

TEST_P(PioBadState, WrongBuffersFailWithTheirMessage) {
    const BadStateCase &c = GetParam();
    // Without this the request would still fail, but its message would not be printed.
    EnableZones();
    BYTE in[16] = {}, out[16] = {};
    T_GPIO_STATE s{kOut, 1};
    memcpy(in, &s, sizeof s);
    DWORD returned = 0xDEAD;
    EXPECT_FALSE(DeviceIoControl(h_, c.code, in, c.inSize, c.outSize ? out : nullptr, c.outSize, &returned, nullptr));
    EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    EXPECT_EQ(returned, 0xDEADu);
    EXPECT_EQ(pio().Function(kOut), sim::PinFunction::Input);
}

const char kSetMsg[] = "GPIO Driver: Bad parameters for IOCTL_GPIO_SETSTATE\r\n";
const char kGetMsg[] = "GPIO Driver: Bad parameters for IOCTL_GPIO_GETSTATE\r\n";

// A state record is exactly 8 bytes. The set cases miss by one byte on either side; the get cases
// spoil one of the two buffers while the other keeps its proper size.
INSTANTIATE_TEST_SUITE_P(Requests, PioBadState,
                         ::testing::Values(BadStateCase{"set7", IOCTL_GPIO_SETSTATE, 7, 0, kSetMsg},
                                           BadStateCase{"set9", IOCTL_GPIO_SETSTATE, 9, 0, kSetMsg},
                                           BadStateCase{"getOut4", IOCTL_GPIO_GETSTATE, 8, 4, kGetMsg},
                                           BadStateCase{"getIn4", IOCTL_GPIO_GETSTATE, 4, 8, kGetMsg},
                                           BadStateCase{"getNoOut", IOCTL_GPIO_GETSTATE, 8, 0, kGetMsg}),
                         [](const ::testing::TestParamInfo<BadStateCase> &i) { return std::string(i.param.name); });

// Without PIO_DllEntry the IOCtl zone is off: the message is not printed, the request still fails.
TEST_F(PioTest, ZonesKeepTheirDefaultMaskUntilTheExportedEntryRuns) {
    // The same 7-byte request as the set7 case, without EnableZones.
    BYTE in[8] = {};
    EXPECT_FALSE(DeviceIoControl(h_, IOCTL_GPIO_SETSTATE, in, 7, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(kv::LogContains(kSetMsg));
}

TEST_F(PioTest, UnsupportedRequestAndStreamEntries) {
    EXPECT_FALSE(DeviceIoControl(h_, 0x00226010, nullptr, 0, nullptr, 0, nullptr, nullptr));
    // Expected without EnableZones, unlike the bad-parameter messages.
    EXPECT_TRUE(kv::LogContains("GPIO Driver: Unsupported IO Control\r\n"));
    BYTE b[4] = {};
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(h_, b, sizeof b, &n, nullptr));
    EXPECT_FALSE(WriteFile(h_, b, sizeof b, &n, nullptr));
    kv::DevMgrPowerDown();
    kv::DevMgrPowerUp();
    EXPECT_TRUE(kv::LogContains("PIO_IOControl :PIO_PowerDown\r\n"));
    EXPECT_TRUE(kv::LogContains("PIO_IOControl : PIO_PowerUp\r\n"));
}

// The open count guards the requests and the deinit.
TEST_F(PioTest, OpenCountGuardsRequestsAndDeinit) {
    HMODULE m = Module();
    auto init = Export<InitFn>(m, u"PIO_Init");
    auto deinit = Export<DeinitFn>(m, u"PIO_Deinit");
    auto open = Export<OpenFn>(m, u"PIO_Open");
    auto close = Export<CloseFn>(m, u"PIO_Close");
    auto ioctl = Export<IoctlFn>(m, u"PIO_IOControl");
    ASSERT_TRUE(init && deinit && open && close && ioctl);
    T_GPIO_STATE s{kOut, 1};
    // The request itself is well formed, so the null object is what makes it fail.
    EXPECT_FALSE(ioctl(0, IOCTL_GPIO_SETSTATE, (PBYTE)&s, 8, nullptr, 0, nullptr));
    // A second instance next to the one SetUp activated, so its open count starts at zero and the
    // handle h_ does not affect it.
    DWORD dev = init(u"Drivers\\Active\\99", nullptr);
    ASSERT_NE(dev, 0u);
    DWORD open1 = open(dev, GENERIC_READ, 0);
    ASSERT_NE(open1, 0u);
    // Refused while open1 is open, and the instance must survive the refusal: the close and the
    // second deinit below still use it.
    EXPECT_FALSE(deinit(dev));
    EXPECT_TRUE(close(open1));
    // Closing or deinitializing a null object succeeds, while a request on one fails.
    EXPECT_TRUE(close(0));
    EXPECT_TRUE(deinit(dev));
    EXPECT_TRUE(deinit(0));
}

}  // namespace
