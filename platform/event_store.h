// The event log: an append-only store of administrator messages kept in its
// own SQLite file, <state>/eventlog.db.
//
// Each record holds the time it was written, its type (error, warning,
// information, success), event identifier, category, source name, text and
// optional binary data. Records are numbered from 1 in the order written and
// are read forward from any number. Clearing can first save the whole log to
// a backup file. Every record is also mirrored to syslog.
//
// Several threads and several processes may write one store at once; each
// append is one transaction. Operations return ERROR_SUCCESS or a Windows
// error (ERROR_ALREADY_EXISTS for a backup file that exists,
// ERROR_CANTOPEN / ERROR_CANTWRITE / ERROR_CANTREAD for store failures).
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>
#include <string>
#include <vector>

struct EventRecord {
    UINT64 mRecordNumber = 0;     // assigned by Append
    INT64 mTimeWritten = 0;       // seconds since 1970 UTC, assigned by Append
    WORD mType = EVENTLOG_INFORMATION_TYPE;
    DWORD mEventId = 0;
    WORD mCategory = 0;
    std::string mSource;          // UTF-8
    WString mText;
    std::vector<BYTE> mData;
};

class EventStore {
public:
    ~EventStore();
    EventStore(const EventStore&) = delete;
    EventStore& operator=(const EventStore&) = delete;

    // Opens (creating when missing) the store at `path`; the file is 0600.
    static std::unique_ptr<EventStore> Open(const std::string& path, DWORD* error);
    static std::string DefaultPath();

    DWORD Append(EventRecord* record);
    // Records numbered `fromRecord` and later, oldest first, at most `maxCount`.
    DWORD ReadForward(UINT64 fromRecord, std::size_t maxCount, std::vector<EventRecord>* out);
    DWORD CountRecords(UINT64* count);
    // Saves the log to `backupPath` (when not empty, and only when that file
    // does not exist yet), then removes every record. Numbering goes on.
    DWORD Clear(const std::string& backupPath);

private:
    struct Impl;
    explicit EventStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> mImpl;
};

// What PrepareEventStore found and did.
struct EventStoreRepair {
    bool mReplaced = false;   // the store was damaged and a new one was made
    std::string mProblem;     // what was wrong with it
    std::string mMovedTo;     // where the damaged store now lies ("" when it could not be moved)
};

// Opens the store at `path` for a service's start and makes it the one
// the event sources of this process write. A store that cannot be used
// (a folder or another non-file, a file of zero length, not a database,
// one that fails SQLite's integrity check or lacks the event table) is
// moved aside to <path>.damaged-<yyyymmdd>-<hhmmss> (with its -wal and
// -shm files) and a new one is made in its place, so that its events are
// kept and new ones are not lost. ERROR_SUCCESS, or the error of opening
// (ERROR_CANTOPEN when the store could not be moved aside either); events
// then reach syslog only.
DWORD PrepareEventStore(const std::string& path, EventStoreRepair* repair);

// A registered event source, the writer's handle to the default store.
// Report also mirrors the record to syslog under the source's name, also
// when the store cannot be opened or written.
class EventSource {
public:
    static std::unique_ptr<EventSource> Register(const std::string& sourceName);
    ~EventSource();

    bool Report(WORD type, WORD category, DWORD eventId, const WString& text,
                const void* data = nullptr, std::size_t dataSize = 0);

private:
    EventSource(std::string name, std::shared_ptr<EventStore> store);
    std::string mName;
    std::shared_ptr<EventStore> mStore;  // null when the store could not be opened
    DWORD mOpenError = 0;  // why, when it is null
};
