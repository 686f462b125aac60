// Chip-select timing calculator of the static memory controller. Unsigned integer arithmetic with
// truncating division, done in 64 bits: a master clock near 2^32 Hz rounds up past 32 bits, and a
// timing near 2^32 ns rounds up past them too.
#include "kv_smc.h"

#include <initializer_list>

#include "ce_ddk.h"
#include "ce_debug.h"
#include "kv_regs.h"

namespace {

const ULONGLONG kHzPerMHz = 1000000;
const ULONGLONG kNsPerSecond = 1000000000;
// Below this, the rounded clock would be 0 and the period calculation would divide by it. Exactly
// 500000 Hz rounds up to 1 MHz, a period of 1000 ns.
const DWORD kMinMasterClock = kHzPerMHz / 2;  // anything lower rounds to 0 MHz

// Setup field (6 bits): 0-31 as they are; bit 5 stands for 128, so 128-159 are representable.
const DWORD kSetupDirectMax = 31;
const DWORD kSetupHighMin = 128;
const DWORD kSetupHighMax = 159;
const DWORD kSetupHighBit = 0x20;
const DWORD kSetupLowMask = 0x1F;
// Pulse field (7 bits): 0-63; bit 6 stands for 256, so 256-319.
const DWORD kPulseDirectMax = 63;
const DWORD kPulseHighMin = 256;
const DWORD kPulseHighMax = 319;
const DWORD kPulseHighBit = 0x40;
const DWORD kPulseLowMask = 0x3F;
// Cycle field (9 bits): 0-127; bits 7-8 count units of 256 and bits 0-6 are added, so 256-383,
// 512-639 and 768-895.
const DWORD kCycleDirectMax = 127;
const DWORD kCycleUnit = 256;
const DWORD kCycleMin = 256;
const DWORD kCycleMax = 895;
const DWORD kCycleLowMask = 0x7F;
const unsigned kCycleUnitShift = 8;
const unsigned kCycleFieldShift = 7;

// Register field positions.
const unsigned kNweShift = 0;
const unsigned kNcsWrShift = 8;
const unsigned kNrdShift = 16;
const unsigned kNcsRdShift = 24;

// The order is shared by kNames, kKinds and the initialiser of v in SMC_SetChipSelectTimings,
// which are all matched by position. A timing moved here must move in all three, and NRD_CYCLE
// comes before NWE_CYCLE.
enum Timing { NWE_SETUP, NCS_WR_SETUP, NRD_SETUP, NCS_RD_SETUP, NWE_PULSE, NCS_WR_PULSE, NRD_PULSE, NCS_RD_PULSE,
              NRD_CYCLE, NWE_CYCLE, TIMINGS };

const WCHAR *const kNames[TIMINGS] = {
    TEXT("dwNWE_SETUP      %d\r\n"), TEXT("dwNCS_WR_SETUP   %d\r\n"), TEXT("dwNRD_SETUP      %d\r\n"),
    TEXT("dwNCS_RD_SETUP   %d\r\n"), TEXT("dwNWE_PULSE      %d\r\n"), TEXT("dwNCS_WR_PULSE   %d\r\n"),
    TEXT("dwNRD_PULSE      %d\r\n"), TEXT("dwNCS_RD_PULSE   %d\r\n"), TEXT("dwNRD_CYCLE      %d\r\n"),
    TEXT("dwNWE_CYCLE      %d\r\n"),
};

enum Kind { SETUP, PULSE, CYCLE };
const Kind kKinds[TIMINGS] = {SETUP, SETUP, SETUP, SETUP, PULSE, PULSE, PULSE, PULSE, CYCLE, CYCLE};

const WCHAR kRule[] = TEXT("---------------------------------------\r\n");

void PrintValues(const DWORD v[TIMINGS]) {
    for (int i = 0; i < TIMINGS; ++i) {
        NKDbgPrintfW(kNames[i], v[i]);
    }
}

// A multiple of the period, 0 included, stays as it is; 25 ns with a 10 ns period gives 30.
ULONGLONG RoundUp(ULONGLONG v, ULONGLONG period) { return ((v + period - 1) / period) * period; }

ULONGLONG Largest(ULONGLONG a, ULONGLONG b, ULONGLONG c) {
    ULONGLONG m = a;
    if (b > m) m = b;
    if (c > m) m = c;
    return m;
}

// The comparison is made in 64 bits before narrowing, so a count past 32 bits ends at hi instead
// of wrapping to a small number.
DWORD Clamp(ULONGLONG n, DWORD lo, DWORD hi) { return n < lo ? lo : (n > hi ? hi : (DWORD)n); }

// Counts of 32 to 127 have no encoding and become 128; those above 159 become 159. For example,
// 130 cycles give 0x20 | 2 = 34.
DWORD EncodeSetup(ULONGLONG cycles) {
    if (cycles <= kSetupDirectMax) return (DWORD)cycles;
    DWORD n = Clamp(cycles, kSetupHighMin, kSetupHighMax);
    return ((n >> 7) << 5) | (n & kSetupLowMask);
}

// Works like EncodeSetup with wider ranges: 64 to 255 become 256, and counts above 319 become 319.
// For example, 300 cycles give 0x40 | 44 = 108.
DWORD EncodePulse(ULONGLONG cycles) {
    if (cycles <= kPulseDirectMax) return (DWORD)cycles;
    DWORD n = Clamp(cycles, kPulseHighMin, kPulseHighMax);
    return ((n >> 8) << 6) | (n & kPulseLowMask);
}

// A count between the representable ranges is raised to the next one (128-255 to 256, 384-511 to 512,
// 640-767 to 768), so a bus cycle is never shorter than asked.
DWORD EncodeCycle(ULONGLONG cycles) {
    if (cycles <= kCycleDirectMax) return (DWORD)cycles;
    DWORD n = Clamp(cycles, kCycleMin, kCycleMax);
    // 400 leaves a remainder of 144, which bits 0-6 can't hold, so it becomes 512 and is encoded
    // as 2 << 7 = 256. The upper limit of 895 leaves 127, so this step never goes past 768.
    if ((n % kCycleUnit) > kCycleLowMask) {
        n = (n / kCycleUnit + 1) * kCycleUnit;
    }
    return ((n >> kCycleUnitShift) << kCycleFieldShift) | (n & kCycleLowMask);
}

// The decoders invert the encoders, giving the count a field really stands for after any raising
// or clamping: setup field 34 is 128 + 2 = 130 cycles.
DWORD DecodeSetup(DWORD f) { return ((f & kSetupHighBit) >> 5) * kSetupHighMin + (f & kSetupLowMask); }
DWORD DecodePulse(DWORD f) { return ((f & kPulseHighBit) >> 6) * kPulseHighMin + (f & kPulseLowMask); }
DWORD DecodeCycle(DWORD f) { return (f >> kCycleFieldShift) * kCycleUnit + (f & kCycleLowMask); }

DWORD Encode(Kind k, ULONGLONG n) { return k == SETUP ? EncodeSetup(n) : k == PULSE ? EncodePulse(n) : EncodeCycle(n); }
DWORD Decode(Kind k, DWORD f) { return k == SETUP ? DecodeSetup(f) : k == PULSE ? DecodePulse(f) : DecodeCycle(f); }

// Rounds every timing up to whole periods; a cycle is at least setup + pulse of its signal and of NCS.
void RoundTimings(ULONGLONG v[TIMINGS], ULONGLONG period) {
    for (Timing t : {NWE_SETUP, NWE_PULSE, NWE_CYCLE, NCS_WR_SETUP, NCS_WR_PULSE}) {
        v[t] = RoundUp(v[t], period);
    }
    // The parts must already be rounded here, so that the sums are whole periods too. With a 10 ns
    // period, a setup of 12 and a pulse of 25 become 20 and 30, which lifts a 40 ns cycle to 50.
    v[NWE_CYCLE] = Largest(v[NWE_CYCLE], v[NWE_SETUP] + v[NWE_PULSE], v[NCS_WR_SETUP] + v[NCS_WR_PULSE]);
    for (Timing t : {NRD_SETUP, NRD_PULSE, NRD_CYCLE, NCS_RD_SETUP, NCS_RD_PULSE}) {
        v[t] = RoundUp(v[t], period);
    }
    v[NRD_CYCLE] = Largest(v[NRD_CYCLE], v[NRD_SETUP] + v[NRD_PULSE], v[NCS_RD_SETUP] + v[NCS_RD_PULSE]);
}

// Fields are not masked: setup and pulse encodings take at most 7 bits, so they fit the 8-bit
// spacing. Cycle fields need up to 9 bits and are packed separately by the caller.
DWORD Pack(const DWORD f[TIMINGS], Timing nwe, Timing ncsWr, Timing nrd, Timing ncsRd) {
    return f[ncsRd] << kNcsRdShift | f[nrd] << kNrdShift | f[ncsWr] << kNcsWrShift | f[nwe] << kNweShift;
}

}  // namespace

