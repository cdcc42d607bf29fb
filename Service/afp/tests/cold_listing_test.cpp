// A cold folder listing over a real DSI connection: the files a listing
// reads through its folder, without opening them, come out of
// FPEnumerateExt2 byte for byte as the entries made by opening each item;
// items that read cannot settle (a folder, a link, a file with a "._"
// companion, a long attribute list) are opened as before and listed the
// same way. Streams under another spelling, too short an AFP info record,
// no record at all and a resource fork are read through the folder. The
// same holds for a user logged in with a password, under the security
// layer the service installs: items with POSIX ACLs or stored descriptors
// and items the user may not read list as their opens make them. Each
// holds as well when helper threads make the entries of the listing (every
// test runs twice: Serial and Helped); a listing helpers make shows each
// user what his own would.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/catalog/listing_helpers.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/tests/sid_helpers.h"
#include "platform/linux/sys_calls.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"
#include "tests/support/Wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace afptest;

// A Finder's bitmaps: every field a file or folder entry packs from what
// its item read (attributes, dates, Finder info, ID, fork lengths, name,
// UNIX privileges).
constexpr std::uint16_t kFileBitmap = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0100 | 0x0800 | 0x4000 |
                                      0x2000 | 0x8000;
constexpr std::uint16_t kDirBitmap = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0100 | 0x0200 | 0x0400 |
                                     0x0800 | 0x1000 | 0x2000 | 0x8000;

// Counts the opens (openat2) of the names it watches, and the kernel's
// access checks of them (faccessat), from any thread.
class OpenCounter : public SysCalls {
public:
    explicit OpenCounter(std::set<std::string> watched) : mWatched(std::move(watched)) {}
    int OpenAt2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) override {
        if (mWatched.count(path) != 0) {
            std::lock_guard<std::mutex> lock(mLock);
            mOpened.insert(path);
        }
        return SysCalls::OpenAt2(dirfd, path, flags, mode, resolve);
    }
    int FAccessAt(int dirfd, const char* path, int mode, int flags) override {
        if (mWatched.count(path) != 0) {
            std::lock_guard<std::mutex> lock(mLock);
            mChecked.insert(path);
        }
        return SysCalls::FAccessAt(dirfd, path, mode, flags);
    }
    std::set<std::string> Opened() {
        std::lock_guard<std::mutex> lock(mLock);
        return mOpened;
    }
    std::set<std::string> Checked() {
        std::lock_guard<std::mutex> lock(mLock);
        return mChecked;
    }

private:
    const std::set<std::string> mWatched;
    std::mutex mLock;
    std::set<std::string> mOpened;
    std::set<std::string> mChecked;
};

// Listing helpers for every listing, making every entry after the
// request's first however busy the machine; none for a serial listing.
struct ForcedHelpers : ListingHelperPolicy {
    int Helpers() override { return mHelpers; }
    bool LeavesEntriesToHelpers() override { return true; }
    int mHelpers = kListingHelpersPerListing;
};

class ColdListingTest : public VolumeSessionFixture, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        mHelpers.mHelpers = GetParam() ? kListingHelpersPerListing : 0;
    }

    // A counter of the opens of `watched`, kept until the server's threads
    // have stopped: a worker may still be in one of its calls when the
    // seam is taken out.
    OpenCounter& CountOpensOf(std::set<std::string> watched) {
        mCounters.push_back(std::make_unique<OpenCounter>(std::move(watched)));
        return *mCounters.back();
    }

    void SetAttribute(const std::string& relative, const std::string& name, const std::string& value) {
        const std::string path = mVolumePath + "/" + relative;
        ASSERT_EQ(::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << relative << " " << name;
    }

    // An AFP info record with the Finder info given, as a stream's attribute
    // holds it (with its NUL).
    static std::string AFPInfoValue(const std::string& finderInfo) {
        std::string record("AFP\0\0\0\1\0", 8);
        record.resize(60, '\0');
        record.replace(16, finderInfo.size(), finderInfo);
        return record + std::string(1, '\0');
    }

    // The whole FPEnumerateExt2 reply of the folder, after its listings
    // were marked stale (read again from disk).
    Bytes List(dsi::Client& client, const std::string& folder) {
        CatNodeEntryRef holder;
        mVolume->GetCatNodeEntry(static_cast<LONG>(kRootID), Utf8ToUtf16(folder), holder);
        EXPECT_TRUE(holder);
        const UINT64 index = holder ? holder->GetFileIndex() : 0;
        holder = CatNodeEntryRef();
        SetDirectoryEnumerationsDirty(index, mVolume->GetVolumeID());
        const Packet reply = Ask(client, EnumerateRequest(2, mVolumeID, kRootID, kFileBitmap, kDirBitmap, 100, 1,
                                                          0x4000, LongNamePath(folder)));
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        return reply.mPayload;
    }

    // Makes each item's entry by asking for it by name (which opens it);
    // how many were answered.
    std::size_t AskForEach(dsi::Client& client, const std::string& folder, const std::vector<std::string>& names) {
        std::size_t answered = 0;
        for (const std::string& name : names) {
            Bytes request{kGetFileDirParms, 0};
            PutU16(request, mVolumeID);
            PutU32(request, kRootID);
            PutU16(request, kFileBitmap);
            PutU16(request, kDirBitmap);
            Append(request, LongNamePath(folder + "/" + name));
            answered += Ask(client, request).mErrorCode == kNoErr ? 1 : 0;
        }
        return answered;
    }

    // Destroyed with the fixture, after TearDown has stopped the server's
    // threads.
    std::vector<std::unique_ptr<OpenCounter>> mCounters;
    ForcedHelpers mHelpers;
    StInstalled<ListingHelperPolicy> mInstalledHelpers{mHelpers};
};

