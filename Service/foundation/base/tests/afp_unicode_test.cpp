// UTF-8/UTF-16 conversion with its leniencies, normalisation checked
// against ICU's own command-line converter over a generated corpus,
// normalisation-aware comparison, case mapping and the log helpers.
#include "Common/tests/LogFixture.h"
#include "Service/foundation/base/afp_unicode.h"
#include "tests/support/RunProgram.h"
#include "tests/support/hex_text.h"

#include <gtest/gtest.h>
#include <unicode/unorm.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Units(const WString& text) {
    std::string out;
    for (char16_t c : text) {
        out += FormatA("%04X ", static_cast<unsigned>(c));
    }
    return out;
}

class Unicode : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
    }
    static std::string LogText() { return ReadFileText(GetDebugLogPath()); }
};

TEST_F(Unicode, UTF16ToUTF8) {
    struct Case {
        WString mUnits;
        bool mOk;
        std::string mBytes;  // what is appended, also on failure
    } cases[] = {
        {u"A\u00e9", true, "\x41\xC3\xA9"},
        {u"\u20ac", true, "\xE2\x82\xAC"},
        {u"\U0001F600", true, "\xF0\x9F\x98\x80"},
        {WString(1, char16_t(0xDC00)), true, "\xED\xB0\x80"},  // a lone low surrogate, as any unit
        {WString(u"a\0b", 3), true, std::string("a\0b", 3)},
        {WString(u"x") + char16_t(0xD800), false, "x"},
        {WString(1, char16_t(0xD800)) + u"A", false, ""},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(ConvertUTF16toUTF8(c.mUnits.data(), c.mUnits.size(), out), c.mOk) << Hex(c.mBytes);
        EXPECT_EQ(out, c.mBytes) << Hex(out);
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("Invalid UTF16 - found a character between 0xD800 and 0xDBFF, but it was the last character."),
              std::string::npos);
    EXPECT_NE(log.find("but the next character was not between 0xDC00 and 0xDFFF."), std::string::npos);
}

TEST_F(Unicode, UTF8ToUTF16) {
    struct Case {
        std::string mBytes;
        bool mOk;
        WString mUnits;
    } cases[] = {
        {"\xF0\x9F\x98\x80", true, u"\U0001F600"},
        {"Caf\xC3\xA9", true, u"Caf\u00e9"},
        {"\xC0\x80", true, WString(1, u'\0')},           // over-long NUL, accepted here
        {"\xED\xA0\x80", true, WString(1, char16_t(0xD800))},  // an encoded surrogate, as it comes
        {"ab\xC3", false, u"ab"},                        // cut by the end
        {"\x80", false, u""},                            // stray continuation byte
        {"\xF0\x9F\x98\x41", false, u""},                // continuation without its top bit
        {"a\xE2\x82", false, u"a"},
    };
    for (const Case& c : cases) {
        WString out;
        EXPECT_EQ(ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(c.mBytes.data()), c.mBytes.size(), out),
                  c.mOk)
            << Hex(c.mBytes);
        EXPECT_EQ(out, c.mUnits) << Hex(c.mBytes);
    }
}

