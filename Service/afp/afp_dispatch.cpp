// AFP command dispatch: the bookkeeping of every DSICommand (timing, idle
// time, tickle timer, status, last commands, slow-command tracking), the
// login gate, and the switch on the command code. The login commands go
// to the session's login (Service/afp/login). Commands whose handlers are
// not part of the server answer afpCallNotSupported (afpParmErr for the
// Spotlight RPC); each code is reported once at WARN per process.
//
// Identity: the worker runs a command as the session's user (the receive
// chain impersonates its token first, afp_session_dsi.cpp), except the
// login commands, which run as the service (PAM must read the account
// databases whoever was logged in before). A login that succeeds leaves
// the thread acting as the new user; the worker reverts after the command.
//
// Runs on a blocking worker with the session's m_handling_command_lock held
// (afp_session_dsi.cpp). Every handler answers with exactly one reply
// through send_reply_and_free_request, or hands the request on.
#include "Service/afp/afp_session.h"

#include "Common/nt_thread_queries.h"
#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/debug_log.h"
#include "Common/debug_settings.h"
#include "Common/log_entry_points.h"
#include "Service/afp/AfpCommandTracker.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/last_error.h"
#include "platform/token.h"

#include <bitset>
#include <cstring>

namespace {

// The commands already reported as not implemented.
struct UnimplementedCommands {
    // The lock is made ready in the constructor, so nobody can reach the set through
    // Unimplemented() before the lock works. A thread that finds it taken spins briefly before it
    // waits, which suits the very short hold in do_unimplemented_command.
    UnimplementedCommands() { InitializeCriticalSectionAndSpinCount(&mLock, 1000); }
    CRITICAL_SECTION mLock;
    // One bit for each value a BYTE can hold, so every command code from 0 to 255 is a valid index
    // and test() and set() cannot throw for range.
    std::bitset<256> mReported;  // guarded by mLock
};

UnimplementedCommands& Unimplemented() {
    // Initialisation of a local static is thread-safe, so two workers arriving together get one
    // object. It is never deleted, so a worker still running while the process exits does not find
    // a destroyed lock.
    static auto* sList = new UnimplementedCommands();
    return *sList;
}

// In milliseconds. It only chooses the wording of the finish line in do_afp_request; the
// slow-command tracker does not use it.
constexpr double kCommandThresholdMs = 200.0;

// Timing of commands as TimerEnabled asks: on at 3 and above, or at 1 and
// 2 while the AfpCommands category admits INFO.
bool CommandTimingEnabled() {
    // Loaded once, so both tests below judge the same value even if the setting changes meanwhile.
    // A value of 2 gives true only while INFO is admitted; 3 gives true regardless.
    const DWORD timer = gDebugLogSettings.mTimerEnabled.load();
    if (timer == 0) {
        return false;
    }
    return timer >= 3 || IsDebugLevelEnabled(eDebugCategory_AfpCommands, eDebugLevel_Info);
}

// The command bookkeeping shared by the dispatcher and the DSIWrite path.
struct CommandTiming {
    // The other fields hold readings only when this is true, so step 8 of do_afp_request must test
    // it before subtracting them.
    bool mOn = false;
    // In microseconds, from DebugLog::AsmMicroseconds.
    double mStart = 0;
    double mUser = 0;
    double mKernel = 0;
};

}  // namespace

AFPCommandObserver& AFPCommandObserver::Default() {
    // One shared instance, built on first use, whose two hooks do nothing.
    static AFPCommandObserver sNone;
    return sNone;
}
void AFPCommandObserver::CommandRunning(DWORD, BYTE) {}
void AFPCommandObserver::CommandDone(DWORD, BYTE) {}

