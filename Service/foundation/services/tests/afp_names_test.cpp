// The AFP name fields of requests: Mac Roman and UTF-8 names, their
// conversion to the server's form, and fields that are malformed or run past
// the end of the request.
#include "Common/tests/LogFixture.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/foundation/base/afp_unicode.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// A UTF-8 name field: hint, length, bytes.
Bytes UTF8Field(const std::string& utf8, DWORD hint = kAFPUTF8NameHint) {
    // The header is six bytes, four of hint and two of length, which is why the UTF-8 rows below
    // expect 6 plus the size of the text to be consumed.
    std::string field;
    // Most significant byte first: the hint 0x08000100 goes out as 08 00 01 00.
    for (const int shift : {24, 16, 8, 0}) {
        field.push_back(static_cast<char>(hint >> shift));
    }
    // The length counts UTF-8 bytes, not characters, so "Cafe" with a combining accent (CC 81) is
    // sent as 00 06. Only the low 16 bits of the size are kept, so a text above 65535 bytes would
    // get a wrong length.
    field.push_back(static_cast<char>(utf8.size() >> 8));
    field.push_back(static_cast<char>(utf8.size()));
    field += utf8;
    return Bytes(field.begin(), field.end());
}

// Every test starts with a running debug log, because a refusal is judged by its log line as well
// as by the return value. Read drives GetAFPName in its single-name form; the path test calls
// GetAFPName itself.
class AFPNames : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
    }
    // Rereads the whole log file on each call, so a match may come from any earlier step of the
    // same test.
    static bool Logged(const std::string& text) {
        return ReadFileText(GetDebugLogPath()).find(text) != std::string::npos;
    }

    // Reads one field of `type` from `request` (followed by a trailing byte
    // that must stay unread); the bytes consumed, or -1 on failure.
    static long Read(BYTE type, const Bytes& request, WString& name) {
        // An empty request may give a null pointer here. Start and end are then equal, so the
        // reader simply sees a range with no bytes.
        const BYTE* cursor = request.data();
        const BYTE* const start = cursor;
        // GetAFPName takes the cursor by reference and moves it past the field on success; the end
        // pointer is one past the last byte.
        if (!GetAFPName(type, cursor, request.data() + request.size(), name)) {
            EXPECT_EQ(cursor, start) << "a failed read moved the cursor";
            return -1;
        }
        return static_cast<long>(cursor - start);
    }
};

TEST_F(AFPNames, WellFormedFieldsOfEachType) {
    struct Case {
        const char* mWhat;
        BYTE mType;
        Bytes mRequest;
        // Header and text together: 1 + 3 = 4 for the Mac Roman "ABC", 6 + 4 = 10 for the single
        // character outside the BMP, whose four UTF-8 bytes become two UTF-16 units.
        long mConsumed;
        WString mName;
    } cases[] = {
        {"short Mac Roman name", 1, {3, 'A', 'B', 'C', 0xEE}, 4, u"ABC"},
        {"long name with Mac Roman letters", 2, {4, 'C', 'a', 'f', 0x8E}, 5, u"Caf\u00e9"},
        {"trailing blank and period become private-use", 2, {3, 'a', 'b', ' '}, 4, u"ab\uF028"},
        {"trailing period", 2, {2, 'x', '.'}, 3, u"x\uF029"},
        {"empty Mac Roman name", 2, {0, 0xEE}, 1, u""},
        {"UTF-8, decomposed by the client, precomposed here", 3, UTF8Field("Cafe\xCC\x81"), 6 + 6, u"Caf\u00e9"},
        {"UTF-8 with characters NTFS forbids", 3, UTF8Field("a/b:c?"), 6 + 6, u"a\uF022b\uF13Ac\uF025"},
        {"UTF-8 with a trailing blank", 3, UTF8Field("Report "), 6 + 7, u"Report\uF028"},
        {"UTF-8 outside the BMP", 3, UTF8Field("\xF0\x9F\x98\x80"), 6 + 4, u"\U0001F600"},
        {"UTF-8 of length 0", 3, UTF8Field(""), 6, u""},
    };
    for (Case& c : cases) {
        // With a byte to spare, a reader that takes too much shows up as a wrong count instead of
        // being stopped by the end of the request.
        c.mRequest.push_back(0xEE);  // the next field, never read
        // Mac Roman results are expected without this text, so those rows also prove that the
        // reader replaces what the caller passed, down to the empty name.
        WString name = u"previous";
        if (c.mType == 3) {
            name.clear();  // UTF-8 names are appended to what the caller passes
        }
        EXPECT_EQ(Read(c.mType, c.mRequest, name), c.mConsumed) << c.mWhat;
        EXPECT_EQ(name, c.mName) << c.mWhat;
    }
}

