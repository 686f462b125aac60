// The board display class and the driver entry: the one display object, the video-memory description,
// the LCD pins, the contrast device, the colour masks, and the DirectDraw HAL (information record, flip,
// driver information).
#include <string.h>

#include "board_rig.h"
#include "ddgpe_hal.h"
#include "sim/pio.h"

namespace {

using namespace accel;
using lcdtest::DisplayKey;
using lcdtest::Dword;

// Zones 0, 1, 4 (entry and exit), 5 (initialisation) and 9 (flip) of the driver.
const char kZones[] = "[HKEY_LOCAL_MACHINE\\DebugZones]\n\"DDI_7130\"=dword:233\n";

// The zone value goes in during SetUp, ahead of each test's own Start(), because most tests here
// check the driver's entry, exit and error texts in the log. The helpers below serve tests that
// talk to the stream device or call the driver's exports directly.
class Entry : public BoardDisplay {
protected:
    void SetUp() override {
        BoardDisplay::SetUp();
        LoadRegistry(kZones);
    }
    // Reads a LONG, or one element of a LONG array, that the device library exports as data. A
    // library or export that is not found gives -1, which none of the expected counts or values
    // uses.
    LONG CtrGlobal(const char16_t *name, unsigned index = 0) {
        HMODULE m = LoadLibraryW(u"ctrdev.dll");
        EXPECT_NE(m, nullptr);
        // For a data export the returned address is that of the variable itself, so it is cast to
        // a pointer to LONG and not to a function.
        LONG *p = m ? (LONG *)GetProcAddressW(m, name) : nullptr;
        LONG v = p ? p[index] : -1;
        // The value is copied out before the reference is dropped, as the pointer may dangle once
        // the library is unloaded.
        if (m) FreeLibrary(m);
        return v;
    }
    // Prefix "CTR" and index 1 together make the device name "CTR1:". Call it before Start(), so
    // that the device is there when the display comes up and sends its value.
    HANDLE ActivateContrastDevice(bool failRequest = false) {
        // The optional "FailRequest" line carries no key header of its own, so it has to stay
        // behind the lines of the CTR key to land in that key.
        LoadRegistry(std::string("[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\CTR]\n\"Dll\"=\"ctrdev.dll\"\n"
                                 "\"Prefix\"=\"CTR\"\n\"Index\"=dword:1\n") +
                     (failRequest ? "\"FailRequest\"=dword:1\n" : ""));
        return ActivateDeviceEx(u"Drivers\\BuiltIn\\CTR", nullptr, 0, nullptr);
    }
    // A missing export gives false, just as a refusal by the driver does, so callers need only one
    // assertion.
    bool HalInit(DDHALINFO *info) {
        auto halInit = Export<BOOL (*)(LPDDHALINFO, BOOL, DWORD)>(u"HALInit");
        return halInit && halInit(info, FALSE, 0);
    }
};

TEST_F(Entry, OneDisplayObjectAndItsMasks) {
    ASSERT_TRUE(Load());
    // Load() brings in the driver without a display object, which is what lets the null answer be
    // checked; after Start() that state is gone.
    auto getMasks = Export<ULONG *(*)()>(u"DrvGetMasks");
    ASSERT_NE(getMasks, nullptr);
    EXPECT_EQ(getMasks(), nullptr);  // no display object yet
    ASSERT_TRUE(Start());
    // Entry and exit are matched as one string, so nothing else may be logged between them.
    EXPECT_TRUE(kv::LogContains("-> DrvEnableDriver\n\r<- DrvEnableDriver\n\r"));
    GPE *display = Display();
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(Display(), display);
    // This count comes after several Display() calls on purpose: each must return the existing
    // object, so the creation text stays at one.
    EXPECT_EQ(kv::LogCount("GetGPE::Creating a new LCDC4xhw\n\r"), 1u);
    EXPECT_TRUE(kv::LogContains("-> GetGPE\n\r"));
    EXPECT_TRUE(kv::LogContains("<- GetGPE\n\r"));
    ULONG *masks = getMasks();
    ASSERT_NE(masks, nullptr);
    // Five bits per colour with red lowest: 0x001F is bits 0 to 4, 0x03E0 bits 5 to 9 and 0x7C00
    // bits 10 to 14. Bit 15 belongs to no mask. Entry 0 has to agree with the flRed reported to
    // the framework below.
    EXPECT_EQ(masks[0], 0x001Fu);
    EXPECT_EQ(masks[1], 0x03E0u);
    EXPECT_EQ(masks[2], 0x7C00u);
    EXPECT_TRUE(kv::LogContains("-> DrvGetMasks\n\r"));
    EXPECT_EQ(gdi.Info().flRed, 0x001Fu);
}

struct VramCase {
    const char *name;
    std::string registry;  // replaces the display key's values
    // The base is the physical address in megabytes: 0x70000000 >> 20 is 0x700.
    uint32_t geometry, base;
    // Null when the case expects no particular log text.
    const char *message;
};

class VramDescription : public Entry, public ::testing::WithParamInterface<VramCase> {};

// The four values go together: one missing value, or no "Bpp", gives all four defaults (1024 x 1024
// pixels at 0x70000000 on a 16-bit bus).
TEST_P(VramDescription, DefaultsTakenTogether) {
    const VramCase &c = GetParam();
    LoadRegistry(c.registry);
    ASSERT_TRUE(Start());
    EXPECT_EQ(ge->Geometry(), c.geometry);
    EXPECT_EQ(ge->VramBase(), c.base);
    if (c.message) {
        EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    }
}

// "OtherAddress" moves the memory up by one megabyte, so the base goes from 0x700 to 0x701. A
// value written as "=-" is deleted from the key. "NoBusWidth" deletes only the bus width, yet the
// expected line length also changes from 256 to 1024, which shows that the remaining registry
// values are dropped with it.
INSTANTIATE_TEST_SUITE_P(
    Table, VramDescription,
    ::testing::Values(
        VramCase{"FromRegistry", "", sim::ge2d::WIDTH_256 | sim::ge2d::BUS_32, 0x700, nullptr},
        VramCase{"OtherAddress", DisplayKey(Dword("VRAMAddress", 0x70100000) + Dword("VRAMHeightInPixel", 512)),
                 sim::ge2d::WIDTH_256 | sim::ge2d::BUS_32, 0x701, nullptr},
        VramCase{"NoBusWidth", DisplayKey("\"VRAMBusWidth\"=-"), sim::ge2d::WIDTH_1024 | sim::ge2d::BUS_16, 0x700,
                 "An error occured while attempting to read registry : Invalid Video Memory description. Using "
                 "default settings\n\r"},
        VramCase{"NoBpp", DisplayKey("\"Bpp\"=-"), sim::ge2d::WIDTH_1024 | sim::ge2d::BUS_16, 0x700,
                 "An error occured while attempting to read registry : No Bpp format specified\n\r"}),
    [](const ::testing::TestParamInfo<VramCase> &i) { return std::string(i.param.name); });

// The 22 LCD rows in order, the reset line driven high, the panel enable line last.
TEST_F(Entry, LcdPinsInOrderWithTheEnableLineLast) {
    std::vector<unsigned> order;
    // Added before Start(), since the pins are configured while the display comes up. Only the
    // first configuration of a pin is recorded, so setting one again does not disturb the order.
    unsigned id = board.pio().AddConfigObserver([&](unsigned pin) {
        if (std::find(order.begin(), order.end(), pin) == order.end()) order.push_back(pin);
    });
    ASSERT_TRUE(Start());
    board.pio().RemoveObserver(id);
    // Pin 30 is the reset line, followed by the 22 LCD rows. Pins 76, 81 and 41 are on peripheral
    // B and stand after the run of ascending numbers, so this list must not be sorted. The whole
    // vector is compared: an extra, missing or moved pin fails.
    const std::vector<unsigned> expect = {30, 65, 66, 70, 71, 72, 73, 74, 75, 78, 79, 80,
                                          82, 83, 86, 87, 88, 90, 91, 76, 81, 41, 67};
    EXPECT_EQ(order, expect);
    EXPECT_EQ(board.pio().Function(30), sim::PinFunction::Output);
    EXPECT_TRUE(board.pio().OutputLevel(30));
    for (unsigned pin : {65u, 66u, 70u, 91u, 67u}) EXPECT_EQ(board.pio().Function(pin), sim::PinFunction::PeriphA) << pin;
    for (unsigned pin : {76u, 81u, 41u}) EXPECT_EQ(board.pio().Function(pin), sim::PinFunction::PeriphB) << pin;
}

struct ContrastCase {
    const char *name;
    std::string registry;
    bool device, failRequest;
    // Looked at only when the case has a device.
    LONG value;
};

class Contrast : public Entry, public ::testing::WithParamInterface<ContrastCase> {};

// The value goes to "CTR1:" once (0 when it is not in the registry); without the device, or when the
// device refuses it, the display comes up all the same.
TEST_P(Contrast, SentOnceAndNeverInTheWay) {
    const ContrastCase &c = GetParam();
    LoadRegistry(c.registry);
    // The device must be active before Start(), which is when the value is sent.
    HANDLE dev = c.device ? ActivateContrastDevice(c.failRequest) : nullptr;
    if (c.device) {
        ASSERT_NE(dev, nullptr);
    }
    ASSERT_TRUE(Start());
    EXPECT_TRUE(lcdc->PanelOn());
    if (c.device) {
        // One request is expected in the "Refused" case too, with its value 9 recorded: the driver
        // does not try again after a refusal.
        EXPECT_EQ(CtrGlobal(u"CtrRequests"), 1);
        EXPECT_EQ(CtrGlobal(u"CtrValues"), c.value);
        // The input is a single DWORD.
        EXPECT_EQ(CtrGlobal(u"CtrLastInSize"), 4);
        EXPECT_EQ(CtrGlobal(u"CtrOpens"), CtrGlobal(u"CtrCloses"));  // no handle kept
        // Deactivated only after the counters are read, because unloading the library could reset
        // them.
        EXPECT_TRUE(DeactivateDevice(dev));
    }
}

const std::string kContrastKey = "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Contrast]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, Contrast,
    ::testing::Values(ContrastCase{"Value", kContrastKey + Dword("Contrast", 0x55), true, false, 0x55},
                      ContrastCase{"NoValue", kContrastKey + Dword("Other", 7), true, false, 0},
                      ContrastCase{"NoKey", "", true, false, 0},
                      ContrastCase{"Refused", kContrastKey + Dword("Contrast", 9), true, true, 9},
                      ContrastCase{"NoDevice", kContrastKey + Dword("Contrast", 9), false, false, 0}),
    [](const ::testing::TestParamInfo<ContrastCase> &i) { return std::string(i.param.name); });

