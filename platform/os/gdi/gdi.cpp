// The graphics-system stand-in.
#include "kv_gdi.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace kvgdi {

namespace {

// The driver's entry.
const WCHAR kDriverEntry[] = u"DrvEnableDriver";

// A library export as the function type it has.
template <class Fn>
Fn Export(HMODULE module, const WCHAR *name) {
    // A missing export stays null through both casts, so the caller must test the result before
    // calling it.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddressW(module, name)));
}

const ULONG kEngineVersion = 0x00010000u;
// A ROP4 carries one ROP3 code per byte, for mask bits set and clear; with both bytes equal the
// mask makes no difference.
const ROP4 kSourceCopy = 0xCCCC;

// ---- Palettes the driver creates through the engine callback ------------------------------------
struct PaletteStore {
    // Held for each lookup, insertion and removal in the map.
    std::mutex mu;
    std::map<HPALETTE, std::unique_ptr<Palette>> palettes;
};
PaletteStore &Palettes() {
    static PaletteStore *s = new PaletteStore;  // driver threads may still run at exit
    return *s;
}

HPALETTE CreatePaletteCallback(ULONG iMode, ULONG cColors, ULONG *pulColors, FLONG flRed, FLONG flGreen,
                               FLONG flBlue) {
    std::unique_ptr<Palette> p(new Palette);
    p->mode = iMode;
    // The colours are copied, so the driver's array need not outlive the call. Modes other than
    // PAL_INDEXED keep just the three masks.
    if (iMode == PAL_INDEXED && pulColors) p->colours.assign(pulColors, pulColors + cColors);
    p->red = flRed;
    p->green = flGreen;
    p->blue = flBlue;
    // The handle is the address of the Palette itself, taken before the map becomes its owner. It
    // is therefore unique for as long as the entry exists.
    HPALETTE h = reinterpret_cast<HPALETTE>(p.get());
    PaletteStore &s = Palettes();
    std::lock_guard<std::mutex> lk(s.mu);
    s.palettes[h] = std::move(p);
    return h;
}

// Erasing the entry frees the Palette, so pointers got earlier from FindPalette for this handle
// die here. An unknown handle gives FALSE.
BOOL DeletePaletteCallback(HPALETTE hpal) {
    PaletteStore &s = Palettes();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.palettes.erase(hpal) ? TRUE : FALSE;
}

// Rounds a row up to whole 32-bit words. Five pixels at 24 bits are 120 bits; (120 + 31) / 32 = 4
// words, or 16 bytes. The format is the index into the table, and one outside it counts as 0 bits,
// which gives a length of 0 that CreateMemoryBitmap rejects.
ULONG BytesPerLine(LONG cx, ULONG bmf) {
    static const ULONG kBits[] = {0, 1, 4, 8, 16, 24, 32};
    ULONG bits = bmf < sizeof kBits / sizeof kBits[0] ? kBits[bmf] : 0;
    return ((ULONG)cx * bits + 31) / 32 * 4;
}

}  // namespace

GraphicsSystem::~GraphicsSystem() { Disable(); }

template <class Fn>
Fn GraphicsSystem::Function(ULONG index) const {
    // The driver's table is searched on each call. While enabled_ is false nothing is found, so
    // the wrappers below fail quietly instead of calling into an unloaded library.
    for (ULONG i = 0; enabled_ && i < ded_.c; ++i)
        if (ded_.pdrvfn[i].iFunc == index) return reinterpret_cast<Fn>(ded_.pdrvfn[i].pfn);
    return nullptr;
}

