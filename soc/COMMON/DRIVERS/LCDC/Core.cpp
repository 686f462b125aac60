// LCDC4xhw, controller core: construction and destruction, the mode and the timings from the registry,
// the programming of the LCD controller, colour masks and palettes, the shown surface, and the
// advertising of the display power class.
#include <string.h>

#include "LCDC4xhw.h"
#include "lcdc_private.h"
#include "lcdc_regs.h"

namespace {

// The constructor hands this number to QueryMode, which returns it when the built-in mode is used;
// a mode read from the registry gives 0 instead.
const int kDefaultModeNumber = 5;
// Built-in mode 5, used when the registry mode cannot be read.
const GPEMode kBuiltInMode = {5, 240, 320, 16, 60, gpe16Bpp};
const DWORD kNodeAlignment = 4;

// Timing defaults: margins 0, sync widths 1, pixel clock 6 MHz.
const DWORD kDefaultMargin = 0;
const DWORD kDefaultSync = 1;
const DWORD kDefaultPixelClock = 6000000;
// When the kernel cannot tell the master clock the divider is computed for the board's nominal one.
const DWORD kNominalMasterClock = 100000000;

// Attribute with which the kernel is asked to make the frame-buffer range write-combining.
const DWORD kKernelModuleCore = 1;
const DWORD kKernelSetRangeAttributes = 12;
const DWORD kWriteCombineAttribute = 0x400;
const DWORD kPhysicalShift = 8;  // VirtualCopy and the attribute request take physical address >> 8

// InitLCDC writes entry i to LCDC_DP_FIRST + 4 * i, so the order of the entries here is the order
// of the registers.
const DWORD kDitherPattern[LCDC_DP_COUNT] = {0xA5,       0x05AF0FA5, 0x000A5A5F, 0x00000A5F,
                                             0x0FAF5FA5, 0x0000FAF5, 0x000FAF5F, 0x0F5FFAFF};

// Colour masks by depth (red, green, blue).
ULONG gMasks8[3] = {0xFF, 0xFF, 0xFF};
// Five bits per colour with bit 15 unused. In the Bgr sets red takes the low bits, in the Rgb sets
// blue does; m_fForceRGB chooses between them in GetMasks.
ULONG gMasks16Bgr[3] = {0x001F, 0x03E0, 0x7C00};
ULONG gMasks16Rgb[3] = {0x7C00, 0x03E0, 0x001F};
ULONG gMasks32Bgr[3] = {0x0000FF, 0x00FF00, 0xFF0000};
ULONG gMasks32Rgb[3] = {0xFF0000, 0x00FF00, 0x0000FF};

// Process-wide: toggled by every vertical-blank query.
int gVerticalBlankToggle = 1;

const WCHAR kDefaultPowerClass[] = TEXT("{EB91C7C9-8BF6-4a2d-9AB8-69724EED97D1}");

EGPEFormat FormatOfDepth(int bpp) {
    switch (bpp) {
    case 8: return gpe8Bpp;
    case 16: return gpe16Bpp;
    case 24: return gpe24Bpp;
    case 32: return gpe32Bpp;
    default: return gpe16Bpp;
    }
}

// 16 grays: 0, then 127 rising by 8, the last 255.
void FourBitPalette(PALETTEENTRY *pe) {
    const int kCount = 16, kFirstGray = 127, kStep = 8, kWhite = 255;
    // Entry 1 is 127, entry 2 is 135 and entry 14 is 127 + 8 * 13 = 231; entry 15 would be 239 by
    // the same rule and is set to 255 so that full white exists.
    for (int i = 0; i < kCount; ++i) {
        BYTE v = (BYTE)(i == 0 ? 0 : i == kCount - 1 ? kWhite : kFirstGray + kStep * (i - 1));
        pe[i] = PALETTEENTRY{v, v, v, 0};
    }
}

// The 20 static colours at both ends, a 6 x 6 x 6 colour cube and 20 grays between them.
void EightBitPalette(PALETTEENTRY *pe) {
    static const PALETTEENTRY kLow[10] = {{0, 0, 0, 0},       {128, 0, 0, 0},     {0, 128, 0, 0},
                                          {128, 128, 0, 0},   {0, 0, 128, 0},     {128, 0, 128, 0},
                                          {0, 128, 128, 0},   {192, 192, 192, 0}, {192, 220, 192, 0},
                                          {166, 202, 240, 0}};
    static const PALETTEENTRY kHigh[10] = {{255, 251, 240, 0}, {160, 160, 164, 0}, {128, 128, 128, 0},
                                           {255, 0, 0, 0},     {0, 255, 0, 0},     {255, 255, 0, 0},
                                           {0, 0, 255, 0},     {255, 0, 255, 0},   {0, 255, 255, 0},
                                           {255, 255, 255, 0}};
    // The parts add up to 10 + 216 + 20 + 10 = 256 entries, so the caller's array must hold that
    // many. Changing one count shifts everything after it and can run past the end.
    const int kStatic = 10, kCubeSide = 6, kCubeStep = 51, kGrays = 20, kGrayStep = 12;
    memcpy(pe, kLow, sizeof kLow);
    int i = kStatic;
    // Blue changes fastest, so colour (r, g, b) of the cube sits at 10 + 36 * r + 6 * g + b. Five
    // steps of 51 reach exactly 255, which still fits a BYTE.
    for (int r = 0; r < kCubeSide; ++r)
        for (int g = 0; g < kCubeSide; ++g)
            for (int b = 0; b < kCubeSide; ++b)
                pe[i++] = PALETTEENTRY{(BYTE)(r * kCubeStep), (BYTE)(g * kCubeStep), (BYTE)(b * kCubeStep), 0};
    // The grays run from 12 to 240. Counting starts at 1 because black is already among the static
    // colours.
    for (int k = 1; k <= kGrays; ++k) {
        BYTE v = (BYTE)(k * kGrayStep);
        pe[i++] = PALETTEENTRY{v, v, v, 0};
    }
    memcpy(pe + i, kHigh, sizeof kHigh);
}

}  // namespace

