/*
 * Sends read, write and delete requests with randomized shapes to a disk device and keeps an
 * in-memory copy of chosen sector regions to judge the answers. Step picks a run and an operation;
 * Read and Write build a guarded scatter list in Buffers, pass it to Send, then check the guards
 * and the data. Checks return a string that is empty when nothing disagreed, while the device's
 * own status goes back separately. Each tracked sector has a state saying how far the copy can be
 * relied on: sectors start free, and contents are compared once a write, Fill or Adopt has made
 * them known. Random choices inside the class come from the one generator rng_, so adding or
 * reordering draws changes what a given seed replays.
 */
#include "kv_disk_shadow.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "ce_disk.h"
#include "kv_host.h"

namespace kvtest {

namespace {

constexpr size_t kGuard = 16;       // guard bytes before and after every buffer
constexpr uint8_t kCanary = 0xA5;   // what the guards and a read buffer hold before the request
constexpr DWORD kVerifyRun = 64;    // sectors per read when the whole copy is compared
constexpr size_t kTagBytes = 8;     // a written sector starts with its sector number and generation

// The format attribute makes the compiler check arguments against the format string. Results are
// cut at 511 characters, so a long buffer list can lose its tail in a message.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    return line;
}

// memcpy lets p have any alignment.
uint32_t Load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

// Base 0 lets KV_SEED be decimal, 0x hex or octal, so "0x10" gives 16. Without the variable a
// fresh seed is drawn, and printing and recording it is what lets a failed run be repeated.
uint32_t TestSeed() {
    const char *env = getenv("KV_SEED");
    uint32_t seed = env != nullptr ? (uint32_t)strtoul(env, nullptr, 0) : std::random_device{}();
    fprintf(stderr, "[ seed     ] KV_SEED=%u\n", seed);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

// An empty variable counts as unset and yields the fallback, while text that is not a number
// yields 0.
unsigned EnvUnsigned(const char *name, unsigned fallback) {
    const char *env = getenv(name);
    return env != nullptr && *env != '\0' ? (unsigned)strtoul(env, nullptr, 0) : fallback;
}

// The buffers of one request: each in its own block with guards on both sides, at a random misalignment.
struct DiskShadow::Buffers {
    // data points into block, past the front guard and the shift. Moving a One when the list grows
    // leaves the heap block where it is, so data stays valid.
    struct One {
        std::unique_ptr<uint8_t[]> block;
        uint8_t *data;
        DWORD length;
        size_t blockSize;
    };
    std::vector<One> list;
    // Bytes the request is meant to transfer. The buffers together may be longer, and the surplus
    // must stay untouched.
    DWORD runBytes = 0;

    // Cuts total bytes at random points into at most maxBuffers pieces. With total 1000 and cuts
    // 300 and 700 the buffers are 300, 400 and 300 bytes long. With whole set, cuts fall on sector
    // multiples: total 2048 with 512-byte sectors can be cut at 512, 1024 or 1536.
    void Make(std::mt19937 &rng, DWORD run, DWORD total, DWORD maxBuffers, DWORD sectorSize, bool whole) {
        runBytes = run;
        DWORD most = std::max<DWORD>(1, std::min<DWORD>(maxBuffers, MAX_SG_BUF));
        // One buffer per sector is the limit here. It also keeps the cut range below valid, since
        // a second buffer is possible only when total holds at least two sectors.
        if (whole) most = std::min<DWORD>(most, std::max<DWORD>(1, total / sectorSize));
        DWORD n = std::uniform_int_distribution<DWORD>(1, most)(rng);
        std::vector<DWORD> cuts;
        for (DWORD i = 1; i < n; ++i) {
            DWORD c = whole ? std::uniform_int_distribution<DWORD>(1, total / sectorSize - 1)(rng) * sectorSize
                            : std::uniform_int_distribution<DWORD>(1, total - 1)(rng);
            cuts.push_back(c);
        }
        std::sort(cuts.begin(), cuts.end());
        // Two equal cuts would make a zero-length buffer, so duplicates are merged and the list
        // may end up shorter than n.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        cuts.push_back(total);
        DWORD at = 0;
        for (DWORD c : cuts) {
            One b;
            b.length = c - at;
            size_t shift = std::uniform_int_distribution<int>(0, 3)(rng);
            // The shift bytes belong to the front guard: they hold the canary too and are checked
            // with it.
            b.blockSize = kGuard + shift + b.length + kGuard;
            b.block.reset(new uint8_t[b.blockSize]);
            memset(b.block.get(), kCanary, b.blockSize);
            b.data = b.block.get() + kGuard + shift;
            list.push_back(std::move(b));
            at = c;
        }
    }
    // Copies the run's bytes in (a write) or out (after a read).
    void Scatter(const uint8_t *from) {
        DWORD at = 0;
        for (One &b : list) {
            // Buffers wholly past the run get n = 0. The test before the subtraction keeps the
            // unsigned difference from wrapping once at exceeds runBytes.
            DWORD n = std::min(b.length, runBytes > at ? runBytes - at : 0);
            memcpy(b.data, from + at, n);
            at += b.length;
        }
    }
    void Gather(uint8_t *to) const {
        DWORD at = 0;
        for (const One &b : list) {
            DWORD n = std::min(b.length, runBytes > at ? runBytes - at : 0);
            memcpy(to + at, b.data, n);
            at += b.length;
        }
    }
    // Every byte the request must not touch: guards, and (when 'pastRun') buffer bytes past the run.
    std::string CheckUntouched(bool pastRun) const {
        DWORD at = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            const One &b = list[i];
            const uint8_t *end = b.data + b.length;
            for (const uint8_t *p = b.block.get(); p < b.block.get() + b.blockSize; ++p) {
                bool inside = p >= b.data && p < end;
                bool past = inside && at + DWORD(p - b.data) >= runBytes;
                if ((!inside || (pastRun && past)) && *p != kCanary) {
                    return Format("buffer %u of %u (%u bytes): byte %d %s was written", unsigned(i),
                                  unsigned(list.size()), unsigned(b.length), int(p - b.data),
                                  inside ? "past the run" : "outside the buffer");
                }
            }
            at += b.length;
        }
        return "";
    }
    // Lists each length with its address modulo 4, such as "300@1+212@0", so a failure tied to
    // alignment or to a split can be recognized from the message.
    std::string Describe() const {
        std::string s;
        for (const One &b : list) {
            s += Format("%s%u@%u", s.empty() ? "" : "+", unsigned(b.length), unsigned(uintptr_t(b.data) % 4));
        }
        return s;
    }
};

DiskShadow::DiskShadow(DWORD sectors, DWORD sectorSize, uint32_t seed, const Options &options,
                       std::vector<std::pair<DWORD, DWORD>> regions)
    : sectors_(sectors), sectorSize_(sectorSize), seed_(seed), opt_(options), rng_(seed) {
    // Without explicit regions the whole disk is copied, which costs as much memory as the disk
    // has bytes.
    if (regions.empty()) regions.push_back({0, sectors});
    for (const auto &r : regions) {
        Region region;
        region.start = r.first;
        // Clamps the region to the disk. On 1000 sectors, {900, 200} keeps 100 sectors and {1200,
        // 50} keeps none; the inner min stops the subtraction from wrapping in the second case.
        region.count = std::min(r.second, sectors - std::min(r.first, sectors));
        region.data.assign(size_t(region.count) * sectorSize, 0xFF);
        // Free means the 0xFF filler above is never held against what the disk returns.
        region.state.assign(region.count, State::Free);
        regions_.push_back(std::move(region));
    }
}

// Context for a failure message: the seed and step to replay, and the last request sent, which may
// be one of the single-sector reads made by Localize.
std::string DiskShadow::Where() const { return Format("seed %u step %u: %s", seed_, step_, last_.c_str()); }

// Subtracting the start avoids computing the region's end. If regions overlap, the first one
// listed wins. Returns null for a sector that is not copied.
DiskShadow::Region *DiskShadow::Find(DWORD sector) {
    for (Region &r : regions_) {
        if (sector >= r.start && sector - r.start < r.count) return &r;
    }
    return nullptr;
}

// The sector must lie in a region, since the result of Find is used unchecked; StateOf has the
// same precondition. Callers establish it through Covered, Find or by walking the regions.
uint8_t *DiskShadow::Data(DWORD sector) {
    Region *r = Find(sector);
    return r->data.data() + size_t(sector - r->start) * sectorSize_;
}

DiskShadow::State &DiskShadow::StateOf(DWORD sector) {
    Region *r = Find(sector);
    return r->state[sector - r->start];
}

// True when one region holds the whole run. For a region of 50 sectors at 100, a run at 140 may
// have up to 10. A run that crosses from one region into an adjacent one does not count as
// covered, so its contents are not compared.
bool DiskShadow::Covered(DWORD start, DWORD count) {
    Region *r = Find(start);
    return r != nullptr && count <= r->count - (start - r->start);
}

// The leading sector number and generation let a mismatch message say which write the found data
// came from, which exposes misplaced or stale sectors. The rest is random: a 512-byte sector takes
// 126 draws.
void DiskShadow::MakeData(DWORD sector, uint8_t *out) {
    memcpy(out, &sector, sizeof sector);
    memcpy(out + 4, &generation_, sizeof generation_);
    for (DWORD i = kTagBytes; i < sectorSize_; i += 4) {
        uint32_t v = rng_();
        memcpy(out + i, &v, std::min<DWORD>(4, sectorSize_ - i));
    }
}

// Extra buffer bytes beyond the run, or 0 when the percentage draw misses. In whole-sector mode
// the surplus is one or two full sectors, so that the last buffer also stays a sector multiple.
DWORD DiskShadow::Overlong() {
    if (std::uniform_int_distribution<unsigned>(0, 99)(rng_) >= opt_.overlongPercent) return 0;
    if (opt_.wholeSectorBuffers) return std::uniform_int_distribution<DWORD>(1, 2)(rng_) * sectorSize_;
    return std::uniform_int_distribution<DWORD>(1, 2 * sectorSize_)(rng_);
}

// The chosen region must have at least one sector and maxSectors must not be 0, because both
// length ranges start at 1.
void DiskShadow::PickRun(DWORD *start, DWORD *count) {
    std::uniform_int_distribution<size_t> which(0, regions_.size() - 1);
    const Region &r = regions_[which(rng_)];
    DWORD most = std::min(opt_.maxSectors, r.count);
    // Half the runs are short, as a file system's metadata updates are.
    DWORD n = rng_() % 2 ? std::uniform_int_distribution<DWORD>(1, std::min<DWORD>(8, most))(rng_)
                         : std::uniform_int_distribution<DWORD>(1, most)(rng_);
    DWORD s;
    if (std::uniform_int_distribution<unsigned>(0, 99)(rng_) < opt_.edgePercent) {
        // Ends the run exactly on the region's last sector, where off-by-one errors show: start
        // 100, count 50 and n 8 give sectors 142 to 149.
        s = r.start + r.count - n;
    } else {
        s = r.start + std::uniform_int_distribution<DWORD>(0, r.count - n)(rng_);
    }
    *start = s;
    *count = n;
}

// Returns the request's outcome as one code. When the call succeeds, the status in the record is
// the answer; when it fails, a nonzero record status takes precedence over the thread's last
// error.
DWORD DiskShadow::Send(HANDLE disk, DWORD code, DWORD start, DWORD count, Buffers &bufs) {
    SG_REQ req;
    memset(&req, 0, sizeof req);
    req.sr_start = start;
    req.sr_num_sec = count;
    req.sr_num_sg = DWORD(bufs.list.size());
    for (size_t i = 0; i < bufs.list.size(); ++i) {
        req.sr_sglist[i].sb_buf = bufs.list[i].data;
        req.sr_sglist[i].sb_len = bufs.list[i].length;
    }
    // Only the scatter entries in use are passed, not the full array.
    DWORD size = DWORD(offsetof(SG_REQ, sr_sglist) + bufs.list.size() * sizeof(SG_BUF));
    // The request record sits at an odd address now and then, as inside a packed structure.
    std::vector<uint8_t> record(size + 1);
    uint8_t *at = record.data() + (rng_() % 2);
    memcpy(at, &req, size);
    DWORD returned = 0;
    SetLastError(0);
    BOOL ok = DeviceIoControl(disk, code, at, size, nullptr, 0, &returned, nullptr);
    DWORD status;
    // The record may be misaligned, so the status is copied out rather than read through an SG_REQ
    // pointer.
    memcpy(&status, at + offsetof(SG_REQ, sr_status), sizeof status);
    if (ok) return status;
    if (status != 0) return status;
    DWORD last = GetLastError();
    // A failed call that left no code anywhere must still not look like ERROR_SUCCESS.
    return last != 0 ? last : ERROR_GEN_FAILURE;
}

// Compares one sector with the copy and returns a description of any difference. It can also
// change the copy, since an unsure sector is settled here. Free and lost sectors accept any
// content.
std::string DiskShadow::CheckSector(DWORD sector, const uint8_t *got) {
    State &st = StateOf(sector);
    uint8_t *want = Data(sector);
    switch (st) {
        case State::Free:
        case State::Lost:
            return "";
        case State::Known:
            break;
        case State::Unsure: {
            // A failed write left the old or the new data; the first good read settles which.
            if (memcmp(got, want, sectorSize_) != 0) {
                for (const auto &alt : alternatives_[sector]) {
                    if (memcmp(got, alt.data(), sectorSize_) == 0) {
                        // The disk turned out to hold a failed write's data, so the copy takes it
                        // over and the comparison below then succeeds.
                        memcpy(want, got, sectorSize_);
                        break;
                    }
                }
            }
            // Neither the old data nor that of any failed write matches: leave the switch and
            // report it, with the sector still unsure.
            if (memcmp(got, want, sectorSize_) != 0) break;
            alternatives_.erase(sector);
            st = State::Known;
            return "";
        }
    }
    if (memcmp(got, want, sectorSize_) == 0) return "";
    // The search needs no bound because memcmp has just shown that a byte differs.
    size_t first = 0;
    while (got[first] == want[first]) ++first;
    return Format("sector %u differs from byte %u: holds the data of sector %u generation %u, expected sector %u "
                  "generation %u%s",
                  unsigned(sector), unsigned(first), Load32(got), Load32(got + 4), Load32(want), Load32(want + 4),
                  st == State::Unsure ? " (or the failed write's data)" : "");
}

// A nonempty result means a check failed; a read the device refused returns "" with the code in
// *status and leaves *out as it was. With compare set, the whole run must lie in copied regions,
// because CheckSector looks up each sector.
std::string DiskShadow::ReadInto(HANDLE disk, DWORD start, DWORD count, std::vector<uint8_t> *out,
                                 DWORD *status, bool compare) {
    DWORD run = count * sectorSize_;
    DWORD total = run + Overlong();
    Buffers bufs;
    bufs.Make(rng_, run, total, opt_.maxBuffers, sectorSize_, opt_.wholeSectorBuffers);
    last_ = Format("read %u+%u into %s", unsigned(start), unsigned(count), bufs.Describe().c_str());
    ++stats_.reads;
    *status = Send(disk, IOCTL_DISK_READ, start, count, bufs);
    // Checked before the status, so a failed read must respect the guards too. Bytes inside the
    // run are exempt, as a failed read may have filled part of them.
    std::string bad = bufs.CheckUntouched(true);
    if (!bad.empty()) return bad;
    if (*status != ERROR_SUCCESS) {
        ++stats_.failedReads;
        return "";
    }
    // If the driver reports success but leaves part of the run unwritten, the canary bytes are
    // gathered here and show up as a difference in a compared sector.
    out->assign(run, 0);
    bufs.Gather(out->data());
    if (!compare) return "";
    for (DWORD i = 0; i < count; ++i) {
        std::string why = CheckSector(start + i, out->data() + size_t(i) * sectorSize_);
        if (!why.empty()) return why;
    }
    return "";
}

// A read reported a lost sector: find which, one sector at a time.
void DiskShadow::Localize(HANDLE disk, DWORD start, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        std::vector<uint8_t> one;
        DWORD status = 0;
        ReadInto(disk, start + i, 1, &one, &status, false);
        // A sector already lost is skipped so that lostSectors counts it once until a write or
        // delete gives it a new state.
        if (opt_.lossCodes.count(status) != 0 && StateOf(start + i) != State::Lost) {
            StateOf(start + i) = State::Lost;
            ++stats_.lostSectors;
        }
    }
}

