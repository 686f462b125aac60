// Configuration of the display from the registry: the mode, the colour masks and palettes, the panel
// timings, the clock divider, the video memory and the rotation (the order in which the LCD controller
// is programmed: test_core_order.cpp).
#include "lcdgfx_fixture.h"

namespace {

using namespace lcdtest;
using namespace sim::lcdc;

// Tests load their own lines over the panel image from SetUp() and then call Start(), because the
// driver takes its settings while it starts. Lines loaded later count from the next start. The
// parameterised tables derive from this class to share the same board.
class Config : public DisplayFixture {};

// ---- Mode ---------------------------------------------------------------------------------------------
struct ModeCase {
    // Also becomes the test's name suffix, so it may hold letters, digits and underscores but no
    // spaces.
    const char *name;
    std::string registry;  // loaded over the panel image
    // modeId and frequency tell the sources apart: a registry mode reports 0 and 0, the built-in
    // one 5 and 60.
    ULONG width, height, bpp, modeId, frequency, format;
    // At 16 bpp, 0x80 joined with the fixed bits 0x80008012 gives 0x80008092.
    uint32_t pixelSize;    // control 2 without its fixed bits
    bool builtIn;          // the message of the built-in mode
};

// GoogleTest finds this overload by argument type and prints the name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

// The fixture already brings in the test base class, so the parameter comes from
// WithParamInterface; TestWithParam would add that base a second time.
class ModeTable : public Config, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTable, ModeFromRegistryOrBuiltIn) {
    const ModeCase &c = GetParam();
    LoadRegistry(c.registry);
    ASSERT_TRUE(Start());
    const DEVINFO &i = gdi.Info();
    EXPECT_EQ(i.cxScreen, c.width);
    EXPECT_EQ(i.cyScreen, c.height);
    EXPECT_EQ(i.cBitsPixel, c.bpp);
    EXPECT_EQ(i.iModeId, c.modeId);
    EXPECT_EQ(i.iFrequency, c.frequency);
    EXPECT_EQ(i.iFormat, c.format);
    EXPECT_EQ(lcdc->Reg(LCDCON2), c.pixelSize | 0x80008012u);
    // Compared as an equality, so the message must be absent from a registry mode as well as
    // present for the built-in one.
    EXPECT_EQ(kv::LogContains("defautlt mode (5) is selected"), c.builtIn) << kv::LogText();
    char mode[64];
    // The expected line for the first row is "Display mode #0, 240x320x16bpp @ 0hz".
    snprintf(mode, sizeof mode, "Display mode #%u, %ux%ux%ubpp @ %uhz", (unsigned)c.modeId, (unsigned)c.width,
             (unsigned)c.height, (unsigned)c.bpp, (unsigned)c.frequency);
    EXPECT_TRUE(kv::LogContains(mode)) << kv::LogText();
    StopAndExpectReleased();
}

