// Rights as Linux users of a shared folder see them: items a Mac user
// creates follow their folder (its default ACL where it has one, else its
// permission bits), never the umask the server was started with; so two
// users of a folder open to both write what the other created.
#include "tests/conformance/ConformanceFixture.h"

#include "tests/support/RunProgram.h"

#include <sys/stat.h>

namespace {

using namespace conformance;

class RightsConformanceTest : public ConformanceFixture {
protected:
    static Bytes CreateFile(Client& client, const std::string& path) { return client.Simple(kCreateFile, path); }
    static Bytes CreateDir(Client& client, const std::string& path) { return client.Simple(kCreateDir, path); }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(RightsConformanceTest, TwoUsersOfAnOpenFolderWriteWhatTheOtherCreated) {
    const mode_t previous = umask(077);  // as a service started from a careful shell
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        fs::create_directory(mOne + "/Shared");
        chmod((mOne + "/Shared").c_str(), 0777);
        Client alice = Login(*mAlice, version);
        Client bob = Login(*mBob, version);
        EXPECT_EQ(alice.Code(CreateFile(alice, "Shared/alice.txt")), kNoErr);
        EXPECT_EQ(alice.Code(CreateDir(alice, "Shared/Alice's")), kNoErr);
        EXPECT_EQ(Mode(mOne + "/Shared/alice.txt"), 0666u);
        EXPECT_EQ(Mode(mOne + "/Shared/Alice's"), 0777u);
        // Bob writes Alice's file and creates in her folder.
        const std::uint16_t fork = bob.Open("Shared/alice.txt", kForkRead | kForkWrite);
        EXPECT_EQ(bob.WriteExt(fork, 0, "from bob").mErrorCode, kNoErr);
        EXPECT_EQ(bob.Code(Client::Ref(kCloseFork, fork)), kNoErr);
        EXPECT_EQ(Contents(mOne + "/Shared/alice.txt"), "from bob");
        EXPECT_EQ(bob.Code(CreateFile(bob, "Shared/Alice's/bob.txt")), kNoErr);
        // A folder of narrower bits gives its own, a file never execute.
        fs::create_directory(mOne + "/Group");
        chmod((mOne + "/Group").c_str(), 0775);
        chown((mOne + "/Group").c_str(), mAlice->Uid(), mAlice->Gid());
        EXPECT_EQ(alice.Code(CreateFile(alice, "Group/g.txt")), kNoErr);
        EXPECT_EQ(alice.Code(CreateDir(alice, "Group/sub")), kNoErr);
        EXPECT_EQ(Mode(mOne + "/Group/g.txt"), 0664u);
        EXPECT_EQ(Mode(mOne + "/Group/sub"), 0775u);
        EXPECT_EQ(bob.Code(CreateFile(bob, "Group/bob.txt")), kAccessDenied);
        fs::remove_all(mOne + "/Shared");
        fs::remove_all(mOne + "/Group");
    }
    umask(previous);
}

TEST_F(RightsConformanceTest, ANewItemCarriesItsFoldersDefaultACL) {
    fs::create_directory(mOne + "/Acl");
    chmod((mOne + "/Acl").c_str(), 0770);
    chown((mOne + "/Acl").c_str(), mAlice->Uid(), mAlice->Gid());
    std::string output;
    ASSERT_EQ(RunProgram({"setfacl", "-m", "u:" + mBob->Name() + ":rwx", "-d", "-m",
                          "u:" + mBob->Name() + ":rwx,u::rwx,g::r-x,o::---", mOne + "/Acl"},
                         &output),
              0)
        << output;
    Client alice = Login(*mAlice, "AFP3.2");
    EXPECT_EQ(alice.Code(CreateFile(alice, "Acl/new.txt")), kNoErr);
    EXPECT_EQ(alice.Code(CreateDir(alice, "Acl/New folder")), kNoErr);
    for (const char* item : {"Acl/new.txt", "Acl/New folder"}) {
        ASSERT_EQ(RunProgram({"getfacl", "-cp", mOne + "/" + item}, &output), 0) << output;
        EXPECT_NE(output.find("user:" + mBob->Name() + ":rw"), std::string::npos) << item << ":\n" << output;
    }
    // Bob, named in the entries, writes Alice's new file.
    Client bob = Login(*mBob, "AFP3.2");
    const std::uint16_t fork = bob.Open("Acl/new.txt", kForkRead | kForkWrite);
    EXPECT_EQ(bob.WriteExt(fork, 0, "bob").mErrorCode, kNoErr);
    EXPECT_EQ(bob.Code(Client::Ref(kCloseFork, fork)), kNoErr);
}

}  // namespace
