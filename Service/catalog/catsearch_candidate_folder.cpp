// The folder a catalog-search call's candidates lie in (see
// catsearch_candidate_folder.h).
#include "Service/catalog/catsearch_candidate_folder.h"

#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_volume.h"

namespace catsearch {

void CandidateFolder::Lend(LONG folderID, UINT64 folderIndex, HANDLE folder) {
    if (mHandle == folder && mID == folderID) {
        return;
    }
    Close();
    mID = folderID;
    mIndex = folderIndex;
    mHandle = folder;
    mOwned = false;
}

void CandidateFolder::Forget(HANDLE folder) {
    if (!mOwned && mHandle == folder) {
        Close();
    }
}

bool CandidateFolder::Get(LONG folderID, HANDLE* folder, UINT64* folderIndex) {
    if (folderID <= 0) {
        return false;
    }
    if (mHandle == INVALID_HANDLE_VALUE || mID != folderID) {
        Close();
        const UINT64 index = mVolume->GetIndexFromID(folderID);
        if (index == 0) {
            return false;
        }
        if (index == mVolume->GetRootIndex()) {
            Lend(folderID, index, mVolume->GetRootHandle());  // the volume keeps it open
            *folder = mHandle;
            *folderIndex = mIndex;
            return mHandle != INVALID_HANDLE_VALUE;
        }
        // Attributes only: the handle anchors opens by name and is asked
        // nothing else. An open by index proves the folder lies inside the
        // volume.
        HANDLE opened = NTOpenFileByID(mVolume->GetRootHandle(), index, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                       false, __FILE__, __LINE__);
        if (opened == INVALID_HANDLE_VALUE) {
            return false;
        }
        mID = folderID;
        mIndex = index;
        mHandle = opened;
        mOwned = true;
    }
    *folder = mHandle;
    *folderIndex = mIndex;
    return true;
}

void CandidateFolder::Close() {
    if (mOwned && mHandle != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mHandle, __FILE__, __LINE__);
    }
    mHandle = INVALID_HANDLE_VALUE;
    mID = 0;
    mIndex = 0;
    mOwned = false;
}

}  // namespace catsearch
