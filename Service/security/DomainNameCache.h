// Domain controller names per domain, so that logins and password changes
// do not ask the network each time: a found controller is kept 15 minutes,
// the answer that a domain has none (its users are then local) 5 minutes.
// Names are compared exactly, case included.
//
// The one lock covers the look-up, the network call and the update, so
// concurrent requests for an unknown domain go one after the other and only
// the first asks the network. The clock and the network call can be
// replaced (tests).
#pragma once

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <functional>
#include <map>

constexpr UINT64 kDomainControllerLifetime = 9000000000ULL;   // 900 s in 100 ns
constexpr UINT64 kNoDomainControllerLifetime = 3000000000ULL; // 300 s in 100 ns

class CDomainNameCache {
public:
    using Clock = std::function<UINT64()>;
    using Locator = std::function<DWORD(const WString& domain, WString* controller)>;

    // Default: the system time and NetGetDCName.
    CDomainNameCache(Clock clock = {}, Locator locator = {});
    virtual ~CDomainNameCache();
    CDomainNameCache(const CDomainNameCache&) = delete;
    CDomainNameCache& operator=(const CDomainNameCache&) = delete;

    // 0 with the controller's name ("\\host"), or an empty name when the
    // domain has none; otherwise the network error, with `controller` left
    // as it was.
    DWORD getDomainControllerName(const WString& domain, WString* controller);

private:
    struct Entry {
        WString mController;
        UINT64 mExpiry = 0;
    };

    CRITICAL_SECTION mLock;
    std::map<WString, Entry> mEntries;  // guarded by mLock
    Clock mClock;
    Locator mLocator;
};
