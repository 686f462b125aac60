// A streaming client: headers written (playback) or added (capture) while the sound runs, a few in
// flight, random lengths, and the AC-link frames stepped by amounts that do not divide a page or run on
// simulated time. The seeds: KV_SEED replays one, KV_AUDIO_SEEDS=n runs n of them (one by default).
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <deque>

#include "playback_util.h"

namespace audiotest {

const Format kAllFormats[] = {
    {8000, 8, 1},   {8000, 8, 2},   {8000, 16, 1},  {8000, 16, 2},  {11025, 8, 1}, {11025, 8, 2}, {11025, 16, 1},
    {11025, 16, 2}, {16000, 8, 1},  {16000, 8, 2},  {16000, 16, 1}, {16000, 16, 2}, {22050, 8, 1}, {22050, 8, 2},
    {22050, 16, 1}, {22050, 16, 2}, {32000, 8, 1},  {32000, 8, 2},  {32000, 16, 1}, {32000, 16, 2}, {44100, 8, 1},
    {44100, 8, 2},  {44100, 16, 1}, {44100, 16, 2}, {48000, 8, 1},  {48000, 8, 2},  {48000, 16, 1}, {48000, 16, 2},
};

const DWORD kPlaybackPageBytes = 4096;
// Simulated time at a fifth of real time: a playback page lasts 107 ms of real time, room enough for
// the client of a busy host to write or add its next header (the interrupt's service costs no
// simulated time: UseClock).
const double kTimedScale = 0.2;

// How the frames advance: fixed steps, random steps, or freely on simulated time.
enum class Clock { Step61, Step97, Random, Timed };

inline const char *ClockName(Clock c) {
    switch (c) {
    case Clock::Step61:
        return "Step61";
    case Clock::Step97:
        return "Step97";
    case Clock::Random:
        return "RandomSteps";
    default:
        return "Timed";
    }
}

inline std::vector<unsigned> Seeds(unsigned base) {
    if (const char *one = getenv("KV_SEED")) return {(unsigned)strtoul(one, nullptr, 0)};
    unsigned n = 1;
    if (const char *many = getenv("KV_AUDIO_SEEDS")) n = (unsigned)strtoul(many, nullptr, 0);
    std::vector<unsigned> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(base + i * 7919u);
    return v;
}

// A generator for one seed, the seed recorded and printed.
inline std::mt19937 Seeded(unsigned seed) {
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "audio stream seed %u (replay with KV_SEED=%u)\n", seed, seed);
    return std::mt19937(seed);
}

// A header the client owns, with the data it was given.
struct ClientHeader {
    std::unique_ptr<OddHeader> mem;
    std::vector<uint8_t> data;
    DWORD length;
};

class StreamTest : public AudioTest {
protected:
    StreamTest() : AudioTest(1.0) {}

    // Frames of the next step.
    uint64_t NextStep(Clock c, std::mt19937 &gen) {
        switch (c) {
        case Clock::Step61:
            return 61;
        case Clock::Step97:
            return 97;
        default:
            return 1 + gen() % 400;
        }
    }