// ---- DirectDraw ---------------------------------------------------------------------------------

struct Field {
    unsigned offset;
    DWORD value;
};

TEST_F(Entry, HalInformationRecordBytes) {
    ASSERT_TRUE(Start());
    DDHALINFO info;
    // A non-zero fill exposes fields the driver leaves alone: they would read 0xA5A5A5A5 and fail
    // the zero check below.
    memset(&info, 0xA5, sizeof info);
    ASSERT_TRUE(HalInit(&info));
    const DWORD vramBytes = lcdtest::kVramBytes;
    const Field fields[] = {{0, 284},  {24, 0x80}, {28, vramBytes}, {32, vramBytes}, {40, 0x1C4}, {48, 16},
                            {52, 0},   {64, 0x1},  {88, 0x1000},    {92, 0x80010000}};
    const BYTE *bytes = reinterpret_cast<const BYTE *>(&info);
    for (const Field &f : fields) {
        DWORD v;
        // Copied out byte by byte, which avoids alignment and aliasing trouble when reading a
        // structure at raw offsets.
        memcpy(&v, bytes + f.offset, 4);
        EXPECT_EQ(v, f.value) << "offset " << f.offset;
    }
    for (unsigned at = 0; at < sizeof info; at += 4) {
        // Offsets 8, 12 and 20 are exempt from both checks; the callback pointers are tested
        // through their named members further down.
        bool listed = at == 8 || at == 12 || at == 20;
        for (const Field &f : fields) listed = listed || f.offset == at;
        DWORD v;
        memcpy(&v, bytes + at, 4);
        if (!listed) {
            EXPECT_EQ(v, 0u) << "offset " << at;
        }
    }
    const DDHAL_DDCALLBACKS *general = info.lpDDCallbacks;
    ASSERT_NE(general, nullptr);
    // 28 bytes are two DWORDs and five 4-byte pointers. Flags 7 sets three bits, one for each
    // callback supplied, and the two reserved pointers stay null.
    EXPECT_EQ(general->dwSize, 28u);
    EXPECT_EQ(general->dwFlags, 7u);
    EXPECT_TRUE(general->CreateSurface && general->WaitForVerticalBlank && general->CanCreateSurface);
    EXPECT_FALSE(general->Reserved1 || general->Reserved2);
    const DDHAL_DDSURFACECALLBACKS *surface = info.lpDDSurfaceCallbacks;
    ASSERT_NE(surface, nullptr);
    // 48 bytes are two DWORDs and ten 4-byte pointers. Flags 0x5F sets bits 0 to 4 and bit 6, six
    // bits for the six callbacks supplied.
    EXPECT_EQ(surface->dwSize, 48u);
    EXPECT_EQ(surface->dwFlags, 0x5Fu);
    EXPECT_TRUE(surface->DestroySurface && surface->Flip && surface->Lock && surface->Unlock && surface->SetColorKey &&
                surface->GetFlipStatus);
    EXPECT_FALSE(surface->GetBltStatus || surface->Reserved1 || surface->Reserved2 || surface->Reserved3);
    EXPECT_NE(info.GetDriverInfo, nullptr);

    // The video memory is asked for once.
    EXPECT_EQ(kv::LogCount("GetVirtualVideoMemory returned addr=0x70000000 size=524288\r\n"), 1u) << kv::LogText();
    EXPECT_TRUE(kv::LogContains("gpVidMem=70000000\r\n"));
    // Left uninitialised, so the memcmp passes only if HALInit writes the whole record the same
    // way each time. The count after it matches on a shorter text, so a second request would show
    // whatever address or size it returned.
    DDHALINFO again;
    ASSERT_TRUE(HalInit(&again));
    EXPECT_EQ(memcmp(&info, &again, sizeof info), 0);
    EXPECT_EQ(kv::LogCount("GetVirtualVideoMemory returned"), 1u);
}

