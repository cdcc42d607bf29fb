// Parameter replies of files, folders and forks for AFP 2 and AFP 3
// sessions, checked byte for byte against replies written out by hand:
// field order and widths, dates (UTC for AFP 3, local time for AFP 2), the
// name offsets, ProDOS info versus the UTF-8 name, a 5 GB sparse file and
// a folder with more than 65,535 items; and the fork index map's counts as
// the "already open" bits show them.
#include "NodeOpsFixture.h"

#include "Service/catalog/tables/fork_index_map.h"
#include "Service/catalog/afp_info_format.h"
#include "tests/support/hex_text.h"

#include <cstring>

namespace {

constexpr DWORD kCreate2010 = 0x12CFF780;  // 2010-01-01 00:00:00 UTC
constexpr DWORD kMod2011 = 0x14B12B00;     // 2011-01-01 00:00:00 UTC

class NodeParamsTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        MakeFile("report", "hello");
        WriteStream("report", u":AFP_Resource", "abc");
        // The AFP info as another server leaves it: Finder info TEXT/ttxt,
        // ProDOS info 04 00 00 00 00 01, backup "never".
        std::string finder(32, '\0');
        std::memcpy(finder.data(), "TEXTttxt", 8);
        BYTE record[kAFPInfoSize] = {};
        const BYTE proDOS[6] = {4, 0, 0, 0, 0, 1};
        FillAFPInfoRecord(record, 0, 0x80000000, reinterpret_cast<const BYTE*>(finder.data()), proDOS);
        std::string value(reinterpret_cast<const char*>(record), sizeof record);
        value += '\0';
        ASSERT_EQ(RunProgram({"setfattr", "-n", "user.DosStream.AFP_AfpInfo:$DATA", "-v", "0x" + Hex(value),
                              DiskPath("report")},
                             nullptr),
                  0);
        SetTimes("report", kCreate2010, kMod2011);
        MakeFolder("Docs");
        for (const char* name : {"a", "b", "c"}) {
            MakeFile(std::string("Docs/") + name);
        }
        SetTimes("Docs", kCreate2010, kMod2011);
    }

    std::vector<BYTE> FileDirParams(const catalog_session& session, const std::string& path, WORD fileBitmap,
                                    WORD dirBitmap, AFPResult* result = nullptr) {
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        auto node = Node(path);
        const AFPResult got = node->GetFileDirParams(&session, out, fileBitmap, dirBitmap);
        if (result != nullptr) {
            *result = got;
        }
        return reply;
    }

    static std::vector<BYTE> FinderInfoTEXT() {
        std::vector<BYTE> info(32, 0);
        std::memcpy(info.data(), "TEXTttxt", 8);
        return info;
    }
};

TEST_F(NodeParamsTest, FileParametersForAnAFP3Session) {
    TestSession afp3(true);
    const LONG id = IDOf("report");
    const std::vector<BYTE> reply = FileDirParams(afp3, "report", 0x6F7F, 0);

    std::vector<BYTE> expected = Bytes({0x00, 0x00});  // a file, pad
    AppendU16(expected, 0x0000);                       // attributes
    AppendU32(expected, 2);                            // parent: the root
    AppendU32(expected, kCreate2010);                  // UTC for AFP 3
    AppendU32(expected, kMod2011);
    AppendU32(expected, 0x80000000);                   // backup: never
    const std::vector<BYTE> finder = FinderInfoTEXT();
    expected.insert(expected.end(), finder.begin(), finder.end());
    AppendU16(expected, 86);                           // long name offset
    AppendU32(expected, static_cast<DWORD>(id));
    AppendU32(expected, 5);                            // data fork
    AppendU32(expected, 3);                            // resource fork
    AppendU64(expected, 5);                            // 64-bit data fork
    AppendU16(expected, 93);                           // UTF-8 name offset
    AppendU32(expected, 0);                            // and 4 zero bytes
    AppendU64(expected, 3);                            // 64-bit resource fork
    expected.push_back(6);
    Append(expected, "report");                        // long name at 86
    AppendU32(expected, 0);                            // UTF-8 name at 93: hint,
    AppendU16(expected, 6);                            // length,
    Append(expected, "report");                        // bytes
    EXPECT_EQ(HexOf(reply), HexOf(expected));
}

