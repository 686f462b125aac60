// The display as the graphics system enables it (DrvEnableDriver) on a board with the LCD controller,
// the video memory and the 2D engine, with helpers to look at surfaces in video memory and at the
// commands the engine ran.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpe.h"
#include "lcdgfx_fixture.h"
#include "sim/ge2d/ge2d.h"

namespace accel {

using lcdtest::kVramPhys;
using Mode = sim::Ge2d::Mode;
using Command = sim::Ge2d::Command;

// A blit command's words.
enum { kHeight = 2, kWidth = 3, kSrcY = 4, kSrcX = 5, kDstY = 6, kDstX = 7, kOp = 10 };
// A line command's words.
enum { kY0 = 2, kX0 = 3, kY1 = 4, kX1 = 5, kPattern = 7, kColour = 8, kLineOp = 9 };

const char kFifoTimeout[] = "WaitForHWFifoEmpty: FIFO not empty even after the interrupt !";

class BoardDisplay : public kvtest::RigTest {
protected:
    BoardDisplay() : kvtest::RigTest(lcdtest::kFastClock) {}
    void SetUp() override {
        lcdc = &sim::AddLcdcDevices(board);
        ge = &board.Add(std::unique_ptr<sim::Ge2d>(new sim::Ge2d()));
        rig.AtFinish([this] { gdi.Disable(); });
        LoadRegistry(lcdtest::PanelImage());
        kv::LogClear();
    }

    void LoadRegistry(const std::string &text) { ASSERT_TRUE(rig.LoadImage(text)) << rig.Error(); }
    // Loads the library, so that its exports can be called before (or without) the graphics system. A
    // display object that only a direct GetGPE created is never deleted, so this reference is kept for
    // the process and the library's load is part of the rig's baseline.
    bool Load() {
        if (!keep_) {
            kv::Resources before = kv::Snapshot();
            keep_ = LoadLibraryW(lcdtest::kDll);
            rig.Keep(before);
        }
        return keep_ != nullptr;
    }
    // Enables the driver as the graphics system does.
    bool Start() { return Load() && gdi.Enable(lcdtest::kDll) && gdi.SetMode(0); }
    template <class Fn>
    Fn Export(const char16_t *name) {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddressW(keep_, name)));
    }
    // The display object (the driver's GetGPE).
    GPE *Display() { return lcdtest::DriverDisplay(keep_); }

    // A surface in video memory (the engine's) or in system memory (the software's), with pixels that
    // differ everywhere.
    SURFOBJ *Vram(LONG cx, LONG cy) {
        kvgdi::Bitmap *b = gdi.CreateBitmap(cx, cy, BMF_16BPP, GPE_REQUIRE_VIDEO_MEMORY);
        EXPECT_NE(b, nullptr);
        if (!b) return nullptr;
        EXPECT_GE(VramOffset(b->so), 0);
        Paint(&b->so);
        return &b->so;
    }
    SURFOBJ *Memory(LONG cx, LONG cy) {
        kvgdi::Bitmap *b = gdi.CreateMemoryBitmap(cx, cy, BMF_16BPP);
        EXPECT_NE(b, nullptr);
        if (!b) return nullptr;
        Paint(&b->so);
        return &b->so;
    }
    static uint16_t &Px(SURFOBJ *so, LONG x, LONG y) {
        return reinterpret_cast<uint16_t *>(static_cast<BYTE *>(so->pvScan0) + y * so->lDelta)[x];
    }
    static uint16_t Pattern(LONG x, LONG y) { return (uint16_t)(x * 7 + y * 131 + 0x1234); }
    static void Paint(SURFOBJ *so, uint16_t salt = 0) {
        for (LONG y = 0; y < so->sizlBitmap.cy; ++y)
            for (LONG x = 0; x < so->sizlBitmap.cx; ++x) Px(so, x, y) = (uint16_t)(Pattern(x, y) ^ salt);
    }
    static std::vector<uint16_t> Pixels(SURFOBJ *so) {
        std::vector<uint16_t> v;
        for (LONG y = 0; y < so->sizlBitmap.cy; ++y)
            for (LONG x = 0; x < so->sizlBitmap.cx; ++x) v.push_back(Px(so, x, y));
        return v;
    }
    static long VramOffset(const SURFOBJ &so) {
        uint32_t phys = 0;
        if (!kv::HostToPhys(so.pvScan0, &phys) || phys < kVramPhys || phys >= kVramPhys + sim::lcdc::VRAM_SIZE)
            return -1;
        return (long)(phys - kVramPhys);
    }
    // Engine coordinates of a surface's pixel (x, y).
    static LONG EngineX(const SURFOBJ &so, LONG x) { return VramOffset(so) % so.lDelta / 2 + x; }
    static LONG EngineY(const SURFOBJ &so, LONG y) { return VramOffset(so) / so.lDelta + y; }

    bool Copy(SURFOBJ *dst, RECTL rc, SURFOBJ *src, POINTL pt, ROP4 rop4 = 0xCCCC,
              const std::vector<RECTL> &clip = {}) {
        kvgdi::BltRequest r;
        r.dst = dst;
        r.rcDst = rc;
        r.src = src;
        r.ptSrc = pt;
        r.rop4 = rop4;
        r.clip = clip;
        return gdi.Blt(r);
    }
    size_t Ran() const { return ge->Executed().size(); }
    std::vector<Command> RanSince(size_t n) const {
        std::vector<Command> all = ge->Executed();
        return std::vector<Command>(all.begin() + (long)n, all.end());
    }
    // Releases a stalled engine as soon as the driver reports a FIFO that did not drain.
    std::thread ReleaseOnTimeout() {
        return std::thread([this] {
            kv::WaitUntil([] { return kv::LogContains(kFifoTimeout); }, 10000);
            ge->SetMode(Mode::Immediate);
        });
    }

    sim::Board &board = rig.board();
    sim::Lcdc *lcdc = nullptr;
    sim::Ge2d *ge = nullptr;
    kvgdi::GraphicsSystem gdi;

private:
    HMODULE keep_ = nullptr;
};

}  // namespace accel
