// Cached directory listings for FPEnumerate and their balanced worker
// (see directory_enumeration.h).
#include "Service/catalog/directory_enumeration.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <thread>

namespace {

// Serves folder listings in chunks from names that a detached worker thread reads ahead of the
// client. GetDirectoryEnumeration finds or creates a listing in a process-wide list, and the
// worker's callback filters each name and appends it. WaitForEnoughEntries moves the client's
// window and blocks until it is filled or the worker has ended; getEntry then reads by 1-based
// index, and ClientDoneEnumerating lets the worker go on. The list's mLock is taken before a
// listing's mLock, never the other way round. A change to the folder marks its listings dirty,
// which hides them from later requests.
std::atomic<DWORD> gRunningWorkers{0};
std::atomic<DWORD> gMaxCached{kMaxCachedEnumerations};

}  // namespace

// The process-wide cache: most recently used first. Only listings that
// are not dirty can be found.
class DirectoryEnumerationList {
public:
    static DirectoryEnumerationList& Get() {
        static DirectoryEnumerationList sList;
        return sList;
    }

    std::mutex mLock;
    std::list<std::shared_ptr<DirectoryEnumeration>> mList;  // guarded by mLock

    // Idle means that no client is using the listing and its worker has ended, so dropping it does
    // not have to wait for a running worker.
    static bool IsDeletable(DirectoryEnumeration& enumeration) {
        std::lock_guard<std::mutex> lock(enumeration.mLock);
        return !enumeration.mClientActive && !enumeration.mInProgress;
    }

    // Under mLock: evicts idle listings from the tail while the cache is
    // over its limit; never the one just added (at the head).
    std::vector<std::shared_ptr<DirectoryEnumeration>> Evict() {
        std::vector<std::shared_ptr<DirectoryEnumeration>> evicted;
        const DWORD limit = std::max<DWORD>(gMaxCached.load(), 1);
        auto it = mList.end();
        // With a limit of 2 and listings A B C D, A being the newest, D and C go when both are
        // idle; if D is busy, C and B go instead. When too few are idle, the list stays over its
        // limit until a later insertion tries again.
        while (mList.size() > limit && it != mList.begin()) {
            --it;
            if (it == mList.begin()) {
                break;
            }
            if (IsDeletable(**it)) {
                QVLOG(Enumerations, Debug,
                      "DirectoryEnumerationList::AddEnumerationToList() list too large... removing inactive "
                      "enumeration 0x%08lX\n",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(it->get())));
                evicted.push_back(*it);
                // erase returns the element behind the removed one, so the decrement at the top of
                // the loop lands on the one in front of it and none is skipped.
                it = mList.erase(it);
            }
        }
        return evicted;
    }
};

const char* GetThreadExit_StateString(int state) {
    switch (state) {
        case eThreadExit_Undefined: return "eThreadExit_Undefined";
        case eThreadExit_FolderDidNotExistAtCreation: return "eThreadExit_FolderDidNotExistAtCreation";
        case eThreadExit_FailedToCreateEnumeratingThread: return "eThreadExit_FailedToCreateEnumeratingThread";
        case eThreadExit_ThreadStarted: return "eThreadExit_ThreadStarted";
        case eThreadExit_Success: return "eThreadExit_Success";
        case eThreadExit_Aborted: return "eThreadExit_Aborted";
        case eThreadExit_AbortedInCallback: return "eThreadExit_AbortedInCallback";
        case eThreadExit_ClientTimedOut: return "eThreadExit_ClientTimedOut";
        case eThreadExit_UnexpectedWaitResult: return "eThreadExit_UnexpectedWaitResult";
        case eThreadExit_FailedEnumerate: return "eThreadExit_FailedEnumerate";
        default: return "GetThreadExit_StateString() unknown eThreadExit_State, fix code...";
    }
}

