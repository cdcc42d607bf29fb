// Copying a file into a folder of this or another volume (FPCopyFile) and
// exchanging the contents of two files of one volume (FPExchangeFiles).
//
// A copy is made under a new name that must not exist (the file layer
// creates it exclusively); a copy whose contents could not be written
// whole is deleted again, so a client never finds half a file under the
// new name.
//
// An exchange moves the two files by three renames (the source to a
// temporary name in the destination folder, the destination to the
// source's name, the source to the destination's name) and then gives
// each name back what belongs to the name rather than to the contents:
// its AFP ID, Finder information, attributes and security. When a rename
// fails, the renames already made are undone in reverse order, so both
// files are back under their own names; only a failure of an undo (logged
// as an error) can leave them elsewhere. Exchanges run one at a time, and
// each holds both files' entries with modify access while it works, so no
// command sees a pair half exchanged.
#include "Service/volumes/afp_volume.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/nt_streams.h"
#include "Service/catalog/StCNode.h"
#include "Service/catalog/catalog_impersonation.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/QVSecurityDescriptor.h"
#include "Service/security/afp_acl.h"
#include "Service/security/afp_acl_format.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/unix_permissions.h"
#include "Service/volumes/volume_names.h"
#include "Service/volumes/volume_op_helpers.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/nt_security.h"
#include "platform/win_errors.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Both files of an exchange, and a copy's new file.
constexpr ACCESS_MASK kExchangeAccess = DELETE | SYNCHRONIZE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES;
// Temporary names tried by an exchange: attempts 0 to 254.
constexpr DWORD kExchangeNameAttempts = 255;

// Copies between two volumes run one at a time until the new file exists.
std::mutex sCrossVolumeCopyLock;
// Exchanges run one at a time: two at once on one pair would each find the
// other's half-done renames and swapped IDs while opening their nodes.
std::mutex sExchangeLock;

using volume_ops::MapError;

using volume_ops::Printable;

class StHandle {
public:
    explicit StHandle(HANDLE handle = INVALID_HANDLE_VALUE) : mHandle(handle) {}
    ~StHandle() { Close(); }
    StHandle(const StHandle&) = delete;
    StHandle& operator=(const StHandle&) = delete;
    HANDLE& Ref() { return mHandle; }
    HANDLE Get() const { return mHandle; }
    bool IsValid() const { return mHandle != INVALID_HANDLE_VALUE; }
    void Close() {
        if (mHandle != INVALID_HANDLE_VALUE) {
            NTCloseHandle(&mHandle, __FILE__, __LINE__);
        }
    }

private:
    HANDLE mHandle;
};

// A copy stops early only when its destination volume goes off line.
struct CopyProgressContext {
    afp_volume* mDestination;
};
bool CopyProgress(void* context, BYTE /*percentDone*/) {
    const auto* progress = static_cast<const CopyProgressContext*>(context);
    return !progress->mDestination->IsShuttingDown();
}

WString ExchangeTempName(LONG sourceID, LONG destinationID, DWORD attempt) {
    char text[64];
    std::snprintf(text, sizeof text, "ExchangeFiles-%08lX-%08lX-%08lX", static_cast<unsigned long>(sourceID),
                  static_cast<unsigned long>(destinationID), static_cast<unsigned long>(attempt));
    return Utf8ToUtf16(text);
}

// The AFP information of a file that stays with its name.
struct NameBoundInfo {
    BYTE mFinderInfo[32] = {};
    BYTE mProDOSInfo[6] = {};
    DWORD mBackupTime = kBackupTimeNever;
    DWORD mAttributes = 0;
    bool mHaveAttributes = false;
};

