// Playback through "WAV1:": formats and header sets against the DAC sink, stepped and timed frames, a
// channel left to run dry, pause and restart, stop and start.
#include "playback_util.h"
#include "sim/pmc.h"

using namespace audiotest;

namespace {

// Four rates, two widths and one or two channels make 16 formats; combined with the three header
// sets that gives 48 runs.
const Format kFormats[] = {
    {11025, 8, 1}, {22050, 8, 1}, {44100, 8, 1}, {48000, 8, 1}, {11025, 8, 2}, {22050, 8, 2},
    {44100, 8, 2}, {48000, 8, 2}, {11025, 16, 1}, {22050, 16, 1}, {44100, 16, 1}, {48000, 16, 1},
    {11025, 16, 2}, {22050, 16, 2}, {44100, 16, 2}, {48000, 16, 2},
};

struct HeaderSet {
    const char *name;
    std::vector<DWORD> lengths;
};
// An output page is 4096 bytes, 1024 frames of four bytes. 600 bytes are at most 600 frames, so
// the first set stays within one page in every format. 4003 and 2003 both leave 3 bytes over in
// 16-bit stereo, and none in 8-bit mono.
const HeaderSet kSets[] = {
    {"ShorterThanAPage", {600}},
    {"SeveralNotAPageMultiple", {5000, 3004, 6008}},
    {"TrailingPartialFrames", {4003, 2003}},
};

// AC-link frames a sound of this many source frames needs at this rate, with room for the start and end.
uint64_t FramesFor(uint64_t frames, DWORD rate) { return frames * 48000 / rate + 20000; }

class Playback : public AudioTest {
protected:
    void Play(Sound &s, const Format &f) {
        ASSERT_NE(Start(), nullptr);
        ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
        std::vector<WAVEHDR *> h = s.Headers();
        // Clearing the log just before the headers go in lets a test count only the interrupts of
        // the playback itself.
        kv::LogClear();
        ASSERT_EQ(client.Play(h.data(), (unsigned)h.size()), MMSYSERR_NOERROR);
    }
    // 'from' is an index into the pairs the DAC has received; passing the count reached earlier
    // leaves out the sounds played before this one.
    void CheckSink(Sound &s, const Format &f, size_t from = 0) {
        std::vector<Pair> got = Samples(codec(), from), want = s.Expected();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the sink differs from the sound";
        EXPECT_EQ(UnderrunsInside(codec(), from), 0u);
        for (size_t i = from; i < codec().Received().size(); ++i) {
            if (codec().Received()[i].rate != f.rate) {
                ADD_FAILURE() << "pair " << i << " at rate " << codec().Received()[i].rate;
                // One wrong rate is enough, since the pairs after it would usually repeat the same
                // failure.
                break;
            }
        }
    }
    void CheckHeaders(Sound &s, const std::vector<DWORD> &lengths) {
        for (size_t i = 0; i < s.Count(); ++i) {
            EXPECT_TRUE(s.Header(i).Done()) << "header " << i;
            // The whole byte length is reported, including a partial frame that is never played: a
            // 4003-byte header in 16-bit stereo yields 1000 frames but still records 4003.
            EXPECT_EQ(s.Header(i).Recorded(), lengths[i]) << "header " << i;
        }
    }
};

class PlaybackFormats : public Playback,
                        public ::testing::WithParamInterface<std::tuple<Format, HeaderSet>> {};

TEST_P(PlaybackFormats, SinkHoldsExactlyTheSoundAndEveryHeaderCompletes) {
    const Format f = std::get<0>(GetParam());
    const HeaderSet set = std::get<1>(GetParam());
    Sound &s = Keep(std::make_unique<Sound>(f, set.lengths, 7));
    Play(s, f);
    uint64_t frames = 0;
    // The division is done per header because a partial frame is not joined to the next header.
    // 4003 and 2003 bytes of 16-bit stereo give 1000 + 500 = 1500 frames, while their sum would
    // give 1501.
    for (DWORD len : set.lengths) frames += len / f.Frame();
    ASSERT_TRUE(StepUntil([&] { return s.AllDone(); }, FramesFor(frames, f.rate)));
    CheckSink(s, f);
    CheckHeaders(s, set.lengths);
    // About one interrupt per page.
    uint64_t pages = (frames * 4 + 4095) / 4096;
    EXPECT_LE(kv::LogCount("+PDD_AudioGetInterruptType"), pages + 4);
}

INSTANTIATE_TEST_SUITE_P(All, PlaybackFormats, ::testing::Combine(::testing::ValuesIn(kFormats), ::testing::ValuesIn(kSets)),
                         [](const ::testing::TestParamInfo<std::tuple<Format, HeaderSet>> &i) {
                             return FormatName(std::get<0>(i.param)) + "_" + std::get<1>(i.param).name;
                         });

TEST_F(Playback, ShortSoundLoadsAnEmptySecondPage) {
    Format f{48000, 16, 2};
    Sound &s = Keep(std::make_unique<Sound>(f, std::vector<DWORD>{600}, 1));
    Play(s, f);
    // 600 bytes are 150 stereo frames, or 300 samples of 16 bits, which is the unit of the
    // counter. Nothing is left for the second page, so its count is 0.
    EXPECT_EQ(Reg(kTCR), 300u);
    EXPECT_EQ(Reg(kTNCR), 0u);
    ASSERT_TRUE(StepUntil([&] { return s.AllDone(); }, 20000));
    CheckSink(s, f);
}

// The simulated clock at a quarter of real time: a page lasts 85 ms of real time, room enough for the
// interrupt thread of a busy host.
class TimedPlayback : public Playback, public ::testing::WithParamInterface<Format> {
protected:
    TimedPlayback() { rig.SetClockScale(0.25); }
};

TEST_P(TimedPlayback, FramesOnSimulatedTime) {
    const Format f = GetParam();
    // Frames now advance with the clock and not by Step, so the test waits for each header. The
    // longer case, 9007 bytes at 22050, takes about 0.4 s of simulated time and 1.6 s of real
    // time.
    ac97().SetFrameMode(sim::Ac97c::Frames::Timed);
    std::vector<DWORD> lengths = {3000, 2004, 4003};
    Sound &s = Keep(std::make_unique<Sound>(f, lengths, 3));
    Play(s, f);
    for (size_t i = 0; i < s.Count(); ++i) ASSERT_TRUE(client.WaitDone(s.Header(i).Header(), 5000)) << i;
    CheckSink(s, f);
    CheckHeaders(s, lengths);
}

INSTANTIATE_TEST_SUITE_P(Rates, TimedPlayback, ::testing::Values(Format{48000, 16, 2}, Format{22050, 8, 1}),
                         [](const ::testing::TestParamInfo<Format> &i) { return FormatName(i.param); });

// On simulated time the link runs its frames as the clock goes, a millisecond's worth at a time:
// never a burst of many pages while nothing else can touch the controller.
TEST_F(AudioTest, TimedFramesKeepPaceWithTheClock) {
    const uint64_t perTick = sim::ac97::FRAME_RATE * sim::ac97::TICK_US / 1000000u;
    kv::BusWrite(sim::pmc::BASE + sim::pmc::PCER, 1u << sim::ac97::ID, 4);
    kv::BusWrite(sim::ac97::BASE + sim::ac97::CAMR, sim::ac97::CAMR_CEN | sim::ac97::CAMR_PDCEN | sim::ac97::CAMR_SIZE_16, 4);
    uint64_t startUs, startFrames;
    // The clock stands (nearly) still while the ticks start and the test takes its start, so that a
    // loaded host running this thread late between the two does not offset the comparison.
    rig.SetClockScale(1e-9);
    {
        kv::BusGuard g;
        ac97().SetFrameMode(sim::Ac97c::Frames::Timed);
        kv::BusWrite(sim::ac97::BASE + sim::ac97::MR, sim::ac97::MR_ENA, 4);
        startUs = kv::SimNowUs();
        startFrames = ac97().FramesRun();
    }
    rig.SetClockScale(20.0);
    int64_t worst = 0;
    uint64_t elapsedUs = 0;
    while (elapsedUs < 2000000u) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        kv::BusGuard g;
        elapsedUs = kv::SimNowUs() - startUs;
        int64_t due = (int64_t)(elapsedUs * sim::ac97::FRAME_RATE / 1000000u);
        int64_t lag = due - (int64_t)(ac97().FramesRun() - startFrames);
        if (lag < 0) lag = -lag;
        if (lag > worst) worst = lag;
    }
    EXPECT_LE(worst, (int64_t)(2 * perTick)) << "frames ran that far from the clock";
    kv::BusWrite(sim::ac97::BASE + sim::ac97::MR, 0, 4);
}

