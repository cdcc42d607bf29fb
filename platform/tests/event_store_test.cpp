// The event store: concurrent appends, forward reading, clear with backup.
#include "platform/event_store.h"
#include "platform/files.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>
#include <vector>

namespace {

// Six threads append 150 records each through one shared store, then a single forward read must
// return all 900. The numbers must run from 1 without gaps whichever writer came first, while each
// writer's own records keep their order. The payload carries the writer and step, so every other
// field can be recomputed from it and a mix of two records would show.
TEST(EventStore, ConcurrentWritersAreReadBackInOrderIntact) {
    TempRoot root;
    DWORD error = 0;
    auto store = EventStore::Open(EventStore::DefaultPath(), &error);
    ASSERT_TRUE(store) << error;
    constexpr int kThreads = 6;
    constexpr int kEach = 150;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < kEach; ++i) {
                EventRecord record;
                record.mType = static_cast<WORD>(t % 2 == 0 ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE);
                record.mEventId = 0xC0000001;
                record.mCategory = static_cast<WORD>(1 + t % 2);
                record.mSource = "Quorvant";
                record.mText = Utf8ToUtf16("writer " + std::to_string(t) + " event " + std::to_string(i) + " ü");
                // The zero in the middle and the 0xFF after it show that the data is kept by
                // length: a copy that stopped at the zero would lose the last byte. Steps reach
                // 149, so each fits in one byte.
                record.mData = {static_cast<BYTE>(t), static_cast<BYTE>(i), 0, 0xFF};
                // A failed assertion here leaves only this thread's lambda; the other writers go
                // on, and the record count below then falls short of 900.
                ASSERT_EQ(store->Append(&record), ERROR_SUCCESS);
            }
        });
    }
    // All writers must be done before the read, or the count would depend on timing.
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::vector<EventRecord> records;
    ASSERT_EQ(store->ReadForward(1, 100000, &records), ERROR_SUCCESS);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
    // The next step expected from each writer, indexed by the first data byte. Writers may
    // interleave freely, but a lost, repeated or swapped record breaks that writer's count.
    std::vector<int> nextOfWriter(kThreads, 0);
    for (std::size_t n = 0; n < records.size(); ++n) {
        const EventRecord& record = records[n];
        EXPECT_EQ(record.mRecordNumber, n + 1);
        const int t = record.mData[0];
        // Each writer's events appear in the order it wrote them.
        EXPECT_EQ(record.mData[1], static_cast<BYTE>(nextOfWriter[t]++));
        EXPECT_EQ(record.mText, Utf8ToUtf16("writer " + std::to_string(t) + " event " +
                                            std::to_string(record.mData[1]) + " ü"));
        EXPECT_EQ(record.mCategory, 1 + t % 2);
        EXPECT_EQ(record.mType, t % 2 == 0 ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE);
        EXPECT_EQ(record.mData[3], 0xFF);
    }

    records.clear();
    // Starting at 899 of 900 leaves records 899 and 900, so a limit of 10 returns two and still
    // succeeds.
    ASSERT_EQ(store->ReadForward(899, 10, &records), ERROR_SUCCESS);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].mRecordNumber, 899u);

    DWORD mode = 0;
    ASSERT_EQ(GetFileMode(EventStore::DefaultPath(), &mode), ERROR_SUCCESS);
    // Octal 0600: only the owner may read or write the store.
    EXPECT_EQ(mode, 0600u);
}

TEST(EventStore, ClearKeepsABackupAndNumberingGoesOn) {
    TempRoot root;
    auto store = EventStore::Open(EventStore::DefaultPath(), nullptr);
    ASSERT_TRUE(store);
    for (int i = 0; i < 3; ++i) {
        EventRecord record;
        record.mSource = "Quorvant";
        record.mText = u"before clear";
        ASSERT_EQ(store->Append(&record), ERROR_SUCCESS);
    }
    const std::string backup = root / "saved.db";
    ASSERT_EQ(store->Clear(backup), ERROR_SUCCESS);
    // A backup name already in use is refused; the three records read from the file at the end
    // show that this second call left it intact.
    EXPECT_EQ(store->Clear(backup), ERROR_ALREADY_EXISTS);

    // Starts at 99 so that a count never written cannot pass for zero.
    UINT64 count = 99;
    ASSERT_EQ(store->CountRecords(&count), ERROR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EventRecord after;
    after.mSource = "Quorvant";
    ASSERT_EQ(store->Append(&after), ERROR_SUCCESS);
    // Append fills in the number it gave. Records 1 to 3 are gone, yet the next is 4, so a number
    // is not used twice across a clear.
    EXPECT_EQ(after.mRecordNumber, 4u);

    auto saved = EventStore::Open(backup, nullptr);
    ASSERT_TRUE(saved);
    std::vector<EventRecord> records;
    ASSERT_EQ(saved->ReadForward(1, 10, &records), ERROR_SUCCESS);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].mText, u"before clear");
}

