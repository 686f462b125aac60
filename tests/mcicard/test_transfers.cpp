// Sector transfers: chunking, bounds, caller buffers, bad requests, retries, the write stopped after a
// failed try and the writer's thread priority.
#include <atomic>
#include <thread>

#include "card_fixture.h"

using namespace cardtest;

namespace {

// Works on any command number in a log. Each comparison adds 0 or 1, so a command that was not
// sent gives 0.
unsigned CountOf(const std::vector<unsigned> &log, unsigned command) {
    unsigned n = 0;
    for (unsigned c : log) n += c == command;
    return n;
}

}  // namespace

class Transfers : public CardTest {
protected:
    // The card goes in before the driver loads, and the log is cleared last, so a test counts just
    // the commands its own requests cause. The ASSERT lines leave this function but not the test
    // that called it.
    void Start(unsigned slot = kSlotA) {
        card_ = &InsertCard(slot);
        ASSERT_NE(Load(slot), nullptr) << kv::LogText();
        disk_ = OpenDisk();
        ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
        card_->ClearCommandLog();
    }

public:
    // Returns the status of the request, 0 for success. It is public because the priority test's
    // thread calls it through a Transfers pointer, which protected access refuses even inside a
    // derived test. inSize can be made smaller than the record to send a truncated one.
    DWORD Request(DWORD code, SgRequest &r, DWORD *bytes = nullptr, DWORD inSize = sizeof(SG_REQ)) {
        // The record itself at an odd address.
        kvtest::OddBuffer record = kvtest::OddBuffer::Of(r.req);
        DWORD got = 0;
        return Ioctl(disk_, code, record.data(), inSize, nullptr, 0, bytes != nullptr ? bytes : &got);
    }

protected:
    sim::SdCard *card_ = nullptr;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
};

struct ChunkCase {
    DWORD sectors;
    // Sectors divided by 128, rounded up, since 128 * 512 bytes is 64 KiB: 128 sectors need one
    // command, 129 need two.
    unsigned commands;
};

class Chunks : public Transfers, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(Chunks, RunsOfSectorsGoIn64KiBCommands) {
    Start();
    const ChunkCase &c = GetParam();
    std::vector<uint8_t> data = Pattern(c.sectors * 512, c.sectors), back(data.size());
    SgRequest w(10, c.sectors);
    w.Add(data.data(), DWORD(data.size()));
    DWORD bytes = 0;
    EXPECT_EQ(Request(IOCTL_DISK_WRITE, w, &bytes), 0u);
    EXPECT_EQ(bytes, c.sectors * 512);
    // Writes are counted as CMD25 and reads as CMD18, so the log need not be cleared between the
    // two halves. A single sector is expected to use these commands as well.
    EXPECT_EQ(CountOf(card_->CommandLog(), 25), c.commands) << Commands(card_->CommandLog());
    SgRequest r(10, c.sectors);
    r.Add(back.data(), DWORD(back.size()));
    EXPECT_EQ(Request(DISK_IOCTL_READ, r), 0u);
    EXPECT_EQ(CountOf(card_->CommandLog(), 18), c.commands);
    EXPECT_EQ(back, data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Chunks,
                         ::testing::Values(ChunkCase{1, 1}, ChunkCase{128, 1}, ChunkCase{129, 2}, ChunkCase{256, 2}));

TEST_F(Transfers, TheLastSectorIsServedAndOneMoreIsRefusedBeforeAnythingIsSent) {
    Start();
    std::vector<uint8_t> data = Pattern(2 * 512, 3);
    SgRequest last(kSectors - 2, 2);
    last.Add(data.data(), DWORD(data.size()));
    EXPECT_EQ(Request(IOCTL_DISK_WRITE, last), 0u);
    // Drops the commands of the good write, so the empty log at the end speaks for both refused
    // requests.
    card_->ClearCommandLog();
    SgRequest beyond(kSectors - 1, 2);
    beyond.Add(data.data(), DWORD(data.size()));
    EXPECT_EQ(Request(IOCTL_DISK_WRITE, beyond), 27u);
    // Near 2^32 sectors the sum would wrap to a low sector.
    SgRequest wrap(0xFFFFFFFFu, 2);
    // In 32 bits 0xFFFFFFFF + 2 is 1, so a bound check on the wrapped sum would let this request
    // through.
    wrap.Add(data.data(), DWORD(data.size()));
    EXPECT_EQ(Request(IOCTL_DISK_READ, wrap), 27u);
    EXPECT_TRUE(card_->CommandLog().empty()) << Commands(card_->CommandLog());
}

TEST_F(Transfers, BuffersOf300And724BytesAreOneRunOnTheCard) {
    Start();
    std::vector<uint8_t> data = Pattern(1024, 4);
    std::vector<uint8_t> raw(1024 + 3);
    // The pieces sit at offsets 1..300 and 302..1025 with a spare byte between them, so they
    // cannot be taken as one block. The first sector is made of all 300 bytes of the first piece
    // and 212 of the second.
    memcpy(raw.data() + 1, data.data(), 300);
    memcpy(raw.data() + 302, data.data() + 300, 724);
    SgRequest w(40, 2);
    w.Add(raw.data() + 1, 300);
    w.Add(raw.data() + 302, 724);
    EXPECT_EQ(Request(IOCTL_DISK_WRITE, w), 0u);
    EXPECT_EQ(CountOf(card_->CommandLog(), 25), 1u);
    std::vector<uint8_t> stored(1024);
    card_->ReadData(40 * 512, stored.data(), stored.size());
    EXPECT_EQ(stored, data);
    std::vector<uint8_t> back(1027, 0);
    SgRequest r(40, 2);
    // The lengths are swapped against the write: the first buffer now takes a whole sector and 212
    // bytes of the next. A mistake at the buffer border therefore cannot cancel itself out between
    // write and read.
    r.Add(back.data() + 1, 724);
    r.Add(back.data() + 725, 300);
    EXPECT_EQ(Request(IOCTL_DISK_READ, r), 0u);
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1, back.begin() + 1025), data);
}