std::string SerialOrHelped(const testing::TestParamInfo<bool>& info) { return info.param ? "Helped" : "Serial"; }

TEST_P(ColdListingTest, FilesReadThroughTheFolderListAsWhenOpened) {
    const std::string longName = "A file whose name is longer than thirty-one characters.txt";
    // Read through the folder.
    const std::vector<std::string> unopened = {"finder.txt", "hidden.txt", "no-info.dat", "resource.bin",
                                               "short-info.txt", "other-case.txt", longName};
    // Opened as before.
    const std::vector<std::string> opened = {"Sub", "link", "paired.txt", "many-attributes.txt"};
    for (const std::string& name : unopened) {
        MakeFile("Mixed/" + name, 5);
    }
    MakeFile("Mixed/paired.txt");
    MakeFile("Mixed/._paired.txt", 3);  // not an AppleDouble file: nothing to migrate
    MakeFile("Mixed/many-attributes.txt");
    std::filesystem::create_directories(mVolumePath + "/Mixed/Sub");
    ASSERT_EQ(::symlink("finder.txt", (mVolumePath + "/Mixed/link").c_str()), 0);
    SetAttribute("Mixed/resource.bin", "user.DosStream.AFP_Resource:$DATA", std::string("rsrc", 5));
    SetAttribute("Mixed/short-info.txt", "user.DosStream.AFP_AfpInfo:$DATA", std::string("AFP\0\0", 6));
    SetAttribute("Mixed/other-case.txt", "user.DosStream.afp_afpinfo:$DATA", AFPInfoValue("TESTtest"));
    for (int i = 0; i < 40; ++i) {
        SetAttribute("Mixed/many-attributes.txt", "user.an-attribute-of-another-program-number-" + std::to_string(i),
                     "x");
    }
    // Finder info written before the volume comes on line, so that no
    // change report of it reaches the server during the listings.
    SetAttribute("Mixed/finder.txt", "user.DosStream.AFP_AfpInfo:$DATA", AFPInfoValue("TEXTttxt\x01"));
    // The invisible Finder flag without the hidden attribute: the reply
    // follows the attribute.
    SetAttribute("Mixed/hidden.txt", "user.DosStream.AFP_AfpInfo:$DATA", AFPInfoValue(std::string("TEXTttxt\x40", 9)));
    auto client = OpenVolume();
    List(*client, "Mixed");  // whatever a first look does to the companion is done

    mVolume->GetNodeTable()->clearNodeTable();
    std::vector<std::string> all = unopened;
    all.insert(all.end(), opened.begin(), opened.end());
    EXPECT_EQ(AskForEach(*client, "Mixed", all), all.size());
    const Bytes fromOpens = List(*client, "Mixed");

    mVolume->GetNodeTable()->clearNodeTable();
    OpenCounter& counter = CountOpensOf(std::set<std::string>(all.begin(), all.end()));
    Bytes cold;
    {
        StInstalled<SysCalls> installed(counter);
        cold = List(*client, "Mixed");
    }
    ASSERT_GE(cold.size(), 6u);
    EXPECT_GE(U16(cold, 4), all.size());
    EXPECT_EQ(cold, fromOpens);
    for (const std::string& name : unopened) {
        EXPECT_EQ(counter.Opened().count(name), 0u) << name << " was opened";
    }
    for (const std::string& name : opened) {
        EXPECT_EQ(counter.Opened().count(name), 1u) << name << " was not opened";
    }
}

