// The hostile application that races the drivers: request records rewritten by a second thread while
// the driver holds them, power state changes and whole-system suspends under calls, shared writers and
// sound streams in flight, open and close storms on every device at once, buffers that alias one another
// (a disk read landing on its own record included) and handles whose bus is gone. Each case boots the
// whole board once and drives every device it names in it; afterwards each device must still serve an
// honest request, its data intact where it has data.
//
// Seeds are printed and recorded; KV_SEED=<n> replays one. KV_HOSTILE_STEPS scales the calls of each
// pattern (the default keeps a case to a few seconds), KV_HOSTILE_CALL_MS is the watchdog's limit.
#include "hostile_common.h"
#include "kv_audio.h"

namespace {

using namespace hostile;

constexpr unsigned kFlipCalls = 40;        // calls per request while its record flips, by default
constexpr unsigned kStormSteps = 60;       // requests per worker in a power or open storm, by default
constexpr unsigned kPowerChanges = 40;     // power changes sent during a storm, by default
constexpr unsigned kOpenersPerDevice = 3;  // threads opening and closing one device at once
constexpr BYTE kPatternSalt = 0x3C;

unsigned Scaled(unsigned fallback) {
    const unsigned steps = EnvUnsigned("KV_HOSTILE_STEPS", kDefaultSteps);
    return std::max(1u, unsigned(uint64_t(fallback) * steps / kDefaultSteps));
}

bool IsDisk(const Device &d) { return &d.codes == &kDiskCodes; }
bool HasPowerCodes(const Device &d) { return FindCode(d, IOCTL_POWER_SET) != nullptr; }

// A heap block of exactly n usable bytes after an optional lead, so that a move past its end trips the
// sanitizer; the lead puts the record's 8-byte fields on 8-byte boundaries.
class Block {
public:
    explicit Block(size_t n, size_t lead = 0) : mem_(new uint8_t[lead + n]()), lead_(lead), size_(n) {}
    uint8_t *data() { return mem_.get() + lead_; }
    size_t size() const { return size_; }

private:
    std::unique_ptr<uint8_t[]> mem_;
    size_t lead_;
    size_t size_;
};

// ---- The storm fixture ------------------------------------------------------------------------------
class HostileStorm : public HostileSeededBoard {
protected:
    void SetUp() override {
        HostileSeededBoard::SetUp();
        if (HasFatalFailure()) return;
        for (const Device *d : Openable()) {
            if (!IsDisk(*d)) continue;
            HANDLE h = OpenDevice(*d);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << d->name << BootLog();
            DISK_INFO info = {};
            EXPECT_TRUE(Call(h, std::string(d->name) + " IOCTL_DISK_GETINFO (first)", IOCTL_DISK_GETINFO, nullptr, 0,
                             &info, sizeof info));
            geometry_[d->name] = info;
            CloseHandle(h);
        }
    }
    void TearDown() override {
        clients_.clear();
        HostileSeededBoard::TearDown();
    }
    Client &NewClient(const Device &d, uint32_t salt) {
        arenas_.push_back(std::make_unique<Arena>());
        clients_.push_back(std::make_unique<Client>(d, *arenas_.back(), *dog_, seed_ + salt));
        return *clients_.back();
    }
    // The devices that open. The line driver gives any client every pin of the board, those the other
    // drivers run their buses on included; with all devices driven at once it only reads lines, so the
    // other devices' failures are their own.
    static std::vector<const Device *> Openable() {
        static const std::vector<Code> kPioReadCodes = {
            KV_CODE(IOCTL_GPIO_GETSTATE, sizeof(T_GPIO_STATE), sizeof(T_GPIO_STATE), sizeof(T_GPIO_STATE),
                    sizeof(T_GPIO_STATE)),
        };
        static const Device kPioReader = {"PIO1:", kPioReadCodes, false, true};
        std::vector<const Device *> v;
        for (const Device &d : kDevices)
            if (d.opens) v.push_back(strcmp(d.name, kPioReader.name) == 0 ? &kPioReader : &d);
        return v;
    }
    HANDLE OpenDevice(const Device &d) {
        Watchdog::Guard g(*dog_, std::string(d.name) + " CreateFileW (honest)");
        return CreateFileW(kv::Widen(d.name).c_str(), kReadWrite, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    BOOL Call(HANDLE h, const std::string &what, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
              DWORD *returned = nullptr) {
        Watchdog::Guard g(*dog_, what);
        return DeviceIoControl(h, code, in, inSize, out, outSize, returned, nullptr);
    }
    // Joins a storm thread within the bound, or names it and ends the process.
    void Join(std::thread &t, const std::string &what) {
        Watchdog::Guard g(*dog_, what);
        t.join();
    }

    // One honest request on the device, with its data checked where it has data: "" when it serves.
    std::string Serves(const Device &d);
    std::string ServesDisk(const Device &d, HANDLE h);
    std::string ServesEeprom(const Device &d, HANDLE h);
    void ExpectEveryDeviceServes() {
        for (const Device *d : Openable()) {
            const std::string why = Serves(*d);
            EXPECT_EQ(why, "") << d->name << " (KV_SEED=" << seed_ << ")";
        }
    }
    void ExpectNoFaults() {
        for (const auto &c : clients_) EXPECT_TRUE(c->Faults().empty()) << "KV_SEED=" << seed_ << List(c->Faults());
    }

    std::vector<std::unique_ptr<Client>> clients_;
    std::map<std::string, DISK_INFO> geometry_;  // each disk's geometry at boot
};

std::string HostileStorm::ServesDisk(const Device &d, HANDLE h) {
    // A hostile IOCTL_DISK_SETINFO may have stored any geometry on a disk that takes the caller's: the
    // one the disk had at first is set back, as the storage client would (a disk that refuses the
    // request must still have it).
    DISK_INFO info = geometry_[d.name];
    Call(h, std::string(d.name) + " IOCTL_DISK_SETINFO (honest)", IOCTL_DISK_SETINFO, &info, sizeof info, nullptr, 0);
    DISK_INFO now = {};
    DWORD got = 0;
    if (!Call(h, std::string(d.name) + " IOCTL_DISK_GETINFO (honest)", IOCTL_DISK_GETINFO, nullptr, 0, &now,
              sizeof now, &got) ||
        memcmp(&now, &info, sizeof info) != 0 || info.di_bytes_per_sect == 0 || info.di_total_sectors < 2)
        return "IOCTL_DISK_GETINFO failed or does not give the geometry set";
    const DWORD bytes = info.di_bytes_per_sect;
    std::vector<uint8_t> put(bytes), back(bytes, 0);
    for (DWORD i = 0; i < bytes; ++i) put[i] = uint8_t(seed_ + i * 7 + kPatternSalt);
    const DWORD sector = info.di_total_sectors - 1;
    auto transfer = [&](DWORD code, uint8_t *p) {
        SG_REQ req = {};
        req.sr_start = sector;
        req.sr_num_sec = 1;
        req.sr_num_sg = 1;
        req.sr_sglist[0].sb_buf = p;
        req.sr_sglist[0].sb_len = bytes;
        return Call(h, std::string(d.name) + (code == IOCTL_DISK_WRITE ? " write" : " read") + " (honest)", code,
                    &req, sizeof req, nullptr, 0);
    };
    if (!transfer(IOCTL_DISK_WRITE, put.data())) return "the honest write failed";
    if (!transfer(IOCTL_DISK_READ, back.data())) return "the honest read failed";
    return put == back ? "" : "the sector read back differs from the one written";
}

std::string HostileStorm::ServesEeprom(const Device &d, HANDLE h) {
    const DWORD kBytes = 16, kAt = 32;
    uint8_t put[kBytes], back[kBytes] = {};
    for (DWORD i = 0; i < kBytes; ++i) put[i] = uint8_t(seed_ * 3 + i + kPatternSalt);
    Watchdog::Guard g(*dog_, std::string(d.name) + " write and read back (honest)");
    DWORD done = 0;
    if (SetFilePointer(h, kAt, nullptr, FILE_BEGIN) != kAt) return "the seek failed";
    if (!WriteFile(h, put, kBytes, &done, nullptr) || done != kBytes) return "the honest write failed";
    if (SetFilePointer(h, kAt, nullptr, FILE_BEGIN) != kAt) return "the seek back failed";
    if (!ReadFile(h, back, kBytes, &done, nullptr) || done != kBytes) return "the honest read failed";
    return memcmp(put, back, kBytes) == 0 ? "" : "the bytes read back differ from the ones written";
}

std::string HostileStorm::Serves(const Device &d) {
    HANDLE h = OpenDevice(d);
    if (h == INVALID_HANDLE_VALUE) return "does not open";
    std::string why;
    const std::string name = d.name;
    DWORD value = 0, got = 0;
    if (IsDisk(d)) {
        why = ServesDisk(d, h);
    } else if (name == "EEP1:") {
        why = ServesEeprom(d, h);
    } else if (HasPowerCodes(d)) {
        CEDEVICE_POWER_STATE state = PwrDeviceUnspecified;
        if (!Call(h, name + " IOCTL_POWER_GET (honest)", IOCTL_POWER_GET, nullptr, 0, &state, sizeof state, &got))
            why = "IOCTL_POWER_GET failed";
    } else if (d.serial) {
        DCB dcb = {};
        if (!Call(h, name + " IOCTL_SERIAL_GET_DCB (honest)", IOCTL_SERIAL_GET_DCB, nullptr, 0, &dcb, sizeof dcb,
                  &got))
            why = "IOCTL_SERIAL_GET_DCB failed";
    } else if (name == "PWC1:") {
        T_PWM_CONFIG config = {1000, 50};
        if (!Call(h, name + " IOCTL_PWM_CONFIGURE (honest)", IOCTL_PWM_CONFIGURE, &config, sizeof config, nullptr, 0))
            why = "IOCTL_PWM_CONFIGURE failed";
    } else if (name == "KBD1:") {
        KEYPAD_AUTOREPEAT_SETTINGS s = {500, 10, {0, 0}};
        if (!Call(h, name + " IOCTL_HID_SET_AUTOREPEAT (honest)", IOCTL_HID_SET_AUTOREPEAT, &s, sizeof s, nullptr, 0))
            why = "IOCTL_HID_SET_AUTOREPEAT failed";
    } else if (name == "WAV1:") {
        MMDRV_MESSAGE_PARAMS m = {0, WODM_GETNUMDEVS, 0, 0, 0};
        if (!Call(h, name + " WODM_GETNUMDEVS (honest)", IOCTL_WAV_MESSAGE, &m, sizeof m, &value, sizeof value, &got) ||
            value == 0)
            why = "WODM_GETNUMDEVS failed or found no device";
    } else if (name == "UFN1:") {
        CE_BUS_POWER_STATE rec = {nullptr, &value, nullptr};
        if (!Call(h, name + " IOCTL_BUS_GET_POWER_STATE (honest)", IOCTL_BUS_GET_POWER_STATE, &rec, sizeof rec,
                  nullptr, 0))
            why = "IOCTL_BUS_GET_POWER_STATE failed";
    }
    Watchdog::Guard g(*dog_, name + " CloseHandle (honest)");
    if (!CloseHandle(h) && why.empty()) why = "the handle does not close";
    return why;
}

// Every device serves the honest request on a board nobody has attacked: the checks below mean something.
TEST_F(HostileStorm, EveryDeviceServesAnHonestRequest) { ExpectEveryDeviceServes(); }

// ---- Records that change while the driver holds them --------------------------------------------------
// A request whose in (or out) record a second thread keeps rewriting between two versions, each safe
// alone (a consistent request, or one the driver must refuse by its own checks). The fields that differ
// are stored whole (8-byte fields as one store), so the record never holds a pointer with another
// pointer's length; a driver that checks one version and then reads the other moves past a block that
// holds exactly the stated bytes, uses a count it did not check, or dereferences a pointer it refused.
// The driver's one copy of the record may still come out torn (a copy reads the record in pieces, an
// 8-byte store can land between two of them): where a pointer flips with its count, the block of the
// shorter count holds the longer one too, so a torn copy is a request the caller may make.
struct Field {
    size_t offset;
    size_t width;  // 4 or 8
};

struct FlipCase {
    std::string what;
    DWORD code;
    std::vector<uint8_t> a, b;  // the two versions of the record
    std::vector<Field> fields;   // where they differ
    bool flipsOut = false;       // the record is the out buffer (a power state the driver reads from it)
    DWORD otherSize = 0;         // the size of the other buffer (a heap block of exactly that)
    size_t lead = 0;             // bytes before the record so that its 8-byte fields are aligned
};

template <typename T>
std::vector<uint8_t> Bytes(const T &record) {
    std::vector<uint8_t> v(sizeof record);
    memcpy(v.data(), &record, sizeof record);
    return v;
}

// The blocks the records of one device point at; they outlive the calls.
struct FlipBlocks {
    std::vector<std::unique_ptr<Block>> blocks;
    uint8_t *New(size_t n) {
        blocks.push_back(std::make_unique<Block>(n));
        return blocks.back()->data();
    }
};

const DWORD kDiskCodesWithData[] = {IOCTL_DISK_READ, IOCTL_DISK_WRITE, DISK_IOCTL_READ, DISK_IOCTL_WRITE};

void DiskFlips(const DISK_INFO &info, FlipBlocks &mem, std::vector<FlipCase> &cases) {
    const DWORD bytes = info.di_bytes_per_sect, last = info.di_total_sectors - 1;
    uint8_t *one = mem.New(bytes), *two = mem.New(bytes);
    SG_REQ small = {};
    small.sr_start = last;
    small.sr_num_sec = 1;
    small.sr_num_sg = 1;
    small.sr_sglist[0] = {one, bytes};
    small.sr_sglist[1] = {two, bytes};
    SG_REQ wide = small;  // two sectors into two blocks, ending at the last sector
    wide.sr_start = last - 2;
    wide.sr_num_sec = 2;
    wide.sr_num_sg = 2;
    SG_REQ refused = small;  // its buffer can be no caller's memory
    refused.sr_sglist[0].sb_buf = reinterpret_cast<PUCHAR>(uintptr_t(0x100));
    const std::vector<Field> counts = {{offsetof(SG_REQ, sr_start), 4},
                                       {offsetof(SG_REQ, sr_num_sec), 4},
                                       {offsetof(SG_REQ, sr_num_sg), 4}};
    const std::vector<Field> pointer = {{offsetof(SG_REQ, sr_sglist), 4}};
    for (DWORD code : kDiskCodesWithData) {
        cases.push_back({"start, sectors and buffers", code, Bytes(small), Bytes(wide), counts});
        cases.push_back({"a buffer pointer", code, Bytes(small), Bytes(refused), pointer});
    }
    DELETE_SECTOR_INFO del1 = {sizeof(DELETE_SECTOR_INFO), last, 1}, del2 = {sizeof(DELETE_SECTOR_INFO), last - 2, 2};
    cases.push_back({"delete: start and count", IOCTL_DISK_DELETE_SECTORS, Bytes(del1), Bytes(del2),
                     {{offsetof(DELETE_SECTOR_INFO, startsector), 4}, {offsetof(DELETE_SECTOR_INFO, numsectors), 4}}});
}

void SpiFlips(FlipBlocks &mem, std::vector<FlipCase> &cases) {
    // Blocks hold two bytes a word, so either word size the line has fits the count.
    const DWORD kShort = 2, kLong = 16;
    uint8_t *txShort = mem.New(2 * kLong), *txLong = mem.New(2 * kLong);  // a torn copy stays in bounds
    uint8_t *rx = mem.New(2 * kLong);
    // Two records: the first receives a fixed run, the second sends one whose pointer and count flip
    // together (one 8-byte store: the record holds a pointer at offset 16 and its count at 20).
    T_SPI_TRANSFER a[2] = {{rx, nullptr, kLong}, {nullptr, txShort, kShort}};
    T_SPI_TRANSFER b[2] = {{rx, nullptr, kLong}, {nullptr, txLong, kLong}};
    std::vector<uint8_t> va(sizeof a), vb(sizeof b);
    memcpy(va.data(), a, sizeof a);
    memcpy(vb.data(), b, sizeof b);
    cases.push_back({"a sent run's pointer and count", IOCTL_SPI_TRANSFER, va, vb,
                     {{sizeof(T_SPI_TRANSFER) + offsetof(T_SPI_TRANSFER, pTxBuffer), 8}}});
    // The first record's count against its receive block: a run that fits, and one past any half-buffer.
    T_SPI_TRANSFER huge[2] = {{rx, nullptr, 0xFFFFFFFFu}, {nullptr, txShort, kShort}};
    std::vector<uint8_t> vh(sizeof huge);
    memcpy(vh.data(), huge, sizeof huge);
    cases.push_back({"a received run's count", IOCTL_SPI_TRANSFER, va, vh, {{offsetof(T_SPI_TRANSFER, dwCount), 4}}});
}

void I2cFlips(FlipBlocks &mem, std::vector<FlipCase> &cases) {
    const DWORD kShort = 1, kLong = 8;
    const DWORD kEepromAddress = 0x50;
    uint8_t *shortData = mem.New(kLong), *longData = mem.New(kLong);  // a torn copy stays in bounds
    // The length and the data pointer flip together: the record is placed 4 bytes into an 8-aligned
    // block so that the pair at offset 12 is one aligned 8-byte store.
    T_I2C_WRITE_REQUEST a = {kEepromAddress, 0x40, 2, kShort, shortData, 0};
    T_I2C_WRITE_REQUEST b = {kEepromAddress, 0x40, 2, kLong, longData, 0};
    FlipCase w{"a write's length and data", IOCTL_I2C_WRITE, Bytes(a), Bytes(b),
               {{offsetof(T_I2C_WRITE_REQUEST, dwLength), 8}}};
    w.lead = 4;
    cases.push_back(w);
    T_I2C_WRITE_REQUEST badSize = a;
    badSize.dwInternalAddressSize = 0xFFFFFFFFu;
    cases.push_back({"a write's address size", IOCTL_I2C_WRITE, Bytes(a), Bytes(badSize),
                     {{offsetof(T_I2C_WRITE_REQUEST, dwInternalAddressSize), 4}}});
    const DWORD kRate = 100000, kNoRate = 0;  // a bus clock that fits, and one that divides by nothing
    cases.push_back({"the bus clock", IOCTL_I2C_TRANSFERT_RATE, Bytes(kRate), Bytes(kNoRate), {{0, 4}}});
    T_I2C_READ_REQUEST r1 = {kEepromAddress, 0x40, 2, 0}, r2 = {kEepromAddress, 0x40, 0xFFFFFFFFu, 0};
    FlipCase r{"a read's address size", IOCTL_I2C_READ, Bytes(r1), Bytes(r2),
               {{offsetof(T_I2C_READ_REQUEST, dwInternalAddressSize), 4}}};
    r.otherSize = kLong;
    cases.push_back(r);
}

void SerialFlips(std::vector<FlipCase> &cases) {
    const DWORD q1[2] = {256, 256}, q2[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
    std::vector<uint8_t> a(sizeof q1), b(sizeof q2);
    memcpy(a.data(), q1, sizeof q1);
    memcpy(b.data(), q2, sizeof q2);
    cases.push_back({"queue sizes", IOCTL_SERIAL_SET_QUEUE_SIZE, a, b, {{0, 8}}});
    // A line setting that fits, and one with no rate and no data bits (the words that hold them flip).
    DCB fits = {};
    fits.DCBlength = sizeof(DCB);
    fits.BaudRate = 9600;
    fits.fBinary = 1;
    fits.ByteSize = 8;
    fits.Parity = NOPARITY;
    fits.StopBits = ONESTOPBIT;
    DCB none = fits;
    none.BaudRate = 0;
    none.ByteSize = 0;
    none.StopBits = 0xFF;
    const size_t byteSizeWord = offsetof(DCB, ByteSize) & ~size_t(3);
    cases.push_back({"the line's rate and data bits", IOCTL_SERIAL_SET_DCB, Bytes(fits), Bytes(none),
                     {{offsetof(DCB, BaudRate), 4}, {byteSizeWord, 4}, {byteSizeWord + 4, 4}}});
    COMMTIMEOUTS t1 = {0, 0, 20, 0, 20}, t2 = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    cases.push_back({"time-outs", IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t1), Bytes(t2),
                     {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}}});
}

void PowerFlips(std::vector<FlipCase> &cases) {
    // The state a set request carries is read from its out record: full power, and no state at all.
    const CEDEVICE_POWER_STATE on = D0, bad = CEDEVICE_POWER_STATE(0x7FFFFFFF);
    const char *names[] = {"a power state to set", "a power state to query"};
    const DWORD codes[] = {IOCTL_POWER_SET, IOCTL_POWER_QUERY};
    for (int i = 0; i < 2; ++i) {
        FlipCase c{names[i], codes[i], Bytes(on), Bytes(bad), {{0, 4}}};
        c.flipsOut = true;
        cases.push_back(c);
    }
}

void SmallRecordFlips(const Device &d, FlipBlocks &mem, std::vector<FlipCase> &cases) {
    const std::string name = d.name;
    if (name == "PIO1:") {
        T_GPIO_STATE a = {0, 0}, b = {0xFFFFFFFFu, 0};
        FlipCase c{"a line index", IOCTL_GPIO_GETSTATE, Bytes(a), Bytes(b), {{0, 4}}};
        c.otherSize = sizeof(T_GPIO_STATE);
        cases.push_back(c);
    } else if (name == "PWC1:") {
        T_PWM_CONFIG a = {1000, 50}, b = {0, 0xFFFFFFFFu};
        cases.push_back({"frequency and duty cycle", IOCTL_PWM_CONFIGURE, Bytes(a), Bytes(b), {{0, 8}}});
    } else if (name == "KBD1:") {
        KEYPAD_AUTOREPEAT_SETTINGS a = {500, 10, {0, 0}}, b = {-1, 0x7FFFFFFF, {0, 0}};
        cases.push_back({"delay and rate", IOCTL_HID_SET_AUTOREPEAT, Bytes(a), Bytes(b), {{0, 8}}});
    } else if (name == "UFN1:") {
        // The state's pointer: a block of one state, and one that can be no caller's memory.
        PDWORD state = reinterpret_cast<PDWORD>(mem.New(sizeof(DWORD)));
        CE_BUS_POWER_STATE a = {nullptr, state, nullptr}, b = {nullptr, reinterpret_cast<PDWORD>(uintptr_t(0x100)), nullptr};
        const Field pointer = {offsetof(CE_BUS_POWER_STATE, lpceDevicePowerState), 4};
        cases.push_back({"a bus power state's pointer", IOCTL_BUS_GET_POWER_STATE, Bytes(a), Bytes(b), {pointer}});
    } else if (name == "WAV1:") {
        MMDRV_MESSAGE_PARAMS a = {0, WODM_GETNUMDEVS, 0, 0, 0}, b = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0};
        FlipCase c{"device and message", IOCTL_WAV_MESSAGE, Bytes(a), Bytes(b), {{0, 8}}};
        c.otherSize = sizeof(DWORD);
        cases.push_back(c);
    }
}

// Flips the fields of the record between its two versions until told to stop.
void Flip(uint8_t *record, const FlipCase &c, const std::atomic<bool> &stop) {
    while (!stop.load(std::memory_order_relaxed)) {
        for (const std::vector<uint8_t> *v : {&c.b, &c.a}) {
            for (const Field &f : c.fields) {
                if (f.width == 8) {
                    uint64_t w;
                    memcpy(&w, v->data() + f.offset, sizeof w);
                    __atomic_store_n(reinterpret_cast<uint64_t *>(record + f.offset), w, __ATOMIC_RELAXED);
                } else {
                    DWORD w;
                    memcpy(&w, v->data() + f.offset, sizeof w);
                    __atomic_store_n(reinterpret_cast<DWORD *>(record + f.offset), w, __ATOMIC_RELAXED);
                }
            }
        }
    }
}

TEST_F(HostileStorm, RecordsRewrittenWhileTheDriverHoldsThem) {
    const unsigned calls = Scaled(kFlipCalls);
    for (const Device *d : Openable()) {
        HANDLE h = OpenDevice(*d);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << d->name;
        FlipBlocks mem;
        std::vector<FlipCase> cases;
        if (IsDisk(*d)) {
            DISK_INFO info = {};
            ASSERT_TRUE(Call(h, std::string(d->name) + " IOCTL_DISK_GETINFO", IOCTL_DISK_GETINFO, nullptr, 0, &info,
                             sizeof info));
            DiskFlips(info, mem, cases);
        } else if (DeviceMatches("SPI", d->name)) {
            SpiFlips(mem, cases);
        } else if (DeviceMatches("I2C", d->name)) {
            I2cFlips(mem, cases);
        } else if (d->serial) {
            SerialFlips(cases);
        }
        SmallRecordFlips(*d, mem, cases);
        if (HasPowerCodes(*d)) PowerFlips(cases);
        for (const FlipCase &c : cases) {
            SCOPED_TRACE(std::string(d->name) + " " + c.what);
            const DWORD size = DWORD(c.a.size());
            Block record(size, c.lead), other(std::max<DWORD>(c.otherSize, 1));
            memcpy(record.data(), c.a.data(), size);
            std::atomic<bool> stop{false};
            std::thread flipper(Flip, record.data(), std::cref(c), std::cref(stop));
            const std::string what = std::string(d->name) + " DeviceIoControl(0x" + std::to_string(c.code) +
                                     ") while its record flips: " + c.what;
            for (unsigned i = 0; i < calls; ++i) {
                DWORD returned = 0;
                void *in = c.flipsOut ? nullptr : record.data();
                void *out = c.flipsOut ? record.data() : (c.otherSize ? other.data() : nullptr);
                const DWORD inSize = c.flipsOut ? 0 : size, outSize = c.flipsOut ? size : c.otherSize;
                if (Call(h, what, c.code, in, inSize, out, outSize, &returned) && !c.flipsOut) {
                    EXPECT_LE(returned, std::max(outSize, inSize)) << what;
                }
            }
            stop = true;
            Join(flipper, what + " (the flipper)");
            if (c.flipsOut && HasPowerCodes(*d)) {
                CEDEVICE_POWER_STATE on = D0;
                Call(h, std::string(d->name) + " IOCTL_POWER_SET D0 after the flips", IOCTL_POWER_SET, nullptr, 0, &on,
                     sizeof on);
            }
        }
        Watchdog::Guard g(*dog_, std::string(d->name) + " CloseHandle");
        EXPECT_TRUE(CloseHandle(h)) << d->name;
    }
    ExpectEveryDeviceServes();
}

// ---- Power during calls --------------------------------------------------------------------------------
// A worker on every device makes random requests, reads and writes while one thread sends D4, D3, D2 and
// D0 in random order to the devices that take power requests and suspends and resumes the whole system.
// After the storm every device is set back to full power and must serve.
TEST_F(HostileStorm, PowerChangesUnderCallsInFlight) {
    const unsigned steps = Scaled(kStormSteps), changes = Scaled(kPowerChanges);
    std::vector<const Device *> devices = Openable();
    std::vector<HANDLE> handles, powerHandles;
    std::vector<Client *> workers;
    for (size_t i = 0; i < devices.size(); ++i) {
        Client &c = NewClient(*devices[i], uint32_t(i + 1));
        HANDLE h = c.Open(kReadWrite, kShareAll);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << devices[i]->name;
        handles.push_back(h);
        workers.push_back(&c);
        // A second handle for the power requests, where the device takes power requests and a second open.
        HANDLE p = HasPowerCodes(*devices[i]) ? c.Open(kReadWrite, kShareAll) : INVALID_HANDLE_VALUE;
        powerHandles.push_back(p);
    }
    std::atomic<unsigned> running{unsigned(devices.size())};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
        threads.emplace_back([&, i] {
            for (unsigned s = 0; s < steps; ++s) workers[i]->Step(handles[i]);
            // Closed at once: a bus hold the worker took ends with it, as a client's does when it exits.
            EXPECT_TRUE(workers[i]->Close(handles[i])) << devices[i]->name;
            --running;
        });
    }
    std::mt19937 rng(seed_);
    const CEDEVICE_POWER_STATE states[] = {D0, D2, D3, D4};
    for (unsigned n = 0; n < changes && running > 0; ++n) {
        if (rng() % 8 == 0) {
            Watchdog::Guard g(*dog_, "DevMgrPowerDown then DevMgrPowerUp under calls");
            kv::DevMgrPowerDown();
            Sleep(rng() % 3);
            kv::DevMgrPowerUp();
            continue;
        }
        const size_t i = rng() % devices.size();
        if (powerHandles[i] == INVALID_HANDLE_VALUE) continue;
        CEDEVICE_POWER_STATE state = states[rng() % 4];
        Call(powerHandles[i], std::string(devices[i]->name) + " IOCTL_POWER_SET D" + std::to_string(state) +
                                  " under calls",
             IOCTL_POWER_SET, nullptr, 0, &state, sizeof state);
    }
    for (size_t i = 0; i < threads.size(); ++i) Join(threads[i], std::string(devices[i]->name) + " storm worker");
    for (size_t i = 0; i < devices.size(); ++i) {
        if (powerHandles[i] != INVALID_HANDLE_VALUE) {
            CEDEVICE_POWER_STATE on = D0;
            // Not every device takes a set request (a disk refuses it); the honest requests below judge.
            Call(powerHandles[i], std::string(devices[i]->name) + " IOCTL_POWER_SET D0 after the storm",
                 IOCTL_POWER_SET, nullptr, 0, &on, sizeof on);
            EXPECT_TRUE(workers[i]->Close(powerHandles[i])) << devices[i]->name;
        }
    }
    ExpectNoFaults();
    ExpectEveryDeviceServes();
}

