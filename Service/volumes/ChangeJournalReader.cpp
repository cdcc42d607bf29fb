// The change-journal readers (see ChangeJournalReader.h).
#include "Service/volumes/ChangeJournalReader.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/volumes/CSearchIndex.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/change_records.h"
#include "platform/nt_file.h"

#include <algorithm>
#include <new>

namespace {

constexpr ULONGLONG kWantedJournalSize = 0x1000000;  // 16 MB
// Bounds of a thread's read buffer, 128 KB and 1 MB. ThreadMain picks a size between them from the
// journal's allocation delta.
constexpr std::size_t kSmallestReadBuffer = 0x20000;
constexpr std::size_t kLargestReadBuffer = 0x100000;
// The filter sent with each read. Changes with other reasons are passed over by the journal, so a
// read can move the position forward without returning a record. Object ID changes are asked for
// too, though ProcessBatch logs them as unhandled.
constexpr DWORD kReasonMask = USN_REASON_FILE_CREATE | USN_REASON_FILE_DELETE | USN_REASON_RENAME_NEW_NAME |
                              USN_REASON_OBJECT_ID_CHANGE;
// A read waits this long for a record (100-nanosecond units) before the
// thread looks at the stop request again; a stop also ends the wait.
constexpr ULONGLONG kReadWait = 1000000;
// The pause before a thread sets up its journal again; a stop request cuts it short.
constexpr DWORD kRetryWaitMs = 10000;
constexpr DWORD kFolderAttribute = 0x10;
constexpr DWORD kDefaultReaderThreads = 2;

std::string Hex64(ULONGLONG value) {
    char text[24];
    // The prefix, sixteen digits and the terminator take 19 of the 24 characters. Zero padding
    // gives every value the same width: 0x1234 becomes 0x0000000000001234.
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

// Opens an item by file index below a volume's root. Most records name
// items of no volume at all (the journal covers the whole file system), so
// a failure here is expected and not logged.
HANDLE OpenIndexBelow(HANDLE root, ULONGLONG index, NTSTATUS* status) {
    // With FILE_OPEN_BY_FILE_ID the name is the raw 8 bytes of the index, not text. Four 16-bit
    // units hold them exactly, and there is no terminator because the counted string carries its
    // length, in bytes. The root handle tells the system which file system the index belongs to.
    char16_t name[4];
    std::memcpy(name, &index, sizeof index);
    UNICODE_STRING counted;
    counted.Buffer = name;
    counted.Length = counted.MaximumLength = sizeof index;
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = root;
    attributes.ObjectName = &counted;
    attributes.Attributes = 0;
    IO_STATUS_BLOCK io;
    HANDLE handle = nullptr;
    *status = NtCreateFile(&handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                           FILE_OPEN_BY_FILE_ID | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
    return NT_SUCCESS(*status) ? handle : INVALID_HANDLE_VALUE;
}

}  // namespace

// ---- the list ----

ChangeJournalReaderList::~ChangeJournalReaderList() { StopReaders(); }

// Volumes on the same drive share one reader, since a drive has one journal. The first volume of a
// drive creates the reader, later ones only join it. When the drive cannot be found, the index is
// left without a reader and the caller is not told.
void ChangeJournalReaderList::AddIndex(CSearchIndex& index) {
    WString drive;
    DWORD error = 0;
    if (!GetVolumePathName(index.GetVolumePath(), &drive, &error)) {
        QVLOG(Search, Error, "Failed to find the file system of volume '%s' (error code = %d); its index will not "
                             "follow changes\n",
              Utf16ToUtf8(index.GetVolumeName()).c_str(), static_cast<int>(error));
        return;
    }
    ChangeJournalReader* reader = nullptr;
    {
        // Search and creation happen under one lock, so two volumes added at the same time cannot
        // make two readers for one drive. The constructor starts threads while the lock is held;
        // that is no deadlock, as they wait on mStateMutex and do not take this one.
        std::lock_guard<std::mutex> lock(mListMutex);
        for (const auto& existing : mReaders) {
            if (existing->GetDrive() == drive) {
                reader = existing.get();
            }
        }
        if (reader == nullptr) {
            mReaders.push_back(std::make_unique<ChangeJournalReader>(*this, drive));
            reader = mReaders.back().get();
        }
    }
    // Readers live until the list stops them: the pointer stays good.
    reader->AddIndex(index);
}

// Takes the list's mListMutex and then the reader's own lock of the same name, in that order.
// Reader threads call into an index only under the reader's lock, so once the slot is emptied the
// reader makes no further calls to this index. The call may therefore wait for a record being
// dispatched.
void ChangeJournalReaderList::RemoveIndex(CSearchIndex& index) {
    std::lock_guard<std::mutex> lock(mListMutex);
    for (const auto& reader : mReaders) {
        if (reader->RemoveIndex(index)) {
            return;
        }
    }
}

// Threads created earlier sleep in WaitForStart until this call, so volumes can be added before
// any record is read. Readers added later find mStarted set and begin at once.
void ChangeJournalReaderList::StartReaders() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    mStarted = true;
    mStopping = false;
    mStateChanged.notify_all();
}

// The stop flag comes first, because threads waiting for the start or between two attempts sleep
// on mStateChanged, which cancelling a journal read does not wake. Joining under mListMutex works
// because the threads use only the list's state functions, and those take mStateMutex. The flags
// are reset at the end, when no thread is left that could miss the stop, so the list can be filled
// and started again.
void ChangeJournalReaderList::StopReaders() {
    {
        std::lock_guard<std::mutex> lock(mStateMutex);
        mStopping = true;
        mStateChanged.notify_all();
    }
    std::vector<std::unique_ptr<ChangeJournalReader>> readers;
    {
        std::lock_guard<std::mutex> lock(mListMutex);
        for (const auto& reader : mReaders) {
            reader->StopThreads();
        }
        readers.swap(mReaders);
    }
    readers.clear();  // each closes its journal
    std::lock_guard<std::mutex> lock(mStateMutex);
    mStarted = false;
    mStopping = false;
}

bool ChangeJournalReaderList::WaitForStart() {
    std::unique_lock<std::mutex> lock(mStateMutex);
    mStateChanged.wait(lock, [this] { return mStarted || mStopping; });
    // A stop wins over a start: when both flags are set the thread ends without touching the
    // journal.
    return !mStopping;
}

bool ChangeJournalReaderList::IsStopping() {
    std::lock_guard<std::mutex> lock(mStateMutex);
    return mStopping;
}

bool ChangeJournalReaderList::WaitForStop(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(mStateMutex);
    // Returns true as soon as a stop is requested, or at once if it already was, and false when
    // the time runs out first.
    return mStateChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return mStopping; });
}