// A POSIX access ACL as the kernel stores it: the owner, the named user
// and the group may read and write or read, others nothing.
std::string AccessACLGranting(unsigned uid, std::uint16_t userPerms) {
    std::string value;
    const auto put = [&value](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            value.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        }
    };
    put(2, 4);  // version
    const struct {
        std::uint16_t mTag, mPerm;
        std::uint32_t mID;
    } entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, userPerms, uid}, {0x04, 4, 0xFFFFFFFF},
                   {0x10, 6, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
    for (const auto& entry : entries) {
        put(entry.mTag, 2);
        put(entry.mPerm, 2);
        put(entry.mID, 4);
    }
    return value;
}

class ColdListingAsUserTest : public ColdListingTest {
protected:
    void SetUp() override {
        ColdListingTest::SetUp();
        WriteTestPAMService(mPAM.Path(), "qvnt-cold-listing-test");
        SetLogonPAMService("qvnt-cold-listing-test", mPAM.Path());
        // The account must reach the volume's folder.
        std::filesystem::permissions(mRoot->Path(),
                                     std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    }
    void TearDown() override {
        ColdListingTest::TearDown();
        SetLogonPAMService("quorvant", "");
    }

    std::unique_ptr<dsi::Client> LoginAndOpen(const TestUser& user) {
        return LoginAndOpenVolume(user.Name(), mPassword);
    }

    // Until the files' change times lie well behind the clock, as those
    // of files nobody touched lately do.
    void WaitUntilSettled(const std::string& folder, const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            ASSERT_TRUE(WaitUntilChangeTimeIsBehind(mVolumePath + "/" + folder + "/" + name,
                                                    std::chrono::milliseconds(500)))
                << name;
        }
    }

    TempRoot mPAM;
    const std::string mPassword = "cl-pw123";  // cleartext passwords travel in 8 bytes
};

// A user with the service's security layer, among items of root's, of
// his own and of a group he belongs to besides his own: the owner, group,
// rights and UNIX privileges of each entry, and the user's own rights,
// are those the item's open reads. Permission bits are taken as the
// kernel takes them, the first class that names him deciding (his own
// file that its owner's bits keep from him stays unread however much the
// others' bits give).
TEST_P(ColdListingAsUserTest, ALoggedInUserSeesWhatOpensShow) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvclu", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    TestUser peer("qvclp", "cl-pw456");
    ASSERT_TRUE(peer.Made()) << peer.Error();
    ASSERT_TRUE(user.Run({"usermod", "-a", "-G", peer.Name()})) << "the user joins the peer's group";
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);

    // Files whose permission bits decide: owner, group and mode.
    struct BitsCase {
        const char* mName;
        unsigned mUid;
        unsigned mGid;
        mode_t mMode;
    };
    const BitsCase bitsCases[] = {
        {"plain.txt", 0, 0, 0644},                          // others may read
        {"finder.txt", 0, 0, 0644},                         // the same, with Finder info
        {"own-0400.txt", user.Uid(), user.Gid(), 0400},     // his, the owner's bits read
        {"own-0047.txt", user.Uid(), 0, 0047},              // his, the owner's bits refuse
        {"member-0640.txt", peer.Uid(), peer.Gid(), 0640},  // the group he joined reads
        {"member-0604.txt", peer.Uid(), peer.Gid(), 0604},  // the group he joined refuses
        {"private.txt", 0, 0, 0600},
        {"group-only.txt", 0, 0, 0640},
    };
    std::vector<std::string> names = {"acl-reads.txt", "acl-writes.txt", "stored-reads.txt", "stored-denies.txt"};
    for (const BitsCase& c : bitsCases) {
        names.push_back(c.mName);
    }
    for (const std::string& name : names) {
        MakeFile("Shared/" + name, 7);
    }
    for (const BitsCase& c : bitsCases) {
        const std::string path = mVolumePath + "/Shared/" + c.mName;
        ASSERT_EQ(::chown(path.c_str(), c.mUid, c.mGid), 0) << c.mName;
        ASSERT_EQ(::chmod(path.c_str(), c.mMode), 0) << c.mName;
    }
    SetAttribute("Shared/finder.txt", "user.DosStream.AFP_AfpInfo:$DATA", AFPInfoValue("TEXTttxt\x01"));
    SetAttribute("Shared/acl-reads.txt", "system.posix_acl_access", AccessACLGranting(user.Uid(), 4));
    SetAttribute("Shared/acl-writes.txt", "system.posix_acl_access", AccessACLGranting(user.Uid(), 6));
    // Stored descriptors: one that lets everyone read, one that refuses
    // the user what the permission bits (0644) would let him read.
    const Sid everyone = MakeSid(1, {0});
    const auto store = [&](const std::string& name, std::vector<Ace> aces) {
        const std::vector<BYTE> bytes =
            EncodeSecurityDescriptor(Descriptor(UserSid(0), GroupSid(0), std::move(aces)));
        SetAttribute("Shared/" + name, kSecurityDescriptorXattr, std::string(bytes.begin(), bytes.end()));
    };
    store("stored-reads.txt", {Allow(UserSid(0), FILE_ALL_ACCESS), Allow(everyone, FILE_GENERIC_READ)});
    store("stored-denies.txt", {Deny(UserSid(user.Uid()), FILE_READ_DATA), Allow(everyone, FILE_GENERIC_READ)});
    auto client = LoginAndOpen(user);
    List(*client, "Shared");

    // Each item opened by the user's own request; those it may not open
    // are left out of its listings too.
    mVolume->GetNodeTable()->clearNodeTable();
    const std::size_t opened = AskForEach(*client, "Shared", names);
    EXPECT_EQ(opened, 7u) << "the files his bits, ACLs and descriptors let him read";
    const Bytes fromOpens = List(*client, "Shared");
    mVolume->GetNodeTable()->clearNodeTable();
    OpenCounter& counter = CountOpensOf(std::set<std::string>(names.begin(), names.end()));
    Bytes cold;
    {
        StInstalled<SysCalls> seam(counter);
        cold = List(*client, "Shared");
    }
    ASSERT_GE(cold.size(), 6u);
    EXPECT_EQ(U16(cold, 4), opened);
    EXPECT_EQ(cold, fromOpens);
    // Files the user may read by their bits or their stored descriptor are
    // read through the folder; those with ACLs, and those he may not read,
    // are left to an open. The bits are weighed without the kernel; a
    // stored descriptor leaves the kernel its own check.
    for (const char* name : {"plain.txt", "finder.txt", "own-0400.txt", "member-0640.txt", "stored-reads.txt"}) {
        EXPECT_EQ(counter.Opened().count(name), 0u) << name << " was opened";
    }
    for (const char* name : {"acl-reads.txt", "acl-writes.txt", "private.txt", "group-only.txt", "stored-denies.txt",
                             "own-0047.txt", "member-0604.txt"}) {
        EXPECT_EQ(counter.Opened().count(name), 1u) << name << " was not opened";
    }
    for (const char* name : {"plain.txt", "finder.txt", "own-0400.txt", "member-0640.txt"}) {
        EXPECT_EQ(counter.Checked().count(name), 0u) << name << ": the kernel was asked what the bits decide";
    }
    EXPECT_EQ(counter.Checked().count("stored-reads.txt"), 1u) << "the kernel's check was left out";
}

