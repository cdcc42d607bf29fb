// DirectoryEnumeration: a folder's listing for FPEnumerate, cached per
// (session, folder, volume) and filled by a worker thread that stays one
// request ahead of the client. Later requests of the same listing are
// answered from memory; any change to the folder marks its listings dirty,
// after which the next request builds a fresh one.
//
// The worker lists at most `capacity` names (the folder's offspring count
// when the listing began), waits once it is a request's length ahead of
// the client, and gives up after 180 s without a request (the listing is
// then dirty, never reused). Workers are bounded (kMaxEnumerationWorkers):
// a request that finds them all busy gets an AFP error.
//
// What is listed: every folder while ShowInaccessibleFolders is on and
// every file while ShowInaccessibleFiles is on; otherwise only items the
// session's user may read or write. Files also pass the volume's DFS link
// filter first.
//
// The cache keeps at most kMaxCachedEnumerations listings; adding one
// evicts the least recently used idle ones (no client on them, no worker).
//
// Locks: the list lock (cache structure) is taken before an enumeration's
// own lock; the worker takes only its enumeration's lock.
#pragma once

#include "Service/catalog/catalog_session.h"
#include "Service/catalog/catalog_volume.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "platform/nt_id_names_listing.h"
#include "platform/sync.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

enum eThreadExit_State : int {
    eThreadExit_Undefined = 0,
    eThreadExit_FolderDidNotExistAtCreation = 1,
    eThreadExit_FailedToCreateEnumeratingThread = 2,
    eThreadExit_ThreadStarted = 3,
    eThreadExit_Success = 4,
    eThreadExit_Aborted = 5,
    eThreadExit_AbortedInCallback = 6,
    eThreadExit_ClientTimedOut = 7,
    eThreadExit_UnexpectedWaitResult = 8,
    eThreadExit_FailedEnumerate = 9,
};
const char* GetThreadExit_StateString(int state);

constexpr DWORD kMaxCachedEnumerations = 0x2000;
constexpr DWORD kMaxEnumerationWorkers = 256;
// How long a worker ahead of its client waits for the next request.
constexpr DWORD kEnumerationClientTimeoutMs = 180000;

struct doEnumerationInfo {
    const catalog_session* mSession = nullptr;
    catalog_volume* mVolume = nullptr;
    UINT64 mFolderIndex = 0;
    DWORD mOffspringCount = 0;
    DWORD mStartIndex = 1;
    DWORD mRequestedCount = 0;
    // The folder's path below the volume root, for the DFS link filter.
    WString mFolderPath;
};

class DirectoryEnumeration {
public:
    // The cached listing for the request, or a new one; the client is
    // active on it until ClientDoneEnumerating. Null with afpMiscErr when no
    // worker can be had.
    static std::shared_ptr<DirectoryEnumeration> GetDirectoryEnumeration(const doEnumerationInfo& request,
                                                                         AFPResult* result);
    ~DirectoryEnumeration();
    DirectoryEnumeration(const DirectoryEnumeration&) = delete;
    DirectoryEnumeration& operator=(const DirectoryEnumeration&) = delete;

    // Waits until entries start..start+count-1 exist or the listing ended;
    // the number of entries listed.
    DWORD WaitForEnoughEntries(DWORD startIndex, DWORD requestedCount);
    // A copy of entry 1..count; an index out of range gives the last entry
    // (false when there is none).
    bool getEntry(DWORD index, WString* name);
    // After the reply of each request.
    void ClientDoneEnumerating();

    bool IsEnumerationDirty() const;
    bool IsInitialEnumerationComplete() const;
    int GetThreadExitState() const;
    DWORD GetEnumerationCount() const;
    UINT64 GetFolderIndex() const { return mFolderIndex; }
    USHORT GetVolumeID() const { return mVolumeID; }
    // Marks this listing dirty and stops its worker when no client is on it.
    void SetEnumerationDirty();
    // Waits until the worker has ended (it is told to stop first).
    void ForceInitialEnumerationToComplete();
    // Waits until the worker has ended by itself.
    void WaitForInitialEnumerationComplete();

    explicit DirectoryEnumeration(const doEnumerationInfo& request);

private:
    static void EnumerationThreadStart(std::shared_ptr<DirectoryEnumeration> self);
    static bool EnumerationCallback(void* context, const FILE_ID_NAMES_INFORMATION* entry);
    void AddItemToEnumerationList(WString name);
    void SetInitialEnumerationComplete(bool success);
    bool StartEnumerating(const std::shared_ptr<DirectoryEnumeration>& self);

    friend class DirectoryEnumerationList;

    // Whether the item passes the listing's filters (see above).
    bool IsListed(const WString& name, bool isDirectory);
    // Whether the user may read or write the item (opened as the service).
    bool AccessRightsCheck(const WString& name, bool isDirectory);

    // Key.
    DWORD mSessionID;
    UINT64 mFolderIndex;
    USHORT mVolumeID;
    catalog_volume* mVolume;
    DWORD mCapacity;
    // Whom the listing is for, for the filters (the token kept alive).
    CatalogUser mUser;
    TokenRef mToken;
    DWORD mClientSiteIndex = 0;
    WString mFolderPath;

    mutable std::mutex mLock;            // the fields below
    std::condition_variable mProgress;   // entries added, listing ended
    std::vector<WString> mEntries;
    DWORD mStopIndex;
    DWORD mAheadCount;
    bool mInProgress = true;
    bool mDirty = false;
    bool mStop = false;
    bool mContinue = true;
    bool mClientActive = false;
    bool mFirstChunk = true;
    int mExitState = eThreadExit_Undefined;
    HANDLE mFolderHandle = INVALID_HANDLE_VALUE;
    Event mWakeWorker{eEventReset_Manual, false};  // continue or stop
};

// Marks every cached listing of the folder on the volume dirty, whatever
// its session.
void SetDirectoryEnumerationsDirty(UINT64 folderIndex, USHORT volumeID);
// Destroys every cached listing (shut-down).
void FreeDirectoryEnumerationsAtShutdown();
DWORD GetCachedEnumerationCount();
DWORD GetRunningEnumerationWorkers();
// The cache's limit (kMaxCachedEnumerations unless an administrator's
// setting lowers it; at least 1).
void SetMaxCachedEnumerations(DWORD limit);
