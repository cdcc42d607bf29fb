// Creating, renaming and moving items of a volume (FPCreateFile,
// FPCreateDir, FPRename, FPMoveAndRename), the report of a name the file
// name policy refuses, and the destination checks that copies share.
//
// Every refusal happens before the disk changes; the first failing check
// decides the result. Names arrive in their on-disk form (the AFP name
// readers already turned forbidden characters into their stand-ins), so
// a client's name can never hold a separator: a rename or a move only
// ever names one entry of the folder it addresses.
#include "Service/volumes/afp_volume.h"

#include "Common/ServiceQVNService.h"
#include "Common/wstring_util.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catalog_paths.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_names.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/afp_acl.h"
#include "Service/volumes/volume_names.h"
#include "Service/volumes/volume_op_helpers.h"
#include "platform/last_error.h"
#include "platform/nt_security.h"
#include "platform/win_errors.h"

#include <cstdint>

namespace {

// Items are addressed by an ID plus a path, resolved to a catalog node, checked, and then changed
// through open handles relative to the parent folder. CreateFile and CreateDir share CreateItem,
// while Rename and Move both end in NTRenameFileRelative, with Move adding the destination lookup
// and the permission work around it. A name the policy refuses goes through
// ProcessFilenamePolicyFailure, where afpNoErr means the operation carries on. After a rename or
// move the item's cached entry is marked for removal and the folders concerned are marked dirty by
// ID, so the order of reading IDs, marking and closing matters. Outcomes travel back through the
// AFPResult pointer.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle closed with the scope.
class StVolumeHandle {
public:
    // Takes ownership of the handle passed in. INVALID_HANDLE_VALUE is the empty state, so a
    // failed open can be wrapped directly and tested with IsValid().
    explicit StVolumeHandle(HANDLE handle = INVALID_HANDLE_VALUE) : mHandle(handle) {}
    ~StVolumeHandle() { Close(); }
    // Copying is forbidden because two owners would close the same handle twice.
    StVolumeHandle(const StVolumeHandle&) = delete;
    StVolumeHandle& operator=(const StVolumeHandle&) = delete;
    HANDLE Get() const { return mHandle; }
    bool IsValid() const { return mHandle != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE handle) {
        Close();
        mHandle = handle;
    }
    // Relies on NTCloseHandle, which gets the member's address, to leave INVALID_HANDLE_VALUE in
    // it. Otherwise the destructor would close the handle again after an explicit Close().
    void Close() {
        if (mHandle != INVALID_HANDLE_VALUE) {
            NTCloseHandle(&mHandle, __FILE__, __LINE__);
        }
    }

private:
    HANDLE mHandle;
};

using volume_ops::Printable;

// The strings are passed as null-terminated pointers, so the comparison ends at the first null
// character. Give it single names only: the parts of a path are separated by nulls, and anything
// after the first part would be ignored.
bool SameName(const WString& a, const WString& b) {
    return CompareNormalizedUnicode(a.c_str(), b.c_str(), false) == 0;
}

const char16_t* ItemKindName(const CatNodeEntry* entry) { return entry->IsDirectory() ? u"Folder" : u"File"; }

using volume_ops::MapError;

// The name-type tests of a rename in place (and of a move within its
// folder): 0 for "nothing to do", afpObjectExists for the short form of a
// name that has no short form of its own, 1 for "go on".
constexpr int kNameTest_GoOn = 1;
// The return value doubles as the AFP result when it is not kNameTest_GoOn, so callers store it
// and stop. That makes 0 a successful request that never touches the disk. Comparisons are exact,
// so changing "report" to "Report" yields kNameTest_GoOn and the rename really happens.
int NameTypeTest(const CatNodeEntry* entry, const WString& newName) {
    const WString& longName = entry->GetLongName();
    const WString& shortName = entry->GetShortName();
    // A long name this short can serve as its own short name, so a request naming it again changes
    // nothing. Only a differing, separately stored short name counts as a conflict here.
    if (longName.size() <= kMaxShortNameLength) {
        if (newName == longName) {
            return afpNoErr;
        }
        if (!shortName.empty() && shortName != longName && newName == shortName) {
            return afpObjectExists;
        }
        return kNameTest_GoOn;
    }
    // The long name does not fit the short form, so the stored short name is how a short-name
    // client sees the item. Sending it back means "unchanged"; renaming for real would replace the
    // long name with its abbreviation.
    if (!shortName.empty() && newName == shortName) {
        return afpNoErr;
    }
    return kNameTest_GoOn;
}

// Builds the first half of a policy message, for example "File 'a' could not be renamed to 'b'".
// The word "could" matters, since ProcessFilenamePolicyFailure swaps it for "should" in warning
// mode. Both names are copied first because the decoding works in place and the callers still need
// the on-disk form.
WString RenameText(const CatNodeEntry* entry, const WString& oldPath, const WString& newName) {
    WString text = ItemKindName(entry);
    WString shownOld = oldPath;
    DecodeNTFSIllegalCharsInString(shownOld, 0);
    WString shownNew = newName;
    DecodeNTFSIllegalCharsInString(shownNew, 0);
    text += u" '" + shownOld + u"' could not be renamed to '" + shownNew + u"'";
    return text;
}

}  // namespace