// A listing keeps what it found of a file no changed item has, so an
// attribute another program adds later must show in the next cold
// listing: a stored descriptor that refuses the user, and Finder info.
TEST_P(ColdListingAsUserTest, AListingFollowsAttributesAddedSinceTheLastOne) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as it");
    TestUser user("qvclk", mPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);
    const std::vector<std::string> names = {"stays.txt", "refused-later.txt", "finder-later.txt"};
    for (const std::string& name : names) {
        MakeFile("Later/" + name, 7);
    }
    WaitUntilSettled("Later", names);
    auto client = LoginAndOpen(user);
    List(*client, "Later");
    mVolume->GetNodeTable()->clearNodeTable();
    const Bytes before = List(*client, "Later");
    ASSERT_GE(before.size(), 6u);
    EXPECT_EQ(U16(before, 4), names.size());

    const std::vector<BYTE> refusing = EncodeSecurityDescriptor(Descriptor(
        UserSid(0), GroupSid(0), {Deny(UserSid(user.Uid()), FILE_READ_DATA), Allow(MakeSid(1, {0}), FILE_GENERIC_READ)}));
    SetAttribute("Later/refused-later.txt", kSecurityDescriptorXattr, std::string(refusing.begin(), refusing.end()));
    SetAttribute("Later/finder-later.txt", "user.DosStream.AFP_AfpInfo:$DATA", AFPInfoValue("TEXTttxt\x01"));
    mVolume->GetNodeTable()->clearNodeTable();
    const std::size_t opened = AskForEach(*client, "Later", names);
    EXPECT_EQ(opened, names.size() - 1) << "the refused file no longer opens";
    const Bytes fromOpens = List(*client, "Later");
    mVolume->GetNodeTable()->clearNodeTable();
    const Bytes cold = List(*client, "Later");
    ASSERT_GE(cold.size(), 6u);
    EXPECT_EQ(U16(cold, 4), opened);
    EXPECT_EQ(cold, fromOpens);
    EXPECT_NE(cold, before);
}

