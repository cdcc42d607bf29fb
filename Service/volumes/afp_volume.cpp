// afp_volume: life cycle (on line, off line), the AFP ID counter, the root
// index and the node table's budget.
#include "Service/volumes/afp_volume.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "Service/volumes/volume_list.h"
#include "platform/last_error.h"
#include "platform/volume_root_options.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

namespace {

// The divisor with which GetMaxNodeTableSize splits the server-wide budget; a value of zero or
// less is taken there to mean that no volume shares it.
std::atomic<LONG> sVolumesSharingBudget{0};

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

}  // namespace

LONG GetVolumesSharingNodeTableBudget() { return sVolumesSharingBudget.load(); }
void AddToVolumesSharingNodeTableBudget(LONG delta) { sVolumesSharingBudget.fetch_add(delta); }

// The ID/index map's view of its volume.
class afp_volume::MapView final : public id_index_map_volume {
public:
    // The pointer is borrowed: the volume owns this view and must outlive it. The map in turn
    // borrows the view, which is why GoOnline makes the view before the map and GoOffline frees it
    // after.
    explicit MapView(afp_volume* volume) : mVolume(volume) {}
    bool IsShuttingDown() const override { return mVolume->IsShuttingDown(); }
    WString GetVolumeName() const override { return mVolume->GetVolumeName(); }
    DWORD GetLogIdentity() const override { return mVolume->GetLogIdentity(); }

private:
    afp_volume* mVolume;
};

// The log identity is the low 32 bits of the object's address, so on a 64-bit build 0x123456780
// logs as 23456780: a label for log lines, not a unique key. A new volume counts as off line from
// the start, and the destructor takes back the same two counters.
afp_volume::afp_volume(const WString& name, const WString& path, USHORT volumeID)
    : mName(name),
      mSecondName(name),
      mConfiguredPath(path),
      mVolumeID(volumeID),
      mLogIdentity(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(this))),
      mForkIndexMap(std::make_unique<fork_index_map>(Utf16ToUtf8(name))),
      mNotificationTracker(std::make_unique<NotificationTracker>()) {
    ConvertToDecomposed(mSecondName);
    IncrementGlobalPerformanceCounter32(ePerfCounter_VolumesTotal);
    IncrementGlobalPerformanceCounter32(ePerfCounter_VolumesOffline);
}

// Going off line comes before the counters, so that the volume leaves the off-line count only once
// it is in that state. GoOffline also runs for a volume that never came on line.
afp_volume::~afp_volume() {
    EndLifecycle();
    GoOffline();
    DecrementGlobalPerformanceCounter32(ePerfCounter_VolumesTotal);
    DecrementGlobalPerformanceCounter32(ePerfCounter_VolumesOffline);
    if (GetServerTracksAllocatedNotificationBuffers()) {
        mNotificationTracker->ReportLeaks(mName);
    }
    QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::~afp_volume() '%s' - deleted\n",
          static_cast<unsigned long>(mLogIdentity), Utf16ToUtf8(mName).c_str());
}

