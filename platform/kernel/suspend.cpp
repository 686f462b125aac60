// System suspend for the tests and the board simulator: every driver is powered down, the system sleeps
// until the line of a wake-enabled system interrupt fires (a rise or a latched edge after the power-down,
// or a device line held up), then every driver is powered up again.
#include <map>

#include "kv_input.h"
#include "kv_internal.h"

namespace kv {
namespace {

const DWORD kWakePollMs = 1;

// The first wake source whose line fired since 'before' was taken.
bool FindWake(const std::map<DWORD, unsigned> &before, WakeResult *result) {
    for (const WakeSource &w : WakeSources()) {
        auto it = before.find(w.sysintr);
        bool fired = w.levelUp || (it != before.end() && w.activity != it->second);
        if (fired) {
            *result = WakeResult{true, w.sysintr, w.irq};
            return true;
        }
    }
    return false;
}

}  // namespace

WakeResult SystemSuspend(DWORD timeoutMs) {
    DevMgrPowerDown();
    LogAppend("POWER: system suspended\r\n");
    std::map<DWORD, unsigned> before;
    for (const WakeSource &w : WakeSources()) before[w.sysintr] = w.activity;
    WakeResult result{false, SYSINTR_UNDEFINED, IRQ_UNDEFINED};
    const DWORD start = GetTickCount();
    while (!FindWake(before, &result) && GetTickCount() - start < timeoutMs) {
        Sleep(kWakePollMs);
    }
    if (result.woke) {
        LogAppend("POWER: woken by system interrupt " + std::to_string(result.sysintr) + " (interrupt " +
                  std::to_string(result.irq) + ")\r\n");
    } else {
        LogAppend("POWER: no wake-up within " + std::to_string(timeoutMs) + " ms\r\n");
    }
    DevMgrPowerUp();
    return result;
}

}  // namespace kv