// ---- Writers that share a device under power changes -------------------------------------------------
// Two threads on each disk and on the EEPROM, each on its own handle and its own sectors or bytes, write
// and read back while the main thread suspends and resumes the system: a write reported done must read
// back as written, whatever the other writer and the power did in between.
constexpr unsigned kWritersPerDevice = 2;
constexpr unsigned kWriterRounds = 12;    // write-and-read rounds per writer, by default
constexpr DWORD kWriterSectors = 2;       // sectors of each disk writer
constexpr DWORD kEepromWriterBytes = 24;  // bytes of each EEPROM writer (across a page boundary)

TEST_F(HostileStorm, WritersSharingADeviceKeepTheirDataThroughPowerChanges) {
    const unsigned rounds = Scaled(kWriterRounds);
    std::vector<const Device *> devices;
    for (const Device *d : Openable())
        if (IsDisk(*d) || strcmp(d->name, "EEP1:") == 0) devices.push_back(d);
    std::vector<std::thread> threads;
    std::vector<std::string> names, failures(devices.size() * kWritersPerDevice);
    std::atomic<unsigned> running{0};
    for (size_t i = 0; i < devices.size(); ++i) {
        for (unsigned w = 0; w < kWritersPerDevice; ++w) {
            const Device &d = *devices[i];
            const size_t slot = i * kWritersPerDevice + w;
            names.push_back(std::string(d.name) + " writer " + std::to_string(w));
            ++running;
            threads.emplace_back([&, slot, w, dp = &d] {
                const Device &dev = *dp;
                std::string &failure = failures[slot];
                std::mt19937 rng(seed_ + uint32_t(slot));
                HANDLE h = OpenDevice(dev);
                if (h == INVALID_HANDLE_VALUE) {
                    failure = "does not open";
                    --running;
                    return;
                }
                // Looked up without inserting: the writers read the map at once (the EEPROM has no entry).
                const auto known = geometry_.find(dev.name);
                const DISK_INFO info = known != geometry_.end() ? known->second : DISK_INFO{};
                const bool disk = IsDisk(dev);
                const DWORD bytes = disk ? kWriterSectors * info.di_bytes_per_sect : kEepromWriterBytes;
                const DWORD first = disk ? info.di_total_sectors - 1 - (w + 1) * kWriterSectors
                                         : DWORD(64 + w * 2 * kEepromWriterBytes);
                std::vector<uint8_t> put(bytes), back(bytes);
                auto disk_io = [&](DWORD code, uint8_t *p) {
                    SG_REQ req = {};
                    req.sr_start = first;
                    req.sr_num_sec = kWriterSectors;
                    req.sr_num_sg = 1;
                    req.sr_sglist[0].sb_buf = p;
                    req.sr_sglist[0].sb_len = bytes;
                    return Call(h, std::string(dev.name) + (code == IOCTL_DISK_WRITE ? " write" : " read") +
                                       " of a shared writer", code, &req, sizeof req, nullptr, 0);
                };
                auto eeprom_io = [&](bool write, uint8_t *p) {
                    Watchdog::Guard g(*dog_, std::string(dev.name) + " read or write of a shared writer");
                    DWORD done = 0;
                    if (SetFilePointer(h, first, nullptr, FILE_BEGIN) != first) return FALSE;
                    const BOOL ok = write ? WriteFile(h, p, bytes, &done, nullptr) : ReadFile(h, p, bytes, &done, nullptr);
                    return ok && done == bytes ? TRUE : FALSE;
                };
                bool written = false;
                for (unsigned r = 0; r < rounds && failure.empty(); ++r) {
                    std::vector<uint8_t> next(bytes);
                    for (uint8_t &b : next) b = uint8_t(rng());
                    const BOOL wrote = disk ? disk_io(IOCTL_DISK_WRITE, next.data()) : eeprom_io(true, next.data());
                    if (wrote) {
                        put = next;
                        written = true;
                    }
                    if (!written) continue;
                    const BOOL read = disk ? disk_io(IOCTL_DISK_READ, back.data()) : eeprom_io(false, back.data());
                    if (read && back != put)
                        failure = "round " + std::to_string(r) + ": the data read back is not the data written";
                }
                if (!written && failure.empty()) failure = "no write succeeded";
                Watchdog::Guard g(*dog_, std::string(dev.name) + " CloseHandle of a shared writer");
                CloseHandle(h);
                --running;
            });
        }
    }
    std::mt19937 rng(seed_);
    while (running > 0) {
        Watchdog::Guard g(*dog_, "DevMgrPowerDown then DevMgrPowerUp under shared writers");
        kv::DevMgrPowerDown();
        Sleep(rng() % 3);
        kv::DevMgrPowerUp();
        Sleep(rng() % 10);
    }
    for (size_t i = 0; i < threads.size(); ++i) Join(threads[i], names[i]);
    for (size_t i = 0; i < failures.size(); ++i) EXPECT_EQ(failures[i], "") << names[i] << " (KV_SEED=" << seed_ << ")";
    ExpectEveryDeviceServes();
}

