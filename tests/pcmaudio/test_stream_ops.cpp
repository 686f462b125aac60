// What applications do to a stream at any point: pause and restart, restart while playing, reset,
// close, a power cycle and the end of the data; a header written twice; the power handler's mute
// memory; a stale underrun at the start; a failing page-queue allocation.
#include "stream_util.h"

using namespace audiotest;

namespace {

const Format kOpFormats[] = {{48000, 16, 2}, {22050, 8, 1}, {44100, 16, 1}, {8000, 8, 2}};
const size_t kPagePairs = 1024;

enum class Op { PauseRestart, RestartWhilePlaying, Reset, Close, PowerCycle };

const char *OpName(Op op) {
    switch (op) {
    case Op::PauseRestart:
        return "PauseRestart";
    case Op::RestartWhilePlaying:
        return "RestartWhilePlaying";
    case Op::Reset:
        return "Reset";
    case Op::Close:
        return "Close";
    default:
        return "PowerCycle";
    }
}

bool DacDown(const sim::Codec &c) { return (c.Stored(0x26) & sim::codec::PD_DAC) != 0; }

class StreamOps : public StreamTest, public ::testing::WithParamInterface<Op> {
protected:
    // Steps until the sink has grown to `pairs` (bounded).
    void PlayUntil(size_t pairs, std::mt19937 &gen) {
        for (int i = 0; i < 100000 && codec().Received().size() < pairs; ++i) Advance(Clock::Random, gen);
    }
    void Frames(uint64_t n) {
        for (uint64_t done = 0; done < n; done += 97) {
            ac97().RunFrames(97);
            Sync();
        }
    }
    // The sink before `at` is the sound's start; after it the sound goes on to its end from at most one
    // page before `at` (the page that was playing is played again from its start).
    void CheckResumed(const std::vector<Pair> &want, size_t at) {
        std::vector<Pair> got = Samples(codec());
        ASSERT_GE(got.size(), at);
        ASSERT_LE(got.size() - at, want.size());
        size_t from = want.size() - (got.size() - at);
        EXPECT_LE(from, at);
        EXPECT_LE(at - from, kPagePairs) << "more than the playing page replayed";
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + at, want.begin())) << "before the stop";
        EXPECT_TRUE(std::equal(got.begin() + at, got.end(), want.begin() + from)) << "after the restart";
        EXPECT_EQ(UnderrunsInside(codec(), at), 0u);
    }
};