// ---- one reader ----

ChangeJournalReader::ChangeJournalReader(ChangeJournalReaderList& list, const WString& drive)
    : mList(list), mDrive(drive) {
    DWORD error = 0;
    mVolume = OpenChangeJournalVolume(drive, &error);
    if (mVolume == nullptr) {
        QVLOG(Search, Error, "Failed to open file handle for drive '%s' (error code = %d)\n", DriveText().c_str(),
              static_cast<int>(error));
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"Failed to open file handle for drive '%ls' (error code = %d)",
                              mDrive.c_str(), static_cast<int>(error));
    }
    DWORD threads = kDefaultReaderThreads;
    if (gServiceQVNService != nullptr) {
        mNextUSN = static_cast<USN>(gServiceQVNService->GetChangeJournalNextUSN(mDrive));
        gServiceQVNService->GetChangeJournalReaderThreads(&threads);
    }
    // The stored position begins equal to the read position, so StorePosition writes only when a
    // batch gets beyond it. Both are set before the first thread is created, because a thread may
    // run at once if the list has already been started.
    mStoredUSN = mNextUSN;
    // Whatever the setting says, a drive gets two to five threads: 1 becomes 2 and 9 becomes 5.
    // With at least two, one can wait in the journal while another processes a batch.
    threads = std::clamp<DWORD>(threads, 2, 5);
    for (DWORD i = 0; i < threads; ++i) {
        try {
            mThreads.emplace_back([this] { ThreadMain(); });
        } catch (const std::system_error& failure) {
            // A failed creation is not fatal: the loop goes on, and the reader works with the
            // threads it did get.
            QVLOG(Search, Error, "Failed to create change journal reader thread for drive '%s' (error code = %d)\n",
                  DriveText().c_str(), failure.code().value());
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Failed to create change journal reader thread for drive '%ls' (error code = %d)",
                                  mDrive.c_str(), failure.code().value());
        }
    }
}

