// A board with the AC97 controller and its codec, the audio device key, the driver's internal entry
// points looked up in the loaded library, wave headers at odd addresses and helpers that run the
// AC-link frames stepped, letting the interrupt thread serve each step.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ce_platform.h"
#include "ce_wave.h"
#include "kv_audio.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "sim/ac97/ac97_board.h"
#include "wave_pdd.h"

namespace audiotest {

// Every zone of the driver on, so that each message is in the log.
const char kAllZones[] = R"(
[HKEY_LOCAL_MACHINE\DebugZones]
"WaveDriver"=dword:FFFF
)";

const char kAudioKeyHead[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\Audio]
"Dll"="pcmaudio.dll"
"Prefix"="WAV"
"Index"=dword:1
"Priority256"=dword:D2
)";

inline std::string AudioImage(const std::string &latencyLine = "\"CaptureLatency\"=dword:14\n") {
    return std::string(kAllZones) + kAudioKeyHead + latencyLine;
}

// PDC and controller registers by physical address (never CASR: reading it clears status).
inline uint32_t Reg(uint32_t offset) { return kv::BusRead(sim::ac97::BASE + offset, 4); }
constexpr uint32_t kTCR = 0x10C, kTNCR = 0x11C, kRCR = 0x104, kRNCR = 0x114, kPTSR = 0x124;

// A wave header and its data in one block, both at odd addresses; read back with memcpy only.
class OddHeader {
public:
    explicit OddHeader(DWORD length, const std::vector<uint8_t> &data = {}) : mem_(sizeof(WAVEHDR) + 2 + length) {
        uint8_t *d = DataPtr();
        if (!data.empty()) memcpy(d, data.data(), length);
        WAVEHDR h;
        memset(&h, 0, sizeof(h));
        h.lpData = (LPSTR)d;
        h.dwBufferLength = length;
        mem_.Put(h);
    }
    WAVEHDR *Header() { return reinterpret_cast<WAVEHDR *>(mem_.data()); }
    DWORD Param() { return (DWORD)(uintptr_t)mem_.data(); }
    uint8_t *DataPtr() { return mem_.data() + sizeof(WAVEHDR) + 2; }  // odd
    DWORD Field(size_t offset) const { return mem_.Get<DWORD>(offset); }
    DWORD Recorded() const { return Field(offsetof(WAVEHDR, dwBytesRecorded)); }
    bool Done() const { return (Field(offsetof(WAVEHDR, dwFlags)) & WHDR_DONE) != 0; }
    std::vector<uint8_t> Data(DWORD n) { return std::vector<uint8_t>(DataPtr(), DataPtr() + n); }

private:
    kvtest::OddBuffer mem_;
};

inline std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)gen();
    return v;
}

class AudioTest : public kvtest::RigTest {
protected:
    explicit AudioTest(double scale = 1.0) : RigTest(scale), dev_(sim::AddAc97Devices(board())) {
        dev_.ac97.SetFrameMode(sim::Ac97c::Frames::Stepped);
    }

    sim::Ac97c &ac97() { return dev_.ac97; }
    sim::Codec &codec() { return dev_.codec; }

    bool LoadAudioImage(const std::string &latencyLine = "\"CaptureLatency\"=dword:14\n") {
        return rig.LoadImage(AudioImage(latencyLine));
    }

    // Loads the image, activates the driver and opens "WAV1:".
    HANDLE Start(const std::string &latencyLine = "\"CaptureLatency\"=dword:14\n") {
        EXPECT_TRUE(LoadAudioImage(latencyLine)) << rig.Error();
        HANDLE dev = rig.ActivateBuiltIn("Audio");
        EXPECT_NE(dev, nullptr);
        if (dev) {
            EXPECT_TRUE(client.Open(u"WAV1:"));
            rig.AtFinish([this] { client.Close(); });
        }
        return dev;
    }

    // An entry point or variable of the loaded driver, by name.
    template <class T>
    T Entry(const char16_t *name) {
        if (!module_) {
            module_ = LoadLibraryW(u"pcmaudio.dll");
            HMODULE m = module_;
            rig.AtFinish([m] { FreeLibrary(m); });
        }
        return reinterpret_cast<T>(reinterpret_cast<void *>(GetProcAddressW(module_, name)));
    }
    DWORD SysIntr() { return *Entry<DWORD *>(u"gIntrAudio"); }

    // Waits until the interrupt line has stayed down across a short real pause: the interrupt thread
    // has served the last interrupt and whatever the library did after it.
    void Serve() {
        for (int i = 0; i < 100; ++i) {
            EXPECT_TRUE(kv::WaitUntil([this] { return !ac97().IrqUp(); }, 3000));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!ac97().IrqUp()) return;
        }
    }

    // Runs frames in steps, serving after each.
    void Step(uint64_t frames, uint64_t chunk = 128) {
        for (uint64_t done = 0; done < frames; done += chunk) {
            ac97().RunFrames(std::min(chunk, frames - done));
            Serve();
        }
    }

    // Steps until cond holds; false when maxFrames pass first.
    bool StepUntil(const std::function<bool()> &cond, uint64_t maxFrames, uint64_t chunk = 128) {
        for (uint64_t done = 0; done < maxFrames; done += chunk) {
            if (cond()) return true;
            Step(chunk, chunk);
        }
        return cond();
    }

    std::vector<uint32_t> CodecWrites() const {
        std::vector<uint32_t> w;
        for (uint32_t c : dev_.ac97.Commands())
            if (!(c & sim::ac97::COTHR_READ)) w.push_back(c);
        return w;
    }

    // Keeps an object (a header, a sound) alive until after tear-down, when the rig closes the streams
    // that may still hold it.
    template <class T>
    T &Keep(std::unique_ptr<T> p) {
        T &ref = *p;
        kept_.push_back(std::shared_ptr<void>(std::move(p)));
        return ref;
    }
    OddHeader &NewHeader(DWORD length, const std::vector<uint8_t> &data = {}) {
        return Keep(std::make_unique<OddHeader>(length, data));
    }

    kvos::WaveClient client;

private:
    std::vector<std::shared_ptr<void>> kept_;
    sim::Ac97Devices dev_;
    HMODULE module_ = nullptr;
};

typedef BOOL (*PfnWrite)(BYTE, USHORT);
typedef BOOL (*PfnRead)(BYTE, PUSHORT);
typedef USHORT (*PfnWriteRetry)(BYTE, USHORT);
typedef BOOL (*PfnSetRate)(USHORT, DWORD);
typedef DWORD (*PfnWaveProc)(DWORD, DWORD, DWORD, DWORD);
typedef USHORT (*PfnMute)(BOOL, PDWORD);

}  // namespace audiotest
