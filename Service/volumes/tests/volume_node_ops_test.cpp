// The volume's node operations behind the AFP commands: parameters with the
// service's fallback, the set-parameters bitmap check, FPDelete's busy and
// lock checks, file IDs, FPAccess and the exchange of security.
#include "NodeOpsFixture.h"

#include "Service/catalog/afp_fork.h"
#include "platform/token.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class VolumeNodeOpsTest : public NodeOpsFixture {
protected:
    void TearDown() override {
        RevertToSelf();
        NodeOpsFixture::TearDown();
    }

    static TokenRef Nobody() {
        auto nobody = std::make_shared<AccessToken>();
        nobody->mUid = 65534;
        nobody->mGid = 65534;
        nobody->mGroups = {65534};
        return nobody;
    }

    // Lets everyone reach the volume's folder (the temporary root is 0700).
    void OpenUpTempRoot() {
        fs::permissions(mTemp->Path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    }

    static bool Exists(const std::string& path) { return fs::exists(path); }
};

TEST_F(VolumeNodeOpsTest, ParametersOfItemsTheUserMayNotOpenAreStillReturned) {
    QVNT_SKIP_UNLESS_ROOT("to act as another user");
    OpenUpTempRoot();
    MakeFolder("Private");
    MakeFile("Private/plan.txt", "12345");
    // Others may pass through the folder but neither list it nor open the
    // file: the item is reachable by path, so its parameters are answered.
    fs::permissions(DiskPath("Private"), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(DiskPath("Private/plan.txt"), fs::perms::owner_read | fs::perms::owner_write);
    const LONG privateID = IDOf("Private");
    const LONG planID = IDOf("Private/plan.txt");
    TokenRef nobody = Nobody();
    TestSession user(true, nobody);

    ASSERT_TRUE(ImpersonateToken(nobody));
    // FPGetFileDirParms: the entry alone, kind byte, pad, node ID.
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    EXPECT_EQ(mVolume->GetFileDirParams(&user, kAFPID_Root, AFPPath("Private/plan.txt"), out, 0x0100, 0x0100),
              afpNoErr);
    std::vector<BYTE> expected = Bytes({0x00, 0x00});
    AppendU32(expected, static_cast<DWORD>(planID));
    EXPECT_EQ(HexOf(reply), HexOf(expected));

    // The file block: the user cannot open the file, the service can.
    reply.clear();
    EXPECT_EQ(mVolume->GetFileForkOrDirParams(&user, privateID, AFPPath("plan.txt"), out, 0x0302), afpNoErr);
    expected.clear();
    AppendU32(expected, static_cast<DWORD>(privateID));
    AppendU32(expected, static_cast<DWORD>(planID));
    AppendU32(expected, 5);
    EXPECT_EQ(HexOf(reply), HexOf(expected));
    // The thread is the user's again.
    ASSERT_NE(GetThreadToken(), nullptr);
    EXPECT_EQ(GetThreadToken()->mUid, 65534u);

    // Setting is still checked against the user: nothing changes.
    std::vector<BYTE> dates;
    AppendU32(dates, 0x12345678);
    EXPECT_EQ(mVolume->SetFileParams(&user, privateID, AFPPath("plan.txt"), dates.data(), dates.size(), 0x0004),
              afpAccessDenied);
    EXPECT_EQ(GetThreadToken()->mUid, 65534u);
    ASSERT_TRUE(RevertToSelf());
}

TEST_F(VolumeNodeOpsTest, SetFileDirParamsRefusesFieldsThatCannotBeSet) {
    MakeFile("notes.txt", "text");
    TestSession afp3(true);
    const std::vector<BYTE> request(64, 0);
    // Parent ID, node ID and the fork lengths: refused before the item is
    // even looked for.
    for (WORD bitmap : {0x0002, 0x0100, 0x0200, 0x0400, 0x0800, 0x0F03}) {
        EXPECT_EQ(mVolume->SetFileDirParams(&afp3, kAFPID_Root, AFPPath("absent"), request.data(), request.size(),
                                            bitmap),
                  afpBitmapErr)
            << bitmap;
    }
    // Allowed fields reach the item; the root's entry is left dirty.
    std::vector<BYTE> attributes = Bytes({0x80, 0x01});
    EXPECT_EQ(mVolume->SetFileDirParams(&afp3, kAFPID_Root, AFPPath("notes.txt"), attributes.data(),
                                        attributes.size(), 0x0001),
              afpNoErr);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    ASSERT_EQ(mVolume->GetFileForkOrDirParams(&afp3, kAFPID_Root, AFPPath("notes.txt"), out, 0x0001), afpNoErr);
    EXPECT_EQ(reply, Bytes({0x00, 0x01}));
}

TEST_F(VolumeNodeOpsTest, DeleteChecksForksLocksAndContents) {
    MakeFile("open.txt");
    MakeFile("locked.txt");
    MakeFile("plain.txt");
    MakeFile("Full/inside");
    TestSession first(true);
    TestSession second(true);

    // A fork open in another session keeps the file.
    AFPResult opened = afpMiscErr;
    auto fork = afp_fork::open_fork(&second, mVolume.get(), kAFPID_Root, AFPPath("open.txt"), true,
                                    kForkAccess_Read, &opened);
    ASSERT_EQ(opened, afpNoErr);
    EXPECT_EQ(mVolume->Delete(&first, kAFPID_Root, AFPPath("open.txt")), afpFileBusy);
    EXPECT_TRUE(Exists(DiskPath("open.txt")));
    fork->Close();
    fork.reset();

    // A locked file (WriteInhibit set) is refused.
    const std::vector<BYTE> lock = Bytes({0x80, 0x20});
    ASSERT_EQ(mVolume->SetFileParams(&first, kAFPID_Root, AFPPath("locked.txt"), lock.data(), lock.size(), 0x0001),
              afpNoErr);
    EXPECT_EQ(mVolume->Delete(&first, kAFPID_Root, AFPPath("locked.txt")), afpAccessDenied);
    EXPECT_TRUE(Exists(DiskPath("locked.txt")));

    EXPECT_EQ(mVolume->Delete(&first, kAFPID_Root, AFPPath("Full")), afpDirNotEmpty);
    EXPECT_TRUE(Exists(DiskPath("Full/inside")));

    EXPECT_EQ(mVolume->Delete(&first, kAFPID_Root, AFPPath("open.txt")), afpNoErr);
    EXPECT_EQ(mVolume->Delete(&first, kAFPID_Root, AFPPath("plain.txt")), afpNoErr);
    EXPECT_FALSE(Exists(DiskPath("open.txt")));
    EXPECT_FALSE(Exists(DiskPath("plain.txt")));
    // Gone from the catalog too.
    EXPECT_EQ(mVolume->Delete(&first, kAFPID_Root, AFPPath("plain.txt")), afpObjectNotFound);
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    EXPECT_EQ(mVolume->GetFileDirParams(&first, kAFPID_Root, AFPPath("plain.txt"), out, 0x0100, 0x0100),
              afpObjectNotFound);
    EXPECT_TRUE(reply.empty());
}

TEST_F(VolumeNodeOpsTest, FileIDsExistAlreadyAndAreNeverRemoved) {
    MakeFile("report.pdf", "%PDF");
    MakeFolder("Folder");
    TestSession afp3(true);
    const LONG fileID = IDOf("report.pdf");
    const LONG folderID = IDOf("Folder");
    ASSERT_GT(fileID, kAFPID_Root);

    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    EXPECT_EQ(mVolume->CreateID(&afp3, kAFPID_Root, AFPPath("report.pdf"), out), afpIDExists);
    std::vector<BYTE> expected;
    AppendU32(expected, static_cast<DWORD>(fileID));
    EXPECT_EQ(reply, expected);

    struct Case {
        const char* what;
        AFPResult result;
        AFPResult expected;
    };
    reply.clear();
    const Case cases[] = {
        {"CreateID of a folder", mVolume->CreateID(&afp3, kAFPID_Root, AFPPath("Folder"), out), afpObjectTypeErr},
        {"CreateID of nothing", mVolume->CreateID(&afp3, kAFPID_Root, AFPPath("absent"), out), afpObjectNotFound},
        {"DeleteID of a file", mVolume->DeleteID(&afp3, fileID), afpNoErr},
        {"DeleteID of a folder", mVolume->DeleteID(&afp3, folderID), afpObjectTypeErr},
        {"DeleteID of an unknown ID", mVolume->DeleteID(&afp3, 0x7FFF0000), afpIDNotFound},
        {"ResolveID of a folder", mVolume->ResolveID(&afp3, folderID, 0x0100, out), afpIDNotFound},
        {"ResolveID of an unknown ID", mVolume->ResolveID(&afp3, 0x7FFF0000, 0x0100, out), afpIDNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    EXPECT_TRUE(reply.empty());

    // After FPDeleteID the ID still resolves: bitmap, parent ID, node ID.
    EXPECT_EQ(mVolume->ResolveID(&afp3, fileID, 0x0102, out), afpNoErr);
    expected = Bytes({0x01, 0x02});
    AppendU32(expected, kAFPID_Root);
    AppendU32(expected, static_cast<DWORD>(fileID));
    EXPECT_EQ(HexOf(reply), HexOf(expected));

    mVolume->SetReadOnly(true);
    reply.clear();
    EXPECT_EQ(mVolume->CreateID(&afp3, kAFPID_Root, AFPPath("report.pdf"), out), afpVolLocked);
    EXPECT_EQ(mVolume->DeleteID(&afp3, fileID), afpVolLocked);
    EXPECT_TRUE(reply.empty());
}

TEST_F(VolumeNodeOpsTest, AccessChecksAndExchangedSecurityFollowTheItems) {
    QVNT_SKIP_UNLESS_ROOT("to act as another user and give files away");
    OpenUpTempRoot();
    MakeFile("mine.txt", "a");
    MakeFile("theirs.txt", "b");
    ASSERT_EQ(::chown(DiskPath("theirs.txt").c_str(), 65534, 65534), 0);
    fs::permissions(DiskPath("mine.txt"), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(DiskPath("theirs.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    TokenRef nobody = Nobody();
    TestSession user(true, nobody);
    ASSERT_GT(IDOf("mine.txt"), kAFPID_Root);

    ASSERT_TRUE(ImpersonateToken(nobody));
    EXPECT_EQ(mVolume->IsPathAccessAllowed(&user, kAFPID_Root, AFPPath("mine.txt"), FILE_READ_DATA), afpAccessDenied);
    EXPECT_EQ(mVolume->IsPathAccessAllowed(&user, kAFPID_Root, AFPPath("theirs.txt"), FILE_WRITE_DATA), afpNoErr);
    EXPECT_EQ(mVolume->IsPathAccessAllowed(&user, kAFPID_Root, AFPPath("absent"), FILE_READ_DATA),
              afpObjectNotFound);
    ASSERT_TRUE(RevertToSelf());

    const WString root = mVolume->GetRootPath();
    ASSERT_EQ(mVolume->ExchangeSecurity(root + u"\\mine.txt", root + u"\\theirs.txt"), 0u);
    struct stat mine {};
    struct stat theirs {};
    ASSERT_EQ(::stat(DiskPath("mine.txt").c_str(), &mine), 0);
    ASSERT_EQ(::stat(DiskPath("theirs.txt").c_str(), &theirs), 0);
    // Owners and who else may read trade places (the group's bits follow
    // the platform's mapping of the lists).
    EXPECT_EQ(mine.st_uid, 65534u);
    EXPECT_EQ(mine.st_mode & 0707, 0604u);
    EXPECT_EQ(theirs.st_uid, 0u);
    EXPECT_EQ(theirs.st_mode & 0777, 0600u);

    // A missing item changes nothing.
    EXPECT_NE(mVolume->ExchangeSecurity(root + u"\\mine.txt", root + u"\\absent"), 0u);
    ASSERT_EQ(::stat(DiskPath("mine.txt").c_str(), &mine), 0);
    EXPECT_EQ(mine.st_uid, 65534u);
}

}  // namespace
