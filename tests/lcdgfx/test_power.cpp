// Driver escapes, power states and the interrupt thread: the escape table, the power-down and power-up
// sequences on the controller, the bounded wait for the power-down sequence (across the wrap of the
// tick count), the FIFO-underflow restart in D0 and not in D3, the rotation escapes and the advertised
// power class.
#include <string.h>

#include "lcdgfx_fixture.h"

namespace {

using namespace lcdtest;
using namespace sim::lcdc;

const ULONG kMinus1 = (ULONG)-1;
const ULONG kMinus2 = (ULONG)-2;
const uint32_t kLcdClock = 1u << 26;

class Power : public DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        ASSERT_TRUE(Start());
        board.pmc().ClearWrites();
        lcdc->LogClear();
        lcdc->LogEnable(true);
    }
    unsigned Writes(uint32_t offset, uint32_t value) {
        unsigned n = 0;
        for (const auto &a : lcdc->Log()) n += a.write && a.offset == offset && a.value == value;
        return n;
    }
    unsigned LcdWrites() {
        unsigned n = 0;
        for (const auto &a : lcdc->Log()) n += a.write;
        return n;
    }
    unsigned ClockWrites(uint32_t offset) {
        unsigned n = 0;
        for (const auto &w : board.pmc().Writes()) n += w.offset == offset && w.value == kLcdClock;
        return n;
    }
    DWORD State() {
        DWORD s = 0xDEAD;
        EXPECT_EQ(gdi.PowerGet(&s), 1u);
        return s;
    }
};

// ---- The escape table -------------------------------------------------------------------------------
struct EscapeCase {
    const char *name;
    ULONG code;
    ULONG cjIn;
    DWORD in;      // input value (when cjIn is 4 and hasIn)
    bool hasIn;
    ULONG cjOut;   // output buffer of this size, filled with 0xAB (and a state in its first 4 bytes)
    DWORD outState;
    bool hasOut;
    ULONG result;
    DWORD lastError;  // when not 0
};

void PrintTo(const EscapeCase &c, std::ostream *os) { *os << c.name; }

