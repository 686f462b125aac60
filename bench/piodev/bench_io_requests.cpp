// IOCTL_GPIO_GETSTATE and IOCTL_GPIO_SETSTATE through "PIO1:" beside pio_get_value and pio_set_value
// called directly, and pio_get_value beside its floor: one read of the same status register through the
// accessors on a window mapped once. IOCTL_PWM_CONFIGURE through "PWC1:" beside the same register writes
// made directly, and an 8-byte request to a driver that does nothing. All on one rig in one run; the
// ratios are printed after the runs, and what the drivers left is reported at the end.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "gpio_ioctl.h"
#include "kv_host.h"
#include "kv_pins.h"
#include "kv_ratio_report.h"
#include "kv_rig.h"
#include "pio_lib.h"
#include "pwm_ioctl.h"
#include "sim/pwm/pwm_board.h"

namespace {

// Loads three drivers from this registry text into one simulated board, opens a handle to each,
// and times requests through those handles against direct calls or register writes. Board does the
// set-up and teardown, and main lends it to the benchmarks through g_board for the length of the
// run. The empty driver shows how much of a request is spent on the way to a driver, and the
// direct calls show what the work itself costs. Benchmarks that use the handles or pins first
// check that all three opened.
const char kImage[] = R"(
[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\GPIO]
"Dll"="piodev.dll"
"Prefix"="PIO"
"Index"=dword:1

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\PWM0]
"Dll"="pwmout.dll"
"Prefix"="PWC"
"Index"=dword:1
"ChannelIndex"=dword:0
"Polarity"=dword:1

[HKEY_LOCAL_MACHINE\Drivers\BuiltIn\NOP]
"Dll"="benchnop.dll"
"Prefix"="NOP"
"Index"=dword:1
)";

// With 32 pins to a port, pin 70 is 2 * 32 + 6.
const unsigned kPin = 70;  // PC6, an output
const uint32_t kPwmBase = sim::pwm::BASE;
const uint32_t kChannel0 = sim::pwm::CH_BASE;
const DWORD kRw = GENERIC_READ | GENERIC_WRITE;

const uint32_t kPioBase = sim::pio::BASE;
const uint32_t kPdsr = 0x3C;  // pin data status

struct Board {
    kvtest::Rig rig;
    sim::Pwm &pwm;
    HANDLE pio = INVALID_HANDLE_VALUE, pwc = INVALID_HANDLE_VALUE, nop = INVALID_HANDLE_VALUE;

    Board() : pwm(sim::AddPwmDevices(rig.board())) {
        kv::LogSetEcho(false);
        if (!rig.LoadImage(kImage)) return;
        for (const char *key : {"GPIO", "PWM0", "NOP"}) {
            rig.ActivateBuiltIn(key);
        }
        pio = rig.Open(u"PIO1:", kRw, 0);
        pwc = rig.Open(u"PWC1:", kRw, 0);
        nop = rig.Open(u"NOP1:", kRw, 0);
        const T_PIN_DESCRIPTOR out = {"OUT", kPin, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT};
        pio_setup(&out, 1);
    }
    ~Board() { kvtest::ReportLeftovers(rig.Finish()); }
    bool Ready() const {
        return pio != INVALID_HANDLE_VALUE && pwc != INVALID_HANDLE_VALUE && nop != INVALID_HANDLE_VALUE;
    }
};

// Borrowed from main's stack and null outside the run, so nothing may use it before or after
// RunSpecifiedBenchmarks.
Board *g_board = nullptr;

bool Ready(benchmark::State &state) {
    if (!g_board->Ready()) {
        state.SkipWithError("drivers did not load");
        return false;
    }
    return true;
}

void BM_NopRequest8(benchmark::State &state) {
    if (!Ready(state)) return;
    // The same code and buffers as the GPIO state read, so the two differ only in what the driver
    // does.
    T_GPIO_STATE in{kPin, 0}, out{0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeviceIoControl(g_board->nop, IOCTL_GPIO_GETSTATE, &in, sizeof in, &out,
                                                 sizeof out, nullptr, nullptr));
    }
}

void BM_GpioGetStateIoctl(benchmark::State &state) {
    if (!Ready(state)) return;
    T_GPIO_STATE in{kPin, 0}, out{0, 0};
    for (auto _ : state) {
        benchmark::DoNotOptimize(DeviceIoControl(g_board->pio, IOCTL_GPIO_GETSTATE, &in, sizeof in, &out,
                                                 sizeof out, nullptr, nullptr));
    }
}

