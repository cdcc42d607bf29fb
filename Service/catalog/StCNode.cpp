// Scoped catalog-node access: resolving, holding and opening one node, the
// node checks, the access check and the set-parameters operations (see
// StCNode.h).
#include "Service/catalog/StCNode.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"
#include "platform/token.h"

// Returns string literals, so the caller frees nothing. A value outside the enum still yields
// printable text, never null, which lets the NORMAL constructor pass the result straight to a %s.
const char* GetStCNodeNormalStateAsString(int state) {
    switch (state) {
        case eStCNodeNormal_StateUnknown: return "eStCNodeNormal_StateUnknown";
        case eStCNodeNormal_Success: return "eStCNodeNormal_Success";
        case eStCNodeNormal_NodeNotFound: return "eStCNodeNormal_NodeNotFound";
        case eStCNodeNormal_FailedToResolveDidMaxTries: return "eStCNodeNormal_FailedToResolveDidMaxTries";
        case eStCNodeNormal_InUseByOtherProcess: return "eStCNodeNormal_InUseByOtherProcess";
        case eStCNodeNormal_FailedToOpenNode: return "eStCNodeNormal_FailedToOpenNode";
        default: return "GetStCNodeNormalStateAsString() unknown StCNode NORMAL: state, fix code";
    }
}

// Gives 0 when there is no volume, so a log line can be built without testing mVolume first.
DWORD StCNode::LogVol() const { return mVolume != nullptr ? mVolume->GetLogIdentity() : 0; }

// Loops over resolve and open until the item opens, proves absent, fails for a lasting reason or
// uses up its tries. `result` may be null; callers can still tell the cases apart through mState.
// A failed open does not throw away the node unless the item has vanished.
StCNode::StCNode(catalog_volume* volume, LONG id, const WString& name, AFPResult* result,
                 const StCNodeOpenOptions& options)
    : mVolume(volume) {
    // This value is what the caller gets when the volume is null; every other way out of the
    // function overwrites it.
    AFPResult outcome = afpParmErr;
    if (mVolume == nullptr) {
        ASSERT_LOG(mVolume != 0);
        QVLOG(StCNode, Error, "****  StCNode(NORMAL): EXITING... mVolume is unexepectedly NULL  *****\n");
        if (result != nullptr) {
            *result = outcome;
        }
        return;
    }
    int tries = 0;
    for (;;) {
        mVolume->GetCatNodeEntryFromVolume(id, name, mCatalogNode);
        if (!mCatalogNode) {
            outcome = afpObjectNotFound;
            mState = eStCNodeNormal_NodeNotFound;
            break;
        }
        // With mNoHandle the resolved node alone counts as success. Operations that call
        // ValidateCNode with its default argument will then answer afpAccessDenied until a handle
        // is opened.
        if (options.mNoHandle || OpenFileHandle(options, false)) {
            outcome = afpNoErr;
            mState = eStCNodeNormal_Success;
            break;
        }
        // Read straight after the failed open, because the mapping and logging calls that follow
        // may change the thread's last error.
        const DWORD error = GetLastError();
        MapWin32ErrorToAFPError(error, &outcome);
        QVLOG(StCNode, Info, "(VOL%08lX) StCNode(NORMAL): Error retrieving file handle: error = %d\n",
              static_cast<unsigned long>(LogVol()), static_cast<int>(error));
        // Only these two errors suggest that the catalog entry is stale, so only they lead to
        // another try. With kStCNodeMaxTries at 6, failures one to five go round again; the sixth
        // makes tries 6 and ends the loop with the mapped not-found error.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            ++tries;
            QVLOG(StCNode, Debug,
                  "(VOL%08lX) StCNode(NORMAL) error retrieving file handle - marked entry dirty - tried %ld times\n",
                  static_cast<unsigned long>(LogVol()), static_cast<long>(tries));
            // The entry must be marked before the reference is dropped, since it is reached
            // through that reference. Without the mark the next lookup could hand back the same
            // stale entry and every try would fail alike.
            mCatalogNode->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
            mCatalogNode.Release();
            if (tries < kStCNodeMaxTries) {
                continue;  // the node table rebuilds the entry from disk
            }
            mState = eStCNodeNormal_FailedToResolveDidMaxTries;
            break;
        }
        if (error == ERROR_SHARING_VIOLATION) {
            mState = eStCNodeNormal_InUseByOtherProcess;
            QVLOG(StCNode, Info,
                  "(VOL%08lX) failed to open node error = %ld ( common, file in use by another process )\n",
                  static_cast<unsigned long>(LogVol()), static_cast<long>(error));
        } else if (error == ERROR_DELETE_PENDING) {
            // The same state as the general failure below; only the log text differs. The caller
            // sees the difference, if any, in the mapped AFP code.
            mState = eStCNodeNormal_FailedToOpenNode;
            QVLOG(StCNode, Info, "(VOL%08lX) failed to open node - file/folder has a pending delete\n",
                  static_cast<unsigned long>(LogVol()));
        } else {
            mState = eStCNodeNormal_FailedToOpenNode;
            QVLOG(StCNode, Info, "(VOL%08lX) failed to open node (error = %ld)\n", static_cast<unsigned long>(LogVol()),
                  static_cast<long>(error));
        }
        break;  // the node stays held, without a handle
    }
    QVLOG(StCNode, Debug, "\t\t(VOL%08lX) StCNode(NORMAL): EXITING... result = '%s', tries = %d\n",
          static_cast<unsigned long>(LogVol()), GetStCNodeNormalStateAsString(mState), tries);
    if (result != nullptr) {
        *result = outcome;
    }
}

