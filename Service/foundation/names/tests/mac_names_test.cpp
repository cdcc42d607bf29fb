// Mac names: the Mac Roman table against ICU's own converter, the NTFS
// substitutions both ways, Pascal strings, extensions and the host's code
// pages.
#include "Common/log_entry_points.h"
#include "Common/tests/LogFixture.h"
#include "Service/foundation/names/win_to_mac_map.h"
#include "Service/foundation/names/mac_names.h"
#include "platform/nt_names.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <fstream>
#include <iterator>
#include <set>

namespace {

std::string PStringBytes(const MacRomanPString& p) { return std::string(p.begin() + 1, p.begin() + 1 + p[0]); }

// The bytes whose entries are the server's own, not Mac OS Roman's.
bool IsDocumentedOverride(unsigned byte) {
    static const std::set<unsigned> kOverrides = {0x22, 0x2A, 0x2F, 0x3A, 0x3C, 0x3E, 0x3F, 0x5C, 0x7C};
    return (byte >= 0x01 && byte <= 0x1F) || kOverrides.count(byte) != 0;
}

TEST(MacRomanTable, MatchesIcuUconvExceptTheDocumentedOverrides) {
    if (!HaveProgram("uconv")) {
        GTEST_SKIP() << "uconv (icu-devtools) is not installed";
    }
    TempRoot root;
    const std::string in = root / "all.bin";
    const std::string out = root / "all.utf16";
    {
        std::ofstream file(in, std::ios::binary);
        for (unsigned b = 0; b < 256; ++b) {
            file.put(static_cast<char>(b));
        }
    }
    std::string printed;
    ASSERT_EQ(RunProgram({"uconv", "-f", "macintosh", "-t", "UTF-16BE", "-o", out, in}, &printed), 0) << printed;
    std::ifstream file(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 512u);

    const MacToUnicodeTable& table = BuiltInMacToUnicodeTable();
    for (unsigned b = 0; b < 256; ++b) {
        const char16_t icu = static_cast<char16_t>((static_cast<unsigned char>(bytes[2 * b]) << 8) |
                                                   static_cast<unsigned char>(bytes[2 * b + 1]));
        if (!IsDocumentedOverride(b)) {
            EXPECT_EQ(table[b], icu) << "byte 0x" << std::hex << b;
        }
    }
    // The overrides themselves.
    for (unsigned b = 1; b < 0x20; ++b) {
        EXPECT_EQ(table[b], 0xF000 + b);
    }
    const std::pair<unsigned, char16_t> overrides[] = {{'"', 0xF020}, {'*', 0xF021}, {'/', 0xF022},
                                                       {':', 0x0000}, {'<', 0xF023}, {'>', 0xF024},
                                                       {'?', 0xF025}, {'\\', 0xF026}, {'|', 0xF027}};
    for (const auto& [byte, unicode] : overrides) {
        EXPECT_EQ(table[byte], unicode) << "byte " << byte;
    }
}

TEST(MacRomanTable, ReverseTableCoversEveryValue) {
    // Every byte but NUL (whose character U+0000 belongs to ':') round-trips.
    for (unsigned b = 1; b < 256; ++b) {
        EXPECT_EQ(UnicodeToMacRomanByte(MacRomanByteToUnicode(static_cast<std::uint8_t>(b))), b) << b;
    }
    EXPECT_EQ(MacRomanByteToUnicode(':'), 0);
    EXPECT_EQ(UnicodeToMacRomanByte(0), ':');
    EXPECT_EQ(UnicodeToMacRomanByte(kPrivateTrailingPeriod), '.');
    EXPECT_EQ(UnicodeToMacRomanByte(kPrivateTrailingSpace), ' ');
    // Values no Mac byte stands for get the fallback, never an unset entry.
    for (char16_t c : {char16_t(0x4E2D), char16_t(0xF02B), char16_t(0xFFFF), char16_t(0x0100)}) {
        EXPECT_EQ(UnicodeToMacRomanByte(c), kMacRomanFallbackByte);
        EXPECT_FALSE(SurvivesMacRomanRoundTrip(c));
    }
    // Below 255 an unclaimed value keeps its own number, which is another
    // Mac character: the round trip tells them apart.
    EXPECT_EQ(UnicodeToMacRomanByte(0x00A4), 0xA4);
    EXPECT_FALSE(SurvivesMacRomanRoundTrip(0x00A4));
}

TEST(MacRomanTable, PrecompositionMapIsExactlyTheSingleMarkDecompositions) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    ASSERT_TRUE(U_SUCCESS(status));
    decomposed_unicode_to_mac_roman expected;
    const MacToUnicodeTable& table = BuiltInMacToUnicodeTable();
    for (unsigned b = 0x80; b < 256; ++b) {
        const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString(static_cast<UChar>(table[b])), status);
        if (decomposed.length() == 2 && decomposed[1] >= 0x0300 && decomposed[1] <= 0x036F) {
            expected[(static_cast<std::uint32_t>(decomposed[0]) << 16) | decomposed[1]] = static_cast<std::uint8_t>(b);
        }
    }
    decomposed_unicode_to_mac_roman actual;
    GetDecomposedMacRomanMap(actual);
    EXPECT_EQ(actual.size(), 53u);
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(LookupDecomposedMacRoman(u'=', 0x0338), 0xAD);
    EXPECT_EQ(LookupDecomposedMacRoman(u'y', 0x0308), 0xD8);
    EXPECT_EQ(LookupDecomposedMacRoman(u'x', 0x0308), 0);
}

