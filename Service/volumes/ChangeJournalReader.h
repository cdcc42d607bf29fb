// The change-journal readers: one ChangeJournalReader per file system that
// holds an indexed volume, with a few threads that read the file system's
// change journal (platform/change_journal.h) and hand the creations,
// renames and deletes it reports to the catalog-search indexes of the
// volumes on it. All readers hang off one ChangeJournalReaderList, which
// lets their threads begin once every volume has been loaded and ends them
// at service stop; it is the change-reader hook the indexes register with
// (search_index_readers.h).
//
// An item belongs to a volume when it opens by its file index below the
// volume's root and the path of that open handle is the root or lies
// below it, compared exactly and by whole components.
//
// When the journal is new (every start of the service makes a new one),
// wrapped past the reader's position, or lost changes, every index of the
// file system is rebuilt; the rebuilt index takes over from the old one
// only once its build has finished.
#pragma once

#include "Service/volumes/search_index_readers.h"
#include "platform/change_journal.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ChangeJournalReaderList;

class ChangeJournalReader {
public:
    // Opens the journal of the file system mounted at `drive` and starts
    // the reader threads, which wait for the list's start.
    ChangeJournalReader(ChangeJournalReaderList& list, const WString& drive);
    // Stops and waits for the threads.
    ~ChangeJournalReader();
    ChangeJournalReader(const ChangeJournalReader&) = delete;
    ChangeJournalReader& operator=(const ChangeJournalReader&) = delete;

    const WString& GetDrive() const { return mDrive; }
    void AddIndex(CSearchIndex& index);
    // Once this returns no reader thread calls into `index`.
    bool RemoveIndex(CSearchIndex& index);
    // Asks every index on the file system for a rebuild. An index already
    // being rebuilt may have missed the changes that made this one needed,
    // so it is asked again once that rebuild is over (see RetryReindex).
    void ReindexAll();
    // Passes one processed record to the indexes of the volumes holding it.
    void DispatchRecord(const SearchIndexChange& change, bool isDelete, DWORD* dispatched);
    // Ends the threads' reads and waits for the threads.
    void StopThreads();

private:
    enum ReadOutcome { eRead_Stop, eRead_Retry };
    void ThreadMain();
    // Query, and create when too small; false when the thread should end
    // (`*retry` when it may try again later).
    bool SetUpJournal(USN_JOURNAL_DATA* data, bool* retry);
    void CheckJournalIdentity(const USN_JOURNAL_DATA& data);
    ReadOutcome ReadLoop(const USN_JOURNAL_DATA& data, std::vector<BYTE>& buffer);
    void ProcessBatch(const BYTE* records, std::size_t size, USN start, USN next);
    void HandleWrap(USN wanted);
    // Writes the position a finished batch reached, never going back.
    void StorePosition(USN next);
    // Asks again the indexes whose rebuild was refused as already running.
    void RetryReindex();
    std::string DriveText() const;

    ChangeJournalReaderList& mList;
    const WString mDrive;  // the mount point of the file system
    std::unique_ptr<ChangeJournalVolume> mVolume;

    std::mutex mUSNMutex;
    USN mNextUSN = 0;         // guarded by mUSNMutex: the next position to read
    USN mStoredUSN = 0;       // guarded by mUSNMutex: the position last written to the registry
    ULONGLONG mJournalID = 0; // guarded by mUSNMutex

    std::mutex mListMutex;
    std::vector<CSearchIndex*> mIndexes;  // guarded by mListMutex; null slots are reused
    bool mReindexPending = false;          // guarded by mListMutex

    std::vector<std::thread> mThreads;
};

class ChangeJournalReaderList final : public SearchIndexChangeReaders {
public:
    ChangeJournalReaderList() = default;
    ~ChangeJournalReaderList() override;

    void AddIndex(CSearchIndex& index) override;
    void RemoveIndex(CSearchIndex& index) override;
    // Lets every reader thread begin.
    void StartReaders() override;
    // Ends every reader thread and closes the journals; a later start (the
    // service started again in the same process) begins afresh.
    void StopReaders() override;

    // ---- for the reader threads ----
    // Waits until the readers may begin; false when they are to stop.
    bool WaitForStart();
    bool IsStopping();
    // Waits up to `milliseconds`; true when the readers are to stop.
    bool WaitForStop(DWORD milliseconds);

private:
    std::mutex mListMutex;
    std::vector<std::unique_ptr<ChangeJournalReader>> mReaders;  // guarded by mListMutex

    std::mutex mStateMutex;
    std::condition_variable mStateChanged;  // with mStateMutex
    bool mStarted = false;                  // guarded by mStateMutex
    bool mStopping = false;                 // guarded by mStateMutex
};
