// Codec access over the AC-link and the initialisation of the controller and the codec.
#include <thread>

#include "audio_fixture.h"

using namespace audiotest;

namespace {

// Calls the driver's codec functions directly through its exports, beneath the wave messages, and
// checks the words that reach the simulated codec.
class CodecAccess : public AudioTest {
protected:
    void SetUp() override {
        ASSERT_NE(Start(), nullptr);
        // Initialisation sends codec commands of its own; without this they would stand in front
        // of the ones a test compares.
        ac97().ClearCommands();
        write = Entry<PfnWrite>(u"AC97_WriteCodec");
        read = Entry<PfnRead>(u"AC97_ReadCodec");
        writeLocked = Entry<PfnWrite>(u"AC97_WriteCodecLocked");
        writeRetry = Entry<PfnWriteRetry>(u"AC97_WriteCodecRetry");
        setRate = Entry<PfnSetRate>(u"PDD_SetSampleRate");
        // A missing export stops here rather than in a call through a null pointer.
        ASSERT_TRUE(write && read && writeLocked && writeRetry && setRate);
    }
    PfnWrite write = nullptr, writeLocked = nullptr;
    PfnRead read = nullptr;
    PfnWriteRetry writeRetry = nullptr;
    PfnSetRate setRate = nullptr;
};

TEST_F(CodecAccess, CommandWords) {
    EXPECT_TRUE(setRate(44100, 1));
    EXPECT_TRUE(setRate(8000, 0));
    USHORT v = 0;
    EXPECT_TRUE(read(0x7C, &v));
    EXPECT_EQ(v, sim::codec::VENDOR1);
    // A command holds the register in bits 16 to 22, the value in the low 16 bits, and bit 23 set
    // for a read. 44100 is 0xAC44, written to 0x2C; 8000 is 0x1F40, written to 0x32; reading 0x7C
    // gives 0x80 | 0x7C = 0xFC with no data. The second argument of setRate picks the DAC with 1
    // and the ADC with 0.
    EXPECT_EQ(ac97().Commands(), (std::vector<uint32_t>{0x2CAC44, 0x321F40, 0xFC0000}));
    EXPECT_EQ(codec().DacRate(), 44100);
    EXPECT_EQ(codec().AdcRate(), 8000);
}

TEST_F(CodecAccess, RegisterAboveTheMapIsRefusedWithoutTouchingTheController) {
    ac97().LogClear();
    ac97().LogEnable(true);
    // 0x80 is the first register number that no longer fits in seven bits; in a command word it
    // would land on the read bit.
    EXPECT_FALSE(write(0x80, 1));
    // The access log also records reads, so an empty one shows that not even a status register was
    // polled.
    EXPECT_TRUE(ac97().Log().empty());
    EXPECT_TRUE(ac97().Commands().empty());
}

TEST_F(CodecAccess, BadRatePrintsTheCheckAndWritesNothing) {
    kv::LogClear();
    EXPECT_FALSE(setRate(12000, 1));
    EXPECT_TRUE(kv::LogContains("WaveDriver: DEBUGCHK failed in file wavepdd at line"));
    EXPECT_TRUE(ac97().Commands().empty());
    // 48000 is the rate that initialisation wrote, still in place after the refusal.
    EXPECT_EQ(codec().DacRate(), 48000);
}

// Each case: the fault, the call, and the time it must take (at least, and below an upper bound with
// room for a busy host).
struct TimedCase {
    const char *name;
    sim::Ac97c::CodecFault fault;
    int call;  // 0 write, 1 write with retries, 2 read
    DWORD atLeast, below;
};

TEST_F(CodecAccess, TimeOuts) {
    // The lower bounds add up from waits of 10 ms: one for a write, about three for the retrying
    // write, and two for a read without TXRDY, first for TXRDY and then for RXRDY.
    const TimedCase cases[] = {
        {"no TXRDY: a write fails after 10 ms", sim::Ac97c::CodecFault::NeverTxReady, 0, 10, 60},
        {"no TXRDY: the retry fails after about 30 ms", sim::Ac97c::CodecFault::NeverTxReady, 1, 30, 120},
        {"no TXRDY: a read still waits for RXRDY", sim::Ac97c::CodecFault::NeverTxReady, 2, 20, 100},
        {"unanswered read", sim::Ac97c::CodecFault::NoAnswer, 2, 10, 60},
    };
    for (const TimedCase &c : cases) {
        SCOPED_TRACE(c.name);
        ac97().SetCodecFault(c.fault);
        // The marker shows that a failed read leaves the caller's variable as it was.
        USHORT v = 0xABCD;
        DWORD t0 = GetTickCount();
        BOOL r = c.call == 0 ? write(0x04, 0) : c.call == 1 ? (BOOL)writeRetry(0x04, 0) : read(0x04, &v);
        DWORD took = GetTickCount() - t0;
        EXPECT_FALSE(r);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.below);
        EXPECT_EQ(v, 0xABCD);
    }
    ac97().SetCodecFault(sim::Ac97c::CodecFault::None);
}

