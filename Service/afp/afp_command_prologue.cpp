// The start every AFP command handler shares (see afp_command_prologue.h).
#include "Service/afp/afp_command_prologue.h"

#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"

// Reads the fields common to command handlers, finds the volume or fork they name, and sends the
// error reply when a step fails. The constructors and Read methods only record or return whether
// the bytes were there; Fields and OpenFork act on that, and failures go through Fail, which gives
// the request away.
afp_command_prologue::afp_command_prologue(afp_session& session, DSIRequest* request)
    : mSession(session), mRequest(request), mIn(RequestReader(request)) {
    mHeaderRead = mIn.Skip(1) && mIn.U8(&mFlag);
}

afp_command_prologue::afp_command_prologue(afp_session& session, DSIRequest* request, DWORD commandLength)
    : mSession(session), mRequest(request), mIn(request->Payload(), commandLength) {
    mHeaderRead = mIn.Skip(1) && mIn.U8(&mFlag);
}

bool afp_command_prologue::ReadVolumeID() { return mIn.U16BE(&mVolumeID); }

bool afp_command_prologue::ReadVolumeAndFolder() { return mIn.U16BE(&mVolumeID) && mIn.U32BE(&mDirectoryID); }

bool afp_command_prologue::ReadForkRefNum() { return mIn.U16BE(&mForkRefNum); }

bool afp_command_prologue::Fields(bool read) {
    if (mHeaderRead && read) {
        return true;
    }
    return Fail(afpParmErr);
}

afp_volume* afp_command_prologue::OpenVolume() { return OpenVolume(mVolumeID); }

// Does not look at mHeaderRead, so Fields must have succeeded first.
afp_volume* afp_command_prologue::OpenVolume(WORD volumeID) {
    AFPResult result = afpNoErr;
    afp_volume* volume = mSession.find_volume_by_id(volumeID, &result);
    if (volume == nullptr) {
        // A null volume can come with afpNoErr still in result; afpParmErr then keeps the client
        // from being told of success.
        Fail(result != afpNoErr ? result : afpParmErr);
    }
    return volume;
}

afp_fork* afp_command_prologue::OpenFork(bool read) { return OpenFork(read, mForkRefNum); }

afp_fork* afp_command_prologue::OpenFork(bool read, WORD refNum) {
    // The lookup is skipped when a field was missing, since refNum may then hold no value from the
    // request.
    afp_fork* fork = mHeaderRead && read ? mSession.find_fork_by_refnum(refNum) : nullptr;
    if (fork == nullptr) {
        Fail(afpParmErr);
    }
    return fork;
}

bool afp_command_prologue::Fail(AFPResult result) {
    mSession.send_reply_and_free_request(mRequest, 0, result);
    return false;
}
