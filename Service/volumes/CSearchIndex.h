// The catalog-search index of one volume: a file that lists every file and
// folder below the volume root by its name and 64-bit file index
// (search_index_format.h), so that a catalog search by name scans the
// file instead of walking the folder tree.
//
// The index is append-only. A record is never removed or rewritten, except
// that a search zeroes the file index of a record it finds stale; deletes
// and renames only raise a counter, and when too many records are stale
// the index asks its volume for a rebuild. The file is built by an
// enumeration thread from the volume root, kept across restarts (its
// header is written when the object goes, read when it is initialised,
// and a header or file that does not agree makes a rebuild), and grows
// through mapped pages (CViewMgr).
//
// Where the file lies: the volume's configured index folder, else the
// server's default one, else the volume root (the file's name is then one
// of the server's own names inside the volume, which no client reaches).
//
// Appends and searches run at the same time. Space for a record is
// reserved under the position lock and written outside it into a mapped
// page; the record's length word is written last, with release order, so
// a search that reads a length (acquire) sees the whole record. A search
// reads a candidate's file index, and zeroes a stale one, under the
// index's own short lock (a record's file index is only 2-byte aligned,
// so no single atomic store covers it). The object is not destroyed while
// a search is inside it: destruction waits until every search that
// entered has left.
//
// The object deletes only the file it created or opened itself.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "Service/volumes/search_index_format.h"
#include "Service/volumes/search_index_readers.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class afp_volume;
class catalog_session;
class CIndexEnumerator;
class CSearchResultList;
class CViewMgr;
class ServerDataFile;
struct CatSearchCriteria;
namespace bytes {
class Writer;
}

// A search that could not register runs unregistered.
constexpr DWORD kSearchNotRegistered = 0xFFFFFFFF;

class CSearchIndex {
public:
    // Resolves the index folder and the file's path; logs it.
    CSearchIndex(afp_volume* volume, const WString& fileName);
    // Waits for the searches inside, removes the index from the change
    // readers, stops the enumerators, unmaps, writes the header, closes
    // the file and deletes it when asked to.
    ~CSearchIndex();
    CSearchIndex(const CSearchIndex&) = delete;
    CSearchIndex& operator=(const CSearchIndex&) = delete;

    // Opens the index, or builds it anew when its header or size does not
    // agree, and registers it with the change readers. False when no file
    // can be had (logged, with an event).
    bool Initialize();
    // Marks the file for deletion when `deleteFile`, and stops the main
    // enumeration. False when the object was never initialised.
    bool Shutdown(bool deleteFile);

    // ---- records ----
    // A record of the item with `fileIndex` and `name` (`length` units) in
    // the folder with `folderIndex` (0: not known).
    bool AddRecord(UINT64 fileIndex, UINT64 folderIndex, const char16_t* name, DWORD length);
    // A record for a change the journal reported; a rename is also counted
    // as a stale record.
    bool AddRecordFromChangeRecord(const SearchIndexChange& change);
    // Counts one stale record (kChangeReason_FileDelete or
    // kChangeReason_RenameNewName); may ask for a rebuild.
    bool DeleteRecord(DWORD reason);
    // Starts an enumeration of a folder tree moved into the volume.
    bool EnumerateFolder(const WString& path);
    // Asks the volume to rebuild this index; `result` (when given)
    // receives the manager's answer (eReindexResult).
    bool RequestReindex(BYTE* result = nullptr);
    // True when no build runs or it ends within `milliseconds`.
    bool IsEnumerationDone(DWORD milliseconds);

    // ---- the enumeration (CSearchIndexEnumPath.cpp) ----
    // Adds a record for every item below `folder` (and below its child
    // `child` when given), children before their folder. False when the
    // top folder cannot be listed or `stop` was set (then the file is
    // marked for deletion: the index is incomplete). A folder whose listing
    // fails part way marks the file too, and the walk goes on.
    bool EnumPath(const WString& folder, const WString* child, DWORD* count, Event& stop);
    // A build that ended early (stopped, or by an exception) or missed
    // items: the file does not outlive the object, so the next start
    // builds the index anew.
    void MarkIncomplete() { mDeleteFile.store(true); }

