// Wave messages: open and its format checks, capabilities, volume, the messages a direction does not
// serve, the private codec requests; power down and up, standby, and mute on a failing codec.
#include "playback_util.h"

using namespace audiotest;

namespace {

// Tests reach the driver in two ways: 'client' sends messages through the opened device, and
// 'proc' calls PDD_WaveProc directly, which lets a test pass a direction that is neither input nor
// output.
class Messages : public AudioTest {
protected:
    void SetUp() override {
        ASSERT_NE(Start(), nullptr);
        proc = Entry<PfnWaveProc>(u"PDD_WaveProc");
        ASSERT_NE(proc, nullptr);
    }
    DWORD Proc(DWORD dir, DWORD msg, const void *p1 = nullptr, DWORD p2 = 0) {
        // Parameters are 32 bits wide, so a pointer survives the cast only when its address fits
        // in 32 bits.
        return proc(dir, msg, (DWORD)(uintptr_t)p1, p2);
    }
    PfnWaveProc proc = nullptr;
};

// Each case breaks one field and keeps the others valid, so the refusal can only come from that
// field.
struct BadFormat {
    const char *name;
    WORD tag, channels, bits;
    DWORD rate;
};

TEST_F(Messages, OpenChecksTheFormatFirst) {
    const BadFormat cases[] = {
        {"12000 Hz", WAVE_FORMAT_PCM, 2, 16, 12000},
        {"24 bits", WAVE_FORMAT_PCM, 2, 24, 48000},
        {"3 channels", WAVE_FORMAT_PCM, 3, 16, 48000},
        {"not PCM", 2, 2, 16, 48000},
    };
    for (const BadFormat &c : cases) {
        SCOPED_TRACE(c.name);
        WAVEFORMATEX f = kvos::PcmFormat(c.rate, c.bits, c.channels);
        // PcmFormat builds a PCM record, so the tag of the "not PCM" case has to be put in
        // afterwards.
        f.wFormatTag = c.tag;
        EXPECT_EQ(client.OpenStream(true, f), WAVERR_BADFORMAT);
        EXPECT_EQ(client.OpenStream(false, f), WAVERR_BADFORMAT);
        EXPECT_EQ(Proc(2, WPDM_OPEN, &f, 0), WAVERR_BADFORMAT);  // format before direction
    }
    WAVEFORMATEX good = kvos::PcmFormat(22050, 8, 1);
    EXPECT_EQ(client.OpenStream(true, good, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
    EXPECT_EQ(Proc(2, WPDM_OPEN, &good, 1), MMSYSERR_NOERROR);  // query before direction
    kv::LogClear();
    EXPECT_EQ(Proc(2, WPDM_OPEN, &good, 0), WAVERR_BADFORMAT);
    EXPECT_TRUE(kv::LogContains("Invalid Direction\r\n "));
    // The query opened nothing: the first open succeeds, the second finds the channel in use.
    EXPECT_EQ(client.OpenStream(true, good), MMSYSERR_NOERROR);
    EXPECT_EQ(client.OpenStream(true, good), MMSYSERR_ALLOCATED);
    kv::LogClear();
    EXPECT_EQ(Proc(WAPI_OUT, WPDM_OPEN, &good, 0), MMSYSERR_ALLOCATED);
    EXPECT_TRUE(kv::LogContains("channel already in use\r\n"));
    EXPECT_EQ(codec().DacRate(), 22050);
}

// An open that fails on the rate still leaves the channel marked as in use. The second open is
// therefore refused although the codec works again, and it takes WODM_CLOSE to free the channel.
TEST_F(Messages, RateRefusedByTheCodecKeepsTheChannelInUseUntilClose) {
    WAVEFORMATEX f = kvos::PcmFormat(44100, 16, 2);
    ac97().SetCodecFault(sim::Ac97c::CodecFault::NeverTxReady);
    kv::LogClear();
    EXPECT_EQ(client.OpenStream(true, f), MMSYSERR_NOTSUPPORTED);
    EXPECT_TRUE(kv::LogContains("return bad sample rate:\r\n "));
    ac97().SetCodecFault(sim::Ac97c::CodecFault::None);
    EXPECT_EQ(client.OpenStream(true, f), MMSYSERR_ALLOCATED);
    EXPECT_EQ(client.Message(WODM_CLOSE), MMSYSERR_NOERROR);
    EXPECT_EQ(client.OpenStream(true, f), MMSYSERR_NOERROR);
    EXPECT_EQ(codec().DacRate(), 44100);
}

// A capabilities buffer at an odd address, filled with a marker.
struct CapsBuffer {
    // 100 bytes are more than either record needs (84 for output, 80 for input), so marker bytes
    // remain behind it to reveal a write past the end.
    kvtest::OddBuffer mem{100, 0xCC};
    uint8_t *Ptr() { return mem.data(); }
    DWORD Param() { return (DWORD)(uintptr_t)Ptr(); }
};

// Reading stops at the terminator or after MAXPNAMELEN characters, so a name that fills the whole
// array isn't read past its end.
std::u16string Name(const WCHAR *p) {
    std::u16string s;
    for (int i = 0; i < MAXPNAMELEN && p[i]; ++i) s += p[i];
    return s;
}

TEST_F(Messages, Capabilities) {
    CapsBuffer out, in, shortBuf, bad;
    ASSERT_EQ(client.Message(WODM_GETDEVCAPS, out.Param(), sizeof(WAVEOUTCAPS)), MMSYSERR_NOERROR);
    ASSERT_EQ(client.Message(WIDM_GETDEVCAPS, in.Param(), sizeof(WAVEINCAPS)), MMSYSERR_NOERROR);
    WAVEOUTCAPS oc;
    WAVEINCAPS ic;
    // The records sit at odd addresses and are copied out before their fields are read; access
    // through a cast pointer would be misaligned.
    memcpy(&oc, out.Ptr(), sizeof(oc));
    memcpy(&ic, in.Ptr(), sizeof(ic));
    EXPECT_EQ(oc.wMid, 1);
    EXPECT_EQ(oc.wPid, 0x18);
    EXPECT_EQ(ic.wPid, 0x17);
    EXPECT_EQ(oc.vDriverVersion, 1u);
    EXPECT_EQ(oc.dwFormats, 0xFFFu);
    EXPECT_EQ(ic.dwFormats, 0xFFFu);
    EXPECT_EQ(oc.wChannels, 2);
    EXPECT_EQ(ic.wChannels, 2);
    EXPECT_EQ(oc.dwSupport, 0u);
    std::u16string name = Name(oc.szPname);
    EXPECT_EQ(name.substr(0, 16), u"AC '97  Stereo (");
    EXPECT_EQ(name.back(), u')');
    // 16 characters of prefix, 11 of date and the closing bracket make 28, which leaves room for
    // the terminator in the 32-character field.
    EXPECT_EQ(name.size(), 16u + 11u + 1u);  // "Mmm dd yyyy"
    EXPECT_EQ(Name(ic.szPname), name);
    EXPECT_EQ(out.Ptr()[sizeof(WAVEOUTCAPS)], 0xCC);  // nothing beyond the record
    EXPECT_EQ(in.Ptr()[sizeof(WAVEINCAPS)], 0xCC);
    // A shorter size gets the fields that fit.
    ASSERT_EQ(client.Message(WODM_GETDEVCAPS, shortBuf.Param(), 6), MMSYSERR_NOERROR);
    EXPECT_EQ(memcmp(shortBuf.Ptr(), out.Ptr(), 6), 0);
    EXPECT_EQ(shortBuf.Ptr()[6], 0xCC);
    // No record, or one the caller cannot write.
    EXPECT_EQ(client.Message(WODM_GETDEVCAPS, 0, sizeof(WAVEOUTCAPS)), MMSYSERR_INVALPARAM);
    EXPECT_EQ(Proc(WAPI_IN, WPDM_GETDEVCAPS, nullptr, sizeof(WAVEINCAPS)), MMSYSERR_INVALPARAM);
    // The range is marked as not writable by the caller, so this call differs from the successful
    // one at the top only in that respect.
    kv::BadRangeAdd(bad.Ptr(), sizeof(WAVEOUTCAPS));
    EXPECT_EQ(client.Message(WODM_GETDEVCAPS, bad.Param(), sizeof(WAVEOUTCAPS)), MMSYSERR_INVALPARAM);
    kv::BadRangesClear();
}

struct VolumeCase {
    DWORD volume;
    uint16_t fields;  // bits 0-5 and 8-13 of register 0x04
};

TEST_F(Messages, VolumeWordOnTheOutputAttenuation) {
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(48000, 16, 2)), MMSYSERR_NOERROR);  // unmutes
    // The high word of the volume sets bits 8-13 and the low word sets bits 0-5; a larger volume
    // means less attenuation. 0x0000FFFF shows the two halves apart: the high word 0 gives 0x3F,
    // full attenuation, and the low word 0xFFFF gives 0, together 0x3F00.
    const VolumeCase cases[] = {{0xFFFFFFFF, 0x0000}, {0x00000000, 0x3F3F}, {0xEEEEEEEE, 0x0202}, {0x0000FFFF, 0x3F00}};
    for (const VolumeCase &c : cases) {
        SCOPED_TRACE(c.volume);
        ASSERT_EQ(client.Message(WODM_SETVOLUME, c.volume), MMSYSERR_NOERROR);
        EXPECT_EQ(codec().Stored(0x04) & sim::codec::ATTENUATION, c.fields);
        // Even volume 0 works through attenuation alone and leaves the mute bit clear.
        EXPECT_FALSE(codec().Stored(0x04) & sim::codec::MUTE);
        std::vector<uint8_t> odd(1 + 4, 0);
        ASSERT_EQ(client.Message(WODM_GETVOLUME, (DWORD)(uintptr_t)(odd.data() + 1)), MMSYSERR_NOERROR);
        DWORD v;
        memcpy(&v, odd.data() + 1, 4);
        // The exact word comes back although the register keeps only six bits a side: 0xEEEEEEEE
        // is stored there as 0x0202. The answer therefore can't be worked out from the register
        // alone.
        EXPECT_EQ(v, c.volume);
    }
    EXPECT_EQ(client.Message(WODM_GETVOLUME, 0), MMSYSERR_INVALPARAM);
    EXPECT_EQ(Proc(WAPI_OUT, WPDM_GETVOLUME, nullptr), MMSYSERR_INVALPARAM);
}

TEST_F(Messages, MessagesADirectionDoesNotServe) {
    DWORD v = 0;
    WAVEFORMATEX f = kvos::PcmFormat(48000, 16, 2);
    EXPECT_EQ(Proc(WAPI_IN, WPDM_PAUSE), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(Proc(WAPI_IN, WPDM_RESTART), MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(Proc(WAPI_IN, WPDM_ENDOFDATA), MMSYSERR_NOTSUPPORTED);
    kv::LogClear();
    EXPECT_EQ(Proc(WAPI_OUT, 99), MMSYSERR_NOTSUPPORTED);
    EXPECT_TRUE(kv::LogContains("....unsupported\r\n"));
    EXPECT_EQ(client.Message(99), MMSYSERR_NOTSUPPORTED);
    // Direction 2 is neither input nor output. These messages are refused for it, whereas standby,
    // below, logs the bad direction and still returns success.
    for (DWORD msg : {WPDM_CLOSE, WPDM_CONTINUE, WPDM_GETDEVCAPS, WPDM_GETVOLUME, WPDM_PAUSE, WPDM_START, WPDM_STOP,
                      WPDM_SETVOLUME}) {
        EXPECT_EQ(Proc(2, msg, &v, sizeof(v)), MMSYSERR_NOTSUPPORTED) << msg;
    }
    kv::LogClear();
    EXPECT_EQ(Proc(2, WPDM_STANDBY), MMSYSERR_NOERROR);
    EXPECT_TRUE(kv::LogContains("bad param in wavestandby\r\n"));
    EXPECT_TRUE(kv::LogContains("DEBUGCHK failed in file wavepdd"));
    (void)f;
}

TEST_F(Messages, PrivateRequests) {
    // p1 covers bytes 1-2 and p2 bytes 4-5. They don't overlap, so marking p2 as not writable
    // later leaves p1 usable.
    std::vector<uint8_t> odd(1 + 2 + 1 + 2, 0);
    uint8_t *p1 = odd.data() + 1, *p2 = odd.data() + 4;  // odd, odd+... both unaligned for a WORD
    auto word = [](const uint8_t *p) {
        uint16_t w;
        memcpy(&w, p, 2);
        return w;
    };
    kv::LogClear();
    EXPECT_EQ(client.Private(0x40A, 0x10E, 0x1234), 0u);  // only the low byte names the register
    EXPECT_EQ(codec().Stored(0x0E), 0x1234);
    EXPECT_TRUE(kv::LogContains("write e 1234 \r\n"));
    EXPECT_EQ(client.Private(0x40B, 0x0E, (DWORD)(uintptr_t)p2), 0u);
    EXPECT_EQ(word(p2), 0x1234);
    EXPECT_TRUE(kv::LogContains("read e 1234 \r\n"));
    // A null result pointer is accepted: the request succeeds with nowhere to store the value.
    EXPECT_EQ(client.Private(0x40B, 0x0E, 0), 0u);
    // 0x40D writes its first value to register 0x0E and its second to 0x1C; 0x40C reads the same
    // pair back in that order.
    EXPECT_EQ(client.Private(0x40D, 0x1111, 0x2222), 0u);
    EXPECT_EQ(codec().Stored(0x0E), 0x1111);
    EXPECT_EQ(codec().Stored(0x1C), 0x2222);
    EXPECT_EQ(client.Private(0x40C, (DWORD)(uintptr_t)p1, (DWORD)(uintptr_t)p2), 0u);
    EXPECT_EQ(word(p1), 0x1111);
    EXPECT_EQ(word(p2), 0x2222);
    EXPECT_EQ(client.Private(0x40E, 0, 0), MMSYSERR_NOTSUPPORTED);
    // Result pointers the caller cannot write.
    kv::BadRangeAdd(p2, 2);
    EXPECT_EQ(client.Private(0x40B, 0x0E, (DWORD)(uintptr_t)p2), MMSYSERR_INVALPARAM);
    // p1 is still writable here, so one bad pointer of the two is enough to refuse the request.
    EXPECT_EQ(client.Private(0x40C, (DWORD)(uintptr_t)p1, (DWORD)(uintptr_t)p2), MMSYSERR_INVALPARAM);
    kv::BadRangesClear();
    // A codec that does not answer.
    ac97().SetCodecFault(sim::Ac97c::CodecFault::NoAnswer);
    // The bad range was cleared first, so the request gets past the pointer check and fails at the
    // codec. That failure returns 1, distinct from MMSYSERR_INVALPARAM.
    EXPECT_EQ(client.Private(0x40B, 0x0E, (DWORD)(uintptr_t)p2), 1u);
    EXPECT_EQ(client.Private(0x40C, (DWORD)(uintptr_t)p1, (DWORD)(uintptr_t)p2), 1u);
    ac97().SetCodecFault(sim::Ac97c::CodecFault::None);
}

// ---- Power --------------------------------------------------------------------------------------------

bool DacDown(const sim::Codec &c) { return (c.Stored(0x26) & sim::codec::PD_DAC) != 0; }
// Both helpers look at the model's stored registers, so checking the power state needs no driver
// call.
bool OutputMuted(const sim::Codec &c) { return (c.Stored(0x04) & sim::codec::MUTE) != 0; }

TEST_F(Messages, PowerDownWhilePlayingThenUp) {
    Format f{48000, 16, 2};
    Sound &s = Keep(std::make_unique<Sound>(f, std::vector<DWORD>{8 * 4096}, 3));
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(f.rate, f.bits, f.channels)), MMSYSERR_NOERROR);
    std::vector<WAVEHDR *> h = s.Headers();
    ASSERT_EQ(client.Play(h.data(), 1), MMSYSERR_NOERROR);
    // The sound fills eight pages of 1024 frames, so after 1500 frames the power goes down in the
    // middle of the second page with data still queued.
    Step(1500);
    kv::DevMgrPowerDown();
    EXPECT_TRUE(OutputMuted(codec()));
    EXPECT_TRUE(DacDown(codec()));
    EXPECT_EQ(Reg(kPTSR) & 0x100u, 0u);  // transmit stopped
    kv::DevMgrPowerUp();
    EXPECT_FALSE(OutputMuted(codec()));
    EXPECT_FALSE(DacDown(codec()));
}

TEST_F(Messages, OutputMutedBeforePowerDownStaysMuted) {
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(48000, 16, 2)), MMSYSERR_NOERROR);
    // The mute bit is added to the current value, which keeps the attenuation, and goes in through
    // the private write request instead of the driver's own mute function.
    ASSERT_EQ(client.Private(0x40A, 0x04, codec().Stored(0x04) | sim::codec::MUTE), 0u);
    kv::DevMgrPowerDown();
    kv::DevMgrPowerUp();
    // Power up brings back the state found at power down and does not simply unmute: the previous
    // test ends audible, this one stays muted with its DAC off.
    EXPECT_TRUE(OutputMuted(codec()));
    EXPECT_TRUE(DacDown(codec()));
}

