// Shared fixture of the serial port tests: the three USARTs on a board, their device keys, a far side on
// the line of US0 ("COM1:"), and the application calls an application would use.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ce_comm.h"
#include "kv_rig.h"
#include "sim/usart/line_peer.h"
#include "sim/usart/usart_board.h"

namespace uarttest {

constexpr DWORD kPdcRpr = 0x100, kPdcRcr = 0x104, kPdcRnpr = 0x110, kPdcRncr = 0x114;

inline std::string PortKey(unsigned port, const std::string &values = "") {
    char text[256];
    snprintf(text, sizeof text,
             "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Serial%u]\n\"Dll\"=\"uartport.dll\"\n\"Prefix\"=\"COM\"\n"
             "\"Index\"=dword:%u\n\"SerialPortIndex\"=dword:%u\n",
             port, port + 1, port);
    return text + values + "\n";
}

inline std::string Dword(const char *name, DWORD v) {
    char text[96];
    snprintf(text, sizeof text, "\"%s\"=dword:%X\n", name, (unsigned)v);
    return text;
}

// The byte a test pattern has at index i.
inline uint8_t Pattern(size_t i) { return uint8_t((i * 7 + i / 251) & 0xFF); }
inline std::vector<uint8_t> PatternBytes(size_t from, size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = Pattern(from + i);
    return v;
}

inline DCB Line(DWORD baud, BYTE bits = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT,
                DWORD rts = RTS_CONTROL_DISABLE) {
    DCB d;
    memset(&d, 0, sizeof(d));
    d.DCBlength = sizeof(DCB);
    d.BaudRate = baud;
    d.fBinary = 1;
    d.fRtsControl = rts;
    d.XonLim = 512;
    d.XoffLim = 128;
    d.ByteSize = bits;
    d.Parity = parity;
    d.StopBits = stop;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    d.ErrorChar = d.EofChar = d.EvtChar = 0x0D;
    return d;
}

// Reads and writes through a null buffer: refused with 87 when they carry a count; a count of 0 moves
// nothing, with a buffer or without. io makes the call (a null buffer when null) and returns its result.
inline void CheckNullBuffers(const std::function<BOOL(bool null, DWORD count, DWORD *moved)> &io) {
    struct Case {
        const char *name;
        bool null;
        DWORD count;
        BOOL ok;
    };
    const Case cases[] = {
        {"null with a count", true, 4, FALSE},
        {"null, count 0", true, 0, TRUE},
        {"a buffer, count 0", false, 0, TRUE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DWORD moved = 0xDEAD;
        SetLastError(0);
        BOOL ok = io(c.null, c.count, &moved);
        EXPECT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(moved, 0u);
        } else {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        }
    }
}

inline COMMTIMEOUTS Timeouts(DWORD interval, DWORD mult = 0, DWORD constant = 0, DWORD wmult = 0, DWORD wconst = 0) {
    COMMTIMEOUTS t = {interval, mult, constant, wmult, wconst};
    return t;
}

// A call on a thread of its own. Join() waits a bounded real time: a call that never returns ends the
// test process at once with a message, instead of holding it until the suite's time-out.
class Bounded {
public:
    explicit Bounded(std::function<void()> fn) : fn_(std::move(fn)), thread_([this] {
        fn_();
        done_ = true;
    }) {}
    ~Bounded() {
        if (thread_.joinable()) Join();
    }
    Bounded(const Bounded &) = delete;
    Bounded &operator=(const Bounded &) = delete;
    bool Done() const { return done_; }
    void Join(unsigned realMs = 10000, const char *what = "a serial call") {
        if (!kv::WaitUntil([this] { return done_.load(); }, realMs)) {
            fprintf(stderr, "FATAL: %s did not return within %u ms\n", what, realMs);
            fflush(stderr);
            _exit(3);
        }
        thread_.join();
    }

private:
    std::function<void()> fn_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The seed of a randomized test: KV_SEED replays one; the seed is recorded and printed.
inline uint32_t TestSeed() {
    const char *env = getenv("KV_SEED");
    uint32_t seed = env ? (uint32_t)strtoul(env, nullptr, 0) : std::random_device{}();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    fprintf(stderr, "seed %u (replay with KV_SEED=%u)\n", seed, seed);
    return seed;
}

// The driver's stream entries, called directly where the fault shows better without the device
// manager in between.
struct Entries {
    HMODULE lib = nullptr;
    DWORD (*init)(LPCWSTR, LPCVOID) = nullptr;
    BOOL (*deinit)(DWORD) = nullptr;
    DWORD (*open)(DWORD, DWORD, DWORD) = nullptr;
    BOOL (*preClose)(DWORD) = nullptr;
    BOOL (*close)(DWORD) = nullptr;
    DWORD (*read)(DWORD, LPVOID, DWORD) = nullptr;
    DWORD (*write)(DWORD, LPCVOID, DWORD) = nullptr;
    BOOL (*ioctl)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD) = nullptr;

