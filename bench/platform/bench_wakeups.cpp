// Cost of a wake-up through the platform's kernel objects: an event ping-pong between two platform
// threads, beside the same ping-pong on a plain mutex and condition variable, timed in turns in one run.
// Sixteen idle platform threads wait on events of their own meanwhile, as the drivers' threads do: a
// signal must wake only the thread that waits on it. The ratio is printed as the counter "ratio".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "ce_platform.h"

namespace {

using clock_type = std::chrono::steady_clock;

const unsigned kIdleThreads = 16;
const unsigned kBatch = 200;  // round trips per turn

// One round trip: ping set, pong set back.
class EventPingPong {
public:
    EventPingPong() {
        ping_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        pong_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (unsigned i = 0; i < kIdleThreads; ++i) idle_.push_back(CreateThread(nullptr, 0, Idle, quit_, 0, nullptr));
        echo_ = CreateThread(nullptr, 0, Echo, this, 0, nullptr);
    }
    ~EventPingPong() {
        stop_ = true;
        SetEvent(quit_);
        SetEvent(ping_);
        WaitForSingleObject(echo_, INFINITE);
        CloseHandle(echo_);
        for (HANDLE t : idle_) {
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
        }
        CloseHandle(ping_);
        CloseHandle(pong_);
        CloseHandle(quit_);
    }
    bool ok() const { return ping_ && pong_ && quit_ && echo_ && idle_.size() == kIdleThreads; }
    void RoundTrip() {
        SetEvent(ping_);
        WaitForSingleObject(pong_, INFINITE);
    }

private:
    static DWORD WINAPI Echo(LPVOID p) {
        auto *self = static_cast<EventPingPong *>(p);
        for (;;) {
            WaitForSingleObject(self->ping_, INFINITE);
            if (self->stop_) return 0;
            SetEvent(self->pong_);
        }
    }
    // Waits on an event of its own that nothing signals until the end, besides the shared quit event.
    static DWORD WINAPI Idle(LPVOID quit) {
        HANDLE own = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE both[2] = {own, (HANDLE)quit};
        WaitForMultipleObjects(2, both, FALSE, INFINITE);
        CloseHandle(own);
        return 0;
    }
    HANDLE ping_, pong_, quit_, echo_;
    std::vector<HANDLE> idle_;
    std::atomic<bool> stop_{false};
};

// The same round trip on a plain mutex and condition variables.
class CvPingPong {
public:
    CvPingPong() : echo_([this] { Echo(); }) {}
    ~CvPingPong() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        pingCv_.notify_one();
        echo_.join();
    }
    void RoundTrip() {
        std::unique_lock<std::mutex> lk(mu_);
        ping_ = true;
        pingCv_.notify_one();
        pongCv_.wait(lk, [&] { return pong_; });
        pong_ = false;
    }

private:
    void Echo() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            pingCv_.wait(lk, [&] { return ping_ || stop_; });
            if (stop_) return;
            ping_ = false;
            pong_ = true;
            pongCv_.notify_one();
        }
    }
    std::mutex mu_;
    std::condition_variable pingCv_, pongCv_;
    bool ping_ = false, pong_ = false, stop_ = false;
    std::thread echo_;
};

template <class P>
double TurnUs(P &p) {
    clock_type::time_point t0 = clock_type::now();
    for (unsigned i = 0; i < kBatch; ++i) p.RoundTrip();
    return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

void BM_EventPingPongBesideConditionVariable(benchmark::State &state) {
    EventPingPong events;
    if (!events.ok()) {
        state.SkipWithError("platform objects not created");
        return;
    }
    CvPingPong plain;
    double eventUs = 0, plainUs = 0;
    for (auto _ : state) {
        eventUs += TurnUs(events);
        plainUs += TurnUs(plain);
    }
    double trips = double(state.iterations()) * kBatch;
    state.counters["event_round_trip_us"] = eventUs / trips;
    state.counters["cv_round_trip_us"] = plainUs / trips;
    state.counters["ratio"] = plainUs > 0 ? eventUs / plainUs : 0;
}
BENCHMARK(BM_EventPingPongBesideConditionVariable)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
