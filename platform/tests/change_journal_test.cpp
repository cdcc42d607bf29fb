// The change journal as another program's changes reach it: creations,
// renames, moves and deletes give the records a file system journal gives,
// with the NT layer's file indexes; a reader blocks until a record comes
// and a cancel ends the wait; the mask and "only on close" filter; a full
// journal drops its oldest records and says so; every new journal has a
// new ID.
#include "platform/change_journal.h"
#include "platform/nt_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/text.h"
#include "platform/win_errors.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

struct Change {
    ULONGLONG mItem = 0;
    ULONGLONG mParent = 0;
    DWORD mReason = 0;
    DWORD mAttributes = 0;
    std::string mName;
    USN mUsn = 0;
};

class ChangeJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mTree = *mTemp / "tree";
        std::filesystem::create_directories(mTree + "/sub");
        DWORD error = 0;
        mVolume = OpenChangeJournalVolume(Utf8ToUtf16(mTree), &error);
        if (mVolume == nullptr) {
            GTEST_SKIP() << "no change source for this file system (error " << error << ")";
        }
        const USN_JOURNAL_DATA data = Query();
        mID = data.UsnJournalID;
        mNext = data.NextUsn;
    }
    void TearDown() override { SetChangeJournalSizeLimit(64ull * 1024 * 1024); }

    USN_JOURNAL_DATA Query() {
        USN_JOURNAL_DATA data{};
        DWORD returned = 0;
        EXPECT_EQ(mVolume->Control(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &returned), ERROR_SUCCESS);
        EXPECT_EQ(returned, sizeof data);
        return data;
    }

    // One read from `mNext` on; the records (parsed) and the new position.
    DWORD ReadOnce(std::vector<Change>* changes, DWORD mask = 0xFFFFFFFF, bool onlyOnClose = false,
                   ULONGLONG wait = 0, ULONGLONG timeout = 0) {
        READ_USN_JOURNAL_DATA request{mNext, mask, onlyOnClose ? 1u : 0u, timeout, wait, mID};
        std::vector<BYTE> out(64 * 1024);
        DWORD returned = 0;
        const DWORD result = mVolume->Control(FSCTL_READ_USN_JOURNAL, &request, sizeof request, out.data(),
                                              static_cast<DWORD>(out.size()), &returned);
        if (result == ERROR_JOURNAL_ENTRY_DELETED) {
            mDropped = true;
        }
        if (result != ERROR_SUCCESS) {
            return result;
        }
        EXPECT_GE(returned, sizeof(USN));
        std::memcpy(&mNext, out.data(), sizeof mNext);
        for (std::size_t at = sizeof(USN); at < returned;) {
            USN_RECORD record;
            std::memcpy(&record, out.data() + at, kUsnRecordNameOffset);
            EXPECT_EQ(record.MajorVersion, 2);
            EXPECT_EQ(record.RecordLength % 8, 0u);
            EXPECT_EQ(record.FileNameOffset, kUsnRecordNameOffset);
            std::u16string name(record.FileNameLength / 2, u'\0');
            std::memcpy(name.data(), out.data() + at + kUsnRecordNameOffset, record.FileNameLength);
            changes->push_back({record.FileReferenceNumber, record.ParentFileReferenceNumber, record.Reason,
                                record.FileAttributes, Utf16ToUtf8(name), record.Usn});
            at += record.RecordLength;
        }
        return ERROR_SUCCESS;
    }

    // Reads until a record of `name` with exactly `reason` has come.
    bool ReadUntil(const std::string& name, DWORD reason) {
        DWORD result = ERROR_SUCCESS;
        return WaitForMemoryState([&] {
            result = ReadOnce(&mSeen);
            if (result != ERROR_SUCCESS) {
                ADD_FAILURE() << "read failed with " << result;
                return true;
            }
            for (const Change& change : mSeen) {
                if (change.mName == name && change.mReason == reason) {
                    return true;
                }
            }
            return false;
        });
    }
    std::vector<Change> Of(const std::string& name) const {
        std::vector<Change> found;
        for (const Change& change : mSeen) {
            if (change.mName == name) {
                found.push_back(change);
            }
        }
        return found;
    }

    // The first and the last record of `name`; an empty record, and a
    // failure, when there is none (an attempt that lost records goes on).
    Change FirstOf(const std::string& name) const {
        const std::vector<Change> found = Of(name);
        if (found.empty()) {
            ADD_FAILURE() << "no record of " << name;
            return Change{};
        }
        return found.front();
    }
    Change LastOf(const std::string& name) const {
        const std::vector<Change> found = Of(name);
        if (found.empty()) {
            ADD_FAILURE() << "no record of " << name;
            return Change{};
        }
        return found.back();
    }

    // The NT layer's file index of an item, by its full path.
    static ULONGLONG IndexOf(const std::string& path) {
        HANDLE handle = nullptr;
        EXPECT_EQ(CreateByPath(nullptr, Utf8ToUtf16(path), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, &handle),
                  STATUS_SUCCESS);
        FILE_INTERNAL_INFORMATION info{};
        IO_STATUS_BLOCK io;
        EXPECT_EQ(NtQueryInformationFile(handle, &io, &info, sizeof info, FileInternalInformation), STATUS_SUCCESS);
        NtClose(handle);
        return static_cast<ULONGLONG>(info.IndexNumber);
    }

    // The journal covers the whole file system, so another program's burst
    // of changes there (a test running beside this one) can overflow the
    // kernel's event queue, and the journal then says records were lost. A
    // scenario that met such a loss runs again from a fresh position; what
    // failed in the lost attempt is reported only if every attempt lost.
    template <class Scenario>
    void RunKeepingRecords(Scenario scenario) {
        constexpr int kAttempts = 5;
        for (int attempt = 1;; ++attempt) {
            ::testing::TestPartResultArray failures;
            mDropped = false;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures);
                scenario();
            }
            if (!mDropped || attempt == kAttempts) {
                for (int i = 0; i < failures.size(); ++i) {
                    const ::testing::TestPartResult& failure = failures.GetTestPartResult(i);
                    ADD_FAILURE_AT(failure.file_name() != nullptr ? failure.file_name() : "?", failure.line_number())
                        << failure.message();
                }
                EXPECT_FALSE(mDropped) << "records were lost in every attempt";
                return;
            }
            std::filesystem::remove_all(mTree);
            std::filesystem::create_directories(mTree + "/sub");
            mSeen.clear();
            mNext = Query().NextUsn;
        }
    }

    void Run(const std::vector<std::string>& arguments) {
        std::string output;
        ASSERT_EQ(RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)), 0) << output;
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mTree;
    std::unique_ptr<ChangeJournalVolume> mVolume;
    ULONGLONG mID = 0;
    USN mNext = 0;
    std::vector<Change> mSeen;
    std::atomic<bool> mDropped{false};
};

