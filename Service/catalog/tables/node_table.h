// node_table: a volume's cache of catalog node entries (CatNodeEntry), one
// per file or folder that clients have touched, found by Mac ID, by parent
// folder ID and name ("<parent ID>?<precomposed name>", matched without
// regard to case) and by full path, kept in least-recently-used order.
//
// Invariants, whenever no operation is half done under the table lock:
// - An entry is in the table when it is in all three maps and in the list;
//   the maps hold exactly the list's entries.
// - An entry in the table is not marked for deletion; an entry on the
//   delete queue is marked and is in no map and not in the list.
// - The table holds no reference of its own: an entry's count counts its
//   holders. Entries are freed only with a count of 0, under the lock;
//   references are added only under the lock.
// - The maps own copies of their keys (node_key_map).
//
// Lock order: a thread may hold an entry's access and then take the table
// lock, never the reverse; under the table lock only the non-waiting try
// for modify access is used.
//
// Capacity: every entry is reckoned at 700 bytes of the volume's budget;
// each insertion into a full table evicts at most one idle entry (one
// nobody reads or modifies), so the budget is a soft limit.
//
// Resolution (getCatNodeEntry) walks an AFP path one name at a time,
// refreshes entries that changed on disk according to their dirty state,
// creates missing entries and recognises the 31-character mangled names
// ("Longfilenam#1a2b.txt").
//
// Log lines go to the NodeTable category and begin with "(VOL%08X)".
#pragma once

#include "Service/catalog/tables/node_key_map.h"
#include "Service/catalog/CatNodeEntry.h"
#include "platform/sync.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class node_table {
public:
    enum eAddEntryResult { kSuccess = 0, kFileNotFound = 1, kDuplicateEntry = 2 };
    enum eGetCatNodeEntryState {
        eGotCatNodeEntry = 0,
        eInvalidRequest = 1,
        eFailedToFindCatNodeEntry = 5,
        eShuttingDown = 6,
    };
    enum eCreateCatNodeEntryState {
        eCreateCatNodeEntryStateUnknown = 0,
        eCreatedNewEntry = 1,
        eNewEntryFailedToInitialize = 2,
        eItemNameDoesNotMatchEntryLongName = 3,
        eFailedHexFooNameMatch = 4,
        eMatchedHexFooNameButWrongParentFolder = 5,
        eCreatedNewEntryMatchedHexFooNameAndParentFolder = 6,
        eFullPathIsBad = 7,
        eFoundDuplicateEntry = 8,
        eFoundDuplicateEntryMatchedHexFooNameAndParentFolder = 9,
    };
    static constexpr DWORD kEntrySize = 700;
    static constexpr int kMaxAttempts = 100;
    static constexpr std::size_t kMaxComponentLength = 255;

    explicit node_table(catalog_volume* volume);
    // Waits (5 s at most) for threads inside public operations, empties the
    // table and disposes of the delete queue, waiting one second at most
    // for entries still held; those are freed by their last release.
    ~node_table();
    node_table(const node_table&) = delete;
    node_table& operator=(const node_table&) = delete;

    // ---- public operations ----
    // Resolves (directory ID, name or NUL-separated path) into `holder`
    // (one reference and read access), or leaves it empty. Returns the
    // request's state. With an empty name the ID is the node's own.
    LONG getCatNodeEntry(LONG directoryID, const WString& name, catalog_volume* volume, CatNodeEntryRef& holder);
    void setEntryDirty(const WString& fullPath, LONG state, const char* file, int line);
    void setEntryDirtyByID(LONG id, LONG state, const char* file, int line);
    // Re-reads the budget: rebuilds the maps (emptying the cache) on the
    // first call and when the capacity changes by more than a factor of
    // two; otherwise evicts at most one entry.
    void resizeNodeTable();
    void clearNodeTable();
    bool isLockedByCurrentThread() const;

    // ---- lookups (each adds one reference; null when absent) ----
    CatNodeEntry* getEntryByID(LONG id);
    CatNodeEntry* getEntryByParentIDAndName(LONG parentID, const WString& name, WString& key);
    CatNodeEntry* getEntryByFullPath(const WString& path, bool move);
    // One reference and modify access; null when absent.
    CatNodeEntry* getWritableEntry(LONG id, const WString& name, WString& key);
    CatNodeEntry* getWritableEntryByFullPath(const WString& path);
    // Fills the holder with read access, or leaves it empty.
    void getReadOnlyEntry(CatNodeEntryRef& holder, LONG id, const WString& name, WString& key);

    // ---- insertion and removal ----
    // The caller holds the new entry with read access.
    eAddEntryResult AddEntry(CatNodeEntry* entry, WString& key);
    // Consumes the caller's modify access and one reference.
    void RemoveEntry(CatNodeEntry* entry, const char* file, int line);
    bool isFull(DWORD* count);
    void checkForFull();

    // ---- resolution steps ----
    void doGetCatNodeEntry(LONG id, const WString& name, catalog_volume* volume, CatNodeEntryRef& holder,
                           WString& key);
    LONG doCreateCatNodeEntry(LONG id, const WString& name, catalog_volume* volume, CatNodeEntryRef& holder,
                              WString& key, const WString* mangledName, LONG parentIDToCompare);
    // True when `name` is the mangled name of `entry` under `id`.
    static bool HexFooNameMatches(const WString& name, LONG id, const CatNodeEntry* entry);
    // The ID written in a mangled name: hexadecimal digits after the last
    // "#", up to the last "." after it (0 when there are none).
    static LONG HexFooNameID(const WString& name);

    // ---- keys ----
    static void FormParentIDAndNameStringForEntryFromParentIDAndName(LONG parentID, const WString& name,
                                                                     WString& key);
    static void FormParentIDAndNameStringForEntry(const CatNodeEntry* entry, WString& key);

    // ---- state, for the volume, statistics and tests ----
    LONG GetEntryCount();
    LONG GetDeletedQueueSize();
    LONG GetBucketCount();
    DWORD GetHighWaterCount();
    // Checks the invariants above; false with a description of the first
    // one broken.
    bool CheckIntegrity(std::string* problem);
    static const char* GetCatNodeEntryStateString(LONG state);
    static const char* GetCreateStateAsString(LONG state);
    static const char* GetAddEntryResultAsString(LONG result);

