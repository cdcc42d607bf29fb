// A listed file read through its folder's handle: what an open of the
// file would read (index, length, streams), only for a regular file under
// its exact one-component name with no handle open on it; the companion
// question answered from one look at the folder per handle. A caller who
// impersonates a user reads exactly the files the kernel lets him read.
#include "platform/nt_listed_file.h"
#include "platform/accounts.h"
#include "platform/linux/sys_calls.h"
#include "platform/seam.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/tests/still_change_time.h"
#include "platform/token.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class NtListedFileTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string volume = mTemp / "vol";
        mFolderPath = volume + "/dir";
        std::filesystem::create_directories(mFolderPath + "/sub");
        std::ofstream(mFolderPath + "/file.txt") << "12345";
        ASSERT_EQ(::symlink("file.txt", (mFolderPath + "/link").c_str()), 0);
        ASSERT_EQ(::mkfifo((mFolderPath + "/fifo").c_str(), 0600), 0);
        mInfo.assign(70, '\0');
        for (std::size_t i = 0; i < mInfo.size(); ++i) {
            mInfo[i] = static_cast<char>('A' + i % 26);
        }
        SetStream("file.txt", "user.DosStream.AFP_AfpInfo:$DATA", mInfo);
        SetStream("file.txt", "user.DosStream.AFP_Resource:$DATA", "rs");
        ASSERT_EQ(CreateByPath(nullptr, Wide(volume), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &mRoot),
                  STATUS_SUCCESS);
        ASSERT_EQ(RegisterVolumeRoot(mRoot), STATUS_SUCCESS);
        mFolder = OpenFolder();
        ASSERT_NE(mFolder, nullptr);
    }
    void TearDown() override {
        NtClose(mFolder);
        UnregisterVolumeRoot(mRoot);
        NtClose(mRoot);
    }

    void SetStream(const std::string& name, const std::string& attribute, const std::string& value) {
        const std::string stored = value + std::string(1, '\0');
        ASSERT_EQ(::setxattr((mFolderPath + "/" + name).c_str(), attribute.c_str(), stored.data(), stored.size(), 0),
                  0);
    }
    // The folder as a listing holds it: for traversal only.
    HANDLE OpenFolder() {
        HANDLE folder = nullptr;
        return CreateByPath(mRoot, u"dir", FILE_TRAVERSE | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &folder) ==
                       STATUS_SUCCESS
                   ? folder
                   : nullptr;
    }
    NTSTATUS Query(const std::u16string& name, LISTED_FILE_INFORMATION* info, std::u16string* onDisk = nullptr) {
        return QueryListedFile(mFolder, name, u"AFP_AfpInfo", u"afp_resource", info, onDisk);
    }

    TempRoot mTemp;
    std::string mFolderPath;
    std::string mInfo;
    HANDLE mRoot = nullptr;
    HANDLE mFolder = nullptr;
};

TEST_F(NtListedFileTest, ReadsWhatAnOpenOfTheFileReads) {
    // What an open reads (after the layer's own first look at the file,
    // which records where the file lies).
    HANDLE file = nullptr;
    ASSERT_EQ(CreateByPath(mFolder, u"file.txt", FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &file), STATUS_SUCCESS);
    FILE_INTERNAL_INFORMATION internal{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io;
    ASSERT_EQ(NtQueryInformationFile(file, &io, &internal, sizeof internal, FileInternalInformation), STATUS_SUCCESS);
    ASSERT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
    LISTED_FILE_INFORMATION info;
    // An open handle's share modes and pending deletion are an open's to weigh.
    EXPECT_EQ(Query(u"file.txt", &info), STATUS_NOT_FOUND);
    NtClose(file);

    std::u16string onDisk;
    ASSERT_EQ(Query(u"file.txt", &info, &onDisk), STATUS_SUCCESS);
    EXPECT_EQ(onDisk, u"file.txt");
    EXPECT_EQ(info.FileIndex, static_cast<ULONGLONG>(internal.IndexNumber));
    EXPECT_EQ(info.Basic.CreationTime, basic.CreationTime);
    EXPECT_EQ(info.Basic.LastWriteTime, basic.LastWriteTime);
    EXPECT_EQ(info.Basic.ChangeTime, basic.ChangeTime);
    EXPECT_EQ(info.Basic.FileAttributes, basic.FileAttributes);
    EXPECT_EQ(info.EndOfFile, 5);
    EXPECT_TRUE(info.HasReadStream);
    ASSERT_EQ(info.ReadLength, kListedStreamBytes);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.ReadBytes), info.ReadLength),
              mInfo.substr(0, kListedStreamBytes));
    EXPECT_TRUE(info.HasSizedStream);
    EXPECT_EQ(info.SizedStreamLength, 2);

    // A file without the streams says so.
    std::ofstream(mFolderPath + "/bare.txt") << "x";
    ASSERT_EQ(Query(u"bare.txt", &info), STATUS_SUCCESS);
    EXPECT_FALSE(info.HasReadStream);
    EXPECT_FALSE(info.HasSizedStream);
}