// A store of another kind, or with a damaged page, is moved aside whole
// and a new one takes its place; a whole store is kept with its records.
TEST(EventStore, PreparingKeepsAWholeStoreAndReplacesADamagedOne) {
    enum Kind { eKind_Whole, eKind_OtherDatabase, eKind_DamagedPage };
    const struct {
        Kind mKind;
        const char* mProblem;  // how the problem begins; "" when the store is kept
    } cases[] = {
        {eKind_Whole, ""},
        {eKind_OtherDatabase, "it is a database, but not an event store"},
        {eKind_DamagedPage, "it is damaged ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mKind));
        // A fresh root for each case, made before the default path is asked for, so no case sees
        // another's store.
        TempRoot root;
        const std::string path = EventStore::DefaultPath();
        if (c.mKind == eKind_OtherDatabase) {
            ASSERT_EQ(CreateFolderTree(root / "var/lib/quorvant"), ERROR_SUCCESS);
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            // The table bears a likely name but has other columns.
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE events (name TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        } else {
            DWORD error = 0;
            auto store = EventStore::Open(path, &error);
            ASSERT_TRUE(store) << error;
            // 400 texts of over 200 characters each make the file long enough to have a page to
            // damage well past its start.
            for (int i = 0; i < 400; ++i) {
                EventRecord record;
                record.mSource = "Quorvant";
                record.mText = Utf8ToUtf16("event " + std::to_string(i) + std::string(200, 'x'));
                ASSERT_EQ(store->Append(&record), ERROR_SUCCESS);
            }
        }
        if (c.mKind == eKind_DamagedPage) {
            std::string bytes = ReadFileText(path);
            ASSERT_GT(bytes.size(), 5u * 4096);
            // Overwrites bytes 12288 to 16383 and keeps the length. The SQLite header at the start
            // stays whole, so the file still looks like a database.
            bytes.replace(3 * 4096, 4096, std::string(4096, '\x5A'));
            WriteFileText(path, bytes);
        }
        const std::string before = ReadFileText(path);

        EventStoreRepair repair;
        ASSERT_EQ(PrepareEventStore(path, &repair), ERROR_SUCCESS);
        EXPECT_EQ(repair.mReplaced, c.mKind != eKind_Whole);
        // A search anchored at position 0 tests for a prefix; the empty prefix of the whole store
        // matches any text.
        EXPECT_EQ(repair.mProblem.rfind(c.mProblem, 0), 0u) << repair.mProblem;
        std::unique_ptr<EventSource> source = EventSource::Register("Quorvant");
        // Reported through the event source, not the store, so the count below also shows that the
        // source writes to the prepared file: 400 + 1 in a kept store, 0 + 1 in a new one.
        EXPECT_TRUE(source->Report(EVENTLOG_WARNING_TYPE, 0, 0x80000002, u"after"));
        DWORD error = 0;
        auto store = EventStore::Open(path, &error);
        UINT64 count = 0;
        ASSERT_EQ(store->CountRecords(&count), ERROR_SUCCESS);
        if (c.mKind == eKind_Whole) {
            EXPECT_EQ(count, 401u);
            EXPECT_TRUE(repair.mMovedTo.empty());
        } else {
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(repair.mMovedTo.rfind(path + ".damaged-", 0), 0u) << repair.mMovedTo;
            // The file moved aside must match the earlier snapshot byte for byte, damage included.
            EXPECT_EQ(ReadFileText(repair.mMovedTo), before);
        }
    }
}

TEST(EventStore, UnwritableLocationIsReported) {
    TempRoot root;
    // A plain file in place of the folder blocks the path even for root, whom permission bits
    // would not stop.
    WriteFileText(root / "var/lib/quorvant", "a file where the folder should be");
    DWORD error = 0;
    EXPECT_FALSE(EventStore::Open(EventStore::DefaultPath(), &error));
    EXPECT_NE(error, ERROR_SUCCESS);
}

}  // namespace
