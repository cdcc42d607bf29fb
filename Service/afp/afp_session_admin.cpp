// The forced closes the administrator asks for, and the list of a
// session's open forks the administrator's view is made from.
//
// A forced close is posted, never done on the administrator's thread: a
// work item on the file thread pool takes the session's
// m_handling_command_lock (so it waits for a command that is running, a
// write included) and closes the fork(s) there; the client learns of it
// when it next uses the fork's reference number (afpParmErr). Each queued
// item holds a forced-close reference, so the session outlives it.
//
// Locks: a session's fork table lock is taken inside the session-list
// lock to collect its forks, and inside m_handling_command_lock by the
// closes.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/catalog/afp_fork.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/last_error.h"

#include <algorithm>
#include <cstring>
#include <memory>

struct afp_session::ForceCloseWorkItem {
    afp_session* mSession = nullptr;
    CPooledThread* mPoolThread = nullptr;
    bool mCloseAll = false;
    WString mPath;
    WORD mSlot = 0;
    bool mResourceOnly = false;
};

// ---------------------------------------------------------------------------
// Posting

namespace {

// Queues `item` for its session; false (the item freed, the counts as they
// were) when it could not be queued. The session's deletion, once
// decided, refuses new work.
bool QueueForceClose(std::unique_ptr<afp_session::ForceCloseWorkItem> item, afp_session_life& life,
                     const char* caller, unsigned long sessionID) {
    if (!life.TakeReference(eSessionRef_ForceClose)) {
        return false;
    }
    item->mPoolThread = GetCurrentPooledThread();
    if (item->mPoolThread != nullptr) {
        item->mPoolThread->AddAsyncRef();
    }
    CThreadPool* pool = AFPThreadPool();
    afp_session::ForceCloseWorkItem* raw = item.get();
    if (pool != nullptr &&
        pool->QueueWorkItem(&afp_session::sForce_close_async, reinterpret_cast<OVERLAPPED*>(raw))) {
        item.release();  // the work item frees it
        return true;
    }
    QVLOG(AfpSession, Error, "(0x%08lx) afp_session::%s(), error from QueueWorkItem = (%ld)\n", sessionID, caller,
          static_cast<long>(GetLastError()));
    if (raw->mPoolThread != nullptr) {
        raw->mPoolThread->ReleaseAsyncRef();
    }
    raw->mSession->DecrementForceCloseRefCount();
    return false;
}

}  // namespace

// Queue a forced close of the fork in `slot` of the table (when its
// path equals `path`, case aside, and, with `resourceOnly`, it is a
// resource fork), or of every fork, on the file thread pool. The
// session lives until the work has run; nothing is queued once its
// deletion is decided.
void afp_session::post_force_close_file(const WString& path, WORD slot, bool resourceOnly) {
    auto item = std::make_unique<ForceCloseWorkItem>();
    item->mSession = this;
    item->mPath = path;
    item->mSlot = slot;
    item->mResourceOnly = resourceOnly;
    QueueForceClose(std::move(item), mLife, "post_force_close_file", mSessionID);
}

void afp_session::post_force_close_all_files() {
    auto item = std::make_unique<ForceCloseWorkItem>();
    item->mSession = this;
    item->mCloseAll = true;
    QueueForceClose(std::move(item), mLife, "post_force_close_all_files", mSessionID);
}

void afp_session::sForce_close_async(DWORD, DWORD, OVERLAPPED* context) {
    std::unique_ptr<ForceCloseWorkItem> item(reinterpret_cast<ForceCloseWorkItem*>(context));
    afp_session* session = item->mSession;
    if (item->mPoolThread != nullptr) {
        item->mPoolThread->ReleaseAsyncRef();
    }
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::sForce_close_async request\n",
          static_cast<unsigned long>(session->mSessionID));
    if (item->mCloseAll) {
        session->force_close_all_files();
    } else {
        session->force_close_file(item->mPath, item->mSlot, item->mResourceOnly);
    }
    clear_afp_session_for_thread(__FILE__, __LINE__);
    item.reset();
    session->DecrementForceCloseRefCount();  // last: the session may go now
}

// ---------------------------------------------------------------------------
// The closes

// The forced closes themselves, under m_handling_command_lock (so they
// wait for a command that is running). A client that uses a closed
// fork's reference number afterwards gets afpParmErr.
void afp_session::force_close_file(const WString& path, WORD slot, bool resourceOnly) {
    ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
    afp_fork* fork = mOpenForks.AtSlot(slot);
    // Forks leave the table only under m_handling_command_lock (or when the
    // session is deleted, which this item's count holds off).
    if (fork != nullptr && fork->CloseIfPathMatches(&path, resourceOnly)) {
        QVLOG(AfpSession, Info, "(0x%08lx) forced close of fork %u ('%s')\n", static_cast<unsigned long>(mSessionID),
              static_cast<unsigned>(slot), Utf16ToUtf8(path).c_str());
        mOpenForks.ClearSlot(slot);
        delete fork;
        DecrementForkCount();
    }
}

void afp_session::force_close_all_files() {
    ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
    const std::size_t slots = mOpenForks.Slots();
    std::size_t closed = 0;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        afp_fork* fork = mOpenForks.AtSlot(slot);
        if (fork != nullptr && fork->CloseIfPathMatches(nullptr, false)) {
            mOpenForks.ClearSlot(slot);
            delete fork;
            DecrementForkCount();
            ++closed;
        }
    }
    QVLOG(AfpSession, Info, "(0x%08lx) forced close of all forks (%u closed)\n",
          static_cast<unsigned long>(mSessionID), static_cast<unsigned>(closed));
}

// ---------------------------------------------------------------------------
// The open forks

std::size_t afp_session::ListOpenForks(std::vector<OpenForkRecord>* forks) {
    std::size_t count = 0;
    mOpenForks.ForEach([&](std::size_t slot, afp_fork* fork) {
        OpenForkInfo info;
        fork->GetOpenForkInfo(&info);
        OpenForkRecord record;
        record.mSlot = static_cast<WORD>(slot);
        record.mPath = info.mPath;
        record.mResourceFork = info.mResourceFork;
        record.mLockCount = info.mLockCount;
        record.mAccessMode = info.mAccessMode;
        forks->push_back(std::move(record));
        ++count;
    });
    return count;
}
