#include "Service/afp/afp_request_runner.h"

#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/parked_identity.h"
#include "platform/token.h"

namespace {

// Commands that never wait but for the file system's metadata or a lock
// that is taken or refused at once: the shard that received one answers it
// (as the session's user) when nothing of the session waits before it,
// which spares the hand-over to a worker and back. With network reshares
// allowed a volume's metadata may be a remote server's, whose answer may
// take long: those look-ups go to a worker.
bool IsShortCommand(BYTE command) {
    switch (command) {
    case kAFPByteRangeLock:
    case kAFPByteRangeLockExt: return true;  // a lock taken or refused at once
    case kAFPGetFileDirParms:
    case kAFPGetFileParms:
    case kAFPGetDirParms: return !GetSupportNetworkReshares();
    default: return false;
    }
}

}  // namespace

dsi_request_place afp_request_runner::where_request_runs(DSIRequest* request) {
    dsi_request_place place;
    request->mShortAsUser = false;
    const DSIHeader& header = request->mHeader;
    BYTE command = 0;
    const bool hasCommand = (header.mCommand == kDSIWrite || header.mCommand == kDSICommand) &&
                            header.mTotalDataLength >= 1 && request->mHave > static_cast<DWORD>(kDSIHeaderSize);
    if (hasCommand) {
        command = request->Payload()[0];
        // Short work whose only wait is for the disk.
        place.mForkIO =
            command == kAFPRead || command == kAFPReadExt || command == kAFPWrite || command == kAFPWriteExt;
    }
    if (header.mCommand == kDSIWrite) {
        // The fork commands write the data a logged-in client sent; the
        // login gate answers the rest at once. A write never runs on the
        // shard, even with nothing of the session before it: a write into
        // the page cache may wait (for dirty pages to be written back, or
        // for a page to be read in), which no file system here lets a
        // caller refuse, and the shard would stop receiving meanwhile. On
        // a helper the next request's bytes come in while this one's are
        // written, which saves more CPU per byte than the hand-over costs.
        place.mMayRunOnShard = request->mOperation == eDSIOperation_Drain || !mSession.mLogin->IsLoggedIn() ||
                               mSession.mLogin->IsLoggedOut();
        return place;
    }
    if (header.mCommand != kDSICommand || header.mTotalDataLength < 1) {
        place.mMayRunOnShard = true;  // a DSI command
        return place;
    }
    command = request->Payload()[0];
    if (mSession.check_login_state_quietly(command) != afpNoErr || !afp_session::CommandHasHandler(command)) {
        place.mMayRunOnShard = true;  // the gate or the dispatcher answers
        return place;
    }
    if (IsShortCommand(command)) {
        request->mShortAsUser = true;
        place.mMayRunOnShard = true;
        return place;
    }
    if (command == kAFPRead || command == kAFPReadExt) {
        // A read may run on the shard if it cannot wait for the disk; its
        // fields are read once, here, for its handler too.
        DSIReadFields& read = request->mRead;
        read.mParsed = true;
        read.mValid = afp_read_replies::ParseReadRequest(request, command == kAFPReadExt, &read);
        place.mMayRunOnShard = read.mValid && read.mNewlineMask == 0;
    }
    return place;
}

bool afp_request_runner::answer_on_shard(DSIRequest* request) {
    // A timer or a shutdown that holds the command lock is waited for on a
    // worker, never here.
    if (!TryEnterCriticalSection(&mSession.m_handling_command_lock)) {
        return false;
    }
    const bool read = request->mRead.mParsed;
    // Decided under the command lock, where the session's forks stay put.
    if (read && !mSession.mReads.plan_read_on_shard(request)) {
        LeaveCriticalSection(&mSession.m_handling_command_lock);
        return false;
    }
    if (read || request->mShortAsUser) {
        process_command(request);  // as a worker runs it: acting as the user
    } else if (!SettleImpersonation()) {
        // Answered as the service, never with a parked user's credentials.
        LeaveCriticalSection(&mSession.m_handling_command_lock);
        return false;
    } else {
        afp_session::set_afp_session_for_thread(&mSession, __FILE__, __LINE__);
        if (refused_before_open_session(request)) {
            // freed, and the connection is closing
        } else if (request->mHeader.mCommand == kDSIWrite) {
            mSession.do_write_request(request);
        } else if (mSession.handle_client_request(request)) {
            mSession.post_shutdown_session(eDisconnect_HardAbort, true);
        }
        afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
    }
    LeaveCriticalSection(&mSession.m_handling_command_lock);
    return true;
}

// ---------------------------------------------------------------------------
// Running a command

bool afp_request_runner::refused_before_open_session(DSIRequest* request) {
    const BYTE dsiCommand = request->mHeader.mCommand;
    if (mSession.mDSISessionOpened.load() || dsiCommand == kDSIOpenSession || dsiCommand == kDSIGetStatus ||
        dsiCommand == kDSICloseSession) {
        return false;
    }
    QVLOG(AfpSession, Warn, "(0x%08lx) %s before DSIOpenSession from %s: closing the connection\n",
          static_cast<unsigned long>(mSession.mSessionID), GetDSICommandName(dsiCommand),
          mSession.mClientAddressText.c_str());
    FreeDSIRequest(request);
    mSession.post_shutdown_session(eDisconnect_HardAbort, true);
    return true;
}

void afp_request_runner::process_command(DSIRequest* request) {
    const unsigned long id = mSession.mSessionID;
    afp_session::set_afp_session_for_thread(&mSession, __FILE__, __LINE__);
    // The thread may still hold the credentials of the last user it served
    // (parked): impersonating changes only what differs, and a session
    // without a user settles them back to the service's.
    const TokenRef token = mSession.mLogin->GetImpersonationToken();
    if (!token && !SettleImpersonation()) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) afp_session::process_command() -- could not return to the service's identity (%ld)\n", id,
              static_cast<long>(GetLastError()));
        mSession.post_shutdown_session(eDisconnect_HardAbort, true);
        FreeDSIRequest(request);
        afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
        return;
    }
    if (token) {
        if (!ImpersonateToken(token)) {
            QVLOG(AfpSession, Error,
                  "(0x%08lx) afp_session::handle_command() -- (***) Failed to impersonate logged on user (%ld)\n", id,
                  static_cast<long>(GetLastError()));
            mSession.post_shutdown_session(eDisconnect_HardAbort, true);
            FreeDSIRequest(request);
            afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
            return;
        }
    }
    if (refused_before_open_session(request)) {
        ParkImpersonation();
        afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
        return;
    }
    const bool isWrite = request->mHeader.mCommand == kDSIWrite;
    const bool isCommand = (request->mHeader.mCommand == kDSICommand && request->mHeader.mTotalDataLength >= 1) ||
                           (isWrite && request->mHeader.mErrorCodeOrWriteOffset >= 1);
    const BYTE command = isCommand ? request->Payload()[0] : 0;
    if (isWrite) {
        mSession.do_write_request(request);
    } else if (mSession.handle_client_request(request)) {
        mSession.post_shutdown_session(eDisconnect_HardAbort, true);
    }
    // Done acting for the user whoever the command left the thread acting as
    // (a login that succeeded leaves it as the new user). The kernel keeps
    // the credentials, parked: the next command of the same user on this
    // thread switches nothing, another user's switches what differs, and
    // anything else the thread runs settles them first.
    ParkImpersonation();
    if (isCommand) {
        Installed<AFPCommandObserver>::Get().CommandDone(id, command);
    }
    afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
}