bool GraphicsSystem::Enable(const WCHAR *dll) {
    if (enabled_) return true;
    module_ = LoadLibraryW(dll);
    if (!module_) return false;
    auto entry = Export<PFN_DrvEnableDriver>(module_, kDriverEntry);
    ENGCALLBACKS callbacks{sizeof(ENGCALLBACKS), CreatePaletteCallback, DeletePaletteCallback};
    ded_ = DRVENABLEDATA{};
    // A driver that reports success without a function table counts as failed. The library is
    // released and module_ cleared, so Enable can be tried again.
    if (!entry || !entry(kEngineVersion, sizeof ded_, &ded_, &callbacks) || !ded_.pdrvfn) {
        FreeLibrary(module_);
        module_ = nullptr;
        return false;
    }
    enabled_ = true;
    return true;
}

bool GraphicsSystem::RefreshPrimary() {
    auto enableSurface = Function<PFN_DrvEnableSurface>(INDEX_DrvEnableSurface);
    havePrimary_ = enableSurface && enableSurface(pdev_, &primary_);
    // havePrimary_ follows the latest attempt, so a failed refresh also withdraws a primary
    // surface obtained earlier.
    return havePrimary_;
}

bool GraphicsSystem::SetMode(ULONG mode) {
    auto enablePdev = Function<PFN_DrvEnablePDEV>(INDEX_DrvEnablePDEV);
    if (!enablePdev) return false;
    pdev_ = enablePdev(mode, sizeof info_, &info_);
    // Success needs both a device and its primary surface; the surface call takes the pdev_ just
    // stored.
    return pdev_ && RefreshPrimary();
}

// Teardown runs from the dependent objects to the library: bitmaps, surface, device, driver. The
// bitmaps must go while enabled_ is still true and pdev_ still set, since deleting a device bitmap
// looks up a driver function.
void GraphicsSystem::Disable() {
    if (!enabled_) return;
    while (!bitmaps_.empty()) DeleteBitmap(bitmaps_.back().get());
    if (pdev_) {
        if (auto disableSurface = Function<PFN_DrvDisableSurface>(INDEX_DrvDisableSurface)) disableSurface(pdev_);
        if (auto disablePdev = Function<PFN_DrvDisablePDEV>(INDEX_DrvDisablePDEV)) disablePdev(pdev_);
    }
    pdev_ = nullptr;
    havePrimary_ = false;
    // The driver lets its display object (and the object's threads) go before its library is unloaded;
    // a driver that cannot do so stays loaded.
    auto disableDriver = Function<PFN_DrvDisableDriver>(INDEX_DrvDisableDriver);
    // Cleared only after the last lookup, because Function returns null from here on.
    enabled_ = false;
    if (disableDriver) {
        disableDriver();
        FreeLibrary(module_);
    }
    module_ = nullptr;
}

std::vector<DISPLAYMODE> GraphicsSystem::Modes() {
    std::vector<DISPLAYMODE> modes;
    auto getModes = Function<PFN_DrvGetModes>(INDEX_DrvGetModes);
    if (!getModes) return modes;
    // Each result is used as a number of modes: the call without a buffer sizes the vector, and
    // the second fills it and sets the final length.
    modes.resize(getModes(pdev_, 0, nullptr));
    modes.resize(getModes(pdev_, (ULONG)modes.size(), modes.data()));
    return modes;
}

Bitmap *GraphicsSystem::CreateBitmap(LONG cx, LONG cy, ULONG bmf, FLONG flags) {
    auto create = Function<PFN_DrvCreateDeviceBitmap>(INDEX_DrvCreateDeviceBitmap);
    std::unique_ptr<Bitmap> b(new Bitmap);
    // Tells DeleteBitmap that the driver holds a counterpart which has to be released through its
    // own function.
    b->device = true;
    if (!create || !create(pdev_, SIZEL{cx, cy}, bmf, flags, &b->so)) return nullptr;
    // The list owns the bitmap, and the caller gets a plain pointer. It stays valid while the list
    // grows, as only the owning pointers move, and ends with DeleteBitmap or Disable.
    bitmaps_.push_back(std::move(b));
    return bitmaps_.back().get();
}