TEST_F(Messages, PlaybackOpenAfterStandbyPowersTheDacAgain) {
    WAVEFORMATEX f = kvos::PcmFormat(48000, 16, 2);
    ASSERT_EQ(client.OpenStream(true, f), MMSYSERR_NOERROR);
    EXPECT_FALSE(DacDown(codec()));
    // Standby turns the DAC off while the channel is still open. Opening capture afterwards must
    // leave it off; only the next playback open powers it and clears the mute.
    EXPECT_EQ(Proc(WAPI_OUT, WPDM_STANDBY), MMSYSERR_NOERROR);
    EXPECT_TRUE(DacDown(codec()));
    ASSERT_EQ(client.Message(WODM_CLOSE), MMSYSERR_NOERROR);
    ASSERT_EQ(client.OpenStream(false, f), MMSYSERR_NOERROR);
    EXPECT_TRUE(DacDown(codec()));
    ASSERT_EQ(client.OpenStream(true, f), MMSYSERR_NOERROR);
    EXPECT_FALSE(DacDown(codec()));
    EXPECT_FALSE(OutputMuted(codec()));
}

// Mute and volume change some bits of register 0x04 and have to read it first. When that read
// fails there is no value to modify, and a write made anyway would replace the untouched bits with
// garbage.
TEST_F(Messages, FailedReadWritesNothingBack) {
    ASSERT_EQ(client.OpenStream(true, kvos::PcmFormat(48000, 16, 2)), MMSYSERR_NOERROR);
    PfnMute mute = Entry<PfnMute>(u"PDD_MuteOutput");
    typedef USHORT (*PfnSetVolume)(DWORD);
    PfnSetVolume setVolume = Entry<PfnSetVolume>(u"PDD_SetVolume");
    ASSERT_TRUE(mute && setVolume);
    uint16_t before = codec().Stored(0x04);
    ac97().SetCodecFault(sim::Ac97c::CodecFault::NoAnswer);
    ac97().ClearCommands();
    DWORD was = 0;
    EXPECT_EQ(mute(TRUE, &was), 0);
    // The previous state is reported as 1 even though the read failed; 'was' started at 0, so the
    // call did store it.
    EXPECT_EQ(was, 1u);
    EXPECT_EQ(mute(FALSE, nullptr), 0);
    EXPECT_EQ(setVolume(0xFFFFFFFF), 0);
    // Writes are checked rather than all commands, because the failed reads may themselves have
    // put commands on the link.
    EXPECT_TRUE(CodecWrites().empty());
    EXPECT_EQ(codec().Stored(0x04), before);
    ac97().SetCodecFault(sim::Ac97c::CodecFault::None);
}

}  // namespace