// Failures whose code is not in lossCodes change no state; the caller learns of them through
// *status.
std::string DiskShadow::Read(HANDLE disk, DWORD start, DWORD count, DWORD *status) {
    DWORD st = 0;
    std::vector<uint8_t> got;
    bool inside = Covered(start, count);
    std::string why = ReadInto(disk, start, count, &got, &st, inside);
    if (status != nullptr) *status = st;
    if (!why.empty()) return why;
    // Widened to 64 bits because start + count can wrap: 0xFFFFFFFF + 2 would become 1 and seem to
    // be inside the disk.
    if (!inside) {
        // Past the disk's end the request must be refused; a run elsewhere is not covered by the copy.
        if (uint64_t(start) + count > sectors_ && st == ERROR_SUCCESS) return "a read past the disk's end succeeded";
        return "";
    }
    // The code covers the whole run, so each sector is read by itself before any is marked lost.
    // The run is covered at this point, which Localize relies on for its state lookups.
    if (st != ERROR_SUCCESS && opt_.lossCodes.count(st) != 0) Localize(disk, start, count);
    return "";
}

// Sends fresh data, then updates the copy from the outcome: success makes sectors known, a refusal
// leaves them alone, and another failure makes known ones unsure.
std::string DiskShadow::Write(HANDLE disk, DWORD start, DWORD count, DWORD *status) {
    DWORD run = count * sectorSize_;
    DWORD total = run + Overlong();
    // A new generation for each attempt, failed ones included, keeps the data of successive writes
    // to a sector apart.
    ++generation_;
    std::vector<uint8_t> data(run);
    for (DWORD i = 0; i < count; ++i) MakeData(start + i, data.data() + size_t(i) * sectorSize_);
    Buffers bufs;
    bufs.Make(rng_, run, total, opt_.maxBuffers, sectorSize_, opt_.wholeSectorBuffers);
    bufs.Scatter(data.data());
    last_ = Format("write %u+%u (generation %u) from %s", unsigned(start), unsigned(count), unsigned(generation_),
                   bufs.Describe().c_str());
    // Sometimes one byte of the run cannot be read by the driver's guarded copies.
    bool unreadable = opt_.unreadablePercent > 0 && std::uniform_int_distribution<unsigned>(0, 99)(rng_) <
                                                        opt_.unreadablePercent;
    if (unreadable) {
        // The position counts within the run, so the surplus is never chosen and the write has to
        // meet the bad byte. Position 350 in buffers of 300 and 400 becomes offset 50 of the
        // second.
        DWORD at = std::uniform_int_distribution<DWORD>(0, run - 1)(rng_);
        for (const Buffers::One &b : bufs.list) {
            if (at < b.length) {
                kv::BadRangeAdd(b.data + at, 1);
                break;
            }
            at -= b.length;
        }
        last_ += " with an unreadable byte";
    }
    ++stats_.writes;
    DWORD st = Send(disk, IOCTL_DISK_WRITE, start, count, bufs);
    if (unreadable) {
        // Cleared before either way out, so the mark cannot affect later requests.
        kv::BadRangesClear();
        if (st == ERROR_SUCCESS) return "a write from an unreadable buffer succeeded";
    }
    if (status != nullptr) *status = st;
    std::string bad = bufs.CheckUntouched(true);
    if (!bad.empty()) return bad;
    std::vector<uint8_t> after(run);
    bufs.Gather(after.data());
    // The driver must treat a write's buffers as input, whether the write succeeded or not.
    if (after != data) return "the write changed its own buffer";

    bool pastEnd = uint64_t(start) + count > sectors_;
    if (pastEnd) {
        if (st == ERROR_SUCCESS) return "a write past the disk's end succeeded";
        ++stats_.refused;
        return "";  // refused: nothing changes
    }
    if (st == ERROR_SUCCESS) stats_.sectorsWritten += count;
    else ++stats_.failedWrites;
    // For these codes the write is taken to have touched nothing, so the old contents stay
    // binding.
    bool refused = st != ERROR_SUCCESS && opt_.refusedWriteCodes.count(st) != 0;
    if (refused) ++stats_.refused;
    for (DWORD i = 0; i < count; ++i) {
        DWORD s = start + i;
        // Sectors outside the regions have no copy to update, and a run may be partly inside one.
        if (Find(s) == nullptr || refused) continue;
        const uint8_t *now = data.data() + size_t(i) * sectorSize_;
        State &state = StateOf(s);
        if (st == ERROR_SUCCESS) {
            // Success overrides any earlier state, so a lost or free sector becomes known again
            // and is compared from now on.
            memcpy(Data(s), now, sectorSize_);
            state = State::Known;
            alternatives_.erase(s);
        } else if (state == State::Known || state == State::Unsure) {
            // A failed run may have been written in part, so each sector keeps its own candidates.
            // After repeated failures the old data and each failed attempt's data are all
            // acceptable.
            alternatives_[s].emplace_back(now, now + sectorSize_);
            state = State::Unsure;
        }
        // A free or lost sector may hold anything already.
    }
    return "";
}

