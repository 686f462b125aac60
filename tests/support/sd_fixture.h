// Helpers the SD host and memory-card driver tests share: the bus semaphore as another driver sees it,
// test data, and disk requests whose one buffer starts at an odd address.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv_bus.h"
#include "kv_disk_shadow.h"
#include "kv_rig.h"
#include "kv_storage.h"
#include "sim/mci/mci.h"
#include "sim/mci/sdcard.h"

namespace sdtest {

// The card both SD disk shadows run on: small enough to compare whole after every reload.
constexpr uint64_t kShadowCapacity = 2ull << 20;  // 4096 sectors
constexpr DWORD kShadowSectors = DWORD(kShadowCapacity / 512);

// The bus semaphore as another driver sees it: its count is 1 when nobody holds it.
inline bool BusSemaphoreFree() {
    HANDLE h = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    bool free = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    if (free) {
        ReleaseSemaphore(h, 1, nullptr);
    }
    CloseHandle(h);
    return free;
}

// Runs fn on a helper thread and waits at most limitMs of real time for it. A driver that hangs the
// step would hold the test process until the ctest time-out; the process ends at once instead, naming
// the step.
inline void RunBounded(const std::function<std::string()> &what, unsigned limitMs, const std::function<void()> &fn) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread helper([&] {
        fn();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) {
        fprintf(stderr, "HUNG: %s did not end within %u ms; ending the test process\n", what().c_str(), limitMs);
        fflush(stderr);
        _exit(1);
    }
    helper.join();
}
inline void RunBounded(const char *what, unsigned limitMs, const std::function<void()> &fn) {
    RunBounded([what] { return std::string(what); }, limitMs, fn);
}

inline std::vector<uint8_t> Pattern(size_t bytes, unsigned seed) {
    std::vector<uint8_t> v(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

// Writes or reads whole sectors through the storage client, the data at an odd address; the client
// splits it into 'buffers' scatter-gather buffers.
inline DWORD OddDiskWrite(kvos::DiskClient &disk, DWORD first, const std::vector<uint8_t> &data, DWORD buffers) {
    kvtest::OddBuffer odd(data.size());
    memcpy(odd.data(), data.data(), data.size());
    return disk.Write(first, DWORD(data.size() / 512), odd.data(), buffers);
}
inline DWORD OddDiskRead(kvos::DiskClient &disk, DWORD first, std::vector<uint8_t> &data, DWORD buffers) {
    kvtest::OddBuffer odd(data.size());
    DWORD s = disk.Read(first, DWORD(data.size() / 512), odd.data(), buffers);
    memcpy(data.data(), odd.data(), data.size());
    return s;
}

// The randomized shadow run shared by the board's disk tests: random scatter-gather requests against an
// in-memory copy, faults armed through the models before some requests, reloads in between, and the
// whole disk compared with the copy after each reload and at the end. A fault is armed for one request
// and cleared after it; a reload closes the disk, unloads and loads its driver and opens the disk again.
struct ShadowRig {
    std::function<HANDLE()> open;               // opens the disk; INVALID_HANDLE_VALUE on failure
    std::function<void(HANDLE)> close;
    std::function<bool()> reload;               // between close and open
    std::vector<std::pair<const char *, std::function<void(std::mt19937 &)>>> faults;
    std::function<void()> clearFaults;
    // A card pulled during a request (pull arms it) and put back after the disk is closed (putBack
    // waits for the disk to come back); none when pull is empty.
    std::function<void(std::mt19937 &)> pull;
    std::function<bool()> putBack;
    unsigned faultPercent = 10;                 // of the requests
    unsigned reloadPercent = 2;                 // of the requests
    unsigned pullPercent = 2;                   // of the requests
};

// One round of steps from one seed; failures are reported with the seed and the step.
using ShadowRegions = std::vector<std::pair<DWORD, DWORD>>;

// A driver that hangs a request must fail the run, not hold it until the ctest time-out.
constexpr unsigned kShadowStepBoundMs = 30000;

template <class Fn>
auto Bounded(const kvtest::DiskShadow &shadow, const char *what, Fn fn) -> decltype(fn()) {
    decltype(fn()) result{};
    RunBounded([&] { return std::string(what) + ", " + shadow.Where(); }, kShadowStepBoundMs, [&] { result = fn(); });
    return result;
}

inline void ShadowRound(ShadowRig &rig, DWORD sectors, const kvtest::DiskShadow::Options &options, uint32_t seed,
                        unsigned steps, const ShadowRegions &regions) {
    kvtest::DiskShadow shadow(sectors, 512, seed, options, regions);
    HANDLE h = rig.open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string why = shadow.Adopt(h);
    ASSERT_EQ(why, "") << shadow.Where();
    std::uniform_int_distribution<unsigned> percent(0, 99);
    std::string faultsSeen;
    const bool trace = kvtest::EnvUnsigned("KV_SHADOW_TRACE", 0) != 0;  // every request on stderr
    for (unsigned i = 0; i < steps; ++i) {
        unsigned dice = percent(shadow.rng());
        if (dice < rig.reloadPercent) {
            rig.close(h);
            ASSERT_TRUE(Bounded(shadow, "a reload", rig.reload)) << shadow.Where() << ": reload";
            h = rig.open();
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << shadow.Where() << ": open after the reload";
            why = Bounded(shadow, "a verify", [&] { return shadow.Verify(h); });
            ASSERT_EQ(why, "") << shadow.Where() << " after a reload";
            continue;
        }
        if (rig.pull && rig.pullPercent > 0 && dice >= 100 - rig.pullPercent) {
            rig.pull(shadow.rng());
            faultsSeen += "pull ";
            why = Bounded(shadow, "a request", [&] { return shadow.Step(h); });
            ASSERT_EQ(why, "") << shadow.Where() << " (the card pulled)";
            rig.close(h);
            ASSERT_TRUE(Bounded(shadow, "a card put back", rig.putBack)) << shadow.Where() << ": the card put back";
            h = rig.open();
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << shadow.Where() << ": open after the card came back";
            why = Bounded(shadow, "a verify", [&] { return shadow.Verify(h); });
            ASSERT_EQ(why, "") << shadow.Where() << " after the card came back";
            continue;
        }
        bool armed = dice < rig.reloadPercent + rig.faultPercent && !rig.faults.empty();
        if (armed) {
            auto &fault = rig.faults[std::uniform_int_distribution<size_t>(0, rig.faults.size() - 1)(shadow.rng())];
            faultsSeen += std::string(fault.first) + " ";
            fault.second(shadow.rng());
        }
        why = Bounded(shadow, "a request", [&] { return shadow.Step(h); });
        if (armed) {
            rig.clearFaults();
        }
        if (trace) {
            fprintf(stderr, "%s%s\n", shadow.Where().c_str(), armed ? " (a fault armed)" : "");
        }
        ASSERT_EQ(why, "") << shadow.Where() << (armed ? " (a fault armed)" : "");
    }
    why = Bounded(shadow, "a verify", [&] { return shadow.Verify(h); });
    ASSERT_EQ(why, "") << shadow.Where() << " at the end";
    rig.close(h);
    const kvtest::DiskShadow::Stats &st = shadow.stats();
    fprintf(stderr, "[ shadow   ] seed %u: %u reads, %u writes (%u failed, %u refused), %u failed reads, %u lost; faults: %s\n",
            seed, st.reads, st.writes, st.failedWrites, st.refused, st.failedReads, st.lostSectors,
            faultsSeen.c_str());
    // Each round must have done real work.
    EXPECT_GT(st.writes, 0u);
    EXPECT_GT(st.sectorsWritten, 0u);
}

// The faults both SD disk shadows arm through the models: a data time-out, damaged blocks, a card stuck
// busy, refused writes and an interface that stops answering part-way through the request (*hang holds
// that pending event, which clearing cancels). Also the options they share: unreadable caller buffers
// sometimes, no sector ever reported lost.
inline void AddCardFaults(ShadowRig &rig, sim::Mci &mci, sim::SdCard &card, kv::SimEvent *hang,
                          kvtest::DiskShadow::Options *options) {
    auto cardFault = [&card](bool sim::SdCard::Faults::*which) {
        return [&card, which](std::mt19937 &) {
            sim::SdCard::Faults f;
            f.*which = true;
            card.SetFaults(f);
        };
    };
    rig.faults = {
        {"data-time-out", [&mci](std::mt19937 &) { mci.InjectDataTimeout(1); }},
        {"damaged-blocks", cardFault(&sim::SdCard::Faults::dataCrc)},
        {"stuck-busy", cardFault(&sim::SdCard::Faults::stuckBusy)},
        {"refused-write", cardFault(&sim::SdCard::Faults::failWrite)},
        {"interface-hung", [&mci, hang](std::mt19937 &rng) {
             uint64_t after = std::uniform_int_distribution<uint64_t>(0, 3000)(rng);
             *hang = kv::SimAfter(after, [&mci] { mci.SetHung(true); });
         }},
    };
    rig.clearFaults = [&mci, &card, hang] {
        kv::SimCancel(*hang);
        mci.SetHung(false);
        mci.InjectDataTimeout(0);  // one the request never reached stays armed otherwise
        card.SetFaults(sim::SdCard::Faults{});
    };
    options->unreadablePercent = 5;
    options->lossCodes = {};  // every failed read must read back later
    options->refusedWriteCodes = {DWORD(ERROR_INVALID_PARAMETER)};
}

// KV_SHADOW_ROUNDS rounds (1 by default) from the test's seed on, each with its own seed printed, so
// that KV_SEED replays a failing round alone.
inline void ShadowRounds(ShadowRig &rig, DWORD sectors, const kvtest::DiskShadow::Options &options,
                         unsigned steps, const ShadowRegions &regions = {}) {
    uint32_t seed = kvtest::TestSeed();
    unsigned rounds = kvtest::EnvUnsigned("KV_SHADOW_ROUNDS", 1);
    for (unsigned r = 0; r < rounds && !::testing::Test::HasFatalFailure(); ++r) {
        if (r > 0) {
            fprintf(stderr, "[ seed     ] KV_SEED=%u\n", seed + r);
        }
        ShadowRound(rig, sectors, options, seed + r, steps, regions);
    }
}

}  // namespace sdtest
