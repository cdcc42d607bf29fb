// Where a complete request runs, the running of it, and the DSI command
// switch: what the session does with the requests its connection
// (dsi_connection.h) hands it.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/parked_identity.h"
#include "platform/token.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Where a request runs

// Commands that never wait but for the file system's metadata or a lock
// that is taken or refused at once: the shard that received one answers it
// (as the session's user) when nothing of the session waits before it,
// which spares the hand-over to a worker and back. With network reshares
// allowed a volume's metadata may be a remote server's, whose answer may
// take long: those look-ups go to a worker.
static bool IsShortCommand(BYTE command) {
    switch (command) {
    case kAFPByteRangeLock:
    case kAFPByteRangeLockExt: return true;  // a lock taken or refused at once
    case kAFPGetFileDirParms:
    case kAFPGetFileParms:
    case kAFPGetDirParms: return !GetSupportNetworkReshares();
    default: return false;
    }
}

dsi_request_place afp_session::where_request_runs(DSIRequest* request) {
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
        // login gate answers the rest at once.
        place.mMayRunOnShard = request->mOperation == eDSIOperation_Drain || !mLogin->IsLoggedIn() ||
                               mLogin->IsLoggedOut();
        return place;
    }
    if (header.mCommand != kDSICommand || header.mTotalDataLength < 1) {
        place.mMayRunOnShard = true;  // a DSI command
        return place;
    }
    command = request->Payload()[0];
    if (check_login_state_quietly(command) != afpNoErr || !CommandHasHandler(command)) {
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
        read.mValid = ParseReadRequest(request, command == kAFPReadExt, &read);
        place.mMayRunOnShard = read.mValid && read.mNewlineMask == 0;
    }
    return place;
}

bool afp_session::answer_on_shard(DSIRequest* request) {
    // A timer or a shutdown that holds the command lock is waited for on a
    // worker, never here.
    if (!TryEnterCriticalSection(&m_handling_command_lock)) {
        return false;
    }
    const bool read = request->mRead.mParsed;
    // Decided under the command lock, where the session's forks stay put.
    if (read && !plan_read_on_shard(request)) {
        LeaveCriticalSection(&m_handling_command_lock);
        return false;
    }
    if (read || request->mShortAsUser) {
        process_command(request);  // as a worker runs it: acting as the user
    } else if (!SettleImpersonation()) {
        // Answered as the service, never with a parked user's credentials.
        LeaveCriticalSection(&m_handling_command_lock);
        return false;
    } else {
        set_afp_session_for_thread(this, __FILE__, __LINE__);
        if (refused_before_open_session(request)) {
            // freed, and the connection is closing
        } else if (request->mHeader.mCommand == kDSIWrite) {
            do_write_request(request);
        } else if (handle_client_request(request)) {
            post_shutdown_session(eDisconnect_HardAbort, true);
        }
        clear_afp_session_for_thread(__FILE__, __LINE__);
    }
    LeaveCriticalSection(&m_handling_command_lock);
    return true;
}

// ---------------------------------------------------------------------------
// Running a command

bool afp_session::refused_before_open_session(DSIRequest* request) {
    const BYTE dsiCommand = request->mHeader.mCommand;
    if (mDSISessionOpened.load() || dsiCommand == kDSIOpenSession || dsiCommand == kDSIGetStatus ||
        dsiCommand == kDSICloseSession) {
        return false;
    }
    QVLOG(AfpSession, Warn, "(0x%08lx) %s before DSIOpenSession from %s: closing the connection\n",
          static_cast<unsigned long>(mSessionID), GetDSICommandName(dsiCommand), mClientAddressText.c_str());
    FreeDSIRequest(request);
    post_shutdown_session(eDisconnect_HardAbort, true);
    return true;
}