// One call covers one run. Here the status comes from the call's result and the last error alone.
std::string DiskShadow::Delete(HANDLE disk, DWORD start, DWORD count, DWORD *status) {
    DELETE_SECTOR_INFO info{sizeof(DELETE_SECTOR_INFO), start, count};
    last_ = Format("delete %u+%u", unsigned(start), unsigned(count));
    ++stats_.deletes;
    DWORD returned = 0;
    SetLastError(0);
    BOOL ok = DeviceIoControl(disk, IOCTL_DISK_DELETE_SECTORS, &info, sizeof info, nullptr, 0, &returned, nullptr);
    DWORD st = ok ? ERROR_SUCCESS : GetLastError();
    if (status != nullptr) *status = st;
    if (uint64_t(start) + count > sectors_) {
        return ok ? "a delete past the disk's end succeeded" : "";
    }
    // Deleted sectors may hold anything, whether the delete said it worked or not.
    for (DWORD i = 0; i < count; ++i) {
        if (Find(start + i) == nullptr) continue;
        StateOf(start + i) = State::Free;
        alternatives_.erase(start + i);
    }
    return "";
}

// One random operation. With deletePercent 10 and writePercent 50, a dice of 0 to 9 deletes, 10 to
// 59 writes and 60 to 99 reads.
std::string DiskShadow::Step(HANDLE disk) {
    ++step_;
    DWORD start, count;
    unsigned dice = std::uniform_int_distribution<unsigned>(0, 99)(rng_);
    if (std::uniform_int_distribution<unsigned>(0, 99)(rng_) < opt_.outOfRangePercent) {
        DWORD back = std::uniform_int_distribution<DWORD>(0, std::min<DWORD>(8, sectors_))(rng_);
        start = sectors_ - back;
        // At least one sector more than remains, so the run always crosses the end: on 1000
        // sectors, back 3 and 2 extra give start 997 and count 5.
        count = back + std::uniform_int_distribution<DWORD>(1, 8)(rng_);
    } else {
        PickRun(&start, &count);
    }
    if (dice < opt_.deletePercent) return Delete(disk, start, count);
    if (dice < opt_.deletePercent + opt_.writePercent) return Write(disk, start, count);
    return Read(disk, start, count);
}