// The pixel size grows by 0x20 per depth: 0x60, 0x80, 0xA0, 0xC0 for 8, 16, 24 and 32 bpp. A
// missing, zero or wrongly typed value discards the whole registry mode, while a valid one smaller
// than the panel is accepted.
INSTANTIATE_TEST_SUITE_P(
    Registry, ModeTable,
    ::testing::Values(ModeCase{"Present", "", 240, 320, 16, 0, 0, gpe16Bpp, 0x80, false},
                      ModeCase{"Depth8", DisplayKey(Dword("Bpp", 8)), 240, 320, 8, 0, 0, gpe8Bpp, 0x60, false},
                      ModeCase{"Depth24", DisplayKey(Dword("Bpp", 24)), 240, 320, 24, 0, 0, gpe24Bpp, 0xA0, false},
                      ModeCase{"Depth32", DisplayKey(Dword("Bpp", 32)), 240, 320, 32, 0, 0, gpe32Bpp, 0xC0, false},
                      ModeCase{"Smaller", DisplayKey(Dword("Width", 160) + Dword("Height", 120)), 160, 120, 16, 0,
                               0, gpe16Bpp, 0x80, false},
                      ModeCase{"BppMissing", DisplayKey("\"Bpp\"=-"), 240, 320, 16, 5, 60, gpe16Bpp, 0x80, true},
                      ModeCase{"HeightZero", DisplayKey(Dword("Height", 0)), 240, 320, 16, 5, 60, gpe16Bpp, 0x80,
                               true},
                      ModeCase{"WidthNotDword", DisplayKey("\"Width\"=\"240\""), 240, 320, 16, 5, 60, gpe16Bpp,
                               0x80, true},
                      ModeCase{"KeyMissing", "[-HKEY_LOCAL_MACHINE\\Drivers\\Display\\LCDC]\n", 240, 320, 16, 5, 60,
                               gpe16Bpp, 0x80, true}),
    [](const ::testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

TEST_F(Config, CachedOnlyChangesTheStartupMessage) {
    LoadRegistry(DisplayKey(Dword("Cached", 1)));
    ASSERT_TRUE(Start());
    EXPECT_TRUE(kv::LogContains("\n\rFrame buffer is Cached\r\n"));
    EXPECT_EQ(gdi.Info().cxScreen, 240u);
    // Loaded while the driver still runs; it takes effect at the second Start().
    LoadRegistry(DisplayKey(Dword("Cached", 0)));
    StopAndExpectReleased();
    ASSERT_TRUE(Start());
    // The log still holds the first start's text, but "is Uncached" does not occur in "is Cached",
    // so the old message cannot satisfy this check.
    EXPECT_TRUE(kv::LogContains("Frame buffer is Uncached"));
}

// The library's zone record is "DDI_7130" with the errors and warnings zones on; the entry and exit
// traces are in zone 4 (here switched on through the registry, as on the target).
TEST_F(Config, TracesFollowTheZoneMask) {
    ASSERT_TRUE(Start());
    EXPECT_FALSE(kv::LogContains("-> QueryMode\n\r"));
    StopAndExpectReleased();
    // 0x13 sets bits 0, 1 and 4. Bit 4 adds the trace zone to the two that are on by default. The
    // mask is in place before the library is loaded again.
    LoadRegistry("[HKEY_LOCAL_MACHINE\\DebugZones]\n" + Dword("DDI_7130", 0x13));
    kv::LogClear();
    ASSERT_TRUE(Start());
    // Each trace is searched for on its own, so the list does not check their order.
    for (const char *trace : {"-> LCDC4xhw Constructor\n\r", "-> QueryMode\n\r", "<- QueryMode\n\r", "-> SetMode\n\r",
                              "-> GetMasks\n\r", "-> GetModeInfo\n\r", "-> NumModes\n\r", "<- LCDC4xhw Constructor\n\r"})
        EXPECT_TRUE(kv::LogContains(trace)) << trace;
    StopAndExpectReleased();
    // The destructor runs when the driver is disabled, so its trace can be looked for no earlier
    // than here.
    EXPECT_TRUE(kv::LogContains("-> LCDC4xhw::~LCDC4xhw\n\r"));
}

// ---- Colour masks and palettes ----------------------------------------------------------------------
struct MaskCase {
    DWORD bpp;
    DWORD forceRGB;
    ULONG red, green, blue;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.bpp << " bpp, ForceRGB " << c.forceRGB; }

class MaskTable : public Config, public ::testing::WithParamInterface<MaskCase> {};

// The masks appear twice, in the device information and in the default palette, and both must
// agree. At 8 bpp the palette holds colours instead, and these must also have reached the
// controller.
TEST_P(MaskTable, MasksAndPaletteOfTheMode) {
    const MaskCase &c = GetParam();
    LoadRegistry(DisplayKey(Dword("Bpp", c.bpp) + Dword("ForceRGB", c.forceRGB)));
    ASSERT_TRUE(Start());
    const DEVINFO &i = gdi.Info();
    EXPECT_EQ(i.flRed, c.red);
    EXPECT_EQ(i.flGreen, c.green);
    EXPECT_EQ(i.flBlue, c.blue);
    const kvgdi::Palette *p = kvgdi::GraphicsSystem::FindPalette(i.hpalDefault);
    // The checks below dereference the palette, so an unknown handle has to end the test here.
    ASSERT_NE(p, nullptr);
    if (c.bpp == 8) {
        // 256 indexed colours; the static colours at both ends, also in the controller's palette.
        EXPECT_EQ(p->mode, PAL_INDEXED);
        ASSERT_EQ(p->colours.size(), 256u);
        // A palette colour holds red in its lowest byte: {166, 202, 240} is A6, CA, F0 and reads
        // 0x00F0CAA6.
        EXPECT_EQ(p->colours[1], 0x00000080u);    // {128, 0, 0}
        EXPECT_EQ(p->colours[9], 0x00F0CAA6u);    // {166, 202, 240}
        EXPECT_EQ(p->colours[249], 0x000000FFu);  // {255, 0, 0}
        EXPECT_EQ(p->colours[255], 0x00FFFFFFu);
        EXPECT_EQ(lcdc->Palette(1), 128u >> 3);
        // The controller keeps the top five bits of each channel, red lowest. Here 166, 202 and
        // 240 become 20, 25 and 30, which pack to 0x7B34.
        EXPECT_EQ(lcdc->Palette(9), (166u >> 3) | ((202u >> 3) << 5) | ((240u >> 3) << 10));
        EXPECT_EQ(lcdc->Palette(249), 0x1Fu);
        EXPECT_EQ(lcdc->Palette(255), 0x7FFFu);
    } else {
        EXPECT_EQ(p->mode, PAL_BITFIELDS);
        EXPECT_EQ(p->red, c.red);
        EXPECT_EQ(p->green, c.green);
        EXPECT_EQ(p->blue, c.blue);
    }
}

// ForceRGB swaps the red and blue masks and leaves green alone; at 8 bpp it changes nothing. The
// 16-bit masks are five bits each, so the top bit of a pixel belongs to no colour.
INSTANTIATE_TEST_SUITE_P(Depths, MaskTable,
                         ::testing::Values(MaskCase{8, 0, 0xFF, 0xFF, 0xFF}, MaskCase{8, 1, 0xFF, 0xFF, 0xFF},
                                           MaskCase{16, 0, 0x001F, 0x03E0, 0x7C00},
                                           MaskCase{16, 1, 0x7C00, 0x03E0, 0x001F},
                                           MaskCase{24, 0, 0x0000FF, 0x00FF00, 0xFF0000},
                                           MaskCase{24, 1, 0xFF0000, 0x00FF00, 0x0000FF},
                                           MaskCase{32, 0, 0x0000FF, 0x00FF00, 0xFF0000},
                                           MaskCase{32, 1, 0xFF0000, 0x00FF00, 0x0000FF}),
                         [](const ::testing::TestParamInfo<MaskCase> &i) {
                             return std::to_string(i.param.bpp) + "bpp" + (i.param.forceRGB ? "Rgb" : "Bgr");
                         });

// Ten entries from 250 would run to 259. The first six fit, and the last four must be dropped
// without making the call fail.
TEST_F(Config, PaletteEntriesAbove255AreNotWritten) {
    LoadRegistry(DisplayKey(Dword("Bpp", 8)));
    ASSERT_TRUE(Start());
    std::vector<PALETTEENTRY> entries(10, PALETTEENTRY{0x10, 0x20, 0x30, 0});
    // Switched on after the start, so the palette written during start-up is not counted.
    lcdc->LogEnable(true);
    ASSERT_TRUE(gdi.SetPalette(250, entries));
    unsigned lutWrites = 0;
    // There is no upper limit on the offset, so a write past the end of the palette would be
    // counted too and raise the sum above 6.
    for (const auto &a : lcdc->Log()) lutWrites += a.write && a.offset >= LUT_FIRST;
    EXPECT_EQ(lutWrites, 6u);
    // 0x10, 0x20 and 0x30 lose their low three bits and become 2, 4 and 6.
    EXPECT_EQ(lcdc->Palette(250), 0x02u | (0x04u << 5) | (0x06u << 10));
    EXPECT_EQ(lcdc->Palette(255), lcdc->Palette(250));
}

// ---- Timings and the clock divider --------------------------------------------------------------------
// The panel image: upper 4, vsync 2, lower 6; left 3, hsync 5, right 0x21; 5 MHz.
constexpr uint32_t kRegistryTim1 = (4u << 8) | (2u << 16) | 6u;
// Left margin from bit 0, hsync from bit 8, right margin from bit 21: 0x04200503 in all.
constexpr uint32_t kRegistryTim2 = 3u | (5u << 8) | (0x21u << 21);
// The field holds the halved quotient less one, so 10 is written as 9.
constexpr uint32_t kRegistryCon1 = 9u << 12;  // 100 MHz / 5 MHz = 20, / 2 = 10
constexpr uint32_t kDefaultTim1 = 1u << 16;   // margins 0, sync 1
constexpr uint32_t kDefaultTim2 = 1u << 8;
// 100 / 6 is 16.7 and is rounded up to 17; the half, 8, is written as 7.
constexpr uint32_t kDefaultCon1 = 7u << 12;   // 6 MHz: 17 / 2 = 8

struct TimingCase {
    const char *name;
    std::string registry;
    // Covers all three registers at once, as the driver must not mix registry values with
    // defaults.
    bool fromRegistry;
};

void PrintTo(const TimingCase &c, std::ostream *os) { *os << c.name; }

class TimingTable : public Config, public ::testing::WithParamInterface<TimingCase> {};

// One unusable value discards the other six as well. With UpperMargin gone, even the valid 5 MHz
// pixel clock is ignored and control 1 shows the 6 MHz default.
TEST_P(TimingTable, SevenValuesOrAllDefaults) {
    LoadRegistry(GetParam().registry);
    ASSERT_TRUE(Start());
    bool reg = GetParam().fromRegistry;
    EXPECT_EQ(lcdc->Reg(TIM1), reg ? kRegistryTim1 : kDefaultTim1);
    EXPECT_EQ(lcdc->Reg(TIM2), reg ? kRegistryTim2 : kDefaultTim2);
    EXPECT_EQ(lcdc->Reg(LCDCON1), reg ? kRegistryCon1 : kDefaultCon1);
}

// Each of the seven values is removed once, which proves that none is optional. A pixel clock of
// zero counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Registry, TimingTable,
    ::testing::Values(TimingCase{"AllPresent", "", true},
                      TimingCase{"UpperMarginMissing", DisplayKey("\"UpperMargin\"=-"), false},
                      TimingCase{"LowerMarginMissing", DisplayKey("\"LowerMargin\"=-"), false},
                      TimingCase{"RightMarginMissing", DisplayKey("\"RightMargin\"=-"), false},
                      TimingCase{"LeftMarginMissing", DisplayKey("\"LeftMargin\"=-"), false},
                      TimingCase{"VsyncMissing", DisplayKey("\"Vsync\"=-"), false},
                      TimingCase{"HsyncMissing", DisplayKey("\"Hsync\"=-"), false},
                      TimingCase{"PixelClockMissing", DisplayKey("\"PixelClock\"=-"), false},
                      TimingCase{"PixelClockZero", DisplayKey(Dword("PixelClock", 0)), false}),
    [](const ::testing::TestParamInfo<TimingCase> &i) { return std::string(i.param.name); });

struct DividerCase {
    DWORD mck, pixelClock;
    uint32_t con1;
};

void PrintTo(const DividerCase &c, std::ostream *os) { *os << c.mck << " Hz / " << c.pixelClock << " Hz"; }

class DividerTable : public Config, public ::testing::WithParamInterface<DividerCase> {};

TEST_P(DividerTable, ControlOneFromMasterAndPixelClock) {
    // Set before Start(), since the driver asks for the master clock while it programs the
    // controller.
    kv::BoardSetMasterClock(GetParam().mck);
    LoadRegistry(DisplayKey(Dword("PixelClock", GetParam().pixelClock)));
    ASSERT_TRUE(Start());
    EXPECT_EQ(lcdc->Reg(LCDCON1), GetParam().con1);
}

// The quotient is rounded up, halved and stored less one: 100 / 3 gives 34, then 17, then 16. A
// half of 0 cannot be stored that way, so the register becomes 1 with an empty divider field. This
// also covers a pixel clock above the master clock.
INSTANTIATE_TEST_SUITE_P(Clocks, DividerTable,
                         ::testing::Values(DividerCase{100000000, 6000000, 7u << 12},    // 17 / 2 = 8
                                           DividerCase{100000000, 3000000, 16u << 12},   // 34 / 2 = 17
                                           DividerCase{60000000, 6000000, 4u << 12},     // 10 / 2 = 5
                                           DividerCase{100000000, 100000000, 1},         // 1 / 2 = 0
                                           DividerCase{100000000, 150000000, 1},         // above MCK
                                           DividerCase{100000000, 0, kDefaultCon1}));    // default 6 MHz

TEST_F(Config, MasterClockRequestFailureDividesTheNominalClock) {
    // A board clock other than the nominal 100 MHz makes the fallback visible: 60 / 5 = 12 would
    // give 5 in the divider field, while the nominal clock gives 9.
    kv::BoardSetMasterClock(60000000);
    kv::FaultFailNth("IOCTL_HAL_MASTERCLOCK", 1);
    ASSERT_TRUE(Start());
    // Shows that the request was really made and failed; otherwise the test would prove nothing
    // about the fallback.
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_EQ(lcdc->Reg(LCDCON1), kRegistryCon1);  // 100 MHz / 5 MHz, not an uninitialised clock
    EXPECT_TRUE(kv::LogContains("master clock unknown"));
}

// ---- Video memory -------------------------------------------------------------------------------------
struct VramCase {
    const char *name;
    std::string registry;
    bool fromRegistry;  // else 1024 x 1024 at 0x70000000
};

void PrintTo(const VramCase &c, std::ostream *os) { *os << c.name; }

class VramTable : public Config, public ::testing::WithParamInterface<VramCase> {};

// The size shows in the video memory the display reports, the width in the line length of the first
// surface below the primary.
TEST_P(VramTable, DescriptionAllOrNothing) {
    LoadRegistry(GetParam().registry);
    ASSERT_TRUE(Start());
    ULONG phys = 0, size = 0;
    // Asked of the display object directly, on the framework's side.
    DDDisplay()->GetPhysicalVideoMemory(&phys, &size);
    EXPECT_EQ(phys, kVramPhys);
    // 256 x 1024 pixels of 2 bytes are 524288 bytes; the default 1024 x 1024 gives 2097152.
    EXPECT_EQ(size, GetParam().fromRegistry ? kVramBytes : 1024u * 1024u * 2u);
    EXPECT_EQ(lcdc->ScanAddress(), kVramPhys);
    EXPECT_EQ(kv::LogContains("Invalid Video Memory description. Using default settings"),
              !GetParam().fromRegistry)
        << kv::LogText();
    // Video memory is required, so the bitmap cannot quietly end up in system memory, where it
    // would have no offset to check.
    kvgdi::Bitmap *b = gdi.CreateBitmap(64, 16, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);
    ASSERT_NE(b, nullptr);
    // The primary takes the first 320 lines, so the offset is 512 * 320 = 163840 with the
    // registry's width and 2048 * 320 = 655360 with the default.
    EXPECT_EQ(VramOffset(b->so), (GetParam().fromRegistry ? kStride : 1024L * 2) * 320);
}

// The default address equals the panel's, so in the AddressMissing row the size, the line length
// and the message reveal the fallback, not the address.
INSTANTIATE_TEST_SUITE_P(
    Registry, VramTable,
    ::testing::Values(VramCase{"Complete", "", true},
                      VramCase{"WidthMissing", DisplayKey("\"VRAMWidthInPixel\"=-"), false},
                      VramCase{"HeightMissing", DisplayKey("\"VRAMHeightInPixel\"=-"), false},
                      VramCase{"AddressMissing", DisplayKey("\"VRAMAddress\"=-"), false},
                      VramCase{"BusWidthMissing", DisplayKey("\"VRAMBusWidth\"=-"), false},
                      VramCase{"WidthZero", DisplayKey(Dword("VRAMWidthInPixel", 0)), false}),
    [](const ::testing::TestParamInfo<VramCase> &i) { return std::string(i.param.name); });

// ---- Rotation at start ----------------------------------------------------------------------------------
struct AngleCase {
    DWORD angle;
    ULONG width, height;
    // The low bits are flags and do not count quarter turns: 90, 180 and 270 degrees give 1, 2 and
    // 4.
    DWORD rotation;  // ESCAPE_GET_ROTATION
};

void PrintTo(const AngleCase &c, std::ostream *os) { *os << c.angle << " degrees"; }

class AngleTable : public Config, public ::testing::WithParamInterface<AngleCase> {};

TEST_P(AngleTable, LogicalScreenFromAngle) {
    // The angle has its own key, apart from the display key, so the panel image stays complete.
    LoadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\GDI\\ROTATION]\n" + Dword("ANGLE", GetParam().angle));
    ASSERT_TRUE(Start());
    EXPECT_EQ(gdi.Info().cxScreen, GetParam().width);
    EXPECT_EQ(gdi.Info().cyScreen, GetParam().height);
    // The surface that GDI draws on has the logical size, 320 wide at 90 degrees.
    EXPECT_EQ(gdi.Primary()->sizlBitmap.cx, (LONG)GetParam().width);
    // The primary surface and the controller keep the panel's size.
    GPESurf *primary = Display()->PrimarySurface();
    EXPECT_EQ(primary->Width(), 240);
    EXPECT_EQ(primary->Height(), 320);
    // Width and height are stored less one, and 239 and 319 hold at every angle: the rotation
    // never reaches the controller's frame size.
    EXPECT_EQ(lcdc->Reg(LCDFRMCFG), (239u << 21) | 319u);
    // Starts at 0, which no row expects, so a call that leaves it unwritten fails the comparison.
    DWORD value = 0;
    EXPECT_EQ(gdi.GetRotation(&value), 0u);
    EXPECT_EQ(value, GetParam().rotation);
}

// 45 is not a supported angle and has to behave like 0, not stop the start.
INSTANTIATE_TEST_SUITE_P(Angles, AngleTable,
                         ::testing::Values(AngleCase{0, 240, 320, 0x700}, AngleCase{90, 320, 240, 0x701},
                                           AngleCase{180, 240, 320, 0x702}, AngleCase{270, 320, 240, 0x704},
                                           AngleCase{45, 240, 320, 0x700}),
                         [](const ::testing::TestParamInfo<AngleCase> &i) {
                             return "Angle" + std::to_string(i.param.angle);
                         });

}  // namespace
