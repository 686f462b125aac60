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

#include "kv_disk_shadow.h"
#include "kv_rig.h"
#include "kv_storage.h"

namespace sdtest {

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
inline void RunBounded(const char *what, unsigned limitMs, const std::function<void()> &fn) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread helper([&] {
        fn();
        done.set_value();
    });
    if (finished.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready) {
        fprintf(stderr, "HUNG: %s did not end within %u ms; ending the test process\n", what, limitMs);
        fflush(stderr);
        _exit(1);
    }
    helper.join();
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
    unsigned faultPercent = 10;                 // of the requests
    unsigned reloadPercent = 2;                 // of the requests
};

// One round of steps from one seed; failures are reported with the seed and the step.
using ShadowRegions = std::vector<std::pair<DWORD, DWORD>>;

inline void ShadowRound(ShadowRig &rig, DWORD sectors, const kvtest::DiskShadow::Options &options, uint32_t seed,
                        unsigned steps, const ShadowRegions &regions) {
    kvtest::DiskShadow shadow(sectors, 512, seed, options, regions);
    HANDLE h = rig.open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::string why = shadow.Adopt(h);
    ASSERT_EQ(why, "") << shadow.Where();
    std::uniform_int_distribution<unsigned> percent(0, 99);
    std::string faultsSeen;
    for (unsigned i = 0; i < steps; ++i) {
        unsigned dice = percent(shadow.rng());
        if (dice < rig.reloadPercent) {
            rig.close(h);
            ASSERT_TRUE(rig.reload()) << shadow.Where() << ": reload";
            h = rig.open();
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << shadow.Where() << ": open after the reload";
            why = shadow.Verify(h);
            ASSERT_EQ(why, "") << shadow.Where() << " after a reload";
            continue;
        }
        bool armed = dice < rig.reloadPercent + rig.faultPercent && !rig.faults.empty();
        if (armed) {
            auto &fault = rig.faults[std::uniform_int_distribution<size_t>(0, rig.faults.size() - 1)(shadow.rng())];
            faultsSeen += std::string(fault.first) + " ";
            fault.second(shadow.rng());
        }
        why = shadow.Step(h);
        if (armed) {
            rig.clearFaults();
        }
        ASSERT_EQ(why, "") << shadow.Where() << (armed ? " (a fault armed)" : "");
    }
    why = shadow.Verify(h);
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