void BM_PioGetValueDirect(benchmark::State &state) {
    if (!Ready(state)) return;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pio_get_value(kPin));
    }
}

// The floor of pio_get_value: the status register of the line's port read through the accessor, the
// window mapped once before the loop.
void BM_RegisterReadDirect(benchmark::State &state) {
    if (!Ready(state)) return;
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = kPioBase + (kPin / sim::pio::LINES) * sim::pio::WINDOW;
    PBYTE regs = (PBYTE)MmMapIoSpace(pa, sim::pio::WINDOW, FALSE);
    if (!regs) {
        state.SkipWithError("MmMapIoSpace failed");
        return;
    }
    const ULONG bit = 1u << (kPin % sim::pio::LINES);
    for (auto _ : state) {
        benchmark::DoNotOptimize((INREG32(regs + kPdsr) & bit) != 0);
    }
    MmUnmapIoSpace(regs, sim::pio::WINDOW);
}

void BM_GpioSetStateIoctl(benchmark::State &state) {
    if (!Ready(state)) return;
    T_GPIO_STATE s{kPin, 0};
    for (auto _ : state) {
        // Flips between 0 and 1 so that every request changes the level, as the direct version
        // does.
        s.dwLevel ^= 1;
        benchmark::DoNotOptimize(
            DeviceIoControl(g_board->pio, IOCTL_GPIO_SETSTATE, &s, sizeof s, nullptr, 0, nullptr, nullptr));
    }
}

void BM_PioSetValueDirect(benchmark::State &state) {
    if (!Ready(state)) return;
    int level = 0;
    for (auto _ : state) {
        level ^= 1;
        pio_set_value(kPin, level);
    }
}

void BM_PwmConfigureIoctl(benchmark::State &state) {
    if (!Ready(state)) return;
    T_PWM_CONFIG c{1000, 25};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            DeviceIoControl(g_board->pwc, IOCTL_PWM_CONFIGURE, &c, sizeof c, nullptr, 0, nullptr, nullptr));
    }
}

// The driver's register traffic for a stopped channel: the status read and the four channel writes.
void BM_PwmRegistersDirect(benchmark::State &state) {
    if (!Ready(state)) return;
    PHYSICAL_ADDRESS pa;
    // Sets all 64 bits of the address; pa is otherwise uninitialised.
    pa.QuadPart = kPwmBase;
    PBYTE regs = (PBYTE)MmMapIoSpace(pa, sim::pwm::WINDOW, FALSE);
    if (!regs) {
        state.SkipWithError("MmMapIoSpace failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(INREG32(regs + sim::pwm::SR));
        OUTREG32(regs + kChannel0 + sim::pwm::CMR, 1);
        OUTREG32(regs + kChannel0 + sim::pwm::CPRD, 49999);
        // 12499 against 49999 stands for 12500 of 50000, a quarter, in line with the 25 in the
        // request.
        OUTREG32(regs + kChannel0 + sim::pwm::CDTY, 12499);
        OUTREG32(regs + kChannel0 + sim::pwm::CUPD, 12499);
    }
    MmUnmapIoSpace(regs, sim::pwm::WINDOW);
}

// The master-clock request that every configuration makes before its register writes.
void BM_MasterClockRequest(benchmark::State &state) {
    DWORD mck = 0, returned = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            KernelIoControl(IOCTL_HAL_MASTERCLOCK, nullptr, 0, &mck, sizeof mck, &returned));
    }
}

BENCHMARK(BM_NopRequest8);
BENCHMARK(BM_GpioGetStateIoctl);
BENCHMARK(BM_PioGetValueDirect);
BENCHMARK(BM_RegisterReadDirect);
BENCHMARK(BM_GpioSetStateIoctl);
BENCHMARK(BM_PioSetValueDirect);
BENCHMARK(BM_PwmConfigureIoctl);
BENCHMARK(BM_PwmRegistersDirect);
BENCHMARK(BM_MasterClockRequest);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    kvbench::RatioReporter reporter;
    {
        Board board;
        g_board = &board;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        g_board = nullptr;
    }
    reporter.PrintRatios("time per call against its floor:",
                         {
                             {"BM_PioGetValueDirect", "BM_RegisterReadDirect"},
                             {"BM_GpioGetStateIoctl", "BM_NopRequest8"},
                             {"BM_GpioSetStateIoctl", "BM_NopRequest8"},
                             {"BM_PwmConfigureIoctl", "BM_PwmRegistersDirect"},
                         },
                         kvbench::Measure::CpuTime);
    benchmark::Shutdown();
    return 0;
}
