// Domain controller names per domain, so that logins and password changes
// do not ask the network each time: a found controller is kept 15 minutes,
// the answer that a domain has none (its users are then local) 5 minutes.
// Names are compared exactly, case included.
//
// The one lock covers the look-up, the network call and the update, so
// concurrent requests for an unknown domain go one after the other and only
// the first asks the network. Expiry times are system times (100 ns units,
// UTC) of the installed clock; the network call is the installed
// DomainControllerLocator.
#pragma once

#include "platform/sync.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <map>

constexpr UINT64 kDomainControllerLifetime = 9000000000ULL;    // 900 s in 100 ns
constexpr UINT64 kNoDomainControllerLifetime = 3000000000ULL;  // 300 s in 100 ns

// Finds a domain's controller: 0 with "\\host", NERR_DCNotFound when the
// domain has none, another Windows error when it cannot be asked.
// Default: NetGetDCName (configured controllers, else DNS).
class DomainControllerLocator {
public:
    virtual ~DomainControllerLocator() = default;
    virtual DWORD Locate(const WString& domain, WString* controller);
    static DomainControllerLocator& Default();
};

class CDomainNameCache {
public:
    CDomainNameCache();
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
};
