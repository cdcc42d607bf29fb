// A scope that runs as the service's own identity on a thread that serves
// an AFP session: the constructor reverts the thread to the service, the
// destructor impersonates the session's user again. The session is found
// through the thread's current-session slot, so callers need to know
// nothing about sessions; on a thread without one the scope does nothing.
//
// A failure is never silent: a scope that could not revert tells its
// caller (RevertFailed: the work runs as the user, not as the service), and
// a failure to impersonate the user again is reported to the session
// (ImpersonationFailed), which must stop serving on that thread rather than
// go on as the service.
#pragma once

#include "platform/seam.h"
#include "Common/debug_out.h"
#include "platform/token.h"

// What the scope needs of an AFP session: its logged-in user's token (null
// when it has none), and where to report that the thread could not take the
// user's identity back (it then runs as the service; the session must not
// serve another request on it).
class ImpersonationSession {
public:
    virtual ~ImpersonationSession() = default;
    virtual TokenRef GetAccessToken() const = 0;
    virtual void ImpersonationFailed(DWORD error) = 0;
};

// The calling thread's current session. The AFP server installs its own
// (Installed<CurrentSessionLookup>, platform/seam.h); by default no thread
// has one.
class CurrentSessionLookup {
public:
    virtual ~CurrentSessionLookup() = default;
    virtual ImpersonationSession* Lookup(Logger& logger, const char* file, LONG line);
    static CurrentSessionLookup& Default();
};

class StImpersonator {
public:
    StImpersonator(Logger& logger, const char* file, LONG line);
    ~StImpersonator();
    StImpersonator(const StImpersonator&) = delete;
    StImpersonator& operator=(const StImpersonator&) = delete;

    void Log(LONG level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // True when the thread serves a session with a token and could not
    // revert: the scope's work runs as the user.
    bool RevertFailed() const { return mRevertFailed; }

private:
    void RevertToSystemUser();
    void ReimpersonateUser();
    ImpersonationSession* CurrentSession();

    Logger& mLogger;
    const char* mFile;
    LONG mLine;
    bool mRevertFailed = false;
    bool mReverted = false;
};
