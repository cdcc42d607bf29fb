// The report of a name the volume's file name policy refused: to the user
// as a server message, to the event log, and to the debug log, each as
// often as its setting allows (see afp_session.h).
#include "Service/afp/afp_session.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/afp_unicode.h"

namespace {

constexpr UINT64 kFileTimeUnitsPerSecond = 10000000;

// Whether more than `seconds` have passed since `last` (0: never).
bool MoreThanSince(UINT64 now, UINT64 last, DWORD seconds) {
    return last == 0 || now < last || now - last > static_cast<UINT64>(seconds) * kFileTimeUnitsPerSecond;
}

}  // namespace

// Tells the user (at most once every UserMessageFrequency seconds) and
// the event log (at most once every EventLogMessageFrequency seconds)
// that a name broke the file name policy; always logs it.
void afp_session::ReportFilenamePolicyFailure(const WString& violation) {
    const UINT64 now = NowFileTime();
    DWORD userFrequency = 5;
    DWORD eventFrequency = 600;
    WString errorMessage;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetFilenamePolicyUserMessageFrequency(&userFrequency);
        gServiceQVNService->GetFilenamePolicyEventLogMessageFrequency(&eventFrequency);
        gServiceQVNService->GetFilenamePolicyErrorMessage(&errorMessage);
    }
    if (userFrequency < 1 ||
        MoreThanSince(now, mPolicyReports.mLastTimeSentFilenamePolicyMessage.load(), userFrequency)) {
        WString message = violation;
        if (!errorMessage.empty()) {
            message += u"\r\r" + errorMessage;
        }
        post_send_msg(message);
        mPolicyReports.mLastTimeSentFilenamePolicyMessage.store(now);
    }
    const WString userName = GetLogAndAdminUserName();
    const WString address = Utf8ToUtf16(mClientAddressText);
    if (eventFrequency > 0 &&
        MoreThanSince(now, mPolicyReports.mLastTimeLoggedFilenamePolicyMessage.load(), eventFrequency)) {
        mPolicyReports.mLastTimeLoggedFilenamePolicyMessage.store(now);
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE, u"The user '%ls' at IP address %ls violated filename policy: %ls",
                              userName.c_str(), address.c_str(), violation.c_str());
    }
    WString loggable;
    MakeLoggableName(violation, loggable, false);
    QVLOG(AfpSession, Info, "The user '%s' at IP address %s violated filename policy: %s\n",
          Utf16ToUtf8(userName).c_str(), mClientAddressText.c_str(), Utf16ToUtf8(loggable).c_str());
}
