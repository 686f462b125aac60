// Pixel access and raster operations of the software drawing routines.
#pragma once

#include <string.h>

#include "gpe.h"

namespace gpe {

// Bits of the value of a pixel of bpp bits (all 32 for 32 bits per pixel).
inline ULONG PixelMask(int bpp) { return bpp >= 32 ? 0xFFFFFFFFu : (1u << bpp) - 1; }

// Pixel x of a scan line; pixels of less than 8 bits are packed from the most significant bit down.
inline ULONG ReadPixel(const BYTE *row, LONG x, int bpp) {
    switch (bpp) {
    case 1: return (row[x >> 3] >> (7 - (x & 7))) & 0x1;
    case 2: return (row[x >> 2] >> (6 - 2 * (x & 3))) & 0x3;
    case 4: return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    case 8: return row[x];
    case 16: {
        USHORT v;
        memcpy(&v, row + 2 * x, sizeof v);
        return v;
    }
    case 24: {
        const BYTE *p = row + 3 * x;
        return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16);
    }
    case 32: {
        ULONG v;
        memcpy(&v, row + 4 * x, sizeof v);
        return v;
    }
    default: return 0;
    }
}

inline void WritePixel(BYTE *row, LONG x, int bpp, ULONG v) {
    switch (bpp) {
    case 1: {
        BYTE bit = (BYTE)(0x80u >> (x & 7));
        row[x >> 3] = (BYTE)((v & 1) ? (row[x >> 3] | bit) : (row[x >> 3] & ~bit));
        break;
    }
    case 2: {
        int shift = 6 - 2 * (x & 3);
        row[x >> 2] = (BYTE)((row[x >> 2] & ~(0x3u << shift)) | ((v & 0x3u) << shift));
        break;
    }
    case 4: {
        int shift = (x & 1) ? 0 : 4;
        row[x >> 1] = (BYTE)((row[x >> 1] & ~(0xFu << shift)) | ((v & 0xFu) << shift));
        break;
    }
    case 8: row[x] = (BYTE)v; break;
    case 16: {
        USHORT s = (USHORT)v;
        memcpy(row + 2 * x, &s, sizeof s);
        break;
    }
    case 24: {
        BYTE *p = row + 3 * x;
        p[0] = (BYTE)v;
        p[1] = (BYTE)(v >> 8);
        p[2] = (BYTE)(v >> 16);
        break;
    }
    case 32: memcpy(row + 4 * x, &v, sizeof v); break;
    default: break;
    }
}

// A rop3 on bit vectors: bit (P << 2 | S << 1 | D) of the code is the result for those inputs.
inline ULONG Rop3(ULONG rop3, ULONG p, ULONG s, ULONG d) {
    switch (rop3) {
    case 0x00: return 0;
    case 0xFF: return 0xFFFFFFFFu;
    case 0xCC: return s;
    case 0xF0: return p;
    case 0xAA: return d;
    case 0x88: return s & d;
    case 0xEE: return s | d;
    case 0x66: return s ^ d;
    case 0x33: return ~s;
    case 0x55: return ~d;
    case 0x5A: return p ^ d;
    case 0x44: return s & ~d;
    case 0x11: return ~(s | d);
    case 0x22: return ~s & d;
    case 0xBB: return ~s | d;
    case 0x99: return ~(s ^ d);
    default: break;
    }
    ULONG r = 0;
    if (rop3 & 0x01) r |= ~p & ~s & ~d;
    if (rop3 & 0x02) r |= ~p & ~s & d;
    if (rop3 & 0x04) r |= ~p & s & ~d;
    if (rop3 & 0x08) r |= ~p & s & d;
    if (rop3 & 0x10) r |= p & ~s & ~d;
    if (rop3 & 0x20) r |= p & ~s & d;
    if (rop3 & 0x40) r |= p & s & ~d;
    if (rop3 & 0x80) r |= p & s & d;
    return r;
}

inline bool Rop3UsesSource(ULONG rop3) { return ((rop3 >> 2) ^ rop3) & 0x33; }
inline bool Rop3UsesPattern(ULONG rop3) { return ((rop3 >> 4) ^ rop3) & 0x0F; }
inline bool Rop3UsesDest(ULONG rop3) { return ((rop3 >> 1) ^ rop3) & 0x55; }

// A rop2 (1 ... 16) of pen P and destination D: bit (P << 1 | D) of code - 1 is the result.
inline ULONG Rop2(ULONG rop2, ULONG p, ULONG d) {
    if (rop2 < R2_BLACK || rop2 > R2_WHITE) return d;
    ULONG t = rop2 - 1, r = 0;
    if (t & 0x1) r |= ~p & ~d;
    if (t & 0x2) r |= ~p & d;
    if (t & 0x4) r |= p & ~d;
    if (t & 0x8) r |= p & d;
    return r;
}

}  // namespace gpe
