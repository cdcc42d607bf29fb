// The security layer's implementation of the host's SecurityServices: the
// domain controller cache, the guest token, the LSA policy and the
// identity parts of the AFP security start-up (domain role, identity map,
// directory), and their clean-up. Privileges, the security-descriptor
// cache and ACL mapping are not part of this layer yet: those calls keep
// the host's defaults.
//
// The service's wiring installs one for the whole run; tests install
// their own.
#pragma once

#include "Service/host/services/neighbour_services.h"
#include "Service/security/DomainNameCache.h"

class QVSecurityServices : public SecurityServices {
public:
    void CreateDomainNameCache() override;
    void DeleteDomainNameCache() override;
    void BuildAFPGuestToken() override;
    bool InitializeLSA() override;
    bool InitializeAFPSecurity() override;
    void CleanupAFPSecurity() override;
    void FreePrimaryDomainSID() override;
    void FreeAFPSecurity() override;
    bool GetAccountDomain(std::vector<BYTE>* sid, WString* name) override;
    std::string GetSIDDisplayString(const std::vector<BYTE>& sid) override;
    void DumpOrResetIdentityMap(bool reset, bool log) override;

private:
    void ReadSettingsOnce();
    bool mSettingsRead = false;
};

// The cache the server body made (null outside its start and stop).
CDomainNameCache* GetDomainNameCache();
