// The event log on SQLite.
#include "platform/event_store.h"

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/syslog.h"
#include "platform/win_errors.h"

#include <sqlite3.h>

#include <ctime>
#include <map>
#include <mutex>

namespace {

// Stores event messages as rows of one SQLite table and copies them to syslog. A source takes its
// store from a process-wide map of paths when it registers, and Report then sends the message to
// syslog before Append writes the row. sStoresMutex guards the map, while each store's own mutex
// guards its single connection. At a service's start PrepareEventStore checks the file, moves a
// damaged one away and puts a fresh store in the map; a source keeps the store it was given, so
// this has to come before sources register.
constexpr int kBusyTimeoutMs = 10000;

// AUTOINCREMENT keeps SQLite from reusing the numbers of deleted rows: after records 1 to 5 are
// cleared, the next one is 6.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " record INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time_written INTEGER NOT NULL,"
    " type INTEGER NOT NULL,"
    " event_id INTEGER NOT NULL,"
    " category INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " text TEXT NOT NULL,"
    " data BLOB)";

// Finalises a statement when it goes out of scope.
struct Statement {
    sqlite3_stmt* mStmt = nullptr;
    // A failed prepare leaves mStmt null, which the bool operator reports and sqlite3_finalize
    // accepts.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &mStmt, nullptr); }
    ~Statement() { sqlite3_finalize(mStmt); }
    explicit operator bool() const { return mStmt != nullptr; }
};

SyslogSeverity SeverityOf(WORD type) {
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return eSyslogSeverity_Error;
    case EVENTLOG_WARNING_TYPE: return eSyslogSeverity_Warning;
    case EVENTLOG_SUCCESS: return eSyslogSeverity_Notice;
    default: return eSyslogSeverity_Info;
    }
}

}  // namespace

struct EventStore::Impl {
    std::mutex mMutex;  // one connection, used by one thread at a time
    sqlite3* mDb = nullptr;

    ~Impl() { sqlite3_close_v2(mDb); }

