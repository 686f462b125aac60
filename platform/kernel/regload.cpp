// Loader of the platform's .reg text into the registry.
//
//   REGEDIT4                                 optional header, first line only (or "Windows Registry Editor ...")
//   ; comment                                whole line, or after a value outside quotes
//   [HKEY_LOCAL_MACHINE\Drivers\BuiltIn\SPI0] opens the key, creating it ("HKLM" also names the root)
//   [-HKEY_LOCAL_MACHINE\Drivers\Old]        deletes the key and its sub-tree
//   "Name"="text"                            REG_SZ, UTF-8 in the file, stored as UTF-16 with terminator;
//                                            \\ and \" are the only escapes
//   "Name"=dword:0000000A                    REG_DWORD, one to eight hex digits
//   "Name"=hex:01,02,ff                      REG_BINARY; a trailing '\' continues the list on the next line
//   "Name"=hex(7):61,00,00,00,00,00          the given type, data as bytes (REG_MULTI_SZ is UTF-16LE)
//   "Name"=multi_sz:"a","b"                  REG_MULTI_SZ: each string terminated, then a final terminator
//   @="text"                                 the key's default value
//   "Name"=-                                 deletes the value
//
// The loader goes through the registry calls, so it opens one key at a time and closes it again. On a
// syntax error it stops and reports "line N: <what>"; what the lines before the error loaded stays.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ce_platform.h"
#include "kv_internal.h"