TEST_F(Transfers, BadRequestsAreRefusedWithSlotBsBusTakenAndGivenBack) {
    Start(kSlotB);
    std::vector<uint8_t> buf(4096);
    struct Case {
        const char *what;
        SgRequest req;
        // The record length passed to the driver, which can be less than the buffer count in the
        // record calls for.
        DWORD inSize;
    };
    std::vector<Case> cases;
    cases.push_back({"0 sectors", SgRequest(0, 0), sizeof(SG_REQ)});
    cases.back().req.Add(buf.data(), 512);
    cases.push_back({"null buffer", SgRequest(0, 1), sizeof(SG_REQ)});
    cases.back().req.Add(nullptr, 512);
    cases.push_back({"zero length", SgRequest(0, 2), sizeof(SG_REQ)});
    cases.back().req.Add(buf.data(), 512);
    cases.back().req.Add(buf.data() + 512, 0);
    cases.push_back({"9 buffers", SgRequest(0, 1), sizeof(SG_REQ)});
    for (int i = 0; i < 8; ++i) cases.back().req.Add(buf.data() + 512 * i, 512);
    // The count is set by hand over eight filled entries, so the record claims one buffer more
    // than was added.
    cases.back().req.req.sr_num_sg = 9;
    cases.push_back({"3 buffers in 36 bytes", SgRequest(0, 3), 36});
    for (int i = 0; i < 3; ++i) cases.back().req.Add(buf.data() + 512 * i, 512);

    // Opening by name joins the semaphore if it already exists, and the counts given here are then
    // ignored. Holding it makes the test look like another user of the bus.
    HANDLE sem = CreateSemaphoreW(nullptr, 1, 1, u"SPIMCIBusSemaphore");
    for (Case &c : cases) {
        // While another driver holds the bus the request waits for it: it is taken even for a bad one.
        ASSERT_EQ(WaitForSingleObject(sem, 0), WAIT_OBJECT_0);
        // ~0u marks a request still under way. The value is atomic because the thread writes it
        // while this one reads it.
        std::atomic<DWORD> result{~0u};
        std::thread t([&] { result = Request(DISK_IOCTL_WRITE, c.req, nullptr, c.inSize); });
        Sleep(100);
        // Must be sampled before the semaphore is released, because afterwards the request may
        // finish at any time. A request refused without waiting would have replaced the marker
        // during the 100 ms sleep.
        bool waited = result == ~0u || c.inSize < sizeof(SG_REQ);  // a short record never reaches the bus
        ReleaseSemaphore(sem, 1, nullptr);
        // Joining comes before the checks so that the result is final and the request has had its
        // chance to give the bus back. No ASSERT may stand between starting and joining: leaving
        // early would destroy a running std::thread and end the process.
        t.join();
        EXPECT_TRUE(waited) << c.what;
        EXPECT_EQ(result, 87u) << c.what;
        EXPECT_TRUE(BusSemaphoreFree()) << c.what;
    }
    CloseHandle(sem);
    for (unsigned command : card_->CommandLog()) {
        EXPECT_TRUE(command == 7) << Commands(card_->CommandLog());  // nothing beyond select / deselect
    }
}