ChangeJournalReader::~ChangeJournalReader() { StopThreads(); }

// Needs the list's stop flag to be set already; otherwise a thread outside a journal read would
// not end and the join would block. Cancelling first wakes a thread that waits inside a read. A
// second call, from the destructor after StopReaders, finds mThreads empty and joins nothing.
void ChangeJournalReader::StopThreads() {
    if (mVolume != nullptr) {
        mVolume->Cancel();
    }
    for (std::thread& thread : mThreads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    mThreads.clear();
}

std::string ChangeJournalReader::DriveText() const { return Utf16ToUtf8(mDrive); }

void ChangeJournalReader::AddIndex(CSearchIndex& index) {
    // Only the volumes' folders matter to the indexes: the journal may then
    // leave the rest of the file system alone.
    if (mVolume != nullptr) {
        mVolume->AddFolderOfInterest(index.GetVolumePath());
    }
    std::lock_guard<std::mutex> lock(mListMutex);
    for (CSearchIndex*& slot : mIndexes) {
        // Slots emptied by RemoveIndex are reused, so the table does not grow as volumes come and
        // go. Every loop over mIndexes has to expect null.
        if (slot == nullptr) {
            slot = &index;
            return;
        }
    }
    mIndexes.push_back(&index);
}

bool ChangeJournalReader::RemoveIndex(CSearchIndex& index) {
    std::lock_guard<std::mutex> lock(mListMutex);
    for (CSearchIndex*& slot : mIndexes) {
        // The search ends at the first match, so an index must be added once only. False tells the
        // list to try the next reader.
        if (slot == &index) {
            slot = nullptr;
            return true;
        }
    }
    return false;
}

void ChangeJournalReader::ReindexAll() {
    std::lock_guard<std::mutex> lock(mListMutex);
    // Cleared first, so that the flag afterwards reflects this round alone. It is set again when
    // an index refuses because a rebuild is already running: that rebuild may have passed the
    // places where changes were lost, so a further one is needed. Refusals for other reasons are
    // not remembered.
    mReindexPending = false;
    for (CSearchIndex* index : mIndexes) {
        BYTE result = eReindexResult_Started;
        if (index != nullptr && !index->RequestReindex(&result) && result == eReindexResult_AlreadyRunning) {
            mReindexPending = true;
        }
    }
}

// Called before each journal read, which makes it a poll for the end of running rebuilds. It asks
// again only when no index of the drive is still enumerating, and then asks all of them, not just
// the one that refused.
void ChangeJournalReader::RetryReindex() {
    {
        std::lock_guard<std::mutex> lock(mListMutex);
        if (!mReindexPending) {
            return;
        }
        for (CSearchIndex* index : mIndexes) {
            if (index != nullptr && !index->IsEnumerationDone(0)) {
                return;  // a rebuild still runs: ask once it is over
            }
        }
    }
    // Called after the block above has released mListMutex, because ReindexAll takes the same lock
    // and std::mutex cannot be locked twice by one thread.
    ReindexAll();
}

// Each pass sets up the journal, sizes the buffer, compares the journal's ID with the stored one
// and then stays in ReadLoop. Only a journal that is being deleted leads to another pass, after a
// pause; a stop or another failure ends the thread. A drive whose volume could not be opened ends
// here as well, since SetUpJournal then fails without asking for a retry.
void ChangeJournalReader::ThreadMain() {
    const std::string drive = DriveText();
    QVLOG(Search, Info, "A Change journal reader thread for logical drive '%s' has been started\n", drive.c_str());
    std::vector<BYTE> buffer;
    bool run = mList.WaitForStart();
    while (run) {
        USN_JOURNAL_DATA data{};
        bool retry = false;
        if (SetUpJournal(&data, &retry)) {
            // Twice the allocation delta, kept within the bounds: a delta of 0x40000 gives
            // 0x80000, a delta of 0 gives 0x20000, and 0x800000 gives 0x100000. The inner minimum
            // comes before the doubling, so a huge delta cannot overflow.
            const std::size_t size =
                std::clamp<std::size_t>(static_cast<std::size_t>(2 * std::min<ULONGLONG>(data.AllocationDelta, kLargestReadBuffer)),
                                        kSmallestReadBuffer, kLargestReadBuffer);
            try {
                buffer.resize(size);
            } catch (const std::bad_alloc&) {
                QVLOG(Search, Error, "Failed to allocate change journal read buffer for drive '%s'\n", drive.c_str());
                AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"Failed to allocate change journal read buffer for drive '%ls'",
                                      mDrive.c_str());
                break;
            }
            // Has to precede ReadLoop: a position that belongs to another journal must be reset
            // before the first read uses it.
            CheckJournalIdentity(data);
            retry = ReadLoop(data, buffer) == eRead_Retry;
        }
        if (!retry) {
            break;
        }
        if (mList.WaitForStop(kRetryWaitMs)) {
            QVLOG(Search, Info, "Change journal reader thread for drive '%s' was requested to shut down\n", drive.c_str());
            break;
        }
        QVLOG(Search, Info, "Change journal reader thread for drive '%s' will attempt to reinitialize\n", drive.c_str());
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                              u"Change journal reader thread for drive '%ls' will attempt to reinitialize", mDrive.c_str());
    }
    QVLOG(Search, Info, "A Change journal reader thread for logical drive '%s' is done\n", drive.c_str());
}