class EscapeTable : public Power, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeTable, ResultAndError) {
    const EscapeCase &c = GetParam();
    DWORD in = c.in;
    std::vector<BYTE> out(c.cjOut + 8, 0xAB);
    if (c.cjOut >= 4) memcpy(out.data(), &c.outState, 4);
    std::vector<BYTE> before = out;
    SetLastError(0);
    ULONG r = gdi.Escape(c.code, c.cjIn, c.hasIn ? &in : nullptr, c.cjOut, c.hasOut ? out.data() : nullptr);
    EXPECT_EQ(r, c.result);
    if (c.lastError) {
        EXPECT_EQ(GetLastError(), c.lastError);
    }
    // Nothing is written beyond the buffer, nor into a buffer the request refused.
    EXPECT_TRUE(std::equal(out.begin() + c.cjOut, out.end(), before.begin() + c.cjOut));
    if (c.result == 0 || c.result == kMinus1 || c.result == kMinus2) {
        EXPECT_EQ(out, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, EscapeTable,
    ::testing::Values(
        EscapeCase{"QuerySetRotation", ESCAPE_QUERY_SUPPORT, 4, ESCAPE_SET_ROTATION, true, 0, 0, false, 1, 0},
        EscapeCase{"QueryGetRotation", ESCAPE_QUERY_SUPPORT, 4, ESCAPE_GET_ROTATION, true, 0, 0, false, 1, 0},
        EscapeCase{"QueryPowerQuery", ESCAPE_QUERY_SUPPORT, 4, IOCTL_POWER_QUERY, true, 0, 0, false, 1, 0},
        EscapeCase{"QueryCapabilities", ESCAPE_QUERY_SUPPORT, 4, IOCTL_POWER_CAPABILITIES, true, 0, 0, false, 1, 0},
        EscapeCase{"QueryPowerGet", ESCAPE_QUERY_SUPPORT, 4, IOCTL_POWER_GET, true, 0, 0, false, 1, 0},
        EscapeCase{"QueryPowerSet", ESCAPE_QUERY_SUPPORT, 4, IOCTL_POWER_SET, true, 0, 0, false, 1, 0},
        EscapeCase{"QueryEscapeSupport", ESCAPE_QUERY_SUPPORT, 4, ESCAPE_QUERY_SUPPORT, true, 0, 0, false, kMinus1, 87},
        EscapeCase{"QueryUnknown", ESCAPE_QUERY_SUPPORT, 4, 6303, true, 0, 0, false, kMinus1, 87},
        EscapeCase{"QueryShortInput", ESCAPE_QUERY_SUPPORT, 2, ESCAPE_SET_ROTATION, true, 0, 0, false, kMinus1, 87},
        EscapeCase{"QueryNoInput", ESCAPE_QUERY_SUPPORT, 4, 0, false, 0, 0, false, kMinus1, 87},
        EscapeCase{"SetRotationBadCode", ESCAPE_SET_ROTATION, 3, 0, false, 0, 0, false, kMinus2, 0},
        EscapeCase{"GetRotationShortOutput", ESCAPE_GET_ROTATION, 0, 0, false, 2, 0, true, 0, 0},
        EscapeCase{"CapabilitiesShort", IOCTL_POWER_CAPABILITIES, 0, 0, false, 44, 0, true, 0, 0},
        EscapeCase{"CapabilitiesLong", IOCTL_POWER_CAPABILITIES, 0, 0, false, 52, 0, true, 0, 0},
        EscapeCase{"CapabilitiesNoOutput", IOCTL_POWER_CAPABILITIES, 0, 0, false, 48, 0, false, 0, 0},
        EscapeCase{"GetShortOutput", IOCTL_POWER_GET, 0, 0, false, 3, 0, true, 0, 0},
        EscapeCase{"SetOutOfRange", IOCTL_POWER_SET, 0, 0, false, 4, 5, true, kMinus1, 0},
        EscapeCase{"SetNoOutput", IOCTL_POWER_SET, 0, 0, false, 4, 0, false, 0, 0},
        EscapeCase{"QueryStateD4", IOCTL_POWER_QUERY, 0, 0, false, 4, 4, true, 1, 0},
        EscapeCase{"QueryStateOutOfRange", IOCTL_POWER_QUERY, 0, 0, false, 4, 7, true, kMinus1, 0},
        EscapeCase{"QueryStateLongOutput", IOCTL_POWER_QUERY, 0, 0, false, 8, 1, true, 0, 0},
        EscapeCase{"Unknown", 0x1234, 0, 0, false, 0, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<EscapeCase> &i) { return std::string(i.param.name); });

TEST_F(Power, CapabilitiesAndGet) {
    POWER_CAPABILITIES caps;
    memset(&caps, 0xAB, sizeof caps);
    ASSERT_EQ(gdi.PowerCapabilities(&caps), 1u);
    POWER_CAPABILITIES expected;
    memset(&expected, 0, sizeof expected);
    expected.DeviceDx = 0x1F;
    EXPECT_EQ(memcmp(&caps, &expected, sizeof caps), 0);
    EXPECT_TRUE(kv::LogContains("LCDC4xhw: IOCTL_POWER_CAPABILITIES\r\n"));
    EXPECT_EQ(State(), (DWORD)D0);
    EXPECT_TRUE(kv::LogContains("LCDC4xhw: IOCTL_POWER_GET: passing back 0\r\n"));
    EXPECT_EQ(gdi.PowerQuery(7), kMinus1);
    EXPECT_TRUE(kv::LogContains("LCDC4xhw: IOCTL_POWER_QUERY 7 failed\r\n"));
    EXPECT_EQ(gdi.PowerQuery(3), 1u);
    EXPECT_TRUE(kv::LogContains("LCDC4xhw: IOCTL_POWER_QUERY 3 succeeded\r\n"));
    EXPECT_EQ(LcdWrites(), 0u);
}

// ---- Power sequences ----------------------------------------------------------------------------------
TEST_F(Power, D3ThenD4PowersDownOnceD4ThenD0PowersUpOnce) {
    ASSERT_EQ(gdi.PowerSet(D3), 1u);
    EXPECT_EQ(State(), (DWORD)D3);
    EXPECT_FALSE(lcdc->DmaEnabled());
    EXPECT_EQ(lcdc->Reg(PWRCON), 0u);
    EXPECT_EQ(lcdc->Reg(CONTRAST_CTR) & CONTRAST_ENA, 0u);
    EXPECT_FALSE(board.pmc().PeripheralClockOn(PERIPHERAL_ID));
    EXPECT_EQ(lcdc->PowerBusyReadsSeen(), DEFAULT_POWER_BUSY_READS);
    unsigned writes = LcdWrites();

    ASSERT_EQ(gdi.PowerSet(D4), 1u);
    EXPECT_EQ(State(), (DWORD)D4);
    EXPECT_EQ(LcdWrites(), writes);  // between low-power states nothing is written
    EXPECT_EQ(ClockWrites(0x14), 1u);

    ASSERT_EQ(gdi.PowerSet(D0), 1u);
    EXPECT_EQ(State(), (DWORD)D0);
    EXPECT_TRUE(lcdc->DmaEnabled());
    EXPECT_EQ(lcdc->Reg(PWRCON), 0x1Fu);
    EXPECT_NE(lcdc->Reg(CONTRAST_CTR) & CONTRAST_ENA, 0u);
    EXPECT_TRUE(board.pmc().PeripheralClockOn(PERIPHERAL_ID));
    ASSERT_EQ(gdi.PowerSet(D0), 1u);
    EXPECT_EQ(Writes(PWRCON, 0x1F), 1u);
    EXPECT_EQ(Writes(PWRCON, 0), 1u);
    EXPECT_EQ(ClockWrites(0x10), 1u);
    EXPECT_EQ(ClockWrites(0x14), 1u);
    EXPECT_EQ(lcdc->UnclockedWrites(), 0u);
}

TEST_F(Power, D1AndD2SwitchTheDisplayOffToo) {
    ASSERT_EQ(gdi.PowerSet(D1), 1u);
    EXPECT_FALSE(lcdc->PanelOn());
    ASSERT_EQ(gdi.PowerSet(D2), 1u);
    EXPECT_EQ(Writes(PWRCON, 0), 1u);
    ASSERT_EQ(gdi.PowerSet(D0), 1u);
    EXPECT_TRUE(lcdc->PanelOn());
}

// The register writes of the power sequences and of the underflow restart, in their order. The display
// runs with DMA control 0x11 (2D addressing and DMA enable) and contrast control 0x0F.
using WriteList = std::vector<std::pair<uint32_t, uint32_t>>;
const WriteList kPowerDown = {{DMACON, 0x10}, {PWRCON, 0}, {CONTRAST_CTR, 0x07}};
const WriteList kPowerUp = {{CONTRAST_CTR, 0x0F}, {DMACON, 0x10}, {DMACON, 0x11}, {PWRCON, 0x1F}};

WriteList LcdWriteList(const sim::Lcdc &model) {
    WriteList writes;
    for (const auto &a : model.Log())
        if (a.write) writes.emplace_back(a.offset, a.value);
    return writes;
}

TEST_F(Power, SequencesWriteInOrder) {
    ASSERT_EQ(lcdc->Reg(DMACON), 0x11u);
    ASSERT_EQ(gdi.PowerSet(D3), 1u);
    EXPECT_EQ(LcdWriteList(*lcdc), kPowerDown);
    lcdc->LogClear();
    ASSERT_EQ(gdi.PowerSet(D0), 1u);
    EXPECT_EQ(LcdWriteList(*lcdc), kPowerUp);
    lcdc->LogClear();
    lcdc->InjectFifoUnderflow();
    ASSERT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(ISR) == 0; }));
    WriteList restart = {{DMACON, 0x10}, {PWRCON, 0}, {CONTRAST_CTR, 0x07}, {CONTRAST_CTR, 0x0F},
                         {DMACON, 0x11}, {PWRCON, 0x1F}, {ICR, INT_UFLW}};
    EXPECT_EQ(LcdWriteList(*lcdc), restart);
}

