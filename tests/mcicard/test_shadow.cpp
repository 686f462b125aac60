// Both memory-card disks driven the way a file system drives them, against an in-memory copy: random
// scatter-gather requests of 1..256 sectors over buffers of any lengths at odd addresses, with read
// and busy time-outs, damaged blocks, refused writes, an interface that stops answering, unreadable
// caller buffers, the card pulled mid-request and put back, and reloads of the slot's driver; the
// whole disk is compared after each reload and at the end. KV_SHADOW_ROUNDS sets the number of seeds,
// KV_SEED replays one.
#include "card_fixture.h"

using namespace cardtest;

using sdtest::kShadowCapacity;
using sdtest::kShadowSectors;

class CardShadow : public CardTest, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned Slot() const { return GetParam(); }
};

TEST_P(CardShadow, EverySectorReadsBackAsTheCopyUnderFaultsReloadsAndRemovals) {
    sim::SdCard &card = InsertCard(Slot(), false, kShadowCapacity);
    HANDLE driver = Load(Slot());
    ASSERT_NE(driver, nullptr) << kv::LogText();
    kv::SimEvent pullEvent = 0;
    kv::SimEvent hangEvent = 0;
    sdtest::ShadowRig shadow;
    shadow.open = [this] { return OpenDisk(); };
    shadow.close = [this](HANDLE h) { rig.Close(h); };
    shadow.reload = [&] {
        if (!rig.Deactivate(driver)) return false;
        driver = Load(Slot());
        return driver != nullptr;
    };
    shadow.pull = [&](std::mt19937 &rng) {
        uint64_t after = std::uniform_int_distribution<uint64_t>(0, 20000)(rng);
        pullEvent = kv::SimAfter(after, [this] { mci.sockets.Remove(SocketOf(Slot())); });
    };
    // The slot loader unloads the driver when the card goes and loads it when it comes back.
    shadow.putBack = [&] {
        kv::SimCancel(pullEvent);
        mci.sockets.Remove(SocketOf(Slot()));
        if (!rig.Deactivate(driver)) return false;
        mci.sockets.Insert(SocketOf(Slot()), &card);
        driver = Load(Slot());
        return driver != nullptr;
    };
    kvtest::DiskShadow::Options options;
    sdtest::AddCardFaults(shadow, Interface(Slot()), card, &hangEvent, &options);
    sdtest::ShadowRounds(shadow, kShadowSectors, options, 200);
    EXPECT_TRUE(BusSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(Slots, CardShadow, ::testing::Values(kSlotA, kSlotB),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return i.param == kSlotA ? "A" : "B"; });
