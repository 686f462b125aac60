// Both SD bus disks driven the way a file system drives them, against an in-memory copy: random
// scatter-gather requests of 1..256 sectors over buffers of any lengths at odd addresses, with read
// and busy time-outs, damaged blocks, refused writes, an interface that stops answering, unreadable
// caller buffers, the card pulled mid-request and put back, and reloads of the controller driver; the
// whole disk is compared after each reload and at the end. KV_SHADOW_ROUNDS sets the number of seeds,
// KV_SEED replays one.
#include "mci_fixture.h"

using namespace mcitest;

using sdtest::kShadowCapacity;
using sdtest::kShadowSectors;

class SdBusShadow : public MciTest, public ::testing::WithParamInterface<unsigned> {
protected:
    unsigned Controller() const { return GetParam(); }
    sim::Mci &Interface() { return Controller() == 0 ? mci.mci0 : mci.mci1; }
    // The socket of a controller's slot.
    unsigned Socket() const { return Controller(); }
    HANDLE OpenDisk() {
        std::string name = bus::Slot(0).disk;
        return name.empty() ? INVALID_HANDLE_VALUE : rig.Open(kv::Widen(name.c_str()).c_str());
    }
};

TEST_P(SdBusShadow, EverySectorReadsBackAsTheCopyUnderFaultsReloadsAndRemovals) {
    rig.SetClockScale(20);
    sim::SdCard &card = NewCard(sim::SdCard::Kind::Sd, kShadowCapacity);
    mci.sockets.Insert(Socket(), &card);
    HANDLE host = Start(Controller());
    ASSERT_NE(host, nullptr);
    kv::SimEvent pullEvent = 0;
    kv::SimEvent hangEvent = 0;
    sdtest::ShadowRig shadow;
    shadow.open = [this] { return OpenDisk(); };
    shadow.close = [this](HANDLE h) { rig.Close(h); };
    shadow.reload = [&] {
        if (!rig.Deactivate(host)) return false;
        host = Start(Controller());
        return host != nullptr && !bus::Slot(0).disk.empty();
    };
    shadow.pull = [&](std::mt19937 &rng) {
        uint64_t after = std::uniform_int_distribution<uint64_t>(0, 20000)(rng);
        pullEvent = kv::SimAfter(after, [this] { mci.sockets.Remove(Socket()); });
    };
    shadow.putBack = [&] {
        kv::SimCancel(pullEvent);
        mci.sockets.Remove(Socket());
        if (!kv::WaitUntil([] { return bus::Slot(0).disk.empty(); }, 20000)) {
            ADD_FAILURE() << "the disk stayed after the card went";
            return false;
        }
        unsigned seen = bus::Slot(0).enumerations;
        Sleep(200);  // out longer than the detect line's debounce, as a hand takes it
        mci.sockets.Insert(Socket(), &card);
        if (!bus::WaitEnumerations(0, 0, seen + 1, 20000)) {
            std::vector<std::string> events = bus::Log();
            std::string last;
            for (size_t i = events.size() > 30 ? events.size() - 30 : 0; i < events.size(); ++i) last += events[i] + " ";
            ADD_FAILURE() << "no enumeration after the card came back; state " << int(bus::Slot(0).state)
                          << "; the bus saw: " << last;
            return false;
        }
        return !bus::Slot(0).disk.empty();
    };
    // A pull lands on a random instant, often a polled request whose cancellation races its submission
    // (the host must then send nothing and enable no interrupt, or the put-back card is never seen);
    // KV_SHADOW_PULLS=0 turns the pulls off.
    shadow.pullPercent = kvtest::EnvUnsigned("KV_SHADOW_PULLS", 1) != 0 ? 2 : 0;
    kvtest::DiskShadow::Options options;
    sdtest::AddCardFaults(shadow, Interface(), card, &hangEvent, &options);
    sdtest::ShadowRounds(shadow, kShadowSectors, options, 200);
    EXPECT_TRUE(BusSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(Controllers, SdBusShadow, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<unsigned> &i) { return "Mci" + std::to_string(i.param); });
