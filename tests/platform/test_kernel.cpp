// Kernel objects, threads, the clock, fault injection and the resource tracker.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv_host.h"

namespace {

// A zero time-out polls without blocking, but a successful poll is still a real wait: it takes an
// auto-reset event's signal or one semaphore count, so two calls in a row can give different
// answers.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(Kernel, NamedSemaphoreIsSharedAndCountLimited) {
    kv::Resources base = kv::Snapshot();
    HANDLE a = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    HANDLE b = CreateSemaphoreW(nullptr, 0, 5, u"SPIMCIBusSemaphore");  // opens; counts are ignored
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // The two handles differ although they name one object, so each needs its own CloseHandle and
    // either can take or give the shared count.
    EXPECT_NE(a, b);

    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // the one count, taken through b
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
    // Starting at -1 shows that the 0 checked below was written by the call and not left over.
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(a, 1, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_FALSE(ReleaseSemaphore(b, 1, &prev));  // above the maximum of 1
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
    EXPECT_FALSE(ReleaseSemaphore(a, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);

    // A name of another type is refused; the object dies with its last handle.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"SPIMCIBusSemaphore"), nullptr);
    // Two open handles add only one named object, and the refused CreateEventW adds none.
    EXPECT_EQ(kv::Snapshot().n[kv::RES_NAMED_OBJECTS], base.n[kv::RES_NAMED_OBJECTS] + 1);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
    // Shows that the name was freed. The first semaphore was left with a count of 1, so a survivor
    // would report ERROR_ALREADY_EXISTS here and satisfy the wait below; a new object starts at
    // its own initial count of 0.
    HANDLE c = CreateSemaphoreW(nullptr, 0, 1, u"SPIMCIBusSemaphore");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(c, 0), WAIT_TIMEOUT);
    CloseHandle(c);
}

TEST(Kernel, EventsResetAsCreated) {
    HANDLE autoEv = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(Signalled(autoEv));
    EXPECT_FALSE(Signalled(autoEv));  // one waiter took it
    SetEvent(manual);
    EXPECT_TRUE(Signalled(manual));
    EXPECT_TRUE(Signalled(manual));
    ResetEvent(manual);
    EXPECT_FALSE(Signalled(manual));

    HANDLE both[2] = {autoEv, manual};
    // Neither event is set here: the first poll used up the auto-reset signal and the manual one
    // was reset.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    // The result carries the array index of the signalled handle, so manual at index 1 gives
    // WAIT_OBJECT_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(autoEv);
    // A wait for all succeeds only with both set, and it then resets autoEv, which the next poll
    // confirms.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(Signalled(autoEv));
    CloseHandle(autoEv);
    CloseHandle(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(Kernel, PulseReleasesOnlyCurrentWaiters) {
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woke{0};
    std::thread t([&] {
        if (WaitForSingleObject(ev, 5000) == WAIT_OBJECT_0) ++woke;
    });
    // PulseEvent wakes only threads already inside the wait. If the thread got there after the
    // pulse, its wait would run out and woke would stay 0.
    Sleep(50);  // let the thread start waiting
    PulseEvent(ev);
    t.join();
    EXPECT_EQ(woke, 1);
    EXPECT_FALSE(Signalled(ev));  // nobody waiting now: the pulse left nothing behind
    CloseHandle(ev);
}

// Threads wait on random sets of semaphores, for any or for all of them, while another thread releases
// them one count at a time. Every signal wakes its own waiters: no wait lasts its whole (long) time-out,
// and every count released is taken once or is still there.
TEST(Kernel, WaitsAcrossThreadsTakeEverySignalOnce) {
    // The seed fixes the random choices of every thread, not how the threads interleave. Base 0 in
    // strtoul lets KV_SEED be decimal or 0x-prefixed hex.
    unsigned seed = std::random_device{}();
    if (const char *env = getenv("KV_SEED")) seed = (unsigned)strtoul(env, nullptr, 0);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "seed %u (KV_SEED=%u replays it)\n", seed, seed);
    const unsigned kObjects = 4, kWaiters = 6, kWaitsEach = 60;
    const DWORD kLongMs = 5000;
    HANDLE sems[kObjects];
    for (HANDLE &h : sems) {
        // The count starts at 0, so whatever a waiter takes must come from the release loop below,
        // and the high maximum leaves room for releases that nobody has taken yet.
        h = CreateSemaphoreW(nullptr, 0, 1 << 20, nullptr);
        ASSERT_NE(h, nullptr);
    }
    std::atomic<long> taken[kObjects] = {};
    std::atomic<unsigned> timeouts{0}, failures{0}, done{0};
    std::vector<std::thread> waiters;
    for (unsigned w = 0; w < kWaiters; ++w) {
        waiters.emplace_back([&, w] {
            // Each waiter has its own generator, because std::mt19937 must not be shared between
            // threads unlocked; the offset keeps its seed apart from the releasing thread's.
            std::mt19937 rng(seed + 1 + w);
            for (unsigned i = 0; i < kWaitsEach; ++i) {
                // Picks one semaphore or two neighbours, wrapping at the end: first = 3 with n = 2
                // gives semaphores 3 and 0. The two always differ, so no set holds a duplicate
                // handle.
                unsigned first = rng() % kObjects, n = 1 + rng() % 2;
                HANDLE set[2];
                for (unsigned k = 0; k < n; ++k) set[k] = sems[(first + k) % kObjects];
                bool all = n > 1 && rng() % 2;
                DWORD start = GetTickCount();
                DWORD r = WaitForMultipleObjects(n, set, all, kLongMs);
                // A wait that succeeds only after the full time-out counts too, since that means
                // the signal did not wake it promptly.
                if (r == WAIT_TIMEOUT || GetTickCount() - start >= kLongMs) ++timeouts;
                if (r == WAIT_TIMEOUT) continue;
                // Also catches WAIT_FAILED, which is a large unsigned value.
                if (r >= WAIT_OBJECT_0 + n) {
                    ++failures;
                } else if (all) {
                    // A wait for all takes one count from each member of the set, while a wait for
                    // any takes one only from the semaphore whose index it returned.
                    for (unsigned k = 0; k < n; ++k) ++taken[(first + k) % kObjects];
                } else {
                    ++taken[(first + r - WAIT_OBJECT_0) % kObjects];
                }
            }
            ++done;
        });
    }
    std::mt19937 rng(seed);
    long released[kObjects] = {};
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Releasing goes on until the last waiter is done, as a waiter may need any of the semaphores.
    // The 20-second limit ends the loop if waiters hang; their own time-outs then let the joins
    // finish.
    while (done < kWaiters && std::chrono::steady_clock::now() < until) {
        unsigned k = rng() % kObjects;
        ASSERT_TRUE(ReleaseSemaphore(sems[k], 1, nullptr));
        ++released[k];
        if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (auto &t : waiters) t.join();
    EXPECT_EQ(timeouts, 0u);
    EXPECT_EQ(failures, 0u);
    for (unsigned k = 0; k < kObjects; ++k) {
        LONG left = 0;
        // ReleaseSemaphore is used to read the count, as it reports the value before the release.
        // The extra count is therefore in neither left nor released: with 10 released and 7 taken,
        // left must be 3. The joins above keep the count still.
        ASSERT_TRUE(ReleaseSemaphore(sems[k], 1, &left));
        EXPECT_EQ(taken[k] + left, released[k]) << "semaphore " << k;
        CloseHandle(sems[k]);
    }
}

TEST(Kernel, WaitsTimeOutOnTheSimulatedClock) {
    HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    kv::ClockSetScale(20.0);  // 1 simulated second = 50 ms
    DWORD t0 = GetTickCount();
    auto real0 = std::chrono::steady_clock::now();
    // At scale 20 this takes about 50 ms of real time, so the 500 ms limit leaves room for a slow
    // host yet fails if the wait runs on the real clock.
    EXPECT_EQ(WaitForSingleObject(ev, 1000), WAIT_TIMEOUT);
    DWORD waited = GetTickCount() - t0;
    auto real = std::chrono::steady_clock::now() - real0;
    EXPECT_GE(waited, 1000u);
    EXPECT_LT(waited, 3000u);
    EXPECT_LT(real, std::chrono::milliseconds(500));

    // A signal arriving during the wait ends it early.
    std::thread t([&] {
        Sleep(100);
        SetEvent(ev);
    });
    // The time-out is 5 real seconds at this scale, and the signal comes after about 5 ms.
    EXPECT_EQ(WaitForSingleObject(ev, 100000), WAIT_OBJECT_0);
    t.join();
    CloseHandle(ev);
}

TEST(Kernel, TickCountWrapsAndAdvances) {
    kv::ClockSetTick(0xFFFFFFF0u);
    DWORD start = GetTickCount();
    EXPECT_GE(start, 0xFFFFFFF0u);
    // The clock stands 16 ms before the wrap, so adding 0x40 (64) brings it to about 0x30, and
    // 0x30 - 0xFFFFFFF0 is 0x40 in unsigned arithmetic.
    kv::ClockAdvance(0x40);
    DWORD now = GetTickCount();
    EXPECT_LT(now, 0x100u);        // wrapped
    EXPECT_GE(now - start, 0x40u); // unsigned elapsed time is still right
    // A sleeper wakes when the clock is advanced past its deadline.
    std::atomic<bool> done{false};
    std::thread t([&] {
        Sleep(60000);
        done = true;
    });
    // Gives the sleeper time to fix its deadline first. If it started after the advance, it would
    // still have a whole minute to go.
    Sleep(20);
    kv::ClockAdvance(60000);
    EXPECT_TRUE(kv::WaitUntil([&] { return done.load(); }, 2000));
    t.join();
}

// The return value becomes the thread's exit code. The counter belongs to the test, which must
// wait for the thread before leaving.
DWORD Worker(LPVOID p) {
    auto *counter = static_cast<std::atomic<int> *>(p);
    ++*counter;
    return 42;
}

DWORD Exiter(LPVOID) {
    // ExitThread does not return, so the exit code is 7 and not the 0 below.
    ExitThread(7);
    return 0;
}

TEST(Kernel, ThreadsStartSuspendedJoinAndKeepPriorities) {
    kv::Resources base = kv::Snapshot();
    std::atomic<int> counter{0};
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, Worker, &counter, CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    Sleep(20);
    EXPECT_EQ(counter, 0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(CeGetThreadPriority(t), CE_THREAD_PRIO_DEFAULT);
    EXPECT_TRUE(CeSetThreadPriority(t, 109));
    EXPECT_EQ(CeGetThreadPriority(t), 109);
    // Priorities on this scale end at 255; the next call uses the relative scale, which is stored
    // offset by CE_THREAD_PRIO_256_BASE.
    EXPECT_FALSE(CeSetThreadPriority(t, 256));
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(CeGetThreadPriority(t), CE_THREAD_PRIO_256_BASE + THREAD_PRIORITY_ABOVE_NORMAL);

    // ResumeThread returns the previous suspend count, so 1 means that this call set the thread
    // running.
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);  // join
    EXPECT_EQ(counter, 1);
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(t);

    HANDLE e = CreateThread(nullptr, 0, Exiter, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeThread(e, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(e);
    // GetCurrentThread gives a pseudo-handle that needs no close, so the snapshot below still
    // matches.
    EXPECT_TRUE(CeSetThreadPriority(GetCurrentThread(), 200));
    EXPECT_EQ(CeGetThreadPriority(GetCurrentThread()), 200);
    EXPECT_EQ(kv::Snapshot(), base) << kv::ResourceDiff(base, kv::Snapshot());
}

TEST(Kernel, CriticalSectionIsRecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // -1 is neither TRUE nor FALSE, so a thread that never stored its result would show. The
    // attempts need other threads because the owner itself could always enter again.
    std::atomic<int> other{-1};
    std::thread t([&] {
        other = TryEnterCriticalSection(&cs);
        if (other) LeaveCriticalSection(&cs);
    });
    t.join();
    EXPECT_EQ(other, FALSE);
    LeaveCriticalSection(&cs);
    std::thread t2([&] { other = TryEnterCriticalSection(&cs); if (other) LeaveCriticalSection(&cs); });
    t2.join();
    EXPECT_EQ(other, FALSE);  // still held once
    LeaveCriticalSection(&cs);
    std::thread t3([&] { other = TryEnterCriticalSection(&cs); if (other) LeaveCriticalSection(&cs); });
    t3.join();
    EXPECT_EQ(other, TRUE);
    // These counts are absolute, so the test relies on no other critical section being alive.
    EXPECT_EQ(kv::Snapshot().n[kv::RES_CRITICAL_SECTIONS], 1);
    DeleteCriticalSection(&cs);
    EXPECT_EQ(kv::Snapshot().n[kv::RES_CRITICAL_SECTIONS], 0);
}

TEST(Kernel, MutexIsOwnedRecursively) {
    // Created already owned, so with the wait below the mutex is held twice and needs two
    // releases.
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner re-enters
    std::atomic<DWORD> r{0};
    std::thread t([&] { r = WaitForSingleObject(m, 0); });
    t.join();
    EXPECT_EQ(r, WAIT_TIMEOUT);
    std::thread t2([&] { r = ReleaseMutex(m); });
    t2.join();
    EXPECT_EQ(r, (DWORD)FALSE);  // only the owner releases
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    // The thread that took the mutex must release it, since ownership belongs to the thread and
    // not the handle.
    std::thread t3([&] { r = WaitForSingleObject(m, 0); if (r == WAIT_OBJECT_0) ReleaseMutex(m); });
    t3.join();
    EXPECT_EQ(r, WAIT_OBJECT_0);
    CloseHandle(m);
}

TEST(Kernel, LastErrorIsPerThread) {
    SetLastError(ERROR_SHARING_VIOLATION);
    // Starts at 1 so that the 0 expected below must have been read in the new thread, whose last
    // error starts out clear.
    DWORD seen = 1;
    std::thread t([&] {
        seen = GetLastError();
        SetLastError(ERROR_NOT_READY);
    });
    t.join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
}

TEST(Kernel, FaultInjectionFailsChosenCalls) {
    kv::Resources base = kv::Snapshot();
    kv::FaultFailNth("CreateEventW", 2);
    HANDLE a = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // Read before the third create, which could overwrite the error. The failed call is counted
    // too, hence 3 calls below.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    HANDLE c = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(kv::FaultCalls("CreateEventW"), 3u);
    CloseHandle(a);
    CloseHandle(c);

    // Any-nth: walk every failable step of a sequence in turn.
    auto sequence = [] {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!e) return false;
        HANDLE s = CreateSemaphoreW(nullptr, 1, 1, nullptr);
        if (!s) {
            // Each failure path gives back what earlier steps made; otherwise the snapshot taken
            // after the fault would differ from base.
            CloseHandle(e);
            return false;
        }
        void *p = LocalAlloc(LPTR, 16);
        bool ok = p != nullptr;
        LocalFree(p);
        CloseHandle(s);
        CloseHandle(e);
        return ok;
    };
    std::vector<std::string> sites;
    // Runs 1 to 3 fail the event, the semaphore and the allocation in turn. In run 4 no fault
    // fires because the sequence has no fourth failable step, so it must succeed, and the loop
    // ends.
    for (unsigned n = 1;; ++n) {
        kv::FaultFailAnyNth(n);
        bool ok = sequence();
        if (!kv::FaultFired()) {
            EXPECT_TRUE(ok);
            break;
        }
        EXPECT_FALSE(ok);
        sites.push_back(kv::FaultFiredSite());
        EXPECT_EQ(kv::Snapshot(), base) << "after failing " << sites.back();
    }
    EXPECT_EQ(sites, (std::vector<std::string>{"CreateEventW", "CreateSemaphoreW", "LocalAlloc"}));
}

TEST(Kernel, TrackerCountsWhatIsLeft) {
    kv::Resources base = kv::Snapshot();
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    void *p = LocalAlloc(LPTR, 8);
    kv::Resources now = kv::Snapshot();
    EXPECT_NE(now, base);
    EXPECT_EQ(kv::ResourceDiff(base, now), "handles +1, local_allocs +1");
    EXPECT_EQ(LocalSize(p), 8u);
    EXPECT_EQ(LocalFree(p), nullptr);
    // LocalFree returns null on success and the pointer it was given on failure.
    EXPECT_EQ(LocalFree(p), p);  // not a block any more
    CloseHandle(e);
    EXPECT_EQ(kv::Snapshot(), base);
}

// A block larger than the board's memory fails with null, as on the target, instead of stopping the
// process.
TEST(Kernel, LocalAllocOfMoreThanTheBoardHasFails) {
    kv::Resources base = kv::Snapshot();
    // Cleared first so that the error checked below must come from the refused allocation of 3
    // GiB.
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(LPTR, 0xC0000000u), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
    // An ordinary 1 MiB request still works after the refusal.
    void *p = LocalAlloc(LPTR, 1u << 20);
    EXPECT_NE(p, nullptr);
    LocalFree(p);
    EXPECT_EQ(kv::Snapshot(), base);
}

// Increment and decrement return the new value, while the exchange calls return the old one. The
// value goes 5, 6, 5, 9, stays 9 when the comparand 8 does not match, then becomes 1 and 11.
TEST(Kernel, InterlockedOperations) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 10), 1);
    EXPECT_EQ(v, 11);
}

}  // namespace