// What the worker needs from the session is read here, on the caller's thread; without a session
// the identifier and the site are 0. The window starts at the first request: start 1 and count 20
// give a stop index of 1 + 20 - 1 = 20, with 20 more names to read ahead.
DirectoryEnumeration::DirectoryEnumeration(const doEnumerationInfo& request)
    : mSessionID(request.mSession != nullptr ? request.mSession->GetSessionIdentifier() : 0),
      mFolderIndex(request.mFolderIndex),
      mVolumeID(request.mVolume->GetVolumeID()),
      mVolume(request.mVolume),
      mCapacity(request.mOffspringCount),
      mUser(request.mSession != nullptr ? request.mSession->GetCatalogUser() : CatalogUser()),
      mToken(request.mSession != nullptr ? request.mSession->GetAccessToken() : nullptr),
      mClientSiteIndex(request.mSession != nullptr ? request.mSession->GetClientSiteIndex() : 0),
      mFolderPath(request.mFolderPath),
      mStopIndex(request.mStartIndex + request.mRequestedCount - 1),
      mAheadCount(request.mRequestedCount) {
    // Only the first reservation is capped: a folder of 100,000 items starts with room for 4096
    // names, and the vector grows from there as names arrive.
    mEntries.reserve(std::min<DWORD>(mCapacity, 4096));
    mWakeWorker.Set();  // the continue event starts set
}

// A started worker holds its own reference until it has ended the listing, so the call normally
// finds nothing in progress here and returns at once.
DirectoryEnumeration::~DirectoryEnumeration() { ForceInitialEnumerationToComplete(); }

// The list lock is held from the search to the insertion, so two requests of one session for the
// same folder cannot both miss the cache and start a worker each. A folder that cannot be opened
// still gives a listing, empty and with afpNoErr; null with afpMiscErr means that no worker could
// be started.
std::shared_ptr<DirectoryEnumeration> DirectoryEnumeration::GetDirectoryEnumeration(const doEnumerationInfo& request,
                                                                                    AFPResult* result) {
    *result = afpNoErr;
    DirectoryEnumerationList& cache = DirectoryEnumerationList::Get();
    const DWORD sessionID = request.mSession != nullptr ? request.mSession->GetSessionIdentifier() : 0;
    std::vector<std::shared_ptr<DirectoryEnumeration>> evicted;
    std::shared_ptr<DirectoryEnumeration> found;
    {
        std::lock_guard<std::mutex> listLock(cache.mLock);
        for (auto it = cache.mList.begin(); it != cache.mList.end(); ++it) {
            DirectoryEnumeration& candidate = **it;
            if (candidate.mSessionID == sessionID && candidate.mFolderIndex == request.mFolderIndex &&
                candidate.mVolumeID == request.mVolume->GetVolumeID() && !candidate.IsEnumerationDirty()) {
                found = *it;
                // splice relinks the node without copying it, so `it` stays valid, and a listing
                // just used is now the farthest from eviction.
                cache.mList.splice(cache.mList.begin(), cache.mList, it);
                QVLOG(Enumerations, Debug, "(0x%08lX) dirEnum = 0x%08lX Using cached DirectoryEnumeration\n",
                      static_cast<unsigned long>(sessionID),
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(found.get())));
                break;
            }
        }
        if (found == nullptr) {
            found = std::make_shared<DirectoryEnumeration>(request);
            if (!found->StartEnumerating(found)) {
                *result = afpMiscErr;
                return nullptr;
            }
            cache.mList.push_front(found);
            evicted = cache.Evict();
        }
        // Marked active while the list lock is still held: once that lock is free, an eviction
        // could drop the listing as idle, or a change to the folder could stop its worker before
        // the client has read anything.
        std::lock_guard<std::mutex> lock(found->mLock);
        found->mClientActive = true;
    }
    evicted.clear();  // destroyed outside the list lock
    return found;
}

