// What an open by ID proved of a folder (that it lies inside the volume,
// that a user may search it and every folder above) is kept between opens,
// and let go when a local program changes the folder: a folder moved out
// of the volume by a shell is no longer reachable by its ID, and once a
// folder's owner takes away everyone's search permission, another user's
// opens by ID beneath it are refused; the same when another program closes
// the volume's root itself. Over a real DSI connection, with the changes
// made by programs beside the server.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestUsers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace {

using namespace afptest;

namespace fs = std::filesystem;

constexpr std::uint16_t kBitmapNodeID = 0x0100;
constexpr std::uint16_t kReadAccess = 0x0001;

class FolderProofsTest : public VolumeSessionFixture {
protected:
    std::uint32_t FolderID(dsi::Client& client, const std::string& path) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        PutU16(request, 0);
        PutU16(request, kBitmapNodeID);
        Append(request, LongNamePath(path));
        const Packet reply = Ask(client, request);
        return reply.mErrorCode == kNoErr && reply.mPayload.size() >= 10 ? U32(reply.mPayload, 6) : 0;
    }
    // Opens `name` in the folder with `folderID` for reading and closes it
    // again; the AFP result of the open.
    std::int32_t OpenInFolder(dsi::Client& client, std::uint32_t folderID, const std::string& name) {
        Bytes request{kOpenFork, 0};
        PutU16(request, mVolumeID);
        PutU32(request, folderID);
        PutU16(request, 0);
        PutU16(request, kReadAccess);
        Append(request, LongNamePath(name));
        const Packet reply = Ask(client, request);
        if (reply.mErrorCode == kNoErr && reply.mPayload.size() >= 4) {
            Bytes close{kCloseFork, 0};
            PutU16(close, U16(reply.mPayload, 2));
            EXPECT_EQ(Ask(client, close).mErrorCode, kNoErr);
        }
        return reply.mErrorCode;
    }
    // FPGetFileDirParms of `name` in the folder with `folderID`: its AFP
    // result (the reply checks that the user may reach the folder).
    std::int32_t ParamsInFolder(dsi::Client& client, std::uint32_t folderID, const std::string& name) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, folderID);
        PutU16(request, kBitmapNodeID);
        PutU16(request, kBitmapNodeID);
        Append(request, LongNamePath(name));
        return Ask(client, request).mErrorCode;
    }
    // Asks `ask` of "note.txt" in "box/inner" by the folder's ID, again and again
    // (the proof that the folder lies inside is made once and kept), then
    // moves "box" out of the volume from a shell and expects the same
    // question refused. The folder outside the volume that box went to.
    std::string MoveOutAfterAsking(dsi::Client& client, const std::function<std::int32_t(std::uint32_t)>& ask) {
        MakeFile("box/inner/note.txt");
        const std::string outside = mRoot->Path() + "/Outside";
        fs::create_directories(outside);
        const std::uint32_t inner = FolderID(client, "box/inner");
        EXPECT_NE(inner, 0u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(ask(inner), kNoErr);
        }
        Run({"mv", mVolumePath + "/box", outside + "/box"});
        EXPECT_TRUE(WaitForMemoryState([&] { return ask(inner) != kNoErr; }))
            << "the folder moved out of the volume is still reached by its ID";
        return outside;
    }
    void Run(const std::vector<std::string>& arguments) {
        std::string output;
        ASSERT_EQ(RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)), 0) << output;
    }
};

TEST_F(FolderProofsTest, AFolderMovedOutByAShellIsNoLongerReachableByItsID) {
    auto client = OpenVolume();
    const std::string outside =
        MoveOutAfterAsking(*client, [&](std::uint32_t folder) { return OpenInFolder(*client, folder, "note.txt"); });
    // Moved back, it is the volume's again.
    Run({"mv", outside + "/box", mVolumePath + "/box"});
    EXPECT_TRUE(WaitForMemoryState([&] {
        const std::uint32_t id = FolderID(*client, "box/inner");
        return id != 0 && OpenInFolder(*client, id, "note.txt") == kNoErr;
    }));
}

TEST_F(FolderProofsTest, AnItemAskedForInAFolderMovedOutByAShellIsNoLongerAnswered) {
    auto client = OpenVolume();
    MoveOutAfterAsking(*client, [&](std::uint32_t folder) { return ParamsInFolder(*client, folder, "note.txt"); });
}