namespace {

constexpr char kComment = ';';
constexpr char kQuote = '"';
constexpr char kEscape = '\\';
constexpr char kContinuation = '\\';
constexpr char kDefaultValueName = '@';
constexpr char kDeleteMark = '-';
constexpr unsigned kMaxDwordDigits = 8;
constexpr unsigned kMaxByteDigits = 2;
constexpr unsigned kHexBase = 16;
constexpr unsigned kMaxTypeDigits = 8;
const char *const kRootNames[] = {"HKEY_LOCAL_MACHINE", "HKLM"};
const char *const kHeaders[] = {"REGEDIT4", "Windows Registry Editor"};
const char kUtf8Bom[] = "\xEF\xBB\xBF";

// ---- UTF-8 to UTF-16, rejecting malformed input ---------------------------------------------------
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kSurrogateLast = 0xDFFF;
constexpr char32_t kFirstSupplementary = 0x10000;

bool DecodeUtf8(const std::string &in, std::u16string *out) {
    out->clear();
    size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t extra;
        char32_t cp, min;
        if (c < 0x80) {
            extra = 0, cp = c, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = kFirstSupplementary;
        } else {
            return false;
        }
        if (extra >= in.size() - i) return false;  // sequence cut short by the end
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > kMaxCodePoint || (cp >= kSurrogateFirst && cp <= kSurrogateLast)) return false;
        if (cp >= kFirstSupplementary) {
            cp -= kFirstSupplementary;
            out->push_back(char16_t(kSurrogateFirst + (cp >> 10)));
            out->push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(char16_t(cp));
        }
        i += extra + 1;
    }
    return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool StartsWithNoCase(const std::string &s, size_t pos, const char *prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() - pos < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char a = s[pos + i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// Closes the key the loader has open when it moves on or stops.
class OpenKey {
public:
    ~OpenKey() { Reset(nullptr); }
    void Reset(HKEY k) {
        if (key_) RegCloseKey(key_);
        key_ = k;
    }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

class Loader {
public:
    explicit Loader(const std::string &text) { SplitLines(text); }

    bool Run(std::string *err) {
        for (lineNo_ = 1; lineNo_ <= lines_.size(); ++lineNo_) {
            Begin();
            if (!ParseLine()) {
                if (err) *err = "line " + std::to_string(lineNo_) + ": " + what_;
                return false;
            }
        }
        return true;
    }

private:
    std::vector<std::string> lines_;
    size_t lineNo_ = 0;  // 1-based number of the line being read
    size_t pos_ = 0;     // position in that line
    bool seenContent_ = false;
    OpenKey key_;
    std::string what_;

    void SplitLines(const std::string &text) {
        size_t start = text.compare(0, sizeof(kUtf8Bom) - 1, kUtf8Bom) == 0 ? sizeof(kUtf8Bom) - 1 : 0;
        std::istringstream in(text.substr(start));
        std::string line;
        while (std::getline(in, line)) lines_.push_back(line);
    }

    const std::string &Line() const { return lines_[lineNo_ - 1]; }
    void Begin() { pos_ = 0; }
    void SkipSpace() {
        while (pos_ < Line().size() && IsSpace(Line()[pos_])) ++pos_;
    }
    bool AtEnd() const { return pos_ >= Line().size(); }
    char Peek() const { return AtEnd() ? '\0' : Line()[pos_]; }
    bool Accept(char c) {
        if (Peek() != c) return false;
        ++pos_;
        return true;
    }
    bool Fail(const std::string &what) {
        what_ = what;
        return false;
    }
    // After a value or key line: only spaces and a comment may follow.
    bool ExpectLineEnd() {
        SkipSpace();
        if (AtEnd() || Peek() == kComment) return true;
        return Fail("unexpected text after the entry");
    }
    // Moves to the next line for a continued value.
    bool NextLine() {
        if (lineNo_ >= lines_.size()) return Fail("file ends inside a continued value");
        ++lineNo_;
        Begin();
        return true;
    }

    bool ParseLine() {
        SkipSpace();
        if (AtEnd() || Peek() == kComment) return true;
        bool first = !seenContent_;
        seenContent_ = true;
        if (first && IsHeader()) return true;
        char c = Peek();
        if (c == '[') return ParseKeyLine();
        if (c == kQuote || c == kDefaultValueName) return ParseValueLine();
        return Fail("expected a [key] or a value");
    }

    bool IsHeader() const {
        for (const char *h : kHeaders) {
            if (StartsWithNoCase(Line(), pos_, h)) return true;
        }
        return false;
    }

    // ---- [key] and [-key] ----
    bool ParseKeyLine() {
        ++pos_;  // '['
        bool remove = Accept(kDeleteMark);
        size_t close = Line().find(']', pos_);
        if (close == std::string::npos) return Fail("missing ']'");
        std::string path = Line().substr(pos_, close - pos_);
        pos_ = close + 1;
        if (!ExpectLineEnd()) return false;
        std::u16string sub;
        if (!SplitRoot(path, &sub)) return false;
        key_.Reset(nullptr);
        return remove ? DeleteKey(sub) : CreateKey(sub);
    }

    // Checks the root of a key path and returns the rest as UTF-16.
    bool SplitRoot(const std::string &path, std::u16string *sub) {
        size_t sep = path.find(kEscape);
        std::string root = path.substr(0, sep);
        bool known = false;
        for (const char *r : kRootNames) {
            if (root.size() == std::strlen(r) && StartsWithNoCase(root, 0, r)) known = true;
        }
        if (!known) return Fail("unknown root '" + root + "'");
        std::string rest = sep == std::string::npos ? std::string() : path.substr(sep + 1);
        if (!DecodeUtf8(rest, sub)) return Fail("invalid UTF-8 in the key name");
        return true;
    }

    bool CreateKey(const std::u16string &sub) {
        HKEY k = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (rc != ERROR_SUCCESS) return Fail("cannot create the key (error " + std::to_string(rc) + ")");
        key_.Reset(k);
        return true;
    }

    bool DeleteKey(const std::u16string &sub) {
        LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, sub.c_str());
        if (rc == ERROR_INVALID_PARAMETER) return Fail("the root cannot be deleted");
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            return Fail("cannot delete the key (error " + std::to_string(rc) + ")");
        }
        return true;  // deleting a key that is not there is no error; no key is open afterwards
    }

    // ---- "name"=data ----
    bool ParseValueLine() {
        if (!key_.get()) return Fail("value outside a key");
        std::string name;
        if (Accept(kDefaultValueName)) {
            name.clear();
        } else if (!ParseQuoted(&name)) {
            return false;
        }
        SkipSpace();
        if (!Accept('=')) return Fail("expected '='");
        SkipSpace();
        std::u16string wname;
        if (!DecodeUtf8(name, &wname)) return Fail("invalid UTF-8 in the value name");
        if (Accept(kDeleteMark)) {
            if (!ExpectLineEnd()) return false;
            RegDeleteValueW(key_.get(), wname.c_str());  // a missing value is no error
            return true;
        }
        DWORD type = REG_NONE;
        std::vector<BYTE> data;
        if (!ParseData(&type, &data) || !ExpectLineEnd()) return false;
        LONG rc = RegSetValueExW(key_.get(), wname.c_str(), 0, type, data.data(), DWORD(data.size()));
        if (rc != ERROR_SUCCESS) return Fail("cannot set the value (error " + std::to_string(rc) + ")");
        return true;
    }

    bool ParseData(DWORD *type, std::vector<BYTE> *data) {
        if (Peek() == kQuote) {
            *type = REG_SZ;
            std::string s;
            return ParseQuoted(&s) && AppendUtf16(s, data) && AppendTerminator(data);
        }
        if (AcceptWord("dword:")) {
            *type = REG_DWORD;
            return ParseDword(data);
        }
        if (AcceptWord("hex:")) {
            *type = REG_BINARY;
            return ParseHexList(data);
        }
        if (AcceptWord("hex(")) return ParseHexType(type) && ParseHexList(data);
        if (AcceptWord("multi_sz:")) {
            *type = REG_MULTI_SZ;
            return ParseMultiSz(data);
        }
        return Fail("unknown value type");
    }

    bool AcceptWord(const char *word) {
        if (!StartsWithNoCase(Line(), pos_, word)) return false;
        pos_ += std::strlen(word);
        return true;
    }

    // A quoted string with \\ and \" escapes; the bytes between the quotes, unescaped.
    bool ParseQuoted(std::string *out) {
        if (!Accept(kQuote)) return Fail("expected '\"'");
        out->clear();
        while (!AtEnd()) {
            char c = Line()[pos_++];
            if (c == kQuote) return true;
            if (c == kEscape) {
                char e = Peek();
                if (e != kEscape && e != kQuote) return Fail("unknown escape in a string");
                ++pos_;
                c = e;
            }
            out->push_back(c);
        }
        return Fail("unterminated string");
    }

    bool AppendUtf16(const std::string &utf8, std::vector<BYTE> *data) {
        std::u16string w;
        if (!DecodeUtf8(utf8, &w)) return Fail("invalid UTF-8 in a string");
        for (char16_t ch : w) {
            data->push_back(BYTE(ch & 0xFF));
            data->push_back(BYTE(ch >> 8));
        }
        return true;
    }

    static bool AppendTerminator(std::vector<BYTE> *data) {
        data->insert(data->end(), sizeof(WCHAR), 0);
        return true;
    }

    // Up to maxDigits hex digits (at least one) into *value.
    bool ParseHexNumber(unsigned maxDigits, DWORD *value, const char *what) {
        unsigned digits = 0;
        DWORD v = 0;
        int d;
        while ((d = HexDigit(Peek())) >= 0) {
            if (++digits > maxDigits) return Fail(std::string("too many digits in ") + what);
            v = v * kHexBase + DWORD(d);
            ++pos_;
        }
        if (digits == 0) return Fail(std::string("expected ") + what);
        *value = v;
        return true;
    }

    bool ParseDword(std::vector<BYTE> *data) {
        DWORD v = 0;
        if (!ParseHexNumber(kMaxDwordDigits, &v, "a dword")) return false;
        data->resize(sizeof(DWORD));
        std::memcpy(data->data(), &v, sizeof(DWORD));  // the host is little-endian, as the target
        return true;
    }

    bool ParseHexType(DWORD *type) {
        if (!ParseHexNumber(kMaxTypeDigits, type, "a type number")) return false;
        if (!Accept(')') || !Accept(':')) return Fail("expected '):' after the type number");
        return true;
    }

    // Comma-separated hex bytes; a '\' where a byte is expected continues on the next line. May be empty.
    bool ParseHexList(std::vector<BYTE> *data) {
        SkipSpace();
        if (AtEnd() || Peek() == kComment) return true;
        for (;;) {
            SkipSpace();
            if (Peek() == kContinuation) {
                ++pos_;
                SkipSpace();
                if (!AtEnd()) return Fail("text after a line continuation");
                if (!NextLine()) return false;
                continue;
            }
            DWORD byte = 0;
            if (!ParseHexNumber(kMaxByteDigits, &byte, "a hex byte")) return false;
            data->push_back(BYTE(byte));
            SkipSpace();
            if (!Accept(',')) return true;
        }
    }

    // Comma-separated quoted strings. An empty string would end the list early for every reader, so it
    // is refused rather than stored.
    bool ParseMultiSz(std::vector<BYTE> *data) {
        SkipSpace();
        if (AtEnd() || Peek() == kComment) return AppendTerminator(data);
        for (;;) {
            SkipSpace();
            std::string s;
            if (!ParseQuoted(&s)) return false;
            if (s.empty()) return Fail("empty string in a multi_sz list");
            if (!AppendUtf16(s, data)) return false;
            AppendTerminator(data);
            SkipSpace();
            if (!Accept(',')) return AppendTerminator(data);
        }
    }
};

}  // namespace

namespace kv {

bool RegLoadText(const std::string &text, std::string *err) {
    Loader loader(text);
    return loader.Run(err);
}

bool RegLoadFile(const std::string &path, std::string *err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (err) *err = path + ": cannot open";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return RegLoadText(text.str(), err);
}

}  // namespace kv
