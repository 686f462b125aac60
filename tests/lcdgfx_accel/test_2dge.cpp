// The 2D engine object against the engine model: Configure, Push and the FIFO count, the FIFO and busy
// waits (interrupt and polling, stalled engine, tick wrap), the clip registers, construction failures.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "LCDC2DGE.h"
#include "ge2d_rig.h"

namespace {

using Mode = sim::Ge2d::Mode;
using ge2dtest::kVramPhys;

const WORD kBlt[GE2D_BLT_CMD_WORDS] = {0, 6, 4, 4, 0, 0, 8, 0, 36, 2, 0, 180};
const WORD kLine[GE2D_LINE_CMD_WORDS] = {8, 9, 3, 0, 3, 9, 1, 0xFFFF, 0x1F, 0, 0xD5};

class Engine2D : public ge2dtest::Ge2dTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(Ge2dTest::SetUp());
        kv::LogClear();
    }
    // The engine object goes before the rig checks what is left.
    void TearDown() override {
        ge.reset();
        Ge2dTest::TearDown();
    }
    LCDC2DGE &Make(BOOL useInterrupt = TRUE) {
        ge.reset(new LCDC2DGE(nullptr, useInterrupt));
        return *ge;
    }
    // The engine stays stalled until the push has had time to start waiting, then drains on its own
    // thread: the push's wait really happens, however busy the host is.
    BOOL PushWhileTheEngineStartsLate(const WORD *cmd, DWORD words) {
        model.SetMode(Mode::Stalled);
        std::thread starter([this] {
            Sleep(kEngineStartDelayMs);
            model.SetMode(Mode::Deferred);
        });
        BOOL pushed = ge->Push(cmd, words, TRUE);
        starter.join();
        return pushed;
    }
    static const DWORD kEngineStartDelayMs = 20;
    LCDC2DGE &MakeConfigured(BOOL useInterrupt = TRUE) {
        Make(useInterrupt).Configure(GE2D_FORMAT_16BPP, 1024, 16, kVramPhys);
        EXPECT_TRUE(ge->IsUsable());
        return *ge;
    }
    // Fills the stalled FIFO with five blits: 60 of the 64 entries.
    void FillFifo() {
        model.SetMode(Mode::Stalled);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(ge->Push(kBlt, GE2D_BLT_CMD_WORDS, TRUE));
        ASSERT_EQ(model.FifoWords(), 60u);
    }
    unsigned Writes(uint32_t offset) {
        unsigned n = 0;
        for (const auto &a : model.Log()) n += a.write && a.offset == offset;
        return n;
    }

    std::unique_ptr<LCDC2DGE> ge;
};

struct ConfigCase {
    DWORD format, width, bus, phys;
    uint32_t geometry;  // expected register; kKeep: unchanged
    uint32_t vramBase;
    bool usable;
    const char *message;  // expected in the log, or null for none
};
const uint32_t kKeep = 0xDEAD;

const ConfigCase kConfigs[] = {
    {GE2D_FORMAT_16BPP, 512, 8, 0x70000000, 0x0, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 512, 16, 0x70000000, 0x4, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 512, 32, 0x70000000, 0x8, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 1024, 8, 0x70000000, 0x1, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 1024, 16, 0x70000000, 0x5, 0x700, true, nullptr},
    {GE2D_FORMAT_8BPP, 1024, 32, 0x70000000, 0x9, 0x700, true, nullptr},
    {GE2D_FORMAT_32BPP, 2048, 16, 0x70000000, 0x6, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 2048, 32, 0x70000000, 0xA, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 256, 8, 0x70000000, 0x3, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 256, 32, 0x70000000, 0xB, 0x700, true, nullptr},
    {GE2D_FORMAT_16BPP, 640, 16, 0x70000000, kKeep, 0x700, false, "Invalid 2DGE configuration ! Review Bus Width and Video Mem width\r\n"},
    {GE2D_FORMAT_16BPP, 640, 32, 0x70000000, kKeep, 0x700, false, "Invalid 2DGE configuration"},
    {GE2D_FORMAT_16BPP, 1024, 24, 0x70000000, kKeep, 0x700, false, "Invalid 2DGE configuration"},
    {GE2D_FORMAT_16BPP, 1024, 16, 0x70100000, 0x5, 0x701, true, nullptr},
    {GE2D_FORMAT_16BPP, 1024, 16, 0x70080000, 0x5, 0x700, false,
     "LCDC2DGE::Configure !!! WARNING !!! Video RAM should be 1 MB aligned \r\n"},
    {GE2D_FORMAT_24BPP, 1024, 16, 0x70000000, 0x5, 0x700, false, "24 BPP format selected !!! not yet implemented !\r\n"},
};