    bool Exec(const char* sql) { return sqlite3_exec(mDb, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
};

EventStore::EventStore(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
EventStore::~EventStore() = default;

std::string EventStore::DefaultPath() { return QvntStateDir() + "eventlog.db"; }

namespace {

// Opens and prepares a connection; the SQLite result of the first step
// that failed in `code`.
sqlite3* OpenConnection(const std::string& path, int* code) {
    // SQLITE_OPEN_NOMUTEX gives the connection no lock of its own, so its users must take turns
    // through Impl::mMutex.
    sqlite3* db = nullptr;
    *code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr);
    if (*code == SQLITE_OK) {
        // The mode is set before WAL is switched on, because SQLite gives the -wal and -shm files
        // the permissions of the database file.
        SetFileMode(path, 0600);
        // Set ahead of the statements below so that they too can wait for a lock held by another
        // process.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
            *code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
            if (*code != SQLITE_OK) {
                break;
            }
        }
    }
    if (*code != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and that handle still has to
        // be closed.
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

}  // namespace

std::unique_ptr<EventStore> EventStore::Open(const std::string& path, DWORD* error) {
    auto fail = [error](DWORD code) -> std::unique_ptr<EventStore> {
        SetLastError(code);
        if (error != nullptr) {
            *error = code;
        }
        return nullptr;
    };
    const std::size_t slash = path.rfind('/');
    // "/a/b.db" needs the folder "/a"; a bare name or a file directly under "/" needs none made.
    if (slash != std::string::npos && slash > 0) {
        const DWORD folder = CreateFolderTree(path.substr(0, slash), 0755);
        if (folder != ERROR_SUCCESS) {
            return fail(folder);
        }
    }
    auto impl = std::make_unique<Impl>();
    int code = SQLITE_OK;
    impl->mDb = OpenConnection(path, &code);
    if (impl->mDb == nullptr) {
        return fail(ERROR_CANTOPEN);
    }
    if (error != nullptr) {
        *error = ERROR_SUCCESS;
    }
    return std::unique_ptr<EventStore>(new EventStore(std::move(impl)));
}

DWORD EventStore::Append(EventRecord* record) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    record->mTimeWritten = static_cast<INT64>(std::time(nullptr));
    Statement insert(mImpl->mDb,
                     "INSERT INTO events(time_written, type, event_id, category, source, text, data)"
                     " VALUES(?,?,?,?,?,?,?)");
    if (!insert) {
        return ERROR_CANTWRITE;
    }
    const std::string text = Utf16ToUtf8(record->mText);
    sqlite3_bind_int64(insert.mStmt, 1, record->mTimeWritten);
    sqlite3_bind_int(insert.mStmt, 2, record->mType);
    // Bound as 64 bits because an identifier such as 0xC0000001 does not fit a signed int; it is
    // stored as 3221225473.
    sqlite3_bind_int64(insert.mStmt, 3, record->mEventId);
    sqlite3_bind_int(insert.mStmt, 4, record->mCategory);
    sqlite3_bind_text(insert.mStmt, 5, record->mSource.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert.mStmt, 6, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    if (record->mData.empty()) {
        sqlite3_bind_null(insert.mStmt, 7);
    } else {
        sqlite3_bind_blob(insert.mStmt, 7, record->mData.data(), static_cast<int>(record->mData.size()),
                          SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert.mStmt) != SQLITE_DONE) {
        return ERROR_CANTWRITE;
    }
    // The last row id belongs to the connection, so it must be read before the lock is released,
    // or another thread's insert could replace it.
    record->mRecordNumber = static_cast<UINT64>(sqlite3_last_insert_rowid(mImpl->mDb));
    return ERROR_SUCCESS;
}

// Adds to `out` without clearing it. The number need not exist: with records 1 to 5 cleared,
// reading from 1 starts at 6. To continue, pass the last number received plus one.
DWORD EventStore::ReadForward(UINT64 fromRecord, std::size_t maxCount, std::vector<EventRecord>* out) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    Statement select(mImpl->mDb,
                     "SELECT record, time_written, type, event_id, category, source, text, data FROM events"
                     " WHERE record >= ? ORDER BY record LIMIT ?");
    if (!select) {
        return ERROR_CANTREAD;
    }
    sqlite3_bind_int64(select.mStmt, 1, static_cast<sqlite3_int64>(fromRecord));
    sqlite3_bind_int64(select.mStmt, 2, static_cast<sqlite3_int64>(maxCount));
    int rc;
    while ((rc = sqlite3_step(select.mStmt)) == SQLITE_ROW) {
        EventRecord record;
        record.mRecordNumber = static_cast<UINT64>(sqlite3_column_int64(select.mStmt, 0));
        record.mTimeWritten = sqlite3_column_int64(select.mStmt, 1);
        record.mType = static_cast<WORD>(sqlite3_column_int(select.mStmt, 2));
        record.mEventId = static_cast<DWORD>(sqlite3_column_int64(select.mStmt, 3));
        record.mCategory = static_cast<WORD>(sqlite3_column_int(select.mStmt, 4));
        record.mSource = reinterpret_cast<const char*>(sqlite3_column_text(select.mStmt, 5));
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.mStmt, 6));
        // The length is asked for after sqlite3_column_text, so it counts the UTF-8 bytes of that
        // text. Both pointers last only until the next step, hence the copies.
        record.mText = Utf8ToUtf16(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(select.mStmt, 6))));
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(select.mStmt, 7));
        record.mData.assign(data, data + sqlite3_column_bytes(select.mStmt, 7));
        out->push_back(std::move(record));
    }
    // Rows read before a failure remain in `out`, so the result has to be checked even when
    // records arrived.
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_CANTREAD;
}

DWORD EventStore::CountRecords(UINT64* count) {
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    Statement select(mImpl->mDb, "SELECT COUNT(*) FROM events");
    if (!select || sqlite3_step(select.mStmt) != SQLITE_ROW) {
        return ERROR_CANTREAD;
    }
    *count = static_cast<UINT64>(sqlite3_column_int64(select.mStmt, 0));
    return ERROR_SUCCESS;
}