// Returns false only when no worker could be started, because the pool is full or the thread could
// not be created. The exit state is set without mLock on these paths: the listing is not in the
// cache yet and no worker has it.
bool DirectoryEnumeration::StartEnumerating(const std::shared_ptr<DirectoryEnumeration>& self) {
    mFolderHandle = mVolume->GetReadOnlyFileHandle(mFolderIndex, FILE_GENERIC_READ, 0, __FILE__, __LINE__);
    if (mFolderHandle == INVALID_HANDLE_VALUE) {
        QVLOG(Enumerations, Info,
              "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::DirectoryEnumeration() folder did not exist at "
              "creation\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)));
        // This state makes SetInitialEnumerationComplete mark the listing dirty, so it answers the
        // present request but is not found by the next one, which tries to open the folder again.
        mExitState = eThreadExit_FolderDidNotExistAtCreation;
        SetInitialEnumerationComplete(false);
        return true;  // an empty, finished listing
    }
    // The worker pool is bounded: past it the request fails, nothing waits.
    DWORD running = gRunningWorkers.load();
    // A failed exchange reloads `running`, so the limit is tested again with the current count.
    // Two threads that both see the last free slot cannot both take it.
    do {
        if (running >= kMaxEnumerationWorkers) {
            QVLOG(Enumerations, Error, "DirectoryEnumeration::StartEnumerating() all %lu enumeration workers are busy\n",
                  static_cast<unsigned long>(running));
            NTCloseHandle(&mFolderHandle, __FILE__, __LINE__);
            mExitState = eThreadExit_FailedToCreateEnumeratingThread;
            SetInitialEnumerationComplete(false);
            return false;
        }
    } while (!gRunningWorkers.compare_exchange_weak(running, running + 1));
    try {
        // The thread gets its own shared_ptr, which keeps the listing alive while the worker runs
        // even if the cache and the client let go of it. A detached thread cannot be joined, so
        // others learn of its end through mInProgress.
        std::thread(EnumerationThreadStart, self).detach();
    } catch (const std::system_error&) {
        // The slot was taken before the thread existed; without giving it back, each failed start
        // would shrink the pool for good.
        gRunningWorkers.fetch_sub(1);
        QVLOG(Enumerations, Error, "DirectoryEnumeration::StartEnumerating() failed to spawn enumeration thread\n");
        NTCloseHandle(&mFolderHandle, __FILE__, __LINE__);
        mExitState = eThreadExit_FailedToCreateEnumeratingThread;
        SetInitialEnumerationComplete(false);
        return false;
    }
    return true;
}

void DirectoryEnumeration::EnumerationThreadStart(std::shared_ptr<DirectoryEnumeration> self) {
    {
        std::lock_guard<std::mutex> lock(self->mLock);
        self->mExitState = eThreadExit_ThreadStarted;
    }
    const bool complete =
        NTEnumerateDirectoryNames(self->mFolderHandle, &DirectoryEnumeration::EnumerationCallback, self.get(), __FILE__,
                                  __LINE__);
    // Read before the lock and the logging below, which might overwrite the thread's last-error
    // slot.
    const DWORD error = GetLastError();
    bool success = false;
    {
        std::lock_guard<std::mutex> lock(self->mLock);
        // A completed walk is a success only when it ended with ERROR_NO_MORE_FILES; with another
        // error the listing counts as failed. When `complete` is false the state is left alone, so
        // that the reason the callback stored, such as a client time-out, survives.
        if (complete && error == ERROR_NO_MORE_FILES) {
            self->mExitState = eThreadExit_Success;
            success = true;
        } else if (complete) {
            self->mExitState = eThreadExit_FailedEnumerate;
        }
    }
    // Counted out before the listing says it ended: whoever waits for that
    // end (shut-down) finds no worker left.
    gRunningWorkers.fetch_sub(1);
    self->SetInitialEnumerationComplete(success);
}

// Runs on the worker thread for each directory entry: true asks for the next one, false ends the
// walk with the reason left in mExitState. The filter runs without mLock, so a client can read the
// names already listed while an item is being opened.
bool DirectoryEnumeration::EnumerationCallback(void* context, const FILE_ID_NAMES_INFORMATION* entry) {
    auto* self = static_cast<DirectoryEnumeration*>(context);
    // FileNameLength counts bytes and the name is not taken to be null-terminated: 10 bytes make 5
    // UTF-16 units.
    WString name(entry->FileName, entry->FileNameLength / sizeof(char16_t));
    if (name == u"." || name == u"..") {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(self->mLock);
        // Tested before the filter, so that a stopped worker does not open one more item only to
        // throw the result away.
        if (self->mStop) {
            QVLOG(Enumerations, Info,
                  "(0x%08lX) dirEnum = 0x%08lX EnumerationCallback() is being told to stop, abort callback "
                  "processing... \n",
                  static_cast<unsigned long>(self->mSessionID),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(self)));
            self->mExitState = eThreadExit_Aborted;  // as when the stop ends its wait
            return false;
        }
    }
    if (!self->IsListed(name, (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        return true;
    }
    self->AddItemToEnumerationList(std::move(name));
    // Balanced: once a request's length ahead of the client, wait for the
    // next request (continue), a stop, or the client's time-out.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(self->mLock);
            if (self->mStop) {
                self->mExitState = eThreadExit_Aborted;
                return false;
            }
            const DWORD count = static_cast<DWORD>(self->mEntries.size());
            // With a stop index of 20 and 20 names ahead, the worker runs on up to 40 entries and
            // pauses once it has added the 41st. When the client asks for 21 to 40, the stop index
            // becomes 40 and the bound 60, so the worker may go on.
            if (count <= self->mStopIndex + self->mAheadCount) {
                return true;
            }
            // Flag and event are cleared under the lock that their setters hold, so a request
            // cannot slip in between and be lost. If the worker is still too far ahead, the
            // continue is used up and it waits again with a full time-out.
            if (self->mContinue) {
                self->mContinue = false;
                self->mWakeWorker.Reset();
                if (count <= self->mStopIndex + self->mAheadCount) {
                    return true;
                }
            }
        }
        QVLOG(Enumerations, Info, "(0x%08lX) dirEnum = 0x%08lX NTNativeAPI::BalancedEnumerateDirectory() waiting to be "
              "told to continue...\n",
              static_cast<unsigned long>(self->mSessionID),
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(self)));
        Clock& clock = Installed<Clock>::Get();
        const UINT64 began = clock.TickCount64();
        // mLock is not held during the wait, since a client needs it to move the window or to set
        // mStop.
        const DWORD waited = clock.WaitFor(self->mWakeWorker, kEnumerationClientTimeoutMs);
        if (waited == WAIT_TIMEOUT) {
            std::lock_guard<std::mutex> lock(self->mLock);
            // A wake for another waiter is not the client's time-out.
            if (!self->mStop && !self->mContinue && clock.TickCount64() - began >= kEnumerationClientTimeoutMs) {
                QVLOG(Enumerations, Info, "(0x%08lX) dirEnum = 0x%08lX NTNativeAPI::BalancedEnumerateDirectory() "
                      "exiting... enumeration has been inactive for %lu seconds\n",
                      static_cast<unsigned long>(self->mSessionID),
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(self)),
                      static_cast<unsigned long>(kEnumerationClientTimeoutMs / 1000));
                self->mExitState = eThreadExit_ClientTimedOut;
                return false;
            }
        } else if (waited != WAIT_OBJECT_0) {
            std::lock_guard<std::mutex> lock(self->mLock);
            self->mExitState = eThreadExit_UnexpectedWaitResult;
            return false;
        }
    }
}