TEST_F(Engine2D, ConfigureTable) {
    LCDC2DGE &e = Make();
    for (const ConfigCase &c : kConfigs) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + " " + std::to_string(c.bus) +
                     " " + std::to_string(c.phys));
        kv::BusWrite(sim::ge2d::BASE + sim::ge2d::GEOMETRY, kKeep, 4);
        kv::LogClear();
        model.LogClear();
        model.LogEnable(true);
        e.Configure(c.format, c.width, c.bus, c.phys);
        model.LogEnable(false);
        // Format, enable, base, geometry (when valid), interrupt enable: in this order.
        std::vector<uint32_t> order;
        for (const auto &a : model.Log())
            if (a.write) order.push_back(a.offset);
        std::vector<uint32_t> expectedOrder = {sim::ge2d::PIXEL_FORMAT, sim::ge2d::CONTROL, sim::ge2d::VRAM_BASE};
        if (c.geometry != kKeep) expectedOrder.push_back(sim::ge2d::GEOMETRY);
        expectedOrder.push_back(sim::ge2d::INT_ENABLE);
        EXPECT_EQ(order, expectedOrder);
        EXPECT_EQ(model.Geometry(), c.geometry);
        EXPECT_EQ(model.VramBase(), c.vramBase);
        EXPECT_EQ(model.PixelFormat(), c.format);
        EXPECT_EQ(kv::BusRead(sim::ge2d::BASE + sim::ge2d::CONTROL, 4), 0x80000000u);
        EXPECT_EQ(kv::BusRead(sim::ge2d::BASE + sim::ge2d::INT_ENABLE, 4), 1u);
        EXPECT_EQ(e.IsUsable() != FALSE, c.usable);
        if (c.message) {
            EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
        } else {
            EXPECT_EQ(kv::LogText(), "");
        }
        // An unusable set-up takes no commands; the next valid Configure makes the engine usable again.
        EXPECT_EQ(e.Push(kBlt, GE2D_BLT_CMD_WORDS, TRUE) != FALSE, c.usable);
    }
    e.Configure(GE2D_FORMAT_16BPP, 1024, 16, kVramPhys);
    EXPECT_TRUE(e.IsUsable());
}

TEST_F(Engine2D, ConstructionStartsTheClockAndBindsInterrupt23) {
    kv::Resources before = kv::Snapshot();
    Make();
    EXPECT_TRUE(board().pmc().PeripheralClockOn(23));
    kv::Resources after = kv::Snapshot();
    EXPECT_EQ(after.n[kv::RES_SYSINTRS] - before.n[kv::RES_SYSINTRS], 1);
    EXPECT_EQ(after.n[kv::RES_INTR_BINDINGS] - before.n[kv::RES_INTR_BINDINGS], 1);
    EXPECT_EQ(after.n[kv::RES_MAPPINGS] - before.n[kv::RES_MAPPINGS], 2);
    EXPECT_TRUE(kv::LogContains("-> LCDC2DGE constructor"));
    EXPECT_TRUE(kv::LogContains("<- LCDC2DGE constructor"));
    // Without the interrupt nothing of it is taken and Configure leaves interrupt enable alone.
    ge.reset();
    before = kv::Snapshot();
    Make(FALSE).Configure(GE2D_FORMAT_16BPP, 1024, 16, kVramPhys);
    after = kv::Snapshot();
    EXPECT_EQ(after.n[kv::RES_SYSINTRS], before.n[kv::RES_SYSINTRS]);
    EXPECT_EQ(kv::BusRead(sim::ge2d::BASE + sim::ge2d::INT_ENABLE, 4), 0u);
}

struct MapFailure {
    unsigned nth;
    const char *message;
    bool clockOn;
};

TEST_F(Engine2D, MappingFailuresDisableTheEngine) {
    const MapFailure cases[] = {
        {1, "Unable to remap PMC ! Hardware Acceleration is disabled\r\n", false},
        {2, "Unable to remap 2DGE ! Hardware Acceleration is disabled\r\n", true},
    };
    for (const MapFailure &c : cases) {
        SCOPED_TRACE(c.nth);
        board().pmc().Reset();
        kv::LogClear();
        kv::FaultFailNth("MmMapIoSpace", c.nth);
        LCDC2DGE &e = Make();
        EXPECT_TRUE(kv::LogContains(c.message));
        EXPECT_EQ(board().pmc().PeripheralClockOn(23), c.clockOn);
        e.Configure(GE2D_FORMAT_16BPP, 1024, 16, kVramPhys);
        EXPECT_FALSE(e.IsUsable());
        EXPECT_FALSE(e.Push(kBlt, GE2D_BLT_CMD_WORDS, TRUE));
        EXPECT_FALSE(e.WaitForHWFifoEmpty(TRUE));
        EXPECT_FALSE(e.WaitWhileBusy(3, 50));
        EXPECT_FALSE(e.SetClipRect(0, 0, 1, 1));
        EXPECT_FALSE(e.EnableClip(TRUE));
        EXPECT_EQ(model.WordsWritten(), 0u);
        ge.reset();
        EXPECT_EQ(kv::ResourceDiff(rig.Baseline(), kv::Snapshot()), "");
    }
}