// Holds two entries with modify access for a scope, in place of the read
// access the caller's node accessors hold on them (given back at the end).
// It never waits while holding anything: both reads are left first, and
// the two modify accesses are only tried, together, again and again with
// a growing pause. Waiting for one while holding the other would wait for
// ever on a thread that holds a read of the second while it waits to read
// the first (another exchange of the same pair opening its nodes does).
// Readers hold entries for the length of one command, so the pair comes
// free; an entry that stays busy for the whole of the attempts is given up.
class StModifyAccess {
public:
    StModifyAccess(CatNodeEntry* first, CatNodeEntry* second) : mEntries{first, second} {
        for (CatNodeEntry* entry : mEntries) {
            entry->AddRef();
            entry->LeaveReadAccess();
        }
        DWORD pause = 1;
        for (int attempt = 0; attempt < kAttempts && !mHeld; ++attempt) {
            if (mEntries[0]->TryToEnterModifyAccess()) {
                if (mEntries[1]->TryToEnterModifyAccess()) {
                    mHeld = true;
                    break;
                }
                mEntries[0]->LeaveModifyAccess();
            }
            Sleep(pause);
            pause = pause < kLongestPauseMs ? pause * 2 : kLongestPauseMs;
        }
    }
    ~StModifyAccess() {
        if (mHeld) {
            mEntries[1]->LeaveModifyAccess();
            mEntries[0]->LeaveModifyAccess();
        }
        for (CatNodeEntry* entry : mEntries) {
            entry->EnterReadAccess();
            entry->Release();
        }
    }
    StModifyAccess(const StModifyAccess&) = delete;
    StModifyAccess& operator=(const StModifyAccess&) = delete;
    // False when the pair stayed busy (or an entry went away).
    bool Acquired() const { return mHeld; }

private:
    static constexpr int kAttempts = 3000;  // about 30 seconds
    static constexpr DWORD kLongestPauseMs = 10;
    CatNodeEntry* mEntries[2];
    bool mHeld = false;
};

// The guest's session as the guest fix-up of a new item sees it: whom to
// impersonate again once the item's security is written.
class GuestImpersonation final : public ImpersonationSession {
public:
    explicit GuestImpersonation(const catalog_session& session) : mSession(session) {}
    TokenRef GetAccessToken() const override { return mSession.GetAccessToken(); }
    void ImpersonationFailed(DWORD /*error*/) override {}

private:
    const catalog_session& mSession;
};

// A copy carries its source's explicit ACL entries and UNIX permissions.
// Nothing here changes the copy's result: a failure is logged and the copy
// keeps what its folder gave it.
void CopySecurityToCopy(HANDLE source, HANDLE copy, const WString& sourcePath, const WString& copyName) {
    const std::string shownSource = Printable(sourcePath);
    const std::string shownName = Printable(copyName);
    // The source's descriptor: its effective permissions, as an AFP rights
    // word, and then its explicit entries.
    DWORD rights = 0;
    bool haveRights = false;
    QVSecurityDescriptor sd;
    DWORD error = sd.GetSDAndDACLFromHandle(source, READ_CONTROL);
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpVolume, Warn,
              "Unable to get security descriptor to get UNIX permissions for source in CopyFile. Error: %d, path = "
              "'%s'\n",
              static_cast<int>(error), shownSource.c_str());
    } else {
        DWORD mode = 0;
        error = sd.GetEffectiveUNIXPermissions(&mode);
        if (error != ERROR_SUCCESS) {
            QVLOG(AfpVolume, Warn, "Unable to get UNIX permissions for source in CopyFile. Error: %d, path = '%s'\n",
                  static_cast<int>(error), shownSource.c_str());
        } else {
            rights = ConvertUNIXModeToAFPAccessRights(mode);
            haveRights = true;
            QVLOG(AfpVolume, Info, "UNIX permissions for source in CopyFile are: 0x%08X, rights: 0x%08X path = '%s'\n",
                  static_cast<unsigned>(mode), static_cast<unsigned>(rights), shownSource.c_str());
        }
    }
    AFP_ACL acl;
    QVLOG(AfpVolume, Debug, "Calling GetFileOrDirACL in Copy for handle 0x%08X\n",
          static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(source)));
    // The descriptor read above, or (when that failed) one it reads itself.
    const AFPResult getResult = GetFileOrDirACL(source, &acl, sd.HasDescriptor() ? &sd : nullptr, true, 0, false);
    QVLOG(AfpVolume, Debug, "Finished getting ACL in copy\n");
    if (getResult != afpNoErr) {
        QVLOG(AfpVolume, Warn, "Unable to get ACL from source during CopyFile. Error: %d, path = '%s'\n",
              static_cast<int>(getResult), shownSource.c_str());
        return;
    }
    // A source without a descriptor of its own shows entries made from its
    // mode, which say no more than the permissions set below: copied as
    // entries, their denials would outlive those permissions.
    if (!acl.mEntries.empty() && HasStoredSecurityDescriptor(source)) {
        QVLOG(AfpVolume, Debug, "Setting ACL in Copy\n");
        const LONG setResult = SetFileOrDirACL(copy, &acl, nullptr, nullptr, nullptr, 0, false, 3, false);
        if (setResult != 0) {
            QVLOG(AfpVolume, Warn, "Unable to set ACL on destination during CopyFile. Error: %d, filename = '%s'\n",
                  static_cast<int>(setResult), shownName.c_str());
        } else {
            QVLOG(AfpVolume, Debug, "Finished setting ACL in Copy\n");
        }
    }
    if (!haveRights) {
        QVLOG(AfpVolume, Info,
              "Not setting UNIX permissions on destination during CopyFile. UPs: 0x%08X filename = '%s'\n", 0xFFFFFFFFu,
              shownName.c_str());
    } else {
        // Owner and group 0: the copy keeps its own (the copying user's).
        DWORD ownerID = 0;
        DWORD groupID = 0;
        DWORD wanted = rights;
        if (!SetSecurityInfoByHandleUNIX(copy, &ownerID, &groupID, &wanted, false, false)) {
            QVLOG(AfpVolume, Warn,
                  "Unable to set UNIX permissions on destination during CopyFile. UPs: 0x%08X filename = '%s'\n",
                  static_cast<unsigned>(rights), shownName.c_str());
        }
    }
    QVLOG(AfpVolume, Debug, "Copy releasing getAclBuff\n");
}

}  // namespace

