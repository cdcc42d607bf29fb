// afp_volume: the network trash ("Network Trash Folder" at the root, kept
// open while the volume is on line so that it cannot be deleted or renamed
// meanwhile; emptied and removed when the volume goes off line), the
// temporary-items folders, and the custom volume icons. Emptying a
// folder never leaves it (trash_emptying.h).
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/nt_streams.h"
#include "Service/catalog/afp_fork.h"
#include "Service/catalog/catalog_services.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/trash_emptying.h"
#include "platform/last_error.h"
#include "platform/nt_file.h"
#include "platform/server_folders.h"
#include "platform/win_errors.h"

#include <string>

namespace {

// Manages the special items at a volume's root: the shared network trash, the temporary-items
// folders and the custom icon. The trash is created or reused, hidden, opened to everyone and then
// held through mNetworkTrashHandle, which mLifecycleLock guards, until it is emptied and removed.
// An icon is installed by copying a file to the root under a fixed name, while a separate step
// sets the Finder flag that announces it. Nearly everything is addressed relative to mRootHandle,
// so the root has to be open for these calls to take effect.
constexpr ACCESS_MASK kTrashFolderAccess = 0x120189;
constexpr ACCESS_MASK kClearReadOnlyAccess = 0x120180;
constexpr DWORD kTrashFolderRights = 0x070707;     // read, write, search for owner, group and everyone
constexpr WORD kFinderFlag_HasCustomIcon = 0x0400;

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

void DeleteFolderContents(HANDLE folder) { EmptyTrashFolder(folder); }

// Opens a folder under `parent` (existing only), empties it, and deletes it.
void DeleteFolderAndContents(HANDLE parent, const WString& name) {
    HANDLE folder = NTOpenFileRelative(parent, name, FILE_GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false,
                                       false, true, __FILE__, __LINE__);
    // A missing folder is the ordinary case and is passed over silently.
    if (folder == INVALID_HANDLE_VALUE) {
        return;
    }
    // A plain file under this name is neither emptied nor deleted.
    const bool isFolder = NTIsDirectory(folder, __FILE__, __LINE__);
    if (isFolder) {
        DeleteFolderContents(folder);
    }
    // Closed before the delete by name, since on Windows an open handle can keep a deleted item's
    // name in place.
    NTCloseHandle(&folder, __FILE__, __LINE__);
    if (isFolder) {
        NTDeleteFileRelative(parent, name, __FILE__, __LINE__);
    }
}

}  // namespace

