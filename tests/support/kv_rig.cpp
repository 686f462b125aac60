/*
 * Backs the rig with tracked lists of handles, release callbacks and devices, plus a resource
 * baseline taken at construction. What a test opens or activates through the rig goes onto those
 * lists, and Finish() empties them and turns any difference from the baseline, and any recorded
 * error, into text. The free functions below bypass the lists: they call the platform directly,
 * undo their own work and compare snapshots of their own.
 */
#include "kv_rig.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kvtest {

std::string BoardImageText() {
    std::ifstream in(KV_BOARD_IMAGE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::u16string BuiltInKey(const std::string &name) { return kv::Widen(("Drivers\\BuiltIn\\" + name).c_str()); }

// The board is built before the snapshot, so its own resources belong to the baseline. The error
// records are cleared first, so Finish() reports only what happened during this rig's life.
Rig::Rig(double clockScale) : board_(std::make_unique<sim::Board>()) {
    kv::ModelErrorsClear();
    kv::DriverErrorsClear();
    kv::ClockSetScale(clockScale);
    base_ = kv::Snapshot();
}

// The report is dropped here; a caller that wants it must call Finish() itself first.
Rig::~Rig() { Finish(); }

bool Rig::LoadImage(const std::string &text) {
    error_.clear();
    return kv::RegLoadText(text, &error_);
}

bool Rig::LoadBoardImage(const std::string &overrides) {
    // The overrides load second and only after the board's image succeeded, so a message from the
    // first load is not cleared by the second.
    return LoadImage(BoardImageText()) && (overrides.empty() || LoadImage(overrides));
}

void Rig::SetClockScale(double scale) { kv::ClockSetScale(scale); }

HANDLE Rig::Activate(const std::u16string &key) {
    HANDLE dev = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
    if (dev != nullptr) {
        devices_.push_back(dev);
    }
    return dev;
}

bool Rig::Deactivate(HANDLE device) {
    // The device leaves the list whatever DeactivateDevice returns, so Finish() does not
    // deactivate it a second time.
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
    return DeactivateDevice(device) != FALSE;
}

HANDLE Rig::Open(const char16_t *name, DWORD access, DWORD share) {
    HANDLE h = CreateFileW(name, access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        handles_.push_back(h);
    }
    return h;
}

bool Rig::Close(HANDLE h) {
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    return CloseHandle(h) != FALSE;
}

void Rig::AtFinish(std::function<void()> release) { releases_.push_back(std::move(release)); }

void Rig::Rebase() { base_ = kv::Snapshot(); }

void Rig::Keep(const kv::Resources &before) {
    kv::Resources now = kv::Snapshot();
    for (unsigned r = 0; r < kv::RES_COUNT; ++r) {
        // Only the growth since 'before' is added: with a baseline of 10, 12 at 'before' and 15
        // now, the baseline becomes 13 and the earlier 2 still count as left over.
        base_.n[r] += now.n[r] - before.n[r];
    }
}

std::string Rig::Finish() {
    if (finished_) {
        return "";
    }
    finished_ = true;
    // Calls CloseHandle directly, because Close() would erase from the list being iterated.
    for (HANDLE h : handles_) {
        CloseHandle(h);
    }
    handles_.clear();
    for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) {
        (*it)();
    }
    releases_.clear();
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
        DeactivateDevice(*it);
    }
    devices_.clear();
    std::string wrong;
    // Compared while the board still exists, since the baseline was taken with it in place.
    std::string left = kv::ResourceDiff(base_, kv::Snapshot());
    if (!left.empty()) {
        wrong += "resources left: " + left + "\n";
    }
    if (kv::ModelErrorCount() != 0) {
        wrong += "model errors:\n" + kv::ModelErrors();
    }
    if (kv::DriverErrorCount() != 0) {
        wrong += "driver errors:\n" + kv::DriverErrors();
    }
    if (kv::ModelNotModelledCount() != 0) {
        wrong += "not modelled:\n" + kv::ModelNotModelledText();
    }
    // The next test of the same process starts from an empty registry and the real clock.
    kv::RegClear();
    kv::ClockSetScale(1.0);
    board_.reset();
    return wrong;
}

