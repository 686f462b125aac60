// What the two ethmac fixtures share: the adapter's station address, the patterned test frames and the
// board's EMAC, PHY and cable made ready for a link.
#pragma once

#include <cstring>
#include <vector>

#include "ce_types.h"
#include "sim/board.h"
#include "sim/emac/emac_board.h"

namespace ethmactest {

const BYTE kMac[6] = {0x00, 0x12, 0x34, 0x56, 0x78, 0x9a};

// A frame of size bytes: byte i is seed + i * step; from 12 bytes on it carries dest as its destination
// and the source 02-00-00-00-<sourceTag>-<seed>.
inline std::vector<BYTE> PatternFrame(size_t size, BYTE seed, size_t step, const BYTE *dest, BYTE sourceTag) {
    std::vector<BYTE> f(size);
    for (size_t i = 0; i < size; i++) f[i] = BYTE(seed + i * step);
    if (size >= 12) {
        memcpy(f.data(), dest, 6);
        const BYTE src[6] = {0x02, 0, 0, 0, sourceTag, seed};
        memcpy(f.data() + 6, src, 6);
    }
    return f;
}

// The EMAC, PHY and cable on the board, the cable plugged in and autonegotiation done at once.
inline sim::EmacDevices AddLinkedEmac(sim::Board &board) {
    sim::EmacDevices d = sim::AddEmacDevices(board);
    d.wire.Plug(true);
    d.phy.SetAutonegMs(0);
    return d;
}

}  // namespace ethmactest
