// Privileges, the guest descriptor, the service's DACLs and the start of
// the descriptor cache.
#include "Service/security/afp_security_startup.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/foundation/services/server_settings_setters.h"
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
#include "platform/token_information.h"
#include "platform/win_errors.h"

#include <optional>

namespace {

// Prepares the process-wide security state and applies it to items made by guests. Start-up
// enables the privileges and builds the guest descriptor into a static that later calls only read.
// Until that is built, the guest repair returns without touching the item. The repair itself drops
// the thread's impersonation, reopens the item with the rights it needs, writes the descriptor and
// takes the guest's token up again. The default DACL serves both the guest descriptor and the
// default security attributes, so a change to it affects both.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFullKeyAccess = 0xF003F;

std::optional<SecurityDescriptor> sGuestSecurityDescriptor;  // built at start-up, read-only after

}  // namespace

bool EnableTokenPrivilege(const char* privilege) {
    const DWORD error = EnableProcessPrivilege(privilege);
    // A privilege that does not exist is logged as a warning and a failed enable as fatal, but the
    // caller gets false for both.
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
    // This counts as success although nothing was enabled, so a true result does not prove that
    // the privileges are held.
    if (!ProcessIsPrivileged()) {
        // Started by an ordinary user (a demonstration): nothing can be
        // switched, every client acts as that user.
        QVLOG(AfpSecurity, Warn,
              "The service runs without root: it cannot act as its clients, every client acts as the service's "
              "own user.\n");
        return true;
    }
    // Stops at the first failure; privileges enabled before it stay enabled.
    for (const char* privilege : {"SeSecurityPrivilege", "SeTakeOwnershipPrivilege", "SeTcbPrivilege",
                                  "SeBackupPrivilege", "SeRestorePrivilege"}) {
        if (!EnableTokenPrivilege(privilege)) {
            return false;
        }
    }
    // This privilege lets a process pass through folders without traverse checks on each one, so
    // it is enabled only when the setting asks for it.
    if (GetEnableSE_CHANGE_NOTIFY_NAME() && !EnableTokenPrivilege("SeChangeNotifyPrivilege")) {
        return false;
    }
    return true;
}

Acl CreateDefaultDACL() {
    Acl acl;
    // The first entry is inherit-only: it grants nothing on the object itself and is meant for
    // files created inside. The second applies to the object and is inherited by its subfolders.
    // Dropping the second would leave the object with no effective entry.
    acl.mAces = {MakeAce(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, GENERIC_ALL, GetEveryonePSID()),
                 MakeAce(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS, GetEveryonePSID())};
    return acl;
}

Acl CreateQVNSecurityDACL() {
    std::vector<Sid> sids;
    Sid self;
    // If the service's own user has no SID, LocalSystem takes its place, so the list still starts
    // with a service account.
    if (!GetSidForUid(GetProcessToken()->mUid, &self)) {
        self = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    }
    sids.push_back(self);
    sids.push_back(MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    // Without a known primary domain the list stays at two SIDs, giving four entries instead of
    // six. The second check keeps an entry with an empty SID out of the DACL when the RID cannot
    // be appended.
    const Sid primary = GetPrimaryDomainSID();
    if (!primary.empty()) {
        const Sid domainAdmins = AppendSidSubAuthority(primary, DOMAIN_GROUP_RID_ADMINS);
        if (!domainAdmins.empty()) {
            sids.push_back(domainAdmins);
        }
    }
    Acl acl;
    for (const Sid& sid : sids) {
        // The same split as in the default DACL: one inherit-only entry for contained objects,
        // then one for the object itself and its containers.
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, kFullKeyAccess, sid));
        acl.mAces.push_back(MakeAce(ACCESS_ALLOWED_ACE_TYPE, CONTAINER_INHERIT_ACE, kFullKeyAccess, sid));
    }
    return acl;
}

