// FPDelete on a volume: the busy and lock checks, then the delete through
// the item's own handle (see afp_volume.h).
#include "Service/volumes/afp_volume.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/last_error.h"

AFPResult afp_volume::Delete(const catalog_session* /*session*/, LONG id, const WString& name) {
    const unsigned long logVol = mLogIdentity;
    // A folder addressed by its own ID (no name) is the item: its parent is
    // its real parent, never the same entry taken twice, which would wait
    // for itself. The root has no parent on the volume to leave it in.
    LONG parentFolder = id;
    if (name.empty()) {
        if (id == kAFPID_Root) {
            return afpAccessDenied;
        }
        CatNodeEntryRef self;
        GetCatNodeEntry(id, WString(), self);
        if (!self) {
            return afpObjectNotFound;
        }
        parentFolder = self->GetParentID();
    }
    StCNodeOpenOptions parentOptions;
    parentOptions.mAccess = SYNCHRONIZE;
    AFPResult result = afpNoErr;
    StCNode parent(this, parentFolder, WString(), &result, parentOptions);
    if (result != afpNoErr) {
        QVLOG(AfpVolume, Warn,
              "****  (VOL%08lX) afp_volume::Delete(), could not create node for parent folder error = %ld  ****\n",
              logVol, static_cast<long>(result));
        return result;
    }
    const bool parentDeleteInhibit =
        (parent.GetEntry()->GetAttributesForReply() & kAFPAttribute_DeleteInhibit) != 0;

    StCNodeOpenOptions itemOptions;
    itemOptions.mAccess = kNodeAccess_Delete;
    StCNode item(this, id, name, &result, itemOptions);
    if (result != afpNoErr) {
        return result;
    }
    CatNodeEntry* entry = item.GetEntry();
    if ((entry->mAttributes & 0x8000) != 0) {
        return afpObjectNotFound;
    }
    if (!entry->IsDirectory() && mForkIndexMap->GetForkCount(entry->GetFileIndex(), 0) > 0) {
        QVLOG(AfpVolume, Info, "!!!!  (VOL%08lX) afp_volume::Delete(), file is busy (no delete), exiting...  !!!!\n",
              logVol);
        return afpFileBusy;
    }
    if (parentDeleteInhibit || (entry->GetAttributesForReply() & kAFPAttribute_Inhibits) != 0) {
        QVLOG(AfpVolume, Info,
              "!!!!  (VOL%08lX) afp_volume::Delete(), file is locked (no delete), exiting...  !!!!\n", logVol);
        return afpAccessDenied;
    }
    const LONG parentID = entry->GetParentID();
    if (!NTDeleteFile(item.GetHandle(), __FILE__, __LINE__)) {
        result = afpMiscErr;
        MapWin32ErrorToAFPError(GetLastError(), &result);
        return result;
    }
    entry->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    SetEntryDirtyByID(parentID, kFolderOffspringDeletedFileOrDirectory);
    return afpNoErr;
}