TEST_F(ChangeJournalTest, ChangesByAnotherProgramGiveTheRecordsOfAFileSystemJournal) {
    RunKeepingRecords([&] {
        const ULONGLONG tree = IndexOf(mTree);
        const ULONGLONG sub = IndexOf(mTree + "/sub");
        Run({"touch", mTree + "/made.txt"});
        ASSERT_TRUE(ReadUntil("made.txt", USN_REASON_FILE_CREATE | USN_REASON_CLOSE));
        const ULONGLONG made = IndexOf(mTree + "/made.txt");
        std::vector<Change> records = Of("made.txt");
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[0].mReason, USN_REASON_FILE_CREATE);
        EXPECT_EQ(records[0].mItem, made);
        EXPECT_EQ(records[0].mParent, tree);
        EXPECT_EQ(records[0].mAttributes & 0x10, 0u);
        EXPECT_LT(records[0].mUsn, records[1].mUsn);

        Run({"mkdir", mTree + "/folder"});
        ASSERT_TRUE(ReadUntil("folder", USN_REASON_FILE_CREATE | USN_REASON_CLOSE));
        EXPECT_EQ(FirstOf("folder").mAttributes & 0x10, 0x10u);

        // A rename in place, and a move to another folder: both renames.
        Run({"mv", mTree + "/made.txt", mTree + "/renamed.txt"});
        ASSERT_TRUE(ReadUntil("renamed.txt", USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE));
        EXPECT_EQ(LastOf("made.txt").mReason, USN_REASON_RENAME_OLD_NAME);
        EXPECT_EQ(FirstOf("renamed.txt").mReason, USN_REASON_RENAME_NEW_NAME);
        EXPECT_EQ(FirstOf("renamed.txt").mItem, made);

        Run({"mv", mTree + "/renamed.txt", mTree + "/sub/moved.txt"});
        ASSERT_TRUE(ReadUntil("moved.txt", USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE));
        EXPECT_EQ(LastOf("renamed.txt").mReason, USN_REASON_RENAME_OLD_NAME);
        EXPECT_EQ(LastOf("renamed.txt").mParent, tree);
        EXPECT_EQ(FirstOf("moved.txt").mItem, made);
        EXPECT_EQ(FirstOf("moved.txt").mParent, sub);

        Run({"rm", mTree + "/sub/moved.txt"});
        ASSERT_TRUE(ReadUntil("moved.txt", USN_REASON_FILE_DELETE | USN_REASON_CLOSE));
        EXPECT_EQ(LastOf("moved.txt").mParent, sub);

        // No record ever says the object ID changed.
        for (const Change& change : mSeen) {
            EXPECT_EQ(change.mReason & USN_REASON_OBJECT_ID_CHANGE, 0u) << change.mName;
        }
    });
}