struct BusyCase {
    unsigned reads;  // ~0u: the bit never clears
    DWORD startTick;
};

void PrintTo(const BusyCase &c, std::ostream *os) { *os << c.reads << " busy reads from tick " << c.startTick; }

class BusyTable : public Power, public ::testing::WithParamInterface<BusyCase> {};

// The driver waits while bit 31 reads 1 and then goes on with the sequence; a bit that never clears
// ends the wait at its bound. Near the wrap of the tick count the wait is not cut short. (The finite
// waits run on the real clock, so that a slow host never reaches the bound.)
TEST_P(BusyTable, PowerDownWaitsForTheSequence) {
    const BusyCase &c = GetParam();
    const bool stuck = c.reads == ~0u;
    if (!stuck) kv::ClockSetScale(1.0);
    lcdc->SetPowerBusyReads(c.reads);
    kv::ClockSetTick(c.startTick);
    ASSERT_EQ(gdi.PowerSet(D3), 1u);
    if (!stuck) {
        EXPECT_EQ(lcdc->PowerBusyReadsSeen(), c.reads);
    }
    EXPECT_EQ(kv::LogContains("power-down sequence still running"), stuck);
    // The sequence went on after the wait: contrast and clock off, in that order after the wait.
    EXPECT_EQ(lcdc->Reg(CONTRAST_CTR) & CONTRAST_ENA, 0u);
    EXPECT_FALSE(board.pmc().PeripheralClockOn(PERIPHERAL_ID));
    auto log = lcdc->Log();
    size_t lastBusy = 0, contrast = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        if (!log[i].write && log[i].offset == PWRCON && (log[i].value & PWRCON_BUSY)) lastBusy = i;
        if (log[i].write && log[i].offset == CONTRAST_CTR) contrast = i;
    }
    EXPECT_GT(contrast, lastBusy);
}