// Runs one command from bookkeeping through gate and handler to the closing log lines. A command
// the gate refuses takes the same route, so it too is timed, noted as activity and reported to the
// tracker. Only a request without a command byte leaves early, before any of that.
void afp_session::do_afp_request(DSIRequest* request) {
    const unsigned long id = mSessionID;
    // A DSICommand without its command byte is answered as a bad parameter.
    if (request->mHeader.mTotalDataLength < 1) {
        QVLOG(AfpCommands, Warn, "(0x%08lx) DSICommand without an AFP command\n", id);
        send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // The command, request ID and address are copied out here because the request is freed, or
    // handed on, by the time the finish lines are logged. Nothing after the switch may dereference
    // it.
    const BYTE command = request->Payload()[0];
    const char* name = GetAFPCommandName(command);
    const WORD requestID = request->mHeader.mRequestID;
    // Kept as a plain number, used only to match the start and finish lines of one request in the
    // log.
    const unsigned long requestAddress = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request));

    // 1. The slow-command tracker's start. The clock is read once for the
    // tracker, the activity and the tickle timer: each request pays for it.
    const UINT64 now = NowFileTime();
    // Decided once for the whole command. If the setting were read again at the end and had been
    // switched on meanwhile, the tracker would be given a start time of 0.
    const bool tracking = GetSlowAFPCommandLogFrequency() != 0;
    const UINT64 startTime = tracking ? now : 0;

    // 2. Timing.
    CommandTiming timing;
    // Also decided once, so the finish lines never subtract start readings that were not taken.
    timing.mOn = CommandTimingEnabled();
    if (timing.mOn) {
        timing.mStart = DebugLog::AsmMicroseconds();
        // These are the times of the calling thread. The second reading in step 8 is made on the
        // same thread, so the differences cover what this worker did and leave out work a handler
        // passed to another thread.
        NTQueryInformationThreadTimes(&timing.mUser, &timing.mKernel);
        if (mLogin->IsLoggedOut()) {
            QVLOG(FastBuffer, Warn, "%s command STARTED AFTER LOGOUT\n", name);
        } else if (!mClientAddressText.empty()) {
            QVLOG(FastBuffer, Debug, "%s command STARTED, client IP address = '%s'\n", name, mClientAddressText.c_str());
        } else {
            QVLOG(FastBuffer, Debug, "%s command STARTED\n", name);
        }
    } else if (mLogin->IsLoggedOut()) {
        // Only a warning. The command goes on to check_login_state, which still lets a few
        // commands through after logout.
        QVLOG(AfpCommands, Warn, "(0x%08lx) PROCESSING %s command (%u) AFTER LOGOUT, request = (0x%08lx)\n", id, name,
              static_cast<unsigned>(command), requestAddress);
    } else {
        QVLOG(AfpCommands, Debug,
              "\t(0x%08lx) %s command (%u), request = (0x%08lx), request ID (%ld), client IP address = '%s'\n", id, name,
              static_cast<unsigned>(command), requestAddress, static_cast<long>(requestID), mClientAddressText.c_str());
    }

    // 3. Activity: every command but FPGetVolParms. 4. Status.
    const bool activity = command != kAFPGetVolParms;
    // FPGetVolParms is still noted, but with the activity flag false, and it does not prime the
    // tickle timer below.
    mActivity.NoteCommand(command, now, activity);
    if (activity) {
        mConnection.PrimeTickleTimer(false, now);
    }
    // Set before the gate, so a refused command changes the status too. FPZzzz marks the session
    // as sleeping, and the next command of another kind marks it active again.
    SetStatus(command == kAFPZzzz ? kSessionStatus_Sleeping : kSessionStatus_Active);

    // 6. The login gate.
    const AFPResult gate = check_login_state(command);
    if (gate != afpNoErr) {
        send_reply_and_free_request(request, 0, gate);
    } else {
        // The observer hears only of commands that passed the gate, and before the handler starts.
        Installed<AFPCommandObserver>::Get().CommandRunning(mSessionID, command);
        // 7. The command table.
        switch (command) {
        // The four login codes share one entry point, so the code is passed along to tell them
        // apart.
        case kAFPLogin:
        case kAFPLoginCont:
        case kAFPGetAuthMethods:
        case kAFPLoginExt: mLoginQueue.do_login_command(request, command); break;
        case kAFPGetSrvrInfo: {
            // The answer is built in the request's own payload buffer, over the command byte,
            // which is why the code was copied earlier. The size passed bounds what may be
            // written. A length of 0 means failure and is answered afpMiscErr with no data.
            const std::size_t length =
                fill_in_status_packet(request->Payload(), kDSIMaxRequestPayload, mConnection.current_socket(), this);
            send_reply_and_free_request(request, static_cast<DWORD>(length), length != 0 ? afpNoErr : afpMiscErr);
            break;
        }
        case kAFPChangePassword: do_change_password_command(request); break;
        case kAFPGetSrvrParms: do_afp_getsrvrparms(request); break;
        case kAFPLogout: do_afp_logout(request); break;
        case kAFPZzzz: do_afp_zzzz(request); break;
        case kAFPGetUserInfo: do_afp_getuserinfo(request); break;
        case kAFPMapID: do_afp_mapid(request); break;
        case kAFPMapName: do_afp_mapname(request); break;
        case kAFPGetSrvrMsg: do_afp_getsrvrmsg(request); break;
        case kAFPOpenVol: do_afp_openvol(request); break;
        case kAFPCloseVol: do_afp_closevol(request); break;
        case kAFPGetVolParms: do_afp_getvolparms(request); break;
        case kAFPSetVolParms: do_afp_setvolparms(request); break;
        case kAFPFlush: do_afp_flush(request); break;
        // The number tells the shared handler which of the three enumerate commands it is serving:
        // 0 plain, 1 Ext, 2 Ext2.
        case kAFPEnumerate: do_afp_enumerate(request, 0); break;
        case kAFPEnumerateExt: do_afp_enumerate(request, 1); break;
        case kAFPEnumerateExt2: do_afp_enumerate(request, 2); break;
        case kAFPCatSearch:
        case kAFPCatSearchExt:
            // With the setting off, both search commands get the same answer as a code with no
            // handler. FPCopyFile and the file ID commands below follow the same pattern with
            // their own settings.
            if (GetSupportCatSearch()) {
                do_afp_catsearch(request, command == kAFPCatSearchExt);
            } else {
                do_unimplemented_command(request);
            }
            break;
        case kAFPOpenFork: do_afp_openfork(request); break;
        // Here and for the byte-range locks the flag marks the Ext form of the command.
        case kAFPRead: do_afp_read(request, false); break;
        case kAFPReadExt: do_afp_read(request, true); break;
        case kAFPByteRangeLock: do_afp_byterangelock(request, false); break;
        case kAFPByteRangeLockExt: do_afp_byterangelock(request, true); break;
        case kAFPCloseFork: do_afp_closefork(request); break;
        case kAFPGetForkParms: do_afp_getforkparms(request); break;
        case kAFPSetForkParms: do_afp_setforkparms(request); break;
        case kAFPFlushFork:
        case kAFPSyncFork: do_afp_commitTMVFork(request); break;
        case kAFPWrite:
            // Writes and FPAddIcon are served from a DSIWrite by do_write_request. Sent as a plain
            // DSICommand they lack the separate data part their handlers work on, so they are
            // refused here.
            QVLOG(AfpSession, Error, "(0x%08lx) ****   unhandled AFPWrite!  ****\n", id);
            send_reply_and_free_request(request, 0, afpParmErr);
            break;
        case kAFPWriteExt:
            QVLOG(AfpSession, Error, "(0x%08lx) ****   unhandled AFPWriteExt!  ****\n", id);
            send_reply_and_free_request(request, 0, afpParmErr);
            break;
        case kAFPAddIcon:
            QVLOG(AfpSession, Error, "(0x%08lx) ****   unhandled AFPAddIcon!  ****\n", id);
            send_reply_and_free_request(request, 0, afpParmErr);
            break;
        case kAFPOpenDT: do_afp_opendt(request); break;
        case kAFPCloseDT: do_afp_dtclose(request); break;
        case kAFPGetIcon: do_afp_geticon(request); break;
        case kAFPGetIconInfo: do_afp_geticoninfo(request); break;
        case kAFPAddAPPL: do_afp_addappl(request); break;
        case kAFPRemoveAPPL: do_afp_removeappl(request); break;
        case kAFPGetAPPL: do_afp_getappl(request); break;
        case kAFPAccess: do_afp_access(request); break;
        case kAFPGetACL: do_afp_getacl(request); break;
        case kAFPSetACL: do_afp_setacl(request); break;
        case kAFPGetExtAttr: do_afp_EAGet(request); break;
        case kAFPSetExtAttr: do_afp_EASet(request); break;
        case kAFPRemoveExtAttr: do_afp_EARemove(request); break;
        case kAFPListExtAttr: do_afp_EAList(request); break;
        case kAFPSyncDir: do_afp_commitTMVDir(request); break;
        case kAFPSpotlightRPC: do_afp_spotlight(request); break;
        case kAFPCreateID:
            // One setting governs four commands: FPCreateID, FPDeleteID, FPResolveID and
            // FPExchangeFiles.
            if (!GetSupportFileIDs()) {
                QVLOG(AfpSession, Error, "(0x%08lx) ****   unimplemented AFPCreateID  ****\n", id);
                do_unimplemented_command(request);
            } else {
                do_afp_createid(request);
            }
            break;
        case kAFPDeleteID:
            if (!GetSupportFileIDs()) {
                QVLOG(AfpSession, Error, "(0x%08lx) ****   unimplemented AFPDeleteID  ****\n", id);
                do_unimplemented_command(request);
            } else {
                do_afp_deleteid(request);
            }
            break;
        case kAFPGetFileDirParms: do_afp_getfiledirparms(request); break;
        case kAFPSetFileDirParms: do_afp_setfiledirparms(request); break;
        case kAFPGetFileParms: do_afp_getfileparms(request); break;
        case kAFPSetFileParms: do_afp_setfileparms(request); break;
        case kAFPGetDirParms: do_afp_getdirparms(request); break;
        case kAFPSetDirParms: do_afp_setdirparms(request); break;
        case kAFPCreateFile: do_afp_createfile(request); break;
        case kAFPCreateDir: do_afp_createdir(request); break;
        case kAFPDelete: do_afp_delete(request); break;
        case kAFPRename: do_afp_rename(request); break;
        case kAFPMoveAndRename: do_afp_moveandrename(request); break;
        case kAFPGetComment: do_afp_getcomment(request); break;
        case kAFPAddComment: do_afp_addcomment(request); break;
        case kAFPRemoveComment: do_afp_removecomment(request); break;
        case kAFPResolveID:
            if (!GetSupportFileIDs()) {
                do_unimplemented_command(request);
            } else {
                do_afp_resolveid(request);
            }
            break;
        case kAFPExchangeFiles:
            if (!GetSupportFileIDs()) {
                do_unimplemented_command(request);
            } else {
                do_afp_exchangefiles(request);
            }
            break;
        case kAFPGetSessionToken: do_afp_getsessiontoken(request); break;
        case kAFPDisconnectOldSession: do_afp_disconnectoldsession(request); break;
        case kAFPCopyFile:
            if (!GetSupportCopyFile()) {
                do_unimplemented_command(request);
            } else {
                do_afp_copyfile(request);
            }
            break;
        default:
            // The handlers of the server, volume, file, fork, desktop,
            // extended-attribute, login and reconnect commands come with
            // their own parts of the server; until then the table sends
            // their codes here.
            do_unimplemented_command(request);
            break;
        }
    }

    // 8. Timing lines.
    if (timing.mOn) {
        double user = 0;
        double kernel = 0;
        NTQueryInformationThreadTimes(&user, &kernel);
        // Microseconds divided by 1000 give milliseconds: 250000 becomes 250.0, which is over the
        // threshold of 200, while exactly 200.0 is not. This is elapsed time, so it includes
        // waiting inside the handler that the user and kernel figures do not show.
        const double total = (DebugLog::AsmMicroseconds() - timing.mStart) / 1000.0;
        if (total > kCommandThresholdMs) {
            QVLOG(AfpCommands, Debug,
                  "(0x%08lx) %s command FINISHED, EXCEEDED THRESHOLD, totalTime = %.3f (~UT=%3f, ~KT=%.3f), "
                  "(threshold = %.3f)\n",
                  id, name, total, user - timing.mUser, kernel - timing.mKernel, kCommandThresholdMs);
        } else {
            QVLOG(AfpCommands, Debug,
                  "(0x%08lx) %s command FINISHED, totalTime = %.3f (~UT=%3f, ~KT=%.3f), (threshold = %.3f)\n", id, name,
                  total, user - timing.mUser, kernel - timing.mKernel, kCommandThresholdMs);
        }
    } else {
        QVLOG(AfpCommands, Debug, "(0x%08lx) FINISHED %s command (%u), request = (0x%08lx), request ID = (%ld)\n", id,
              name, static_cast<unsigned>(command), requestAddress, static_cast<long>(requestID));
    }
    // 9. The slow-command tracker.
    if (tracking) {
        // Uses only local copies and the session ID, since the request may be gone by now.
        GetAfpCommandTracker().CommandCompleted(command, startTime, mSessionID);
    }
}

