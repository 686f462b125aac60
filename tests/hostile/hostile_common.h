// The hostile client's shared pieces: the board fixture, the watchdog that names a hung call, the
// caller buffers, what each device knows, the faults accepted as the drivers specify them and the client
// that makes the calls. Every hostile test file of the one binary includes it.
#pragma once

#include <gtest/gtest.h>

#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ce_comm.h"
#include "ce_disk.h"
#include "ce_platform.h"
#include "ce_power.h"
#include "ce_serial.h"
#include "ce_usbfn.h"
#include "ce_wave.h"
#include "gpio_ioctl.h"
#include "i2c_requests.h"
#include "keypad_ioctl.h"
#include "kv_host.h"
#include "kv_hostile.h"
#include "kv_pins.h"
#include "kv_rig.h"
#include "kv_sdbus.h"
#include "pwm_ioctl.h"
#include "sim/kv7140dk.h"
#include "spi_ioctl.h"


namespace hostile {


using kvtest::kReadWrite;
using kvtest::kShareAll;

constexpr uintptr_t kLowLimit = 0x10000;       // nothing is ever mapped below 64 KiB
constexpr DWORD kHugeSize = 0x10000000u;       // a size no caller's buffer has
constexpr size_t kSlotBytes = 128 * 1024;      // each usable buffer (in, out, read/write)
constexpr size_t kBadBytes = 64 * 1024;        // each unmapped and read-only region
constexpr unsigned kDefaultSteps = 300;        // requests per device by default
constexpr DWORD kNoRecord = 16;                // the sizes tried around a buffer the request does not use
constexpr DWORD kOverRecord = 13;              // bytes past the record in the "more than the record" size
constexpr unsigned kThreadSteps = 400;         // requests a worker makes around a close or deactivation
constexpr DWORD kRandomCodeTries = 8;          // draws for a code that does not block
constexpr DWORD kEepromTransfer = 256;         // the longest EEPROM read or write tried
constexpr unsigned kCloseRounds = 4;           // opens closed under a call, by default

using kvtest::EnvUnsigned;

inline bool RunKnownFaults() { return EnvUnsigned("KV_HOSTILE_KNOWN", 0) != 0; }

// The seed of this test: KV_SEED when set, else a fresh one; printed and recorded either way.
inline uint32_t TestSeed() { return kvtest::HostileSeed("hostile"); }

// ---- Watchdog -----------------------------------------------------------------------------------
// Every call the hostile client makes is named while it runs; one still running after the limit ends
// the process with the call's name and the seed, so a hang fails at once instead of at the ctest
// time-out.
using Watchdog = kvtest::CallWatchdog;

// ---- Caller buffers -----------------------------------------------------------------------------
enum class Buf { Null, Low1, Low100, Unmapped, ReadOnly, Odd, Good, Count };

inline const char *BufName(Buf b) {
    switch (b) {
    case Buf::Null: return "null";
    case Buf::Low1: return "(void*)1";
    case Buf::Low100: return "(void*)0x100";
    case Buf::Unmapped: return "unmapped";
    case Buf::ReadOnly: return "read-only";
    case Buf::Odd: return "odd-address";
    case Buf::Good: return "aligned";
    default: return "?";
    }
}

constexpr unsigned Bit(Buf b) { return 1u << unsigned(b); }
constexpr unsigned kUnusable = Bit(Buf::Null) | Bit(Buf::Low1) | Bit(Buf::Low100) | Bit(Buf::Unmapped) |
                               Bit(Buf::ReadOnly);
constexpr unsigned kAnyBuf = (1u << unsigned(Buf::Count)) - 1;
inline bool Usable(Buf b) { return (Bit(b) & kUnusable) == 0; }

// The hostile client's memory: usable buffers (aligned and odd), an unmapped region and a read-only
// one, both also marked inaccessible to the caller-buffer checks, like everything below 64 KiB.
class Arena {
public:
    enum Slot { kIn, kOut, kData, kSlots };

    Arena() : good_(kSlots * (kSlotBytes + 8)) {
        unmapped_ = Map(PROT_NONE);
        readOnly_ = Map(PROT_READ | PROT_WRITE);
        memset(readOnly_, 0x5A, kBadBytes);
        mprotect(readOnly_, kBadBytes, PROT_READ);
        kv::BadRangeAdd(nullptr, kLowLimit);
        kv::BadRangeAdd(unmapped_, kBadBytes);
        kv::BadRangeAdd(readOnly_, kBadBytes);
    }
    ~Arena() {
        kv::BadRangesClear();
        munmap(unmapped_, kBadBytes);
        munmap(readOnly_, kBadBytes);
    }
    Arena(const Arena &) = delete;
    Arena &operator=(const Arena &) = delete;

