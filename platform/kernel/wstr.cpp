// UTF-16 strings with the platform's conventions: the string functions, the swprintf and swscanf
// families, and the code-page conversions (the narrow code pages are UTF-8 on the host).
//
// Decisions where the platform leaves a choice:
// - towupper/towlower and the case-insensitive compares fold ASCII letters only.
// - _snwprintf: output shorter than count gets a terminator and returns its length; output of exactly
//   count characters is written without a terminator and returns count; longer output writes the first
//   count characters, no terminator, and returns -1.
// - wsprintfW writes at most 1024 characters including the terminator, the platform's limit; longer
//   output is cut there.
// - %hs and %S arguments are UTF-8; a precision on them counts bytes, so an unterminated buffer is
//   never read past the precision.
// - swscanf stores narrow fields (%hs, %hc, %h[...]) one byte per character, a non-ASCII character as
//   '?', so a destination sized for the field width is never overrun.
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include "ce_kernel.h"
#include "ce_wstr.h"
#include "wformat.h"

namespace {

// Handles zero-terminated and counted UTF-16 text. The printf-style functions go through
// kv::FormatW, which parses each directive and appends the result to a growable string; the public
// wrappers then copy that string into the caller's buffer under their own size rules. Scanning
// runs the other way: Scan walks format and input together and stores fields through the caller's
// pointers. In both, Args carries the va_list by reference, so the helpers advance one shared
// list. The code-page functions check their arguments, convert the whole text with the kv
// conversions and leave size query, copy and error to one shared step.
const char32_t kReplacementChar = 0xFFFD;
const char32_t kMaxCodePoint = 0x10FFFF;
const char32_t kSurrogateFirst = 0xD800;
const char32_t kHighSurrogateLast = 0xDBFF;
const char32_t kLowSurrogateFirst = 0xDC00;
const char32_t kSurrogateLast = 0xDFFF;
const char32_t kSupplementaryFirst = 0x10000;
const unsigned kSurrogateBits = 10;
const char32_t kSurrogateMask = 0x3FF;

const unsigned kUtf8ContinuationBits = 6;
const unsigned char kUtf8ContinuationMask = 0x3F;
const unsigned char kUtf8ContinuationTag = 0x80;
const unsigned char kUtf8TagMask = 0xC0;
const char32_t kUtf8TwoByteFirst = 0x80;
const char32_t kUtf8ThreeByteFirst = 0x800;

const int kBaseOctal = 8;
const int kBaseDecimal = 10;
const int kBaseHex = 16;
const int kMaxBase = 36;
const int kLettersFromDigit = 10;  // 'a' is digit value 10

const int kNoPrecision = -1;
const int kFieldMax = 0xFFFFF;        // width and precision are capped here
const int kPointerDigits = 8;         // %p on the 32-bit target
const size_t kWsprintfLimit = 1024;   // characters wsprintfW writes, terminator included
const WCHAR kNarrowUnmappable = u'?';

bool IsSpace(char32_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool IsDigit(char32_t c) { return c >= u'0' && c <= u'9'; }

// Value of c as a digit in bases up to 36, or kMaxBase when it is none.
int DigitValue(char32_t c) {
    if (IsDigit(c)) return static_cast<int>(c - u'0');
    if (c >= u'a' && c <= u'z') return static_cast<int>(c - u'a') + kLettersFromDigit;
    if (c >= u'A' && c <= u'Z') return static_cast<int>(c - u'A') + kLettersFromDigit;
    // kMaxBase is no valid digit in a supported base, so loops of the form DigitValue(c) < base
    // end on it, and thus also on the terminator.
    return kMaxBase;
}

bool IsHexDigit(char32_t c) { return DigitValue(c) < kBaseHex; }

void AppendCodePoint(std::u16string &out, char32_t cp) {
    if (cp < kSupplementaryFirst) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    // Splits the 20 bits left after the subtraction: U+1F600 gives 0xF600, whose upper bits 0x3D
    // make 0xD83D and whose lower ten bits 0x200 make 0xDE00.
    cp -= kSupplementaryFirst;
    out.push_back(static_cast<char16_t>(kSurrogateFirst + (cp >> kSurrogateBits)));
    out.push_back(static_cast<char16_t>(kLowSurrogateFirst + (cp & kSurrogateMask)));
}

// Picks the shortest form by range and writes the lead byte first. U+20AC takes the three-byte
// branch: 0xE0 | 2 is 0xE2, then 0x82 and 0xAC carry six bits each.
void AppendUtf8(std::string &out, char32_t cp) {
    const unsigned char twoByteLead = 0xC0, threeByteLead = 0xE0, fourByteLead = 0xF0;
    auto cont = [](char32_t v) { return static_cast<char>(kUtf8ContinuationTag | (v & kUtf8ContinuationMask)); };
    if (cp < kUtf8TwoByteFirst) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < kUtf8ThreeByteFirst) {
        out.push_back(static_cast<char>(twoByteLead | (cp >> kUtf8ContinuationBits)));
        out.push_back(cont(cp));
    } else if (cp < kSupplementaryFirst) {
        out.push_back(static_cast<char>(threeByteLead | (cp >> (2 * kUtf8ContinuationBits))));
        out.push_back(cont(cp >> kUtf8ContinuationBits));
        out.push_back(cont(cp));
    } else {
        out.push_back(static_cast<char>(fourByteLead | (cp >> (3 * kUtf8ContinuationBits))));
        out.push_back(cont(cp >> (2 * kUtf8ContinuationBits)));
        out.push_back(cont(cp >> kUtf8ContinuationBits));
        out.push_back(cont(cp));
    }
}

// Length of the UTF-8 sequence a lead byte starts, its payload bits and the smallest code point it
// may carry; 0 for a byte that cannot start a sequence.
int Utf8SequenceLength(unsigned char lead, char32_t &bits, char32_t &minimum) {
    struct Form {
        unsigned char mask, tag, payload;
        int length;
        char32_t minimum;
    };
    // A byte matches a form when its bits under mask equal tag; 0xE2 & 0xF0 is 0xE0, so it starts
    // three bytes with payload 2. Continuation bytes 0x80 to 0xBF match no row.
    static const Form kForms[] = {
        {0xE0, 0xC0, 0x1F, 2, kUtf8TwoByteFirst},
        {0xF0, 0xE0, 0x0F, 3, kUtf8ThreeByteFirst},
        {0xF8, 0xF0, 0x07, 4, kSupplementaryFirst},
    };
    for (const Form &f : kForms) {
        if ((lead & f.mask) == f.tag) {
            bits = lead & f.payload;
            minimum = f.minimum;
            return f.length;
        }
    }
    return 0;
}

}  // namespace

