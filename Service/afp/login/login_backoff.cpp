// The login back-off's two tables over the reusable back-off of guesses.
#include "Service/afp/login/login_backoff.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/runtime/failure_backoff.h"
#include "platform/clock.h"
#include "platform/seam.h"

#include <memory>
#include <mutex>

namespace loginbackoff {

namespace {

// One user at one address: three tries for a typo, then 1 s, 2 s, 4 s ...
// up to a minute between guesses.
FailureBackoff::Policy UserPolicy() {
    FailureBackoff::Policy policy;
    policy.mFreeAttempts = 3;
    policy.mFirstDelayMs = 1000;
    policy.mMaxDelayMs = 60 * 1000;
    return policy;
}

// One address, any names: room for many Macs behind one NAT address, then
// a quarter second doubling up to 10 s between attempts.
FailureBackoff::Policy AddressPolicy() {
    FailureBackoff::Policy policy;
    policy.mFreeAttempts = 32;
    policy.mFirstDelayMs = 250;
    policy.mMaxDelayMs = 10 * 1000;
    return policy;
}

struct Tables {
    FailureBackoff mByUser{UserPolicy()};
    FailureBackoff mByAddress{AddressPolicy()};
};

std::mutex sTablesLock;
std::shared_ptr<Tables> sTables;  // guarded by sTablesLock

std::shared_ptr<Tables> CurrentTables() {
    std::lock_guard<std::mutex> lock(sTablesLock);
    if (!sTables) {
        sTables = std::make_shared<Tables>();
    }
    return sTables;
}

// Account names are compared without case by the account databases the
// server may sit on; so is the key.
std::string UserKey(const WString& user, const WString& domain, const std::string& address) {
    WString name = domain + u"\\" + user;
    UppercaseWString(name);
    return Utf16ToUtf8(name) + "@" + address;
}

UINT64 NowMs() { return Installed<Clock>::Get().TickCount64(); }

}  // namespace

UINT64 Admit(DWORD sessionID, const WString& user, const WString& domain, const std::string& address) {
    const std::shared_ptr<Tables> tables = CurrentTables();
    const UINT64 now = NowMs();
    const FailureBackoff::Admission byUser = tables->mByUser.Admit(UserKey(user, domain, address), now);
    const FailureBackoff::Admission byAddress = tables->mByAddress.Admit(address, now);
    const UINT64 wait = byUser.mWaitMs > byAddress.mWaitMs ? byUser.mWaitMs : byAddress.mWaitMs;
    if (wait != 0) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) login of '%s' from %s held back %llu ms (attempt %lu for the user from this address, %lu "
              "from the address)\n",
              static_cast<unsigned long>(sessionID), Utf16ToUtf8(user).c_str(), address.c_str(),
              static_cast<unsigned long long>(wait), static_cast<unsigned long>(byUser.mAttempts),
              static_cast<unsigned long>(byAddress.mAttempts));
    }
    return wait;
}

void Succeeded(const WString& user, const WString& domain, const std::string& address) {
    const std::shared_ptr<Tables> tables = CurrentTables();
    tables->mByUser.Succeeded(UserKey(user, domain, address));
    tables->mByAddress.Refund(address);
}

void Reset() {
    std::lock_guard<std::mutex> lock(sTablesLock);
    sTables = std::make_shared<Tables>();
}

}  // namespace loginbackoff
