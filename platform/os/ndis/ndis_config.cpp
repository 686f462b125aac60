// NDIS configuration access: a configuration handle is the adapter's registry key (HKLM parmsKey).
// Integers come back as stored for a REG_DWORD and parsed in the requested base from a REG_SZ; strings as
// counted wide strings. What a handle returned stays valid until it is closed.
#include <string.h>

#include <memory>
#include <vector>

#include "ce_platform.h"
#include "ndis_internal.h"

namespace kvndis {
namespace {

constexpr ULONG CONFIG_MAGIC = 0x434F4E46;  // "CONF"
constexpr UINT MAC_BYTES = 6;
// A longer text value is not cut short; reading it fails.
constexpr size_t MAX_VALUE_CHARS = 256;

// State of one open configuration. It owns everything handed to the miniport; the vectors hold
// pointers, so growing them does not move a parameter or string already returned.
struct ConfigRec {
    ULONG magic = CONFIG_MAGIC;
    AdapterRec *adapter = nullptr;
    HKEY key = nullptr;
    std::vector<std::unique_ptr<NDIS_CONFIGURATION_PARAMETER>> params;
    std::vector<std::unique_ptr<std::u16string>> strings;
    BYTE address[MAC_BYTES] = {};
};

ConfigRec *LookupConfig(NDIS_HANDLE h) {
    auto *c = static_cast<ConfigRec *>(h);
    return (c && c->magic == CONFIG_MAGIC) ? c : nullptr;
}

std::u16string KeywordOf(const NDIS_STRING *s) {
    if (!s || !s->Buffer) return u"";
    // Length counts bytes, so 16 gives 8 characters; the buffer need not be null-terminated.
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// A REG_SZ value as text (the terminating null, when stored, is dropped).
bool ReadString(HKEY key, const std::u16string &name, std::u16string *out) {
    WCHAR buf[MAX_VALUE_CHARS + 1] = {};
    // Offers 512 of the 514 bytes, so the last character stays zero. A value that does not fit
    // makes the query fail.
    DWORD type = 0, size = sizeof(buf) - sizeof(WCHAR);
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return false;
    }
    // size now holds the stored bytes: "10" with its terminator is 6 bytes, so 3 characters, and
    // dropping the null leaves 2.
    out->assign(buf, size / sizeof(WCHAR));
    while (!out->empty() && out->back() == 0) out->pop_back();
    return true;
}

// The whole text must be a number in the given base: "12x" fails in base 10, though *value has
// been written by then. Base 16 also takes a 0x prefix.
bool ParseInteger(const std::u16string &text, int base, ULONG *value) {
    if (text.empty()) return false;
    WCHAR *end = nullptr;
    *value = static_cast<ULONG>(wcstoul(text.c_str(), &end, base));
    return end && *end == 0;
}

int HexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "00-12-34-56-78-9a": pairs of hex digits separated by '-'; returns the bytes parsed (at most six).
UINT ParseAddress(const std::u16string &text, BYTE *out) {
    UINT n = 0;
    size_t i = 0;
    // Stops at the first thing that does not fit and keeps the bytes before it: "00-12-3" gives 2,
    // and "001234" gives 1 because no '-' follows the first pair. Text after the sixth pair is
    // ignored.
    while (n < MAC_BYTES && i + 2 <= text.size()) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out[n++] = static_cast<BYTE>(hi << 4 | lo);
        i += 2;
        if (i < text.size()) {
            if (text[i] != u'-') break;
            i++;
        }
    }
    return n;
}

}  // namespace
}  // namespace kvndis

using namespace kvndis;

extern "C" {

KV_EXPORT void NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                     NDIS_HANDLE WrapperConfigurationContext) {
    *ConfigurationHandle = nullptr;
    AdapterRec *a = Lookup(WrapperConfigurationContext, "NdisOpenConfiguration");
    if (!a) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    NDIS_STATUS st = NDIS_STATUS_SUCCESS;
    HKEY key = nullptr;
    // With an injected failure st already holds its status and the registry is not touched.
    if (!ShouldFail("NdisOpenConfiguration", &st)) {
        st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, a->parmsKey.c_str(), 0, 0, &key) == ERROR_SUCCESS
                 ? NDIS_STATUS_SUCCESS
                 : NDIS_STATUS_FAILURE;
    }
    Record(a, "NdisOpenConfiguration", st);
    *Status = st;
    // The handle is created only after success; on failure the caller keeps the null set at the
    // top.
    if (st != NDIS_STATUS_SUCCESS) return;
    auto *c = new ConfigRec;
    c->adapter = a;
    c->key = key;
    *ConfigurationHandle = c;
}

