// A hostile protocol and a hostile peer against the miniport, through the NDIS stand-in: every object
// it answers and random ones, queried and set with buffers of every length around the answer (heap
// blocks of exactly the stated length, so a write past one trips the sanitizer), null and odd-address
// buffers; sends of empty, oversized, finely split and mis-stated packets; requests and sends while
// resets run; a peer sending runts, giants, frames whose length field lies and floods, also during the
// halt. Afterwards the miniport still sends and receives intact frames.
//
// KV_SEED replays one seed; KV_HOSTILE_STEPS raises the number of random requests.
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "emacb.h"
#include "kv_hostile.h"
#include "miniport_fixture.h"

namespace miniporttest {
namespace {

constexpr ULONG kHugeLength = 64 * 1024;  // far more than any answer, and really that long
constexpr BYTE kFill = 0xC3;              // what the caller's buffer holds before the call
constexpr ULONG kUntouched = 0xA5A5A5A5u; // the counts before the call
constexpr ULONG kMulticastBytes = 384;
constexpr ULONG kMaxFrame = 1514;
constexpr unsigned kDefaultSteps = 400;

// The query answers' sizes (0: the multicast list, whose size is its count).
struct Answer {
    NDIS_OID oid;
    ULONG size;
};
const Answer kAnswers[] = {
    {0x00010101, 164}, {0x00010102, 4}, {0x00010103, 4}, {0x00010104, 4}, {0x00010105, 4}, {0x00010106, 4},
    {0x00010107, 4},   {0x00010108, 4}, {0x00010109, 4}, {0x0001010A, 4}, {0x0001010B, 4}, {0x0001010C, 4},
    {0x0001010D, 26},  {0x0001010E, 4}, {0x0001010F, 4}, {0x00010110, 4}, {0x00010111, 4}, {0x00010112, 4},
    {0x00010113, 4},   {0x00010114, 4}, {0x00010115, 4}, {0x00010116, 4}, {0x00020101, 4}, {0x00020102, 4},
    {0x00020103, 4},   {0x00020104, 4}, {0x00020105, 4}, {0x0002020D, 4}, {0x01010101, 6}, {0x01010102, 6},
    {0x01010103, 0},   {0x01010104, 4}, {0x01020101, 4}, {0x01020102, 4}, {0x01020103, 4}, {0x01020201, 4},
    {0x01020202, 4},   {0x01020203, 4}, {0x01020204, 4}, {0x01020205, 4}, {0x01020206, 4}, {0x01020207, 4},
};
constexpr NDIS_OID kPacketFilter = 0x0001010E, kLookahead = 0x0001010F, kMulticast = 0x01010103;

const Answer *FindAnswer(NDIS_OID oid) {
    for (const Answer &a : kAnswers)
        if (a.oid == oid) return &a;
    return nullptr;
}

// A caller's buffer: a heap block of exactly the stated length (none for a null buffer), or one byte
// more with the buffer starting at its odd second byte.
struct CallerBuffer {
    enum Kind { kNull, kExact, kOdd };
    CallerBuffer(Kind kind, ULONG length) : kind_(kind), length_(length) {
        if (kind == kNull) return;
        block_.reset(new BYTE[length + (kind == kOdd ? 1 : 0) + 1]);  // never a zero-size block
        memset(block_.get(), kFill, length + (kind == kOdd ? 1 : 0) + 1);
    }
    void *Data() { return kind_ == kNull ? nullptr : block_.get() + (kind_ == kOdd ? 1 : 0); }
    const BYTE *Bytes() const { return block_.get() + (kind_ == kOdd ? 1 : 0); }
    ULONG Length() const { return length_; }
    // True when none of the buffer's bytes changed.
    bool Untouched() const {
        if (kind_ == kNull) return true;
        for (ULONG i = 0; i < length_; i++)
            if (Bytes()[i] != kFill) return false;
        return true;
    }
    static const char *Name(Kind k) { return k == kNull ? "null" : k == kOdd ? "odd" : "exact"; }

private:
    Kind kind_;
    ULONG length_;
    std::unique_ptr<BYTE[]> block_;
};

class HostileNicTest : public MiniportTest {
protected:

