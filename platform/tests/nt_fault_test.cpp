// The NT layer when the kernel says no: failures injected through the
// system-call seam (a full disk during a depot move, an attribute the file
// system refuses, a folder that cannot be read), files the kernel can no
// longer name, and many threads creating names that differ only in case.
#include "platform/linux/sys_calls.h"
#include "platform/last_error.h"
#include "platform/nt_file.h"
#include "platform/nt_file_folder_note.h"
#include "platform/nt_id_names_listing.h"
#include "platform/tests/forgetful_kernel.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/tests/still_change_time.h"
#include "platform/token.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"

#include <optional>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::string PathOf(HANDLE handle) {
    IO_STATUS_BLOCK io;
    alignas(8) char buffer[4096];
    if (NtQueryInformationFile(handle, &io, buffer, sizeof buffer, FileNameInformation) != STATUS_SUCCESS) {
        return {};
    }
    const auto* info = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer);
    return std::string(info->FileName, info->FileName + info->FileNameLength / 2);
}

NTSTATUS Write(HANDLE handle, const std::string& bytes, LONGLONG offset = 0) {
    IO_STATUS_BLOCK io;
    return NtWriteFile(handle, nullptr, nullptr, nullptr, &io, bytes.data(), static_cast<ULONG>(bytes.size()), &offset,
                       nullptr);
}

std::string ReadAll(HANDLE handle) {
    std::string out(1 << 16, '\0');
    IO_STATUS_BLOCK io;
    LONGLONG offset = 0;
    const NTSTATUS status =
        NtReadFile(handle, nullptr, nullptr, nullptr, &io, out.data(), static_cast<ULONG>(out.size()), &offset, nullptr);
    out.resize(status == STATUS_SUCCESS ? io.Information : 0);
    return out;
}

class NtFaults : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mVolume = *mTemp / "vol";
        std::filesystem::create_directories(mVolume);
        const std::u16string path(mVolume.begin(), mVolume.end());
        ASSERT_EQ(CreateByPath(nullptr, path, FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &mRoot), STATUS_SUCCESS);
        ASSERT_EQ(RegisterVolumeRoot(mRoot), STATUS_SUCCESS);
    }
    // Makes `calls` the kernel for what follows, until UseRealCalls.
    void Use(SysCalls& calls) { mCalls.emplace(calls); }
    void UseRealCalls() { mCalls.reset(); }

    void TearDown() override {
        UseRealCalls();
        UnregisterVolumeRoot(mRoot);
        NtClose(mRoot);
        mTemp.reset();
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mVolume;
    HANDLE mRoot = nullptr;
    std::optional<StInstalled<SysCalls>> mCalls;
};

// Fails every pwrite with ENOSPC.
class FullDisk : public SysCalls {
public:
    ssize_t PWrite(int, const void*, std::size_t, off_t) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(NtFaults, AFailedMoveToTheDepotLosesNothing) {
    HANDLE stream;
    ASSERT_EQ(CreateByPath(mRoot, u"f:AFP_Resource", GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, 0, &stream), STATUS_SUCCESS);
    ASSERT_EQ(Write(stream, "keep"), STATUS_SUCCESS);
    FullDisk full;
    Use(full);
    EXPECT_EQ(Write(stream, std::string(5000, 'x')), STATUS_DISK_FULL);
    UseRealCalls();
    EXPECT_EQ(ReadAll(stream), "keep");
    NtClose(stream);
    // No half-written copy is left in the depot.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mVolume + "/.qvnt-streams")) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
}

// Refuses stream attributes larger than 50 bytes, as a file system with
// small attribute space would.
class SmallAttributes : public SysCalls {
public:
    int SetXattr(int dirfd, const char* path, const char* name, const void* value, std::size_t size,
                 int flags) override {
        if (std::strncmp(name, "user.DosStream.", 15) == 0 && size > 50) {
            errno = E2BIG;
            return -1;
        }
        return SysCalls::SetXattr(dirfd, path, name, value, size, flags);
    }
};

// Gives every item one change time that never moves, as the kernel's
// coarse clock does to changes made close together.
class StillChangeTime : public SysCalls {
public:
    int Statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) override {
        const int result = SysCalls::Statx(dirfd, path, flags, mask, out);
        if (result == 0) {
            out->stx_ctime.tv_sec = 1000000000;
            out->stx_ctime.tv_nsec = 0;
        }
        return result;
    }
};