TEST_F(NodeParamsTest, FileParametersForAnAFP2Session) {
    TestSession afp2(false);
    const LONG id = IDOf("report");
    const std::vector<BYTE> reply = FileDirParams(afp2, "report", 0x27FF, 0);

    std::vector<BYTE> expected = Bytes({0x00, 0x00});
    AppendU16(expected, 0x0000);
    AppendU32(expected, 2);
    AppendU32(expected, static_cast<DWORD>(AFPTimeToLocalAFPTime(kCreate2010)));  // local time for AFP 2
    AppendU32(expected, static_cast<DWORD>(AFPTimeToLocalAFPTime(kMod2011)));
    AppendU32(expected, 0x80000000);
    const std::vector<BYTE> finder = FinderInfoTEXT();
    expected.insert(expected.end(), finder.begin(), finder.end());
    AppendU16(expected, 72);  // long name
    AppendU16(expected, 79);  // short name
    AppendU32(expected, static_cast<DWORD>(id));
    AppendU32(expected, 5);
    AppendU32(expected, 3);
    for (int b : {4, 0, 0, 0, 0, 1}) {  // bit 0x2000 is ProDOS info for AFP 2
        expected.push_back(static_cast<BYTE>(b));
    }
    expected.push_back(6);
    Append(expected, "report");
    expected.push_back(6);
    Append(expected, "report");
    EXPECT_EQ(HexOf(reply), HexOf(expected));

    // The AFP 3 only bits pack nothing for an AFP 2 session.
    EXPECT_EQ(FileDirParams(afp2, "report", 0xC800, 0), Bytes({0x00, 0x00}));
}

TEST_F(NodeParamsTest, FolderParametersForBothVersions) {
    const LONG id = IDOf("Docs");
    TestSession afp3(true);
    std::vector<BYTE> reply = FileDirParams(afp3, "Docs", 0, 0xBF7F);
    std::vector<BYTE> expected = Bytes({0x80, 0x00});  // a folder, pad
    AppendU16(expected, 0x0000);
    AppendU32(expected, 2);
    AppendU32(expected, kCreate2010);
    AppendU32(expected, kMod2011);
    AppendU32(expected, 0x80000000);
    expected.insert(expected.end(), 32, 0);  // Finder info of a folder never given one
    AppendU16(expected, 92);                 // long name offset
    AppendU32(expected, static_cast<DWORD>(id));
    AppendU16(expected, 3);                  // offspring
    AppendU32(expected, 0);                  // owner (no security layer installed)
    AppendU32(expected, 0);                  // group
    AppendU32(expected, 0x07070707);         // rights: everything, for everyone and the user
    AppendU16(expected, 97);                 // UTF-8 name offset, 4 zero bytes
    AppendU32(expected, 0);
    AppendU32(expected, 0);                  // UNIX privileges: owner, group,
    AppendU32(expected, 0);
    AppendU32(expected, 0x41FF);             // mode with the folder type bits,
    AppendU32(expected, 0x07070707);         // the user's rights
    expected.push_back(4);
    Append(expected, "Docs");
    AppendU32(expected, 0);
    AppendU16(expected, 4);
    Append(expected, "Docs");
    EXPECT_EQ(HexOf(reply), HexOf(expected));

    TestSession afp2(false);
    reply = FileDirParams(afp2, "Docs", 0, 0x2201);
    expected = Bytes({0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0});  // attributes, offspring, ProDOS
    EXPECT_EQ(HexOf(reply), HexOf(expected));
}

TEST_F(NodeParamsTest, AFiveGigabyteSparseFile) {
    MakeFile("big");
    std::filesystem::resize_file(DiskPath("big"), 5ULL << 30);
    TestSession afp3(true);
    std::vector<BYTE> expected = Bytes({0x00, 0x00});
    AppendU32(expected, 0x40000000);  // the low 32 bits
    AppendU64(expected, 5ULL << 30);  // the whole length
    EXPECT_EQ(FileDirParams(afp3, "big", 0x0A00, 0), expected);
    TestSession afp2(false);
    EXPECT_EQ(FileDirParams(afp2, "big", 0x0A00, 0), Bytes({0x00, 0x00, 0x40, 0x00, 0x00, 0x00}));
}