// Leaves the journal's current data in *data and returns true, or returns false with *retry
// telling whether waiting can help. A missing journal is created, one smaller than 16 MB is given
// that size, and a larger one is left as it is. Each thread of the drive goes through this on its
// own; one that comes after a successful resize finds the size sufficient.
bool ChangeJournalReader::SetUpJournal(USN_JOURNAL_DATA* data, bool* retry) {
    const std::string drive = DriveText();
    auto query = [&] {
        DWORD returned = 0;
        return mVolume == nullptr ? ERROR_INVALID_HANDLE
                                  : mVolume->Control(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, data, sizeof *data, &returned);
    };
    DWORD error = query();
    if (error == ERROR_SUCCESS && data->MaximumSize < kWantedJournalSize) {
        QVLOG(Search, Info, "Change journal for logical drive '%s' will be resized to %d bytes\n", drive.c_str(),
              static_cast<int>(kWantedJournalSize));
    } else if (error != ERROR_SUCCESS) {
        QVLOG(Search, Info,
              "Initial query of change journal for logical drive '%s' failed (error code = %d), will attempt to "
              "recreate\n",
              drive.c_str(), static_cast<int>(error));
    }
    // Both cases use the same control code: on an existing journal FSCTL_CREATE_USN_JOURNAL
    // changes the size, otherwise it makes a new one.
    if (error != ERROR_SUCCESS || data->MaximumSize < kWantedJournalSize) {
        CREATE_USN_JOURNAL_DATA create{kWantedJournalSize, 0};
        DWORD returned = 0;
        error = mVolume == nullptr ? ERROR_INVALID_HANDLE
                                   : mVolume->Control(FSCTL_CREATE_USN_JOURNAL, &create, sizeof create, nullptr, 0,
                                                      &returned);
        if (error != ERROR_SUCCESS) {
            QVLOG(Search, Error, "Failed to create change journal for logical drive '%s' (error code = %d)\n",
                  drive.c_str(), static_cast<int>(error));
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Failed to create change journal for logical drive '%ls' (error code = %d)",
                                  mDrive.c_str(), static_cast<int>(error));
            *retry = error == ERROR_JOURNAL_DELETE_IN_PROGRESS;
            return false;
        }
        QVLOG(Search, Debug, "Created change journal for logical drive '%s'\n", drive.c_str());
        // Asked again because *data still holds the answer from before the creation, or nothing at
        // all if the first query failed.
        error = query();
        if (error != ERROR_SUCCESS) {
            QVLOG(Search, Error, "Failed to query change journal for logical drive '%s' (error code = %d)\n",
                  drive.c_str(), static_cast<int>(error));
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Failed to query change journal for logical drive '%ls' (error code = %d)",
                                  mDrive.c_str(), static_cast<int>(error));
            *retry = error == ERROR_JOURNAL_DELETE_IN_PROGRESS;
            return false;
        }
    }
    QVLOG(Search, Debug,
          "Change journal ID for logical drive '%s' is %s, first USN = %s, lowest valid USN = %s, next USN = %s, "
          "maximum USN = %s, maximum size = %llu, allocation delta = %llu\n",
          drive.c_str(), Hex64(data->UsnJournalID).c_str(), Hex64(data->FirstUsn).c_str(),
          Hex64(data->LowestValidUsn).c_str(), Hex64(data->NextUsn).c_str(), Hex64(data->MaxUsn).c_str(),
          static_cast<unsigned long long>(data->MaximumSize), static_cast<unsigned long long>(data->AllocationDelta));
    return true;
}