DWORD EventStore::Clear(const std::string& backupPath) {
    // Held across backup and delete, so that no other thread using this store can append a record
    // in between and have it deleted unsaved.
    std::lock_guard<std::mutex> lock(mImpl->mMutex);
    if (!backupPath.empty()) {
        // VACUUM INTO would accept an existing empty file; this test refuses it too and gives the
        // caller a distinct error.
        if (PathExists(backupPath)) {
            return ERROR_ALREADY_EXISTS;
        }
        // The copy includes rows still in the -wal file, which copying the main file alone would
        // miss. Any failure here returns before the delete, so the records stay.
        Statement backup(mImpl->mDb, "VACUUM INTO ?");
        if (!backup) {
            return ERROR_CANTWRITE;
        }
        sqlite3_bind_text(backup.mStmt, 1, backupPath.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(backup.mStmt) != SQLITE_DONE) {
            return ERROR_CANTWRITE;
        }
        SetFileMode(backupPath, 0600);
    }
    return mImpl->Exec("DELETE FROM events") ? ERROR_SUCCESS : ERROR_CANTWRITE;
}

namespace {

std::mutex sStoresMutex;
std::map<std::string, std::shared_ptr<EventStore>> sStores;  // guarded by sStoresMutex

// One open store per path for the whole process: the writers are called
// from every thread and should not reopen the database each time.
std::shared_ptr<EventStore> SharedStore(const std::string& path, DWORD* error) {
    // Held while the store is opened, so two threads asking for one path cannot both open it. A
    // failed open is not kept in the map, and a later call tries again.
    std::lock_guard<std::mutex> lock(sStoresMutex);
    auto found = sStores.find(path);
    if (found != sStores.end()) {
        *error = ERROR_SUCCESS;
        return found->second;
    }
    std::shared_ptr<EventStore> store = EventStore::Open(path, error);
    if (store) {
        sStores.emplace(path, store);
    }
    return store;
}

// SQLite's report of a check on one line: "Page 4: ..." without the
// heading lines.
std::string OneLine(const std::string& report) {
    // Lines starting with "***" and blank lines are dropped and the rest joined: "*** in database
    // main ***", "Page 4: x" and "Page 7: y" become "Page 4: x; Page 7: y".
    std::string line;
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        end = end == std::string::npos ? report.size() : end;
        const std::string part = report.substr(start, end - start);
        if (!part.empty() && part.rfind("***", 0) != 0) {
            line += line.empty() ? part : "; " + part;
        }
        start = end + 1;
    }
    return line;
}

// Why the file at `path` is not a usable event store, or "" when it is
// (or is missing, or cannot be opened for another reason: a read-only or
// full file system, which moving it would not mend).
std::string FindDamage(const std::string& path) {
    switch (GetPathKind(path)) {
    case ePathKind_File: break;
    // SQLite takes a zero-length file for a new, empty database, so the checks below would not
    // report it.
    case ePathKind_EmptyFile: return "it is empty (zero length)";
    case ePathKind_Folder: return "it is a folder, not a file";
    case ePathKind_Other: return "it is not a file";
    default: return {};
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return {};
    }
    std::string damage;
    {
        Statement check(db, "PRAGMA quick_check(1)");
        const int rc = check ? sqlite3_step(check.mStmt) : sqlite3_errcode(db);
        // The mask reduces an extended code to its primary one: 267 (SQLITE_CORRUPT_VTAB) becomes
        // 11 (SQLITE_CORRUPT). Other failures, such as a busy database, leave `damage` empty, so a
        // store that is merely locked is not moved.
        const int code = rc == SQLITE_ROW ? SQLITE_OK : (sqlite3_extended_errcode(db) & 0xFF);
        if (code == SQLITE_NOTADB) {
            damage = "it is not a database";
        } else if (code == SQLITE_CORRUPT) {
            damage = std::string("it is damaged (") + sqlite3_errstr(code) + ")";
        } else if (rc == SQLITE_ROW) {
            const auto* result = reinterpret_cast<const char*>(sqlite3_column_text(check.mStmt, 0));
            if (result == nullptr || std::string(result) != "ok") {
                damage = "it is damaged (it fails its integrity check: " +
                         OneLine(result != nullptr ? result : "") + ")";
            }
        }
    }
    if (damage.empty()) {
        // Preparing this is the whole test, since SQLite resolves the column names then; it is not
        // stepped. It also fails when there is no `events` at all, so the second query tells the
        // cases apart: wrong columns count as damage, while a missing table is left for kSchema to
        // create.
        Statement columns(db, "SELECT record, time_written, type, event_id, category, source, text, data FROM events"
                              " LIMIT 0");
        Statement anyTable(db, "SELECT COUNT(*) FROM sqlite_master WHERE name='events'");
        const bool hasEvents = anyTable && sqlite3_step(anyTable.mStmt) == SQLITE_ROW &&
                               sqlite3_column_int(anyTable.mStmt, 0) > 0;
        if (hasEvents && !columns) {
            damage = "it is a database, but not an event store";
        }
    }
    sqlite3_close_v2(db);
    return damage;
}

