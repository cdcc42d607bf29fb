// afp_volume::ApplyAdminEdit: what an administrator's edit changes on a
// running volume, and the definition stored for it.
#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/FilenamePolicy.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_admin.h"
#include "platform/volume_root_options.h"

namespace {

const char16_t* const kLongPathPrefix = u"\\\\?\\";

WString WithoutLongPathPrefix(const WString& path) {
    const WString prefix = kLongPathPrefix;
    return path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : path;
}

}  // namespace

void afp_volume::ApplyAdminEdit(const VolumeEdit& edit) {
    // The record stored: every setting of a full edit; otherwise the
    // volume's own settings with the three an edit always changes, so that
    // a restart does not bring in settings the volume never took.
    std::unique_ptr<VolumeRegistryData> record = MakeRegistryData();
    record->password = edit.mPassword;
    record->MaskPassword();
    record->properties = edit.mProperties;
    record->maxUses = edit.mMaxUses;
    if (edit.mFullEdit) {
        record->path = WithoutLongPathPrefix(edit.mPath);
        record->homeDirVolume = edit.mHomeDirVolume;
        record->useSearchIndexing = edit.mUseSearchIndexing;
        record->searchIndexPath = edit.mSearchIndexPath.empty() ? WString() : kLongPathPrefix + edit.mSearchIndexPath;
        record->resetPermissionsOnMove = edit.mResetPermissionsOnMove;
        record->enforceFilenamePolicy = edit.mEnforceFilenamePolicy;
        record->useSpotlightSearch = edit.mUseSpotlightSearch;
        record->dfsPath = edit.mDFSPath;
        record->enableACLs = edit.mEnableACLs;
    }
    record->timeMachineVolume = edit.mTimeMachine;
    record->useTimeMachineVolumeQuota = edit.mUseTimeMachineQuota;
    record->timeMachineVolumeQuota = edit.mTimeMachineQuotaGB;
    if (mStored && !record->WriteToRegistry(false)) {
        QVLOG(AfpVolume, Warn, "(VOL%08lX) the edited definition of '%s' could not be stored\n",
              static_cast<unsigned long>(mLogIdentity), Utf16ToUtf8(mName).c_str());
    }

    mPassword = record->maskedPassword;
    mProperties = edit.mProperties;
    mMaxUses = edit.mMaxUses;
    SetReadOnly((mProperties & kVolumeProperty_ReadOnly) != 0);
    if (IsOnline()) {
        SetVolumeRootReadOnly(mRootHandle, IsReadOnly());
    }
    if (edit.mFullEdit) {
        // The root a running volume serves stays until it restarts; the new
        // path is what the next bring-up opens.
        mConfiguredPath = record->path;
        mHomeDirVolume = edit.mHomeDirVolume;
        mUseSearchIndexing = edit.mUseSearchIndexing;
        mSearchIndexPath = record->searchIndexPath;
        mResetPermissionsOnMove = edit.mResetPermissionsOnMove;
        mEnforceFilenamePolicy = edit.mEnforceFilenamePolicy;
        mFilenamePolicy->Reload(mEnforceFilenamePolicy);
        const bool spotlightWasOn = mUseSpotlightSearch;
        mUseSpotlightSearch = edit.mUseSpotlightSearch;
        if (mUseSpotlightSearch && !spotlightWasOn) {
            CheckSpotlightBackend();
        }
        ApplyDFSPath(edit.mDFSPath);
        mEnableACLs = edit.mEnableACLs;
        if (IsOnline()) {
            if (GetUseSearchIndexing() && mUseSearchIndexing) {
                StartSearchIndexManager();
            } else if (!mUseSearchIndexing) {
                StopSearchIndexManager();
            }
        }
    }
    mTimeMachine->SetQuotaSettings(edit.mUseTimeMachineQuota, edit.mTimeMachineQuotaGB);
    mTimeMachine->SetTMSupportedVolume(edit.mTimeMachine);
    QVLOG(AfpVolume, Info, "(VOL%08lX) '%s' edited by the administrator%s\n", static_cast<unsigned long>(mLogIdentity),
          Utf16ToUtf8(mName).c_str(), edit.mFullEdit ? " (all settings)" : "");
}