// A surface made through DirectDraw and flipped to: the frame start becomes its place in video memory.
TEST_F(Entry, FlipSetsTheFrameStart) {
    ASSERT_TRUE(Start());
    DDHALINFO info;
    ASSERT_TRUE(HalInit(&info));
    DDRAWI_DDRAWSURFACE_LCL back{}, front{};
    back.ddsCaps = DDSCAPS_VIDEOMEMORY | DDSCAPS_BACKBUFFER;
    back.dwWidth = lcdtest::kWidth;
    back.dwHeight = lcdtest::kHeight;
    back.dwPixelBits = 16;
    front.ddsCaps = DDSCAPS_PRIMARYSURFACE;
    // Both surfaces go through one CreateSurface call, the front one marked as primary and the
    // back one as video memory.
    LPDDRAWI_DDRAWSURFACE_LCL list[] = {&front, &back};
    DDHAL_CREATESURFACEDATA create{};
    create.lplpSList = list;
    create.dwSCnt = 2;
    ASSERT_EQ(info.lpDDCallbacks->CreateSurface(&create), DDHAL_DRIVER_HANDLED);
    ASSERT_EQ(create.ddRVal, DD_OK);
    // The place is an offset from the start of video memory. Zero would put the back buffer where
    // scanning starts by default, and the flip below could not be told from no flip.
    ASSERT_NE(back.fpVidMem, 0u);

    DDHAL_FLIPDATA flip{};
    flip.lpSurfCurr = &front;
    flip.lpSurfTarg = &back;
    // Preset to a failure, so DD_OK must come from the driver.
    flip.ddRVal = -1;
    EXPECT_EQ(info.lpDDSurfaceCallbacks->Flip(&flip), DDHAL_DRIVER_HANDLED);
    EXPECT_EQ(flip.ddRVal, DD_OK);
    EXPECT_EQ(lcdc->ScanAddress(), kVramPhys + back.fpVidMem);
    EXPECT_TRUE(kv::LogContains("Entering function HalFlip\r\n"));
    EXPECT_TRUE(kv::LogContains("Flip done\r\n"));
    // Flipping to the primary brings the scan address back to the start of video memory, which is
    // also the value the refused request must leave in place.
    flip.lpSurfTarg = &front;
    EXPECT_EQ(info.lpDDSurfaceCallbacks->Flip(&flip), DDHAL_DRIVER_HANDLED);
    EXPECT_EQ(lcdc->ScanAddress(), kVramPhys);
    // A request without a surface behind it changes nothing.
    DDRAWI_DDRAWSURFACE_LCL none{};
    flip.lpSurfTarg = &none;
    // A refused request still counts as handled; the error is reported in ddRVal alone.
    EXPECT_EQ(info.lpDDSurfaceCallbacks->Flip(&flip), DDHAL_DRIVER_HANDLED);
    EXPECT_EQ(flip.ddRVal, DDERR_INVALIDPARAMS);
    EXPECT_EQ(lcdc->ScanAddress(), kVramPhys);

    DDHAL_DESTROYSURFACEDATA destroy{};
    destroy.lpDDSurface = &back;
    EXPECT_EQ(info.lpDDSurfaceCallbacks->DestroySurface(&destroy), DDHAL_DRIVER_HANDLED);
}