namespace kv {

// Decodes one sequence per pass and emits one code point for it, valid or replaced. Each pass
// consumes at least the lead byte, so malformed input cannot stall the loop. A zero byte is
// ordinary data here and is converted like other ASCII.
std::u16string Utf8ToUtf16(const char *s, size_t len) {
    std::u16string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        if (p[i] < kUtf8TwoByteFirst) {
            out.push_back(p[i++]);
            continue;
        }
        char32_t cp = 0, minimum = 0;
        int length = Utf8SequenceLength(p[i], cp, minimum);
        size_t j = i + 1;
        int got = 1;
        // Stops at the first byte that is not a continuation, so that byte is decoded in the next
        // pass: E2 82 41 gives U+FFFD and then 'A'. For E2 82 AC, cp goes 2, 0x82, 0x20AC.
        while (length != 0 && got < length && j < len && (p[j] & kUtf8TagMask) == kUtf8ContinuationTag) {
            cp = (cp << kUtf8ContinuationBits) | (p[j] & kUtf8ContinuationMask);
            ++j;
            ++got;
        }
        // The minimum rejects overlong forms such as C0 80, which would decode to 0; the range
        // checks reject encoded surrogates and values past U+10FFFF such as F4 90 80 80.
        bool valid = length != 0 && got == length && cp >= minimum && cp <= kMaxCodePoint &&
                     !(cp >= kSurrogateFirst && cp <= kSurrogateLast);
        AppendCodePoint(out, valid ? cp : kReplacementChar);
        i = j;
    }
    return out;
}

std::string Utf16ToUtf8(const WCHAR *s, size_t len) {
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        char32_t c = s[i];
        // A high surrogate joins with the next unit only when that unit lies inside len and is a
        // low surrogate. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Text cut between the
        // halves turns each half into its own U+FFFD.
        if (c >= kSurrogateFirst && c <= kHighSurrogateLast && i + 1 < len && s[i + 1] >= kLowSurrogateFirst &&
            s[i + 1] <= kSurrogateLast) {
            c = kSupplementaryFirst + ((c - kSurrogateFirst) << kSurrogateBits) + (s[i + 1] - kLowSurrogateFirst);
            ++i;
        } else if (c >= kSurrogateFirst && c <= kSurrogateLast) {
            c = kReplacementChar;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Narrow(const WCHAR *s) { return s ? Utf16ToUtf8(s, wcslen(s)) : std::string(); }

std::u16string Widen(const char *s) { return s ? Utf8ToUtf16(s, strlen(s)) : std::u16string(); }

}  // namespace kv

// ---- String functions -----------------------------------------------------------------------------

size_t wcslen(const WCHAR *s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

size_t wcsnlen(const WCHAR *s, size_t maxlen) {
    size_t n = 0;
    while (n < maxlen && s[n]) ++n;
    return n;
}

WCHAR *wcscpy(WCHAR *dst, const WCHAR *src) {
    size_t i = 0;
    do {
        dst[i] = src[i];
    } while (src[i++]);
    return dst;
}

// Fills the rest of the n characters with zeros, but writes no terminator when src has n or more
// characters.
WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n) {
    size_t i = 0;
    for (; i < n && src[i]; ++i) dst[i] = src[i];
    for (; i < n; ++i) dst[i] = 0;
    return dst;
}

WCHAR *wcscat(WCHAR *dst, const WCHAR *src) {
    wcscpy(dst + wcslen(dst), src);
    return dst;
}

// Writes up to n + 1 characters starting at the old terminator, since the new terminator comes on
// top of n.
WCHAR *wcsncat(WCHAR *dst, const WCHAR *src, size_t n) {
    WCHAR *end = dst + wcslen(dst);
    size_t i = 0;
    for (; i < n && src[i]; ++i) end[i] = src[i];
    end[i] = 0;
    return dst;
}

WCHAR towupper(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

WCHAR towlower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c - u'A' + u'a') : c; }