// ---- Sound streams under suspends ------------------------------------------------------------------------
// A stream playing, or recording, while the system is suspended and resumed again and again; then it is
// reset and closed and its handle closed, in the later rounds with the system down. Every call returns,
// every header comes back done, and the device serves afterwards.
constexpr unsigned kSoundRounds = 4;    // streams, by default (playback and capture in turn)
constexpr unsigned kSoundSuspends = 6;  // suspends under each stream
constexpr unsigned kSoundHeaders = 3;
constexpr DWORD kSoundBytes = 4096;
constexpr DWORD kSoundRate = 48000;
constexpr WORD kSoundBits = 16, kSoundChannels = 2;
constexpr DWORD kSuspendPauseMs = 20;   // the longest pause around a suspend, platform time
constexpr DWORD kSoundDoneMs = 20000;   // a resumed stream's headers are done within this, platform time

TEST_F(HostileStorm, SoundStreamsThroughSuspendsAndClosesWhileDown) {
    const unsigned rounds = Scaled(kSoundRounds);
    std::mt19937 rng(seed_);
    for (unsigned round = 0; round < rounds; ++round) {
        const bool output = round % 2 == 0, downAtClose = round >= 2;
        SCOPED_TRACE(std::string(output ? "playback" : "capture") + (downAtClose ? ", closed while down" : ""));
        kvos::WaveClient client;
        ASSERT_TRUE(client.Open());
        ASSERT_EQ(client.OpenStream(output, kvos::PcmFormat(kSoundRate, kSoundBits, kSoundChannels)),
                  MMSYSERR_NOERROR);
        std::vector<std::vector<uint8_t>> data(kSoundHeaders, std::vector<uint8_t>(kSoundBytes));
        std::vector<WAVEHDR> headers(kSoundHeaders);
        std::vector<WAVEHDR *> queued;
        for (unsigned i = 0; i < kSoundHeaders; ++i) {
            for (uint8_t &b : data[i]) b = uint8_t(rng());
            memset(&headers[i], 0, sizeof(WAVEHDR));
            headers[i].lpData = reinterpret_cast<LPSTR>(data[i].data());
            headers[i].dwBufferLength = kSoundBytes;
            queued.push_back(&headers[i]);
        }
        {
            Watchdog::Guard g(*dog_, "WAV1: queueing the headers");
            if (output) {
                ASSERT_EQ(client.Play(queued.data(), kSoundHeaders), MMSYSERR_NOERROR);
            } else {
                for (WAVEHDR *h : queued)
                    ASSERT_EQ(client.Message(WIDM_ADDBUFFER, DWORD(uintptr_t(h)), sizeof(WAVEHDR)), MMSYSERR_NOERROR);
                ASSERT_EQ(client.Message(WIDM_START), MMSYSERR_NOERROR);
            }
        }
        for (unsigned n = 0; n < kSoundSuspends; ++n) {
            Watchdog::Guard g(*dog_, "DevMgrPowerDown then DevMgrPowerUp under a sound stream");
            kv::DevMgrPowerDown();
            Sleep(rng() % kSuspendPauseMs);
            kv::DevMgrPowerUp();
            Sleep(rng() % kSuspendPauseMs);
        }
        Watchdog::Guard g(*dog_, "WAV1: reset, close and CloseHandle after the suspends");
        if (downAtClose) {
            kv::DevMgrPowerDown();
        } else {
            // Resumed, the stream goes on: every header comes back done by itself.
            for (WAVEHDR *h : queued) EXPECT_TRUE(client.WaitDone(h, kSoundDoneMs));
        }
        EXPECT_EQ(client.Message(output ? WODM_RESET : WIDM_RESET), MMSYSERR_NOERROR);
        for (WAVEHDR *h : queued) EXPECT_TRUE(kvos::WaveClient::IsDone(h));
        EXPECT_EQ(client.Message(output ? WODM_CLOSE : WIDM_CLOSE), MMSYSERR_NOERROR);
        client.Close();
        if (downAtClose) kv::DevMgrPowerUp();
    }
    ExpectEveryDeviceServes();
}