void afp_volume::Copy(const catalog_session* session, LONG sourceID, const WString& sourcePath,
                      afp_volume* destination, LONG destinationID, const WString& destinationPath,
                      const WString& newName, AFPResult* result) {
    const unsigned long logVol = mLogIdentity;
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::Copy(), entering...\n", logVol);
    if (destination == nullptr) {
        *result = afpParmErr;
        return;
    }
    if (sourceID == destinationID && sourcePath == newName && destination == this) {
        *result = afpParmErr;
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::Copy(), source and destination the same exiting...  !!!!\n", logVol);
        return;
    }
    if (destination->IsNameTakenAtDestination(sourceID, sourcePath, destinationID, destinationPath, newName,
                                               false)) {
        *result = afpObjectExists;
        QVLOG(AfpVolume, Info,
              "(VOL%08lX) afp_volume::Copy(), cannot copy - a file with hex foo srcPathname %s already exists, "
              "exiting\n",
              logVol, Printable(sourcePath).c_str());
        return;
    }
    std::unique_lock<std::mutex> crossVolumeLock(sCrossVolumeCopyLock, std::defer_lock);
    if (destination != this) {
        crossVolumeLock.lock();
    }
    const bool copyACLs = (mEnableACLs && destination->EnablesACLs()) || GetSupportACLs();

    StHandle source;
    StHandle newFile;
    WString windowsName;
    LONG folderID = kAFPID_None;
    {
        StCNodeOpenOptions options;
        options.mAccess = FILE_GENERIC_READ;
        options.mShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
        StCNode node(this, sourceID, sourcePath, result, options);
        if (*result != afpNoErr) {
            QVLOG(AfpVolume, Info,
                  "!!!!  (VOL%08lX) afp_volume::Copy(), StCNode(0) returned error = %ld, (no copy), exiting...  !!!!\n",
                  logVol, static_cast<long>(*result));
            return;
        }
        CatNodeEntry* entry = node.GetEntry();
        if (entry == nullptr) {
            *result = afpObjectNotFound;
            QVLOG(AfpVolume, Info, "!!!!  (VOL%08lX) afp_volume::Copy(), file not found, (no copy), exiting...  !!!!\n",
                  logVol);
            return;
        }
        if ((entry->mAttributes & 0x8000) != 0) {
            *result = afpObjectNotFound;
            QVLOG(AfpVolume, Info,
                  "!!!!  (VOL%08lX) afp_volume::Copy(), file already deleted, (no copy), exiting...  !!!!\n", logVol);
            return;
        }
        if (entry->IsDirectory()) {
            *result = afpObjectTypeErr;
            QVLOG(AfpVolume, Info,
                  "!!!!  (VOL%08lX) afp_volume::Copy(), trying to copy a directory  (no copy), exiting...  !!!!\n",
                  logVol);
            return;
        }
        StHandle parent(destination->OpenDestinationParent(destinationID, destinationPath, &folderID));
        if (!parent.IsValid()) {
            *result = afpObjectNotFound;
            QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::Copy(), dst_parent_handle is invalid, exiting...\n",
                  logVol);
            return;
        }
        if (newName.empty()) {
            windowsName = entry->GetLongName();
        } else {
            ConvertMacName(newName.data(), static_cast<DWORD>(newName.size()), windowsName);
        }
        WString message;
        if (mFilenamePolicy != nullptr && !mFilenamePolicy->CheckName(windowsName, true, message)) {
            WString shown = windowsName;
            DecodeNTFSIllegalCharsInString(shown, 0);
            *result = ProcessFilenamePolicyFailure(message, u"File '" + shown + u"' could not be copied", session);
            if (*result != afpNoErr) {
                return;
            }
        }
        newFile.Ref() = NTCreateFileRelative(parent.Get(), windowsName, kExchangeAccess, kShareAll, CREATE_NEW, false,
                                             false, false, false, false, false, __FILE__, __LINE__);
        if (!newFile.IsValid()) {
            const DWORD error = GetLastError();
            QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::Copy(), NTCreateFileRelative() failed, error = %ld, exiting...\n",
                  logVol, static_cast<long>(error));
            *result = MapError(error);
            return;
        }
        if (session != nullptr && session->IsGuest()) {
            GuestImpersonation guest(*session);
            FixSecurityForGuestObject(newFile.Get(), &guest);
            if (session->GetAccessToken() != nullptr && GetThreadToken() == nullptr) {
                // Never go on as the service on a guest's behalf.
                QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::Copy(), could not act as the guest again, exiting...\n",
                      logVol);
                *result = afpMiscErr;
                NTDeleteFile(newFile.Get(), __FILE__, __LINE__);
                return;
            }
        }
        source.Ref() = node.TakeFileHandle();
    }
    if (crossVolumeLock.owns_lock()) {
        crossVolumeLock.unlock();
    }

    CopyProgressContext progress{destination};
    if (!NTCopyFile(source.Get(), newFile.Get(), CopyProgress, &progress)) {
        const DWORD error = GetLastError();
        QVLOG(AfpVolume, Info, "(VOL%08lX) afp_volume::Copy(), NTCopyFile() failed on (%s), error = %ld, exiting...\n",
              logVol, Printable(windowsName).c_str(), static_cast<long>(error));
        *result = MapError(error);
        if (!NTDeleteFile(newFile.Get(), __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Error,
                  "(VOL%08lX) afp_volume::Copy() failed to delete copied file (%s) after NTCopyFile failure, error = "
                  "%ld\n",
                  logVol, Printable(windowsName).c_str(), static_cast<long>(GetLastError()));
        }
        return;
    }
    CatalogUser user;
    const CatalogUser* userPointer = nullptr;
    if (session != nullptr) {
        user = session->GetCatalogUser();
        userPointer = &user;
    }
    if (!Installed<CatalogSecurityServices>::Get().FixupACL(newFile.Get(), false, userPointer)) {
        QVLOG(AfpVolume, Warn, "Failure during FixupACL. See other log messages for details\n");
    }
    if (copyACLs) {
        CopySecurityToCopy(source.Get(), newFile.Get(), sourcePath, windowsName);
    }
    newFile.Close();
    destination->SetEntryDirtyByID(folderID, kFolderOffspringCopiedFile);
    *result = afpNoErr;
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::Copy(), exiting...\n", logVol);
}