namespace {

// Compares at most n characters, folding case when asked; characters compare as unsigned values.
int CompareW(const WCHAR *a, const WCHAR *b, size_t n, bool fold) {
    for (size_t i = 0; i < n; ++i) {
        // Folding goes to lower case, which settles the order against the characters between 'Z'
        // and 'a': '_' (0x5F) sorts before 'Z' when folded (0x7A) and after it (0x5A) when not.
        int ca = fold ? towlower(a[i]) : a[i];
        int cb = fold ? towlower(b[i]) : b[i];
        if (ca != cb) return ca - cb;
        // Both strings end here, so nothing past the terminators is read, whatever n is.
        if (ca == 0) break;
    }
    return 0;
}

const size_t kUnlimited = std::numeric_limits<size_t>::max();

}  // namespace

int wcscmp(const WCHAR *a, const WCHAR *b) { return CompareW(a, b, kUnlimited, false); }
int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n) { return CompareW(a, b, n, false); }
int _wcsicmp(const WCHAR *a, const WCHAR *b) { return CompareW(a, b, kUnlimited, true); }
int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n) { return CompareW(a, b, n, true); }

const WCHAR *wcschr(const WCHAR *s, WCHAR c) {
    for (;; ++s) {
        // The match is tested before the end, so searching for 0 returns the terminator's
        // position.
        if (*s == c) return s;
        if (*s == 0) return nullptr;
    }
}

WCHAR *wcschr(WCHAR *s, WCHAR c) { return const_cast<WCHAR *>(wcschr(static_cast<const WCHAR *>(s), c)); }

const WCHAR *wcsrchr(const WCHAR *s, WCHAR c) {
    const WCHAR *found = nullptr;
    for (;; ++s) {
        if (*s == c) found = s;
        if (*s == 0) return found;
    }
}

const WCHAR *wcsstr(const WCHAR *s, const WCHAR *sub) {
    size_t n = wcslen(sub);
    for (; *s; ++s) {
        if (wcsncmp(s, sub, n) == 0) return s;
    }
    return n == 0 ? s : nullptr;
}

namespace {

// The limits come from 32-bit types, not from the host's long, which may be wider.
const uint32_t kULongMax = std::numeric_limits<uint32_t>::max();
const uint32_t kLongMax = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// True when s starts a "0x" prefix followed by a hex digit, within 'limit' characters.
bool HasHexPrefix(const WCHAR *s, size_t limit) {
    // The tests run left to right, so a string that ends early is not read past its terminator.
    // Requiring the digit makes "0xg" parse as 0 with the end at 'x'.
    const size_t prefixAndDigit = 3;
    return limit >= prefixAndDigit && s[0] == u'0' && (s[1] == u'x' || s[1] == u'X') && IsHexDigit(s[2]);
}

// magnitude holds the value without its sign and wraps once overflow is set, so callers must test
// overflow before they use it.
struct ParsedNumber {
    uint32_t magnitude = 0;
    bool negative = false;
    bool overflow = false;
    const WCHAR *end = nullptr;  // null when no digits were found
};

// The number part of wcstol/wcstoul: white space, sign, base prefix and digits of a 32-bit magnitude.
ParsedNumber ParseNumber(const WCHAR *s, int base) {
    ParsedNumber r;
    while (IsSpace(*s)) ++s;
    if (*s == u'+' || *s == u'-') r.negative = *s++ == u'-';
    if ((base == 0 || base == kBaseHex) && HasHexPrefix(s, kUnlimited)) {
        s += 2;
        base = kBaseHex;
    } else if (base == 0) {
        base = (*s == u'0') ? kBaseOctal : kBaseDecimal;
    }
    const WCHAR *first = s;
    // Scanning goes on after an overflow so that end still lands after the last digit.
    for (int d; (d = DigitValue(*s)) < base; ++s) {
        uint32_t ubase = static_cast<uint32_t>(base), ud = static_cast<uint32_t>(d);
        // Tests before multiplying whether magnitude * base + d would pass 32 bits: in base 10
        // with digit 6 the limit is 429496728, so 4294967296 sets the flag and 4294967295 does
        // not.
        if (r.magnitude > (kULongMax - ud) / ubase) r.overflow = true;
        r.magnitude = r.magnitude * ubase + ud;
    }
    if (s != first) r.end = s;
    return r;
}

bool ValidBase(int base) { return base == 0 || (base >= 2 && base <= kMaxBase); }

}  // namespace