// The attributes are kept by the item's change time, and a thread keeps
// the last record it read: a change made through the layer is seen by the
// next read, on the same thread, even when the change time did not move.
TEST_F(NtFaults, AChangedAttributeIsSeenAtOnceWhenTheChangeTimeStandsStill) {
    HANDLE file;
    ASSERT_EQ(CreateByPath(mRoot, u"plain", FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, FILE_CREATE,
                           FILE_NON_DIRECTORY_FILE, &file),
              STATUS_SUCCESS);
    StillChangeTime still;
    Use(still);
    const auto attributes = [file] {
        IO_STATUS_BLOCK io;
        FILE_BASIC_INFORMATION basic{};
        EXPECT_EQ(NtQueryInformationFile(file, &io, &basic, sizeof basic, FileBasicInformation), STATUS_SUCCESS);
        return basic.FileAttributes;
    };
    for (const ULONG wanted :
         {ULONG{FILE_ATTRIBUTE_READONLY}, ULONG{FILE_ATTRIBUTE_HIDDEN}, ULONG{FILE_ATTRIBUTE_NORMAL}}) {
        SCOPED_TRACE(wanted);
        attributes();  // read and kept
        FILE_BASIC_INFORMATION change{};
        change.FileAttributes = wanted;
        IO_STATUS_BLOCK io;
        ASSERT_EQ(NtSetInformationFile(file, &io, &change, sizeof change, FileBasicInformation), STATUS_SUCCESS);
        const ULONG now = attributes();
        EXPECT_EQ((now & FILE_ATTRIBUTE_READONLY) != 0, wanted == FILE_ATTRIBUTE_READONLY);
        EXPECT_EQ((now & FILE_ATTRIBUTE_HIDDEN) != 0, wanted == FILE_ATTRIBUTE_HIDDEN);
    }
    UseRealCalls();
    NtClose(file);
}

// Another program gives the item a resource fork just after the layer has
// listed its attributes, and the layer's thread is then held up for a
// clock step before it keeps what it listed.
class ForkAddedAfterTheListing : public ChangedJustAfterTheRead {
public:
    explicit ForkAddedAfterTheListing(std::string path) : mPath(std::move(path)) {}
    ssize_t ListXattr(int dirfd, const char* path, char* list, std::size_t size) override {
        const ssize_t listed = SysCalls::ListXattr(dirfd, path, list, size);
        ChangeOnceThenHoldUp([this] {
            EXPECT_EQ(::setxattr(mPath.c_str(), "user.DosStream.AFP_Resource:$DATA", "fork", 5, 0), 0);
        });
        return listed;
    }

private:
    const std::string mPath;
};

// A listing of an item's streams is kept by its change time only when the
// item changed a clock step before the listing began: a change made during
// the listing or just after it is never hidden behind it.
TEST_F(NtFaults, AStreamAddedJustAfterAListingIsSeenByTheNext) {
    HANDLE file;
    ASSERT_EQ(CreateByPath(mRoot, u"plain", FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_CREATE, FILE_NON_DIRECTORY_FILE,
                           &file),
              STATUS_SUCCESS);
    const auto streams = [file] {
        alignas(8) char buffer[4096];
        IO_STATUS_BLOCK io;
        EXPECT_EQ(NtQueryInformationFile(file, &io, buffer, sizeof buffer, FileStreamInformation), STATUS_SUCCESS);
        std::vector<std::u16string> names;
        for (std::size_t at = 0; io.Information != 0;) {
            const auto* record = reinterpret_cast<const FILE_STREAM_INFORMATION*>(buffer + at);
            names.emplace_back(record->StreamName, record->StreamName + record->StreamNameLength / 2);
            if (record->NextEntryOffset == 0) {
                break;
            }
            at += record->NextEntryOffset;
        }
        return names;
    };
    ForkAddedAfterTheListing kernel(mVolume + "/plain");
    Use(kernel);
    EXPECT_EQ(streams(), std::vector<std::u16string>{u"::$DATA"});
    EXPECT_EQ(streams(), (std::vector<std::u16string>{u"::$DATA", u":AFP_Resource:$DATA"}));
    UseRealCalls();
    NtClose(file);
}