TEST_F(NodeParamsTest, AFolderWithMoreThan65535ItemsReportsFFFF) {
    MakeFolder("Many");
    const std::string folder = DiskPath("Many") + "/";
    for (int i = 0; i < 70000; ++i) {
        const int fd = ::open((folder + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    for (bool afp3 : {false, true}) {
        TestSession session(afp3);
        EXPECT_EQ(FileDirParams(session, "Many", 0, 0x0200), Bytes({0x80, 0x00, 0xFF, 0xFF})) << afp3;
    }
}

TEST_F(NodeParamsTest, ForkParametersUseTheForksOwnLength) {
    TestSession afp3(true);
    DWORD error = 0;
    StCNode node(mVolume.get(), IDOf("report"), false, &error);
    ASSERT_EQ(error, 0u);
    HANDLE item = OpenByPath("report", FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    HANDLE fork = NTCreateFileRelative(item, u":AFP_Resource", FILE_GENERIC_WRITE | FILE_GENERIC_READ, kShareAll,
                                       OPEN_ALWAYS, false, false, false, false, false, false, __FILE__, __LINE__);
    ASSERT_NE(fork, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    LONGLONG end = 0;
    ASSERT_TRUE(SetFilePointerEx(fork, 0, &end, FILE_END));
    ASSERT_TRUE(WriteFile(fork, "defg", 4, &written));  // the fork grew since the node was read
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    EXPECT_EQ(node.GetForkParams(&afp3, out, fork, 0x0400), afpNoErr);
    EXPECT_EQ(reply, Bytes({0, 0, 0, 7}));
    NTCloseHandle(&fork, __FILE__, __LINE__);
    NTCloseHandle(&item, __FILE__, __LINE__);
}

TEST_F(NodeParamsTest, OpenForksShowAsAlreadyOpenBits) {
    CatNodeEntryRef holder;
    Resolve(kAFPID_Root, AFPPath("report"), holder);
    ASSERT_TRUE(holder);
    const UINT64 index = holder->GetFileIndex();
    holder.Release();
    TestSession afp3(true);
    mVolume->IncrementForkCount(index, false);
    mVolume->IncrementForkCount(index, false);
    mVolume->IncrementForkCount(index, true);
    fork_index_map& forks = *mVolume->GetForkIndexMap();
    EXPECT_EQ(forks.GetForkCount(index, eForkType_Data), 2);
    EXPECT_EQ(forks.GetForkCount(index, eForkType_Resource), 1);
    EXPECT_EQ(forks.GetForkCount(index, eForkType_Both), 3);
    EXPECT_EQ(forks.GetForkCount(index, 7), 0);
    EXPECT_EQ(FileDirParams(afp3, "report", 0x0001, 0), Bytes({0x00, 0x00, 0x00, 0x18}));

    // An unbalanced decrement changes nothing; the last close removes the entry.
    mVolume->DecrementForkCount(index, false);
    mVolume->DecrementForkCount(index, false);
    mVolume->DecrementForkCount(index, false);
    EXPECT_EQ(forks.GetForkCount(index, eForkType_Resource), 1);
    EXPECT_EQ(FileDirParams(afp3, "report", 0x0001, 0), Bytes({0x00, 0x00, 0x00, 0x10}));
    mVolume->DecrementForkCount(index, true);
    EXPECT_FALSE(forks.Contains(index));
    EXPECT_FALSE(forks.Contains(index + 1000));  // asking creates nothing
    EXPECT_EQ(forks.GetForkCount(index + 1000, eForkType_Both), 0);
}

TEST_F(NodeParamsTest, MissingAndHiddenItems) {
    TestSession afp3(true);
    AFPResult result = 0;
    EXPECT_TRUE(FileDirParams(afp3, "nothing", 0x0001, 0x0001, &result).empty());
    EXPECT_EQ(result, afpObjectNotFound);

    // With ShowInaccessibleFiles off, a file the user may neither read nor
    // write is not there for FPGetFileDirParms.
    struct NoRights : CatalogSecurityServices {
        DWORD GetUserAccessRights(HANDLE, bool, const CatalogUser&, DWORD startRights, DWORD* rights) override {
            *rights = startRights & 0x00FFFFFF;
            return 0;
        }
    } noRights;
    StInstalled<CatalogSecurityServices> installed(noRights);
    gServerSettings.mShowInaccessibleFiles = false;
    EXPECT_TRUE(FileDirParams(afp3, "report", 0x0001, 0, &result).empty());
    EXPECT_EQ(result, afpObjectNotFound);
    gServerSettings.mShowInaccessibleFiles = true;
    EXPECT_EQ(FileDirParams(afp3, "report", 0x0001, 0, &result), Bytes({0, 0, 0, 0}));
}

TEST_F(NodeParamsTest, InTheRootOfAHomeVolumeOnlyTheUsersOwnFolderShows) {
    MakeFolder("alice");
    MakeFolder("bob");
    TestSession alice(true);
    alice.mHome = u"alice";
    AFPResult result = 0;
    FileDirParams(alice, "alice", 0, 0x0100, &result);
    EXPECT_EQ(result, afpNoErr);
    FileDirParams(alice, "bob", 0, 0x0100, &result);
    EXPECT_EQ(result, afpObjectNotFound);
    FileDirParams(alice, "Docs/a", 0x0100, 0, &result);  // below the root everything shows
    EXPECT_EQ(result, afpNoErr);
}

}  // namespace