// Turns a broken naming rule into a result and reports it to the user's session. An error result
// makes the caller stop; afpNoErr lets it go on with the same name. operationText is a sentence
// without its end and ruleMessage the reason without a full stop, as both are joined with "
// because " and closed here.
AFPResult afp_volume::ProcessFilenamePolicyFailure(const WString& ruleMessage, const WString& operationText,
                                                   const catalog_session* session) {
    // Rename and Move pass no session, so the one bound to the calling thread is used. If there is
    // none either, nothing can be reported and afpNoErr lets the caller continue.
    if (session == nullptr) {
        session = GetCatalogSessionForThread();
        if (session == nullptr) {
            QVLOG(AfpVolume, Warn,
                  "afp_volume::ProcessFilenamePolicyFailure - session is NULL and we could not retrieve session from "
                  "TLS.\n");
            return afpNoErr;
        }
    }
    // Rejecting is the default when no service object exists to supply the setting.
    bool reject = true;
    if (gServiceQVNService != nullptr) {
        reject = gServiceQVNService->GetFilenamePolicyRejectPolicyFailures();
    }
    AFPResult result = afpNoErr;
    WString message;
    if (reject) {
        // The setting only chooses which error code the client sees; both codes stop the
        // operation.
        result = GetReturnMiscErrForFilenamePolicy() ? afpMiscErr : afpParmErr;
        message = operationText + u" because " + ruleMessage + u".";
    } else {
        WString operation = operationText;
        // The operation goes ahead in this mode, so "File 'x' could not be created" becomes "File
        // 'x' should not be created". The replacement works on a copy, leaving the caller's text
        // alone.
        ReplaceAllInWString(u"could", &operation, u"should");
        message = u"The administrator has set this volume to warn users when they violate the filename policy.  " +
                  operation + u" because " + ruleMessage + u".  Please repair the affected file or folder.";
    }
    session->ReportFilenamePolicyFailure(message);
    return result;
}

