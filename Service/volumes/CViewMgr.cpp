// The mapped pages of one index file (see CViewMgr.h).
#include "Service/volumes/CViewMgr.h"

#include "Common/log_entry_points.h"
#include "Service/volumes/CViewMgrContainer.h"
#include "Service/volumes/search_index_format.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <limits>

namespace {

// Tables grow by this many pages at a time.
constexpr std::size_t kTableGrowth = 10;

}  // namespace

// An empty file, or one whose size cannot be read, gets no mapping here; GetView makes one for the
// first page asked for. A mapping that fails is made up for in the same way, so the failure is
// only logged. Registration comes last, because the unmap thread may call in as soon as the
// container knows the manager.
CViewMgr::CViewMgr(ServerDataFile& file) : mFile(file) {
    UINT64 size = 0;
    if (mFile.GetSize(&size) == ERROR_SUCCESS && size != 0) {
        DWORD error = 0;
        mMapping = FileMapping::Create(mFile, IndexFileLengthFor(size), &error);
        if (mMapping == nullptr) {
            QVLOG(Search, Warn, "Failed to create file mapping object, error code = %d\n", static_cast<int>(error));
        }
    }
    CViewMgrContainer::Get().AddViewMgr(this);
}

// RemoveViewMgr takes the container's lock, under which the unmap thread makes its calls, so once
// it returns that thread no longer uses this object. The calling thread must not hold either lock.
CViewMgr::~CViewMgr() {
    UnmapAllViews();
    CViewMgrContainer::Get().RemoveViewMgr(this);
    // A thread whose current view is one of these pages no longer holds it.
    ThreadView& current = CurrentThreadView();
    // Reset, not released: the page is already unmapped, and a later ~StThreadViewScope would
    // otherwise call ReleaseView on a destroyed manager.
    if (current.mManager == this) {
        current = ThreadView();
    }
}

BYTE* CViewMgr::GetView(DWORD page) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (page >= mViews.size()) {
        // Rounds up past the page to a multiple of ten: page 23 gives 30 entries, page 10 gives
        // 20. Both tables grow together, so one bounds check serves both.
        const std::size_t grown = (page / kTableGrowth + 1) * kTableGrowth;
        mViews.resize(grown, nullptr);
        mRefCounts.resize(grown, 0);
    }
    if (mRefCounts[page] == 0) {
        // Widened before multiplying: page 1024 already starts at 4 GB, which 32 bits cannot hold.
        const UINT64 offset = static_cast<UINT64>(page) * kIndexPageSize;
        BYTE* base = nullptr;
        if (mMapping != nullptr && offset + kIndexPageSize <= mMapping->GetSize()) {
            base = CViewMgrContainer::Get().MapView(*mMapping, offset);
            if (base == nullptr) {
                return nullptr;
            }
        } else {
            // The page lies beyond the mapping: a larger one grows the file.
            DWORD error = 0;
            // Kept apart until it exists, so that a failure leaves the old mapping in use.
            auto larger = FileMapping::Create(mFile, offset + kIndexPageSize, &error);
            if (larger == nullptr) {
                QVLOG(Search, Warn, "Failed to create file mapping object, error code = %d\n", static_cast<int>(error));
                return nullptr;
            }
            mMapping = std::move(larger);
            base = CViewMgrContainer::Get().MapView(*mMapping, offset);
            if (base == nullptr) {
                QVLOG(Search, Warn, "Failed to map view of file on the new file mapping object, error code = %d\n",
                      static_cast<int>(GetLastError()));
                return nullptr;
            }
        }
        mViews[page] = base;
        // The manager's own hold. The increment below adds the caller's, so a fresh page leaves
        // with 2 and falls back to 1 when released.
        mRefCounts[page] = 1;
    }
    // One more would wrap the 16-bit count to 0, which reads as not mapped while holders still use
    // the page.
    if (mRefCounts[page] == std::numeric_limits<WORD>::max()) {
        QVLOG(Search, Warn, "Index page %lu has too many holders\n", static_cast<unsigned long>(page));
        return nullptr;
    }
    ++mRefCounts[page];
    return mViews[page];
}

void CViewMgr::ReleaseView(DWORD page) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Stops at 1, the manager's own hold, so a surplus release or a page outside the tables
    // changes nothing.
    if (page < mRefCounts.size() && mRefCounts[page] > 1) {
        --mRefCounts[page];
    }
}

bool CViewMgr::UnmapInactiveView() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t page = 0; page < mRefCounts.size(); ++page) {
        if (mRefCounts[page] != 1) {
            continue;
        }
        if (!CViewMgrContainer::Get().UnmapView(mViews[page])) {
            QVLOG(Search, Warn, "CViewMgr::UnmapInactiveView - Failed to unmap view of file, error code = %d\n",
                  static_cast<int>(GetLastError()));
            return false;
        }
        // Cleared only after a successful unmap, so a page that stays mapped keeps its address and
        // count.
        mViews[page] = nullptr;
        mRefCounts[page] = 0;
        return true;
    }
    if (mRefCounts.empty()) {
        QVLOG(Search, Spew,
              "CViewMgr::UnmapInactiveView - unable to unmap an inactive view because there are no views.  This is "
              "normal.\n");
    } else {
        QVLOG(Search, Spew,
              "CViewMgr::UnmapInactiveView - unable to unmap an inactive view because all %ld views are active or "
              "unmapped.  This is normal.\n",
              static_cast<long>(mRefCounts.size()));
    }
    return false;
}

void CViewMgr::UnmapAllViews() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (std::size_t page = 0; page < mRefCounts.size(); ++page) {
        ASSERT_LOG(mRefCounts[page] <= 1);
        if (mViews[page] == nullptr) {
            continue;
        }
        if (!CViewMgrContainer::Get().UnmapView(mViews[page])) {
            QVLOG(Search, Warn, "Failed to unmap view of file, error code = %d\n", static_cast<int>(GetLastError()));
        }
        mViews[page] = nullptr;
        mRefCounts[page] = 0;
    }
}

WORD CViewMgr::GetRefCount(DWORD page) {
    std::lock_guard<std::mutex> lock(mMutex);
    return page < mRefCounts.size() ? mRefCounts[page] : 0;
}