struct IntrFailure {
    const char *site;
    const char *message;
};

// Each failure of the interrupt set-up releases what was taken and leaves a polling engine that works.
TEST_F(Engine2D, InterruptSetUpFailureFallsBackToPolling) {
    const IntrFailure cases[] = {
        {"IOCTL_HAL_REQUEST_SYSINTR", "Unable to request Sysintr for LCDC !\r\n"},
        {"CreateEventW", "Unable to create event for LCDC interrupt!\r\n"},
        {"InterruptInitialize", "Failed to initialize LCDC interrupt!\r\n"},
    };
    for (const IntrFailure &c : cases) {
        SCOPED_TRACE(c.site);
        kv::LogClear();
        kv::FaultFailNth(c.site, 1);
        kv::Resources before = kv::Snapshot();
        MakeConfigured();
        kv::Resources after = kv::Snapshot();
        EXPECT_TRUE(kv::LogContains(c.message));
        EXPECT_EQ(after.n[kv::RES_SYSINTRS], before.n[kv::RES_SYSINTRS]);
        EXPECT_EQ(after.n[kv::RES_HANDLES], before.n[kv::RES_HANDLES]);
        EXPECT_EQ(after.n[kv::RES_INTR_BINDINGS], before.n[kv::RES_INTR_BINDINGS]);
        EXPECT_EQ(kv::BusRead(sim::ge2d::BASE + sim::ge2d::INT_ENABLE, 4), 0u);

        // Polling: a full FIFO in deferred mode drains without any interrupt acknowledge.
        model.LogClear();
        model.LogEnable(true);
        FillFifo();
        model.SetCommandTimeUs(100);
        EXPECT_TRUE(PushWhileTheEngineStartsLate(kBlt, GE2D_BLT_CMD_WORDS));
        model.LogEnable(false);
        EXPECT_EQ(Writes(sim::ge2d::INT_ACK), 0u);
        ASSERT_TRUE(kv::WaitUntil([&] { return model.Executed().size() == 6; }));
        EXPECT_EQ(model.Overflows(), 0u);
        ge.reset();
        model.SetMode(Mode::Immediate);
        model.ClearExecuted();
    }
}

TEST_F(Engine2D, PushCountsFreeEntriesAndWaitsOnTheInterrupt) {
    MakeConfigured();
    FillFifo();
    model.SetCommandTimeUs(300);
    model.LogEnable(true);
    // Four entries left: the next blit waits for the FIFO to drain instead of overflowing it.
    EXPECT_TRUE(PushWhileTheEngineStartsLate(kBlt, GE2D_BLT_CMD_WORDS));
    EXPECT_GE(Writes(sim::ge2d::INT_ACK), 1u);
    ASSERT_TRUE(kv::WaitUntil([&] { return model.Executed().size() == 6; }));
    EXPECT_EQ(model.Overflows(), 0u);
    // An empty FIFO status resets the count: 64 more words go in while the engine is stalled.
    model.SetMode(Mode::Stalled);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ge->Push(kBlt, GE2D_BLT_CMD_WORDS, FALSE));
    EXPECT_TRUE(ge->Push(kLine, GE2D_LINE_CMD_WORDS, FALSE));
    EXPECT_EQ(model.FifoWords(), 59u);
    EXPECT_EQ(model.Overflows(), 0u);
    model.SetMode(Mode::Immediate);
    std::vector<sim::Ge2d::Command> done = model.Executed();
    ASSERT_EQ(done.size(), 11u);
    EXPECT_EQ(done.back(), sim::Ge2d::Command(kLine, kLine + GE2D_LINE_CMD_WORDS));
}

TEST_F(Engine2D, PushRejectsOtherLengths) {
    LCDC2DGE &e = MakeConfigured();
    for (DWORD count : {0u, 1u, 10u, 13u, 64u}) {
        kv::LogClear();
        EXPECT_FALSE(e.Push(kBlt, count, TRUE)) << count;
        EXPECT_TRUE(kv::LogContains("FIFO::Push : Unknown CMD!\r\n"));
    }
    EXPECT_EQ(model.WordsWritten(), 0u);
    EXPECT_TRUE(e.Push(kLine, GE2D_LINE_CMD_WORDS, TRUE));
    EXPECT_EQ(model.WordsWritten(), GE2D_LINE_CMD_WORDS);
}

struct StallCase {
    const char *what;
    BOOL constructWithInterrupt;
    BOOL pushWithInterrupt;
    DWORD startTick;
};

