// The parameter operations of a volume: FPGetFileDirParms, the file, folder
// and fork parameter blocks, and the three set-parameters commands (see
// afp_volume.h).
#include "Service/volumes/afp_volume.h"

#include "Common/debug_settings.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/StCNode.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/volumes/node_open.h"
#include "platform/clock.h"
#include "platform/seam.h"

AFPResult afp_volume::GetFileDirParams(const catalog_session* session, LONG id, const WString& name,
                                       bytes::Writer& out, WORD fileBitmap, WORD dirBitmap) {
    // Timed only when the slow ones would be told: the clock is read on
    // every request otherwise.
    const bool timed = IsDebugLevelEnabled(eDebugCategory_AfpVolume, eDebugLevel_Debug);
    Clock& clock = Installed<Clock>::Get();
    // `timed` is sampled once and used for both readings. If the level were asked again at the end
    // and had been switched on meanwhile, `began` would be 0 and a clock at 5,000,000 would pass
    // for a request of 5,000,000 ms.
    const UINT64 began = timed ? clock.TickCount64() : 0;
    if (name.empty()) {
        QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::GetFileDirParams() of ID %ld itself\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<long>(id));
    }
    // The entry alone: what the user may see of an item is packed even when
    // the user may not open it.
    StCNodeOpenOptions options;
    options.mAccess = kNodeAccess_Attributes;
    options.mNoHandle = true;
    AFPResult result = afpNoErr;
    StCNode node(this, id, name, &result, options);
    // Denied access to the item itself is dropped, since the catalog entry is enough to pack from.
    // Other errors stay in `result` and skip both steps below.
    if (result == afpAccessDenied) {
        result = afpNoErr;
    }
    // Clearing the denial above does not open up the whole tree: the folders on the way to the
    // item must still be reachable for this user, and this has to be settled before anything is
    // packed into `out`.
    if (result == afpNoErr) {
        result = node.CheckReachableByUser(session);
    }
    if (result == afpNoErr) {
        result = node.GetFileDirParams(session, out, fileBitmap, dirBitmap);
    }
    // Untimed requests get 0, which cannot exceed the unsigned limit below, so they do not reach
    // the log line.
    const UINT64 elapsed = timed ? clock.TickCount64() - began : 0;
    if (elapsed > kGetFileDirParamsSlowMs) {
        QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::GetFileDirParams() took %llu ms\n",
              static_cast<unsigned long>(mLogIdentity), static_cast<unsigned long long>(elapsed));
    }
    return result;
}

// The open is given the session and a fallback for denied access, unlike GetFileDirParams, which
// opens the entry without a handle and clears the denial itself.
AFPResult afp_volume::GetFileForkOrDirParams(const catalog_session* session, LONG id, const WString& name,
                                             bytes::Writer& out, WORD bitmap) {
    AFPResult result = afpNoErr;
    std::unique_ptr<StCNode> node =
        OpenVolumeNode(this, session, id, name, kNodeAccess_Attributes, eServiceFallback_OnAccessDenied, &result);
    // Both conditions are needed: the pointer must be there before it is used, and a node can come
    // back together with an error code.
    if (node == nullptr || result != afpNoErr) {
        return result;
    }
    return node->GetFileParams(session, out, bitmap);
}

// Takes the same path as GetFileForkOrDirParams up to the open node, then packs the folder block
// instead of the file block.
AFPResult afp_volume::GetDirParams(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out,
                                   WORD bitmap) {
    AFPResult result = afpNoErr;
    std::unique_ptr<StCNode> node =
        OpenVolumeNode(this, session, id, name, kNodeAccess_Attributes, eServiceFallback_OnAccessDenied, &result);
    if (node == nullptr || result != afpNoErr) {
        return result;
    }
    return node->GetDirParams(session, out, bitmap);
}