    template <class F>
    static void Get(HMODULE lib, const char16_t *name, F *fn) {
        *fn = reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddressW(lib, name)));
    }
    bool Load() {
        lib = LoadLibraryW(u"uartport.dll");
        if (!lib) return false;
        Get(lib, u"COM_Init", &init);
        Get(lib, u"COM_Deinit", &deinit);
        Get(lib, u"COM_Open", &open);
        Get(lib, u"COM_PreClose", &preClose);
        Get(lib, u"COM_Close", &close);
        Get(lib, u"COM_Read", &read);
        Get(lib, u"COM_Write", &write);
        Get(lib, u"COM_IOControl", &ioctl);
        return init && deinit && open && preClose && close && read && write && ioctl;
    }
    BOOL Ioctl(DWORD ctx, DWORD code, const void *in, DWORD inSize, void *out = nullptr, DWORD outSize = 0) {
        kvtest::OddBuffer returned(sizeof(DWORD));
        return ioctl(ctx, code, (PBYTE)in, inSize, (PBYTE)out, outSize, (PDWORD)returned.data());
    }
};

class UartTest : public kvtest::RigTest {
protected:
    explicit UartTest(double scale = 10.0) : kvtest::RigTest(scale) {}

    void SetUp() override { ports_ = sim::AddUsartDevices(board()); }
    void TearDown() override {
        rig.AtFinish([this] {
            plug_.reset();
            peer_.reset();
        });
        kvtest::RigTest::TearDown();
    }

    sim::Usart &us(unsigned n = 0) { return *ports_.port[n]; }

    // Loads the keys and activates "Serial<port>".
    HANDLE Start(const std::string &values = "", unsigned port = 0) {
        EXPECT_TRUE(rig.LoadImage(PortKey(port, values))) << rig.Error();
        return rig.ActivateBuiltIn("Serial" + std::to_string(port));
    }
    HANDLE OpenCom(unsigned n = 1, DWORD access = kvtest::kReadWrite) {
        std::u16string name = u"COM" + std::u16string(1, char16_t(u'0' + n)) + u":";
        return rig.Open(name.c_str(), access);
    }
    // A paced peer by default: on this host a thread can lose the processor for longer than two
    // character times while the receive channel is briefly stopped, which the silicon never does.
    sim::ScriptedPeer &Peer(uint32_t baud = 9600, sim::Frame frame = sim::Frame(), unsigned port = 0) {
        peer_ = std::make_unique<sim::ScriptedPeer>(us(port), board().pio(), baud, frame);
        peer_->Paced(true);
        return *peer_;
    }
    sim::LoopbackPlug &Plug(unsigned port = 0) {
        plug_ = std::make_unique<sim::LoopbackPlug>(us(port), board().pio());
        return *plug_;
    }

    // Reads into a buffer at an odd address; returns what came, or fails the test when ReadFile does.
    std::vector<uint8_t> Read(HANDLE h, DWORD n) {
        kvtest::OddBuffer store(n);
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(h, store.data(), n, &got, nullptr)) << GetLastError();
        return std::vector<uint8_t>(store.data(), store.data() + got);
    }
    // Writes from a buffer at an odd address.
    DWORD Write(HANDLE h, const std::vector<uint8_t> &data) {
        kvtest::OddBuffer store(data.size());
        if (!data.empty()) memcpy(store.data(), data.data(), data.size());
        DWORD put = 0;
        EXPECT_TRUE(WriteFile(h, store.data(), store.size(), &put, nullptr)) << GetLastError();
        return put;
    }
    bool SetLine(HANDLE h, DCB d) { return SetCommState(h, &d) != FALSE; }
    bool SetTimeoutsOf(HANDLE h, COMMTIMEOUTS t) { return SetCommTimeouts(h, &t) != FALSE; }
    DWORD InQueue(HANDLE h) {
        COMSTAT st = {};
        DWORD err = 0;
        EXPECT_TRUE(ClearCommError(h, &err, &st));
        return st.cbInQue;
    }
    // The receive channel's registers of a port.
    DWORD Pdc(DWORD offset, unsigned port = 0) { return kv::BusRead(sim::usart::BASE[port] + offset, 4); }
    // Waits until the peer has sent everything and the driver has had time to serve it.
    void WaitSent(sim::ScriptedPeer &p, unsigned settleMs = 50) {
        EXPECT_TRUE(kv::WaitUntil([&] { return p.Idle(); }, 20000));
        Sleep(settleMs);
    }
    bool RtsHigh(unsigned port = 0) { return board().pio().Level(sim::usart::PINS[port].rts); }

    // Loads the port's keys and an active key of its own for a port started through the entries
    // directly; returns the port's context, 0 when the init fails.
    // Loads the library for direct calls into com, once; the rig frees it at the end.
    bool LoadDirect() {
        if (com.lib) return true;
        bool ok = com.Load();
        rig.AtFinish([this] {
            if (com.lib) FreeLibrary(com.lib);
            com.lib = nullptr;
        });
        return ok;
    }
    DWORD StartDirect(const std::string &values = "") {
        EXPECT_TRUE(LoadDirect());
        EXPECT_TRUE(rig.LoadImage(PortKey(0, values) +
                                  "[HKEY_LOCAL_MACHINE\\Drivers\\Active\\90]\n"
                                  "\"Key\"=\"Drivers\\\\BuiltIn\\\\Serial0\"\n"))
            << rig.Error();
        return com.init ? com.init(u"Drivers\\Active\\90", nullptr) : 0;
    }

    Entries com;
    sim::UsartDevices ports_{};
    std::unique_ptr<sim::ScriptedPeer> peer_;
    std::unique_ptr<sim::LoopbackPlug> plug_;
};

}  // namespace uarttest
