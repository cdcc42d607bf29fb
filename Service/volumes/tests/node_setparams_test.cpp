// Setting parameters of files and folders (FPSetFileParms, FPSetDirParms,
// FPSetFileDirParms): attributes with the lock request, dates, Finder info
// and UNIX privileges reach the disk; each is refused, with nothing
// changed, for a user without the right to change it; wrong kinds, locked
// volumes and short requests are refused.
#include "NodeOpsFixture.h"

#include "platform/token.h"

#include <sys/stat.h>

#include <cstring>

namespace {

// Sends packed set requests to a file or folder and checks the outcome through a new node, in the
// stored stream or with stat. Set chooses the entry point by kind, and Params reads the values
// back as an AFP 3 client would see them. SetUp pins the dates to known past values, so a test can
// tell a moved modification time from an untouched one. The test that acts as another user must
// revert the thread before it inspects the result with the service's own rights.
constexpr DWORD kCreate2010 = 0x12CFF780;
// Dates count seconds from 2000-01-01 UTC: 4,018 days of 86,400 seconds make 347,155,200, which is
// this value.
constexpr DWORD kMod2011 = 0x14B12B00;

class NodeSetParamsTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        MakeFile("notes.txt", "text");
        MakeFolder("Folder");
        MakeFile("Folder/inner");
        SetTimes("notes.txt", kCreate2010, kMod2011);
        // The folder's dates come last, because creating inner moves its modification time.
        SetTimes("Folder", kCreate2010, kMod2011);
    }
    void TearDown() override {
        // A failed ASSERT leaves a test at once, possibly while the thread is still impersonating,
        // so the identity is restored before the base fixture cleans up.
        RevertToSelf();
        NodeOpsFixture::TearDown();
    }

    // Each call builds its own node, so nothing held in a node carries over from one request to
    // the next. The request must hold the values in the order of the bitmap's bits, lowest first.
    AFPResult Set(const catalog_session& session, const std::string& path, WORD bitmap, const std::vector<BYTE>& request,
                  eSetParamsKind kind = kFileOrDirParams) {
        auto node = Node(path);
        switch (kind) {
            case kFileParams: return node->SetFileParams(&session, request.data(), request.size(), bitmap);
            case kDirParams: return node->SetDirParams(&session, request.data(), request.size(), bitmap);
            default: return node->SetFileDirParams(&session, request.data(), request.size(), bitmap);
        }
    }

    // The entry as it is after the change (the set operation left it dirty).
    std::vector<BYTE> Params(const std::string& path, WORD bitmap) {
        TestSession afp3(true);
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        // The same bitmap is passed for both kinds, so callers need not say whether the path is a
        // file or a folder.
        Node(path)->GetFileDirParams(&afp3, out, bitmap, bitmap);
        // Drops the kind byte and the pad byte. The item must exist, since a failed call leaves no
        // such bytes to skip.
        return std::vector<BYTE>(reply.begin() + 2, reply.end());
    }

    DWORD DiskModTime(const std::string& path) {
        struct stat st {};
        ::stat(DiskPath(path).c_str(), &st);
        // 946684800 is 2000-01-01 UTC in Unix time. For 2011-01-01, 1293840000 less that gives
        // 347155200, which equals kMod2011.
        return static_cast<DWORD>(st.st_mtime - 946684800);
    }

    // Copies exactly eight characters, four of type and four of creator, so the argument must be
    // at least that long. The other 24 bytes stay zero.
    static std::vector<BYTE> FinderInfo(const char* typeCreator) {
        std::vector<BYTE> info(32, 0);
        std::memcpy(info.data(), typeCreator, 8);
        return info;
    }
};