// ---- Shared helpers ---------------------------------------------------------------------------------
bool LcdcReadDword(HKEY hKey, LPCWSTR pszName, DWORD *pValue) {
    // The value goes into a local first, so *pValue changes only on full success. Callers rely on
    // this: a variable set to a default beforehand keeps it when the value is missing, is not a
    // REG_DWORD or has another size.
    DWORD type = REG_NONE, value = 0, size = sizeof value;
    LONG rc = RegQueryValueExW(hKey, pszName, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
    if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return false;
    *pValue = value;
    return true;
}

// The mapping lives as long as the object. It is made uncached so that each write reaches the
// controller. When it fails the pointer stays null, and Write and the destructor then do nothing,
// so callers need no check of their own.
PmcWindow::PmcWindow() {
    PHYSICAL_ADDRESS pa{};
    pa.LowPart = KV40_BASE_PMC;
    m_pRegs = static_cast<volatile BYTE *>(MmMapIoSpace(pa, KV40_PMC_WINDOW_SIZE, FALSE));
    if (!m_pRegs) RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: unable to map the power management controller\r\n")));
}

PmcWindow::~PmcWindow() {
    // The size must be the one given to MmMapIoSpace. The cast only drops volatile, which the
    // unmap call does not take.
    if (m_pRegs) MmUnmapIoSpace((PVOID)m_pRegs, KV40_PMC_WINDOW_SIZE);
}

void PmcWindow::Write(DWORD offset, DWORD value) const {
    if (m_pRegs) OUTREG32(m_pRegs + offset, value);
}

// ---- Register access ----------------------------------------------------------------------------------
DWORD LCDC4xhw::ReadReg(DWORD offset) const { return INREG32(m_pRegs + offset); }
// These accessors take byte offsets and do not test m_pRegs. A caller must make sure that the page
// is mapped, as InitLCDC, ShowSurface and SetPaletteEntries do by returning early.
void LCDC4xhw::WriteReg(DWORD offset, DWORD value) const { OUTREG32(m_pRegs + offset, value); }
// Setting or clearing bits reads the register and writes it back, so two threads doing it at once
// could lose a change. ShowSurface and InitLCDC hold m_csDisplayRegs around it.
void LCDC4xhw::SetRegBits(DWORD offset, DWORD bits) const { SETREG32(m_pRegs + offset, bits); }
void LCDC4xhw::ClearRegBits(DWORD offset, DWORD bits) const { CLRREG32(m_pRegs + offset, bits); }

// Maps and unmaps the power management window around a single write. For several writes in a row
// one PmcWindow serves better, as in StartClocks.
void LCDC4xhw::WritePmc(DWORD offset, DWORD value) {
    PmcWindow pmc;
    pmc.Write(offset, value);
}

// ---- Construction -------------------------------------------------------------------------------------
LCDC4xhw::LCDC4xhw(DWORD dwVramPhysical, DWORD dwVramHeight, DWORD dwVramWidth)
    : m_ModeInfo{},
      m_fForceRGB(FALSE),
      m_fCached(FALSE),
      m_nPhysicalWidth(0),
      m_nPhysicalHeight(0),
      m_iRotate(DMDO_0),
      m_dwVramPhysical(dwVramPhysical),
      m_pVramVirtual(nullptr),
      m_dwVramSize(0),
      m_dwStride(0),
      m_dwPixelCount(0),
      m_dwBpp(0),
      m_pNode2D(nullptr),
      m_dwUpperMargin(kDefaultMargin),
      m_dwLowerMargin(kDefaultMargin),
      m_dwLeftMargin(kDefaultMargin),
      m_dwRightMargin(kDefaultMargin),
      m_dwPixelClock(kDefaultPixelClock),
      m_dwVsync(kDefaultSync),
      m_dwHsync(kDefaultSync),
      m_pRegs(nullptr),
      m_dwSysIntr(SYSINTR_UNDEFINED),
      m_hIntrEvent(nullptr),
      m_hIntrThread(nullptr),
      m_dwPowerState(D0),
      m_fCursorHidden(TRUE),
      m_fCursorDrawn(FALSE),
      m_fCursorExcluded(FALSE),
      m_rcCursor{},
      m_nCursorWidth(0),
      m_nCursorHeight(0),
      m_nHotX(0),
      m_nHotY(0),
      m_pSurfCursorColor(nullptr),
      m_pSurfCursorMask(nullptr),
      m_pSurfCursorXOR(nullptr),
      m_pSurfBackingStore(nullptr) {
    DEBUGMSG(ZONE_ENTER || ZONE_INIT, (TEXT("-> LCDC4xhw Constructor\n\r")));
    InitializeCriticalSection(&m_csDisplayRegs);
    // The mode has to be known before anything else here: its depth gives the size of the video
    // memory and divides it below. QueryMode never leaves a depth of 0, so those divisions are
    // defined.
    QueryMode(kDefaultModeNumber);
    m_dwPowerState = D0;

    // The size follows from the video memory's dimensions, not the panel's. With 240 x 640 pixels
    // at 16 bits it is 307200 bytes. The product in bits is formed in 32 bits before the division,
    // so it must stay below 2^32, which means less than 512 MB.
    m_dwVramSize = dwVramHeight * dwVramWidth * (DWORD)m_ModeInfo.Bpp / 8;
    RETAILMSG(1, (TEXT("Display mode #%d, %dx%dx%dbpp @ %dhz"), m_ModeInfo.modeId, m_ModeInfo.width,
                  m_ModeInfo.height, m_ModeInfo.Bpp, m_ModeInfo.frequency));

    m_nScreenWidth = m_ModeInfo.width;
    m_nScreenHeight = m_ModeInfo.height;
    InitializeCriticalSection(&m_csCursor);

    // The physical size keeps the panel's own layout for the controller, while the screen size and
    // m_ModeInfo take the rotated one. A 240 x 320 panel turned by 90 degrees reports 320 x 240 to
    // GetModeInfo's callers, yet InitLCDC still programs 240 x 320. The physical size must
    // therefore be saved before m_ModeInfo is overwritten.
    m_iRotate = ReadRotation();
    if (m_iRotate == DMDO_90 || m_iRotate == DMDO_270) {
        m_nScreenWidth = m_ModeInfo.height;
        m_nScreenHeight = m_ModeInfo.width;
    }
    m_nPhysicalWidth = m_ModeInfo.width;
    m_nPhysicalHeight = m_ModeInfo.height;
    m_ModeInfo.width = m_nScreenWidth;
    m_ModeInfo.height = m_nScreenHeight;

    // The frame buffer: a reserved range bound to the physical video memory.
    m_pVramVirtual = VirtualAlloc(nullptr, m_dwVramSize, MEM_RESERVE, PAGE_NOACCESS);
    // VirtualCopy needs an address range that is already reserved. With PAGE_PHYSICAL it expects
    // the physical address shifted right by 8, which lets addresses of more than 32 bits fit its
    // pointer argument.
    if (m_pVramVirtual &&
        VirtualCopy(m_pVramVirtual, (LPVOID)(uintptr_t)(dwVramPhysical >> kPhysicalShift), m_dwVramSize,
                    PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL)) {
        // The result is not looked at: if the kernel refuses the attribute, the buffer stays
        // mapped uncached and remains usable.
        KernelLibIoControl((HANDLE)(uintptr_t)kKernelModuleCore, kKernelSetRangeAttributes, m_pVramVirtual,
                           m_dwVramSize, (LPVOID)(uintptr_t)(dwVramPhysical >> kPhysicalShift),
                           kWriteCombineAttribute, nullptr);
        // Clears the picture before the controller is pointed at this memory further down, so that
        // old contents are not shown.
        memset(m_pVramVirtual, 0, m_dwVramSize);
    } else if (m_pVramVirtual) {
        // A reserved range without physical memory behind it would fault on the first access, so
        // it is given back. The null pointer also keeps the allocator below from being created.
        VirtualFree(m_pVramVirtual, 0, MEM_RELEASE);
        m_pVramVirtual = nullptr;
    }

    m_dwBpp = (DWORD)m_ModeInfo.Bpp;
    // For the 307200 bytes of the example above this gives 153600 pixels, and the stride is 240 *
    // 16 / 8 = 480 bytes. Dividing the size by the stride brings back the 640 rows that the
    // allocator manages.
    m_dwPixelCount = m_dwVramSize * 8 / m_dwBpp;
    m_dwStride = dwVramWidth * m_dwBpp / 8;
    DEBUGMSG(ZONE_ERROR, (TEXT("LCDC4xhw::Video Memory will be (%dw | %dh) in pxl"), dwVramWidth,
                          m_dwStride ? m_dwVramSize / m_dwStride : 0));
    if (m_pVramVirtual && m_dwStride)
        m_pNode2D = new Node2D(dwVramWidth, m_dwVramSize / m_dwStride, 0, 0, kNodeAlignment);

    // Allocated in the panel's physical layout; SetRotation then tells the surface how the rotated
    // screen lies on it.
    AllocSurface(&m_pPrimarySurface, m_nPhysicalWidth, m_nPhysicalHeight, m_ModeInfo.format,
                 GPE_REQUIRE_VIDEO_MEMORY);
    if (!m_pPrimarySurface) {
        DEBUGMSG(ZONE_ERROR, (TEXT("LCDC4xhw::AllocSurface failed, maybe there isn't enough VideoMem\n\r")));
        // The object stays half built here: m_pRegs is null and no interrupt thread exists. The
        // register methods test the pointer and the destructor copes with the null members, so it
        // can still be destroyed.
        return;
    }
    m_pPrimarySurface->SetRotation(m_nScreenWidth, m_nScreenHeight, m_iRotate);

    // The controller's clocks run before its registers are touched, since writes to an unclocked
    // peripheral may have no effect.
    StartClocks();
    RETAILMSG(1, (TEXT("\n\rFrame buffer is %s\r\n"), m_fCached ? TEXT("Cached") : TEXT("Uncached")));
    PHYSICAL_ADDRESS pa{};
    pa.LowPart = KV40_BASE_LCDC;
    m_pRegs = static_cast<volatile BYTE *>(MmMapIoSpace(pa, KV40_LCDC_PAGE_SIZE, FALSE));
    if (m_pRegs) {
        // Points the controller at the start of video memory. This needs no lock, because the
        // interrupt thread is only started afterwards.
        WriteReg(LCDC_DMABADDR1, m_dwVramPhysical);
        SetRegBits(LCDC_DMACON, LCDC_DMACON_UPDATE);
        StartInterruptThread();
    } else {
        // Without the register page the controller cannot be served: no interrupt, no thread.
        RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: unable to map the LCD controller registers\n\r")));
    }
    AdvertisePowerClass(this, GPEModuleInstance());
    DEBUGMSG(ZONE_ENTER || ZONE_INIT, (TEXT("<- LCDC4xhw Constructor\n\r")));
}

void LCDC4xhw::StartClocks() {
    PmcWindow pmc;
    pmc.Write(PMC_SCER, LCDC_PMC_SCER_CLOCK_A);
    pmc.Write(LCDC_PMC_REG50, LCDC_PMC_REG50_VALUE);
    pmc.Write(PMC_SCER, LCDC_PMC_SCER_CLOCK_B);
    pmc.Write(PMC_PCER, LCDC_PMC_PERIPHERAL_CLOCK);
}

// The interrupt thread starts only with its event in place: without one it would have nothing to
// wait on.
void LCDC4xhw::StartInterruptThread() {
    DWORD irq = KV40_ID_LCDC, sysintr = SYSINTR_UNDEFINED;
    if (!KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, sizeof irq, &sysintr, sizeof sysintr, nullptr)) {
        RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: failed to request the system interrupt of the LCD controller\n\r")));
        sysintr = SYSINTR_UNDEFINED;
    }
    m_dwSysIntr = sysintr;
    // An auto-reset event, initially not signalled: each signal releases one wait and then clears
    // itself.
    m_hIntrEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_hIntrEvent) {
        RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: failed to create the interrupt event\n\r")));
        return;
    }
    // The flag goes up before the thread exists, so the thread cannot find it cleared at its start
    // and take that for a request to stop.
    SetDisplayThreadRunning(true);
    // Created suspended so that it does not run before the event has been tied to the interrupt;
    // ResumeThread at the end lets it go.
    m_hIntrThread = CreateThread(nullptr, 0, DisplayInterruptThread, this, CREATE_SUSPENDED, nullptr);
    if (!m_hIntrThread) RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: failed to create the interrupt thread\n\r")));
    if (!InterruptInitialize(m_dwSysIntr, m_hIntrEvent, nullptr, 0))
        RETAILMSG(1, (TEXT("ERROR: failed initializing interrupt\n\r")));
    InterruptDone(m_dwSysIntr);
    if (m_hIntrThread) ResumeThread(m_hIntrThread);
}