INSTANTIATE_TEST_SUITE_P(Reads, BusyTable,
                         ::testing::Values(BusyCase{0, 1000}, BusyCase{5, 1000}, BusyCase{40, 0xFFFFFFF0u},
                                           BusyCase{100, 0xFFFFFFC0u}, BusyCase{~0u, 0xFFFFFF00u}));

// ---- FIFO underflow ---------------------------------------------------------------------------------
TEST_F(Power, UnderflowRestartsTheControllerInD0) {
    lcdc->InjectFifoUnderflow();
    ASSERT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(ISR) == 0; }));
    ASSERT_TRUE(kv::WaitUntil([&] { return kv::LogContains("IT LCDC"); }));
    ASSERT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(PWRCON) == 0x1F; }));
    EXPECT_EQ(Writes(PWRCON, 0), 1u);
    EXPECT_EQ(Writes(PWRCON, 0x1F), 1u);
    EXPECT_TRUE(lcdc->DmaEnabled());
    EXPECT_NE(lcdc->Reg(CONTRAST_CTR) & CONTRAST_ENA, 0u);
    EXPECT_EQ(ClockWrites(0x14), 1u);  // clock off, then on
    EXPECT_EQ(ClockWrites(0x10), 1u);
    EXPECT_TRUE(board.pmc().PeripheralClockOn(PERIPHERAL_ID));
    EXPECT_FALSE(lcdc->IrqUp());
    // A second underflow is served again.
    lcdc->InjectFifoUnderflow();
    ASSERT_TRUE(kv::WaitUntil([&] { return Writes(PWRCON, 0x1F) == 2; }));
}

