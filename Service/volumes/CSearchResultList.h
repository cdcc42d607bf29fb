// The file indexes one catalog search has already returned to its client,
// so that an item the index holds several records for (a renamed file,
// one moved and moved back) is returned once. A list holds at most
// kMaxEntries indexes; one that is full keeps what it has and stops
// suppressing further repeats. Searches of one index share its lists
// under the index's lock; a list itself has none.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <vector>

class CSearchResultList {
public:
    static constexpr std::size_t kMaxEntries = 2000;

    explicit CSearchResultList(UINT64 now) : mLastUse(now) {}
    bool Contains(UINT64 fileIndex) const;
    // False when the list is full (the index is not added).
    bool Add(UINT64 fileIndex);
    std::size_t Size() const { return mEntries.size() / 2; }
    void Touch(UINT64 now) { mLastUse = now; }
    UINT64 GetLastUse() const { return mLastUse; }

private:
    std::vector<DWORD> mEntries;  // (low, high) pairs
    UINT64 mLastUse;              // tick count
};
