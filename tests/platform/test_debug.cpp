// The debug log: formatted output, thread safety, DEBUGCHK, zone-gated messages and zone overrides.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ce_platform.h"
#include "kv_host.h"

extern "C" {
// The module's debug record: its name, its zone names by zone number, and a mask with all zones
// off. A failed DEBUGCHK prints this name in front of its message.
DBGPARAM dpCurSettings = {u"kvtest", {u"Init", u"Error"}, 0};
}

namespace {

// A zone number is the index of its name in dpCurSettings and its bit in the mask, so zone 1 is
// switched on by 1u << 1 = 2.
const ULONG kZoneInit = 0;
const ULONG kZoneError = 1;

class DebugLog : public ::testing::Test {
protected:
    // The log and the mask are shared by the whole process, so each test resets both instead of
    // relying on the one before.
    void SetUp() override {
        kv::LogClear();
        dpCurSettings.ulZoneMask = 0;
    }
};

TEST_F(DebugLog, PrintsFormattedTextAsUtf8WithoutAddingAnything) {
    NKDbgPrintfW(u"SPI%d: %s %hs 0x%08X", 1, u"wide", "narrow", 0xBEEFu);
    NKDbgPrintfW(u" caf\u00E9\r\n");
    OutputDebugStringW(u"[out]");
    // The three outputs follow each other directly, so any line end has to come from the caller.
    // The one character U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(kv::LogText(), "SPI1: wide narrow 0x0000BEEF caf\xC3\xA9\r\n[out]");
}

TEST_F(DebugLog, CountContainsAndClear) {
    NKDbgPrintfW(u"abab-ab");
    EXPECT_TRUE(kv::LogContains("b-a"));
    EXPECT_FALSE(kv::LogContains("ba-"));
    // "abab-ab" has "ab" at offsets 0, 2 and 5.
    EXPECT_EQ(kv::LogCount("ab"), 3u);
    EXPECT_EQ(kv::LogCount("aba"), 1u);  // occurrences do not overlap
    // An empty pattern counts as no match, not as one at every position.
    EXPECT_EQ(kv::LogCount(""), 0u);
    kv::LogClear();
    EXPECT_EQ(kv::LogText(), "");
}

TEST_F(DebugLog, EchoCopiesToStderr) {
    kv::LogSetEcho(true);
    ::testing::internal::CaptureStderr();
    NKDbgPrintfW(u"echoed %d\r\n", 5);
    std::string echoed = ::testing::internal::GetCapturedStderr();
    // SetUp does not reset the echo, so it is turned off here or later tests would write to stderr
    // too.
    kv::LogSetEcho(false);
    EXPECT_EQ(echoed, "echoed 5\r\n");
    EXPECT_EQ(kv::LogText(), "echoed 5\r\n");
}

// Many threads print long lines at once; every line must come out whole.
TEST_F(DebugLog, ConcurrentPrintsDoNotInterleave) {
    const int threads = 8, linesEach = 200;
    const std::u16string payload(64, u'p');
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &payload] {
            // The payload is captured by reference, which holds because the threads are joined
            // before it goes out of scope; t is copied because the loop changes it.
            for (int i = 0; i < linesEach; ++i) NKDbgPrintfW(u"<%02d:%04d:%s>\r\n", t, i, payload.c_str());
        });
    }
    // The log is read only after all threads have ended, so it holds all 1600 lines.
    for (std::thread &th : pool) th.join();

    // next[t] is the line number expected from thread t; a lost, repeated or reordered line breaks
    // the match.
    std::vector<int> next(threads, 0);
    std::istringstream lines(kv::LogText());
    // getline removes the "\n" but leaves the "\r", so the expected tail ends with it.
    std::string line, tail = std::string(64, 'p') + ">\r";
    int total = 0;
    while (std::getline(lines, line)) {
        int t = -1, i = -1;
        // Fatal, like the range check after it, because t is about to index next.
        ASSERT_EQ(sscanf(line.c_str(), "<%2d:%4d:", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        EXPECT_EQ(i, next[t]++) << line;  // each thread's lines in its own order
        // The prefix "<tt:iiii:" is 1 + 2 + 1 + 4 + 1 = 9 characters, so the payload starts at
        // offset 9.
        EXPECT_EQ(line.substr(9), tail) << line;
        ++total;
    }
    EXPECT_EQ(total, threads * linesEach);
}

TEST_F(DebugLog, FailedCheckPrintsItsPlaceAndExecutionGoesOn) {
    bool reached = false;
    DEBUGCHK(2 + 2 == 4);
    EXPECT_EQ(kv::LogText(), "");
    // Must stay directly above the failing check, whose line number it works out as its own plus
    // one.
    const int line = __LINE__ + 1;
    DEBUGCHK(2 + 2 == 5);
    reached = true;
    EXPECT_TRUE(reached);
    EXPECT_EQ(kv::LogText(), "kvtest: DEBUGCHK failed in file " __FILE__ " at line " + std::to_string(line) + " \r\n");
}

TEST_F(DebugLog, DebugBreakLogsAndReturns) {
    DebugBreak();
    DebugBreak();
    EXPECT_EQ(kv::LogText(), "DebugBreak\r\nDebugBreak\r\n");
}

int g_evaluated = 0;
// Counts its own calls, so the printed number shows how many message arguments have been
// evaluated: with both zones on, init gets 1 and error gets 2.
int Evaluated() { return ++g_evaluated; }

TEST_F(DebugLog, MessagesAreGatedByTheZoneMask) {
    struct Case {
        ULONG mask;
        const char *expected;
    } cases[] = {
        {0, ""},
        {1u << kZoneInit, "init 1\r\n"},
        {1u << kZoneError, "error 1\r\n"},
        {(1u << kZoneInit) | (1u << kZoneError), "init 1\r\nerror 2\r\n"},
    };
    for (const Case &c : cases) {
        kv::LogClear();
        g_evaluated = 0;
        dpCurSettings.ulZoneMask = c.mask;
        // The inner parentheses carry the format and its arguments through the macro as one
        // argument.
        DEBUGMSG(DEBUGZONE(kZoneInit), (u"init %d\r\n", Evaluated()));
        DEBUGMSG(DEBUGZONE(kZoneError), (u"error %d\r\n", Evaluated()));
        EXPECT_EQ(kv::LogText(), c.expected) << "mask " << c.mask;
        // The arguments of a message that is off are not evaluated.
        EXPECT_EQ(g_evaluated, static_cast<int>(kv::LogCount("\r\n"))) << "mask " << c.mask;
    }
}

// ---- Zone overrides from the registry ---------------------------------------------------------

const char kZonesImage[] =
    "[HKEY_LOCAL_MACHINE\\DebugZones]\r\n"
    "\"kvtest\"=dword:0000000C\r\n"
    "\"textual\"=\"0x0000000C\"\r\n"
    "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"=dword:00000003\r\n";

// Differs from the registry values 0xC and 0x3, so a kept mask can be told from a replaced one.
const ULONG kInitialMask = 0x1;

class DebugZones : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(kv::RegLoadText(kZonesImage, &err)) << err;
    }
    // A record with the given name (cut to its array, so a 32-character name has no terminator) and a
    // zone name right behind it.
    static DBGPARAM Record(const std::u16string &name) {
        DBGPARAM p = {};
        // Writes at most the array's length: a shorter name is padded with zeros, a 32-character
        // name fills it with no terminator.
        wcsncpy(p.lpszName, name.c_str(), _countof(p.lpszName));
        // A lookup running past a full name would search for 32 'a's followed by "Init", miss the
        // value and leave the mask at 1 instead of 3.
        wcscpy(p.rglpszZones[0], u"Init");
        p.ulZoneMask = kInitialMask;
        return p;
    }
};

