// The network trash's abandoned trash cans: when a client closes the trash
// can usage map while it still holds its lock, the trash can folder that
// lock stood for ("Trash Can #N" in the network trash folder) is emptied
// and deleted (see afp_volume.h).
//
// Only names listed in the folder are touched, each opened relative to
// its folder without following links, so the walk never leaves the trash
// can; it goes at most kMaxTrashDepth folders deep.
#include "Service/volumes/afp_volume.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/StCNode.h"
#include "platform/last_error.h"

#include <string>
#include <vector>

namespace {

constexpr DWORD kTrashShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int kMaxTrashDepth = 256;

bool CollectName(void* context, const FILE_BOTH_DIR_INFORMATION* entry) {
    static_cast<std::vector<WString>*>(context)->emplace_back(entry->FileName,
                                                               entry->FileNameLength / sizeof(char16_t));
    return true;
}

// Deletes everything in `folder`: subfolders emptied first, read-only
// items made writable, each entry deleted relative to the folder. Goes on
// past failures, which it logs.
void DeleteNetworkTrashEntries(HANDLE folder, int depth) {
    // The names are taken first: the listing does not run while its folder
    // changes.
    std::vector<WString> names;
    NTEnumerateDirectory(folder, &CollectName, &names, __FILE__, __LINE__);
    for (const WString& name : names) {
        HANDLE item = NTOpenFileRelative(folder, name, FILE_GENERIC_READ, kTrashShareAll, true, false, false, false,
                                         false, __FILE__, __LINE__);
        if (item == INVALID_HANDLE_VALUE) {
            item = NTOpenFileRelative(folder, name, SYNCHRONIZE | FILE_READ_ATTRIBUTES, kTrashShareAll, true, false,
                                      false, false, false, __FILE__, __LINE__);
        }
        if (item != INVALID_HANDLE_VALUE) {
            if (NTIsDirectory(item, __FILE__, __LINE__) && depth < kMaxTrashDepth) {
                DeleteNetworkTrashEntries(item, depth + 1);
            }
            bool readOnly = false;
            if (NTGetFileReadOnly(item, &readOnly, __FILE__, __LINE__) && readOnly) {
                HANDLE writable = NTOpenFileRelative(folder, name, 0x120180, kTrashShareAll, true, false, false, false,
                                                     false, __FILE__, __LINE__);
                if (writable == INVALID_HANDLE_VALUE) {
                    QVLOG(AfpVolume, Warn,
                          "\tfailed to open handle to '%s' during network trash cleanup in order to clear read-only bit "
                          "(%ld)\n",
                          Utf16ToUtf8(name).c_str(), static_cast<long>(GetLastError()));
                } else {
                    if (!NTSetFileReadOnly(writable, false, __FILE__, __LINE__)) {
                        QVLOG(AfpVolume, Warn, "\tfailed clear read-only for '%s' during network trash cleanup (%ld)\n",
                              Utf16ToUtf8(name).c_str(), static_cast<long>(GetLastError()));
                    }
                    NTCloseHandle(&writable, __FILE__, __LINE__);
                }
            }
            NTCloseHandle(&item, __FILE__, __LINE__);
        }
        if (!NTDeleteFileRelative(folder, name, __FILE__, __LINE__)) {
            QVLOG(AfpVolume, Warn, "\tfailed to delete '%s' during network trash cleanup (%ld)\n",
                  Utf16ToUtf8(name).c_str(), static_cast<long>(GetLastError()));
        }
    }
}

}  // namespace

bool afp_volume::DeleteAbandonedTrashCan(LONG parentID, DWORD canNumber) {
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
        if (contents != INVALID_HANDLE_VALUE) {
            DeleteNetworkTrashEntries(contents, 0);
            NTCloseHandle(&contents, __FILE__, __LINE__);
        }
        node.GetEntry()->SetOffspringCountDirty();
    }
    const AFPResult deleted = Delete(nullptr, parentID, name);
    if (deleted != afpNoErr) {
        QVLOG(AfpVolume, Warn, "\t(VOL%08lX) could not delete the abandoned trash can '%s' (%ld)\n",
              static_cast<unsigned long>(mLogIdentity), Utf16ToUtf8(name).c_str(), static_cast<long>(deleted));
    }
    return true;
}