TEST_F(ChangeJournalTest, AReaderOfSomeFoldersGetsTheirChangesAndEveryMoveIn) {
    RunKeepingRecords([&] {
        mVolume->AddFolderOfInterest(Utf8ToUtf16(mTree + "/sub"));
        std::filesystem::create_directories(mTree + "/aside/inner");
        Run({"touch", mTree + "/aside/inner/written.txt"});
        Run({"touch", mTree + "/aside/inner/written.txt"});
        Run({"touch", mTree + "/sub/wanted.txt"});
        ASSERT_TRUE(ReadUntil("wanted.txt", USN_REASON_FILE_CREATE | USN_REASON_CLOSE));
        EXPECT_TRUE(Of("written.txt").empty());

        // A folder moved in from elsewhere is a rename, and what is made in
        // it afterwards is recorded.
        Run({"mv", mTree + "/aside", mTree + "/sub/arrived"});
        ASSERT_TRUE(ReadUntil("arrived", USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE));
        EXPECT_EQ(LastOf("aside").mReason, USN_REASON_RENAME_OLD_NAME);
        Run({"touch", mTree + "/sub/arrived/inner/later.txt"});
        ASSERT_TRUE(ReadUntil("later.txt", USN_REASON_FILE_CREATE | USN_REASON_CLOSE));

        // A second reader that names no folder wants the whole file system.
        DWORD error = 0;
        auto whole = OpenChangeJournalVolume(Utf8ToUtf16(mTree), &error);
        ASSERT_NE(whole, nullptr) << error;
        Run({"touch", mTree + "/everywhere.txt"});
        ASSERT_TRUE(ReadUntil("everywhere.txt", USN_REASON_FILE_CREATE | USN_REASON_CLOSE));
    });
}

TEST_F(ChangeJournalTest, TheMaskAndOnlyOnCloseFilterAndThePositionStillMoves) {
    RunKeepingRecords([&] {
        Run({"touch", mTree + "/a.txt"});
        ASSERT_TRUE(ReadUntil("a.txt", USN_REASON_FILE_CREATE | USN_REASON_CLOSE));
        const USN after = mNext;
        Run({"mv", mTree + "/a.txt", mTree + "/b.txt"});
        ASSERT_TRUE(ReadUntil("b.txt", USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE));
        const USN end = mNext;

        struct Case {
            DWORD mMask;
            bool mOnlyOnClose;
            std::vector<DWORD> mExpected;
        };
        const Case cases[] = {
            {USN_REASON_RENAME_NEW_NAME, false, {USN_REASON_RENAME_NEW_NAME, USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE}},
            {USN_REASON_RENAME_NEW_NAME, true, {USN_REASON_RENAME_NEW_NAME | USN_REASON_CLOSE}},
            {USN_REASON_RENAME_OLD_NAME, false, {USN_REASON_RENAME_OLD_NAME}},
            {USN_REASON_FILE_DELETE, false, {}},
        };
        for (const Case& c : cases) {
            std::vector<Change> changes;
            mNext = after;
            ASSERT_EQ(ReadOnce(&changes, c.mMask, c.mOnlyOnClose), ERROR_SUCCESS);
            std::vector<DWORD> reasons;
            for (const Change& change : changes) {
                if (change.mName == "a.txt" || change.mName == "b.txt") {
                    reasons.push_back(change.mReason);
                }
            }
            EXPECT_EQ(reasons, c.mExpected) << std::hex << c.mMask;
            EXPECT_GE(mNext, end) << "records left out still move the position";
        }
    });
}

