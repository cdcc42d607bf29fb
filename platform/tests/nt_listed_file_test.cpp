// A listed file read through its folder's handle: what an open of the
// file would read (index, length, streams), only for a regular file under
// its exact one-component name with no handle open on it; the companion
// question answered from one look at the folder per handle.
#include "platform/nt_listed_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
