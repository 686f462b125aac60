// IOCTL_SPI_TRANSFER against the SPI controller model, instant and clocked: every record receives
// exactly the words the device sent during its own words, the device receives exactly the words sent,
// chip selects frame the whole list, and bad lists fail before anything is sent.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "spi_fixture.h"

namespace {

using namespace spitest;

enum Dir { RxTx, RxOnly, TxOnly, NoBuffers };
struct Rec {
    Dir dir;
    DWORD count;
};
struct ListCase {
    const char *name;
    unsigned bits;
    std::vector<Rec> recs;
};

const ListCase kLists[] = {
    {"Single", 8, {{RxTx, 5}}},
    {"ThreeRecords", 8, {{RxTx, 3}, {RxTx, 7}, {RxTx, 2}}},
    {"ReceiveOnly", 8, {{RxOnly, 4}}},
    {"TransmitOnlyLast", 8, {{RxTx, 3}, {TxOnly, 4}}},
    {"TransmitOnlyThenReceive", 8, {{TxOnly, 3}, {RxTx, 4}, {RxOnly, 2}}},
    {"ReceiveThenTransmitOnly", 8, {{RxOnly, 4}, {TxOnly, 3}}},
    {"SkippedFirst", 8, {{RxTx, 0}, {RxTx, 3}, {RxTx, 2}}},
    {"SkippedMiddle", 8, {{RxTx, 2}, {NoBuffers, 5}, {RxTx, 3}}},
    {"SkippedLast", 8, {{RxTx, 3}, {RxTx, 2}, {RxOnly, 0}}},
    {"AllSkipped", 8, {{RxTx, 0}, {NoBuffers, 4}}},
    {"FullHalfBuffers", 8, {{RxTx, kHalf}, {RxTx, kHalf}, {RxTx, 1}}},
    {"SixteenBit", 16, {{RxTx, 3}, {RxOnly, 2}, {TxOnly, 4}}},
    {"SixteenBitFullHalf", 16, {{RxTx, kHalf / 2}, {RxTx, kHalf / 2}}},
};

using Mode = sim::Spi::Mode;

void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }

bool Programmed(const Rec &r) { return r.count != 0 && r.dir != NoBuffers; }
bool HasRx(const Rec &r) { return r.dir == RxTx || r.dir == RxOnly; }
bool HasTx(const Rec &r) { return r.dir == RxTx || r.dir == TxOnly; }

uint32_t WordAt(const std::vector<uint8_t> &buf, size_t i, unsigned ws) {
    uint32_t w = 0;
    memcpy(&w, buf.data() + i * ws, ws);
    return w;
}

class TransferList : public SpiFixture, public ::testing::WithParamInterface<std::tuple<ListCase, Mode>> {
protected:
    void SetUp() override {
        SpiFixture::SetUp();
        ASSERT_NE(Activate("SPI0"), nullptr);
        ASSERT_NE(Activate("SPI0b"), nullptr);
        spi.spi0->Connect(0, &slave8);
        spi.spi0->Connect(1, &slave16);
    }
    sim::ScriptedSlave slave8;
    sim::ScriptedSlave slave16;
};

const size_t kGuard = 4;
const uint8_t kUntouched = 0xEE;

