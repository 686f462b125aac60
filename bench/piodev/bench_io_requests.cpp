// IOCTL_GPIO_GETSTATE and IOCTL_GPIO_SETSTATE through "PIO1:" beside pio_get_value and pio_set_value
// called directly, IOCTL_PWM_CONFIGURE through "PWC1:" beside the same register writes made directly,
// and an 8-byte request to a driver that does nothing, all on one board in one run.
#include <benchmark/benchmark.h>

#include <string>

#include "ce_platform.h"
#include "gpio_ioctl.h"
#include "kv_host.h"
#include "kv_pins.h"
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

struct Board {
    // Must stay declared before pwm: members are built in order, and pwm is bound to a device
    // added to this board. It is also destroyed last.
    sim::Board board;
    sim::Pwm &pwm;
    HANDLE devices[3] = {};
    HANDLE pio = INVALID_HANDLE_VALUE, pwc = INVALID_HANDLE_VALUE, nop = INVALID_HANDLE_VALUE;

    Board() : pwm(sim::AddPwmDevices(board)) {
        kv::ClockSetScale(1.0);
        // The keys must be in the registry before the activations below, which look up each driver
        // by its key path.
        kv::RegLoadText(kImage);
        devices[0] = ActivateDeviceEx(u"Drivers\\BuiltIn\\GPIO", nullptr, 0, nullptr);
        devices[1] = ActivateDeviceEx(u"Drivers\\BuiltIn\\PWM0", nullptr, 0, nullptr);
        devices[2] = ActivateDeviceEx(u"Drivers\\BuiltIn\\NOP", nullptr, 0, nullptr);
        // The names come from the registry text: Prefix "PIO" plus Index 1 gives "PIO1:".
        pio = CreateFileW(u"PIO1:", kRw, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        pwc = CreateFileW(u"PWC1:", kRw, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        nop = CreateFileW(u"NOP1:", kRw, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // The pin is set up here through the library, so both the direct and the request
        // benchmarks find it configured as an output.
        const T_PIN_DESCRIPTOR out = {"OUT", kPin, 0, PIN_ATTR_NONE, {0, 0, 0}, PIN_TYPE_OUTPUT};
        pio_setup(&out, 1);
    }
    ~Board() {
        // Handles are closed before their devices are deactivated, and the registry is cleared
        // last. The two tests differ because a failed open gives INVALID_HANDLE_VALUE while a
        // failed activation gives null.
        for (HANDLE h : {pio, pwc, nop}) {
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        for (HANDLE d : devices) {
            if (d) DeactivateDevice(d);
        }
        kv::RegClear();
    }
    // Activation results are not tested here; a driver that failed to load shows up as a failed
    // open.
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
BENCHMARK(BM_GpioSetStateIoctl);
BENCHMARK(BM_PioSetValueDirect);
BENCHMARK(BM_PwmConfigureIoctl);
BENCHMARK(BM_PwmRegistersDirect);
BENCHMARK(BM_MasterClockRequest);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    // Lives on main's stack so that the drivers are unloaded before main returns, not during
    // static destruction.
    Board board;
    g_board = &board;
    benchmark::RunSpecifiedBenchmarks();
    g_board = nullptr;
    return 0;
}
