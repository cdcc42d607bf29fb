// The quota file's bytes: what the writer makes of two tables, and what the
// reader makes of every kind of damage.
#include "Service/volumes/tm_quota_file.h"
#include "Service/volumes/tm_supported_volume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Low byte first, and bits above the sixteenth are dropped: 0x1452 becomes 0x52, 0x14, as at the
// start of the golden bytes below.
void U16(Bytes& out, unsigned value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}
// The low half goes first, so the four bytes are little-endian throughout: a count of 2 is 02 00
// 00 00.
void U32(Bytes& out, unsigned value) {
    U16(out, value & 0xFFFF);
    U16(out, value >> 16);
}
// A length-prefixed string of ASCII text as UTF-16LE.
void Str(Bytes& out, const std::string& text) {
    // The prefix counts bytes, not characters, and no terminator follows: "al" gets 4, and the 17
    // characters of "/v/A.sparsebundle" get 34, which is 0x22.
    U16(out, static_cast<unsigned>(text.size() * 2));
    for (char c : text) {
        // Going through unsigned char keeps a negative char from being sign-extended into the high
        // byte.
        U16(out, static_cast<unsigned char>(c));
    }
}

TEST(TimeMachineQuotaFile, TheWriterPutsVersionTablesInKeyOrderAndNoSizes) {
    // Both tables are given with the later key first, B before A and "bob" before "al", so the
    // golden bytes match only if the writer's output is in key order. The sizes 7 and 900 have no
    // place in them.
    const TMFolderSizes folders{{u"/v/B.sparsebundle", 7}, {u"/v/A.sparsebundle", 900}};
    const TMUserFolders users{{u"bob", u"/v/B.sparsebundle"}, {u"al", u"/v/A.sparsebundle"}};
    const Bytes golden = {
        0x52, 0x14,                                      // version 0x1452
        0x02, 0x00, 0x00, 0x00,                          // two folders
        0x22, 0x00, '/', 0, 'v', 0, '/', 0, 'A', 0, '.', 0, 's', 0, 'p', 0, 'a', 0, 'r', 0, 's', 0, 'e', 0,
        'b', 0, 'u', 0, 'n', 0, 'd', 0, 'l', 0, 'e', 0,  // "/v/A.sparsebundle", 34 bytes
        0x22, 0x00, '/', 0, 'v', 0, '/', 0, 'B', 0, '.', 0, 's', 0, 'p', 0, 'a', 0, 'r', 0, 's', 0, 'e', 0,
        'b', 0, 'u', 0, 'n', 0, 'd', 0, 'l', 0, 'e', 0,
        0x02, 0x00, 0x00, 0x00,  // two pairs
        0x04, 0x00, 'a', 0, 'l', 0,
        0x22, 0x00, '/', 0, 'v', 0, '/', 0, 'A', 0, '.', 0, 's', 0, 'p', 0, 'a', 0, 'r', 0, 's', 0, 'e', 0,
        'b', 0, 'u', 0, 'n', 0, 'd', 0, 'l', 0, 'e', 0,
        0x06, 0x00, 'b', 0, 'o', 0, 'b', 0,
        0x22, 0x00, '/', 0, 'v', 0, '/', 0, 'B', 0, '.', 0, 's', 0, 'p', 0, 'a', 0, 'r', 0, 's', 0, 'e', 0,
        'b', 0, 'u', 0, 'n', 0, 'd', 0, 'l', 0, 'e', 0,
    };
    EXPECT_EQ(EncodeQuotaFile(folders, users, 1), golden);
}

TEST(TimeMachineQuotaFile, AStringOf130UnitsIsLeftOutAndTheRestReadsBack) {
    // The reader refuses a length of 260 bytes, as the next test shows, so one such string in the
    // output would make the whole file unreadable.
    const WString longFolder = u"/" + WString(128, u'x') + u".";  // 130 units, 260 bytes
    const WString fits = u"/" + WString(128, u'y');                 // 129 units, 258 bytes
    const TMFolderSizes folders{{longFolder, 1}, {fits, 2}};
    // The first pair falls out for its folder and the third for its user. The second shares its
    // user with the first and must survive it.
    const TMUserFolders users{{u"al", longFolder}, {u"al", fits}, {WString(130, u'u'), fits}};
    const Bytes bytes = EncodeQuotaFile(folders, users, 1);
    std::vector<WString> readFolders;
    std::vector<std::pair<WString, WString>> pairs;
    // Done also vouches for the counts: had the writer counted the strings it left out, the reader
    // would take the bytes that follow for further entries.
    ASSERT_EQ(DecodeQuotaFile(bytes, &readFolders, &pairs, 1), eQuotaFileRead_Done);
    EXPECT_EQ(readFolders, std::vector<WString>{fits});
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], std::make_pair(WString(u"al"), fits));
}

