// node_table: the size budget and least-recently-used eviction, removal
// of one entry, the delete queue, clearing, resizing and destruction.
//
// An entry is freed only when its count is 0 under the table lock;
// entries still held when they leave the table wait on the delete queue
// until a later insertion or removal finds them unheld.
#include "Service/catalog/tables/node_table.h"

#include "Common/StCriticalSection.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdint>

namespace {

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// Where unsigned long has 32 bits, as on Windows, the cast keeps only the low half of a 64-bit
// pointer. The result identifies an entry in log lines and must not be turned back into a pointer.
unsigned long Ptr(const void* pointer) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The first limit is for threads still inside public operations. The second is one allowance
// shared by all queued entries in the destructor, spent in sleeps of the third.
constexpr DWORD kThreadsOutWaitMs = 5000;
constexpr DWORD kQueuedEntryWaitMs = 1000;
constexpr DWORD kQueuedEntrySleepMs = 100;
constexpr UINT64 kStatisticsInterval = 600000000ULL;  // 60 s in 100 ns

}  // namespace

// Not a pure query: each call also publishes the count to mFiledCount, raises the high-water mark
// and takes over a changed budget. It takes no lock itself, so the caller must hold the table
// lock. A table that exactly fills its budget is not full: with 7000 bytes, 10 entries (7000)
// still fit and 11 (7700) do not.
bool node_table::isFull(DWORD* count) {
    *count = static_cast<DWORD>(mParentIDAndNameNodeMap.GetSize());
    mFiledCount.store(*count, std::memory_order_relaxed);
    if (*count > mHighWaterCount) {
        mHighWaterCount = *count;
    }
    // Without a volume the budget is 0, so a single entry already makes the table full, while an
    // empty table is not.
    const DWORD budget = mVolume != nullptr ? mVolume->GetMaxNodeTableSize() : 0;
    const DWORD before = mMaxSize.load(std::memory_order_relaxed);
    if (budget != before) {
        // A previous value of 0 means no budget has been taken over yet, so the first reading is
        // not logged as a change.
        if (before != 0) {
            QVLOG(NodeTable, Info, "(VOL%08lX) Max node table changing from %lu to %lu.", Vol(),
                  static_cast<unsigned long>(before), static_cast<unsigned long>(budget));
        }
        mMaxSize.store(budget, std::memory_order_relaxed);
    }
    return *count * kEntrySize > budget;
}