// Each step relies on the one before: the registered root handle feeds the map, the map feeds the
// ID counter and the root's entry, and the node table comes last. A failure can be returned only
// before the map is built, and then leaves no root handle open.
DWORD afp_volume::GoOnline() {
    if (mOnline) {
        return 0;
    }
    // An earlier GoOffline left this true, and the new map would read it through its view as a
    // shut-down in progress.
    mShuttingDown.store(false);
    mRootHandle = NTOpenFileRelative(nullptr, mConfiguredPath, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                     false, __FILE__, __LINE__);
    if (mRootHandle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        QVLOG(AfpVolume, Error, "(VOL%08lX) '%s' could not open the volume's folder '%s' (%lu)\n",
              static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str(), Narrow(mConfiguredPath).c_str(),
              static_cast<unsigned long>(error));
        return error;
    }
    std::string reason;
    if (!NTNativeAPI::RegisterVolumeRoot(mRootHandle, &reason, __FILE__, __LINE__)) {
        // Read before the logging and the close, either of which may replace the thread's last
        // error.
        const DWORD error = GetLastError();
        QVLOG(AfpVolume, Error, "(VOL%08lX) '%s' %s\n", static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str(),
              reason.c_str());
        NTCloseHandle(&mRootHandle, __FILE__, __LINE__);
        // A registration that fails without setting an error must still not return 0, which the
        // caller takes as success.
        return error != 0 ? error : ERROR_NOT_SUPPORTED;
    }
    PassNewItemMask();
    // Clients that may only read leave the items as they were.
    SetVolumeRootReadOnly(mRootHandle, IsReadOnly());
    mRootPath = NTGetFullPathByHandle(mRootHandle, GetDriveLetter(), __FILE__, __LINE__);
    const UINT64 rootIndex = NTGetFileID(mRootHandle, __FILE__, __LINE__);
    mMapView = std::make_unique<MapView>(this);
    {
        std::lock_guard<std::mutex> mapLock(mMapLifetimeLock);
        // Made under the lock a prune holds, so the pointer never changes while a prune uses the
        // map.
        mIDIndexMap = std::make_unique<id_index_map>(mRootHandle, mMapView.get());
    }
    const LONG highest = mIDIndexMap->GetHighestID();
    // The counter is only ever raised. With 5000 as the map's highest ID, a fresh counter of 1024
    // becomes 5000 and the next new ID is 5001; a counter already higher stays, so IDs given out
    // before a restart of the volume are not given out again.
    if (highest > mHighestID.load()) {
        mHighestID.store(highest);
    }
    mRootIndex.store(rootIndex);
    SetRootIndex(rootIndex);
    {
        // Under the list lock: ResizeAllNodeTables reads other volumes' tables.
        ST_CRITICAL_SECTION(listLock, &GetVolumeListLock());
        mNodeTable = std::make_unique<node_table>(this);
    }
    SetOnline(true);
    // Sized only after SetOnline has counted this volume into the budget: before that, the only
    // volume would find a share count of 0 and be granted a size of 0.
    mNodeTable->resizeNodeTable();
    return 0;
}

void afp_volume::GoOffline() {
    // Searches of the index use the node table: the index goes first (kept
    // for the next start unless the caller stopped it another way).
    StopSearchIndexManager(false);
    // Set before mMapLifetimeLock is requested below; otherwise this thread would wait for a
    // running prune to finish its whole pass.
    mShuttingDown.store(true);
    SetOnline(false);
    std::unique_ptr<node_table> table;
    {
        ST_CRITICAL_SECTION(listLock, &GetVolumeListLock());
        // The pointer is swapped out under the list lock, so a thread holding that lock sees
        // either the table or null. The table itself is destroyed after the lock is released,
        // which keeps that work from holding up other volumes.
        table.swap(mNodeTable);
    }
    table.reset();
    {
        // A running prune sees mShuttingDown and ends; the map is freed after it.
        std::lock_guard<std::mutex> mapLock(mMapLifetimeLock);
        mIDIndexMap.reset();
    }
    mMapView.reset();
    if (mRootHandle != INVALID_HANDLE_VALUE) {
        // The registration is looked up by the handle, so it must go while the handle is still
        // open; NTCloseHandle takes the handle's address and the value is not used after it.
        UnregisterVolumeRoot(mRootHandle);
        NTCloseHandle(&mRootHandle, __FILE__, __LINE__);
    }
}