TEST_F(Playback, ChannelLeftToRunDryRestartsWithExactSamples) {
    Format f{48000, 16, 2};
    Sound &s = Keep(std::make_unique<Sound>(f, std::vector<DWORD>{40000}, 5));
    Play(s, f);
    // Nothing serves the interrupts while both start pages play out and the channel starves.
    InterruptMask(SysIntr(), TRUE);
    // The two pages loaded at the start last 2048 frames; the remaining 500 find the channel empty
    // and produce the underruns.
    ac97().RunFrames(2048 + 500);
    EXPECT_GT(codec().Underruns(), 0u);
    InterruptMask(SysIntr(), FALSE);
    ASSERT_TRUE(StepUntil([&] { return s.AllDone(); }, 40000));
    // CheckSink would not fit here, as it also demands that no underrun lies inside the sound. The
    // gap is allowed, but no sample may be lost or repeated around it.
    EXPECT_TRUE(Samples(codec()) == s.Expected()) << "the sink differs from the sound";
    EXPECT_EQ(s.Header(0).Recorded(), 40000u);
}

TEST_F(Playback, PauseThenRestartResumesAtThePageThatWasPlaying) {
    Format f{48000, 16, 2};
    Sound &s = Keep(std::make_unique<Sound>(f, std::vector<DWORD>{8 * 4096}, 9));
    Play(s, f);
    // Steps of 64 frames stop soon after 1500 pairs, inside the second page, which covers pairs
    // 1024 to 2047. The assertion on 2048 below guards that, since pageStart relies on it.
    ASSERT_TRUE(StepUntil([&] { return codec().Received().size() >= 1500; }, 4000, 64));
    ASSERT_EQ(client.Message(WODM_PAUSE), MMSYSERR_NOERROR);
    size_t atPause = codec().Received().size();
    ASSERT_LT(atPause, 2048u);
    Step(3000);  // paused: nothing more reaches the DAC
    EXPECT_EQ(codec().Received().size(), atPause);
    ASSERT_EQ(client.Message(WODM_RESTART), MMSYSERR_NOERROR);
    ASSERT_TRUE(StepUntil([&] { return s.AllDone(); }, 20000));
    std::vector<Pair> want = s.Expected(), got = Samples(codec());
    // Before the pause: the sound from its start; after it: again from the page playing at the pause.
    const size_t pageStart = 1024;
    // The part of the page heard before the pause is played twice. With a pause at 1500 the sink
    // gets 1500 + 8192 - 1024 = 8668 pairs.
    ASSERT_EQ(got.size(), atPause + want.size() - pageStart);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + atPause, got.begin()));
    EXPECT_TRUE(std::equal(want.begin() + pageStart, want.end(), got.begin() + atPause));
    // The replayed part is not counted again: the header records its own length once.
    EXPECT_EQ(s.Header(0).Recorded(), 8u * 4096u);
}