// Evicts at most one entry per call, the least recently used one that nobody reads or modifies. If
// every entry is in use nothing is removed, and the table stays over its budget until a later
// call.
void node_table::checkForFull() {
    // Every entry made asks; most find room. Threads that make entries at
    // once would otherwise queue on the table lock for the answer.
    const DWORD budget = mVolume != nullptr ? mVolume->GetMaxNodeTableSize() : 0;
    // Both tests are needed. A budget that differs from mMaxSize must go through isFull, which is
    // what stores the new one. The count may be out of date, but only on the high side, so the
    // worst result is a needless trip through the lock.
    if (budget == mMaxSize.load(std::memory_order_relaxed) &&
        mFiledCount.load(std::memory_order_relaxed) * kEntrySize <= budget) {
        return;
    }
    // The figures are taken again under the lock, since another thread may have evicted an entry
    // after the test above.
    ST_CRITICAL_SECTION(lock, &mTableLock);
    DWORD count = 0;
    if (!isFull(&count)) {
        return;
    }
    QVLOG(NodeTable, Info,
          "(VOL%08lX) '%s' node_table::checkForFull() ENTERING... Node table is full - will remove %d least recently "
          "used items.",
          Vol(), VolName().c_str(), 1);
    // A full table has at least one entry in the name map, because its size exceeds a budget that
    // cannot be below 0. An empty list here therefore means that list and maps no longer agree.
    if (mFront == nullptr) {
        QVLOG(NodeTable, Error, "(VOL%08lX) '%s' node_table::checkForFull() EXITING... Node Table is full, but front is NULL",
              Vol(), VolName().c_str());
        ASSERT_LOG(mFront != nullptr);
        if (IsNodeTableIntegrityOn()) {
            ReportNodeTableCrash(this, __FILE__, __LINE__);
        }
        return;
    }
    long processed = 0;
    long inaccessible = 0;
    CatNodeEntry* chosen = nullptr;
    // The walk starts at the least recently used end and stops at the first entry that can be had,
    // so a busy old entry is passed over in favour of the next oldest.
    for (CatNodeEntry* entry = mFront; entry != nullptr; entry = entry->mNext) {
        ++processed;
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) '%s' node_table::checkForFull() found entry (0x%08lX) in node table - will try to get modify "
              "access.",
              Vol(), VolName().c_str(), Ptr(entry));
        // Waiting here could deadlock: a thread that holds this entry's access may itself be
        // waiting for the table lock held here. When the try succeeds, the access is kept and
        // handed on to RemoveEntry.
        if (entry->TryToEnterModifyAccess()) {
            if (IsNodeTableIntegrityOn()) {
                ASSERT_LOG(!entry->mMarkedForDeletion.load());
            }
            chosen = entry;
            break;
        }
        ++inaccessible;
    }
    QVLOG(NodeTable, Info, "(VOL%08lX) '%s' node_table::checkForFull() found %ld entries to remove from node table.",
          Vol(), VolName().c_str(), chosen != nullptr ? 1L : 0L);
    if (chosen != nullptr) {
        // RemoveEntry gives back one reference, and the table has none of its own, so one is added
        // for it to consume. An entry nobody else holds goes from 0 to 1 here and back to 0 there,
        // and is then freed.
        chosen->AddRef();
        // The table lock is entered a second time inside this call, which a critical section
        // allows its owning thread. Afterwards the entry may be gone: below, the pointer is only
        // compared with null.
        RemoveEntry(chosen, __FILE__, __LINE__);
    }
    QVLOG(NodeTable, Info,
          "(VOL%08lX) '%s' node_table::checkForFull() node table was full, nodeTable now has %ld items, processed %ld "
          "items, removed %ld items, failed to get access to %ld items, %ld entries in list were NULL",
          Vol(), VolName().c_str(), static_cast<long>(mParentIDAndNameNodeMap.GetSize()), processed,
          chosen != nullptr ? 1L : 0L, inaccessible, 0L);
}