// Returns true only once the handle is stored. On failure the handle is closed and the last error
// tells the caller why.
bool afp_volume::OpenNetworkTrashFolder() {
    // Whatever stands under the trash's name and is not the server's own
    // folder (a link, a file, a folder a local user made) goes aside first:
    // the trash is opened up to everyone, and nothing is written through.
    std::u16string setAside;
    // A non-empty setAside means that something was renamed, and this is reported in both the log
    // and the event log because a user's item now has another name.
    const NTSTATUS asideStatus = SetAsideUnlessServiceFolder(mRootHandle, kNetworkTrashFolderName, &setAside);
    if (!setAside.empty()) {
        const WString text = u"'" + GetRootPath() + u"/" + kNetworkTrashFolderName +
                             u"' was not the server's own folder (a link, a file or another account's folder); it "
                             u"was renamed to '" + setAside + u"' with nothing in it deleted, and a new network "
                             u"trash folder is made.";
        QVLOG(AfpVolume, Warn, "(VOL%08lX) '%s': %s\n", static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str(),
              Narrow(text).c_str());
        AddMessageToEventLogW(EVENTLOG_WARNING_TYPE, u"%ls", text.c_str());
    } else if (asideStatus != STATUS_SUCCESS) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) '%s': the network trash folder's name could not be examined (0x%08lX)\n",
              static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str(), static_cast<unsigned long>(asideStatus));
    }
    // OPEN_ALWAYS takes an existing folder or makes a new one. FILE_SHARE_DELETE is left out on
    // purpose: while this handle is open, Windows refuses others the delete access that removing
    // or renaming the folder needs.
    HANDLE trash = NTCreateFileRelative(mRootHandle, kNetworkTrashFolderName, kTrashFolderAccess,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, true, true, false, true, false,
                                        false, __FILE__, __LINE__);
    if (trash == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD attributes = 0;
    // The open may have returned something that was already there, so it is checked to be a folder
    // before it is hidden. HIDDEN is added to the attributes it has, keeping the others.
    bool usable = NTGetFileAttributes(trash, &attributes, __FILE__, __LINE__) &&
                  (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (usable && (attributes & FILE_ATTRIBUTE_HIDDEN) == 0) {
        usable = NTSetFileAttributes(trash, attributes | FILE_ATTRIBUTE_HIDDEN, __FILE__, __LINE__);
    }
    if (!usable) {
        // The error is saved before the close can overwrite it. When no call failed but the item
        // is not a folder, it may be 0, and ERROR_DIRECTORY is reported instead.
        const DWORD error = GetLastError();
        NTCloseHandle(&trash, __FILE__, __LINE__);
        SetLastError(error != 0 ? error : ERROR_DIRECTORY);
        return false;
    }
    CatalogSecurityServices& security = Installed<CatalogSecurityServices>::Get();
    CatalogItemSecurity current;
    DWORD mode = 0;
    // The owner and group just read are passed back unchanged, so that only the rights are meant
    // to change. A failure here is logged and the trash is still used, with whatever permissions
    // it has.
    if (security.GetItemSecurity(trash, true, nullptr, &current) != 0 ||
        security.SetItemSecurity(trash, true, current.mOwnerID, current.mGroupID, kTrashFolderRights, false, &mode) !=
            0) {
        QVLOG(AfpVolume, Info, "(VOL%08lX) '%s': could not open the network trash folder's permissions to everyone\n",
              static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str());
    }
    // The lock covers just the handover of the handle; the file work above runs without it.
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    mNetworkTrashHandle = trash;
    return true;
}

bool afp_volume::HasNetworkTrashFolder() const {
    std::lock_guard<std::mutex> lock(mLifecycleLock);
    return mNetworkTrashHandle != INVALID_HANDLE_VALUE;
}

void afp_volume::DeleteNetworkTrashFolder() {
    HANDLE trash = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        // Swapping the handle out under the lock gives it to exactly one caller. A second call
        // finds INVALID_HANDLE_VALUE and returns, and the slow emptying runs outside the lock.
        std::swap(trash, mNetworkTrashHandle);
    }
    if (trash == INVALID_HANDLE_VALUE) {
        return;
    }
    DeleteFolderContents(trash);
    // This handle does not share delete access, so it has to be closed before the folder can be
    // removed. The folder is then opened again by name and emptied once more, which also catches
    // items that arrived in between.
    NTCloseHandle(&trash, __FILE__, __LINE__);
    // With the root already closed the trash is emptied but its folder stays, so this belongs
    // before the root handle is closed.
    if (mRootHandle != INVALID_HANDLE_VALUE) {
        DeleteFolderAndContents(mRootHandle, kNetworkTrashFolderName);
    }
}

void afp_volume::DeleteTemporaryItems() {
    if (mRootHandle == INVALID_HANDLE_VALUE) {
        return;
    }
    DeleteFolderAndContents(mRootHandle, u"Temporary Items");
    DeleteFolderAndContents(mRootHandle, u".TemporaryItems");
}