struct InfoCase {
    // Used only in the trace text, so it may contain spaces, unlike the names of parameterised
    // cases.
    const char *name;
    GUID guid;
    bool withBuffer;
    DWORD expectedSize;
    HRESULT result;
    bool written;
};

const GUID kVideoMemoryBase = {0x74A05A72, 0xF182, 0x43F7, {0xAD, 0xAA, 0x67, 0x30, 0xED, 0xCA, 0x00, 0xF6}};
// Differs from the GUID above only in the last byte, 0xF7 for 0xF6, so a comparison that stops
// short would wrongly accept it.
const GUID kOther = {0x74A05A72, 0xF182, 0x43F7, {0xAD, 0xAA, 0x67, 0x30, 0xED, 0xCA, 0x00, 0xF7}};

TEST_F(Entry, DriverInformationRequests) {
    const InfoCase cases[] = {
        {"video memory base", kVideoMemoryBase, true, 4, DD_OK, true},
        {"other GUID", kOther, true, 4, (HRESULT)0x88760028, false},
        {"no buffer", kVideoMemoryBase, false, 4, DDERR_INVALIDPARAMS, false},
        {"buffer too small", kVideoMemoryBase, true, 2, DDERR_INVALIDPARAMS, false},
    };
    ASSERT_TRUE(Start());
    DDHALINFO info;
    ASSERT_TRUE(HalInit(&info));
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so the entry and exit texts found below belong to this request.
        // Both are expected on the failing paths as well.
        kv::LogClear();
        // A marker value: where the request is refused, the buffer must still hold it afterwards.
        DWORD buffer = 0xDEADBEEF;
        DDHAL_GETDRIVERINFODATA req{};
        req.dwSize = sizeof req;
        req.guidInfo = c.guid;
        req.dwExpectedSize = c.expectedSize;
        req.lpvData = c.withBuffer ? &buffer : nullptr;
        EXPECT_EQ(info.GetDriverInfo(&req), DDHAL_DRIVER_HANDLED);
        EXPECT_EQ(req.ddRVal, c.result);
        // On success the answer is the address of the primary surface's pixels, as four bytes.
        EXPECT_EQ(buffer, c.written ? (DWORD)(uintptr_t)gdi.Primary()->pvScan0 : 0xDEADBEEFu);
        if (c.written) {
            EXPECT_EQ(req.dwActualSize, 4u);
        }
        EXPECT_TRUE(kv::LogContains("Entering function HalGetDriverInfo\r\n"));
        EXPECT_TRUE(kv::LogContains("Leaving function HalGetDriverInfo\r\n"));
    }
}

// The vertical blank has no status bit on this controller: the answer alternates, so a caller waiting
// for either edge always gets one.
TEST_F(Entry, VerticalBlankAlternates) {
    ASSERT_TRUE(Start());
    GPE *display = Display();
    ASSERT_NE(display, nullptr);
    // The first answer is taken as it comes, because only the alternation is promised: if it is 0,
    // the next is non-zero and the third 0 again.
    int first = display->IsInVerticalBlank();
    EXPECT_NE(display->IsInVerticalBlank(), first);
    EXPECT_EQ(display->IsInVerticalBlank(), first);
}

}  // namespace