TEST(TimeMachineQuotaFile, TheReaderRefusesDamageAndReadsNothing) {
    // The smallest file the reader accepts: one folder and one pair naming it. Several damaged
    // files below are changed copies of it.
    auto good = [] {
        Bytes b;
        U16(b, 0x1452);
        U32(b, 1);
        Str(b, "/v/A.sparsebundle");
        U32(b, 1);
        Str(b, "al");
        Str(b, "/v/A.sparsebundle");
        return b;
    };
    // A user count of 0 ends the file, so even a length the reader accepts leads to Invalid, as in
    // the case "user count 0".
    auto withFolderLength = [](unsigned length) {
        Bytes b;
        U16(b, 0x1452);
        U32(b, 1);
        U16(b, length);
        b.resize(b.size() + length, 'a');
        U32(b, 0);
        return b;
    };
    // A valid folder table comes first to bring the reader as far as the user's length, and a
    // valid folder string follows, so the length is what the case turns on.
    auto withUserLength = [](unsigned length) {
        Bytes b;
        U16(b, 0x1452);
        U32(b, 1);
        Str(b, "/f");
        U32(b, 1);
        U16(b, length);
        b.resize(b.size() + length, 'a');
        Str(b, "/f");
        return b;
    };
    struct Case {
        const char* mWhat;
        Bytes mBytes;
        eQuotaFileRead mExpected;
    };
    Bytes otherVersion = good();
    // The version's low byte comes first, so this makes it 0x1453.
    otherVersion[0] = 0x53;
    Bytes noFolders;
    // Nothing follows the count, yet Invalid is expected and not Short: a count of 0 is judged
    // before more bytes are asked for.
    U16(noFolders, 0x1452);
    U32(noFolders, 0);
    Bytes noPairs;
    U16(noPairs, 0x1452);
    U32(noPairs, 1);
    Str(noPairs, "/f");
    U32(noPairs, 0);
    Bytes trailing = good();
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    Bytes cut = good();
    // The last string still announces 34 bytes but only 31 are left.
    cut.resize(cut.size() - 3);
    Bytes hugeCount;
    U16(hugeCount, 0x1452);
    // One folder follows where 4294967295 are announced. The reader has to run out of bytes and
    // say so, without trusting the count for the size of its table.
    U32(hugeCount, 0xFFFFFFFF);
    Str(hugeCount, "/f");
    const Case cases[] = {
        {"good", good(), eQuotaFileRead_Done},
        {"bytes after the last pair", trailing, eQuotaFileRead_Done},
        {"another version", otherVersion, eQuotaFileRead_OtherVersion},
        {"folder count 0", noFolders, eQuotaFileRead_Invalid},
        {"user count 0", noPairs, eQuotaFileRead_Invalid},
        {"folder length 0", withFolderLength(0), eQuotaFileRead_Invalid},
        {"folder length 259", withFolderLength(259), eQuotaFileRead_Invalid},  // the count of 0 after it
        {"folder length 260", withFolderLength(260), eQuotaFileRead_Invalid},
        {"user length 0", withUserLength(0), eQuotaFileRead_Invalid},
        {"user length 260", withUserLength(260), eQuotaFileRead_Invalid},
        {"cut inside a pair", cut, eQuotaFileRead_Short},
        {"a count larger than the file", hugeCount, eQuotaFileRead_Short},
        {"empty", Bytes(), eQuotaFileRead_Short},
    };
    for (const Case& c : cases) {
        std::vector<WString> folders;
        std::vector<std::pair<WString, WString>> pairs;
        EXPECT_EQ(DecodeQuotaFile(c.mBytes, &folders, &pairs, 1), c.mExpected) << c.mWhat;
        if (c.mExpected == eQuotaFileRead_Done) {
            EXPECT_EQ(folders, std::vector<WString>{u"/v/A.sparsebundle"}) << c.mWhat;
            EXPECT_EQ(pairs.size(), 1u) << c.mWhat;
        } else {
            // "cut" and "hugeCount" each hold a complete folder before the damage, so empty tables
            // here mean that what was read up to the failure is not handed out.
            EXPECT_TRUE(folders.empty() && pairs.empty()) << c.mWhat;
        }
    }
}

// The cases fix the limits of the match: a root with or without its final slash, the root "/"
// itself, a ".tmp.sparsebundle" that does not count, a bundle one level too deep, and "/srv/tmX",
// which begins like the root "/srv/tm" but is not inside it.
TEST(TimeMachineQuotaFile, TheBackupFolderIsTheSparseBundleAtTheTopOfTheVolume) {
    struct Case {
        const char16_t* mRoot;
        const char16_t* mFork;
        const char16_t* mFolder;  // null: none
    };
    const Case cases[] = {
        {u"/srv/tm", u"/srv/tm/MyMac.sparsebundle/bands/1f", u"/srv/tm/MyMac.sparsebundle"},
        {u"/srv/tm/", u"/srv/tm/MyMac.sparsebundle/Info.plist", u"/srv/tm/MyMac.sparsebundle"},
        {u"/", u"/MyMac.sparsebundle/bands/0", u"/MyMac.sparsebundle"},
        {u"/srv/tm", u"/srv/tm/MyMac.tmp.sparsebundle/bands/0", nullptr},
        {u"/srv/tm", u"/srv/tm/Docs/file.txt", nullptr},
        {u"/srv/tm", u"/srv/tm/Backups/MyMac.sparsebundle/bands/0", nullptr},
        {u"/srv/tm", u"/srv/other/MyMac.sparsebundle/bands/0", nullptr},
        {u"/srv/tm", u"/srv/tmX.sparsebundle/bands/0", nullptr},
    };
    for (const Case& c : cases) {
        // Starts empty, so the comparison below also shows that a path without a backup folder
        // leaves it empty.
        WString folder;
        const bool found = TMSupportedVolume::GetBackupFolderPath(c.mRoot, c.mFork, &folder);
        EXPECT_EQ(found, c.mFolder != nullptr) << Utf16ToUtf8(c.mFork);
        EXPECT_EQ(folder, c.mFolder != nullptr ? WString(c.mFolder) : WString()) << Utf16ToUtf8(c.mFork);
    }
}

}  // namespace