// Each show-inaccessible setting is tested first, so when it is on, no item has to be opened for
// its rights. The link filter applies to files alone, and a file it rejects stays out whatever the
// setting says.
bool DirectoryEnumeration::IsListed(const WString& name, bool isDirectory) {
    if (isDirectory) {
        return GetShowInaccessibleFolders() || AccessRightsCheck(name, true);
    }
    if (!mVolume->KeepThisLink(mFolderPath, name, mClientSiteIndex)) {
        return false;
    }
    return GetShowInaccessibleFiles() || AccessRightsCheck(name, false);
}

// An item is listed only if it can be opened and its rights can be read; every failure on the way
// leaves it out of the listing without ending the walk.
bool DirectoryEnumeration::AccessRightsCheck(const WString& name, bool isDirectory) {
    const unsigned long session = mSessionID;
    const unsigned long self = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this));
    const std::string narrow = Utf16ToUtf8(name);
    const char* kind = isDirectory ? "TRUE" : "FALSE";
    if (mFolderHandle == INVALID_HANDLE_VALUE) {
        QVLOG(Enumerations, Error,
              "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::EnumerationCallback() accessRightsCheck() "
              "enumeration folder handle is invalid (impossible, fix the code...)\n",
              session, self);
        return false;
    }
    // Opened relative to the folder handle, with SYNCHRONIZE alone and full sharing, so that the
    // check does not keep others from reading, writing or deleting the item meanwhile.
    HANDLE item = NTOpenFileRelative(mFolderHandle, name, SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                     false, false, __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            QVLOG(Enumerations, Debug,
                  "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::EnumerationCallback() accessRightsCheck() item "
                  "'%s' has been deleted, bIsDirectory = %s, will not be added to enumeration list...\n",
                  session, self, narrow.c_str(), kind);
        } else if (error == ERROR_ACCESS_DENIED) {
            QVLOG(Enumerations, Debug,
                  "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::EnumerationCallback() accessRightsCheck() denied "
                  "access to item '%s', bIsDirectory = %s, will not be added to enumeration list...\n",
                  session, self, narrow.c_str(), kind);
        } else if (error == ERROR_DELETE_PENDING) {
            QVLOG(Enumerations, Debug,
                  "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::EnumerationCallback() accessRightsCheck() item "
                  "'%s' has a pending delete, bIsDirectory = %s, will not be added to enumeration list...\n",
                  session, self, narrow.c_str(), kind);
        } else {
            QVLOG(Enumerations, Warn,
                  "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::EnumerationCallback() accessRightsCheck() unable "
                  "to open handle to item '%s' bIsDirectory = %s, (unhandled error 0x%08lX, fix the code...) will not "
                  "be added to enumeration list....\n",
                  session, self, narrow.c_str(), kind, static_cast<unsigned long>(error));
        }
        return false;
    }
    DWORD rights = 0;
    const DWORD error =
        Installed<CatalogSecurityServices>::Get().GetUserAccessRights(item, isDirectory, mUser, 0, &rights);
    NTCloseHandle(&item, __FILE__, __LINE__);
    // Either right is enough: an item the user may write but not read is still listed. A failed
    // call hides the item whatever `rights` holds.
    const bool listed = error == 0 && (rights & (kAFPRights_UserRead | kAFPRights_UserWrite)) != 0;
    QVLOG(Enumerations, Debug,
          "(0x%08lX) dirEnum = 0x%08lX DirectoryEnumeration::EnumerationCallback() accessRightsCheck() item '%s' is "
          "%s, rights = 0x%08lX, call %s\n",
          session, self, narrow.c_str(), listed ? "enumerable" : "not enumerable", static_cast<unsigned long>(rights),
          error == 0 ? "succeeded" : "failed");
    return listed;
}