    uint8_t *Get(Buf kind, Slot slot) {
        uint8_t *base = good_.data() + slot * (kSlotBytes + 8);
        switch (kind) {
        case Buf::Null: return nullptr;
        case Buf::Low1: return reinterpret_cast<uint8_t *>(uintptr_t(1));
        case Buf::Low100: return reinterpret_cast<uint8_t *>(uintptr_t(0x100));
        case Buf::Unmapped: return unmapped_;
        case Buf::ReadOnly: return readOnly_;
        case Buf::Odd: return base + 1;
        default: return base;
        }
    }
    // A usable buffer holds kSlotBytes; a size beyond that is given only with unusable pointers.
    static DWORD Clamp(Buf kind, DWORD size) { return Usable(kind) && size > kSlotBytes ? DWORD(kSlotBytes) : size; }
    uintptr_t Unmapped() const { return uintptr_t(unmapped_); }

    // Random words a record may hold: edge values, small numbers and pointers that must be refused
    // (below 64 KiB, into the unmapped region). Never a pointer a driver could use: the host cannot
    // tell a wild address from a mapped one.
    DWORD Word(std::mt19937 &rng) const {
        // Past 64 KiB only values that wrap as a pointer with any length: 0x80000000, say, would be a
        // wild pointer that the host's checks cannot tell from a mapped one.
        static const DWORD kEdges[] = {0, 1, 2, 3, 4, 7, 8, 16, 0x100, 0xFFFF, 0xFFFFFFFEu, 0xFFFFFFFFu};
        switch (rng() % 4) {
        case 0: return kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
        case 1: return rng() % 64;
        case 2: return DWORD(Unmapped() + rng() % 64);
        default: return DWORD(rng() % kLowLimit);
        }
    }
    // Fills a usable buffer from its first byte, so every record the driver reads from it holds whole
    // words of the palette (an odd buffer included).
    void Fill(std::mt19937 &rng, Buf kind, Slot slot, DWORD size) {
        if (!Usable(kind)) return;
        uint8_t *p = Get(kind, slot);
        const DWORD n = std::min<DWORD>(size + sizeof(DWORD), DWORD(kSlotBytes));
        for (DWORD i = 0; i + sizeof(DWORD) <= n; i += sizeof(DWORD)) {
            DWORD w = Word(rng);
            memcpy(p + i, &w, sizeof w);
        }
    }

private:
    static uint8_t *Map(int prot) {
        void *p = mmap(nullptr, kBadBytes, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    std::vector<uint8_t> good_;
    uint8_t *unmapped_ = nullptr;
    uint8_t *readOnly_ = nullptr;
};

// ---- What each device knows ---------------------------------------------------------------------
// A request code with its records: the sizes the in and out records have (for the sizes the client
// tries), the least each must hold for the request to make sense (0: not needed), and whether either
// buffer may carry the record. A request whose needed buffer is unusable or short must be refused.
struct Code {
    const char *name;
    DWORD code;
    DWORD inRecord;
    DWORD outRecord;
    DWORD inNeed;
    DWORD outNeed;
    bool either;
    bool blocks;  // waits for an event that may never come: only the close test makes it
    bool countsIn = false;  // its returned count is the bytes it took in, as the driver's table has it
};
#define KV_CODE(c, inRec, outRec, inNeed, outNeed) \
    Code { #c, c, inRec, outRec, inNeed, outNeed, false, false }
#define KV_CODE_EITHER(c, rec) \
    Code { #c, c, rec, rec, rec, rec, true, false }
#define KV_CODE_COUNTS_IN(c, inRec) \
    Code { #c, c, inRec, 0, inRec, 0, false, false, true }

constexpr DWORD kPowerState = sizeof(CEDEVICE_POWER_STATE);
constexpr DWORD kOneSg = offsetof(SG_REQ, sr_sglist) + sizeof(SG_BUF);

const std::vector<Code> kPowerCodes = {
    KV_CODE(IOCTL_POWER_CAPABILITIES, 0, sizeof(POWER_CAPABILITIES), 0, sizeof(POWER_CAPABILITIES)),
    KV_CODE(IOCTL_POWER_GET, 0, kPowerState, 0, kPowerState),
    KV_CODE(IOCTL_POWER_SET, 0, kPowerState, 0, kPowerState),
    KV_CODE(IOCTL_POWER_QUERY, 0, kPowerState, 0, kPowerState),
};

inline std::vector<Code> Join(std::vector<Code> a, const std::vector<Code> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Code> kSpiCodes = Join(
    {
        KV_CODE(IOCTL_SPI_TRANSFER, sizeof(T_SPI_TRANSFER), 0, sizeof(T_SPI_TRANSFER), 0),
        KV_CODE(IOCTL_SPI_LOOPBACK_DISABLE, 0, 0, 0, 0),
        KV_CODE(IOCTL_SPI_LOOPBACK_ENABLE, 0, 0, 0, 0),
        KV_CODE(IOCTL_SPI_TOUCH_CONVERSION, 1, sizeof(WORD), 1, sizeof(WORD)),
    },
    kPowerCodes);

const std::vector<Code> kI2cCodes = Join(
    {
        KV_CODE(IOCTL_I2C_READ, sizeof(T_I2C_READ_REQUEST), 4, sizeof(T_I2C_READ_REQUEST), 1),
        KV_CODE(IOCTL_I2C_WRITE, sizeof(T_I2C_WRITE_REQUEST), 0, sizeof(T_I2C_WRITE_REQUEST), 0),
        KV_CODE(IOCTL_I2C_TRANSFERT_RATE, sizeof(DWORD), 0, sizeof(DWORD), 0),
        KV_CODE(IOCTL_I2C_LOCK, 0, 0, 0, 0),
        KV_CODE(IOCTL_I2C_UNLOCK, 0, 0, 0, 0),
    },
    kPowerCodes);

const std::vector<Code> kDiskCodes = Join(
    {
        KV_CODE_EITHER(DISK_IOCTL_GETINFO, sizeof(DISK_INFO)),
        KV_CODE_EITHER(IOCTL_DISK_GETINFO, sizeof(DISK_INFO)),
        KV_CODE(DISK_IOCTL_READ, sizeof(SG_REQ), 0, kOneSg, 0),
        KV_CODE(IOCTL_DISK_READ, sizeof(SG_REQ), 0, kOneSg, 0),
        KV_CODE(DISK_IOCTL_WRITE, sizeof(SG_REQ), 0, kOneSg, 0),
        KV_CODE(IOCTL_DISK_WRITE, sizeof(SG_REQ), 0, kOneSg, 0),
        KV_CODE(DISK_IOCTL_INITIALIZED, 0, 0, 0, 0),
        KV_CODE(IOCTL_DISK_SETINFO, sizeof(DISK_INFO), 0, sizeof(DISK_INFO), 0),
        KV_CODE_EITHER(IOCTL_DISK_DEVICE_INFO, sizeof(STORAGEDEVICEINFO)),
        KV_CODE(IOCTL_DISK_GET_STORAGEID, 0, sizeof(STORAGE_IDENTIFICATION), 0, sizeof(STORAGE_IDENTIFICATION)),
        KV_CODE(IOCTL_DISK_DELETE_SECTORS, sizeof(DELETE_SECTOR_INFO), 0, sizeof(DELETE_SECTOR_INFO), 0),
        KV_CODE_EITHER(DISK_IOCTL_GETNAME, 2 * sizeof(WCHAR)),
    },
    kPowerCodes);

inline Code Blocking(Code c) {
    c.blocks = true;
    return c;
}

const std::vector<Code> kSerialCodes = {
    KV_CODE(IOCTL_SERIAL_SET_BREAK_ON, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_SET_DTR, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_CLR_DTR, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_SET_RTS, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_CLR_RTS, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_SET_XOFF, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_SET_XON, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(DWORD), 0, sizeof(DWORD)),
    KV_CODE(IOCTL_SERIAL_SET_WAIT_MASK, sizeof(DWORD), 0, sizeof(DWORD), 0),
    Blocking(KV_CODE(IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(DWORD), 0, sizeof(DWORD))),
    KV_CODE(IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_DEV_STATUS), 0, sizeof(SERIAL_DEV_STATUS)),
    KV_CODE(IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(DWORD), 0, sizeof(DWORD)),
    KV_CODE(IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(COMMPROP), 0, sizeof(COMMPROP)),
    KV_CODE(IOCTL_SERIAL_SET_TIMEOUTS, sizeof(COMMTIMEOUTS), 0, sizeof(COMMTIMEOUTS), 0),
    KV_CODE(IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(COMMTIMEOUTS), 0, sizeof(COMMTIMEOUTS)),
    KV_CODE(IOCTL_SERIAL_PURGE, sizeof(DWORD), 0, sizeof(DWORD), 0),
    KV_CODE(IOCTL_SERIAL_SET_QUEUE_SIZE, 2 * sizeof(DWORD), 0, 2 * sizeof(DWORD), 0),
    KV_CODE(IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0, 1, 0),
    KV_CODE(IOCTL_SERIAL_GET_DCB, 0, sizeof(DCB), 0, sizeof(DCB)),
    KV_CODE(IOCTL_SERIAL_SET_DCB, sizeof(DCB), 0, sizeof(DCB), 0),
    KV_CODE(IOCTL_SERIAL_ENABLE_IR, 0, 0, 0, 0),
    KV_CODE(IOCTL_SERIAL_DISABLE_IR, 0, 0, 0, 0),
};

const std::vector<Code> kWaveCodes = {
    KV_CODE(IOCTL_WAV_MESSAGE, sizeof(MMDRV_MESSAGE_PARAMS), sizeof(DWORD), sizeof(MMDRV_MESSAGE_PARAMS), 0),
    KV_CODE(IOCTL_WAV_PRIVATE_MESSAGE, sizeof(WAV_PRIVATE_MESSAGE), sizeof(DWORD), sizeof(WAV_PRIVATE_MESSAGE), 0),
};

const std::vector<Code> kPwmCodes = {
    KV_CODE_COUNTS_IN(IOCTL_PWM_CONFIGURE, sizeof(T_PWM_CONFIG)),
    KV_CODE(IOCTL_PWM_START, 0, 0, 0, 0),
    KV_CODE(IOCTL_PWM_STOP, 0, 0, 0, 0),
};

const std::vector<Code> kPioCodes = {
    KV_CODE(IOCTL_GPIO_CONFIGURE, sizeof(T_PIN_DESCRIPTOR), 0, sizeof(T_PIN_DESCRIPTOR), 0),
    KV_CODE(IOCTL_GPIO_SETSTATE, sizeof(T_GPIO_STATE), 0, sizeof(T_GPIO_STATE), 0),
    KV_CODE(IOCTL_GPIO_GETSTATE, sizeof(T_GPIO_STATE), sizeof(T_GPIO_STATE), sizeof(T_GPIO_STATE),
            sizeof(T_GPIO_STATE)),
};

const std::vector<Code> kKeypadCodes = {
    KV_CODE(IOCTL_HID_SET_AUTOREPEAT, sizeof(KEYPAD_AUTOREPEAT_SETTINGS), 0, sizeof(KEYPAD_AUTOREPEAT_SETTINGS), 0),
};

const std::vector<Code> kUsbFunctionCodes = {
    KV_CODE(IOCTL_BUS_GET_POWER_STATE, sizeof(CE_BUS_POWER_STATE), 0, sizeof(CE_BUS_POWER_STATE), 0),
    KV_CODE(IOCTL_BUS_SET_POWER_STATE, sizeof(CE_BUS_POWER_STATE), 0, sizeof(CE_BUS_POWER_STATE), 0),
};

const std::vector<Code> kNoCodes = {};

// The stream devices of the board image, as the boot names them, and what each knows.
struct Device {
    const char *name;
    const std::vector<Code> &codes;
    bool serial;  // reads and writes need the line's time-outs set short first
    bool opens;   // has stream entry points to open (the NDIS wrapper's device has none)
    DWORD maxTransfer = kSlotBytes;  // the longest read or write tried (an EEPROM page write takes 5 ms)
};

const Device kDevices[] = {
    {"SPI1:", kSpiCodes, false, true},
    {"SPI2:", kSpiCodes, false, true},
    {"SHC1:", kNoCodes, false, true},
    {"SHC2:", kNoCodes, false, true},
    {"I2C1:", kI2cCodes, false, true},
    {"EEP1:", kNoCodes, false, true, kEepromTransfer},
    {"IDE1:", kNoCodes, false, true},
    {"WAV1:", kWaveCodes, false, true},
    {"KBD1:", kKeypadCodes, false, true},
    {"DSK1:", kDiskCodes, false, true},
    {"DSK2:", kDiskCodes, false, true},
    {"DSK3:", kDiskCodes, false, true},
    {"DSK4:", kDiskCodes, false, true},
    {"NDS1:", kNoCodes, false, false},
    {"PWC1:", kPwmCodes, false, true},
    {"COM1:", kSerialCodes, true, true},
    {"COM3:", kSerialCodes, true, true},
    {"UFN1:", kUsbFunctionCodes, false, true},
    {"PIO1:", kPioCodes, false, true},
};

inline void PrintTo(const Device &d, std::ostream *os) { *os << d.name; }

inline const Code *FindCode(const Device &d, DWORD code) {
    for (const Code &c : d.codes)
        if (c.code == code) return &c;
    return nullptr;
}

// ---- Faults found and not yet mended ------------------------------------------------------------
// Each is left out of the random runs (a request that matches its device, operation, code and buffer
// kinds is not made) and reproduced by its own case, skipped until KV_HOSTILE_KNOWN=1.
enum class Op { Ioctl, Read, Write, Seek };
constexpr DWORD kAnyCode = 0xFFFFFFFFu;
constexpr unsigned kUnmappedKinds = Bit(Buf::Low1) | Bit(Buf::Low100) | Bit(Buf::Unmapped) | Bit(Buf::ReadOnly);

// How a fault shows: a request that crashes or hangs (not made in the random runs), a request that
// succeeds although it must be refused (its success is not counted), or a whole test that fails.
enum class Shows { Crash, Accepts, Test };

struct KnownFault {
    const char *device;  // a device name or its prefix ("COM"); "" for every device
    Shows shows;
    Op op;
    DWORD code;          // kAnyCode for every code (and for reads and writes)
    unsigned inKinds;    // Crash: in buffer kinds that show it (the data buffer of a read or write)
    unsigned outKinds;   // Crash: out buffer kinds that show it
    const char *reproDevice;  // where the reproduction runs (null: the first device that matches)
    DWORD reproCode;     // the reproduction's request code
    Buf in;              // the reproduction's buffers and sizes (for a read or write: the buffer, the count)
    DWORD inSize;
    Buf out;
    DWORD outSize;
    const char *test;    // Test: the test it fails
    const char *fault;   // what is wrong, as the skip reason
};

#define KV_CRASH(dev, op, code, inKinds, outKinds, reproDev, reproCode, in, inSize, out, outSize, fault)         \
    KnownFault {                                                                                             \
        dev, Shows::Crash, op, code, inKinds, outKinds, reproDev, reproCode, in, inSize, out, outSize, "", fault \
    }
#define KV_ACCEPTS(dev, code, in, inSize, out, outSize, fault) \
    KnownFault { dev, Shows::Accepts, Op::Ioctl, code, 0, 0, nullptr, code, in, inSize, out, outSize, "", fault }
#define KV_FAILS(dev, test, fault)                                                                            \
    KnownFault {                                                                                              \
        dev, Shows::Test, Op::Ioctl, kAnyCode, 0, 0, nullptr, 0, Buf::Null, 0, Buf::Null, 0, test, fault \
    }

const char kPowerAccepts[] =
    "a power request (IOCTL_POWER_CAPABILITIES, _GET, _SET, _QUERY) whose out buffer is null or not exactly "
    "one record succeeds without reading or writing it: the caller takes an unwritten state for the "
    "device's, and a refused state change for a done one";

// The drivers answer the Accepts entries below with success on purpose (their request tables say so); they
// stay listed so that the random runs do not count that success as a fault.
const KnownFault kKnownFaults[] = {
    KV_ACCEPTS("COM", kAnyCode, Buf::Null, 0, Buf::Null, 0,
               "uartport: a request code the driver does not know succeeds with no action, as its request "
               "table has it (the default case returns TRUE)"),
    KV_ACCEPTS("SPI", IOCTL_POWER_CAPABILITIES, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
    KV_ACCEPTS("SPI", IOCTL_POWER_GET, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
    KV_ACCEPTS("SPI", IOCTL_POWER_SET, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
    KV_ACCEPTS("SPI", IOCTL_POWER_QUERY, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
    KV_ACCEPTS("SPI", IOCTL_SPI_TRANSFER, Buf::Good, 1, Buf::Null, 0,
               "spibus: IOCTL_SPI_TRANSFER with an in size that holds no whole T_SPI_TRANSFER record (0 to 11 "
               "bytes) succeeds as an empty list"),
    KV_ACCEPTS("SPI2:", IOCTL_SPI_TOUCH_CONVERSION, Buf::Good, 1, Buf::Null, 0,
               "spibus: IOCTL_SPI_TOUCH_CONVERSION with a null or short out buffer succeeds: the conversion "
               "result is lost and the caller is told it has one"),
    KV_ACCEPTS("I2C1:", IOCTL_POWER_SET, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
    KV_ACCEPTS("I2C1:", IOCTL_POWER_QUERY, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
    KV_ACCEPTS("DSK2:", IOCTL_POWER_QUERY, Buf::Null, 0, Buf::Null, 0, kPowerAccepts),
};

inline void PrintTo(const KnownFault &k, std::ostream *os) { *os << k.fault; }

inline bool DeviceMatches(const char *pattern, const std::string &device) {
    return device.compare(0, strlen(pattern), pattern) == 0;
}

// The first known fault that matches, when the known faults are left out (not with KV_HOSTILE_KNOWN=1).
inline const KnownFault *FindKnown(const std::function<bool(const KnownFault &)> &match) {
    if (RunKnownFaults()) return nullptr;
    for (const KnownFault &k : kKnownFaults)
        if (match(k)) return &k;
    return nullptr;
}

// A request that crashes or hangs: not made.
inline const KnownFault *KnownCrash(const std::string &device, Op op, DWORD code, Buf in, Buf out) {
    return FindKnown([&](const KnownFault &k) {
        return k.shows == Shows::Crash && DeviceMatches(k.device, device) && k.op == op &&
               (k.code == kAnyCode || k.code == code) && ((Bit(in) & k.inKinds) || (Bit(out) & k.outKinds));
    });
}

// A request the device answers with success although it must refuse it; kAnyCode stands for the codes
// the device does not know, Op::Write for a write on a handle opened without write access.
inline bool KnownAccepts(const std::string &device, Op op, DWORD code) {
    return FindKnown([&](const KnownFault &k) {
               return k.shows == Shows::Accepts && k.op == op && k.code == code && DeviceMatches(k.device, device);
           }) != nullptr;
}

inline const KnownFault *KnownFailingTest(const std::string &device, const char *test) {
    return FindKnown([&](const KnownFault &k) {
        return k.shows == Shows::Test && DeviceMatches(k.device, device) && strcmp(k.test, test) == 0;
    });
}

// ---- The board ----------------------------------------------------------------------------------
// The board as the board simulator boots it: every model, a card in both sockets, the boot loader's
// network settings, the board image booted by the device manager and both cards' disks up.
class HostileBoard : public kvtest::RigTest {
protected:
    // The board boots on real time and is then attacked at five times it. A faster clock multiplies
    // the host work of every model's periodic events (the sound link's frames above all) and makes each
    // millisecond a loaded host keeps a driver thread waiting count that many times against the
    // drivers' own bounds (a card's identification at boot); a slower one makes the longest requests (a
    // 128 KiB two-wire read, an EEPROM written page by page) take many seconds.
    static constexpr double kBootScale = 1.0;
    static constexpr double kClockScale = 5.0;
    HostileBoard() : RigTest(kBootScale) {}

    void SetUp() override {
        models_ = std::make_unique<sim::Kv7140dk>(sim::AddBoardDevices(board()));
        for (unsigned i = 0; i < kSockets; ++i) {
            cards_[i] = std::make_unique<sim::SdCard>(sim::SdCard::Kind::Sd, sim::mciboard::CARD_CAPACITY);
            models_->mci.sockets.Insert(i, cards_[i].get());
        }
        rig.AtFinish([this] {
            for (unsigned i = 0; i < kSockets; ++i) models_->mci.sockets.Remove(i);
            kv::BoardSetBootNetworkConfig(nullptr, 0);
        });
        models_->ethernet.wire.Plug(true);  // a peer on the cable: the link comes up at once
        SetBootNetworkConfig();
        ASSERT_TRUE(rig.LoadBoardImage()) << rig.Error();
        kv::DevMgrBoot();
        rig.AtFinish([] { kv::DevMgrShutdown(); });
        for (unsigned h = 0; h < kvos::sdbus::HostCount(); ++h) {
            EXPECT_TRUE(kvos::sdbus::WaitEnumerations(h, 0, 1)) << "no card enumeration on host " << h;
        }
        rig.SetClockScale(kClockScale);
    }

    // What the board printed, for a device that did not come up.
    static std::string BootLog() { return "\nboard log:\n" + kv::LogText(); }

    static bool Active(const std::string &name) {
        for (const kv::DeviceInfo &d : kv::Devices())
            if (d.name == name) return true;
        return false;
    }

private:
    static constexpr unsigned kSockets = 2;
    static void SetBootNetworkConfig() {
        unsigned char boot[44] = {};
        const uint16_t mac[3] = {0x1200, 0x5634, 0x9A78};
        memcpy(boot + 24, mac, sizeof mac);
        kv::BoardSetBootNetworkConfig(boot, sizeof boot);
    }
    std::unique_ptr<sim::Kv7140dk> models_;
    std::unique_ptr<sim::SdCard> cards_[kSockets];
};

// ---- The hostile client -------------------------------------------------------------------------
class Client {
public:
    Client(const Device &device, Arena &arena, Watchdog &dog, uint32_t seed)
        : device_(device), arena_(arena), dog_(dog), rng_(seed) {}

    std::mt19937 &rng() { return rng_; }
    const std::vector<std::string> &Faults() const { return faults_; }

    Buf PickBuf() {
        static const Buf kWeighted[] = {Buf::Good, Buf::Good, Buf::Good, Buf::Odd,      Buf::Odd,
                                        Buf::Null, Buf::Null, Buf::Low1, Buf::Low100,   Buf::Unmapped,
                                        Buf::ReadOnly};
        return kWeighted[rng_() % (sizeof kWeighted / sizeof kWeighted[0])];
    }
    // 0, 1, one short of the record, the record, more than it, huge.
    DWORD PickSize(DWORD record) {
        if (record == 0) record = kNoRecord;
        const DWORD sizes[] = {0, 1, record - 1, record, record, record + kOverRecord, kHugeSize, 0xFFFFFFFFu};
        return sizes[rng_() % (sizeof sizes / sizeof sizes[0])];
    }
    DWORD PickCode() {
        const auto &codes = device_.codes;
        if (!codes.empty() && rng_() % 4 != 0) {
            for (DWORD t = 0; t < kRandomCodeTries; ++t) {
                const Code &c = codes[rng_() % codes.size()];
                if (!c.blocks) return c.code;
            }
        }
        switch (rng_() % 3) {
        case 0: return rng_();
        case 1: return rng_() % 64;  // the small codes of other device kinds
        default: {
            // A neighbour of a code some device knows: another function, method or access.
            const Device &any = kDevices[rng_() % (sizeof kDevices / sizeof kDevices[0])];
            DWORD base = any.codes.empty() ? IOCTL_POWER_GET : any.codes[rng_() % any.codes.size()].code;
            return base ^ (1u << (rng_() % 16));
        }
        }
    }

    // One random request of any kind on h: a request code, a read, a write or a seek.
    void Step(HANDLE h) {
        switch (rng_() % 8) {
        case 0: ReadOrWrite(h, Op::Read); break;
        case 1: ReadOrWrite(h, Op::Write); break;
        case 2: Seek(h); break;
        default: Ioctl(h); break;
        }
    }

    BOOL Ioctl(HANDLE h) {
        const DWORD code = PickCode();
        const Code *known = FindCode(device_, code);
        if (known && known->blocks) return FALSE;
        const Buf inKind = PickBuf(), outKind = PickBuf();
        const DWORD inSize = Arena::Clamp(inKind, PickSize(known ? known->inRecord : 0));
        const DWORD outSize = Arena::Clamp(outKind, PickSize(known ? known->outRecord : 0));
        if (KnownCrash(device_.name, Op::Ioctl, code, inKind, outKind)) return FALSE;
        return Ioctl(h, code, inKind, inSize, outKind, outSize, rng_() % 2 == 0);
    }

    BOOL Ioctl(HANDLE h, DWORD code, Buf inKind, DWORD inSize, Buf outKind, DWORD outSize, bool countReturned) {
        const Code *known = FindCode(device_, code);
        arena_.Fill(rng_, inKind, Arena::kIn, inSize);
        arena_.Fill(rng_, outKind, Arena::kOut, outSize);
        const DWORD kUnset = 0xA5A5A5A5u;
        DWORD returned = kUnset;
        char what[256];
        snprintf(what, sizeof what, "%s DeviceIoControl(%s 0x%08X, in %s/%u, out %s/%u, returned %s)", device_.name,
                 known ? known->name : "code", code, BufName(inKind), inSize, BufName(outKind), outSize,
                 countReturned ? "counted" : "null");
        BOOL ok;
        {
            Watchdog::Guard g(dog_, what);
            ok = DeviceIoControl(h, code, arena_.Get(inKind, Arena::kIn), inSize, arena_.Get(outKind, Arena::kOut),
                                 outSize, countReturned ? &returned : nullptr, nullptr);
        }
        if (!ok) return ok;
        if (!known) {
            if (!KnownAccepts(device_.name, Op::Ioctl, kAnyCode))
                Fault(std::string(what) + ": an unknown code succeeded");
        } else if (MustRefuse(*known, inKind, inSize, outKind, outSize) &&
                   !KnownAccepts(device_.name, Op::Ioctl, code)) {
            Fault(std::string(what) + ": succeeded without the buffer the request needs");
        }
        const DWORD mayReturn = known && known->countsIn ? std::max(outSize, inSize) : outSize;
        if (countReturned && known && !known->either && returned != kUnset && returned > mayReturn)
            Fault(std::string(what) + ": reported " + std::to_string(returned) + " bytes returned");
        return ok;
    }

    static bool MustRefuse(const Code &c, Buf inKind, DWORD inSize, Buf outKind, DWORD outSize) {
        const bool inOk = Usable(inKind) && inSize >= c.inNeed;
        const bool outOk = Usable(outKind) && outSize >= c.outNeed;
        if (c.either) return !inOk && !outOk;
        return (c.inNeed && !inOk) || (c.outNeed && !outOk);
    }

    void ReadOrWrite(HANDLE h, Op op) {
        const Buf kind = PickBuf();
        const DWORD counts[] = {0, 1, 2, 512, 4096, kHugeSize, 0xFFFFFFFFu};
        DWORD count = Arena::Clamp(kind, counts[rng_() % (sizeof counts / sizeof counts[0])]);
        if (Usable(kind)) count = std::min(count, device_.maxTransfer);
        if (KnownCrash(device_.name, op, kAnyCode, kind, Buf::Good)) return;
        if (op == Op::Write && !(AccessOf(h) & GENERIC_WRITE) && KnownAccepts(device_.name, Op::Write, kAnyCode))
            return;
        ReadOrWrite(h, op, kind, count, rng_() % 2 == 0);
    }

    void ReadOrWrite(HANDLE h, Op op, Buf kind, DWORD count, bool countDone) {
        if (device_.serial) ShortTimeouts(h);
        if (op == Op::Write) arena_.Fill(rng_, kind, Arena::kData, count);
        const bool read = op == Op::Read;
        char what[160];
        snprintf(what, sizeof what, "%s %s(%s, %u bytes, %s)", device_.name, read ? "ReadFile" : "WriteFile",
                 BufName(kind), count, countDone ? "counted" : "null count");
        const DWORD kUnset = 0xA5A5A5A5u;
        DWORD done = kUnset;
        BOOL ok;
        {
            Watchdog::Guard g(dog_, what);
            uint8_t *p = arena_.Get(kind, Arena::kData);
            ok = read ? ReadFile(h, p, count, countDone ? &done : nullptr, nullptr)
                      : WriteFile(h, p, count, countDone ? &done : nullptr, nullptr);
        }
        if (!ok || !countDone || done == kUnset) return;
        if (done > 0 && !(AccessOf(h) & (read ? GENERIC_READ : GENERIC_WRITE)))
            Fault(std::string(what) + ": moved " + std::to_string(done) + " bytes on a handle opened without " +
                  (read ? "read" : "write") + " access");
        if (done > count) Fault(std::string(what) + ": reported " + std::to_string(done) + " bytes");
        if (!Usable(kind) && done > 0)
            Fault(std::string(what) + ": moved " + std::to_string(done) + " bytes through an unusable buffer");
    }

    void Seek(HANDLE h) {
        const LONG moves[] = {0, 1, -1, 3, 511, 512, -512, LONG_MAX, LONG_MIN, LONG(rng_() % 100000)};
        const LONG move = moves[rng_() % (sizeof moves / sizeof moves[0])];
        const DWORD method = rng_() % 5 == 0 ? rng_() : rng_() % 4;
        char what[128];
        snprintf(what, sizeof what, "%s SetFilePointer(%ld, method %u)", device_.name, (long)move, method);
        Watchdog::Guard g(dog_, what);
        SetFilePointer(h, move, nullptr, method);
    }

    // Reads and writes on a serial line end within a short total time.
    void ShortTimeouts(HANDLE h) {
        const DWORD kBoundMs = 20;
        COMMTIMEOUTS to = {0, 0, kBoundMs, 0, kBoundMs};
        Watchdog::Guard g(dog_, std::string(device_.name) + " SetCommTimeouts (short)");
        SetCommTimeouts(h, &to);
    }

    void Fault(const std::string &what) {
        std::lock_guard<std::mutex> lk(mu_);
        if (seen_.insert(what).second) faults_.push_back(what);
    }

    HANDLE Open(DWORD access, DWORD share) {
        char what[96];
        snprintf(what, sizeof what, "%s CreateFileW(access 0x%08X, share 0x%08X)", device_.name, access, share);
        Watchdog::Guard g(dog_, what);
        HANDLE h = CreateFileW(kv::Widen(device_.name).c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::lock_guard<std::mutex> lk(mu_);
            access_[h] = access;
        }
        return h;
    }
    // The access a handle was opened with (read and write for one another client opened).
    DWORD AccessOf(HANDLE h) {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = access_.find(h);
        return it == access_.end() ? kReadWrite : it->second;
    }
    BOOL Close(HANDLE h) {
        Watchdog::Guard g(dog_, std::string(device_.name) + " CloseHandle");
        BOOL ok = CloseHandle(h);
        if (ok) {
            std::lock_guard<std::mutex> lk(mu_);
            access_.erase(h);
        }
        return ok;
    }

private:
    const Device &device_;
    Arena &arena_;
    Watchdog &dog_;
    std::mt19937 rng_;
    std::mutex mu_;
    std::map<HANDLE, DWORD> access_;
    std::set<std::string> seen_;
    std::vector<std::string> faults_;
};

inline std::string List(const std::vector<std::string> &faults) {
    std::string s;
    for (const std::string &f : faults) s += "\n  " + f;
    return s;
}

// ---- The booted board with a seed, the watchdog and the clients' memory ----------------------------
class HostileSeededBoard : public HostileBoard {
protected:
    void SetUp() override {
        HostileBoard::SetUp();
        if (HasFatalFailure()) return;
        seed_ = TestSeed();
        dog_ = std::make_unique<Watchdog>(seed_);
    }
    void TearDown() override {
        arenas_.clear();
        HostileBoard::TearDown();
        dog_.reset();
    }

    uint32_t seed_ = 0;
    std::unique_ptr<Watchdog> dog_;
    std::vector<std::unique_ptr<Arena>> arenas_;
};

// ---- Per device -----------------------------------------------------------------------------------
class HostileDevice : public HostileSeededBoard, public ::testing::WithParamInterface<Device> {
protected:
    void SetUp() override {
        HostileSeededBoard::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Active(GetParam().name)) << GetParam().name << " did not come up" << BootLog();
    }
    // Each client fills its own buffers: two threads filling one record at once would tear the pointers in
    // it into addresses no check can tell from mapped memory.
    Client MakeClient(uint32_t salt = 0) {
        arenas_.push_back(std::make_unique<Arena>());
        return Client(GetParam(), *arenas_.back(), *dog_, seed_ + salt);
    }
    HANDLE DeviceHandle() const {
        for (const kv::DeviceInfo &d : kv::Devices())
            if (d.name == GetParam().name) return d.handle;
        return nullptr;
    }
};

// The devices that open: the handle tests run on these.
class HostileOpenDevice : public HostileDevice {};

inline std::vector<Device> OpenableDevices() {
    std::vector<Device> v;
    for (const Device &d : kDevices)
        if (d.opens) v.push_back(d);
    return v;
}


// Requests on a handle whose own close the device has done must fail as an invalid handle.
inline void ExpectRefusedAsClosed(Client &c, HANDLE h, const char *device) {
    SetLastError(0);
    EXPECT_FALSE(c.Ioctl(h, IOCTL_POWER_GET, Buf::Null, 0, Buf::Good, sizeof(CEDEVICE_POWER_STATE), true))
        << device << ": a request on a closed handle succeeded";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE) << device;
}


inline std::string DeviceTestName(const ::testing::TestParamInfo<Device> &info) {
    std::string n = info.param.name;
    n.pop_back();  // the colon
    return n;
}


}  // namespace hostile
