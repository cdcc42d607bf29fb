// The manager of one volume's catalog-search index. It remembers which
// index file is the volume's (the stream "INDEX_NAME" of the volume root,
// one of the server's own streams that clients can neither read nor set),
// creates and initialises the volume's CSearchIndex, hands catalog
// searches to it, reports the index's state to the administrator, and
// rebuilds the index on request: a fresh index file is built under a new
// name in the background while the old one goes on answering, searches
// switch over to it once its enumeration has finished, and the old file
// is deleted.
//
// The name read back from INDEX_NAME is used only when it is a file name
// of the form this volume's names take (".<volume>-XXXXXXXX-Quorvant.idx",
// the volume name encoded as on disk); anything else counts as missing
// and a new name is made, so that the stream can never lead the server to
// make or delete a file elsewhere.
//
// Locks: mStopMutex (the reindex thread and the stop mark), then
// mGetIndexMutex (which index is current; held while a search registers
// with it, never while a search runs).
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class afp_volume;
class catalog_session;
class CSearchIndex;
struct CatSearchCriteria;
namespace bytes {
class Writer;
}

// The index state the administrator's volume list shows. The volume adds
// None (no manager) and Failed (its manager could not start).
enum eSearchIndexState : BYTE {
    eSearchIndexState_None = 0,
    eSearchIndexState_Ready = 1,
    eSearchIndexState_Building = 2,
    eSearchIndexState_Reindexing = 3,
    eSearchIndexState_Failed = 4,
};

// What a rebuild request came to.
enum eReindexResult : BYTE {
    eReindexResult_Started = 0,
    eReindexResult_ThreadFailed = 1,
    eReindexResult_AlreadyRunning = 2,
    eReindexResult_Stopping = 3,
};

class SearchIndexMgr {
public:
    explicit SearchIndexMgr(afp_volume* volume);
    // Requires Shutdown first.
    ~SearchIndexMgr();
    SearchIndexMgr(const SearchIndexMgr&) = delete;
    SearchIndexMgr& operator=(const SearchIndexMgr&) = delete;

    // Reads (or makes and stores) the index file's name and opens or
    // builds the index. False, with the manager stopped, when it cannot.
    bool Initialize();
    // Stops a rebuild, shuts the current index down (deleting its file
    // when `deleteFile`) and frees it. The index's Shutdown result.
    bool Shutdown(bool deleteFile);

    // One catalog search answered from the current index; false when
    // there is none (the volume walks its folders instead).
    bool Search(const catalog_session* session, const CatSearchCriteria& criteria, bytes::Writer& out,
                AFPResult* result);
    // Ready, Building or Reindexing.
    BYTE GetIndexState();
    // Starts a rebuild; `result` (when given) receives an eReindexResult.
    bool RequestReindex(BYTE* result);

    // The index-name stream and the names.
    bool ReadIndexFileName(WString* name);
    bool WriteIndexFileName(const WString& name);
    WString MakeIndexFileName() const;
    bool IsIndexFileNameOfVolume(const WString& name) const;

    // Runs `use` with the current index (null when none), which stays
    // current meanwhile.
    void WithCurrentIndex(const std::function<void(CSearchIndex*)>& use);

private:
    void ReindexThread();
    std::string VolumeName() const;

    afp_volume* mVolume;
    WString mStream;  // the volume root's path and ":INDEX_NAME"
    mutable std::mutex mGetIndexMutex;
    std::unique_ptr<CSearchIndex> mIndex;  // guarded by mGetIndexMutex
    std::mutex mStopMutex;
    std::thread mThread;                   // guarded by mStopMutex
    bool mStop = false;                    // guarded by mStopMutex
    std::atomic<bool> mThreadRunning{false};
    Event mStopEvent{eEventReset_Auto};
};
