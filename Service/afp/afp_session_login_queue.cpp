// Logins off the command path. A login command that may check a password
// runs on the login pool, a small bounded pool of its own, so a flood of
// logins waits in that pool's queue and never takes the file pool's
// workers from established sessions. A failed logon's delay (the one PAM
// asks for) and an attempt the login back-off holds back wait on the
// session's login timer, not in a thread. While a login command is out,
// the session's later commands wait in its queue (the worker stays marked
// active); the command's own read reference keeps the session until the
// login is finished and the queue goes on.
#include "Service/afp/afp_session_login_queue.h"

#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_login_pool.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/login/login_backoff.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/last_error.h"
#include "platform/token.h"

#include <cstring>

namespace {

thread_local bool tCommandParked = false;

std::mutex sLoginPoolLock;
std::unique_ptr<LoginThreadPool> sLoginPool;  // guarded by sLoginPoolLock
std::atomic<CThreadPool*> sLoginPoolInUse{nullptr};

}  // namespace

// ---------------------------------------------------------------------------
// The pool

bool afp_login_pool::Start() {
    loginbackoff::Reset();
    std::lock_guard<std::mutex> lock(sLoginPoolLock);
    if (sLoginPool) {
        return true;
    }
    auto pool = std::make_unique<LoginThreadPool>();
    if (!pool->Initialize()) {
        QVLOG(AfpSession, Error, "the login pool could not be started; logins run on the file pool\n");
        return false;
    }
    sLoginPool = std::move(pool);
    sLoginPoolInUse = sLoginPool.get();
    return true;
}

void afp_login_pool::Stop() {
    std::unique_ptr<LoginThreadPool> pool;
    {
        std::lock_guard<std::mutex> lock(sLoginPoolLock);
        sLoginPoolInUse = nullptr;
        pool = std::move(sLoginPool);
    }
    if (pool) {
        pool->Shutdown();
    }
}

CThreadPool* afp_login_pool::Get() { return sLoginPoolInUse.load(); }

void afp_session_login_queue::MarkCommandParked() { tCommandParked = true; }

bool afp_session_login_queue::TakeCommandParked() {
    const bool parked = tCommandParked;
    tCommandParked = false;
    return parked;
}

// ---------------------------------------------------------------------------
// The dispatcher's part

void afp_session_login_queue::do_login_command(DSIRequest* request, BYTE command) {
    // The login runs as the service: a session that logs in again may be
    // acting as its earlier user here.
    if (GetThreadToken() && !RevertToSelf()) {
        QVLOG(AfpSession, Error, "(0x%08lx) could not revert to the service for %s (%ld)\n",
              static_cast<unsigned long>(mSession.mSessionID), GetAFPCommandName(command),
              static_cast<long>(GetLastError()));
        mSession.send_reply_and_free_request(request, 0, afpMiscErr);
        mSession.post_shutdown_session(eDisconnect_HardAbort, true);
        return;
    }
    const BYTE* payload = request->Payload();
    const std::size_t length = request->mHeader.mTotalDataLength;
    if (command != kAFPGetAuthMethods && mSession.mLogin->CommandChecksPassword(payload, length)) {
        // The login's own reference, taken before the login can finish on
        // another thread and dropped when it has.
        mSession.mConnection.AddReadReference();
        if (queue_login_command(request, command)) {
            afp_session_login_queue::MarkCommandParked();
            return;
        }
        mSession.DecrementSocketReadRefCount();
    }
    AFPLoginReply reply;
    switch (command) {
    case kAFPLogin: reply = mSession.mLogin->do_afp_login(payload, length, false); break;
    case kAFPLoginExt: reply = mSession.mLogin->do_afp_login(payload, length, true); break;
    case kAFPLoginCont: reply = mSession.mLogin->do_afp_logincont(payload, length); break;
    default: reply = mSession.mLogin->do_afp_getauthmethods(payload, length); break;
    }
    mSession.mConnection.AddReadReference();
    if (settle_login_reply(request, command, std::move(reply))) {
        mSession.DecrementSocketReadRefCount();
    } else {
        afp_session_login_queue::MarkCommandParked();
    }
}

bool afp_session_login_queue::settle_login_reply(DSIRequest* request, BYTE command, AFPLoginReply reply) {
    UINT64 waitMs = 0;
    if (reply.mResult == kAFPLoginHeld) {
        waitMs = reply.mHoldMs;
    } else if (reply.mResult != afpNoErr && reply.mResult != afpAuthContinue && reply.mFailureDelayMs != 0) {
        waitMs = reply.mFailureDelayMs;
        QVLOG(AfpSession, Debug, "(0x%08lx) failed login answered after %lu ms\n",
              static_cast<unsigned long>(mSession.mSessionID), static_cast<unsigned long>(waitMs));
    }
    if (waitMs == 0 || gTimingWheel == nullptr) {
        if (reply.mResult == kAFPLoginHeld) {
            // No timer to wait on: refused rather than run at once.
            reply.mResult = afpUserNotAuth;
        }
        finish_login_command(request, command, reply);
        return true;
    }
    std::lock_guard<std::mutex> lock(mDeferredLoginLock);
    if (mLoginTimer == nullptr) {
        mLoginTimer = gTimingWheel->CreateTimer(&afp_session_login_queue::sLoginTimerCallback, this);
    }
    if (mLoginTimer == nullptr) {
        if (reply.mResult == kAFPLoginHeld) {
            reply.mResult = afpUserNotAuth;
        }
        finish_login_command(request, command, reply);
        return true;
    }
    mDeferredLogin = std::make_unique<DeferredLogin>();
    mDeferredLogin->mRequest = request;
    mDeferredLogin->mCommand = command;
    mDeferredLogin->mReplyDue = reply.mResult != kAFPLoginHeld;
    mDeferredLogin->mReply = std::move(reply);
    mLoginTimer->PrimeFromNow(mSession.IsShuttingDownHard() ? 0 : waitMs);
    return false;
}