// Reads back all regions and compares them. Unsure sectors may be settled on the way, but none is
// marked lost here: losses must already have been recorded by Read.
std::string DiskShadow::Verify(HANDLE disk) {
    for (const Region &r : regions_) {
        for (DWORD at = r.start; at < r.start + r.count; at += kVerifyRun) {
            DWORD n = std::min(kVerifyRun, r.start + r.count - at);
            std::vector<uint8_t> got;
            DWORD status = 0;
            std::string why = ReadInto(disk, at, n, &got, &status, true);
            if (!why.empty()) return "verify: " + why;
            if (status == ERROR_SUCCESS) continue;
            // One sector at a time: only a sector reported lost may fail to read.
            for (DWORD s = at; s < at + n; ++s) {
                why = ReadInto(disk, s, 1, &got, &status, true);
                if (!why.empty()) return "verify: " + why;
                // A free sector may fail too, since nothing is claimed about it.
                if (status != ERROR_SUCCESS && StateOf(s) != State::Lost && StateOf(s) != State::Free) {
                    return Format("verify: sector %u does not read (error %u) and was never reported lost",
                                  unsigned(s), unsigned(status));
                }
            }
        }
    }
    return "";
}

// Takes the disk's present contents as the expected ones, without comparing them to the old copy.
std::string DiskShadow::Adopt(HANDLE disk) {
    for (Region &r : regions_) {
        for (DWORD at = r.start; at < r.start + r.count; at += kVerifyRun) {
            DWORD n = std::min(kVerifyRun, r.start + r.count - at);
            // Set before the read, so a run that fails to read stays free and is left out of later
            // comparisons.
            for (DWORD s = at; s < at + n; ++s) StateOf(s) = State::Free;
            std::vector<uint8_t> got;
            DWORD status = 0;
            std::string why = ReadInto(disk, at, n, &got, &status, false);
            if (!why.empty()) return "adopt: " + why;
            if (status != ERROR_SUCCESS) continue;
            for (DWORD s = at; s < at + n; ++s) {
                memcpy(Data(s), got.data() + size_t(s - at) * sectorSize_, sectorSize_);
                StateOf(s) = State::Known;
            }
        }
    }
    return "";
}

// Writes every region through Write, which makes its sectors known. Unlike Step, it treats any
// failed write as an error. maxSectors must not be 0, or the loop would not advance.
std::string DiskShadow::Fill(HANDLE disk) {
    for (const Region &r : regions_) {
        for (DWORD at = r.start; at < r.start + r.count; at += opt_.maxSectors) {
            DWORD n = std::min(opt_.maxSectors, r.start + r.count - at);
            DWORD status = 0;
            std::string why = Write(disk, at, n, &status);
            if (!why.empty()) return "fill: " + why;
            if (status != ERROR_SUCCESS) return Format("fill: %s failed with %u", last_.c_str(), unsigned(status));
        }
    }
    return "";
}

}  // namespace kvtest