// Unlike the NORMAL constructor this one reports Windows errors, requires a non-null `outError`
// and leaves mState at eStCNodeNormal_StateUnknown, so callers must judge the outcome by
// `outError` alone.
StCNode::StCNode(catalog_volume* volume, LONG id, bool openHandle, DWORD* outError) : mVolume(volume) {
    *outError = ERROR_FILE_NOT_FOUND;
    for (int tries = 0; tries < kStCNodeMaxTries; ++tries) {
        mVolume->GetCatNodeEntryFromVolume(id, WString(), mCatalogNode);
        if (!mCatalogNode) {
            // A failed lookup is not retried. Since 0 means found to the caller, a missing node
            // with no last error set is reported as ERROR_FILE_NOT_FOUND.
            const DWORD error = GetLastError();
            *outError = error != 0 ? error : ERROR_FILE_NOT_FOUND;
            return;
        }
        if (!openHandle) {
            *outError = 0;
            return;
        }
        StCNodeOpenOptions options;
        if (OpenFileHandle(options, false)) {
            *outError = 0;
            return;
        }
        const DWORD error = GetLastError();
        *outError = error;
        if (error == ERROR_DELETE_PENDING) {
            QVLOG(StCNode, Debug, "(VOL%08lX) StCNode(GETFORKPARAMS): received ERROR_DELETE_PENDING\n",
                  static_cast<unsigned long>(LogVol()));
            return;
        }
        // Errors such as a sharing violation end the attempt with the node still held, so
        // GetEntry() works although there is no handle. After six vanished-item failures the loop
        // runs out instead, with no node held and the last open error in `outError`.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            return;
        }
        mCatalogNode->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
        mCatalogNode.Release();
    }
}

// The handle is closed while the entry is still referenced, then the reference goes. Both steps
// also suit an object whose constructor gave up early.
StCNode::~StCNode() {
    CloseFileHandle();
    mCatalogNode.Release();
}