TEST_F(NtFaults, AStreamTheFileSystemRefusesGoesToTheDepot) {
    SmallAttributes small;
    Use(small);
    HANDLE stream;
    ASSERT_EQ(CreateByPath(mRoot, u"g:Comments", GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, 0, &stream), STATUS_SUCCESS);
    const std::string comment(100, 'c');
    ASSERT_EQ(Write(stream, comment), STATUS_SUCCESS);
    EXPECT_EQ(ReadAll(stream), comment);
    const std::uint64_t index = IndexOf(stream);
    NtClose(stream);
    char folder[64];
    std::snprintf(folder, sizeof folder, "/.qvnt-streams/%02x/%016llx/Comments", static_cast<unsigned>(index & 0xFF),
                  static_cast<unsigned long long>(index));
    EXPECT_EQ(std::filesystem::file_size(mVolume + folder), comment.size());
}

// The first getdents64 of every listing works, the next fails.
class FailingListing : public SysCalls {
public:
    long GetDents64(int fd, void* buffer, std::size_t length) override {
        if (++mCalls > 1) {
            errno = EIO;
            return -1;
        }
        return SysCalls::GetDents64(fd, buffer, 4096 < length ? 4096 : length);
    }
    int mCalls = 0;
};

TEST_F(NtFaults, AFailedListingIsNotMistakenForItsEnd) {
    HANDLE folder;
    ASSERT_EQ(CreateByPath(mRoot, u"Many", GENERIC_READ, FILE_CREATE, FILE_DIRECTORY_FILE, &folder), STATUS_SUCCESS);
    for (int i = 0; i < 400; ++i) {
        const std::string name = "entry-number-" + std::to_string(i);
        HANDLE file;
        ASSERT_EQ(CreateByPath(folder, std::u16string(name.begin(), name.end()), GENERIC_READ, FILE_CREATE, 0, &file),
                  STATUS_SUCCESS);
        NtClose(file);
    }
    FailingListing failing;
    Use(failing);
    alignas(8) char buffer[65536];
    IO_STATUS_BLOCK io;
    NTSTATUS status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                           FileBothDirectoryInformation, 0, nullptr, 1);
    while (status == STATUS_SUCCESS) {
        status = NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                      FileBothDirectoryInformation, 0, nullptr, 0);
    }
    EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
    UseRealCalls();
    NtClose(folder);
}

// Fails the look at the entry "Sub" with `mError`.
class FailingLook : public SysCalls {
public:
    int Statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) override {
        if (std::strcmp(path, "Sub") == 0) {
            errno = mError;
            return -1;
        }
        return SysCalls::Statx(dirfd, path, flags, mask, out);
    }
    int mError = EIO;
};

// The lean listing looks at a folder entry (to see a mount): one it cannot
// look at fails the listing, for a walk that took the listing for whole
// would miss the folder's whole tree; one gone since the folder was read
// is left out.
TEST_F(NtFaults, TheLeanListingFailsOnAnEntryItCannotLookAt) {
    std::filesystem::create_directories(mVolume + "/Sub");
    WriteFileText(mVolume + "/file", "");
    FailingLook failing;
    Use(failing);
    for (const auto& [error, ending] : {std::pair{EIO, STATUS_IO_DEVICE_ERROR}, std::pair{ENOENT, STATUS_NO_MORE_FILES}}) {
        SCOPED_TRACE(error);
        failing.mError = error;
        alignas(8) char buffer[4096];
        IO_STATUS_BLOCK io;
        NTSTATUS status = STATUS_SUCCESS;
        for (BOOLEAN restart = 1; status == STATUS_SUCCESS; restart = 0) {
            status = NtQueryDirectoryFile(mRoot, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                          FileIdNamesInformation, 0, nullptr, restart);
        }
        EXPECT_EQ(status, ending);
    }
    UseRealCalls();
}