TEST_P(TransferList, EveryRecordGetsItsOwnWords) {
    const ListCase &c = std::get<0>(GetParam());
    spi.spi0->SetMode(std::get<1>(GetParam()));
    const unsigned ws = c.bits > 8 ? 2 : 1;
    const uint32_t mask = (1u << c.bits) - 1;
    sim::ScriptedSlave &slave = c.bits > 8 ? slave16 : slave8;
    HANDLE h = Open(c.bits > 8 ? u"SPI3:" : u"SPI1:");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    size_t n = c.recs.size();
    std::vector<std::vector<uint8_t>> rx(n), tx(n);
    std::vector<T_SPI_TRANSFER> list(n);
    size_t wireWords = 0;
    for (size_t i = 0; i < n; ++i) {
        const Rec &r = c.recs[i];
        rx[i].assign(std::max<size_t>(r.count, 1) * ws + kGuard, kUntouched);
        tx[i].resize(std::max<size_t>(r.count, 1) * ws);
        for (size_t j = 0; j < r.count; ++j) {
            uint32_t w = uint32_t(0x1000 * i + 3 * j + 1) & mask;
            memcpy(tx[i].data() + j * ws, &w, ws);
        }
        list[i] = {HasRx(r) ? rx[i].data() : nullptr, HasTx(r) ? tx[i].data() : nullptr, r.count};
        if (Programmed(r)) wireWords += r.count;
    }
    std::vector<uint32_t> replies;
    for (size_t k = 0; k < wireWords; ++k) replies.push_back(uint32_t(0xA50F ^ (k * 0x3B1)) & mask);
    slave.Queue(replies);

    const uint64_t startUs = kv::SimNowUs();
    const unsigned signalsBefore = kv::IrqSignals(sim::spi::ID0);
    ASSERT_TRUE(Transfer(h, list));
    if (std::get<1>(GetParam()) == Mode::Clocked) {
        // The driver waits on the controller's interrupt: every wait ends with the words, never with the
        // 1000 ms time-out that finds the status done anyway.
        EXPECT_LT(kv::SimNowUs() - startUs, 500000u);
        if (wireWords > 0) {
            EXPECT_GE(kv::IrqSignals(sim::spi::ID0) - signalsBefore, 1u);
        }
    }

    std::vector<uint32_t> wire;
    size_t offset = 0;
    for (size_t i = 0; i < n; ++i) {
        const Rec &r = c.recs[i];
        if (!Programmed(r)) {
            EXPECT_EQ(std::count(rx[i].begin(), rx[i].end(), kUntouched), (long)rx[i].size()) << "record " << i;
            continue;
        }
        for (size_t j = 0; j < r.count; ++j) {
            wire.push_back(HasTx(r) ? WordAt(tx[i], j, ws) : 0);  // receive-only records send zeros
            if (HasRx(r)) {
                ASSERT_EQ(WordAt(rx[i], j, ws), replies[offset + j]) << "record " << i << " word " << j;
            }
        }
        if (!HasRx(r)) {
            EXPECT_EQ(std::count(rx[i].begin(), rx[i].end(), kUntouched), (long)rx[i].size()) << "record " << i;
        }
        for (size_t g = 0; g < kGuard; ++g) {
            EXPECT_EQ(rx[i][r.count * ws + g], kUntouched) << "record " << i << " guard byte " << g;
        }
        offset += r.count;
    }
    EXPECT_EQ(slave.Received(), wire);
    // One selection for the whole list, released at its end.
    EXPECT_EQ(slave.Selections(), wire.empty() ? 0u : 1u);
    EXPECT_FALSE(slave.Selected());
    if (!wire.empty()) {
        EXPECT_EQ(slave.LastBits(), c.bits);
    }
    EXPECT_TRUE(BusSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(Lists, TransferList, ::testing::Combine(::testing::ValuesIn(kLists),
                                                                 ::testing::Values(Mode::Instant, Mode::Clocked)),
                         [](const ::testing::TestParamInfo<std::tuple<ListCase, Mode>> &info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Mode::Instant ? "_Instant" : "_Clocked");
                         });

// ---- Input length, chip-select field and register ------------------------------------------------

class TransferTest : public SpiFixture {
protected:
    void SetUp() override {
        SpiFixture::SetUp();
        ASSERT_NE(Activate("SPI0"), nullptr);
        spi.spi0->Connect(0, &slave);
        h = Open(u"SPI1:");
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
    }
    sim::EchoSlave slave;
    HANDLE h = nullptr;
};

// Only whole records count: 25 bytes are two records, 11 bytes none.
TEST_F(TransferTest, InputLengthCountsWholeRecords) {
    uint8_t a[2] = {1, 2}, b[3] = {3, 4, 5}, c[1] = {6};
    T_SPI_TRANSFER list[3] = {{nullptr, a, 2}, {nullptr, b, 3}, {nullptr, c, 1}};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, list, 25, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(slave.Received(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    slave.Clear();
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, list, 11, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(slave.Received().empty());
}

TEST_F(TransferTest, MissingInputOrImpossibleLengthFails) {
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, nullptr, 12, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // A length whose list copies would not fit a 32-bit size must not wrap the allocation.
    T_SPI_TRANSFER rec = {nullptr, nullptr, 0};
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, &rec, 0xFFFFFFF0u, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(BusSemaphoreFree());
}

// A list is at most 64 KiB of records; anything longer is refused before any memory is asked for.
TEST_F(TransferTest, ListLongerThanOneRequestCarriesIsRefusedBeforeAllocating) {
    const DWORD kMaxRecords = 0x10000 / sizeof(T_SPI_TRANSFER);
    std::vector<T_SPI_TRANSFER> list(kMaxRecords + 1, T_SPI_TRANSFER{nullptr, nullptr, 0});
    for (DWORD bytes : {DWORD((kMaxRecords + 1) * sizeof(T_SPI_TRANSFER)), 0x80000000u, 0x7FFFFFF8u}) {
        SCOPED_TRACE(bytes);
        unsigned allocations = kv::FaultCalls("LocalAlloc");
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, list.data(), bytes, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(kv::FaultCalls("LocalAlloc"), allocations);
    }
    // The longest list runs (all its records are skipped).
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, list.data(), kMaxRecords * sizeof(T_SPI_TRANSFER), nullptr,
                                0, nullptr, nullptr));
    EXPECT_TRUE(BusSemaphoreFree());
}

// Each SPICS drives exactly its own line low in the mode register and reaches only its own device.
TEST(TransferChipSelect, FieldAndRegisterPerChipSelect) {
    const struct {
        unsigned cs;
        uint32_t field;
    } rows[] = {{0, 0xE}, {1, 0xD}, {2, 0xB}, {3, 0x7}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cs);
        sim::Board board;
        sim::SpiDevices spi = sim::AddSpiDevices(board);
        kv::RegClear();
        ASSERT_TRUE(kv::RegLoadText(DeviceKey("SPIx", 4, 0, row.cs, kSetup8) + ControllerKey(0)));
        sim::EchoSlave slaves[4];
        for (unsigned n = 0; n < 4; ++n) spi.spi0->Connect(n, &slaves[n]);
        HANDLE dev = ActivateDeviceEx(DevicePath("SPIx").c_str(), nullptr, 0, nullptr);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(spi.spi0->Regs().csr[row.cs], kSetup8 | kCsaat);
        HANDLE h = CreateFileW(u"SPI4:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        uint8_t data[2] = {0x11, 0x22};
        T_SPI_TRANSFER rec = {nullptr, data, 2};
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_SPI_TRANSFER, &rec, sizeof rec, nullptr, 0, nullptr, nullptr));
        EXPECT_EQ((spi.spi0->Regs().mr >> 16) & 0xF, row.field);
        for (unsigned n = 0; n < 4; ++n) {
            EXPECT_EQ(slaves[n].Received().size(), n == row.cs ? 2u : 0u) << "chip select " << n;
        }
        CloseHandle(h);
        DeactivateDevice(dev);
        EXPECT_EQ(kv::ModelErrorCount(), 0u) << kv::ModelErrors();
    }
}

