// What a hostile client needs beside the rig: a printed, recorded and replayable seed (KV_SEED), a
// step count a long run can raise through an environment variable, and a watchdog that ends the process
// naming a call that has not returned, so a hang fails at once instead of at the ctest time-out.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace kvtest {

// A call still running after this long has hung (KV_HOSTILE_CALL_MS sets another limit). The longest
// honest calls (a 128 KiB two-wire read, an EEPROM write with its retries) take a few seconds on a
// loaded host; a hang still fails long before the test's own time-out.
constexpr unsigned kHostileCallMs = 20000;

inline unsigned EnvUnsigned(const char *name, unsigned fallback) {
    const char *v = getenv(name);
    return v && *v ? unsigned(strtoul(v, nullptr, 0)) : fallback;
}

// KV_SEED when set, else a fresh one; printed (with the test's name) and recorded either way.
inline uint32_t HostileSeed(const char *what) {
    const char *env = getenv("KV_SEED");
    uint32_t seed = env && *env ? uint32_t(strtoul(env, nullptr, 0)) : std::random_device{}();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "%s: seed %u (replay with KV_SEED=%u)\n", what, seed, seed);
    return seed;
}

// Steps of a randomized case: the default, or KV_HOSTILE_STEPS for a longer run.
inline unsigned HostileSteps(unsigned fallback) { return EnvUnsigned("KV_HOSTILE_STEPS", fallback); }

class CallWatchdog {
public:
    // KV_HOSTILE_TRACE=1 prints every call before it is made.
    explicit CallWatchdog(uint32_t seed, unsigned limitMs = EnvUnsigned("KV_HOSTILE_CALL_MS", kHostileCallMs))
        : seed_(seed), limit_(limitMs), trace_(EnvUnsigned("KV_HOSTILE_TRACE", 0) != 0), thread_([this] { Run(); }) {}
    ~CallWatchdog() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    CallWatchdog(const CallWatchdog &) = delete;
    CallWatchdog &operator=(const CallWatchdog &) = delete;

    // Names one call while it runs.
    class Guard {
    public:
        Guard(CallWatchdog &w, std::string what) : w_(w), id_(w.Begin(std::move(what))) {}
        ~Guard() { w_.End(id_); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        CallWatchdog &w_;
        uint64_t id_;
    };

private:
    using Clock = std::chrono::steady_clock;
    struct Call {
        std::string what;
        Clock::time_point deadline;
    };

    uint64_t Begin(std::string what) {
        if (trace_) fprintf(stderr, "> %s\n", what.c_str());
        std::lock_guard<std::mutex> lk(mu_);
        uint64_t id = ++next_;
        calls_[id] = Call{std::move(what), Clock::now() + limit_};
        return id;
    }
    void End(uint64_t id) {
        std::lock_guard<std::mutex> lk(mu_);
        calls_.erase(id);
    }
    void Run() {
        std::unique_lock<std::mutex> lk(mu_);
        while (!stop_) {
            cv_.wait_for(lk, std::chrono::milliseconds(20));
            const Clock::time_point now = Clock::now();
            for (const auto &c : calls_) {
                if (now < c.second.deadline) continue;
                fprintf(stderr, "HUNG: %s has not returned within %lld ms (replay with KV_SEED=%u)\n",
                        c.second.what.c_str(), (long long)limit_.count(), seed_);
                fflush(stderr);
                std::_Exit(1);
            }
        }
    }

    const uint32_t seed_;
    const std::chrono::milliseconds limit_;
    const bool trace_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint64_t, Call> calls_;
    uint64_t next_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// One randomized hostile case, a member of its fixture: the seed (printed and recorded), the generator
// seeded with it and the watchdog naming a hung call.
struct HostileRun {
    explicit HostileRun(const char *what, unsigned limitMs = EnvUnsigned("KV_HOSTILE_CALL_MS", kHostileCallMs))
        : seed(HostileSeed(what)), rng(seed), watchdog(seed, limitMs) {}
    const uint32_t seed;
    std::mt19937 rng;
    CallWatchdog watchdog;
};

}  // namespace kvtest
