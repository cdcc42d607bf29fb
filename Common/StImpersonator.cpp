// The service-identity scope for session threads.
#include "Common/StImpersonator.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace {

// Used for log text alone. Where unsigned long is narrower than a pointer, the cast keeps just the
// low bits, so the result must not be turned back into a pointer.
unsigned long AsNumber(const void* pointer) { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(pointer)); }

}  // namespace

// The base answer is that the thread has no session, which makes both ends of a StImpersonator
// scope return without touching the thread's identity.
ImpersonationSession* CurrentSessionLookup::Lookup(Logger&, const char*, LONG) { return nullptr; }

// The object is never deleted, so a scope that ends during static destruction can still use it.
CurrentSessionLookup& CurrentSessionLookup::Default() {
    static auto* sDefault = new CurrentSessionLookup();  // lives until the process ends
    return *sDefault;
}

// The switch to the service identity happens here and is undone by the destructor, so the object's
// lifetime marks the stretch run as the service. The file pointer is kept, not copied, and must
// outlive the scope, as a __FILE__ literal does.
StImpersonator::StImpersonator(Logger& logger, const char* file, LONG line)
    : mLogger(logger), mFile(file), mLine(line) {
    RevertToSystemUser();
}

StImpersonator::~StImpersonator() { ReimpersonateUser(); }

// Looked up afresh at each end of the scope; no session pointer is kept in between.
ImpersonationSession* StImpersonator::CurrentSession() {
    return Installed<CurrentSessionLookup>::Get().Lookup(mLogger, mFile, mLine);
}

// Text beyond 255 characters is cut. The messages end with file and line, which would go first,
// but the logger also receives both as separate arguments.
void StImpersonator::Log(LONG level, const char* format, ...) {
    char text[256];
    try {
        std::va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    } catch (...) {
        std::snprintf(text, sizeof text, "**** *  StImpersonator::Log caught exception, fix message '%s'\n", format);
    }
    text[sizeof text - 1] = '\0';
    mLogger.log(mFile, mLine, text, level);
}

void StImpersonator::RevertToSystemUser() {
    ImpersonationSession* session = CurrentSession();
    if (session == nullptr) {
        return;
    }
    Log(eDebugLevel_Debug, "StImpersonator::RevertToSystemUser() afpSessionForThread 0x%08lX (file '%s', line %d)\n",
        AsNumber(session), mFile, mLine);
    // The token is checked before reverting because the destructor needs one to return to the
    // user; without it the thread keeps its present identity.
    if (!session->GetAccessToken()) {
        Log(eDebugLevel_Info,
            "StImpersonator::RevertToSystemUser() getting access token afpSessionForThread 0x%08lX failed... token "
            "handle returned is invalid... we will not revert to system user (file '%s', line %d)\n",
            AsNumber(session), mFile, mLine);
        return;
    }
    if (RevertToSelf()) {
        // Set only after a successful revert; the destructor impersonates again only when this is
        // true.
        mReverted = true;
        Log(eDebugLevel_Debug,
            "StImpersonator::RevertToSystemUser() RevertToSelf succeeded... [session 0x%08lX is okay?] (file '%s', "
            "line %d)\n",
            AsNumber(session), mFile, mLine);
    } else {
        mRevertFailed = true;
        Log(eDebugLevel_Error,
            "StImpersonator::RevertToSystemUser() failed to revert to system context, [session 0x%08lX has been "
            "destructed?] (error %u), (file '%s', line %d)\n",
            AsNumber(session), GetLastError(), mFile, mLine);
    }
}

void StImpersonator::ReimpersonateUser() {
    ImpersonationSession* session = CurrentSession();
    if (session == nullptr) {
        return;
    }
    Log(eDebugLevel_Spew, "StImpersonator::ReimpersonateUser() afpSessionForThread 0x%08lX (file '%s', line %d)\n",
        AsNumber(session), mFile, mLine);
    // Fetched again, since the session may have lost its token after the constructor checked it.
    const TokenRef token = session->GetAccessToken();
    if (!token) {
        Log(eDebugLevel_Info,
            "StImpersonator::ReimpersonateUser() get_access_token() failed... [session 0x%08lX has been destructed?] "
            "(error ERROR_INVALID_HANDLE) (file '%s', line %d)\n",
            AsNumber(session), mFile, mLine);
        if (mReverted) {
            // The session lost its token while the scope ran: the thread,
            // which served the user, now runs as the service.
            session->ImpersonationFailed(ERROR_INVALID_HANDLE);
        }
        return;
    }
    if (!mReverted) {
        return;  // nothing was changed (no token then, or the revert failed)
    }
    if (!ImpersonateToken(token)) {
        // Saved before logging, which could overwrite the thread's last error; the same code is
        // then passed to the session.
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_HANDLE) {
            Log(eDebugLevel_Error,
                "StImpersonator::ReimpersonateUser() ImpersonateLoggedOnUser() failed... [session 0x%08lX has been "
                "destructed?] (error ERROR_INVALID_HANDLE) (file '%s', line %d)\n",
                AsNumber(session), mFile, mLine);
        } else {
            Log(eDebugLevel_Error,
                "StImpersonator::ReimpersonateUser() ImpersonateLoggedOnUser() failed... [session 0x%08lX has been "
                "destructed?] (error %u) (file '%s', line %d)\n",
                AsNumber(session), error, mFile, mLine);
        }
        // Reached for either kind of error: the thread still runs as the service, so the session
        // must be told.
        session->ImpersonationFailed(error);
    }
}