void ReportLeftovers(const std::string &finish) {
    if (finish.empty()) {
        return;
    }
    fprintf(stderr, "the run left something behind:\n%s", finish.c_str());
    // Flushed by hand because _Exit runs no destructors or exit handlers.
    fflush(stderr);
    _Exit(1);
}

// A start() with three failable calls takes four runs: n = 1 to 3 each fail one call, and n = 4
// fires nothing and ends the walk with steps = 4. So maxSteps must exceed the number of failable
// calls by at least one.
WalkReport WalkFailures(const std::function<bool()> &start, const std::function<void(bool)> &stop,
                        unsigned maxSteps, kv::FaultThreads threads) {
    WalkReport report;
    const kv::Resources base = kv::Snapshot();
    for (unsigned n = 1; n <= maxSteps; ++n) {
        kv::FaultFailAnyNth(n, threads);
        bool started = start();
        bool fired = kv::FaultFired();
        std::string site = kv::FaultFiredSite();
        // Disarmed before stop(), so that a fault not yet reached cannot hit the undo.
        kv::FaultReset();
        stop(started);
        report.steps = n;
        std::string left = kv::ResourceDiff(base, kv::Snapshot());
        // The baseline is never moved during the walk, so something leaked at step 3 is listed
        // again at later steps; the first entry names the site to look at.
        if (!left.empty()) {
            report.problems.push_back("step " + std::to_string(n) + " (" + (fired ? site : "no fault") + "): " + left);
        }
        if (!fired) {
            if (!started) {
                report.problems.push_back("the run without a fault did not start");
            }
            return report;
        }
        report.sites.insert(site);
    }
    report.problems.push_back("the walk did not end within " + std::to_string(maxSteps) + " steps");
    return report;
}

// Both callbacks share 'dev' by reference. stop() returns nothing, so refused deactivations are
// counted and added to the report afterwards.
WalkReport WalkActivation(const std::u16string &key) {
    HANDLE dev = nullptr;
    unsigned refused = 0;
    WalkReport report = WalkFailures(
        [&] {
            dev = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
            return dev != nullptr;
        },
        [&](bool started) {
            if (started && !DeactivateDevice(dev)) {
                ++refused;
            }
        });
    if (refused != 0) {
        report.problems.push_back("DeactivateDevice refused " + std::to_string(refused) + " time(s)");
    }
    return report;
}

std::string DeactivateUnderOpenHandle(const std::u16string &key, const char16_t *name) {
    const kv::Resources before = kv::Snapshot();
    HANDLE dev = ActivateDeviceEx(key.c_str(), nullptr, 0, nullptr);
    if (dev == nullptr) {
        return "not activated";
    }
    HANDLE h = CreateFileW(name, kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DeactivateDevice(dev);
        return "not opened";
    }
    std::string wrong;
    if (!DeactivateDevice(dev)) {
        wrong += "deactivation refused; ";
    }
    HANDLE again = CreateFileW(name, kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (again != INVALID_HANDLE_VALUE) {
        wrong += "opened after the deactivation; ";
        // Closed at once, so that this handle does not also show up in the final resource
        // comparison.
        CloseHandle(again);
    }
    DWORD value = 0;
    // Clears the last error, so a stale ERROR_INVALID_HANDLE cannot pass for this request's
    // result.
    SetLastError(0);
    if (DeviceIoControl(h, 0, &value, sizeof value, &value, sizeof value, nullptr, nullptr) ||
        GetLastError() != ERROR_INVALID_HANDLE) {
        wrong += "a request on the handle was not refused with error 6; ";
    }
    if (!CloseHandle(h)) {
        wrong += "close refused; ";
    }
    std::string left = kv::ResourceDiff(before, kv::Snapshot());
    if (!left.empty()) {
        wrong += "left after the last close: " + left;
    }
    return wrong;
}

}  // namespace kvtest
