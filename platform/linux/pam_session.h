// What logons and password changes share of PAM: secrets wiped when they
// go, the conversation that hands the modules a user name and passwords,
// the name PAM is asked about and the transaction under the configured
// service. Internal to the platform layer.
#pragma once

#include "platform/text.h"

#include <security/pam_appl.h>

#include <string>
#include <utility>

namespace pamsupport {

// A string whose bytes are wiped when it goes.
struct WipedString {
    std::string mText;
    WipedString() = default;
    explicit WipedString(std::string text) : mText(std::move(text)) {}
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    ~WipedString();
};

// The answers of one conversation: a visible prompt (a module asking for
// the name) gets the user, a hidden one what HiddenAnswer gives for its
// prompt; messages need no answer.
class Answers {
public:
    explicit Answers(const char* user) : mUser(user) {}
    virtual ~Answers() = default;
    const char* User() const { return mUser; }
    virtual const char* HiddenAnswer(const char* prompt) const = 0;

private:
    const char* mUser;
};

// The conversation PAM calls with `answers` (which must outlive the
// transaction).
pam_conv ConversationFor(const Answers* answers);

// True for the local machine's own domain (empty, "." or its name).
bool IsLocalDomain(const WString& domain);

// The name PAM is asked about: the user alone for a local account, else
// "domain\\user".
std::string PamUserName(const WString& user, const WString& domain);

// A PAM transaction for `name` under the configured service and
// configuration folder.
int StartPam(const std::string& name, const pam_conv* conv, pam_handle_t** handle);

}  // namespace pamsupport
