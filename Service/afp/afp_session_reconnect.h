// A session's side of reconnects: the token that names it to a later
// connection, its wait for that connection once the client went away, the
// hand-over of its assets to the new session, and the nonce of its Recon1
// logins.
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

#include <memory>
#include <string>

class afp_session;

struct afp_session_reconnect {
    // The session the assets go to when this one ends, and the event the
    // new session waits on until they have.
    afp_session* mSessionToTransferAssetsTo = nullptr;
    std::unique_ptr<Event> mAssetsTransferredEvent;
    // The token's ID in the session map ("" when the client took none).
    std::string mSessionTokenID;
    // The client timestamp of the last token request that carried one; -1
    // when none (guarded by the session-map lock).
    INT64 mTimestamp = -1;
    UINT64 mWaitingForReconnectStartTime = 0;
    BYTE mRecon1ServerNonce[16] = {};
};
