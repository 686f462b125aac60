// A board with the 2D engine model and video memory, for the engine's tests.
#pragma once

#include <memory>

#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/board.h"
#include "sim/ge2d/ge2d.h"

namespace ge2dtest {

const uint32_t kVramPhys = 0x70000000;
const uint32_t kVramSize = 4u << 20;

// The engine model and the video memory on the test rig's board; the rig fails the test at tear-down
// when anything is left or a model reported an error.
class Ge2dTest : public kvtest::RigTest {
protected:
    void SetUp() override { ASSERT_TRUE(vramOk); }
    uint16_t *Vram16() { return (uint16_t *)kv::PhysToHost(kVramPhys, kVramSize); }

    sim::Ge2d &model = board().Add(std::unique_ptr<sim::Ge2d>(new sim::Ge2d()));
    const bool vramOk = kv::BusAddRam(kVramPhys, kVramSize, "vram");
};

}  // namespace ge2dtest
