// The background reset of inherited permissions below a moved folder.
//
// A move keeps an item's entries, so a folder moved elsewhere still
// carries, at every level below it, the entries it inherited from its old
// place. When the server resets permissions on moves, the moved folder
// itself is repaired by the move; what lies below it is walked here on the
// file thread pool at a lowered priority: each item inherits from its
// parent again and keeps its own (not inherited) entries.
//
// Invariants: the walk holds only file-layer handles (no catalog node, no
// volume object), so it may outlive the move that queued it; every entry
// is opened relative to its parent's handle, and a link is never opened
// as its target, so the walk stays inside the moved folder. It ends early,
// with a warning event, when the service stops.
#include "Service/catalog/StCNode.h"

#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_services.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/last_error.h"
#include "platform/seam.h"
#include "platform/thread.h"

#include <cstdint>
#include <memory>

namespace {

// The priority the walk runs at: one step below a normal thread.
constexpr LONG kThreadPriorityBelowNormal = -1;
// How deep below the moved folder the walk goes. It recurses, one level
// of the thread's stack per folder, and a client can make a tree as deep
// as it likes: what lies deeper is left as it is and logged.
constexpr int kMaxInheritDepth = 256;

// What the work item carries: the moved folder, open, and the drive letter
// the file layer's path calls take.
struct InheritWorkItem {
    HANDLE mFolder = INVALID_HANDLE_VALUE;
    char16_t mDriveLetter = 0;
};

// One level of the walk.
struct InheritContext {
    HANDLE mParent = INVALID_HANDLE_VALUE;
    char16_t mDriveLetter = 0;
    int mDepth = 0;              // 1 for the moved folder's own entries
    bool* mCancelled = nullptr;  // shared by every level of one walk
};

std::string PathOf(HANDLE handle, char16_t driveLetter) {
    return Utf16ToUtf8(NTGetFullPathByHandle(handle, driveLetter, __FILE__, __LINE__));
}

bool RecursivelySetInheritCallback(void* context, const FILE_BOTH_DIR_INFORMATION* entry);

// Walks one folder, `depth` levels below the moved one; false when the
// walk was cancelled.
bool SetInheritanceBelow(HANDLE folder, char16_t driveLetter, int depth, bool* cancelled) {
    if (depth > kMaxInheritDepth) {
        QVLOG(StCNode, Warn,
              "StCNode::RecursivelySetInheritance - '%s' lies more than %d folders below the moved folder; its "
              "items keep their permissions\n",
              PathOf(folder, driveLetter).c_str(), kMaxInheritDepth);
        return true;
    }
    InheritContext context;
    context.mParent = folder;
    context.mDriveLetter = driveLetter;
    context.mDepth = depth;
    context.mCancelled = cancelled;
    NTEnumerateDirectory(folder, &RecursivelySetInheritCallback, &context, __FILE__, __LINE__);
    return !*cancelled;
}

bool RecursivelySetInheritCallback(void* contextPointer, const FILE_BOTH_DIR_INFORMATION* entry) {
    auto* context = static_cast<InheritContext*>(contextPointer);
    if (Installed<CatalogServiceState>::Get().IsServiceStopping()) {
        QVLOG(StCNode, Debug,
              "StCNode::RecursivelySetInheritCallback - stopping recursion because service is shutting down.\n");
        *context->mCancelled = true;
        return false;
    }
    const WString name(entry->FileName, entry->FileNameLength / sizeof(char16_t));
    const bool isLink = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (isLink) {
        // A link has no permissions of its own here (the file layer keeps
        // none for it) and its target may lie anywhere: neither is touched.
        QVLOG(StCNode, Debug, "StCNode::RecursivelySetInheritCallback - leaving link '%s\\%s' as it is\n",
              PathOf(context->mParent, context->mDriveLetter).c_str(), Utf16ToUtf8(name).c_str());
        return true;
    }
    // Opened as the entry itself: were it to become a link since the
    // listing, the open would not follow it either.
    HANDLE item = NTOpenFileRelative(context->mParent, name, FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false, false,
                                     false, __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        QVLOG(StCNode, Warn, "StCNode::RecursivelySetInheritCallback - failed to build open handle for '%s'\n",
              (PathOf(context->mParent, context->mDriveLetter) + "\\" + Utf16ToUtf8(name)).c_str());
        return true;
    }
    const bool isDirectory = (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    eACLResetStep failedStep = eACLResetStep_None;
    const LONG error =
        Installed<CatalogSecurityServices>::Get().ResetInheritedACL(context->mParent, item, isDirectory, &failedStep);
    switch (failedStep) {
        case eACLResetStep_None:
            break;
        case eACLResetStep_Read:
            QVLOG(StCNode, Warn, "RecursivelySetInheritCallback - failed to get ACL before fixup for '%s' Error: %d\n",
                  PathOf(item, context->mDriveLetter).c_str(), static_cast<int>(error));
            break;
        case eACLResetStep_Inherit:
            QVLOG(StCNode, Warn, "RecursivelySetInheritCallback - failed to set inherit permissions for '%s'\n",
                  PathOf(item, context->mDriveLetter).c_str());
            break;
        case eACLResetStep_Write:
            QVLOG(StCNode, Warn, "RecursivelySetInheritCallback - failed to set ACL after Fixup for '%s' Error: %d\n",
                  PathOf(item, context->mDriveLetter).c_str(), static_cast<int>(error));
            break;
    }
    // The items below a folder inherit from it whether or not its own
    // reset went through: they are reset from what it carries now.
    bool goOn = true;
    if (isDirectory) {
        goOn = SetInheritanceBelow(item, context->mDriveLetter, context->mDepth + 1, context->mCancelled);
    }
    NTCloseHandle(&item, __FILE__, __LINE__);
    return goOn;
}

// The work item: runs once on a pool thread and frees what it was given.
void RecursivelySetInheritance(DWORD /*errorCode*/, DWORD /*bytes*/, OVERLAPPED* overlapped) {
    std::unique_ptr<InheritWorkItem> work(reinterpret_cast<InheritWorkItem*>(overlapped));
    const LONG previousPriority = GetCurrentThreadPriority();
    if (!SetCurrentThreadPriority(kThreadPriorityBelowNormal)) {
        QVLOG(StCNode, Error, "StCNode::RecursivelySetInheritance - Couldn't set below normal thread priority\n");
    }
    bool cancelled = false;
    if (!SetInheritanceBelow(work->mFolder, work->mDriveLetter, 1, &cancelled)) {
        const WString path = NTGetFullPathByHandle(work->mFolder, work->mDriveLetter, __FILE__, __LINE__);
        QVLOG(StCNode, Warn,
              "StCNode::RecursivelySetInheritance - propogation of inherit permissions was cancelled for '%s'\n",
              Utf16ToUtf8(path).c_str());
        AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                              u"The Quorvant service was shut down while permissions for '%ls' were being reset "
                              u"after a move.  The permissions within this folder may not be consistent.",
                              path.c_str());
    }
    if (!SetCurrentThreadPriority(previousPriority)) {
        QVLOG(StCNode, Error, "StCNode::RecursivelySetInheritance - Couldn't restore previous priority\n");
    }
    NTCloseHandle(&work->mFolder, __FILE__, __LINE__);
}

}  // namespace