// ---- Open and close storms ------------------------------------------------------------------------------
// Several threads on every device at once open handles with odd access and share modes, make a few calls,
// close them (a handle now and then closed by a thread other than the one that opened it). Then every
// handle is closed, nothing is left and each device still serves.
TEST_F(HostileStorm, OpenCloseStormsOnEveryDeviceAtOnce) {
    const unsigned steps = Scaled(kStormSteps);
    std::vector<const Device *> devices = Openable();
    std::mutex mu;
    std::vector<std::pair<Client *, HANDLE>> handed;  // handles left for another thread to close
    std::vector<std::thread> threads;
    std::vector<std::string> names;
    for (size_t i = 0; i < devices.size(); ++i) {
        for (unsigned t = 0; t < kOpenersPerDevice; ++t) {
            Client &c = NewClient(*devices[i], uint32_t(i * kOpenersPerDevice + t + 1));
            names.push_back(std::string(devices[i]->name) + " opener " + std::to_string(t));
            threads.emplace_back([&, cp = &c] {
                Client &me = *cp;
                const DWORD access[] = {0, GENERIC_READ, GENERIC_WRITE, kReadWrite, 0xFFFFFFFFu};
                const DWORD share[] = {0, FILE_SHARE_READ, FILE_SHARE_WRITE, kShareAll, 0xFFFFFFFFu};
                std::vector<HANDLE> mine;
                for (unsigned s = 0; s < steps; ++s) {
                    switch (me.rng()() % 4) {
                    case 0: {
                        HANDLE h = me.Open(access[me.rng()() % 5], share[me.rng()() % 5]);
                        if (h != INVALID_HANDLE_VALUE) mine.push_back(h);
                        break;
                    }
                    case 1:
                        if (!mine.empty()) {
                            const size_t k = me.rng()() % mine.size();
                            HANDLE h = mine[k];
                            mine.erase(mine.begin() + k);
                            if (me.rng()() % 4 == 0) {
                                std::lock_guard<std::mutex> lk(mu);
                                handed.push_back({&me, h});
                            } else {
                                EXPECT_TRUE(me.Close(h));
                            }
                        } else {
                            std::pair<Client *, HANDLE> other{nullptr, nullptr};
                            {
                                std::lock_guard<std::mutex> lk(mu);
                                if (!handed.empty()) {
                                    other = handed.back();
                                    handed.pop_back();
                                }
                            }
                            if (other.first) {
                                EXPECT_TRUE(other.first->Close(other.second));
                            }
                        }
                        break;
                    default:
                        if (!mine.empty()) me.Step(mine[me.rng()() % mine.size()]);
                        break;
                    }
                }
                for (HANDLE h : mine) EXPECT_TRUE(me.Close(h));
                // Handles handed on are closed by the time the thread that handed them ends: one may hold
                // the two-wire bus, which every other client of the bus waits for.
                for (;;) {
                    std::pair<Client *, HANDLE> other{nullptr, nullptr};
                    {
                        std::lock_guard<std::mutex> lk(mu);
                        if (handed.empty()) break;
                        other = handed.back();
                        handed.pop_back();
                    }
                    EXPECT_TRUE(other.first->Close(other.second));
                }
            });
        }
    }
    for (size_t i = 0; i < threads.size(); ++i) Join(threads[i], names[i]);
    for (auto &p : handed) EXPECT_TRUE(p.first->Close(p.second));
    ExpectNoFaults();
    ExpectEveryDeviceServes();
}

