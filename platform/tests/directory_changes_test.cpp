// Tree watches as another program's changes reach them: a folder's own
// mode changes are told under its name, folders renamed or
// moved keep reporting under their new names, a folder moved out of the
// tree falls silent, names outside the tree never appear, and more changes
// than the reader's buffer holds come as the 0-byte "changes were lost";
// the parent hint the file layer of this process records in a file is not
// reported (fanotify knows which process made a change), while every later
// change of the file is. A file written in many steps comes as one
// modification a buffer until another change comes between. The root's
// own changes come in records without a name.
#include "platform/directory_changes.h"
#include "platform/dos_info.h"
#include "platform/nt_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/text.h"
#include "platform/win_errors.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace {

using Record = std::pair<DWORD, std::string>;

class TreeWatchTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mTree = *mTemp / "tree";
        mOutside = *mTemp / "outside";
        std::filesystem::create_directories(mTree + "/a/deep");
        std::filesystem::create_directories(mTree + "/leaving");
        std::filesystem::create_directories(mOutside);
        DWORD error = 0;
        mWatch = GetParam() ? OpenFanotifyTreeWatch(mTree, &error) : OpenInotifyTreeWatch(mTree, &error);
        if (mWatch == nullptr && GetParam()) {
            GTEST_SKIP() << "fanotify file-system marks are refused here (error " << error << ")";
        }
        ASSERT_NE(mWatch, nullptr) << error;
    }

    // Reads until `wanted` is among the records (or the deadline passes);
    // every record read is kept in mSeen.
    bool ReadUntil(const Record& wanted, DWORD bufferSize = 64 * 1024) {
        const auto end = std::chrono::steady_clock::now() + kTestDeadline;
        std::vector<BYTE> buffer(bufferSize);
        while (std::chrono::steady_clock::now() < end) {
            DWORD bytes = 0;
            const DWORD result = mWatch->ReadChanges(buffer.data(), bufferSize, 100, &bytes);
            if (result == WAIT_TIMEOUT) {
                continue;
            }
            EXPECT_EQ(result, ERROR_SUCCESS);
            if (bytes == 0) {
                mLost = true;
                if (wanted.first == 0) {
                    return true;
                }
                continue;
            }
            std::size_t offset = 0;
            for (;;) {
                FILE_NOTIFY_INFORMATION header{};
                std::memcpy(&header, buffer.data() + offset, kFileNotifyHeaderSize);
                std::u16string name(header.FileNameLength / 2, u'\0');
                std::memcpy(name.data(), buffer.data() + offset + kFileNotifyHeaderSize, header.FileNameLength);
                mSeen.emplace_back(header.Action, Utf16ToUtf8(name));
                if (header.NextEntryOffset == 0) {
                    break;
                }
                offset += header.NextEntryOffset;
            }
            for (const Record& record : mSeen) {
                if (record == wanted) {
                    return true;
                }
            }
        }
        return false;
    }

    bool Seen(const std::string& piece) const {
        for (const Record& record : mSeen) {
            if (record.second.find(piece) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    void Run(const std::vector<std::string>& arguments) {
        std::string output;
        ASSERT_EQ(RunProgram(arguments, &output), 0) << output;
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mTree;
    std::string mOutside;
    std::unique_ptr<DirectoryChangeWatch> mWatch;
    std::vector<Record> mSeen;
    bool mLost = false;
};

TEST_P(TreeWatchTest, MovedFoldersReportUnderTheirNewNames) {
    // Changes in both folders first: a watch that remembers where a folder
    // lies must forget it when the folder moves.
    Run({"touch", mTree + "/a/deep/before.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "a/deep/before.txt"}));
    Run({"touch", mTree + "/leaving/before.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "leaving/before.txt"}));

    Run({"mv", mTree + "/a", mTree + "/b"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_RENAMED_NEW_NAME, "b"}));
    EXPECT_NE(std::find(mSeen.begin(), mSeen.end(), Record{FILE_ACTION_RENAMED_OLD_NAME, "a"}), mSeen.end());

    Run({"touch", mTree + "/b/deep/new.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "b/deep/new.txt"}));
    EXPECT_FALSE(Seen("a/deep/new.txt"));

    // Out of the tree: silent from then on; outside names never appear.
    Run({"mv", mTree + "/leaving", mOutside + "/left"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_REMOVED, "leaving"}));
    Run({"touch", mOutside + "/left/ghost.txt"});
    Run({"touch", mOutside + "/stranger.txt"});
    Run({"touch", mTree + "/last.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "last.txt"}));
    EXPECT_FALSE(Seen("ghost"));
    EXPECT_FALSE(Seen("stranger"));

    // A folder moved in brings what it holds, even one whose changes were
    // seen (and so left aside) while it lay outside.
    std::filesystem::create_directories(mOutside + "/arriving/inner");
    Run({"touch", mOutside + "/arriving/inner/early.txt"});
    Run({"touch", mOutside + "/arriving/inner/early.txt"});
    Run({"touch", mTree + "/sentinel.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "sentinel.txt"}));
    Run({"mv", mOutside + "/arriving", mTree + "/arrived"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "arrived"}));
    Run({"touch", mTree + "/arrived/inner/x.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "arrived/inner/x.txt"}));
}

// Who may search a folder changes with its own mode or owner: that is told
// under the folder's name, at any depth, as it is for a file.
TEST_P(TreeWatchTest, AFoldersOwnModeChangesAreReportedUnderItsName) {
    Run({"chmod", "0700", mTree + "/a/deep"});
    EXPECT_TRUE(ReadUntil({FILE_ACTION_MODIFIED_STREAM, "a/deep"}));
    Run({"chmod", "0700", mTree + "/leaving"});
    EXPECT_TRUE(ReadUntil({FILE_ACTION_MODIFIED_STREAM, "leaving"}));
    Run({"touch", mTree + "/a/file.txt"});
    Run({"chmod", "0600", mTree + "/a/file.txt"});
    EXPECT_TRUE(ReadUntil({FILE_ACTION_MODIFIED_STREAM, "a/file.txt"}));
}

// The root's own mode, owner or ACL decides who may enter the tree at all:
// told in a record without a name, also once the folder that holds the
// root has been busy (a watch that stops listening there must still hear
// of the root).
TEST_P(TreeWatchTest, TheRootsOwnChangesComeAsARecordWithoutAName) {
    Run({"touch", *mTemp / "beside.txt"});
    Run({"mkdir", *mTemp / "beside"});
    Run({"touch", mTree + "/sentinel.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "sentinel.txt"}));
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"chmod", "0700", mTree}, std::vector<std::string>{"chown", "1:1", mTree},
          std::vector<std::string>{"setfacl", "-m", "u:1:---", mTree}}) {
        mSeen.clear();
        Run(change);
        EXPECT_TRUE(ReadUntil({FILE_ACTION_MODIFIED_STREAM, ""})) << change.front();
    }
    EXPECT_FALSE(Seen("beside"));
}

TEST_P(TreeWatchTest, FilesWrittenInManyStepsComeAsOneModificationEachUntilAnotherChange) {
    std::ofstream a(mTree + "/a/one.dat", std::ios::binary);
    std::ofstream b(mTree + "/two.dat", std::ios::binary);
    Run({"touch", mTree + "/made"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "made"}));
    // Two files written in turns, all before the next read: one buffer.
    for (int i = 0; i < 200; ++i) {
        a << 'a' << std::flush;
        b << 'b' << std::flush;
    }
    Run({"touch", mTree + "/written"});
    // A write after another change is told again.
    b << 'c' << std::flush;
    Run({"touch", mTree + "/between"});
    b << 'd' << std::flush;
    Run({"touch", mTree + "/end"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "end"}));
    const auto at = [this](const char* name) {
        return std::find(mSeen.begin(), mSeen.end(), Record{FILE_ACTION_ADDED, name});
    };
    const Record one{FILE_ACTION_MODIFIED, "a/one.dat"};
    const Record two{FILE_ACTION_MODIFIED, "two.dat"};
    ASSERT_TRUE(at("written") != mSeen.end() && at("between") != mSeen.end());
    EXPECT_EQ(std::count(at("made"), at("written"), one), 1);
    EXPECT_EQ(std::count(at("made"), at("written"), two), 1);
    // (fanotify merges a file's queued events whatever came between them:
    // the order holds only where the kernel keeps it.)
    if (!GetParam()) {
        EXPECT_EQ(std::count(at("written"), at("between"), two), 1);
        EXPECT_EQ(std::count(at("between"), mSeen.end(), two), 1);
    }
}

TEST_P(TreeWatchTest, MoreThanTheBufferHoldsIsReportedAsLost) {
    std::vector<std::string> touch = {"touch"};
    for (int i = 0; i < 100; ++i) {
        touch.push_back(mTree + "/file-with-a-longish-name-" + std::to_string(i));
    }
    Run(touch);
    EXPECT_TRUE(ReadUntil({0, ""}, 256));
    // Cancel ends reads for good.
    mWatch->Cancel();
    std::vector<BYTE> buffer(256);
    DWORD bytes = 0;
    EXPECT_EQ(mWatch->ReadChanges(buffer.data(), 256, 10000, &bytes), ERROR_OPERATION_ABORTED);
}

TEST_P(TreeWatchTest, TheLayersOwnParentHintIsPassedOverButLaterChangesAreNot) {
    if (!GetParam()) {
        GTEST_SKIP() << "inotify cannot tell who made a change: it reports the hint as any attribute change";
    }
    HANDLE root = nullptr;
    ASSERT_EQ(CreateByPath(nullptr, Utf8ToUtf16(mTree), FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE, &root),
              STATUS_SUCCESS);
    ASSERT_EQ(RegisterVolumeRoot(root), STATUS_SUCCESS);
    const std::string file = mTree + "/a/found.txt";
    Run({"touch", file});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "a/found.txt"}));

    // Asking for the file's index records its folder in the file.
    HANDLE handle = nullptr;
    ASSERT_EQ(CreateByPath(root, u"a/found.txt", FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &handle), STATUS_SUCCESS);
    FILE_INTERNAL_INFORMATION info{};
    IO_STATUS_BLOCK io;
    EXPECT_EQ(NtQueryInformationFile(handle, &io, &info, sizeof info, FileInternalInformation), STATUS_SUCCESS);
    NtClose(handle);
    char hint[64];
    EXPECT_GT(getxattr(file.c_str(), dosinfo::kAttributeName, hint, sizeof hint), 0) << "no hint was written";

    const Record changed{FILE_ACTION_MODIFIED_STREAM, "a/found.txt"};
    Run({"touch", mTree + "/sentinel.txt"});
    ASSERT_TRUE(ReadUntil({FILE_ACTION_ADDED, "sentinel.txt"}));
    EXPECT_EQ(std::count(mSeen.begin(), mSeen.end(), changed), 0) << "the hint was reported";

    // Another program's change, and this process's own change of another
    // kind, are reported as ever.
    Run({"chmod", "600", file});
    EXPECT_TRUE(ReadUntil(changed));
    mSeen.clear();
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    EXPECT_TRUE(ReadUntil(changed));

    UnregisterVolumeRoot(root);
    NtClose(root);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, TreeWatchTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& mechanism) {
                             return mechanism.param ? "Fanotify" : "Inotify";
                         });

}  // namespace