TEST_F(DebugZones, RegistryValueReplacesTheMask) {
    struct Case {
        std::u16string name;
        ULONG mask;
    } cases[] = {
        {u"kvtest", 0xC},
        {u"KVTEST", 0xC},                      // value names are case-insensitive
        {u"textual", kInitialMask},            // not a DWORD: ignored
        {u"absent", kInitialMask},
        {std::u16string(32, u'a'), 0x3},       // a full-length name ends at its array
    };
    for (const Case &c : cases) {
        DBGPARAM p = Record(c.name);
        kv::Resources before = kv::Snapshot();
        // The result is TRUE in every row, including those where no usable value is found; only
        // the mask tells them apart.
        EXPECT_TRUE(RegisterDbgZones(nullptr, &p));
        EXPECT_EQ(p.ulZoneMask, c.mask) << kv::Narrow(c.name.c_str());
        EXPECT_EQ(kv::Snapshot(), before) << kv::ResourceDiff(before, kv::Snapshot());
    }
}

TEST_F(DebugZones, NoZonesKeyKeepsTheMask) {
    // Empties the registry loaded by SetUp, so the zones key itself is absent, not just the value.
    kv::RegClear();
    DBGPARAM p = Record(u"kvtest");
    EXPECT_TRUE(RegisterDbgZones(nullptr, &p));
    EXPECT_EQ(p.ulZoneMask, kInitialMask);
}

TEST_F(DebugZones, FailingRegistryCallsKeepTheMaskAndReleaseTheKey) {
    // The first site fails before a key is open, the second after, so the second pass shows that
    // the key is closed on the error path.
    const char *sites[] = {"RegOpenKeyExW", "RegQueryValueExW"};
    for (const char *site : sites) {
        DBGPARAM p = Record(u"kvtest");
        kv::Resources before = kv::Snapshot();
        kv::FaultFailNth(site, 1);
        EXPECT_TRUE(RegisterDbgZones(nullptr, &p));
        // Proves that the call was reached and failed, so the kept mask is due to the fault.
        EXPECT_TRUE(kv::FaultFired()) << site;
        EXPECT_EQ(p.ulZoneMask, kInitialMask) << site;
        EXPECT_EQ(kv::Snapshot(), before) << site << ": " << kv::ResourceDiff(before, kv::Snapshot());
        kv::FaultReset();
    }
}

TEST_F(DebugZones, NullRecordIsRefused) { EXPECT_FALSE(RegisterDbgZones(nullptr, nullptr)); }

}  // namespace