// USNs have a meaning only within one journal. When the ID differs from the stored one, the
// position goes back to 0, from where the journal is read from its oldest record. The first thread
// to see the new ID stores it, so with a service present the others find it equal and leave
// without a second rebuild.
void ChangeJournalReader::CheckJournalIdentity(const USN_JOURNAL_DATA& data) {
    bool reindex = false;
    {
        std::lock_guard<std::mutex> lock(mUSNMutex);
        mJournalID = data.UsnJournalID;
        const ULONGLONG stored = gServiceQVNService != nullptr ? gServiceQVNService->GetChangeJournalID(mDrive) : 0;
        if (stored == data.UsnJournalID) {
            return;
        }
        if (gServiceQVNService != nullptr) {
            gServiceQVNService->SetChangeJournalID(mDrive, data.UsnJournalID);
            gServiceQVNService->SetChangeJournalNextUSN(mDrive, 0);
        }
        mNextUSN = 0;
        mStoredUSN = 0;
        // A stored ID of 0 means that none was recorded, so there is no earlier journal whose
        // changes could have been missed and no rebuild is asked for.
        reindex = stored != 0;
    }
    if (!reindex) {
        return;
    }
    QVLOG(Search, Info, "Change journal ID for drive '%s' has changed, reindexing QVNT volumes\n", DriveText().c_str());
    AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE, u"Change journal ID for drive '%ls' has changed, reindexing QVNT volumes",
                          mDrive.c_str());
    QVLOG(Search, Warn, "At startup, USN Journal ID has changed for drive '%s', re-indexing all volumes.\n",
          DriveText().c_str());
    // Runs after mUSNMutex is released. No path in the reader holds mUSNMutex and mListMutex
    // together, so the two need no order; keep it that way.
    ReindexAll();
}