// A corpus of names built from the parts of Unicode where normalisation
// does something: precomposed and decomposable letters of many scripts,
// base letters with a combining mark, kana with voicing marks, Hangul
// syllables and jamo, singletons (Kelvin, Angstrom, Ohm, compatibility
// ideographs), composition exclusions and characters outside the BMP.
// Deterministic.
//
// Each added mark follows a base of its own, and kana get no separate
// voicing marks: the converter transliterates in pieces and neither
// reorders marks that meet across a piece boundary nor composes kana with
// a following voicing mark, so those inputs would make it, not the server,
// disagree with the standard; NormalisationEdges and NormalisedComparison
// cover them.
std::vector<WString> NormalisationCorpus() {
    using Range = std::pair<char32_t, char32_t>;
    const Range kLetters[] = {
        {0x41, 0x5A},     {0x61, 0x7A},     {0xC0, 0x17F},      {0x1A0, 0x1B0},     {0x1F0, 0x21F},
        {0x1E00, 0x1EFF}, {0x2126, 0x2126}, {0x212A, 0x212B},   {0x386, 0x3CE},     {0x1F00, 0x1FFF},
        {0x400, 0x4FF},   {0x5D0, 0x5EA},   {0xFB1D, 0xFB4F},   {0x620, 0x64A},     {0x900, 0x97F},
        {0x1100, 0x11FF}, {0xAC00, 0xD7A3}, {0x3040, 0x30FF},   {0xF900, 0xFAFF},   {0x2F800, 0x2FA1D},
        {0x1D15E, 0x1D164}, {0x1F600, 0x1F64F},
    };
    struct Pair {
        Range mBase;
        Range mMark;
    };
    const Pair kPairs[] = {
        {{0x41, 0x5A}, {0x300, 0x36F}},   {{0x61, 0x7A}, {0x300, 0x36F}},   {{0x61, 0x7A}, {0x1DC0, 0x1DFF}},
        {{0x41, 0x5A}, {0x20D0, 0x20F0}}, {{0x391, 0x3C9}, {0x300, 0x345}}, {{0x410, 0x44F}, {0x306, 0x308}},
        {{0x5D0, 0x5EA}, {0x5B0, 0x5C2}}, {{0x627, 0x64A}, {0x64B, 0x655}}, {{0x915, 0x939}, {0x93C, 0x93C}},
    };
    std::uint32_t state = 0x1234567;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    auto pick = [&next](const Range& range) {
        return static_cast<char32_t>(range.first + next() % (range.second - range.first + 1));
    };
    std::vector<WString> corpus;
    for (int line = 0; line < 4000; ++line) {
        std::u32string text;
        const std::size_t clusters = 1 + next() % 8;
        for (std::size_t i = 0; i < clusters; ++i) {
            if (next() % 5 < 2) {
                const Pair& pair = kPairs[next() % std::size(kPairs)];
                text += pick(pair.mBase);
                text += pick(pair.mMark);
            } else {
                text += pick(kLetters[next() % std::size(kLetters)]);
            }
        }
        WString units;
        for (char32_t c : text) {
            if (c >= 0x10000) {
                units += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
                units += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                units += static_cast<char16_t>(c);
            }
        }
        corpus.push_back(units);
    }
    return corpus;
}

TEST_F(Unicode, NormalisationAgreesWithICUsConverter) {
    if (!HaveProgram("uconv")) {
        GTEST_SKIP() << "uconv (package icu-devtools) is not installed";
    }
    const std::vector<WString> corpus = NormalisationCorpus();
    std::string input;
    for (const WString& name : corpus) {
        ASSERT_TRUE(ConvertUTF16toUTF8(name.data(), name.size(), input));
        input += '\n';
    }
    const std::string in = *mRoot / "corpus.txt";
    WriteFileText(in, input);

    for (const char* form : {"nfc", "nfd"}) {
        std::string expected;
        ASSERT_EQ(RunProgram({"uconv", "-f", "utf-8", "-t", "utf-8", "-x", std::string("any-") + form}, &expected,
                             ProgramOptions().InputFile(in)),
                  0)
            << "uconv any-" << form;
        std::size_t start = 0;
        std::size_t mismatches = 0;
        for (const WString& name : corpus) {
            const std::size_t end = expected.find('\n', start);
            ASSERT_NE(end, std::string::npos);
            WString reference;
            ASSERT_TRUE(ConvertUTF8toUTF16(reinterpret_cast<const std::uint8_t*>(expected.data()) + start, end - start,
                                           reference));
            start = end + 1;
            WString ours = name;
            if (form[2] == 'c') {
                ConvertToPrecomposed(ours);
            } else {
                ConvertToDecomposed(ours);
            }
            if (ours != reference && ++mismatches <= 5) {
                ADD_FAILURE() << form << " of " << Units(name) << ": " << Units(ours) << ", ICU says "
                              << Units(reference);
            }
        }
        EXPECT_EQ(mismatches, 0u) << form;
    }
}