TEST_F(Playback, StopThenANewSound) {
    Format f{48000, 16, 2};
    Sound &first = Keep(std::make_unique<Sound>(f, std::vector<DWORD>{6 * 4096, 4096}, 11));
    Play(first, f);
    // 2500 pairs lie in the third of the first header's six pages, so the reset meets one header
    // partly played and one not begun. Both are returned, the second with nothing recorded.
    ASSERT_TRUE(StepUntil([&] { return codec().Received().size() >= 2500; }, 5000, 64));
    ASSERT_EQ(client.Message(WODM_RESET), MMSYSERR_NOERROR);
    EXPECT_TRUE(first.AllDone());
    EXPECT_LT(first.Header(0).Recorded(), 6u * 4096u);
    EXPECT_EQ(first.Header(1).Recorded(), 0u);
    // The sink still holds the pairs of the first sound, so the second is compared from this index
    // on; anything left over from the first would show up as extra pairs.
    size_t before = codec().Received().size();
    Sound &second = Keep(std::make_unique<Sound>(f, std::vector<DWORD>{3000, 5000}, 21));
    std::vector<WAVEHDR *> h = second.Headers();
    ASSERT_EQ(client.Play(h.data(), (unsigned)h.size()), MMSYSERR_NOERROR);
    ASSERT_TRUE(StepUntil([&] { return second.AllDone(); }, 20000));
    CheckSink(second, f, before);
    CheckHeaders(second, {3000, 5000});
}

}  // namespace
