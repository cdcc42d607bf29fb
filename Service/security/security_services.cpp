// The security layer's start, stop and settings steps for the server body.
#include "Service/security/security_services.h"

#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/security/account_directory.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/unix_permissions.h"
#include "Service/security/guest_token.h"
#include "Service/security/lsa_policy.h"
#include "Service/security/security_settings.h"
#include "Service/security/sid_helpers.h"
#include "platform/domain_info.h"

#include <memory>
#include <mutex>

namespace {

// Turns the server body's start, stop and settings steps into calls on the security layer's free
// functions, and owns the one domain name cache. Start steps that depend on configuration go
// through ReadSettingsOnce, so whichever runs first loads the settings. InitializeLSA has to
// precede InitializeAFPSecurity, which uses the stored primary domain SID to set the domain role
// before it builds the identity map, directory and descriptor state. CleanupAFPSecurity takes that
// state down, and FreeAFPSecurity drops the role and the guest token.
std::mutex sCacheMutex;
// Made and deleted by the server body's steps, never at process exit.
CDomainNameCache* sDomainNameCache = nullptr;  // guarded by sCacheMutex

// The old cache is deleted outside the lock, so readers wait only for the swap.
void ReplaceDomainNameCache(CDomainNameCache* next) {
    CDomainNameCache* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(sCacheMutex);
        previous = sDomainNameCache;
        sDomainNameCache = next;
    }
    delete previous;
}

}  // namespace

// The lock covers only the read of the pointer. Ownership stays here, so a caller must not go on
// using the result once CreateDomainNameCache or DeleteDomainNameCache has run.
CDomainNameCache* GetDomainNameCache() {
    std::lock_guard<std::mutex> lock(sCacheMutex);
    return sDomainNameCache;
}

// The flag is a plain bool without a lock, so the steps that call this must not run at the same
// time. Once it is set, this object does not read the settings again.
void QVSecurityServices::ReadSettingsOnce() {
    if (mSettingsRead) {
        return;
    }
    mSettingsRead = true;
    ReadSecuritySettings(gServiceQVNService != nullptr ? gServiceQVNService->GetServiceName() : std::string());
}

// The leading :: selects the free function; without it the method would call itself without end.
// The same holds for the other forwarding methods here.
bool QVSecurityServices::EnableSecurityPrivileges() { return ::EnableSecurityPrivileges(); }

bool QVSecurityServices::SetSecurityInfoByHandleUNIX(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID,
                                                     DWORD* accessRights, bool isDirectory, bool lastCmdWasSETACL) {
    return ::SetSecurityInfoByHandleUNIX(static_cast<HANDLE>(item), ownerID, groupID, accessRights, isDirectory,
                                         lastCmdWasSETACL);
}

bool QVSecurityServices::SetSecurityInfoByHandleBasic(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID,
                                                      DWORD* accessRights) {
    return ::SetSecurityInfoByHandleBasic(static_cast<HANDLE>(item), ownerID, groupID, accessRights);
}

void QVSecurityServices::CreateDomainNameCache() {
    ReadSettingsOnce();
    ReplaceDomainNameCache(new CDomainNameCache());
}

// Swapping in null deletes the current cache; with none present it does nothing, as deleting null
// is harmless.
void QVSecurityServices::DeleteDomainNameCache() { ReplaceDomainNameCache(nullptr); }

void QVSecurityServices::BuildAFPGuestToken() {
    ReadSettingsOnce();
    ::BuildAFPGuestToken();
}

bool QVSecurityServices::InitializeLSA() {
    ReadSettingsOnce();
    return ::InitializeLSA();
}

bool QVSecurityServices::InitializeAFPSecurity() {
    ReadSettingsOnce();
    const Sid primary = GetPrimaryDomainSID();
    // A Linux server is never a Windows domain controller: it is a member
    // exactly when it knows its primary domain's SID.
    SetPrimaryDomain(primary, false);
    if (!primary.empty()) {
        QVLOG(AfpSecurity, Debug, "Server is a member of a domain.\n");
    }
    DomainInfo domain;
    // This query only feeds the log, since the role was already set from the SID. A machine with
    // the name OFFICE and no SID logs "Member of 'OFFICE' Workgroup."
    if (LsaQueryPrimaryDomain(&domain)) {
        QVLOG(AfpSecurity, Debug, "Member of '%s' %s.\n", Utf16ToUtf8(domain.mName).c_str(),
              primary.empty() ? "Workgroup" : "Domain");
    }
    if (!primary.empty()) {
        QVLOG(AfpSecurity, Debug, "Primary domain SID is %s\n", ::GetSIDDisplayString(primary).c_str());
    }
    CreateIdentityMap();
    InitializeDirectoryServices();
    GetAnonymousPSID();
    GetEveryonePSID();
    InitializeDescriptorSecurity();
    return true;
}

void QVSecurityServices::CleanupAFPSecurity() {
    DeleteIdentityMap();
    CleanupDescriptorSecurity();
    ShutdownDirectoryServices();
    QVLOG(AfpSecurity, Info, "Finished general AFP security cleanup\n");
}

void QVSecurityServices::FreePrimaryDomainSID() { ::FreePrimaryDomainSID(); }

void QVSecurityServices::FreeAFPSecurity() {
    ClearPrimaryDomain();
    ForgetAFPGuestToken();
}

void QVSecurityServices::GetDomainNames(std::vector<std::string>* names) { GetLSADomainNames(*names); }

// On false neither output has been written. An account domain without a SID counts as a failure,
// so a true result comes with a SID that is not empty.
bool QVSecurityServices::GetAccountDomain(std::vector<BYTE>* sid, WString* name) {
    DomainInfo account;
    if (!LsaQueryAccountDomain(&account) || account.mSid.empty()) {
        return false;
    }
    *sid = account.mSid;
    *name = account.mName;
    return true;
}

std::string QVSecurityServices::GetSIDDisplayString(const std::vector<BYTE>& sid) { return ::GetSIDDisplayString(sid); }

// When no map exists yet, one is created and both flags are ignored.
void QVSecurityServices::DumpOrResetIdentityMap(bool reset, bool log) {
    IdentityMap* map = GetIdentityMap();
    if (map == nullptr) {
        CreateIdentityMap();
        return;
    }
    // Dumping comes before resetting, so with both flags set the log shows the map as it was
    // before the reset.
    if (log) {
        map->Dump();
    }
    if (reset) {
        map->Reset();
    }
}

SECURITY_ATTRIBUTES* QVObjectSecurity::CreateQVNSecurityAttributes() { return ::CreateQVNSecurityAttributes(); }

void QVObjectSecurity::FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) { ::FreeSecurityAttributes(attributes); }