TEST_F(NtListedFileTest, LeavesAllButRegularFilesByTheirExactNameToAnOpen) {
    const struct {
        const char16_t* name;
        NTSTATUS expected;
    } cases[] = {
        {u"FILE.TXT", STATUS_NOT_FOUND},  // another spelling: an open finds it
        {u"missing", STATUS_NOT_FOUND},
        {u"sub", STATUS_NOT_FOUND},
        {u"link", STATUS_NOT_FOUND},  // never followed
        {u"fifo", STATUS_NOT_FOUND},
        {u"", STATUS_OBJECT_NAME_INVALID},
        {u".", STATUS_OBJECT_NAME_INVALID},
        {u"..", STATUS_OBJECT_NAME_INVALID},
        {u"sub/../file.txt", STATUS_OBJECT_NAME_INVALID},
        {u"../dir/file.txt", STATUS_OBJECT_NAME_INVALID},
    };
    for (const auto& [name, expected] : cases) {
        LISTED_FILE_INFORMATION info;
        EXPECT_EQ(Query(name, &info), expected) << std::string(name, name + std::char_traits<char16_t>::length(name));
    }
    HANDLE file = nullptr;
    ASSERT_EQ(CreateByPath(mFolder, u"file.txt", FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &file), STATUS_SUCCESS);
    LISTED_FILE_INFORMATION info;
    EXPECT_EQ(QueryListedFile(file, u"x", u"a", u"b", &info), STATUS_INVALID_HANDLE);  // not a folder
    NtClose(file);
}

TEST_F(NtListedFileTest, AnswersTheCompanionQuestionFromOneLookPerHandle) {
    BOOLEAN holds = TRUE;
    ASSERT_EQ(QueryFolderHoldsPrefixedEntry(mFolder, u"file.txt", u"._", &holds), STATUS_SUCCESS);
    EXPECT_FALSE(holds);
    std::ofstream(mFolderPath + "/._FILE.txt") << "x";
    ASSERT_EQ(QueryFolderHoldsPrefixedEntry(mFolder, u"file.txt", u"._", &holds), STATUS_SUCCESS);
    EXPECT_FALSE(holds) << "the same handle answers from its first look";
    HANDLE again = OpenFolder();
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(QueryFolderHoldsPrefixedEntry(again, u"file.txt", u"._", &holds), STATUS_SUCCESS);
    EXPECT_TRUE(holds) << "matched ignoring case";
    EXPECT_EQ(QueryFolderHoldsPrefixedEntry(again, u"../file.txt", u"._", &holds), STATUS_OBJECT_NAME_INVALID);
    NtClose(again);
}

