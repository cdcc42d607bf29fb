// StBackupGrowth (see afp_backup_growth.h).
#include "Service/afp/afp_backup_growth.h"

#include "Service/catalog/afp_fork.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/tm_supported_volume.h"

// Reserves quota for a fork's growth in the constructor and gives it back in the destructor unless
// Keep has zeroed the amount. mTimeMachine is set only after ReserveGrowth succeeds, so an early
// return leaves nothing to release. mUser is a reference, so the caller's string must outlive the
// object.
StBackupGrowth::StBackupGrowth(const WString& user, afp_fork* fork, UINT64 newEnd) : mUser(user) {
    if (user.empty() || fork->IsResourceFork()) {
        return;  // only the data of backup folders is measured
    }
    auto* volume = dynamic_cast<afp_volume*>(fork->GetVolume());
    if (volume == nullptr || !volume->GetTimeMachine().IsQuotaVolume()) {
        return;
    }
    const UINT64 length = fork->GetForkLength(false);
    WString folder;
    // The length test also keeps the unsigned subtraction below from wrapping: growing from 100 to
    // 150 reserves 50.
    if (newEnd <= length || !volume->GetBackupFolderFromPath(fork->GetPath(), &folder)) {
        return;
    }
    TMSupportedVolume& timeMachine = volume->GetTimeMachine();
    if (!timeMachine.ReserveGrowth(user, folder, newEnd - length)) {
        mResult = afpDiskFull;
        return;
    }
    mTimeMachine = &timeMachine;
    mReserved = newEnd - length;
}

StBackupGrowth::~StBackupGrowth() {
    if (mTimeMachine != nullptr && mReserved != 0) {
        mTimeMachine->ReleaseGrowth(mUser, mReserved);
    }
}