Bitmap *GraphicsSystem::CreateMemoryBitmap(LONG cx, LONG cy, ULONG bmf) {
    ULONG line = BytesPerLine(cx, bmf);
    if (cx <= 0 || cy <= 0 || line == 0) return nullptr;
    std::unique_ptr<Bitmap> b(new Bitmap);
    // Zero-filled rows, top row first: 5 by 3 pixels at 24 bits take 16 * 3 = 48 bytes. The
    // surface points into this buffer, so it must not be resized later.
    b->memory.assign((size_t)line * cy, 0);
    b->so.sizlBitmap = SIZEL{cx, cy};
    b->so.pvScan0 = b->memory.data();
    b->so.lDelta = (LONG)line;
    b->so.iBitmapFormat = bmf;
    b->so.iType = STYPE_BITMAP;
    bitmaps_.push_back(std::move(b));
    return bitmaps_.back().get();
}

void GraphicsSystem::DeleteBitmap(Bitmap *bitmap) {
    auto it = std::find_if(bitmaps_.begin(), bitmaps_.end(), [&](const std::unique_ptr<Bitmap> &b) {
        return b.get() == bitmap;
    });
    // Until here the pointer has only been compared, so null or a bitmap not in the list is
    // ignored without being read.
    if (it == bitmaps_.end()) return;
    if (bitmap->device) {
        // The driver has to be called before the erase, because the surface it receives is part of
        // the Bitmap.
        if (auto del = Function<PFN_DrvDeleteDeviceBitmap>(INDEX_DrvDeleteDeviceBitmap)) del(&bitmap->so);
    }
    bitmaps_.erase(it);
}

namespace {
// A clip object for a list of rectangles (none: no clipping).
struct Clip {
    CLIPOBJ co{};
    // For several rectangles the clip object points into the caller's vector, which must outlive
    // it and stay unchanged. Blt and Line meet this by using the request's own list during a
    // single driver call.
    explicit Clip(const std::vector<RECTL> &rects) {
        if (rects.empty()) {
            co.iDComplexity = DC_TRIVIAL;
        } else if (rects.size() == 1) {
            co.iDComplexity = DC_RECT;
            co.rclBounds = rects[0];
        } else {
            co.iDComplexity = DC_COMPLEX;
            co.c = (ULONG)rects.size();
            co.prcl = rects.data();
        }
    }
};
}  // namespace

bool GraphicsSystem::Blt(const BltRequest &r) {
    auto bitBlt = Function<PFN_DrvBitBlt>(INDEX_DrvBitBlt);
    if (!bitBlt) return false;
    Clip clip(r.clip);
    // The table, rectangle and points are passed as local copies, so the request stays as it was
    // whatever the driver writes to them. An empty table is sent as no translation at all.
    std::vector<ULONG> table = r.xlate;
    XLATEOBJ xlate{XO_TABLE, (ULONG)table.size(), table.data()};
    BRUSHOBJ brush{r.solidColor};
    RECTL rc = r.rcDst;
    POINTL src = r.ptSrc, mask = r.ptMask;
    return bitBlt(r.dst, r.src, r.mask, &clip.co, table.empty() ? nullptr : &xlate, &rc, &src, &mask, &brush,
                  nullptr, r.rop4) != FALSE;
}

// No source is set; the colour reaches the driver through the brush, and rop4 decides how it
// combines with the destination.
bool GraphicsSystem::Fill(SURFOBJ *dst, const RECTL &rc, ULONG colour, ROP4 rop4) {
    BltRequest r;
    r.dst = dst;
    r.rcDst = rc;
    r.rop4 = rop4;
    r.solidColor = colour;
    return Blt(r);
}

bool GraphicsSystem::Copy(SURFOBJ *dst, const RECTL &rc, SURFOBJ *src, POINTL ptSrc) {
    BltRequest r;
    r.dst = dst;
    r.rcDst = rc;
    r.src = src;
    r.ptSrc = ptSrc;
    r.rop4 = kSourceCopy;
    return Blt(r);
}