// Takes the entry out of the list and all three maps in one hold of the table lock, then marks it
// and frees or queues it. The caller must not touch the entry afterwards, as it may already be
// freed.
void node_table::RemoveEntry(CatNodeEntry* entry, const char* file, int line) {
    if (entry == nullptr) {
        ASSERT_LOG(entry != 0);
        return;
    }
    if (IsNodeTableIntegrityOn()) {
        ASSERT_LOG(entry->HasModifyAccess());
    }
    // The caller already has modify access, so the lock is taken in the permitted order: entry
    // access first, table lock second.
    ST_CRITICAL_SECTION(lock, &mTableLock);
    const bool fast = IsNodeTableIntegrityOn() && IsNodeTableIntegrityLoggingOn();
    if (fast) {
        LogFastBufferDebug("(VOL%08lX) node_table::RemoveEntry() entering... ID %d entry 0x%08lX (file = '%s', line = "
                           "%d)\n\tpath = '%s'",
                           Vol(), static_cast<int>(entry->GetID()), Ptr(entry), file, line,
                           Narrow(entry->GetFullPathText()).c_str());
    } else {
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) node_table::RemoveEntry() entering... ID %d entry 0x%08lX (file = '%s', line = %d)\n\tpath = "
              "'%s'",
              Vol(), static_cast<int>(entry->GetID()), Ptr(entry), file, line, Narrow(entry->GetFullPathText()).c_str());
    }
    // Entries queued by earlier calls are freed first. The caller's reference keeps this entry
    // from being freed here, even if it is already on the queue itself.
    deleteNodesFromQueue();
    // An entry that is already marked left the list and the maps in an earlier removal or a clear.
    // Only the caller's reference and access remain to be given back, which deleteOrQueueEntry
    // does below.
    if (!entry->mMarkedForDeletion.load()) {
        Unlink(entry);
        // A key is taken out only where it still files this entry: a newer
        // entry that took a key over keeps it.
        const CatNodeEntry* filed = GetNodeMapEntryByParentIDAndNameString(entry->mParentIDAndName, __FILE__, __LINE__);
        QVLOG(NodeTable, Debug, "(VOL%08lX) node_table::RemoveEntry() removing '%s' from parentIDAndName map", Vol(),
              Narrow(entry->mParentIDAndName).c_str());
        if (filed == entry) {
            mParentIDAndNameNodeMap.RemoveKey(entry->mParentIDAndName);
        } else if (IsNodeTableIntegrityOn()) {
            ASSERT_LOG(filed == entry);
        }
        // The lookup uses the path the entry carries now, so it finds the entry only while that is
        // still the path it was filed under.
        filed = GetNodeMapEntryByFullPath(entry->GetFullPathText(), __FILE__, __LINE__);
        QVLOG(NodeTable, Debug, "(VOL%08lX) node_table::RemoveEntry() removing '%s' from FullPath map", Vol(),
              Narrow(entry->GetFullPathText()).c_str());
        if (filed == entry) {
            mFullPathNodeMap.RemoveKey(entry->GetFullPathText());
        } else if (IsNodeTableIntegrityOn()) {
            if (IsNodeTableIntegrityLoggingOn()) {
                if (filed != nullptr) {
                    QVLOG(NodeTable, Error,
                          "(VOL%08lX) node_table::RemoveEntry() ID = %d, entry 0x%08lX (by ID), does not match entry "
                          "0x%08lX (by fullPath)",
                          Vol(), static_cast<int>(entry->GetID()), Ptr(entry), Ptr(filed));
                } else {
                    QVLOG(NodeTable, Error,
                          "(VOL%08lX) node_table::RemoveEntry() ID = %d, entry 0x%08lX, no match found in the FullPath "
                          "map...",
                          Vol(), static_cast<int>(entry->GetID()), Ptr(entry));
                }
            }
            ReportNodeTableCrash(entry, __FILE__, __LINE__);
        }
        filed = GetNodeMapEntryByID(entry->GetID(), __FILE__, __LINE__);
        QVLOG(NodeTable, Debug, "(VOL%08lX) node_table::RemoveEntry() removing %d from ID map", Vol(),
              static_cast<int>(entry->GetID()));
        if (filed == entry) {
            mItemIDNodeMap->RemoveKey(entry->GetID());
        } else if (IsNodeTableIntegrityOn()) {
            ASSERT_LOG(filed == entry);
        }
        QVLOG(NodeTable, Debug, "(VOL%08lX) node_table::RemoveEntry() ID %d entry 0x%08lX REMOVED... (file '%s', line %d)",
              Vol(), static_cast<int>(entry->GetID()), Ptr(entry), file, line);
    }
    // This runs for entries that were already marked too, because the caller's reference and
    // modify access must be returned in either case.
    deleteOrQueueEntry(entry);
}

// Callers hold the table lock. As references are added only under that lock, a count of 0 seen
// there cannot rise again before the delete.
void node_table::DestroyEntry(CatNodeEntry* entry) {
    if (IsNodeTableIntegrityOn()) {
        ASSERT_LOG(entry->GetRefCount() == 0);
    }
    delete entry;
}

// Uses up the caller's reference and modify access, and needs the table lock held. With the caller
// as the only holder the count falls from 1 to 0 and the entry is freed at once; with one more
// holder it falls from 2 to 1 and the entry goes on the queue.
void node_table::deleteOrQueueEntry(CatNodeEntry* entry) {
    if (entry->mMarkedForDeletion.load()) {
        QVLOG(NodeTable, Error,
              "(VOL%08lX) Not removing ID %d (entry 0x%08lX) from memory - it's already been marked for deletion",
              Vol(), static_cast<int>(entry->GetID()), Ptr(entry));
        // The caller's reference and access are still given back: keeping
        // them would block the entry for good.
        entry->Release();
        entry->LeaveModifyAccess();
        return;
    }
    // The mark is set while modify access is still held, so a thread that gets access next finds
    // it already there.
    entry->mMarkedForDeletion.store(true);
    // A count of 0 does not free the entry at this point. Freeing is done under the table lock,
    // which this thread holds, so the entry can still be used on the lines below.
    entry->Release();
    entry->LeaveModifyAccess();
    // The count is read once. It may still fall after that, in which case the entry is queued with
    // no holders and a later pass over the queue frees it.
    const LONG count = entry->GetRefCount();
    if (count > 0) {
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) Not removing ID %d (entry 0x%08lX) from memory yet - refcount is %d - putting on deleted "
              "queue",
              Vol(), static_cast<int>(entry->GetID()), Ptr(entry), static_cast<int>(count));
        mDeletedQueue.push_back(entry);
        mDeletedQueueSize.store(static_cast<LONG>(mDeletedQueue.size()));
    } else {
        QVLOG(NodeTable, Debug, "(VOL%08lX) Removing ID %d (entry 0x%08lX) from memory", Vol(),
              static_cast<int>(entry->GetID()), Ptr(entry));
        DestroyEntry(entry);
    }
}