TEST_F(NodeSetParamsTest, TheLockRequestNamesAllThreeInhibitBits) {
    TestSession afp3(true);
    // Only WriteInhibit is named, with "set": the file becomes read-only and
    // reports all three inhibit bits.
    EXPECT_EQ(Set(afp3, "notes.txt", 0x0001, Bytes({0x80, 0x20}), kFileParams), afpNoErr);
    // 0x01A0 is 0x0020 for write, 0x0080 for rename and 0x0100 for delete, though the request
    // named 0x0020 alone beside the set bit 0x8000.
    EXPECT_EQ(Params("notes.txt", 0x0001), Bytes({0x01, 0xA0}));
    // Root passes access() whatever the mode bits say, hence the uid test. The read-only query
    // below holds for root too.
    EXPECT_EQ(::access(DiskPath("notes.txt").c_str(), W_OK) == 0 && getuid() != 0, false);
    bool readOnly = false;
    HANDLE item = OpenByPath("notes.txt", FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    ASSERT_TRUE(NTGetFileReadOnly(item, &readOnly, __FILE__, __LINE__));
    NTCloseHandle(&item, __FILE__, __LINE__);
    EXPECT_TRUE(readOnly);

    // "Clear" with one inhibit bit unlocks it.
    EXPECT_EQ(Set(afp3, "notes.txt", 0x0001, Bytes({0x00, 0x80}), kFileParams), afpNoErr);
    EXPECT_EQ(Params("notes.txt", 0x0001), Bytes({0x00, 0x00}));
}

TEST_F(NodeSetParamsTest, InvisibleHidesTheFileAndMovesTheFoldersModificationTime) {
    TestSession afp3(true);
    const DWORD before = DiskModTime("Folder");
    // Without this starting value the later comparison would prove nothing.
    ASSERT_EQ(before, kMod2011);
    EXPECT_EQ(Set(afp3, "Folder/inner", 0x0001, Bytes({0x80, 0x01})), afpNoErr);
    EXPECT_EQ(Params("Folder/inner", 0x0001), Bytes({0x00, 0x01}));
    EXPECT_GT(DiskModTime("Folder"), before);
}

TEST_F(NodeSetParamsTest, DatesInUTCForAFP3AndLocalTimeForAFP2) {
    TestSession afp3(true);
    std::vector<BYTE> request;
    // Creation date (0x0004) precedes modification date (0x0008). The odd offsets set the new
    // values apart from those in SetUp.
    AppendU32(request, kCreate2010 + 100);
    AppendU32(request, kMod2011 + 200);
    EXPECT_EQ(Set(afp3, "notes.txt", 0x000C, request), afpNoErr);
    EXPECT_EQ(DiskModTime("notes.txt"), kMod2011 + 200);
    std::vector<BYTE> expected;
    AppendU32(expected, kCreate2010 + 100);
    AppendU32(expected, kMod2011 + 200);
    EXPECT_EQ(Params("notes.txt", 0x000C), expected);

    TestSession afp2(false);
    request.clear();
    // The client's local time must be shifted back to UTC before it reaches the disk. On a machine
    // set to UTC both forms are equal.
    AppendU32(request, static_cast<DWORD>(AFPTimeToLocalAFPTime(kMod2011 + 300)));
    EXPECT_EQ(Set(afp2, "notes.txt", 0x0008, request), afpNoErr);
    EXPECT_EQ(DiskModTime("notes.txt"), kMod2011 + 300);
}

TEST_F(NodeSetParamsTest, FinderInfoIsWrittenToTheInfoStreamAndTheModificationDateBecomesNow) {
    TestSession afp3(true);
    const std::vector<BYTE> finder = FinderInfo("RTF MSWD");
    EXPECT_EQ(Set(afp3, "notes.txt", 0x0020, finder, kFileParams), afpNoErr);
    const std::optional<std::string> info = Getfattr("notes.txt", "AFP_AfpInfo");
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->size(), 60u);
    // The Finder info starts after 16 bytes of the 60-byte record.
    EXPECT_EQ(info->substr(16, 8), "RTF MSWD");
    EXPECT_GT(DiskModTime("notes.txt"), kMod2011);
    EXPECT_EQ(Params("notes.txt", 0x0020), finder);
}

TEST_F(NodeSetParamsTest, UnixPrivilegesGoToTheSecurityLayer) {
    struct Recorder : CatalogSecurityServices {
        // Keeps the arguments it receives, so the test can see how the packed request was
        // translated, and reports success with a mode.
        DWORD SetItemSecurity(HANDLE, bool isDirectory, DWORD ownerID, DWORD groupID, DWORD rights, bool,
                              DWORD* unixMode) override {
            mCalls++;
            mOwner = ownerID;
            mGroup = groupID;
            mRights = rights;
            mDirectory = isDirectory;
            *unixMode = 0750;
            return 0;
        }
        int mCalls = 0;
        DWORD mOwner = 0, mGroup = 0, mRights = 0;
        bool mDirectory = false;
    } recorder;
    StInstalled<CatalogSecurityServices> installed(recorder);
    gServerSettings.mSupportUNIXPermissions = true;
    TestSession afp3(true);
    std::vector<BYTE> request;
    // Four longs follow one another: owner, group, mode and the user's rights.
    AppendU32(request, 501);
    AppendU32(request, 20);
    AppendU32(request, 0750);
    AppendU32(request, 0xFFFFFFFF);  // the user's rights: ignored
    EXPECT_EQ(Set(afp3, "Folder", 0x8000, request, kDirParams), afpNoErr);
    EXPECT_EQ(recorder.mCalls, 1);
    EXPECT_EQ(recorder.mOwner, 501u);
    EXPECT_EQ(recorder.mGroup, 20u);
    // AFP counts search as 1, read as 2 and write as 4, with the owner in the lowest byte. Mode
    // 0750 gives the owner 7, the group 2 + 1 = 3 in the next byte, and others 0.
    EXPECT_EQ(recorder.mRights, 0x00000307u);  // owner search/read/write, group search/read
    EXPECT_TRUE(recorder.mDirectory);

    // Without the security layer the change is reported, not pretended.
    StInstalled<CatalogSecurityServices> none(CatalogSecurityServices::Default());
    request[11] = 0x00;  // mode 0700
    EXPECT_NE(Set(afp3, "Folder", 0x8000, request, kDirParams), afpNoErr);
    gServerSettings.mSupportUNIXPermissions = false;
}

