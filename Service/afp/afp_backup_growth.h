// StBackupGrowth: the room a write or a longer fork length needs within the
// session user's Time Machine quota, held while the command runs.
//
// On a Time Machine volume with per-user quotas, a data fork inside a
// backup folder that is to grow past its length asks the volume for the
// growth first; a growth past the user's quota is refused with afpDiskFull
// before the file changes. The room taken is given back when the command
// fails (the destructor) and kept when it succeeds (Keep). Anything else
// (another volume, a resource fork, no growth, a guest) needs no room.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/text.h"
#include "platform/win_types.h"

class afp_fork;
class TMSupportedVolume;

class StBackupGrowth {
public:
    // `newEnd`: the byte after the last the fork will hold.
    StBackupGrowth(const WString& user, afp_fork* fork, UINT64 newEnd);
    ~StBackupGrowth();
    StBackupGrowth(const StBackupGrowth&) = delete;
    StBackupGrowth& operator=(const StBackupGrowth&) = delete;

    // afpNoErr, or afpDiskFull when the quota has no room for the growth.
    AFPResult Result() const { return mResult; }
    // The command succeeded: the growth stays counted.
    void Keep() { mReserved = 0; }

private:
    const WString& mUser;
    TMSupportedVolume* mTimeMachine = nullptr;
    UINT64 mReserved = 0;
    AFPResult mResult = afpNoErr;
};