namespace {

// Makes two heap objects and links them by a plain pointer. The caller owns both and must release
// them through FreeSecurityAttributes, since deleting only the outer record would leak the
// descriptor.
SECURITY_ATTRIBUTES* AttributesWithDacl(Acl dacl) {
    auto* sd = new SecurityDescriptor();
    sd->SetDacl(std::move(dacl));  // present, not defaulted
    auto* attributes = new SECURITY_ATTRIBUTES();
    attributes->nLength = sizeof(SECURITY_ATTRIBUTES);
    attributes->lpSecurityDescriptor = sd;
    attributes->bInheritHandle = FALSE;
    return attributes;
}

}  // namespace

SECURITY_ATTRIBUTES* CreateDefaultSecurityAttributes() { return AttributesWithDacl(CreateDefaultDACL()); }

SECURITY_ATTRIBUTES* CreateQVNSecurityAttributes() { return AttributesWithDacl(CreateQVNSecurityDACL()); }

void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
    if (attributes == nullptr) {
        return;
    }
    // The descriptor goes first because it can be reached only through the record deleted next.
    delete attributes->lpSecurityDescriptor;
    delete attributes;
}

bool BuildGuestSecurityDescriptor() {
    SecurityDescriptor sd;
    sd.mOwner = GetEveryonePSID();
    sd.mGroup = GetEveryonePSID();
    sd.SetDacl(CreateDefaultDACL());
    // The encoded bytes are used only as a test that the descriptor can be made self-relative.
    // What is kept is the structured form, which FixSecurityForGuestItem encodes again for each
    // item.
    if (EncodeSecurityDescriptor(sd).empty()) {
        QVLOG(AfpSecurity, Warn, "BuildGuestSecurityDescriptor: failed to make security descriptor self-relative (%ld)\n",
              static_cast<long>(ERROR_INVALID_ACL));
        return false;
    }
    sGuestSecurityDescriptor = std::move(sd);
    return true;
}

// Null until BuildGuestSecurityDescriptor has succeeded. The pointer refers to the static itself,
// so the caller must not free it.
const SecurityDescriptor* GetGuestSecurityDescriptor() {
    return sGuestSecurityDescriptor ? &*sGuestSecurityDescriptor : nullptr;
}

void FixSecurityForGuestObject(HANDLE item, const ImpersonationSession* session) {
    // Without a session an empty token is passed, which leaves the thread running as the service
    // afterwards.
    FixSecurityForGuestItem(item, session != nullptr ? session->GetAccessToken() : TokenRef());
}

void FixSecurityForGuestItem(HANDLE item, const TokenRef& guest) {
    if (!GetGuestItemsOpenToEveryone() || !sGuestSecurityDescriptor) {
        return;
    }
    // The owner and DACL are changed under the service's identity, not the guest's. If reverting
    // fails, nothing has been changed yet and the function can simply return.
    if (!RevertToSelf()) {
        QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to revert to self (%ld)\n",
              static_cast<long>(GetLastError()));
        return;
    }
    // The empty relative name reopens the item itself. A new handle is needed because the caller's
    // may have been opened without WRITE_DAC and WRITE_OWNER, and access rights are fixed when a
    // handle is opened.
    HANDLE reopened = NTOpenFileRelative(item, WString(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | SYNCHRONIZE,
                                         kShareAll, false, false, false, false, false, __FILE__, __LINE__);
    if (reopened == INVALID_HANDLE_VALUE) {
        QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to re-open object (%ld)\n",
              static_cast<long>(GetLastError()));
    } else {
        const std::vector<BYTE> bytes = EncodeSecurityDescriptor(*sGuestSecurityDescriptor);
        // The three flags limit the write to owner, group and DACL; an audit list on the item is
        // left alone.
        if (!SetKernelObjectSecurity(reopened,
                                     OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     bytes.data(), bytes.size())) {
            QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to set security on file (%ld)\n",
                  static_cast<long>(GetLastError()));
        }
        NTCloseHandle(&reopened, __FILE__, __LINE__);
    }
    // Reached whether or not the reopen and the write worked, so those failures do not skip the
    // return to the guest's token. An early return added above would leave the thread acting as
    // the service.
    if (guest && !ImpersonateToken(guest)) {
        QVLOG(AfpSecurity, Warn, "\tFixSecurityForGuestObject: failed to return to guest context (%ld)\n",
              static_cast<long>(GetLastError()));
    }
}