TEST_F(ChangeJournalTest, AReaderBlocksUntilARecordComesAndACancelEndsTheWait) {
    RunKeepingRecords([&] {
        // Catch up first, so that the blocked read waits for what follows.
        std::vector<Change> ignored;
        while (ReadOnce(&ignored) == ERROR_SUCCESS && !ignored.empty()) {
            ignored.clear();
        }
        DWORD result = 0;
        std::vector<Change> changes;
        std::thread reader([&] {
            for (;;) {
                result = ReadOnce(&changes, USN_REASON_FILE_CREATE, false, 1, 0);
                bool found = false;
                for (const Change& change : changes) {
                    found = found || change.mName == "wake.txt";
                }
                if (found || result != ERROR_SUCCESS) {
                    return;
                }
            }
        });
        Run({"touch", mTree + "/wake.txt"});
        reader.join();
        EXPECT_EQ(result, ERROR_SUCCESS);

        // Records of other programs move the position without ending the loop.
        std::thread blocked([&] {
            while ((result = ReadOnce(&changes, USN_REASON_OBJECT_ID_CHANGE, false, 1, 0)) == ERROR_SUCCESS) {
            }
        });
        mVolume->Cancel();
        blocked.join();
        EXPECT_EQ(result, ERROR_OPERATION_ABORTED);
    });
}

TEST_F(ChangeJournalTest, AFullJournalDropsItsOldestRecordsAndAReadFromThemFails) {
    SetChangeJournalSizeLimit(64 * 1024);
    CREATE_USN_JOURNAL_DATA create{16ull * 1024 * 1024, 0};
    DWORD returned = 0;
    ASSERT_EQ(mVolume->Control(FSCTL_CREATE_USN_JOURNAL, &create, sizeof create, nullptr, 0, &returned),
              ERROR_SUCCESS);
    EXPECT_EQ(Query().MaximumSize, 64u * 1024);
    const USN start = Query().NextUsn;
    std::vector<std::string> touch = {"touch"};
    for (int i = 0; i < 1500; ++i) {
        touch.push_back(mTree + "/sub/a-fairly-long-file-name-" + std::to_string(i) + ".txt");
    }
    Run(touch);
    ASSERT_TRUE(WaitForMemoryState([&] { return Query().LowestValidUsn > start; }));
    mNext = start + 1;
    std::vector<Change> changes;
    EXPECT_EQ(ReadOnce(&changes), ERROR_JOURNAL_ENTRY_DELETED);
    // From the lowest valid position on, reads work again (the burst may
    // still be dropping records while the test asks).
    EXPECT_TRUE(WaitForMemoryState([&] {
        changes.clear();
        mNext = Query().LowestValidUsn;
        return ReadOnce(&changes) == ERROR_SUCCESS && !changes.empty();
    }));
}

TEST_F(ChangeJournalTest, EveryNewJournalHasANewIDAndReadsOfTheOldOneAreRefused) {
    mVolume.reset();  // the last handle: the journal ends
    DWORD error = 0;
    mVolume = OpenChangeJournalVolume(Utf8ToUtf16(mTree + "/sub"), &error);
    ASSERT_NE(mVolume, nullptr);
    const ULONGLONG id = Query().UsnJournalID;
    EXPECT_NE(id, mID);
    EXPECT_NE(id, 0u);
    std::vector<Change> changes;
    EXPECT_EQ(ReadOnce(&changes), ERROR_INVALID_PARAMETER);

    // Two opens on one file system share its journal.
    auto second = OpenChangeJournalVolume(Utf8ToUtf16(mTree), &error);
    ASSERT_NE(second, nullptr);
    USN_JOURNAL_DATA data{};
    DWORD returned = 0;
    ASSERT_EQ(second->Control(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &returned), ERROR_SUCCESS);
    EXPECT_EQ(data.UsnJournalID, id);
    std::u16string mountPoint;
    ASSERT_TRUE(GetVolumePathName(Utf8ToUtf16(mTree), &mountPoint, &error));
    EXPECT_EQ(mTree.compare(0, Utf16ToUtf8(mountPoint).size(), Utf16ToUtf8(mountPoint)), 0);
}

}  // namespace
