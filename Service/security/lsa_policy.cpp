// LSA policy helpers over the platform's domain information.
#include "Service/security/lsa_policy.h"

#include "Common/ServiceQVNService.h"
#include "Common/debug_out.h"
#include "platform/domain_info.h"

#include <mutex>

namespace {

// Keeps one copy of the primary domain's SID behind a mutex and reads domain names afresh from the
// platform on each request. GetPrimaryDomainSID returns an empty SID until InitializeLSA has
// stored one, and again after FreePrimaryDomainSID has cleared it.
std::mutex sPrimaryDomainMutex;
Sid sPrimaryDomainSid;  // guarded by sPrimaryDomainMutex
bool sHavePrimaryDomainSid = false;  // guarded by sPrimaryDomainMutex

// False when there is no service object or the setting cannot be read, and then
// FreePrimaryDomainSID leaves the copy in place.
bool FreeMemoryAtShutdown() {
    DWORD value = 0;
    return gServiceQVNService != nullptr && gServiceQVNService->GetFreeMemoryAtShutdown(&value) && value != 0;
}

}  // namespace

bool InitializeLSA() {
    DomainInfo primary;
    if (!LsaQueryPrimaryDomain(&primary)) {
        // No answer about a primary domain does not stop start-up; the stored SID simply stays as
        // it was.
        return true;
    }
    std::lock_guard<std::mutex> lock(sPrimaryDomainMutex);
    sPrimaryDomainSid = primary.mSid;
    sHavePrimaryDomainSid = !primary.mSid.empty();
    return true;
}

Sid GetPrimaryDomainSID() {
    std::lock_guard<std::mutex> lock(sPrimaryDomainMutex);
    return sHavePrimaryDomainSid ? sPrimaryDomainSid : Sid();
}

void FreePrimaryDomainSID() {
    if (!FreeMemoryAtShutdown()) {
        return;
    }
    std::lock_guard<std::mutex> lock(sPrimaryDomainMutex);
    if (!sHavePrimaryDomainSid) {
        AssertLogFailed("gPrimaryDomainSID != 0", __FILE__, __LINE__);
        return;
    }
    sPrimaryDomainSid.clear();
    sHavePrimaryDomainSid = false;
}

void GetLSADomainNames(std::vector<std::string>& names) {
    DomainInfo account;
    if (LsaQueryAccountDomain(&account)) {
        names.push_back(Utf16ToUtf8(account.mName));
    }
    DomainInfo primary;
    // Only the primary name is tested for being empty; account and trusted names are added as they
    // come.
    if (LsaQueryPrimaryDomain(&primary) && !primary.mName.empty()) {
        names.push_back(Utf16ToUtf8(primary.mName));
    }
    for (const DomainInfo& trust : LsaEnumerateTrustedDomains()) {
        names.push_back(Utf16ToUtf8(trust.mName));
    }
}
