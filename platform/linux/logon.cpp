// LogonUserW over PAM: authentication and account management with the
// password handed to the modules through the conversation.
#include "platform/logon.h"

#include "platform/account_records.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {

std::mutex sServiceMutex;
std::string sService = "quorvant";  // guarded by sServiceMutex
std::string sConfigurationFolder;   // guarded by sServiceMutex; empty: the system's

// A string whose bytes are wiped when it goes.
struct WipedString {
    std::string mText;
    ~WipedString() {
        if (!mText.empty()) {
            explicit_bzero(mText.data(), mText.size());
        }
    }
};

struct Conversation {
    const char* mUser = nullptr;
    const char* mPassword = nullptr;
};

// Answers the password prompt with the password and a visible prompt (a
// module asking for the name) with the user; messages need no answer.
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr || data == nullptr) {
        return PAM_CONV_ERR;
    }
    const Conversation* conversation = static_cast<const Conversation*>(data);
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: answer = conversation->mPassword; break;
            case PAM_PROMPT_ECHO_ON: answer = conversation->mUser; break;
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO: break;
            default: answer = nullptr; break;
        }
        if (answer != nullptr) {
            answers[i].resp = strdup(answer);
            if (answers[i].resp == nullptr) {
                for (int j = 0; j < i; ++j) {
                    if (answers[j].resp != nullptr) {
                        explicit_bzero(answers[j].resp, std::strlen(answers[j].resp));
                        std::free(answers[j].resp);
                    }
                }
                std::free(answers);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;  // PAM frees (and wipes) the answers
    return PAM_SUCCESS;
}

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

bool IsLocalDomain(const WString& domain) {
    if (domain.empty() || domain == u".") {
        return true;
    }
    const std::string asked = Utf16ToUtf8(domain);
    const std::string local = Utf16ToUtf8(GetAccountDomainName());
    return strcasecmp(asked.c_str(), local.c_str()) == 0;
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
        if (error == ERROR_INSUFFICIENT_BUFFER && count > groups.size()) {
            groups.resize(count);
            continue;
        }
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        groups.resize(count);
        break;
    }
    made->mGroups = std::move(groups);
    *token = std::move(made);
    return ERROR_SUCCESS;
}

namespace {

// The name PAM is asked about: the user alone for a local account, else
// "domain\\user".
std::string PamUserName(const WString& user, const WString& domain) {
    return IsLocalDomain(domain) ? Utf16ToUtf8(user) : Utf16ToUtf8(domain) + "\\" + Utf16ToUtf8(user);
}

// A PAM transaction for `name` under the configured service and
// configuration folder.
int StartPam(const std::string& name, const pam_conv* conv, pam_handle_t** handle) {
    std::string service;
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(sServiceMutex);
        service = sService;
        folder = sConfigurationFolder;
    }
    return pam_start_confdir(service.c_str(), name.c_str(), conv, folder.empty() ? nullptr : folder.c_str(), handle);
}

}  // namespace

DWORD LogonUserW(const WString& user, const WString& domain, const WString& password, DWORD /*logonType*/,
                 DWORD /*logonProvider*/, TokenRef* token) {
    if (token == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    token->reset();
    if (user.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string name = PamUserName(user, domain);
    WipedString secret{Utf16ToUtf8(password)};
    Conversation conversation{name.c_str(), secret.mText.c_str()};
    const pam_conv conv{&Converse, &conversation};

    pam_handle_t* handle = nullptr;
    int status = StartPam(name, &conv, &handle);
    if (status != PAM_SUCCESS) {
        return Fail(WindowsErrorForPam(status));
    }
    status = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) {
        status = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    // The name the modules settled on (a module may map the one given).
    std::string settled = name;
    if (status == PAM_SUCCESS || status == PAM_NEW_AUTHTOK_REQD) {
        const void* item = nullptr;
        if (pam_get_item(handle, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
            settled = static_cast<const char*>(item);
        }
    }
    pam_end(handle, status);
    if (status != PAM_SUCCESS) {
        return Fail(WindowsErrorForPam(status));
    }
    return GetTokenForAccount(settled, token);
}

DWORD CheckAccountMayLogOn(const WString& user, const WString& domain) {
    if (user.empty()) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::string name = PamUserName(user, domain);
    // No password is asked for: a module that prompts gets nothing.
    Conversation conversation{name.c_str(), ""};
    const pam_conv conv{&Converse, &conversation};
    pam_handle_t* handle = nullptr;
    int status = StartPam(name, &conv, &handle);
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