// Every change time an hour back: names are read from a folder that has
// been still for long, and a change still moves its time.
class HourOldChangeTimes : public SysCalls {
public:
    int Statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) override {
        const int result = SysCalls::Statx(dirfd, path, flags, mask, out);
        if (result == 0) {
            out->stx_ctime.tv_sec -= 3600;
        }
        return result;
    }
    long GetDents64(int fd, void* buffer, std::size_t size) override {
        mFolderReads.fetch_add(1);
        return SysCalls::GetDents64(fd, buffer, size);
    }
    std::atomic<int> mFolderReads{0};
};

// Each handle keeps to the names of its own first look, with companions
// in it or none, however often others read the folder's names since.
TEST_F(NtListedFileTest, EachHandleAnswersTheCompanionQuestionFromItsOwnFirstLook) {
    HourOldChangeTimes hourOld;
    StInstalled<SysCalls> installed(hourOld);
    const auto holds = [](HANDLE folder, const char16_t* name) {
        BOOLEAN answer = FALSE;
        EXPECT_EQ(QueryFolderHoldsPrefixedEntry(folder, name, u"._", &answer), STATUS_SUCCESS);
        return answer != FALSE;
    };
    std::ofstream(mFolderPath + "/._kept.txt") << "x";
    HANDLE first = OpenFolder();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(holds(first, u"kept.txt"));
    EXPECT_TRUE(holds(first, u"KEPT.txt")) << "matched ignoring case";
    EXPECT_FALSE(holds(first, u"file.txt"));
    std::ofstream(mFolderPath + "/._FILE.txt") << "x";
    ASSERT_EQ(::unlink((mFolderPath + "/._kept.txt").c_str()), 0);
    HANDLE second = OpenFolder();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(holds(second, u"file.txt"));
    EXPECT_FALSE(holds(second, u"kept.txt"));
    // Nor does it read the folder again for each question.
    const int reads = hourOld.mFolderReads.load();
    EXPECT_TRUE(holds(first, u"kept.txt")) << "the first handle answers from its own look";
    EXPECT_FALSE(holds(first, u"file.txt")) << "the first handle answers from its own look";
    EXPECT_FALSE(holds(first, u"other.txt"));
    EXPECT_EQ(hourOld.mFolderReads.load(), reads);
    NtClose(second);
    NtClose(first);
}

// Another program adds a companion just after the layer has read the
// folder's names, and the layer's thread is then held up for a clock step
// before it decides whether the folder's change time vouches for them.
class CompanionAddedAfterTheListing : public ChangedJustAfterTheRead {
public:
    explicit CompanionAddedAfterTheListing(std::string path) : mPath(std::move(path)) {}
    long GetDents64(int fd, void* buffer, std::size_t size) override {
        const long length = SysCalls::GetDents64(fd, buffer, size);
        if (length == 0) ChangeOnceThenHoldUp([this] { std::ofstream(mPath) << "x"; });
        return length;
    }

private:
    const std::string mPath;
};

// Names read of a folder vouch for it only when it changed a clock step
// before the reading began: a companion added just after is seen by the
// next look.
TEST_F(NtListedFileTest, ACompanionAddedJustAfterTheFolderWasReadIsSeenByTheNextLook) {
    CompanionAddedAfterTheListing kernel(mFolderPath + "/._late.txt");
    StInstalled<SysCalls> installed(kernel);
    const auto holds = [](HANDLE folder) {
        BOOLEAN answer = FALSE;
        EXPECT_EQ(QueryFolderHoldsPrefixedEntry(folder, u"late.txt", u"._", &answer), STATUS_SUCCESS);
        return answer != FALSE;
    };
    HANDLE first = OpenFolder();
    ASSERT_NE(first, nullptr);
    holds(first);  // reads the names; the companion comes just after
    HANDLE second = OpenFolder();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(holds(second));
    NtClose(second);
    NtClose(first);
}

// Notes the names the kernel's access check is asked about.
class AccessCheckWatch : public SysCalls {
public:
    int FAccessAt(int dirfd, const char* path, int mode, int flags) override {
        {
            std::lock_guard<std::mutex> lock(mLock);
            mChecked.insert(path);
        }
        return SysCalls::FAccessAt(dirfd, path, mode, flags);
    }
    std::set<std::string> Checked() {
        std::lock_guard<std::mutex> lock(mLock);
        return mChecked;
    }

private:
    std::mutex mLock;
    std::set<std::string> mChecked;
};