struct RetryCase {
    bool write;
    // Failed tries before the card works again. With 5 the sixth try succeeds and nothing is
    // logged, with 6 the seventh succeeds after a "retry 6" message, and with 10 the request gives
    // up with the status below.
    unsigned failures;
    DWORD status;
    const char *message;  // expected in the log ("" : no retry message at all)
};

class Retries : public Transfers, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(Retries, FailedTriesAreRetriedUpToTen) {
    Start();
    const RetryCase &c = GetParam();
    std::vector<uint8_t> data = Pattern(16 * 512, 9), back(data.size());
    if (!c.write) {
        // A read needs known contents first, and they are put straight into the card so that the
        // driver's write path plays no part.
        card_->WriteData(200 * 512, data.data(), data.size());
    }
    card_->FailData(c.write, 1, c.failures, 3);
    kv::LogClear();
    SgRequest r(200, 16);
    r.Add(c.write ? data.data() : back.data(), DWORD(data.size()));
    EXPECT_EQ(Request(c.write ? IOCTL_DISK_WRITE : IOCTL_DISK_READ, r), c.status);
    if (*c.message == 0) {
        EXPECT_FALSE(kv::LogContains("retry")) << kv::LogText();
    } else {
        EXPECT_TRUE(kv::LogContains(c.message)) << kv::LogText();
    }
    if (c.status == 0) {
        std::vector<uint8_t> stored(data.size());
        card_->ReadData(200 * 512, stored.data(), stored.size());
        EXPECT_EQ(stored, data);
        if (!c.write) {
            EXPECT_EQ(back, data);
        }
    }
    // Every failed try ended the card's run with CMD12 before the next command.
    std::vector<unsigned> log = card_->CommandLog();
    // For each start command the scan stops at the next CMD12 or the next start, whichever comes
    // first. The log 25, 12, 25, 12 passes; 25, 25, 12 fails at the first 25, and so does a run
    // still open at the end of the log.
    unsigned start = c.write ? 25 : 18;
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i] == start) {
            size_t j = i + 1;
            while (j < log.size() && log[j] != 12 && log[j] != start) ++j;
            EXPECT_TRUE(j < log.size() && log[j] == 12) << Commands(log);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tries, Retries,
                         ::testing::Values(RetryCase{true, 5, 0, ""}, RetryCase{true, 6, 0, "WriteData : retry 6\r\n"},
                                           RetryCase{true, 10, 29, "WriteData : retry 10\r\n"},
                                           RetryCase{false, 5, 0, ""}, RetryCase{false, 6, 0, "ReadData : retry 6\r\n"},
                                           RetryCase{false, 10, 30, "ReadData : retry 10\r\n"}));

TEST_F(Transfers, AWriteFailingHalfWayLandsWhereItBelongs) {
    Start();
    std::vector<uint8_t> old = Pattern(256 * 512, 20), data = Pattern(128 * 512, 21);
    // Old data covers sectors 300..555 while the write covers 300..427. A retry that resumed at
    // the wrong sector would either leave old data in the first half or spill into the second.
    card_->WriteData(300 * 512, old.data(), old.size());
    // The first try's card refuses block 40 and keeps receiving.
    card_->FailData(true, 1, 1, 40);
    SgRequest w(300, 128);
    w.Add(data.data(), DWORD(data.size()));
    EXPECT_EQ(Request(IOCTL_DISK_WRITE, w), 0u);
    std::vector<uint8_t> stored(old.size());
    card_->ReadData(300 * 512, stored.data(), stored.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), stored.begin()));
    EXPECT_TRUE(std::equal(old.begin() + data.size(), old.end(), stored.begin() + data.size()));
}