// Shared body of CreateFile and CreateDir. It splits the path, checks the last part against the
// policy, opens the parent folder and creates the item relative to that handle. The new ID is
// written to out only for a folder that was created successfully, so on failure the reply holds no
// partial data. hardCreate has an effect for files only.
void afp_volume::CreateItem(const catalog_session* session, LONG id, const WString& path, bool isFile,
                            bool hardCreate, bytes::Writer* out, AFPResult* result) {
    *result = afpNoErr;
    WString parentPath;
    WString name;
    DividePathIntoParentAndChildNames(path, parentPath, name);
    // A path without a last part names no new item, for instance an empty path that addresses just
    // the folder given by id.
    if (name.empty()) {
        *result = afpParmErr;
        return;
    }
    WString message;
    // A volume without a policy object accepts any name at this point. In warning mode the failure
    // is reported but the result stays afpNoErr, and the creation continues below.
    if (mFilenamePolicy != nullptr && !mFilenamePolicy->CheckName(name, isFile, message)) {
        WString shown = name;
        DecodeNTFSIllegalCharsInString(shown, 0);
        const WString text = (isFile ? u"File '" : u"Folder '") + shown + u"' could not be created";
        *result = ProcessFilenamePolicyFailure(message, text, session);
    }
    if (*result != afpNoErr) {
        return;
    }
    LONG parentID = kAFPID_None;
    {
        StCNodeOpenOptions options;
        options.mAccess = READ_CONTROL;
        options.mShare = kShareAll;
        // The constructor reports through result, so GetEntry() and GetHandle() may be used only
        // after the check that follows. The enclosing block releases this node before the parent
        // is marked dirty by ID.
        StCNode parent(this, id, parentPath, result, options);
        if (*result != afpNoErr) {
            return;
        }
        CatNodeEntry* entry = parent.GetEntry();
        if (!entry->IsDirectory()) {
            // A file named as the folder of the new item.
            *result = afpObjectNotFound;
            return;
        }
        // Saved now because the marking after the block runs when the parent node no longer
        // exists.
        parentID = entry->GetID();
        // Declared at this level so that userPointer stays valid through the create calls below.
        // Without a session the pointer stays null and no user is passed on.
        CatalogUser user;
        const CatalogUser* userPointer = nullptr;
        if (session != nullptr) {
            user = session->GetCatalogUser();
            userPointer = &user;
        }
        if (isFile) {
            CreateFileOnDisk(userPointer, parent.GetHandle(), name, hardCreate, result);
        } else {
            const LONG newID = CreateDirectoryOnDisk(userPointer, parent.GetHandle(), name, result);
            if (*result == afpNoErr && out != nullptr) {
                out->U32BE(static_cast<DWORD>(newID));
            }
        }
    }
    // Marked whether the creation worked or not: a failed one may still
    // have left something behind (a file created, its fork not).
    SetEntryDirtyByID(parentID, isFile ? kFolderOffspringCreatedFile : kFolderOffspringCreatedDirectory);
}

// Creating a file returns no ID to the client, hence the null writer.
void afp_volume::CreateFile(const catalog_session* session, LONG id, const WString& path, bool hardCreate,
                            AFPResult* result) {
    CreateItem(session, id, path, true, hardCreate, nullptr, result);
}

// On success the new folder's ID is appended to out as a big-endian 32-bit number.
void afp_volume::CreateDir(const catalog_session* session, bytes::Writer& out, LONG id, const WString& path,
                           AFPResult* result) {
    CreateItem(session, id, path, false, false, &out, result);
}