TEST_F(Power, UnderflowInD3OnlyClearsTheStatus) {
    ASSERT_EQ(gdi.PowerSet(D3), 1u);
    lcdc->LogClear();
    board.pmc().ClearWrites();
    lcdc->InjectFifoUnderflow();
    ASSERT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(ISR) == 0; }));
    EXPECT_FALSE(lcdc->IrqUp());
    for (const auto &a : lcdc->Log()) {
        if (a.write) {
            EXPECT_EQ(a.offset, ICR) << "write to 0x" << std::hex << a.offset;
        }
    }
    EXPECT_TRUE(board.pmc().Writes().empty());
    EXPECT_FALSE(lcdc->DmaEnabled());
    EXPECT_FALSE(board.pmc().PeripheralClockOn(PERIPHERAL_ID));
    // Back in D0 the display runs, and underflows are restarts again.
    ASSERT_EQ(gdi.PowerSet(D0), 1u);
    lcdc->InjectFifoUnderflow();
    ASSERT_TRUE(kv::WaitUntil([&] { return Writes(PWRCON, 0x1F) == 2; }));
}

// Disabling the driver before its unload lets the display object go with its interrupt thread: no
// time-out of the thread and no underflow reaches the unloaded code, and nothing is left behind. A
// display enabled again is a new object and serves the underflow still pending.
TEST_F(DisplayFixture, DisableEndsTheInterruptThreadBeforeTheUnload) {
    ASSERT_TRUE(Start());
    StopAndExpectReleased();
    Sleep(3000);  // simulated: three of the thread's time-outs
    lcdc->InjectFifoUnderflow();
    Sleep(1000);
    EXPECT_EQ(lcdc->Reg(ISR), INT_UFLW);
    ASSERT_TRUE(Start());
    EXPECT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(ISR) == 0; }));
    EXPECT_EQ(lcdc->Reg(PWRCON), 0x1Fu);
    StopAndExpectReleased();
}

// Power requests racing with underflows: the controller ends in the requested state every time.
TEST_F(Power, UnderflowsWhilePowerChanges) {
    for (int i = 0; i < 20; ++i) {
        lcdc->InjectFifoUnderflow();
        ASSERT_EQ(gdi.PowerSet(i % 2 ? D0 : D4), 1u);
        lcdc->InjectFifoUnderflow();
        ASSERT_TRUE(kv::WaitUntil([&] { return lcdc->Reg(ISR) == 0; }));
        bool on = i % 2 != 0;
        ASSERT_EQ(lcdc->PanelOn(), on) << i;
        ASSERT_EQ(board.pmc().PeripheralClockOn(PERIPHERAL_ID), on) << i;
    }
}

// ---- Rotation ---------------------------------------------------------------------------------------------
TEST_F(Power, RotationEscapes) {
    DWORD value = 0;
    ASSERT_EQ(gdi.SetRotation(DMDO_90), 0u);
    EXPECT_EQ(gdi.Primary()->sizlBitmap.cx, 320);
    EXPECT_EQ(gdi.Primary()->sizlBitmap.cy, 240);
    EXPECT_EQ(gdi.GetRotation(&value), 0u);
    EXPECT_EQ(value, 0x701u);
    ASSERT_EQ(gdi.SetRotation(DMDO_90), 0u);  // the same: nothing changes
    EXPECT_EQ(gdi.Primary()->sizlBitmap.cx, 320);
    EXPECT_EQ(LcdWrites(), 0u);  // the controller is not reprogrammed
    // Drawing in screen coordinates lands rotated in the panel's memory: logical (x, y) is physical
    // (y, 319 - x).
    ASSERT_TRUE(gdi.Fill(gdi.Primary(), RECTL{0, 0, 10, 5}, 0x1234));
    for (LONG y = 0; y < 5; ++y)
        for (LONG x = 0; x < 10; ++x) ASSERT_EQ(Px(y, 319 - x), 0x1234);
    EXPECT_EQ(Px(5, 319), 0);
    ASSERT_EQ(gdi.SetRotation(DMDO_180), 0u);
    EXPECT_EQ(gdi.GetRotation(&value), 0u);
    EXPECT_EQ(value, 0x702u);
    EXPECT_EQ(gdi.Primary()->sizlBitmap.cx, 240);
    ASSERT_EQ(gdi.SetRotation(DMDO_0), 0u);
    EXPECT_EQ(gdi.Primary()->sizlBitmap.cy, 320);
}