// ---- Buffers that alias one another ---------------------------------------------------------------------
// The same block as in and out, an out buffer that starts inside the in record, a byte count that lies
// inside the in or the out buffer: every request either fails or succeeds without a sanitizer report or
// a move past the block, and every device still serves.
TEST_F(HostileStorm, AliasedBuffers) {
    const unsigned steps = Scaled(kStormSteps);
    constexpr DWORD kBlockBytes = 512;
    for (const Device *d : Openable()) {
        Client &c = NewClient(*d, 1);
        HANDLE h = c.Open(kReadWrite, kShareAll);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << d->name;
        std::mt19937 &rng = c.rng();
        for (unsigned s = 0; s < steps && !d->codes.empty(); ++s) {
            const Code &code = d->codes[rng() % d->codes.size()];
            if (code.blocks) continue;
            Block block(kBlockBytes);
            for (DWORD i = 0; i + sizeof(DWORD) <= kBlockBytes; i += sizeof(DWORD)) {
                const DWORD w = rng() % 2 ? rng() % 64 : 0;
                memcpy(block.data() + i, &w, sizeof w);
            }
            const DWORD inSize = std::min<DWORD>(std::max<DWORD>(code.inRecord, 1), kBlockBytes / 2);
            const DWORD shift = rng() % 3 == 0 ? 0 : DWORD(rng() % inSize);
            uint8_t *in = block.data(), *out = block.data() + shift;
            const DWORD outSize = std::min<DWORD>(std::max<DWORD>(code.outRecord, 1), kBlockBytes - shift);
            DWORD *returned = nullptr;
            DWORD returnedAt = 0;
            switch (rng() % 3) {
            case 0: returnedAt = rng() % (kBlockBytes - sizeof(DWORD)); break;
            default: break;
            }
            if (returnedAt) returned = reinterpret_cast<DWORD *>(block.data() + returnedAt);
            const std::string what = std::string(d->name) + " " + code.name + " with aliased buffers (out at in+" +
                                     std::to_string(shift) + ", count at +" + std::to_string(returnedAt) + ")";
            Call(h, what, code.code, in, inSize, out, outSize, returned);
        }
        EXPECT_TRUE(c.Close(h)) << d->name;
    }
    ExpectEveryDeviceServes();
}