// Renames an item within its present folder. The checks run in a fixed order: empty name, clash
// with a "#" name, opening the item, root, policy, parent handle, name type. Only then is the disk
// changed. If the item turns out to need no change, the function returns success without marking
// anything dirty.
void afp_volume::Rename(LONG id, const WString& path, const WString& newName, BYTE nameType, AFPResult* result) {
    const unsigned long logVol = mLogIdentity;
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::Rename(), entering...\n", logVol);
    if (newName.empty()) {
        *result = afpParmErr;
        QVLOG(AfpVolume, Info,
              "!!!!  (VOL%08lX) afp_volume::Rename(), new name is empty (no rename), exiting...  !!!!\n", logVol);
        return;
    }
    {
        // A "#<hex ID>" name that resolves to another item of the folder.
        // The item's own short form is no conflict (step 6 decides it).
        CatNodeEntryRef existing;
        GetCatNodeEntry(id, newName, existing);
        CatNodeEntryRef self;
        if (existing) {
            GetCatNodeEntry(id, path, self);
        }
        // An entry whose long name equals the new name is not refused here. It may be the item
        // itself, renamed only in case, and a real clash is reported by the rename call as
        // ERROR_ALREADY_EXISTS. What is caught is a new name that reaches a different item through
        // an alias, which the file system would not see as a conflict.
        if (existing && !SameName(existing->GetLongName(), newName) &&
            !(self && self->GetID() == existing->GetID())) {
            *result = afpObjectExists;
            QVLOG(AfpVolume, Info,
                  "(VOL%08lX) afp_volume::Rename(), cannot rename - a file with hex foo name %s already exists, "
                  "exiting\n",
                  logVol, Printable(newName).c_str());
            return;
        }
    }
    StCNodeOpenOptions options;
    // Windows requires delete access on a handle that is used to rename an item. The wide share
    // mode lets others keep the item open meanwhile.
    options.mAccess = kNodeAccess_Delete;
    options.mShare = kShareAll;
    StCNode item(this, id, path, result, options);
    if (*result != afpNoErr) {
        QVLOG(AfpVolume, Info,
              "!!!!  (VOL%08lX) afp_volume::Rename(), StCNode(0) returned error = %ld, (no rename), exiting...  !!!!\n",
              logVol, static_cast<long>(*result));
        return;
    }
    CatNodeEntry* entry = item.GetEntry();
    if (entry->GetID() == kAFPID_Root || entry->GetID() == kAFPID_ParentOfRoot) {
        // The volume's root is renamed by the administrator, not by a client.
        *result = afpAccessDenied;
        return;
    }
    WString message;
    // The policy has separate treatment for files and folders, so this test waits until the entry
    // is known. A null session makes the report go to the thread's session.
    if (mFilenamePolicy != nullptr && !mFilenamePolicy->CheckName(newName, !entry->IsDirectory(), message)) {
        *result = ProcessFilenamePolicyFailure(message, RenameText(entry, path, newName), nullptr);
        if (*result != afpNoErr) {
            return;
        }
    }
    // The parent comes from the entry rather than from splitting the path, so it is right even
    // when the path is empty or uses an ID-based name. The new name is later resolved relative to
    // this handle.
    StVolumeHandle parentHandle(GetReadOnlyFileHandle(entry->GetParentID(), WString(), FILE_READ_ATTRIBUTES, nullptr,
                                                      false, 0, __FILE__, __LINE__));
    if (!parentHandle.IsValid()) {
        *result = afpObjectNotFound;
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::Rename(), parent_handle is invalid, exiting...\n", logVol);
        return;
    }
    WString converted;
    ConvertMacName(newName.data(), static_cast<DWORD>(newName.size()), converted);
    if (nameType != kAFPNameType_ShortName && nameType != kAFPNameType_LongName && nameType != kAFPNameType_UTF8Name) {
        QVLOG(AfpVolume, Info, "****  VOL%08lX)()   afp_volume::Rename() unexpected name_type = %ld  ****\n", logVol,
              static_cast<long>(nameType));
        // An unknown type is handled as UTF-8, which skips the short and long name tests below
        // instead of failing the request.
        nameType = kAFPNameType_UTF8Name;
    }
    if (nameType != kAFPNameType_UTF8Name) {
        const int test = NameTypeTest(entry, converted);
        if (test != kNameTest_GoOn) {
            *result = test;
            return;
        }
    }
    if (!NTRenameFileRelative(item.GetHandle(), parentHandle.Get(), converted, __FILE__, __LINE__)) {
        // Read before any logging, since another system call could overwrite the thread's last
        // error.
        const DWORD error = GetLastError();
        if (error == ERROR_ALREADY_EXISTS) {
            QVLOG(AfpVolume, Info,
                  "****  (VOL%08lX) afp_volume::Rename(), NTRenameFileRelative() failed, error = "
                  "ERROR_ALREADY_EXISTS, exiting...  ****\n",
                  logVol);
        } else {
            QVLOG(AfpVolume, Info,
                  "****  (VOL%08lX) afp_volume::Rename(), NTRenameFileRelative() failed, error = %ld, exiting...  "
                  "****\n",
                  logVol, static_cast<long>(error));
        }
        *result = MapError(error);
        return;
    }
    // Taken before the entry is marked for removal, because the entry should not be consulted
    // after that.
    const LONG parentID = entry->GetParentID();
    entry->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    item.CloseFileHandle();
    SetEntryDirtyByID(parentID, kFolderOffspringNameChange);
    *result = afpNoErr;
    QVLOG(AfpVolume, Debug, "!!!!  (VOL%08lX) afp_volume::Rename(), exiting...  !!!!\n", logVol);
}