TEST_P(StreamOps, AtARandomPoint) {
    const Op op = GetParam();
    ASSERT_NE(Start(), nullptr);
    for (unsigned seed : Seeds(101 + (unsigned)op)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen = Seeded(seed);
        const Format f = kOpFormats[gen() % 4];
        const unsigned inFlight = 2 + gen() % 3;
        codec().ClearSink();
        ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
        std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
        size_t at = 0;
        bool acted = false;
        // The point: somewhere in the first two headers' worth.
        size_t target = 1 + gen() % (2 * (size_t)(PlaybackMinPages(inFlight) * kPagePairs));
        auto act = [&](size_t) {
            if (acted || codec().Received().size() < target) return;
            acted = true;
            at = codec().Received().size();
            switch (op) {
            case Op::PauseRestart:
                ASSERT_EQ(client.Message(WODM_PAUSE), MMSYSERR_NOERROR);
                Frames(3000);
                EXPECT_EQ(codec().Received().size(), at) << "paused, yet playing";
                EXPECT_TRUE(DacDown(codec())) << "paused without the standby";
                ASSERT_EQ(client.Message(WODM_RESTART), MMSYSERR_NOERROR);
                break;
            case Op::RestartWhilePlaying:
                ASSERT_EQ(client.Message(WODM_RESTART), MMSYSERR_NOERROR);
                break;
            case Op::PowerCycle:
                kv::DevMgrPowerDown();
                Frames(2000);
                EXPECT_EQ(codec().Received().size(), at) << "powered down, yet playing";
                kv::DevMgrPowerUp();
                break;
            default:
                break;
            }
        };
        if (op == Op::Reset || op == Op::Close) {
            // Playing, then reset or closed: every header comes back at once.
            Stream(f, inFlight, 2, Clock::Random, gen, hs, [&](size_t) {
                if (acted || codec().Received().size() < target % (2 * kPagePairs) + 1) return;
                acted = true;
                ASSERT_EQ(client.Message(op == Op::Reset ? WODM_RESET : WODM_CLOSE), MMSYSERR_NOERROR);
            });
            ASSERT_TRUE(acted);
            for (size_t i = 0; i < hs.size(); ++i) {
                EXPECT_TRUE(hs[i].mem->Done()) << i;
                EXPECT_LE(hs[i].mem->Recorded(), hs[i].length) << i;
            }
            if (op == Op::Close) {
                ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
            }
            // A new sound afterwards plays exactly.
            size_t before = codec().Received().size();
            std::deque<ClientHeader> &next = Keep(std::make_unique<std::deque<ClientHeader>>());
            Stream(f, inFlight, 3, Clock::Random, gen, next);
            CheckSink(ExpectedPairs(f, next), before);
            CheckPlayed(next);
        } else {
            Stream(f, inFlight, 4, Clock::Random, gen, hs, act);
            ASSERT_TRUE(acted);
            CheckPlayed(hs);
            if (op == Op::RestartWhilePlaying) {
                CheckSink(ExpectedPairs(f, hs));
            } else {
                CheckResumed(ExpectedPairs(f, hs), at);
            }
        }
        ASSERT_EQ(client.Message(WODM_CLOSE), MMSYSERR_NOERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Playback, StreamOps,
                         ::testing::Values(Op::PauseRestart, Op::RestartWhilePlaying, Op::Reset, Op::Close,
                                           Op::PowerCycle),
                         [](const ::testing::TestParamInfo<Op> &i) { return std::string(OpName(i.param)); });

// The end of the data: the DAC goes to standby and stops starving; a later sound plays exactly.
TEST_F(StreamOps, EndOfDataReachesTheStandby) {
    ASSERT_NE(Start(), nullptr);
    for (unsigned seed : Seeds(201)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen = Seeded(seed);
        const Format f = kOpFormats[gen() % 4];
        ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
        std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
        Stream(f, 2 + gen() % 3, 1 + gen() % 3, Clock::Random, gen, hs);
        CheckPlayed(hs);
        Frames(3 * 48000 / f.rate * kPagePairs);
        EXPECT_TRUE(DacDown(codec())) << "no standby after the end of the data";
        uint64_t underruns = codec().Underruns();
        Frames(1000);
        EXPECT_EQ(codec().Underruns(), underruns) << "the DAC still starves";
        size_t before = codec().Received().size();
        std::deque<ClientHeader> &next = Keep(std::make_unique<std::deque<ClientHeader>>());
        Stream(f, 2, 2, Clock::Step61, gen, next);
        CheckSink(ExpectedPairs(f, next), before);
        ASSERT_EQ(client.Message(WODM_CLOSE), MMSYSERR_NOERROR);
    }
}

// A capture stream across a power cycle: the headers fill on after the power-up from where capture
// started again; the samples of the power-down are lost, no others.
TEST_F(StreamOps, CaptureGoesOnAfterAPowerCycle) {
    Format f{48000, 16, 1};
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(client.OpenStream(false, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    std::mt19937 gen(9);
    std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
    for (int i = 0; i < 4; ++i) {
        hs.push_back(MakeHeader(gen, 3 * 1920));
        ASSERT_EQ(Add(hs.back()), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    Frames(2 * 960 + 300);
    kv::DevMgrPowerDown();
    Frames(1000);
    kv::DevMgrPowerUp();
    for (int i = 0; i < 1000 && !hs.back().mem->Done(); ++i) Frames(97);
    ASSERT_TRUE(hs.back().mem->Done()) << "capture did not go on after the power cycle";
    ASSERT_EQ(codec().CaptureStarts().size(), 2u);
    std::vector<uint8_t> got;
    for (ClientHeader &h : hs) {
        std::vector<uint8_t> d = h.mem->Data(h.mem->Recorded());
        got.insert(got.end(), d.begin(), d.end());
    }
    std::vector<uint8_t> first = CapturedBytes(codec(), f, codec().CaptureStarts()[0], got.size());
    size_t k = 0;
    while (k < got.size() && got[k] == first[k]) ++k;
    k -= k % 2;
    EXPECT_GE(k, 2u * 1920u) << "the pages recorded before the power-down";
    for (size_t i = k; i < got.size(); i += 2) {
        int16_t s = (int16_t)(got[i] | got[i + 1] << 8);
        ASSERT_EQ(s, codec().SourceSample(codec().CaptureStarts()[1] + (i - k) / 2)) << "byte " << i;
    }
    ASSERT_EQ(client.Message(WIDM_RESET), MMSYSERR_NOERROR);
}

// A header written again while it is queued is refused and plays once.
TEST_F(StreamOps, HeaderWrittenTwiceIsRefused) {
    Format f{48000, 16, 2};
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    std::mt19937 gen(4);
    std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
    hs.push_back(MakeHeader(gen, 3 * 4096));
    hs.push_back(MakeHeader(gen, 2 * 4096 + 100));
    ASSERT_EQ(Write(hs[0]), MMSYSERR_NOERROR);
    ASSERT_EQ(Write(hs[1]), MMSYSERR_NOERROR);
    EXPECT_EQ(Write(hs[0]), WAVERR_STILLPLAYING);
    EXPECT_EQ(Write(hs[1]), WAVERR_STILLPLAYING);
    for (int i = 0; i < 2000 && !hs[1].mem->Done(); ++i) Frames(97);
    CheckPlayed(hs);
    CheckSink(ExpectedPairs(f, hs));
    // Done, it may be written again.
    size_t before = codec().Received().size();
    ASSERT_EQ(Write(hs[1]), MMSYSERR_NOERROR);
    for (int i = 0; i < 2000 && !hs[1].mem->Done(); ++i) Frames(97);
    EXPECT_TRUE(Samples(codec(), before) == Converted(f, hs[1].data));
}

// A power cycle with capture open (not started) leaves the input as it was: unmuted, ADC powered.
TEST_F(StreamOps, PowerCycleKeepsAnOpenInputUnmuted) {
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(client.OpenStream(false, kvos::PcmFormat(48000, 16, 1)), MMSYSERR_NOERROR);
    ASSERT_FALSE(codec().Stored(0x1C) & sim::codec::MUTE);
    kv::DevMgrPowerDown();
    EXPECT_TRUE(codec().Stored(0x1C) & sim::codec::MUTE);
    EXPECT_TRUE(codec().Stored(0x26) & sim::codec::PD_ADC);
    kv::DevMgrPowerUp();
    EXPECT_FALSE(codec().Stored(0x1C) & sim::codec::MUTE);
    EXPECT_FALSE(codec().Stored(0x26) & sim::codec::PD_ADC);
}

// An underrun latched before the start (the open powers the DAC, which starves until the first page)
// releases no page the channel still plays.
TEST_F(StreamOps, StaleUnderrunAtTheStartKeepsThePages) {
    Format f{48000, 16, 2};
    ASSERT_NE(Start(), nullptr);
    ac97().RunFrames(50);
    Sync();
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    ac97().RunFrames(50);
    ASSERT_TRUE(ac97().Regs().unrun);
    std::mt19937 gen(8);
    std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
    hs.push_back(MakeHeader(gen, 5 * 4096));
    size_t before = codec().Received().size();
    ASSERT_EQ(Write(hs[0]), MMSYSERR_NOERROR);
    for (int i = 0; i < 2000 && !hs[0].mem->Done(); ++i) Frames(97);
    CheckPlayed(hs);
    CheckSink(ExpectedPairs(f, hs), before);
}

// A failing page-queue allocation fails the initialisation and leaves nothing behind.
TEST_F(StreamOps, FailedQueueAllocationFailsInitialisation) {
    ASSERT_TRUE(LoadAudioImage());
    typedef DWORD (*PfnProc)(DWORD, DWORD, DWORD, DWORD);
    std::vector<uint8_t> data(4096, 0x40);
    kvtest::WalkReport r = kvtest::WalkFailures(
        [&] {
            HANDLE dev = rig.ActivateBuiltIn("Audio");
            if (!dev) return false;
            // An initialised driver plays: its start finds its pages.
            HMODULE m = LoadLibraryW(u"pcmaudio.dll");
            PfnProc proc = m ? reinterpret_cast<PfnProc>(reinterpret_cast<void *>(GetProcAddressW(m, u"PDD_WaveProc"))) : nullptr;
            if (proc) {
                WAVEFORMATEX fmt = kvos::PcmFormat(48000, 16, 2);
                WAVEHDR h = {};
                h.lpData = (LPSTR)data.data();
                h.dwBufferLength = (DWORD)data.size();
                EXPECT_EQ(proc(WAPI_OUT, WPDM_OPEN, (DWORD)(uintptr_t)&fmt, 0), MMSYSERR_NOERROR);
                proc(WAPI_OUT, WPDM_START, (DWORD)(uintptr_t)&h, 0);
                EXPECT_EQ(Reg(kTCR), 2048u);
                proc(WAPI_OUT, WPDM_STOP, 0, 0);
                proc(WAPI_OUT, WPDM_CLOSE, 0, 0);
            }
            if (m) FreeLibrary(m);
            EXPECT_TRUE(rig.Deactivate(dev));
            return true;
        },
        [](bool) {}, 400, kv::FaultThreads::Caller);
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    EXPECT_TRUE(r.sites.count("LocalAlloc"));
}

}  // namespace