// ---- Power class --------------------------------------------------------------------------------------
const GUID kDefaultClass = {0xEB91C7C9, 0x8BF6, 0x4A2D, {0x9A, 0xB8, 0x69, 0x72, 0x4E, 0xED, 0x97, 0xD1}};
const GUID kOtherClass = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
const char16_t kOtherString[] = u"{01234567-89AB-CDEF-0123-456789ABCDEF}";

struct ClassCase {
    const char *name;
    std::string registry;
    GUID expected;
    bool check;  // the consistency-check message of a failed step
};

void PrintTo(const ClassCase &c, std::ostream *os) { *os << c.name; }

class PowerClassTable : public DisplayFixture, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(PowerClassTable, AdvertisedClass) {
    LoadRegistry(GetParam().registry);
    ASSERT_TRUE(Start());
    auto ads = kv::AdvertisedInterfaces();
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(memcmp(&ads[0].guid, &GetParam().expected, sizeof(GUID)), 0);
    EXPECT_EQ(ads[0].name, std::u16string(u"\\Windows\\lcdgfx.dll"));
    EXPECT_TRUE(ads[0].add);
    EXPECT_EQ(kv::LogContains("DDI_7130: DEBUGCHK failed in file"), GetParam().check) << kv::LogText();
}

INSTANTIATE_TEST_SUITE_P(
    Strings, PowerClassTable,
    ::testing::Values(ClassCase{"Missing", "", kDefaultClass, true},
                      ClassCase{"Valid", DisplayKey("\"DisplayPowerClass\"=\"{01234567-89AB-CDEF-0123-456789ABCDEF}\""),
                                kOtherClass, false},
                      ClassCase{"LowerCaseHex", DisplayKey("\"DisplayPowerClass\"=\"{eb91c7c9-8bf6-4a2d-9ab8-69724eed97d1}\""),
                                kDefaultClass, false},
                      ClassCase{"Truncated", DisplayKey("\"DisplayPowerClass\"=\"{01234567-89AB-CDEF-0123-4567}\""),
                                kDefaultClass, true},
                      ClassCase{"NotHex", DisplayKey("\"DisplayPowerClass\"=\"{01234567-89AB-CDEF-zz23-456789ABCDEF}\""),
                                kDefaultClass, true},
                      ClassCase{"Empty", DisplayKey("\"DisplayPowerClass\"=\"\""), kDefaultClass, true},
                      ClassCase{"WrongType", DisplayKey(Dword("DisplayPowerClass", 1)), kDefaultClass, true}),
    [](const ::testing::TestParamInfo<ClassCase> &i) { return std::string(i.param.name); });

// A class string stored without its terminator is read as far as it goes.
TEST_F(DisplayFixture, PowerClassWithoutTerminator) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Drivers\\Display\\LCDC", 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    const DWORD chars = 38;  // without the terminator
    ASSERT_EQ(RegSetValueExW(key, u"DisplayPowerClass", 0, REG_SZ, reinterpret_cast<const BYTE *>(kOtherString),
                             chars * sizeof(WCHAR)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_TRUE(Start());
    auto ads = kv::AdvertisedInterfaces();
    ASSERT_EQ(ads.size(), 1u);
    EXPECT_EQ(memcmp(&ads[0].guid, &kOtherClass, sizeof(GUID)), 0);
}

}  // namespace
