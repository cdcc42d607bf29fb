// The session's side of passwords: FPChangePassword handed to the login
// (run as the service: PAM must read and write the account databases
// whoever the session acts as), and the reminder timer of a password
// expiration warning.
#include "Service/afp/afp_session.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_session_internal.h"
#include "Common/TimingWheel.h"
#include "platform/last_error.h"

#include <cstring>

void afp_session::do_change_password_command(DSIRequest* request) {
    if (GetThreadToken() && !RevertToSelf()) {
        QVLOG(AfpSession, Error, "(0x%08lx) could not revert to the service for %s (%ld)\n",
              static_cast<unsigned long>(mSessionID), GetAFPCommandName(kAFPChangePassword),
              static_cast<long>(GetLastError()));
        send_reply_and_free_request(request, 0, afpMiscErr);
        post_shutdown_session(eDisconnect_HardAbort, true);
        return;
    }
    const AFPLoginReply reply =
        mLogin->do_afp_changepassword(request->Payload(), request->mHeader.mTotalDataLength);
    // Only the first DHCAST128 step carries data (a few dozen bytes).
    const bool withData = reply.mResult == afpAuthContinue && reply.mData.size() <= kDSIMaxRequestPayload;
    if (withData && !reply.mData.empty()) {
        std::memcpy(request->Payload(), reply.mData.data(), reply.mData.size());
    }
    send_reply_and_free_request(request, withData ? static_cast<DWORD>(reply.mData.size()) : 0, reply.mResult);
}

// The reminder timer FPGetSrvrMsg primes after delivering the
// password-expiration warning (0 deletes the timer).
void afp_session::ArmPasswordExpirationWarningTimer(DWORD seconds) {
    if (seconds == 0) {
        if (mTimers.mPasswordExpirationWarningTimer != nullptr) {
            mTimers.mPasswordExpirationWarningTimer->Delete();
            mTimers.mPasswordExpirationWarningTimer = nullptr;
        }
        return;
    }
    if (!mLogin->WarnsOfPasswordExpiration()) {
        return;
    }
    if (mTimers.mPasswordExpirationWarningTimer == nullptr && gTimingWheel != nullptr) {
        mTimers.mPasswordExpirationWarningTimer =
            gTimingWheel->CreateTimer(&afp_session::sPasswordExpirationWarningTimerCallback, this);
    }
    ASSERT_LOG(mTimers.mPasswordExpirationWarningTimer != 0);
    if (mTimers.mPasswordExpirationWarningTimer != nullptr) {
        mTimers.mPasswordExpirationWarningTimer->PrimeFromNow(static_cast<UINT64>(seconds) * 1000);
    }
}

void afp_session::sPasswordExpirationWarningTimerCallback(void* context) {
    auto* session = static_cast<afp_session*>(context);
    if (session->IsShuttingDown() || !session->mLogin->WarnsOfPasswordExpiration()) {
        return;
    }
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    session->post_send_msg(session->GetPasswordExpirationMessage());
    clear_afp_session_for_thread(__FILE__, __LINE__);
}
