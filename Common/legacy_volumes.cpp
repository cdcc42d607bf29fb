// The legacy volume mirror: every volume definition a service writes also
// goes to the 3.0 Parameters\Volumes key, where applications of other
// makers read them, tagged with the owning service in the several-services
// mode. The service's own Volumes key stays untagged.
#include "Common/CindralInfo.h"
#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"

namespace {

const WString kPathEntry = u"Path=";
const WString kServiceNameEntry = u"ServiceName=";

std::string LegacyVolumesPath() { return std::string(kThreeOhParametersKeyPath) + "\\Volumes"; }

// An open key with full access, or null with the registry's error in
// `error` (nothing logged: callers say what it means to them).
HKEY OpenForWrite(const std::string& path, LONG* error = nullptr) {
    // The registry lock covers just the open call; the key outlives it, and the caller must hand
    // it to CloseKey or to a function that consumes it.
    HKEY key = nullptr;
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    const LONG opened = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (error != nullptr) {
        *error = opened;
    }
    return opened == ERROR_SUCCESS ? key : nullptr;
}

void CloseKey(HKEY key) {
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    RegCloseKey(key);
}

bool DeleteValue(HKEY key, const WString& name) {
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    return RegDeleteValueW(key, name.c_str()) == ERROR_SUCCESS;
}

// Gives the text that follows `prefix` in the entry that has it; `found` tells a missing entry
// from a blank one. No value is passed to compare with, so `equal` is ignored.
WString EntryOf(const WString& multi, const WString& prefix, bool* found) {
    WString rest;
    bool equal = false;
    FindMultiStringEntry(prefix, nullptr, multi, &rest, found, &equal);
    return rest;
}

// The data without its "ServiceName=" entries.
WString WithoutServiceName(const WString& multi) {
    // Walks the NUL-separated entries up to the first empty one or the end of the data. Each kept
    // entry gets its own NUL but the list gets no closing one, so the caller can append another
    // entry directly. For example, Path=D:\A, ServiceName=X, Path2=B comes back as Path=D:\A,
    // Path2=B.
    WString result;
    std::size_t start = 0;
    while (start < multi.size() && multi[start] != u'\0') {
        std::size_t end = multi.find(u'\0', start);
        if (end == WString::npos) {
            // The last entry may lack its NUL; it then runs to the end of the data, and the loop
            // ends because `start` moves past the size.
            end = multi.size();
        }
        const WStringView entry(multi.data() + start, end - start);
        if (!(entry.size() >= kServiceNameEntry.size() &&
              EqualsIgnoreCase(entry.substr(0, kServiceNameEntry.size()), kServiceNameEntry))) {
            result.append(entry);
            result.push_back(u'\0');
        }
        start = end + 1;
    }
    return result;
}

bool ReadLegacyVolume(const WString& volumeName, WString* data) {
    return GetThreeOhVolumesRegistryREG_MULTI_SZW(volumeName.c_str(), data, nullptr);
}

}  // namespace

// Outside the several-services mode the data goes out unchanged. Otherwise old owner entries are
// removed before the new one is added, so the result names exactly one owner however often it is
// tagged.
WString ServiceQVNService::TagVolumeDefinition(const WString& data) const {
    if (!IsCindralService()) {
        return data;
    }
    WString tagged = WithoutServiceName(data);
    tagged += kServiceNameEntry + mServiceNameW;
    tagged.push_back(u'\0');
    return tagged;
}

