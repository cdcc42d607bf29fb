// Items whose catalog nodes were made cold (after the node table was
// dropped), over a real DSI connection: a node made from disk holds no
// descriptor that reads its item, so everything a client does with the
// item's data afterwards goes through an open of its own. A logged-in user
// still gets exactly the forks his rights allow, whether the node was made
// by name or by ID, and a file replaced by another program after its node
// was made is opened as it is now.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace afptest;

constexpr std::uint16_t kBitmapNodeID = 0x0100;
constexpr std::uint16_t kOpenReadAccess = 0x0001;
constexpr std::uint16_t kOpenWriteAccess = 0x0002;

class ColdNodesTest : public VolumeSessionFixture {
protected:
    // The AFP ID of the item at `path` below the root (0 when the request
    // fails) and the request's result.
    std::int32_t NodeID(dsi::Client& client, const std::string& path, std::uint32_t* id) {
        return NodeID(client, kRootID, path, id);
    }
    // The same for `path` below the folder with ID `folder`.
    std::int32_t NodeID(dsi::Client& client, std::uint32_t folder, const std::string& path, std::uint32_t* id) {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, folder);
        PutU16(request, kBitmapNodeID);
        PutU16(request, kBitmapNodeID);
        Append(request, LongNamePath(path));
        const Packet reply = Ask(client, request);
        *id = reply.mErrorCode == kNoErr && reply.mPayload.size() >= 10 ? U32(reply.mPayload, 6) : 0;
        return reply.mErrorCode;
    }

    // FPResolveID of `id`: the result.
    std::int32_t ResolveID(dsi::Client& client, std::uint32_t id) {
        Bytes request{kResolveID, 0};
        PutU16(request, mVolumeID);
        PutU32(request, id);
        PutU16(request, kBitmapNodeID);
        return Ask(client, request).mErrorCode;
    }

    // FPResolveID of `id` asking for the long name: the result, the name
    // in *name.
    std::int32_t ResolveIDName(dsi::Client& client, std::uint32_t id, std::string* name) {
        constexpr std::uint16_t kBitmapLongName = 0x0040;
        Bytes request{kResolveID, 0};
        PutU16(request, mVolumeID);
        PutU32(request, id);
        PutU16(request, kBitmapLongName);
        const Packet reply = Ask(client, request);
        name->clear();
        if (reply.mErrorCode == kNoErr && reply.mPayload.size() >= 4) {
            const std::size_t at = 2 + U16(reply.mPayload, 2);
            if (at < reply.mPayload.size() && at + 1 + reply.mPayload[at] <= reply.mPayload.size()) {
                name->assign(reply.mPayload.begin() + at + 1, reply.mPayload.begin() + at + 1 + reply.mPayload[at]);
            }
        }
        return reply.mErrorCode;
    }

    // Opens the data fork of `path` below the root with `access`, reads up
    // to 4 KiB of it when it was opened for reading, and closes it. The
    // open's result; the data read in *data.
    std::int32_t OpenFork(dsi::Client& client, const std::string& path, std::uint16_t access,
                          std::string* data = nullptr) {
        Bytes open{kOpenFork, 0};
        PutU16(open, mVolumeID);
        PutU32(open, kRootID);
        PutU16(open, 0);
        PutU16(open, access);
        Append(open, LongNamePath(path));
        const Packet opened = Ask(client, open);
        if (opened.mErrorCode != kNoErr || opened.mPayload.size() < 4) {
            return opened.mErrorCode;
        }
        const std::uint16_t fork = U16(opened.mPayload, 2);
        if ((access & kOpenReadAccess) != 0 && data != nullptr) {
            Bytes read{kReadExt, 0};
            PutU16(read, fork);
            PutU64(read, 0);
            PutU64(read, 4096);
            const Packet reply = Ask(client, read);
            EXPECT_TRUE(reply.mErrorCode == kNoErr || reply.mErrorCode == kEofErr) << path;
            data->assign(reply.mPayload.begin(), reply.mPayload.end());
        }
        Bytes close{kCloseFork, 0};
        PutU16(close, fork);
        EXPECT_EQ(Ask(client, close).mErrorCode, kNoErr);
        return opened.mErrorCode;
    }

    void MakeFileWith(const std::string& relative, const std::string& contents, mode_t mode) {
        MakeFile(relative, 0);
        const std::string path = mVolumePath + "/" + relative;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fwrite(contents.data(), 1, contents.size(), file);
        std::fclose(file);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    void DropNodes() { mVolume->GetNodeTable()->clearNodeTable(); }

    // Waits until the change time of `relative` lies well over a clock step
    // back: what was read of the item since then can be kept.
    void WaitUntilChangeIsOld(const std::string& relative) {
        struct stat st;
        ASSERT_EQ(::stat((mVolumePath + "/" + relative).c_str(), &st), 0);
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
        ASSERT_TRUE(WaitForMemoryState(
            [&] { return std::chrono::system_clock::now() > changed + std::chrono::milliseconds(300); }));
    }
};