// A disk read whose data lands on its own request record: the sectors (random bytes) overwrite the
// record, buffer pointers and counts included, while the request runs. The driver works from its copy:
// the read fills both buffers with exactly the sectors written, and nothing past them, and only the
// request's status is stored over them at its end.
TEST_F(HostileStorm, ADiskReadThatOverwritesItsOwnRecord) {
    std::mt19937 rng(seed_);
    for (const Device *d : Openable()) {
        if (!IsDisk(*d)) continue;
        SCOPED_TRACE(d->name);
        const DISK_INFO info = geometry_[d->name];
        const DWORD bytes = info.di_bytes_per_sect, start = info.di_total_sectors - 2;
        HANDLE h = OpenDevice(*d);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<uint8_t> sectors(2 * bytes);
        for (uint8_t &b : sectors) b = uint8_t(rng());
        auto request = [&](DWORD code, uint8_t *record, uint8_t *data) {
            SG_REQ req = {};
            req.sr_start = start;
            req.sr_num_sec = 2;
            req.sr_num_sg = 2;
            req.sr_sglist[0] = {data, bytes};
            req.sr_sglist[1] = {data + bytes, bytes};
            memcpy(record, &req, sizeof req);
            return Call(h, std::string(d->name) + (code == IOCTL_DISK_READ ? " read" : " write") +
                               " of two sectors", code, record, sizeof req, nullptr, 0);
        };
        Block record(sizeof(SG_REQ)), block(2 * bytes);
        ASSERT_TRUE(request(IOCTL_DISK_WRITE, record.data(), sectors.data()));
        ASSERT_TRUE(request(IOCTL_DISK_READ, block.data(), block.data()));
        // The request's status goes back into its record when it ends, over the data that landed there.
        const DWORD ok = ERROR_SUCCESS;
        memcpy(sectors.data() + offsetof(SG_REQ, sr_status), &ok, sizeof ok);
        std::string differs;
        for (size_t i = 0; i < block.size(); ++i)
            if (block.data()[i] != sectors[i]) differs += " " + std::to_string(i);
        EXPECT_EQ(differs, "") << "bytes read that differ from the ones written";
        Watchdog::Guard g(*dog_, std::string(d->name) + " CloseHandle");
        EXPECT_TRUE(CloseHandle(h));
    }
}