// Frees the queued entries whose last holder has let go and leaves the others in their order for a
// later call.
void node_table::deleteNodesFromQueue() {
    // The atomic size spares the lock when nothing waits. A 0 read just as another thread queues
    // an entry only postpones the freeing to a later call.
    if (mDeletedQueueSize.load() == 0) {
        return;
    }
    ST_CRITICAL_SECTION(lock, &mTableLock);
    const std::size_t inQueue = mDeletedQueue.size();
    std::size_t deleted = 0;
    for (auto it = mDeletedQueue.begin(); it != mDeletedQueue.end();) {
        CatNodeEntry* entry = *it;
        const LONG count = entry->GetRefCount();
        if (count > 0) {
            ++it;
            continue;
        }
        if (count == 0) {
            QVLOG(NodeTable, Info, "(VOL%08lX) '%s' Removing ID %d (entry 0x%08lX) from deleted queue, refCount = 0",
                  Vol(), VolName().c_str(), static_cast<int>(entry->GetID()), Ptr(entry));
        } else {
            ASSERT_LOG(count == 0);
            QVLOG(NodeTable, Error,
                  "(VOL%08lX) '%s'  Removing ID %d (entry 0x%08lX) from deleted queue, refCount = %ld ( ****  BAD  ****)",
                  Vol(), VolName().c_str(), static_cast<int>(entry->GetID()), Ptr(entry), static_cast<long>(count));
        }
        // The pointer leaves the queue before the entry is destroyed, and erase supplies the
        // iterator for the next round.
        it = mDeletedQueue.erase(it);
        DestroyEntry(entry);
        ++deleted;
    }
    mDeletedQueueSize.store(static_cast<LONG>(mDeletedQueue.size()));
    QVLOG(NodeTable, Info, "\t\t(VOL%08lX) '%s' deleteNodesFromQueue(), numNodesInQueue = %lu, numNodesDeleted = %lu",
          Vol(), VolName().c_str(), static_cast<unsigned long>(inQueue), static_cast<unsigned long>(deleted));
}

// Empties list and maps without asking for access to any entry: those with no references are freed
// at once, while those still held are marked and queued, so their holders can go on using them.
void node_table::removeItemsFromHashmaps() {
    ST_CRITICAL_SECTION(lock, &mTableLock);
    QVLOG(NodeTable, Info, "(VOL%08lX) node_table::removeItemsFromHashmaps() - Removing items from linked list.",
          Vol());
    CatNodeEntry* entry = mBack;
    while (entry != nullptr) {
        // The neighbour is read first, because the links are cleared next and the entry may be
        // freed.
        CatNodeEntry* previous = entry->mPrev;
        entry->mPrev = entry->mNext = nullptr;
        // With the mark set, a holder that later calls RemoveEntry skips the list and the maps,
        // where this entry no longer is.
        entry->mMarkedForDeletion.store(true);
        if (entry->GetRefCount() < 1) {
            QVLOG(NodeTable, Debug, "(VOL%08lX) node_table::removeItemsFromHashmaps - Deleting entry 0x%08lX.", Vol(),
                  Ptr(entry));
            DestroyEntry(entry);
        } else {
            QVLOG(NodeTable, Debug,
                  "(VOL%08lX) node_table::removeItemsFromHashmaps - Adding entry 0x%08lX to deleted queue - ref count "
                  "is %d.",
                  Vol(), Ptr(entry), static_cast<int>(entry->GetRefCount()));
            mDeletedQueue.push_back(entry);
        }
        entry = previous;
    }
    mDeletedQueueSize.store(static_cast<LONG>(mDeletedQueue.size()));
    // From the first entry freed above until the maps are emptied below, the maps still contain
    // pointers to freed entries. The lock must therefore be held across both steps without a gap.
    mFront = mBack = nullptr;
    QVLOG(NodeTable, Info, "(VOL%08lX) node_table::removeItemsFromHashmaps - Clearing hashmaps.", Vol());
    // A cleared table fills again at once: its maps keep their storage.
    mParentIDAndNameNodeMap.RemoveAllKeepingStorage();
    mFullPathNodeMap.RemoveAllKeepingStorage();
    mItemIDNodeMap->RemoveAllKeepingStorage();
    if (IsNodeTableIntegrityOn()) {
        ASSERT_LOG(mParentIDAndNameNodeMap.GetSize() == 0);
        ASSERT_LOG(mFullPathNodeMap.GetSize() == 0);
        ASSERT_LOG(mItemIDNodeMap->GetSize() == 0);
    }
    QVLOG(NodeTable, Info, "(VOL%08lX) node_table::removeItemsFromHashmaps - Complete.", Vol());
}