// A "CSSetup" that already has the keep-active bit keeps its word size: the bit is set, not added.
TEST_F(TransferTest, SetupWithKeepActiveBitKeepsItsWordSize) {
    LoadImage(DeviceKey("SPI0c", 4, 0, 2, kSetup8 | kCsaat));
    ASSERT_NE(Activate("SPI0c"), nullptr);
    EXPECT_EQ(spi.spi0->Regs().csr[2], kSetup8 | kCsaat);
    sim::EchoSlave other;
    spi.spi0->Connect(2, &other);
    HANDLE h4 = Open(u"SPI4:");
    uint8_t out[3] = {0xA1, 0xB2, 0xC3}, in[3] = {};
    ASSERT_TRUE(Transfer(h4, {{in, out, 3}}));
    EXPECT_EQ(other.Received(), (std::vector<uint32_t>{0xA1, 0xB2, 0xC3}));
    EXPECT_EQ(other.LastBits(), 8u);
    EXPECT_EQ(memcmp(in, out, 3), 0);
}

// The PIO chip select goes low once before the first word and high after the last.
TEST_F(TransferTest, PioChipSelectFramesTheList) {
    const unsigned kPin = 42;  // "b10"
    LoadImage(DeviceKey("SPI0c", 4, 0, 2, kSetup8, "\"UsePIOCS\"=\"b10\"\n"));
    ASSERT_NE(Activate("SPI0c"), nullptr);
    EXPECT_EQ(board.pio().Function(kPin), sim::PinFunction::Output);
    EXPECT_TRUE(board.pio().Level(kPin));

    struct Logging : sim::EchoSlave {
        std::vector<std::string> *log;
        uint32_t Exchange(uint32_t mosi, unsigned bits) override {
            log->push_back("word");
            return EchoSlave::Exchange(mosi, bits);
        }
    } dev;
    std::vector<std::string> log;
    dev.log = &log;
    spi.spi0->Connect(2, &dev);
    unsigned obs = board.pio().AddObserver([&](unsigned pin, bool, bool level) {
        if (pin == kPin) log.push_back(level ? "high" : "low");
    });
    HANDLE h4 = Open(u"SPI4:");
    uint8_t a[2] = {1, 2}, b[1] = {3}, in[2];
    ASSERT_TRUE(Transfer(h4, {{in, a, 2}, {nullptr, nullptr, 0}, {nullptr, b, 1}}));
    board.pio().RemoveObserver(obs);
    EXPECT_EQ(log, (std::vector<std::string>{"low", "word", "word", "word", "high"}));

    // A list with nothing to move leaves the line alone.
    log.clear();
    obs = board.pio().AddObserver([&](unsigned pin, bool, bool level) {
        if (pin == kPin) log.push_back(level ? "high" : "low");
    });
    ASSERT_TRUE(Transfer(h4, {{in, a, 0}}));
    board.pio().RemoveObserver(obs);
    EXPECT_TRUE(log.empty());
}

