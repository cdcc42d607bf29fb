// A file read through a folder the volume keeps open, with no handle of its
// own: by its exact name, and by its index where it was last found (the
// folder its record names, the name that folder's entries give its inode).
// What is found is checked to be the very file asked for: a file renamed
// is found under its new name, one replaced or moved away is left to an
// open.
#include "platform/nt_folder_proofs.h"
#include "platform/nt_listed_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

class NtKeptFolderReadTest : public testing::Test {
protected:
    void SetUp() override {
        mVolumePath = mTemp / "vol";
        mFolderPath = mVolumePath + "/dir";
        std::filesystem::create_directories(mFolderPath);
        std::filesystem::create_directories(mVolumePath + "/other");
        std::ofstream(mFolderPath + "/a.txt") << "12345";
        ASSERT_EQ(CreateByPath(nullptr, Wide(mVolumePath), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &mRoot),
                  STATUS_SUCCESS);
        ASSERT_EQ(RegisterVolumeRoot(mRoot), STATUS_SUCCESS);
        ASSERT_EQ(TrustFolderProofs(mRoot, true), STATUS_SUCCESS);
        // The folder kept by the volume, as an open by its index keeps it.
        HANDLE folder = nullptr;
        ASSERT_EQ(CreateByPath(mRoot, u"dir", FILE_TRAVERSE | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &folder),
                  STATUS_SUCCESS);
        mFolderIndex = IndexOf(folder);
        NtClose(folder);
        HANDLE byIndex = nullptr;
        ASSERT_EQ(OpenByIndex(mRoot, mFolderIndex, &byIndex), STATUS_SUCCESS);
        NtClose(byIndex);
        mFileIndex = FileIndexByOpen(u"dir/a.txt");
    }
    void TearDown() override {
        UnregisterVolumeRoot(mRoot);
        NtClose(mRoot);
    }

    std::uint64_t FileIndexByOpen(const std::u16string& path) {
        HANDLE file = nullptr;
        EXPECT_EQ(CreateByPath(mRoot, path, FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &file),
                  STATUS_SUCCESS);
        const std::uint64_t index = IndexOf(file);
        NtClose(file);
        return index;
    }
    NTSTATUS ByName(const std::u16string& name, LISTED_FILE_INFORMATION* info, std::u16string* path = nullptr) {
        return QueryFileInKeptFolder(mRoot, mFolderIndex, name, u"AFP_AfpInfo", u"AFP_Resource", info, nullptr, path);
    }
    NTSTATUS ByIndex(std::uint64_t index, LISTED_FILE_INFORMATION* info, std::u16string* name = nullptr,
                     ULONGLONG* folderIndex = nullptr, BOOLEAN* holdsCompanion = nullptr) {
        ULONGLONG folder = 0;
        return QueryFileByIndexInKeptFolder(mRoot, index, u"AFP_AfpInfo", u"AFP_Resource", info,
                                            folderIndex != nullptr ? folderIndex : &folder, name, nullptr, nullptr,
                                            u"._", holdsCompanion);
    }

    TempRoot mTemp;
    std::string mVolumePath;
    std::string mFolderPath;
    HANDLE mRoot = nullptr;
    std::uint64_t mFolderIndex = 0;
    std::uint64_t mFileIndex = 0;
};