void DirectoryEnumeration::AddItemToEnumerationList(WString name) {
    std::lock_guard<std::mutex> lock(mLock);
    // The walk itself goes on; only the names are dropped. With a count of 3 and five items that
    // pass the filter, the listing keeps the first 3.
    if (mEntries.size() >= mCapacity) {
        return;  // the folder grew beyond the count known at creation
    }
    mEntries.push_back(std::move(name));
    // Waiters are woken only once the window is filled, not for each name: a client waiting for
    // entry 40 sleeps through the first 39.
    if (mEntries.size() >= mStopIndex) {
        mProgress.notify_all();
    }
}

// Ends the listing, whether or not a worker ran. mInProgress is cleared last, after the folder
// handle is closed and the dirty mark is set, because waiters and the eviction test take it as the
// sign that the work is over.
void DirectoryEnumeration::SetInitialEnumerationComplete(bool success) {
    if (mFolderHandle != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mFolderHandle, __FILE__, __LINE__);
    }
    int state;
    {
        std::lock_guard<std::mutex> lock(mLock);
        state = mExitState;
    }
    QVLOG(Enumerations, Info, "DirectoryEnumeration::SetInitialEnumerationComplete() %s, index 0x%llX\n",
          GetThreadExit_StateString(state), static_cast<unsigned long long>(mFolderIndex));
    if (!success && (state == eThreadExit_FolderDidNotExistAtCreation ||
                     state == eThreadExit_FailedToCreateEnumeratingThread || state == eThreadExit_ClientTimedOut ||
                     state == eThreadExit_FailedEnumerate)) {
        // An incomplete listing is never reused.
        std::lock_guard<std::mutex> lock(mLock);
        mDirty = true;
    }
    std::lock_guard<std::mutex> lock(mLock);
    mInProgress = false;
    mProgress.notify_all();
}

