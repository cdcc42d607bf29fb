// The per-volume open-fork counts (see fork_index_map.h).
#include "Service/catalog/tables/fork_index_map.h"

#include "Common/log_entry_points.h"

// Keeps, for one volume, how many data and resource forks are open per file index, with both
// counts packed into a single 64-bit map value. The public methods take mLock and go through
// LookupLocked; a change unpacks the pair, adjusts one count and stores the whole pair again. An
// entry appears with the first increment and is removed when both counts reach 0, so an index in
// the map has at least one open fork. The volume name serves only to label the log lines.
fork_index_map::fork_index_map(const std::string& volumeName)
    : mVolumeName(volumeName), mMap(CreateHashMap<UINT64, UINT64>()) {}

fork_index_map::~fork_index_map() = default;

// The caller must already hold mLock. Taking it here as well would lock a std::mutex twice on the
// same thread.
bool fork_index_map::LookupLocked(UINT64 fileIndex, UINT64& pair) const { return mMap->Lookup(fileIndex, pair); }

bool fork_index_map::Contains(UINT64 fileIndex) const {
    std::lock_guard<std::mutex> lock(mLock);
    UINT64 pair = 0;
    const bool found = LookupLocked(fileIndex, pair);
    if (found) {
        QVLOG(ForkIndexMap, Debug, "[%s] Fork/index mapping DOES contain index 0x%llX.\n", mVolumeName.c_str(),
              static_cast<unsigned long long>(fileIndex));
    } else {
        QVLOG(ForkIndexMap, Debug, "[%s] Fork/index mapping DOES NOT contain index 0x%llX.\n", mVolumeName.c_str(),
              static_cast<unsigned long long>(fileIndex));
    }
    return found;
}

// An index without an entry counts as 0, the same answer an unknown fork type gets, though only
// the latter is logged as an error. With 2 data forks and 1 resource fork open, eForkType_Both
// gives 3.
LONG fork_index_map::GetForkCount(UINT64 fileIndex, int forkType) const {
    std::lock_guard<std::mutex> lock(mLock);
    UINT64 pair = 0;
    if (!LookupLocked(fileIndex, pair)) {
        return 0;
    }
    switch (forkType) {
        case eForkType_Both:
            return DataCount(pair) + ResourceCount(pair);
        case eForkType_Data:
            return DataCount(pair);
        case eForkType_Resource:
            return ResourceCount(pair);
        default:
            QVLOG(ForkIndexMap, Error, "[%s] Trying to count fork for index 0x%llX, but unknown fork type %d supplied.\n",
                  mVolumeName.c_str(), static_cast<unsigned long long>(fileIndex), forkType);
            return 0;
    }
}

void fork_index_map::IncrementForkCount(UINT64 fileIndex, bool resourceFork) {
    // Held from the lookup to SetAt. Otherwise two threads could both read a data count of 1 and
    // both store 2, losing one open fork.
    std::lock_guard<std::mutex> lock(mLock);
    UINT64 pair = 0;
    if (!LookupLocked(fileIndex, pair)) {
        QVLOG(ForkIndexMap, Debug, "[%s] Creating new fork/index mapping for index 0x%llX.\n", mVolumeName.c_str(),
              static_cast<unsigned long long>(fileIndex));
        // A zero pair makes a new index start from 0 and 0, so the steps below serve new and known
        // indexes alike.
        pair = 0;
    }
    LONG data = DataCount(pair);
    LONG resource = ResourceCount(pair);
    if (resourceFork) {
        ++resource;
        QVLOG(ForkIndexMap, Debug, "[%s] Incremented resource fork count for index 0x%llX - count now %d, %d.\n",
              mVolumeName.c_str(), static_cast<unsigned long long>(fileIndex), static_cast<int>(data),
              static_cast<int>(resource));
    } else {
        ++data;
        QVLOG(ForkIndexMap, Debug, "[%s] Incremented data fork count for index 0x%llX - count now %d %d.\n",
              mVolumeName.c_str(), static_cast<unsigned long long>(fileIndex), static_cast<int>(data),
              static_cast<int>(resource));
    }
    // Both counts are written back, since the map value holds the pair and the unchanged one would
    // otherwise be lost.
    mMap->SetAt(fileIndex, Pack(data, resource));
}

// Each call should match an earlier increment for the same index and fork. An unmatched one is
// logged and changes nothing.
void fork_index_map::DecrementForkCount(UINT64 fileIndex, bool resourceFork) {
    std::lock_guard<std::mutex> lock(mLock);
    UINT64 pair = 0;
    if (!LookupLocked(fileIndex, pair)) {
        QVLOG(ForkIndexMap, Error, "[%s] Trying to remove fork for index 0x%llX, but entry not found.\n",
              mVolumeName.c_str(), static_cast<unsigned long long>(fileIndex));
        return;
    }
    LONG data = DataCount(pair);
    LONG resource = ResourceCount(pair);
    // A reference, so the decrement below changes `data` or `resource` itself, and the log line,
    // the zero test and Pack see the new value.
    LONG& count = resourceFork ? resource : data;
    // The entry can exist for the other fork alone: with counts 1 and 0, releasing a resource fork
    // stops here instead of storing -1.
    if (count <= 0) {
        QVLOG(ForkIndexMap, Error, "[%s] Trying to decrement %s fork count for index 0x%llX, but count is already %d.\n",
              mVolumeName.c_str(), resourceFork ? "resource" : "data", static_cast<unsigned long long>(fileIndex),
              static_cast<int>(count));
        return;
    }
    --count;
    QVLOG(ForkIndexMap, Debug, "[%s] Decremented %s fork count for index 0x%llX - count now %d, %d.\n",
          mVolumeName.c_str(), resourceFork ? "resource" : "data", static_cast<unsigned long long>(fileIndex),
          static_cast<int>(data), static_cast<int>(resource));
    // Removing the entry is what makes Contains answer false after the last close. From counts 1
    // and 0, releasing the data fork gives 0 and 0 and drops the index; from 1 and 1 it stores 0
    // and 1.
    if (data == 0 && resource == 0) {
        QVLOG(ForkIndexMap, Debug,
              "[%s] Removing fork/index mapping for index 0x%llX - data and resource counts are both 0.\n",
              mVolumeName.c_str(), static_cast<unsigned long long>(fileIndex));
        mMap->RemoveKey(fileIndex);
    } else {
        mMap->SetAt(fileIndex, Pack(data, resource));
    }
}
