// Shared fixture of the display driver tests: the LCD controller model and the video memory on a board,
// the panel's registry, and the graphics-system stand-in that loads lcdgfx.dll and draws through it.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "gpe.h"
#include "kv_bus.h"
#include "kv_gdi.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/lcdc/lcdc.h"

namespace lcdtest {

constexpr uint32_t kVramPhys = 0x70000000;
constexpr LONG kWidth = 240;  // the panel
constexpr LONG kHeight = 320;
constexpr LONG kVramWidth = 256;  // pixels per video-memory line
constexpr LONG kVramHeight = 1024;
constexpr LONG kStride = kVramWidth * 2;  // 16 bits per pixel
constexpr uint32_t kVramBytes = kVramWidth * kVramHeight * 2;
constexpr double kFastClock = 20.0;  // simulated milliseconds per real one
const WCHAR kDll[] = u"lcdgfx.dll";
// The driver's GetGPE, through which the framework reaches the display object.
const WCHAR kGetGpe[] = u"GetGPE";

// The display object of a loaded driver, as the framework gets it; null without the library.
inline GPE *DriverDisplay(HMODULE module) {
    typedef GPE *(*PFN_GetGPE)();
    auto getGpe = reinterpret_cast<PFN_GetGPE>(reinterpret_cast<void (*)()>(GetProcAddressW(module, kGetGpe)));
    return getGpe ? getGpe() : nullptr;
}

// The registry of the board's panel; extra lines are appended to the display key.
inline std::string PanelImage(const std::string &extra = "") {
    return "[HKEY_LOCAL_MACHINE\\Drivers\\Display\\LCDC]\n"
           "\"Width\"=dword:F0\n\"Height\"=dword:140\n\"Bpp\"=dword:10\n"
           "\"PixelClock\"=dword:4C4B40\n\"Hsync\"=dword:5\n\"Vsync\"=dword:2\n"
           "\"LeftMargin\"=dword:3\n\"RightMargin\"=dword:21\n\"UpperMargin\"=dword:4\n\"LowerMargin\"=dword:6\n"
           "\"VRAMAddress\"=dword:70000000\n\"VRAMWidthInPixel\"=dword:100\n\"VRAMHeightInPixel\"=dword:400\n"
           "\"VRAMBusWidth\"=dword:20\n" +
           extra + "\n";
}

// Lines for the display key ("Name"=- deletes a value).
inline std::string DisplayKey(const std::string &lines) {
    return "[HKEY_LOCAL_MACHINE\\Drivers\\Display\\LCDC]\n" + lines + "\n";
}

inline std::string Dword(const char *name, DWORD v) {
    char text[96];
    snprintf(text, sizeof text, "\"%s\"=dword:%X\n", name, (unsigned)v);
    return text;
}

class DisplayFixture : public kvtest::RigTest {
protected:
    DisplayFixture() : kvtest::RigTest(kFastClock) {}
    void SetUp() override {
        lcdc = &sim::AddLcdcDevices(board);
        rig.AtFinish([this] { gdi.Disable(); });
        LoadRegistry(PanelImage());
        kv::LogClear();
    }

    void LoadRegistry(const std::string &text) { ASSERT_TRUE(rig.LoadImage(text)) << rig.Error(); }
    // Loads the driver, enables it and the mode; the resources before it are the baseline of Stop().
    bool Start() {
        base_ = kv::Snapshot();
        return gdi.Enable(kDll) && gdi.SetMode(0);
    }
    // Leaves the mode, disables the driver (the display object goes) and unloads the library: nothing
    // may be left behind.
    void StopAndExpectReleased() {
        gdi.Disable();
        EXPECT_EQ(kv::ResourceDiff(base_, kv::Snapshot()), "");
    }
    // The display object, for the framework-side checks.
    GPE *Display() { return DriverDisplay(gdi.Module()); }
    DDGPE *DDDisplay() { return static_cast<DDGPE *>(Display()); }

    // Video memory as the driver's pixels (16 bits per pixel, physical coordinates).
    uint16_t *Vram() { return static_cast<uint16_t *>(kv::PhysToHost(kVramPhys, kVramBytes)); }
    uint16_t &Px(LONG x, LONG y) { return Vram()[y * kVramWidth + x]; }
    // A pixel of the primary surface wherever the video memory is (physical coordinates).
    uint16_t PrimaryPx(LONG x, LONG y) {
        const SURFOBJ *so = gdi.Primary();
        return reinterpret_cast<const uint16_t *>(static_cast<const BYTE *>(so->pvScan0) + y * so->lDelta)[x];
    }
    std::vector<uint16_t> VramCopy() { return std::vector<uint16_t>(Vram(), Vram() + kVramBytes / 2); }
    // Where a surface's pixels are in video memory; -1 when they are not in video memory.
    long VramOffset(const SURFOBJ &so) {
        uint32_t phys = 0;
        if (!kv::HostToPhys(so.pvScan0, &phys) || phys < kVramPhys || phys >= kVramPhys + sim::lcdc::VRAM_SIZE) return -1;
        return (long)(phys - kVramPhys);
    }
    // Fills the screen area of video memory with a pattern that differs at every pixel.
    static uint16_t Pattern(LONG x, LONG y) { return (uint16_t)(x * 7 + y * 131 + 0x1234); }
    void PaintScreen() {
        for (LONG y = 0; y < kHeight; ++y)
            for (LONG x = 0; x < kWidth; ++x) Px(x, y) = Pattern(x, y);
    }

    sim::Board &board = rig.board();
    sim::Lcdc *lcdc = nullptr;
    kvgdi::GraphicsSystem gdi;

private:
    kv::Resources base_;
};

}  // namespace lcdtest