// Makes the root ID and `index` name each other and nothing else. If the map holds 1500 for index
// 0x50 and index 0x40 for the root, and the disk says 0x50, the first pair is removed by index,
// the second by ID, and the root is inserted with 0x50. Without a map nothing happens, so GoOnline
// calls this after loading it.
void afp_volume::SetRootIndex(UINT64 index) {
    if (mIDIndexMap == nullptr) {
        return;
    }
    const LONG existing = mIDIndexMap->GetIDForIndex(index);
    if (existing != id_index_map::kNoID && existing != kAFPID_Root) {
        QVLOG(AfpVolume, Warn,
              "afp_volume::SetRootIndex for volume '%s': root index is 0x%llX but ID %ld is already in the mapping for "
              "that index - fixing.\n",
              Narrow(mName).c_str(), static_cast<unsigned long long>(index), static_cast<long>(existing));
        mIDIndexMap->RemoveByIndex(index);
    }
    const UINT64 current = mIDIndexMap->GetIndexForID(kAFPID_Root);
    if (current == index) {
        return;
    }
    if (current != id_index_map::kNoIndex) {
        QVLOG(AfpVolume, Warn,
              "afp_volume::SetRootIndex for volume '%s': current root index is 0x%llX but index on disk is 0x%llX - "
              "fixing.\n",
              Narrow(mName).c_str(), static_cast<unsigned long long>(current), static_cast<unsigned long long>(index));
        mIDIndexMap->RemoveByID(kAFPID_Root);
    }
    mIDIndexMap->insert(kAFPID_Root, index);
}

UINT64 afp_volume::GetIndexFromID(LONG id) {
    if (mIDIndexMap == nullptr || id == kAFPID_None) {
        return kFileIndex_None;
    }
    const UINT64 index = mIDIndexMap->GetIndexForID(id);
    return index == id_index_map::kNoIndex ? kFileIndex_None : index;
}

// The sum is formed in 64 bits because the atomic counter wraps, while adding 1 to the largest
// LONG would overflow. A previous value of 1024 gives 1025; 0x7FFFFFFF gives 0x80000000, which is
// turned into kAFPID_None. The counter is negative from then on, and the following calls fail at
// the same test.
LONG afp_volume::NewID(UINT64 index) {
    const LONG previous = mHighestID.fetch_add(1);
    const long long next = static_cast<long long>(previous) + 1;
    const LONG id = next > 0x7FFFFFFF ? kAFPID_None : static_cast<LONG>(next);
    if (id <= kAFPID_Root) {
        // The counter has wrapped: an ID of 2 or less, or a negative one,
        // would name the root, the volume or nothing.
        QVLOG(AfpVolume, Error, "we're in a world of pain\n");
        QVLOG(AfpVolume, Error, "(VOL%08lX) '%s' has no AFP IDs left for index 0x%llX\n",
              static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str(), static_cast<unsigned long long>(index));
        return kAFPID_None;
    }
    return id;
}

// No lock spans the lookup and the insert, so two threads may both generate an ID for one index.
// If they draw 1030 and 1031 and 1030 is recorded first, both return 1030; 1031 is spent and
// leaves a gap in the numbering. With `create` false the map and the counter stay untouched.
LONG afp_volume::GetIDFromIndex(UINT64 index, bool create) {
    if (mIDIndexMap == nullptr) {
        return kAFPID_None;
    }
    const LONG found = mIDIndexMap->GetIDForIndex(index);
    if (found != id_index_map::kNoID) {
        return found;
    }
    if (!create) {
        QVLOG(AfpVolume, Debug, "Couldn't find ID for index 0x%llX, but we're not generating new IDs.",
              static_cast<unsigned long long>(index));
        return kAFPID_None;
    }
    const LONG id = NewID(index);
    if (id == kAFPID_None) {
        return kAFPID_None;
    }
    if (mIDIndexMap->insert(id, index)) {
        return id;
    }
    // Another thread recorded the index meanwhile (or the pair was kept but
    // not yet written): the map's answer wins.
    const LONG winner = mIDIndexMap->GetIDForIndex(index);
    if (winner == id) {
        return id;
    }
    if (winner != id_index_map::kNoID) {
        QVLOG(AfpVolume, Info,
              "afp_volume::GetIDFromIndex - generated ID %ld but index 0x%llX was already in the table with ID %ld.",
              static_cast<long>(id), static_cast<unsigned long long>(index), static_cast<long>(winner));
        return winner;
    }
    QVLOG(AfpVolume, Warn, "afp_volume::GetIDFromIndex - couldn't record or find an ID for index 0x%llX.",
          static_cast<unsigned long long>(index));
    return kAFPID_None;
}