TokenRef MakeToken(DWORD uid, DWORD gid, std::vector<DWORD> groups, std::vector<Sid> sids) {
    auto token = std::make_shared<AccessToken>();
    token->mUid = uid;
    token->mGid = gid;
    token->mGroups = std::move(groups);
    token->mSids = std::move(sids);
    return token;
}

// The kernel's own answer: may the calling thread read `path`?
bool KernelLetsRead(const std::string& path) {
    return syscall(SYS_faccessat2, AT_FDCWD, path.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

class NtListedFileAsUserTest : public NtListedFileTest {
protected:
    void SetUp() override {
        NtListedFileTest::SetUp();
        // The users below must reach the folder.
        for (const std::string& folder :
             {mTemp.Path(), mTemp / "vol", mFolderPath}) {
            std::filesystem::permissions(folder, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                         std::filesystem::perm_options::add);
        }
    }
    void MakeOwnedFile(const std::string& name, unsigned uid, unsigned gid, mode_t mode) {
        const std::string path = mFolderPath + "/" + name;
        std::ofstream(path) << "data";
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << name;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << name;
    }
    // Runs `work` on a thread of its own acting as `token`.
    template <typename Work>
    void As(const TokenRef& token, Work work) {
        std::thread thread([&] {
            ASSERT_TRUE(ImpersonateToken(token));
            work();
            EXPECT_TRUE(RevertToSelf());
        });
        thread.join();
    }
};

constexpr unsigned kUser = 47001;
constexpr unsigned kUserGroup = 47001;
constexpr unsigned kJoinedGroup = 47002;
constexpr unsigned kOtherGroup = 47003;

// The permission bits of files the descriptor check lets through (the
// user's SIDs name neither owner nor group, so others' bits speak for
// him there): whether he reads each is then the kernel's rule alone, the
// first class naming him deciding. Each answer matches the kernel's, and
// the kernel is not asked about the files the bits let him read.
TEST_F(NtListedFileAsUserTest, AUserReadsWhatThePermissionBitsOfHisClassAllow) {
    QVNT_SKIP_UNLESS_ROOT("to act as a user");
    const struct {
        const char* mName;
        unsigned mUid;
        unsigned mGid;
        mode_t mMode;
        bool mReads;
    } cases[] = {
        {"own-0444", kUser, 0, 0444, true},
        {"own-0074", kUser, 0, 0074, false},  // the owner's bits refuse, the others' would give
        {"own-group-0474", kUser, kUserGroup, 0474, true},
        {"primary-0704", 0, kUserGroup, 0704, false},  // his group's bits refuse
        {"joined-0704", 0, kJoinedGroup, 0704, false},  // a group he joined refuses
        {"joined-0044", 0, kJoinedGroup, 0044, true},
        {"other-0004", 0, 0, 0004, true},
        {"stranger-group-0704", 0, kOtherGroup, 0704, true},  // not his group: the others' bits
    };
    for (const auto& c : cases) {
        MakeOwnedFile(c.mName, c.mUid, c.mGid, c.mMode);
    }
    const TokenRef user =
        MakeToken(kUser, kUserGroup, {kUserGroup, kJoinedGroup}, {MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 7, 7, 4242})});
    AccessCheckWatch watch;
    StInstalled<SysCalls> installed(watch);
    As(user, [&] {
        for (int pass = 0; pass < 2; ++pass) {  // the second from what the first worked out
            for (const auto& c : cases) {
                ASSERT_EQ(KernelLetsRead(mFolderPath + "/" + c.mName), c.mReads) << c.mName << ": the table is wrong";
                LISTED_FILE_INFORMATION info;
                EXPECT_EQ(QueryListedFile(mFolder, Wide(c.mName), u"AFP_AfpInfo", u"afp_resource", &info),
                          c.mReads ? STATUS_SUCCESS : STATUS_NOT_FOUND)
                    << c.mName << " pass " << pass;
            }
        }
    });
    for (const auto& c : cases) {
        if (c.mReads) {
            EXPECT_EQ(watch.Checked().count(c.mName), 0u) << c.mName << ": the kernel was asked";
        }
    }
}