// With no digits or an unsupported base, end gets the original s, before any skipped white space,
// and the result is 0. A minus sign wraps in 32 bits, so "-1" gives 4294967295, while an overflow
// gives that maximum with either sign.
unsigned long wcstoul(const WCHAR *s, WCHAR **end, int base) {
    ParsedNumber r = ValidBase(base) ? ParseNumber(s, base) : ParsedNumber();
    if (end) *end = const_cast<WCHAR *>(r.end ? r.end : s);
    if (!r.end) return 0;
    if (r.overflow) return kULongMax;
    return r.negative ? 0u - r.magnitude : r.magnitude;
}

long wcstol(const WCHAR *s, WCHAR **end, int base) {
    ParsedNumber r = ValidBase(base) ? ParseNumber(s, base) : ParsedNumber();
    if (end) *end = const_cast<WCHAR *>(r.end ? r.end : s);
    if (!r.end) return 0;
    const long longMin = std::numeric_limits<int32_t>::min();
    if (r.negative) {
        if (r.overflow || r.magnitude > kLongMax + 1u) return longMin;
        return static_cast<long>(0u - r.magnitude);
    }
    // overflow only tells that 32 unsigned bits were exceeded; 3000000000 fits those and is caught
    // by the second test, giving 2147483647.
    if (r.overflow || r.magnitude > kLongMax) return static_cast<long>(kLongMax);
    return static_cast<long>(r.magnitude);
}

// ---- Formatting -----------------------------------------------------------------------------------

