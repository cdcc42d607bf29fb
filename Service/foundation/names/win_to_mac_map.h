// The character tables behind the Mac name conversions, and how they are
// built from the host's Macintosh code page.
//
// The Mac-to-Unicode table starts as Mac OS Roman (as Apple publishes it)
// with the NTFS-illegal characters mapped to private-use characters. When
// the host names a supported non-Roman Macintosh code page, that code
// page's characters (converted with ICU) replace the Roman ones, if the
// setting SupportInternationalMappings allows it; either way each
// difference is logged. The reverse table and the precomposition map are
// derived from it. The process-wide instance is built once and never
// changes afterwards.
#pragma once

#include "Service/foundation/names/mac_names.h"

#include <array>
#include <vector>

using MacToUnicodeTable = std::array<char16_t, 256>;

// The mapping between the two character sets, as built.
struct win_to_mac_map {
    MacToUnicodeTable mMacToUnicode{};
    // The Mac byte of each UTF-16 value: 65536 entries, none unset.
    std::vector<std::uint8_t> mUnicodeToMac;
    decomposed_unicode_to_mac_roman mDecomposed;
};

// The built-in table (Mac OS Roman with the private-use substitutions).
const MacToUnicodeTable& BuiltInMacToUnicodeTable();

// The table for the host's code pages as ReadNlsCodePages gives them:
// `codePagesFound` false keeps the built-in table (with a WARN line);
// 10000 and unknown or unsupported code pages keep it too; the supported
// ones (10006, 10007, 10010, 10017, 10029, 10079, 10081, 10082) are
// converted with ICU, and their differences replace the built-in entries
// when `supportInternationalMappings` is set. A code page whose converter
// ICU lacks, or that has a byte not converting to exactly one character,
// keeps the built-in table.
MacToUnicodeTable BuildMacToUnicodeTable(bool codePagesFound, DWORD macCodePage, bool supportInternationalMappings);

// The reverse table and the precomposition map for a Mac-to-Unicode table.
win_to_mac_map BuildWinToMacMap(const MacToUnicodeTable& macToUnicode);

// The ICU converter name for a supported Macintosh code page, or nullptr.
const char* IcuConverterForMacCodePage(DWORD macCodePage);

// The process-wide tables (built on first use).
const win_to_mac_map& GetWinToMacMap();