// Frees the parameters, strings and address buffer along with the handle, so the miniport must
// copy what it needs before closing.
KV_EXPORT void NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    ConfigRec *c = LookupConfig(ConfigurationHandle);
    if (!c) return;
    Record(c->adapter, "NdisCloseConfiguration");
    RegCloseKey(c->key);
    c->magic = 0;
    delete c;
}

KV_EXPORT void NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER *ParameterValue,
                                     NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                     NDIS_PARAMETER_TYPE ParameterType) {
    *Status = NDIS_STATUS_FAILURE;
    *ParameterValue = nullptr;
    ConfigRec *c = LookupConfig(ConfigurationHandle);
    if (!c) return;
    std::u16string name = KeywordOf(Keyword);
    auto p = std::make_unique<NDIS_CONFIGURATION_PARAMETER>();
    // Zeroed so that the fields not filled for this type read as 0.
    memset(p.get(), 0, sizeof *p);
    p->ParameterType = ParameterType;
    DWORD type = 0, value = 0, size = sizeof value;
    bool ok = false;
    if (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger) {
        LONG r = RegQueryValueExW(c->key, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
        // The type has to be checked as well as the result: the text "1" with its terminator also
        // fills 4 bytes, so the query succeeds for it. Such text is then parsed: "10" gives 10 as
        // an integer and 16 as a hex integer, while a stored DWORD ignores the base.
        if (r == ERROR_SUCCESS && type == REG_DWORD) {
            p->ParameterData.IntegerData = value;
            ok = true;
        } else {
            std::u16string text;
            ok = ReadString(c->key, name, &text) &&
                 ParseInteger(text, ParameterType == NdisParameterHexInteger ? 16 : 10, &p->ParameterData.IntegerData);
        }
    } else if (ParameterType == NdisParameterString) {
        auto text = std::make_unique<std::u16string>();
        if (ReadString(c->key, name, text.get())) {
            p->ParameterData.StringData.Length = static_cast<USHORT>(text->size() * sizeof(WCHAR));
            p->ParameterData.StringData.MaximumLength = static_cast<USHORT>((text->size() + 1) * sizeof(WCHAR));
            // Points into the string object on the heap. The push below moves only the owning
            // pointer, so the address stays valid even for a short string stored inside the
            // object.
            p->ParameterData.StringData.Buffer = &(*text)[0];
            c->strings.push_back(std::move(text));
            ok = true;
        }
    }
    // Reached with ok false for a missing or malformed value and for any other parameter type; the
    // unfinished parameter is freed here.
    if (!ok) return;
    *ParameterValue = p.get();
    c->params.push_back(std::move(p));
    *Status = NDIS_STATUS_SUCCESS;
}

KV_EXPORT void NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID *NetworkAddress, PUINT NetworkAddressLength,
                                      NDIS_HANDLE ConfigurationHandle) {
    *Status = NDIS_STATUS_FAILURE;
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    ConfigRec *c = LookupConfig(ConfigurationHandle);
    if (!c) return;
    NDIS_STATUS st;
    std::u16string text;
    // An injected failure and a missing value look alike to the caller: both give
    // NDIS_STATUS_FAILURE, whatever status was armed.
    if (ShouldFail("NdisReadNetworkAddress", &st) || !ReadString(c->key, u"NetworkAddress", &text)) {
        Record(c->adapter, "NdisReadNetworkAddress", NDIS_STATUS_FAILURE);
        return;
    }
    // Fewer than six bytes still count as success, with the number returned as the length, so the
    // caller has to check it. The buffer belongs to the handle, and a second read overwrites it.
    UINT n = ParseAddress(text, c->address);
    Record(c->adapter, "NdisReadNetworkAddress", n ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE, n);
    if (!n) return;
    *NetworkAddress = c->address;
    *NetworkAddressLength = n;
    *Status = NDIS_STATUS_SUCCESS;
}

}  // extern "C"