TEST(NTFSChars, EncodeAndDecode) {
    struct Case {
        WString client;     // as the client names it
        DWORD encodeFlags;
        WString stored;     // as it is kept on disk
        DWORD decodeFlags;
    } cases[] = {
        {u"what?", 1, u"what\uF025", 0},
        {u"end.", 1, u"end\uF029", 0},
        {u"in.side", 1, u"in.side", 0},
        {u"space ", 1, u"space\uF028", 0},
        {u"a. .", 1, u"a. \uF029", 0},  // only the very last character
        {u"a<b>c\"d*e/f\\g|h", 1, u"a\uF023b\uF024c\uF020d\uF021e\uF022f\uF026g\uF027h", 0},
        {u"ctl\x01\x1F", 1, u"ctl\uF001\uF01F", 0},
        {u"com.apple:attr*", 3, u"com.apple\uF02Battr*", 2},  // attribute names
        {u"colon:kept", 1, u"colon:kept", 0},                 // without bit 1 a colon stays
        {u"star*", 2, u"star\uF021", 2},                      // one bit alone does not keep '*'
        {u"\u00C4\u4E2D.", 1, u"\u00C4\u4E2D\uF029", 0},      // non-ASCII stays
    };
    for (const Case& c : cases) {
        WString text = c.client;
        EncodeNTFSIllegalCharsInString(text, c.encodeFlags);
        EXPECT_EQ(text, c.stored) << Utf16ToUtf8(c.client);
        DecodeNTFSIllegalCharsInString(text, c.decodeFlags);
        EXPECT_EQ(text, c.client) << Utf16ToUtf8(c.client);
    }
}

// The client's side and the file layer's side of a name are one mapping:
// every disk name comes back to the same bytes through the name a client
// sees, and every name a client makes comes back as the client wrote it.
TEST(NTFSChars, DiskNamesAndClientNamesAreEachOthersInverse) {
    auto toClient = [](const std::string& disk) {
        std::u16string name = ntnames::FromDiskName(disk);
        DecodeNTFSIllegalCharsInString(name, kNTFSChars_DiskLiterals);
        return name;
    };
    auto toDisk = [](std::u16string name, std::string* disk) {
        EncodeNTFSIllegalCharsInString(name, kNTFSChars_ClientName);
        return ntnames::ToDiskName(name, disk) &&
               ntnames::CheckComponent(name, true) == STATUS_SUCCESS;  // no path or stream syntax left
    };
    const std::string diskNames[] = {
        "plain",      "star*",    "q\"uote",     "lt<gt>",      "bar|",        "what?",
        "tab\tx",     "ctl\x01",  "colon:x",     ":lead",       "back\\sl",   "dot.",
        "space ",     "dots..",   "a. .",        "in.side",     "caf\xC3\xA9", std::string("bad\xFF", 4),
        std::string("cut\xC3", 4),  "\xEF\x80\xA1" /* U+F021 */, "\xEF\x80\xA9" /* U+F029 */,
        "\xEF\x84\xBA" /* U+F13A */, "\xEF\x84\xAA" /* U+F12A */, "\xEF\x87\xBF" /* U+F1FF */,
    };
    for (const std::string& disk : diskNames) {
        SCOPED_TRACE(disk);
        const std::u16string client = toClient(disk);
        for (const char16_t c : client) {
            EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF) << "a client name is valid Unicode";
        }
        std::string back;
        ASSERT_TRUE(toDisk(client, &back));
        EXPECT_EQ(back, disk);
    }
    const std::u16string clientNames[] = {
        u"star*", u"what?", u"sl/ash", u"back\\sl", u"tab\tx", u"dot.", u"space ", u"a. .", u"x:y", u":TNWAFP_Mapping",
        u"caf\u00E9", u"100%", u"\uE000",
    };
    for (const std::u16string& client : clientNames) {
        SCOPED_TRACE(Utf16ToUtf8(client));
        std::string disk;
        ASSERT_TRUE(toDisk(client, &disk));
        EXPECT_EQ(toClient(disk), client);
    }
    // A client's ':' is the disk's ':'; its '*' the private form as before.
    std::string disk;
    ASSERT_TRUE(toDisk(u"x:y*", &disk));
    EXPECT_EQ(disk, "x:y\xEF\x80\xA1");
}