TEST_F(NtKeptFolderReadTest, ReadsAFileByItsNameAndThenByItsIndexAsItsOpenWould) {
    LISTED_FILE_INFORMATION info{};
    std::u16string path;
    ASSERT_EQ(ByName(u"a.txt", &info, &path), STATUS_SUCCESS);
    EXPECT_EQ(info.FileIndex, mFileIndex);
    EXPECT_EQ(info.EndOfFile, 5);
    EXPECT_EQ(path, Wide(std::filesystem::canonical(mFolderPath).string() + "/a.txt"));

    // The read by name noted the folder in the file's record: the file is
    // now found by its index alone.
    LISTED_FILE_INFORMATION byIndex{};
    std::u16string name;
    ULONGLONG folderIndex = 0;
    BOOLEAN holdsByIndex = TRUE;
    ASSERT_EQ(ByIndex(mFileIndex, &byIndex, &name, &folderIndex, &holdsByIndex), STATUS_SUCCESS);
    EXPECT_EQ(name, u"a.txt");
    EXPECT_EQ(folderIndex, mFolderIndex);
    EXPECT_EQ(byIndex.EndOfFile, 5);

    // The companion question, asked of the folder and answered by the read
    // by index from its own look at the folder.
    BOOLEAN holds = TRUE;
    ASSERT_EQ(QueryKeptFolderHoldsPrefixedEntry(mRoot, mFolderIndex, u"a.txt", u"._", &holds), STATUS_SUCCESS);
    EXPECT_FALSE(holds);
    EXPECT_FALSE(holdsByIndex);
    std::ofstream(mFolderPath + "/._A.TXT") << "companion";
    ASSERT_EQ(QueryKeptFolderHoldsPrefixedEntry(mRoot, mFolderIndex, u"a.txt", u"._", &holds), STATUS_SUCCESS);
    EXPECT_TRUE(holds);  // names are matched ignoring case, as opens match them
    ASSERT_EQ(ByIndex(mFileIndex, &byIndex, nullptr, nullptr, &holdsByIndex), STATUS_SUCCESS);
    EXPECT_TRUE(holdsByIndex);
}

TEST_F(NtKeptFolderReadTest, WhatIsFoundWhereTheFileWasIsCheckedToBeThatFile) {
    struct Case {
        const char* what;
        void (*change)(const std::string& volume);
        NTSTATUS expected;
        const char16_t* name;
    };
    const Case cases[] = {
        {"renamed in its folder",
         [](const std::string& volume) {
             ASSERT_EQ(std::rename((volume + "/dir/a.txt").c_str(), (volume + "/dir/b.txt").c_str()), 0);
         },
         STATUS_SUCCESS, u"b.txt"},
        {"replaced by another file of the same name",
         [](const std::string& volume) {
             ASSERT_EQ(::unlink((volume + "/dir/a.txt").c_str()), 0);
             std::ofstream(volume + "/dir/a.txt") << "another";
         },
         STATUS_NOT_FOUND, nullptr},
        {"moved to another folder",
         [](const std::string& volume) {
             ASSERT_EQ(std::rename((volume + "/dir/a.txt").c_str(), (volume + "/other/a.txt").c_str()), 0);
         },
         STATUS_NOT_FOUND, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* stale : {"/dir/a.txt", "/dir/b.txt", "/other/a.txt"}) {
            std::filesystem::remove(mVolumePath + stale);
        }
        std::ofstream(mFolderPath + "/a.txt") << "12345";
        mFileIndex = FileIndexByOpen(u"dir/a.txt");
        LISTED_FILE_INFORMATION info{};
        ASSERT_EQ(ByName(u"a.txt", &info), STATUS_SUCCESS);
        ASSERT_EQ(ByIndex(mFileIndex, &info), STATUS_SUCCESS);
        c.change(mVolumePath);
        std::u16string name;
        EXPECT_EQ(ByIndex(mFileIndex, &info, &name), c.expected);
        if (c.name != nullptr) {
            EXPECT_EQ(name, c.name);
            EXPECT_EQ(info.FileIndex, mFileIndex);
        }
    }
}

TEST_F(NtKeptFolderReadTest, AFolderTheVolumeDoesNotKeepIsLeftToAnOpen) {
    LISTED_FILE_INFORMATION info{};
    EXPECT_EQ(QueryFileInKeptFolder(mRoot, mFileIndex, u"a.txt", u"AFP_AfpInfo", u"AFP_Resource", &info),
              STATUS_NOT_FOUND);
    BOOLEAN holds = FALSE;
    EXPECT_EQ(QueryKeptFolderHoldsPrefixedEntry(mRoot, mFileIndex, u"a.txt", u"._", &holds), STATUS_NOT_FOUND);
}

}  // namespace