// The drive's threads take turns: one holds mUSNMutex through its whole read and moves mNextUSN on
// before letting go, so the next thread reads the range that follows and no record is handed out
// twice. mVolume is not tested here, because SetUpJournal succeeds only with an open volume.
ChangeJournalReader::ReadOutcome ChangeJournalReader::ReadLoop(const USN_JOURNAL_DATA& data, std::vector<BYTE>& buffer) {
    const std::string drive = DriveText();
    for (;;) {
        if (mList.IsStopping()) {
            QVLOG(Search, Info, "Change journal reader thread for drive '%s' was requested to shut down\n", drive.c_str());
            return eRead_Stop;
        }
        RetryReindex();
        std::unique_lock<std::mutex> lock(mUSNMutex);
        const USN start = mNextUSN;
        // Blocks in the journal until a record comes, the wait ends or the
        // list stops the readers.
        READ_USN_JOURNAL_DATA request{start, kReasonMask, 0, kReadWait, 1, data.UsnJournalID};
        DWORD returned = 0;
        QVLOG(Search, Spew, "Started reading change journal for drive '%s'\n", drive.c_str());
        const DWORD result = mVolume->Control(FSCTL_READ_USN_JOURNAL, &request, sizeof request, buffer.data(),
                                              static_cast<DWORD>(buffer.size()), &returned);
        QVLOG(Search, Spew, "Finished reading change journal for drive '%s'\n", drive.c_str());
        if (result == ERROR_JOURNAL_ENTRY_DELETED) {
            // HandleWrap and the next pass both lock mUSNMutex, so it has to be free before
            // either.
            lock.unlock();
            HandleWrap(start);
            continue;
        }
        // A successful read that returns fewer than 8 bytes lacks even the next position, so it is
        // handled as a failure and ends the thread.
        if (result != ERROR_SUCCESS || returned < sizeof(USN)) {
            lock.unlock();
            // The result of a cancelled read, so the thread ends without an error in the event
            // log.
            if (result == ERROR_OPERATION_ABORTED) {
                QVLOG(Search, Info, "Change journal reader thread for drive '%s' was requested to shut down\n",
                      drive.c_str());
                return eRead_Stop;
            }
            QVLOG(Search, Error, "Failed to read the change journal for drive '%s' (error code = %d)\n", drive.c_str(),
                  static_cast<int>(result));
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE, u"Failed to read the change journal for drive '%ls' (error code = %d)",
                                  mDrive.c_str(), static_cast<int>(result));
            return result == ERROR_JOURNAL_DELETE_IN_PROGRESS ? eRead_Retry : eRead_Stop;
        }
        USN next = 0;
        // The output begins with the USN to read from next, and the records follow it. Copying
        // avoids relying on the alignment of the byte buffer.
        std::memcpy(&next, buffer.data(), sizeof next);
        const bool advanced = next > start;
        if (advanced) {
            // Moves forward only, and still under the lock, so the next thread starts where this
            // batch ends.
            mNextUSN = next;
        }
        // The batch is processed outside the lock, so that the drive's
        // threads read and process batches side by side.
        lock.unlock();
        // With 200 bytes returned, 8 are the next USN and 192 are records; exactly 8 means that no
        // record passed the filter.
        if (returned > sizeof(USN)) {
            ProcessBatch(buffer.data() + sizeof(USN), returned - sizeof(USN), start, next);
        } else if (advanced) {
            QVLOG(Search, Debug,
                  "Change journal read for drive '%s' has completed, no change journal records were returned, but USN "
                  "changed, start USN = %s, next USN = %s\n",
                  drive.c_str(), Hex64(start).c_str(), Hex64(next).c_str());
        } else {
            QVLOG(Search, Spew,
                  "Change journal read for drive '%s' has completed, no change journal records were returned, USN is "
                  "unchanged, start USN = %s, next USN = %s\n",
                  drive.c_str(), Hex64(start).c_str(), Hex64(next).c_str());
        }
        // Also done for a batch without records, so that a range holding only filtered changes is
        // not read again after a restart of the thread.
        if (advanced) {
            StorePosition(next);
        }
    }
}