TEST(NTFSChars, NulTerminatedBuffersTreatTheCharacterBeforeTheNul) {
    char16_t buffer[] = {u'a', u'.', 0, u'b', u' ', 0};
    EncodeNTFSIllegalChars(buffer, 6, kNTFSChars_TrailingSpaceOrPeriod);
    EXPECT_EQ(buffer[1], kPrivateTrailingPeriod);
    EXPECT_EQ(buffer[4], kPrivateTrailingSpace);

    WString stored(u"a\uF029\0b\uF028\0", 6);
    DecodeNTFSIllegalCharsInString(stored, 0);
    EXPECT_EQ(stored, WString(u"a.\0b \0", 6));
    // A trailing private form is turned back whatever the flags; the
    // attribute colon only with bit 1.
    WString attribute = u"x\uF02By\uF029";
    DecodeNTFSIllegalCharsInString(attribute, 0);
    EXPECT_EQ(attribute, u"x\uF02By.");
}

TEST(ClientNames, MacRomanBytesIn) {
    struct Case {
        std::string bytes;
        WString expected;
    } cases[] = {
        {"What?", u"What\uF025"},
        {"Report.", u"Report\uF029"},
        {"Two words ", u"Two words\uF028"},
        {"a:b", WString(u"a\0b", 3)},   // the colon has no character
        {"\x8E\xDB\xF0", u"\u00E9\u20AC\uF8FF"},
        {"", u""},
    };
    for (const Case& c : cases) {
        WString out = u"prefix/";
        ConvertMacRomanNameToUnicode(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(), out);
        EXPECT_EQ(out, u"prefix/" + c.expected) << c.bytes;
    }
    EXPECT_EQ(MacRomanCharToUnicode('\x8E'), u'\u00E9');  // converted, after an assertion line
}

TEST(ClientNames, UnicodeUnitsIn) {
    const char16_t request[] = {u'a', u'b', u'.', 0, u'x', u'y', u' '};
    DWORD remaining = 7;
    WString first;
    EXPECT_EQ(ConvertMacUnicodeName(&remaining, request, first), 4u);  // three units and the NUL
    EXPECT_EQ(first, u"ab\uF029");
    EXPECT_EQ(remaining, 3u);
    WString second;
    EXPECT_EQ(ConvertMacUnicodeName(&remaining, request + 4, second), 3u);  // ends with the count
    EXPECT_EQ(second, u"xy\uF028");
    EXPECT_EQ(remaining, 0u);
    WString none;
    EXPECT_EQ(ConvertMacUnicodeName(&remaining, request, none), 0u);
    EXPECT_EQ(none, u"");
}

TEST(ClientNames, PascalStringsOut) {
    struct Case {
        WString name;
        bool result;
        std::string bytes;
    } cases[] = {
        {u"caf\u00E9", true, "caf\x8E"},
        {u"cafe\u0301", true, "caf\x8E"},                   // a final pair ends the name
        {u"e\u0301t\u00E9", true, "\x8Et\x8E"},
        {u"what\uF025", true, "what?"},
        {u"dot\uF029", true, "dot."},
        {u"x\u0301y", false, "x"},                          // no Mac Roman form for the pair
        {u"ok\u4E2Dmore", false, "ok"},                     // stops at the CJK character
        {WString(u"end\0ignored", 11), true, "end"},
    };
    for (const Case& c : cases) {
        MacRomanPString out{};
        bool truncated = true;
        EXPECT_EQ(ConvertUnicodeToPString(out, c.name, &truncated), c.result) << Utf16ToUtf8(c.name);
        EXPECT_EQ(PStringBytes(out), c.bytes) << Utf16ToUtf8(c.name);
        EXPECT_FALSE(truncated);
    }
}

TEST(ClientNames, LongNamesAreCutAt255AndSaySo) {
    const WString name(300, u'n');
    MacRomanPString out{};
    bool truncated = false;
    EXPECT_TRUE(ConvertUnicodeToPString(out, name, &truncated));
    EXPECT_TRUE(truncated);
    EXPECT_EQ(out[0], 255);
    EXPECT_EQ(PStringBytes(out), std::string(255, 'n'));
    // Exactly 255 bytes is not a cut, also when pairs made it shorter.
    WString exact = WString(254, u'n') + u"e\u0301";
    EXPECT_TRUE(ConvertUnicodeToPString(out, exact, &truncated));
    EXPECT_FALSE(truncated);
    EXPECT_EQ(out[255], 0x8E);
}