// Works from the ID alone and a fork that is already open. `forkHandle` belongs to the caller: it
// is passed on to the node and not closed here.
AFPResult afp_volume::GetForkParams(const catalog_session* session, LONG id, HANDLE forkHandle, bytes::Writer& out,
                                    WORD bitmap) {
    DWORD error = 0;
    StCNode node(this, id, false, &error);
    if (error != 0) {
        // This constructor reports a Win32 error, not an AFP code, so it is translated. The preset
        // makes sure the caller gets an error even if the mapping leaves `result` untouched.
        AFPResult result = afpObjectNotFound;
        MapWin32ErrorToAFPError(error, &result);
        return result;
    }
    return node.GetForkParams(session, out, forkHandle, bitmap);
}

namespace {

// Runs a set operation on an opened node and marks the parent dirty
// whatever it returned: the parent's modification date and listings may
// have changed.
template <typename Set>
AFPResult SetAndInvalidateParent(afp_volume* volume, StCNode& node, Set&& set) {
    // The parent's ID is read before `set` runs, so the mark goes to the folder that held the item
    // when the operation began. A node without an entry gives kAFPID_None, and then no folder is
    // marked.
    CatNodeEntry* entry = node.GetEntry();
    const LONG parentID = entry != nullptr ? entry->GetParentID() : kAFPID_None;
    // The code is kept and returned after the marking, so marking the parent does not hide a
    // failed set.
    const AFPResult result = set();
    if (parentID != kAFPID_None) {
        volume->SetEntryDirtyByID(parentID, kFolderBumpModificationTime);
    }
    return result;
}

}  // namespace

AFPResult afp_volume::SetFileParams(const catalog_session* session, LONG id, const WString& name, const BYTE* request,
                                    std::size_t length, WORD bitmap) {
    AFPResult result = afpNoErr;
    std::unique_ptr<StCNode> node =
        OpenVolumeNode(this, session, id, name, kNodeAccess_Attributes, eServiceFallback_OnAccessDenied, &result);
    // Leaving here skips the parent's marking too: a node that did not open changed nothing in its
    // folder.
    if (node == nullptr || result != afpNoErr) {
        return result;
    }
    // `node` is owned by this function and outlives the call, so the lambda may use it by
    // reference. `request` is borrowed and must stay valid until the set returns.
    return SetAndInvalidateParent(this, *node,
                                  [&] { return node->SetFileParams(session, request, length, bitmap); });
}

AFPResult afp_volume::SetDirParams(const catalog_session* session, LONG id, const WString& name, const BYTE* request,
                                   std::size_t length, WORD bitmap) {
    AFPResult result = afpNoErr;
    // Folders have an opening function of their own for this command, which picks access and
    // fallback itself; the file and mixed variants pass theirs to OpenVolumeNode.
    std::unique_ptr<StCNode> node = OpenVolumeNodeForSetDirParams(this, session, id, name, &result);
    if (node == nullptr || result != afpNoErr) {
        return result;
    }
    return SetAndInvalidateParent(this, *node, [&] { return node->SetDirParams(session, request, length, bitmap); });
}

AFPResult afp_volume::SetFileDirParams(const catalog_session* session, LONG id, const WString& name,
                                       const BYTE* request, std::size_t length, WORD bitmap) {
    // Checked before the node is opened, so one forbidden bit among several permitted ones refuses
    // the whole request: no parameter is set and the parent is not marked dirty.
    if ((bitmap & kSetFileDirParamsForbiddenBits) != 0) {
        return afpBitmapErr;
    }
    AFPResult result = afpNoErr;
    // The fallback here applies to any error of the first open, where the file variant limits it
    // to denied access.
    std::unique_ptr<StCNode> node =
        OpenVolumeNode(this, session, id, name, kNodeAccess_Attributes, eServiceFallback_OnAnyError, &result);
    if (node == nullptr || result != afpNoErr) {
        return result;
    }
    return SetAndInvalidateParent(this, *node,
                                  [&] { return node->SetFileDirParams(session, request, length, bitmap); });
}