// Asks only about the calling thread: a node table locked by another thread still gives true, as
// does a volume without a table.
bool afp_volume::IsSafeToEnterCriticalSection() const {
    return mNodeTable == nullptr || !mNodeTable->isLockedByCurrentThread();
}

// Only stores the figure; an existing table keeps its size until it is next resized. 0 returns the
// volume to its share of the common budget.
void afp_volume::SetCustomNodeTableSize(DWORD bytes) { mCustomNodeTableSize.store(bytes); }

DWORD afp_volume::GetMaxNodeTableSize() const {
    const DWORD custom = mCustomNodeTableSize.load();
    if (custom != 0) {
        return custom;
    }
    const LONG sharing = sVolumesSharingBudget.load();
    // Also keeps the division below from dividing by zero.
    if (sharing <= 0) {
        QVLOG(AfpVolume, Warn, "Request made for max node table size, but there are no volumes!\n");
        return 0;
    }
    // The leading :: picks the server-wide function; without it the name would find this method,
    // which would call itself without end. A budget of 64 MB and 4 sharing volumes give 16 MB
    // each.
    return ::GetMaxNodeTableSize() / static_cast<DWORD>(sharing);
}

void afp_volume::GetCatNodeEntry(LONG id, const WString& name, CatNodeEntryRef& holder) {
    if (mNodeTable == nullptr) {
        // Drops whatever the caller's holder still referred to, so an entry from an earlier lookup
        // is not mistaken for the answer.
        holder.Release();
        return;
    }
    mNodeTable->getCatNodeEntry(id, name, this, holder);
}

void afp_volume::SetEntryDirtyByID(LONG id, LONG state) {
    if (mNodeTable != nullptr) {
        mNodeTable->setEntryDirtyByID(id, state, __FILE__, __LINE__);
    }
}

// False means that no size is kept, and `*size` is then left as it was. The two statics are shared
// by all volumes, so the minute's single log line shows the count of whichever volume made that
// call.
bool afp_volume::GetCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64* size) {
    // At most once a minute, how many sizes the volume keeps; the clock is
    // looked at once in 256 calls, not on every reply that packs a size.
    static std::atomic<DWORD> sLastStats{0};
    static std::atomic<DWORD> sCalls{0};
    const std::size_t kept = mCachedForkSizeCount.load(std::memory_order_acquire);
    if ((sCalls.fetch_add(1, std::memory_order_relaxed) & 0xFF) == 0) {
        const auto now = static_cast<DWORD>(GetCurrentAFPTime(true));
        // The unsigned difference stays right when the clock value wraps, and the exchange lets
        // just one of several threads arriving together write the line.
        if (DWORD last = sLastStats.load(); now - last >= 60 && sLastStats.compare_exchange_strong(last, now)) {
            QVLOG(AfpVolume, Info, "STATS: %d cached fork sizes\n", static_cast<int>(kept));
        }
    }
    if (kept == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mForkSizeLock);
    const auto found = mCachedForkSizes.find({fileIndex, resourceFork});
    if (found == mCachedForkSizes.end()) {
        return false;
    }
    *size = found->second.mSize;
    return true;
}

