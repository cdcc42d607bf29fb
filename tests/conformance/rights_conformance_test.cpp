// Rights as Linux users of a shared folder see them: items a Mac user
// creates follow their folder (its default ACL where it has one, else its
// permission bits), never the umask the server was started with; so two
// users of a folder open to both write what the other created. With UNIX
// permissions on and local accounts alone, an owner changes the mode and
// group of what he has (the file system's rules decide what he may), locks
// folders, and other users get the file system's refusals.
#include "tests/conformance/ConformanceFixture.h"

#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "tests/support/RunProgram.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A copy, and a move when permissions are reset on moves, take what a new
// item of their new folder takes; a volume's new-item mask narrows it.
TEST_F(RightsConformanceTest, CopiesAndResetMovesFollowTheirNewFolder) {
    const mode_t previous = umask(077);
    fs::create_directory(mOne + "/Open");
    chmod((mOne + "/Open").c_str(), 0777);
    fs::create_directory(mOne + "/Group");
    chmod((mOne + "/Group").c_str(), 0775);
    chown((mOne + "/Group").c_str(), mAlice->Uid(), mAlice->Gid());
    fs::create_directory(mOne + "/Acl");
    chmod((mOne + "/Acl").c_str(), 0770);
    chown((mOne + "/Acl").c_str(), mAlice->Uid(), mAlice->Gid());
    std::string output;
    ASSERT_EQ(RunProgram({"setfacl", "-d", "-m", "u:" + mBob->Name() + ":rwx,u::rwx,g::r-x,o::---", mOne + "/Acl"},
                         &output),
              0)
        << output;
    Client alice = Login(*mAlice, "AFP3.2");
    auto privateFile = [&](const std::string& path) {
        EXPECT_EQ(alice.Code(CreateFile(alice, path)), kNoErr) << path;
        chmod((mOne + "/" + path).c_str(), 0600);
    };
    auto copy = [&](const std::string& from, const std::string& toFolder, const std::string& newName) {
        Bytes r{kCopyFile, 0};
        PutU16(r, alice.mVolume);
        PutU32(r, kRootID);
        PutU16(r, alice.mVolume);
        PutU32(r, kRootID);
        for (const std::string& path : {from, toFolder, newName}) {
            Append(r, UTF8Path(path));
        }
        return alice.Code(r);
    };
    auto move = [&](const std::string& from, const std::string& toFolder) {
        return alice.Code(alice.TwoPaths(kMoveAndRename, from, toFolder, std::string()));
    };
    // A copy follows its folder, whatever mode its original has.
    privateFile("Open/original.txt");
    EXPECT_EQ(copy("Open/original.txt", "Group", "copy.txt"), kNoErr);
    EXPECT_EQ(Mode(mOne + "/Group/copy.txt"), 0664u);
    // A move keeps the item's mode unless moves reset permissions.
    privateFile("Open/kept.txt");
    EXPECT_EQ(move("Open/kept.txt", "Group"), kNoErr);
    EXPECT_EQ(Mode(mOne + "/Group/kept.txt"), 0600u);
    gServerSettings.mServerResetsPermissionsOnMove = true;
    privateFile("Open/reset.txt");
    EXPECT_EQ(alice.Code(CreateDir(alice, "Open/Folder")), kNoErr);
    chmod((mOne + "/Open/Folder").c_str(), 0700);
    EXPECT_EQ(move("Open/reset.txt", "Group"), kNoErr);
    EXPECT_EQ(move("Open/Folder", "Group"), kNoErr);
    EXPECT_EQ(Mode(mOne + "/Group/reset.txt"), 0664u);
    EXPECT_EQ(Mode(mOne + "/Group/Folder"), 0775u);
    // Into a folder with a default ACL: the entries come with it.
    EXPECT_EQ(move("Group/reset.txt", "Acl"), kNoErr);
    ASSERT_EQ(RunProgram({"getfacl", "-cp", mOne + "/Acl/reset.txt"}, &output), 0) << output;
    EXPECT_NE(output.find("user:" + mBob->Name() + ":rw"), std::string::npos) << output;
    EXPECT_EQ(Mode(mOne + "/Acl/reset.txt") & 0111, 0u);

    // A volume whose new items never give others anything.
    const std::string three = Folder("three");
    VolumeRegistryData record(u"Masked", Utf8ToUtf16(three), u"", 0, 0xFFFFFFFF, false, false, true, u"", false, false,
                              false, false, 100, false, u"", false);
    record.newItemMask = 027;
    afp_volume* masked = record.CreateVolume();
    ASSERT_TRUE(masked != nullptr && WaitForMemoryState([masked] { return masked->IsInitFinished(); }));
    Client inMasked = Login(*mAlice, "AFP3.2", "Masked");
    EXPECT_EQ(inMasked.Code(CreateFile(inMasked, "masked.txt")), kNoErr);
    EXPECT_EQ(inMasked.Code(CreateDir(inMasked, "Masked folder")), kNoErr);
    EXPECT_EQ(Mode(three + "/masked.txt"), 0640u);
    EXPECT_EQ(Mode(three + "/Masked folder"), 0750u);
    umask(previous);
}

