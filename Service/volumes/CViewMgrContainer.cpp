// The process's keeper of mapped index pages and its unmap thread (see
// CViewMgrContainer.h).
#include "Service/volumes/CViewMgrContainer.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/CViewMgr.h"
#include "Service/volumes/search_index_format.h"
#include "platform/file_mapping.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>

namespace {

// Each thread has its own copy of both, so they need no lock. The counter is the nesting depth of
// the StThreadViewScope objects alive on the thread.
thread_local ThreadView tCurrentView;
thread_local int tViewScopes = 0;

}  // namespace

CViewMgrContainer& CViewMgrContainer::Get() {
    static CViewMgrContainer sContainer;
    return sContainer;
}

// The thread is moved out under the lock but joined after it, because a pass of the thread takes
// mMutex itself and a join under the lock could wait forever. The join also has to happen in this
// body: the request mutex and condition are declared after mUnmapThread, so they would be
// destroyed before the member and the thread still waits on them.
CViewMgrContainer::~CViewMgrContainer() {
    std::jthread thread;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        thread = std::move(mUnmapThread);
    }
    // jthread asks it to stop and waits for it.
}

void CViewMgrContainer::AddViewMgr(CViewMgr* manager) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Also true after RemoveViewMgr has moved the thread out, so the next manager to register
    // starts a new one.
    if (!mUnmapThread.joinable()) {
        mUnmapThread = std::jthread([this](std::stop_token stop) { UnmapThreadProc(stop); });
    }
    const auto freeSlot = std::find(mManagers.begin(), mManagers.end(), nullptr);
    if (freeSlot != mManagers.end()) {
        *freeSlot = manager;
    } else {
        mManagers.push_back(manager);
    }
}

void CViewMgrContainer::RemoveViewMgr(CViewMgr* manager) {
    std::jthread ended;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The slot is emptied, not erased, so the other managers keep their indexes and
        // mNextManager still points to the same place in the round.
        std::replace(mManagers.begin(), mManagers.end(), manager, static_cast<CViewMgr*>(nullptr));
        if (std::all_of(mManagers.begin(), mManagers.end(), [](CViewMgr* m) { return m == nullptr; })) {
            mManagers.clear();
            mNextManager = 0;
            ended = std::move(mUnmapThread);
        }
    }
    // `ended` is asked to stop and waited for here, outside the lock.
}

BYTE* CViewMgrContainer::MapView(const FileMapping& mapping, UINT64 offset) {
    DWORD error = 0;
    auto* base = static_cast<BYTE*>(mapping.MapView(offset, kIndexPageSize, &error));
    if (base == nullptr) {
        QVLOG(Search, Warn, "Failed to map view of file, error code = %d\n", static_cast<int>(error));
        // Set again because the logging above may have changed the thread's last error, which
        // GetView reads for its own message.
        SetLastError(error);
        return nullptr;
    }
    // fetch_add returns the value before the addition, so the page size is added once more to get
    // the new total: the first page gives 0 + 4 MB.
    const UINT64 usage = mUsage.fetch_add(kIndexPageSize) + kIndexPageSize;
    QVLOG(Search, Info,
          "CViewMgrContainer::MapView - current search index memory usage = %llu bytes, max size = %lu.  Notifying "
          "unmap thread that it may want to release some views.\n",
          static_cast<unsigned long long>(usage), static_cast<unsigned long>(GetMaxSearchIndexSize()));
    // The caller, GetView, still holds its manager's lock. The unmap thread needs that lock to
    // look at the new page, and by then the page has its holder and no longer counts as idle.
    RequestUnmap();
    return base;
}

bool CViewMgrContainer::UnmapView(BYTE* base) {
    if (FileMapping::UnmapView(base, kIndexPageSize) != ERROR_SUCCESS) {
        return false;
    }
    const UINT64 usage = mUsage.fetch_sub(kIndexPageSize) - kIndexPageSize;
    QVLOG(Search, Info, "Current search index memory usage = %llu bytes (after unmap)\n",
          static_cast<unsigned long long>(usage));
    return true;
}

