// The graphics-system stand-in: what the graphics system does with a display driver, reduced to the
// calls the tests and the board simulator need. It loads the driver library, enables it through the
// driver's DrvEnableDriver, enables a mode and the
// primary surface, allocates bitmaps, draws blits and lines, moves and shapes the pointer, and sends
// driver escapes, the power manager's requests among them. It reaches the driver only through the table
// of driver functions; palettes the driver creates are kept here and can be inspected.
#pragma once

#include <memory>
#include <vector>

#include "ce_platform.h"
#include "ce_power.h"
#include "gpe_ddi.h"

namespace kvgdi {

// A bitmap of the graphics system: a surface the driver allocated, or memory of the graphics system.
struct Bitmap {
    SURFOBJ so{};
    std::vector<BYTE> memory;  // memory bitmaps only
    bool device = false;
};

struct Palette {
    ULONG mode = 0;               // PAL_INDEXED or PAL_BITFIELDS
    std::vector<ULONG> colours;   // indexed: {red, green, blue, flags} bytes per entry
    ULONG red = 0, green = 0, blue = 0;
};

struct BltRequest {
    SURFOBJ *dst = nullptr;
    RECTL rcDst{};
    SURFOBJ *src = nullptr;
    POINTL ptSrc{};
    SURFOBJ *mask = nullptr;
    POINTL ptMask{};
    ROP4 rop4 = 0xCCCC;
    ULONG solidColor = BRUSH_NOT_SOLID;
    std::vector<RECTL> clip;    // empty: no clipping
    std::vector<ULONG> xlate;   // empty: no colour translation
};

struct LineRequest {
    SURFOBJ *dst = nullptr;
    std::vector<POINTL> points;  // a polyline; the last point is not drawn
    ULONG colour = 0;
    MIX mix = (R2_COPYPEN << 8) | R2_COPYPEN;
    ULONG styleMask = 0;         // 0: solid
    ULONG styleState = 0;
    std::vector<RECTL> clip;
};

class GraphicsSystem {
public:
    GraphicsSystem() = default;
    ~GraphicsSystem();
    GraphicsSystem(const GraphicsSystem &) = delete;
    GraphicsSystem &operator=(const GraphicsSystem &) = delete;

    // Loads the library and enables the driver through its DrvEnableDriver.
    bool Enable(const WCHAR *dll = u"lcdgfx.dll");
    // Enables the mode and the primary surface.
    bool SetMode(ULONG mode = 0);
    // Leaves the mode, deletes the bitmaps still allocated, disables the driver (its display object
    // goes) and unloads the library.
    void Disable();

    bool Enabled() const { return enabled_; }
    HMODULE Module() const { return module_; }
    const DEVINFO &Info() const { return info_; }
    SURFOBJ *Primary() { return havePrimary_ ? &primary_ : nullptr; }
    std::vector<DISPLAYMODE> Modes();

    Bitmap *CreateBitmap(LONG cx, LONG cy, ULONG bmf, FLONG flags = 0);
    Bitmap *CreateMemoryBitmap(LONG cx, LONG cy, ULONG bmf);
    void DeleteBitmap(Bitmap *bitmap);

    bool Blt(const BltRequest &r);
    bool Fill(SURFOBJ *dst, const RECTL &rc, ULONG colour, ROP4 rop4 = 0xF0F0);
    bool Copy(SURFOBJ *dst, const RECTL &rc, SURFOBJ *src, POINTL ptSrc);
    bool Line(const LineRequest &r);
    bool SetPalette(ULONG first, const std::vector<PALETTEENTRY> &entries);

    // mask: 1 bit per pixel, twice the pointer's height; null hides the pointer.
    bool SetPointerShape(Bitmap *mask, Bitmap *colour, LONG xHot, LONG yHot, LONG x = -1, LONG y = -1);
    void MovePointer(LONG x, LONG y);

    ULONG Escape(ULONG code, ULONG cjIn, PVOID in, ULONG cjOut, PVOID out);
    // The power manager's requests, through the escape.
    ULONG PowerSet(DWORD state);
    ULONG PowerGet(DWORD *state);
    ULONG PowerQuery(DWORD state);
    ULONG PowerCapabilities(POWER_CAPABILITIES *caps);
    // Rotation through the escape; on success the primary surface is enabled again at its new size.
    ULONG SetRotation(ULONG code);
    ULONG GetRotation(DWORD *value);

    // A palette the driver created through the engine callback; null when unknown.
    static const Palette *FindPalette(HPALETTE hpal);

private:
    template <class Fn>
    Fn Function(ULONG index) const;
    bool RefreshPrimary();

    HMODULE module_ = nullptr;
    bool enabled_ = false;
    DRVENABLEDATA ded_{};
    DHPDEV pdev_ = nullptr;
    DEVINFO info_{};
    SURFOBJ primary_{};
    bool havePrimary_ = false;
    std::vector<std::unique_ptr<Bitmap>> bitmaps_;
};

}  // namespace kvgdi