void StCNode::SetInheritPermissionsForNode(const catalog_session* /*session*/) {
    const unsigned long logVol = LogVol();
    QVLOG(StCNode, Debug, "(VOL%08lX) StCNode::SetInheritPermissionsForNode - entering\n", logVol);
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr || !entry->IsDirectory()) {
        QVLOG(StCNode, Debug, "(VOL%08lX) StCNode::SetInheritPermissionsForNode - exiting (not a folder)\n", logVol);
        return;
    }
    const char16_t driveLetter = mVolume->GetDriveLetter();
    // The folder's path where it is now: the open handle knows it even when
    // the entry still remembers where the folder was before the move.
    WString path;
    if (mFileHandle != INVALID_HANDLE_VALUE) {
        path = NTGetFullPathByHandle(mFileHandle, driveLetter, __FILE__, __LINE__);
    }
    if (path.empty()) {
        entry->GetFullPath(path);
    }
    CloseFileHandle();
    if (path.empty()) {
        QVLOG(StCNode, Warn, "(VOL%08lX) StCNode::SetInheritPermissionsForNode - failed to build new path for '%s'\n",
              logVol, Utf16ToUtf8(entry->GetLongName()).c_str());
        return;
    }
    const std::string shown = Utf16ToUtf8(path);
    HANDLE folder =
        NTOpenFileRelative(nullptr, path, FILE_GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           true, false, false, false, false, __FILE__, __LINE__);
    if (folder == INVALID_HANDLE_VALUE) {
        QVLOG(StCNode, Warn, "(VOL%08lX) StCNode::SetInheritPermissionsForNode - failed to open handle for '%s'\n",
              logVol, shown.c_str());
        return;
    }
    auto work = std::make_unique<InheritWorkItem>();
    work->mFolder = folder;
    work->mDriveLetter = driveLetter;
    CThreadPool* pool = CThreadPool::sMasterThreadPool;
    if (pool == nullptr ||
        !pool->QueueWorkItem(&RecursivelySetInheritance, reinterpret_cast<OVERLAPPED*>(work.get()))) {
        QVLOG(StCNode, Error, "(VOL%08lX) StCNode::SetInheritPermissionsForNode - failed to queue work item '%s'\n",
              logVol, shown.c_str());
        NTCloseHandle(&folder, __FILE__, __LINE__);
        return;
    }
    work.release();  // the work item frees it
    QVLOG(StCNode, Debug, "(VOL%08lX) StCNode::SetInheritPermissionsForNode - exiting\n", logVol);
}