void CViewMgrContainer::RequestUnmap() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the thread's test
        // of the flag and its sleep. Several requests before the thread runs merge into one, which
        // is enough because a pass goes on until the usage fits.
        std::lock_guard<std::mutex> lock(mRequestMutex);
        mUnmapRequested = true;
    }
    mRequestChanged.notify_all();
}

bool CViewMgrContainer::UnmapOneView() {
    const std::size_t slots = mManagers.size();
    // Tries each slot at most once per call, starting after the last one tried. With three slots
    // and mNextManager at 2, the order is 2, 0, 1. The caller holds mMutex, so the number of slots
    // cannot change meanwhile.
    for (std::size_t tried = 0; tried < slots; ++tried) {
        if (mNextManager >= slots) {
            mNextManager = 0;
        }
        const std::size_t at = mNextManager++;
        CViewMgr* manager = mManagers[at];
        if (manager == nullptr) {
            QVLOG(Search, Info, "CViewMgrContainer::UnmapOneView - unable to find a view manager at index %ld.\n",
                  static_cast<long>(at));
            continue;
        }
        if (manager->UnmapInactiveView()) {
            QVLOG(Search, Info,
                  "CViewMgrContainer::UnmapOneView - view manager at index %ld successfully unmapped an inactive "
                  "view.\n",
                  static_cast<long>(at));
            return true;
        }
        QVLOG(Search, Info,
              "CViewMgrContainer::UnmapOneView - view manager at index %ld was unable to unmap an inactive view - "
              "proceeding to the next view manager.\n",
              static_cast<long>(at));
    }
    QVLOG(Search, Debug,
          "CViewMgrContainer::UnmapOneView - unable to find a view to unmap in any of the view managers.  This is "
          "expected.\n");
    return false;
}

void CViewMgrContainer::UnmapThreadProc(std::stop_token stop) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mRequestMutex);
            mRequestChanged.wait(lock, stop, [this] { return mUnmapRequested; });
            // Tested before the request, so a stop ends the thread even when a request is pending.
            if (stop.stop_requested()) {
                QVLOG(Search, Info, "Unmapping thread is shutting down\n");
                return;
            }
            // Cleared before the work, so a view mapped during the pass sets it again and causes
            // another pass.
            mUnmapRequested = false;
        }
        long unmapped = 0;
        bool stuck = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // With a maximum of 100 MB and 108 MB in use, two 4 MB pages go and the loop ends at
            // exactly 100.
            while (mUsage.load() > GetMaxSearchIndexSize()) {
                if (!UnmapOneView()) {
                    // No retry is scheduled here. Releasing a view does not signal the thread, so
                    // the next attempt comes with the next mapped view.
                    stuck = true;
                    break;
                }
                ++unmapped;
            }
        }
        const auto usage = static_cast<unsigned long long>(mUsage.load());
        if (unmapped == 0 && !stuck) {
            QVLOG(Search, Debug,
                  "CViewMgrContainer::UnmapThreadProc - no need to unmap any views.  Current search index memory "
                  "usage = %llu bytes\n",
                  usage);
        } else if (!stuck) {
            QVLOG(Search, Info,
                  "CViewMgrContainer::UnmapThreadProc - unmapped %ld view(s).  Current search index memory usage = "
                  "%llu bytes\n",
                  unmapped, usage);
        } else {
            QVLOG(Search, Info,
                  "CViewMgrContainer::UnmapThreadProc - unmapped %ld view(s), but had to stop because no more views "
                  "could be unmapped.  Current search index memory usage = %llu bytes\n",
                  unmapped, usage);
        }
    }
}

ThreadView& CurrentThreadView() { return tCurrentView; }

// The first scope on a thread sees a depth of 0 and becomes the outermost; a nested one sees 1 or
// more and leaves the current view alone, so the pages carry over between nested stretches.
StThreadViewScope::StThreadViewScope() : mOutermost(tViewScopes++ == 0) {
    if (mOutermost) {
        tCurrentView = ThreadView();
    }
}

StThreadViewScope::~StThreadViewScope() {
    --tViewScopes;
    // Gives back the one hold that the thread's current view stands for. The reset then keeps the
    // stale page from being released a second time.
    if (mOutermost && tCurrentView.mManager != nullptr) {
        tCurrentView.mManager->ReleaseView(tCurrentView.mPage);
        tCurrentView = ThreadView();
    }
}