void LCDC4xhw::ReleaseInterrupt() {
    // The flag must drop before the event is set: a thread woken by the event then already sees
    // that it has to end. In the opposite order it could wake, find the flag still set and wait
    // again, and the wait below would never return.
    SetDisplayThreadRunning(false);
    if (m_hIntrEvent) SetEvent(m_hIntrEvent);
    if (m_hIntrThread) {
        WaitForSingleObject(m_hIntrThread, INFINITE);
        CloseHandle(m_hIntrThread);
        m_hIntrThread = nullptr;
    }
    // The interrupt is disabled while its event is still open, and the identifier is returned to
    // the kernel only after that. Resetting each member once it is released makes a second call
    // harmless.
    if (m_dwSysIntr != SYSINTR_UNDEFINED) {
        InterruptDisable(m_dwSysIntr);
        KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &m_dwSysIntr, sizeof m_dwSysIntr, nullptr, 0, nullptr);
        m_dwSysIntr = SYSINTR_UNDEFINED;
    }
    if (m_hIntrEvent) {
        CloseHandle(m_hIntrEvent);
        m_hIntrEvent = nullptr;
    }
}

LCDC4xhw::~LCDC4xhw() {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> LCDC4xhw::~LCDC4xhw\n\r")));
    // The interrupt thread was given this object, so it has to be gone before the register page,
    // the surfaces and the critical sections are torn down.
    ReleaseInterrupt();
    if (m_pRegs) {
        MmUnmapIoSpace((PVOID)m_pRegs, KV40_LCDC_PAGE_SIZE);
        m_pRegs = nullptr;
    }
    DeleteCursorSurfaces();
    delete m_pPrimarySurface;  // returns its rectangle before the allocator goes
    m_pPrimarySurface = nullptr;
    if (m_pVramVirtual) VirtualFree(m_pVramVirtual, 0, MEM_RELEASE);
    m_pVramVirtual = nullptr;
    delete m_pNode2D;
    m_pNode2D = nullptr;
    DeleteCriticalSection(&m_csCursor);
    DeleteCriticalSection(&m_csDisplayRegs);
    DEBUGMSG(ZONE_ENTER, (TEXT("<- LCDC4xhw::~LCDC4xhw\n\r")));
}