// This only warns, in the log and the event log; it does not prevent the overwrite. It must run
// before the legacy value is written, since it reads the old owner and path from there.
void ServiceQVNService::CheckForDuplicateVolumeInThreeOhRegistry(const WString& volumeName, const WString& newData) {
    if (!mCindralServicesEnabled) {
        return;
    }
    WString legacy;
    if (!ReadLegacyVolume(volumeName, &legacy)) {
        return;
    }
    bool tagged = false;
    const WString owner = EntryOf(legacy, kServiceNameEntry, &tagged);
    // Rewriting this service's own entry is no clash. An untagged entry does count as one, because
    // nothing shows who wrote it.
    if (tagged && EqualsIgnoreCase(owner, mServiceNameW)) {
        return;
    }
    bool found = false;
    const WString oldPath = EntryOf(legacy, kPathEntry, &found);
    const WString newPath = EntryOf(newData, kPathEntry, &found);
    QVLOG(CindralServices, Warn,
          "QuorvantService::CheckForDuplicateVolumeInThreeOhRegistry(), [DUPLICATE VOLUME NAME]\n\tan existing volume "
          "'%s' for Quorvant Service '%s' with path '%s',\n\twill be overwritten by the Quorvant Service '%s' with path "
          "'%s',\n\tlegacy third-party applications that monitor Quorvant volumes may not find the overwritten "
          "volume\n",
          Utf16ToUtf8(volumeName).c_str(), Utf16ToUtf8(owner).c_str(), Utf16ToUtf8(oldPath).c_str(),
          mServiceName.c_str(), Utf16ToUtf8(newPath).c_str());
    AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                          u"An existing volume '%ls' for Quorvant Service '%ls' with path '%ls',  will be overwritten "
                          u"by the Quorvant Service '%ls' with path '%ls',  legacy third-party applications that "
                          u"monitor Quorvant volumes may not find the overwritten volume",
                          volumeName.c_str(), owner.c_str(), oldPath.c_str(), mServiceNameW.c_str(), newPath.c_str());
}

// The service's own key is written in every case; the tests decide about the legacy copy. A forced
// write or a changed path goes through the duplicate check first, an entry already owned by this
// service is simply refreshed, and an entry that is untagged or owned by another is left alone
// while the path stays the same.
bool ServiceQVNService::SetVolumeDefinition(const WString& volumeName, const WString& data, bool forceLegacy) {
    bool writeLegacy = false;
    bool pathsDiffer = false;
    if (!forceLegacy) {
        WString legacy;
        if (ReadLegacyVolume(volumeName, &legacy)) {
            bool tagged = false;
            const WString owner = EntryOf(legacy, kServiceNameEntry, &tagged);
            if (tagged && EqualsIgnoreCase(owner, mServiceNameW)) {
                writeLegacy = true;
            } else {
                WString current;
                bool found = false;
                // The stored definition has to be read before SetVolumeRegistryREG_MULTI_SZW
                // replaces it below; afterwards the old and new paths would always match.
                GetVolumesRegistryREG_MULTI_SZW(mServiceName, volumeName.c_str(), &current, nullptr);
                const WString currentPath = EntryOf(current, kPathEntry, &found);
                const WString newPath = EntryOf(data, kPathEntry, &found);
                // Case does not count: D:\Share to d:\share leaves another owner's legacy entry
                // untouched, while D:\Share to E:\Share takes it over with a warning.
                pathsDiffer = !EqualsIgnoreCase(currentPath, newPath);
            }
        } else {
            ASSERT_LOG(0);
            writeLegacy = true;
        }
    }
    bool result = SetVolumeRegistryREG_MULTI_SZW(volumeName.c_str(), data);
    const WString tagged = TagVolumeDefinition(data);
    if (forceLegacy || pathsDiffer) {
        CheckForDuplicateVolumeInThreeOhRegistry(volumeName, tagged);
        result = SetThreeOhVolumesRegistryREG_MULTI_SZW(volumeName.c_str(), tagged);
    } else if (writeLegacy) {
        result = SetThreeOhVolumesRegistryREG_MULTI_SZW(volumeName.c_str(), tagged);
    }
    return result;
}

// The result speaks for the service's own key alone. Removing the legacy copy is an extra step
// whose failure is not reported.
bool ServiceQVNService::RemoveVolumeDefinition(const WString& volumeName) {
    std::string path;
    bool result = false;
    if (::GetVolumesRegistryKeyPath(mServiceName, &path)) {
        if (HKEY key = OpenForWrite(path)) {
            result = DeleteValue(key, volumeName);
            CloseKey(key);
        }
    }
    WString legacy;
    if (ReadLegacyVolume(volumeName, &legacy)) {
        bool tagged = false;
        const WString owner = EntryOf(legacy, kServiceNameEntry, &tagged);
        // An entry tagged with another service describes that service's volume of the same name,
        // so it has to stay.
        if (!tagged || EqualsIgnoreCase(owner, mServiceNameW)) {
            if (HKEY key = OpenForWrite(LegacyVolumesPath())) {
                DeleteValue(key, volumeName);
                CloseKey(key);
            }
        }
    }
    return result;
}

