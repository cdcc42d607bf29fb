// The DFS namespace list of a volume as the administration commands change
// it: the ';'-separated list of its definition, stored and given to the
// volume, and the link folder of a namespace taken out.
//
// The lookup, the change and the link folder's removal happen under the
// volume-list lock, so that no administrator's removal of the same volume
// can delete it meanwhile.
#include "Service/volumes/volume_admin.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_list.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>

namespace {

// Where the namespace occurs as a whole entry of the list (npos: absent).
std::size_t FindNamespace(const WString& list, const WString& namespacePath) {
    if (namespacePath.empty()) {
        return WString::npos;
    }
    std::size_t at = list.find(namespacePath);
    while (at != WString::npos) {
        const std::size_t end = at + namespacePath.size();
        const bool endsEntry = end == list.size() || list[end] == u';';
        const bool startsEntry = at == 0 || list[at - 1] == u';';
        if (endsEntry && startsEntry) {
            return at;
        }
        at = list.find(namespacePath, at + 1);
    }
    return WString::npos;
}

// The link folder of a namespace, relative to the volume's root: what
// follows the first '\' from its third character on ("\\domain\name" gives
// "name"). Empty when there is none or when it would not name a folder
// beneath the root (an empty, "." or ".." component, a '/').
WString LinkFolderOf(const WString& namespacePath) {
    if (namespacePath.size() < 3) {
        return WString();
    }
    const std::size_t slash = namespacePath.find(u'\\', 2);
    if (slash == WString::npos) {
        return WString();
    }
    const WString link = namespacePath.substr(slash + 1);
    std::size_t start = 0;
    while (start <= link.size()) {
        const std::size_t end = std::min(link.find(u'\\', start), link.size());
        const WString component = link.substr(start, end - start);
        if (component.empty() || component == u"." || component == u".." ||
            component.find(u'/') != WString::npos) {
            return WString();
        }
        start = end + 1;
    }
    return link;
}

// How long the link folder's removal looks again after deleting its
// ".DS_Store": deleted while another handle has it open (the change
// watcher reading a new file, say), the file goes only when that handle
// closes, and until then the folder is not empty.
constexpr int kLinkFolderTries = 250;
constexpr DWORD kLinkFolderRetryMs = 20;

// Deletes a link folder of the volume (its ".DS_Store" first, read-only
// cleared); failures are expected when the folder was never made.
bool RemoveLinkFile(afp_volume& volume, const WString& link) {
    HANDLE root = volume.GetRootHandle();
    if (root == INVALID_HANDLE_VALUE) {
        QVLOG(AfpVolume, Info, "RemoveLinkFile: volume '%s' is off line; link folder '%s' left\n",
              Utf16ToUtf8(volume.GetVolumeName()).c_str(), Utf16ToUtf8(link).c_str());
        return false;
    }
    const bool storeDeleted = NTDeleteFileRelative(root, link + u"\\.DS_Store", __FILE__, __LINE__);
    HANDLE folder = NTOpenFileRelative(root, link, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                       false, false, __FILE__, __LINE__);
    if (folder != INVALID_HANDLE_VALUE) {
        NTSetFileReadOnly(folder, false, __FILE__, __LINE__);
        NTCloseHandle(&folder, __FILE__, __LINE__);
    }
    bool deleted = NTDeleteFileRelative(root, link, __FILE__, __LINE__);
    for (int tries = 1; !deleted && storeDeleted && GetLastError() == ERROR_DIR_NOT_EMPTY && tries < kLinkFolderTries;
         ++tries) {
        Sleep(kLinkFolderRetryMs);
        deleted = NTDeleteFileRelative(root, link, __FILE__, __LINE__);
    }
    QVLOG(AfpVolume, Info, deleted ? "RemoveLinkFile: '%s' deleted\n" : "RemoveLinkFile: '%s' not deleted (%ld)\n",
          Utf16ToUtf8(link).c_str(), static_cast<long>(deleted ? 0 : GetLastError()));
    if (deleted) {
        volume.MarkEnumerationsDirtyForPath(WString());
    }
    return deleted;
}

}  // namespace

bool ChangeDFSNamespaceList(WString& list, const WString& namespacePath, int operation) {
    const std::size_t at = FindNamespace(list, namespacePath);
    if (operation == 1) {
        if (at != WString::npos || namespacePath.empty()) {
            return false;
        }
        list += list.empty() ? namespacePath : u";" + namespacePath;
        return true;
    }
    if (operation != 2 || at == WString::npos) {
        return false;
    }
    if (at > 0) {
        list.erase(at - 1, namespacePath.size() + 1);  // with the ';' before it
    } else if (at + namespacePath.size() < list.size()) {
        list.erase(0, namespacePath.size() + 1);  // with the ';' after it
    } else {
        list.clear();
    }
    return true;
}

bool UpdateDFSNamespacesOfVolumeByName(const WString& name, const WString& namespacePath, int operation,
                                       bool* listEmptied) {
    if (listEmptied != nullptr) {
        *listEmptied = false;
    }
    ST_CRITICAL_SECTION(lock, &GetVolumeListLock());
    afp_volume* volume = FindVolumeByName(name);
    if (volume == nullptr) {
        return false;
    }
    std::unique_ptr<VolumeRegistryData> record = volume->MakeDefinitionRecord();
    WString list = volume->GetDFSPath();
    if (!ChangeDFSNamespaceList(list, namespacePath, operation)) {
        return false;
    }
    if (operation == 2) {
        const WString link = LinkFolderOf(namespacePath);
        if (!link.empty()) {
            RemoveLinkFile(*volume, link);
        }
    }
    if (list.empty()) {
        if (listEmptied != nullptr) {
            *listEmptied = true;
        }
        return true;
    }
    record->dfsPath = list;
    // The record of the volume's settings leaves the Time Machine ones out.
    record->timeMachineVolume = volume->IsTimeMachineVolume();
    record->useTimeMachineVolumeQuota = volume->UsesTimeMachineQuota();
    record->timeMachineVolumeQuota = volume->GetTimeMachineQuotaGB();
    if (record->stored && !record->WriteToRegistry(true)) {
        QVLOG(AfpVolume, Warn, "UpdateDFSNamespacesOfVolumeByName: the definition of '%s' could not be stored\n",
              Utf16ToUtf8(name).c_str());
    }
    volume->ApplyDFSPath(list);
    return true;
}