    std::string Where(const char *call, NDIS_OID oid, const char *kind, ULONG length) {
        char text[128];
        snprintf(text, sizeof text, "%s oid 0x%08lX %s buffer length %lu (seed %u)", call, (unsigned long)oid, kind,
                 (unsigned long)length, run_.seed);
        return text;
    }

    // The lengths tried around an answer of size bytes.
    std::vector<ULONG> Lengths(ULONG size) {
        std::vector<ULONG> l = {0, 1, size, size + 1, size + 3, kHugeLength, ULONG(run_.rng() % 512)};
        if (size > 1) l.push_back(size - 1);
        return l;
    }

    void QueryOne(NDIS_OID oid, CallerBuffer::Kind kind, ULONG length) {
        const std::string where = Where("Query", oid, CallerBuffer::Name(kind), length);
        SCOPED_TRACE(where);
        CallerBuffer buf(kind, length);
        ULONG written = kUntouched, needed = kUntouched;
        NDIS_STATUS st;
        {
            kvtest::CallWatchdog::Guard g(run_.watchdog, where);
            st = kvndis::Query(adapter, oid, buf.Data(), length, &written, &needed);
        }
        const Answer *a = FindAnswer(oid);
        if (!a) {
            EXPECT_EQ(st, NDIS_STATUS_INVALID_OID);
            EXPECT_TRUE(buf.Untouched());
            return;
        }
        const ULONG size = a->oid == kMulticast ? multicastCount_ * MAC_ADDRESS_LENGTH : a->size;
        EXPECT_EQ(needed, size);
        const ULONG usable = kind == CallerBuffer::kNull ? 0 : length;
        if (usable < size) {
            EXPECT_EQ(st, NDIS_STATUS_INVALID_LENGTH);
            EXPECT_EQ(written, kUntouched);
            EXPECT_TRUE(buf.Untouched());
        } else {
            EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(written, size);
        }
    }

    void SetOne(NDIS_OID oid, CallerBuffer::Kind kind, ULONG length) {
        const std::string where = Where("Set", oid, CallerBuffer::Name(kind), length);
        SCOPED_TRACE(where);
        CallerBuffer buf(kind, length);
        if (kind != CallerBuffer::kNull)
            for (ULONG i = 0; i < length; i++) static_cast<BYTE *>(buf.Data())[i] = BYTE(run_.rng());
        ULONG read = kUntouched, needed = kUntouched;
        NDIS_STATUS st;
        {
            kvtest::CallWatchdog::Guard g(run_.watchdog, where);
            st = kvndis::Set(adapter, oid, buf.Data(), length, &read, &needed);
        }
        const ULONG usable = kind == CallerBuffer::kNull ? 0 : length;
        switch (oid) {
        case kPacketFilter:
            EXPECT_EQ(needed, 4u);
            if (usable < 4) {
                EXPECT_EQ(st, NDIS_STATUS_INVALID_LENGTH);
                EXPECT_EQ(read, kUntouched);
            } else {
                EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
                EXPECT_EQ(read, 4u);
            }
            break;
        case kLookahead:
            EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
            break;
        case kMulticast:
            if (length > kMulticastBytes) {
                EXPECT_EQ(st, NDIS_STATUS_MULTICAST_FULL);
            } else if (kind == CallerBuffer::kNull && length > 0) {
                EXPECT_EQ(st, NDIS_STATUS_INVALID_LENGTH);
            } else {
                EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
                multicastCount_ = length / MAC_ADDRESS_LENGTH;
            }
            break;
        default:
            EXPECT_EQ(st, NDIS_STATUS_INVALID_OID);
            EXPECT_EQ(read, kUntouched);
        }
    }

    // An object identifier: a known one, a neighbour of one, or any.
    NDIS_OID RandomOid() {
        const Answer &a = kAnswers[run_.rng() % (sizeof kAnswers / sizeof kAnswers[0])];
        switch (run_.rng() % 4) {
        case 0: return a.oid + 1;
        case 1: return a.oid ^ 0x80000000u;
        case 2: return NDIS_OID(run_.rng());
        default: return a.oid;
        }
    }