// Moves the window to the client's chunk and returns the number of entries held, which may be less
// or more than the window's end. For start 41 and count 20 the stop index is 60; if the folder has
// only 45 items, the wait lasts until the worker ends and 45 is returned.
DWORD DirectoryEnumeration::WaitForEnoughEntries(DWORD startIndex, DWORD requestedCount) {
    std::unique_lock<std::mutex> lock(mLock);
    mStopIndex = startIndex + requestedCount - 1;
    mAheadCount = requestedCount;
    mFirstChunk = false;
    // A chunk that is already there is served without waking the worker; ClientDoneEnumerating
    // does that once the client has finished with it.
    if (mInProgress && mEntries.size() < mStopIndex) {
        mContinue = true;
        mWakeWorker.Set();
        Installed<Clock>::Get().WakeWaiters();
        // The wait releases mLock, which the worker needs in order to add names. Testing
        // mInProgress as well ends the wait when the worker stops short of the window.
        mProgress.wait(lock, [&] { return !mInProgress || mEntries.size() >= mStopIndex; });
    }
    return static_cast<DWORD>(mEntries.size());
}

// Indexes start at 1. An index of 0 or past the end gives the last entry and still returns true:
// with 45 entries, index 46 gives the 45th. False means that the listing is empty, so a caller has
// to take the end of the listing from the entry count.
bool DirectoryEnumeration::getEntry(DWORD index, WString* name) {
    std::lock_guard<std::mutex> lock(mLock);
    if (index == 0 || index > mEntries.size()) {
        QVLOG(Enumerations, Warn,
              "\tDirectoryEnumeration::getEntry() called with invalid index... entryIndex = %lu, list size = %zu\n",
              static_cast<unsigned long>(index), mEntries.size());
        if (mEntries.empty()) {
            return false;
        }
        *name = mEntries.back();
        return true;
    }
    *name = mEntries[index - 1];
    return true;
}

// Neither stops the worker nor wakes it: if it is paused ahead of the client, this call lasts
// until something else lets it go on or its time-out ends the listing.
void DirectoryEnumeration::WaitForInitialEnumerationComplete() {
    std::unique_lock<std::mutex> lock(mLock);
    mProgress.wait(lock, [&] { return !mInProgress; });
}

// Gives up the client's hold on the listing. A clean one is kept, and its worker goes on reading
// ahead for the next request; for a dirty one this call stops the worker and waits for its end,
// because SetEnumerationDirty leaves the worker running while a client is active.
void DirectoryEnumeration::ClientDoneEnumerating() {
    bool dirty;
    {
        std::lock_guard<std::mutex> lock(mLock);
        dirty = mDirty;
        if (!dirty && mInProgress) {
            mContinue = true;
            mWakeWorker.Set();
        }
        // Cleared under the same lock that read mDirty: a change to the folder after this point
        // finds no active client, and SetEnumerationDirty then stops the worker itself.
        mClientActive = false;
    }
    if (dirty) {
        // Called with mLock released, since it takes that lock itself and std::mutex is not
        // recursive.
        ForceInitialEnumerationToComplete();
    } else {
        Installed<Clock>::Get().WakeWaiters();
    }
}