// Returns 0 on success and a Windows error code otherwise. The source is opened before the old
// icon is touched, so an unreadable source leaves the present icon as it was. A null `reader`
// means the source is read with the service's own rights.
DWORD afp_volume::SetVolumeIcon(const WString& sourcePath, bool os9, const TokenRef& reader) {
    WString targetName;
    if (os9) {
        // The classic Mac OS icon file is named "Icon" followed by a carriage return, five bytes
        // in MacRoman, and goes through the converter to get the form used on disk.
        const std::uint8_t icon[] = {'I', 'c', 'o', 'n', '\r'};
        ConvertMacRomanNameToUnicode(icon, sizeof icon, targetName);
    } else {
        targetName = u".VolumeIcon.icns";
    }
    const WString targetPath = GetRootPath() + u"/" + targetName;
    // The source is read with the rights of whoever asked for the copy.
    if (reader != nullptr && !ImpersonateToken(reader)) {
        // Zero would mean success to the caller, so a failure without an error code becomes
        // ERROR_ACCESS_DENIED.
        const DWORD error = GetLastError() != 0 ? GetLastError() : ERROR_ACCESS_DENIED;
        QVLOG(AfpVolume, Error, "Failed to copy icon from '%s' to '%s' - error = %d.\n", Narrow(sourcePath).c_str(),
              Narrow(targetPath).c_str(), static_cast<int>(error));
        return error;
    }
    HANDLE source = NTOpenFileRelative(nullptr, sourcePath, FILE_GENERIC_READ, FILE_SHARE_READ, false, false, true,
                                       false, false, __FILE__, __LINE__);
    // Read before RevertToSelf, which could replace it.
    const DWORD openError = GetLastError();
    if (reader != nullptr) {
        // Impersonation ends as soon as the source is open. Windows checks access at the open, so
        // the handle stays usable, while the writes to the root below run with the service's own
        // rights.
        RevertToSelf();
    }
    if (source == INVALID_HANDLE_VALUE) {
        // A missing folder on the way to the source is reported the same way as a missing file.
        const DWORD error = openError == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : openError;
        QVLOG(AfpVolume, Error, "Failed to copy icon from '%s' to '%s' - error = %d.\n", Narrow(sourcePath).c_str(),
              Narrow(targetPath).c_str(), static_cast<int>(error));
        return error;
    }
    // An existing hidden or read-only icon is opened up first, and put back
    // as it was when the copy fails.
    DWORD oldAttributes = 0;
    bool hadTarget = false;
    HANDLE existing = NTOpenFileRelative(mRootHandle, targetName, kClearReadOnlyAccess | DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false,
                                         false, true, __FILE__, __LINE__);
    if (existing != INVALID_HANDLE_VALUE) {
        // Remembers the attributes for the failure path below; hadTarget stays false when they
        // could not be read, and then nothing is put back.
        hadTarget = NTGetFileAttributes(existing, &oldAttributes, __FILE__, __LINE__);
        // Windows refuses to delete a read-only file, so that attribute has to go before the
        // delete.
        if (hadTarget && (oldAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)) != 0) {
            NTSetFileAttributes(existing, oldAttributes & ~(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY),
                                __FILE__, __LINE__);
        }
        // Out of the way under another name first: another handle on the old
        // icon (the change monitor's look at it) keeps a deleted item's name
        // taken until it closes, and the new icon needs the name now.
        const WString asideName = targetName + u".old-" + Utf8ToUtf16(std::to_string(mLogIdentity));
        // With a log identity of 3, ".VolumeIcon.icns" becomes ".VolumeIcon.icns.old-3".
        const bool movedAside = NTRenameFileRelative(existing, mRootHandle, asideName, __FILE__, __LINE__);
        const bool deleted = movedAside && NTDeleteFile(existing, __FILE__, __LINE__);
        NTCloseHandle(&existing, __FILE__, __LINE__);
        // The second attempt goes by name after the handle is closed, using whichever name the
        // item has now: the aside name if the rename worked, the original if not. If this fails
        // too, it is only logged and the copy is still tried.
        if (!deleted && !NTDeleteFileRelative(mRootHandle, movedAside ? asideName : targetName, __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Warn, "(VOL%08lX) could not remove the old icon '%s' (%ld)\n",
                  static_cast<unsigned long>(mLogIdentity), Narrow(targetPath).c_str(),
                  static_cast<long>(GetLastError()));
        }
    }
    // Only attribute access: the copy opens the data itself and shares nothing.
    HANDLE target = NTCreateFileRelative(mRootHandle, targetName, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, CREATE_ALWAYS, true, false, false, false, true, false,
                                         __FILE__, __LINE__);
    bool copied = target != INVALID_HANDLE_VALUE && NTCopyFile(source, target, nullptr, nullptr);
    // Taken before the handles are closed, as closing could change the last error.
    DWORD error = copied ? 0 : GetLastError();
    NTCloseHandle(&source, __FILE__, __LINE__);
    if (copied) {
        DWORD attributes = 0;
        NTGetFileAttributes(target, &attributes, __FILE__, __LINE__);
        // The new icon ends up hidden and writable, whatever attributes the copy gave it.
        NTSetFileAttributes(target, (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_HIDDEN, __FILE__,
                            __LINE__);
    } else if (target != INVALID_HANDLE_VALUE && hadTarget) {
        NTSetFileAttributes(target, oldAttributes, __FILE__, __LINE__);
    }
    if (target != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&target, __FILE__, __LINE__);
    }
    if (!copied) {
        // A failed copy must not return 0, so a missing error code becomes ERROR_WRITE_FAULT.
        error = error != 0 ? error : ERROR_WRITE_FAULT;
        QVLOG(AfpVolume, Error, "Failed to copy icon from '%s' to '%s' - error = %d.\n", Narrow(sourcePath).c_str(),
              Narrow(targetPath).c_str(), static_cast<int>(error));
        return error;
    }
    return 0;
}