// ---- Mode -----------------------------------------------------------------------------------------------
// A zero width, height or depth counts as unreadable: the depth divides the video memory size.
int LCDC4xhw::QueryMode(int defaultMode) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> QueryMode\n\r")));
    HKEY hKey = nullptr;
    // The return value tells the source of the mode: 0 for the registry, the given default number
    // otherwise. The flags further down are read in both cases, provided that the key opens.
    bool haveKey = RegOpenKeyExW(HKEY_LOCAL_MACHINE, LCDC_REG_KEY, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS;
    DWORD width = 0, height = 0, bpp = 0;
    bool haveMode = haveKey && LcdcReadDword(hKey, TEXT("Width"), &width) && width != 0 &&
                    LcdcReadDword(hKey, TEXT("Height"), &height) && height != 0 &&
                    LcdcReadDword(hKey, TEXT("Bpp"), &bpp) && bpp != 0;
    int result = 0;
    if (haveMode) {
        // Only size, depth and format come from the registry. The mode number and the frequency
        // keep the zeros of the constructor, and these are what its message prints.
        m_ModeInfo.width = (int)width;
        m_ModeInfo.height = (int)height;
        m_ModeInfo.Bpp = (int)bpp;
        m_ModeInfo.format = FormatOfDepth((int)bpp);
    } else {
        DEBUGMSG(ZONE_ERROR, (TEXT("QueryMode::An error occured while attempting to read registry, defautlt mode "
                                   "(%d) is selected\n\r"),
                              defaultMode));
        m_ModeInfo = kBuiltInMode;
        result = defaultMode;
    }
    if (haveKey) {
        DWORD flag = 0;
        // A missing or unreadable flag leaves the member as it was, which is FALSE from the
        // constructor.
        if (LcdcReadDword(hKey, TEXT("ForceRGB"), &flag)) m_fForceRGB = flag != 0;
        if (LcdcReadDword(hKey, TEXT("Cached"), &flag)) m_fCached = flag != 0;
        RegCloseKey(hKey);
    }
    DEBUGMSG(ZONE_ENTER, (TEXT("<- QueryMode\n\r")));
    return result;
}

