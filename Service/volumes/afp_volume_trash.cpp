// The network trash's abandoned trash cans: when a client closes the trash
// can usage map while it still holds its lock, the trash can folder that
// lock stood for ("Trash Can #N" in the network trash folder) is emptied
// and deleted (see afp_volume.h).
//
// The emptying itself (trash_emptying.h) is shared with the network trash
// folder's.
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/trash_emptying.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "platform/last_error.h"

#include <string>
#include <vector>

namespace {

constexpr DWORD kTrashShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kClearReadOnlyAccess = 0x120180;
// Bounds the recursion of EmptyTrashFolderAt, and with it the stack and the number of folder
// handles open at once.
constexpr int kMaxTrashDepth = 256;

struct TrashEntry {
    WString mName;
    DWORD mAttributes;
};

bool CollectEntry(void* context, const FILE_BOTH_DIR_INFORMATION* entry) {
    // FileNameLength counts bytes and the name has no terminator, so the length is divided by the
    // unit size: 10 bytes make 5 characters.
    WString name(entry->FileName, entry->FileNameLength / sizeof(char16_t));
    // The folder's entries for itself and its parent must be left out, or the emptying would
    // descend into them and try to delete them.
    if (name != u"." && name != u"..") {
        static_cast<std::vector<TrashEntry>*>(context)->push_back({std::move(name), entry->FileAttributes});
    }
    return true;
}

void ClearReadOnly(HANDLE folder, const TrashEntry& entry) {
    HANDLE item = NTOpenFileRelative(folder, entry.mName, kClearReadOnlyAccess, kTrashShareAll, true, false, false,
                                     false, true, __FILE__, __LINE__);
    if (item == INVALID_HANDLE_VALUE) {
        QVLOG(AfpVolume, Warn,
              "\tfailed to open handle to '%s' during network trash cleanup in order to clear read-only bit (%ld)\n",
              Utf16ToUtf8(entry.mName).c_str(), static_cast<long>(GetLastError()));
        return;
    }
    // Only the read-only bit is taken away and the rest kept: 0x21 (archive and read-only) becomes
    // 0x20. A failure is logged and the caller still tries the deletion.
    if (!NTSetFileAttributes(item, entry.mAttributes & ~FILE_ATTRIBUTE_READONLY, __FILE__, __LINE__)) {
        QVLOG(AfpVolume, Warn, "\tfailed clear read-only for '%s' during network trash cleanup (%ld)\n",
              Utf16ToUtf8(entry.mName).c_str(), static_cast<long>(GetLastError()));
    }
    NTCloseHandle(&item, __FILE__, __LINE__);
}

// Deletes depth first, since a folder can be deleted only once it is empty. Failures are logged
// and the loop goes on, so one stubborn item does not keep its neighbours. The folder behind
// `folder` itself stays, and its handle remains the caller's to close.
void EmptyTrashFolderAt(HANDLE folder, int depth) {
    std::vector<TrashEntry> entries;
    // The listing is collected in full before anything is deleted, so the deletions do not disturb
    // a running enumeration.
    NTEnumerateDirectory(folder, &CollectEntry, &entries, __FILE__, __LINE__);
    for (const TrashEntry& entry : entries) {
        const bool isLink = (entry.mAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // A reparse point is not entered, as its target may lie outside the trash. The top folder
        // has depth 0, so folders are entered down to depth 256; one found deeper is not emptied,
        // though its deletion is still attempted.
        if ((entry.mAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink && depth < kMaxTrashDepth) {
            HANDLE sub = NTOpenFileRelative(folder, entry.mName, FILE_GENERIC_READ, kTrashShareAll, true, false, false,
                                            false, true, __FILE__, __LINE__);
            if (sub != INVALID_HANDLE_VALUE) {
                EmptyTrashFolderAt(sub, depth + 1);
                // Closed before the deletion below, because an open handle could keep the folder
                // from going away.
                NTCloseHandle(&sub, __FILE__, __LINE__);
            }
        }
        // Windows refuses to delete a file marked read-only, so the bit is cleared first.
        if ((entry.mAttributes & FILE_ATTRIBUTE_READONLY) != 0 && !isLink) {
            ClearReadOnly(folder, entry);
        }
        if (!NTDeleteFileRelative(folder, entry.mName, __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Warn, "\tfailed to delete '%s' during network trash cleanup (%ld)\n",
                  Utf16ToUtf8(entry.mName).c_str(), static_cast<long>(GetLastError()));
        }
    }
}

}  // namespace

void EmptyTrashFolder(HANDLE folder) { EmptyTrashFolderAt(folder, 0); }

// Returns false when the numbered folder cannot be opened or is not a folder. True means it was
// found and its deletion tried, not that it is gone: a failed Delete is only logged.
bool afp_volume::DeleteAbandonedTrashCan(LONG parentID, DWORD canNumber) {
    // Number 3 gives "Trash Can #3", looked up under `parentID`.
    const WString name = Utf8ToUtf16("Trash Can #" + std::to_string(static_cast<long>(canNumber)));
    {
        StCNodeOpenOptions options;
        options.mAccess = SYNCHRONIZE | FILE_LIST_DIRECTORY | FILE_ADD_FILE;
        AFPResult result = afpNoErr;
        StCNode node(this, parentID, name, &result, options);
        if (result != afpNoErr || node.GetEntry() == nullptr || !node.GetEntry()->IsDirectory()) {
            return false;
        }
        QVLOG(AfpVolume, Info, "\t(VOL%08lX) ...identified abandoned trash can folder, attempting to delete: %s\n",
              static_cast<unsigned long>(mLogIdentity), Utf16ToUtf8(name).c_str());
        HANDLE contents = NTOpenFileRelative(node.GetHandle(), WString(), FILE_GENERIC_READ, kTrashShareAll, true,
                                             false, false, false, false, __FILE__, __LINE__);
        // If this handle cannot be opened, the emptying is skipped but Delete below is still
        // tried, which is enough for a can with nothing in it.
        if (contents != INVALID_HANDLE_VALUE) {
            EmptyTrashFolder(contents);
            NTCloseHandle(&contents, __FILE__, __LINE__);
        }
        // The items were removed through native calls on handles rather than through the volume,
        // so the entry's count of children is marked stale before Delete looks at the folder.
        node.GetEntry()->SetOffspringCountDirty();
    }
    // Runs after the block above has ended, so the node opened there is already destroyed and does
    // not stand in the way of the deletion. There is no session behind this cleanup, hence the
    // null.
    const AFPResult deleted = Delete(nullptr, parentID, name);
    if (deleted != afpNoErr) {
        QVLOG(AfpVolume, Warn, "\t(VOL%08lX) could not delete the abandoned trash can '%s' (%ld)\n",
              static_cast<unsigned long>(mLogIdentity), Utf16ToUtf8(name).c_str(), static_cast<long>(deleted));
    }
    return true;
}
