// Fault injection: tests tell the platform to fail chosen calls.
#include <stdio.h>

#include <atomic>
#include <map>
#include <unordered_map>
#include <mutex>
#include <thread>

#include "kv_internal.h"

namespace kv {
namespace {
struct Arm {
    unsigned nth;    // calls still to pass before the first failure (1 = the next call fails)
    unsigned count;  // failures left once armed
};

std::mutex g_mu;
std::map<std::string, Arm> g_arms;
std::map<std::string, unsigned> g_calls;   // by site and by site with detail, while anything is armed
std::unordered_map<const char *, unsigned> g_plainCalls;  // by the caller's site literal, always
std::atomic<bool> g_armed{false};          // an arm or an any-nth walk is set
unsigned g_anyNth = 0;
FaultThreads g_anyThreads = FaultThreads::Any;
std::thread::id g_anyArmer;
bool g_fired = false;
std::string g_firedSite;

// Counts the call for 'key' and says whether its arm fires.
bool Consume(const std::string &key) {
    auto it = g_arms.find(key);
    if (it == g_arms.end()) return false;
    Arm &a = it->second;
    if (a.nth > 1) {
        --a.nth;
        return false;
    }
    if (--a.count == 0) g_arms.erase(it);
    return true;
}

// Whether the calling thread's calls count towards the any-site arm.
bool CountsForAny() {
    switch (g_anyThreads) {
    case FaultThreads::Caller:
        return std::this_thread::get_id() == g_anyArmer;
    case FaultThreads::Others:
        return std::this_thread::get_id() != g_anyArmer;
    case FaultThreads::Any:
        break;
    }
    return true;
}

void UpdateArmed() { g_armed.store(!g_arms.empty() || g_anyNth != 0, std::memory_order_relaxed); }

// With nothing armed a check only counts the call by its site literal (no strings are built) and says
// it is done; otherwise the full check follows.
bool CountedUnarmed(const char *site) {
    if (g_armed.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_armed.load(std::memory_order_relaxed)) return false;
    ++g_plainCalls[site];
    return true;
}

bool Check(const char *site, const std::string *detail, bool nameWithDetail) {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_plainCalls[site];
    std::string s(site);
    std::string full = detail ? s + ":" + *detail : s;
    ++g_calls[s];
    if (detail) ++g_calls[full];
    bool fail = Consume(s);
    bool detailFired = detail && Consume(full);
    if (g_anyNth != 0 && CountsForAny() && --g_anyNth == 0) fail = true;
    UpdateArmed();
    if (fail || detailFired) {
        g_fired = true;
        g_firedSite = nameWithDetail || detailFired ? full : s;
    }
    return fail || detailFired;
}
}  // namespace

bool FaultCheck(const char *site, const WCHAR *detail) {
    if (CountedUnarmed(site)) return false;
    std::string d = detail ? Narrow(detail) : std::string();
    return Check(site, detail ? &d : nullptr, true);
}

bool FaultCheckAt(const char *site, uint32_t address) {
    if (CountedUnarmed(site)) return false;
    char text[12];
    snprintf(text, sizeof text, "%08X", (unsigned)address);
    std::string d(text);
    return Check(site, &d, false);
}

// A site that fails only where a test armed it by name: it is no step of FaultFailAnyNth, so the walks
// over initialisations do not see it. Waits use it with the waiting thread's id as the detail
// ("WaitForSingleObject:0000002A"), so a test picks the wait of one thread.
bool FaultCheckArmed(const char *site, uint32_t detail) {
    char text[12];
    snprintf(text, sizeof text, "%08X", (unsigned)detail);
    std::string full = std::string(site) + ":" + text;
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_calls[full];
    if (!Consume(full)) return false;
    g_fired = true;
    g_firedSite = full;
    return true;
}

void FaultFailNth(const std::string &site, unsigned nth, unsigned count) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (count == 0 || nth == 0) {
        g_arms.erase(site);
        UpdateArmed();
        return;
    }
    g_arms[site] = Arm{nth, count};
    UpdateArmed();
}

void FaultFailAnyNth(unsigned nth) { FaultFailAnyNth(nth, FaultThreads::Any); }

void FaultFailAnyNth(unsigned nth, FaultThreads threads) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_anyNth = nth;
    g_anyThreads = threads;
    g_anyArmer = std::this_thread::get_id();
    g_fired = false;
    g_firedSite.clear();
    UpdateArmed();
}

bool FaultFired() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_fired;
}

std::string FaultFiredSite() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_firedSite;
}

unsigned FaultCalls(const std::string &site) {
    std::lock_guard<std::mutex> lk(g_mu);
    unsigned n = 0;
    if (site.find(':') == std::string::npos) {
        for (const auto &c : g_plainCalls) {
            if (site == c.first) n += c.second;
        }
        return n;
    }
    auto it = g_calls.find(site);
    return it == g_calls.end() ? 0 : it->second;
}

void FaultReset() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_arms.clear();
    g_calls.clear();
    g_plainCalls.clear();
    g_anyNth = 0;
    g_anyThreads = FaultThreads::Any;
    UpdateArmed();
    g_fired = false;
    g_firedSite.clear();
}

}  // namespace kv
