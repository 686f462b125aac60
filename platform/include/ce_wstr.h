// UTF-16 string support with the platform's conventions. The C library's wchar_t functions are
// 32-bit on the host and must not be used; these overloads take the platform's 16-bit WCHAR.
//
// Formatting (swprintf family, NKDbgPrintfW): %d %i %u %x %X %o %c %s %p %% with flags "-+ 0#",
// width and precision (also '*'), and the size prefixes h, l, ll, I64. In a wide format %s and %c take
// wide arguments and %hs/%hc narrow ones; %S and %C take the opposite width (narrow), %ls/%lc wide.
// Scanning (swscanf): %d %i %u %x %X %o %c %s %[set] %n %% with widths, '*' suppression and h/l/ll.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
// The C++ library comes first: its std:: aliases of the C wide functions (std::wcstol, used by
// std::stol) must not take in the overloads below.
#include <string>
#endif

#include "ce_types.h"

size_t wcslen(const WCHAR *s);
size_t wcsnlen(const WCHAR *s, size_t maxlen);
WCHAR *wcscpy(WCHAR *dst, const WCHAR *src);
WCHAR *wcsncpy(WCHAR *dst, const WCHAR *src, size_t n);
WCHAR *wcscat(WCHAR *dst, const WCHAR *src);
WCHAR *wcsncat(WCHAR *dst, const WCHAR *src, size_t n);
int wcscmp(const WCHAR *a, const WCHAR *b);
int wcsncmp(const WCHAR *a, const WCHAR *b, size_t n);
int _wcsicmp(const WCHAR *a, const WCHAR *b);
int _wcsnicmp(const WCHAR *a, const WCHAR *b, size_t n);
const WCHAR *wcschr(const WCHAR *s, WCHAR c);
WCHAR *wcschr(WCHAR *s, WCHAR c);
const WCHAR *wcsrchr(const WCHAR *s, WCHAR c);
const WCHAR *wcsstr(const WCHAR *s, const WCHAR *sub);
unsigned long wcstoul(const WCHAR *s, WCHAR **end, int base);
long wcstol(const WCHAR *s, WCHAR **end, int base);
WCHAR towupper(WCHAR c);
WCHAR towlower(WCHAR c);

// Formatting. swprintf has no buffer size (the platform's classic form); _snwprintf writes at most
// count characters and returns -1 when the output did not fit (no terminator is written then).
int swprintf(WCHAR *buffer, const WCHAR *format, ...);
int vswprintf(WCHAR *buffer, const WCHAR *format, va_list args);
int _snwprintf(WCHAR *buffer, size_t count, const WCHAR *format, ...);
int _vsnwprintf(WCHAR *buffer, size_t count, const WCHAR *format, va_list args);
int wsprintfW(WCHAR *buffer, const WCHAR *format, ...);
// Returns the number of fields assigned, or -1 (EOF) when the input ends before the first conversion.
int swscanf(const WCHAR *input, const WCHAR *format, ...);
int vswscanf(const WCHAR *input, const WCHAR *format, va_list args);

// Narrow to wide and back (ASCII and UTF-8 / UTF-16).
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
#define CP_ACP 0
#define CP_UTF8 65001

#ifdef __cplusplus
#include <string>
namespace kv {
// Host-side conversions for the platform, the models and the tests.
std::string Narrow(const WCHAR *s);           // UTF-16 to UTF-8; null gives ""
std::u16string Widen(const char *s);          // UTF-8 to UTF-16; null gives u""
}  // namespace kv
#endif
