// The NAND flash disk "DSK1:" driven as a file system drives it, against an in-memory copy, while the
// chip model injects faults at random: failed programs and erases, one or two flipped bits on reads,
// busy time-outs; the driver is unloaded and loaded again in the middle. After each reload and at the
// end the whole disk must read back as the copy, except sectors whose loss was reported at the time.
//
// The default run uses a reduced disk (a few dozen blocks, the rest of the chip marked bad), two thirds
// of it and its last sectors in use, and writes it over long enough for every block to be reclaimed
// several times. KV_NAND_SHADOW_FULL=1 runs the
// whole chip, KV_NAND_SHADOW_SEEDS=n runs n seeds one after the other, KV_NAND_SHADOW_STEPS=n sets the
// requests per seed; KV_SEED replays one seed.
#include <gtest/gtest.h>

#include <string>

#include "kv_disk_shadow.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "sim/nand/nand_board.h"

namespace {

const DWORD kSector = 512;
const DWORD kFirstUsableBlock = 2048;  // the first 32 MiB stay with the boot software
const DWORD kReducedFirst = 3000;
const DWORD kReducedBlocks = 24;
const DWORD kReloads = 4;         // per seed
const double kClockScale = 200;   // the busy time-outs pass quickly
const unsigned kReclaimsPerBlock = 3;
const DWORD kTailSectors = 64;
const unsigned kStepBound = 4;  // requests beyond the minimum, as a multiple of it

class ShadowTest : public kvtest::RigTest {
protected:
    ShadowTest() : RigTest(kClockScale) {}
    void SetUp() override {
        full_ = kvtest::EnvUnsigned("KV_NAND_SHADOW_FULL", 0) != 0;
        chip_ = &sim::AddNandDevices(board(), "K9F1208U0A");
        ASSERT_TRUE(rig.LoadBoardImage());
    }
    // Every seed starts on a fresh chip.
    void FreshChip() {
        chip_->EraseAll();
        if (!full_) {
            for (DWORD b = kFirstUsableBlock; b < chip_->Geometry().blocks; ++b) {
                if (b < kReducedFirst || b >= kReducedFirst + kReducedBlocks) {
                    chip_->MarkFactoryBad(b);
                }
            }
        }
    }
    void TearDown() override {
        disk_.Close();
        RigTest::TearDown();
    }
    bool Start() {
        dev_ = rig.ActivateBuiltIn("NandFlash");
        return dev_ != nullptr && disk_.Open(u"DSK1:") && disk_.GetInfo(&info_);
    }
    bool Stop() {
        disk_.Close();
        return rig.Deactivate(dev_);
    }
    DWORD Blocks() const { return full_ ? chip_->Geometry().blocks - kFirstUsableBlock : kReducedBlocks; }

    void RunSeed(uint32_t seed, unsigned steps) {
        FreshChip();
        sim::NandChip::RandomFaults faults;
        faults.seed = seed;
        faults.programFail = 1000;  // per million programs
        faults.eraseFail = 10000;
        faults.singleFlip = 3000;  // per million page reads
        faults.doubleFlip = 1000;
        faults.busyTimeout = 300;
        faults.maxBlockFaults = 2;  // the reserve of a full reduced disk holds two
        chip_->SetRandomFaults(faults);
        ASSERT_TRUE(Start());
        kvtest::DiskShadow::Options opt;
        opt.deletePercent = 5;
        // The reduced disk is used up to about two thirds, its last sectors included, so that reclaims
        // find room; the long run covers the whole disk.
        const DWORD total = info_.di_total_sectors;
        std::vector<std::pair<DWORD, DWORD>> regions;
        if (!full_) {
            regions = {{0, total * 2 / 3}, {total - kTailSectors, kTailSectors}};
        }
        kvtest::DiskShadow shadow(total, kSector, seed, opt, regions);
        std::string why;
        // At least the given requests, and more until every block has been reclaimed several times
        // over (the whole chip at least once), within a bound.
        const unsigned erasesBefore = chip_->Erases();
        const unsigned erasesWanted = (full_ ? 1 : kReclaimsPerBlock) * Blocks();
        auto erased = [&] { return chip_->Erases() - erasesBefore; };
        for (unsigned step = 1; step <= steps || (erased() < erasesWanted && step <= kStepBound * steps); ++step) {
            why = shadow.Step(disk_.Handle());
            ASSERT_EQ(why, "") << shadow.Where();
            // At most two blocks go bad, well inside the reserve, and the disk is never full: no write
            // may be refused.
            ASSERT_EQ(shadow.stats().failedWrites, 0u) << shadow.Where();
            if (step % (steps / (kReloads + 1)) == 0) {
                ASSERT_TRUE(Stop());
                ASSERT_TRUE(Start()) << "reload after step " << step;
                ASSERT_EQ(info_.di_total_sectors, shadow.sectors()) << "the disk changed its size";
                why = shadow.Verify(disk_.Handle());
                ASSERT_EQ(why, "") << "after the reload at step " << step << ": " << shadow.Where();
            }
        }
        why = shadow.Verify(disk_.Handle());
        ASSERT_EQ(why, "") << shadow.Where();
        const sim::NandChip::FaultCounts f = chip_->Injected();
        const kvtest::DiskShadow::Stats &st = shadow.stats();
        fprintf(stderr,
                "seed %u: %u reads, %u writes, %u deletes, %u failed writes, %u refused, %u lost; %u erases; "
                "faults: %u program, %u erase, %u single flips, %u double flips, %u time-outs\n",
                seed, st.reads, st.writes, st.deletes, st.failedWrites, st.refused, st.lostSectors,
                erased(), f.programFails, f.eraseFails, f.singleFlips, f.doubleFlips,
                f.busyTimeouts);
        EXPECT_GE(erased(), erasesWanted);
        ASSERT_TRUE(Stop());
    }

    bool full_ = false;
    sim::NandChip *chip_ = nullptr;
    HANDLE dev_ = nullptr;
    kvos::DiskClient disk_;
    DISK_INFO info_ = {};
};

TEST_F(ShadowTest, RandomRequestsFaultsAndReloadsAgainstACopy) {
    const unsigned seeds = kvtest::EnvUnsigned("KV_NAND_SHADOW_SEEDS", 1);
    const unsigned steps = kvtest::EnvUnsigned("KV_NAND_SHADOW_STEPS", full_ ? 2500 : 120);
    uint32_t seed = kvtest::TestSeed();
    for (unsigned i = 0; i < seeds && !HasFatalFailure(); ++i, ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RunSeed(seed, steps);
    }
}

}  // namespace
