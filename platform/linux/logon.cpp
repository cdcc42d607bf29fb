// LogonUserW over PAM: authentication and account management with the
// password handed to the modules through the conversation.
#include "platform/logon.h"

#include "platform/account_records.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/linux/pam_session.h"
#include "platform/win_errors.h"

#include <security/pam_appl.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

// Checks a name and password through PAM and turns the account into a token of uid, gid and group
// list. LogonUserW runs authentication, then account management, and passes the name the modules
// settled on to GetTokenForAccount; CheckAccountMayLogOn runs account management alone and makes
// no token. Errors are both returned and set as the thread's last error. The failure delay is kept
// per thread, so it has to be read on the thread that tried the logon. One mutex guards the
// service name and its folder.
std::mutex sServiceMutex;
std::string sService = "quorvant";  // guarded by sServiceMutex
std::string sConfigurationFolder;   // guarded by sServiceMutex; empty: the system's

// The failure delay PAM's modules asked for in this thread's last logon.
thread_local DWORD tLastFailureDelayMs = 0;

// Every hidden prompt gets the password.
class PasswordAnswers : public pamsupport::Answers {
public:
    PasswordAnswers(const char* user, const char* password) : Answers(user), mPassword(password) {}
    const char* HiddenAnswer(const char*) const override { return mPassword; }

    // PAM's failure delay comes here instead of a sleep of the calling
    // thread (PAM hands the delay function the conversation's data).
    static void RecordDelay(int status, unsigned microseconds, void* data) {
        if (status != PAM_SUCCESS && data != nullptr) {
            // The pointer is read back as the base class before the step down to PasswordAnswers.
            // Microseconds are rounded up, so the delay is not cut short: 2000500 gives 2001 ms.
            static_cast<PasswordAnswers*>(static_cast<pamsupport::Answers*>(data))->mDelayMs = (microseconds + 999) / 1000;
        }
    }
    DWORD DelayMs() const { return mDelayMs; }

private:
    // Borrowed: the text must outlive the PAM handle. LogonUserW declares its copy before the
    // answers for this reason.
    const char* mPassword;
    DWORD mDelayMs = 0;
};

// An unknown user and a wrong password map to the same error, so this answer does not tell whether
// the account exists.
DWORD WindowsErrorForPam(int status) {
    switch (status) {
        case PAM_SUCCESS: return ERROR_SUCCESS;
        case PAM_NEW_AUTHTOK_REQD: return ERROR_PASSWORD_MUST_CHANGE;
        case PAM_AUTHTOK_EXPIRED: return ERROR_PASSWORD_EXPIRED;
        case PAM_ACCT_EXPIRED: return ERROR_ACCOUNT_EXPIRED;
        case PAM_PERM_DENIED: return ERROR_ACCOUNT_RESTRICTION;
        case PAM_BUF_ERR: return ERROR_NOT_ENOUGH_MEMORY;
        case PAM_AUTH_ERR:
        case PAM_USER_UNKNOWN:
        case PAM_CRED_INSUFFICIENT:
        case PAM_AUTHINFO_UNAVAIL:
        case PAM_MAXTRIES: return ERROR_LOGON_FAILURE;
        default: return ERROR_INTERNAL_ERROR;
    }
}

DWORD Fail(DWORD error) {
    SetLastError(error);
    return error;
}

}  // namespace

void SetLogonPAMService(const std::string& service, const std::string& configurationFolder) {
    std::lock_guard<std::mutex> lock(sServiceMutex);
    sService = service;
    sConfigurationFolder = configurationFolder;
}

std::string GetLogonPAMService() {
    std::lock_guard<std::mutex> lock(sServiceMutex);
    return sService;
}

std::string GetLogonPAMConfigurationFolder() {
    std::lock_guard<std::mutex> lock(sServiceMutex);
    return sConfigurationFolder;
}