// What one user may do is never answered for another on the same thread:
// a file of the same owner, group and mode that the first user's SIDs let
// him read stays unread by a second whose SIDs do not (though the kernel,
// going by his groups, would let him).
TEST_F(NtListedFileAsUserTest, AnswersForOneUserAreNotGivenToTheNext) {
    QVNT_SKIP_UNLESS_ROOT("to act as a user");
    MakeOwnedFile("first", 0, kJoinedGroup, 0640);
    MakeOwnedFile("second", 0, kJoinedGroup, 0640);
    Sid joined;
    ASSERT_TRUE(GetSidForGid(kJoinedGroup, &joined));
    const Sid stranger = MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 7, 7, 4243});
    const TokenRef member = MakeToken(kUser, kUserGroup, {kJoinedGroup}, {stranger, joined});
    const TokenRef outsider = MakeToken(kUser, kUserGroup, {kJoinedGroup}, {stranger});
    std::thread thread([&] {
        LISTED_FILE_INFORMATION info;
        ASSERT_TRUE(ImpersonateToken(member));
        EXPECT_EQ(QueryListedFile(mFolder, u"first", u"a", u"b", &info), STATUS_SUCCESS);
        ASSERT_TRUE(ImpersonateToken(outsider));
        EXPECT_EQ(QueryListedFile(mFolder, u"second", u"a", u"b", &info), STATUS_NOT_FOUND);
        ASSERT_TRUE(ImpersonateToken(member));
        EXPECT_EQ(QueryListedFile(mFolder, u"second", u"a", u"b", &info), STATUS_SUCCESS);
        EXPECT_TRUE(RevertToSelf());
    });
    thread.join();
}

// Counts the calling threads' switches of their file user.
class IdentitySwitchCounter : public SysCalls {
public:
    unsigned int SetFsUid(unsigned int uid) override {
        mSwitches.fetch_add(1);
        return SysCalls::SetFsUid(uid);
    }
    std::atomic<int> mSwitches{0};
};

// A file without one of the streams asked for may keep it in the volume's
// stream depot. On a volume that has none (most never get one), a user's
// listing looks nowhere for it: the user's thread reads his files without
// switching to the service's identity and back for each one, which costs
// as much as the reads themselves.
TEST_F(NtListedFileAsUserTest, AUserReadsFilesLackingAStreamWithoutSwitchingIdentityWhereNoDepotIs) {
    QVNT_SKIP_UNLESS_ROOT("to act as a user");
    std::vector<std::u16string> names;
    for (int i = 0; i < 5; ++i) {
        const std::string name = "plain-" + std::to_string(i);
        MakeOwnedFile(name, 0, 0, 0644);
        names.push_back(Wide(name));
    }
    ASSERT_FALSE(std::filesystem::exists(mTemp / "vol/.qvnt-streams"));
    const TokenRef user =
        MakeToken(kUser, kUserGroup, {kUserGroup}, {MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 7, 7, 4244})});
    IdentitySwitchCounter counter;
    StInstalled<SysCalls> installed(counter);
    As(user, [&] {
        LISTED_FILE_INFORMATION info;
        // The first listing notes the folder in each file, as the service.
        for (const std::u16string& name : names) {
            ASSERT_EQ(Query(name, &info), STATUS_SUCCESS);
            EXPECT_FALSE(info.HasSizedStream);
        }
        counter.mSwitches.store(0);
        for (const std::u16string& name : names) {
            ASSERT_EQ(Query(name, &info), STATUS_SUCCESS);
        }
        EXPECT_EQ(counter.mSwitches.load(), 0);
    });
}

}  // namespace