TEST_F(CodecAccess, LateAnswerIsDropped) {
    ac97().SetCodecFault(sim::Ac97c::CodecFault::LateAnswer);
    USHORT v = 0;
    EXPECT_FALSE(read(sim::codec::VENDOR_ID1, &v));
    // The wait is the answer's delay, converted from microseconds to milliseconds, plus 5 ms, so
    // the old answer has arrived before the next read begins.
    Sleep(sim::ac97::LATE_ANSWER_US / 1000 + 5);  // the late answer arrives
    ac97().SetCodecFault(sim::Ac97c::CodecFault::None);
    EXPECT_TRUE(read(sim::codec::VENDOR_ID2, &v));
    // Getting VENDOR1 here would mean that the second read took the answer meant for the first.
    EXPECT_EQ(v, sim::codec::VENDOR2);
}

TEST_F(CodecAccess, AcLinkHeldElsewhereFailsAfter500ms) {
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The holder must be another thread: a mutex can be taken again by the thread that owns it, so
    // holding it here would not block the write. Opening it by the same name reaches the same
    // mutex as the driver's.
    std::thread holder([&] {
        HANDLE m = CreateMutexW(nullptr, FALSE, u"ACLINK");
        WaitForSingleObject(m, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(release, INFINITE);
        ReleaseMutex(m);
        CloseHandle(m);
    });
    // Timing starts only once the mutex is known to be held; otherwise the write could get in
    // first and succeed.
    ASSERT_EQ(WaitForSingleObject(taken, 2000), WAIT_OBJECT_0);
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(writeLocked(0x04, 0));
    DWORD took = GetTickCount() - t0;
    EXPECT_GE(took, 500u);
    EXPECT_LT(took, 1000u);
    EXPECT_TRUE(ac97().Commands().empty());
    SetEvent(release);
    // After the join the mutex has been released, so the next write can't time out on it.
    holder.join();
    EXPECT_TRUE(writeLocked(0x04, 0));
    CloseHandle(taken);
    CloseHandle(release);
}

// ---- Initialisation -----------------------------------------------------------------------------------

class Init : public AudioTest {};

TEST_F(Init, ControllerAndCodecWritesInOrder) {
    ASSERT_TRUE(LoadAudioImage());
    ac97().LogEnable(true);
    board().pmc().ClearWrites();
    ASSERT_NE(rig.ActivateBuiltIn("Audio"), nullptr);
    // The clock first (the model reports a link enabled without it), then the controller.
    EXPECT_EQ(board().pmc().Writes(), (std::vector<sim::Pmc::Write>{{sim::pmc::PCER, 0x40000}}));
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    // Writes to COTHR carry the codec commands, which are compared separately below. Offsets from
    // 0x100 up are left out, as are reads.
    for (const auto &a : ac97().Log()) {
        if (a.write && a.offset != sim::ac97::COTHR && a.offset < 0x100) writes.push_back({a.offset, a.value});
    }
    using P = std::pair<uint32_t, uint32_t>;
    // Comparing whole vectors checks the order and also that there is no extra write. IDR with all
    // bits set comes before IER, so only the one source in bit 3 ends up enabled.
    EXPECT_EQ(writes, (std::vector<P>{P{sim::ac97::MR, 5}, P{sim::ac97::ICA, 1}, P{sim::ac97::OCA, 9},
                                      P{sim::ac97::CAMR, 0x620004}, P{sim::ac97::IDR, 0xFFFFFFFF},
                                      P{sim::ac97::IER, 8}}));
    // 0x2A0001 turns on variable rate before the two rate registers get 0xBB80, which is 48000.
    // The final word sets register 0x04 to 0x8202: muted, with attenuation 2 in both fields, so
    // the output stays silent until a playback open unmutes it.
    EXPECT_EQ(CodecWrites(),
              (std::vector<uint32_t>{0x2A0001, 0x1A0000, 0x1C0F0F, 0x0E8040, 0x0A8000, 0x0C8000, 0x108000,
                                     0x128000, 0x148000, 0x168000, 0x202200, 0x180404, 0x2CBB80, 0x32BB80,
                                     0x048202}));
    EXPECT_TRUE(kv::LogContains("+Audio Initialize\r\n"));
    EXPECT_TRUE(kv::LogContains("-Audio Initialize\r\n"));
}

TEST_F(Init, ClockStopsAtDeinit) {
    HANDLE dev = Start();
    ASSERT_NE(dev, nullptr);
    WAVEFORMATEX f = kvos::PcmFormat(48000, 16, 2);
    ASSERT_EQ(client.OpenStream(true, f), MMSYSERR_NOERROR);
    ASSERT_EQ(client.OpenStream(false, f), MMSYSERR_NOERROR);
    client.Close();
    EXPECT_TRUE(rig.Deactivate(dev));
    EXPECT_FALSE(board().pmc().PeripheralClockOn(sim::ac97::ID));
    // Close and deinit mute both paths and power both converters down.
    EXPECT_TRUE(codec().Stored(0x04) & sim::codec::MUTE);
    EXPECT_TRUE(codec().Stored(0x1C) & sim::codec::MUTE);
    // The masked value is compared with both bits, since a plain truth test would pass with one
    // converter still powered.
    EXPECT_EQ(codec().Stored(0x26) & (sim::codec::PD_ADC | sim::codec::PD_DAC), sim::codec::PD_ADC | sim::codec::PD_DAC);
}

class SlowCodecInit : public AudioTest {
protected:
    SlowCodecInit() : AudioTest(10.0) {}
};

// With TXRDY never set, each codec write times out. Initialisation logs a line for the failed step
// and goes on, so activation still returns a device.
TEST_F(SlowCodecInit, CodecFailingEveryWriteStillInitialises) {
    ASSERT_TRUE(LoadAudioImage());
    ac97().SetCodecFault(sim::Ac97c::CodecFault::NeverTxReady);
    ASSERT_NE(rig.ActivateBuiltIn("Audio"), nullptr);
    for (const char *line : {"-- Bad VRA Value \r\n", "-- Bad RECORD_SELECT \r\n", "-- error setting RECORD_GAIN \r\n",
                             "-- error setting PC_BEEP_VOLUME\r\n", "-- error setting PHONE_VOLUME\r\n",
                             "-- error setting LINE_IN_VOLUME\r\n", "-- error setting CD_VOLUME\r\n",
                             "-- error setting VIDEO_VOLUME\r\n", "-- error setting AUX_VOLUME\r\n",
                             "-- error setting GENERAL_PURPOSE\r\n", "-- error setting PCM_OUT_VOL\r\n"}) {
        EXPECT_TRUE(kv::LogContains(line)) << line;
    }
    EXPECT_TRUE(kv::LogContains("-Audio Initialize\r\n"));
}

TEST_F(Init, EveryFailedStepLeavesNothing) {
    ASSERT_TRUE(LoadAudioImage());
    kvtest::WalkReport r = kvtest::WalkActivation(kvtest::BuiltInKey("Audio"));
    EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
    // An empty problem list proves something only if the walk reached these calls, so each must
    // appear among the sites it visited.
    for (const char *site : {"IOCTL_HAL_REQUEST_SYSINTR", "MmMapIoSpace", "HalAllocateCommonBuffer", "CreateMutexW",
                             "CreateEventW", "CreateThread", "LocalAlloc"}) {
        EXPECT_TRUE(r.sites.count(site)) << site << " in " << ::testing::PrintToString(r.sites);
    }
}

TEST_F(Init, SysIntrFailurePrintsItsLine) {
    ASSERT_TRUE(LoadAudioImage());
    // Only the first request fails; the reset at the end keeps the fault setting from reaching
    // later calls.
    kv::FaultFailNth("IOCTL_HAL_REQUEST_SYSINTR", 1);
    EXPECT_EQ(rig.ActivateBuiltIn("Audio"), nullptr);
    EXPECT_TRUE(kv::LogContains("AudioInitialize : Cannot get a valid Sysintr ! \r\n"));
    kv::FaultReset();
}

}  // namespace