TEST_F(Unicode, NormalisationEdges) {
    WString text = u"e\u0301";
    ConvertToPrecomposed(text);
    EXPECT_EQ(text, u"\u00e9");
    ConvertToDecomposed(text);
    EXPECT_EQ(text, u"e\u0301");
    WString empty;
    ConvertToPrecomposed(empty);
    ConvertToDecomposed(empty);
    EXPECT_TRUE(empty.empty());
    // Long names leave the stack buffer; the result is the same.
    WString longName;
    for (int i = 0; i < 1001; ++i) {
        longName += (i % 2) ? u"\u0301" : u"e";
    }
    longName += u"e";
    ConvertToPrecomposed(longName);
    EXPECT_EQ(longName, WString(500, u'\u00e9') + u"ee");
    // Hangul jamo compose into a syllable; kana with a voicing mark compose.
    WString hangul = u"\u1112\u1161\u11ab";
    ConvertToPrecomposed(hangul);
    EXPECT_EQ(hangul, u"\ud55c");
    WString kana = u"\u30ef\u3099\u3078\u309a";
    ConvertToPrecomposed(kana);
    EXPECT_EQ(kana, u"\u30f7\u307a");
    ConvertToDecomposed(kana);
    EXPECT_EQ(kana, u"\u30ef\u3099\u3078\u309a");
    // Several marks are put in canonical order, also after a decomposition.
    WString marks = u"\ufb2f\u05b2";  // alef with qamats, then hataf patah
    ConvertToDecomposed(marks);
    EXPECT_EQ(marks, u"\u05d0\u05b2\u05b8");
    marks = u"a\u1dfc\u20ee\u1de4";
    ConvertToPrecomposed(marks);
    EXPECT_EQ(marks, u"a\u20ee\u1de4\u1dfc");
}

TEST_F(Unicode, NormalisedComparison) {
    struct Case {
        WString mA;
        WString mB;
        bool mCaseSensitive;
        bool mEqual;
    } cases[] = {
        {u"CAFE\u0301", u"caf\u00e9", false, true},
        {u"CAFE\u0301", u"caf\u00e9", true, false},
        {u"Cafe\u0301", u"Caf\u00e9", true, true},
        {u"\u212B", u"\u00c5", true, true},              // Angstrom sign and A with ring
        {u"a\u0316\u0301", u"a\u0301\u0316", true, true},  // marks in either order
        {u"Report", u"Reports", false, false},
        {u"", u"", true, true},
    };
    for (const Case& c : cases) {
        const int result = CompareNormalizedUnicode(c.mA.c_str(), c.mB.c_str(), c.mCaseSensitive);
        EXPECT_EQ(result == 0, c.mEqual) << Utf16ToUtf8(c.mA) << " / " << Utf16ToUtf8(c.mB);
    }
    EXPECT_LT(CompareNormalizedUnicode(u"abc", u"abd", true), 0);
    EXPECT_GT(CompareNormalizedUnicode(u"abd", u"abc", true), 0);
}

// Plain ASCII names are compared without ICU: they must order as ICU
// orders them, with and without case (the letters fold past "[", "_" and
// "`", which lie between the capitals and the small letters). So must
// names that differ in ASCII before any other text: combining marks, a
// letter that folds to ASCII (the Kelvin sign) or one that folds to a
// letter that is not a mark (the ypogegrammeni) after the difference.
TEST_F(Unicode, AsciiNamesOrderAsNormalisedNamesDo) {
    const std::vector<WString> names = {u"", u"a", u"A", u"ab", u"aB", u"b", u"Z", u"_", u"[", u"`", u"{",
                                        u"12?file 0042.txt", u"12?file 0037.txt", u"12?FILE 0042.TXT",
                                        u"12?file 0042.txt~", u"12?file", u"ab\u0301", u"ac\u0301", u"aB\u0345",
                                        u"a\u212A", u"ak", u"aK\u0301", u"a\u00e1", u"12?file 0037.t\u00e9",
                                        u"12?file 0042.t\u00e9"};
    auto sign = [](int value) { return (value > 0) - (value < 0); };
    for (const WString& a : names) {
        for (const WString& b : names) {
            for (const bool caseSensitive : {false, true}) {
                UErrorCode status = U_ZERO_ERROR;
                const int expected = unorm_compare(reinterpret_cast<const UChar*>(a.c_str()), -1,
                                                   reinterpret_cast<const UChar*>(b.c_str()), -1,
                                                   caseSensitive ? 0 : (U_COMPARE_IGNORE_CASE | U_FOLD_CASE_DEFAULT),
                                                   &status);
                ASSERT_TRUE(U_SUCCESS(status));
                EXPECT_EQ(sign(CompareNormalizedUnicode(a.c_str(), b.c_str(), caseSensitive)), sign(expected))
                    << Utf16ToUtf8(a) << " / " << Utf16ToUtf8(b) << (caseSensitive ? " with case" : "");
            }
        }
    }
}