// The controller writes of a one-record list, in order: chip-select field, PDC stopped and cleared, the
// record in the next pair (its transmit counter last), end interrupts, PDC on, then the buffer-empty
// interrupts, the last-transfer command and the PDC off. Pointer values are not compared.
TEST_F(TransferTest, OneRecordListWritesTheControllerInOrder) {
    namespace s = sim::spi;
    namespace p = sim::pdc;
    struct Write {
        uint32_t offset;
        bool compare;  // false: a buffer address or the mode register (checked below)
        uint32_t value;
    };
    const uint32_t kAll = 0xFFFFFFFFu;
    const uint32_t kWords = 3;
    const Write expected[] = {
        {s::MR, false, 0},
        {p::PTCR, true, p::RXTDIS | p::TXTDIS},
        {p::RPR, true, 0}, {p::RCR, true, 0}, {p::TPR, true, 0}, {p::TCR, true, 0},
        {p::RNCR, true, 0}, {p::RNPR, true, 0}, {p::TNCR, true, 0}, {p::TNPR, true, 0},
        {p::RNPR, false, 0}, {p::RNCR, true, kWords}, {p::TNPR, false, 0}, {p::TNCR, true, kWords},
        {s::IDR, true, kAll}, {s::IER, true, s::SR_ENDRX | s::SR_ENDTX}, {p::PTCR, true, p::RXTEN | p::TXTEN},
        {s::IDR, true, kAll}, {s::IER, true, s::SR_RXBUFF | s::SR_TXBUFE}, {s::CR, true, s::CR_LASTXFER},
        {p::PTCR, true, p::RXTDIS | p::TXTDIS},
    };
    uint8_t out[kWords] = {1, 2, 3}, in[kWords] = {};
    spi.spi0->LogEnable(true);
    ASSERT_TRUE(Transfer(h, {{in, out, kWords}}));
    spi.spi0->LogEnable(false);
    std::vector<sim::Model::Access> writes;
    for (const sim::Model::Access &a : spi.spi0->Log()) {
        if (a.write) writes.push_back(a);
    }
    ASSERT_EQ(writes.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(writes[i].offset, expected[i].offset) << "write " << i;
        if (expected[i].compare) {
            EXPECT_EQ(writes[i].value, expected[i].value) << "write " << i;
        }
    }
    EXPECT_EQ((writes[0].value & s::MR_PCS_MASK) >> s::MR_PCS_SHIFT, 0xEu);
    EXPECT_EQ(memcmp(in, out, kWords), 0);
}

