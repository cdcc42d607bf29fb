// Privileges, the guest descriptor, the service's DACLs and the start of
// the descriptor cache.
#include "Service/security/afp_security_startup.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/host/services/server_settings_setters.h"
#include "Service/security/account_mapping.h"
#include "Service/security/lsa_policy.h"
#include "Service/security/sd_cache.h"
#include "Service/security/security_settings.h"
#include "Service/security/sid_helpers.h"
#include "platform/access_check.h"
#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/nt_security.h"
#include "platform/privileges.h"
#include "platform/win_errors.h"

#include <optional>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFullKeyAccess = 0xF003F;

std::optional<SecurityDescriptor> sGuestSecurityDescriptor;  // built at start-up, read-only after

}  // namespace

bool EnableTokenPrivilege(const char* privilege) {
    const DWORD error = EnableProcessPrivilege(privilege);
    if (error == ERROR_NO_SUCH_PRIVILEGE) {
        QVLOG(AfpSecurity, Warn, "LookupPrivilegeValue('%s') failed (%ld)\n", privilege, static_cast<long>(error));
        return false;
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Fatal, "AdjustTokenPrivileges('%s') failed(%ld)\n", privilege, static_cast<long>(error));
        return false;
    }
    return true;
}

bool EnableSecurityPrivileges() {
    if (!ProcessIsPrivileged()) {
        // Started by an ordinary user (a demonstration): nothing can be
        // switched, every client acts as that user.
        QVLOG(AfpSecurity, Warn,
              "The service runs without root: it cannot act as its clients, every client acts as the service's "
              "own user.\n");
        return true;
    }
    for (const char* privilege : {"SeSecurityPrivilege", "SeTakeOwnershipPrivilege", "SeTcbPrivilege",
                                  "SeBackupPrivilege", "SeRestorePrivilege"}) {
        if (!EnableTokenPrivilege(privilege)) {
            return false;
        }
    }
    if (GetEnableSE_CHANGE_NOTIFY_NAME() && !EnableTokenPrivilege("SeChangeNotifyPrivilege")) {
        return false;
    }
    return true;
}

Acl CreateDefaultDACL() {
    Acl acl;
    acl.mAces = {MakeAce(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, GENERIC_ALL, GetEveryonePSID()),
                 MakeAce(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, GetEveryonePSID())};
    return acl;
}

Acl CreateQVNSecurityDACL() {
    std::vector<Sid> sids;
    Sid self;
    if (!GetSidForUid(GetProcessToken()->mUid, &self)) {
        self = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    }
    sids.push_back(self);
    sids.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    const Sid primary = GetPrimaryDomainSID();
    if (!primary.empty()) {
        const Sid domainAdmins = AppendSidSubAuthority(primary, DOMAIN_GROUP_RID_ADMINS);
        if (!domainAdmins.empty()) {
            sids.push_back(domainAdmins);
        }
    }
    Acl acl;
    for (const Sid& sid : sids) {
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, kFullKeyAccess, sid));
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, kFullKeyAccess, sid));
    }
    return acl;
}

bool BuildGuestSecurityDescriptor() {
    SecurityDescriptor sd;
    sd.mOwner = GetEveryonePSID();
    sd.mGroup = GetEveryonePSID();
    sd.SetDacl(CreateDefaultDACL());
    if (EncodeSecurityDescriptor(sd).empty()) {
        QVLOG(AfpSecurity, Warn, "BuildGuestSecurityDescriptor: failed to make security descriptor self-relative (%ld)\n",
              static_cast<long>(ERROR_INVALID_ACL));
        return false;
    }
    sGuestSecurityDescriptor = std::move(sd);
    return true;
}

const SecurityDescriptor* GetGuestSecurityDescriptor() {
    return sGuestSecurityDescriptor ? &*sGuestSecurityDescriptor : nullptr;
}

void FixSecurityForGuestObject(HANDLE item, const ImpersonationSession* session) {
    if (!GetGuestItemsOpenToEveryone() || !sGuestSecurityDescriptor) {
        return;
    }
    if (!RevertToSelf()) {
        QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to revert to self (%ld)\n",
              static_cast<long>(GetLastError()));
        return;
    }
    HANDLE reopened = NTOpenFileRelative(item, WString(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE,
                                         kShareAll, false, false, false, false, false, __FILE__, __LINE__);
    if (reopened == INVALID_HANDLE_VALUE) {
        QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to re-open object (%ld)\n",
              static_cast<long>(GetLastError()));
    } else {
        const std::vector<BYTE> bytes = EncodeSecurityDescriptor(*sGuestSecurityDescriptor);
        if (!SetKernelObjectSecurity(reopened,
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     bytes.data(), bytes.size())) {
            QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to set security on file (%ld)\n",
                  static_cast<long>(GetLastError()));
        }
        NTCloseHandle(&reopened, __FILE__, __LINE__);
    }
    if (session != nullptr && !ImpersonateToken(session->GetAccessToken())) {
        QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to return to guest context (%ld)\n",
              static_cast<long>(GetLastError()));
    }
}

void InitializeDescriptorSecurity() {
    BuildGuestSecurityDescriptor();
    InitSDList();
}

void CleanupDescriptorSecurity() { ReportSDCacheStatistics(); }

void LogTokenInfo(const TokenRef& token) {
    if (!token) {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token user (%ld)\n", static_cast<long>(ERROR_INVALID_HANDLE));
        return;
    }
    const AccessSubject subject = SubjectForToken(*token);
    if (!subject.mSids.empty()) {
        QVLOG(AfpSecurity, Debug, "\t\tuser: %s\n", GetSIDDisplayString(subject.mSids.front()).c_str());
        QVLOG(AfpSecurity, Debug, "\t\towner is:%s\n", GetSIDDisplayString(subject.mSids.front()).c_str());
    }
    Sid group;
    if (GetSidForGid(token->mGid, &group)) {
        QVLOG(AfpSecurity, Debug, "\t\tprimary group: %s\n", GetSIDDisplayString(group).c_str());
    }
    for (std::size_t i = 1; i < subject.mSids.size(); ++i) {
        QVLOG(AfpSecurity, Debug, "\t\tgroup: %s\n", GetSIDDisplayString(subject.mSids[i]).c_str());
    }
    QVLOG(AfpSecurity, Debug, "\t\ttoken source: %s\n", "Quorvnt");
}
