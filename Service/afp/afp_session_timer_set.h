// A session's own timers on the timing wheel: the attention timer (tickles,
// idle and sleep checks), the disconnect and clean-up phase 2 timers of its
// shutdown, the logon ping, the password-expiration reminder and the login
// deadline. Each is made when first needed and deleted with the session.
#pragma once

#include <mutex>

class CTimer;

struct afp_session_timer_set {
    CTimer* mAttentionTimer = nullptr;
    // Guards mAttentionTimer between its re-priming and a shutdown that
    // takes it away to delete it (two shutdowns may run at once).
    std::mutex mAttentionTimerLock;
    CTimer* mDisconnectTimer = nullptr;
    CTimer* mCleanupPhase2Timer = nullptr;
    CTimer* mLogonPingTimer = nullptr;
    CTimer* mPasswordExpirationWarningTimer = nullptr;
    CTimer* mLoginDeadlineTimer = nullptr;
};