// Tells whether the target name already resolves to an item in the destination folder. It looks
// names up through the catalog, so it also finds items addressed by a "#" name. With move set, the
// source item itself does not count as a conflict when a new name was given; without it, anything
// found does.
bool afp_volume::IsNameTakenAtDestination(LONG sourceID, const WString& sourcePath, LONG destinationID,
                                          const WString& destinationPath, const WString& newName, bool move) {
    WString itemPath = destinationPath;
    // The separator is added only when missing, because two in a row mean a step up to the parent.
    // Folder "A" and name "c" give "A", null, "c"; a path that already ends in a null just gets
    // "c" appended.
    if (!itemPath.empty() && itemPath.back() != u'\0') {
        itemPath += u'\0';
    }
    if (!newName.empty()) {
        WString converted;
        ConvertMacName(newName.data(), static_cast<DWORD>(newName.size()), converted);
        itemPath += converted;
    } else {
        // Without a new name the item keeps its own, taken from the last part of the source path.
        WString parent;
        WString child;
        DividePathIntoParentAndChildNames(sourcePath, parent, child);
        itemPath += child;
    }
    CatNodeEntryRef existing;
    GetCatNodeEntry(destinationID, itemPath, existing);
    if (!existing) {
        return false;
    }
    if (move) {
        CatNodeEntryRef source;
        GetCatNodeEntry(sourceID, sourcePath, source);
        if (source && source->GetParentID() == existing->GetParentID() &&
            SameName(newName, source->GetLongName())) {
            // A move in place onto its own name (perhaps in another case).
            return false;
        }
        if (source && source->GetID() == existing->GetID() && !newName.empty()) {
            // The same item under another spelling of its name.
            return false;
        }
    }
    return true;
}

// Opens the folder that will receive an item. On success the caller owns the returned handle and
// folderID holds the folder's ID; a missing item or one that is not a folder gives
// INVALID_HANDLE_VALUE and kAFPID_None. Move compares that ID with the source's parent ID to
// recognise a move within one folder.
HANDLE afp_volume::OpenDestinationParent(LONG id, const WString& path, LONG* folderID) {
    *folderID = kAFPID_None;
    // A "#" anywhere in the path selects the second route, even in an ordinary name such as "Track
    // #1". That route still resolves through the catalog, so such a folder is found too.
    const bool hexName = path.find(u'#') != WString::npos;
    if (!hexName) {
        HANDLE handle = INVALID_HANDLE_VALUE;
        // An empty path means id is the destination itself. READ_CONTROL is requested because the
        // permission steps after a move read the folder's security descriptor through this handle.
        if (path.empty()) {
            handle = GetReadOnlyFileHandle(id, WString(), READ_CONTROL | FILE_READ_ATTRIBUTES, nullptr, false, 0,
                                           __FILE__, __LINE__);
            *folderID = handle == INVALID_HANDLE_VALUE ? kAFPID_None : id;
        } else {
            // Resolved through the node table, which knows ".." steps (two
            // separators in a row) and the volume's bounds.
            CatNodeEntryRef node;
            GetCatNodeEntry(id, path, node);
            if (node && node->IsDirectory()) {
                handle = GetReadOnlyFileHandle(node->GetID(), WString(), READ_CONTROL | FILE_READ_ATTRIBUTES, nullptr,
                                               false, 0, __FILE__, __LINE__);
            }
            if (handle != INVALID_HANDLE_VALUE) {
                *folderID = GetIDFromIndex(NTGetFileID(handle, __FILE__, __LINE__), true);
            }
        }
        // Needed above all for the empty path, where id was opened without asking whether it names
        // a folder.
        if (handle != INVALID_HANDLE_VALUE && !NTIsDirectory(handle, __FILE__, __LINE__)) {
            NTCloseHandle(&handle, __FILE__, __LINE__);
            *folderID = kAFPID_None;
        }
        return handle;
    }
    CatNodeEntryRef node;
    GetCatNodeEntry(id, path, node);
    if (!node || !node->IsDirectory()) {
        return INVALID_HANDLE_VALUE;
    }
    // Opened by the node's file index instead of by name, since the "#" form is not a name that
    // exists on disk.
    HANDLE handle = GetReadOnlyFileHandle(node->GetFileIndex(), READ_CONTROL | FILE_READ_ATTRIBUTES, 0, __FILE__,
                                          __LINE__);
    if (handle != INVALID_HANDLE_VALUE) {
        *folderID = node->GetID();
    }
    return handle;
}