class ColdNodesAsUserTest : public ColdNodesTest {
protected:
    void SetUp() override {
        ColdNodesTest::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-cold-nodes-test");
        SetLogonPAMService("qvnt-cold-nodes-test", mPAM.Path());
        // The account must reach the volume's folder.
        std::filesystem::permissions(mRoot->Path(),
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
    void TearDown() override {
        mInstalled.reset();
        mSecurity.reset();
        mUser.reset();
        ColdNodesTest::TearDown();
        SetLogonPAMService("quorvant", "");
    }

    // A new account `name` (its password mPassword), in the identity map,
    // with the service's security layer installed until the test ends;
    // false, with the failure recorded, when the account cannot be made.
    bool MakeAccount(const char* name) {
        mUser.emplace(name, mPassword);
        if (!mUser->Made()) {
            ADD_FAILURE() << mUser->Error();
            return false;
        }
        CreateIdentityMap();
        mSecurity.emplace();
        mInstalled.emplace(*mSecurity);
        return true;
    }
    std::unique_ptr<dsi::Client> LoginAsAccount() { return LoginAndOpenVolume(mUser->Name(), mPassword); }

    TempRoot mPAM;
    const std::string mPassword = "cn-pw123";  // cleartext passwords travel in 8 bytes
    std::optional<TestUser> mUser;
    std::optional<QVCatalogACLServices> mSecurity;
    std::optional<StInstalled<CatalogSecurityServices>> mInstalled;
};

// Files of root's that a user may read, read and write, or not touch at
// all: with each node made cold by name, and again by ID, his forks open
// as his rights allow, and what he may not read is neither shown nor read.
TEST_F(ColdNodesAsUserTest, ForksOfColdNodesOpenAsTheUsersRightsAllow) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    ASSERT_TRUE(MakeAccount("qvcnu"));

    MakeFileWith("Shared/readable.txt", "for everyone", 0644);
    MakeFileWith("Shared/writable.txt", "for anyone", 0666);
    MakeFileWith("Shared/private.txt", "root's own", 0600);
    auto client = LoginAsAccount();

    std::uint32_t readableID = 0, writableID = 0, privateID = 0;
    DropNodes();
    ASSERT_EQ(NodeID(*client, "Shared/readable.txt", &readableID), kNoErr);
    ASSERT_EQ(NodeID(*client, "Shared/writable.txt", &writableID), kNoErr);
    EXPECT_NE(NodeID(*client, "Shared/private.txt", &privateID), kNoErr) << "a file he may not read is shown";

    struct Case {
        const char* mName;
        std::uint16_t mAccess;
        bool mOpens;
    };
    const Case cases[] = {
        {"readable.txt", kOpenReadAccess, true},      {"readable.txt", kOpenWriteAccess, false},
        {"writable.txt", kOpenWriteAccess, true},     {"writable.txt", kOpenReadAccess | kOpenWriteAccess, true},
        {"private.txt", kOpenReadAccess, false},
    };
    // Each pass starts from a cold table: first the forks' own opens make
    // the nodes (by name), then FPResolveID does (by ID).
    for (const bool byID : {false, true}) {
        for (const Case& c : cases) {
            DropNodes();
            if (byID && std::string(c.mName) != "private.txt") {
                ASSERT_EQ(ResolveID(*client, std::string(c.mName) == "readable.txt" ? readableID : writableID),
                          kNoErr)
                    << c.mName;
            }
            std::string data;
            const std::int32_t result = OpenFork(*client, std::string("Shared/") + c.mName, c.mAccess, &data);
            EXPECT_EQ(result == kNoErr, c.mOpens)
                << c.mName << " access " << c.mAccess << (byID ? " by ID" : " by name") << ": " << result;
            if (result == kNoErr && (c.mAccess & kOpenReadAccess) != 0) {
                EXPECT_EQ(data, std::string(c.mName) == "readable.txt" ? "for everyone" : "for anyone");
            }
        }
    }
}

// How a client reaches a file: by its path from the root, by its name in
// its folder's ID, and by its own ID. Each on a cold node table: the
// file's folder is one the file layer keeps open by its index.
struct FileAddress {
    std::string mPath;    // below the root
    std::uint32_t mFolderID = 0;
    std::string mName;    // in that folder
    std::uint32_t mFileID = 0;
};

class ColdNodesReachTest : public ColdNodesAsUserTest {
protected:
    // The file at `path` (below a folder of its own), its folder's ID and
    // its own, as `client` sees them.
    FileAddress Address(dsi::Client& client, const std::string& path) {
        FileAddress address;
        address.mPath = path;
        const std::size_t slash = path.rfind('/');
        address.mName = path.substr(slash + 1);
        DropNodes();
        EXPECT_EQ(NodeID(client, path.substr(0, slash), &address.mFolderID), kNoErr);
        EXPECT_EQ(NodeID(client, path, &address.mFileID), kNoErr);
        return address;
    }
    // The results of the three ways to the file, each from a cold table.
    std::vector<std::int32_t> Reach(dsi::Client& client, const FileAddress& address) {
        std::uint32_t id = 0;
        std::vector<std::int32_t> results;
        DropNodes();
        results.push_back(NodeID(client, address.mPath, &id));
        DropNodes();
        results.push_back(NodeID(client, address.mFolderID, address.mName, &id));
        DropNodes();
        results.push_back(ResolveID(client, address.mFileID));
        return results;
    }
    static bool NoneReached(const std::vector<std::int32_t>& results) {
        return std::all_of(results.begin(), results.end(), [](std::int32_t result) { return result != kNoErr; });
    }
    static bool AllReached(const std::vector<std::int32_t>& results) {
        return std::all_of(results.begin(), results.end(), [](std::int32_t result) { return result == kNoErr; });
    }
};

// A folder two levels above a file that the user may no longer search
// (another program took his right away): the file is hidden from him by
// its path, by its name in its own folder (which he may still search) and
// by its ID, and shown again once the right comes back.
TEST_F(ColdNodesReachTest, AFolderAboveThatTheUserMayNotSearchHidesTheFileEveryWay) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    ASSERT_TRUE(MakeAccount("qvcnr"));

