// Name rules of the NT layer and the DOS information record: pure code,
// tested on tables of cases.
#include "platform/dos_info.h"
#include "platform/nt_names.h"

#include <gtest/gtest.h>

namespace {

using namespace ntnames;

// A row expected to fail leaves the other columns empty; they are placeholders, since the parsed
// parts are compared only on success.
TEST(NtNames, RelativePaths) {
    struct Case {
        std::u16string mPath;
        NTSTATUS mStatus;
        std::vector<std::u16string> mComponents;
        bool mHasStream;
        std::u16string mStream;
    };
    // A single trailing separator is dropped, while a leading or doubled one is refused. The type
    // suffix $DATA matches in either case and isn't kept in mStream. "f::$DATA" gives mHasStream
    // with an empty mStream, so callers must test the flag and not the name, whereas "f:" fails.
    // The row with a NUL passes its length, 3, because the constructor would otherwise stop at
    // "a".
    const Case cases[] = {
        {u"", STATUS_SUCCESS, {}, false, u""},
        {u"a", STATUS_SUCCESS, {u"a"}, false, u""},
        {u"a\\b/c", STATUS_SUCCESS, {u"a", u"b", u"c"}, false, u""},
        {u"dir\\", STATUS_SUCCESS, {u"dir"}, false, u""},
        {u"f:AFP_AfpInfo", STATUS_SUCCESS, {u"f"}, true, u"AFP_AfpInfo"},
        {u"f:AFP_Resource:$DATA", STATUS_SUCCESS, {u"f"}, true, u"AFP_Resource"},
        {u"f:x:$data", STATUS_SUCCESS, {u"f"}, true, u"x"},
        {u"f::$DATA", STATUS_SUCCESS, {u"f"}, true, u""},
        {u":Comments", STATUS_SUCCESS, {}, true, u"Comments"},
        {u"d\\f:s", STATUS_SUCCESS, {u"d", u"f"}, true, u"s"},
        {u"\\a", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"a\\\\b", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"a\\..\\b", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u".", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"f:", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"f:s:$INDEX_ALLOCATION", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"f:s:$DATA:x", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"d:s\\f", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"d\\:s", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {u"dir\\:s", STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {std::u16string(256, u'n'), STATUS_OBJECT_NAME_INVALID, {}, false, u""},
        {std::u16string(u"a\0b", 3), STATUS_OBJECT_NAME_INVALID, {}, false, u""},
    };
    for (const Case& c : cases) {
        // Narrowing each UTF-16 unit to a char loses nothing here, as the paths in the table are
        // all ASCII.
        SCOPED_TRACE(std::string(c.mPath.begin(), c.mPath.end()));
        ParsedPath parsed;
        EXPECT_EQ(ParseRelativePath(c.mPath, &parsed), c.mStatus);
        if (c.mStatus == STATUS_SUCCESS) {
            EXPECT_EQ(parsed.mComponents, c.mComponents);
            EXPECT_EQ(parsed.mHasStream, c.mHasStream);
            EXPECT_EQ(parsed.mStream, c.mStream);
        }
    }
}

// One ParsedPath serves all the calls, so the test also shows that a parse replaces earlier
// components: three after the first call, one after the second, none for the root.
TEST(NtNames, FullPaths) {
    ParsedPath parsed;
    ASSERT_EQ(ParseFullPath(u"\\\\?\\/srv/share\\x", &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.mComponents, (std::vector<std::u16string>{u"srv", u"share", u"x"}));
    ASSERT_EQ(ParseFullPath(u"\\??\\/srv", &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed.mComponents, (std::vector<std::u16string>{u"srv"}));
    ASSERT_EQ(ParseFullPath(u"/", &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(parsed.mComponents.empty());
    EXPECT_EQ(ParseFullPath(u"relative/x", &parsed), STATUS_OBJECT_PATH_SYNTAX_BAD);
    // The prefix alone is not enough: what follows it must start with a separator, and "C:\x" does
    // not.
    EXPECT_EQ(ParseFullPath(u"\\\\?\\C:\\x", &parsed), STATUS_OBJECT_PATH_SYNTAX_BAD);
}

TEST(NtNames, NewNamesTakeWhatLinuxNamesHold) {
    // What NTFS refuses, a Linux name holds: made here or by others alike.
    for (const char16_t* name : {u"a*b", u"a?b", u"a\"b", u"a<b", u"a>b", u"a|b", u"a\x01", u"a\tb", u"dot.", u"sp "}) {
        // Both values of the flag must accept these names; the syntax characters further down are
        // tried only with true.
        EXPECT_EQ(CheckComponent(name, true), STATUS_SUCCESS);
        EXPECT_EQ(CheckComponent(name, false), STATUS_SUCCESS);
    }
    // The layer's own syntax never is part of a name.
    for (const char16_t* name : {u"a:b", u"a\\b", u"a/b", u".", u".."}) {
        EXPECT_EQ(CheckComponent(name, true), STATUS_OBJECT_NAME_INVALID);
    }
    EXPECT_EQ(CheckComponent(u"ok name.txt", true), STATUS_SUCCESS);
    EXPECT_EQ(CheckStreamName(std::u16string(300, u's')), STATUS_OBJECT_NAME_INVALID);
    // The attribute name must fit 255 bytes: 234 bytes of name at most.
    EXPECT_EQ(CheckStreamName(std::u16string(234, u's')), STATUS_SUCCESS);
    // The stored attribute name is "user.DosStream." (15 bytes), the name, then ":$DATA" (6
    // bytes): 15 + 234 + 6 = 255, so a 235th byte is one too many.
    EXPECT_EQ(CheckStreamName(std::u16string(235, u's')), STATUS_OBJECT_NAME_INVALID);
    // The limit counts UTF-8 bytes, not UTF-16 units: é takes two, so 117 of them just fit and 118
    // make 236.
    EXPECT_EQ(CheckStreamName(std::u16string(117, u'\u00e9')), STATUS_SUCCESS);  // 234 bytes
    EXPECT_EQ(CheckStreamName(std::u16string(118, u'\u00e9')), STATUS_OBJECT_NAME_INVALID);
}

TEST(NtNames, FoldKeysCompareAsNtfsDoes) {
    struct Case {
        std::string mA;
        std::string mB;
        bool mEqual;
    };
    // The inputs are raw UTF-8 bytes. The literal for "Straße" is split before its last letter
    // because "e" is a hex digit and would otherwise be read as part of the \x9F escape.
    const Case cases[] = {
        {"README.txt", "readme.TXT", true},
        {"\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89", true},            // Été / éTÉ
        {"\xC3\xA9", "e\xCC\x81", true},                              // precomposed and decomposed é
        {"Stra\xC3\x9F" "e", "STRASSE", false},                       // one character never becomes two
        {"\xE2\x84\xAA", "k", true},                                  // KELVIN SIGN
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83", true},               // ΣΣ / σσ
        {"a", "b", false},
        {std::string("\xFF", 1), std::string("\xFE", 1), false},      // undecodable bytes stay distinct
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mA + " / " + c.mB);
        // Only equality of the keys is checked, never their content, so the form of a key may
        // change as long as the same names stay equal.
        EXPECT_EQ(FoldKey(c.mA) == FoldKey(c.mB), c.mEqual);
    }
}

TEST(NtNames, DiskNamesSurviveTheRoundTrip) {
    // The last three names already hold characters from the range used for escapes. U+F13A is also
    // what a colon turns into, so this name and one with a real colon must get different wide
    // forms, or one of them would come back as the other.
    const std::string names[] = {"plain", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", std::string("bad\xFF\xC3", 5),
                                 std::string("\xED\xA0\x80", 3) /* an encoded surrogate is not UTF-8 */,
                                 "a:b", ":TNWAFP_Mapping", "back\\slash", "tab\there", "star*?\"<>|", "dot.", "space ",
                                 "\xEF\x84\xBA" /* U+F13A as the disk holds it */, "\xEF\x86\x80", "\xEF\x80\xA1"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::u16string wide = FromDiskName(name);
        // Valid Unicode, and nothing the path or stream syntax would split.
        for (const char16_t c : wide) {
            // The exempted name is U+1F600, which UTF-16 can only write as a surrogate pair; in
            // the other names a surrogate would mean undecodable bytes had leaked through.
            EXPECT_FALSE(c >= 0xD800 && c <= 0xDFFF && name != "\xF0\x9F\x98\x80");
            EXPECT_NE(c, u':');
            EXPECT_NE(c, u'\\');
        }
        // Even names that CheckComponent refuses as written, such as "a:b" or "back\slash", must
        // pass once converted.
        EXPECT_EQ(CheckComponent(wide, true), STATUS_SUCCESS);
        std::string back;
        ASSERT_TRUE(ToDiskName(wide, &back));
        EXPECT_EQ(back, name);
    }
    // The escapes themselves: the bytes they stand for.
    EXPECT_EQ(FromDiskName("a:b"), u"a\uF13Ab");
    // An escape is U+F100 plus the byte: the colon above, 0x3A, gives U+F13A, and 0xFF gives
    // U+F1FF.
    EXPECT_EQ(FromDiskName(std::string("x\xFF", 2)), u"x\uF1FF");
    std::string out;
    ASSERT_TRUE(ToDiskName(u"\uF141", &out));  // not an escape: the character itself
    // By that sum U+F141 would stand for 0x41, the letter A, which needs no escape, so it is
    // written as its own three UTF-8 bytes.
    EXPECT_EQ(out, "\xEF\x85\x81");
    EXPECT_FALSE(ToDiskName(u"\xD800x", &out));  // a lone high surrogate names nothing
    EXPECT_FALSE(ToDiskName(u"\xDC10", &out));   // nor a low one
}

TEST(NtNames, StreamStorageNames) {
    EXPECT_EQ(StreamAttributeName("AFP_AfpInfo"), "user.DosStream.AFP_AfpInfo:$DATA");
    std::string_view stream;
    ASSERT_TRUE(StreamNameFromAttribute("user.DosStream.Comments:$DATA", &stream));
    EXPECT_EQ(stream, "Comments");
    // The refusals differ in cause: no name between prefix and suffix, another attribute in the
    // user namespace, and the right form in the wrong namespace.
    EXPECT_FALSE(StreamNameFromAttribute("user.DosStream.:$DATA", &stream));
    EXPECT_FALSE(StreamNameFromAttribute("user.qvnt.DosInfo", &stream));
    EXPECT_FALSE(StreamNameFromAttribute("trusted.DosStream.x:$DATA", &stream));

    // "%2E" is the telling case: it must come back as those three characters and not as a dot, so
    // the percent sign has to be escaped as well.
    for (const std::string name : {"AFP_Resource", ".hidden", "100%", "%2E"}) {
        const std::string file = DepotFileName(name);
        ASSERT_FALSE(file.empty());
        // No stream's file may start with a dot, which keeps it apart from names like the .tmp-
        // one refused below.
        EXPECT_NE(file[0], '.');
        std::string back;
        ASSERT_TRUE(StreamNameFromDepotFile(file, &back));
        EXPECT_EQ(back, name);
    }
    std::string back;
    EXPECT_FALSE(StreamNameFromDepotFile(".tmp-AFP_Resource", &back));
    // %41 is a plain A, which needs no escape. Accepting it would let two different files claim
    // the stream "badA".
    EXPECT_FALSE(StreamNameFromDepotFile("bad%41", &back));
}

TEST(NtNames, Patterns) {
    EXPECT_TRUE(MatchFoldedPattern(u"*", u"anything"));
    // The star has to run past the first dot and take "a.b"; stopping at the earliest match would
    // fail.
    EXPECT_TRUE(MatchFoldedPattern(u"*.txt", u"a.b.txt"));
    EXPECT_TRUE(MatchFoldedPattern(u"a?c", u"abc"));
    EXPECT_FALSE(MatchFoldedPattern(u"a?c", u"ac"));
    // A pattern must cover the name to its end, so a match in the middle doesn't count.
    EXPECT_FALSE(MatchFoldedPattern(u"*.txt", u"a.txt.bak"));
    EXPECT_TRUE(MatchFoldedPattern(FoldUtf16(u"README*"), FoldUtf16(u"readme.md")));
}

TEST(DosInfo, RoundTripAndRefusals) {
    dosinfo::DosInfo info;
    info.mHasAttributes = true;
    info.mAttributes = 0x1 | 0x2 | 0x10 | 0x400;  // kind bits are not stored
    info.mHasCreationTime = true;
    info.mCreationTime = 0x01D5A9AF8C1735ACULL;
    info.mHasParentHint = true;
    info.mParentIndex = 0x1122334455667788ULL;
    const std::string bytes = dosinfo::Encode(info);
    ASSERT_EQ(bytes.size(), dosinfo::kRecordSize);
    dosinfo::DosInfo back;
    ASSERT_TRUE(dosinfo::Decode(bytes, &back));
    // 0x413 went in and 0x3 comes back, as 0x10 and 0x400 are dropped; mAttributes is the one
    // field that doesn't return unchanged.
    EXPECT_EQ(back.mAttributes, 0x3u);
    EXPECT_EQ(back.mCreationTime, info.mCreationTime);
    EXPECT_EQ(back.mParentIndex, info.mParentIndex);

    // The length must be exact: a shortened record and one with a single extra byte are both
    // refused.
    EXPECT_FALSE(dosinfo::Decode(bytes.substr(0, 31), &back));
    EXPECT_FALSE(dosinfo::Decode(bytes + "x", &back));
    std::string wrongVersion = bytes;
    // Each bad record is a fresh copy with one byte changed, so only that byte can cause the
    // refusal.
    wrongVersion[3] = 2;
    EXPECT_FALSE(dosinfo::Decode(wrongVersion, &back));
    std::string foreign = bytes;
    foreign[0] = 'X';
    EXPECT_FALSE(dosinfo::Decode(foreign, &back));
    // The successful decode had filled this object, so finding it empty shows that a refused
    // decode clears its output and leaves no stale values.
    EXPECT_TRUE(back.Empty());
}

}  // namespace