// Owner, group and mode of items as a Mac reads and writes them.
struct UnixPrivs {
    std::uint32_t mOwner = 0;
    std::uint32_t mGroup = 0;
    std::uint32_t mMode = 0;
};

class UnixRightsConformanceTest : public RightsConformanceTest {
protected:
    void SetUp() override {
        RightsConformanceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        gServerSettings.mSupportUNIXPermissions = true;
        CreateIdentityMap();
        // A group Alice belongs to besides her own.
        mGroup = "qvcg" + std::to_string(getpid());
        std::string output;
        ASSERT_EQ(RunProgram({"groupadd", mGroup}, &output), 0) << output;
        mGroupMade = true;
        ASSERT_TRUE(mAlice->Run({"usermod", "-aG", mGroup}));
    }
    void TearDown() override {
        DeleteIdentityMap();
        if (mGroupMade) {
            std::string output;
            RunProgram({"groupdel", mGroup}, &output);
        }
        RightsConformanceTest::TearDown();
    }

    static UnixPrivs Privs(Client& client, const std::string& path) {
        const Packet reply = client.Ask(client.GetFileDirParms(path, 0x8000, 0x8000));
        UnixPrivs privs;
        if (reply.mErrorCode == kNoErr && reply.mPayload.size() >= 6 + 16) {
            privs.mOwner = U32(reply.mPayload, 6);
            privs.mGroup = U32(reply.mPayload, 10);
            privs.mMode = U32(reply.mPayload, 14);
        }
        EXPECT_EQ(reply.mErrorCode, kNoErr) << path;
        return privs;
    }
    static Bytes SetPrivs(Client& client, const std::string& path, const UnixPrivs& privs) {
        Bytes r{kSetFileDirParms, 0};
        PutU16(r, client.mVolume);
        PutU32(r, kRootID);
        PutU16(r, 0x8000);
        Append(r, UTF8Path(path));
        Pad(r);
        PutU32(r, privs.mOwner);
        PutU32(r, privs.mGroup);
        PutU32(r, privs.mMode);
        PutU32(r, 0);
        return r;
    }
    static Bytes SetFolderAttributes(Client& client, const std::string& path, std::uint16_t attributes) {
        Bytes r{kSetDirParms, 0};
        PutU16(r, client.mVolume);
        PutU32(r, kRootID);
        PutU16(r, 0x0001);
        Append(r, UTF8Path(path));
        Pad(r);
        PutU16(r, attributes);
        return r;
    }
    static std::uint16_t Attributes(Client& client, const std::string& path) {
        const Packet reply = client.Ask(client.GetFileDirParms(path, 0x0001, 0x0001));
        return reply.mErrorCode == kNoErr && reply.mPayload.size() >= 8 ? U16(reply.mPayload, 6) : 0xFFFF;
    }
    static Bytes Rename(Client& client, const std::string& path, const std::string& newName) {
        Bytes r{kRename, 0};
        PutU16(r, client.mVolume);
        PutU32(r, kRootID);
        Append(r, UTF8Path(path));
        Append(r, UTF8Path(newName));
        return r;
    }
    static struct stat Stat(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    // The ID a Mac sees for an account: read from an item the account owns.
    std::pair<std::uint32_t, std::uint32_t> IDsOf(Client& client, uid_t uid, gid_t gid) {
        const std::string name = "probe-" + std::to_string(uid) + "-" + std::to_string(gid);
        const std::string probe = mOne + "/" + name;
        WriteFile(probe, "");
        EXPECT_EQ(chown(probe.c_str(), uid, gid), 0);
        const UnixPrivs privs = Privs(client, name);
        fs::remove(probe);
        return {privs.mOwner, privs.mGroup};
    }
    gid_t GroupGid() const {
        const struct group* entry = getgrnam(mGroup.c_str());
        return entry != nullptr ? entry->gr_gid : 0;
    }

    std::string mGroup;
    bool mGroupMade = false;
};

constexpr std::uint16_t kWriteInhibit = 0x0020;
constexpr std::uint16_t kSetBit = 0x8000;

TEST_F(UnixRightsConformanceTest, AnOwnerChangesModeAndGroupAndOthersAreRefused) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client alice = Login(*mAlice, version);
        Client bob = Login(*mBob, version);
        const auto [aliceID, aliceGroupID] = IDsOf(alice, mAlice->Uid(), mAlice->Gid());
        const auto [bobID, bobGroupID] = IDsOf(alice, mBob->Uid(), mBob->Gid());
        const std::uint32_t sharedGroupID = IDsOf(alice, mAlice->Uid(), GroupGid()).second;
        ASSERT_NE(aliceID, 0u);
        ASSERT_NE(sharedGroupID, aliceGroupID);
        ASSERT_EQ(alice.Code(CreateDir(alice, "Mine")), kNoErr);
        ASSERT_EQ(alice.Code(CreateFile(alice, "notes.txt")), kNoErr);
        const std::uint32_t folderGroup = Privs(alice, "Mine").mGroup;
        const std::uint32_t fileGroup = Privs(alice, "notes.txt").mGroup;
        struct Row {
            Client* mWho;
            std::string mPath;
            UnixPrivs mAsked;
            std::int32_t mCode;
            unsigned mMode;  // on disk afterwards
            gid_t mGid;
        };
        const Row rows[] = {
            // The owner's own folder, just created: its mode, then his other group.
            {&alice, "Mine", {aliceID, folderGroup, 0750}, kNoErr, 0750, 0},
            {&alice, "Mine", {aliceID, sharedGroupID, 0770}, kNoErr, 0770, GroupGid()},
            // A file keeps its execute bits.
            {&alice, "notes.txt", {aliceID, fileGroup, 0755}, kNoErr, 0755, 0},
            {&alice, "notes.txt", {aliceID, sharedGroupID, 0640}, kNoErr, 0640, GroupGid()},
            // Only root gives an item away, and to a group only its members.
            {&alice, "notes.txt", {bobID, sharedGroupID, 0640}, kAccessDenied, 0640, GroupGid()},
            {&alice, "notes.txt", {aliceID, bobGroupID, 0640}, kAccessDenied, 0640, GroupGid()},
            // Another user changes nothing of Alice's.
            {&bob, "notes.txt", {aliceID, sharedGroupID, 0666}, kAccessDenied, 0640, GroupGid()},
            {&bob, "notes.txt", {bobID, bobGroupID, 0640}, kAccessDenied, 0640, GroupGid()},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.mPath + " mode " + std::to_string(row.mAsked.mMode) + " by " +
                         (row.mWho == &alice ? "alice" : "bob"));
            EXPECT_EQ(row.mWho->Code(SetPrivs(*row.mWho, row.mPath, row.mAsked)), row.mCode);
            const struct stat st = Stat(mOne + "/" + row.mPath);
            EXPECT_EQ(st.st_mode & 07777, row.mMode);
            EXPECT_EQ(st.st_uid, mAlice->Uid());
            if (row.mGid != 0) {
                EXPECT_EQ(st.st_gid, row.mGid);
            }
            EXPECT_EQ(Privs(alice, row.mPath).mMode & 07777, row.mMode);
        }
        fs::remove_all(mOne + "/Mine");
        fs::remove(mOne + "/notes.txt");
    }
}