// ---- Lists that fail before anything is sent ---------------------------------------------------------

struct BadList {
    const char *name;
    bool wide;        // on the 16-bit instance
    bool rx, tx;
    DWORD count;
};
const BadList kBadLists[] = {
    {"WordCountWrapsTheByteCount", true, true, true, 0x80000001},
    {"ReceiveLongerThanHalfBuffer", false, true, false, kHalf + 1},
    {"TransmitLongerThanHalfBuffer", false, false, true, kHalf + 1},
    {"SixteenBitLongerThanHalfBuffer", true, true, true, kHalf / 2 + 1},
    {"MoreWordsThanTheDmaCounter", false, true, true, 0x10001},
};

void PrintTo(const BadList &c, std::ostream *os) { *os << c.name; }

class RejectedList : public SpiFixture, public ::testing::WithParamInterface<BadList> {};

TEST_P(RejectedList, FailsWithNothingSent) {
    const BadList &c = GetParam();
    ASSERT_NE(Activate("SPI0"), nullptr);
    ASSERT_NE(Activate("SPI0b"), nullptr);
    sim::EchoSlave dev;
    spi.spi0->Connect(c.wide ? 1 : 0, &dev);
    HANDLE h = Open(c.wide ? u"SPI3:" : u"SPI1:");
    std::vector<uint8_t> buf(2 * kHalf + 8, 0x5A);
    uint8_t first[2] = {7, 8};
    kv::Resources before = kv::Snapshot();
    SetLastError(0);
    EXPECT_FALSE(Transfer(h, {{nullptr, first, 1}, {c.rx ? buf.data() : nullptr, c.tx ? buf.data() : nullptr, c.count}}));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(dev.Received().empty());
    EXPECT_EQ(spi.spi0->WordsMoved(), 0u);
    EXPECT_EQ(kv::ResourceDiff(before, kv::Snapshot()), "");
    EXPECT_TRUE(BusSemaphoreFree());
}

INSTANTIATE_TEST_SUITE_P(Lists, RejectedList, ::testing::ValuesIn(kBadLists),
                         [](const ::testing::TestParamInfo<BadList> &info) { return std::string(info.param.name); });

// A buffer that cannot be mapped fails the whole request before any word goes out, and every
// mapping made so far is given back.
TEST_F(TransferTest, UnmappableBufferFailsTheWholeRequest) {
    uint8_t a[4] = {1, 2, 3, 4}, in[4], bad[4] = {};
    kv::BadRangeAdd(bad, sizeof bad);
    kv::Resources before = kv::Snapshot();
    SetLastError(0);
    EXPECT_FALSE(Transfer(h, {{in, a, 4}, {bad, a, 4}, {in, a, 4}}));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    kv::BadRangesClear();
    EXPECT_TRUE(slave.Received().empty());
    EXPECT_EQ(kv::ResourceDiff(before, kv::Snapshot()), "");

    // The same with the platform refusing the fourth mapping (the second record's transmit buffer).
    kv::FaultFailNth("CeOpenCallerBufferPtr", 4);
    EXPECT_FALSE(Transfer(h, {{in, a, 4}, {in, a, 4}}));
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_TRUE(slave.Received().empty());
    EXPECT_EQ(kv::ResourceDiff(before, kv::Snapshot()), "");
    EXPECT_TRUE(BusSemaphoreFree());
}

