// Capture from the codec's source into headers: page sizes from "CaptureLatency", the converters, a
// service held off across two pages, a stale overrun at the start and a stop with a partial header.
#include "playback_util.h"

using namespace audiotest;

namespace {

// Drives capture through the client's messages and compares the returned bytes with the codec's
// own record of what it supplied. A test opens a 16-bit or 8-bit stream, adds headers, sends
// WIDM_START and steps the frames until a header is done. CaptureStarts() gives the source
// position where recording began, and CheckData counts on from there. The helpers assert inside
// void functions, so a failure there ends the helper but not the test that called it.
class Capture : public AudioTest {
protected:
    // The default line is hexadecimal, dword:14 being 20 ms. It must reach Start, before the
    // stream is opened.
    void Open(const Format &f, const std::string &latency = "\"CaptureLatency\"=dword:14\n") {
        ASSERT_NE(Start(latency), nullptr);
        ASSERT_EQ(client.OpenStream(false, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    }
    void Add(OddHeader &h) { ASSERT_EQ(client.Message(WIDM_ADDBUFFER, h.Param(), sizeof(WAVEHDR)), MMSYSERR_NOERROR); }
    // `first` is a position in the codec's source, in samples, while `bytes` counts what the
    // header holds in format f. The comparison sits inside EXPECT_TRUE so that a failure does not
    // print thousands of bytes.
    void CheckData(OddHeader &h, const Format &f, uint64_t first, DWORD bytes) {
        EXPECT_TRUE(h.Data(bytes) == CapturedBytes(codec(), f, first, bytes)) << "captured data differ";
    }
};

class CaptureFormats : public Capture, public ::testing::WithParamInterface<Format> {};

TEST_P(CaptureFormats, HeadersHoldTheSourceFromTheRecordedStart) {
    const Format f = GetParam();
    Open(f);
    // Whole frames only, so that the next header begins on a frame. 3000 already divides by the 1,
    // 2 and 4 byte frames used here.
    const DWORD length = 3000 - 3000 % f.Frame();
    OddHeader &a = NewHeader(length), &b = NewHeader(length), &c = NewHeader(length);
    Add(a);
    Add(b);
    Add(c);
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    // The controller's page is 16-bit mono whatever the client's format: 48000 gives 1920 bytes
    // and a count of 960, 11025 gives 441 bytes and a count of 220.
    DWORD pageBytes = 2 * f.rate * 20 / 1000;
    EXPECT_EQ(Reg(kRCR), pageBytes / 2);
    EXPECT_EQ(Reg(kRNCR), pageBytes / 2);
    uint64_t samples = 3 * length / f.Frame();
    // The limit is in AC-link frames, which run at 48000 a second: 4500 samples at 48000 get 4500
    // frames plus ten pages' worth, 23700 in all.
    ASSERT_TRUE(StepUntil([&] { return c.Done(); }, samples * 48000 / f.rate + 10 * pageBytes * 48000 / f.rate));
    // A single start means that no restart left a gap, so one position serves for all three
    // headers.
    ASSERT_EQ(codec().CaptureStarts().size(), 1u);
    uint64_t start = codec().CaptureStarts().back();
    uint64_t perHeader = length / f.Frame();
    for (int i = 0; i < 3; ++i) {
        OddHeader &h = i == 0 ? a : i == 1 ? b : c;
        EXPECT_TRUE(h.Done());
        EXPECT_EQ(h.Recorded(), length);
        // In 16-bit mono a header takes 1500 samples, so the three begin at start, start + 1500
        // and start + 3000. Headers end inside a page, and the rest of that page must open the
        // next one.
        CheckData(h, f, start + i * perHeader, length);
    }
    EXPECT_EQ(client.Message(WIDM_STOP), MMSYSERR_NOERROR);
}

INSTANTIATE_TEST_SUITE_P(All, CaptureFormats,
                         ::testing::Values(Format{48000, 16, 1}, Format{48000, 16, 2}, Format{48000, 8, 1},
                                           Format{48000, 8, 2}, Format{22050, 16, 1}, Format{11025, 8, 2}),
                         [](const ::testing::TestParamInfo<Format> &i) { return FormatName(i.param); });

TEST_F(Capture, EightBitStereoGivesTwoEqualBytesPerSample) {
    Format f{48000, 8, 2};
    Open(f);
    OddHeader &h = NewHeader(1000);
    Add(h);
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    EXPECT_EQ(Reg(kRCR), 960u);  // still page bytes / 2
    ASSERT_TRUE(StepUntil([&] { return h.Done(); }, 10000));
    std::vector<uint8_t> d = h.Data(1000);
    for (size_t i = 0; i < d.size(); i += 2) ASSERT_EQ(d[i], d[i + 1]) << i;
}

// `line` is the registry text given to Start, `counter` the expected count in 16-bit samples, and
// `defaultMessage` whether the fallback to 20 ms must be logged.
struct LatencyCase {
    const char *name;
    std::string line;
    DWORD rate;
    DWORD counter;
    bool defaultMessage;
};

class CaptureLatency : public Capture, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(CaptureLatency, PageBytes) {
    const LatencyCase c = GetParam();
    // Cleared before Open, because the message looked for is logged while the driver starts.
    kv::LogClear();
    Open(Format{c.rate, 16, 1}, c.line);
    EXPECT_EQ(kv::LogContains("ERROR: AudioInitialize: Query registry Capture Latency value failed. Setting "
                              "default value : 20 ms\r\n"),
              c.defaultMessage);
    // No header has been added: the counters must be loaded by the start alone.
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    EXPECT_EQ(Reg(kRCR), c.counter);
    EXPECT_EQ(Reg(kRNCR), c.counter);
}

// The values are hexadecimal milliseconds. 32 is 50 ms, 800 bytes at 8000, a count of 400. C8 is
// 200 ms, 6400 bytes at 16000, held to one 4096-byte page, a count of 2048. AEC4 is 44740, the
// first value for which 96000 * ms passes 32 bits; a wrapped product would give a tiny page
// instead of a full one.
INSTANTIATE_TEST_SUITE_P(
    Values, CaptureLatency,
    ::testing::Values(LatencyCase{"Missing", "", 48000, 960, true},
                      LatencyCase{"Fifty", "\"CaptureLatency\"=dword:32\n", 8000, 400, false},
                      LatencyCase{"ZeroCountsAsMissing", "\"CaptureLatency\"=dword:0\n", 48000, 960, true},
                      LatencyCase{"HundredThousandGivesOnePage", "\"CaptureLatency\"=dword:186A0\n", 48000, 2048, false},
                      LatencyCase{"NoWrapAbove44739", "\"CaptureLatency\"=dword:AEC4\n", 48000, 2048, false},
                      LatencyCase{"TwoHundredAt16000GivesOnePage", "\"CaptureLatency\"=dword:C8\n", 16000, 2048, false}),
    [](const ::testing::TestParamInfo<LatencyCase> &i) { return std::string(i.param.name); });

TEST_F(Capture, ServiceHeldOffAcrossTwoPagesRestartsWithTwoPages) {
    Format f{48000, 16, 1};
    Open(f);
    // The first header holds exactly the two pages filled while masked; the second keeps room
    // queued for what comes after the restart.
    OddHeader &h = NewHeader(2 * 1920), &rest = NewHeader(40000);
    Add(h);
    Add(rest);
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    InterruptMask(SysIntr(), TRUE);
    // One sample a frame at 48000: 1920 frames fill both pages and the last 100 find no page
    // loaded, which brings the overrun.
    ac97().RunFrames(2 * 960 + 100);
    EXPECT_EQ(Reg(kRCR), 0u);
    EXPECT_EQ(Reg(kRNCR), 0u);
    kv::LogClear();
    InterruptMask(SysIntr(), FALSE);
    Serve();
    EXPECT_TRUE(kv::LogContains("ac97 RXBUFF\r\n"));
    EXPECT_TRUE(kv::LogContains("PDD_AudioGetInterruptType : Receive Overrun\r\n"));
    EXPECT_EQ(Reg(kRCR), 960u);
    EXPECT_EQ(Reg(kRNCR), 960u);
    // Both pages reached the header, in order, before what follows the gap.
    ASSERT_TRUE(StepUntil([&] { return h.Done(); }, 10000));
    CheckData(h, f, codec().CaptureStarts().back(), 2 * 1920);
    EXPECT_EQ(client.Message(WIDM_RESET), MMSYSERR_NOERROR);
}

TEST_F(Capture, StaleOverrunAtTheStartStartsAgain) {
    Format f{48000, 16, 1};
    ASSERT_NE(Start(), nullptr);
    // The link's first frames bring the idle channel's underrun: both directions go to standby.
    ac97().RunFrames(50);
    Serve();
    // Open powers the ADC, which runs with nowhere to put its samples: the overrun latches, masked.
    ASSERT_EQ(client.OpenStream(false, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    ac97().RunFrames(50);
    OddHeader &h = NewHeader(4000);
    Add(h);
    kv::LogClear();
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    Serve();
    EXPECT_TRUE(kv::LogContains("PDD_AudioGetInterruptType : Receive Overrun\r\n"));
    // One start came from WIDM_START and the other from serving the stale overrun. The data must
    // follow the second, hence back() below.
    ASSERT_EQ(codec().CaptureStarts().size(), 2u);
    ASSERT_TRUE(StepUntil([&] { return h.Done(); }, 10000));
    CheckData(h, f, codec().CaptureStarts().back(), 4000);
}

TEST_F(Capture, StopReturnsThePartialHeader) {
    Format f{48000, 16, 1};
    Open(f);
    OddHeader &h = NewHeader(100000), &next = NewHeader(1000);
    Add(h);
    Add(next);
    ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
    // 2980 frames make three pages of 960 and 100 samples of a fourth.
    Step(3 * 960 + 100);  // three pages done and delivered, the fourth being filled
    EXPECT_FALSE(h.Done());
    ASSERT_EQ(client.Message(WIDM_STOP), MMSYSERR_NOERROR);
    EXPECT_TRUE(h.Done());
    DWORD got = h.Recorded();
    EXPECT_GT(got, 0u);
    EXPECT_LT(got, 100000u);
    // Only the delivered pages count, 5760 bytes; the 100 samples in the unfinished page are not
    // reported.
    EXPECT_EQ(got, 3u * 1920u);
    CheckData(h, f, codec().CaptureStarts().back(), got);
    // Stop gives back only the header being filled. The untouched one stays queued until the reset
    // returns it with nothing recorded.
    EXPECT_FALSE(next.Done());
    EXPECT_EQ(client.Message(WIDM_RESET), MMSYSERR_NOERROR);
    EXPECT_TRUE(next.Done());
    EXPECT_EQ(next.Recorded(), 0u);
}

}  // namespace