// Answers from the command code alone and reads no settings. FPCatSearch, for example, gives true
// even while catalogue search is off and the dispatcher would answer it as unimplemented.
bool afp_session::CommandHasHandler(BYTE command) {
    // The command table's rows with a handler (FPGetSrvrInfo, the write
    // commands sent as DSICommand, FPCloseDir, FPOpenDir and the codes
    // without a row are answered by the dispatcher). A handler that is not
    // part of the server yet answers afpCallNotSupported from its worker.
    switch (command) {
    // These exclusions must come before the range tests, which would accept any of these codes
    // that lies inside a range.
    case kAFPGetSrvrInfo:
    case kAFPWrite:
    case kAFPWriteExt:
    case kAFPAddIcon:
    case kAFPCloseDir:
    case kAFPOpenDir: return false;
    default: break;
    }
    // The ranges rely on the numeric order of the codes. A code added inside one counts as having
    // a handler unless it is excluded, as 50 is here, so this test and the switch in
    // do_afp_request must be changed together.
    return (command >= kAFPByteRangeLock && command <= kAFPCatSearch) ||
           (command >= kAFPOpenDT && command <= kAFPListExtAttr && command != 50) ||
           (command >= kAFPGetACL && command <= kAFPSpotlightRPC) || command == kAFPSyncDir ||
           command == kAFPSyncFork || command == kAFPZzzz;
}