TEST_F(NtFaults, AFileTheKernelCannotNameIsFoundInItsFolder) {
    HANDLE sub, other, file;
    ASSERT_EQ(CreateByPath(mRoot, u"Sub", GENERIC_READ, FILE_CREATE, FILE_DIRECTORY_FILE, &sub), STATUS_SUCCESS);
    ASSERT_EQ(CreateByPath(mRoot, u"Other", GENERIC_READ, FILE_CREATE, FILE_DIRECTORY_FILE, &other), STATUS_SUCCESS);
    ASSERT_EQ(CreateByPath(sub, u"doc", GENERIC_READ | DELETE, FILE_CREATE, 0, &file), STATUS_SUCCESS);
    const std::uint64_t index = IndexOf(file);

    ForgetfulKernel kernel;
    Use(kernel);
    kernel.mForget = true;
    HANDLE found;
    ASSERT_EQ(OpenByIndex(mRoot, index, &found), STATUS_SUCCESS);
    kernel.mForget = false;
    EXPECT_EQ(PathOf(found), mVolume + "/Sub/doc");
    NtClose(found);

    // Moved by the server: it remembers the new folder.
    alignas(8) char record[256];
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(record);
    rename->ReplaceIfExists = 0;
    rename->RootDirectory = other;
    rename->FileNameLength = 6;
    std::memcpy(rename->FileName, u"doc", 6);
    IO_STATUS_BLOCK io;
    ASSERT_EQ(NtSetInformationFile(file, &io, rename, sizeof record, FileRenameInformation), STATUS_SUCCESS);
    kernel.mForget = true;
    ASSERT_EQ(OpenByIndex(mRoot, index, &found), STATUS_SUCCESS);
    kernel.mForget = false;
    EXPECT_EQ(PathOf(found), mVolume + "/Other/doc");
    NtClose(found);

    // Moved out of the volume behind the server's back: while the kernel
    // can name it, it is found outside and names nothing in the volume;
    // when it cannot, the file still exists but cannot be placed, which is
    // not the same as gone (its ID must survive a prune).
    std::filesystem::rename(mVolume + "/Other/doc", mTemp->Path() + "/escaped");
    EXPECT_EQ(OpenByIndex(mRoot, index, &found), STATUS_INVALID_PARAMETER);
    kernel.mForget = true;
    EXPECT_EQ(OpenByIndex(mRoot, index, &found), STATUS_OBJECT_PATH_NOT_FOUND);
    kernel.mForget = false;
    UseRealCalls();
    NtClose(file);
    NtClose(sub);
    NtClose(other);
}

