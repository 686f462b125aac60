// Wide strings: formatting, scanning, compare/copy edge cases and the code-page conversions.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ce_platform.h"

namespace {

// Fills buffers before a call, so a cell that still holds it afterwards was not written.
const WCHAR kSentinel = u'#';
// swprintf is called here without a size, so the buffer must hold the longest expected text with
// its terminator; a new case has to stay below this length.
const size_t kBufferChars = 256;

// Makes wide text printable in failure messages. It converts from c_str, so whatever follows an
// embedded terminator is lost; tests that care about those cells compare the u16string itself.
std::string Show(const std::u16string &s) { return kv::Narrow(s.c_str()); }

// ---- Formatting -------------------------------------------------------------------------------

struct FormatCase {
    const char *what;
    // Each case has its own argument types, so the call is wrapped in a lambda that fills the
    // buffer and hands back swprintf's result.
    std::function<int(WCHAR *)> format;
    std::u16string expected;
};

// Size prefixes cut the argument: 0x18000 as %hd keeps 0x8000, which is -32768, 65537 as %hu keeps
// 1, and 200 as %hhd is -56. The cases that follow a 64-bit value with other arguments show that
// it takes its full width from the argument list; otherwise the 5 and the string would be read
// from the wrong place. A negative star width justifies to the left, and a negative star precision
// counts as none given. Plain %s is wide and %S narrow.
const FormatCase kFormatCases[] = {
    {"signed decimal", [](WCHAR *b) { return swprintf(b, u"%d|%i", -42, 7); }, u"-42|7"},
    {"most negative int", [](WCHAR *b) { return swprintf(b, u"%d", INT32_MIN); }, u"-2147483648"},
    {"unsigned long of all ones", [](WCHAR *b) { return swprintf(b, u"%lu", 0xFFFFFFFFul); }, u"4294967295"},
    {"hex lower, upper, alternate", [](WCHAR *b) { return swprintf(b, u"%x %X %#x %#X %#x", 0xabcu, 0xabcu, 255u, 255u, 0u); },
     u"abc ABC 0xff 0XFF 0"},
    {"zero padded register", [](WCHAR *b) { return swprintf(b, u"%08X", 0xBEEFu); }, u"0000BEEF"},
    {"left justified", [](WCHAR *b) { return swprintf(b, u"[%-5d]", 42); }, u"[42   ]"},
    {"right justified negative", [](WCHAR *b) { return swprintf(b, u"[%5d]", -42); }, u"[  -42]"},
    {"zero pad after sign", [](WCHAR *b) { return swprintf(b, u"%05d", -42); }, u"-0042"},
    {"plus and space flags", [](WCHAR *b) { return swprintf(b, u"%+d|% d|%+d", 5, 5, -5); }, u"+5| 5|-5"},
    {"integer precision", [](WCHAR *b) { return swprintf(b, u"[%.3d][%.0d][%6.3d]", 7, 0, 7); }, u"[007][][   007]"},
    {"octal", [](WCHAR *b) { return swprintf(b, u"%o %#o", 8u, 8u); }, u"10 010"},
    {"short and char sizes", [](WCHAR *b) { return swprintf(b, u"%hd %hu %hhx %hhd", 0x18000, 65537, 0x1FF, 200); },
     u"-32768 1 ff -56"},
    {"64-bit", [](WCHAR *b) { return swprintf(b, u"%I64d %lld %I64u", -9000000000LL, 9000000000LL, UINT64_MAX); },
     u"-9000000000 9000000000 18446744073709551615"},
    {"64-bit hex", [](WCHAR *b) { return swprintf(b, u"%llX", 0x123456789ABCDEFull); }, u"123456789ABCDEF"},
    {"argument after a 64-bit one", [](WCHAR *b) { return swprintf(b, u"%lld %d %s", 1LL << 40, 5, u"x"); },
     u"1099511627776 5 x"},
    {"wide %s, narrow %hs", [](WCHAR *b) { return swprintf(b, u"%s/%hs", u"wide", "narrow"); }, u"wide/narrow"},
    {"%S narrow, %ls wide", [](WCHAR *b) { return swprintf(b, u"%S/%ls", "n", u"w"); }, u"n/w"},
    {"narrow UTF-8", [](WCHAR *b) { return swprintf(b, u"%hs", "caf\xC3\xA9"); }, u"caf\u00E9"},
    {"null strings", [](WCHAR *b) { return swprintf(b, u"%s %hs", (const WCHAR *)nullptr, (const char *)nullptr); },
     u"(null) (null)"},
    {"string precision", [](WCHAR *b) { return swprintf(b, u"%.3s|%.2hs", u"abcdef", "xyz"); }, u"abc|xy"},
    {"string width", [](WCHAR *b) { return swprintf(b, u"[%6s][%-4s]", u"ab", u"cd"); }, u"[    ab][cd  ]"},
    {"star width", [](WCHAR *b) { return swprintf(b, u"[%*d][%-*d][%*d]", 4, 7, 3, 8, -3, 1); }, u"[   7][8  ][1  ]"},
    {"star precision", [](WCHAR *b) { return swprintf(b, u"%.*s|%.*s", 2, u"abcd", -1, u"ef"); }, u"ab|ef"},
    {"characters", [](WCHAR *b) { return swprintf(b, u"%c%hc%C%lc[%3c]", u'W', 'n', 'm', u'w', u'x'); }, u"Wnmw[  x]"},
    {"percent", [](WCHAR *b) { return swprintf(b, u"100%%"); }, u"100%"},
    {"pointer", [](WCHAR *b) { return swprintf(b, u"%p %p", (void *)0x1234ABCD, (void *)nullptr); }, u"1234ABCD 00000000"},
};

TEST(WideFormat, Conversions) {
    for (const FormatCase &c : kFormatCases) {
        WCHAR buf[kBufferChars];
        int n = c.format(buf);
        EXPECT_EQ(Show(buf), Show(c.expected)) << c.what;
        // The count leaves the terminator out, so it equals the length of the expected text.
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.what;
    }
}

struct SnCase {
    size_t count;
    // The number of characters written, or -1 when the text does not fit into count.
    int result;
    std::u16string written;  // the buffer afterwards, sentinel included
};

TEST(WideFormat, SnwprintfLimits) {
    // The first entry gives its length because the text has a terminator in the middle; built from
    // the bare literal it would end after abc and lose the four sentinels.
    const SnCase cases[] = {
        {8, 3, std::u16string(u"abc\0####", 8)},  // fits: terminated
        {3, 3, u"abc#####"},                      // exact fit: no terminator, count returned
        {2, -1, u"ab######"},                     // too small: cut, no terminator
        {0, -1, u"########"},                     // nothing may be written
    };
    for (const SnCase &c : cases) {
        // The buffer has exactly eight cells, the largest count in the table, so comparing all of
        // it shows both what was written and what was left alone.
        std::u16string buf(8, kSentinel);
        int n = _snwprintf(&buf[0], c.count, u"%s", u"abc");
        EXPECT_EQ(n, c.result) << "count " << c.count;
        EXPECT_EQ(buf, c.written) << "count " << c.count;
    }
}

// The limit of 1024 includes the terminator: of 2048 characters 1023 are kept, cell 1023 gets the
// zero, and cell 1024, the extra one in the buffer, must still hold the sentinel.
TEST(WideFormat, WsprintfStopsAtItsLimit) {
    const size_t limit = 1024;
    std::u16string longText(2 * limit, u'a');
    std::u16string buf(limit + 1, kSentinel);
    EXPECT_EQ(wsprintfW(&buf[0], u"%s", longText.c_str()), static_cast<int>(limit - 1));
    EXPECT_EQ(buf[limit - 1], 0);
    EXPECT_EQ(buf[limit], kSentinel);
}

// ---- Scanning ---------------------------------------------------------------------------------

struct ScanCase {
    const char *what;
    // Returns text rather than values so that cases with different field types and counts fit one
    // table.
    std::function<std::string()> run;  // the result and the fields, as text
    std::string expected;
};

// Puts the return value first and the fields after it, separated by blanks: a count of 2 with 42
// and -17 gives "2 42 -17".
std::string Fields(int n, const std::vector<std::string> &fields) {
    std::string s = std::to_string(n);
    for (const std::string &f : fields) s += " " + f;
    return s;
}

// The first number in the expected text is swscanf's result, the count of fields stored. It is -1
// when the input ends before anything was converted, and 0 when the first field does not match. A
// suppressed field is not counted, but reading one is enough to turn the -1 into 0. Cases that
// pass no fields check the count alone.
const ScanCase kScanCases[] = {
    {"decimal", [] { int a = 0, b = 0; int n = swscanf(u"  42 -17", u"%d %d", &a, &b);
                     return Fields(n, {std::to_string(a), std::to_string(b)}); }, "2 42 -17"},
    {"decimal width", [] { int a = 0, b = 0; int n = swscanf(u"12345", u"%2d%d", &a, &b);
                           // The width stops the first number after two digits and the second
                           // takes up the rest.
                           return Fields(n, {std::to_string(a), std::to_string(b)}); }, "2 12 345"},
    {"unsigned long", [] { DWORD a = 0; int n = swscanf(u"4294967295", u"%lu", &a);
                           return Fields(n, {std::to_string(a)}); }, "1 4294967295"},
    {"hex with widths", [] { DWORD a = 0, b = 0, c = 0; int n = swscanf(u"DEADbeef12", u"%4x%4X%2lx", &a, &b, &c);
                             // The widths split the run of digits into DEAD, beef and 12, which
                             // are 57005, 48879 and 18 in decimal.
                             return Fields(n, {std::to_string(a), std::to_string(b), std::to_string(c)}); },
     "3 57005 48879 18"},
    {"hex prefix", [] { DWORD a = 0; int n = swscanf(u"0x1F", u"%x", &a); return Fields(n, {std::to_string(a)}); },
     "1 31"},
    {"base from prefix", [] { int a = 0, b = 0, c = 0; int n = swscanf(u"0x10 010 10", u"%i %i %i", &a, &b, &c);
                              // %i picks the base from the prefix: 0x10 is 16, 010 is octal 8 and
                              // 10 stays ten.
                              return Fields(n, {std::to_string(a), std::to_string(b), std::to_string(c)}); },
     "3 16 8 10"},
    {"short stores 16 bits", [] { struct { WORD w; WORD guard; } v = {0, 0x5A5A};
                                  // 0x12345 keeps its low 16 bits, 0x2345 or 9029; the guard,
                                  // 0x5A5A or 23130, changes if the store is wider than a WORD.
                                  int n = swscanf(u"12345", u"%hx", &v.w);
                                  return Fields(n, {std::to_string(v.w), std::to_string(v.guard)}); },
     "1 9029 23130"},
    {"char stores 8 bits", [] { BYTE v[2] = {0, 0x5A}; int n = swscanf(u"1ff", u"%hhx", &v[0]);
                                // 0x1ff keeps ff, 255, and the neighbouring byte 0x5A must still
                                // print as 90.
                                return Fields(n, {std::to_string(v[0]), std::to_string(v[1])}); },
     "1 255 90"},
    {"64-bit", [] { LONGLONG a = 0, b = 0; int n = swscanf(u"-9000000000 9000000001", u"%lld %I64d", &a, &b);
                    return Fields(n, {std::to_string(a), std::to_string(b)}); },
     "2 -9000000000 9000000001"},
    {"suppressed field", [] { int a = 0, b = 0; int n = swscanf(u"1 2 3", u"%d %*d %d", &a, &b);
                              return Fields(n, {std::to_string(a), std::to_string(b)}); }, "2 1 3"},
    {"wide and narrow strings", [] { WCHAR w[8] = {}; char c[8] = {}; int n = swscanf(u"name value", u"%s %hs", w, c);
                                     return Fields(n, {Show(w), c}); }, "2 name value"},
    {"string width", [] { WCHAR a[8] = {}, b[8] = {}; int n = swscanf(u"abcdef", u"%3s%s", a, b);
                          return Fields(n, {Show(a), Show(b)}); }, "2 abc def"},
    {"sets", [] { WCHAR a[8] = {}, b[8] = {}, c[8] = {}; int n = swscanf(u"abc123;rest", u"%[a-z]%[0-9];%s", a, b, c);
                  return Fields(n, {Show(a), Show(b), Show(c)}); }, "3 abc 123 rest"},
    {"negated set", [] { WCHAR k[8] = {}, v[8] = {}; int n = swscanf(u"key=va l;x", u"%[^=]=%[^;]", k, v);
                         // Unlike %s, a set does not stop at a blank, so the value keeps the one
                         // inside it and ends at the semicolon.
                         return Fields(n, {Show(k), Show(v)}); }, "2 key va l"},
    {"set with no match", [] { WCHAR a[8] = {}; int n = swscanf(u"123", u"%[a-z]", a); return Fields(n, {}); }, "0"},
    {"characters keep spaces", [] { WCHAR a = 0, b = 0; int n = swscanf(u" x", u"%c%c", &a, &b);
                                    // %c does not skip leading blanks: 32 is the space and 120 the
                                    // x.
                                    return Fields(n, {std::to_string(a), std::to_string(b)}); }, "2 32 120"},
    {"count of characters read", [] { int a = 0, n1 = -1, n2 = -1; WCHAR s[8] = {};
                                      // %n stores the characters consumed so far, 2 after the
                                      // number and 6 after the word, and does not add to the
                                      // returned count.
                                      int n = swscanf(u"12 abc", u"%d%n %s%n", &a, &n1, s, &n2);
                                      return Fields(n, {std::to_string(n1), std::to_string(n2)}); }, "2 2 6"},
    {"empty input", [] { int a = 0; return Fields(swscanf(u"", u"%d", &a), {}); }, "-1"},
    {"blank input", [] { int a = 0; return Fields(swscanf(u"   ", u"%d", &a), {}); }, "-1"},
    {"input ends after a field", [] { int a = 0, b = 0; return Fields(swscanf(u"5", u"%d %d", &a, &b), {}); }, "1"},
    {"ends after a suppressed field", [] { int a = 0; return Fields(swscanf(u"5", u"%*d %d", &a), {}); }, "0"},
    {"not a number", [] { int a = 0; return Fields(swscanf(u"abc", u"%d", &a), {}); }, "0"},
    {"literal mismatch", [] { int a = 0, b = 0; return Fields(swscanf(u"1,2", u"%d;%d", &a, &b), {}); }, "1"},
    {"percent literal", [] { int a = 0; int n = swscanf(u"50 %", u"%d%%", &a); return Fields(n, {std::to_string(a)}); },
     "1 50"},
};

TEST(WideScan, Conversions) {
    for (const ScanCase &c : kScanCases) EXPECT_EQ(c.run(), c.expected) << c.what;
}

// The widths are needed because the byte pairs follow each other without a separator. The size
// prefixes match the GUID members, 32, 16 and 8 bits, so that no store spills into the next
// member.
const WCHAR kGuidFormat[] = u"{%08lx-%04hx-%04hx-%02hhx%02hhx-%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx}";

// Returns the number of fields read, 11 for a full GUID. The closing brace comes after the last
// field, so the count does not tell whether it matched. Fields after a mismatch keep what the
// caller put there.
int ScanGuid(const WCHAR *text, GUID &g) {
    return swscanf(text, kGuidFormat, &g.Data1, &g.Data2, &g.Data3, &g.Data4[0], &g.Data4[1], &g.Data4[2],
                   &g.Data4[3], &g.Data4[4], &g.Data4[5], &g.Data4[6], &g.Data4[7]);
}

TEST(WideScan, GuidString) {
    GUID g = {};
    ASSERT_EQ(ScanGuid(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", g), 11);
    // A GUID is 4 + 2 + 2 + 8 bytes without padding, so comparing the raw memory is enough.
    const GUID expected = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
    EXPECT_EQ(memcmp(&g, &expected, sizeof g), 0);
}

// The count shows where the scan stopped: XX breaks the third field and leaves 2, text that ends
// after the second also leaves 2, and without the opening brace nothing is read. The last text has
// the three leading numbers and six of the eight bytes, so 9.
TEST(WideScan, MalformedGuidStopsAtTheFault) {
    struct Case {
        const WCHAR *text;
        int fields;
    } cases[] = {
        {u"{6B29FC40-CA47-XX67-B31D-00DD010662DA}", 2},
        {u"{6B29FC40-CA47", 2},
        {u"6B29FC40-CA47-1067-B31D-00DD010662DA", 0},
        {u"{6B29FC40-CA47-1067-B31D-00DD0106}", 9},
    };
    for (const Case &c : cases) {
        GUID g = {};
        EXPECT_EQ(ScanGuid(c.text, g), c.fields) << Show(c.text);
    }
}

// ---- Compare, copy, search, numbers -----------------------------------------------------------

int Sign(int v) { return (v > 0) - (v < 0); }

// Z against an underscore tells the folding direction: the underscore lies between the upper and
// lower case letters, so z sorts after it where Z would sort before. A string that is a prefix of
// the other sorts first. With n at 3 the comparison ends before X and y differ; at 4 it sees them.
TEST(WideString, CaseInsensitiveCompare) {
    struct Case {
        const WCHAR *a, *b;
        size_t n;  // 0: the whole string (_wcsicmp)
        int sign;
    } cases[] = {
        {u"Hello", u"hELLO", 0, 0},
        {u"abc", u"ABD", 0, -1},
        {u"ABC", u"abcd", 0, -1},
        {u"Z", u"_", 0, 1},  // letters fold to lower case before comparing
        {u"abcX", u"ABCy", 3, 0},
        {u"abcX", u"ABCy", 4, -1},
    };
    for (const Case &c : cases) {
        int r = c.n ? _wcsnicmp(c.a, c.b, c.n) : _wcsicmp(c.a, c.b);
        // The size of the result is not fixed, so the sign alone is compared.
        EXPECT_EQ(Sign(r), c.sign) << Show(c.a) << " vs " << Show(c.b) << " n=" << c.n;
    }
}

TEST(WideString, BoundedCopies) {
    std::u16string buf(6, kSentinel);
    wcsncpy(&buf[0], u"ab", 5);
    // The expected text needs an explicit length because of its embedded zeros. The last cell lies
    // past n and keeps the sentinel.
    EXPECT_EQ(buf, std::u16string(u"ab\0\0\0#", 6));  // padded to n

    buf.assign(6, kSentinel);
    wcsncpy(&buf[0], u"abcdef", 3);
    EXPECT_EQ(buf, u"abc###");  // no terminator when the source is longer

    WCHAR cat[8] = u"ab";
    cat[6] = kSentinel;
    // Two characters go to cells 2 and 3 and the terminator to cell 4, one more than n, so the
    // destination needs room for it.
    wcsncat(cat, u"cdef", 2);
    EXPECT_EQ(Show(cat), "abcd");
    EXPECT_EQ(cat[6], kSentinel);
}

TEST(WideString, Search) {
    const WCHAR *s = u"a/b/c";
    EXPECT_EQ(wcschr(s, u'/'), s + 1);
    EXPECT_EQ(wcsrchr(s, u'/'), s + 3);
    // The terminator counts as part of the string, so a search for it gives the end of the text.
    EXPECT_EQ(wcschr(s, 0), s + 5);
    EXPECT_EQ(wcschr(s, u'x'), nullptr);
    EXPECT_EQ(wcsstr(s, u"b/c"), s + 2);
    EXPECT_EQ(wcsstr(s, u"c/"), nullptr);
}

TEST(WideString, NumberParsing) {
    struct Case {
        const WCHAR *text;
        int base;
        bool isSigned;
        long long value;
        // Characters up to the end pointer, counting leading blanks, sign and prefix: the blanks
        // and -12 make 5.
        size_t used;
    } cases[] = {
        {u"0x1A", 0, false, 26, 4},
        {u"  -12z", 10, true, -12, 5},
        {u"FFFFFFFF", 16, false, 0xFFFFFFFFll, 8},
        {u"100000000", 16, false, 0xFFFFFFFFll, 9},  // out of range: the largest value
        {u"2147483648", 10, true, 2147483647ll, 10},
        {u"-2147483649", 10, true, -2147483648ll, 11},
        {u"017", 0, false, 15, 3},
        {u"zz", 10, false, 0, 0},  // no digits: end is the start
    };
    for (const Case &c : cases) {
        WCHAR *end = nullptr;
        // long long holds both ranges, so 0xFFFFFFFF from the unsigned parser stays positive and
        // does not become -1.
        long long v = c.isSigned ? wcstol(c.text, &end, c.base) : (long long)wcstoul(c.text, &end, c.base);
        EXPECT_EQ(v, c.value) << Show(c.text);
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << Show(c.text);
    }
}

// ---- Code pages -------------------------------------------------------------------------------

const char kUtf8Text[] = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9D\x84\x9E";  // u-umlaut, sharp s, euro, G clef
// Eleven units with the terminator: the G clef lies above U+FFFF and takes a surrogate pair, four
// bytes in the UTF-8 text.
const char16_t kUtf16Text[] = u"Gr\u00FC\u00DFe \u20AC \U0001D11E";

TEST(CodePages, Utf8RoundTrip) {
    const UINT pages[] = {CP_UTF8, CP_ACP};
    // CP_ACP must give the same results as CP_UTF8, since the narrow text here is UTF-8 for both.
    for (UINT page : pages) {
        // A zero output size asks for the length needed; the second call then gets a buffer of
        // exactly that size.
        int needed = MultiByteToWideChar(page, 0, kUtf8Text, -1, nullptr, 0);
        ASSERT_EQ(needed, static_cast<int>(_countof(kUtf16Text))) << page;  // terminator counted
        std::vector<WCHAR> wide(needed);
        ASSERT_EQ(MultiByteToWideChar(page, 0, kUtf8Text, -1, wide.data(), needed), needed);
        EXPECT_EQ(std::u16string(wide.data()), kUtf16Text);

        int bytes = WideCharToMultiByte(page, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(bytes, static_cast<int>(sizeof kUtf8Text));
        std::vector<char> narrow(bytes);
        ASSERT_EQ(WideCharToMultiByte(page, 0, wide.data(), -1, narrow.data(), bytes, nullptr, nullptr), bytes);
        EXPECT_STREQ(narrow.data(), kUtf8Text);
    }
    EXPECT_EQ(kv::Narrow(kv::Widen(kUtf8Text).c_str()), kUtf8Text);
    EXPECT_EQ(kv::Widen(nullptr), u"");
    EXPECT_EQ(kv::Narrow(nullptr), "");
}

// With a length instead of -1 only those three characters are converted, so the caller has to add
// a terminator; the fourth cell shows that none was written.
TEST(CodePages, CountedInputHasNoTerminator) {
    WCHAR out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abcdef", 3, out, 3), 3);
    EXPECT_EQ(std::u16string(out, 4), u"abc#");
}

TEST(CodePages, ShortBufferAndBadArguments) {
    WCHAR out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    // abcd and its terminator need five cells and there are four. The last error is read straight
    // after each call, before the next one can change it.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(out[0], kSentinel);

    char narrow[2];
    // The euro sign takes three bytes and the terminator a fourth, against a buffer of two.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u20AC", -1, narrow, sizeof narrow, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    const int unknownPage = 437;
    EXPECT_EQ(MultiByteToWideChar(unknownPage, 0, "a", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A length of zero is an invalid argument, not an empty string.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", 0, out, 4), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, -1, out, 4), 0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a", -1, nullptr, 4), 0);
}

TEST(CodePages, MalformedInputBecomesReplacementCharacters) {
    // A broken sequence becomes one replacement character and the valid character after it is
    // kept: the bracket survives the cut-off C3, and the two bytes of the unfinished sequence at
    // the end give one replacement together.
    EXPECT_EQ(kv::Widen("a\xC3(\xFF" "b\xE2\x82"), u"a\uFFFD(\uFFFDb\uFFFD");
    EXPECT_EQ(kv::Widen("\xC0\xAF"), u"\uFFFD");  // overlong form
    const WCHAR loneSurrogate[] = {u'x', 0xD800, u'y', 0};
    // A surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8, and the y after
    // it is kept.
    EXPECT_EQ(kv::Narrow(loneSurrogate), "x\xEF\xBF\xBDy");
}

}  // namespace
