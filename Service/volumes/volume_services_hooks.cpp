// afp_volume: the services that hang off a volume and the subsystems they
// belong to. Spotlight's back end, Time Machine and DFS come with later
// subsystems; until then their start-up says so in the log and the volume
// works without them. Time Machine support starts here too. Also the index folders, the backup date of the
// root, the reconnect window and the conflicting-server check.
#include "Common/ServiceQVNService.h"
#include "Common/spotlight_qvn_service.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/CatNodeEntry.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_hooks.h"
#include "Service/volumes/volume_list.h"
#include "platform/clock.h"
#include "platform/last_error.h"

namespace {

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

}  // namespace

// Leaves the path empty when the service object is not there, so a caller must be ready for an
// empty result.
WString afp_volume::GetDefaultSearchIndexPath() {
    WString path;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetGlobalSearchIndexPath(&path);
    }
    return path;
}

// The volume's own path wins. The service-wide one is asked for at each call and not stored in the
// volume.
WString afp_volume::GetSearchIndexPathOrDefault() const {
    return mSearchIndexPath.empty() ? GetDefaultSearchIndexPath() : mSearchIndexPath;
}

// Either switch is enough: the volume's own flag, or the setting that turns searches on for all
// volumes.
bool afp_volume::IsSpotlightEnabled() const { return mUseSpotlightSearch || gSpotlightEnabledAllVolumes.load() != 0; }

void afp_volume::CheckSpotlightBackend() const {
    if (gSpotlightEnabled.load() == 0 || !IsSpotlightEnabled()) {
        return;
    }
    QVLOG(AfpVolume, Info,
          "(VOL%08lX) Volume '%s' is configured to support Spotlight Searches; the search back end comes with the "
          "Spotlight server and is not checked yet.\n",
          static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str());
}

void afp_volume::StartTimeMachineSupport() { mTimeMachine->Initialization(mLogIdentity, mName, mRootHandle, mRootPath); }

// The result is cleared first, so an empty fork path gives false and an empty folder, not what the
// caller's string held before.
bool afp_volume::GetBackupFolderFromPath(const WString& forkPath, WString* folder) const {
    folder->clear();
    return !forkPath.empty() && TMSupportedVolume::GetBackupFolderPath(mRootPath, forkPath, folder);
}

void afp_volume::UpdateTMSupportedVolumeMap(const WString& user, const WString& folder) {
    mTimeMachine->UpdateTMSupportedVolumeMap(user, folder);
}

void afp_volume::StartDFS() const {
    if (!mDFSPath.empty()) {
        QVLOG(AfpVolume, Info, "(VOL%08lX) '%s' has DFS paths; DFS volume nodes are not started yet\n",
              static_cast<unsigned long>(mLogIdentity), Narrow(mName).c_str());
    }
}

// When the root entry cannot be had, 0x80000000 is returned in place of a date; GetRootEntry has
// logged the failure by then.
DWORD afp_volume::GetBackupDate() {
    CatNodeEntryRef root;
    return GetRootEntry(root) ? root->mBackupTime : 0x80000000;
}

bool afp_volume::SetBackupDate(DWORD backupDate) {
    CatNodeEntryRef root;
    HANDLE item = INVALID_HANDLE_VALUE;
    bool written = false;
    if (GetRootEntry(root)) {
        // Write access to the attributes is needed because SetAFPInfo stores through this same
        // handle. If the root entry was not found, the handle stays invalid and the code falls
        // through to the error line below.
        item = GetReadOnlyFileHandle(GetRootIndex(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, 0,
                                     __FILE__, __LINE__);
    }
    if (item != INVALID_HANDLE_VALUE) {
        BYTE finderInfo[32] = {};
        BYTE proDOSInfo[6] = {};
        DWORD oldBackup = 0;
        // SetAFPInfo takes the Finder and ProDOS info together with the date, so the present
        // values are read first and handed back with the new date. The old backup date is read but
        // not used.
        root->ReadAFPInfo(this, item, finderInfo, &oldBackup, proDOSInfo);
        written = root->SetAFPInfo(this, item, backupDate, finderInfo, proDOSInfo);
        // The entry in memory follows only after a successful write, so a failed one does not make
        // GetBackupDate report the new date.
        if (written) {
            root->mBackupTime = backupDate;
        }
        NTCloseHandle(&item, __FILE__, __LINE__);
    }
    if (!written) {
        QVLOG(AfpVolume, Error, "(VOL%08lX) Failed to set AFP info to disk when setting backup date.\n",
              static_cast<unsigned long>(mLogIdentity));
    }
    return written;
}

bool AllowDisconnectedSessionToReconnect(const afp_volume& volume, UINT64 disconnectTime100ns) {
    if (!volume.IsOnline()) {
        return false;
    }
    // A disconnect time of 0 sets no limit: the session may come back whenever the volume is on
    // line.
    if (disconnectTime100ns == 0) {
        return true;
    }
    // All three values count in 100 ns units. With a disconnect at 1000 and a window of 600, a
    // clock of 1599 still allows the reconnect and 1600 refuses it.
    return disconnectTime100ns + GetClientDisconnectTime() > Installed<Clock>::Get().SystemTime100ns();
}

bool AnyVolumeDisabledBySFM() {
    bool any = false;
    // Once one volume has answered yes, the later ones are visited but no longer asked. An empty
    // list gives false.
    ForEachVolume([&](afp_volume& volume) { any = any || volume.IsDisabledForConflict(); });
    return any;
}