// A stalled engine: the push gives up after about 100 ms of the (fast) clock, also across the tick wrap.
TEST_F(Engine2D, StalledFifoFailsThePushAfter100ms) {
    const StallCase cases[] = {
        {"interrupt", TRUE, TRUE, 1000},
        {"polling", TRUE, FALSE, 1000},
        {"no interrupt", FALSE, TRUE, 1000},
        {"tick wrap", TRUE, TRUE, 0xFFFFFFC0u},
        {"tick wrap polling", FALSE, FALSE, 0xFFFFFFC0u},
    };
    kv::ClockSetScale(4);  // slow enough that the upper bound holds on a busy host
    for (const StallCase &c : cases) {
        SCOPED_TRACE(c.what);
        MakeConfigured(c.constructWithInterrupt);
        FillFifo();
        kv::LogClear();
        kv::ClockSetTick(c.startTick);
        DWORD start = GetTickCount();
        EXPECT_FALSE(ge->Push(kBlt, GE2D_BLT_CMD_WORDS, c.pushWithInterrupt));
        DWORD elapsed = GetTickCount() - start;
        EXPECT_GE(elapsed, 100u);
        EXPECT_LT(elapsed, 400u);
        EXPECT_TRUE(kv::LogContains("WaitForHWFifoEmpty: FIFO not empty even after the interrupt !"));
        EXPECT_EQ(model.FifoWords(), 60u);
        EXPECT_EQ(model.Overflows(), 0u);
        ge.reset();
        model.Reset();
        model.SetMode(Mode::Immediate);
    }
}

TEST_F(Engine2D, WaitWhileBusyFollowsTheMaskAndTheLimit) {
    LCDC2DGE &e = MakeConfigured();
    kv::ClockSetScale(1);  // real time: the upper bounds below must hold on a busy host
    // Busy for five reads after a line (bit 0 only).
    model.SetBusyReads(5);
    ASSERT_TRUE(e.Push(kLine, GE2D_LINE_CMD_WORDS, TRUE));
    EXPECT_TRUE(e.WaitWhileBusy(2, 50));  // the blit bit is not up: no wait
    EXPECT_NE(kv::BusRead(sim::ge2d::BASE + sim::ge2d::STATUS, 4) & 1u, 0u);
    EXPECT_TRUE(e.WaitWhileBusy(1, 50));
    EXPECT_EQ(kv::BusRead(sim::ge2d::BASE + sim::ge2d::STATUS, 4), 0u);

    // A stuck engine: FALSE after the limit (a failed wait), also across the tick wrap.
    model.SetMode(Mode::Stalled);
    ASSERT_TRUE(e.Push(kBlt, GE2D_BLT_CMD_WORDS, TRUE));
    for (DWORD tick : {5000u, 0xFFFFFFF0u}) {
        kv::ClockSetTick(tick);
        DWORD start = GetTickCount();
        EXPECT_FALSE(e.WaitWhileBusy(0xFF, 50));
        DWORD elapsed = GetTickCount() - start;
        EXPECT_GE(elapsed, 50u);
        EXPECT_LT(elapsed, 300u);
    }
    // The FIFO wait without a window-empty FIFO times out too; WaitWhileBusy(0, ...) returns at once.
    DWORD start = GetTickCount();
    EXPECT_TRUE(e.WaitWhileBusy(0, 50));
    EXPECT_LT(GetTickCount() - start, 50u);
    model.SetMode(Mode::Immediate);
}

TEST_F(Engine2D, ClipRegisters) {
    LCDC2DGE &e = MakeConfigured();
    EXPECT_TRUE(e.SetClipRect(10, 20, 300, 400));
    EXPECT_TRUE(e.EnableClip(TRUE));
    sim::Ge2d::Clip clip = model.ClipRect();
    EXPECT_EQ(clip.minX, 10u);
    EXPECT_EQ(clip.minY, 20u);
    EXPECT_EQ(clip.maxX, 300u);
    EXPECT_EQ(clip.maxY, 400u);
    EXPECT_TRUE(model.ClipEnabled());
    EXPECT_TRUE(e.EnableClip(FALSE));
    EXPECT_FALSE(model.ClipEnabled());
}

// Every failable step of construction in turn: nothing is left behind after the delete.
TEST_F(Engine2D, EveryConstructionFailureReleasesEverything) {
    kvtest::WalkReport walk = kvtest::WalkFailures(
        [&] {
            Make();
            return true;  // the object always exists; a failed step leaves it without the engine
        },
        [&](bool) { ge.reset(); }, 50);
    EXPECT_TRUE(walk.problems.empty()) << ::testing::PrintToString(walk.problems);
    EXPECT_EQ(kv::ResourceDiff(rig.Baseline(), kv::Snapshot()), "");
}

}  // namespace