// Works on all ten timings in step: round in nanoseconds, convert to cycles, encode, write, then
// decode for the printout. Every field is ready before the first register write.
extern "C" DWORD SMC_SetChipSelectTimings(volatile void *pSMC, DWORD cs, DWORD mck, DWORD dwNWE_SETUP,
                                          DWORD dwNCS_WR_SETUP, DWORD dwNRD_SETUP, DWORD dwNCS_RD_SETUP,
                                          DWORD dwNWE_PULSE, DWORD dwNCS_WR_PULSE, DWORD dwNRD_PULSE,
                                          DWORD dwNCS_RD_PULSE, DWORD dwNRD_CYCLE, DWORD dwNWE_CYCLE) {
    DWORD v[TIMINGS] = {dwNWE_SETUP, dwNCS_WR_SETUP, dwNRD_SETUP, dwNCS_RD_SETUP, dwNWE_PULSE,
                        dwNCS_WR_PULSE, dwNRD_PULSE, dwNCS_RD_PULSE, dwNRD_CYCLE, dwNWE_CYCLE};
    NKDbgPrintfW(kRule);
    NKDbgPrintfW(TEXT("--- Configuring Chip Select %d       ---\r\n"), cs);
    NKDbgPrintfW(kRule);
    NKDbgPrintfW(TEXT("---         Desired timings         ---\r\n"));
    NKDbgPrintfW(kRule);
    PrintValues(v);
    if (mck < kMinMasterClock) {
        NKDbgPrintfW(TEXT("SMC_SetChipSelectTimings: invalid master clock %u Hz\r\n"), mck);
        return 0;
    }
    // The clock is rounded to the nearest MHz and the period up to a whole nanosecond: 133333333
    // Hz becomes 133 MHz, then 8 ns.
    ULONGLONG rounded = (((ULONGLONG)mck + kHzPerMHz / 2) / kHzPerMHz) * kHzPerMHz;
    ULONGLONG period = (kNsPerSecond + rounded - 1) / rounded;
    NKDbgPrintfW(TEXT("dwClockPeriod_ns %d\r\n"), (DWORD)period);
    ULONGLONG t[TIMINGS];
    for (int i = 0; i < TIMINGS; ++i) {
        t[i] = v[i];
    }
    RoundTimings(t, period);
    DWORD field[TIMINGS];
    for (int i = 0; i < TIMINGS; ++i) {
        // The division is exact, because RoundTimings leaves every value a multiple of the period.
        field[i] = Encode(kKinds[i], t[i] / period);
    }
    volatile UCHAR *regs = static_cast<volatile UCHAR *>(pSMC);
    OUTREG32(regs + SMC_SETUP(cs), Pack(field, NWE_SETUP, NCS_WR_SETUP, NRD_SETUP, NCS_RD_SETUP));
    OUTREG32(regs + SMC_PULSE(cs), Pack(field, NWE_PULSE, NCS_WR_PULSE, NRD_PULSE, NCS_RD_PULSE));
    // Only two fields here, 16 bits apart: the read cycle in the upper half, the write cycle in
    // the lower.
    OUTREG32(regs + SMC_CYCLE(cs), field[NRD_CYCLE] << kNrdShift | field[NWE_CYCLE] << kNweShift);
    NKDbgPrintfW(kRule);
    NKDbgPrintfW(TEXT("---           Real timings          ---\r\n"));
    NKDbgPrintfW(kRule);
    DWORD real[TIMINGS];
    for (int i = 0; i < TIMINGS; ++i) {
        // Computed from the encoded fields, not read back from the controller, so the printout
        // shows where a count was raised or limited.
        real[i] = Decode(kKinds[i], field[i]) * (DWORD)period;
    }
    PrintValues(real);
    return 1;
}
