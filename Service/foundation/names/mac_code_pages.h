// Text written in a Macintosh code page (Mac Roman, Mac Japanese, ...), as
// the print server reads PostScript titles, converted to UTF-16 with ICU.
//
// The single-byte pages are ICU's Mac tables; the CJK pages, which ICU has
// no Mac table for, go through the standard encodings they extend (Mac
// Japanese through Shift_JIS, Traditional Chinese through Big5, Korean
// through EUC-KR, Simplified Chinese through GB2312). A byte sequence that
// is not valid in the page becomes U+FFFD.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>

// The ICU converter name for a Macintosh code page, or null when there is
// none.
const char* IcuConverterForMacTextCodePage(DWORD codePage);

// Converts `length` bytes. False with a Windows error in *error (when
// given) and `out` untouched: ERROR_INVALID_PARAMETER for a code page
// without a converter, ERROR_INSUFFICIENT_BUFFER when the text needs more
// than `maxUnits` UTF-16 units.
bool ConvertMacCodePageToUTF16(DWORD codePage, const char* bytes, std::size_t length, std::size_t maxUnits,
                               WString* out, DWORD* error = nullptr);
