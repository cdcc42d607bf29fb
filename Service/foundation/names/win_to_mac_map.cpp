// The Mac name tables: the built-in Mac OS Roman table, the host's
// Macintosh code page through ICU, and the derived reverse tables.
#include "Service/foundation/names/win_to_mac_map.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/base/server_settings.h"

#include <unicode/ucnv.h>

#include <memory>
#include <mutex>

namespace {

// Mac OS Roman bytes 0x80-0xFF as Apple publishes them (0xDB is the euro
// sign, 0xF0 the Apple logo in the private-use area).
constexpr char16_t kMacRomanHighHalf[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 0x80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 0x88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 0x90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 0x98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // 0xA0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // 0xA8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // 0xB0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // 0xB8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // 0xC0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // 0xC8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // 0xD0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // 0xD8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // 0xE0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // 0xE8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // 0xF0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // 0xF8
};

// The bytes whose built-in entries are private-use characters (or NUL for
// the colon, which no Mac name contains), beyond the control characters.
struct PrivateEntry {
    std::uint8_t mByte;
    char16_t mUnicode;
};
constexpr PrivateEntry kPrivateEntries[] = {
    {'"', 0xF020}, {'*', 0xF021}, {'/', 0xF022}, {':', 0x0000}, {'<', 0xF023},
    {'>', 0xF024}, {'?', 0xF025}, {'\\', 0xF026}, {'|', 0xF027},
};

MacToUnicodeTable MakeBuiltInTable() {
    MacToUnicodeTable table{};
    for (unsigned b = 0; b < 0x80; ++b) {
        table[b] = static_cast<char16_t>(b);
    }
    for (unsigned b = 0x80; b < 0x100; ++b) {
        table[b] = kMacRomanHighHalf[b - 0x80];
    }
    for (unsigned b = 1; b < 0x20; ++b) {
        table[b] = static_cast<char16_t>(0xF000 + b);
    }
    for (const PrivateEntry& entry : kPrivateEntries) {
        table[entry.mByte] = entry.mUnicode;
    }
    return table;
}

// The Mac Roman characters whose canonical decomposition is one base
// character and one combining mark.
struct DecomposedPair {
    char16_t mBase;
    char16_t mMark;
    std::uint8_t mMacByte;
};
constexpr DecomposedPair kDecomposedPairs[] = {
    {u'A', 0x0308, 0x80}, {u'A', 0x030A, 0x81}, {u'C', 0x0327, 0x82}, {u'E', 0x0301, 0x83},
    {u'N', 0x0303, 0x84}, {u'O', 0x0308, 0x85}, {u'U', 0x0308, 0x86}, {u'a', 0x0301, 0x87},
    {u'a', 0x0300, 0x88}, {u'a', 0x0302, 0x89}, {u'a', 0x0308, 0x8A}, {u'a', 0x0303, 0x8B},
    {u'a', 0x030A, 0x8C}, {u'c', 0x0327, 0x8D}, {u'e', 0x0301, 0x8E}, {u'e', 0x0300, 0x8F},
    {u'e', 0x0302, 0x90}, {u'e', 0x0308, 0x91}, {u'i', 0x0301, 0x92}, {u'i', 0x0300, 0x93},
    {u'i', 0x0302, 0x94}, {u'i', 0x0308, 0x95}, {u'n', 0x0303, 0x96}, {u'o', 0x0301, 0x97},
    {u'o', 0x0300, 0x98}, {u'o', 0x0302, 0x99}, {u'o', 0x0308, 0x9A}, {u'o', 0x0303, 0x9B},
    {u'u', 0x0301, 0x9C}, {u'u', 0x0300, 0x9D}, {u'u', 0x0302, 0x9E}, {u'u', 0x0308, 0x9F},
    {u'=', 0x0338, 0xAD}, {u'A', 0x0300, 0xCB}, {u'A', 0x0303, 0xCC}, {u'O', 0x0303, 0xCD},
    {u'y', 0x0308, 0xD8}, {u'Y', 0x0308, 0xD9}, {u'A', 0x0302, 0xE5}, {u'E', 0x0302, 0xE6},
    {u'A', 0x0301, 0xE7}, {u'E', 0x0308, 0xE8}, {u'E', 0x0300, 0xE9}, {u'I', 0x0301, 0xEA},
    {u'I', 0x0302, 0xEB}, {u'I', 0x0308, 0xEC}, {u'I', 0x0300, 0xED}, {u'O', 0x0301, 0xEE},
    {u'O', 0x0302, 0xEF}, {u'O', 0x0300, 0xF1}, {u'U', 0x0301, 0xF2}, {u'U', 0x0302, 0xF3},
    {u'U', 0x0300, 0xF4},
};

// Entries of a converted code page that stay as in the built-in table:
// the space and the punctuation that NTFS forbids or names rely on.
constexpr std::uint8_t kKeptEntries[] = {32, 33, 34, 35, 36, 37, 38, 39, 42, 47, 58, 60, 62, 63, 92, 124};

char PrintableChar(unsigned byte) { return byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.'; }

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Converts the bytes 40-255 of `macCodePage` into `candidate`; false (with
// the DEBUG line) when a byte does not give exactly one character.
bool ConvertCodePage(DWORD macCodePage, MacToUnicodeTable& candidate) {
    const char* converterName = IcuConverterForMacCodePage(macCodePage);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(converterName ? ucnv_open(converterName, &status)
                                                                         : nullptr);
    if (!converter || U_FAILURE(status)) {
        QVLOG(PString, Debug, "UNICODE mapping: no converter for Macintosh codepage %u - will use our built-in mapping\n",
              macCodePage);
        return false;
    }
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    for (unsigned byte = 40; byte < 256; ++byte) {
        const char source = static_cast<char>(byte);
        UChar target[4] = {};
        status = U_ZERO_ERROR;
        ucnv_reset(converter.get());
        int32_t length = ucnv_toUChars(converter.get(), target, 4, &source, 1, &status);
        if (U_FAILURE(status)) {
            length = 0;
        }
        if (length != 1) {
            QVLOG(PString, Debug, "MultiByteToWideChar for '%c' (0x%02X) returned %d\n", PrintableChar(byte), byte,
                  length);
            return false;
        }
        candidate[byte] = target[0];
    }
    return true;
}

}  // namespace

const MacToUnicodeTable& BuiltInMacToUnicodeTable() {
    static const MacToUnicodeTable sTable = MakeBuiltInTable();
    return sTable;
}

const char* IcuConverterForMacCodePage(DWORD macCodePage) {
    switch (macCodePage) {
    case 10006: return "windows-10006";   // Greek
    case 10007: return "windows-10007";   // Cyrillic
    case 10017: return "x-MacUkraine";    // Ukrainian
    case 10029: return "windows-10029";   // Central European
    case 10081: return "windows-10081";   // Turkish
    case 10010:                           // Romanian
    case 10079:                           // Icelandic
    case 10082:                           // Croatian
    default: return nullptr;              // ICU has no converter for these
    }
}

MacToUnicodeTable BuildMacToUnicodeTable(bool codePagesFound, DWORD macCodePage, bool supportInternationalMappings) {
    const MacToUnicodeTable& builtIn = BuiltInMacToUnicodeTable();
    MacToUnicodeTable table = builtIn;
    if (!codePagesFound) {
        QVLOG(PString, Warn,
              "UNICODE mapping: Couldn't find default OEM and/or Macintosh codepage in registry - will use our built-in "
              "mapping\n");
        return table;
    }
    switch (macCodePage) {
    case 10000:
        QVLOG(PString, Debug, "UNICODE mapping: Macintosh codepage is Roman, so we'll use our built-in mapping\n");
        return table;
    case 10001: case 10002: case 10003: case 10004: case 10005:
        QVLOG(PString, Debug, "UNICODE mapping: UNSUPPORTED Macintosh codepage is %d\n", static_cast<int>(macCodePage));
        return table;
    case 10006: case 10007: case 10010: case 10017: case 10029: case 10079: case 10081: case 10082:
        break;
    default:
        QVLOG(PString, Debug, "UNICODE mapping: UNKNOWN Macintosh codepage is %d\n", static_cast<int>(macCodePage));
        return table;
    }
    QVLOG(PString, Debug, "UNICODE mapping: supported Macintosh codepage is %d\n", static_cast<int>(macCodePage));
    QVLOG(PString, Debug, "UNICODE mapping: Macintosh codepage is %d\n", static_cast<int>(macCodePage));

    MacToUnicodeTable candidate{};
    for (unsigned b = 1; b < 0x20; ++b) {
        candidate[b] = static_cast<char16_t>(0xF000 + b);
    }
    if (!ConvertCodePage(macCodePage, candidate)) {
        return table;
    }
    for (std::uint8_t kept : kKeptEntries) {
        candidate[kept] = builtIn[kept];
    }
    // All 256 entries are compared: the last byte of a code page is a
    // character like any other.
    for (unsigned b = 0; b < 256; ++b) {
        if (candidate[b] != builtIn[b]) {
            QVLOG(PString, Warn,
                  "UNICODE mapping: different conversion for '%c' (%u, 0x%02X) - table = 0x%04X, conversion = 0x%04X\n",
                  PrintableChar(b), b, b, static_cast<unsigned>(builtIn[b]), static_cast<unsigned>(candidate[b]));
            if (supportInternationalMappings) {
                table[b] = candidate[b];
            }
        }
    }
    return table;
}

win_to_mac_map BuildWinToMacMap(const MacToUnicodeTable& macToUnicode) {
    win_to_mac_map tables;
    tables.mMacToUnicode = macToUnicode;
    // Values 0-254 start as themselves; every other value has no Mac byte
    // until one claims it and gets the fallback instead of an unset entry.
    tables.mUnicodeToMac.assign(65536, kMacRomanFallbackByte);
    for (unsigned u = 0; u < 255; ++u) {
        tables.mUnicodeToMac[u] = static_cast<std::uint8_t>(u);
    }
    // Ascending order matters: U+0000 ends as ':' because the colon's entry
    // comes after the NUL's.
    for (unsigned b = 0; b < 256; ++b) {
        tables.mUnicodeToMac[macToUnicode[b]] = static_cast<std::uint8_t>(b);
    }
    tables.mUnicodeToMac[kPrivateTrailingPeriod] = '.';
    tables.mUnicodeToMac[kPrivateTrailingSpace] = ' ';

    std::size_t inserted = 0;
    for (const DecomposedPair& pair : kDecomposedPairs) {
        tables.mDecomposed[(static_cast<std::uint32_t>(pair.mBase) << 16) | pair.mMark] = pair.mMacByte;
        ++inserted;
    }
    ASSERT_LOG(tables.mDecomposed.size() == inserted);
    return tables;
}

namespace {
std::once_flag sTablesOnce;
const win_to_mac_map* sTables = nullptr;
}  // namespace

void InitUnicodeMappingTables() {
    std::call_once(sTablesOnce, [] {
        DWORD oemCodePage = 0;
        DWORD macCodePage = 0;
        const bool found = ReadNlsCodePages(&oemCodePage, &macCodePage);
        // Built once and kept for the life of the process.
        sTables = new win_to_mac_map(
            BuildWinToMacMap(BuildMacToUnicodeTable(found, macCodePage, GetSupportInternationalMappings())));
    });
}

const win_to_mac_map& GetWinToMacMap() {
    InitUnicodeMappingTables();
    return *sTables;
}