// Unlike a rebuild in resizeNodeTable, this keeps the bucket count and the maps' storage.
void node_table::clearNodeTable() { removeItemsFromHashmaps(); }

void node_table::resizeNodeTable() {
    // The thread is counted in before the flag is read. The destructor sets the flag before it
    // looks at the count, so a thread is either waited for or sees the flag.
    StPublicOperation guard(this);
    if (mShuttingDown.load()) {
        return;
    }
    const DWORD budget = mVolume != nullptr ? mVolume->GetMaxNodeTableSize() : 0;
    // The maps get a fifth more buckets than the budget has room for entries: 7,000,000 bytes give
    // a capacity of 10,000 and 12,000 buckets.
    const DWORD capacity = budget / kEntrySize;
    const LONG newBuckets = static_cast<LONG>(static_cast<double>(capacity) * 1.2);
    bool rebuild;
    {
        ST_CRITICAL_SECTION(lock, &mTableLock);
        // With 12,000 buckets now, a new figure below 6,000 or above 24,000 rebuilds, while
        // exactly 6,000 or 24,000 does not. The 0.0 only avoids a division by zero. A budget under
        // 700 bytes gives 0 buckets, so the next call rebuilds again.
        const double ratio = mBucketCount == 0 ? 0.0 : static_cast<double>(newBuckets) / mBucketCount;
        rebuild = mBucketCount == 0 || ratio < 0.5 || ratio > 2.0;
        if (rebuild) {
            // The maps are emptied before they get new tables, within the same hold of the lock,
            // so no other thread can file an entry in between.
            removeItemsFromHashmaps();
            mParentIDAndNameNodeMap.InitHashTable(newBuckets);
            mItemIDNodeMap->InitHashTable(newBuckets);
            mFullPathNodeMap.InitHashTable(newBuckets);
            mBucketCount = newBuckets;
            // ServerCompactHeapOnNodeTableResize: the allocator here returns
            // freed blocks by itself; there is no heap to compact.
        }
    }
    // A rebuild leaves the table empty, so only the other case can have something to evict.
    if (!rebuild) {
        checkForFull();
    }
    QVLOG(NodeTable, Debug, "(VOL%08lX) '%s' resizeNodeTable(), newSize = %ld, rebuilt = %d", Vol(),
          VolName().c_str(), static_cast<long>(newBuckets), rebuild ? 1 : 0);
}