ULONG *LCDC4xhw::GetMasks() {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> GetMasks\n\r")));
    // A depth without a case gives null, and SetMode then creates no palette.
    ULONG *masks = nullptr;
    switch (m_ModeInfo.Bpp) {
    case 4:
    case 8: masks = gMasks8; break;
    case 16: masks = m_fForceRGB ? gMasks16Rgb : gMasks16Bgr; break;
    case 24:
    case 32: masks = m_fForceRGB ? gMasks32Rgb : gMasks32Bgr; break;
    default: break;
    }
    DEBUGMSG(ZONE_ENTER, (TEXT("<- GetMasks\n\r")));
    return masks;
}

SCODE LCDC4xhw::GetModeInfo(GPEMode *pMode, int) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> GetModeInfo\n\r")));
    // There is one mode, so the mode number is ignored. The width and height are those of the
    // rotated screen.
    if (pMode) *pMode = m_ModeInfo;
    DEBUGMSG(ZONE_ENTER, (TEXT("<- GetModeInfo\n\r")));
    return S_OK;
}

int LCDC4xhw::NumModes() {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> NumModes\n\r")));
    DEBUGMSG(ZONE_ENTER, (TEXT("<- NumModes\n\r")));
    return 1;
}

SCODE LCDC4xhw::SetMode(int, HPALETTE *pPalette) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> SetMode\n\r")));
    HPALETTE hpal = nullptr;
    // Holds the entries for the palette calls as PALETTEENTRY records; the assertion below guards
    // the casts to ULONG arrays.
    PALETTEENTRY entries[LCDC_LUT_ENTRIES];
    static_assert(sizeof(PALETTEENTRY) == sizeof(ULONG), "palette entries travel as 32-bit values");
    const int kFourBitColours = 16;
    switch (m_ModeInfo.Bpp) {
    case 4:
        FourBitPalette(entries);
        hpal = EngCreatePalette(PAL_INDEXED, kFourBitColours, reinterpret_cast<ULONG *>(entries), 0, 0, 0);
        break;
    case 8:
        EightBitPalette(entries);
        hpal = EngCreatePalette(PAL_INDEXED, LCDC_LUT_ENTRIES, reinterpret_cast<ULONG *>(entries), 0, 0, 0);
        // At 8 bits the controller looks the colours up itself, so its table gets the same entries
        // as the palette object. This writes nothing while the register page is unmapped.
        SetPaletteEntries(entries, 0, LCDC_LUT_ENTRIES);
        break;
    default:
        // Depths without an indexed palette describe their pixels by masks. When GetMasks has
        // none, *pPalette becomes null and the call still returns S_OK.
        if (const ULONG *m = GetMasks()) hpal = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, m[0], m[1], m[2]);
        break;
    }
    if (pPalette) *pPalette = hpal;
    DEBUGMSG(ZONE_ENTER, (TEXT("<- SetMode\n\r")));
    return S_OK;
}