// Moves the store and its companion files to a dated name beside it; the
// new name, or "" when it could not be moved.
std::string MoveAside(const std::string& path) {
    const time_t now = std::time(nullptr);
    std::tm tm {};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    std::string aside = path + ".damaged-" + stamp;
    // A second move within the same second finds its name taken and gets "-2", then "-3", so an
    // earlier damaged store is not overwritten.
    for (int n = 2; PathExists(aside); ++n) {
        aside = path + ".damaged-" + stamp + "-" + std::to_string(n);
    }
    if (RenamePath(path, aside) != ERROR_SUCCESS) {
        return {};
    }
    // A -wal file left behind would lie beside the new database under its name. Giving both
    // companions the moved file's name also keeps events not yet merged from the log with their
    // own database.
    for (const char* companion : {"-wal", "-shm"}) {
        if (PathExists(path + companion)) {
            RenamePath(path + companion, aside + companion);
        }
    }
    return aside;
}

}  // namespace

DWORD PrepareEventStore(const std::string& path, EventStoreRepair* repair) {
    *repair = EventStoreRepair {};
    // Held to the end, so that a source registering on another thread waits and cannot open the
    // path while the file is being checked or moved.
    std::lock_guard<std::mutex> lock(sStoresMutex);
    sStores.erase(path);
    const std::string damage = FindDamage(path);
    if (!damage.empty()) {
        repair->mReplaced = true;
        repair->mProblem = damage;
        repair->mMovedTo = MoveAside(path);
        // The caller still learns the cause from mProblem when the move fails; the unusable file
        // stays where it was and no store is opened.
        if (repair->mMovedTo.empty()) {
            SetLastError(ERROR_CANTOPEN);
            return ERROR_CANTOPEN;
        }
    }
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<EventStore> store = EventStore::Open(path, &error);
    if (!store) {
        return error;
    }
    // emplace does not replace an existing entry; it takes effect because the path was erased
    // above under the same lock.
    sStores.emplace(path, std::move(store));
    return ERROR_SUCCESS;
}

EventSource::EventSource(std::string name, std::shared_ptr<EventStore> store)
    : mName(std::move(name)), mStore(std::move(store)) {}

EventSource::~EventSource() = default;

std::unique_ptr<EventSource> EventSource::Register(const std::string& sourceName) {
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<EventStore> store = SharedStore(EventStore::DefaultPath(), &error);
    auto source = std::unique_ptr<EventSource>(new EventSource(sourceName, std::move(store)));
    // The source is returned even without a store, with the reason kept for Report, so callers
    // need no null check and their messages still reach syslog.
    source->mOpenError = error;
    return source;
}

bool EventSource::Report(WORD type, WORD category, DWORD eventId, const WString& text, const void* data,
                         std::size_t dataSize) {
    EventRecord record;
    record.mType = type;
    record.mCategory = category;
    record.mEventId = eventId;
    record.mSource = mName;
    record.mText = text;
    if (data != nullptr && dataSize != 0) {
        const auto* bytes = static_cast<const BYTE*>(data);
        record.mData.assign(bytes, bytes + dataSize);
    }
    // Sent before the store is touched, so that a missing store or a failed append does not lose
    // the message.
    SendToSyslog(SeverityOf(type), mName, Utf16ToUtf8(text));
    if (!mStore) {
        // The open failed back at registration, so its error is set again for the thread that
        // reports now. The open is not retried here; the source stays without a store.
        SetLastError(mOpenError);
        return false;
    }
    const DWORD error = mStore->Append(&record);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    return true;
}
