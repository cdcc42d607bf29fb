// The one keeper of every index file's mapped pages in the process: it
// knows every CViewMgr, counts the memory their mapped 4 MB pages take,
// and runs the unmap thread, which unmaps idle pages (held by their
// manager only) whenever the total passes MaxSearchIndexSize. Pages in use
// are never unmapped: the budget is a target, not a limit.
//
// Each new view wakes the unmap thread; it then unmaps idle pages, one
// manager after the other starting where the last round stopped, until the
// usage is within the budget or no manager has an idle page left. The
// thread runs while any manager is registered.
//
// Each thread also keeps the one page it is appending records to (its
// "current view"), so that consecutive records of one thread map a page
// once: CurrentThreadView().
//
// Locks: the container's lock, then one manager's lock inside it (the
// unmap thread); never the other way round. Mapping a view only counts it
// and signals the thread, which takes no lock the caller may hold.
#pragma once

#include "platform/win_types.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

class CViewMgr;
class FileMapping;

class CViewMgrContainer {
public:
    static CViewMgrContainer& Get();

    // Starts the unmap thread when none runs; the manager takes the first
    // free slot.
    void AddViewMgr(CViewMgr* manager);
    // Empties the manager's slot; the last one ends the unmap thread.
    void RemoveViewMgr(CViewMgr* manager);
    // One page of `mapping` at `offset`, counted; null with the error logged.
    BYTE* MapView(const FileMapping& mapping, UINT64 offset);
    // Unmaps a page made by MapView and uncounts it.
    bool UnmapView(BYTE* base);
    // Bytes of all mapped pages.
    UINT64 GetMemoryUsage() const { return mUsage.load(); }

private:
    CViewMgrContainer() = default;
    ~CViewMgrContainer();
    // With mMutex held: one idle page of some manager unmapped.
    bool UnmapOneView();
    void UnmapThreadProc(std::stop_token stop);
    void RequestUnmap();

    std::mutex mMutex;                  // the container's lock
    std::vector<CViewMgr*> mManagers;   // guarded by mMutex; null slots are free
    std::size_t mNextManager = 0;       // guarded by mMutex
    std::jthread mUnmapThread;          // guarded by mMutex
    std::atomic<UINT64> mUsage{0};

    std::mutex mRequestMutex;                  // a leaf lock
    std::condition_variable_any mRequestChanged;
    bool mUnmapRequested = false;              // guarded by mRequestMutex
};

// The page the calling thread keeps mapped while it appends records.
struct ThreadView {
    CViewMgr* mManager = nullptr;
    DWORD mPage = 0xFFFFFFFF;
    BYTE* mBase = nullptr;
};
ThreadView& CurrentThreadView();

// A stretch of appends on this thread: the outermost scope starts with no
// current view and releases the one it ends with, so that no page stays
// held by a thread between stretches.
class StThreadViewScope {
public:
    StThreadViewScope();
    ~StThreadViewScope();
    StThreadViewScope(const StThreadViewScope&) = delete;
    StThreadViewScope& operator=(const StThreadViewScope&) = delete;

private:
    bool mOutermost;
};
