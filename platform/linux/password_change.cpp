// Password changes through PAM and password ages from the shadow database.
#include "platform/password_change.h"

#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/linux/pam_session.h"
#include "platform/logon.h"
#include "platform/win_errors.h"

#include <security/pam_appl.h>
#include <shadow.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

bool AsksForOldPassword(const char* prompt) {
    if (prompt == nullptr) {
        return false;
    }
    return strcasestr(prompt, "current") != nullptr || strcasestr(prompt, "old") != nullptr;
}

// The conversation of a change. While the old password is checked every
// hidden prompt gets the old password; during the change a prompt that asks
// for the current or old password gets it (a module that checks it again),
// any other hidden prompt the new one (asked for, then asked to repeat).
class ChangeAnswers : public pamsupport::Answers {
public:
    ChangeAnswers(const char* user, const char* oldPassword, const char* newPassword)
        : Answers(user), mOld(oldPassword), mNew(newPassword) {}
    void StartChanging() { mChanging = true; }
    const char* HiddenAnswer(const char* prompt) const override {
        return !mChanging || AsksForOldPassword(prompt) ? mOld : mNew;
    }

private:
    const char* mOld;
    const char* mNew;
    bool mChanging = false;
};

DWORD Fail(DWORD error) {
    SetLastError(error);
    return error;
}

DWORD ErrorForCheck(int status) {
    switch (status) {
        case PAM_USER_UNKNOWN: return NERR_UserNotFound;
        case PAM_AUTH_ERR:
        case PAM_CRED_INSUFFICIENT:
        case PAM_AUTHINFO_UNAVAIL:
        case PAM_MAXTRIES: return ERROR_INVALID_PASSWORD;
        case PAM_ACCT_EXPIRED:
        case PAM_PERM_DENIED: return ERROR_ACCESS_DENIED;
        default: return ERROR_INTERNAL_ERROR;
    }
}

DWORD ErrorForChange(int status) {
    switch (status) {
        case PAM_SUCCESS: return ERROR_SUCCESS;
        case PAM_USER_UNKNOWN: return NERR_UserNotFound;
        case PAM_AUTHTOK_ERR:
        case PAM_AUTHTOK_RECOVERY_ERR:
        case PAM_TRY_AGAIN: return NERR_PasswordTooShort;
        case PAM_PERM_DENIED:
        case PAM_AUTHTOK_LOCK_BUSY:
        case PAM_AUTHTOK_DISABLE_AGING: return ERROR_ACCESS_DENIED;
        case PAM_AUTH_ERR: return ERROR_INVALID_PASSWORD;
        default: return ERROR_INTERNAL_ERROR;
    }
}

}  // namespace

DWORD ChangeUserPasswordW(const WString& user, const WString& domain, const WString& oldPassword,
                          const WString& newPassword) {
    if (user.empty()) {
        return Fail(NERR_UserNotFound);
    }
    const std::string name = pamsupport::PamUserName(user, domain);
    const pamsupport::WipedString oldText{Utf16ToUtf8(oldPassword)};
    const pamsupport::WipedString newText{Utf16ToUtf8(newPassword)};
    if (newText.mText.size() > kMaxPAMPasswordBytes || newText.mText.empty()) {
        return Fail(NERR_PasswordTooShort);
    }
    if (oldText.mText.size() > kMaxPAMPasswordBytes) {
        return Fail(ERROR_INVALID_PASSWORD);
    }
    ChangeAnswers answers{name.c_str(), oldText.mText.c_str(), newText.mText.c_str()};
    const pam_conv conv = pamsupport::ConversationFor(&answers);
    pam_handle_t* handle = nullptr;
    int status = pamsupport::StartPam(name, &conv, &handle);
    if (status != PAM_SUCCESS) {
        return Fail(ERROR_INTERNAL_ERROR);
    }
    // The old password first: run as root, a module would change the
    // password without asking for it.
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS) {
        pam_end(handle, status);
        return Fail(ErrorForCheck(status));
    }
    status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status != PAM_SUCCESS && status != PAM_NEW_AUTHTOK_REQD) {
        pam_end(handle, status);
        return Fail(ErrorForCheck(status));
    }
    answers.StartChanging();
    // As the account's own change: the modules apply their policy (a
    // change made by root would skip it).
    status = pam_chauthtok(handle, PAM_SILENT | PAM_CHANGE_EXPIRED_AUTHTOK);
    pam_end(handle, status);
    return status == PAM_SUCCESS ? ERROR_SUCCESS : Fail(ErrorForChange(status));
}

DWORD GetUserPasswordAge(const WString& user, UINT64 nowSeconds, PasswordAgeInfo* info) {
    if (info == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *info = PasswordAgeInfo{};
    const std::string name = Utf16ToUtf8(user);
    std::vector<char> buffer(1024);
    while (true) {
        spwd record{};
        spwd* found = nullptr;
        const int error = getspnam_r(name.c_str(), &record, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found == nullptr) {
            return ERROR_NO_SUCH_USER;
        }
        constexpr UINT64 kDay = 86400;
        // A negative maximum is "no maximum"; so is one past what the 32-bit
        // second count holds (the usual 99999 days).
        if (found->sp_max < 0) {
            info->mNeverExpires = true;
            info->mMaxAge = kPasswordAgeForever;
        } else {
            const UINT64 max = static_cast<UINT64>(found->sp_max) * kDay;
            info->mMaxAge = max >= kPasswordAgeForever ? kPasswordAgeForever : static_cast<DWORD>(max);
        }
        // A last change of day 0 means "change at next logon"; none (-1)
        // counts as changed now.
        if (found->sp_lstchg > 0) {
            const UINT64 changed = static_cast<UINT64>(found->sp_lstchg) * kDay;
            const UINT64 age = nowSeconds > changed ? nowSeconds - changed : 0;
            info->mAge = age >= kPasswordAgeForever ? kPasswordAgeForever - 1 : static_cast<DWORD>(age);
        } else if (found->sp_lstchg == 0) {
            info->mAge = info->mMaxAge;
        }
        return ERROR_SUCCESS;
    }
}