// Tries the cached full path first and accepts the handle only if it leads to the entry's own
// item. `fallBackToPath` adds a second attempt with a path asked of the entry. On success the
// object owns the handle until CloseFileHandle, TakeFileHandle or the destructor.
bool StCNode::OpenFileHandle(const StCNodeOpenOptions& options, bool fallBackToPath) {
    // A handle left from an earlier open is closed here, because overwriting mFileHandle would
    // leak it.
    if (mFileHandle != INVALID_HANDLE_VALUE) {
        ASSERT_LOG(mFileHandle == INVALID_HANDLE_VALUE);
        QVLOG(StCNode, Error,
              "(VOL%08lX) StCNode::OpenFileHandle() entering... mFileHandle should be INVALID_FILE_HANDLE,  "
              "mFileHandle = 0x%08lX (fix the code)\n",
              static_cast<unsigned long>(LogVol()), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)));
        CloseFileHandle();
    }
    CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    auto openPath = [&](const WString& path) {
        return NTOpenFileRelative(nullptr, path, options.mAccess, options.mShare, options.mBackupIntent,
                                  options.mOverlapped, options.mSequentialOnly, options.mWriteThrough, false, __FILE__,
                                  __LINE__);
    };
    const WString& cached = entry->GetFullPathText();
    if (!cached.empty()) {
        mFileHandle = openPath(cached);
        // A path may by now name a different item: if the entry has file index 50 and was renamed,
        // a new file under the old name might have index 72. The comparison keeps later operations
        // from acting on that newcomer.
        if (mFileHandle != INVALID_HANDLE_VALUE && NTGetFileID(mFileHandle, __FILE__, __LINE__) != entry->GetFileIndex()) {
            QVLOG(StCNode, Debug,
                  "(VOL%08lX) StCNode::OpenFileHandle: failed to open by cached full path because the file index didn't "
                  "match, reverting to old behavior\n",
                  static_cast<unsigned long>(LogVol()));
            NTCloseHandle(&mFileHandle, __FILE__, __LINE__);
            entry->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
            // Set after the close, which may change the last error. This code makes both
            // constructors treat a mismatch like a vanished item: they drop the entry and resolve
            // again.
            SetLastError(ERROR_FILE_NOT_FOUND);
        }
    }
    // Reached when no path was cached, its open failed or the index did not match. Both
    // constructors pass false, so they rely on resolving the node afresh instead.
    if (mFileHandle == INVALID_HANDLE_VALUE && fallBackToPath) {
        WString path;
        entry->GetFullPath(path);
        if (path.empty()) {
            QVLOG(StCNode, Info,
                  "(VOL%08lX) StCNode::OpenFileHandle: can't get file handle because we couldn't get path\n",
                  static_cast<unsigned long>(LogVol()));
            return false;
        }
        mFileHandle = openPath(path);
    }
    return mFileHandle != INVALID_HANDLE_VALUE;
}

// May be called repeatedly, or after TakeFileHandle has given the handle away; it then does
// nothing.
void StCNode::CloseFileHandle() {
    if (mFileHandle != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mFileHandle, __FILE__, __LINE__);
        mFileHandle = INVALID_HANDLE_VALUE;
    }
}

// The node is tested before the handle, so a vanished item reports afpObjectNotFound even when no
// handle is open. Pass false where a missing handle should not yet decide the answer.
AFPResult StCNode::ValidateCNode(bool needsHandle) const {
    const CatNodeEntry* entry = mCatalogNode.Get();
    if (entry == nullptr || (entry->mAttributes & 0x8000) != 0) {
        return afpObjectNotFound;
    }
    if (needsHandle && mFileHandle == INVALID_HANDLE_VALUE) {
        return afpAccessDenied;
    }
    return afpNoErr;
}