// Works in two passes: first it prunes the legacy key, then, at start only, it writes this
// service's volumes back with its tag. Calls at other times just prune, and only for a non-default
// service.
void ServiceQVNService::SyncLegacyVolumes(bool atStart) {
    const DWORD state = GetStartupState();
    if (state != eStartupState_Continue && state != eStartupState_Running && state != eStartupState_Quitting) {
        return;
    }
    if (!atStart && !IsNonDefaultCindralService()) {
        return;
    }
    LONG error = ERROR_SUCCESS;
    HKEY threeOhVolumesKey = OpenForWrite(LegacyVolumesPath(), &error);
    if (threeOhVolumesKey == nullptr) {
        // A host where no 3.x service ran has no such key: nothing to bring over.
        if (error == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
            QVLOG(CindralServices, Debug, "No volumes of a 3.x service to bring over.\n");
        } else {
            QVLOG(CindralServices, Warn,
                  "The volumes of a 3.x service could not be read (error %d); none are brought over.\n",
                  static_cast<int>(error));
        }
        return;
    }
    std::string ownPath;
    // A missing key of its own does not end the run here: pruning needs only the legacy key, so
    // the null is acted on after that pass.
    HKEY volumesKey = ::GetVolumesRegistryKeyPath(mServiceName, &ownPath) ? OpenForWrite(ownPath) : nullptr;
    if (volumesKey == nullptr) {
        ASSERT_LOG(volumesKey != 0);
    }

    std::vector<std::unique_ptr<RegistryKeyValueW>> legacy;
    // A second handle is needed because the enumeration consumes the one it gets, while
    // threeOhVolumesKey must stay open for the deletions. Listing everything first also means that
    // no value is deleted in mid-enumeration.
    if (HKEY listing = OpenForWrite(LegacyVolumesPath())) {
        EnumerateRegistryKeyValuesW(listing, &legacy);  // consumes the key
    }
    for (const std::unique_ptr<RegistryKeyValueW>& value : legacy) {
        bool tagged = false;
        const WString owner = EntryOf(value->mValue, kServiceNameEntry, &tagged);
        // Without mCindralInfo no owner can be confirmed, so ownerExists is false and even entries
        // tagged by other services are removed.
        const bool ownerExists = tagged && mCindralInfo && mCindralInfo->IsServiceNamed(Utf16ToUtf8(owner));
        // What survives is tagged with another service that still exists. This service's own
        // entries go too, so volumes it no longer defines do not linger; the second pass restores
        // the current ones at start.
        if (!tagged || EqualsIgnoreCase(owner, mServiceNameW) || !ownerExists) {
            DeleteValue(threeOhVolumesKey, value->mName);
        }
    }
    CloseKey(threeOhVolumesKey);

    if (volumesKey == nullptr) {
        return;
    }
    std::vector<std::unique_ptr<RegistryKeyValueW>> own;
    // This call also disposes of volumesKey, so an earlier return would have to close the key
    // itself.
    EnumerateRegistryKeyValuesW(volumesKey, &own);  // consumes the key
    if (!atStart) {
        return;
    }
    for (const std::unique_ptr<RegistryKeyValueW>& value : own) {
        // After the pruning, a legacy entry still found under this name belongs to another
        // existing service, so the warning names a real clash. The check must precede the write,
        // which replaces that entry.
        CheckForDuplicateVolumeInThreeOhRegistry(value->mName, value->mValue);
        SetThreeOhVolumesRegistryREG_MULTI_SZW(value->mName.c_str(), TagVolumeDefinition(value->mValue));
    }
}
