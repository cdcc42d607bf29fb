// The lean listing for walks (FileIdNamesInformation) against the full
// listing with file indexes: the same items, the same indexes, the same
// folder and reparse bits; special files left out; paging loses nothing.
// The names-only listing (what a count reads) gives the same items, and
// the listing of names and kinds (FileKindNamesInformation) the same
// items and bits without indexes.
#include "platform/nt_id_names_listing.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct Listed {
    ULONG mAttributes = 0;
    LONGLONG mFileId = 0;
    bool operator==(const Listed&) const = default;
};

std::string Narrow(const char16_t* name, ULONG bytes) {
    return std::string(name, name + bytes / 2);  // the test's names are ASCII
}

// The whole listing of `folder` in class `infoClass`, `bufferSize` bytes per call.
std::map<std::string, Listed> ListAll(HANDLE folder, FILE_INFORMATION_CLASS infoClass, ULONG bufferSize) {
    std::map<std::string, Listed> items;
    std::vector<unsigned char> buffer(bufferSize + 8);
    void* aligned = buffer.data() + (8 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 8) % 8;
    IO_STATUS_BLOCK io;
    for (BOOLEAN restart = 1;; restart = 0) {
        const NTSTATUS status =
            NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, aligned, bufferSize, infoClass, 0, nullptr, restart);
        if (status != STATUS_SUCCESS) {
            EXPECT_EQ(status, STATUS_NO_MORE_FILES);
            return items;
        }
        for (ULONG offset = 0;;) {
            const auto* at = static_cast<const unsigned char*>(aligned) + offset;
            ULONG next = 0;
            if (infoClass == FileNamesInformation) {
                const auto* entry = reinterpret_cast<const FILE_NAMES_INFORMATION*>(at);
                items[Narrow(entry->FileName, entry->FileNameLength)] = {};
                next = entry->NextEntryOffset;
            } else if (infoClass == FileIdNamesInformation || infoClass == FileKindNamesInformation) {
                const auto* entry = reinterpret_cast<const FILE_ID_NAMES_INFORMATION*>(at);
                items[Narrow(entry->FileName, entry->FileNameLength)] = {entry->FileAttributes, entry->FileId};
                next = entry->NextEntryOffset;
            } else {
                const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(at);
                constexpr ULONG kKept = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
                const ULONG kept = entry->FileAttributes & kKept;
                items[Narrow(entry->FileName, entry->FileNameLength)] = {kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept,
                                                                         entry->FileId};
                next = entry->NextEntryOffset;
            }
            if (next == 0) {
                break;
            }
            offset += next;
        }
    }
}

TEST(NtIdNamesListing, GivesWhatTheFullListingGivesAWalk) {
    TempRoot temp;
    const std::string folderPath = temp / "folder";
    std::filesystem::create_directories(folderPath + "/sub");
    for (int i = 0; i < 40; ++i) {
        std::ofstream(folderPath + "/file-with-a-longish-name-" + std::to_string(i)) << "x";
    }
    ASSERT_EQ(::symlink("sub", (folderPath + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((folderPath + "/fifo").c_str(), 0600), 0);
    HANDLE folder = nullptr;
    const std::u16string path(folderPath.begin(), folderPath.end());
    ASSERT_EQ(CreateByPath(nullptr, path, FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &folder), STATUS_SUCCESS);

    const auto full = ListAll(folder, FileIdBothDirectoryInformation, 65536);
    // Room for about one record a call: paging loses and repeats nothing.
    const auto lean = ListAll(folder, FileIdNamesInformation, 96);
    EXPECT_EQ(lean, full);
    EXPECT_EQ(lean.size(), 42u);
    EXPECT_EQ(lean.count("fifo"), 0u);
    ASSERT_EQ(lean.count("sub"), 1u);
    EXPECT_EQ(lean.at("sub").mAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(lean.at("link").mAttributes, static_cast<ULONG>(FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_NE(lean.at("file-with-a-longish-name-7").mFileId, 0);

    auto kinds = ListAll(folder, FileKindNamesInformation, 96);
    ASSERT_EQ(kinds.size(), lean.size());
    for (auto& [name, listed] : kinds) {
        EXPECT_EQ(listed.mFileId, 0) << name;
        listed.mFileId = lean.at(name).mFileId;
    }
    EXPECT_EQ(kinds, lean);

    const auto names = ListAll(folder, FileNamesInformation, 96);
    std::vector<std::string> expected, got;
    for (const auto& [name, listed] : full) {
        expected.push_back(name);
    }
    for (const auto& [name, listed] : names) {
        got.push_back(name);
    }
    EXPECT_EQ(got, expected);

    // A buffer too small for any record says so.
    alignas(8) unsigned char tiny[16];
    IO_STATUS_BLOCK io;
    EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, tiny, sizeof tiny, FileIdNamesInformation, 0,
                                   nullptr, 1),
              STATUS_BUFFER_OVERFLOW);
    NtClose(folder);
}

}  // namespace