// 15-bit palette colours; without the register page nothing is written.
SCODE LCDC4xhw::SetPaletteEntries(const PALETTEENTRY *pEntries, USHORT first, USHORT count) {
    if (!pEntries) return E_INVALIDARG;
    if (!m_pRegs) return S_OK;
    const int kColourShift = 3, kGreenShift = 5, kBlueShift = 10;
    // The index i counts table positions and i - first counts the caller's entries, so pEntries[0]
    // goes to position first. Entries that would land beyond the table are dropped silently: with
    // 256 positions, first = 250 and count = 10 writes six of them.
    for (DWORD i = first; i < (DWORD)first + count && i < LCDC_LUT_ENTRIES; ++i) {
        const PALETTEENTRY &e = pEntries[i - first];
        // Each colour keeps its top five bits, with red lowest. The entry (192, 220, 192) becomes
        // 24 + (27 << 5) + (24 << 10) = 0x6378.
        DWORD colour = (DWORD)(e.peRed >> kColourShift) | ((DWORD)(e.peGreen >> kColourShift) << kGreenShift) |
                       ((DWORD)(e.peBlue >> kColourShift) << kBlueShift);
        WriteReg(LCDC_LUT(i), colour);
    }
    return S_OK;
}

int LCDC4xhw::IsInVerticalBlank() {
    // The hardware is not asked. The answers alternate, beginning with 0, so a loop that waits for
    // either state ends after at most two calls when no other caller interferes.
    gVerticalBlankToggle = !gVerticalBlankToggle;
    return gVerticalBlankToggle;
}

void LCDC4xhw::GetPhysicalVideoMemory(ULONG *pPhysicalAddress, ULONG *pSize) {
    DEBUGMSG(ZONE_ENTER, (TEXT("-> GetPhysicalVideoMemory\n\r")));
    // Either pointer may be null. BuildDDHalInfo takes the address as the DirectDraw base and the
    // size as total and free video memory.
    if (pPhysicalAddress) *pPhysicalAddress = m_dwVramPhysical;
    if (pSize) *pSize = m_dwPixelCount * m_dwBpp / 8;
    DEBUGMSG(ZONE_ENTER, (TEXT("<- GetPhysicalVideoMemory\n\r")));
}

// The frame start becomes the surface's place in video memory, taken at the next frame.
void LCDC4xhw::ShowSurface(GPESurf *pSurf) {
    if (!pSurf || !m_pRegs) return;
    EnterCriticalSection(&m_csDisplayRegs);
    // The address is written before the update bit, so that the update picks up the new value. The
    // lock keeps both steps together when another thread shows a surface or InitLCDC runs.
    WriteReg(LCDC_DMABADDR1, m_dwVramPhysical + pSurf->OffsetInVideoMemory());
    SetRegBits(LCDC_DMACON, LCDC_DMACON_UPDATE);
    LeaveCriticalSection(&m_csDisplayRegs);
}

// The cast selects the overload for GPESurf, which does the work; the BOOL is ignored.
void LCDC4xhw::ShowSurface(DDGPESurf *pSurf, BOOL) { ShowSurface(static_cast<GPESurf *>(pSurf)); }

void LCDC4xhw::Config2DEngine() {}

int LCDC4xhw::IdentityHook(int value) { return value; }

