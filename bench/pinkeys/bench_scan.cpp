// Host time of one scan of 32 keys (the keypad class's ScanKeys, with its debounce counters) beside the
// floor: 32 direct pio_get_value calls on the same lines. Both read the PIO model through the bus.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "custom_keypad.h"
#include "kv_host.h"
#include "kv_rig.h"
#include "pio_lib.h"
#include "sim/keys/keys_board.h"

extern "C" {
DBGPARAM dpCurSettings = {u"pinkeys", {}, 0};
}

namespace {

const unsigned kKeys = 32;
const unsigned kFirstPin = 96;  // port D

std::string Image() {
    std::ostringstream s;
    s << "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\KeyPad]\n\"Dll\"=\"pinkeys.dll\"\n\"Prefix\"=\"KBD\"\n";
    for (unsigned i = 0; i < kKeys; ++i) {
        s << "\"KEY" << i << "\"=dword:41\n\"KEY" << i << "_PIO\"=dword:" << std::hex << (kFirstPin + i) << std::dec
          << "\n";
    }
    // The device key of an active key, as the device manager would pass it.
    s << "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\99]\n\"Key\"=\"Drivers\\\\BuiltIn\\\\KeyPad\"\n";
    return s.str();
}

// The rig with the keys, one keypad object set up on 32 lines (no thread) and half the keys held.
struct Env {
    kvtest::Rig rig;
    sim::Keys &keys = sim::AddKeyDevices(rig.board());
    CustomKeyPad pad;
    bool ready = false;
    Env() {
        kv::LogSetEcho(false);
        if (!rig.LoadImage(Image())) return;
        ready = pad.Initialize(u"Drivers\\Active\\99") != FALSE;
        for (unsigned i = 0; i < kKeys; i += 2) keys.Press(kFirstPin + i);
    }
    ~Env() {
        pad.Deinitialize();
        kvtest::ReportLeftovers(rig.Finish());
    }
};

Env &Environment() {
    static Env env;
    return env;
}

void BM_ScanKeys32(benchmark::State &state) {
    Env &env = Environment();
    if (!env.ready) {
        state.SkipWithError("keypad set-up failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(env.pad.ScanKeys());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}
BENCHMARK(BM_ScanKeys32);

void BM_DirectPioReads32(benchmark::State &state) {
    Env &env = Environment();
    if (!env.ready) {
        state.SkipWithError("keypad set-up failed");
        return;
    }
    for (auto _ : state) {
        DWORD mask = 0;
        for (unsigned i = 0; i < kKeys; ++i) {
            mask |= pio_get_value(kFirstPin + i) == 0 ? 1u << i : 0;
        }
        benchmark::DoNotOptimize(mask);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * kKeys));
}
BENCHMARK(BM_DirectPioReads32);

}  // namespace

BENCHMARK_MAIN();
