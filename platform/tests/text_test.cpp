// UTF-8/UTF-16 conversion, the UTF-16 printf and errno translation.
#include "platform/last_error.h"
#include "platform/text.h"
#include "platform/win_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Text, Utf8AndUtf16RoundTrip) {
    // Between them the samples hold characters of one, two, three and four UTF-8 bytes, and the
    // empty string.
    const std::string samples[] = {"", "plain", "Größe", "日本語のファイル", "emoji \xF0\x9F\x98\x80 end"};
    for (const std::string& sample : samples) {
        EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(sample)), sample);
    }
    // A code point above U+FFFF takes four bytes in UTF-8 and two units in UTF-16, so size()
    // counts units, not characters.
    EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);  // a surrogate pair
    // The byte 0xFF never occurs in UTF-8. It becomes one replacement character and the letters on
    // both sides survive, so such input does not come back unchanged from a round trip.
    EXPECT_EQ(Utf8ToUtf16("a\xFFz"), u"a\uFFFDz");          // ill-formed input is replaced
}

TEST(Text, WidePrintf) {
    // In these formats %s takes UTF-16 as %ls does, while %hs takes UTF-8. A precision cuts the
    // text, so %.2ls makes "ab" of "abcdef", and a star takes the width from the arguments: 4 then
    // 7 gives three blanks and a 7. %I64u is the Windows spelling for 64 bits, and a null string
    // prints as "(null)".
    struct Case {
        // Formatted while the table is built, since each case passes arguments of its own number
        // and types.
        WString got;
        const char16_t* expected;
    } cases[] = {
        {FormatW(u"%ls and %s", u"wide", u"also wide"), u"wide and also wide"},
        {FormatW(u"%hs", "narrow ü"), u"narrow ü"},
        {FormatW(u"[%5ls][%-5ls][%.2ls]", u"ab", u"ab", u"abcdef"), u"[   ab][ab   ][ab]"},
        {FormatW(u"%d %u %ld %lld %08lX %x", -5, 7u, 123456789L, -9LL, 0xABCDUL, 255u),
         u"-5 7 123456789 -9 0000ABCD ff"},
        {FormatW(u"%I64u", static_cast<unsigned long long>(1ULL << 40)), u"1099511627776"},
        {FormatW(u"%.3f %5.1f %%", 2.25, 3.14159), u"2.250   3.1 %"},
        {FormatW(u"%c%c", u'O', u'K'), u"OK"},
        {FormatW(u"%*d|%-*d|", 4, 7, 3, 8), u"   7|8  |"},
        {FormatW(u"%ls", static_cast<const char16_t*>(nullptr)), u"(null)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected);
    }
}

TEST(Text, CaseInsensitiveComparison) {
    EXPECT_TRUE(EqualsIgnoreCase(u"Quorvant", u"qUORVANT"));
    // One character can fold to two: seven units equal six here, so a difference in length cannot
    // be used to rule out a match.
    EXPECT_TRUE(EqualsIgnoreCase(u"STRASSE", u"straße"));
    // A name that is only the beginning of the other does not match.
    EXPECT_FALSE(EqualsIgnoreCase(u"Svc2", u"Svc2b"));
    // Letters fold, other ASCII does not ('@' and '`' are 0x20 apart as A
    // and a are); a non-ASCII unit that folds to ASCII (Kelvin sign, long s)
    // still matches its letter.
    EXPECT_TRUE(EqualsIgnoreCase(u".LNK", u".lnk"));
    EXPECT_FALSE(EqualsIgnoreCase(u"a@", u"A`"));
    EXPECT_TRUE(EqualsIgnoreCase(u".ln\u212A", u".lnk"));
    EXPECT_TRUE(EqualsIgnoreCase(u"\u017Fvc", u"SVC"));
    EXPECT_FALSE(EqualsIgnoreCase(u"", u"a"));
    EXPECT_TRUE(EqualsIgnoreCase(u"", u""));
}

TEST(WinErrors, ErrnoValuesMapToWindowsCodes) {
    // The same errno is expected to translate differently by where it arose: EAGAIN is ERROR_RETRY
    // for a file but WSAEWOULDBLOCK for a socket. EACCES and ECONNRESET differ too; the other rows
    // give one code for both.
    struct Case {
        int errnoValue;
        DWORD file;
        DWORD socket;
    } cases[] = {
        {0, ERROR_SUCCESS, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
        {EEXIST, ERROR_ALREADY_EXISTS, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL, ERROR_DISK_FULL},
        {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED, ERROR_DISK_QUOTA_EXCEEDED},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, ERROR_DIR_NOT_EMPTY},
        {ECONNRESET, ERROR_NETNAME_DELETED, WSAECONNRESET},
        {EAGAIN, ERROR_RETRY, WSAEWOULDBLOCK},
        {ECANCELED, ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED},
        {EHWPOISON, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WinErrorFromErrno(c.errnoValue), c.file) << c.errnoValue;
        EXPECT_EQ(WinSocketErrorFromErrno(c.errnoValue), c.socket) << c.errnoValue;
    }
    // EBADF is not in the table; this goes through the call that stores the translated code as the
    // last error.
    SetLastErrorFromErrno(EBADF);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
