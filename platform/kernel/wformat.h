// The kernel's wide formatting engine and UTF conversions, shared by the string functions and the
// debug output.
#pragma once

#include <stdarg.h>

#include <string>

#include "ce_types.h"

namespace kv {

// Appends the output of a wide format (the conventions of ce_wstr.h) to out and returns the number of
// characters appended, or -1 when fmt is null.
int FormatW(std::u16string &out, const WCHAR *fmt, va_list args);

// UTF-8 to UTF-16 and back for counted strings. Malformed sequences and lone surrogates become U+FFFD.
std::u16string Utf8ToUtf16(const char *s, size_t len);
std::string Utf16ToUtf8(const WCHAR *s, size_t len);

}  // namespace kv