AFPResult afp_session::check_login_state_quietly(BYTE command) const {
    // Tested first, so an expired password overrides the rest: apart from logout and change
    // password, every command, the login codes included, answers afpPwdNeedsChangeErr.
    if (mLogin->HasExpiredPassword()) {
        return command == kAFPLogout || command == kAFPChangePassword ? afpNoErr : afpPwdNeedsChangeErr;
    }
    if (!mLogin->IsLoggedIn() || mLogin->IsLoggedOut()) {
        // The commands a client needs before it has a login, plus logout, which may therefore be
        // repeated after the session has logged out. FPChangePassword is absent, so without a
        // login it passes only through the expired-password case above.
        switch (command) {
        case kAFPGetSrvrInfo:
        case kAFPLogin:
        case kAFPLoginCont:
        case kAFPLogout:
        case kAFPGetAuthMethods:
        case kAFPLoginExt: return afpNoErr;
        default: return afpUserNotAuth;
        }
    }
    return afpNoErr;
}

AFPResult afp_session::check_login_state(BYTE command) const {
    // The decision is made wholly by the quiet version; this one adds a log line. Only
    // afpUserNotAuth is logged, so a refusal for an expired password passes without a warning.
    const AFPResult result = check_login_state_quietly(command);
    if (result == afpUserNotAuth) {
        // Checked first so that the user name is fetched and converted to UTF-8 only when the line
        // will be written.
        if (IsDebugLevelEnabled(eDebugCategory_AfpSession, eDebugLevel_Warn)) {
            const std::string user = Utf16ToUtf8(mLogin->GetLogAndAdminUserName());
            if (mLogin->IsLoggedOut()) {
                LogAfpSessionWarn("(0x%08lx) User %s (%s) has logged out, but made request for %s (%d)\n",
                                  static_cast<unsigned long>(mSessionID), user.c_str(), mClientAddressText.c_str(),
                                  GetAFPCommandName(command), static_cast<int>(command));
            } else {
                LogAfpSessionWarn("(0x%08lx) User %s (%s) has not logged in, but made request for %s (%d)\n",
                                  static_cast<unsigned long>(mSessionID), user.c_str(), mClientAddressText.c_str(),
                                  GetAFPCommandName(command), static_cast<int>(command));
            }
        }
    }
    return result;
}

