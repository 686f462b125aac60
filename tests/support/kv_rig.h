// The one test rig of the driver set, for every driver's tests and for the benchmarks: a board with the
// model sets a test adds, a registry image (the board's own image with overrides, or keys written in
// code), just the devices a test activates, tracked handles and the clock scale. Finish() closes every
// handle, deactivates every device and reports what was left: resources against the rig's baseline,
// model errors, driver errors the platform saw (closes of handles that are not open) and uses of what
// the models do not cover. RigTest fails the test on any of them.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "kv_bus.h"
#include "kv_host.h"
#include "sim/board.h"

namespace kvtest {

constexpr DWORD kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A caller's buffer whose first byte sits at an odd address (a record inside a packed structure), for
// the requests that must copy their records in and out instead of casting the pointer.
class OddBuffer {
public:
    explicit OddBuffer(size_t size, uint8_t fill = 0) : storage_(size + 2, fill) {
        data_ = storage_.data() + (reinterpret_cast<uintptr_t>(storage_.data()) % 2 == 0 ? 1 : 0);
        size_ = size;
    }
    template <class T>
    static OddBuffer Of(const T &value) {
        OddBuffer b(sizeof value);
        b.Put(value);
        return b;
    }
    uint8_t *data() { return data_; }
    DWORD size() const { return (DWORD)size_; }
    template <class T>
    void Put(const T &value, size_t at = 0) {
        memcpy(data_ + at, &value, sizeof value);
    }
    template <class T>
    T Get(size_t at = 0) const {
        T value;
        memcpy(&value, data_ + at, sizeof value);
        return value;
    }

private:
    std::vector<uint8_t> storage_;
    uint8_t *data_;
    size_t size_;
};

// The board simulator's registry image (tools/kvboard/kv7140dk.reg).
std::string BoardImageText();
// "Drivers\\BuiltIn\\NAME" as a wide string.
std::u16string BuiltInKey(const std::string &name);

class Rig {
public:
    explicit Rig(double clockScale = 1.0);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    sim::Board &board() { return *board_; }

    // Registry. Each returns false and keeps the loader's message in Error() on a syntax error.
    bool LoadImage(const std::string &text);
    bool LoadBoardImage(const std::string &overrides = "");
    const std::string &Error() const { return error_; }

    // Simulated milliseconds per real one, until Finish() puts it back to 1.
    void SetClockScale(double scale);

    // Devices and handles the rig closes at Finish(). Activate takes a key path or a "Drivers\\BuiltIn"
    // key name; it returns null when the activation fails.
    HANDLE Activate(const std::u16string &key);
    HANDLE ActivateBuiltIn(const std::string &name) { return Activate(BuiltInKey(name)); }
    bool Deactivate(HANDLE device);
    HANDLE Open(const char16_t *name, DWORD access = kReadWrite, DWORD share = kShareAll);
    bool Close(HANDLE h);
    // Something else the test holds (a graphics system, a loaded library): released at Finish(), last
    // added first, before the devices are deactivated.
    void AtFinish(std::function<void()> release);

    // The resources now, as the baseline that Finish() compares with (taken at construction).
    void Rebase();
    // What was taken since 'before' stays for the process (a library a test keeps loaded): it joins the
    // baseline.
    void Keep(const kv::Resources &before);
    const kv::Resources &Baseline() const { return base_; }

    // Closes, deactivates and releases everything the rig holds, empties the registry and puts the clock
    // back to real time; returns what is wrong, empty when nothing is: resources left, model errors,
    // driver errors, not-modelled uses. A second call returns "".
    std::string Finish();

private:
    std::unique_ptr<sim::Board> board_;
    kv::Resources base_;
    std::vector<HANDLE> devices_;
    std::vector<HANDLE> handles_;
    std::vector<std::function<void()>> releases_;
    std::string error_;
    bool finished_ = false;
};

// A test on the rig: the board and the rig are set up before the test body, and the test fails at
// tear-down when Finish() finds anything left.
class RigTest : public ::testing::Test {
protected:
    explicit RigTest(double clockScale = 1.0) : rig(clockScale) {}
    void TearDown() override { EXPECT_EQ(rig.Finish(), ""); }
    sim::Board &board() { return rig.board(); }
    Rig rig;
};

// For the benchmarks, which run outside a test: prints what Finish() found and ends the process with a
// failure exit code when it found anything.
void ReportLeftovers(const std::string &finish);

// What a failure walk found.
struct WalkReport {
    unsigned steps = 0;                 // failable calls, the last (fault-free) run included
    std::set<std::string> sites;        // the sites that failed, in turn
    std::vector<std::string> problems;  // "step 3 (MmMapIoSpace): mappings +1", ...
};

// Fails every failable platform call of start() in turn: for n = 1, 2, ... the nth call fails, then
// stop(started) undoes whatever start() achieved, and the resources must be back at what they were
// before the walk. The walk ends with the first run in which no fault fired; that run must start.
// `threads` picks whose calls are failed: a driver that starts a thread of its own while it initialises
// is walked deterministically as two walks, its own steps (Caller) and its thread's (Others).
WalkReport WalkFailures(const std::function<bool()> &start, const std::function<void(bool started)> &stop,
                        unsigned maxSteps = 2000, kv::FaultThreads threads = kv::FaultThreads::Any);

// The usual walk over one device activation: ActivateDeviceEx of the key, DeactivateDevice of what it gave.
WalkReport WalkActivation(const std::u16string &key);

// Activates the device key, opens the device, deactivates it under that open handle and closes the
// handle: the deactivation returns at once, the device takes no new open and refuses a request on the
// handle with error 6, and after the close nothing is left. Returns what went wrong, empty when nothing.
std::string DeactivateUnderOpenHandle(const std::u16string &key, const char16_t *name);

}  // namespace kvtest