bool DirectoryEnumeration::IsEnumerationDirty() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mDirty;
}

bool DirectoryEnumeration::IsInitialEnumerationComplete() const {
    std::lock_guard<std::mutex> lock(mLock);
    return !mInProgress;
}

int DirectoryEnumeration::GetThreadExitState() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mExitState;
}

DWORD DirectoryEnumeration::GetEnumerationCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return static_cast<DWORD>(mEntries.size());
}

// Only asks the worker to stop and does not wait for it, which matters because
// SetDirectoryEnumerationsDirty calls this with the list lock held.
void DirectoryEnumeration::SetEnumerationDirty() {
    std::lock_guard<std::mutex> lock(mLock);
    mDirty = true;
    // While a client is active, the worker is left to finish the chunk that client may be waiting
    // for; a stop here could cut its reply short.
    if (!mClientActive && mInProgress) {
        QVLOG(Enumerations, Info, "DirectoryEnumeration::SetEnumerationDirty() setting dirty... stopping initial "
              "enumeration... (no client actively enumerating), fileIndex = 0x%llX\n",
              static_cast<unsigned long long>(mFolderIndex));
        mStop = true;
        mWakeWorker.Set();
        Installed<Clock>::Get().WakeWaiters();
    }
}

// The worker sees mStop at its next entry or when its pause is broken off, and this call returns
// once it has ended the listing. It must not be called with mLock held, nor by the worker while
// the listing is in progress, as it would wait for itself.
void DirectoryEnumeration::ForceInitialEnumerationToComplete() {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mInProgress) {
        return;
    }
    mStop = true;
    mWakeWorker.Set();
    Installed<Clock>::Get().WakeWaiters();
    mProgress.wait(lock, [&] { return !mInProgress; });
}

// Reaches the listings of every session, since a change to the folder makes each of them out of
// date.
void SetDirectoryEnumerationsDirty(UINT64 folderIndex, USHORT volumeID) {
    DirectoryEnumerationList& cache = DirectoryEnumerationList::Get();
    std::lock_guard<std::mutex> listLock(cache.mLock);
    for (auto it = cache.mList.begin(); it != cache.mList.end();) {
        // Listings moved to the tail are met again later in the same pass. The dirty test steps
        // over them; without it, two matching listings would be moved behind each other without
        // end.
        if ((*it)->GetFolderIndex() == folderIndex && (*it)->GetVolumeID() == volumeID && !(*it)->IsEnumerationDirty()) {
            (*it)->SetEnumerationDirty();
            // Dirty listings go to the tail: the first to be evicted.
            auto next = std::next(it);
            // `next` was taken first because splice carries `it` along to the tail, where stepping
            // on from it would skip the rest of the list.
            cache.mList.splice(cache.mList.end(), cache.mList, it);
            it = next;
        } else {
            ++it;
        }
    }
}

// The list is emptied under its lock, but the workers are waited for after it is released, so
// other users of the cache are not held up by a slow one.
void FreeDirectoryEnumerationsAtShutdown() {
    std::list<std::shared_ptr<DirectoryEnumeration>> all;
    {
        DirectoryEnumerationList& cache = DirectoryEnumerationList::Get();
        std::lock_guard<std::mutex> listLock(cache.mLock);
        all.swap(cache.mList);
    }
    for (auto& enumeration : all) {
        enumeration->ForceInitialEnumerationToComplete();
    }
}

// Counts dirty listings too: they stay in the list until they are evicted, though no request can
// find them.
DWORD GetCachedEnumerationCount() {
    DirectoryEnumerationList& cache = DirectoryEnumerationList::Get();
    std::lock_guard<std::mutex> listLock(cache.mLock);
    return static_cast<DWORD>(cache.mList.size());
}

DWORD GetRunningEnumerationWorkers() { return gRunningWorkers.load(); }

// Takes effect at the next insertion and evicts nothing by itself. A limit of 0 becomes 1, as the
// listing just added is kept in any case.
void SetMaxCachedEnumerations(DWORD limit) { gMaxCached = std::max<DWORD>(limit, 1); }