bool GraphicsSystem::Line(const LineRequest &r) {
    auto stroke = Function<PFN_DrvStrokePath>(INDEX_DrvStrokePath);
    if (!stroke) return false;
    Clip clip(r.clip);
    PATHOBJ path{(ULONG)r.points.size(), r.points.data()};
    BRUSHOBJ brush{r.colour};
    LINEATTRS attrs{0, r.styleMask, r.styleState};
    return stroke(r.dst, &path, &clip.co, &brush, &attrs, r.mix) != FALSE;
}

// Entries replace the palette from index first onwards: first = 10 with four entries covers 10 to
// 13.
bool GraphicsSystem::SetPalette(ULONG first, const std::vector<PALETTEENTRY> &entries) {
    auto setPalette = Function<PFN_DrvSetPalette>(INDEX_DrvSetPalette);
    return setPalette && setPalette(pdev_, entries.data(), first, (ULONG)entries.size());
}

bool GraphicsSystem::SetPointerShape(Bitmap *mask, Bitmap *colour, LONG xHot, LONG yHot, LONG x, LONG y) {
    auto setShape = Function<PFN_DrvSetPointerShape>(INDEX_DrvSetPointerShape);
    // Either bitmap may be null and is then passed on as a null surface. Only SPS_ACCEPT_NOEXCLUDE
    // counts as success.
    return setShape && setShape(Primary(), mask ? &mask->so : nullptr, colour ? &colour->so : nullptr, nullptr,
                                xHot, yHot, x, y) == SPS_ACCEPT_NOEXCLUDE;
}

void GraphicsSystem::MovePointer(LONG x, LONG y) {
    if (auto move = Function<PFN_DrvMovePointer>(INDEX_DrvMovePointer)) move(Primary(), x, y);
}

// A driver without DrvEscape gives 0, the same value as an escape that returns 0.
ULONG GraphicsSystem::Escape(ULONG code, ULONG cjIn, PVOID in, ULONG cjOut, PVOID out) {
    auto escape = Function<PFN_DrvEscape>(INDEX_DrvEscape);
    return escape ? escape(Primary(), code, cjIn, in, cjOut, out) : 0;
}

// The state travels in the output buffer with no input. It is this function's own copy, so a value
// the driver writes back is dropped.
ULONG GraphicsSystem::PowerSet(DWORD state) { return Escape(IOCTL_POWER_SET, 0, nullptr, sizeof state, &state); }

ULONG GraphicsSystem::PowerGet(DWORD *state) {
    return Escape(IOCTL_POWER_GET, 0, nullptr, sizeof *state, state);
}

ULONG GraphicsSystem::PowerQuery(DWORD state) {
    return Escape(IOCTL_POWER_QUERY, 0, nullptr, sizeof state, &state);
}

ULONG GraphicsSystem::PowerCapabilities(POWER_CAPABILITIES *caps) {
    return Escape(IOCTL_POWER_CAPABILITIES, 0, nullptr, sizeof *caps, caps);
}

// The rotation code travels in the input-length argument.
ULONG GraphicsSystem::SetRotation(ULONG code) {
    ULONG r = Escape(ESCAPE_SET_ROTATION, code, nullptr, 0, nullptr);
    // A result of 0 is taken as acceptance. The primary surface is then fetched again so that
    // primary_ describes the rotated screen; without a device there is none to fetch.
    if (r == 0 && pdev_) RefreshPrimary();
    return r;
}

ULONG GraphicsSystem::GetRotation(DWORD *value) {
    return Escape(ESCAPE_GET_ROTATION, 0, nullptr, sizeof *value, value);
}

// The lock covers the lookup, not later use of the result: the pointer is good only until the
// driver deletes that palette.
const Palette *GraphicsSystem::FindPalette(HPALETTE hpal) {
    PaletteStore &s = Palettes();
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.palettes.find(hpal);
    return it == s.palettes.end() ? nullptr : it->second.get();
}

}  // namespace kvgdi