TEST_F(UnixRightsConformanceTest, ALockedFolderRefusesARenameUntilUnlocked) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client alice = Login(*mAlice, version);
        ASSERT_EQ(alice.Code(CreateDir(alice, "Box")), kNoErr);
        ASSERT_EQ(alice.Code(CreateFile(alice, "Box/a.txt")), kNoErr);
        EXPECT_EQ(alice.Code(SetFolderAttributes(alice, "Box", kSetBit | kWriteInhibit)), kNoErr);
        EXPECT_NE(Attributes(alice, "Box") & kWriteInhibit, 0);
        // The lock is stored with the folder: a new session sees it.
        Client again = Login(*mAlice, version);
        EXPECT_NE(Attributes(again, "Box") & kWriteInhibit, 0);
        EXPECT_EQ(alice.Code(Rename(alice, "Box/a.txt", "b.txt")), kAccessDenied);
        EXPECT_EQ(alice.Code(CreateFile(alice, "Box/c.txt")), kAccessDenied);
        EXPECT_TRUE(fs::exists(mOne + "/Box/a.txt"));
        EXPECT_FALSE(fs::exists(mOne + "/Box/b.txt"));
        EXPECT_EQ(alice.Code(SetFolderAttributes(alice, "Box", kWriteInhibit)), kNoErr);
        EXPECT_EQ(Attributes(alice, "Box") & kWriteInhibit, 0);
        EXPECT_EQ(alice.Code(Rename(alice, "Box/a.txt", "b.txt")), kNoErr);
        EXPECT_TRUE(fs::exists(mOne + "/Box/b.txt"));
        fs::remove_all(mOne + "/Box");
    }
}