    MakeFileWith("Outer/Inner/doc.txt", "inside", 0644);
    auto client = LoginAsAccount();
    const FileAddress address = Address(*client, "Outer/Inner/doc.txt");
    ASSERT_NE(address.mFileID, 0u);
    // Twice: the second time the folder's open is what was kept of the first.
    ASSERT_TRUE(AllReached(Reach(*client, address)));
    ASSERT_TRUE(AllReached(Reach(*client, address)));

    const std::string outer = mVolumePath + "/Outer";
    ASSERT_EQ(::chmod(outer.c_str(), 0700), 0);
    EXPECT_TRUE(WaitForMemoryState([&] { return NoneReached(Reach(*client, address)); }))
        << "the file is reached below a folder he may not search";
    ASSERT_EQ(::chmod(outer.c_str(), 0755), 0);
    EXPECT_TRUE(WaitForMemoryState([&] { return AllReached(Reach(*client, address)); }))
        << "the file stays hidden once he may search again";
}

// A file's folder moved out of the volume by another program after the
// user reached the file through it: neither the file's path, nor its name
// in the folder's ID, nor its ID reaches it there.
TEST_F(ColdNodesReachTest, AFolderMovedOutOfTheVolumeIsNotReachedThroughIt) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    ASSERT_TRUE(MakeAccount("qvcnm"));

    MakeFileWith("Box/Sub/doc.txt", "inside", 0644);
    auto client = LoginAsAccount();
    const FileAddress address = Address(*client, "Box/Sub/doc.txt");
    ASSERT_NE(address.mFileID, 0u);
    ASSERT_TRUE(AllReached(Reach(*client, address)));
    ASSERT_TRUE(AllReached(Reach(*client, address)));

    const std::string outside = mRoot->Path() + "/Outside";
    ASSERT_EQ(::rename((mVolumePath + "/Box/Sub").c_str(), outside.c_str()), 0);
    EXPECT_TRUE(WaitForMemoryState([&] { return NoneReached(Reach(*client, address)); }))
        << "the file is reached outside the volume";
    std::uint32_t id = 0;
    EXPECT_EQ(NodeID(*client, "Box", &id), kNoErr);
}

