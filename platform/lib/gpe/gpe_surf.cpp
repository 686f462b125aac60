// Surfaces: pixels in system memory that the surface owns, or over memory that belongs to another
// (video memory, the graphics system's bitmaps).
#include "gpe.h"

namespace {

const int kStrideAlignment = 4;  // system-memory scan lines start on 32-bit boundaries

// Rounds up twice, first to whole bytes and then to the alignment: 33 pixels at 1 bit each need 5
// bytes and get a stride of 8.
int SystemStride(int width, EGPEFormat format) {
    int bits = width * GPEFormatBpp(format);
    int bytes = (bits + 7) / 8;
    return (bytes + kStrideAlignment - 1) / kStrideAlignment * kStrideAlignment;
}

// An undefined format has 0 bits per pixel and is rejected here too.
bool ValidSize(int width, int height, EGPEFormat format) {
    const int kMaxSide = 0x8000;  // keeps stride x height within 32 bits for every format
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && GPEFormatBpp(format) > 0;
}

}  // namespace

// Delegating first leaves a null buffer and stride 0, so a rejected size still yields a valid
// object that keeps the requested width and height; callers must test Buffer().
GPESurf::GPESurf(int width, int height, EGPEFormat format) : GPESurf(width, height, nullptr, 0, format) {
    if (!ValidSize(width, height, format)) return;
    m_nStrideBytes = SystemStride(width, format);
    // LPTR zero-fills the memory, so every pixel starts as 0.
    m_pVirtAddr = LocalAlloc(LPTR, (UINT)(m_nStrideBytes * height));
    m_fOwnsBuffer = m_pVirtAddr != nullptr;
}

// The bits are neither copied nor freed, so they must outlive the surface.
GPESurf::GPESurf(int width, int height, void *pBits, int stride, EGPEFormat format)
    : m_pVirtAddr(pBits),
      m_nStrideBytes(stride),
      m_nWidth(width),
      m_nHeight(height),
      m_eFormat(format),
      m_fInVideoMemory(0),
      m_nOffsetInVideoMemory(0),
      m_iRotate(DMDO_0),
      m_nScreenWidth(width),
      m_nScreenHeight(height),
      m_fOwnsBuffer(false) {}

GPESurf::~GPESurf() {
    if (m_fOwnsBuffer) LocalFree(m_pVirtAddr);
}

// Until this is called, the logical size equals the physical size and the rotation is DMDO_0.
void GPESurf::SetRotation(int screenWidth, int screenHeight, int iRotate) {
    m_nScreenWidth = screenWidth;
    m_nScreenHeight = screenHeight;
    m_iRotate = iRotate;
}

namespace {
// Depth alone decides: 16 bits per pixel gives 5550, never 565, and depths below 8 give the
// unknown format.
EDDGPEPixelFormat PixelFormatOf(EGPEFormat format) {
    switch (format) {
    case gpe8Bpp: return ddgpePixelFormat_8bpp;
    case gpe16Bpp: return ddgpePixelFormat_5550;
    case gpe24Bpp: return ddgpePixelFormat_24bpp;
    case gpe32Bpp: return ddgpePixelFormat_8880;
    default: return ddgpePixelFormat_UnknownFormat;
    }
}
}  // namespace

DDGPESurf::DDGPESurf(int width, int height, EGPEFormat format)
    : GPESurf(width, height, format), m_ePixelFormat(PixelFormatOf(format)) {}

DDGPESurf::DDGPESurf(int width, int height, void *pBits, int stride, EGPEFormat format)
    : GPESurf(width, height, pBits, stride, format), m_ePixelFormat(PixelFormatOf(format)) {}

DDGPESurf::~DDGPESurf() {}