private:
    // Counts the calling thread in while it is inside a public operation.
    class StPublicOperation {
    public:
        explicit StPublicOperation(node_table* table) : mTable(table) {
            std::lock_guard<std::mutex> lock(mTable->mThreadsMutex);
            ++mTable->mNumThreadsUsingNodeTable;
        }
        ~StPublicOperation() {
            std::lock_guard<std::mutex> lock(mTable->mThreadsMutex);
            if (--mTable->mNumThreadsUsingNodeTable == 0) {
                mTable->mThreadsOut.notify_all();
            }
        }
        StPublicOperation(const StPublicOperation&) = delete;
        StPublicOperation& operator=(const StPublicOperation&) = delete;

    private:
        node_table* mTable;
    };
    struct DuplicateCheck {
        bool mFullPathCollision = false;
        bool mIDCollision = false;
        bool mDuplicate = false;
    };

    // Caller holds the lock.
    const CatNodeEntry* GetNodeMapEntryByID(LONG id, const char* file, int line);
    const CatNodeEntry* GetNodeMapEntryByParentIDAndNameString(const WString& key, const char* file, int line);
    const CatNodeEntry* GetNodeMapEntryByParentIDAndNameString(const node_key_map::Prepared& key, const char* file,
                                                               int line);
    const CatNodeEntry* GetNodeMapEntryByFullPath(const WString& path, const char* file, int line);
    const CatNodeEntry* GetNodeMapEntryByFullPath(const node_key_map::Prepared& path, const char* file, int line);
    void ValidateNodeTableLock(const char* file, int line);
    DuplicateCheck CheckForDuplicateEntries(CatNodeEntry* entry, const node_key_map::Prepared& key,
                                            const node_key_map::Prepared& fullPath);
    void MoveToBack(CatNodeEntry* entry);
    void Unlink(CatNodeEntry* entry);
    void deleteOrQueueEntry(CatNodeEntry* entry);
    void deleteNodesFromQueue();
    void removeItemsFromHashmaps();
    void DestroyEntry(CatNodeEntry* entry);
    void WriteStatisticsWhenDue();
    template <typename Lookup, typename SayMarked>
    CatNodeEntry* writableEntry(Lookup lookup, SayMarked sayMarked, const char* how);
    unsigned long Vol() const { return mLogVolume; }
    std::string VolName() const;

    CatNodeEntry* mFront = nullptr;  // least recently used; guarded by mTableLock
    CatNodeEntry* mBack = nullptr;   // most recently used; guarded by mTableLock
    node_key_map mParentIDAndNameNodeMap;              // guarded by mTableLock
    std::unique_ptr<NodeIDToEntryMap> mItemIDNodeMap;  // guarded by mTableLock
    node_key_map mFullPathNodeMap;                     // guarded by mTableLock
    std::deque<CatNodeEntry*> mDeletedQueue;           // guarded by mTableLock
    std::atomic<LONG> mDeletedQueueSize{0};
    std::atomic<DWORD> mMaxSize{0};                    // written under mTableLock
    // The entries filed, as last counted under mTableLock: never fewer than
    // are filed now (only an insertion adds one, and it counts again), so
    // a count the budget holds says the table is not full without the lock.
    std::atomic<DWORD> mFiledCount{0};
    catalog_volume* mVolume;
    unsigned long mLogVolume;
    std::atomic<bool> mShuttingDown{false};
    // Threads inside public operations; the destructor waits for 0.
    std::mutex mThreadsMutex;
    std::condition_variable mThreadsOut;
    LONG mNumThreadsUsingNodeTable = 0;  // guarded by mThreadsMutex
    LONG mBucketCount = 0;               // guarded by mTableLock
    mutable CRITICAL_SECTION mTableLock;
    std::atomic<UINT64> mLastStatisticsTime{0};
    DWORD mHighWaterCount = 0;           // guarded by mTableLock
};