TEST_F(Unicode, CaseMapping) {
    SetDebugThreshold(eDebugCategory_AfpUtil, eDebugLevel_Warn);
    WString text = u"Caf\u00e9 Stra\u00dfe";  // the sharp s upper-cases to two letters
    UppercaseWString(text);
    EXPECT_EQ(text, u"Caf\u00e9 Stra\u00dfe");  // cannot be done in place: left as it was
    EXPECT_NE(LogText().find("to uppercase: U_BUFFER_OVERFLOW_ERROR (15).  Bytes follow:"), std::string::npos);

    text = u"\u00c9T\u00c9 \u0391\u0392";
    EXPECT_EQ(UppercaseWString(LowercaseWString(text)), u"\u00c9T\u00c9 \u0391\u0392");
    text = u"\u00c9T\u00c9 \u0391\u0392";
    EXPECT_EQ(LowercaseWString(text), u"\u00e9t\u00e9 \u03b1\u03b2");
    // The root locale: a capital I lowercases to i whatever the environment.
    text = u"I";
    EXPECT_EQ(LowercaseWString(text), u"i");

    // A capital I with a dot grows when lowercased: left as it was, and
    // reported only at INFO.
    char16_t dotted[] = {u'A', 0x0130, u'B'};
    LowercaseUTF16(dotted, 3);
    EXPECT_EQ(WString(dotted, 3), WString(u"A\u0130B"));
    EXPECT_EQ(LogText().find("Error converting string to lowercase"), std::string::npos);
    SetDebugThreshold(eDebugCategory_AfpUtil, eDebugLevel_Info);
    LowercaseUTF16(dotted, 3);
    EXPECT_NE(LogText().find("Error converting string to lowercase.  Size provided = 3, size needed = 4, error = "
                             "U_BUFFER_OVERFLOW_ERROR (15)"),
              std::string::npos);
}

TEST_F(Unicode, LoggableNamesAndMultiStrings) {
    struct Case {
        WString mName;
        bool mShowBlanks;
        WString mLoggable;
    } cases[] = {
        {u"a b\uF028", true, u"a<space>b<trailing space>"},
        {u"a b\uF029", false, u"a b<trailing period>"},
        {u"\u4e2d", false, u"[U+4e2d]"},
        {u"\u00e9", false, u"\u00e9"},
        {u"x\U0001F600", false, u"x[U+d83d][U+de00]"},
    };
    for (const Case& c : cases) {
        WString out;
        MakeLoggableName(c.mName, out, c.mShowBlanks);
        EXPECT_EQ(out, c.mLoggable) << Utf16ToUtf8(c.mLoggable);
    }

    WString joined;
    const WString multi(u"A\0B\0\0", 5);
    EXPECT_TRUE(IsMultiString(multi));
    JoinMultiString(multi, joined);
    EXPECT_EQ(joined, u"A, B");
    EXPECT_FALSE(IsMultiString(u"plain"));
    JoinMultiString(u"plain", joined);
    EXPECT_EQ(joined, u"plain");
    // A list without its final NUL is still one, after the assertion line.
    EXPECT_TRUE(IsMultiString(WString(u"A\0B", 3)));
    EXPECT_NE(LogText().find("ASSERT_LOG(( *stringPtr == 0 ) && ( *(stringPtr - 1 ) == 0 )) failed..."),
              std::string::npos);

    EXPECT_EQ(MakeNarrowString(u"A\u00e9\u4e2d", 3), std::string("A\xE9\x2D"));
    EXPECT_EQ(MakeWideString("A\xE9", 2), u"A\u00e9");
}

}  // namespace