// Notes the threads that read a file's AFP info.
class InfoReaders : public SysCalls {
public:
    ssize_t GetXattr(int dirfd, const char* path, const char* name, void* value, std::size_t size) override {
        if (std::string_view(name) == kInfoAttribute) {
            std::lock_guard<std::mutex> lock(mLock);
            mReaders.insert(std::this_thread::get_id());
        }
        return SysCalls::GetXattr(dirfd, path, name, value, size);
    }
    std::size_t Readers() {
        std::lock_guard<std::mutex> lock(mLock);
        return mReaders.size();
    }

    static constexpr const char* kInfoAttribute = "user.DosStream.AFP_AfpInfo:$DATA";

private:
    std::mutex mLock;
    std::set<std::thread::id> mReaders;
};

// Helper threads serve the listings of one user after another's: each
// listing they make shows its user what his serial listing shows (his own
// private files, not the other's), whoever the helpers last acted for.
class HelpedListingTest : public ColdListingAsUserTest {
protected:
    // Destroyed with the fixture, after TearDown has stopped the server's
    // threads.
    InfoReaders mReaders;
};

TEST_P(HelpedListingTest, HelpersListForEachUserWhatHisOwnListingShows) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and act as them");
    TestUser first("qvclh", mPassword);
    ASSERT_TRUE(first.Made()) << first.Error();
    TestUser second("qvcli", mPassword);
    ASSERT_TRUE(second.Made()) << second.Error();
    CreateIdentityMap();
    QVCatalogACLServices security;
    StInstalled<CatalogSecurityServices> installed(security);
    // Owner and mode of each file: shared, either user's own private files,
    // and root's private ones, interleaved so that helpers make some of
    // each.
    struct Item {
        std::string mName;
        unsigned mUid;
        mode_t mMode;
    };
    std::vector<Item> items;
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        items.push_back({"shared-" + n + ".txt", 0, 0644});
        items.push_back({"first-" + n + ".txt", first.Uid(), 0600});
        items.push_back({"second-" + n + ".txt", second.Uid(), 0600});
        items.push_back({"root-" + n + ".txt", 0, 0600});
    }
    for (const Item& item : items) {
        MakeFile("Both/" + item.mName, 7);
        SetAttribute("Both/" + item.mName, InfoReaders::kInfoAttribute, AFPInfoValue("TEXTttxt\x01"));
        const std::string path = mVolumePath + "/Both/" + item.mName;
        ASSERT_EQ(::chown(path.c_str(), item.mUid, 0), 0) << item.mName;
        ASSERT_EQ(::chmod(path.c_str(), item.mMode), 0) << item.mName;
    }
    auto firstClient = LoginAndOpen(first);
    auto secondClient = LoginAndOpen(second);

    // What each one's listing shows when his own thread makes every entry.
    mHelpers.mHelpers = 0;
    mVolume->GetNodeTable()->clearNodeTable();
    const Bytes firstSerial = List(*firstClient, "Both");
    mVolume->GetNodeTable()->clearNodeTable();
    const Bytes secondSerial = List(*secondClient, "Both");
    ASSERT_GE(firstSerial.size(), 6u);
    ASSERT_GE(secondSerial.size(), 6u);
    EXPECT_EQ(U16(firstSerial, 4), 16u) << "the shared files and his own";
    EXPECT_EQ(U16(secondSerial, 4), 16u) << "the shared files and his own";

    mHelpers.mHelpers = kListingHelpersPerListing;
    {
        StInstalled<SysCalls> seam(mReaders);
        for (int round = 0; round < 3; ++round) {
            mVolume->GetNodeTable()->clearNodeTable();
            EXPECT_EQ(List(*firstClient, "Both"), firstSerial) << "round " << round;
            mVolume->GetNodeTable()->clearNodeTable();
            EXPECT_EQ(List(*secondClient, "Both"), secondSerial) << "round " << round;
        }
    }
    EXPECT_GE(mReaders.Readers(), 2u) << "helpers made entries beside the request's threads";
    EXPECT_LE(ListingHelp::HelperThreads(), kListingHelperThreads);
}

INSTANTIATE_TEST_SUITE_P(Listing, ColdListingTest, testing::Bool(), SerialOrHelped);
INSTANTIATE_TEST_SUITE_P(Listing, ColdListingAsUserTest, testing::Bool(), SerialOrHelped);
INSTANTIATE_TEST_SUITE_P(Listing, HelpedListingTest, testing::Values(true), SerialOrHelped);

}  // namespace
