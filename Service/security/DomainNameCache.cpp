// The domain controller cache.
#include "Service/security/DomainNameCache.h"

#include "Common/StCriticalSection.h"
#include "Common/log_entry_points.h"
#include "platform/clock.h"
#include "platform/domain_info.h"
#include "platform/seam.h"
#include "platform/win_errors.h"

// Answers which controller serves a domain from a map of expiring entries, and asks the installed
// locator when no valid entry is left. Both a found name and the answer that there is none are
// stored; other errors go straight back to the caller.
DWORD DomainControllerLocator::Locate(const WString& domain, WString* controller) {
    return NetGetDCName(domain, controller);
}

DomainControllerLocator& DomainControllerLocator::Default() {
    static DomainControllerLocator* sLocator = new DomainControllerLocator();  // lives until the process ends
    return *sLocator;
}

CDomainNameCache::CDomainNameCache() { InitializeCriticalSectionChecked(&mLock); }

CDomainNameCache::~CDomainNameCache() {
    {
        // The inner block ends the guard's hold before the critical section is deleted.
        ST_CRITICAL_SECTION(lock, &mLock);
        mEntries.clear();
    }
    DeleteCriticalSection(&mLock);
}

DWORD CDomainNameCache::getDomainControllerName(const WString& domain, WString* controller) {
    ST_CRITICAL_SECTION(lock, &mLock);
    const std::string domainText = Utf16ToUtf8(domain);
    // Read before the network call, so the lifetime counts from the request: a look-up that takes
    // 20 s leaves a found name 880 s.
    const UINT64 now = Installed<Clock>::Get().SystemTime100ns();
    const auto found = mEntries.find(domain);
    if (found != mEntries.end()) {
        // An entry whose expiry equals the current time already counts as expired.
        if (now < found->second.mExpiry) {
            *controller = found->second.mController;
            QVLOG(AfpSession, Debug,
                  "CDomainNameCache::getDomainControllerName: found domain in the cache (%s) is (%s)\n",
                  domainText.c_str(), Utf16ToUtf8(*controller).c_str());
            return ERROR_SUCCESS;
        }
        // Removed before asking again, so a failing look-up leaves no old answer behind.
        mEntries.erase(found);
        QVLOG(AfpSession, Debug,
              "CDomainNameCache::getDomainControllerName: found domain in the cache but it was EXPIRED (%s)\n",
              domainText.c_str());
    }
    WString name;
    const DWORD error = Installed<DomainControllerLocator>::Get().Locate(domain, &name);
    if (error == ERROR_SUCCESS) {
        mEntries[domain] = Entry{name, now + kDomainControllerLifetime};
        *controller = name;
        QVLOG(AfpSession, Debug,
              "CDomainNameCache::getDomainControllerName: returning newly found domain controller name (%s) is "
              "(%s)\n",
              domainText.c_str(), Utf16ToUtf8(name).c_str());
        return ERROR_SUCCESS;
    }
    if (error == NERR_DCNotFound) {
        // The empty name is itself a cached answer; a hit on it returns success with an empty
        // controller.
        mEntries[domain] = Entry{WString(), now + kNoDomainControllerLifetime};
        controller->clear();
        QVLOG(AfpSession, Debug,
              "CDomainNameCache::getDomainControllerName: can't find domain controller - assuming this is a local "
              "user\n");
        return ERROR_SUCCESS;
    }
    // Nothing is stored for these errors, so the next call asks the network again.
    QVLOG(AfpSession, Warn, "CDomainNameCache::getDomainControllerName: NetGetDCName(%s) failed (error = %ld)\n",
          domainText.c_str(), static_cast<long>(error));
    return error;
}