void node_table::WriteStatisticsWhenDue() {
    // Asked on every resolve: no clock is read while the line would not be
    // written.
    if (!IsDebugLevelEnabled(eDebugCategory_NodeTable, eDebugLevel_Info)) {
        return;
    }
    const UINT64 now = GetSystemTimeAsUInt64();
    UINT64 last = mLastStatisticsTime.load();
    // A last time of 0 means nothing has been written yet, so the first call writes at once.
    if (last != 0 && now - last < kStatisticsInterval) {
        return;
    }
    // Several threads can find the line due at the same moment. The exchange succeeds only for the
    // one that still finds the old time in place, which gives one line per interval.
    if (!mLastStatisticsTime.compare_exchange_strong(last, now)) {
        return;  // another thread writes it
    }
    // The figures are copied under the lock and formatted after it is released, so logging does
    // not hold up other users of the table.
    LONG entries;
    DWORD highWater;
    LONG queued;
    DWORD budget;
    {
        ST_CRITICAL_SECTION(lock, &mTableLock);
        entries = mParentIDAndNameNodeMap.GetSize();
        highWater = mHighWaterCount;
        queued = static_cast<LONG>(mDeletedQueue.size());
        budget = mMaxSize.load(std::memory_order_relaxed);
    }
    // Sizes are estimates from the 700 bytes reckoned per entry, in units of 1000 bytes and
    // rounded down: 15 entries show as 10 KB.
    LogNodeTableInfo("(VOL%08lX) '%s' node_table::getCatNodeEntry() Node table contains %d entries (~%d KB) - high "
                     "water count is %d, max count is %d.  Deleted queue contains %d entries (~%d KB).",
                     Vol(), VolName().c_str(), static_cast<int>(entries), static_cast<int>(entries * 700 / 1000),
                     static_cast<int>(highWater), static_cast<int>(budget / kEntrySize), static_cast<int>(queued),
                     static_cast<int>(queued * 700 / 1000));
}

// The order matters: turn new callers away, wait for those inside, empty the table, give up the
// queued entries, and delete the critical section last.
node_table::~node_table() {
    LONG inside;
    {
        std::lock_guard<std::mutex> lock(mThreadsMutex);
        inside = mNumThreadsUsingNodeTable;
    }
    QVLOG(NodeTable, Info,
          "(VOL%08lX) node_table::~node_table - Entering node table destructor - waiting for %d threads to finish using "
          "node table",
          Vol(), static_cast<int>(inside));
    // Set before the wait, so that threads arriving from now on turn back instead of starting new
    // work.
    mShuttingDown.store(true);
    {
        std::unique_lock<std::mutex> lock(mThreadsMutex);
        // The predicate is tested before sleeping, so a count that is already 0 needs no
        // notification, and a spurious wake-up does not end the wait.
        if (!mThreadsOut.wait_for(lock, std::chrono::milliseconds(kThreadsOutWaitMs),
                                  [&] { return mNumThreadsUsingNodeTable == 0; })) {
            QVLOG(NodeTable, Error,
                  "(VOL%08lX) node_table::~node_table - Error waiting for threads to get out of node table.  There are "
                  "still %d threads.",
                  Vol(), static_cast<int>(mNumThreadsUsingNodeTable));
        } else {
            QVLOG(NodeTable, Debug,
                  "(VOL%08lX) node_table::~node_table - Threads are finished using node table - beginning destruction "
                  "of member objects",
                  Vol());
        }
    }
    removeItemsFromHashmaps();
    QVLOG(NodeTable, Info, "(VOL%08lX) node_table::~node_table - Removing items from deleted queue.", Vol());
    // One deadline serves the whole queue. If the first entry uses up the full second, the others
    // are checked without any further sleep. The steady clock keeps the limit unaffected by
    // changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueuedEntryWaitMs);
    bool reported = false;
    std::deque<CatNodeEntry*> queue;
    {
        ST_CRITICAL_SECTION(lock, &mTableLock);
        // The queue is moved to a local variable so that the sleeps below happen without the table
        // lock, which a holder may need before it can let go.
        queue.swap(mDeletedQueue);
        mDeletedQueueSize.store(0);
    }
    for (CatNodeEntry* entry : queue) {
        while (entry->GetRefCount() > 0 && std::chrono::steady_clock::now() < deadline) {
            QVLOG(NodeTable, Info,
                  "(VOL%08lX) node_table::~node_table - Entry 0x%08lX still has ref count of %d - sleeping for %d ms.",
                  Vol(), Ptr(entry), static_cast<int>(entry->GetRefCount()), static_cast<int>(kQueuedEntrySleepMs));
            Sleep(kQueuedEntrySleepMs);
        }
        const LONG count = entry->GetRefCount();
        // Only the first entry that outlasts the wait is reported as an error; the debug line
        // below gives the count for every entry.
        if (count > 0 && !reported) {
            reported = true;
            QVLOG(NodeTable, Error, "(VOL%08lX) node_table::~node_table - Error waiting for entry 0x%08lX - ref count is %d.",
                  Vol(), Ptr(entry), static_cast<int>(count));
        }
        QVLOG(NodeTable, Debug,
              "(VOL%08lX) node_table::~node_table - Deleting entry 0x%08lX from deleted queue - ref count is %d.", Vol(),
              Ptr(entry), static_cast<int>(count));
        // An entry still held is freed by its last holder, never under it.
        entry->Disown();
    }
    QVLOG(NodeTable, Info, "(VOL%08lX) node_table::~node_table - Deleting critical sections.", Vol());
    // Every step above that enters this lock has left it again, and nothing after this line may
    // use it.
    DeleteCriticalSection(&mTableLock);
    QVLOG(NodeTable, Info, "(VOL%08lX) node_table::~node_table - Exiting node table destructor.", Vol());
}

