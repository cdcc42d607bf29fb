// Permissions reset on moves below a moved folder: the items inside it lose
// what they inherited in the old place, inherit from the new one and keep
// their own entries; the walk runs on the file thread pool, never leaves
// the volume through a link, and stops (with a warning event) when the
// service stops.
#include "NodeOpsFixture.h"

#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/runtime/tests/PoolTestSupport.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_acl_format.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/tests/sid_helpers.h"
#include "platform/nt_security.h"
#include "tests/support/EventReads.h"
#include "tests/support/Wait.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr BYTE kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr ACCESS_MASK kSecurityAccess = READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE;
const char* const kStoredDescriptor = "trusted.quorvant.security_descriptor";

class StoppingService : public CatalogServiceState {
public:
    bool IsServiceStopping() override { return true; }
};

class VolumeMoveInheritTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        QVNT_SKIP_UNLESS_ROOT("for the trusted attribute that holds descriptors");
        NodeOpsFixture::SetUp();
        gServerSettings.mSupportAFP32 = true;
        gServerSettings.mSupportACLs = true;
        gServerSettings.mServerResetsPermissionsOnMove = true;
        CreateIdentityMap();
        PoolTuning tuning;
        tuning.mShards = 2;
        mPool = std::make_unique<TestPool>(tuning);
        ASSERT_TRUE(mPool->Initialize());
        CThreadPool::sMasterThreadPool = mPool.get();
        mIdentityMapMade = true;
    }
    // The fixture puts the server settings back.
    void TearDown() override {
        if (mPool) {
            CThreadPool::sMasterThreadPool = nullptr;
            mPool->Shutdown();
        }
        if (mIdentityMapMade) {
            DeleteIdentityMap();
        }
        NodeOpsFixture::TearDown();
    }

    void SetDacl(const std::string& path, std::vector<Ace> aces) {
        HANDLE item = OpenByPath(path, kSecurityAccess);
        ASSERT_NE(item, INVALID_HANDLE_VALUE) << path;
        EXPECT_TRUE(SetOwnerGroupDacl(item, Descriptor(UserSid(0), GroupSid(0), std::move(aces))));
        NTCloseHandle(&item, __FILE__, __LINE__);
    }

    std::vector<Ace> Dacl(const std::string& path) {
        HANDLE item = OpenByPath(path, READ_CONTROL | SYNCHRONIZE);
        if (item == INVALID_HANDLE_VALUE) {
            return {};
        }
        std::vector<BYTE> bytes;
        SecurityDescriptor sd;
        const bool read = GetKernelObjectSecurity(item, DACL_SECURITY_INFORMATION, &bytes) &&
                          DecodeSecurityDescriptor(bytes, &sd) == 0;
        NTCloseHandle(&item, __FILE__, __LINE__);
        return read && sd.mDacl ? sd.mDacl->mAces : std::vector<Ace>{};
    }

    // Work items the pool has finished so far.
    UINT64 TasksRun() {
        DWORD total = 0, working = 0, quiet = 0, stalled = 0;
        UINT64 tasks = 0;
        mPool->GetThreadStatistics(&total, &working, &quiet, &stalled, &tasks);
        return tasks;
    }

    // Whether the item carries an inherited entry for the SID.
    bool Inherits(const std::string& path, const Sid& sid) {
        for (const Ace& ace : Dacl(path)) {
            if ((ace.mFlags & INHERITED_ACE) != 0 && ace.mSid == sid) {
                return true;
            }
        }
        return false;
    }
    bool HasOwnEntry(const std::string& path, const Sid& sid) {
        for (const Ace& ace : Dacl(path)) {
            if ((ace.mFlags & INHERITED_ACE) == 0 && ace.mSid == sid) {
                return true;
            }
        }
        return false;
    }

    // Old/Moved holds a file, a folder with a file and a folder with a file,
    // and a link to a folder outside the volume; everything below Moved
    // carries what it inherited from Old (sys may read), a.txt also an
    // entry of its own (daemon may read). New lets bin read everything
    // below it.
    void MakeTree() {
        MakeFolder("Old/Moved/Sub/Deep");
        MakeFolder("New");
        MakeFile("Old/Moved/a.txt");
        MakeFile("Old/Moved/Sub/b.txt");
        MakeFile("Old/Moved/Sub/Deep/c.txt");
        mOutside = std::string(*mTemp / "outside");
        fs::create_directories(mOutside);
        std::ofstream(mOutside + "/secret.txt") << "x";
        fs::create_directory_symlink(mOutside, DiskPath("Old/Moved/Sub/link"));
        const Ace fromOld = Allow(UserSid(3), FILE_GENERIC_READ, kInheritBoth | INHERITED_ACE);
        const Ace fileFromOld = Allow(UserSid(3), FILE_GENERIC_READ, INHERITED_ACE);
        SetDacl("Old", {Allow(UserSid(0), FILE_ALL_ACCESS), Allow(UserSid(3), FILE_GENERIC_READ, kInheritBoth)});
        SetDacl("New", {Allow(UserSid(0), FILE_ALL_ACCESS), Allow(UserSid(2), FILE_GENERIC_READ, kInheritBoth)});
        for (const char* folder : {"Old/Moved", "Old/Moved/Sub", "Old/Moved/Sub/Deep"}) {
            SetDacl(folder, {Allow(UserSid(0), FILE_ALL_ACCESS), fromOld});
        }
        SetDacl("Old/Moved/a.txt",
                {Allow(UserSid(0), FILE_ALL_ACCESS), Allow(UserSid(1), FILE_GENERIC_READ), fileFromOld});
        for (const char* file : {"Old/Moved/Sub/b.txt", "Old/Moved/Sub/Deep/c.txt"}) {
            SetDacl(file, {Allow(UserSid(0), FILE_ALL_ACCESS), fileFromOld});
        }
        struct stat st {};
        ASSERT_EQ(stat((mOutside + "/secret.txt").c_str(), &st), 0);
        mOutsideMode = st.st_mode;
    }

    AFPResult MoveToNew() {
        AFPResult result = -1;
        mVolume->Move(&mSession, kAFPID_Root, AFPPath("Old/Moved"), kAFPID_Root, AFPPath("New"), u"",
                      kAFPNameType_UTF8Name, &result);
        return result;
    }

    void ExpectOutsideUntouched() {
        for (const std::string& path : {mOutside, mOutside + "/secret.txt"}) {
            EXPECT_LT(lgetxattr(path.c_str(), kStoredDescriptor, nullptr, 0), 0) << path;
        }
        struct stat st {};
        ASSERT_EQ(stat((mOutside + "/secret.txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode, mOutsideMode);
        EXPECT_TRUE(fs::is_symlink(DiskPath("New/Moved/Sub/link")));
    }

    std::unique_ptr<TestPool> mPool;
    QVCatalogACLServices mACLs;
    StInstalled<CatalogSecurityServices> mACLsInstalled{mACLs};
    TestSession mSession{true};
    std::string mOutside;
    mode_t mOutsideMode = 0;
    bool mIdentityMapMade = false;
};

TEST_F(VolumeMoveInheritTest, ItemsBelowAMovedFolderInheritFromTheNewPlaceAndKeepTheirOwnEntries) {
    MakeTree();
    const UINT64 tasksBefore = TasksRun();
    ASSERT_EQ(MoveToNew(), afpNoErr);
    ASSERT_TRUE(fs::is_directory(DiskPath("New/Moved")));

    const Sid bin = UserSid(2);
    const Sid sys = UserSid(3);
    const std::vector<std::string> below = {"New/Moved/a.txt", "New/Moved/Sub", "New/Moved/Sub/b.txt",
                                            "New/Moved/Sub/Deep", "New/Moved/Sub/Deep/c.txt"};
    // The moved folder itself is repaired by the move; the rest in the
    // background.
    EXPECT_TRUE(Inherits("New/Moved", bin));
    // An item is done once its own entries are back as well: between the
    // inheriting and the write-back it carries the new entry alone.
    // While the walk resets an item, the item passes through states that
    // one look at a time can take for done: so the walk, the pool's only
    // task here, must have ended too.
    EXPECT_TRUE(WaitForMemoryState([&] {
        if (TasksRun() <= tasksBefore) {
            return false;
        }
        for (const std::string& path : below) {
            if (!Inherits(path, bin) || Inherits(path, sys) || !HasOwnEntry(path, UserSid(0))) {
                return false;
            }
        }
        return HasOwnEntry("New/Moved/a.txt", UserSid(1));
    })) << "not every item below the moved folder inherits from its new place";
    for (const std::string& path : below) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(Inherits(path, bin));
        EXPECT_FALSE(Inherits(path, sys));
        EXPECT_TRUE(HasOwnEntry(path, UserSid(0)));
    }
    EXPECT_TRUE(HasOwnEntry("New/Moved/a.txt", UserSid(1)));
    // A file inherits only the entry, not the will to pass it on.
    for (const Ace& ace : Dacl("New/Moved/Sub/b.txt")) {
        EXPECT_EQ(ace.mFlags & kInheritBoth, 0) << "a file's entry marked to be inherited";
    }
    // Through the client's view too: FPGetACL of the deepest file shows
    // bin's entry as inherited.
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    ASSERT_EQ(mVolume->GetACL(&mSession, kAFPID_Root, AFPPath("New/Moved/Sub/Deep/c.txt"), out), afpNoErr);
    AFPUUID binUUID{};
    ASSERT_TRUE(GetUUIDFromSID(bin, &binUUID));
    bool seen = false;
    for (std::size_t at = 8; at + 24 <= reply.size(); at += 24) {
        if (std::equal(binUUID.begin(), binUUID.end(), reply.begin() + static_cast<std::ptrdiff_t>(at))) {
            seen = (bytes::LoadU32BE(reply.data() + at + 16) & kAFPAceInherited) != 0;
        }
    }
    EXPECT_TRUE(seen);
    ExpectOutsideUntouched();
}

TEST_F(VolumeMoveInheritTest, WithoutTheResetNothingBelowIsTouched) {
    gServerSettings.mServerResetsPermissionsOnMove = false;
    MakeTree();
    const std::vector<Ace> before = Dacl("Old/Moved/Sub/Deep/c.txt");
    ASSERT_EQ(MoveToNew(), afpNoErr);
    // Anything queued would run on the pool: drain it before looking.
    CThreadPool::sMasterThreadPool = nullptr;
    mPool->Shutdown();
    mPool.reset();
    EXPECT_EQ(Dacl("New/Moved/Sub/Deep/c.txt"), before);
    EXPECT_FALSE(Inherits("New/Moved/Sub", UserSid(2)));
}

TEST_F(VolumeMoveInheritTest, TheWalkStopsAtItsDepthLimit) {
    // A chain of 257 folders below the moved one: the walk recurses a
    // level of its thread's stack per folder, so it goes 256 deep and
    // leaves what lies deeper as it is.
    std::string chain = "Old/Moved";
    std::vector<std::string> folders;
    for (int level = 1; level <= 257; ++level) {
        chain += "/d";
        folders.push_back(chain);
    }
    MakeFolder(chain);
    MakeFolder("New");
    SetDacl("Old", {Allow(UserSid(0), FILE_ALL_ACCESS), Allow(UserSid(3), FILE_GENERIC_READ, kInheritBoth)});
    SetDacl("New", {Allow(UserSid(0), FILE_ALL_ACCESS), Allow(UserSid(2), FILE_GENERIC_READ, kInheritBoth)});
    const Ace fromOld = Allow(UserSid(3), FILE_GENERIC_READ, kInheritBoth | INHERITED_ACE);
    SetDacl("Old/Moved", {Allow(UserSid(0), FILE_ALL_ACCESS), fromOld});
    for (const std::string& folder : folders) {
        SetDacl(folder, {Allow(UserSid(0), FILE_ALL_ACCESS), fromOld});
    }
    ASSERT_EQ(MoveToNew(), afpNoErr);
    const auto moved = [](const std::string& path) { return "New" + path.substr(3); };
    EXPECT_TRUE(WaitForMemoryState([&] { return Inherits(moved(folders[255]), UserSid(2)); }))
        << "the 256th folder below inherits from the new place";
    // Let the walk end before looking deeper.
    CThreadPool::sMasterThreadPool = nullptr;
    mPool->Shutdown();
    mPool.reset();
    EXPECT_TRUE(Inherits(moved(folders[0]), UserSid(2)));
    EXPECT_TRUE(Inherits(moved(folders[256]), UserSid(3))) << "the 257th keeps what it had";
    EXPECT_FALSE(Inherits(moved(folders[256]), UserSid(2)));
}

TEST_F(VolumeMoveInheritTest, AStoppingServiceCancelsTheWalkWithAWarningEvent) {
    StoppingService stopping;
    StInstalled<CatalogServiceState> installed(stopping);
    MakeTree();
    ASSERT_EQ(MoveToNew(), afpNoErr);
    const std::string expected = "The Quorvant service was shut down while permissions for '";
    EXPECT_TRUE(WaitForMemoryState([&] {
        for (const std::string& text : ReadEventTexts()) {
            if (text.rfind(expected, 0) == 0 && text.find("Moved") != std::string::npos &&
                text.find("The permissions within this folder may not be consistent.") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    // Nothing below the moved folder was reached.
    EXPECT_TRUE(Inherits("New/Moved/Sub/Deep/c.txt", UserSid(3)));
    EXPECT_FALSE(Inherits("New/Moved/Sub/Deep/c.txt", UserSid(2)));
}

}  // namespace