// ---- Controller programming -----------------------------------------------------------------------------
// The seven timings come together: a missing key or value, or a pixel clock of 0 (it divides the master
// clock), gives all seven defaults.
void LCDC4xhw::ReadTimings() {
    HKEY hKey = nullptr;
    bool ok = false;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LCDC_REG_KEY, 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS) {
        // The chain stops at the first value that fails, with the earlier members already
        // overwritten. That is why the fallback below resets all seven and not just the missing
        // one.
        ok = LcdcReadDword(hKey, TEXT("UpperMargin"), &m_dwUpperMargin) &&
             LcdcReadDword(hKey, TEXT("LowerMargin"), &m_dwLowerMargin) &&
             LcdcReadDword(hKey, TEXT("RightMargin"), &m_dwRightMargin) &&
             LcdcReadDword(hKey, TEXT("LeftMargin"), &m_dwLeftMargin) &&
             LcdcReadDword(hKey, TEXT("Vsync"), &m_dwVsync) && LcdcReadDword(hKey, TEXT("Hsync"), &m_dwHsync) &&
             LcdcReadDword(hKey, TEXT("PixelClock"), &m_dwPixelClock) && m_dwPixelClock != 0;
        RegCloseKey(hKey);
    } else {
        DEBUGMSG(ZONE_ERROR, (TEXT("An error occured while attempting to read registry\n\r")));
    }
    if (!ok) {
        m_dwUpperMargin = m_dwLowerMargin = m_dwRightMargin = m_dwLeftMargin = kDefaultMargin;
        m_dwVsync = m_dwHsync = kDefaultSync;
        m_dwPixelClock = kDefaultPixelClock;
    }
}

// Control 1 from the master clock: q = ceil(MCK / pixel clock) / 2; (q - 1) << 12, or bypass for q = 0.
DWORD LCDC4xhw::ClockDivider() const {
    DWORD mck = 0;
    if (!KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &mck, sizeof mck, nullptr) || mck == 0) {
        RETAILMSG(1, (TEXT("LCDC4xhw: ERROR: master clock unknown, dividing %u Hz\n\r"), kNominalMasterClock));
        mck = kNominalMasterClock;
    }
    // The remainder test rounds up without the overflow that adding the divisor first could cause.
    // For 100 MHz and 6 MHz, 16 with a remainder becomes 17, half of it is 8, and the result is 7
    // << 12 = 0x7000. The pixel clock must not be 0 here, which ReadTimings ensures.
    DWORD q = mck / m_dwPixelClock + (mck % m_dwPixelClock ? 1 : 0);
    q /= 2;
    return q == 0 ? LCDC_LCDCON1_BYPASS : (q - 1) << LCDC_LCDCON1_DIV_SHIFT;
}

DWORD LCDC4xhw::PixelSizeCode() const {
    switch (m_dwBpp) {
    case 4: return LCDC_LCDCON2_4BPP;
    case 8: return LCDC_LCDCON2_8BPP;
    case 16: return LCDC_LCDCON2_16BPP;
    case 24: return LCDC_LCDCON2_24BPP;
    case 32: return LCDC_LCDCON2_32BPP;
    // Zero stands for a depth without a code; InitLCDC then leaves the pixel-size register
    // unwritten.
    default: return 0;
    }
}