    // A good frame each way: the miniport still serves.
    void ExpectServes(BYTE tag) {
        SCOPED_TRACE("still serves, seed " + std::to_string(run_.seed));
        std::vector<BYTE> f = Frame(200 + tag, tag);
        PNDIS_PACKET p = Packet({f});
        const size_t sentBefore = wire->SentCount();
        EXPECT_EQ(kvndis::Send(adapter, p), NDIS_STATUS_PENDING);
        ASSERT_TRUE(kv::WaitUntil([&] { return StatusOf(p) == NDIS_STATUS_SUCCESS; }));
        ASSERT_TRUE(WaitSent(sentBefore + 1));
        EXPECT_EQ(wire->Sent().back(), f);
        const size_t received = kvndis::ReceiveCount(adapter);
        std::vector<BYTE> in = Frame(300 + tag, BYTE(tag + 1));
        wire->Inject(in);
        ASSERT_TRUE(kv::WaitUntil([&] { return kvndis::ReceiveCount(adapter) > received; }));
        EXPECT_EQ(kvndis::Receives(adapter).back().Frame(), in);
    }

    kvtest::HostileRun run_{"ethmac hostile"};
    ULONG multicastCount_ = 0;
};

const CallerBuffer::Kind kKinds[] = {CallerBuffer::kNull, CallerBuffer::kExact, CallerBuffer::kOdd};

TEST_F(HostileNicTest, EveryAnswerAtEveryLength) {
    Load();
    Connect();
    for (const Answer &a : kAnswers)
        for (ULONG length : Lengths(a.size ? a.size : 12))
            for (CallerBuffer::Kind kind : kKinds) QueryOne(a.oid, kind, length);
    ExpectServes(1);
}

TEST_F(HostileNicTest, EverySetAtEveryLength) {
    Load();
    Connect();
    for (NDIS_OID oid : {kPacketFilter, kLookahead, kMulticast, NDIS_OID(0x00010101), NDIS_OID(0x01010102)})
        for (ULONG length : Lengths(oid == kMulticast ? kMulticastBytes : 4))
            for (CallerBuffer::Kind kind : kKinds) {
                SetOne(oid, kind, length);
                QueryOne(kMulticast, CallerBuffer::kExact, kMulticastBytes);
            }
    ExpectServes(2);
}

TEST_F(HostileNicTest, NullBufferNamingALengthIsRefused) {
    Load();
    ULONG read = kUntouched, needed = kUntouched, written = kUntouched;
    EXPECT_EQ(kvndis::Query(adapter, 0x00010102, nullptr, 4, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 4u);
    EXPECT_EQ(written, kUntouched);
    EXPECT_EQ(kvndis::Set(adapter, kPacketFilter, nullptr, 4, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(read, kUntouched);
    EXPECT_EQ(kvndis::Set(adapter, kMulticast, nullptr, 12, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(kvndis::Query(adapter, kMulticast, nullptr, 0, &written, &needed), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(needed, 0u);
}

TEST_F(HostileNicTest, RandomRequests) {
    Load();
    Connect();
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps);
    for (unsigned i = 0; i < steps; i++) {
        const NDIS_OID oid = run_.rng() % 3 == 0 ? (run_.rng() % 2 ? kMulticast : kPacketFilter) : RandomOid();
        const CallerBuffer::Kind kind = kKinds[run_.rng() % 3];
        const std::vector<ULONG> lengths = Lengths(run_.rng() % 2 ? 4 : ULONG(run_.rng() % 400));
        const ULONG length = lengths[run_.rng() % lengths.size()];
        if (run_.rng() % 2)
            QueryOne(oid, kind, length);
        else
            SetOne(oid, kind, length);
        if (HasFailure()) break;
    }
    ExpectServes(3);
}

// Packets the miniport must refuse, and the ones at the edges it must send exactly.
TEST_F(HostileNicTest, HostilePackets) {
    Load();
    Connect();
    std::vector<BYTE> big = Frame(kMaxFrame, 4);
    std::vector<std::vector<BYTE>> tiny;
    for (BYTE b : big) tiny.push_back({b});
    std::vector<std::vector<BYTE>> tooMany = tiny;
    tooMany.push_back({0x55});
    struct Row {
        const char *name;
        std::vector<std::vector<BYTE>> chunks;
        long total;
        bool sent;
    };
    const Row rows[] = {
        {"no buffers", {}, -1, false},
        {"one empty buffer", {{}}, -1, false},
        {"65535 bytes", {std::vector<BYTE>(65535, 1)}, -1, false},
        {"1515 bytes stated 1514", {Frame(kMaxFrame + 1, 5)}, long(kMaxFrame), false},
        {"1514 one-byte buffers", tiny, -1, true},
        {"1515 one-byte buffers stated 1514", tooMany, long(kMaxFrame), false},
        {"100 bytes stated 0", {Frame(100, 6)}, 0, false},
        {"empty stated 60", {{}}, 60, false},
        {"100 bytes stated 2 GiB", {Frame(100, 7)}, long(0x7FFFFFFF), false},
        {"13 bytes", {Frame(13, 8)}, -1, false},
        {"14 bytes", {Frame(14, 9)}, -1, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PNDIS_PACKET p = Packet(row.chunks, row.total);
        const size_t before = wire->SentCount();
        NDIS_STATUS st;
        {
            kvtest::CallWatchdog::Guard g(run_.watchdog, std::string("Send ") + row.name);
            st = kvndis::Send(adapter, p);
        }
        if (row.sent) {
            EXPECT_EQ(st, NDIS_STATUS_PENDING);
            ASSERT_TRUE(kv::WaitUntil([&] { return StatusOf(p) == NDIS_STATUS_SUCCESS; }));
            ASSERT_TRUE(WaitSent(before + 1));
            std::vector<BYTE> whole;
            for (const auto &c : row.chunks) whole.insert(whole.end(), c.begin(), c.end());
            whole.resize(std::max<size_t>(whole.size(), 60), 0);
            EXPECT_EQ(wire->Sent().back(), whole);
        } else {
            EXPECT_EQ(st, NDIS_STATUS_FAILURE);
            EXPECT_EQ(StatusOf(p), NDIS_STATUS_FAILURE);
            Sleep(5);
            EXPECT_EQ(wire->SentCount(), before);
        }
        ExpectServes(BYTE(10 + (&row - rows)));
    }
}

// A peer sending runts, giants, frames whose length field lies and floods larger than the ring.
TEST_F(HostileNicTest, HostilePeer) {
    Load();
    Connect();
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps) / 4;
    for (unsigned i = 0; i < steps; i++) {
        const unsigned what = run_.rng() % 5;
        kvtest::CallWatchdog::Guard g(run_.watchdog, "peer step " + std::to_string(i) + " kind " + std::to_string(what));
        switch (what) {
        case 0: wire->Inject(std::vector<BYTE>(run_.rng() % 14, BYTE(i))); break;                 // runt
        case 1: wire->Inject(std::vector<BYTE>(kMaxFrame + 1 + run_.rng() % 9000, BYTE(i))); break;  // giant
        case 2: {
            static const uint32_t kLies[] = {0, 1, 13, 14, 1515, 1536, 0x1FFF, 0xFFFFFFFFu};
            emac->OverrideNextLength(kLies[run_.rng() % (sizeof kLies / sizeof kLies[0])]);
            wire->Inject(Frame(14 + run_.rng() % 1500, BYTE(i)));
            break;
        }
        case 3: wire->InjectBurst(Frame(14 + run_.rng() % 1500, BYTE(i)), 1 + run_.rng() % 40); break;  // flood
        default: wire->Inject(Frame(14 + run_.rng() % 1500, BYTE(i))); break;
        }
        if (run_.rng() % 8 == 0) kvndis::CheckForHang(adapter);
    }
    // Every frame the client got is one the peer could have sent: a header and at most 1500 bytes.
    for (const kvndis::Receive &r : kvndis::Receives(adapter)) {
        EXPECT_EQ(r.header.size(), 14u);
        EXPECT_LE(r.lookahead.size(), kMaxFrame - 14);
        EXPECT_EQ(r.packetSize, r.lookahead.size());
    }
    kvndis::ClearRecords(adapter);
    ExpectServes(4);
}

// Requests, sends and a peer's frames while the cable comes and goes (each check then resets the
// adapter), then a halt with the peer still sending, and a new bind that serves.
TEST_F(HostileNicTest, RequestsAndSendsDuringResetAndHalt) {
    Load();
    Connect();
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::mt19937 prng(run_.seed + 1);
        while (!stop) {
            wire->Inject(Frame(14 + prng() % 1500, BYTE(prng())));
            Sleep(1);
        }
    });
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps) / 4;
    for (unsigned i = 0; i < steps && !HasFailure(); i++) {
        kvtest::CallWatchdog::Guard g(run_.watchdog, "reset step " + std::to_string(i));
        switch (run_.rng() % 4) {
        case 0: wire->Plug(run_.rng() % 2 == 0); break;
        case 1: kvndis::CheckForHang(adapter); break;
        case 2: QueryOne(RandomOid(), kKinds[run_.rng() % 3], ULONG(run_.rng() % 200)); break;
        default: {
            PNDIS_PACKET p = Packet({Frame(14 + run_.rng() % 1500, BYTE(i))});
            kvndis::Send(adapter, p);
        }
        }
    }
    wire->Plug(true);
    {
        kvtest::CallWatchdog::Guard g(run_.watchdog, "halt with the peer sending");
        kvndis::UnbindAdapter(adapter);
    }
    stop = true;
    peer.join();
    NDIS_STATUS st = 0;
    adapter = kvndis::InitializeAdapter("EMACB1", {NdisMedium802_3}, &st);
    ASSERT_NE(adapter, nullptr) << std::hex << st;
    Connect();
    ExpectServes(5);
}

// Sends in bursts while the controller underruns and overruns at random and the peer floods: every
// send completes exactly once, and what the peer got is what succeeded, in order.
TEST_F(HostileNicTest, EverySendCompletesOnceThroughUnderrunsAndOverruns) {
    std::mutex lock;
    std::map<PNDIS_PACKET, unsigned> completions;
    kvndis::SetSendCompleteHandler([&](NDIS_HANDLE, PNDIS_PACKET p, NDIS_STATUS) {
        std::lock_guard<std::mutex> g(lock);
        completions[p]++;
    });
    Load();
    Connect();
    std::vector<PNDIS_PACKET> sent;
    const unsigned steps = kvtest::HostileSteps(kDefaultSteps) / 2;
    for (unsigned i = 0; i < steps; i++) {
        kvtest::CallWatchdog::Guard g(run_.watchdog, "fault step " + std::to_string(i));
        switch (run_.rng() % 6) {
        case 0: emac->UnderrunFrame(1 + run_.rng() % 4); break;
        case 1: emac->OverrunNext(); break;
        case 2: wire->InjectBurst(Frame(14 + run_.rng() % 1500, BYTE(i)), 1 + run_.rng() % 20); break;
        default: {
            PNDIS_PACKET p = Packet({Frame(14 + run_.rng() % 1500, BYTE(i))});
            sent.push_back(p);
            kvndis::Send(adapter, p);
        }
        }
    }
    const bool done = kv::WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        for (PNDIS_PACKET p : sent)
            if (completions[p] == 0) return false;
        return true;
    });
    kvndis::SetSendCompleteHandler({});
    EXPECT_TRUE(done) << "a send never completed, seed " << run_.seed;
    for (size_t i = 0; i < sent.size(); i++) EXPECT_LE(completions[sent[i]], 1u) << "send " << i;
    // An overrun still armed takes the next frame.
    wire->Inject(Frame(100, 0x77));
    Sleep(20);
    ExpectServes(6);
}

}  // namespace
}  // namespace miniporttest