// The lean listing's indexes by name (it writes nothing in the files).
std::map<std::string, std::uint64_t> ListedIndexes(HANDLE folder) {
    std::map<std::string, std::uint64_t> listed;
    alignas(8) char buffer[4096];
    IO_STATUS_BLOCK io;
    BOOLEAN restart = 1;
    while (NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, FileIdNamesInformation,
                                0, nullptr, restart) == STATUS_SUCCESS) {
        restart = 0;
        for (ULONG offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_ID_NAMES_INFORMATION*>(buffer + offset);
            listed[std::string(entry->FileName, entry->FileName + entry->FileNameLength / 2)] =
                static_cast<std::uint64_t>(entry->FileId);
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
    return listed;
}

// Two files made by another program, "top" in the root and "below" in
// "Sub", and a folder "outside" beside the volume, with their indexes.
struct UnnotedFiles {
    std::uint64_t mTop, mBelow, mRoot, mSub, mOutside;
};

UnnotedFiles MakeUnnotedFiles(HANDLE rootHandle, const std::string& volume, const std::string& outside) {
    std::filesystem::create_directories(volume + "/Sub");
    std::filesystem::create_directories(outside);
    WriteFileText(volume + "/top", "");
    WriteFileText(volume + "/Sub/below", "");
    HANDLE sub = nullptr, outsideHandle = nullptr;
    EXPECT_EQ(CreateByPath(rootHandle, u"Sub", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &sub),
              STATUS_SUCCESS);
    EXPECT_EQ(CreateByPath(nullptr, std::u16string(outside.begin(), outside.end()), FILE_READ_ATTRIBUTES, FILE_OPEN,
                           FILE_DIRECTORY_FILE, &outsideHandle),
              STATUS_SUCCESS);
    const UnnotedFiles files{ListedIndexes(rootHandle).at("top"), ListedIndexes(sub).at("below"), IndexOf(rootHandle),
                             IndexOf(sub), IndexOf(outsideHandle)};
    NtClose(sub);
    NtClose(outsideHandle);
    return files;
}

// Files made by another program carry no note of their folder, so once
// the kernel cannot name them an open by index cannot place them. Given
// the folder's index (as a walk's listing gives it beside the file's), the
// note is written and each opens by its index, in the root and in a folder
// below. A folder that does not hold the file, one outside the volume, or
// a file given as the folder is refused, and nothing is written.
TEST_F(NtFaults, AFileNotedInItsFolderByIndexOpensByItOnceTheKernelCannotNameIt) {
    const auto [top, below, root, subIndex, outsideIndex] =
        MakeUnnotedFiles(mRoot, mVolume, mTemp->Path() + "/outside");
    ASSERT_FALSE(HasFailure());

    ForgetfulKernel kernel;
    Use(kernel);
    kernel.mForget = true;
    HANDLE found;
    ASSERT_EQ(OpenByIndex(mRoot, below, &found), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(NoteFolderOfFile(mRoot, below, root), STATUS_NOT_FOUND);
    EXPECT_EQ(NoteFolderOfFile(mRoot, below, outsideIndex), STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(NoteFolderOfFile(mRoot, below, top), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(OpenByIndex(mRoot, below, &found), STATUS_OBJECT_PATH_NOT_FOUND);
    for (const auto& [file, folder, path] : {std::tuple{top, root, "/top"}, std::tuple{below, subIndex, "/Sub/below"}}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(NoteFolderOfFile(mRoot, file, folder), STATUS_SUCCESS);
        ASSERT_EQ(OpenByIndex(mRoot, file, &found), STATUS_SUCCESS);
        kernel.mForget = false;
        EXPECT_EQ(PathOf(found), mVolume + path);
        kernel.mForget = true;
        NtClose(found);
    }
    UseRealCalls();
}

// Where no note may be written, an open by index is given the file's
// folder for itself (StFolderOfFileForOpen): it opens the file the kernel
// cannot name, in the root and below, and writes nothing, so an open
// without the folder fails as before. A folder that does not hold the
// file, one outside the volume that holds a link to it, and a folder given
// for another file do not place it.
TEST_F(NtFaults, AFileGivenItsFolderForOneOpenOpensByIndexAndNothingIsWritten) {
    const auto [top, below, root, subIndex, outsideIndex] =
        MakeUnnotedFiles(mRoot, mVolume, mTemp->Path() + "/outside");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(::link((mVolume + "/Sub/below").c_str(), (mTemp->Path() + "/outside/below").c_str()), 0);
    struct statx before[2];
    ASSERT_EQ(statx(AT_FDCWD, (mVolume + "/top").c_str(), 0, STATX_CTIME, &before[0]), 0);
    ASSERT_EQ(statx(AT_FDCWD, (mVolume + "/Sub/below").c_str(), 0, STATX_CTIME, &before[1]), 0);

    ForgetfulKernel kernel;
    Use(kernel);
    kernel.mForget = true;
    HANDLE found;
    const struct {
        std::uint64_t mGivenFile;
        std::uint64_t mGivenFolder;
        NTSTATUS mStatus;
    } refused[] = {
        {below, root, STATUS_OBJECT_PATH_NOT_FOUND},       // the folder does not hold it
        {top, subIndex, STATUS_OBJECT_PATH_NOT_FOUND},     // given for another file
        {below, outsideIndex, STATUS_INVALID_PARAMETER},  // holds it, outside the volume
    };
    for (const auto& c : refused) {
        StFolderOfFileForOpen given(c.mGivenFile, c.mGivenFolder);
        EXPECT_EQ(OpenByIndex(mRoot, below, &found), c.mStatus);
    }
    for (const auto& [file, folder, path] : {std::tuple{top, root, "/top"}, std::tuple{below, subIndex, "/Sub/below"}}) {
        SCOPED_TRACE(path);
        {
            StFolderOfFileForOpen given(file, folder);
            ASSERT_EQ(OpenByIndex(mRoot, file, &found), STATUS_SUCCESS);
        }
        kernel.mForget = false;
        EXPECT_EQ(PathOf(found), mVolume + path);
        kernel.mForget = true;
        NtClose(found);
        EXPECT_EQ(OpenByIndex(mRoot, file, &found), STATUS_OBJECT_PATH_NOT_FOUND);  // not noted
    }
    if (RunningAsRoot()) {
        // The caller's rights as for any open by index: a user who may not
        // search the folder is refused the file in it, not the one above.
        for (const std::string& folder : {mTemp->Path(), mVolume}) {
            std::filesystem::permissions(folder, std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
        }
        std::filesystem::permissions(mVolume + "/Sub", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        auto user = std::make_shared<AccessToken>();
        user->mUid = user->mGid = 47001;
        std::thread([&] {
            ASSERT_TRUE(ImpersonateToken(user));
            {
                StFolderOfFileForOpen given(below, subIndex);
                EXPECT_EQ(OpenByIndex(mRoot, below, &found), STATUS_ACCESS_DENIED);
            }
            StFolderOfFileForOpen given(top, root);
            EXPECT_EQ(OpenByIndex(mRoot, top, &found), STATUS_SUCCESS);
            NtClose(found);
            EXPECT_TRUE(RevertToSelf());
        }).join();
    }
    UseRealCalls();
    for (const auto& [path, st] : {std::pair{"/top", before[0]}, std::pair{"/Sub/below", before[1]}}) {
        SCOPED_TRACE(path);
        char value[256];
        EXPECT_LT(getxattr((mVolume + path).c_str(), "user.qvnt.DosInfo", value, sizeof value), 0);
        struct statx after;
        ASSERT_EQ(statx(AT_FDCWD, (mVolume + path).c_str(), 0, STATX_CTIME, &after), 0);
        EXPECT_EQ(after.stx_ctime.tv_sec, st.stx_ctime.tv_sec);
        EXPECT_EQ(after.stx_ctime.tv_nsec, st.stx_ctime.tv_nsec);
    }
}

// A user over quota is out of room like a full disk: every write path of
// the layer (a file's data, a small stream, a stream moving to the depot)
// reports STATUS_DISK_FULL, which reaches AFP clients as afpDiskFull.
class OverQuota : public SysCalls {
public:
    ssize_t PWrite(int, const void*, std::size_t, off_t) override {
        errno = EDQUOT;
        return -1;
    }
    int SetXattr(int, const char*, const char*, const void*, std::size_t, int) override {
        errno = EDQUOT;
        return -1;
    }
};

TEST_F(NtFaults, AUserOverQuotaIsOutOfRoom) {
    HANDLE file, stream;
    ASSERT_EQ(CreateByPath(mRoot, u"f", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, 0, &file), STATUS_SUCCESS);
    ASSERT_EQ(CreateByPath(mRoot, u"f:Comments", GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, 0, &stream), STATUS_SUCCESS);
    OverQuota quota;
    Use(quota);
    EXPECT_EQ(Write(file, "data"), STATUS_DISK_FULL);
    EXPECT_EQ(Write(stream, "small"), STATUS_DISK_FULL);
    EXPECT_EQ(Write(stream, std::string(5000, 'x')), STATUS_DISK_FULL);
    UseRealCalls();
    EXPECT_EQ(SetLastErrorFromNtStatus(STATUS_DISK_FULL), ERROR_DISK_FULL);
    NtClose(stream);
    NtClose(file);
}

// A file system whose file handles do not fit 64 bits cannot hold a
// volume: tmpfs gives 12-byte handles.
TEST(NtVolumes, FileSystemsWithoutA64BitIndexAreRefused) {
    TempRoot temp;
    const std::string mountPoint = temp / "tmpfs";
    std::filesystem::create_directories(mountPoint);
    if (mount("none", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    HANDLE root;
    ASSERT_EQ(CreateByPath(nullptr, std::u16string(mountPoint.begin(), mountPoint.end()), FILE_LIST_DIRECTORY, FILE_OPEN,
                     FILE_DIRECTORY_FILE, &root),
              STATUS_SUCCESS);
    std::string reason;
    EXPECT_EQ(RegisterVolumeRoot(root, &reason), STATUS_NOT_SUPPORTED);
    EXPECT_NE(reason.find("cannot give each item a 64-bit file index"), std::string::npos) << reason;
    EXPECT_NE(reason.find(mountPoint), std::string::npos) << reason;
    NtClose(root);
    umount(mountPoint.c_str());
}

// Many threads create the same names, each in its own case: exactly one
// create of each name succeeds and the folder holds each name once.
TEST(NtConcurrency, CreatesThatDifferOnlyInCaseCollide) {
    TempRoot temp;
    const std::string volume = temp / "vol";
    std::filesystem::create_directories(volume);
    HANDLE root;
    ASSERT_EQ(CreateByPath(nullptr, std::u16string(volume.begin(), volume.end()), FILE_LIST_DIRECTORY, FILE_OPEN,
                     FILE_DIRECTORY_FILE, &root),
              STATUS_SUCCESS);
    ASSERT_EQ(RegisterVolumeRoot(root), STATUS_SUCCESS);
    constexpr int kThreads = 8;
    constexpr int kNames = 150;
    std::atomic<int> created{0}, collided{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kNames; ++n) {
                std::u16string name = u"name-" + std::u16string(1, static_cast<char16_t>(u'a' + n % 26)) +
                                      std::u16string(1, static_cast<char16_t>(u'a' + n / 26));
                for (std::size_t i = 0; i < name.size(); ++i) {
                    if ((t >> (i % 3)) & 1) {
                        name[i] = static_cast<char16_t>(std::toupper(name[i]));
                    }
                }
                HANDLE file;
                const NTSTATUS status = CreateByPath(root, name, GENERIC_WRITE, FILE_CREATE, 0, &file);
                if (status == STATUS_SUCCESS) {
                    ++created;
                    NtClose(file);
                } else if (status == STATUS_OBJECT_NAME_COLLISION) {
                    ++collided;
                } else {
                    ++other;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(created.load(), kNames);
    EXPECT_EQ(collided.load(), kNames * (kThreads - 1));
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(ListFolder(volume).size(), static_cast<std::size_t>(kNames));
    UnregisterVolumeRoot(root);
    NtClose(root);
}

}  // namespace

namespace {

// Counts the file systems and the files synced, and fails the file
// systems' when asked.
class CountingSync : public SysCalls {
public:
    int SyncFs(int fd) override {
        ++mSyncs;
        if (mFail) {
            errno = EIO;
            return -1;
        }
        return SysCalls::SyncFs(fd);
    }
    int FSync(int fd) override {
        mFilesSynced.push_back(fd);
        return SysCalls::FSync(fd);
    }
    int mSyncs = 0;
    bool mFail = false;
    std::vector<int> mFilesSynced;
};

// A file's flush is its own: the file alone reaches the disk, never the
// whole file system with every other writer's data.
TEST_F(NtFaults, FlushingAFileSyncsThatFileAlone) {
    HANDLE file = nullptr;
    ASSERT_EQ(CreateByPath(mRoot, u"written", GENERIC_READ | GENERIC_WRITE, FILE_CREATE, 0, &file), STATUS_SUCCESS);
    ASSERT_EQ(Write(file, "data"), STATUS_SUCCESS);
    CountingSync counting;
    Use(counting);
    EXPECT_TRUE(FlushFileBuffers(file));
    UseRealCalls();
    EXPECT_EQ(counting.mSyncs, 0);
    ASSERT_EQ(counting.mFilesSynced.size(), 1u);
    EXPECT_EQ(ReadAll(file), "data");
    NtClose(file);
}

// A folder's flush stands for its volume's: the whole file system is made
// durable, and a failure of the disk is the flush's failure.
TEST_F(NtFaults, FlushingAFolderSyncsItsFileSystem) {
    HANDLE folder = nullptr;
    ASSERT_EQ(CreateByPath(mRoot, u"", FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &folder),
              STATUS_SUCCESS);
    CountingSync counting;
    Use(counting);
    EXPECT_TRUE(FlushFileBuffers(folder));
    EXPECT_EQ(counting.mSyncs, 1);
    counting.mFail = true;
    EXPECT_FALSE(FlushFileBuffers(folder));
    EXPECT_NE(GetLastError(), 0u);
    UseRealCalls();
    NtClose(folder);
}

}  // namespace