void LCDC4xhw::InitLCDC() {
    if (!m_pRegs) return;
    // The timings come first because ClockDivider divides by the pixel clock. The registry is read
    // before the lock is taken, so other users of the registers do not wait for it.
    ReadTimings();
    WritePmc(PMC_PCER, LCDC_PMC_PERIPHERAL_CLOCK);
    EnterCriticalSection(&m_csDisplayRegs);
    // Power control and DMA go to their programming values first, so that the controller does not
    // fetch pixels while the size and the timings are changing.
    WriteReg(LCDC_PWRCON, LCDC_PWRCON_PROGRAM);
    WriteReg(LCDC_DMACON, 0);
    WriteReg(LCDC_DMACON, LCDC_DMACON_PROGRAM);
    // This write replaces the whole register, so it has to come before the mode bits that are
    // added to it below.
    if (DWORD code = PixelSizeCode()) WriteReg(LCDC_LCDCON2, code);
    WriteReg(LCDC_LCDCON1, ClockDivider());
    SetRegBits(LCDC_LCDCON2, LCDC_LCDCON2_MODE);
    // The timing fields are joined without masking: a registry value too wide for its field would
    // spill into the next one.
    WriteReg(LCDC_TIM1, (m_dwUpperMargin << LCDC_TIM1_VBP_SHIFT) | (m_dwVsync << LCDC_TIM1_VPW_SHIFT) |
                            m_dwLowerMargin);
    WriteReg(LCDC_TIM2, m_dwLeftMargin | (m_dwHsync << LCDC_TIM2_HPW_SHIFT) | (m_dwRightMargin << LCDC_TIM2_HFP_SHIFT));
    // The controller takes both sizes less one, so 240 x 320 is written as 239 and 319. These are
    // the physical sizes, independent of the rotation.
    WriteReg(LCDC_LCDFRMCFG, ((DWORD)(m_nPhysicalWidth - 1) << LCDC_LCDFRMCFG_WIDTH_SHIFT) |
                                 (DWORD)(m_nPhysicalHeight - 1));
    WriteReg(LCDC_FIFO, LCDC_FIFO_THRESHOLD);
    WriteReg(LCDC_MVAL, 0);
    for (DWORD i = 0; i < LCDC_DP_COUNT; ++i) WriteReg(LCDC_DP_FIRST + 4 * i, kDitherPattern[i]);
    // Every source is disabled first, then the underflow interrupt alone is enabled, whatever was
    // enabled before.
    WriteReg(LCDC_IDR, LCDC_INT_ALL);
    WriteReg(LCDC_ITR, 0);
    WriteReg(LCDC_IER, LCDC_INT_UFLW);
    WriteReg(LCDC_CONTRAST_CTR, LCDC_CONTRAST_CTR_INIT);
    WriteReg(LCDC_CONTRAST_VAL, LCDC_CONTRAST_VAL_INIT);

    WriteReg(LCDC_DMACON, LCDC_DMACON_PROGRAM);
    const DWORD kBitsPerWord = 32;
    // The frame length is counted in 32-bit words: 240 * 320 * 16 / 32 = 38400. It must be in
    // place before the DMA is enabled on the next step.
    WriteReg(LCDC_DMAFRMCFG, ((DWORD)m_nPhysicalWidth * (DWORD)m_nPhysicalHeight * m_dwBpp / kBitsPerWord) |
                                 LCDC_DMAFRMCFG_BURST);
    SetRegBits(LCDC_DMACON, LCDC_DMACON_DMAEN);
    // Power comes on last, when the timings, the frame size and the DMA are all set.
    WriteReg(LCDC_PWRCON, LCDC_PWRCON_ON);
    LeaveCriticalSection(&m_csDisplayRegs);
    Config2DEngine();
}

// ---- Power class ------------------------------------------------------------------------------------------
// The format reads the three leading fields and the eight bytes; all 11 must be there.
BOOL ParseGuidString(LPCWSTR pszGuid, GUID *pGuid) {
    if (!pszGuid || !pGuid) return FALSE;
    // Scanned into full-width integers because that is what the conversions store; the narrower
    // fields of the GUID are filled afterwards. *pGuid stays untouched when the text does not
    // match.
    unsigned long data1 = 0;
    unsigned int data2 = 0, data3 = 0, b[8] = {};
    const int kFields = 11;
    int n = swscanf(pszGuid, TEXT("{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"), &data1, &data2, &data3,
                    &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]);
    if (n != kFields) return FALSE;
    pGuid->Data1 = (DWORD)data1;
    pGuid->Data2 = (WORD)data2;
    pGuid->Data3 = (WORD)data3;
    for (int i = 0; i < 8; ++i) pGuid->Data4[i] = (BYTE)b[i];
    return TRUE;
}

namespace {
// The class string of the registry, terminated here whatever the stored data hold.
bool ReadPowerClassString(WCHAR *buffer, DWORD chars) {
    HKEY hKey = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, LCDC_REG_KEY, 0, KEY_QUERY_VALUE, &hKey);
    DEBUGCHK(rc == ERROR_SUCCESS);
    if (rc != ERROR_SUCCESS) return false;
    // One character is held back for the terminator. With 261 characters the query may store 520
    // bytes, so the terminator lands at index 260 at most. A longer value makes the query fail
    // instead of being cut.
    DWORD type = REG_NONE, size = (chars - 1) * sizeof(WCHAR);
    rc = RegQueryValueExW(hKey, TEXT("DisplayPowerClass"), nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(hKey);
    DEBUGCHK(rc == ERROR_SUCCESS && type == REG_SZ);
    if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
    buffer[size / sizeof(WCHAR)] = 0;
    return true;
}
}  // namespace

BOOL AdvertisePowerClass(LCDC4xhw *, HINSTANCE hInstance) {
    WCHAR text[MAX_PATH + 1] = {};
    GUID guid{};
    // A missing, mistyped or malformed class string is not fatal: the built-in class takes its
    // place. The DEBUGCHK only reports it in debug builds.
    bool converted = ReadPowerClassString(text, MAX_PATH + 1) && ParseGuidString(text, &guid);
    DEBUGCHK(converted);
    if (!converted) {
        BOOL ok = ParseGuidString(kDefaultPowerClass, &guid);
        DEBUGCHK(ok);
        if (!ok) return FALSE;
    }
    WCHAR module[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(hInstance, module, MAX_PATH);
    DEBUGCHK(n != 0);
    if (n == 0) return FALSE;
    // The interface is announced under this driver's module path, which is why a failed path query
    // ends the function before anything is advertised.
    DWORD rc = AdvertiseInterface(&guid, module, TRUE);
    DEBUGCHK(rc == ERROR_SUCCESS);
    return rc == ERROR_SUCCESS;
}