// Moves an item to another folder, optionally renaming it, or renames it when both folders are the
// same. The destination is resolved and opened first, then the source with delete access.
// Permissions are read before the rename and applied after it through the same item handle. Once
// the rename has succeeded, a permission problem is only logged and the result is still afpNoErr.
void afp_volume::Move(const catalog_session* session, LONG sourceID, const WString& sourcePath, LONG destinationID,
                      const WString& destinationPath, const WString& newName, BYTE nameType, AFPResult* result) {
    const unsigned long logVol = mLogIdentity;
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::Move(), entering...\n", logVol);
    // Equal addresses would make the item its own destination folder.
    if (sourceID == destinationID && sourcePath == destinationPath) {
        *result = afpParmErr;
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::Move(), source and destination the same: id = %ld, path = %s\n",
              logVol, static_cast<long>(sourceID), Printable(sourcePath).c_str());
        return;
    }
    if (IsNameTakenAtDestination(sourceID, sourcePath, destinationID, destinationPath, newName, true)) {
        *result = afpObjectExists;
        QVLOG(AfpVolume, Info,
              "(VOL%08lX) afp_volume::Move(), cannot move - a file with hex foo name %s already exists, exiting\n",
              logVol, Printable(newName).c_str());
        return;
    }
    LONG newParentID = kAFPID_None;
    StVolumeHandle newParent(OpenDestinationParent(destinationID, destinationPath, &newParentID));
    if (!newParent.IsValid()) {
        *result = afpObjectNotFound;
        QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::Move(), new_parent_handle is invalid, exiting...\n", logVol);
        return;
    }
    bool aclCaptured = false;
    AFP_ACL acl;
    bool reset = false;
    // Declared outside the block because the new parent is marked after the item's node has been
    // released.
    bool movedElsewhere = false;
    WString windowsName;
    {
        StCNodeOpenOptions options;
        options.mAccess = kNodeAccess_Delete;
        options.mShare = kShareAll;
        StCNode item(this, sourceID, sourcePath, result, options);
        if (*result != afpNoErr) {
            QVLOG(AfpVolume, Info,
                  "(VOL%08lX) afp_volume::Move(), StCNode(0) returned error = %ld, (no rename), exiting...\n", logVol,
                  static_cast<long>(*result));
            return;
        }
        CatNodeEntry* entry = item.GetEntry();
        if (entry->GetID() == kAFPID_Root || entry->GetID() == kAFPID_ParentOfRoot) {
            *result = afpAccessDenied;
            return;
        }
        if (entry->IsDirectory()) {
            // A folder moved into itself or below itself would leave the tree.
            WString itemPath;
            WString destinationFolder;
            entry->GetFullPath(itemPath);
            // Moving folder A into A\B is refused this way. The move is also refused when either
            // path cannot be established, because the containment test would then prove nothing.
            if (!IsHandleWithinVolume(newParent.Get(), &destinationFolder) || itemPath.empty() ||
                IsPathWithinFolder(itemPath, destinationFolder)) {
                *result = afpCantMove;
                return;
            }
        }
        if (newName.empty()) {
            windowsName = entry->GetLongName();
        } else {
            ConvertMacName(newName.data(), static_cast<DWORD>(newName.size()), windowsName);
        }
        // Within one folder the request is a plain rename, so the same name type tests as in
        // Rename apply. An unexpected type is logged and skips them.
        const bool sameFolder = entry->GetParentID() == newParentID;
        if (sameFolder) {
            if (nameType != kAFPNameType_ShortName && nameType != kAFPNameType_LongName && nameType != kAFPNameType_UTF8Name) {
                QVLOG(AfpVolume, Info, "****  (VOL%08lX) afp_volume::Move() unexpected name_type = %ld  ****\n",
                      logVol, static_cast<long>(nameType));
            } else if (nameType != kAFPNameType_UTF8Name) {
                const int test = NameTypeTest(entry, windowsName);
                if (test != kNameTest_GoOn) {
                    *result = test;
                    return;
                }
            }
        }
        // Only a changed name is checked, so an item whose existing name breaks the policy can
        // still be moved. The comparison is exact, and a change of case is therefore checked as
        // well.
        if (windowsName != entry->GetLongName()) {
            WString message;
            if (mFilenamePolicy != nullptr && !mFilenamePolicy->CheckName(windowsName, !entry->IsDirectory(), message)) {
                *result = ProcessFilenamePolicyFailure(message, RenameText(entry, entry->GetLongName(), windowsName),
                                                       nullptr);
                if (*result != afpNoErr) {
                    return;
                }
            }
        }
        movedElsewhere = !sameFolder;
        reset = GetServerResetsPermissionsOnMove() || mResetPermissionsOnMove;
        // A rename in place leaves permissions alone, so they are read only for a real change of
        // folder.
        if (movedElsewhere && (mEnableACLs || GetSupportACLs())) {
            WString itemPath;
            entry->GetFullPath(itemPath);
            QVLOG(AfpVolume, Debug, "Calling GetFileOrDirACL in Move for handle 0x%08X Path %s\n",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(item.GetHandle())),
                  Utf16ToUtf8(itemPath).c_str());
            // Must happen before the rename, while the item still has the permissions of its old
            // place. A failure does not stop the move: aclCaptured stays false and the restoring
            // step is skipped.
            const AFPResult aclResult = GetFileOrDirACL(item.GetHandle(), &acl, nullptr, reset, 0, false);
            if (aclResult == afpNoErr) {
                aclCaptured = true;
            } else if (aclResult == afpObjectNotFound) {
                QVLOG(AfpVolume, Debug,
                      "Unable to get ACL from source during Move for Path %s. Error: %d.  This can happen if there is "
                      "a pending delete, which prevents us from opening another handle to the file.\n",
                      Utf16ToUtf8(itemPath).c_str(), static_cast<int>(aclResult));
            } else {
                QVLOG(AfpVolume, Warn, "Unable to get ACL from source during Move for Path %s. Error: %d\n",
                      Utf16ToUtf8(itemPath).c_str(), static_cast<int>(aclResult));
            }
        }
        if (!NTRenameFileRelative(item.GetHandle(), newParent.Get(), windowsName, __FILE__, __LINE__)) {
            const DWORD error = GetLastError();
            if (error == ERROR_ALREADY_EXISTS) {
                QVLOG(AfpVolume, Info,
                      "****  (VOL%08lX) afp_volume::Move(), NTRenameFileRelative() failed, error = "
                      "ERROR_ALREADY_EXISTS, exiting...  ****\n",
                      logVol);
            } else {
                QVLOG(AfpVolume, Info,
                      "****  (VOL%08lX) afp_volume::Move(), NTRenameFileRelative() failed, error = %ld, exiting...  "
                      "****\n",
                      logVol, static_cast<long>(error));
            }
            *result = MapError(error);
            return;
        }
        // A folder that keeps no descriptor of its own (its permissions are
        // the file system's) gives an item moved in with permissions reset
        // what it gives a new item: its default ACL or its permission bits.
        const bool followsFolder = reset && movedElsewhere && !HasStoredSecurityDescriptor(newParent.Get());
        // This takes precedence over the captured ACL, which is then left unused.
        if (followsFolder) {
            const NTSTATUS status = NtFollowFolderPermissions(item.GetHandle(), newParent.Get());
            if (status != STATUS_SUCCESS) {
                QVLOG(AfpVolume, Warn,
                      "(VOL%08lX) afp_volume::Move() could not give the moved item its new folder's permissions "
                      "(0x%08lX)\n",
                      logVol, static_cast<unsigned long>(status));
            }
        } else if (aclCaptured) {
            // True means the reset succeeded and the contents need updating too; a failed or
            // ordinary restore returns false and leaves the items below as they are.
            if (RestoreACLAfterMove(item.GetHandle(), newParent.Get(), entry->IsDirectory(), reset, &acl)) {
                // Below a moved folder the items still carry what they
                // inherited in the old place.
                item.SetInheritPermissionsForNode(session);
            }
        }
        // Saved before the entry is marked for removal, for use once the handle is closed.
        const LONG oldParentID = entry->GetParentID();
        entry->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
        item.CloseFileHandle();
        // Moving from folder 20 to folder 30 marks 20 for a departure here and 30 for an arrival
        // below. A rename inside 20 skips this and marks 20 just once, as a name change.
        if (movedElsewhere) {
            SetEntryDirtyByID(oldParentID, kFolderOffspringDeletedFileOrDirectory);
        }
    }
    SetEntryDirtyByID(newParentID, movedElsewhere ? kFolderOffspringMovedInFolderOrFile : kFolderOffspringNameChange);
    *result = afpNoErr;
    (void)session;
    QVLOG(AfpVolume, Debug, "!!!!  (VOL%08lX) afp_volume::Move(), exiting...  !!!!\n", logVol);
}

