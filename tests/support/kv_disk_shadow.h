// A disk driven the way a file system drives it, against an in-memory copy of what it must hold.
//
// DiskShadow sends random scatter-gather requests to a disk handle ("DSKn:"): reads, writes and (on a
// flash disk) deletes of 1..maxSectors sectors, over 1..8 buffers of any lengths at any address, with
// guard bytes around every buffer, sometimes more buffer than the run needs, the request record itself
// sometimes at an odd address. Every byte read is compared with the copy; every byte outside the run
// (the guards, the buffer past the run, a write's own buffer) must be left alone.
//
// What a sector may hold follows what the driver said:
//  - written with success: exactly that data;
//  - a write that failed with a "refused" code (Options::refusedWriteCodes): what it held before;
//  - a write that failed otherwise: what it held before or the new data, nothing else (the first read
//    that succeeds settles which);
//  - deleted: anything;
//  - a read that failed with a loss code (Options::lossCodes, found sector by sector): anything, and a
//    read may fail, until it is written again.
// Reads that fail with other codes (a time-out) lose nothing: the sector must read back later.
#pragma once

#include <stdint.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ce_platform.h"

namespace kvtest {

// The seed of a randomized test: KV_SEED when it is set (to replay a failing run), otherwise a fresh
// one. It is printed on stderr and recorded as the test's "seed" property.
uint32_t TestSeed();
// An unsigned setting from the environment (a longer run outside the default suite), or the fallback.
unsigned EnvUnsigned(const char *name, unsigned fallback);

class DiskShadow {
public:
    struct Options {
        DWORD maxSectors = 256;         // longest run of one request
        DWORD maxBuffers = 8;           // scatter-gather buffers per request (at most 8)
        unsigned writePercent = 45;     // of the requests
        unsigned deletePercent = 0;     // of the requests (flash disks)
        unsigned edgePercent = 25;      // runs that end at a region's last sector
        unsigned overlongPercent = 15;  // requests whose buffers hold more than the run
        unsigned outOfRangePercent = 2; // runs past the disk's end, which must be refused
        bool wholeSectorBuffers = false;  // every buffer a whole number of sectors
        unsigned unreadablePercent = 0;   // writes with one byte of the run's buffers unreadable
        std::set<DWORD> lossCodes{ERROR_READ_FAULT};
        std::set<DWORD> refusedWriteCodes{ERROR_INVALID_PARAMETER};
    };

    struct Stats {
        unsigned reads = 0, writes = 0, deletes = 0;
        unsigned failedReads = 0, failedWrites = 0, refused = 0;
        uint64_t sectorsWritten = 0;  // by writes that succeeded
        unsigned lostSectors = 0;     // reported lost at the time
    };

    // A disk of 'sectors' sectors; the shadow covers 'regions' (start, count), the whole disk when empty.
    DiskShadow(DWORD sectors, DWORD sectorSize, uint32_t seed, const Options &options,
               std::vector<std::pair<DWORD, DWORD>> regions = {});

    // Takes what the disk holds now as the copy's starting point (a sector that does not read counts as
    // deleted: anything). Returns what went wrong, empty when nothing.
    std::string Adopt(HANDLE disk);
    // Writes every covered sector once, so that the copy starts fully known.
    std::string Fill(HANDLE disk);

    // One random request. Returns a description of what the disk did wrong, empty when nothing.
    std::string Step(HANDLE disk);
    // Reads every covered sector and compares it with the copy.
    std::string Verify(HANDLE disk);

    // Single requests with random buffers; the status is the request's Win32 result.
    std::string Read(HANDLE disk, DWORD start, DWORD count, DWORD *status = nullptr);
    std::string Write(HANDLE disk, DWORD start, DWORD count, DWORD *status = nullptr);
    std::string Delete(HANDLE disk, DWORD start, DWORD count, DWORD *status = nullptr);

    const Stats &stats() const { return stats_; }
    std::mt19937 &rng() { return rng_; }
    uint32_t seed() const { return seed_; }
    DWORD sectors() const { return sectors_; }
    // "seed S step N: <last request>", for failure messages.
    std::string Where() const;

private:
    enum class State : uint8_t { Known, Unsure, Free, Lost };
    struct Region {
        DWORD start, count;
        std::vector<uint8_t> data;  // count * sectorSize
        std::vector<State> state;
    };
    struct Buffers;

    Region *Find(DWORD sector);
    uint8_t *Data(DWORD sector);
    State &StateOf(DWORD sector);
    bool Covered(DWORD start, DWORD count);
    void PickRun(DWORD *start, DWORD *count);
    DWORD Overlong();  // extra buffer bytes past the run, usually none

    DWORD Send(HANDLE disk, DWORD code, DWORD start, DWORD count, Buffers &bufs);
    std::string CheckSector(DWORD sector, const uint8_t *got);
    std::string ReadInto(HANDLE disk, DWORD start, DWORD count, std::vector<uint8_t> *out, DWORD *status,
                         bool compare);
    void Localize(HANDLE disk, DWORD start, DWORD count);
    void MakeData(DWORD sector, uint8_t *out);

    DWORD sectors_, sectorSize_;
    uint32_t seed_;
    Options opt_;
    std::mt19937 rng_;
    std::vector<Region> regions_;
    std::map<DWORD, std::vector<std::vector<uint8_t>>> alternatives_;  // Unsure sectors' other candidate
    uint32_t generation_ = 0;
    unsigned step_ = 0;
    std::string last_;
    Stats stats_;
};

}  // namespace kvtest