void afp_session::do_unimplemented_command(DSIRequest* request) {
    // A request without a command byte counts as code 0, so the payload is not read when it is
    // empty.
    const BYTE command = request->mHeader.mTotalDataLength >= 1 ? request->Payload()[0] : 0;
    bool first = false;
    {
        UnimplementedCommands& list = Unimplemented();
        // Test and set happen under one hold of the lock, so of several workers reporting the same
        // code exactly one sees it as new. The set is shared by all sessions: if three clients
        // send the same code, one WARN and two INFO lines result. The block ends before the
        // logging, which thus runs without the lock.
        ST_CRITICAL_SECTION(lock, &list.mLock);
        first = !list.mReported.test(command);
        list.mReported.set(command);
    }
    if (first) {
        QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::do_unimplemented_command() %s command (%u) is not implemented.  IP %s\n",
              static_cast<unsigned long>(mSessionID), GetAFPCommandName(command), static_cast<unsigned>(command),
              mClientAddressText.c_str());
    } else {
        QVLOG(AfpSession, Info,
              "(0x%08lx) afp_session::do_unimplemented_command() %s command (%u) is not implemented - already logged "
              "this once at WARN.  IP %s\n",
              static_cast<unsigned long>(mSessionID), GetAFPCommandName(command), static_cast<unsigned>(command),
              mClientAddressText.c_str());
    }
    send_reply_and_free_request(request, 0, command == kAFPSpotlightRPC ? afpParmErr : afpCallNotSupported);
}