// `ln -s` as a Mac makes it: a file whose data is the link's text, then
// the Finder type "slnk" and creator "rhap".
TEST_F(UnixRightsConformanceTest, AFileMarkedAsALinkBecomesASymbolicLinkThatIsNeverFollowed) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client alice = Login(*mAlice, version);
        struct Row {
            const char* mName;
            const char* mTarget;
        };
        const Row rows[] = {{"to-notes", "notes.txt"}, {"to-passwd", "/etc/passwd"}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.mName);
            ASSERT_EQ(alice.Code(CreateFile(alice, row.mName)), kNoErr);
            const std::uint16_t fork = alice.Open(row.mName, kForkRead | kForkWrite);
            EXPECT_EQ(alice.WriteExt(fork, 0, row.mTarget).mErrorCode, kNoErr);
            EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
            Bytes r{kSetFileParms, 0};
            PutU16(r, alice.mVolume);
            PutU32(r, kRootID);
            PutU16(r, 0x0020);  // Finder info
            Append(r, UTF8Path(row.mName));
            Pad(r);
            const std::string info = "slnkrhap";
            r.insert(r.end(), info.begin(), info.end());
            r.resize(r.size() + 24, 0);
            EXPECT_EQ(alice.Code(r), kNoErr);
            const std::string path = mOne + "/" + row.mName;
            EXPECT_TRUE(S_ISLNK(Stat(path).st_mode));
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(path, error).string(), row.mTarget);
            // The Mac sees a link at once, without waiting for the file
            // system's notice of the change: its type, and a UNIX mode of
            // one.
            const Packet parms = alice.Ask(alice.GetFileDirParms(row.mName, 0x8020, 0));
            ASSERT_EQ(parms.mErrorCode, kNoErr);
            ASSERT_GE(parms.mPayload.size(), 6u + 32 + 16);
            EXPECT_EQ(std::string(parms.mPayload.begin() + 6, parms.mPayload.begin() + 14), info);
            EXPECT_EQ(U32(parms.mPayload, 6 + 32 + 8) & 0xF000, 0xA000u) << "the link is seen as one";
            // Never followed: nothing is reached through it.
            EXPECT_NE(alice.Code(alice.GetFileDirParms(std::string(row.mName) + "/hosts", 0x0100, 0x0100)), kNoErr);
            const Packet opened = alice.Ask(alice.OpenFork(row.mName, kForkRead));
            if (opened.mErrorCode == kNoErr && opened.mPayload.size() >= 4) {
                const std::uint16_t link = U16(opened.mPayload, 2);
                const Packet read = alice.Ask(Client::ReadExt(link, 0, 4096));
                EXPECT_EQ(std::string(read.mPayload.begin(), read.mPayload.end()).find("root:"), std::string::npos);
                alice.Code(Client::Ref(kCloseFork, link));
            }
            fs::remove(path);
        }
    }
}