namespace {

enum class Size { Default, Char, Short, Long, LongLong };

// A va_list that helpers can take by reference on every ABI.
struct Args {
    va_list ap;
};

// precision 0 and kNoPrecision differ: %.0d prints nothing for the value 0, while %d prints "0".
// conv is 0 when the format ends inside the conversion.
struct FormatDirective {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = 0;
    int precision = kNoPrecision;
    Size size = Size::Default;
    WCHAR conv = 0;
};

int ParseField(const WCHAR *&p) {
    int v = 0;
    for (; IsDigit(*p); ++p) {
        // Digits past the cap are consumed but not added. The largest value reached is 1048575 *
        // 10 + 9 = 10485759, so v cannot overflow an int.
        if (v <= kFieldMax) v = v * kBaseDecimal + (*p - u'0');
    }
    return v > kFieldMax ? kFieldMax : v;
}

int ClampField(int v) { return v > kFieldMax ? kFieldMax : v; }

// Size prefix of a conversion, shared by formatting and scanning: hh, h, l, ll, I64.
Size ParseSize(const WCHAR *&p) {
    if (p[0] == u'h') return (p[1] == u'h') ? (p += 2, Size::Char) : (p += 1, Size::Short);
    if (p[0] == u'l') return (p[1] == u'l') ? (p += 2, Size::LongLong) : (p += 1, Size::Long);
    if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') return p += 3, Size::LongLong;
    return Size::Default;
}

// Parses the part of a conversion after '%'; p is left on the conversion character.
void ParseFormatDirective(const WCHAR *&p, Args &a, FormatDirective &dir) {
    for (;; ++p) {
        if (*p == u'-') dir.left = true;
        else if (*p == u'+') dir.plus = true;
        else if (*p == u' ') dir.space = true;
        else if (*p == u'0') dir.zero = true;
        else if (*p == u'#') dir.alt = true;
        else break;
    }
    if (*p == u'*') {
        ++p;
        // Arguments come off the list in the order width, precision, value, so this parse has to
        // run before the value is fetched.
        int w = va_arg(a.ap, int);
        // A negative width means left-aligned with its absolute value; the smallest int has no
        // positive counterpart and takes the cap.
        if (w < 0) {
            dir.left = true;
            w = (w == std::numeric_limits<int>::min()) ? kFieldMax : -w;
        }
        dir.width = ClampField(w);
    } else {
        dir.width = ParseField(p);
    }
    if (*p == u'.') {
        ++p;
        if (*p == u'*') {
            ++p;
            int prec = va_arg(a.ap, int);
            dir.precision = prec < 0 ? kNoPrecision : ClampField(prec);
        } else {
            dir.precision = ParseField(p);
        }
    }
    dir.size = ParseSize(p);
    dir.conv = *p;
}

void AppendPadded(std::u16string &out, const std::u16string &body, int width, bool left) {
    size_t pad = (static_cast<size_t>(width) > body.size()) ? width - body.size() : 0;
    if (!left) out.append(pad, u' ');
    out += body;
    if (left) out.append(pad, u' ');
}

std::u16string ToDigits(uint64_t v, unsigned base, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string s;
    do {
        s.insert(s.begin(), static_cast<char16_t>(digits[v % base]));
        v /= base;
    } while (v != 0);
    return s;
}

// Arguments narrower than int arrive promoted, so they are read as int and cut back: %hhd of 200
// prints -56. An l prefix takes the default path and reads 32 bits.
int64_t FetchSigned(Args &a, Size size) {
    switch (size) {
    case Size::Char: return static_cast<int8_t>(va_arg(a.ap, int));
    case Size::Short: return static_cast<int16_t>(va_arg(a.ap, int));
    case Size::LongLong: return va_arg(a.ap, long long);
    default: return static_cast<int32_t>(va_arg(a.ap, int));
    }
}

uint64_t FetchUnsigned(Args &a, Size size) {
    switch (size) {
    case Size::Char: return static_cast<uint8_t>(va_arg(a.ap, unsigned));
    case Size::Short: return static_cast<uint16_t>(va_arg(a.ap, unsigned));
    case Size::LongLong: return va_arg(a.ap, unsigned long long);
    default: return static_cast<uint32_t>(va_arg(a.ap, unsigned));
    }
}

// Builds digits and prefix apart so that zeros can go between them. The order matters: precision
// zeros, then the octal '#' zero, then the zero flag's fill, which needs the final length of both,
// and last the space padding. "%08d" of -42 has the prefix "-" and gets five zeros, "-0000042".
void FormatInteger(std::u16string &out, const FormatDirective &dir, Args &a) {
    bool isSigned = dir.conv == u'd' || dir.conv == u'i';
    unsigned base = dir.conv == u'o' ? kBaseOctal : (dir.conv == u'x' || dir.conv == u'X') ? kBaseHex : kBaseDecimal;
    bool negative = false;
    uint64_t magnitude;
    if (isSigned) {
        int64_t v = FetchSigned(a, dir.size);
        negative = v < 0;
        // Negating as unsigned keeps the most negative value well defined, where -v would
        // overflow.
        magnitude = negative ? 0ull - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
        magnitude = FetchUnsigned(a, dir.size);
    }

    std::u16string digits;
    if (!(dir.precision == 0 && magnitude == 0)) digits = ToDigits(magnitude, base, dir.conv == u'X');
    // Compared as int because precision may be -1, which as an unsigned size would look huge.
    if (dir.precision > static_cast<int>(digits.size())) digits.insert(0, dir.precision - digits.size(), u'0');
    // Runs after the precision zeros and adds a 0 only where none leads: 8 gives "010", 0 stays
    // "0", and precision 0 with value 0 gives "0" too.
    if (dir.alt && base == kBaseOctal && (digits.empty() || digits[0] != u'0')) digits.insert(0, 1, u'0');

    std::u16string prefix;
    if (negative) prefix = u"-";
    else if (isSigned && dir.plus) prefix = u"+";
    else if (isSigned && dir.space) prefix = u" ";
    if (dir.alt && base == kBaseHex && magnitude != 0) prefix += dir.conv == u'X' ? u"0X" : u"0x";

    size_t used = prefix.size() + digits.size();
    if (dir.zero && !dir.left && dir.precision == kNoPrecision && static_cast<size_t>(dir.width) > used)
        digits.insert(0, dir.width - used, u'0');
    AppendPadded(out, prefix + digits, dir.width, dir.left);
}

// %s/%c take wide arguments unless 'h' is given; %S/%C take narrow ones unless 'l' is given.
bool NarrowArgument(const FormatDirective &dir) {
    bool upper = dir.conv == u'S' || dir.conv == u'C';
    return upper ? dir.size != Size::Long : dir.size == Size::Short;
}

void FormatString(std::u16string &out, const FormatDirective &dir, Args &a) {
    size_t limit = dir.precision == kNoPrecision ? kUnlimited : static_cast<size_t>(dir.precision);
    std::u16string body;
    if (NarrowArgument(dir)) {
        const char *s = va_arg(a.ap, const char *);
        if (!s) s = "(null)";
        // The precision cuts bytes before decoding, so a cut inside a sequence ends in U+FFFD:
        // %.1S of a two-byte character prints only that.
        body = kv::Utf8ToUtf16(s, strnlen(s, limit));
    } else {
        const WCHAR *s = va_arg(a.ap, const WCHAR *);
        if (!s) s = u"(null)";
        body.assign(s, wcsnlen(s, limit));
    }
    AppendPadded(out, body, dir.width, dir.left);
}

void FormatChar(std::u16string &out, const FormatDirective &dir, Args &a) {
    std::u16string body;
    if (NarrowArgument(dir)) {
        char c = static_cast<char>(va_arg(a.ap, int));
        body = kv::Utf8ToUtf16(&c, 1);
    } else {
        body.assign(1, static_cast<WCHAR>(va_arg(a.ap, int)));
    }
    AppendPadded(out, body, dir.width, dir.left);
}

void FormatPointer(std::u16string &out, const FormatDirective &dir, Args &a) {
    uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(a.ap, void *));
    std::u16string digits = ToDigits(v, kBaseHex, true);
    // Eight digits is a minimum; a wider host pointer prints in full.
    if (digits.size() < static_cast<size_t>(kPointerDigits)) digits.insert(0, kPointerDigits - digits.size(), u'0');
    AppendPadded(out, digits, dir.width, dir.left);
}

