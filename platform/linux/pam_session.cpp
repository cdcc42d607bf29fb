// The PAM pieces shared by logons and password changes (see pam_session.h).
#include "platform/linux/pam_session.h"

#include "platform/accounts.h"
#include "platform/logon.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace pamsupport {

namespace {

// Only the first `count` entries are looked at, and a null `resp` is skipped. Each text is wiped
// before it is freed, with explicit_bzero because a plain memset just before free may be optimized
// away.
void FreeAnswers(pam_response* answers, int count) {
    for (int i = 0; i < count; ++i) {
        if (answers[i].resp != nullptr) {
            explicit_bzero(answers[i].resp, std::strlen(answers[i].resp));
            std::free(answers[i].resp);
        }
    }
    std::free(answers);
}

int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || responses == nullptr || data == nullptr) {
        return PAM_CONV_ERR;
    }
    const auto* given = static_cast<const Answers*>(data);
    // Zeroed, so a message that gets no answer keeps a null `resp` and FreeAnswers can tell which
    // entries hold text.
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (answers == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        const char* answer = nullptr;
        switch (messages[i]->msg_style) {
            // Asked anew for each prompt, so ChangeAnswers can give the old password first and the
            // new one after StartChanging.
            case PAM_PROMPT_ECHO_OFF: answer = given->HiddenAnswer(messages[i]->msg); break;
            case PAM_PROMPT_ECHO_ON: answer = given->User(); break;
            default: break;
        }
        if (answer != nullptr) {
            // A heap copy, because the receiver releases it with free while the original stays
            // with `given`.
            answers[i].resp = strdup(answer);
            if (answers[i].resp == nullptr) {
                // Entry `i` has no text yet, so only the entries before it need wiping; the array
                // goes too.
                FreeAnswers(answers, i);
                return PAM_BUF_ERR;
            }
        }
    }
    *responses = answers;  // PAM frees (and wipes) the answers
    return PAM_SUCCESS;
}

}  // namespace

WipedString::~WipedString() {
    if (!mText.empty()) {
        // Goes by size, not up to the first null, so bytes behind an embedded null are wiped as
        // well.
        explicit_bzero(mText.data(), mText.size());
    }
}

pam_conv ConversationFor(const Answers* answers) {
    // Converse casts the pointer back to const Answers*, so the const removed here is restored
    // before use.
    return pam_conv{&Converse, const_cast<Answers*>(answers)};
}

bool IsLocalDomain(const WString& domain) {
    if (domain.empty() || domain == u".") {
        return true;
    }
    const std::string asked = Utf16ToUtf8(domain);
    const std::string local = Utf16ToUtf8(GetAccountDomainName());
    return strcasecmp(asked.c_str(), local.c_str()) == 0;
}

std::string PamUserName(const WString& user, const WString& domain) {
    // For example, user "ann" with domain "." gives "ann", and with a non-local domain "CORP"
    // gives "CORP\ann".
    return IsLocalDomain(domain) ? Utf16ToUtf8(user) : Utf16ToUtf8(domain) + "\\" + Utf16ToUtf8(user);
}

int StartPam(const std::string& name, const pam_conv* conv, pam_handle_t** handle) {
    const std::string service = GetLogonPAMService();
    const std::string folder = GetLogonPAMConfigurationFolder();
    // An empty folder becomes null, which selects PAM's default configuration directories. After
    // success the caller must finish the handle with pam_end.
    return pam_start_confdir(service.c_str(), name.c_str(), conv, folder.empty() ? nullptr : folder.c_str(), handle);
}

}  // namespace pamsupport