// A symbolic link a Linux program made in the volume is a link to the Mac:
// type "slnk", creator "rhap" and a UNIX mode of one, whether the server
// saw it come or finds it on a first look.
TEST_F(UnixRightsConformanceTest, ASymbolicLinkMadeOnDiskIsALinkToTheMac) {
    ASSERT_EQ(symlink("/etc/passwd", (mOne + "/made-before").c_str()), 0);
    Client alice = Login(*mAlice, "AFP3.2");
    ASSERT_EQ(symlink("notes.txt", (mOne + "/made-after").c_str()), 0);
    for (const char* name : {"made-before", "made-after"}) {
        SCOPED_TRACE(name);
        Packet parms;
        EXPECT_TRUE(WaitForMemoryState([&] {
            parms = alice.mDSI->Command(alice.GetFileDirParms(name, 0x8020, 0)).value_or(NoReply());
            return parms.mErrorCode == kNoErr && parms.mPayload.size() >= 6 + 32 + 16 &&
                   std::string(parms.mPayload.begin() + 6, parms.mPayload.begin() + 14) == "slnkrhap" &&
                   (U32(parms.mPayload, 6 + 32 + 8) & 0xF000) == 0xA000;
        })) << "error " << parms.mErrorCode << ", " << parms.mPayload.size() << " bytes";
    }
}

// `mkfifo` as a client makes it: a file, then UNIX privileges whose mode
// carries the FIFO's file type. Devices and sockets are never made for a
// client, and no regular file is left where one was asked for.
TEST_F(UnixRightsConformanceTest, AFileGivenAFifosModeBecomesAFifo) {
    for (const char* version : kVersions) {
        SCOPED_TRACE(version);
        Client alice = Login(*mAlice, version);
        const auto [aliceID, aliceGroupID] = IDsOf(alice, mAlice->Uid(), mAlice->Gid());
        struct Row {
            const char* mName;
            std::uint32_t mMode;
            const char* mData;  // written before the mode is set
            std::int32_t mCode;
            mode_t mOnDisk;  // type and bits afterwards, 0 for nothing there
        };
        const Row rows[] = {
            {"pipe", 0010640, "", kNoErr, S_IFIFO | 0640},
            {"char device", 0020666, "", kAccessDenied, 0},
            {"block device", 0060666, "", kAccessDenied, 0},
            {"socket", 0140644, "", kAccessDenied, 0},
            {"with data", 0010644, "data", kParmErr, S_IFREG | 0644},
            {"plain", 0100600, "", kNoErr, S_IFREG | 0600},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.mName);
            ASSERT_EQ(alice.Code(CreateFile(alice, row.mName)), kNoErr);
            if (*row.mData != 0) {
                const std::uint16_t fork = alice.Open(row.mName, kForkRead | kForkWrite);
                EXPECT_EQ(alice.WriteExt(fork, 0, row.mData).mErrorCode, kNoErr);
                EXPECT_EQ(alice.Code(Client::Ref(kCloseFork, fork)), kNoErr);
            }
            EXPECT_EQ(alice.Code(SetPrivs(alice, row.mName, {aliceID, aliceGroupID, row.mMode})), row.mCode);
            const std::string path = mOne + "/" + row.mName;
            struct stat st {};
            if (row.mOnDisk == 0) {
                EXPECT_NE(lstat(path.c_str(), &st), 0) << "something is left";
                continue;
            }
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & (S_IFMT | 07777), row.mOnDisk) << std::oct << st.st_mode;
            EXPECT_EQ(st.st_uid, mAlice->Uid());
            if (S_ISREG(row.mOnDisk)) {
                EXPECT_EQ(Contents(path), row.mData);
            }
            // The client sees what is there now, at once: a file stays one,
            // and a FIFO is no file any more (listings leave FIFOs out).
            const Packet parms = alice.Ask(alice.GetFileDirParms(row.mName, 0x8000, 0));
            if (S_ISFIFO(row.mOnDisk)) {
                EXPECT_EQ(parms.mErrorCode, kObjectNotFound);
            } else {
                ASSERT_EQ(parms.mErrorCode, kNoErr);
                ASSERT_GE(parms.mPayload.size(), 6u + 16);
                EXPECT_EQ(U32(parms.mPayload, 6 + 8) & 0xF000, row.mOnDisk & S_IFMT);
            }
            fs::remove(path);
        }
    }
}

}  // namespace
