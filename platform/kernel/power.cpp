// Power-class interfaces: AdvertiseInterface is recorded so tests can read what a driver announced.
#include <vector>

#include "kv_internal.h"

namespace kv {
namespace {
struct PowerState {
    std::mutex mu;
    std::vector<AdvertisedInterface> advertised;
};

PowerState &State() {
    static PowerState *s = new PowerState;  // never destroyed: driver threads may outlive main
    return *s;
}
}  // namespace

std::vector<AdvertisedInterface> AdvertisedInterfaces() {
    PowerState &s = State();
    std::lock_guard<std::mutex> lk(s.mu);
    return s.advertised;
}

}  // namespace kv

extern "C" DWORD AdvertiseInterface(const GUID *devclass, LPCWSTR name, BOOL fAdd) {
    if (!devclass || !name) return ERROR_INVALID_PARAMETER;
    kv::PowerState &s = kv::State();
    std::lock_guard<std::mutex> lk(s.mu);
    s.advertised.push_back(kv::AdvertisedInterface{*devclass, name, fAdd != FALSE});
    return ERROR_SUCCESS;
}