// A node made cold, then its file replaced by another program (another
// file renamed over it): the file's fork opens the file now under that
// name, and the old ID, whose file is gone, no longer resolves.
TEST_F(ColdNodesTest, AFileReplacedAfterItsNodeWasMadeOpensAsItIsNow) {
    MakeFileWith("Box/a.txt", "old", 0644);
    MakeFileWith("Box/b.txt", "new contents", 0644);
    auto client = OpenVolume();
    DropNodes();
    std::uint32_t oldID = 0;
    ASSERT_EQ(NodeID(*client, "Box/a.txt", &oldID), kNoErr);
    ASSERT_NE(oldID, 0u);
    DropNodes();
    ASSERT_EQ(ResolveID(*client, oldID), kNoErr);  // made cold by its ID

    ASSERT_EQ(::rename((mVolumePath + "/Box/b.txt").c_str(), (mVolumePath + "/Box/a.txt").c_str()), 0);
    std::string data;
    ASSERT_EQ(OpenFork(*client, "Box/a.txt", kOpenReadAccess, &data), kNoErr);
    EXPECT_EQ(data, "new contents");
    EXPECT_TRUE(WaitForMemoryState([&] { return ResolveID(*client, oldID) != kNoErr; }))
        << "the replaced file's ID still resolves";
    std::uint32_t newID = 0;
    ASSERT_EQ(NodeID(*client, "Box/a.txt", &newID), kNoErr);
    EXPECT_NE(newID, oldID);
}

// A file's index, once read, is given again to the next node made of it
// by name while the file is unchanged; a file another program deleted and
// made again under the same name (on most file systems with the same
// inode number) is not taken for the old one: it gets an ID of its own,
// and the old ID no longer resolves.
TEST_F(ColdNodesTest, AFileMadeAgainUnderItsNameIsNotTakenForTheOldOne) {
    MakeFileWith("Box/a.txt", "old", 0644);
    auto client = OpenVolume();
    std::uint32_t oldID = 0;
    ASSERT_EQ(NodeID(*client, "Box/a.txt", &oldID), kNoErr);  // the first look records where it lies
    ASSERT_NE(oldID, 0u);
    WaitUntilChangeIsOld("Box/a.txt");
    for (int round = 0; round < 3; ++round) {  // read, then given again
        DropNodes();
        std::uint32_t id = 0;
        ASSERT_EQ(NodeID(*client, "Box/a.txt", &id), kNoErr);
        EXPECT_EQ(id, oldID) << "round " << round;
    }

    const std::string path = mVolumePath + "/Box/a.txt";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    MakeFileWith("Box/a.txt", "new contents", 0644);
    DropNodes();
    std::uint32_t newID = 0;
    ASSERT_EQ(NodeID(*client, "Box/a.txt", &newID), kNoErr);
    EXPECT_NE(newID, oldID);
    std::string data;
    ASSERT_EQ(OpenFork(*client, "Box/a.txt", kOpenReadAccess, &data), kNoErr);
    EXPECT_EQ(data, "new contents");
    EXPECT_TRUE(WaitForMemoryState([&] { return ResolveID(*client, oldID) != kNoErr; }))
        << "the deleted file's ID still resolves";
}

// A file whose node went cold is found by its ID where it was last seen,
// read through its folder: renamed there by another program, it is found
// under its new name; its data and its ID stay its own.
TEST_F(ColdNodesTest, AColdFileRenamedByAnotherProgramIsFoundByItsIDUnderItsNewName) {
    MakeFileWith("Box/a.txt", "contents", 0644);
    auto client = OpenVolume();
    std::uint32_t id = 0;
    ASSERT_EQ(NodeID(*client, "Box/a.txt", &id), kNoErr);  // the first look records where it lies
    ASSERT_NE(id, 0u);
    WaitUntilChangeIsOld("Box/a.txt");
    for (int round = 0; round < 2; ++round) {  // read, then read where it was last seen
        DropNodes();
        std::string name;
        ASSERT_EQ(ResolveIDName(*client, id, &name), kNoErr);
        EXPECT_EQ(name, "a.txt") << "round " << round;
    }

    ASSERT_EQ(::rename((mVolumePath + "/Box/a.txt").c_str(), (mVolumePath + "/Box/c.txt").c_str()), 0);
    DropNodes();
    std::string name;
    ASSERT_EQ(ResolveIDName(*client, id, &name), kNoErr);
    EXPECT_EQ(name, "c.txt");
    std::uint32_t byName = 0;
    ASSERT_EQ(NodeID(*client, "Box/c.txt", &byName), kNoErr);
    EXPECT_EQ(byName, id);
    std::string data;
    ASSERT_EQ(OpenFork(*client, "Box/c.txt", kOpenReadAccess, &data), kNoErr);
    EXPECT_EQ(data, "contents");
}

}  // namespace
