// The flat XML element helpers: element search, repeated and nested
// elements, escaping, the typed getters and what each leaves when the
// element is missing.
#include "Common/tests/LogFixture.h"
#include "Service/runtime/xml_parse.h"

namespace {

// Exercises the flat XML helpers through text alone: documents are given as literals or built by
// the setters, and the getters' results and outputs are compared exactly. Outputs are usually
// preloaded with a recognisable value, so an untouched output can be told from one that was
// written. The fixture starts the log before each test because the typed getter test reads the log
// file to see that an oversized 16-bit value was reported.
class XmlParse : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
    }
};

// Each element is eight characters long, three for the opening tag, one of content and four for
// the closing tag, so the end indexes are 8 and 16. Passing the last end back as the start moves
// the walk on by one element.
TEST_F(XmlParse, RepeatedElementsAreWalkedWithTheEndIndex) {
    const WString document = u"<a>1</a><a>2</a>";
    WString content = u"untouched";
    std::size_t end = 99;
    ASSERT_TRUE(XML_FindElementW(document, u"a", content, 0, &end));
    EXPECT_EQ(content, u"1");
    EXPECT_EQ(end, 8u);
    ASSERT_TRUE(XML_FindElementW(document, u"a", content, end, &end));
    EXPECT_EQ(content, u"2");
    EXPECT_EQ(end, 16u);
    // The start is now 16, the document's length. That is a legal start which finds nothing, and
    // both outputs keep the values of the second hit.
    EXPECT_FALSE(XML_FindElementW(document, u"a", content, end, &end));
    EXPECT_EQ(content, u"2");
    EXPECT_EQ(end, 16u);
}

TEST_F(XmlParse, TagsMatchExactly) {
    WString content = u"untouched";
    // None of these holds the exact text of both tags: an attribute, another letter case, a longer
    // name that merely begins with the tag, and an opening tag that is never closed.
    for (const WString& document : {WString(u"<a x=\"1\">v</a>"), WString(u"<A>v</A>"), WString(u"<ab>v</ab>"),
                                   WString(u"<a>no closing tag")}) {
        EXPECT_FALSE(XML_FindElementW(document, u"a", content)) << Utf16ToUtf8(document);
    }
    EXPECT_EQ(content, u"untouched");
    // An empty element counts as found and overwrites the output with an empty string, which sets
    // it apart from a missing one.
    ASSERT_TRUE(XML_FindElementW(u"<a></a>", u"a", content));
    EXPECT_EQ(content, u"");
}

TEST_F(XmlParse, ValuesAreEscapedWhenWrittenAndUnescapedWhenRead) {
    WString document;
    // The value contains its own closing tag. Without escaping, the search would end the element
    // there and the value would read back cut short.
    ASSERT_TRUE(XML_SetStringValueW(u"queue", u"R&D <Laser> </queue>", document));
    ASSERT_TRUE(XML_SetStringValueW(u"port", u"515", document));
    EXPECT_EQ(document, u"<queue>R&amp;D &lt;Laser&gt; &lt;/queue&gt;</queue><port>515</port>");
    WString value;
    ASSERT_TRUE(XML_GetStringValueW(document, u"queue", value));
    EXPECT_EQ(value, u"R&D <Laser> </queue>");
    DWORD port = 0;
    ASSERT_TRUE(XML_GetDWordValueW(document, u"port", port));
    EXPECT_EQ(port, 515u);
    // Unescaping makes one pass, so the '&' produced from "&amp;" does not join the following
    // "lt;" into a second entity. "&quot;" and a lone '&' are not among the known entities and
    // stay as they are.
    EXPECT_EQ(XML_UnescapeValueW(u"&amp;lt; &quot; &"), u"&lt; &quot; &");
}

TEST_F(XmlParse, NestedElementsAreWrittenAsTheyStandAndReadByInnerSearch) {
    WString server1;
    XML_SetStringValueW(u"dfsservername", u"files1", server1);
    XML_SetStringValueW(u"dfsservertype", u"1", server1);
    WString server2;
    // The name is escaped once, here. The two XML_SetElementW levels above it add no escaping, so
    // a single unescape at the innermost read restores "files<2>".
    XML_SetStringValueW(u"dfsservername", u"files<2>", server2);
    WString servers;
    XML_SetElementW(u"dfsserver", server1, servers);
    XML_SetElementW(u"dfsserver", server2, servers);
    WString document;
    XML_SetElementW(u"dfsservers", servers, document);

    WString list;
    ASSERT_TRUE(XML_FindElementW(document, u"dfsservers", list));
    std::vector<WString> names;
    std::size_t next = 0;
    WString server;
    // The same variable serves as start and end, which works because the start is passed by value.
    // The search text includes the '>', so "<dfsservername>" is not taken for "<dfsserver>".
    while (XML_FindElementW(list, u"dfsserver", server, next, &next)) {
        WString name;
        ASSERT_TRUE(XML_GetStringValueW(server, u"dfsservername", name));
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<WString>{u"files1", u"files<2>"}));
}