// Two accounts logged in; the owner's folder "team" holds "team/sub/doc.txt".
class FolderAccessProofsTest : public FolderProofsTest {
protected:
    void SetUp() override {
        FolderProofsTest::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-proofs-test");
        SetLogonPAMService("qvnt-proofs-test", mPAM.Path());
        // The accounts must reach the volume's folder.
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        FolderProofsTest::TearDown();
        SetLogonPAMService("quorvant", "");
    }
    std::unique_ptr<dsi::Client> LoginAndOpen(const TestUser& user) {
        return LoginAndOpenVolume(user.Name(), mPassword);
    }
    void Own(const std::string& relative, const TestUser& user, mode_t mode) {
        const std::string path = mVolumePath + "/" + relative;
        ASSERT_EQ(::chown(path.c_str(), user.Uid(), user.Gid()), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }

    TempRoot mPAM;
    const std::string mPassword = "fp-pw123";  // cleartext passwords travel in 8 bytes
};

TEST_F(FolderAccessProofsTest, AFolderItsOwnerClosesRefusesAnotherUsersOpensByIDBeneathIt) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser owner("qvfpo", mPassword);
    TestUser other("qvfpx", mPassword);
    ASSERT_TRUE(owner.Made()) << owner.Error();
    ASSERT_TRUE(other.Made()) << other.Error();
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);

    MakeFile("team/sub/doc.txt");
    Own("team", owner, 0755);
    Own("team/sub", owner, 0755);
    Own("team/sub/doc.txt", owner, 0644);
    auto otherClient = LoginAndOpen(other);
    const std::uint32_t sub = FolderID(*otherClient, "team/sub");
    ASSERT_NE(sub, 0u);
    // Opened by the folder's ID, again and again: who may reach it is found
    // once and kept.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(OpenInFolder(*otherClient, sub, "doc.txt"), kNoErr);
    }
    // The owner closes the folder above to everyone else, from a shell.
    Run({"setpriv", "--reuid=" + std::to_string(owner.Uid()), "--regid=" + std::to_string(owner.Gid()),
         "--clear-groups", "chmod", "0700", mVolumePath + "/team"});
    EXPECT_TRUE(WaitForMemoryState([&] { return OpenInFolder(*otherClient, sub, "doc.txt") != kNoErr; }))
        << "another user still reaches a folder below one its owner closed";
    // The owner still may.
    auto ownerClient = LoginAndOpen(owner);
    EXPECT_EQ(OpenInFolder(*ownerClient, sub, "doc.txt"), kNoErr);
    // Opened again, the other user is let in once more.
    Run({"chmod", "0755", mVolumePath + "/team"});
    EXPECT_TRUE(WaitForMemoryState([&] { return OpenInFolder(*otherClient, sub, "doc.txt") == kNoErr; }));
}

// Parameters asked for by a folder's ID and a name check that the user
// may reach the folder; the answer is kept per user, so one user's reach
// never stands for another's, and a shell's change of the folder above
// takes it back.
TEST_F(FolderAccessProofsTest, WhoMayReachAFolderIsKeptPerUserAndTakenBackWhenAShellClosesIt) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser owner("qvfpo", mPassword);
    TestUser other("qvfpx", mPassword);
    ASSERT_TRUE(owner.Made()) << owner.Error();
    ASSERT_TRUE(other.Made()) << other.Error();
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);

    MakeFile("team/sub/doc.txt");
    MakeFile("closed/inner/secret.txt");
    Own("team", owner, 0755);
    Own("team/sub", owner, 0755);
    Own("closed", owner, 0700);
    Own("closed/inner", owner, 0755);
    auto ownerClient = LoginAndOpen(owner);
    const std::uint32_t sub = FolderID(*ownerClient, "team/sub");
    const std::uint32_t inner = FolderID(*ownerClient, "closed/inner");
    ASSERT_NE(sub, 0u);
    ASSERT_NE(inner, 0u);
    // The owner reaches both, again and again.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ParamsInFolder(*ownerClient, inner, "secret.txt"), kNoErr);
        ASSERT_EQ(ParamsInFolder(*ownerClient, sub, "doc.txt"), kNoErr);
    }
    auto otherClient = LoginAndOpen(other);
    // What the owner may reach says nothing of another user.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(ParamsInFolder(*otherClient, inner, "secret.txt"), kNoErr);
        ASSERT_EQ(ParamsInFolder(*otherClient, sub, "doc.txt"), kNoErr);
    }
    Run({"setpriv", "--reuid=" + std::to_string(owner.Uid()), "--regid=" + std::to_string(owner.Gid()),
         "--clear-groups", "chmod", "0700", mVolumePath + "/team"});
    EXPECT_TRUE(WaitForMemoryState([&] { return ParamsInFolder(*otherClient, sub, "doc.txt") != kNoErr; }))
        << "another user still reaches a folder below one its owner closed";
    EXPECT_EQ(ParamsInFolder(*ownerClient, sub, "doc.txt"), kNoErr);
}

// Whether a user may enter the volume at all is the root's own mode and
// ACL: kept per user like any folder's answer, and taken back when another
// program closes the root to the user, by its mode or by an ACL entry,
// then given again when the program opens it once more.
TEST_F(FolderAccessProofsTest, TheRootClosedToAUserByAnotherProgramRefusesHimUntilItIsOpenedAgain) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser other("qvfpx", mPassword);
    ASSERT_TRUE(other.Made()) << other.Error();
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);

    MakeFile("doc.txt");
    MakeFile("team/sub/doc.txt");
    ASSERT_EQ(::chmod(mVolumePath.c_str(), 0755), 0);
    auto client = LoginAndOpen(other);
    const std::uint32_t sub = FolderID(*client, "team/sub");
    ASSERT_NE(sub, 0u);
    const auto reaches = [&] {
        return ParamsInFolder(*client, kRootID, "doc.txt") == kNoErr && ParamsInFolder(*client, sub, "doc.txt") == kNoErr;
    };
    const auto refused = [&] {
        return ParamsInFolder(*client, kRootID, "doc.txt") != kNoErr && ParamsInFolder(*client, sub, "doc.txt") != kNoErr;
    };
    const std::string user = "u:" + std::to_string(other.Uid());
    struct Case {
        const char* what;
        std::vector<std::string> close;
        std::vector<std::string> open;
    };
    const Case cases[] = {
        {"mode", {"chmod", "0700", mVolumePath}, {"chmod", "0755", mVolumePath}},
        {"ACL", {"setfacl", "-m", user + ":---", mVolumePath}, {"setfacl", "-x", user, mVolumePath}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asked again and again: the answer is kept.
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(reaches());
        }
        Run(c.close);
        EXPECT_TRUE(WaitForMemoryState(refused)) << "the user still reaches a volume whose root was closed to him";
        Run(c.open);
        EXPECT_TRUE(WaitForMemoryState(reaches)) << "the user is still refused a volume whose root was opened again";
    }
}

}  // namespace