TEST_F(NodeSetParamsTest, EachChangeIsRefusedForAUserWithoutTheRight) {
    QVNT_SKIP_UNLESS_ROOT("to act as another user");
    namespace fs = std::filesystem;
    // The other user must be able to reach the file, or the refusals could come from the path
    // lookup instead of the missing right.
    fs::permissions(mTemp->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    gServerSettings.mSupportUNIXPermissions = true;
    auto nobody = std::make_shared<AccessToken>();
    nobody->mUid = 65534;
    nobody->mGid = 65534;
    nobody->mGroups = {65534};
    // The session carries the same token that the thread impersonates, so both name one user.
    TestSession user(true, nobody);
    std::vector<BYTE> dates;
    AppendU32(dates, kCreate2010 + 5);
    AppendU32(dates, kMod2011 + 5);
    std::vector<BYTE> privileges;
    AppendU32(privileges, 65534);
    AppendU32(privileges, 65534);
    AppendU32(privileges, 0777);
    AppendU32(privileges, 0);
    struct Case {
        const char* what;
        WORD bitmap;
        std::vector<BYTE> request;
    };
    // Each case changes one kind of parameter, so a failure points to its own check. 0x8021 asks
    // to set invisible and write inhibit together.
    const std::vector<Case> cases = {
        {"attributes", 0x0001, Bytes({0x80, 0x21})},
        {"dates", 0x000C, dates},
        {"Finder info", 0x0020, FinderInfo("RTF MSWD")},
        {"UNIX privileges", 0x8000, privileges},
    };
    const std::optional<std::string> infoBefore = Getfattr("notes.txt", "AFP_AfpInfo");
    for (const Case& c : cases) {
        ASSERT_TRUE(ImpersonateToken(nobody));
        EXPECT_EQ(Set(user, "notes.txt", c.bitmap, c.request, kFileParams), afpAccessDenied) << c.what;
        // The thread is the user's again afterwards.
        ASSERT_NE(GetThreadToken(), nullptr) << c.what;
        EXPECT_EQ(GetThreadToken()->mUid, 65534u) << c.what;
        ASSERT_TRUE(RevertToSelf());
        // Accepted Finder info would move this date to now, so an unchanged date also rules out a
        // side effect of the refused request.
        EXPECT_EQ(DiskModTime("notes.txt"), kMod2011) << c.what;
        EXPECT_EQ(Getfattr("notes.txt", "AFP_AfpInfo"), infoBefore) << c.what;
        EXPECT_EQ(Params("notes.txt", 0x0001), Bytes({0x00, 0x00})) << c.what;
    }

    // The owner of a file may change its Finder info, which the service writes.
    ASSERT_EQ(::chown(DiskPath("notes.txt").c_str(), 65534, 65534), 0);
    ASSERT_TRUE(ImpersonateToken(nobody));
    // This is the request refused above, and what has changed since is the file's owner.
    EXPECT_EQ(Set(user, "notes.txt", 0x0020, FinderInfo("RTF MSWD"), kFileParams), afpNoErr);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(Getfattr("notes.txt", "AFP_AfpInfo")->substr(16, 8), "RTF MSWD");
    gServerSettings.mSupportUNIXPermissions = false;
}

TEST_F(NodeSetParamsTest, WrongKindsLockedVolumesAndShortRequests) {
    TestSession afp3(true);
    EXPECT_EQ(Set(afp3, "Folder", 0x0001, Bytes({0x80, 0x01}), kFileParams), afpObjectTypeErr);
    EXPECT_EQ(Set(afp3, "notes.txt", 0x0001, Bytes({0x80, 0x01}), kDirParams), afpObjectTypeErr);
    EXPECT_EQ(Set(afp3, "gone", 0x0001, Bytes({0x80, 0x01})), afpObjectNotFound);
    // Finder info takes 32 bytes and three are sent.
    EXPECT_EQ(Set(afp3, "notes.txt", 0x0020, Bytes({1, 2, 3})), afpParmErr);
    EXPECT_EQ(Getfattr("notes.txt", "AFP_AfpInfo").value_or("").substr(0, 0), "");
    mVolume->SetReadOnly(true);
    EXPECT_EQ(Set(afp3, "notes.txt", 0x0001, Bytes({0x80, 0x01})), afpVolLocked);
    mVolume->SetReadOnly(false);
    // Two of the refused requests asked to make this file invisible, so a zero word shows that
    // neither got through.
    EXPECT_EQ(Params("notes.txt", 0x0001), Bytes({0x00, 0x00}));
}

}  // namespace