// Checks no credential: it builds a token for whatever account is named, so a caller that needs
// proof of identity must have it first. The token is filled in at the very end and stays empty on
// failure.
DWORD GetTokenForAccount(const std::string& name, TokenRef* token) {
    if (token == nullptr || name.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    token->reset();
    std::vector<char> scratch(16384);
    UserRecordView record;
    DWORD error = GetUserRecordByName(name.c_str(), scratch.data(), scratch.size(), &record);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    auto made = std::make_shared<AccessToken>();
    made->mUid = record.mUid;
    made->mGid = record.mGid;
    std::vector<DWORD> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD count = static_cast<DWORD>(groups.size());
        error = GetUserGroupList(record.mName, record.mGid, groups.data(), &count);
        // count goes in as the room available and comes back as the room needed: an account in 100
        // groups fails with 64 entries, gets 100 and is asked for again.
        if (error == ERROR_INSUFFICIENT_BUFFER && count > groups.size()) {
            groups.resize(count);
            continue;
        }
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        // Cuts the list to what was returned: with 3 groups, 61 unused zero entries go, and 0 is
        // root's group id.
        groups.resize(count);
        break;
    }
    made->mGroups = std::move(groups);
    *token = std::move(made);
    return ERROR_SUCCESS;
}

// The logon type and provider have no effect here. The token is emptied before the work starts, so
// a failed logon does not leave an earlier one in the caller's hands.
DWORD LogonUserW(const WString& user, const WString& domain, const WString& password, DWORD /*logonType*/,
                 DWORD /*logonProvider*/, TokenRef* token) {
    if (token == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    token->reset();
    if (user.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string name = pamsupport::PamUserName(user, domain);
    const pamsupport::WipedString secret{Utf16ToUtf8(password)};
    PasswordAnswers answers{name.c_str(), secret.mText.c_str()};
    const pam_conv conv = pamsupport::ConversationFor(&answers);
    // Cleared before PAM starts, so that a failure in StartPam does not report the delay of an
    // earlier logon.
    tLastFailureDelayMs = 0;

    pam_handle_t* handle = nullptr;
    int status = pamsupport::StartPam(name, &conv, &handle);
    if (status != PAM_SUCCESS) {
        return Fail(WindowsErrorForPam(status));
    }
    // A failed logon's delay is the caller's to keep, by holding its answer
    // back, not a sleep of this thread.
    void (*delay)(int, unsigned, void*) = &PasswordAnswers::RecordDelay;
    status = pam_set_item(handle, PAM_FAIL_DELAY, reinterpret_cast<const void*>(delay));
    if (status != PAM_SUCCESS) {
        pam_end(handle, status);
        return Fail(WindowsErrorForPam(status));
    }
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // An expired or restricted account is looked at only once the password has been accepted; the
    // second status then decides the logon.
    if (status == PAM_SUCCESS) {
        status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    // The name the modules settled on (a module may map the one given).
    std::string settled = name;
    if (status == PAM_SUCCESS || status == PAM_NEW_AUTHTOK_REQD) {
        const void* item = nullptr;
        if (pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
            // Copied because the item belongs to PAM and goes away with pam_end.
            settled = static_cast<const char*>(item);
        }
    }
    pam_end(handle, status);
    if (status != PAM_SUCCESS) {
        tLastFailureDelayMs = answers.DelayMs();
        return Fail(WindowsErrorForPam(status));
    }
    return GetTokenForAccount(settled, token);
}

DWORD GetLastLogonFailureDelay() { return tLastFailureDelayMs; }

// Asks the account modules whether the account is usable, for instance not expired, without
// authenticating anyone.
DWORD CheckAccountMayLogOn(const WString& user, const WString& domain) {
    if (user.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string name = pamsupport::PamUserName(user, domain);
    // No password is asked for: a module that prompts gets nothing.
    const PasswordAnswers answers{name.c_str(), ""};
    const pam_conv conv = pamsupport::ConversationFor(&answers);
    pam_handle_t* handle = nullptr;
    int status = pamsupport::StartPam(name, &conv, &handle);
    if (status != PAM_SUCCESS) {
        return Fail(WindowsErrorForPam(status));
    }
    status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    pam_end(handle, status);
    if (status != PAM_SUCCESS) {
        return Fail(WindowsErrorForPam(status));
    }
    return ERROR_SUCCESS;
}
