// What a session knows of its user's Time Machine backup: the volume the
// user backs up to, whether its backup folder is known (1), the folder, and
// whether the volume's quota must still learn it. Found by FPSyncFork,
// given to the quota by FPSyncDir, handed on to a reconnecting session.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

class afp_volume;

struct afp_time_machine_backup {
    afp_volume* mTMBackupVolume = nullptr;
    DWORD mTMBackupFolderState = 0;
    WString mTMBackupFolder;
    BYTE mTMUpdateQuota = 0;

    // Gives the backup folder to `volume`'s quota when it is the backup
    // volume and an update is due.
    void UpdateQuota(afp_volume* volume, const WString& userName);
};
