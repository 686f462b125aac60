// Helpers the SD host and memory-card driver tests share: the bus semaphore as another driver sees it,
// test data, and disk requests whose one buffer starts at an odd address.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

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

}  // namespace sdtest