TEST_F(TransferTest, ListCopyAllocationFailureFails) {
    uint8_t a[2] = {1, 2};
    kv::FaultFailNth("LocalAlloc", 1);
    EXPECT_FALSE(Transfer(h, {{nullptr, a, 2}}));
    EXPECT_TRUE(kv::FaultFired());
    EXPECT_TRUE(slave.Received().empty());
    EXPECT_TRUE(BusSemaphoreFree());
}

// ---- A transfer that never ends ---------------------------------------------------------------------

// The device stops the clock after three words: the wait gives up after 1000 ms, the PDC stops, the
// chip selects go up and the request fails with a message; once the clock runs again, the next list
// moves exactly its own words.
TEST_F(TransferTest, StalledTransferTimesOut) {
    LoadImage(DeviceKey("SPI0c", 4, 0, 2, kSetup8, "\"UsePIOCS\"=\"b10\"\n"));
    ASSERT_NE(Activate("SPI0c"), nullptr);
    struct Staller : sim::EchoSlave {
        sim::Spi *spi;
        unsigned words = 0;
        uint32_t Exchange(uint32_t mosi, unsigned bits) override {
            if (++words == 3) spi->SetStalled(true);
            return EchoSlave::Exchange(mosi, bits);
        }
    } dev;
    dev.spi = spi.spi0;
    spi.spi0->Connect(2, &dev);
    spi.spi0->SetMode(sim::Spi::Mode::Clocked);
    kv::ClockSetScale(50);
    HANDLE h4 = Open(u"SPI4:");
    uint8_t a[8] = {}, b[8] = {}, in[8];
    DWORD start = GetTickCount();
    SetLastError(0);
    EXPECT_FALSE(Transfer(h4, {{in, a, 8}, {in, b, 8}}));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
    EXPECT_GE(GetTickCount() - start, 1000u);
    EXPECT_TRUE(kv::LogContains("SPI_DoTransferList - DMA not done after 1000 ms"));
    EXPECT_FALSE(spi.spi0->pdc().RxEnabled());
    EXPECT_FALSE(spi.spi0->pdc().TxEnabled());
    EXPECT_EQ(spi.spi0->AssertedChipSelect(), sim::spi::NO_CS);
    EXPECT_FALSE(dev.Selected());
    EXPECT_TRUE(board.pio().Level(42));
    EXPECT_TRUE(BusSemaphoreFree());
    kv::ClockSetScale(1);

    spi.spi0->SetStalled(false);
    dev.Clear();
    uint8_t c[3] = {0x31, 0x32, 0x33};
    ASSERT_TRUE(Transfer(h4, {{in, c, 3}}));
    EXPECT_EQ(dev.Received(), (std::vector<uint32_t>{0x31, 0x32, 0x33}));
    EXPECT_EQ(memcmp(in, c, 3), 0);
}

// In clocked mode the request really waits on the interrupt: a second client of the same controller
// runs its list only after the first one's list has completed.
TEST_F(TransferTest, ClockedListsOnOneControllerDoNotInterleave) {
    ASSERT_NE(Activate("SPI0b"), nullptr);
    sim::EchoSlave wide;
    spi.spi0->Connect(1, &wide);
    spi.spi0->SetMode(sim::Spi::Mode::Clocked, 50);
    HANDLE h3 = Open(u"SPI3:");
    std::vector<uint8_t> a(64, 0x11), b(64, 0x22), ina(64), inb(64);
    std::atomic<bool> okA{false}, okB{false};
    std::thread t([&] { okA = Transfer(h, {{ina.data(), a.data(), 32}, {ina.data() + 32, a.data() + 32, 32}}); });
    okB = Transfer(h3, {{inb.data(), b.data(), 32}});
    t.join();
    EXPECT_TRUE(okA);
    EXPECT_TRUE(okB);
    EXPECT_EQ(ina, a);
    EXPECT_EQ(inb, b);
    EXPECT_EQ(slave.Selections(), 1u);
    EXPECT_EQ(wide.Selections(), 1u);
}

}  // namespace
