// The server's own mapped data files: mappings that grow their file by
// whole pages and views shared with the file; what is found at a path that
// is not the server's own (a link, a folder, a file others may write, a
// second name, another user's file) renamed aside and never written; opens
// exclusive; named streams kept as the NT layer keeps them; delete by
// identity; a full disk met before any view is written; and the index
// files' names kept from clients inside a volume.
#include "platform/file_mapping.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/token.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>

namespace {

constexpr UINT64 kPage = 0x400000;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

UINT64 SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

class FileMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mFolder = *mTemp / "indexes";
        std::filesystem::create_directories(mFolder);
        mPath = mFolder + "/.Data-0000ABCD-Quorvant.idx";
    }

    std::unique_ptr<ServerDataFile> Open(DWORD disposition, DWORD* error = nullptr,
                                         std::u16string* setAside = nullptr) {
        DWORD ignored = 0;
        return ServerDataFile::Open(Wide(mPath), disposition, error != nullptr ? error : &ignored, setAside);
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mFolder;
    std::string mPath;
};

TEST_F(FileMappingTest, MappingsGrowTheFileByWholePagesAndViewsShareIt) {
    DWORD error = 0;
    auto file = Open(CREATE_ALWAYS, &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_EQ(FileMapping::Create(*file, 0, &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_INVALID);

    // The first page: the file grows to 4 MB, and a view writes through.
    auto first = FileMapping::Create(*file, kPage, &error);
    ASSERT_NE(first, nullptr) << error;
    EXPECT_EQ(SizeOf(mPath), kPage);
    auto* page0 = static_cast<char*>(first->MapView(0, kPage, &error));
    ASSERT_NE(page0, nullptr) << error;
    std::memcpy(page0 + 100, "hello", 5);
    std::ifstream in(mPath, std::ios::binary);
    in.seekg(100);
    char read[5] = {};
    in.read(read, 5);
    EXPECT_EQ(std::string(read, 5), "hello");

    // Past the mapping, and an offset off the granularity, are refused.
    EXPECT_EQ(first->MapView(kPage, kPage, &error), nullptr);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_EQ(first->MapView(4096, 4096, &error), nullptr);
    EXPECT_EQ(error, ERROR_MAPPED_ALIGNMENT);
    EXPECT_EQ(SizeOf(mPath), kPage);

    // Page 3 asks for a mapping of four pages: the file grows to 16 MB; the
    // first view stays valid after its mapping and the file object go.
    auto larger = FileMapping::Create(*file, 4 * kPage, &error);
    ASSERT_NE(larger, nullptr) << error;
    EXPECT_EQ(SizeOf(mPath), 4 * kPage);
    auto* page3 = static_cast<char*>(larger->MapView(3 * kPage, kPage, &error));
    ASSERT_NE(page3, nullptr) << error;
    page3[kPage - 1] = 'z';
    first.reset();
    larger.reset();
    file.reset();
    EXPECT_EQ(std::string(page0 + 100, 5), "hello");
    page0[0] = 'a';
    EXPECT_EQ(FileMapping::UnmapView(page0, kPage), ERROR_SUCCESS);
    EXPECT_EQ(FileMapping::UnmapView(page3, kPage), ERROR_SUCCESS);
    // A smaller mapping never shrinks the file.
    file = Open(OPEN_EXISTING);
    ASSERT_NE(file, nullptr);
    EXPECT_NE(FileMapping::Create(*file, kPage, &error), nullptr);
    EXPECT_EQ(SizeOf(mPath), 4 * kPage);
}

TEST_F(FileMappingTest, OpensAreExclusiveAndCreateAlwaysEmpties) {
    auto file = Open(CREATE_ALWAYS);
    ASSERT_NE(file, nullptr);
    DWORD error = 0;
    ASSERT_NE(FileMapping::Create(*file, kPage, &error), nullptr);
    // Another open, even one that would empty it, is refused while it lives.
    EXPECT_EQ(Open(OPEN_EXISTING, &error), nullptr);
    EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(Open(CREATE_ALWAYS, &error), nullptr);
    EXPECT_EQ(error, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(SizeOf(mPath), kPage);
    file.reset();
    file = Open(CREATE_ALWAYS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(SizeOf(mPath), 0u);
    EXPECT_EQ((std::filesystem::status(mPath).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A missing file, and a missing folder.
    mPath = mFolder + "/none.idx";
    EXPECT_EQ(Open(OPEN_EXISTING, &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    mPath = mFolder + "/no-folder/none.idx";
    EXPECT_EQ(Open(CREATE_ALWAYS, &error), nullptr);
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
}

TEST_F(FileMappingTest, WhatIsNotTheServersOwnIsSetAsideAndNeverWritten) {
    const std::string target = mFolder + "/target";
    struct Case {
        const char* mWhat;
        std::function<void()> mPlant;
        bool mNeedsRoot;
    };
    const Case cases[] = {
        {"a link to another file",
         [&] {
             WriteFileText(target, "precious");
             std::filesystem::create_symlink(target, mPath);
         },
         false},
        {"a folder", [&] { std::filesystem::create_directory(mPath); }, false},
        {"a file others may write",
         [&] {
             WriteFileText(mPath, "planted");
             chmod(mPath.c_str(), 0666);
         },
         false},
        {"a second name of another file",
         [&] {
             WriteFileText(target, "precious");
             std::filesystem::create_hard_link(target, mPath);
         },
         false},
        {"a file of another user",
         [&] {
             WriteFileText(mPath, "planted");
             ASSERT_EQ(chown(mPath.c_str(), 65534, 65534), 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mWhat);
        if (c.mNeedsRoot && GetProcessToken()->mUid != 0) {
            continue;
        }
        std::filesystem::remove_all(mFolder);
        std::filesystem::create_directories(mFolder);
        c.mPlant();
        DWORD error = 0;
        std::u16string aside;
        EXPECT_EQ(Open(OPEN_EXISTING, &error, &aside), nullptr);
        EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(aside, Wide(".Data-0000ABCD-Quorvant.idx.set-aside-1"));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mPath)));
        // Made anew; what was there is kept aside, unchanged.
        auto file = Open(CREATE_ALWAYS, &error, &aside);
        ASSERT_NE(file, nullptr) << error;
        EXPECT_TRUE(aside.empty());
        ASSERT_NE(FileMapping::Create(*file, kPage, &error), nullptr);
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(mPath + ".set-aside-1")));
        if (std::filesystem::exists(target)) {
            EXPECT_EQ(ReadFileText(target), "precious");
        }
    }
}

TEST_F(FileMappingTest, SmallServerFilesAreReplacedWholeAndPlantedOnesSetAside) {
    mPath = mFolder + "/.com.tarnwell.timemachine.quotas";
    std::vector<BYTE> data;
    EXPECT_EQ(ReadServerFile(Wide(mPath), 64, &data), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(ReplaceServerFile(Wide(mPath), "first", 5), ERROR_SUCCESS);
    ASSERT_EQ(ReplaceServerFile(Wide(mPath), "new", 3), ERROR_SUCCESS);
    ASSERT_EQ(ReadServerFile(Wide(mPath), 64, &data), ERROR_SUCCESS);
    EXPECT_EQ(std::string(data.begin(), data.end()), "new");
    EXPECT_EQ(ReadServerFile(Wide(mPath), 2, &data), ERROR_FILE_TOO_LARGE);
    EXPECT_FALSE(std::filesystem::exists(mPath + ".tmp"));
    struct stat st {};
    ASSERT_EQ(stat(mPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted in its place is set aside; what it points at is kept.
    const std::string target = mFolder + "/target";
    std::filesystem::remove(mPath);
    WriteFileText(target, "precious");
    std::filesystem::create_symlink(target, mPath);
    std::u16string aside;
    EXPECT_EQ(ReadServerFile(Wide(mPath), 64, &data, &aside), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(aside, Wide(".com.tarnwell.timemachine.quotas.set-aside-1"));
    std::filesystem::create_symlink(target, mPath);
    ASSERT_EQ(ReplaceServerFile(Wide(mPath), "mine", 4, &aside), ERROR_SUCCESS);
    EXPECT_EQ(aside, Wide(".com.tarnwell.timemachine.quotas.set-aside-2"));
    EXPECT_EQ(ReadFileText(target), "precious");
    EXPECT_EQ(ReadFileText(mPath), "mine");
    // A planted temporary name is never written through.
    std::filesystem::create_symlink(target, mPath + ".tmp");
    ASSERT_EQ(ReplaceServerFile(Wide(mPath), "again", 5), ERROR_SUCCESS);
    EXPECT_EQ(ReadFileText(target), "precious");
    EXPECT_EQ(ReadFileText(mPath), "again");
}

TEST_F(FileMappingTest, PathsFollowNoLink) {
    const std::string real = *mTemp / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, *mTemp / "via-link");
    mPath = *mTemp / "via-link/.Data-0000ABCD-Quorvant.idx";
    DWORD error = 0;
    EXPECT_EQ(Open(CREATE_ALWAYS, &error), nullptr);
    EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(ListFolder(real).empty());
}

TEST_F(FileMappingTest, StreamsAreKeptAsTheFileLayerKeepsThemAndDeleteGoesByIdentity) {
    auto file = Open(CREATE_ALWAYS);
    ASSERT_NE(file, nullptr);
    std::vector<BYTE> data;
    EXPECT_EQ(file->ReadStream(u"Header", &data), ERROR_FILE_NOT_FOUND);
    const BYTE header[20] = {0x03, 0x10, 0, 0, 7};
    ASSERT_EQ(file->WriteStream(u"Header", header, sizeof header), ERROR_SUCCESS);
    ASSERT_EQ(file->ReadStream(u"Header", &data), ERROR_SUCCESS);
    EXPECT_EQ(data, std::vector<BYTE>(header, header + 20));
    char raw[64] = {};
    ASSERT_EQ(getxattr(mPath.c_str(), "user.DosStream.Header:$DATA", raw, sizeof raw), 21);
    EXPECT_EQ(raw[20], 0);

    // A file put in its place since is not this file's to delete.
    const std::string other = mFolder + "/other";
    WriteFileText(other, "other");
    std::filesystem::rename(other, mPath);
    EXPECT_EQ(file->Delete(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadFileText(mPath), "other");
    std::filesystem::remove(mPath);
    file = Open(CREATE_ALWAYS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Delete(), ERROR_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(mPath));
}

// Allocation fails as on a full disk.
class NoSpace : public SysCalls {
public:
    int FAllocate(int, off_t, off_t) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(FileMappingTest, AFullDiskRefusesTheMappingBeforeAnyViewIsWritten) {
    auto file = Open(CREATE_ALWAYS);
    ASSERT_NE(file, nullptr);
    NoSpace full;
    std::optional<StInstalled<SysCalls>> installed;
    installed.emplace(full);
    DWORD error = 0;
    EXPECT_EQ(FileMapping::Create(*file, kPage, &error), nullptr);
    EXPECT_EQ(error, ERROR_DISK_FULL);
    installed.reset();
    EXPECT_EQ(SizeOf(mPath), 0u);
}

// Inside a volume the index files' names are the server's own, in any
// spelling: not listed, opened, made or renamed to by the file layer.
TEST_F(FileMappingTest, IndexFileNamesAreKeptFromClientsInsideAVolume) {
    const std::string volume = *mTemp / "vol";
    std::filesystem::create_directories(volume);
    HANDLE root = nullptr;
    ASSERT_EQ(CreateByPath(nullptr, Wide(volume), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &root),
              STATUS_SUCCESS);
    ASSERT_EQ(RegisterVolumeRoot(root), STATUS_SUCCESS);
    mPath = volume + "/.Data-0000ABCD-Quorvant.idx";
    auto file = Open(CREATE_ALWAYS);
    ASSERT_NE(file, nullptr);
    WriteFileText(volume + "/visible.txt", "x");
    WriteFileText(volume + "/.Data-0000ABCD-Quorvant.idx.txt", "not the form");

    for (const char16_t* spelling : {u".Data-0000ABCD-Quorvant.idx", u".DATA-0000abcd-QUORVANT.IDX"}) {
        HANDLE handle = nullptr;
        EXPECT_EQ(CreateByPath(root, spelling, GENERIC_READ, FILE_OPEN, 0, &handle), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(CreateByPath(nullptr, Wide(volume) + u"/" + spelling, GENERIC_READ, FILE_OPEN, 0, &handle),
                  STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(CreateByPath(root, spelling, GENERIC_WRITE, FILE_OVERWRITE_IF, 0, &handle), STATUS_ACCESS_DENIED);
        EXPECT_EQ(CreateByPath(root, std::u16string(spelling) + u":Header", GENERIC_READ, FILE_OPEN, 0, &handle),
                  STATUS_OBJECT_NAME_NOT_FOUND);
    }
    // Another volume's index name is the server's too.
    HANDLE handle = nullptr;
    EXPECT_EQ(CreateByPath(root, u".Other-12345678-Quorvant.idx", GENERIC_WRITE, FILE_CREATE, 0, &handle),
              STATUS_ACCESS_DENIED);
    // Nothing may be renamed onto it.
    HANDLE visible = nullptr;
    ASSERT_EQ(CreateByPath(root, u"visible.txt", DELETE | SYNCHRONIZE, FILE_OPEN, 0, &visible), STATUS_SUCCESS);
    std::vector<BYTE> buffer(sizeof(FILE_RENAME_INFORMATION) + 128);
    auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
    const std::u16string target = u".Data-0000ABCD-Quorvant.idx";
    rename->ReplaceIfExists = TRUE;
    rename->RootDirectory = root;
    rename->FileNameLength = static_cast<ULONG>(target.size() * 2);
    std::memcpy(rename->FileName, target.data(), target.size() * 2);
    IO_STATUS_BLOCK io;
    EXPECT_EQ(NtSetInformationFile(visible, &io, rename, static_cast<ULONG>(buffer.size()), FileRenameInformation),
              STATUS_ACCESS_DENIED);
    NtClose(visible);

    // Listing shows the other names only.
    std::vector<std::u16string> listed;
    alignas(8) BYTE listing[4096];
    while (NtQueryDirectoryFile(root, nullptr, nullptr, nullptr, &io, listing, sizeof listing,
                                FileDirectoryInformation, FALSE, nullptr, FALSE) == STATUS_SUCCESS) {
        for (ULONG offset = 0;;) {
            const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(listing + offset);
            listed.emplace_back(entry->FileName, entry->FileNameLength / 2);
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
        }
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::u16string>{u".Data-0000ABCD-Quorvant.idx.txt", u"visible.txt"}));
    EXPECT_TRUE(std::filesystem::exists(mPath));
    UnregisterVolumeRoot(root);
    NtClose(root);
}

}  // namespace