// Runs without mUSNMutex, so several batches of one drive can be in progress at once, and they may
// finish in another order than they were read. The three counts need not fall from left to right:
// a record that belongs to two indexes counts once as processed and twice as dispatched.
void ChangeJournalReader::ProcessBatch(const BYTE* records, std::size_t size, USN start, USN next) {
    const std::string drive = DriveText();
    QVLOG(Search, Debug, "Read 0x%08lX bytes of records from the change journal for drive '%s' starting from USN %s\n",
          static_cast<unsigned long>(size), drive.c_str(), Hex64(start).c_str());
    DWORD read = 0;
    DWORD processed = 0;
    DWORD dispatched = 0;
    std::size_t badAt = 0;
    const bool whole = WalkChangeRecords(records, size, [&](const SearchIndexChange& change) {
        ++read;
        const bool process = IsProcessedChangeRecord(change.mReason);
        // The reason is a set of bits that can add up over a file's changes. When creation and
        // deletion are both set, the record is treated as a deletion, since the item is gone.
        const bool isDelete = (change.mReason & USN_REASON_FILE_DELETE) != 0;
        if ((change.mReason & USN_REASON_OBJECT_ID_CHANGE) != 0) {
            QVLOG(Search, Info, "Unhandled USN_REASON_OBJECT_ID_CHANGE Change Journal record encountered...\n%s",
                  DescribeChangeRecord(change, isDelete, process).c_str());
        }
        if (!process) {
            QVLOG(Search, Spew, "%s", DescribeChangeRecord(change, false, false).c_str());
            // Leaves the callback for this record only; the walk goes on with the next one.
            return;
        }
        ++processed;
        QVLOG(Search, Debug, "%s", DescribeChangeRecord(change, isDelete, true).c_str());
        DispatchRecord(change, isDelete, &dispatched);
    });
    if (!whole) {
        // The rest of the batch cannot be trusted: what it held is lost, as
        // after a wrap.
        QVLOG(Search, Error,
              "Change journal for drive '%s' returned a malformed record at offset 0x%08lX of a batch of 0x%08lX bytes; "
              "the rest of the batch is skipped and every index on the drive is rebuilt\n",
              drive.c_str(), static_cast<unsigned long>(badAt), static_cast<unsigned long>(size));
        ReindexAll();
    }
    QVLOG(Search, Debug,
          "Change journal reader thread for drive '%s' read %d records, processed %d records, dispatched %d records for "
          "processing to search indices (start USN = %s, new next USN = %s)\n",
          drive.c_str(), static_cast<int>(read), static_cast<int>(processed), static_cast<int>(dispatched),
          Hex64(start).c_str(), Hex64(next).c_str());
}

// The records after `wanted` are gone from the journal, so the only way back to a correct index is
// a rebuild. Reading resumes at the journal's current end. That position is taken before the
// rebuild is requested, so changes made while it runs still arrive as records.
void ChangeJournalReader::HandleWrap(USN wanted) {
    const std::string drive = DriveText();
    USN_JOURNAL_DATA data{};
    DWORD returned = 0;
    const DWORD error = mVolume->Control(FSCTL_QUERY_USN_JOURNAL, nullptr, 0, &data, sizeof data, &returned);
    {
        std::lock_guard<std::mutex> lock(mUSNMutex);
        // Two threads can meet the same wrap, as the lock is free between the failed read and this
        // point. If both wanted 100 and the first has moved the position to 5000, the second sees
        // 5000 and returns; its caller then reads on from there, and only one rebuild is
        // requested.
        if (mNextUSN != wanted) {
            return;  // another thread of the drive met the wrap first
        }
        // When the query fails the end is unknown, and 0 makes the next read begin at the oldest
        // record the journal still has.
        mNextUSN = error == ERROR_SUCCESS ? data.NextUsn : 0;
    }
    if (error == ERROR_SUCCESS) {
        QVLOG(Search, Warn,
              "Drive '%s', ERROR_JOURNAL_ENTRY_DELETED (change journal wrapped) - wanted %s, first valid USN is %s, next "
              "USN is %s, Set our USN to the next USN\n",
              drive.c_str(), Hex64(wanted).c_str(), Hex64(data.FirstUsn).c_str(), Hex64(data.NextUsn).c_str());
    } else {
        QVLOG(Search, Error,
              "Drive '%s', ERROR_JOURNAL_ENTRY_DELETED (change journal wrapped) - Query current USN failed with error %d "
              "(NOT GOOD...), set our USN to CHANGE_JOURNAL_START(0)\n",
              drive.c_str(), static_cast<int>(error));
    }
    // The event is written unless the setting turns it off. The log line and the rebuild below do
    // not depend on the setting.
    DWORD wrapEvents = 1;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetEventLogOnWrap(&wrapEvents);
    }
    if (wrapEvents != 0) {
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                              u"Change journal for drive '%ls' has wrapped, reindexing QVNT volumes. Changes made while "
                              u"the journal was full were lost; a larger journal (ChangeJournal settings) or fewer "
                              u"changes at once avoid this. See the server's documentation on change journal sizes.",
                              mDrive.c_str());
    }
    QVLOG(Search, Warn, "USN Journal has wrapped for drive '%s', re-indexing all volumes.\n", drive.c_str());
    ReindexAll();
}