// Replaces the kept size even with a smaller one, unlike GrowCachedForkSize, and forgets the
// length known to be on disk.
void afp_volume::SetCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64 size) {
    std::lock_guard<std::mutex> lock(mForkSizeLock);
    QVLOG(AfpVolume, Debug, "Add cached fork size of %llu for index 0x%llX, fork %d\n",
          static_cast<unsigned long long>(size), static_cast<unsigned long long>(fileIndex), resourceFork ? 2 : 1);
    // A length set may have cut the file or be kept off the disk: the
    // next read looks.
    mCachedForkSizes[{fileIndex, resourceFork}] = CachedForkSize{size, 0};
    // Stored while the lock is held, so that the counts appear in the same order as the changes to
    // the map.
    mCachedForkSizeCount.store(mCachedForkSizes.size(), std::memory_order_release);
    QVLOG(AfpVolume, Debug, "Added fork size - there are %ld entries in the map.\n",
          static_cast<long>(mCachedForkSizes.size()));
}

// The size never shrinks here: with 8192 kept, a call with 4096 changes nothing and one with 12288
// raises it. A missing entry is created with size 0 and then raised. The length known to be on
// disk stays valid, since growth cuts nothing off.
void afp_volume::GrowCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64 size) {
    std::lock_guard<std::mutex> lock(mForkSizeLock);
    UINT64& cached = mCachedForkSizes[{fileIndex, resourceFork}].mSize;
    cached = std::max(cached, size);
    mCachedForkSizeCount.store(mCachedForkSizes.size(), std::memory_order_release);
}

bool afp_volume::IsCachedForkSizeOnDisk(UINT64 fileIndex, bool resourceFork, UINT64 size) {
    std::lock_guard<std::mutex> lock(mForkSizeLock);
    const auto found = mCachedForkSizes.find({fileIndex, resourceFork});
    // A size of 0 is refused because 0 in mOnDisk means not known and would otherwise pass. With
    // 8192 known on disk, 4096 gives true and 10000 false.
    return found != mCachedForkSizes.end() && found->second.mOnDisk >= size && size != 0;
}

void afp_volume::NoteCachedForkSizeOnDisk(UINT64 fileIndex, bool resourceFork, UINT64 size) {
    std::lock_guard<std::mutex> lock(mForkSizeLock);
    const auto found = mCachedForkSizes.find({fileIndex, resourceFork});
    // Not when the length was set shorter meanwhile: what was looked at is
    // no longer the file.
    if (found != mCachedForkSizes.end() && size <= found->second.mSize) {
        // For a kept size of 4096, a late report of 8192 has been turned away by the test above.
        // The maximum keeps an older, smaller report from lowering what is known.
        found->second.mOnDisk = std::max(found->second.mOnDisk, size);
    }
}

void afp_volume::RemoveCachedForkSizes(UINT64 fileIndex) {
    std::size_t removed = 0;
    {
        // The lock covers only the map: the ID lookup and the node table further down are called
        // without it, so it is never held while they take locks of their own.
        std::lock_guard<std::mutex> lock(mForkSizeLock);
        removed = mCachedForkSizes.erase({fileIndex, false}) + mCachedForkSizes.erase({fileIndex, true});
        mCachedForkSizeCount.store(mCachedForkSizes.size(), std::memory_order_release);
    }
    if (removed == 0) {
        QVLOG(AfpVolume, Debug, "Didn't find fork size for index 0x%llX to remove\n",
              static_cast<unsigned long long>(fileIndex));
        return;
    }
    // The node's cached sizes came from the ones just dropped.
    QVLOG(AfpVolume, Debug, "Removed %d records for index 0x%llX - marking node dirty\n", static_cast<int>(removed),
          static_cast<unsigned long long>(fileIndex));
    // Looks the ID up without creating one, as marking a node is no reason to spend a new ID.
    const LONG id = GetIDFromIndex(fileIndex, false);
    if (id != kAFPID_None) {
        SetEntryDirtyByID(id, kEntryNeedsFullRefresh);
    }
}

void afp_volume::GetCatNodeByParentAndName(LONG parentID, const WString& name, CatNodeEntryRef& holder,
                                           const char* /*file*/, int /*line*/) {
    GetCatNodeEntry(parentID, name, holder);
}
