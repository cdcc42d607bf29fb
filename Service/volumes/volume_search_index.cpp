// afp_volume: its catalog-search index manager (SearchIndexMgr), started
// once the volume is on line and stopped before it goes off line, and the
// search seam's default, which hands a search by name to it.
//
// Searches hold the manager (a shared pointer) while they run, so stopping
// the manager never frees it under a search; the manager itself waits for
// the searches inside its index.
#include "Common/log_entry_points.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/catsearch_index.h"

VolumeSearchIndex& VolumeSearchIndex::Default() {
    static VolumeSearchIndex sIndexes;
    return sIndexes;
}

bool VolumeSearchIndex::Search(afp_volume& volume, const catalog_session* session, const CatSearchCriteria& criteria,
                               bytes::Writer& out, AFPResult* result) {
    return volume.SearchByIndex(session, criteria, out, result);
}

bool afp_volume::StartSearchIndexManager() {
    if (GetSearchIndexMgr() != nullptr) {
        return true;
    }
    auto manager = std::make_shared<SearchIndexMgr>(this);
    if (!manager->Initialize()) {
        QVLOG(AfpVolume, Warn, "Search index manager failed to initialize for %s volume\n",
              Utf16ToUtf8(mName).c_str());
        mSearchIndexFailed.store(true);
        manager->Shutdown(true);
        return false;
    }
    std::lock_guard<std::mutex> lock(mSearchIndexLock);
    mSearchIndexFailed.store(false);
    mSearchIndexMgr = std::move(manager);
    return true;
}

bool afp_volume::StopSearchIndexManager(bool deleteFile) {
    std::shared_ptr<SearchIndexMgr> manager;
    {
        std::lock_guard<std::mutex> lock(mSearchIndexLock);
        manager.swap(mSearchIndexMgr);
        mSearchIndexFailed.store(false);
    }
    if (manager == nullptr) {
        return false;
    }
    manager->Shutdown(deleteFile);
    return true;
}

std::shared_ptr<SearchIndexMgr> afp_volume::GetSearchIndexMgr() const {
    std::lock_guard<std::mutex> lock(mSearchIndexLock);
    return mSearchIndexMgr;
}

bool afp_volume::IsSearchIndexUsable() const { return GetSearchIndexState() == static_cast<BYTE>(eSearchIndexState_Ready); }

BYTE afp_volume::GetSearchIndexState() const {
    if (mSearchIndexFailed.load()) {
        return static_cast<BYTE>(eSearchIndexState_Failed);
    }
    const auto manager = GetSearchIndexMgr();
    return manager != nullptr ? manager->GetIndexState() : static_cast<BYTE>(eSearchIndexState_None);
}

bool afp_volume::RequestSearchIndexRebuild(BYTE* result) {
    const auto manager = GetSearchIndexMgr();
    if (manager == nullptr) {
        if (result != nullptr) {
            *result = eReindexResult_Stopping;
        }
        return false;
    }
    return manager->RequestReindex(result);
}

bool afp_volume::SearchByIndex(const catalog_session* session, const CatSearchCriteria& criteria, bytes::Writer& out,
                               AFPResult* result) {
    const auto manager = GetSearchIndexMgr();
    return manager != nullptr && manager->Search(session, criteria, out, result);
}
