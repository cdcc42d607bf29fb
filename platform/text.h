// Text vocabulary. The server's names and texts are UTF-16 (`std::u16string`,
// `char16_t`; never `wchar_t`, which is 32 bits on Linux). Narrow strings are
// UTF-8: the "ANSI code page" of this system is UTF-8.
//
// Conversions never fail: ill-formed input is replaced by U+FFFD. Code that
// must refuse ill-formed names (AFP name fields) does its own strict checks.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

using WString = std::u16string;
using WStringView = std::u16string_view;

std::string Utf16ToUtf8(WStringView text);
WString Utf8ToUtf16(std::string_view text);

// Length of a NUL-terminated UTF-16 string.
std::size_t WStrLen(const char16_t* text);

// printf-style formatting of UTF-16 text. The format is UTF-16; in it
// %s and %ls take a `const char16_t*` (as the wide printf of Windows does),
// %hs takes a narrow UTF-8 `const char*`, %c and %lc a char16_t (promoted to
// int); every other conversion is that of printf. The result is cut to at
// most `maxChars` UTF-16 units (0: no limit).
WString FormatW(const char16_t* format, ...);
WString FormatWV(const char16_t* format, std::va_list args, std::size_t maxChars = 0);

// printf into a std::string, for code that builds texts rather than lines.
std::string FormatA(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatAV(const char* format, std::va_list args);

// Case-insensitive comparison of UTF-16 text using full Unicode case folding.
bool EqualsIgnoreCase(WStringView a, WStringView b);
bool EqualsIgnoreCaseA(std::string_view a, std::string_view b);