// False means only that writing the flag failed. When the root entry or a handle to it cannot be
// had, the result is true and nothing changes. `message` may be null; otherwise the failure text
// is appended to what it already holds.
bool afp_volume::SetCustomIconFlag(WString* message) {
    CatNodeEntryRef root;
    if (!GetRootEntry(root)) {
        return true;
    }
    HANDLE item = GetReadOnlyFileHandle(GetRootIndex(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, 0,
                                        __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        return true;
    }
    // The buffers start at zero, so anything the read does not fill counts as unset.
    BYTE finderInfo[32] = {};
    BYTE proDOSInfo[6] = {};
    DWORD backup = 0;
    // The backup date and ProDOS info are read only to be handed back unchanged with the new
    // Finder info.
    root->ReadAFPInfo(this, item, finderInfo, &backup, proDOSInfo);
    // Finder flags are stored big-endian: bytes 0x20 0x00 give 0x2000. Adding the icon bit makes
    // 0x2400, stored as 0x24 0x00, and the other flags survive.
    const WORD flags = static_cast<WORD>((finderInfo[kFinderFlagsOffset] << 8) | finderInfo[kFinderFlagsOffset + 1]);
    bool result = true;
    if ((flags & kFinderFlag_HasCustomIcon) == 0) {
        // Set ahead of the write and not taken back if that fails, so the running volume reports
        // the icon even when the disk does not.
        mHasCustomIcon.store(true);
        const WORD newFlags = flags | kFinderFlag_HasCustomIcon;
        finderInfo[kFinderFlagsOffset] = static_cast<BYTE>(newFlags >> 8);
        finderInfo[kFinderFlagsOffset + 1] = static_cast<BYTE>(newFlags);
        if (!root->SetAFPInfo(this, item, backup, finderInfo, proDOSInfo)) {
            if (message != nullptr) {
                *message += u"Failed to set volume custom icon bit. ";
            }
            QVLOG(AfpVolume, Error, "(VOL%08lX) Failed to set AFP info to disk when setting custom volume icon.\n",
                  static_cast<unsigned long>(mLogIdentity));
            result = false;
        }
    } else {
        // The bit is already on disk, so only the in-memory mark needs to catch up.
        mHasCustomIcon.store(true);
    }
    NTCloseHandle(&item, __FILE__, __LINE__);
    return result;
}