void afp_volume::ExchangeFiles(LONG sourceID, LONG destinationID, const WString& sourcePath,
                               const WString& destinationPath, AFPResult* result) {
    const unsigned long logVol = mLogIdentity;
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::ExchangeFiles(), entering...\n", logVol);
    if (IsReadOnly() || (mProperties & kVolumeProperty_ReadOnly) != 0) {
        *result = afpVolLocked;
        QVLOG(AfpVolume, Info,
              "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), volume locked (no exchange) exiting...  !!!!\n", logVol);
        return;
    }
    if (sourceID == destinationID && sourcePath == destinationPath) {
        *result = afpParmErr;
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), source and destination the same (no exchange) exiting...  "
              "!!!!\n",
              logVol);
        return;
    }
    std::lock_guard<std::mutex> exchangeLock(sExchangeLock);
    StCNodeOpenOptions options;
    options.mAccess = kExchangeAccess;
    options.mShare = kShareAll;
    StCNode source(this, sourceID, sourcePath, result, options);
    CatNodeEntry* sourceEntry = source.GetEntry();
    if (sourceEntry == nullptr || (*result == afpNoErr && (sourceEntry->mAttributes & 0x8000) != 0) ||
        *result == afpObjectNotFound) {
        const bool deleted = sourceEntry != nullptr && *result == afpNoErr;
        QVLOG(AfpVolume, Warn,
              deleted ? "(VOL%08lX) afp_volume::ExchangeFiles(), file deleted (no exchange) exiting.  id = %ld, name = %s\n"
                      : "(VOL%08lX) afp_volume::ExchangeFiles(), file not found (no exchange) exiting.  id = %ld, name = %s\n",
              logVol, static_cast<long>(sourceID), Printable(sourcePath).c_str());
        *result = afpIDNotFound;
        return;
    }
    if (*result != afpNoErr) {
        QVLOG(AfpVolume, Warn,
              "(VOL%08lX) afp_volume::ExchangeFiles(), object not found (no exchange) exiting.  err = %ld, id = %ld, "
              "name = %s\n",
              logVol, static_cast<long>(*result), static_cast<long>(sourceID), Printable(sourcePath).c_str());
        return;
    }
    if (source.GetHandle() == INVALID_HANDLE_VALUE) {
        *result = afpAccessDenied;
        QVLOG(AfpVolume, Warn,
              "(VOL%08lX) afp_volume::ExchangeFiles(), access denied (no exchange) exiting.  id = %ld, name = %s\n",
              logVol, static_cast<long>(sourceID), Printable(sourcePath).c_str());
        return;
    }
    StCNode destination(this, destinationID, destinationPath, result, options);
    CatNodeEntry* destinationEntry = destination.GetEntry();
    if (destinationEntry == nullptr || *result == afpObjectNotFound ||
        (*result == afpNoErr && (destinationEntry->mAttributes & 0x8000) != 0)) {
        QVLOG(AfpVolume, Warn,
              destinationEntry != nullptr && *result == afpNoErr
                  ? "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), destination folder deleted (no exchange) exiting...  "
                    "!!!!\n"
                  : "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), destination folder not found (no exchange) "
                    "exiting...  !!!!\n",
              logVol);
        *result = afpIDNotFound;
        return;
    }
    if (*result != afpNoErr) {
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), StCNode(0) returned error = %ld, (no exchange), "
              "exiting...  !!!!\n",
              logVol, static_cast<long>(*result));
        return;
    }
    if (destination.GetHandle() == INVALID_HANDLE_VALUE) {
        *result = afpAccessDenied;
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), destination file access denied (no exchange) exiting...  "
              "!!!!\n",
              logVol);
        return;
    }
    if (sourceEntry->IsDirectory() || destinationEntry->IsDirectory()) {
        *result = afpObjectTypeErr;
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::ExchangeFiles(), source or destination is a folder (no exchange) "
              "exiting...  !!!!\n",
              logVol);
        return;
    }
    if (sourceEntry->GetID() == destinationEntry->GetID()) {
        // One file named two ways.
        *result = afpParmErr;
        return;
    }
    const LONG sourceFolderID = sourceEntry->GetParentID();
    const LONG destinationFolderID = destinationEntry->GetParentID();
    StHandle sourceFolder(GetReadOnlyFileHandle(sourceFolderID, WString(), FILE_READ_ATTRIBUTES, nullptr, false, 0,
                                                __FILE__, __LINE__));
    if (!sourceFolder.IsValid()) {
        *result = afpIDNotFound;
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ExchangeFiles(), src_folder_handle is invalid, exiting...\n",
              logVol);
        return;
    }
    if (GetServerOpensExchangeFileHandlesByFullPath() && !ReopenHandleByFullPath(sourceFolder.Ref())) {
        *result = afpIDNotFound;
        QVLOG(AfpVolume, Warn,
              "(VOL%08lX) afp_volume::ExchangeFiles(), ReopenHandleByFullPath failed for src_folder_handle - this is "
              "unexpected\n",
              logVol);
        return;
    }
    StHandle destinationFolder(GetReadOnlyFileHandle(destinationFolderID, WString(), FILE_READ_ATTRIBUTES, nullptr,
                                                     false, 0, __FILE__, __LINE__));
    if (!destinationFolder.IsValid()) {
        *result = afpIDNotFound;
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ExchangeFiles(), dst_folder_handle is invalid, exiting...\n",
              logVol);
        return;
    }
    if (GetServerOpensExchangeFileHandlesByFullPath() && !ReopenHandleByFullPath(destinationFolder.Ref())) {
        *result = afpIDNotFound;
        QVLOG(AfpVolume, Warn,
              "(VOL%08lX) afp_volume::ExchangeFiles(), ReopenHandleByFullPath failed for dst_folder_handle - this is "
              "unexpected\n",
              logVol);
        return;
    }
    // Both entries stay the exchange's alone until it ends.
    StModifyAccess modify(sourceEntry, destinationEntry);
    if (!modify.Acquired()) {
        *result = afpFileBusy;
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ExchangeFiles(), files stayed busy (no exchange) exiting...\n",
              logVol);
        return;
    }
    const WString nameA = sourceEntry->GetLongName();
    const WString nameB = destinationEntry->GetLongName();
    const LONG idA = sourceEntry->GetID();
    const LONG idB = destinationEntry->GetID();

    // What stays with each name, read before anything moves.
    NameBoundInfo infoA;
    NameBoundInfo infoB;
    sourceEntry->ReadAFPInfo(this, source.GetHandle(), infoA.mFinderInfo, &infoA.mBackupTime, infoA.mProDOSInfo);
    destinationEntry->ReadAFPInfo(this, destination.GetHandle(), infoB.mFinderInfo, &infoB.mBackupTime,
                                  infoB.mProDOSInfo);

    // Rename 1: the source to a free temporary name in the destination folder.
    WString tempName;
    DWORD error = ERROR_ALREADY_EXISTS;
    for (DWORD attempt = 0; attempt < kExchangeNameAttempts && error == ERROR_ALREADY_EXISTS; ++attempt) {
        tempName = ExchangeTempName(idA, idB, attempt);
        error = NTRenameFileRelative(source.GetHandle(), destinationFolder.Get(), tempName, __FILE__, __LINE__)
                    ? 0
                    : GetLastError();
    }
    if (error == ERROR_ALREADY_EXISTS) {
        *result = afpObjectExists;
        return;
    }
    if (error != 0) {
        *result = MapError(error);
        return;
    }
    // Rename 2: the destination to the source's name.
    if (!NTRenameFileRelative(destination.GetHandle(), sourceFolder.Get(), nameA, __FILE__, __LINE__)) {
        error = GetLastError();
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::ExchangedFiles(), NTRenameFileRelative(dst) failed on (%s), error = %ld  "
              "!!!!\n",
              logVol, Printable(nameB).c_str(), static_cast<long>(error));
        *result = MapError(error);
        if (!NTRenameFileRelative(source.GetHandle(), sourceFolder.Get(), nameA, __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Error,
                  "(VOL%08lX) afp_volume::ExchangeFiles(), couldn't rename src file back from temp file, error = %ld "
                  "...\n",
                  logVol, static_cast<long>(GetLastError()));
        }
        QVLOG(AfpVolume, Warn,
              "(VOL%08lX) afp_volume::ExchangeFiles(), exiting (after NTRenameFileRelative(dst) failed ) error = %ld "
              "...\n",
              logVol, static_cast<long>(error));
        return;
    }
    // Rename 3: the source to the destination's name.
    if (!NTRenameFileRelative(source.GetHandle(), destinationFolder.Get(), nameB, __FILE__, __LINE__)) {
        error = GetLastError();
        QVLOG(AfpVolume, Warn,
              "!!!!  (VOL%08lX) afp_volume::ExchangedFiles(), NTRenameFileRelative(src) failed on (%s), error = %ld  "
              "!!!!\n",
              logVol, Printable(nameA).c_str(), static_cast<long>(error));
        *result = MapError(error);
        // Both back: the destination to its own name, then the source.
        if (!NTRenameFileRelative(destination.GetHandle(), destinationFolder.Get(), nameB, __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Error,
                  "(VOL%08lX) afp_volume::ExchangeFiles(), couldn't rename dst file back, error = %ld ...\n", logVol,
                  static_cast<long>(GetLastError()));
        } else if (!NTRenameFileRelative(source.GetHandle(), sourceFolder.Get(), nameA, __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Error,
                  "(VOL%08lX) afp_volume::ExchangeFiles(), couldn't rename src file back from temp file, error = %ld "
                  "...\n",
                  logVol, static_cast<long>(GetLastError()));
        }
        QVLOG(AfpVolume, Debug,
              "(VOL%08lX) afp_volume::ExchangeFiles(), exiting (after NTRenameFileRelative(src) failed ) error = %ld "
              "...\n",
              logVol, static_cast<long>(error));
        return;
    }

    // The file now named A is the destination's handle, and the other way round.
    HANDLE fileNamedA = destination.GetHandle();
    HANDLE fileNamedB = source.GetHandle();

    const catalog_session* session = GetCatalogSessionForThread();
    if ((GetSupportUUIDsAndACLs() || !GetIgnoreExchangeFileSecuritySwap()) && session != nullptr) {
        const WString pathA = NTGetFullPathByHandle(fileNamedA, GetDriveLetter(), __FILE__, __LINE__);
        const WString pathB = NTGetFullPathByHandle(fileNamedB, GetDriveLetter(), __FILE__, __LINE__);
        StRunAsService asService(session);
        if (asService.Failed()) {
            QVLOG(AfpVolume, Warn, "afp_volume::ExchangeFile: failed to revert to self (%ld)\n",
                  static_cast<long>(asService.Error()));
        } else {
            const DWORD securityError = ExchangeSecurity(pathA, pathB);
            if (securityError != 0) {
                QVLOG(AfpVolume, Warn,
                      "afp_volume::ExchangeFile: failed to exchange security in ExchangeFile. Windows error: %d.  "
                      "Paths are '%s' and '%s'.\n",
                      static_cast<int>(securityError), Utf16ToUtf8(pathA).c_str(), Utf16ToUtf8(pathB).c_str());
            }
        }
        if (!asService.Restore()) {
            QVLOG(AfpVolume, Warn, "afp_volume::ExchangeFile: failed to return to guest context (%ld)\n",
                  static_cast<long>(asService.Error()));
        }
    }

    // Each name keeps its ID: the IDs follow the names to the other index.
    if (mIDIndexMap != nullptr && !mIDIndexMap->SwapIDs(idA, idB)) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) afp_volume::ExchangeFiles(), could not swap IDs %ld and %ld\n", logVol,
              static_cast<long>(idA), static_cast<long>(idB));
    }
    // And its Finder information and the rest of its AFP info.
    sourceEntry->SetAFPInfo(this, fileNamedA, infoA.mBackupTime, infoA.mFinderInfo, infoA.mProDOSInfo);
    destinationEntry->SetAFPInfo(this, fileNamedB, infoB.mBackupTime, infoB.mFinderInfo, infoB.mProDOSInfo);
    // And its attributes (those the contents carried are the other name's).
    infoA.mHaveAttributes = NTGetFileAttributes(fileNamedB, &infoA.mAttributes, __FILE__, __LINE__);
    infoB.mHaveAttributes = NTGetFileAttributes(fileNamedA, &infoB.mAttributes, __FILE__, __LINE__);
    if (!infoA.mHaveAttributes || !infoB.mHaveAttributes) {
        QVLOG(AfpVolume, Warn, "afp_volume::ExchangeFile: failed to get file attributes. Windows error: %d.\n",
              static_cast<int>(GetLastError()));
    } else if (!NTSetFileAttributes(fileNamedA, infoA.mAttributes, __FILE__, __LINE__) ||
               !NTSetFileAttributes(fileNamedB, infoB.mAttributes, __FILE__, __LINE__)) {
        QVLOG(AfpVolume, Warn, "afp_volume::ExchangeFile: failed to set file attributes. Windows error: %d.\n",
              static_cast<int>(GetLastError()));
    }

    sourceEntry->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    destinationEntry->SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
    sourceFolder.Close();
    destinationFolder.Close();
    source.CloseFileHandle();
    destination.CloseFileHandle();
    SetEntryDirtyByID(sourceFolderID, kFolderBumpModificationTime);
    SetEntryDirtyByID(destinationFolderID, kFolderBumpModificationTime);
    *result = afpNoErr;
    QVLOG(AfpVolume, Debug, "(VOL%08lX) afp_volume::ExchangeFiles(), exiting...\n", logVol);
}
