// A session's logins off the command path (afp_session_login_queue.cpp).
// Password checks run on the login pool; a held attempt or a failed
// login's delay waits on the session's login timer. Meanwhile the
// session's later commands wait in its queue, and no worker is held.
#pragma once

#include "Service/afp/login/afp_session_login.h"
#include "platform/overlapped.h"
#include "platform/win_types.h"

#include <memory>
#include <mutex>

class CTimer;
class afp_session;
struct DSIRequest;

class afp_session_login_queue {
public:
    explicit afp_session_login_queue(afp_session& session) : mSession(session) {}
    afp_session_login_queue(const afp_session_login_queue&) = delete;
    afp_session_login_queue& operator=(const afp_session_login_queue&) = delete;

    // FPLogin, FPLoginExt, FPLoginCont and FPGetAuthMethods, answered by
    // the session's login, as the service.
    void do_login_command(DSIRequest* request, BYTE command);
    // A session that is closing does not wait for its parked login.
    void hurry_parked_login();
    // Set on the worker that parked or queued a login command: it leaves
    // the session's queue to the login.
    static void MarkCommandParked();
    static bool TakeCommandParked();
    // The login timer, which the session deletes with its other timers.
    CTimer** TimerSlot() { return &mLoginTimer; }

private:
    // Sends or parks a login command's reply: false when it was parked
    // (held back or delayed), and the login timer finishes it.
    bool settle_login_reply(DSIRequest* request, BYTE command, AFPLoginReply reply);
    // Hands the command to the login pool; false when there is none.
    bool queue_login_command(DSIRequest* request, BYTE command);
    // Sends a login command's reply (the worker's part after the login).
    void finish_login_command(DSIRequest* request, BYTE command, const AFPLoginReply& reply);

    struct DeferredLogin {
        DSIRequest* mRequest = nullptr;
        BYTE mCommand = 0;
        bool mReplyDue = false;  // false: a held attempt that runs again
        AFPLoginReply mReply;
    };
    void run_queued_login();
    static void sRunQueuedLogin(DWORD, DWORD, OVERLAPPED* queue);
    static void sLoginTimerCallback(void* queue);
    // A parked login command is done: the queue goes on and the command's
    // reference goes.
    void resume_commands_after_login();

    afp_session& mSession;
    // The login command on the login pool or waiting for the login timer
    // (one at most: the session's queue waits for it).
    std::mutex mDeferredLoginLock;
    std::unique_ptr<DeferredLogin> mDeferredLogin;  // guarded by mDeferredLoginLock
    CTimer* mLoginTimer = nullptr;                  // guarded by mDeferredLoginLock
};
