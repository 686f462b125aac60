// Fault injection: tests tell the platform to fail chosen calls.
#include <stdio.h>

#include <map>
#include <mutex>

#include "kv_internal.h"

namespace kv {
namespace {
struct Arm {
    unsigned nth;    // calls still to pass before the first failure (1 = the next call fails)
    unsigned count;  // failures left once armed
};

std::mutex g_mu;
std::map<std::string, Arm> g_arms;
std::map<std::string, unsigned> g_calls;
unsigned g_anyNth = 0;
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
}  // namespace

namespace {
bool Check(const std::string &s, const std::string *detail, bool nameWithDetail) {
    std::lock_guard<std::mutex> lk(g_mu);
    std::string full = detail ? s + ":" + *detail : s;
    ++g_calls[s];
    if (detail) ++g_calls[full];
    bool fail = Consume(s);
    bool detailFired = detail && Consume(full);
    if (g_anyNth != 0 && --g_anyNth == 0) fail = true;
    if (fail || detailFired) {
        g_fired = true;
        g_firedSite = nameWithDetail || detailFired ? full : s;
    }
    return fail || detailFired;
}
}  // namespace

bool FaultCheck(const char *site, const WCHAR *detail) {
    std::string d = detail ? Narrow(detail) : std::string();
    return Check(site, detail ? &d : nullptr, true);
}

bool FaultCheckAt(const char *site, uint32_t address) {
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
        return;
    }
    g_arms[site] = Arm{nth, count};
}

void FaultFailAnyNth(unsigned nth) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_anyNth = nth;
    g_fired = false;
    g_firedSite.clear();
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
    auto it = g_calls.find(site);
    return it == g_calls.end() ? 0 : it->second;
}

void FaultReset() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_arms.clear();
    g_calls.clear();
    g_anyNth = 0;
    g_fired = false;
    g_firedSite.clear();
}

}  // namespace kv