// Answers by trial: it takes on the user's token, reopens the item with the desired rights, closes
// that probe and restores the thread's former identity. With no session or no token the probe runs
// under whatever identity the thread already has.
AFPResult StCNode::CheckAccess(const catalog_session* session, ACCESS_MASK desired) {
    const AFPResult valid = ValidateCNode();
    if (valid != afpNoErr) {
        if (valid == afpAccessDenied) {
            QVLOG(StCNode, Info, "(VOL%08lX) StCNode::CheckAccess failed ValidateCNode: mFileHandle = 0x%08lX, Error: %d\n",
                  static_cast<unsigned long>(LogVol()), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(mFileHandle)),
                  static_cast<int>(valid));
        }
        return valid;
    }
    // Every item is checked, the volume root and the items in it included:
    // the file layer decides, against the user's token, whether an open
    // with exactly the desired access is granted.
    TokenRef user = session != nullptr ? session->GetAccessToken() : nullptr;
    const TokenRef previous = GetThreadToken();
    // Switching is skipped when the thread already carries this token. If it fails, the check
    // stops here, since a probe under the wrong identity would answer for somebody else.
    if (user != nullptr && user != previous && !ImpersonateToken(user)) {
        AFPResult result = afpMiscErr;
        MapWin32ErrorToAFPError(GetLastError(), &result);
        return result;
    }
    // The empty name relative to mFileHandle reopens the item already held, so no path is looked
    // up again. Sharing everything keeps the probe from clashing with other opens over its own
    // share mode.
    HANDLE probe = NTOpenFileRelative(mFileHandle, WString(), desired | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                      false, false, __FILE__, __LINE__);
    // Saved now because closing the probe and switching tokens can both overwrite the last error.
    const DWORD error = probe == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (probe != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&probe, __FILE__, __LINE__);
    }
    if (user != nullptr && user != previous) {
        const bool back = previous != nullptr ? ImpersonateToken(previous) : RevertToSelf();
        // If the earlier token cannot be restored, the thread drops impersonation and the check
        // fails, even where the probe was granted.
        if (!back) {
            RevertToSelf();
            return afpMiscErr;
        }
    }
    if (error == 0) {
        return afpNoErr;
    }
    AFPResult result = afpAccessDenied;
    MapWin32ErrorToAFPError(error, &result);
    return result;
}

// Shared body of the three set operations. Checks run in a fixed order that decides which error
// the client sees: missing item, wrong kind, read-only volume, then missing handle. The handle is
// left out of the first check so that a folder sent to SetFileParams gets afpObjectTypeErr even
// when it could not be opened.
AFPResult StCNode::SetParamsOfKind(const catalog_session* session, const BYTE* request, std::size_t length,
                                   WORD bitmap, eSetParamsKind kind) {
    const AFPResult found = ValidateCNode(false);
    if (found != afpNoErr) {
        return found;
    }
    CatNodeEntry* entry = mCatalogNode.Get();
    if ((kind == kFileParams && entry->IsDirectory()) || (kind == kDirParams && !entry->IsDirectory())) {
        return afpObjectTypeErr;
    }
    if (mVolume->IsReadOnly()) {
        return afpVolLocked;
    }
    if (mFileHandle == INVALID_HANDLE_VALUE) {
        return afpAccessDenied;
    }
    AFPResult result = afpNoErr;
    {
        // The block limits modify access to the SetParams call; `modify` is destroyed before the
        // entry is marked for refresh.
        StUpgradeToModifyAccess modify(entry);
        if (!modify.Acquired()) {
            return afpObjectNotFound;
        }
        result = entry->SetParams(mVolume, mFileHandle, request, length, bitmap, session, kind);
    }
    // Done whether or not SetParams succeeded, as a failing call may already have changed some of
    // the item's parameters.
    entry->SetDirty(kEntryNeedsFullRefresh, __FILE__, __LINE__);
    return result;
}

AFPResult StCNode::SetFileParams(const catalog_session* session, const BYTE* request, std::size_t length, WORD bitmap) {
    return SetParamsOfKind(session, request, length, bitmap, kFileParams);
}

AFPResult StCNode::SetDirParams(const catalog_session* session, const BYTE* request, std::size_t length, WORD bitmap) {
    return SetParamsOfKind(session, request, length, bitmap, kDirParams);
}

// kFileOrDirParams matches neither kind test, so files and folders are both accepted here.
AFPResult StCNode::SetFileDirParams(const catalog_session* session, const BYTE* request, std::size_t length,
                                    WORD bitmap) {
    return SetParamsOfKind(session, request, length, bitmap, kFileOrDirParams);
}
