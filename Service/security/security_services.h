// The security layer's implementation of the host's SecurityServices: the
// privileges, the domain controller cache, the guest token, the LSA policy,
// the AFP security start-up (domain role, identity map, directory, the
// guest descriptor and the descriptor cache) and its clean-up, and the two
// ways of writing an item's owner, group and access rights; and the
// security the service's own objects are created with.
//
// The service's wiring installs one for the whole run; tests install
// their own.
#pragma once

#include "Common/object_security.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/security/DomainNameCache.h"

class QVSecurityServices : public SecurityServices {
public:
    bool EnableSecurityPrivileges() override;
    void CreateDomainNameCache() override;
    void DeleteDomainNameCache() override;
    void BuildAFPGuestToken() override;
    bool InitializeLSA() override;
    bool InitializeAFPSecurity() override;
    void CleanupAFPSecurity() override;
    void FreePrimaryDomainSID() override;
    void FreeAFPSecurity() override;
    bool GetAccountDomain(std::vector<BYTE>* sid, WString* name) override;
    void GetDomainNames(std::vector<std::string>* names) override;
    std::string GetSIDDisplayString(const std::vector<BYTE>& sid) override;
    void DumpOrResetIdentityMap(bool reset, bool log) override;
    bool SetSecurityInfoByHandleUNIX(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID, DWORD* accessRights,
                                     bool isDirectory, bool lastCmdWasSETACL) override;
    bool SetSecurityInfoByHandleBasic(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID,
                                      DWORD* accessRights) override;

private:
    void ReadSettingsOnce();
    bool mSettingsRead = false;
};

// The security of the service's own objects (its protected registry key).
class QVObjectSecurity : public ObjectSecurity {
public:
    SECURITY_ATTRIBUTES* CreateQVNSecurityAttributes() override;
    void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) override;
};

// The cache the server body made (null outside its start and stop).
CDomainNameCache* GetDomainNameCache();
