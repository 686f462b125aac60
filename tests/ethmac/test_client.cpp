// A protocol client that binds the adapter, sends at random (frames of every size in buffer chains, now
// and then one the miniport must refuse), lets the peer send too, halts the adapter with frames still in
// flight and binds it again in the same load. Every send completes exactly once, and what reached the
// peer is what was accepted, in order. KV_SEED replays one run.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "miniport_fixture.h"

namespace miniporttest {
namespace {

class ClientTest : public MiniportTest {
protected:
    void SetUp() override {
        MiniportTest::SetUp();
        kvndis::SetSendCompleteHandler([this](NDIS_HANDLE, PNDIS_PACKET p, NDIS_STATUS st) {
            std::lock_guard<std::mutex> g(lock_);
            completed_[p].push_back(st);
        });
    }
    void TearDown() override {
        kvndis::SetSendCompleteHandler({});
        MiniportTest::TearDown();
    }

    std::vector<NDIS_STATUS> CompletionsOf(PNDIS_PACKET p) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = completed_.find(p);
        return it == completed_.end() ? std::vector<NDIS_STATUS>{} : it->second;
    }

    static unsigned Seed() {
        const char *env = getenv("KV_SEED");
        return env && *env ? unsigned(strtoul(env, nullptr, 0)) : std::random_device{}();
    }

    // The frame split at random points into 1 to 4 buffers, zero-length ones among them.
    static std::vector<std::vector<BYTE>> Split(const std::vector<BYTE> &f, std::mt19937 &rng) {
        std::vector<size_t> cuts = {0, f.size()};
        for (unsigned n = rng() % 4; n > 0; n--) cuts.push_back(rng() % (f.size() + 1));
        std::sort(cuts.begin(), cuts.end());
        std::vector<std::vector<BYTE>> chunks;
        for (size_t i = 0; i + 1 < cuts.size(); i++)
            chunks.emplace_back(f.begin() + long(cuts[i]), f.begin() + long(cuts[i + 1]));
        return chunks;
    }

    std::mutex lock_;
    std::map<PNDIS_PACKET, std::vector<NDIS_STATUS>> completed_;
};

struct SentFrame {
    PNDIS_PACKET packet;
    std::vector<BYTE> onWire;  // as the peer sees it (short frames padded)
    NDIS_STATUS returned;
    bool tooLong;  // refused by the miniport, whenever it sees it
};

TEST_F(ClientTest, HaltAndRebindWithFramesInFlightCompleteEverySendOnce) {
    const unsigned seed = Seed();
    RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "ClientTest seed %u (KV_SEED=%u replays it)\n", seed, seed);
    std::mt19937 rng(seed);
    const unsigned kRounds = 4;
    const size_t kMinFrame = 14, kMaxFrame = 1514, kPadded = 60;
    unsigned tag = 0;
    Load();
    for (unsigned round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        if (round > 0) {
            NDIS_STATUS st = 0;
            adapter = kvndis::InitializeAdapter("EMACB1", {NdisMedium802_3}, &st);
            ASSERT_NE(adapter, nullptr) << "rebind refused, status " << std::hex << st;
        }
        Connect();
        // The first round's peer takes nothing before the halt, so frames are surely in the ring then.
        bool hold = round == 0 || rng() % 2 == 0;
        emac->HoldTransmit(hold);
        size_t wireBefore = wire->SentCount();
        std::vector<SentFrame> sent;
        unsigned sends = 10 + rng() % 40;  // beyond the 32 nodes at times: NDIS holds the rest
        for (unsigned i = 0; i < sends; i++) {
            bool tooLong = rng() % 16 == 0;
            size_t size = tooLong ? kMaxFrame + 1 + rng() % 100 : kMinFrame + rng() % (kMaxFrame - kMinFrame + 1);
            std::vector<BYTE> f = Frame(size, BYTE(++tag));
            PNDIS_PACKET p = Packet(Split(f, rng));
            f.resize(std::max(f.size(), kPadded), 0);
            sent.push_back(SentFrame{p, f, kvndis::Send(adapter, p), tooLong});
            if (rng() % 8 == 0) wire->Inject(Frame(kMinFrame + rng() % 1000, BYTE(tag)));
            if (rng() % 8 == 0) Sleep(rng() % 3);
        }
        kvndis::UnbindAdapter(adapter);
        adapter = nullptr;
        emac->HoldTransmit(false);

        std::vector<std::vector<BYTE>> wireFrames = wire->Sent();
        wireFrames.erase(wireFrames.begin(), wireFrames.begin() + long(wireBefore));
        size_t next = 0;  // the peer's frames are the accepted ones, in order
        for (size_t i = 0; i < sent.size(); i++) {
            std::vector<NDIS_STATUS> c = CompletionsOf(sent[i].packet);
            ASSERT_EQ(c.size(), 1u) << "send " << i << " of " << sent.size() << " returned 0x" << std::hex
                                    << sent[i].returned;
            if (sent[i].returned != NDIS_STATUS_PENDING) {
                EXPECT_EQ(c[0], sent[i].returned) << i;
            }
            bool reached = next < wireFrames.size() && wireFrames[next] == sent[i].onWire;
            if (reached) next++;
            if (sent[i].tooLong) {
                EXPECT_EQ(c[0], NDIS_STATUS_FAILURE) << i;
            }
            if (c[0] == NDIS_STATUS_SUCCESS) {
                EXPECT_TRUE(reached) << "send " << i << " succeeded unseen";
            }
            if (hold) {
                EXPECT_NE(c[0], NDIS_STATUS_SUCCESS) << i;
            }
        }
        EXPECT_EQ(next, wireFrames.size()) << "the peer got a frame nobody sent";
    }
}

}  // namespace
}  // namespace miniporttest