void ChangeJournalReader::StorePosition(USN next) {
    // Written once the batch that reached `next` has been dispatched, so a
    // stop in the middle of a batch does not skip its rest. Each start of
    // the service makes a new journal, so the stored position only serves
    // within one run (a thread that starts its journal again).
    std::lock_guard<std::mutex> lock(mUSNMutex);
    // Batches can finish out of order. If the one ending at 900 is stored first, the one ending at
    // 500 changes nothing, so the stored position does not go back.
    if (next <= mStoredUSN) {
        return;
    }
    mStoredUSN = next;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->SetChangeJournalNextUSN(mDrive, static_cast<UINT64>(next));
    }
}

// Tries the record against every index of the drive, since the journal does not say which volume
// an item belongs to. The item is opened by its ID, its path is compared with the volume's path,
// and each index it lies within is told of the change.
void ChangeJournalReader::DispatchRecord(const SearchIndexChange& change, bool isDelete, DWORD* dispatched) {
    // A deleted file can no longer be opened by its own ID. Its parent folder is opened instead,
    // and the folder's path shows which volume the file was in.
    const ULONGLONG id = isDelete ? change.mParentReference : change.mFileReference;
    const char* deleteText = isDelete ? "TRUE" : "FALSE";
    bool opened = false;
    NTSTATUS lastStatus = STATUS_SUCCESS;
    // Held for the whole loop, so that RemoveIndex cannot return while one of these calls still
    // uses the index it removes. The drive's threads therefore dispatch one record at a time, even
    // when they process separate batches.
    std::lock_guard<std::mutex> lock(mListMutex);
    for (CSearchIndex* index : mIndexes) {
        if (index == nullptr || id == 0) {
            continue;
        }
        HANDLE handle = OpenIndexBelow(index->GetVolumeRootHandle(), id, &lastStatus);
        if (handle == INVALID_HANDLE_VALUE) {
            continue;
        }
        opened = true;
        WString path;
        const bool within = NTIsNewHandleWithinPath(handle, index->GetVolumePath(), 0, &path, __FILE__, __LINE__);
        // Being outside the volume is normal and still yields a path. An empty path means that the
        // path itself could not be found, and only that is logged as an error.
        if (!within && path.empty()) {
            QVLOG(Search, Error, "\tFor NTFS ID %s on drive '%s', Failed to retrieve full path  (processing a delete = %s)\n",
                  Hex64(id).c_str(), DriveText().c_str(), deleteText);
        }
        // Closed before the result is tested, so that an item outside the volume does not leave
        // its handle open.
        NTCloseHandle(&handle, __FILE__, __LINE__);
        if (!within) {
            continue;
        }
        if (isDelete) {
            index->DeleteRecord(USN_REASON_FILE_DELETE);
        } else {
            index->AddRecordFromChangeRecord(change);
            // Both bits are needed. The path passed on is the one filled in by the check above, so
            // it is the folder's path after the move.
            if ((change.mFileAttributes & kFolderAttribute) != 0 && (change.mReason & USN_REASON_RENAME_NEW_NAME) != 0) {
                // A folder moved in brings a tree the index has never seen.
                index->EnumerateFolder(path);
            }
        }
        ++*dispatched;
    }
    // Reached when no index could open the item. An item that opened but lay outside every volume
    // does not come here.
    if (!opened) {
        // Most records of a file system name items of no volume: those are
        // expected, as are items already gone.
        const DWORD error = NtStatusToWinError(lastStatus);
        // lastStatus is that of the last index tried; each attempt overwrites the one before.
        // Failures that ordinary activity causes go to the Debug level, others to Info, so that
        // they stand out.
        const bool expected = error == 2 || error == 3 || error == 303 || lastStatus == STATUS_INVALID_PARAMETER;
        const std::string line = "\tFor NTFS ID " + Hex64(id) + " on drive '" + DriveText() +
                                 "' failed to open file (error code = " + std::to_string(error) +
                                 "), (processing a delete = " + deleteText + ")\n";
        if (expected) {
            QVLOG(Search, Debug, "%s", line.c_str());
        } else {
            QVLOG(Search, Info, "%s", line.c_str());
        }
    }
}