// The "bytes left" in the expected lines are counted from different places. For Mac Roman the
// length byte is included, so {5, 'a', 'b'} reports 3; for UTF-8 the count starts after the two
// length bytes, so a length of 9 followed by "ab" reports 2.
TEST_F(AFPNames, MalformedAndTruncatedFieldsAreRefused) {
    struct Case {
        const char* mWhat;
        BYTE mType;
        Bytes mRequest;
        const char* mLogLine;  // null: no line at all
    } cases[] = {
        {"Mac Roman length past the end", 2, {5, 'a', 'b'},
         "GetAFPMacRomanName: name length 5 runs past the end of the request (3 bytes left)"},
        {"no length byte at all", 1, {}, "GetAFPMacRomanName: name length 0 runs past the end of the request (0 bytes left)"},
        {"UTF-8 length past the end", 3, {0x08, 0x00, 0x01, 0x03, 0x00, 0x09, 'a', 'b'},
         "GetAFPUTF8Name: name length 9 runs past the end of the request (2 bytes left)"},
        {"UTF-8 length cut", 3, {0x08, 0x00, 0x01, 0x03, 0x00},
         "GetAFPUTF8Name: the name's length runs past the end of the request (1 bytes left)"},
        {"hint cut", 3, {0x08, 0x00, 0x01}, "GetAFPName: the UTF-8 name's hint runs past the end of the request"},
        {"another hint", 3, UTF8Field("abc", 0x08000100), nullptr},
        {"stray continuation byte", 3, UTF8Field("a\x80" "b"),
         "GetAFPUTF8Name: ConvertUTF8toUTF16 failed (len = 3).  Bytes follow."},
        {"sequence cut by the length", 3, UTF8Field("ab\xC3"), "ConvertUTF8toUTF16 failed (len = 3)"},
        {"NUL byte in the name", 3, UTF8Field(std::string("a\0b", 3)), "GetAFPUTF8Name: name holds a NUL character"},
        {"over-long NUL in the name", 3, UTF8Field("a\xC0\x80" "b"), "GetAFPUTF8Name: name holds a NUL character"},
        {"NUL byte in a Mac Roman name", 2, {3, 'a', 0, 'b'}, "GetAFPMacRomanName: name holds a NUL character"},
        {"Mac Roman colon (it converts to U+0000)", 2, {3, 'a', ':', 'b'},
         "GetAFPMacRomanName: name holds a NUL character"},
        {"unknown type 0", 0, {1, 'a'}, "****  GetAFPName() unknown name_type = 0  ****"},
        {"unknown type 4", 4, {1, 'a'}, "****  GetAFPName() unknown name_type = 4  ****"},
    };
    for (const Case& c : cases) {
        // The log grows through the whole loop and several rows expect the same line, such as the
        // two UTF-8 names with a NUL. Remembering the size first keeps a line from an earlier row
        // from satisfying this one.
        const std::size_t before = ReadFileText(GetDebugLogPath()).size();
        WString name = u"kept";
        EXPECT_EQ(Read(c.mType, c.mRequest, name), -1) << c.mWhat;
        // Only UTF-8 failures are required to leave the caller's name alone. Nothing is checked
        // for Mac Roman or unknown types, so don't rely on the content there.
        if (c.mType == 3) {
            EXPECT_EQ(name, u"kept") << c.mWhat;
        }
        const std::string added = ReadFileText(GetDebugLogPath()).substr(before);
        // A foreign hint is refused silently, so the log must not have grown by a single byte.
        if (c.mLogLine == nullptr) {
            EXPECT_TRUE(added.empty()) << c.mWhat << ": " << added;
        } else {
            // A substring is enough, as the log may put more text around the message; one row
            // leaves out the function name as well.
            EXPECT_NE(added.find(c.mLogLine), std::string::npos) << c.mWhat << ": " << added;
        }
    }
    // The byte dump of a bad UTF-8 name.
    EXPECT_TRUE(Logged("0x610x800x62"));
}

// Pathnames keep the NUL bytes between their components, in both
// encodings; each component is converted on its own; nothing but a 0x00
// byte may stand for a separator.
TEST_F(AFPNames, PathsKeepTheirSeparators) {
    struct Case {
        const char* mWhat;
        BYTE mType;
        Bytes mRequest;
        bool mRead;
        // Expected names with separators are built with an explicit length, since a plain literal
        // would end at its first NUL. The 15 bytes of the "Docs" row become 13 units: the letter e
        // and its two-byte accent shrink to one unit, and the blank that ends its component
        // becomes U+F028.
        WString mName;
    } cases[] = {
        {"Mac Roman components", 2, {7, 'a', 0, 'b', 0, 0, 'c', '.'}, true, WString(u"a\0b\0\0c\uF029", 7)},
        {"Mac Roman leading and trailing separators", 2, {3, 0, 'x', 0}, true, WString(u"\0x\0", 3)},
        {"UTF-8 components", 3, UTF8Field(std::string("Docs\0Caf" "e\xCC\x81 \0\0x", 15)), true,
         WString(u"Docs\0Caf\u00e9\uF028\0\0x", 13)},
        {"UTF-8 leading separator", 3, UTF8Field(std::string("\0a", 2)), true, WString(u"\0a", 2)},
        {"over-long NUL in a UTF-8 component", 3, UTF8Field(std::string("a\0b\xC0\x80" "c", 6)), false, u""},
        {"Mac Roman colon in a component", 2, {4, 'a', 0, ':', 'b'}, false, u""},
    };
    for (const Case& c : cases) {
        // Read is not used because it has no way to pass eAFPNameField_Path. No spare byte follows
        // the request here, so a successful read has to end exactly at its end.
        const BYTE* cursor = c.mRequest.data();
        WString name;
        const bool read = GetAFPName(c.mType, cursor, c.mRequest.data() + c.mRequest.size(), name, eAFPNameField_Path);
        EXPECT_EQ(read, c.mRead) << c.mWhat;
        // For refused paths only the return value is checked, neither the cursor nor the partly
        // built name.
        if (c.mRead) {
            EXPECT_EQ(name, c.mName) << c.mWhat;
            EXPECT_EQ(cursor, c.mRequest.data() + c.mRequest.size()) << c.mWhat;
        }
    }
    // The same path read as a single name is refused.
    const Bytes path = UTF8Field(std::string("a\0b", 3));
    // Without the last argument the field counts as one name, where a NUL is malformed, although
    // the same byte separates components in a path.
    const BYTE* cursor = path.data();
    WString name;
    EXPECT_FALSE(GetAFPName(3, cursor, path.data() + path.size(), name));
}

}  // namespace