void afp_session::process_command(DSIRequest* request) {
    const unsigned long id = mSessionID;
    set_afp_session_for_thread(this, __FILE__, __LINE__);
    // The thread may still hold the credentials of the last user it served
    // (parked): impersonating changes only what differs, and a session
    // without a user settles them back to the service's.
    const TokenRef token = mLogin->GetImpersonationToken();
    if (!token && !SettleImpersonation()) {
        QVLOG(AfpSession, Error,
              "(0x%08lx) afp_session::process_command() -- could not return to the service's identity (%ld)\n", id,
              static_cast<long>(GetLastError()));
        post_shutdown_session(eDisconnect_HardAbort, true);
        FreeDSIRequest(request);
        clear_afp_session_for_thread(__FILE__, __LINE__);
        return;
    }
    if (token) {
        if (!ImpersonateToken(token)) {
            QVLOG(AfpSession, Error,
                  "(0x%08lx) afp_session::handle_command() -- (***) Failed to impersonate logged on user (%ld)\n", id,
                  static_cast<long>(GetLastError()));
            post_shutdown_session(eDisconnect_HardAbort, true);
            FreeDSIRequest(request);
            clear_afp_session_for_thread(__FILE__, __LINE__);
            return;
        }
    }
    if (refused_before_open_session(request)) {
        ParkImpersonation();
        clear_afp_session_for_thread(__FILE__, __LINE__);
        return;
    }
    const bool isWrite = request->mHeader.mCommand == kDSIWrite;
    const bool isCommand = (request->mHeader.mCommand == kDSICommand && request->mHeader.mTotalDataLength >= 1) ||
                           (isWrite && request->mHeader.mErrorCodeOrWriteOffset >= 1);
    const BYTE command = isCommand ? request->Payload()[0] : 0;
    if (isWrite) {
        do_write_request(request);
    } else if (handle_client_request(request)) {
        post_shutdown_session(eDisconnect_HardAbort, true);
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
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// The DSI command switch

bool afp_session::handle_client_request(DSIRequest* request) {
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedTo, 1);
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedToPerSec, 1);
    bool close = false;
    {
        ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
        switch (request->mHeader.mCommand) {
        case kDSICloseSession:
            HandleCloseSession(request);
            close = true;
            break;
        case kDSICommand: do_afp_request(request); break;
        case kDSIGetStatus:
            HandleGetStatus(request);
            close = true;
            break;
        case kDSIOpenSession: HandleOpenSession(request); break;
        case kDSITickle: HandleClientTickle(request); break;
        case kDSIWrite:
            QVLOG(AfpSession, Error, "uncaught DSIWrite!!!\n");
            FreeDSIRequest(request);
            close = true;
            break;
        case kDSIAttention: HandleAttention(request); break;
        default:
            QVLOG(AfpSession, Warn,
                  "****  (0x%08lx) afp_session::handle_client_request(), request = (0x%08lx) unknown AFP DSI command "
                  "(%d) (will close session)  ****\n",
                  static_cast<unsigned long>(mSessionID),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)),
                  static_cast<int>(request->mHeader.mCommand));
            FreeDSIRequest(request);
            close = true;
            break;
        }
    }
    CheckIdleTimeout();
    return close;
}

void afp_session::HandleCloseSession(DSIRequest* request) {
    send_reply_and_free_request(request, 0, afpNoErr);
    mLogin->SetLoggedOut(true);
}

void afp_session::HandleOpenSession(DSIRequest* request) {
    const unsigned long id = mSessionID;
    const DSIOpenSessionOptions options =
        ParseDSIOpenSessionOptions(request->Payload(), request->mHeader.mTotalDataLength);
    if (options.mServerQuantumFromClient) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) server shouldn't receive serverquantum option, IP Address: %s\n", id,
              mClientAddressText.c_str());
    }
    if (options.mBadAttentionQuantumLength != 0) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) weird option length for attention quantum (%d), IP Address: %s\n", id,
              options.mBadAttentionQuantumLength, mClientAddressText.c_str());
    }
    if (options.mUnknownOptionType >= 0) {
        QVLOG(AfpSession, Info, "\t(0x%08lx) unknown option in DSIOpenSession (%d), IP Address: %s\n", id,
              options.mUnknownOptionType, mClientAddressText.c_str());
    }
    if (options.mHasAttentionQuantum) {
        m_attention_quantum = options.mAttentionQuantum;
    }
    const DWORD quantum = Installed<AFPHostFacts>::Get().GetServerQuantum();
    const std::size_t length = WriteDSIOpenSessionReply(quantum, request->Payload());
    mDSISessionOpened.store(true);
    send_reply_and_free_request(request, static_cast<DWORD>(length), afpNoErr);
}

void afp_session::HandleClientTickle(DSIRequest* request) {
    if (GetRespondsToTickles()) {
        SendTickle();
    } else {
        QVLOG(AfpSession, Debug, "(0x%08lx) DSITickle - not responding\n", static_cast<unsigned long>(mSessionID));
    }
    FreeDSIRequest(request);
}

void afp_session::HandleAttention(DSIRequest* request) {
    const WORD repliedTo = request->mHeader.mRequestID;
    FreeDSIRequest(request);
    if (!m_shutting_down.load() || repliedTo != m_shutdown_attention_request_id.load()) {
        return;
    }
    // The client has taken the shutdown attention: close the session.
    DSIRequest* close = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSICloseSession;
    WriteDSIHeader(header, close->mData);
    if (!send_request(close, 0)) {
        QVLOG(AfpSession, Info, "\t(0x%08lx) error sending attention (for disconnect) (%d)\n",
              static_cast<unsigned long>(mSessionID), static_cast<int>(GetLastError()));
        FreeDSIRequest(close);
    }
}