// Applies the captured ACL to an item that already sits in its new folder. The return value is not
// a success flag: true asks the caller to pass inherited permissions on to the items below, which
// applies only after a successful reset. Errors are logged and go no further.
bool afp_volume::RestoreACLAfterMove(HANDLE item, HANDLE newParent, bool isDirectory, bool reset, AFP_ACL* acl) {
    // Resolved from the handle after the rename, so log lines show the item's new location.
    WString path = NTGetFullPathByHandle(item, GetDriveLetter(), __FILE__, __LINE__);
    const std::string shown = Utf16ToUtf8(path);
    // A vanished item is logged at debug level, as a pending delete can cause it in normal use;
    // other errors are warnings.
    auto logSetFailure = [&](LONG error, const char* text) {
        if (error == afpObjectNotFound) {
            QVLOG(AfpVolume, Debug,
                  "%s Error: %d.  Path is '%s'.  This can happen if there is a pending delete, which prevents us from "
                  "opening another handle to the file.\n",
                  text, static_cast<int>(error), shown.c_str());
        } else {
            QVLOG(AfpVolume, Warn, "%s Error: %d.  Path is '%s'.\n", text, static_cast<int>(error), shown.c_str());
        }
    };
    if (reset) {
        // The item is first adjusted to its new parent, and the captured ACL is set only if that
        // worked. Stopping here also keeps the caller from passing a half-finished result on to
        // the contents.
        const DWORD fixError = FixupACL(newParent, item, nullptr, isDirectory, false);
        if (fixError != 0) {
            QVLOG(AfpVolume, Warn,
                  "Unable to fixup destination ACL during MOVE with ResetPermissionsOnMove. Error: %d.  Path is "
                  "'%s'.\n",
                  static_cast<int>(fixError), shown.c_str());
            return false;
        }
        QVLOG(AfpVolume, Debug, "Setting ACL in MOVE ResetPermissionsOnMove\n");
        const LONG setError = SetFileOrDirACL(item, acl, nullptr, nullptr, nullptr, 0, isDirectory, 3, false);
        if (setError != 0) {
            logSetFailure(setError,
                          "Unable to set destination ACL from source ACL during MOVE with ResetPermissionsOnMove.");
            return false;
        }
        QVLOG(AfpVolume, Debug, "Finished setting ACL in MOVE ResetPermissionsOnMove\n");
        return true;
    }
    QVLOG(AfpVolume, Debug, "Setting ACL in Move\n");
    // Without a reset the item keeps its own permissions, so no inheritance has to be passed down
    // and every path from here returns false.
    const LONG setError = SetFileOrDirACL(item, acl, nullptr, nullptr, nullptr, 0, isDirectory, 2, false);
    if (setError != 0) {
        logSetFailure(setError, "Unable to set destination ACL from source ACL during Move.");
        return false;
    }
    QVLOG(AfpVolume, Debug, "*** Checking ACL at end of M O V E\n");
    AFP_ACL check;
    GetFileOrDirACL(item, &check, nullptr, false, 0, false);
    QVLOG(AfpVolume, Debug, "End Checking ACL at end of M O V E ****\n");
    return false;
}