// ---------------------------------------------------------------------------
// State

LONG node_table::GetEntryCount() {
    ST_CRITICAL_SECTION(lock, &mTableLock);
    return mParentIDAndNameNodeMap.GetSize();
}

// Reads the atomic copy of the queue's size without the lock, so the value can trail a removal
// that is under way.
LONG node_table::GetDeletedQueueSize() { return mDeletedQueueSize.load(); }

LONG node_table::GetBucketCount() {
    ST_CRITICAL_SECTION(lock, &mTableLock);
    return mBucketCount;
}

// The mark moves only when isFull counts the entries, and clearing the table does not lower it.
DWORD node_table::GetHighWaterCount() {
    ST_CRITICAL_SECTION(lock, &mTableLock);
    return mHighWaterCount;
}

// Stops at the first broken rule and writes the text only then; on success the string is left as
// it was. The lock is held for the whole check, so other threads' table operations wait for it.
bool node_table::CheckIntegrity(std::string* problem) {
    ST_CRITICAL_SECTION(lock, &mTableLock);
    auto fail = [&](const std::string& text) {
        *problem = text;
        return false;
    };
    LONG listed = 0;
    const CatNodeEntry* previous = nullptr;
    for (CatNodeEntry* entry = mFront; entry != nullptr; entry = entry->mNext) {
        ++listed;
        // As the walk starts with a null predecessor, this also requires the front entry to have
        // no back link.
        if (entry->mPrev != previous) {
            return fail("broken back link at ID " + std::to_string(entry->GetID()));
        }
        if (entry->mMarkedForDeletion.load()) {
            return fail("entry in the list is marked for deletion: ID " + std::to_string(entry->GetID()));
        }
        const CatNodeEntry* byKey = GetNodeMapEntryByParentIDAndNameString(entry->mParentIDAndName, __FILE__, __LINE__);
        const CatNodeEntry* byPath = GetNodeMapEntryByFullPath(entry->GetFullPathText(), __FILE__, __LINE__);
        const CatNodeEntry* byID = GetNodeMapEntryByID(entry->GetID(), __FILE__, __LINE__);
        // Pointers are compared, so a different entry filed under the same key counts as a failure
        // as well.
        if (byKey != entry || byPath != entry || byID != entry) {
            return fail("entry not filed under its keys: ID " + std::to_string(entry->GetID()));
        }
        previous = entry;
    }
    // For an empty list both sides must be null.
    if (previous != mBack) {
        return fail("mBack is not the list's last entry");
    }
    // The walk has shown that each listed entry is in all three maps under its own key. Equal
    // sizes then rule out map entries that are missing from the list.
    if (listed != mParentIDAndNameNodeMap.GetSize() || listed != mFullPathNodeMap.GetSize() ||
        listed != mItemIDNodeMap->GetSize()) {
        return fail("maps and list differ in size: list " + std::to_string(listed) + ", names " +
                    std::to_string(mParentIDAndNameNodeMap.GetSize()) + ", paths " +
                    std::to_string(mFullPathNodeMap.GetSize()) + ", IDs " + std::to_string(mItemIDNodeMap->GetSize()));
    }
    // The list was found to have no marked entries and the maps to hold nothing beyond the list,
    // so the mark alone shows that a queued entry is in neither.
    for (CatNodeEntry* entry : mDeletedQueue) {
        if (!entry->mMarkedForDeletion.load()) {
            return fail("queued entry not marked: ID " + std::to_string(entry->GetID()));
        }
    }
    return true;
}