void afp_session::do_write_request(DSIRequest* request) {
    // Taken here and held to the end of the function, so a write and another command of the same
    // session do not run at the same time.
    ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedTo, 1);
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedToPerSec, 1);
    const UINT64 now = NowFileTime();
    const bool tracking = GetSlowAFPCommandLogFrequency() != 0;
    const UINT64 startTime = tracking ? now : 0;
    // In a DSIWrite this field is the offset at which the data starts, so the bytes before it are
    // the command. An offset of 0 means there is no command byte, and the first payload byte must
    // not be taken for one.
    const bool hasCommand = request->mHeader.mErrorCodeOrWriteOffset >= 1;
    const BYTE command = hasCommand ? request->Payload()[0] : 0;
    // The size logged is that of the data alone: a total of 4108 with an offset of 12 is logged as
    // 4096 bytes.
    QVLOG(AfpCommands, Debug, "\t(0x%08lx) %s command (%u) (DSIWrite of %lu bytes), request ID (%ld)\n",
          static_cast<unsigned long>(mSessionID), GetAFPCommandName(command), static_cast<unsigned>(command),
          static_cast<unsigned long>(request->mHeader.mTotalDataLength - request->mHeader.mErrorCodeOrWriteOffset),
          static_cast<long>(request->mHeader.mRequestID));
    // The activity flag is simply true, as the FPGetVolParms exception of do_afp_request has no
    // counterpart here.
    mActivity.NoteCommand(command, now, true);
    mConnection.PrimeTickleTimer(false, now);
    SetStatus(kSessionStatus_Active);

    // Passing the gate is not enough for a request marked eDSIOperation_Drain. A login may have
    // completed since it arrived, but its data was not kept, so it is answered afpUserNotAuth even
    // when the gate now returns afpNoErr.
    const AFPResult gate = check_login_state(command);
    if (!hasCommand) {
        send_reply_and_free_request(request, 0, afpParmErr);
    } else if (gate != afpNoErr || request->mOperation == eDSIOperation_Drain) {
        // Before login the data was not kept: the gate answers.
        send_reply_and_free_request(request, 0, gate != afpNoErr ? gate : afpUserNotAuth);
    } else if (command == kAFPWrite || command == kAFPWriteExt) {
        Installed<AFPCommandObserver>::Get().CommandRunning(mSessionID, command);
        // The request passes to mWrites here and is not used again in this function; the flag
        // marks the Ext form.
        mWrites.answer_write(request, command == kAFPWriteExt);
    } else if (command == kAFPAddIcon) {
        Installed<AFPCommandObserver>::Get().CommandRunning(mSessionID, command);
        // When part of the bitmap is still to be taken from the socket, it must be in the
        // request's buffer before the handler runs. With mWriteInSocket at 0 the call is skipped;
        // if the call fails, the handler is not run.
        if (request->mWriteInSocket == 0 || mWrites.take_write_data_into_buffer(request)) {
            do_afp_addicon(request);
        }
    } else {
        QVLOG(AfpCommands, Debug, "(0x%08lx) afp_session::do_write_request: Unknown command %ld\n",
              static_cast<unsigned long>(mSessionID), static_cast<long>(command));
        FreeDSIRequest(request);
    }
    if (tracking) {
        GetAfpCommandTracker().CommandCompleted(command, startTime, mSessionID);
    }
    // Comes after the command has been noted as activity and dealt with, and still runs under the
    // session's command lock.
    CheckIdleTimeout();
}