void InitializeDescriptorSecurity() {
    // The result can be ignored here: after a failure the static stays empty, and the guest repair
    // checks for that.
    BuildGuestSecurityDescriptor();
    InitSDList();
}

void CleanupDescriptorSecurity() { ReportSDCacheStatistics(); }

void LogTokenInfo(const TokenRef& token) {
    // Leaves before any token query, so calls cost almost nothing when debug output is off.
    if (!IsDebugLevelEnabled(eDebugCategory_AfpSecurity, eDebugLevel_Debug)) {
        return;
    }
    Sid sid;
    // Each query stands alone: a failure logs a warning and the next one still runs. The SID
    // variable is shared by the first three, so it may be read only after its own query has
    // succeeded.
    DWORD error = GetTokenUser(token, &sid);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "\t\tuser: %s\n", GetSIDDisplayString(sid).c_str());
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token user (%ld)\n", static_cast<long>(error));
    }
    error = GetTokenOwner(token, &sid);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "\t\towner is:%s\n", GetSIDDisplayString(sid).c_str());
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token owner (%ld)\n", static_cast<long>(error));
    }
    error = GetTokenPrimaryGroup(token, &sid);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "\t\tprimary group: %s\n", GetSIDDisplayString(sid).c_str());
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token primary group (%ld)\n", static_cast<long>(error));
    }
    std::vector<TokenGroup> groups;
    error = GetTokenGroups(token, &groups);
    if (error == ERROR_SUCCESS) {
        for (const TokenGroup& group : groups) {
            QVLOG(AfpSecurity, Debug, "\t\tgroup: %s\n", GetSIDDisplayString(group.mSid).c_str());
            QVLOG(AfpSecurity, Debug, "\t\t\tattributes: 0x%08lX\n", static_cast<unsigned long>(group.mAttributes));
        }
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token groups (%ld)\n", static_cast<long>(error));
    }
    std::vector<TokenPrivilege> privileges;
    error = GetTokenPrivileges(token, &privileges);
    if (error == ERROR_SUCCESS) {
        // Privileges that are held but switched off are listed too, just without the suffix.
        for (const TokenPrivilege& privilege : privileges) {
            QVLOG(AfpSecurity, Debug, "\t\tprivilege: %s%s\n", privilege.mName.c_str(),
                  (privilege.mAttributes & SE_PRIVILEGE_ENABLED) ? " (enabled)" : "");
        }
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token privileges (%ld)\n", static_cast<long>(error));
    }
    Acl dacl;
    error = GetTokenDefaultDacl(token, &dacl);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "\t\tdefault DACL:\n");
        // Entries are printed in list order, which matters when reading the log because access
        // checks evaluate a DACL from first to last.
        for (const Ace& ace : dacl.mAces) {
            QVLOG(AfpSecurity, Debug, "\t\t\t%s 0x%08lX flags 0x%02X %s\n", ace.IsDeny() ? "deny" : "allow",
                  static_cast<unsigned long>(ace.mMask), static_cast<unsigned>(ace.mFlags),
                  GetSIDDisplayString(ace.mSid).c_str());
        }
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token default DACL (%ld)\n", static_cast<long>(error));
    }
    std::string source;
    error = GetTokenSource(token, &source);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSecurity, Debug, "\t\ttoken source: %s\n", source.c_str());
    } else {
        QVLOG(AfpSecurity, Warn, "\t\tfailed to get token source (%ld)\n", static_cast<long>(error));
    }
}