// ---- A handle used after the device it stands on is gone -------------------------------------------------
// The disks stand on the card hosts and the EEPROM on the two-wire bus: each host is deactivated under an
// open handle on the device above it, whose calls must then fail or succeed without a crash, and whose
// close must return.
TEST_F(HostileStorm, HandleOnADeviceWhoseBusIsGone) {
    struct Pair {
        const char *bus;
        const char *device;
    };
    const Pair pairs[] = {{"SHC1:", "DSK1:"}, {"SHC2:", "DSK2:"}, {"I2C1:", "EEP1:"}};
    const unsigned steps = Scaled(kStormSteps);
    for (const Pair &p : pairs) {
        const Device *d = nullptr;
        for (const Device &x : kDevices)
            if (strcmp(x.name, p.device) == 0) d = &x;
        ASSERT_NE(d, nullptr);
        Client &c = NewClient(*d, 7);
        HANDLE h = c.Open(kReadWrite, kShareAll);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << p.device;
        HANDLE bus = nullptr;
        for (const kv::DeviceInfo &info : kv::Devices())
            if (info.name == p.bus) bus = info.handle;
        ASSERT_NE(bus, nullptr) << p.bus;
        {
            Watchdog::Guard g(*dog_, std::string("DeactivateDevice(") + p.bus + ") under an open " + p.device);
            EXPECT_TRUE(DeactivateDevice(bus)) << p.bus;
        }
        for (unsigned s = 0; s < steps; ++s) c.Step(h);
        EXPECT_TRUE(c.Close(h)) << p.device;
    }
    ExpectNoFaults();
}

}  // namespace
