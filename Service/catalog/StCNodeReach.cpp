// Whether a user could reach a node by its path. Clients name items by IDs
// they may have guessed; an item inside a folder the user may not search
// is answered as if it could not be reached, whatever ID names it. The
// file layer does the walk: an open by index made as the user is refused
// unless every folder above the opened one lets the user search it. What
// such an open proved is kept by the layer while the volume's changes are
// watched, so a folder asked about again is answered without an open.
#include "Service/catalog/StCNode.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_session.h"
#include "platform/last_error.h"
#include "platform/nt_folder_proofs.h"
#include "platform/win_errors.h"

AFPResult StCNode::CheckReachableByUser(const catalog_session* session) {
    const CatNodeEntry* entry = mCatalogNode.Get();
    if (session == nullptr || entry == nullptr || entry->GetFileIndex() == mVolume->GetRootIndex()) {
        return afpNoErr;
    }
    const UINT64 folderIndex = mVolume->GetIndexFromID(entry->GetParentID());
    if (folderIndex == 0) {
        QVLOG(StCNode, Info, "(VOL%08lX) StCNode::CheckReachableByUser: no folder for ID %ld\n",
              static_cast<unsigned long>(LogVol()), static_cast<long>(entry->GetParentID()));
        return afpAccessDenied;
    }
    const NTSTATUS kept = QueryKeptFolderReach(mVolume->GetRootHandle(), folderIndex);
    if (kept == STATUS_SUCCESS) {
        return afpNoErr;
    }
    // Not known yet: the open proves it (and the layer keeps the answer).
    HANDLE folder = NTOpenFileByID(mVolume->GetRootHandle(), folderIndex, SYNCHRONIZE | FILE_TRAVERSE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false, false,
                                   __FILE__, __LINE__);
    if (folder == INVALID_HANDLE_VALUE) {
        QVLOG(StCNode, Info, "(VOL%08lX) StCNode::CheckReachableByUser: folder of ID %ld refused (%ld)\n",
              static_cast<unsigned long>(LogVol()), static_cast<long>(entry->GetID()),
              static_cast<long>(GetLastError()));
        return afpAccessDenied;
    }
    NTCloseHandle(&folder, __FILE__, __LINE__);
    return afpNoErr;
}