    // Waits until the interrupt line is down and the library has finished serving: every request waits
    // for the library's lock, which the interrupt thread holds while it serves.
    void Sync() {
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(kv::WaitUntil([this] { return !ac97().IrqUp(); }, 3000)) << "interrupt never served";
            client.Message(WODM_GETNUMDEVS);
            if (!ac97().IrqUp()) return;
        }
        FAIL() << "interrupt line keeps coming back";
    }

    // One step of the frames (stepped clocks) or a short wait on the platform clock (timed).
    void Advance(Clock c, std::mt19937 &gen) {
        if (c == Clock::Timed) {
            WaitForSingleObject(client.DoneEvent(), 5);
            return;
        }
        ac97().RunFrames(NextStep(c, gen));
        Sync();
    }

    // After Start: on simulated time the audio interrupt's service costs no simulated time, so that
    // the stream does not depend on how soon a loaded host runs the interrupt thread.
    void UseClock(Clock c) {
        if (c == Clock::Timed) {
            kv::ClockHoldWhileInService(SysIntr(), true);
            rig.SetClockScale(kTimedScale);
            ac97().SetFrameMode(sim::Ac97c::Frames::Timed);
        }
    }

    // Random lengths, not always whole frames, of at least `minPages` pages' worth.
    static DWORD RandomLength(std::mt19937 &gen, DWORD pageBytes, DWORD frame, double minPages = 1.0) {
        DWORD least = (DWORD)(pageBytes * minPages);
        return least + gen() % (2 * pageBytes) + (gen() % 2 ? gen() % frame : 0);
    }
    // Playback headers in time: the headers in flight behind the one playing hold more than the
    // driver's four pages and a page to spare, so that no page is cut short for want of data inside the
    // sound, and the first header fills both start pages.
    static double PlaybackMinPages(unsigned inFlight) {
        double ahead = 5.25 / (inFlight - 1);
        return ahead > 2.0 ? ahead : 2.0;
    }

    ClientHeader MakeHeader(std::mt19937 &gen, DWORD length) {
        ClientHeader h;
        h.length = length;
        h.data = RandomBytes(length, gen());
        h.mem = std::make_unique<OddHeader>(length, h.data);
        return h;
    }

    DWORD Write(ClientHeader &h) { return client.Message(WODM_WRITE, h.mem->Param(), sizeof(WAVEHDR)); }
    DWORD Add(ClientHeader &h) { return client.Message(WIDM_ADDBUFFER, h.mem->Param(), sizeof(WAVEHDR)); }

    // The pairs the DAC must receive for the headers, in order.
    static std::vector<Pair> ExpectedPairs(const Format &f, const std::deque<ClientHeader> &hs) {
        std::vector<Pair> all;
        for (const ClientHeader &h : hs) {
            std::vector<Pair> p = Converted(f, h.data);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    // Source bytes of one playback page in this format.
    static DWORD PlaybackPageSource(const Format &f) { return kPlaybackPageBytes / 4 * f.Frame(); }
    // Destination bytes of one capture page (20 ms) in this format.
    static DWORD CapturePageBytes(const Format &f) { return f.rate * 20 / 1000 * f.Frame(); }

    // AC-link frames for this many output pairs at this rate, with room to spare.
    static uint64_t FrameBudget(uint64_t pairs, DWORD rate) { return pairs * 48000 / rate * 2 + 50000; }

    // Plays `count` headers keeping `inFlight` written; the headers end in `out`, done or not.
    // Returns when every header is done or the frame budget ran out.
    void Stream(const Format &f, unsigned inFlight, unsigned count, Clock c, std::mt19937 &gen,
                std::deque<ClientHeader> &out, const std::function<void(size_t written)> &between = nullptr) {
        DWORD page = PlaybackPageSource(f);
        size_t next = 0;
        uint64_t pairs = 0;
        std::vector<DWORD> lengths;
        for (unsigned i = 0; i < count; ++i) {
            lengths.push_back(RandomLength(gen, page, f.Frame(), PlaybackMinPages(inFlight)));
            pairs += lengths.back() / f.Frame();
        }
        uint64_t budget = FrameBudget(pairs, f.rate);
        DWORD deadline = GetTickCount() + (DWORD)(pairs * 1000 / f.rate) * 2 + 5000;
        uint64_t start = ac97().FramesRun();
        for (;;) {
            size_t done = 0;
            while (done < out.size() && out[done].mem->Done()) ++done;
            while (next < count && out.size() - done < inFlight) {
                out.push_back(MakeHeader(gen, lengths[next++]));
                ASSERT_EQ(Write(out.back()), MMSYSERR_NOERROR);
            }
            if (done == count) return;
            if (between) between(done);
            if (c == Clock::Timed ? (LONG)(GetTickCount() - deadline) > 0 : ac97().FramesRun() - start > budget) {
                ADD_FAILURE() << "the sound did not end: " << done << " of " << count << " headers done";
                return;
            }
            Advance(c, gen);
        }
    }

    // Every header back done with its byte count (a partial frame at the end counts as played).
    static void CheckPlayed(const std::deque<ClientHeader> &hs) {
        for (size_t i = 0; i < hs.size(); ++i) {
            EXPECT_TRUE(hs[i].mem->Done()) << "header " << i;
            EXPECT_EQ(hs[i].mem->Recorded(), hs[i].length) << "header " << i;
        }
    }

    // The sink holds exactly these pairs, no gap or repeat, no starved frame inside.
    void CheckSink(const std::vector<Pair> &want, size_t from = 0) {
        std::vector<Pair> got = Samples(codec(), from);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] != want[i]) {
                ADD_FAILURE() << "first difference at pair " << i << " of " << got.size();
                break;
            }
        }
        // Where the channel ran dry: starved frames before a pair.
        std::string gaps;
        const auto &r = codec().Received();
        for (size_t i = from + 1; i < r.size() && gaps.size() < 200; ++i) {
            if (r[i].underruns != r[i - 1].underruns)
                gaps += " " + std::to_string(r[i].underruns - r[i - 1].underruns) + " before pair " +
                        std::to_string(i - from) + ";";
        }
        EXPECT_EQ(UnderrunsInside(codec(), from), 0u) << "the channel ran dry inside the sound:" << gaps;
    }
};

}  // namespace audiotest