void afp_session_login_queue::finish_login_command(DSIRequest* request, BYTE command, const AFPLoginReply& reply) {
    mSession.AdoptPerformanceInstance(mSession.mLogin->TakeNewPerformanceInstance());
    if (reply.mNotImplemented) {
        mSession.do_unimplemented_command(request);
        return;
    }
    if (reply.mData.size() > kDSIMaxRequestPayload) {
        // No reply of a login method comes near a request's size; a session
        // whose client cannot be told how its login went does not go on.
        QVLOG(AfpSession, Error, "(0x%08lx) %s reply of %lu bytes does not fit the request\n",
              static_cast<unsigned long>(mSession.mSessionID), GetAFPCommandName(command),
              static_cast<unsigned long>(reply.mData.size()));
        mSession.send_reply_and_free_request(request, 0, afpMiscErr);
        mSession.post_shutdown_session(eDisconnect_HardAbort, true);
        return;
    }
    if (!reply.mData.empty()) {
        std::memcpy(request->Payload(), reply.mData.data(), reply.mData.size());
    }
    const bool loggedIn = reply.mResult == afpNoErr && command != kAFPGetAuthMethods;
    mSession.send_reply_and_free_request(request, static_cast<DWORD>(reply.mData.size()), reply.mResult);
    if (loggedIn) {
        // A server message waiting for the client is announced soon.
        mSession.PrimeLogonPingTimer(0);
    }
}

// ---------------------------------------------------------------------------
// On the login pool and the login timer

bool afp_session_login_queue::queue_login_command(DSIRequest* request, BYTE command) {
    CThreadPool* pool = afp_login_pool::Get();
    if (pool == nullptr) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mDeferredLoginLock);
        mDeferredLogin = std::make_unique<DeferredLogin>();
        mDeferredLogin->mRequest = request;
        mDeferredLogin->mCommand = command;
    }
    if (!pool->QueueWorkItem(&afp_session_login_queue::sRunQueuedLogin, reinterpret_cast<OVERLAPPED*>(this))) {
        std::lock_guard<std::mutex> lock(mDeferredLoginLock);
        mDeferredLogin.reset();
        return false;
    }
    return true;
}

void afp_session_login_queue::sRunQueuedLogin(DWORD, DWORD, OVERLAPPED* context) {
    reinterpret_cast<afp_session_login_queue*>(context)->run_queued_login();
}

void afp_session_login_queue::run_queued_login() {
    std::unique_ptr<DeferredLogin> login;
    {
        std::lock_guard<std::mutex> lock(mDeferredLoginLock);
        login = std::move(mDeferredLogin);
    }
    if (!login) {
        return;
    }
    if (mSession.IsShuttingDownHard()) {
        // Nobody waits for the answer any more: no password is checked.
        FreeDSIRequest(login->mRequest);
        resume_commands_after_login();
        return;
    }
    bool settled = false;
    afp_session::set_afp_session_for_thread(&mSession, __FILE__, __LINE__);
    {
        ST_CRITICAL_SECTION(lock, &mSession.m_handling_command_lock);
        const BYTE* payload = login->mRequest->Payload();
        const std::size_t length = login->mRequest->mHeader.mTotalDataLength;
        AFPLoginReply reply = login->mCommand == kAFPLoginCont
                                  ? mSession.mLogin->do_afp_logincont(payload, length)
                                  : mSession.mLogin->do_afp_login(payload, length, login->mCommand == kAFPLoginExt);
        settled = settle_login_reply(login->mRequest, login->mCommand, std::move(reply));
    }
    // A login that succeeded leaves this thread acting as the new user.
    if (GetThreadToken() && !RevertToSelf()) {
        QVLOG(AfpSession, Error, "(0x%08lx) the login pool could not revert to the service (%ld)\n",
              static_cast<unsigned long>(mSession.mSessionID), static_cast<long>(GetLastError()));
        std::abort();
    }
    afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
    if (settled) {
        resume_commands_after_login();
    }
}

void afp_session_login_queue::sLoginTimerCallback(void* context) {
    auto* queue = static_cast<afp_session_login_queue*>(context);
    afp_session* session = &queue->mSession;
    std::unique_ptr<DeferredLogin> login;
    {
        std::lock_guard<std::mutex> lock(queue->mDeferredLoginLock);
        login = std::move(queue->mDeferredLogin);
    }
    if (!login) {
        return;
    }
    if (!login->mReplyDue) {
        // A held attempt's turn: back to the login pool to run again.
        if (session->IsShuttingDownHard() ||
            !queue->queue_login_command(login->mRequest, login->mCommand)) {
            FreeDSIRequest(login->mRequest);
            queue->resume_commands_after_login();
        }
        return;
    }
    afp_session::set_afp_session_for_thread(session, __FILE__, __LINE__);
    {
        ST_CRITICAL_SECTION(lock, &session->m_handling_command_lock);
        queue->finish_login_command(login->mRequest, login->mCommand, login->mReply);
    }
    afp_session::clear_afp_session_for_thread(__FILE__, __LINE__);
    queue->resume_commands_after_login();
}

void afp_session_login_queue::resume_commands_after_login() {
    mSession.mConnection.resume_command_queue();
    // The login command's own reference goes last: the session may be
    // deleted from here on.
    mSession.DecrementSocketReadRefCount();
}

void afp_session_login_queue::hurry_parked_login() {
    std::lock_guard<std::mutex> lock(mDeferredLoginLock);
    if (mDeferredLogin && mLoginTimer != nullptr) {
        mLoginTimer->PrimeFromNow(0);
    }
}
