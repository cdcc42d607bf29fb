// StRunAsService: a scope in which a thread that serves an AFP session
// runs as the service's own identity, to write what only the service may
// write (metadata streams, security descriptors) once the user's right to
// change it has been checked.
//
// The constructor reverts when the thread impersonates someone; Restore
// (or the destructor) impersonates the session's user again. A failure of
// either switch is never silent: Failed() turns true, the thread is put
// back to the service's identity (its credentials then are known, and the
// caller fails the command and must not go on as the user), and the
// caller reports the Windows error it gets from Error().
#pragma once

#include "platform/token.h"
#include "platform/win_types.h"

class catalog_session;

class StRunAsService {
public:
    // `session` may be null (the thread serves no session: nothing to do).
    explicit StRunAsService(const catalog_session* session);
    ~StRunAsService();
    StRunAsService(const StRunAsService&) = delete;
    StRunAsService& operator=(const StRunAsService&) = delete;

    // Impersonates the user again; false (with Error()) when that failed.
    bool Restore();
    bool Failed() const { return mError != 0; }
    DWORD Error() const { return mError; }

private:
    TokenRef mToken;     // what the thread impersonated before; null: nothing
    bool mReverted = false;
    DWORD mError = 0;
};