// Formats one conversion; false when the conversion character is unknown (nothing is consumed).
bool FormatConversion(std::u16string &out, const FormatDirective &dir, Args &a) {
    switch (dir.conv) {
    case u'd': case u'i': case u'u': case u'x': case u'X': case u'o': FormatInteger(out, dir, a); return true;
    case u's': case u'S': FormatString(out, dir, a); return true;
    case u'c': case u'C': FormatChar(out, dir, a); return true;
    case u'p': FormatPointer(out, dir, a); return true;
    case u'%': out.push_back(u'%'); return true;
    default: return false;
    }
}

}  // namespace

namespace kv {

// Copies plain text up to each '%', then parses and formats the directive. The helpers advance a
// copy of args, so the caller still owns and ends its own list. Text already in out stays and is
// not counted in the result.
int FormatW(std::u16string &out, const WCHAR *fmt, va_list args) {
    if (!fmt) return -1;
    size_t start = out.size();
    Args a;
    va_copy(a.ap, args);
    for (const WCHAR *p = fmt; *p;) {
        if (*p != u'%') {
            out.push_back(*p++);
            continue;
        }
        const WCHAR *begin = p++;
        FormatDirective dir;
        ParseFormatDirective(p, a, dir);
        if (dir.conv == 0) {  // the format ends inside a conversion: keep the text as written
            out.append(begin, p);
            break;
        }
        ++p;
        if (!FormatConversion(out, dir, a)) out.append(begin, p);  // unknown conversions print as written
    }
    va_end(a.ap);
    return static_cast<int>(out.size() - start);
}

}  // namespace kv

// Has no size limit: buffer must hold the whole output and its terminator. Formatting goes to a
// separate string first, so a %s argument that points into buffer is read before buffer changes.
int vswprintf(WCHAR *buffer, const WCHAR *format, va_list args) {
    std::u16string s;
    if (!buffer || kv::FormatW(s, format, args) < 0) return -1;
    memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return static_cast<int>(s.size());
}

int swprintf(WCHAR *buffer, const WCHAR *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(buffer, format, ap);
    va_end(ap);
    return n;
}

// With count 4, "abc" is stored with its terminator and returns 3, "abcd" is stored without one
// and returns 4, and "abcde" stores "abcd" and returns -1. A null buffer is accepted only with
// count 0.
int _vsnwprintf(WCHAR *buffer, size_t count, const WCHAR *format, va_list args) {
    std::u16string s;
    if ((!buffer && count != 0) || kv::FormatW(s, format, args) < 0) return -1;
    size_t n = s.size() < count ? s.size() : count;
    if (n) memcpy(buffer, s.data(), n * sizeof(WCHAR));
    if (s.size() < count) buffer[n] = 0;
    return s.size() <= count ? static_cast<int>(s.size()) : -1;
}

int _snwprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = _vsnwprintf(buffer, count, format, ap);
    va_end(ap);
    return n;
}

