// Streams as applications drive them: headers written while the sound plays (or added while capture
// runs), two to four in flight, random lengths, every format, frames stepped by amounts that do not
// divide a page or running on simulated time.
#include "stream_util.h"

using namespace audiotest;

namespace {

// One row drives both playback and capture: the tests keep inFlight headers queued at a time and
// let clock decide how the simulated frames advance and how a capture run that hangs is cut off.
struct StreamCase {
    Format format;
    unsigned inFlight;
    Clock clock;
};

// GoogleTest takes only letters, digits and underscores in a name and wants each one once per
// instantiation, hence the underscores as separators.
std::string CaseName(const ::testing::TestParamInfo<StreamCase> &i) {
    return FormatName(i.param.format) + "_" + std::to_string(i.param.inFlight) + "InFlight_" +
           ClockName(i.param.clock);
}

// Every format, each with its own number in flight and clock, so that all of them meet.
std::vector<StreamCase> SteppedCases() {
    const Clock clocks[] = {Clock::Step61, Clock::Step97, Clock::Random};
    std::vector<StreamCase> v;
    unsigned i = 0;
    for (const Format &f : kAllFormats) {
        // Adding i / 3 shifts the clock by one after each group of three; with i % 3 alone, a
        // given number in flight would always meet the same clock. So i = 0, 1, 2 give 2, 3, 4 in
        // flight with Step61, Step97, Random, and i = 3, 4, 5 give 2, 3, 4 with Step97, Random,
        // Step61. Nine formats in a row cover all nine pairs.
        v.push_back({f, 2 + i % 3, clocks[(i / 3 + i) % 3]});
        ++i;
    }
    return v;
}

const StreamCase kTimedCases[] = {
    {{48000, 16, 2}, 2, Clock::Timed},
    {{44100, 8, 1}, 3, Clock::Timed},
    {{22050, 16, 1}, 4, Clock::Timed},
};

// ---- Playback -----------------------------------------------------------------------------------------

class PlaybackStream : public StreamTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(PlaybackStream, SinkGetsExactlyTheHeadersWithoutAGap) {
    const StreamCase c = GetParam();
    ASSERT_NE(Start(), nullptr);
    UseClock(c.clock);
    for (unsigned seed : Seeds(11 + c.format.rate + c.format.bits + c.format.channels)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen = Seeded(seed);
        // The checks below read the sink from its first pair, so what the previous seed played has
        // to go first.
        codec().ClearSink();
        const Format &f = c.format;
        ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
        kv::LogClear();
        // A deque, because push_back leaves references to its earlier elements valid while more
        // headers are added. Keep takes over the unique_ptr; the test holds just a reference.
        std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
        Stream(f, c.inFlight, c.clock == Clock::Timed ? 4 : 6, c.clock, gen, hs);
        CheckSink(ExpectedPairs(f, hs));
        CheckPlayed(hs);
        // The pairs carry the rate they were received at, which is compared here apart from the
        // samples. The loop ends at the first mismatch, so a wrong rate gives one failure and not
        // one for each pair.
        for (size_t i = 0; i < codec().Received().size(); ++i) {
            if (codec().Received()[i].rate != f.rate) {
                ADD_FAILURE() << "pair " << i << " at rate " << codec().Received()[i].rate;
                break;
            }
        }
        ASSERT_EQ(client.Message(WODM_CLOSE), MMSYSERR_NOERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Stepped, PlaybackStream, ::testing::ValuesIn(SteppedCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(OnSimulatedTime, PlaybackStream, ::testing::ValuesIn(kTimedCases), CaseName);

// Two one-page headers kept in flight: each page must be the channel's next before the current ends.
TEST_F(StreamTest, TwoPageHeadersInFlightPlayWithoutAGap) {
    Format f{48000, 16, 2};
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    std::mt19937 gen(5);
    std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
    // 4096 bytes are 1024 pairs of 16-bit stereo, which is one page.
    for (int i = 0; i < 8; ++i) hs.push_back(MakeHeader(gen, 4096));
    ASSERT_EQ(Write(hs[0]), MMSYSERR_NOERROR);
    ASSERT_EQ(Write(hs[1]), MMSYSERR_NOERROR);
    size_t written = 2;
    // A page lasts about 17 steps of 61 frames, and all eight need about 135, so the guard of 2000
    // ends the loop only when playback has stalled.
    for (int guard = 0; guard < 2000 && !hs.back().mem->Done(); ++guard) {
        ac97().RunFrames(61);
        Sync();
        // Counts the finished headers from the front. With two written and the first done, written
        // - done is 1 and one more goes out, which brings the queue back to two.
        size_t done = 0;
        while (done < written && hs[done].mem->Done()) ++done;
        while (written < hs.size() && written - done < 2) ASSERT_EQ(Write(hs[written++]), MMSYSERR_NOERROR);
    }
    CheckSink(ExpectedPairs(f, hs));
    CheckPlayed(hs);
}

// ---- Capture ------------------------------------------------------------------------------------------

class CaptureStream : public StreamTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(CaptureStream, EverySampleOnceInOrder) {
    const StreamCase c = GetParam();
    ASSERT_NE(Start(), nullptr);
    UseClock(c.clock);
    for (unsigned seed : Seeds(23 + c.format.rate + c.format.bits * 3 + c.format.channels)) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 gen = Seeded(seed);
        const Format &f = c.format;
        ASSERT_EQ(client.OpenStream(false, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
        kv::LogClear();
        DWORD page = CapturePageBytes(f);
        const unsigned count = 8;
        std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
        size_t next = 0;
        uint64_t samples = 0;
        std::vector<DWORD> lengths;
        // The lengths are drawn before capture starts because the frame budget and the deadline
        // need the total. Division drops a partial frame at the end of a header, which holds no
        // whole sample.
        for (unsigned i = 0; i < count; ++i) {
            lengths.push_back(RandomLength(gen, page, f.Frame()));
            samples += lengths.back() / f.Frame();
        }
        // Brings the queue back up to inFlight headers. With three wanted, five added and four
        // done, one is still in flight and two are added, unless count is reached first.
        auto top = [&] {
            size_t done = 0;
            while (done < hs.size() && hs[done].mem->Done()) ++done;
            while (next < count && hs.size() - done < c.inFlight) {
                hs.push_back(MakeHeader(gen, lengths[next++]));
                ASSERT_EQ(Add(hs.back()), MMSYSERR_NOERROR);
            }
        };
        // Has to run before the loop below, which calls hs.back(); on an empty deque that is
        // undefined.
        top();
        // The list of starts keeps growing from seed to seed, so the check after the stop counts
        // from here.
        size_t starts = codec().CaptureStarts().size();
        ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
        uint64_t budget = FrameBudget(samples, f.rate), from = ac97().FramesRun();
        // Twice the nominal duration plus five seconds: 48000 samples at 48000 Hz allow 7000 ms.
        DWORD deadline = GetTickCount() + (DWORD)(samples * 1000 / f.rate) * 2 + 5000;
        while (!hs.back().mem->Done() || hs.size() < count) {
            // The signed difference stays right when the tick count wraps: with a deadline of
            // 0xFFFFFF00 and a tick of 0x10 it is 272, thus late, where a plain comparison would
            // say there is time left.
            bool late = c.clock == Clock::Timed ? (LONG)(GetTickCount() - deadline) > 0
                                                : ac97().FramesRun() - from > budget;
            // Leaves without failing here; the checks for each header below then tell which ones
            // did not finish.
            if (late) break;
            Advance(c.clock, gen);
            top();
        }
        ASSERT_EQ(client.Message(WIDM_STOP), MMSYSERR_NOERROR);
        // On simulated time the ADC runs between the open and the start: its stale overrun may start
        // capture once more before any page is delivered. The data then follow the last start.
        ASSERT_LE(codec().CaptureStarts().size(), starts + (c.clock == Clock::Timed ? 2u : 1u));
        std::vector<uint8_t> got;
        for (size_t i = 0; i < hs.size(); ++i) {
            EXPECT_TRUE(hs[i].mem->Done()) << "header " << i;
            // A header is filled with whole frames only: at 4 bytes a frame, a length of 4099
            // records 4096.
            DWORD whole = hs[i].length - hs[i].length % f.Frame();
            EXPECT_EQ(hs[i].mem->Recorded(), whole) << "header " << i;
            std::vector<uint8_t> d = hs[i].mem->Data(hs[i].mem->Recorded());
            got.insert(got.end(), d.begin(), d.end());
        }
        // The data of all headers are joined and compared as one run, so a sample lost or repeated
        // where two headers meet shows up as well.
        std::vector<uint8_t> want = CapturedBytes(codec(), f, codec().CaptureStarts().back(), got.size());
        size_t i = 0;
        while (i < got.size() && got[i] == want[i]) ++i;
        EXPECT_EQ(i, got.size()) << "first captured byte that differs from the source";
        ASSERT_EQ(client.Message(WIDM_CLOSE), MMSYSERR_NOERROR);
    }
}

INSTANTIATE_TEST_SUITE_P(Stepped, CaptureStream, ::testing::ValuesIn(SteppedCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(OnSimulatedTime, CaptureStream, ::testing::ValuesIn(kTimedCases), CaseName);

// The ramp position of a 16-bit sample (the ramp's step is odd, so it has an inverse modulo 2^16).
uint16_t RampPosition(int16_t s) {
    // Newton's iteration. For an odd step 1 is right in the lowest bit, and each round doubles the
    // number of right bits, so four rounds reach 16 and the others change nothing. A step of 3
    // would give 1, 65535, 65531, 65451, 43691, and 3 * 43691 = 131073, which is 1 modulo 65536.
    uint16_t inverse = 1;
    for (int i = 0; i < 16; ++i) inverse = (uint16_t)(inverse * (2 - sim::codec::RAMP_STEP * inverse));
    return (uint16_t)((uint16_t)s * inverse);
}

// A service held off across both pages loses the samples of that gap, and only those: afterwards the
// channel has its current and next page again and every sample arrives, the second time as the first.
TEST_F(StreamTest, CaptureRecoversAfterALateService) {
    Format f{48000, 16, 1};
    ASSERT_NE(Start(), nullptr);
    ASSERT_EQ(client.OpenStream(false, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    std::mt19937 gen(3);
    std::deque<ClientHeader> &hs = Keep(std::make_unique<std::deque<ClientHeader>>());
    auto top = [&] {
        size_t done = 0;
        while (done < hs.size() && hs[done].mem->Done()) ++done;
        // Fourteen headers of 1920 samples hold 26880, more than the roughly 20550 frames run
        // below, so a jump cannot come from running out of headers.
        while (hs.size() < 14 && hs.size() - done < 3) {
            hs.push_back(MakeHeader(gen, 2 * 1920));
            ASSERT_EQ(Add(hs.back()), MMSYSERR_NOERROR);
        }
    };
    top();
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    auto run = [&](uint64_t frames) {
        for (uint64_t n = 0; n < frames; n += 61) {
            ac97().RunFrames(61);
            Sync();
            top();
        }
    };
    auto holdOff = [&] {
        // With the interrupt masked, 2070 frames pass: two pages of 960 and 150 more. That
        // outlasts the current and the next page wherever the channel stands, before Sync lets the
        // service run.
        InterruptMask(SysIntr(), TRUE);
        ac97().RunFrames(2 * 960 + 150);
        InterruptMask(SysIntr(), FALSE);
        Sync();
    };
    run(2 * 960);
    holdOff();
    // Three pages between the two gaps, so that the second one meets a channel that has already
    // recovered from the first.
    run(3 * 960);
    holdOff();
    run(12 * 960);
    ASSERT_EQ(client.Message(WIDM_STOP), MMSYSERR_NOERROR);
    std::vector<uint16_t> pos;
    for (ClientHeader &h : hs) {
        std::vector<uint8_t> d = h.mem->Data(h.mem->Recorded());
        for (size_t i = 0; i + 1 < d.size(); i += 2) pos.push_back(RampPosition((int16_t)(d[i] | d[i + 1] << 8)));
    }
    // Without this, a capture that delivered too little could show the right number of jumps.
    ASSERT_GT(pos.size(), 12u * 960u);
    std::vector<size_t> jumps;
    // The difference is taken modulo 2^16, so the ramp's wrap from 65535 to 0 is no jump. A gap
    // counts once, at the first sample after it; a repeated sample would count too.
    for (size_t i = 1; i < pos.size(); ++i)
        if ((uint16_t)(pos[i] - pos[i - 1]) != 1) jumps.push_back(i);
    EXPECT_EQ(jumps.size(), 2u) << "samples lost at " << ::testing::PrintToString(jumps);
}

}  // namespace