namespace {

TEST_F(Messages, RequestRecordsAtOddAddresses) {
    // One spare byte in front moves each record to an odd address, so the driver has to cope with
    // misaligned input and output.
    std::vector<uint8_t> in(1 + sizeof(MMDRV_MESSAGE_PARAMS)), out(1 + 4, 0);
    MMDRV_MESSAGE_PARAMS m = {0, WODM_GETNUMDEVS, 0, 0, 0};
    memcpy(in.data() + 1, &m, sizeof(m));
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(client.Handle(), IOCTL_WAV_MESSAGE, in.data() + 1, sizeof(m), out.data() + 1, 4,
                                &returned, nullptr));
    DWORD result;
    memcpy(&result, out.data() + 1, 4);
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(returned, 4u);
    // A short record is refused.
    EXPECT_FALSE(DeviceIoControl(client.Handle(), IOCTL_WAV_MESSAGE, in.data() + 1, sizeof(m) - 1, out.data() + 1,
                                 4, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(Messages, QueuesHoldFourPages) {
    typedef BOOL (*PfnInit)(DWORD, void *);
    typedef void *(*PfnPop)(void *);
    typedef BOOL (*PfnPush)(void *, void *);
    typedef BOOL (*PfnFree)(void *);
    auto init = Entry<PfnInit>(u"QUEUE_Init");
    auto pop = Entry<PfnPop>(u"QUEUE_Pop");
    auto push = Entry<PfnPush>(u"QUEUE_Push");
    auto freeQueue = Entry<PfnFree>(u"QUEUE_Free");
    ASSERT_TRUE(init && pop && push && freeQueue);
    alignas(8) uint8_t q[64] = {};
    // Five separate arrays serve as pages for a queue of four. Only their addresses are compared
    // below; the contents play no part.
    uint32_t pages[5][4] = {};
    ASSERT_TRUE(init(4, q));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(push(q, pages[i]));
    // All four slots are usable, with none given up to tell full from empty, and the fifth push is
    // refused without displacing an entry, as the pops in the original order confirm.
    EXPECT_FALSE(push(q, pages[4]));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pop(q), pages[i]);
    EXPECT_EQ(pop(q), nullptr);
    EXPECT_TRUE(push(q, pages[4]));  // the ring wraps
    EXPECT_EQ(pop(q), pages[4]);
    EXPECT_EQ(pop(nullptr), nullptr);
    EXPECT_FALSE(push(nullptr, pages[0]));
    EXPECT_TRUE(freeQueue(q));
}

}  // namespace