TEST_F(XmlParse, TypedGettersFollowTheirRules) {
    // The flag looks only at the first character, so "false" gives 1 and "00" gives 0. In the word
    // column 70000 becomes 70000 - 65536 = 4464, while "-1" wraps to 0xFFFFFFFF and keeps its low
    // half, 0xFFFF. "99999999999" exceeds 32 bits and reads as the largest DWORD.
    struct Case {
        const char16_t* mContent;
        BOOL mBool;
        WORD mWord;
        DWORD mDWord;
    } cases[] = {
        {u"", 0, 0, 0},
        {u"0", 0, 0, 0},
        {u"00", 0, 0, 0},
        {u"1", 1, 1, 1},
        {u"true", 1, 0, 0},
        {u"false", 1, 0, 0},
        {u"yes", 1, 0, 0},
        {u"  42abc", 1, 42, 42},
        {u"+7", 1, 7, 7},
        {u"-1", 1, 0xFFFF, 0xFFFFFFFF},
        {u"70000", 1, 4464, 70000},
        {u"4294967295", 1, 0xFFFF, 0xFFFFFFFF},
        {u"99999999999", 1, 0xFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        const WString document = WString(u"<v>") + c.mContent + u"</v>";
        // 7 is neither 0 nor 1, so a flag the getter failed to write would show up in every row.
        BOOL flag = 7;
        WORD word = 7;
        DWORD dword = 7;
        EXPECT_TRUE(XML_GetBoolValueW(document, u"v", flag));
        EXPECT_TRUE(XML_GetWordValueW(document, u"v", word));
        EXPECT_TRUE(XML_GetDWordValueW(document, u"v", dword));
        EXPECT_EQ(flag, c.mBool) << Utf16ToUtf8(c.mContent);
        EXPECT_EQ(word, c.mWord) << Utf16ToUtf8(c.mContent);
        EXPECT_EQ(dword, c.mDWord) << Utf16ToUtf8(c.mContent);
    }
    // A 16-bit value that does not fit is reported.
    EXPECT_NE(ReadFileText(GetDebugLogPath()).find("ASSERT_LOG((result <= 0xFFFF)) failed"), std::string::npos);
}

TEST_F(XmlParse, MissingElementsLeaveTheDocumentedOutputs) {
    const WString document = u"<other>1</other>";
    BOOL flag = 7;
    WORD word = 7;
    DWORD dword = 7;
    WString wide = u"kept";
    std::string narrow = "kept";
    std::vector<WString> list = {u"kept"};
    EXPECT_FALSE(XML_GetBoolValueW(document, u"v", flag));
    EXPECT_FALSE(XML_GetWordValueW(document, u"v", word));
    EXPECT_FALSE(XML_GetDWordValueW(document, u"v", dword));
    EXPECT_FALSE(XML_GetStringValueW(document, u"v", wide));
    EXPECT_FALSE(XML_GetStringValueA(document, u"v", narrow));
    EXPECT_FALSE(XML_GetStringListValueW(document, u"v", list));
    // The numeric getters write 0 when the element is missing, so the 7s are gone. The string and
    // list getters return before touching their outputs, which keep the old contents.
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(dword, 0u);
    EXPECT_EQ(wide, u"kept");
    EXPECT_EQ(narrow, "kept");
    EXPECT_EQ(list, std::vector<WString>{u"kept"});
}

TEST_F(XmlParse, NarrowValuesAreUtf8) {
    std::string text;
    // The entity is decoded before the conversion to UTF-8: U+00E9 becomes two bytes, U+4E2D
    // three, and "&amp;" a single '&'.
    ASSERT_TRUE(XML_GetStringValueA(u"<n>Caf\u00e9 \u4e2d&amp;</n>", u"n", text));
    EXPECT_EQ(text, "Caf\xC3\xA9 \xE4\xB8\xAD&");
}

TEST_F(XmlParse, ListsSplitAtEveryCommaAndAppend) {
    struct Case {
        const char16_t* mContent;
        std::vector<WString> mPieces;
    } cases[] = {
        {u"", {u""}},
        {u"a,b", {u"a", u"b"}},
        {u"a,,b,", {u"a", u"", u"b", u""}},
        {u" x , &lt;y&gt;", {u" x ", u" <y>"}},
    };
    for (const Case& c : cases) {
        // The list starts with an entry to show that pieces are appended and not put in its place.
        // Empty content still adds one empty piece, and a trailing comma adds an empty piece after
        // it.
        std::vector<WString> list = {u"existing"};
        ASSERT_TRUE(XML_GetStringListValueW(WString(u"<l>") + c.mContent + u"</l>", u"l", list));
        std::vector<WString> expected = {u"existing"};
        expected.insert(expected.end(), c.mPieces.begin(), c.mPieces.end());
        EXPECT_EQ(list, expected) << Utf16ToUtf8(c.mContent);
    }
}

}  // namespace