int wsprintfW(WCHAR *buffer, const WCHAR *format, ...) {
    std::u16string s;
    va_list ap;
    va_start(ap, format);
    int n = (buffer != nullptr) ? kv::FormatW(s, format, ap) : -1;
    va_end(ap);
    if (n < 0) return -1;
    // Leaves room for the terminator: output of 1024 or more characters is cut to 1023, and 1023
    // is returned.
    if (s.size() >= kWsprintfLimit) s.resize(kWsprintfLimit - 1);
    memcpy(buffer, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
    return static_cast<int>(s.size());
}

// ---- Scanning -------------------------------------------------------------------------------------

namespace {

struct ScanDirective {
    bool suppress = false;
    size_t width = 0;  // 0: no limit
    Size size = Size::Default;
    WCHAR conv = 0;
    bool negateSet = false;
    std::vector<std::pair<WCHAR, WCHAR>> set;  // ranges of %[...]
};

// Parses the set of %[...]; p starts after '[' and is left on the closing ']'. False when unterminated.
bool ParseSet(const WCHAR *&p, ScanDirective &dir) {
    if (*p == u'^') {
        dir.negateSet = true;
        ++p;
    }
    // A ']' in first place, also after '^', is a member and not the end, so "%[]a]" holds ']' and
    // 'a', while a bare "%[]" is unterminated.
    bool first = true;
    for (; *p && (first || *p != u']'); ++p, first = false) {
        WCHAR lo = *p, hi = *p;
        // A '-' forms a range only between two characters; right before the closing ']' it is an
        // ordinary member. Reversed bounds are swapped, so "z-a" equals "a-z".
        if (p[1] == u'-' && p[2] && p[2] != u']') {
            hi = p[2];
            p += 2;
            if (hi < lo) std::swap(lo, hi);
        }
        dir.set.emplace_back(lo, hi);
    }
    return *p == u']';
}

bool InSet(const ScanDirective &dir, WCHAR c) {
    bool found = false;
    for (const auto &r : dir.set) found = found || (c >= r.first && c <= r.second);
    return found != dir.negateSet;
}

// Parses a conversion after '%'; p is left after it. False for a malformed or unknown conversion.
bool ParseScanDirective(const WCHAR *&p, ScanDirective &dir) {
    if (*p == u'*') {
        dir.suppress = true;
        ++p;
    }
    dir.width = static_cast<size_t>(ParseField(p));
    dir.size = ParseSize(p);
    dir.conv = *p;
    // Has to come before the step past conv, which would leave the format, and before the wcschr
    // test, which would find 0 at the end of kKnown.
    if (dir.conv == 0) return false;
    ++p;
    if (dir.conv == u'[') return ParseSet(p, dir) && (++p, true);
    static const char16_t kKnown[] = u"diuxXocsSCn";
    return wcschr(kKnown, dir.conv) != nullptr;
}

// The number of bytes written follows the size prefix alone, 4 by default and for l. Cutting the
// 64-bit value keeps the two's complement pattern, so signed and unsigned targets share this path.
void StoreInteger(void *dst, Size size, uint64_t v) {
    switch (size) {
    case Size::Char: { uint8_t x = static_cast<uint8_t>(v); memcpy(dst, &x, sizeof x); break; }
    case Size::Short: { uint16_t x = static_cast<uint16_t>(v); memcpy(dst, &x, sizeof x); break; }
    case Size::LongLong: memcpy(dst, &v, sizeof v); break;
    default: { uint32_t x = static_cast<uint32_t>(v); memcpy(dst, &x, sizeof x); break; }
    }
}

// Scans an integer of at most 'limit' characters; returns the characters used, 0 on no digits.
size_t ScanInteger(const WCHAR *s, size_t limit, int base, uint64_t &value) {
    size_t n = 0;
    bool negative = false;
    // The sign and the 0x prefix count against limit: %2d on "-12" gives -1 and leaves "2".
    if (n < limit && (s[n] == u'+' || s[n] == u'-')) negative = s[n++] == u'-';
    if ((base == 0 || base == kBaseHex) && HasHexPrefix(s + n, limit - n)) {
        n += 2;
        base = kBaseHex;
    } else if (base == 0) {
        base = (n < limit && s[n] == u'0') ? kBaseOctal : kBaseDecimal;
    }
    size_t firstDigit = n;
    uint64_t v = 0;
    for (int d; n < limit && (d = DigitValue(s[n])) < base; ++n) v = v * base + d;
    if (n == firstDigit) return 0;
    value = negative ? 0ull - v : v;
    return n;
}

int ScanBase(WCHAR conv) {
    switch (conv) {
    case u'i': return 0;
    case u'o': return kBaseOctal;
    case u'x': case u'X': return kBaseHex;
    default: return kBaseDecimal;
    }
}

// Stores a scanned text field: wide, or narrow one byte per character; terminated unless it is %c.
void StoreText(void *dst, const WCHAR *s, size_t n, bool narrow, bool terminate) {
    if (narrow) {
        char *d = static_cast<char *>(dst);
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>(s[i] < kUtf8TwoByteFirst ? s[i] : kNarrowUnmappable);
        if (terminate) d[n] = 0;
    } else {
        WCHAR *d = static_cast<WCHAR *>(dst);
        memcpy(d, s, n * sizeof(WCHAR));
        if (terminate) d[n] = 0;
    }
}

// Length of the text field a %c, %s or %[ conversion takes from s.
size_t TextFieldLength(const ScanDirective &dir, const WCHAR *s) {
    // Without a width, %c takes one character while %s and %[ run to their natural end, so their
    // destinations must fit whatever the input holds.
    size_t limit = dir.width ? dir.width : (dir.conv == u'c' || dir.conv == u'C') ? 1 : kUnlimited;
    size_t n = 0;
    while (n < limit && s[n]) {
        bool take = (dir.conv == u'[') ? InSet(dir, s[n]) : (dir.conv == u'c' || dir.conv == u'C') || !IsSpace(s[n]);
        if (!take) break;
        ++n;
    }
    return n;
}

bool NarrowField(const ScanDirective &dir) {
    bool upper = dir.conv == u'S' || dir.conv == u'C';
    return upper ? dir.size != Size::Long : dir.size == Size::Short;
}

// Converts one field at s; returns the characters used, 0 on a matching failure.
size_t ScanField(const WCHAR *s, const ScanDirective &dir, Args &a) {
    bool text = dir.conv == u'c' || dir.conv == u'C' || dir.conv == u's' || dir.conv == u'S' || dir.conv == u'[';
    if (text) {
        size_t n = TextFieldLength(dir, s);
        if (n && !dir.suppress) StoreText(va_arg(a.ap, void *), s, n, NarrowField(dir), dir.conv != u'c' && dir.conv != u'C');
        return n;
    }
    uint64_t v = 0;
    size_t n = ScanInteger(s, dir.width ? dir.width : kUnlimited, ScanBase(dir.conv), v);
    if (n && !dir.suppress) StoreInteger(va_arg(a.ap, void *), dir.size, v);
    return n;
}

const int kScanEof = -1;

// Walks format and input side by side and stops at the first failure. White space in the format
// matches a run of any length in the input, even none; other literal characters must match
// exactly. The result counts stored fields, and fields stored before a failure stay stored.
int Scan(const WCHAR *input, const WCHAR *fmt, Args &a) {
    int assigned = 0;
    bool converted = false;  // a conversion succeeded, assigned or not
    // For the format "%d", empty input gives -1 and "x" gives 0. For "%*d %d" and input "5", the
    // suppressed field counts as converted, so the result is 0.
    auto inputEnded = [&] { return (assigned == 0 && !converted) ? kScanEof : assigned; };
    const WCHAR *s = input;
    for (const WCHAR *f = fmt; *f;) {
        if (IsSpace(*f)) {
            while (IsSpace(*f)) ++f;
            while (IsSpace(*s)) ++s;
            continue;
        }
        if (*f != u'%' || f[1] == u'%') {
            // For "%%", f moves to the second '%', which is then matched like a literal after
            // input white space is skipped.
            if (*f == u'%') {
                ++f;
                while (IsSpace(*s)) ++s;
            }
            if (*s == 0) return inputEnded();
            if (*s != *f) return assigned;
            ++s, ++f;
            continue;
        }
        ++f;
        ScanDirective dir;
        if (!ParseScanDirective(f, dir)) return assigned;
        // Handled before the end-of-input test, so %n also works once the input is used up. It
        // takes no input and is not counted as assigned.
        if (dir.conv == u'n') {
            if (!dir.suppress) StoreInteger(va_arg(a.ap, void *), dir.size, static_cast<uint64_t>(s - input));
            continue;
        }
        bool skipsSpace = dir.conv != u'c' && dir.conv != u'C' && dir.conv != u'[';
        if (skipsSpace)
            while (IsSpace(*s)) ++s;
        // Tested here so that running out of input is told apart from a mismatch, which ScanField
        // reports as 0.
        if (*s == 0) return inputEnded();
        size_t n = ScanField(s, dir, a);
        if (n == 0) return assigned;
        s += n;
        converted = true;
        if (!dir.suppress) ++assigned;
    }
    return assigned;
}

}  // namespace

int vswscanf(const WCHAR *input, const WCHAR *format, va_list args) {
    if (!input || !format) return kScanEof;
    Args a;
    va_copy(a.ap, args);
    int n = Scan(input, format, a);
    va_end(a.ap);
    return n;
}

int swscanf(const WCHAR *input, const WCHAR *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vswscanf(input, format, ap);
    va_end(ap);
    return n;
}

// ---- Code pages -----------------------------------------------------------------------------------

namespace {

bool KnownCodePage(UINT page) { return page == CP_ACP || page == CP_UTF8; }

// Shared tail of the conversions: the needed count when the output count is 0, else the copy.
template <typename Out, typename Str>
int DeliverConverted(const Str &converted, Out *dst, int capacity) {
    // Nothing is written unless all of converted fits. A terminator is part of the count only if
    // it was part of the source, so counted input without one gives unterminated output.
    int needed = static_cast<int>(converted.size());
    if (capacity == 0) return needed;
    if (needed > capacity) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    memcpy(dst, converted.data(), converted.size() * sizeof(Out));
    return needed;
}

// The lengths the conversions accept: -1 (terminated, terminator counted) or a positive count.
bool ValidArguments(UINT page, const void *src, int srcLen, const void *dst, int dstLen) {
    return KnownCodePage(page) && src && srcLen != 0 && srcLen >= -1 && dstLen >= 0 && (dstLen == 0 || dst);
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    if (!ValidArguments(CodePage, lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the terminator goes through the conversion as a character of its own: the bytes C3
    // A9 00 make len 3 and yield 2 units.
    size_t len = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    return DeliverConverted(kv::Utf8ToUtf16(lpMultiByteStr, len), lpWideCharStr, cchWideChar);
}

// Every UTF-16 unit has a UTF-8 form (a lone surrogate becomes U+FFFD), so the default character is
// never used.
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (!ValidArguments(CodePage, lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Cleared once the arguments pass, so a size query with capacity 0 sets it too.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
    size_t len = cchWideChar == -1 ? wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    return DeliverConverted(kv::Utf16ToUtf8(lpWideCharStr, len), lpMultiByteStr, cbMultiByte);
}