TEST_F(Transfers, WritesRunAtPriority20AndRestoreTheCallersOnEveryExit) {
    Start();
    // Clocked mode and a slow programming time stretch the write, so that the 1 ms polling below
    // has time to see the raised priority.
    mci.mci1.SetMode(sim::Mci::Mode::Clocked);
    card_->SetProgramTimeUs(2000);
    struct Job {
        Transfers *self;
        SgRequest req;
        DWORD status;
        int before, after;
    };
    std::vector<uint8_t> data = Pattern(128 * 512, 30);
    // No failures takes the successful exit, ten failures the one that gives up with status 29.
    // The caller's priority has to come back on both.
    for (unsigned failures : {0u, 10u}) {
        card_->FailData(true, 1, failures, 0);
        Job job{this, SgRequest(0, 128), ~0u, 0, 0};
        job.req.Add(data.data(), DWORD(data.size()));
        HANDLE t = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                // A lambda without captures is needed for a plain thread function, so everything
                // goes through the job. The job lives on the test's stack, which holds because the
                // loop below waits for the thread to end.
                Job *j = static_cast<Job *>(p);
                j->before = CeGetThreadPriority(GetCurrentThread());
                j->status = j->self->Request(IOCTL_DISK_WRITE, j->req);
                j->after = CeGetThreadPriority(GetCurrentThread());
                return 0;
            },
            &job, 0, nullptr);
        ASSERT_NE(t, nullptr);
        bool seen20 = false;
        while (WaitForSingleObject(t, 0) == WAIT_TIMEOUT) {
            seen20 = seen20 || CeGetThreadPriority(t) == 20;
            Sleep(1);
        }
        CloseHandle(t);
        EXPECT_TRUE(seen20) << failures;
        EXPECT_EQ(job.status, failures == 0 ? 0u : 29u);
        // If the thread already ran at 20, neither seeing 20 nor finding it restored would prove
        // anything.
        EXPECT_NE(job.before, 20);
        EXPECT_EQ(job.after, job.before);
    }
}

// A write whose later buffer cannot be read is refused before anything is sent: the refusal says the
// request did nothing, so no sector of it may have been written.
TEST_F(Transfers, AWriteWithAnUnreadableLaterBufferIsRefusedBeforeAnythingIsSent) {
    Start();
    std::vector<uint8_t> old = Pattern(200 * 512, 40);
    card_->WriteData(uint64_t(300) * 512, old.data(), old.size());
    std::vector<uint8_t> first = Pattern(150 * 512, 41), second = Pattern(50 * 512, 42);
    // The bad byte is at 150 * 512 + 4000 = 80800 of the request, in its sector 157, counted from
    // 0. A first command of 128 sectors would lie wholly in the good buffer, so checking buffers
    // one command at a time would write sectors before finding it.
    kv::BadRangeAdd(second.data() + 4000, 1);
    SgRequest w(300, 200);
    w.Add(first.data(), DWORD(first.size()));
    w.Add(second.data(), DWORD(second.size()));
    unsigned written = card_->GetStats().blocksWritten;
    // Taken before the request so that caller buffers opened on the way to the refusal, such as
    // the readable first one, must be released again.
    long open = kv::Snapshot().n[kv::RES_CALLER_BUFFERS];
    EXPECT_EQ(Request(IOCTL_DISK_WRITE, w), DWORD(ERROR_INVALID_PARAMETER));
    kv::BadRangesClear();
    EXPECT_EQ(card_->GetStats().blocksWritten, written);
    EXPECT_EQ(kv::Snapshot().n[kv::RES_CALLER_BUFFERS], open);
    std::vector<uint8_t> stored(old.size());
    card_->ReadData(uint64_t(300) * 512, stored.data(), stored.size());
    EXPECT_EQ(stored, old);
}
