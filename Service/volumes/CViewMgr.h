// The mapped pages of one index file. Pages are whole 4 MB views, mapped
// for reading and writing, reference-counted: 0 not mapped, 1 mapped and
// idle (held by the manager alone), k > 1 in use by k - 1 holders. A page
// beyond the file's mapping replaces the mapping with one that reaches it,
// which grows the file; views made from the old mapping stay valid.
//
// Idle pages stay mapped, so that repeated searches reuse them, until the
// unmap thread of CViewMgrContainer needs the memory. Offsets are 64-bit:
// every page of a file has its own place.
//
// Threads: any thread may get and release views; the manager's lock
// guards its tables and its mapping.
#pragma once

#include "platform/win_types.h"

#include <memory>
#include <mutex>
#include <vector>

class FileMapping;
class ServerDataFile;

class CViewMgr {
public:
    // Registers with the container; `file` stays the index's.
    explicit CViewMgr(ServerDataFile& file);
    // Unmaps every page (a page still held is logged as a fault and
    // unmapped all the same) and unregisters.
    ~CViewMgr();
    CViewMgr(const CViewMgr&) = delete;
    CViewMgr& operator=(const CViewMgr&) = delete;

    // The page's base, with one more holder; null when it cannot be mapped
    // (logged).
    BYTE* GetView(DWORD page);
    // One holder fewer; the page stays mapped (idle) when none is left.
    void ReleaseView(DWORD page);
    // Unmaps the lowest idle page; false when there is none or the unmap
    // failed.
    bool UnmapInactiveView();
    void UnmapAllViews();
    // The page's reference count (0 when not mapped).
    WORD GetRefCount(DWORD page);

private:
    std::mutex mMutex;
    std::vector<BYTE*> mViews;       // guarded by mMutex; per page, null when not mapped
    std::vector<WORD> mRefCounts;    // guarded by mMutex
    ServerDataFile& mFile;
    std::unique_ptr<FileMapping> mMapping;  // guarded by mMutex; null until a page is asked for
};