TEST(ClientNames, RepresentabilityAndPlainConversion) {
    EXPECT_TRUE(IsMacRomanRepresentable(u"Résumé \uF028"));
    EXPECT_FALSE(IsMacRomanRepresentable(u"日本"));
    EXPECT_EQ(CountMacRomanRepresentable(u"ab\u4E2Dcd"), 2u);
    EXPECT_TRUE(IsMacRomanRepresentable(WString(u"ok\0\u4E2D", 4)));  // up to the NUL
    std::string bytes = "Server: ";
    ConvertUnicodeToMacRoman(u"Caf\u00E9 \u4E2D", bytes);
    EXPECT_EQ(bytes, "Server: Caf\x8E ?");
}

TEST(ClientNames, Precomposition) {
    WString name = u"Re\u0301sume\u0301 x\u0308 \u00E9";
    PrecomposeMacRomanCharacters(name);
    EXPECT_EQ(name, u"R\u00E9sum\u00E9 x\u0308 \u00E9");
    WString empty;
    PrecomposeMacRomanCharacters(empty);  // only an assertion line
    EXPECT_TRUE(empty.empty());
}

TEST(ClientNames, RepresentableExtension) {
    const std::pair<WString, WString> cases[] = {
        {u"archive.tar.gz", u".gz"},
        {u"noperiod", u""},
        {u"name.abcdef", u""},     // the period is seven from the end
        {u"name.abcde", u".abcde"},
        {u".hidden", u""},
        {u"a.b", u".b"},
        {u"doc.\u4E2D", u""},      // not representable
        {u"x.", u"."},
    };
    for (const auto& [name, expected] : cases) {
        WString extension = u"stale";
        GetRepresentableExtension(name, extension);
        EXPECT_EQ(extension, expected) << Utf16ToUtf8(name);
    }
}

class CodePages : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
    }
};

TEST_F(CodePages, CyrillicReplacesTheHighHalfWhenAllowed) {
    const MacToUnicodeTable on = BuildMacToUnicodeTable(true, 10007, true);
    EXPECT_EQ(on[0x80], 0x0410);  // А
    EXPECT_EQ(on[0xDF], 0x044F);  // я
    EXPECT_EQ(on[0xFF], 0x20AC);  // the last byte is converted too
    // Control characters and the NTFS-illegal punctuation keep their forms.
    EXPECT_EQ(on['?'], 0xF025);
    EXPECT_EQ(on[0x05], 0xF005);
    EXPECT_EQ(on['A'], u'A');
    EXPECT_NE(LogText().find("UNICODE mapping: supported Macintosh codepage is 10007"), std::string::npos);

    const MacToUnicodeTable off = BuildMacToUnicodeTable(true, 10007, false);
    EXPECT_EQ(off, BuiltInMacToUnicodeTable());
    EXPECT_NE(LogText().find("UNICODE mapping: different conversion for '.' (128, 0x80) - table = 0x00C4, "
                             "conversion = 0x0410"),
              std::string::npos);

    // The reverse table follows the table it is built from.
    const win_to_mac_map tables = BuildWinToMacMap(on);
    EXPECT_EQ(tables.mUnicodeToMac[0x0410], 0x80);
    EXPECT_EQ(tables.mUnicodeToMac[0x0152], kMacRomanFallbackByte);  // Œ left the table
}

TEST_F(CodePages, OtherCodePagesKeepTheBuiltInTable) {
    const struct {
        bool found;
        DWORD macCodePage;
        const char* line;
    } cases[] = {
        {false, 0, "Couldn't find default OEM and/or Macintosh codepage in registry"},
        {true, 10000, "Macintosh codepage is Roman, so we'll use our built-in mapping"},
        {true, 10001, "UNSUPPORTED Macintosh codepage is 10001"},
        {true, 437, "UNKNOWN Macintosh codepage is 437"},
        {true, 10079, "no converter for Macintosh codepage 10079"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildMacToUnicodeTable(c.found, c.macCodePage, true), BuiltInMacToUnicodeTable()) << c.line;
        EXPECT_NE(LogText().find(c.line), std::string::npos) << c.line;
    }
    EXPECT_EQ(LogText().find("different conversion"), std::string::npos);
}

TEST(CodePageConverters, EverySupportedCodePageThatIcuHasConverts) {
    for (DWORD codePage : {10006u, 10007u, 10017u, 10029u, 10081u}) {
        const MacToUnicodeTable table = BuildMacToUnicodeTable(true, codePage, true);
        EXPECT_NE(table, BuiltInMacToUnicodeTable()) << codePage;
        EXPECT_EQ(table[':'], 0) << codePage;
    }
}

}  // namespace
