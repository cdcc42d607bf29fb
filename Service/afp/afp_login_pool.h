// The pool that checks passwords: a small bounded pool of its own, started
// and stopped with the file server, so that a flood of logins waits in its
// queue and never takes the file pool's workers from established sessions
// (afp_session_login_queue.cpp).
#pragma once

class CThreadPool;

class afp_login_pool {
public:
    static bool Start();
    static void Stop();
    // Null while it is not running.
    static CThreadPool* Get();
};