    // ---- searches (CSearchIndexSearch.cpp) ----
    // Registers the calling search; the slot goes back to Search.
    DWORD EnterSearch();
    // One FPCatSearch call answered from the index: the whole reply in
    // `out`; the search leaves the index before this returns.
    AFPResult Search(const catalog_session* session, const CatSearchCriteria& criteria, bytes::Writer& out,
                     DWORD slot);

    // ---- what others read ----
    const WString& GetVolumePath() const;
    const WString& GetVolumeName() const;
    // The volume root's open handle, which items are opened by file index below.
    HANDLE GetVolumeRootHandle() const;
    const WString& GetIndexFilePath() const { return mFilePath; }
    WORD GetGeneration() const { return mGeneration; }
    UINT64 GetEndOfData() const { return mEndOfData.load(std::memory_order_acquire); }
    DWORD GetTotalRecords() const { return mTotalRecords.load(); }
    DWORD GetDeletedRecords() const { return mDeletedRecords.load(); }
    bool IsInitialized() const { return mViewMgr != nullptr; }

private:
    // The folder the file goes to (see above), logged when it falls back.
    WString ResolveIndexFolder() const;
    bool OpenExisting();
    bool CreateNew();
    // Writes one record into the calling thread's current view.
    bool WriteRecord(UINT64 position, UINT64 fileIndex, UINT64 folderIndex, const char16_t* name, DWORD units);
    void WriteHeader();
    void LeaveSearch(DWORD slot);
    // The file index of the record at `record`, and zeroing it.
    UINT64 ReadFileIndex(const BYTE* record);
    void ZeroFileIndex(BYTE* record);
    // One candidate record: checked against the disk and the criteria,
    // packed into `reply` when it matches. False when the record is stale.
    struct SearchCall;
    void ExamineCandidate(SearchCall& call, BYTE* record, const WString& name);
    // Has the file of a candidate that could not be placed carry the note
    // of the folder its record names; true when it does now.
    bool NoteFolderOfCandidate(UINT64 fileIndex, UINT64 folderIndex);
    DWORD FindOrMakeResultList(DWORD handle, bool* known);
    // Positions this index handed back to clients lately. Each is where a
    // record begins (records never move), so a client that comes back
    // with one needs no walk of its page to prove it.
    bool WasHandedOut(DWORD page, DWORD offset);
    void NoteHandedOut(DWORD page, DWORD offset);
    void SweepResultLists(UINT64 now);
    std::string LogPath() const;

    std::unique_ptr<CViewMgr> mViewMgr;
    afp_volume* mVolume;
    std::atomic<UINT64> mEndOfData{0};        // written under mPosMutex
    std::atomic<DWORD> mTotalRecords{0};
    std::atomic<DWORD> mDeletedRecords{0};
    std::unique_ptr<ServerDataFile> mIndexFile;
    WString mFilePath;                        // the index file's full path
    std::mutex mPosMutex;                     // reservations of record space
    std::atomic<bool> mDeleteFile{false};

    std::mutex mThreadMutex;
    std::condition_variable mThreadsLeft;     // with mThreadMutex
    std::vector<bool> mThreads;               // guarded by mThreadMutex; slots of searches inside

    std::unique_ptr<CIndexEnumerator> mMainEnum;
    std::mutex mEnumMutex;
    std::vector<std::unique_ptr<CIndexEnumerator>> mFolderEnums;  // guarded by mEnumMutex

    std::mutex mResListMutex;
    std::vector<std::pair<DWORD, std::unique_ptr<CSearchResultList>>> mResultLists;  // guarded by mResListMutex
    UINT64 mLastSweep = 0;                                                          // guarded by mResListMutex
    DWORD mNextListHandle;                                                          // guarded by mResListMutex

    std::mutex mFileIndexMutex;               // candidates' file indexes: read and zeroed under it
    static constexpr std::size_t kHandedOutKept = 64;  // more than the searches of one index at a time
    std::mutex mHandedOutMutex;
    std::vector<std::pair<DWORD, DWORD>> mHandedOut;  // (page, offset), guarded by mHandedOutMutex
    std::size_t mNextHandedOut = 0;                   // the slot written next; guarded by mHandedOutMutex
    std::atomic<bool> mReindexRequested{false};
    std::atomic<bool> mCorruptionReported{false};
    std::atomic<DWORD> mAdds{0};
    std::atomic<DWORD> mDeletes{0};
    std::atomic<DWORD> mRenames{0};
    bool mRegistered = false;                 // with the change readers
    const WORD mGeneration;
};
