// The file indexes one catalog search has returned (see CSearchResultList.h).
#include "Service/volumes/CSearchResultList.h"

namespace {

// The list grows by this many entries at a time.
constexpr std::size_t kGrowth = 100;

}  // namespace

bool CSearchResultList::Contains(UINT64 fileIndex) const {
    const auto low = static_cast<DWORD>(fileIndex);
    const auto high = static_cast<DWORD>(fileIndex >> 32);
    for (std::size_t i = 0; i + 1 < mEntries.size(); i += 2) {
        if (mEntries[i] == low && mEntries[i + 1] == high) {
            return true;
        }
    }
    return false;
}

bool CSearchResultList::Add(UINT64 fileIndex) {
    if (Size() >= kMaxEntries) {
        return false;
    }
    if (mEntries.size() == mEntries.capacity()) {
        mEntries.reserve(mEntries.size() + 2 * kGrowth);
    }
    mEntries.push_back(static_cast<DWORD>(fileIndex));
    mEntries.push_back(static_cast<DWORD>(fileIndex >> 32));
    return true;
}
